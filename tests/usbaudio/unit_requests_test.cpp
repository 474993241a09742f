// Volume, mute and native-mode requests as they reach a UAC 2.0 and a UAC 1.0
// unit: every setup field and data byte on the wire log, the unit's state after
// a SET, the reply decoded after a GET, and a stalled request failing.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "kernel/usbaudio/audio_entity.h"
#include "tests/usbaudio/usbaudio_test_support.h"

namespace ua::test {
namespace {

constexpr UCHAR kFeatureUnit = 2;  // the render feature unit of both units
constexpr USHORT kFeatureIndex = kFeatureUnit << 8 | 0;  // audio control is interface 0

struct UnitCase {
    const char* name;
    UnitDescription (*unit)();
    bool uac2;
};

class UnitRequestsTest : public UsbAudioTest, public ::testing::WithParamInterface<UnitCase> {
protected:
    void SetUp() override {
        UsbAudioTest::SetUp();
        UnitDescription d = GetParam().unit();
        d.behaviour.nativeModes = {0, 1, 2};
        port_ = plug(d);
        fn_ = &make();
        ASSERT_EQ(start(*fn_, port_), STATUS_SUCCESS);
        fu_ = dynamic_cast<CUSBAudioFeatureUnit*>(fn_->FindEntity(kFeatureUnit));
        ASSERT_NE(fu_, nullptr);
        unit(port_).clearWireLog();
    }

    // Class requests read back with these codes: UAC 2.0 CUR/RANGE, UAC 1.0 GET_xxx.
    UCHAR getCur() const { return GetParam().uac2 ? 0x01 : 0x81; }

    void expectSetup(const WireRecord& r, UCHAR type, UCHAR request, USHORT value, USHORT index, USHORT length) {
        EXPECT_EQ(r.setup.bmRequestType, type);
        EXPECT_EQ(r.setup.bRequest, request);
        EXPECT_EQ(r.setup.wValue, value);
        EXPECT_EQ(r.setup.wIndex, index);
        EXPECT_EQ(r.setup.wLength, length);
        EXPECT_EQ(r.outcome, platform::usb::Outcome::Ack);
    }

    ULONG port_ = 0;
    CUSBAudioCL* fn_ = nullptr;
    CUSBAudioFeatureUnit* fu_ = nullptr;
};

TEST_P(UnitRequestsTest, VolumeSetGetAndRangeOnTheWire) {
    ASSERT_EQ(fn_->SetVolume(fu_, 1, -0x0A80), STATUS_SUCCESS);
    EXPECT_EQ(unit(port_).volume(kFeatureUnit, 1), SHORT{-0x0A80});
    EXPECT_EQ(unit(port_).volume(kFeatureUnit, 2), SHORT{0});  // only the channel named
    SHORT value = 0;
    ASSERT_EQ(fn_->GetVolume(fu_, 1, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, -0x0A80);
    SHORT minimum = 0, maximum = 1, resolution = 0;
    ASSERT_EQ(fn_->GetVolumeRange(fu_, 1, &minimum, &maximum, &resolution), STATUS_SUCCESS);
    EXPECT_EQ(minimum, -0x3C00);
    EXPECT_EQ(maximum, 0);
    EXPECT_EQ(resolution, 0x0100);

    const std::vector<WireRecord> log = setups(port_);
    ASSERT_EQ(log.size(), GetParam().uac2 ? 3u : 5u);
    expectSetup(log[0], 0x21, 0x01, 0x0201, kFeatureIndex, 2);
    EXPECT_EQ(log[0].data, (Bytes{0x80, 0xF5}));
    expectSetup(log[1], 0xA1, getCur(), 0x0201, kFeatureIndex, 2);
    EXPECT_EQ(log[1].data, (Bytes{0x80, 0xF5}));
    if (GetParam().uac2) {
        expectSetup(log[2], 0xA1, 0x02, 0x0201, kFeatureIndex, 8);
        EXPECT_EQ(log[2].data, (Bytes{0x01, 0x00, 0x00, 0xC4, 0x00, 0x00, 0x00, 0x01}));
    } else {
        const UCHAR requests[] = {0x82, 0x83, 0x84};
        const Bytes replies[] = {{0x00, 0xC4}, {0x00, 0x00}, {0x00, 0x01}};
        for (int i = 0; i < 3; ++i) {
            expectSetup(log[2 + i], 0xA1, requests[i], 0x0201, kFeatureIndex, 2);
            EXPECT_EQ(log[2 + i].data, replies[i]);
        }
    }
}

TEST_P(UnitRequestsTest, MuteGoesToTheMasterChannelWhateverChannelIsNamed) {
    ASSERT_EQ(fn_->SetMute(fu_, 2, 1), STATUS_SUCCESS);
    EXPECT_EQ(unit(port_).mute(kFeatureUnit, 0), UCHAR{1});
    UCHAR value = 0;
    ASSERT_EQ(fn_->GetMute(fu_, 1, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 1);

    const std::vector<WireRecord> log = setups(port_);
    ASSERT_EQ(log.size(), 2u);
    expectSetup(log[0], 0x21, 0x01, 0x0100, kFeatureIndex, 1);
    EXPECT_EQ(log[0].data, Bytes{0x01});
    expectSetup(log[1], 0xA1, getCur(), 0x0100, kFeatureIndex, 1);
    EXPECT_EQ(log[1].data, Bytes{0x01});
}

TEST_P(UnitRequestsTest, NativeModeEveryStreamingInterfaceAndRestoredAfterReset) {
    ASSERT_EQ(fn_->SetNativeMode(1), STATUS_SUCCESS);
    std::vector<WireRecord> log = setups(port_);
    ASSERT_EQ(log.size(), 2u);
    expectSetup(log[0], 0x41, 0x00, 1, 1, 0);
    expectSetup(log[1], 0x41, 0x00, 1, 2, 0);
    EXPECT_TRUE(log[0].data.empty());
    EXPECT_EQ(unit(port_).nativeMode(1), USHORT{1});
    EXPECT_EQ(unit(port_).nativeMode(2), USHORT{1});

    // Back from low power the unit has forgotten; the stored modes go out again.
    unit(port_).resetToDefaults();
    ASSERT_EQ(unit(port_).nativeMode(1), USHORT{0});
    unit(port_).clearWireLog();
    ASSERT_EQ(fn_->RestoreNativeMode(), STATUS_SUCCESS);
    log = setups(port_);
    ASSERT_EQ(log.size(), 2u);
    expectSetup(log[0], 0x41, 0x00, 1, 1, 0);
    expectSetup(log[1], 0x41, 0x00, 1, 2, 0);
    EXPECT_EQ(unit(port_).nativeMode(1), USHORT{1});
    EXPECT_EQ(unit(port_).nativeMode(2), USHORT{1});
}

// One operation whose request the unit stalls; `after` lets that many matching
// requests through first.
struct StallCase {
    const char* name;
    RequestMatch match;
    unsigned after;
    std::function<NTSTATUS(CUSBAudioCL&, CUSBAudioFeatureUnit*)> run;
    size_t requestsSent;  // setups on the wire, the stalled one last
};

TEST_P(UnitRequestsTest, StalledRequestFails) {
    SHORT word = 0x1234, minimum = 0x1234, maximum = 0x1234, resolution = 0x1234;
    UCHAR byte = 0x5A;
    const bool uac2 = GetParam().uac2;
    const StallCase cases[] = {
        {"SetVolume", requestOf(0x21, std::nullopt, 0x0201), 0,
         [](CUSBAudioCL& f, CUSBAudioFeatureUnit* u) { return f.SetVolume(u, 1, -0x100); }, 1},
        {"GetVolume", requestOf(0xA1, std::nullopt, 0x0201), 0,
         [&](CUSBAudioCL& f, CUSBAudioFeatureUnit* u) { return f.GetVolume(u, 1, &word); }, 1},
        // UAC 1.0: GET_MIN answers, GET_MAX stalls, GET_RES is never sent.
        {"GetVolumeRange", requestOf(0xA1, std::nullopt, 0x0201), uac2 ? 0u : 1u,
         [&](CUSBAudioCL& f, CUSBAudioFeatureUnit* u) { return f.GetVolumeRange(u, 1, &minimum, &maximum, &resolution); },
         uac2 ? 1u : 2u},
        {"SetMute", requestOf(0x21, std::nullopt, 0x0100), 0,
         [](CUSBAudioCL& f, CUSBAudioFeatureUnit* u) { return f.SetMute(u, 0, 1); }, 1},
        {"GetMute", requestOf(0xA1, std::nullopt, 0x0100), 0,
         [&](CUSBAudioCL& f, CUSBAudioFeatureUnit* u) { return f.GetMute(u, 0, &byte); }, 1},
        // The second interface stalls: the walk ends there.
        {"SetNativeMode", requestOf(0x41, 0x00, std::nullopt, 2), 0,
         [](CUSBAudioCL& f, CUSBAudioFeatureUnit*) { return f.SetNativeMode(2); }, 2},
    };
    for (const StallCase& c : cases) {
        SCOPED_TRACE(c.name);
        unit(port_).clearFaults();
        unit(port_).clearWireLog();
        unit(port_).addFault(FaultRule::stall(c.match).after(c.after));
        EXPECT_FALSE(NT_SUCCESS(c.run(*fn_, fu_)));
        const std::vector<WireRecord> log = setups(port_);
        ASSERT_EQ(log.size(), c.requestsSent);
        EXPECT_EQ(log.back().outcome, platform::usb::Outcome::Stall);
    }
    unit(port_).clearFaults();
    // A failed read leaves the caller's value alone; UAC 1.0 keeps the minimum it read.
    EXPECT_EQ(word, 0x1234);
    EXPECT_EQ(byte, 0x5A);
    EXPECT_EQ(minimum, uac2 ? SHORT{0x1234} : SHORT{-0x3C00});
    EXPECT_EQ(maximum, 0x1234);
    EXPECT_EQ(resolution, 0x1234);
    // Nothing the stalls refused reached the unit's state or the driver's record.
    EXPECT_EQ(unit(port_).volume(kFeatureUnit, 1), SHORT{0});
    EXPECT_EQ(unit(port_).mute(kFeatureUnit, 0), UCHAR{0});
    EXPECT_EQ(unit(port_).nativeMode(1), USHORT{2});
    EXPECT_EQ(unit(port_).nativeMode(2), USHORT{0});
    EXPECT_EQ(fn_->streamingInterfaces->nativeMode, 2);
    EXPECT_EQ(fn_->streamingInterfaces->next->nativeMode, 0);
}

INSTANTIATE_TEST_SUITE_P(Units, UnitRequestsTest,
                         ::testing::Values(UnitCase{"uac2", platform::usb::builtInUnit, true},
                                           UnitCase{"uac1", platform::usb::uac1FullSpeedDuplex, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ua::test
