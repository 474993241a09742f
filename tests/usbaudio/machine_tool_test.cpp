// The machine tool on descriptor files: --json reports the model as the
// fixtures' facts describe it, and a file the driver refuses gives one error
// line with its NTSTATUS and exit code 1. --stream plays and records the
// built-in unit through the Windows path and checks every frame in both
// directions; --wav and --wav-capture write what played and what was recorded.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "platform/usb/unit_catalogue.h"
#include "tools/common/wav_file.h"
#include "tests/usbaudio/facts_comparison.h"

namespace ua::test {
namespace {

namespace fs = std::filesystem;

// Runs the machine tool as a child process and judges it by its exit code, standard output and
// standard error alone. runTool fills a ToolRun for each call, and the tests either parse its
// output as JSON and compare it with a fixture's facts, or search it for fixed wording. Stream
// figures are found in two steps: first the report line by its prefix, then the number next to a
// label in that line. Temporary files carry the process id in their names, so test processes
// running at the same time do not share them.
struct ToolRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

std::string readText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// `environment` is prefixed to the command ("NAME=value").
ToolRun runTool(const std::string& arguments, const std::string& environment = "") {
    const fs::path errors = fs::temp_directory_path() / ("machine_tool_test_" + std::to_string(::getpid()) + ".err");
    const std::string command =
        environment + " " + std::string(UA_MACHINE_TOOL) + " " + arguments + " 2>" + errors.string();
    ToolRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) run.out.append(buffer, n);
    const int status = ::pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.err = readText(errors);
    fs::remove(errors);
    return run;
}

fs::path fixture(const std::string& name) { return fs::path(UA_SHARED_FIXTURES) / "descriptors" / name; }

// The report line that starts with `prefix`, empty when there is none.
std::string reportLine(const std::string& out, const std::string& prefix) {
    // The leading newline ties the match to the start of a line, so the prefix is not found inside
    // another line. It also means that the very first line of the output never matches.
    const size_t at = out.find("\n" + prefix);
    if (at == std::string::npos) return {};
    // Here `at` is the newline before the line. In "a\nrender: 5\n" it is 1 and the next newline
    // is at 11, so 11 - 1 - 1 = 9 characters are taken.
    return out.substr(at + 1, out.find('\n', at + 1) - at - 1);
}

// The number just before `label` in `line`, -1 when the label is missing.
long long countBefore(const std::string& line, const std::string& label) {
    std::smatch m;
    // The label becomes part of the regular expression, so a special character in it would act as
    // an operator.
    if (!std::regex_search(line, m, std::regex("(\\d+) " + label))) return -1;
    return std::stoll(m[1].str());
}

// The number just after `label` in `line`, -1 when the label is missing.
long long countAfter(const std::string& line, const std::string& label) {
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(label + " (\\d+)"))) return -1;
    return std::stoll(m[1].str());
}

TEST(MachineTool, JsonReportsWhatTheFactsSay) {
    for (const char* name : {"uac1-fs-headset-discrete", "uac1-fs-continuous-adaptive-duplex",
                             "uac2-hs-34x34-clocksel3-implicit-fb"}) {
        const ToolRun run = runTool("--json --descriptors " + (fixture(name) / (std::string(name) + ".bin")).string());
        // Stops the test at the first failed run, because the next line parses the output as JSON.
        ASSERT_EQ(run.exitCode, 0) << name << "\n" << run.err;
        expectReportMatchesFacts(Json::parse(run.out), Json::parse(readText(fixture(name) / "facts.json")), name);
    }
}

TEST(MachineTool, ARefusedUnitGivesOneErrorLineAndExitCode1) {
    const fs::path file = fs::temp_directory_path() / ("machine_tool_test_" + std::to_string(::getpid()) + ".bin");
    // Opening the file truncates it, so the second call replaces the first content. The stream
    // closes when the lambda returns, which puts the bytes in the file before the tool opens it.
    auto write = [&](const platform::usb::Bytes& bytes) {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    const platform::usb::UnitDescription broken = *platform::usb::findUnit("broken-no-header");
    // The descriptor file is the device descriptor followed directly by the configuration, with
    // nothing between them.
    platform::usb::Bytes bytes = broken.device;
    bytes.insert(bytes.end(), broken.configurations[0].begin(), broken.configurations[0].end());
    write(bytes);
    for (const char* mode : {"--json", ""}) {
        const ToolRun run = runTool(std::string(mode) + " --descriptors " + file.string());
        EXPECT_EQ(run.exitCode, 1) << mode;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_NE(run.err.find("NTSTATUS 0xC00000BB"), std::string::npos) << run.err;
        // Only JSON mode must keep standard output empty on a refusal; in text mode the output is
        // left unchecked.
        if (std::string(mode) == "--json") {
            EXPECT_TRUE(run.out.empty()) << run.out;
        }
    }
    // Ten bytes cannot hold a USB device descriptor, which is 0x12 = 18 bytes long.
    write(platform::usb::Bytes(10, 0x12));
    const ToolRun shortFile = runTool("--json --descriptors " + file.string());
    EXPECT_EQ(shortFile.exitCode, 1);
    EXPECT_EQ(std::count(shortFile.err.begin(), shortFile.err.end(), '\n'), 1) << shortFile.err;
    fs::remove(file);
}

// Descriptors do not carry the bus speed: --speed gives it, else it is guessed
// from them, and the report says which. The speed reaches the driver (its
// model's highSpeed) and its packet arithmetic (a full-speed frame carries one
// packet, a high-speed one eight).
TEST(MachineTool, TheBusSpeedIsGivenOrGuessedFromTheDescriptors) {
    const std::string uac2 = "uac2-hs-2x2-async-fb-16-24-32", uac1 = "uac1-fs-headset-discrete";
    const struct {
        std::string fixture, speed;
        bool highSpeed;
        const char* source;
        const char* packets;  // of the 48000 Hz render plan; none where no packet fits the endpoint
    } cases[] = {
        {uac2, "", true, "(guessed from the descriptors", " 64 packets = "},
        // At full speed a packet of 48000 Hz needs 192 to 384 bytes and the alternates' endpoints
        // hold 104 to 208, so the driver plans no 48000 Hz transfer.
        {uac2, "full", false, "(given by --speed)", nullptr},
        {uac2, "high", true, "(given by --speed)", " 64 packets = "},
        {uac1, "", false, "(guessed from the descriptors", " 8 packets = "},
        {uac1, "high", true, "(given by --speed)", " 64 packets = "},
    };
    for (const auto& c : cases) {
        const std::string where = c.fixture + " --speed " + c.speed;
        const std::string arguments = (c.speed.empty() ? "" : "--speed " + c.speed + " ") + "--descriptors " +
                                      (fixture(c.fixture) / (c.fixture + ".bin")).string();
        const ToolRun json = runTool("--json " + arguments);
        ASSERT_EQ(json.exitCode, 0) << where << "\n" << json.err;
        const Json report = Json::parse(json.out);
        const Json& highSpeed = report["device"]["highSpeed"];
        EXPECT_EQ(highSpeed.kind(), Json::Kind::Bool) << where;
        EXPECT_EQ(highSpeed.boolean(), c.highSpeed) << where;
        const std::string line = std::string("speed: ") + (c.highSpeed ? "high " : "full ") + c.source;
        EXPECT_NE(json.err.find(line), std::string::npos) << where << "\n" << json.err;

        const ToolRun text = runTool(arguments);
        ASSERT_EQ(text.exitCode, 0) << where << "\n" << text.err;
        EXPECT_NE(text.out.find("\n" + line), std::string::npos) << where;
        const std::string plan = reportLine(text.out, "  48000 Hz: alternate");
        if (c.packets != nullptr) {
            EXPECT_NE(plan.find(c.packets), std::string::npos) << where << ": " << plan;
        } else {
            EXPECT_EQ(plan, "") << where;
        }
    }
    for (const char* bad : {"--speed", "--speed low", "--speed Full"}) EXPECT_EQ(runTool(bad).exitCode, 2) << bad;
}

TEST(MachineTool, WithoutAFileItReportsTheBuiltInUnit) {
    const ToolRun run = runTool("");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("machine: booted"), std::string::npos);
    EXPECT_NE(run.out.find("unit: built-in"), std::string::npos);
    EXPECT_NE(run.out.find("streaming interface 1: render, terminal 1"), std::string::npos);
}

// UA_TRACE sends the named providers to stderr, each record once.
TEST(MachineTool, TraceRequestPrintsEachRecordOnce) {
    const ToolRun traced = runTool("", "UA_TRACE=vkm90audio:verbose");
    ASSERT_EQ(traced.exitCode, 0) << traced.err;
    size_t initializations = 0;
    for (size_t at = traced.err.find("VERBOSE: --> Initialize\n"); at != std::string::npos;
         at = traced.err.find("VERBOSE: --> Initialize\n", at + 1)) {
        ++initializations;
    }
    EXPECT_EQ(initializations, 1u) << traced.err.substr(0, 2000);
}

// --stream plays and records through the Windows path: Plug and Play loads the
// driver, the audio-engine client finds its wave filter and streams both pins.
TEST(MachineTool, StreamMovesEveryFrameOnceInBothDirectionsThroughTheWindowsPath) {
    const ToolRun run = runTool("--stream 2");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("unit: built-in"), std::string::npos);  // the descriptor report stays
    EXPECT_NE(run.out.find("\nstream: no frame lost or repeated\n"), std::string::npos) << run.out;
    const std::string filter = reportLine(run.out, "stream: filter");
    EXPECT_NE(filter.find("\\wave_44100"), std::string::npos) << run.out;
    EXPECT_NE(reportLine(run.out, "stream: render pin").find("at 44100 Hz"), std::string::npos) << run.out;
    EXPECT_NE(reportLine(run.out, "stream: capture pin").find("at 44100 Hz"), std::string::npos) << run.out;

    const std::string render = reportLine(run.out, "render:");
    const std::string capture = reportLine(run.out, "capture:");
    // Two seconds at 44.1 kHz, less the start and the stop.
    const long long played = countAfter(render, "frames played");
    EXPECT_GT(played, 80'000) << render;
    EXPECT_GE(countAfter(render, "frames written"), played) << render;
    // The first transfer after the start goes out as silence while the position moves past its data.
    const long long first = countAfter(render, "counts");
    EXPECT_GE(first, 1) << render;
    EXPECT_EQ(countAfter(render, "counts \\d+ to") - first + 1, played) << render;
    EXPECT_EQ(countBefore(render, "breaks"), 0) << render;
    EXPECT_EQ(countBefore(render, "corrupt"), 0) << render;
    EXPECT_EQ(countBefore(render, "underruns"), 0) << render;

    EXPECT_GT(countAfter(capture, "frames read"), 80'000) << capture;
    EXPECT_LE(countAfter(capture, "frames read"), countAfter(capture, "the unit sent")) << capture;
    EXPECT_EQ(countBefore(capture, "lost"), 0) << capture;
    EXPECT_EQ(countBefore(capture, "repeated in steady state"), 0) << capture;

    // The positions keep to the machine clock within one 8 ms transfer (353 frames at 44.1 kHz) and a period.
    for (const char* direction : {"position: render", "position: capture"}) {
        const std::string line = reportLine(run.out, direction);
        EXPECT_EQ(countBefore(line, "times backwards"), 0) << line;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, std::regex("\\(([+-]\\d+)\\)"))) << line;
        EXPECT_LE(std::abs(std::stoll(m[1].str())), 353 + 441) << line;
    }

    for (const char* bad : {"--stream 0", "--stream", "--stream 2x", "--stream 1 --wav", "--stream 1 --wav-capture"})
        EXPECT_EQ(runTool(bad).exitCode, 2) << bad;
}

// --wav writes what the unit played and --wav-capture what the client recorded,
// each a WAV file whose header a player reads: the unit's format, the client's.
TEST(MachineTool, StreamWritesWhatWasPlayedAndRecordedAsWavFiles) {
    const fs::path played = fs::temp_directory_path() / ("machine_tool_test_" + std::to_string(::getpid()) + "_p.wav");
    const fs::path recorded =
        fs::temp_directory_path() / ("machine_tool_test_" + std::to_string(::getpid()) + "_c.wav");
    const ToolRun run = runTool("--stream 1 --wav " + played.string() + " --wav-capture " + recorded.string());
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("wav: " + played.string() + " holds what the unit played"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("wav: " + recorded.string() + " holds what the client recorded"), std::string::npos)
        << run.out;
    const ua::tools::WavInfo unit = ua::tools::readWavInfo(played.string());
    const ua::tools::WavInfo client = ua::tools::readWavInfo(recorded.string());
    ASSERT_TRUE(unit.valid);
    ASSERT_TRUE(client.valid);
    EXPECT_EQ(unit.format.rate, 44100u);
    EXPECT_EQ(unit.format.channels, 2u);
    EXPECT_EQ(unit.format.bits, 32u);  // the built-in unit's subslot
    EXPECT_EQ(client.format.rate, 44100u);
    // A second at 44.1 kHz of what played and what was read, whole frames.
    const long long playedFrames = countAfter(reportLine(run.out, "render:"), "frames played");
    const long long readFrames = countAfter(reportLine(run.out, "capture:"), "frames read");
    EXPECT_GT(unit.dataBytes, 40'000u * unit.blockAlign);
    EXPECT_GE(unit.dataBytes, static_cast<unsigned long long>(playedFrames) * unit.blockAlign);
    EXPECT_EQ(client.dataBytes, static_cast<unsigned long long>(readFrames) * client.blockAlign);
    EXPECT_EQ(fs::file_size(played), unit.riffSize + 8u);
    fs::remove(played);
    fs::remove(recorded);

    // A file that cannot be made fails the run after the report.
    const ToolRun refused = runTool("--stream 1 --wav /nonexistent-directory/x.wav");
    EXPECT_EQ(refused.exitCode, 1) << refused.out << refused.err;
    EXPECT_NE(refused.out.find("wav: FAILED"), std::string::npos) << refused.out;
}

// --asio streams the loopback unit through its "\\asio" path from a user
// process beside a Windows stream: every frame written is played (mixed into
// the Windows stream's silence) and read back once, in order, and the round
// trip is reported beside the unit's own delay.
TEST(MachineTool, AsioSessionMovesEveryFrameOnceAndReportsTheRoundTrip) {
    const ToolRun run = runTool("--asio 2");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("\nasio: no frame lost or repeated\n"), std::string::npos) << run.out;
    // A Windows stream runs beside the session: its silence carries the session's playback.
    const std::string beside = reportLine(run.out, "asio: beside a Windows stream");
    EXPECT_NE(beside.find("\\wave_44100"), std::string::npos) << run.out;
    EXPECT_GT(countBefore(beside, "frames of silence written"), 80'000) << beside;
    EXPECT_GT(countBefore(beside, "frames read"), 80'000) << beside;
    EXPECT_EQ(countAfter(beside, "positions backwards"), 0) << beside;
    const std::string path = reportLine(run.out, "asio: \\\\?\\");
    EXPECT_EQ(path.substr(path.size() - 5), "\\asio") << run.out;

    const std::string frames = reportLine(run.out, "asio: frames written");
    // Two seconds at 44.1 kHz.
    EXPECT_GT(countAfter(frames, "frames written"), 80'000) << frames;
    const long long played = countAfter(frames, "played");
    EXPECT_GT(played, 80'000) << frames;
    EXPECT_EQ(countAfter(frames, "played \\d+ \\(counts 1 to"), played) << frames;
    EXPECT_LE(played, countAfter(frames, "frames written")) << frames;
    const long long counted = countBefore(frames, "counted");
    EXPECT_GT(counted, 80'000) << frames;
    EXPECT_EQ(countAfter(frames, "counted, counts 1 to"), counted) << frames;

    const std::string lost = reportLine(run.out, "asio: frames lost or repeated");
    EXPECT_EQ(countBefore(lost, "played"), 0) << lost;
    EXPECT_EQ(countBefore(lost, "read \\("), 0) << lost;

    const std::string trip = reportLine(run.out, "asio: round trip");
    ASSERT_FALSE(trip.empty()) << run.out;
    const long long lessL = countAfter(trip, "minus L");
    EXPECT_GT(lessL, 0) << trip;  // the driver adds its buffers to the unit's delay
    EXPECT_LT(lessL, 4096) << trip;
    EXPECT_EQ(countAfter(trip, "round trip") - lessL,
              countAfter(reportLine(run.out, "asio: built-in unit with loopback"), "L ="))
        << run.out;
    EXPECT_NE(trip.find(" ms)"), std::string::npos) << trip;

    for (const char* bad : {"--asio 0", "--asio", "--asio 2x"}) EXPECT_EQ(runTool(bad).exitCode, 2) << bad;
}

// --drift runs the unit's crystal off its nominal rate; the stream still moves
// every frame once, and the report names the deviation the unit ran at.
TEST(MachineTool, StreamRunsTheUnitAtTheGivenDrift) {
    for (const char* ppm : {"-1000", "+1000"}) {
        const ToolRun run = runTool(std::string("--drift ") + ppm + " --stream 1");
        ASSERT_EQ(run.exitCode, 0) << ppm << "\n" << run.out << run.err;
        EXPECT_NE(reportLine(run.out, "stream: built-in unit").find(std::string("its clock ") + ppm + " ppm"),
                  std::string::npos)
            << run.out;
        EXPECT_NE(run.out.find("\nstream: no frame lost or repeated\n"), std::string::npos) << run.out;
    }
    for (const char* bad :
         {"--drift", "--drift 10001", "--drift -10001", "--drift 5x", "--drift 99999999999999999999"}) {
        EXPECT_EQ(runTool(bad).exitCode, 2) << bad;
    }
}

}  // namespace
}  // namespace ua::test
