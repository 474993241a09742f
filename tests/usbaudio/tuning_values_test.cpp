// The tuning key's values with their defaults and limits, and the bounded copy.
#include <gtest/gtest.h>

#include <array>
#include <optional>

#include "kernel/usbaudio/safe_copy.h"
#include "kernel/usbaudio/tuning_values.h"
#include "platform/km/registry.h"
#include "platform/km/zw.h"
#include "tests/usbaudio/usbaudio_test_support.h"

namespace ua::test {
namespace {

// One row sets up the key, makes one call and holds what it must return. A `first` or `second`
// without a value is not written at all, which differs from writing 0: "emptyKey" expects plain
// defaults and result 0, while "periodZero" expects the same figures with result 2.
struct TuningCase {
    const char* name;
    bool key;
    std::optional<ULONG> first, second;  // param1/param2 or param3/param4
    PerformanceDirection direction;
    ULONG defaultPeriod;
    ULONG period, inFlight;
    // Corrections add up as bits: 2 and 4 for a period of zero or too high, 8 and 16 for the same
    // in the in-flight count. "both" writes 0 and 9 and so expects 2 + 16 = 18. A missing key
    // gives 1, and a refused default gives -2.
    LONG result;
};

class TuningValues : public UsbAudioTest, public ::testing::WithParamInterface<TuningCase> {
protected:
    // An ASSERT in this helper returns from the helper only; the calling test goes on with its
    // next line.
    void write(PCWSTR name, ULONG type, const void* data, ULONG length) {
        ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kPerformanceKeyPath, name, type,
                                        const_cast<void*>(data), length),
                  STATUS_SUCCESS);
    }
    // The parent key comes first and its status is dropped; only the key that the tests write to
    // has to succeed.
    void makeKey() {
        RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, u"\\Registry\\Machine\\SOFTWARE\\KIV");
        ASSERT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, kPerformanceKeyPath), STATUS_SUCCESS);
    }
};

TEST_P(TuningValues, ReadsCorrected) {
    const TuningCase& c = GetParam();
    const bool render = c.direction == PerformanceRender;
    if (c.key) makeKey();
    if (c.first) write(render ? u"param1" : u"param3", REG_DWORD, &*c.first, 4);
    if (c.second) write(render ? u"param2" : u"param4", REG_DWORD, &*c.second, 4);
    // 77 is neither a default nor a figure that a row writes, so the rows with a bad default,
    // which expect 77 back, prove that a refused call leaves both outputs alone.
    ULONG period = 77, inFlight = 77;
    EXPECT_EQ(ReadPerformanceParameters(c.direction, &period, &inFlight, c.defaultPeriod), c.result);
    EXPECT_EQ(period, c.period);
    EXPECT_EQ(inFlight, c.inFlight);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TuningValues,
    ::testing::Values(TuningCase{"noKeyRender", false, {}, {}, PerformanceRender, 8, 8, 8, 1},
                      TuningCase{"noKeyCapture", false, {}, {}, PerformanceCapture, 1, 1, 8, 1},
                      TuningCase{"emptyKey", true, {}, {}, PerformanceRender, 8, 8, 8, 0},
                      TuningCase{"asRead", true, 5, 3, PerformanceRender, 8, 5, 3, 0},
                      TuningCase{"periodZero", true, 0, {}, PerformanceRender, 8, 8, 8, 2},
                      TuningCase{"periodAbove", true, 20, {}, PerformanceRender, 8, 8, 8, 4},
                      TuningCase{"capturePeriodFixed", true, 4, {}, PerformanceCapture, 1, 1, 8, 4},
                      TuningCase{"inFlightZero", true, {}, 0, PerformanceCapture, 1, 1, 8, 8},
                      TuningCase{"inFlightAbove", true, {}, 9, PerformanceRender, 8, 8, 8, 16},
                      TuningCase{"both", true, 0, 9, PerformanceRender, 8, 8, 8, 18},
                      TuningCase{"captureThree", true, {}, 3, PerformanceCapture, 1, 1, 3, 0},
                      TuningCase{"badDefaultRender", false, {}, {}, PerformanceRender, 9, 77, 77, -2},
                      TuningCase{"badDefaultCapture", false, {}, {}, PerformanceCapture, 2, 77, 77, -2},
                      TuningCase{"zeroDefault", false, {}, {}, PerformanceRender, 0, 77, 77, -2}),
    [](const auto& info) { return std::string(info.param.name); });

// The tests from here on use TEST_F on a parameterised fixture, so they have no row and must not
// call GetParam().
TEST_F(TuningValues, MissingOutput) {
    ULONG period = 0;
    EXPECT_EQ(ReadPerformanceParameters(PerformanceRender, &period, nullptr, 8), -1);
    EXPECT_EQ(ReadPerformanceParameters(PerformanceRender, nullptr, &period, 8), -1);
}

// Values of another type read as absent: the defaults, nothing written past the ULONG.
TEST_F(TuningValues, OtherTypesReadAsAbsent) {
    makeKey();
    // The text takes 4 bytes with its terminator, just as long as a ULONG, so a check of the
    // length alone would let it through.
    const char16_t text[] = u"4";
    write(u"param1", REG_SZ, text, sizeof(text));
    const ULONG64 wide = 3;
    write(u"param2", REG_QWORD, &wide, sizeof(wide));
    struct {
        // Each output has a guard right behind it. If the 8 bytes of param2 were copied whole,
        // their upper half would land in `guard2`.
        ULONG period = 0, guard = 0xA5A5A5A5, inFlight = 0, guard2 = 0xA5A5A5A5;
    } out;
    EXPECT_EQ(ReadPerformanceParameters(PerformanceRender, &out.period, &out.inFlight, 8), 0);
    EXPECT_EQ(out.period, 8u);
    EXPECT_EQ(out.inFlight, 8u);
    EXPECT_EQ(out.guard, 0xA5A5A5A5u);
    EXPECT_EQ(out.guard2, 0xA5A5A5A5u);
}

// The first load is kept: a later change of the key does not move running figures.
TEST_F(TuningValues, DriverValuesAreReadOnce) {
    // The loaded figures outlive a test, so they are dropped here, before the key is written, and
    // again at the end to keep the 2 from later tests.
    ForgetDriverPerformanceParameters();
    makeKey();
    ULONG two = 2;
    write(u"param1", REG_DWORD, &two, 4);
    EXPECT_EQ(LoadDriverPerformanceParameters().param1, 2u);
    ULONG four = 4;
    write(u"param1", REG_DWORD, &four, 4);
    EXPECT_EQ(LoadDriverPerformanceParameters().param1, 2u);
    const DriverPerformanceParameters p = LoadDriverPerformanceParameters();
    // The values that were never written come back as the same defaults as in the table: 8 in
    // flight both ways and a capture period of 1.
    EXPECT_EQ(p.param2, 8u);
    EXPECT_EQ(p.param3, 1u);
    EXPECT_EQ(p.param4, 8u);
    ForgetDriverPerformanceParameters();
}

// The copy is all or nothing. With 8 bytes for a room of 7, not even the first 7 are copied, and
// `dest` keeps its fill.
TEST(SafeCopy, CopiesOnlyWhatFits) {
    std::array<UCHAR, 8> source{1, 2, 3, 4, 5, 6, 7, 8};
    std::array<UCHAR, 8> dest{};
    SafeCopy(dest.data(), 8, source.data(), 8);
    EXPECT_EQ(dest, source);
    dest.fill(0xCC);
    SafeCopy(dest.data(), 7, source.data(), 8);
    EXPECT_EQ(dest, (std::array<UCHAR, 8>{0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC}));
    SafeCopy(dest.data(), 8, source.data(), SIZE_MAX);
    EXPECT_EQ(dest[0], 0xCC);
    SafeCopy(nullptr, 0, nullptr, 0);
}

}  // namespace
}  // namespace ua::test
