// The sampling-rate change: the filter goes and comes back under the new rate's
// name, the clock request reaches the unit, the device key keeps the rate; and
// the refusals, which change nothing.
#include <gtest/gtest.h>

#include <string>

#include "kernel/adapter/device_registry.h"
#include "kernel/adapter/device_values.h"
#include "kernel/adapter/wave_subdevice.h"
#include "platform/usb/uac.h"
#include "tests/adapter/streaming_test_support.h"

namespace ua::test {
namespace {

using platform::usb::RequestMatch;

constexpr UCHAR kClock = 41;  // the built-in unit's clock source

// The built-in unit with more rates on its clock: 22050 and 352800 have no row
// in the name table.
platform::usb::UnitDescription unitWithExtraRates() {
    platform::usb::UnitDescription u = platform::usb::builtInUnit();
    auto& ranges = u.behaviour.clocks[kClock].ranges;
    ranges.push_back({22050, 22050, 0});
    ranges.push_back({352800, 352800, 0});
    return u;
}

class RateChangeTest : public StreamingTest {
protected:
    // The clock requests the unit received since the last look.
    std::vector<ULONG> clockRequests() {
        std::vector<ULONG> rates;
        RequestMatch match;
        match.bmRequestType = 0x21;
        match.bRequest = platform::uac::kSetCur;
        match.wValue = static_cast<USHORT>(platform::uac::kCsSamFreq << 8);
        match.wIndex = static_cast<USHORT>(kClock << 8);
        for (const auto& r : setups(port_, match)) {
            if (r.data.size() == 4) rates.push_back(r.data[0] | r.data[1] << 8 | r.data[2] << 16 | r.data[3] << 24);
        }
        unit(port_).clearWireLog();
        return rates;
    }
    ULONG storedRate() {
        ULONG v = 0;
        EXPECT_EQ(ReadDeviceRegistryDword(pdo(port_), kSampleRateValueName, &v), STATUS_SUCCESS);
        return v;
    }
    NTSTATUS change(CUSBAudioAdapter* a, ULONG rate) {
        BOOLEAN reconfigured = TRUE;
        const NTSTATUS status = a->SetSampleRate(rate, &reconfigured);
        EXPECT_FALSE(reconfigured);
        return status;
    }
};

TEST(WaveSubdeviceNames, EveryRateHasTheRulesName) {
    const std::pair<ULONG, std::u16string> cases[] = {
        {32000, u"wave_32000"},   {44100, u"wave_44100"}, {192000, u"wave_192000"}, {8000, u"wave_8000"},
        {22050, u"wave_22050"},   {352800, u"wave_352800"}, {768000, u"wave_768000"},
        {4294967295u, u"wave_4294967295"},
    };
    for (const auto& [rate, name] : cases) {
        WCHAR out[kWaveSubdeviceNameChars];
        ASSERT_TRUE(GetWaveSubdeviceName(rate, out)) << rate;
        EXPECT_EQ(std::u16string(out), name);
    }
    WCHAR out[kWaveSubdeviceNameChars];
    EXPECT_FALSE(GetWaveSubdeviceName(0, out));
    // The table's rows follow the rule.
    ULONG rows = 0;
    for (const WaveSubdeviceName* row = WaveSubdeviceNameTable; row->name != nullptr; ++row, ++rows) {
        EXPECT_EQ(std::u16string(row->name), u"wave_" + [](ULONG r) {
            std::u16string s;
            for (char c : std::to_string(r)) s.push_back(static_cast<char16_t>(c));
            return s;
        }(row->rate));
    }
    EXPECT_EQ(rows, 7u);
}

// From the start rate to a rate with a table row and to rates without one, and
// back: each change unregisters the filter, sets the clock, stores the rate and
// registers the filter under the new name, which hands the callback back.
TEST_F(RateChangeTest, ChangeReRegistersTheFilterUnderTheNewRatesName) {
    CUSBAudioAdapter* a = bringUp(unitWithExtraRates());
    ASSERT_EQ(a->currentRate, 44100u);
    ASSERT_EQ(source_->filter().name, u"wave_44100");
    clockRequests();
    const std::pair<ULONG, std::u16string> steps[] = {
        {96000, u"wave_96000"}, {352800, u"wave_352800"}, {22050, u"wave_22050"}, {48000, u"wave_48000"}};
    ULONG expectRegistrations = 1;
    for (const auto& [rate, name] : steps) {
        SCOPED_TRACE(rate);
        EXPECT_EQ(change(a, rate), STATUS_SUCCESS);
        EXPECT_EQ(a->currentRate, rate);
        // One request a direction, both on the unit's one clock.
        EXPECT_EQ(clockRequests(), (std::vector<ULONG>{rate, rate}));
        EXPECT_EQ(unit(port_).clockRate(kClock), rate);
        EXPECT_EQ(storedRate(), rate);
        const auto filter = source_->filter();
        EXPECT_EQ(filter.name, name);
        EXPECT_EQ(filter.registrations, ++expectRegistrations);
        EXPECT_EQ(filter.unregistrations, expectRegistrations - 1);
        EXPECT_EQ(a->miniportCallback, source_.get());
        ULONG reported = 0;
        EXPECT_EQ(a->GetSampleRate(&reported), STATUS_SUCCESS);
        EXPECT_EQ(reported, rate);
    }
    // The next start reads the stored rate, which has its name.
    ULONG start = 0;
    EXPECT_EQ(ReadStartSampleRate(pdo(port_), &start), STATUS_SUCCESS);
    EXPECT_EQ(start, 48000u);
}

// Each refusal leaves the rate, the clock, the device key and the filter as they were.
TEST_F(RateChangeTest, RefusalsChangeNothing) {
    CUSBAudioAdapter* a = bringUp(unitWithExtraRates());
    ASSERT_EQ(change(a, 48000), STATUS_SUCCESS);
    clockRequests();
    ULONG unregistrations = source_->filter().unregistrations;
    const auto unchanged = [&](const char* what) {
        SCOPED_TRACE(what);
        EXPECT_EQ(a->currentRate, 48000u);
        EXPECT_EQ(storedRate(), 48000u);
        EXPECT_TRUE(clockRequests().empty());
        EXPECT_EQ(source_->filter().name, u"wave_48000");
        EXPECT_EQ(source_->filter().unregistrations, unregistrations);
    };
    // The current rate: success without touching the filter.
    EXPECT_EQ(change(a, 48000), STATUS_SUCCESS);
    unchanged("current rate");
    for (ULONG rate : {0u, 50000u, 8000u, 384000u}) {
        EXPECT_EQ(change(a, rate), STATUS_INVALID_PARAMETER) << rate;
    }
    unchanged("rates the unit does not offer");
    EXPECT_EQ(a->SetSampleRate(96000, nullptr), STATUS_SUCCESS);  // reconfigured is optional
    EXPECT_EQ(change(a, 48000), STATUS_SUCCESS);
    clockRequests();
    unregistrations = source_->filter().unregistrations;

    // Open streams belong to the filter at the old rate; started ones run the unit at it.
    openStreams(a);
    EXPECT_EQ(change(a, 96000), STATUS_DEVICE_BUSY);
    unchanged("streams open");
    ASSERT_EQ(startStream(a, startDirection(a)), STATUS_SUCCESS);
    EXPECT_EQ(change(a, 96000), STATUS_DEVICE_BUSY);
    EXPECT_EQ(change(a, 50000), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(stopStream(a, startDirection(a)), STATUS_SUCCESS);
    closeStreams();
    clockRequests();  // the start's and stop's own requests
    unchanged("streams started");

    // Without a registered filter there is nothing to take away.
    a->miniportCallback = nullptr;
    EXPECT_EQ(change(a, 96000), STATUS_DEVICE_NOT_READY);
    unchanged("no filter");
    a->miniportCallback = source_.get();
}

// A filter that could not be taken away keeps the unit at its rate; a filter
// that could not be registered again is reported, not taken for success.
TEST_F(RateChangeTest, FailedUnregistrationOrRegistrationIsReported) {
    CUSBAudioAdapter* a = bringUp(unitWithExtraRates());
    clockRequests();
    source_->failNextFilterCalls(STATUS_INVALID_DEVICE_REQUEST, STATUS_SUCCESS);
    EXPECT_EQ(change(a, 96000), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(a->currentRate, 44100u);
    EXPECT_EQ(storedRate(), 44100u);
    EXPECT_TRUE(clockRequests().empty());
    EXPECT_EQ(source_->filter().name, u"wave_44100");
    EXPECT_EQ(a->miniportCallback, source_.get());

    source_->failNextFilterCalls(STATUS_SUCCESS, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(change(a, 96000), STATUS_INSUFFICIENT_RESOURCES);
    // The unit runs the new rate, which the next start registers again.
    EXPECT_EQ(a->currentRate, 96000u);
    EXPECT_EQ(storedRate(), 96000u);
    EXPECT_EQ(clockRequests(), (std::vector<ULONG>{96000, 96000}));
    EXPECT_EQ(source_->filter().name, u"");
    EXPECT_EQ(a->miniportCallback, nullptr);
    EXPECT_EQ(change(a, 48000), STATUS_DEVICE_NOT_READY);
    a->miniportCallback = source_.get();
}

// A stream of the old filter that opens while the filter goes keeps the unit at
// its rate: the filter comes back under the old name and the change is refused.
TEST_F(RateChangeTest, AStreamOpenedWhileTheFilterGoesRefusesTheChange) {
    CUSBAudioAdapter* a = bringUp(unitWithExtraRates());
    clockRequests();
    source_->duringNextUnregistration([&] {
        EXPECT_EQ(source_->open(false, 2, 16, 48000), STATUS_SUCCESS);
    });
    EXPECT_EQ(change(a, 96000), STATUS_DEVICE_BUSY);
    EXPECT_EQ(a->currentRate, 44100u);
    EXPECT_EQ(storedRate(), 44100u);
    EXPECT_TRUE(clockRequests().empty());
    EXPECT_EQ(source_->filter().name, u"wave_44100");
    EXPECT_EQ(source_->filter().registrations, 2u);
    EXPECT_EQ(a->miniportCallback, source_.get());
    source_->close(false);
}

TEST_F(RateChangeTest, ClockRefusalStillChangesTheRate) {
    CUSBAudioAdapter* a = bringUp(unitWithExtraRates());
    RequestMatch match;
    match.bmRequestType = 0x21;
    match.bRequest = platform::uac::kSetCur;
    unit(port_).addFault(platform::usb::FaultRule::stall(match));
    EXPECT_EQ(change(a, 96000), STATUS_SUCCESS);
    EXPECT_EQ(a->currentRate, 96000u);
    EXPECT_EQ(storedRate(), 96000u);
    EXPECT_EQ(source_->filter().name, u"wave_96000");
}

TEST_F(RateChangeTest, RateRangeOfTheRenderSideFirst) {
    struct Case {
        platform::usb::UnitDescription unit;
        ULONG lowest, highest;
    } cases[] = {
        {platform::usb::uac2CaptureOnly(), 0, 0},
        {platform::usb::uac2DuplexOneClock(), 0, 0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.unit.name);
        CUSBAudioAdapter* a = bringUp(std::move(c.unit));
        ULONG lowest = 0, highest = 0;
        const Direction d = a->audioFunction.renderInterface != nullptr ? Direction::Render : Direction::Capture;
        ULONG ch, minBits, maxBits, wantLow = 0, wantHigh = 0;
        ASSERT_EQ(a->audioFunction.GetStreamCaps(DirectionIndex(d), &ch, &minBits, &maxBits, &wantLow, &wantHigh),
                  STATUS_SUCCESS);
        EXPECT_EQ(a->GetSampleRateRange(&lowest, &highest), STATUS_SUCCESS);
        EXPECT_EQ(lowest, wantLow);
        EXPECT_EQ(highest, wantHigh);
        EXPECT_NE(lowest, 0u);
        EXPECT_EQ(a->GetSampleRateRange(nullptr, &highest), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(a->GetSampleRateRange(&lowest, nullptr), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(a->GetSampleRate(nullptr), STATUS_INVALID_PARAMETER);
        releaseAll();
    }
}

}  // namespace
}  // namespace ua::test
