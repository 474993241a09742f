// Every descriptor set of a real unit among the fixtures: the driver reads,
// parses and configures it without an error, and its model holds what the
// fixture's facts say a parser must find.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/usbaudio/facts_comparison.h"
#include "tests/usbaudio/usbaudio_test_support.h"
#include "tools/common/model_report.h"

namespace ua::test {
namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class FixturesTest : public UsbAudioTest {};

TEST_F(FixturesTest, EveryRealUnitIsModelledAsItsFactsSay) {
    const fs::path root = fs::path(UA_SHARED_FIXTURES) / "descriptors";
    size_t checked = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
        if (!entry.is_directory()) continue;
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        std::string error;
        auto unitFile = platform::usb::loadUnitFile((entry.path() / (name + ".bin")).string(),
                                                    platform::usb::SpeedHint::Auto, &error);
        ASSERT_TRUE(unitFile.has_value()) << error;
        traces().clear();
        const ULONG port = plug(std::move(*unitFile));
        CUSBAudioCL& f = make();
        ASSERT_EQ(start(f, port), STATUS_SUCCESS) << traces().text();
        EXPECT_EQ(traces().count(TRACE_LEVEL_ERROR), 0u) << traces().text();
        const Json facts = Json::parse(readText(entry.path() / "facts.json"));
        ASSERT_TRUE(facts.isObject());
        expectReportMatchesFacts(Json::parse(ua::machine::modelJson(f)), facts, name);
        ++checked;
    }
    EXPECT_EQ(checked, 12u);
}

}  // namespace
}  // namespace ua::test
