// The buffer-size rule and the label tables, against the worked examples and
// the limits each table rate must give.
#include <gtest/gtest.h>

#include <string>

#include "user/devlib/rate_tables.h"

namespace {

struct SizeCase {
    ULONG rate;
    bool isDsd;
    ULONG index;
    ULONG frames;
};

// An index stands for 64 + 32 * index frames, so 14 gives 512 and 100 gives 3264. Index 126 gives
// 4096 and is the last one; 127 yields 0. Zero is also the answer for a rate in no family: 50000
// Hz gets it at both ends of the index range, and so does the DSD rate built on 2822401, which is
// no multiple of a base rate.
TEST(BufferSizeFromIndex, FollowsTheIndexRuleAndRefusesRatesOutsideTheFamilies) {
    const SizeCase cases[] = {
        {44100, false, 0, 64},     {44100, false, 14, 512},  {44100, false, 126, 4096}, {44100, false, 127, 0},
        {50000, false, 0, 0},      {50000, false, 126, 0},   {22050, false, 0, 64},     {22050, false, 100, 3264},
        // The smallest index is the callers' to enforce: index 0 at 96000 Hz still has a size.
        {96000, false, 0, 64},     {2822400, true, 3, 160},  {2822401 * 32, true, 0, 0},
    };
    for (const SizeCase& c : cases) {
        EXPECT_EQ(BufferSizeFromIndex(c.rate, c.isDsd, c.index), c.frames)
            << c.rate << (c.isDsd ? " DSD" : "") << " index " << c.index;
    }
}

struct MinCase {
    ULONG rate;
    bool isDsd;
    ULONG minIndex;
};

// The lowest index is 2 * m - 2 for a rate multiple m: 96000 Hz has m = 2 and starts at 2, 768000
// Hz has m = 16 and starts at 30. For DSD the multiple is taken of 32 times the base rate, so
// 5644800 has m = 4 and starts at 6. An unsupported rate such as 50000 gets 0, just as 44100 does,
// so this result alone cannot tell them apart.
TEST(MinBufferIndex, RisesWithTheRateMultiple) {
    const MinCase cases[] = {
        {22050, false, 0}, {44100, false, 0}, {96000, false, 2}, {768000, false, 30},
        {5644800, true, 6}, {5644800, false, 254},  // the DSD rate itself is 128 x 44100
        {50000, false, 0},
    };
    for (const MinCase& c : cases) {
        EXPECT_EQ(MinBufferIndex(c.rate, c.isDsd), c.minIndex) << c.rate << (c.isDsd ? " DSD" : "");
    }
}

struct IndexCase {
    ULONG rate;
    ULONG size;
    LONG index;
};

// The index is (size - 64) / 32, and -1 marks a refused size. At 48000 Hz sizes go in steps of 32
// from 64 to 4096, which refuses 100, 32 and 4128. At 96000 Hz the step is 64, so 160 is refused
// and 192 gives 4. There 8192 gives 254, which is above the last index BufferSizeFromIndex
// accepts.
TEST(BufferIndexFromSize, AcceptsOnlyMultiplesOfTheFamilyStep) {
    const IndexCase cases[] = {
        {48000, 64, 0},   {48000, 96, 1},   {48000, 100, -1}, {48000, 4128, -1}, {48000, 32, -1},
        {96000, 160, -1}, {96000, 192, 4},  {96000, 8192, 254}, {50000, 512, -1}, {22050, 4096, 126},
    };
    for (const IndexCase& c : cases) {
        EXPECT_EQ(BufferIndexFromSize(c.rate, false, c.size), c.index) << c.rate << " size " << c.size;
    }
}

// The order of the base rates decides when a rate is a multiple of several. 192000 is 4 x 48000
// but also 6 x 32000 and has to give 4, so 48000 is tried before 32000. A rate that fits none
// gives 0.
TEST(RateMultiplier, TakesTheFortyFourOneFamilyFirstAndAnyIntegerMultiple) {
    EXPECT_EQ(RateMultiplier(32000, false), 1u);
    EXPECT_EQ(RateMultiplier(3 * 44100, false), 3u);
    EXPECT_EQ(RateMultiplier(44100 * 480, false), 480u);  // 21168000 is also 441 x 48000
    EXPECT_EQ(RateMultiplier(192000, false), 4u);
    EXPECT_EQ(RateMultiplier(50000, false), 0u);
    EXPECT_EQ(RateMultiplier(11289600, true), 8u);
}

// Every table rate reproduces the limits of its multiple, and at m = 1 the
// size-to-index mapping inverts the index-to-size one.
TEST(BufferRule, TableRatesGiveTheirLimits) {
    struct Limit {
        LONG rate;
        bool isDsd;
        ULONG m;
    };
    const Limit limits[] = {
        {32000, false, 1},  {44100, false, 1},  {48000, false, 1},   {88200, false, 2},   {96000, false, 2},
        {2822400, true, 2}, {176400, false, 4}, {192000, false, 4},  {5644800, true, 4},  {352800, false, 8},
        {384000, false, 8}, {11289600, true, 8}, {705600, false, 16}, {768000, false, 16},
    };
    for (const Limit& l : limits) {
        const ULONG rate = static_cast<ULONG>(l.rate);
        SCOPED_TRACE(l.rate);
        EXPECT_EQ(l.isDsd ? IsTableDsdRate(l.rate) : IsTablePcmRate(l.rate), 1);
        EXPECT_EQ(RateMultiplier(rate, l.isDsd), l.m);
        const ULONG minIndex = MinBufferIndex(rate, l.isDsd);
        // With the size rule this makes the lowest size 64 * m: at m = 16, index 30 gives 64 + 32
        // * 30 = 1024 frames.
        EXPECT_EQ(minIndex, 2 * l.m - 2);
        EXPECT_EQ(BufferSizeFromIndex(rate, l.isDsd, minIndex), 64 * l.m);
        EXPECT_EQ(BufferSizeFromIndex(rate, l.isDsd, kMaxBufferSizeIndex), 4096u);
        for (ULONG i = minIndex; i <= kMaxBufferSizeIndex; ++i) {
            const ULONG frames = BufferSizeFromIndex(rate, l.isDsd, i);
            ASSERT_GE(frames, 64 * l.m);
            // Only m = 1 maps both ways. At m = 2 index 3 still gives 160 frames, but
            // BufferIndexFromSize refuses that size because its step there is 64.
            if (l.m == 1) {
                ASSERT_EQ(BufferIndexFromSize(rate, l.isDsd, frames), static_cast<LONG>(i));
            }
        }
    }
}

TEST(RateTables, LabelsAndMembership) {
    ASSERT_EQ(std::size(PcmRateTable), 11u);
    for (const RateNameEntry& e : PcmRateTable) {
        const std::string expected = std::to_string(e.rate) + " Hz";
        // The expected text is plain ASCII, so widening it character by character gives the right
        // UTF-16 string.
        EXPECT_EQ(std::u16string(e.label), std::u16string(expected.begin(), expected.end()));
    }
    ASSERT_EQ(std::size(DsdRateTable), 3u);
    EXPECT_EQ(std::u16string(DsdRateTable[0].label), u"2.8224MHz");
    EXPECT_EQ(std::u16string(DsdRateTable[1].label), u"5.6448MHz");
    EXPECT_EQ(std::u16string(DsdRateTable[2].label), u"11.2896MHz");

    EXPECT_TRUE(IsTablePcmRate(768000));
    // BufferSizeFromIndex gives 22050 Hz a size, yet it is no table rate; having a buffer size
    // does not imply membership.
    EXPECT_FALSE(IsTablePcmRate(22050));
    EXPECT_FALSE(IsTablePcmRate(2822400));
    EXPECT_TRUE(IsTableDsdRate(11289600));
    EXPECT_FALSE(IsTableDsdRate(44100));
}

TEST(RateTables, OutputFormats) {
    ASSERT_EQ(std::size(OutputFormatTable), 3u);
    // Rows are matched by position, so their order is checked too. Labels are compared as strings
    // because comparing the pointers would only compare addresses.
    const OutputFormatEntry expected[] = {{24, u"24 bits", 17, 0}, {32, u"32 bits", 18, 0}, {8, u"DSD", 33, 2}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(OutputFormatTable[i].bits, expected[i].bits);
        EXPECT_EQ(std::u16string(OutputFormatTable[i].label), expected[i].label);
        EXPECT_EQ(OutputFormatTable[i].asioSampleType, expected[i].asioSampleType);
        EXPECT_EQ(OutputFormatTable[i].kind, expected[i].kind);
    }
}

}  // namespace
