// The main job: boots the simulated machine on the real-time clock, reports its
// state, plugs a unit (the built-in one, or one from a descriptor file) into the
// USB host controller and reports what the driver's audio function model reads
// from it.
//
//   machine [--json] [--descriptors FILE] [--speed full|high] [--drift PPM]
//           [--stream SECONDS [--wav FILE] [--wav-capture FILE]] [--asio SECONDS] [--asio-host SECONDS]
//
// FILE holds the 18-byte device descriptor followed by the whole configuration
// descriptor. A unit the driver refuses gives one error line and exit code 1.
// Descriptors do not carry the bus speed: --speed gives it, and without it the
// speed of a FILE is guessed from its descriptors (the report says which).
// --drift runs the unit's crystal PPM fast (negative: slow), -10000 to 10000.
// --stream then boots a second machine on a manual clock, installs the package,
// plugs the built-in unit (Plug and Play loads the driver, which registers its
// wave filter) and plays and records through the Windows path with the
// audio-engine client for SECONDS of machine time; it reports the Windows
// stream's format, the frames the client wrote and read, what the unit played
// and sent, frames lost or repeated and the positions against the machine clock
// (to stderr with --json), and exits with 3 when a frame was lost or repeated.
// --wav writes what the unit played, --wav-capture what the client recorded.
// --asio then boots another machine on a manual clock with the built-in unit in
// loopback, and beside a Windows stream (render silence, capture read) a user
// process streams it through the private interface as the ASIO driver does: it
// finds the unit with the device access library, opens its "\asio" path, asks
// the rate range, formats and rate, acquires, creates buffers, starts, keeps two
// reads outstanding and writes one buffer of a frame counter at each completed
// read for SECONDS of machine time, stops and releases. It reports frames
// written, played, captured and read, the frames lost or repeated, and the
// round trip less the unit's loopback delay L; exit code 3 as for --stream.
// --asio-host then boots another machine with the loopback unit, registers the
// vkm70asio driver as the package's install step does, and a host process loads
// it through the machine's ASIO driver list and streams SECONDS of machine time
// both ways (tools/machine/asio_host.cpp); exit code 3 as for --stream.
// --speed and --drift apply to the streamed units too.
// UA_TRACE (e.g. "vkm90audio:error") sends the named trace providers to stderr
// (the trace registry reads it, as in every program on the platform).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kernel/adapter/usb_audio_adapter.h"
#include "kernel/usbaudio/allocation_settings.h"
#include "kernel/usbaudio/audio_function.h"
#include "kernel/usbaudio/driver_trace.h"
#include "platform/km/clock.h"
#include "platform/km/kernel_core.h"
#include "platform/km/registry.h"
#include "platform/machine.h"
#include "platform/trace/trace.h"
#include "platform/usb/host_controller.h"
#include "platform/usb/iso_engine.h"
#include "platform/usb/unit_catalogue.h"
#include "platform/usb/virtual_unit.h"
#include "platform/win32/errhandlingapi.h"
#include "platform/win32/fileapi.h"
#include "platform/win32/handleapi.h"
#include "platform/win32/process.h"
#include "platform/win32/synchapi.h"
#include "platform/win32/winerror.h"
#include "platform/km/pnp_manager.h"
#include "shared/asio_interface.h"
#include "tools/common/package_install.h"
#include "platform/portcls/audio_engine_client.h"
#include "tools/machine/asio_host.h"
#include "tools/machine/plug_unit.h"
#include "tools/common/model_report.h"
#include "tools/common/wav_file.h"
#include "tools/common/test_stream_source.h"
#include "user/devlib/device_list.h"

namespace {

struct Options {
    bool json = false;
    std::string descriptors;
    std::optional<platform::usb::Speed> speed;  // none: the unit's own, or guessed from FILE
    LONG driftPpm = 0;
    ULONG streamSeconds = 0;  // 0: no streaming
    ULONG asioSeconds = 0;    // 0: no session on the private interface
    std::string wavPath;         // --wav: what the unit played
    std::string wavCapturePath;  // --wav-capture: what the client recorded
    ULONG asioHostSeconds = 0;  // 0: no ASIO host run
};

constexpr long kMaxDriftPpm = 10'000;

std::string narrow(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// 1 to 3600 seconds.
bool parseSeconds(const char* text, ULONG* seconds) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || value == 0 || value > 3600) return false;
    *seconds = static_cast<ULONG>(value);
    return true;
}

bool parseSpeed(const char* text, Options* options) {
    if (std::strcmp(text, "full") == 0) options->speed = platform::usb::Speed::Full;
    else if (std::strcmp(text, "high") == 0) options->speed = platform::usb::Speed::High;
    else return false;
    return true;
}

// A signed whole number of ppm within kMaxDriftPpm.
bool parseDrift(const char* text, Options* options) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || value < -kMaxDriftPpm || value > kMaxDriftPpm) return false;
    options->driftPpm = static_cast<LONG>(value);
    return true;
}

bool parseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--json") == 0) {
            options->json = true;
        } else if (std::strcmp(argv[i], "--descriptors") == 0 && hasValue) {
            options->descriptors = argv[++i];
        } else if (std::strcmp(argv[i], "--speed") == 0 && hasValue && parseSpeed(argv[i + 1], options)) {
            ++i;
        } else if (std::strcmp(argv[i], "--drift") == 0 && hasValue && parseDrift(argv[i + 1], options)) {
            ++i;
        } else if (std::strcmp(argv[i], "--stream") == 0 && hasValue && parseSeconds(argv[i + 1], &options->streamSeconds)) {
            ++i;
        } else if (std::strcmp(argv[i], "--asio") == 0 && hasValue && parseSeconds(argv[i + 1], &options->asioSeconds)) {
            ++i;
        } else if (std::strcmp(argv[i], "--wav") == 0 && hasValue) {
            options->wavPath = argv[++i];
        } else if (std::strcmp(argv[i], "--wav-capture") == 0 && hasValue) {
            options->wavCapturePath = argv[++i];
        } else if (std::strcmp(argv[i], "--asio-host") == 0 && hasValue &&
                   parseSeconds(argv[i + 1], &options->asioHostSeconds)) {
            ++i;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--json] [--descriptors FILE] [--speed full|high] [--drift PPM] "
                         "[--stream SECONDS [--wav FILE] [--wav-capture FILE]] [--asio SECONDS] [--asio-host SECONDS]\n",
                         argv[0]);
            return false;
        }
    }
    return true;
}

const char* speedName(platform::usb::Speed speed) {
    return speed == platform::usb::Speed::High ? "high" : "full";
}

// Where the bus speed of the main job's unit came from, for the report.
const char* speedSource(const Options& options) {
    if (options.speed) return "given by --speed";
    if (!options.descriptors.empty()) return "guessed from the descriptors; --speed full|high gives it";
    return "the built-in unit's";
}

// The unit as the options run it: at the given speed, its crystal off by the drift.
void applyOptions(const Options& options, platform::usb::UnitDescription* unit) {
    if (options.speed) unit->speed = *options.speed;
    unit->behaviour.driftPpm = options.driftPpm;
}

void printMachineState(platform::Machine& machine) {
    auto& clock = machine.clock();
    std::printf("machine: booted, %u processors, clock real-time\n", machine.kernel().processorCount());
    std::printf("clock: interrupt time %.3f ms, performance counter %lld at %lld Hz\n",
                static_cast<double>(clock.now()) / platform::kTicksPerMillisecond,
                static_cast<long long>(clock.performanceCounter()),
                static_cast<long long>(clock.performanceFrequency()));
    std::printf("registry:\n");
    for (const auto& root : machine.registry().rootKeys()) std::printf("  %s\n", narrow(root).c_str());
    std::printf("modules:\n");
    for (const auto& module : machine.modules()) std::printf("  %s (%s)\n", module.name.c_str(), module.path.c_str());
}

// Runs the driver's read, parse and configuration of the unit and reports the
// model; the exit code.
int reportUnit(platform::Machine& machine, platform::usb::UnitDescription unit, const Options& options) {
    platform::usb::HostController& hc = machine.usb();
    SelectDriverAllocationSettings();  // as the device start does
    const ULONG port = hc.plug(std::move(unit));
    int exitCode = 0;
    {
        auto function = std::make_unique<CUSBAudioCL>();
        NTSTATUS status = function->Initialize(hc.pdo(port), 16);
        const char* step = "Initialize";
        if (NT_SUCCESS(status)) {
            step = "Configure";
            status = function->Configure();
        }
        if (!NT_SUCCESS(status)) {
            std::fprintf(stderr, "error: the driver refused unit \"%s\": %s failed with NTSTATUS 0x%08X\n",
                         hc.unit(port).description().name.c_str(), step, static_cast<unsigned>(status));
            exitCode = 1;
        } else if (options.json) {
            std::fputs(ua::machine::modelJson(*function).c_str(), stdout);
            // stdout holds the one JSON object.
            std::fprintf(stderr, "speed: %s (%s)\n", speedName(hc.unit(port).description().speed),
                         speedSource(options));
        } else {
            std::printf("unit: %s on port %u\n", hc.unit(port).description().name.c_str(), port);
            std::printf("speed: %s (%s)\n", speedName(hc.unit(port).description().speed), speedSource(options));
            std::fputs(ua::machine::modelText(*function).c_str(), stdout);
            std::fputs(ua::machine::filterText(*function).c_str(), stdout);
        }
    }
    hc.unplug(port);
    return exitCode;
}


// ---- Streaming ----------------------------------------------------------------------

// Machine time moved a millisecond at a time by this thread while the driver's
// threads, DPCs and work items run; every step waits for the DPC queues to idle.
class ManualDrive {
public:
    explicit ManualDrive(platform::Machine& machine) : machine_(machine) {}
    // A breath for the system threads (priming, recovery), which the clock does
    // not wait for; longer while a start or stop runs.
    void step(std::chrono::microseconds breath = std::chrono::microseconds(50)) {
        machine_.clock().advanceMs(1);
        std::this_thread::sleep_for(breath);
    }
    // Runs a blocking call on a thread of its own while time moves.
    NTSTATUS drive(const std::function<NTSTATUS()>& op, const char* what) {
        std::atomic<bool> done{false};
        NTSTATUS result = STATUS_UNSUCCESSFUL;
        std::thread worker([&] {
            result = op();
            done = true;
        });
        for (int64_t ms = 0; !done; ++ms) {
            if (ms > kLimitMs) {
                std::fprintf(stderr, "error: %s still blocked after %lld ms of machine time\n", what,
                             static_cast<long long>(kLimitMs));
                std::fflush(stderr);
                std::_Exit(1);
            }
            step(std::chrono::microseconds(500));
        }
        worker.join();
        return result;
    }

private:
    static constexpr int64_t kLimitMs = 60'000;
    platform::Machine& machine_;
};

// The data endpoint of `role` that the unit streams now, as the unit sees it.
std::optional<platform::usb::StreamEndpoint> streamingEndpoint(platform::usb::VirtualUnit& unit,
                                                               platform::usb::EndpointRole role) {
    for (int slot = 0; slot < 0x20; ++slot) {
        const auto endpoint = unit.iso().endpoint(slot);
        if (endpoint && endpoint->role == role) return endpoint;
    }
    return std::nullopt;
}

// The widest valid capture bits the unit's alternates declare.
ULONG captureValidBits(const platform::usb::UnitDescription& unit) {
    ULONG bits = 0;
    for (const platform::usb::Bytes& configuration : unit.configurations) {
        for (const auto& endpoint : platform::usb::streamEndpoints(configuration, unit.speed)) {
            if (endpoint.role == platform::usb::EndpointRole::DataIn) bits = std::max(bits, endpoint.format.validBits());
        }
    }
    return bits;
}


// The starts prime the transfers from system threads, which the manual clock
// does not wait for; what they disturb is not the steady state.
constexpr ULONG kWarmUpMs = 200;

struct StreamReport {
    ULONG seconds = 0;
    platform::usb::Speed speed = platform::usb::Speed::High;
    LONG driftPpm = 0;
    platform::EngineReport client;         // at the stop
    platform::EngineReport clientAtStart;  // after the warm-up
    platform::usb::SampleFormat renderDevice{}, captureDevice{};
    ua::stream::PlayedCheck played, playedAtStart;
    ULONG64 playedBytes = 0;
    ULONG64 unitCaptureFrames = 0;
    LONGLONG machineMs = 0;  // of the steady state
    bool wavWritten = false, wavCaptureWritten = false;
};

ULONG64 steadyPlayedBreaks(const StreamReport& r) { return r.played.breaks - r.playedAtStart.breaks; }
ULONG64 steadyLost(const StreamReport& r) { return r.client.capture.lostFrames - r.clientAtStart.capture.lostFrames; }
ULONG64 steadyRepeated(const StreamReport& r) {
    return r.client.capture.repeatedFrames - r.clientAtStart.capture.repeatedFrames;
}

// The failures of steady streaming; 0 when every frame came through once, in order.
ULONG64 streamFaults(const StreamReport& r) {
    ULONG64 faults = steadyPlayedBreaks(r) + r.played.corrupt + steadyLost(r) + steadyRepeated(r) +
                     r.client.render.positionBackwards + r.client.capture.positionBackwards;
    if (r.played.frames == 0 || r.client.capture.frames == 0 || !r.played.exact) ++faults;
    return faults;
}

void printFormat(FILE* out, const char* what, const platform::EngineDirectionReport& d) {
    std::fprintf(out, "stream: %s pin %u, %u x %u bits at %u Hz\n", what, d.pinId, d.format.channels, d.format.bits,
                 d.format.rate);
}

// The position's progress against the machine clock, in frames.
void printPosition(FILE* out, const char* what, const platform::EngineDirectionReport& d) {
    const ULONG frameBytes = d.format.frameBytes();
    if (frameBytes == 0) return;
    const long long frames = static_cast<long long>((d.lastPosition - d.firstPosition) / frameBytes);
    const long long ms = d.lastTimeMs - d.firstTimeMs;
    const long long expected = ms * d.format.rate / 1000;
    std::fprintf(out,
                 "position: %s moved %lld frames in %lld ms of machine time, %lld at the nominal rate (%+lld), "
                 "%llu times backwards\n",
                 what, frames, ms, expected, frames - expected, static_cast<unsigned long long>(d.positionBackwards));
}

void printStreamReport(FILE* out, const StreamReport& r) {
    const auto ull = [](ULONG64 v) { return static_cast<unsigned long long>(v); };
    std::fprintf(out,
                 "stream: built-in unit at %s speed, its clock %+d ppm, %u s of machine time through the Windows "
                 "path (Plug and Play, wave filter, miniport, stream) on a manual clock\n",
                 speedName(r.speed), static_cast<int>(r.driftPpm), r.seconds);
    std::fprintf(out, "stream: filter %s\n", narrow(r.client.devicePath).c_str());
    printFormat(out, "render", r.client.render);
    printFormat(out, "capture", r.client.capture);
    std::fprintf(out, "stream: unit render %u x %u bytes (%u valid bits), capture %u x %u bytes (%u valid bits)\n",
                 r.renderDevice.channels, r.renderDevice.subslotBytes, r.renderDevice.validBits(),
                 r.captureDevice.channels, r.captureDevice.subslotBytes, r.captureDevice.validBits());
    std::fprintf(out,
                 "render: frames written %llu by the client, frames played %llu (counts %llu to %llu), "
                 "%llu breaks (frames lost or repeated) in steady state and %llu at the start, %llu corrupt, "
                 "%llu underruns (%llu frames) in steady state, leading silence %llu frames, stop silence %llu "
                 "frames; the port played %llu frames of silence for want of client data\n",
                 ull(r.client.render.frames), ull(r.played.frames), ull(r.played.firstCount), ull(r.played.lastCount),
                 ull(steadyPlayedBreaks(r)), ull(r.playedAtStart.breaks), ull(r.played.corrupt),
                 ull(r.played.underruns - r.playedAtStart.underruns),
                 ull(r.played.underrunFrames - r.playedAtStart.underrunFrames), ull(r.played.leadingSilence),
                 ull(r.played.trailingSilence), ull(r.client.render.starvedFrames));
    std::fprintf(out,
                 "capture: frames read %llu by the client, %llu lost and %llu repeated in steady state (%llu and %llu "
                 "at the start), %llu dropped by the port; the unit sent %llu frames\n",
                 ull(r.client.capture.frames), ull(steadyLost(r)), ull(steadyRepeated(r)),
                 ull(r.clientAtStart.capture.lostFrames), ull(r.clientAtStart.capture.repeatedFrames),
                 ull(r.client.capture.droppedFrames), ull(r.unitCaptureFrames));
    printPosition(out, "render", r.client.render);
    printPosition(out, "capture", r.client.capture);
    if (streamFaults(r) == 0) {
        std::fprintf(out, "stream: no frame lost or repeated\n");
    } else {
        std::fprintf(out,
                     "stream: FAILED: %llu render breaks, %llu capture frames lost and %llu repeated, %llu corrupt, "
                     "%llu position steps backwards%s\n",
                     ull(steadyPlayedBreaks(r)), ull(steadyLost(r)), ull(steadyRepeated(r)), ull(r.played.corrupt),
                     ull(r.client.render.positionBackwards + r.client.capture.positionBackwards),
                     r.played.frames == 0 || r.client.capture.frames == 0 ? ", a direction moved no data" : "");
    }
}

// Streams the built-in unit both ways through the Windows path: the package
// installed, the unit plugged (Plug and Play loads the driver, which registers
// its wave filter), and the audio-engine client playing and recording through
// the filter's pins for SECONDS of machine time. The exit code.
int streamWindowsPath(const Options& options, FILE* out) {
    const ULONG seconds = options.streamSeconds;
    platform::MachineOptions machineOptions;
    machineOptions.clock = platform::ClockDrive::Manual;
    platform::Machine machine(machineOptions);
    ManualDrive time(machine);
    platform::usb::HostController& hc = machine.usb();
    platform::usb::UnitDescription description = platform::usb::builtInUnit();
    applyOptions(options, &description);
    description.behaviour.streams.recorderBytes = 0;  // what it plays is checked as it plays
    const ULONG validCaptureBits = captureValidBits(description);
    ULONG port = 0;
    const bool deviceStarted = ua::machine::PlugWithDriver(machine, std::move(description), &port);
    if (port == 0) {
        std::fprintf(stderr, "error: installing the package failed\n");
        return 1;
    }
    auto fail = [&](const char* step, NTSTATUS status) {
        std::fprintf(stderr, "error: streaming the built-in unit through the Windows path: %s failed with NTSTATUS "
                             "0x%08X\n",
                     step, static_cast<unsigned>(status));
        return 1;
    };
    platform::usb::VirtualUnit& unit = hc.unit(port);
    unit.setRecordTransfers(false);  // seconds of iso traffic would fill the wire log
    StreamReport report;
    report.seconds = seconds;
    report.speed = unit.description().speed;
    report.driftPpm = unit.driftPpm();
    int exitCode = !deviceStarted ? fail("starting the device", STATUS_UNSUCCESSFUL) : 0;

    // What the unit plays: checked against the client's counter and written to --wav.
    struct PlayedTap {
        std::mutex mutex;
        ua::stream::ClientFormat client;
        std::optional<ua::stream::PlayedChecker> checker;
        ua::tools::WavWriter wav;
        std::string wavPath;
        ULONG rate = 0;
        bool wavFailed = false;
        UCHAR address = 0;
        ULONG64 bytes = 0;
        ua::stream::PlayedCheck result() {
            std::lock_guard guard(mutex);
            return checker ? checker->result() : ua::stream::PlayedCheck{};
        }
    } tap;
    tap.wavPath = options.wavPath;
    ua::tools::WavWriter wavCapture;
    bool wavCaptureFailed = false;

    platform::AudioEngineClient client;
    platform::AudioEngineClient::Options engine;
    engine.periodMs = 10;
    engine.leadPeriods = 4;
    if (exitCode == 0) {
        NTSTATUS status = client.open(engine);
        if (!NT_SUCCESS(status)) exitCode = fail("finding and opening the wave filter", status);
    }
    if (exitCode == 0) {
        // The unit's valid capture bits, for the client's scan of the unit's counter.
        engine.captureValidBits = validCaptureBits;
        engine.onFormat = [&tap](bool capture, const platform::EngineFormat& format) {
            if (capture) return;
            std::lock_guard guard(tap.mutex);
            tap.client = {format.channels, format.bits};
            tap.rate = format.rate;
        };
        engine.onCapture = [&](const UCHAR* data, ULONG bytes) {
            if (wavCapture.isOpen() && !wavCapture.write(data, bytes)) wavCaptureFailed = true;
        };
        client.close();
        NTSTATUS status = client.open(engine);
        if (!NT_SUCCESS(status)) exitCode = fail("opening the wave filter", status);
    }
    unit.iso().setPlayedSink([&tap](const platform::usb::StreamEndpoint& ep, const UCHAR* data, ULONG length) {
        std::lock_guard guard(tap.mutex);
        if (!tap.checker) {
            tap.checker.emplace(ep.format, tap.client);
            tap.address = ep.address;
            if (!tap.wavPath.empty()) {
                ua::tools::WavFormat format{static_cast<uint16_t>(ep.format.channels),
                                            static_cast<uint16_t>(ep.format.subslotBytes * 8), 0,
                                            static_cast<uint16_t>(ep.format.validBits())};
                format.rate = tap.rate;
                tap.wavFailed = !tap.wav.open(tap.wavPath, format);
            }
        }
        if (ep.address != tap.address) return;
        tap.checker->feed(data, length);
        tap.bytes += length;
        if (tap.wav.isOpen() && !tap.wav.write(data, length)) tap.wavFailed = true;
    });
    bool started = false;
    if (exitCode == 0) {
        // The formats are the intersection's; the played check follows the render client's.
        NTSTATUS status = time.drive([&] { return client.start(); }, "starting the pins");
        started = NT_SUCCESS(status);
        if (!started) exitCode = fail("starting the pins", status);
    }
    if (started) {
        const platform::EngineReport& r = client.report();
        if (!options.wavCapturePath.empty()) {
            ua::tools::WavFormat format{static_cast<uint16_t>(r.capture.format.channels),
                                        static_cast<uint16_t>(r.capture.format.bits), r.capture.format.rate, 0};
            wavCaptureFailed = !wavCapture.open(options.wavCapturePath, format);
        }
        using platform::usb::EndpointRole;
        const auto renderEndpoint = streamingEndpoint(unit, EndpointRole::DataOut);
        const auto captureEndpoint = streamingEndpoint(unit, EndpointRole::DataIn);
        const UCHAR captureAddress = captureEndpoint ? captureEndpoint->address : 0;
        if (renderEndpoint) report.renderDevice = renderEndpoint->format;
        if (captureEndpoint) report.captureDevice = captureEndpoint->format;
        const ULONG periodMs = engine.periodMs;
        const ULONG64 totalMs = kWarmUpMs + ULONG64{seconds} * 1000;
        const LONGLONG steadyFrom = static_cast<LONGLONG>(KeQueryInterruptTime() / 10000) + kWarmUpMs;
        for (ULONG64 ms = 0; ms < totalMs && !client.report().deviceRemoved; ++ms) {
            time.step();
            if (ms % periodMs == 0) client.period();
            if (ms + 1 == kWarmUpMs) {
                report.clientAtStart = client.report();
                report.playedAtStart = tap.result();
            }
        }
        report.machineMs = static_cast<LONGLONG>(KeQueryInterruptTime() / 10000) - steadyFrom;
        report.unitCaptureFrames = unit.iso().framesSent(captureAddress);
        report.client = client.report();
        NTSTATUS status = time.drive([&] {
            client.stop();
            return STATUS_SUCCESS;
        }, "stopping the pins");
        (void)status;
        machine.settle();
        report.played = tap.result();
        std::lock_guard guard(tap.mutex);
        report.playedBytes = tap.bytes;
    }
    client.close();
    unit.iso().setPlayedSink({});
    {
        std::lock_guard guard(tap.mutex);
        if (tap.wav.isOpen() && !tap.wav.close()) tap.wavFailed = true;
        report.wavWritten = !tap.wavPath.empty() && !tap.wavFailed;
    }
    if (wavCapture.isOpen() && !wavCapture.close()) wavCaptureFailed = true;
    report.wavCaptureWritten = !options.wavCapturePath.empty() && !wavCaptureFailed;
    time.drive([&] {
        hc.unplug(port);  // surprise removal, then the removal: the driver unloads
        return STATUS_SUCCESS;
    }, "unplugging the unit");
    if (exitCode == 0) {
        printStreamReport(out, report);
        if (!options.wavPath.empty()) {
            std::fprintf(out, report.wavWritten ? "wav: %s holds what the unit played\n"
                                                : "wav: FAILED: %s could not be written\n",
                         options.wavPath.c_str());
        }
        if (!options.wavCapturePath.empty()) {
            std::fprintf(out, report.wavCaptureWritten ? "wav: %s holds what the client recorded\n"
                                                       : "wav: FAILED: %s could not be written\n",
                         options.wavCapturePath.c_str());
        }
        if (streamFaults(report) != 0) exitCode = 3;
        if ((!options.wavPath.empty() && !report.wavWritten) ||
            (!options.wavCapturePath.empty() && !report.wavCaptureWritten))
            exitCode = exitCode == 0 ? 1 : exitCode;
    }
    return exitCode;
}


// ---- The private interface from user mode --------------------------------------------

// A counter rides in each frame: its low 16 bits at the top of channel 0's
// sample, its high 16 bits at the top of channel 1's. The top two bytes of a
// sample survive every width the unit may run, and the loopback carries them.
// 0 is silence: the counter starts at 1.
constexpr ULONG kAsioBufferFrames = 256;
// A recovery of the start's priming (system threads, which the manual clock does
// not wait for) shows in what plays only once the render data in flight before it
// has played out: the warm-up covers both.
constexpr ULONG kAsioWarmUpMs = 300;

// The margin the ASIO driver asks for: where the buffer size lies between the
// smallest it offers at the rate (64 frames per 44.1 or 48 kHz multiple) and
// the largest (4096), in percent.
ULONG marginPercent(ULONG rate, ULONG frames) {
    constexpr ULONG kMaxFrames = 4096;
    ULONG minFrames = 64;
    for (ULONG base : {44100u, 48000u}) {
        if (rate >= base && rate % base == 0) minFrames = 64 * (rate / base);
    }
    if (frames <= minFrames || minFrames >= kMaxFrames) return 0;
    return std::min<ULONG>(100, (frames - minFrames) * 100 / (kMaxFrames - minFrames));
}

void putCounter(UCHAR* frame, ULONG channels, ULONG slotBytes, ULONG counter) {
    std::memset(frame, 0, size_t{channels} * slotBytes);
    const ULONG halves[2] = {counter & 0xFFFF, counter >> 16};
    for (ULONG c = 0; c < std::min(channels, 2u); ++c) {
        UCHAR* top = frame + c * slotBytes + slotBytes - 2;
        top[0] = static_cast<UCHAR>(halves[c]);
        top[1] = static_cast<UCHAR>(halves[c] >> 8);
    }
}

ULONG getCounter(const UCHAR* frame, ULONG channels, ULONG slotBytes) {
    ULONG counter = 0;
    for (ULONG c = 0; c < std::min(channels, 2u); ++c) {
        const UCHAR* top = frame + c * slotBytes + slotBytes - 2;
        counter |= (ULONG{top[0]} | ULONG{top[1]} << 8) << (16 * c);
    }
    return counter;
}

// Follows the counter through a stream of frames: every frame after the first
// counted one must carry the next count. Silence before the first count is the
// stream's lead-in; within the counted run a gap, a jump or a repeat is a break.
struct CounterCheck {
    ULONG64 frames = 0;        // frames that carried a count
    ULONG first = 0, last = 0;
    ULONG64 breaks = 0;        // while `steady`
    ULONG64 breaksAtStart = 0; // before it
    bool silent = false;       // silence after the last count
    bool silentSteady = false; // ...which began in steady state
    // A gap counts where it began: one the start opened is the start's.
    void feed(ULONG counter, bool steady) {
        if (counter == 0) {
            if (last != 0 && !silent) {
                silent = true;
                silentSteady = steady;
            }
            return;
        }
        const bool broken = last != 0 && (silent || counter != last + 1);
        if (broken) ++((silent ? silentSteady : steady) ? breaks : breaksAtStart);
        if (first == 0) first = counter;
        last = counter;
        silent = false;
        ++frames;
    }
};

struct AsioReport {
    std::string path;
    ULONG loopbackFrames = 0;
    RateRange range{};
    RateEntry format{};
    ULONG rate = 0;
    ULONG seconds = 0;
    ULONG64 written = 0, read = 0, readCounted = 0;
    CounterCheck played, readBack;
    ULONG64 unitCaptureFrames = 0;
    ULONG64 readFailures = 0, writeFailures = 0;
    // Round trip of the counted frames read in steady state: the capture stream's
    // position of a frame read back less the position the app was at when it wrote it.
    std::optional<LONG64> tripLow, tripHigh, tripLast;
    // The Windows stream beside the session: render plays silence, into which
    // the session's playback is mixed; capture reads what the unit loops back.
    platform::EngineReport windows;
    bool windowsStarted = false;
};

ULONG64 asioFaults(const AsioReport& r) {
    ULONG64 faults = r.played.breaks + r.readBack.breaks + r.readFailures + r.writeFailures +
                     r.windows.render.positionBackwards + r.windows.capture.positionBackwards;
    if (r.readBack.frames == 0 || r.played.frames == 0 || !r.tripLast) ++faults;
    if (!r.windowsStarted || r.windows.render.frames == 0 || r.windows.capture.frames == 0) ++faults;
    return faults;
}

void printAsioReport(FILE* out, const AsioReport& r) {
    std::fprintf(out,
                 "asio: beside a Windows stream on %s: render %u x %u bits, %llu frames of silence written, into "
                 "which the session's playback is mixed; capture %u x %u bits, %llu frames read; positions backwards "
                 "%llu times\n",
                 narrow(r.windows.devicePath).c_str(), r.windows.render.format.channels, r.windows.render.format.bits,
                 static_cast<unsigned long long>(r.windows.render.frames), r.windows.capture.format.channels,
                 r.windows.capture.format.bits, static_cast<unsigned long long>(r.windows.capture.frames),
                 static_cast<unsigned long long>(r.windows.render.positionBackwards +
                                                 r.windows.capture.positionBackwards));
    const auto ull = [](ULONG64 v) { return static_cast<unsigned long long>(v); };
    std::fprintf(out, "asio: %s\n", r.path.c_str());
    std::fprintf(out,
                 "asio: built-in unit with loopback (L = %u frames), rates %u to %u Hz, at %u Hz playback %u x %u "
                 "bits, capture %u x %u bits; %u s of machine time after a %u ms warm-up, buffers of %u frames "
                 "(margin %u%%), two reads outstanding and a write at each\n",
                 r.loopbackFrames, r.range.minRate, r.range.maxRate, r.rate, r.format.playbackChannels,
                 r.format.playbackBits, r.format.captureChannels, r.format.captureBits, r.seconds, kAsioWarmUpMs, kAsioBufferFrames,
                 marginPercent(r.rate, kAsioBufferFrames));
    std::fprintf(out,
                 "asio: frames written %llu, played %llu (counts %u to %u), captured %llu, read %llu (%llu "
                 "counted, counts %u to %u)\n",
                 ull(r.written), ull(r.played.frames), r.played.first, r.played.last, ull(r.unitCaptureFrames), ull(r.read), ull(r.readBack.frames), r.readBack.first, r.readBack.last);
    std::fprintf(out,
                 "asio: frames lost or repeated in steady state: %llu played, %llu read (at the start: %llu, %llu); "
                 "failed reads %llu, failed writes %llu\n",
                 ull(r.played.breaks), ull(r.readBack.breaks), ull(r.played.breaksAtStart),
                 ull(r.readBack.breaksAtStart), ull(r.readFailures),
                 ull(r.writeFailures));
    if (r.tripLast && r.rate != 0) {
        const auto ms = [&](LONG64 frames) { return static_cast<double>(frames) * 1000.0 / r.rate; };
        const LONG64 L = r.loopbackFrames;
        std::fprintf(out,
                     "asio: round trip %lld frames (%.3f ms), minus L %lld frames (%.3f ms); over the run %lld to "
                     "%lld frames minus L\n",
                     static_cast<long long>(*r.tripLast), ms(*r.tripLast), static_cast<long long>(*r.tripLast - L),
                     ms(*r.tripLast - L), static_cast<long long>(*r.tripLow - L),
                     static_cast<long long>(*r.tripHigh - L));
    }
    if (asioFaults(r) == 0) {
        std::fprintf(out, "asio: no frame lost or repeated\n");
    } else {
        std::fprintf(out, "asio: FAILED: frames lost or repeated, a failed transfer, or a direction moved no data\n");
    }
}

// Streams the built-in unit in loopback through its "\asio" path from a user
// process, as the ASIO driver streams: two reads kept outstanding, and at each
// completed read the read issued again and one buffer written. The exit code.
int streamAsio(const Options& options, FILE* out) {
    platform::MachineOptions machineOptions;
    machineOptions.clock = platform::ClockDrive::Manual;
    platform::Machine machine(machineOptions);
    ManualDrive time(machine);
    platform::usb::HostController& hc = machine.usb();
    platform::usb::UnitDescription description = platform::usb::withLoopback(platform::usb::builtInUnit());
    applyOptions(options, &description);
    description.behaviour.streams.recorderBytes = 0;
    AsioReport report;
    report.seconds = options.asioSeconds;
    report.loopbackFrames = description.behaviour.streams.loopbackFrames.value_or(0);
    ULONG port = 0;
    const bool deviceStarted = ua::machine::PlugWithDriver(machine, std::move(description), &port);
    if (port == 0) {
        std::fprintf(stderr, "error: installing the package failed\n");
        return 1;
    }
    platform::usb::VirtualUnit& unit = hc.unit(port);
    unit.setRecordTransfers(false);

    auto fail = [](const char* step, unsigned long code) {
        std::fprintf(stderr, "error: the private interface: %s failed with 0x%08lX\n", step, code);
        return 1;
    };
    int exitCode = 0;
    if (!deviceStarted) exitCode = fail("starting the device", static_cast<unsigned>(STATUS_UNSUCCESSFUL));

    // The Windows stream first: its render plays silence, so the session's
    // counter plays mixed into it unchanged; its capture reads the loopback.
    platform::AudioEngineClient windows;
    ULONG renderFrameBytes = 0;
    if (exitCode == 0) {
        platform::AudioEngineClient::Options engine;
        engine.leadPeriods = 4;
        engine.scanCapture = false;  // the loopback carries the session's counter, not the unit's
        engine.onFormat = [&renderFrameBytes](bool capture, const platform::EngineFormat& format) {
            if (!capture) renderFrameBytes = format.frameBytes();
        };
        engine.fillRender = [&renderFrameBytes](UCHAR* data, ULONG frames) {
            std::memset(data, 0, size_t{frames} * renderFrameBytes);
        };
        NTSTATUS status = windows.open(engine);
        if (NT_SUCCESS(status)) status = time.drive([&] { return windows.start(); }, "starting the Windows stream");
        if (!NT_SUCCESS(status)) exitCode = fail("the Windows stream beside the session", static_cast<unsigned>(status));
        report.windowsStarted = NT_SUCCESS(status);
    }

    // What the unit plays and captures, followed as it goes.
    std::atomic<bool> steady{false};
    struct Tap {
        std::mutex mutex;
        CounterCheck check;
    } playedTap;
    UCHAR captureAddress = 0;
    if (exitCode == 0) {
        unit.iso().setPlayedSink([&](const platform::usb::StreamEndpoint& ep, const UCHAR* data, ULONG length) {
            const ULONG frame = ep.format.channels * ep.format.subslotBytes;
            std::lock_guard guard(playedTap.mutex);
            for (ULONG at = 0; frame != 0 && at + frame <= length; at += frame) {
                playedTap.check.feed(getCounter(data + at, ep.format.channels, ep.format.subslotBytes), steady);
            }
        });
    }

    std::optional<platform::UserProcess> app;
    if (exitCode == 0) app.emplace("machine.exe");
    const auto inApp = [&](auto&& fn) { return app->run(fn); };
    const auto driven = [&](auto&& fn, const char* what) {
        return time.drive(
            [&] {
                inApp(fn);
                return STATUS_SUCCESS;
            },
            what);
    };
    HANDLE session = INVALID_HANDLE_VALUE;
    // A control code on the session handle; the Win32 error, 0 on success.
    const auto control = [&](ULONG code, const void* in, DWORD inLength, void* outData, DWORD outLength) {
        DWORD error = 0;
        driven(
            [&] {
                OVERLAPPED overlapped{};
                overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
                DWORD returned = 0;
                BOOL ok = DeviceIoControl(session, code, const_cast<void*>(in), inLength, outData, outLength,
                                          &returned, &overlapped);
                if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(session, &overlapped, &returned, TRUE);
                error = ok ? 0 : GetLastError();
                if (ok && returned != outLength) error = ERROR_INVALID_DATA;
                CloseHandle(overlapped.hEvent);
            },
            "a control code");
        return error;
    };
    if (exitCode == 0) {
        CDeviceList list;
        BOOL listed = FALSE;
        driven([&] { listed = list.EnumerateDevices(); }, "EnumerateDevices");
        if (!listed || list.GetCount() < 1) {
            exitCode = fail("finding the unit with the device library", 0);
        } else {
            std::u16string path = list.At(0)->GetAsioPath();
            report.path = narrow(path);
            session = inApp([&] {
                return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
            });
            if (session == INVALID_HANDLE_VALUE) exitCode = fail("opening the \"\\asio\" path", inApp([] { return GetLastError(); }));
        }
    }
    DWORD error = 0;
    if (exitCode == 0 && (error = control(IOCTL_ASIO_GET_RATE_RANGE, nullptr, 0, &report.range, sizeof(report.range))))
        exitCode = fail("IOCTL_ASIO_GET_RATE_RANGE", error);
    if (exitCode == 0 && (error = control(IOCTL_ASIO_GET_SAMPLE_RATE, nullptr, 0, &report.rate, sizeof(report.rate))))
        exitCode = fail("IOCTL_ASIO_GET_SAMPLE_RATE", error);
    report.format.sampleRate = report.rate;
    if (exitCode == 0 && (error = control(IOCTL_ASIO_GET_STREAM_FORMAT, &report.format, sizeof(report.format),
                                          &report.format, sizeof(report.format))))
        exitCode = fail("IOCTL_ASIO_GET_STREAM_FORMAT", error);
    const ULONG outChannels = report.format.playbackChannels, outSlot = report.format.playbackBits / 8;
    const ULONG inChannels = report.format.captureChannels, inSlot = report.format.captureBits / 8;
    if (exitCode == 0 && (outChannels == 0 || inChannels == 0 || outSlot < 2 || inSlot < 2))
        exitCode = fail("a duplex format of 16 bits or more", 0);
    bool acquired = false, created = false, started = false;
    if (exitCode == 0) {
        if ((error = control(IOCTL_ASIO_ACQUIRE, nullptr, 0, nullptr, 0))) exitCode = fail("IOCTL_ASIO_ACQUIRE", error);
        acquired = exitCode == 0;
    }
    if (exitCode == 0) {
        const AsioCreateBuffersRequest buffers{kAsioBufferFrames, 1, 1, marginPercent(report.rate, kAsioBufferFrames),
                                               0};
        if ((error = control(IOCTL_ASIO_CREATE_BUFFERS, &buffers, sizeof(buffers), nullptr, 0)))
            exitCode = fail("IOCTL_ASIO_CREATE_BUFFERS", error);
        created = exitCode == 0;
    }
    if (exitCode == 0) {
        if ((error = control(IOCTL_ASIO_START, nullptr, 0, nullptr, 0))) exitCode = fail("IOCTL_ASIO_START", error);
        started = exitCode == 0;
    }
    if (exitCode == 0) {
        const auto captureEndpoint = streamingEndpoint(unit, platform::usb::EndpointRole::DataIn);
        captureAddress = captureEndpoint ? captureEndpoint->address : 0;
    }

    // The double buffer of each direction, as the ASIO driver keeps it.
    struct Slot {
        std::vector<UCHAR> data;
        OVERLAPPED overlapped{};
        bool pending = false;
    };
    Slot reads[2], writes[2];
    const DWORD readBytes = kAsioBufferFrames * inChannels * inSlot;
    const DWORD writeBytes = kAsioBufferFrames * outChannels * outSlot;
    std::vector<ULONG64> writtenAt;  // per buffer written: the frames read when it was written
    ULONG nextCounter = 1;
    const auto issueRead = [&](Slot& s) {
        ResetEvent(s.overlapped.hEvent);
        const BOOL ok = ReadFile(session, s.data.data(), readBytes, nullptr, &s.overlapped);
        s.pending = ok || GetLastError() == ERROR_IO_PENDING;
        if (!s.pending) ++report.readFailures;
    };
    const auto issueWrite = [&](Slot& s) {
        if (s.pending) {
            DWORD done = 0;
            if (!GetOverlappedResult(session, &s.overlapped, &done, FALSE) || done != writeBytes) {
                ++report.writeFailures;  // still queued or short: the ring had no room for it
                return;
            }
            s.pending = false;
        }
        for (ULONG f = 0; f < kAsioBufferFrames; ++f) {
            putCounter(s.data.data() + size_t{f} * outChannels * outSlot, outChannels, outSlot, nextCounter++);
        }
        writtenAt.push_back(report.read);
        ResetEvent(s.overlapped.hEvent);
        const BOOL ok = WriteFile(session, s.data.data(), writeBytes, nullptr, &s.overlapped);
        s.pending = ok || GetLastError() == ERROR_IO_PENDING;
        if (s.pending) report.written += kAsioBufferFrames;
        else ++report.writeFailures;
    };
    // One completed read: its frames checked, the read issued again, a buffer written.
    ULONG half = 0, writeHalf = 0;
    const auto serviceReads = [&](bool inSteadyState) {
        for (;;) {
            Slot& s = reads[half];
            DWORD got = 0;
            if (!GetOverlappedResult(session, &s.overlapped, &got, FALSE)) {
                if (GetLastError() != ERROR_IO_INCOMPLETE) {
                    ++report.readFailures;
                    s.pending = false;
                }
                return;
            }
            s.pending = false;
            const ULONG frames = got / (inChannels * inSlot);
            for (ULONG f = 0; f < frames; ++f) {
                const ULONG counter = getCounter(s.data.data() + size_t{f} * inChannels * inSlot, inChannels, inSlot);
                report.readBack.feed(counter, inSteadyState);
                if (counter != 0 && inSteadyState) {
                    const ULONG64 buffer = (counter - 1) / kAsioBufferFrames;
                    if (buffer < writtenAt.size()) {
                        const LONG64 trip = static_cast<LONG64>(report.read + f) -
                                            static_cast<LONG64>(writtenAt[buffer] + (counter - 1) % kAsioBufferFrames);
                        report.tripLow = std::min(report.tripLow.value_or(trip), trip);
                        report.tripHigh = std::max(report.tripHigh.value_or(trip), trip);
                        report.tripLast = trip;
                    }
                }
            }
            report.read += frames;
            issueRead(s);
            if (!s.pending) return;
            half = 1 - half;
            issueWrite(writes[writeHalf]);
            writeHalf = 1 - writeHalf;
        }
    };
    if (exitCode == 0) {
        inApp([&] {
            for (Slot* s : {&reads[0], &reads[1], &writes[0], &writes[1]}) {
                s->overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            }
            for (Slot& s : reads) {
                s.data.assign(readBytes, 0);
                issueRead(s);
            }
            for (Slot& s : writes) s.data.assign(writeBytes, 0);
        });
        for (ULONG64 ms = 0; ms < kAsioWarmUpMs + ULONG64{options.asioSeconds} * 1000; ++ms) {
            steady = ms >= kAsioWarmUpMs;
            time.step();
            inApp([&] { serviceReads(steady); });
            if (ms % 10 == 0) windows.period();
        }
        steady = false;
        report.unitCaptureFrames = unit.iso().framesSent(captureAddress);
    }
    if (started && (error = control(IOCTL_ASIO_STOP, nullptr, 0, nullptr, 0)) && exitCode == 0)
        exitCode = fail("IOCTL_ASIO_STOP", error);
    if (exitCode == 0 || started) {
        // The stop cancels what is still queued; every request ends.
        driven([&] {
            for (Slot* s : {&reads[0], &reads[1], &writes[0], &writes[1]}) {
                if (s->overlapped.hEvent == nullptr) continue;
                if (s->pending) WaitForSingleObject(s->overlapped.hEvent, INFINITE);
                CloseHandle(s->overlapped.hEvent);
            }
        }, "the session's last requests");
    }
    if (created && (error = control(IOCTL_ASIO_DISPOSE_BUFFERS, nullptr, 0, nullptr, 0)) && exitCode == 0)
        exitCode = fail("IOCTL_ASIO_DISPOSE_BUFFERS", error);
    if (acquired && (error = control(IOCTL_ASIO_RELEASE, nullptr, 0, nullptr, 0)) && exitCode == 0)
        exitCode = fail("IOCTL_ASIO_RELEASE", error);
    if (session != INVALID_HANDLE_VALUE) driven([&] { CloseHandle(session); }, "CloseHandle");
    app.reset();
    report.windows = windows.report();
    time.drive([&] {
        windows.close();
        return STATUS_SUCCESS;
    }, "closing the Windows stream");
    machine.settle();
    {
        std::lock_guard guard(playedTap.mutex);
        report.played = playedTap.check;
    }
    unit.iso().setPlayedSink({});
    hc.unplug(port);  // the removal destroys the driver's device and unloads the driver
    if (exitCode == 0) {
        printAsioReport(out, report);
        if (asioFaults(report) != 0) exitCode = 3;
    }
    return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, &options)) return 2;

    std::optional<platform::usb::UnitDescription> unit;
    if (options.descriptors.empty()) {
        unit = platform::usb::builtInUnit();
    } else {
        std::string error;
        using platform::usb::SpeedHint;
        const SpeedHint hint = !options.speed                                 ? SpeedHint::Auto
                               : *options.speed == platform::usb::Speed::High ? SpeedHint::High
                                                                              : SpeedHint::Full;
        unit = platform::usb::loadUnitFile(options.descriptors, hint, &error);
        if (!unit) {
            std::fprintf(stderr, "error: %s: %s\n", options.descriptors.c_str(), error.c_str());
            return 1;
        }
    }
    applyOptions(options, &*unit);

    platform::registerTraceProvider(g_usbAudioTrace);
    int exitCode = 0;
    {
        platform::MachineOptions machineOptions;
        machineOptions.clock = platform::ClockDrive::RealTime;
        platform::Machine machine(machineOptions);
        if (!options.json) {
            // Let the pump run for a moment so the report shows a moving clock.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            printMachineState(machine);
        }
        exitCode = reportUnit(machine, std::move(*unit), options);
    }
    // On a machine of its own: streaming wants the manual clock.
    if (exitCode == 0 && options.streamSeconds != 0) {
        std::fflush(stdout);
        exitCode = streamWindowsPath(options, options.json ? stderr : stdout);
    }
    if (exitCode == 0 && options.asioSeconds != 0) {
        std::fflush(stdout);
        exitCode = streamAsio(options, options.json ? stderr : stdout);
    }
    if (exitCode == 0 && options.asioHostSeconds != 0) {
        std::fflush(stdout);
        exitCode = ua::machine::runAsioHost(
            options.asioHostSeconds, [&](platform::usb::UnitDescription* unit) { applyOptions(options, unit); },
            options.json ? stderr : stdout);
    }
    platform::unregisterTraceProvider(g_usbAudioTrace);
    return exitCode;
}
