// The rate pattern table and the packet arithmetic, against the published
// examples and against one second of packets at every playable rate.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "kernel/usbaudio/packet_figures.h"
#include "kernel/usbaudio/render_layout.h"

namespace {

// Checks the sample rate table and the arithmetic that turns a format into packet sizes, feedback
// values and transfer sizes. The table is tested by adding up a whole second of each row's cycle,
// the arithmetic by figures that can be worked by hand. The results also build on each other:
// ComputePacketFigures feeds ComputeSlavedTransferFigures, and the table rows feed the render
// planner. There a RenderCursor carries the position in the row from one transfer to the next, so
// the order of the calls matters.
TEST(SampleRatePatternTest, OneSecondOfPacketsCarriesTheRateExactlyAtBothSpeeds) {
    ASSERT_EQ(SampleRatePattern.size(), 15u);
    for (const SampleRatePatternRow& row : SampleRatePattern) {
        for (bool high : {false, true}) {
            SCOPED_TRACE(::testing::Message() << row.rate << (high ? " high" : " full"));
            // A second has 1000 frames at full speed and 8000 microframes at high speed, with one
            // table entry for each.
            const ULONG units = high ? 8000 : 1000;
            const ULONG count = high ? row.highSpeedCount : row.fullSpeedCount;
            const ULONG* e = high ? row.highSpeed : row.fullSpeed;
            ULONGLONG total = 0;
            ULONG lowest = ~0u, highest = 0;
            for (ULONG k = 0; k < units; ++k) {
                // The index wraps, so a short cycle fills the second: 44100 at full speed is one
                // 45 and nine 44s, 441 samples in 10 ms, repeated 100 times.
                total += e[k % count];
                lowest = std::min(lowest, e[k % count]);
                highest = std::max(highest, e[k % count]);
            }
            EXPECT_EQ(total, row.rate);
            EXPECT_LE(highest - lowest, 1u) << "packets differ by at most one sample";
            // With a broken cycle at the end, the samples in a second would depend on where in the
            // row the second began.
            EXPECT_EQ(units % count, 0u) << "a second holds whole cycles";
        }
    }
}

TEST(SampleRatePatternTest, LooksUpOnlyThePlayableRates) {
    EXPECT_EQ(FindSampleRatePattern(44100)->fullSpeed[0], 45u);
    // 705600 / 1000 is 705.6, so the row mixes packets of 705 and 706 samples.
    EXPECT_EQ(FindSampleRatePattern(705600)->fullSpeed[1], 705u);
    // 64000 would divide evenly into 64 samples per millisecond, but the lookup finds only rates
    // that have a row. Other rates give null, which callers have to expect.
    EXPECT_EQ(FindSampleRatePattern(64000), nullptr);
    EXPECT_EQ(FindSampleRatePattern(0), nullptr);
}

struct FiguresCase {
    bool high;
    ULONG rate;
    ULONG channels;
    ULONG bits;
    // An exponent: the endpoint is served every 2^(bInterval - 1) units, so 2 at high speed means
    // every second microframe.
    UCHAR bInterval;
    // The raw endpoint field. At high speed the bits above the low 11 count extra transactions:
    // 0x0800 | 0x0200 is two of 512 bytes, 1024 per microframe and 8192 per millisecond.
    USHORT maxPacket;
    // Bytes per packet. At 48000 Hz and 6 bytes a frame, 48 frames make 288, with one frame less
    // or more as the limits, 282 and 294. At 44100 Hz the 44.1 frames round down to 264, which is
    // then also the minimum.
    ULONG nominal, minimum, maximum;
    BOOLEAN exact;
    ULONG perMs;
};

TEST(PacketFiguresTest, MatchTheWorkedExamples) {
    const FiguresCase cases[] = {
        {false, 44100, 2, 24, 1, 294, 264, 264, 270, 0, 294},
        {false, 48000, 2, 24, 1, 294, 288, 282, 294, 1, 294},
        {false, 48000, 2, 24, 4, 294, 288, 282, 294, 1, 294},    // full speed: every frame whatever bInterval says
        {true, 44100, 2, 24, 1, 0x0400, 30, 30, 36, 0, 8192},
        {true, 48000, 2, 32, 1, 0x0400, 48, 40, 56, 1, 8192},
        {true, 48000, 2, 32, 2, 0x0400, 96, 88, 104, 1, 4096},   // one packet per two microframes
        {true, 192000, 2, 32, 1, 0x0800 | 0x0200, 192, 184, 200, 1, 8192},  // two transactions
        {false, 44100, 0, 24, 1, 294, 0, 0, 0, 0, 0},            // the cleared format
    };
    for (const FiguresCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rate << " Hz " << c.bits << " bits bInterval " << int(c.bInterval));
        const PacketFigures p = ComputePacketFigures(c.high, c.rate, c.channels, c.bits, c.bInterval, c.maxPacket);
        EXPECT_EQ(p.nominalPacketBytes, c.nominal);
        EXPECT_EQ(p.minPacketBytes, c.minimum);
        EXPECT_EQ(p.maxPacketBytes, c.maximum);
        EXPECT_EQ(p.exactRate, c.exact);
        EXPECT_EQ(p.maxBytesPerMs, c.perMs);
    }
    EXPECT_EQ(ComputePacketFigures(false, 0, 2, 16, 4, 100).interval, 1u);
}

// Per (micro)frame, the unit a feedback endpoint reports in, at every interval.
TEST(PacketFiguresTest, NominalFeedbackIsSixteenDotSixteenPerFrameOrMicroframe) {
    struct Case {
        bool highSpeed;
        ULONG rate;
        ULONG expect;
    } cases[] = {
        {false, 44100, 2890137},  // floor(44100 x 65536 / 1000), 44.1 samples
        {false, 48000, 0x300000},
        {true, 48000, 0x60000},   // 6 samples per microframe
        {true, 44100, 0x58333},   // floor(floor(44100 x 65536 / 1000) / 8)
        {true, 192000, 0x180000},
        {true, 768000, 96u << 16},
        {true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rate << (c.highSpeed ? " high" : " full"));
        EXPECT_EQ(NominalFeedback(c.highSpeed, c.rate), c.expect);
    }
}

// The highest rate whose frames of one packet interval, rounded up, fit a packet.
TEST(PacketFiguresTest, HighestCarriedRateIsWhatOnePacketHolds) {
    struct Case {
        const char* name;
        bool highSpeed;
        ULONG frameBytes;
        UCHAR bInterval;
        USHORT wMaxPacketSize;
        ULONG expect;
    } cases[] = {
        {"full speed, exactly 48 frames", false, 12, 1, 576, 48000},
        {"full speed, a byte short of 48", false, 12, 1, 575, 47000},
        {"full speed, bInterval 4 polled every frame", false, 12, 4, 576, 48000},
        {"full speed, bits 11-12 mean nothing", false, 4, 1, 0x1800 | 100, 25000},
        {"high speed, 25 frames", true, 8, 1, 200, 200000},
        {"high speed, three transactions", true, 8, 1, 0x1000 | 200, 600000},
        {"high speed, two microframes a packet", true, 8, 2, 200, 100000},
        {"not one frame fits", false, 255 * 2, 1, 100, 0},
        {"no frame size", true, 0, 1, 200, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ULONG highest = HighestCarriedRate(c.highSpeed, c.frameBytes, c.bInterval, c.wMaxPacketSize);
        EXPECT_EQ(highest, c.expect);
        if (highest == 0) continue;
        // The pattern's largest packet at that rate fits, one frame more at the next rate does not.
        const ULONG capacity = PacketCapacity(c.highSpeed, c.wMaxPacketSize);
        const ULONG64 units = (c.highSpeed ? 8000u : 1000u) / EndpointIntervalUnits(c.highSpeed, c.bInterval);
        EXPECT_LE((highest + units - 1) / units * c.frameBytes, capacity);
        EXPECT_GT((highest + 1 + units - 1) / units * c.frameBytes, capacity);
    }
}

TEST(PacketFiguresTest, SlavedTransferFiguresAtExactAndInexactRates) {
    SlavedTransferFigures t{};
    // 48000 Hz high speed, 8 bytes a frame, 10 ms: 80 packets of 48 bytes, one frame either way.
    ASSERT_TRUE(ComputeSlavedTransferFigures(true, ComputePacketFigures(true, 48000, 2, 32, 1, 0x0400), 10, &t));
    EXPECT_EQ(t.nominalTransferBytes, 80u * 48);
    // The shortfall is a negative number and the surplus below a positive one, each one frame for
    // each of the 80 packets.
    EXPECT_EQ(t.minusFrames, -80);
    EXPECT_EQ(t.plusFrames, 80u);
    // The upper limit comes from the endpoint, not the format: 8192 bytes per millisecond for 10
    // ms.
    EXPECT_EQ(t.maxTransferBytes, 81920u);
    // 44100 Hz full speed: no packet is short.
    ASSERT_TRUE(ComputeSlavedTransferFigures(false, ComputePacketFigures(false, 44100, 2, 24, 1, 294), 4, &t));
    EXPECT_EQ(t.nominalTransferBytes, 4u * 264);
    EXPECT_EQ(t.minusFrames, 0);
    EXPECT_EQ(t.plusFrames, 4u);
    // The cleared format has no frame to count deviations in.
    EXPECT_FALSE(ComputeSlavedTransferFigures(true, ComputePacketFigures(true, 0, 0, 0, 1, 0x400), 4, &t));
    // The struct still held 1056 from the call before, so the zero shows that a refused call
    // clears this figure.
    EXPECT_EQ(t.nominalTransferBytes, 0u);
}

// The pattern rows drive the render layout's pattern mode.
std::vector<ULONG> planPattern(const SampleRatePatternRow& row, bool highSpeed, ULONG interval, ULONG frameBytes,
                               ULONG periodMs, RenderCursor& cursor) {
    RenderFigures figures;
    figures.mode = RenderSizing::Pattern;
    figures.highSpeed = highSpeed;
    figures.renderInterval = interval;
    figures.frameBytes = frameBytes;
    figures.pattern = highSpeed ? RenderPattern{row.highSpeed, row.highSpeedCount}
                                : RenderPattern{row.fullSpeed, row.fullSpeedCount};
    // The length must be asked for before planning, from the same cursor, because
    // PlanRenderTransfer moves the cursor on.
    const ULONG length = NextRenderTransferSamples(figures, cursor, periodMs) * frameBytes;
    RenderPlan plan;
    EXPECT_EQ(PlanRenderTransfer(figures, length, periodMs, cursor, plan), STATUS_SUCCESS);
    std::vector<ULONG> sizes;
    for (ULONG p = 0; p < plan.packetCount; ++p) sizes.push_back(plan.packets[p].length);
    return sizes;
}

TEST(PacketFiguresTest, PatternPlanWalksTheRowAcrossTransfers) {
    const SampleRatePatternRow& row = *FindSampleRatePattern(44100);
    RenderCursor cursor;
    // Full speed, 4-byte frames, 4 ms: 45, 44, 44, 44 samples.
    std::vector<ULONG> sizes = planPattern(row, false, 1, 4, 4, cursor);
    ASSERT_EQ(sizes.size(), 4u);
    EXPECT_EQ(sizes[0], 180u);
    EXPECT_EQ(sizes[1], 176u);
    // The cursor counts table entries used, one per packet at this interval.
    EXPECT_EQ(cursor.patternIndex, 4u);
    // Ten transfers of 1 ms at high speed carry 441 samples in 80 packets.
    cursor = {};
    ULONG samples = 0;
    for (int t = 0; t < 10; ++t) {
        // With one byte per frame the packet sizes are also sample counts, so they can be added up
        // directly.
        sizes = planPattern(row, true, 1, 1, 1, cursor);
        ASSERT_EQ(sizes.size(), 8u);
        samples = std::accumulate(sizes.begin(), sizes.end(), samples);
    }
    EXPECT_EQ(samples, 441u);
    // 80 packets are exactly one cycle of the high-speed row, 441 samples in 10 ms, so the index
    // is back at the start.
    EXPECT_EQ(cursor.patternIndex, 0u);
    // Two microframes per packet: four packets a millisecond, each two entries.
    cursor = {};
    sizes = planPattern(row, true, 2, 1, 1, cursor);
    ASSERT_EQ(sizes.size(), 4u);
    // The row begins 6, 6, 5, 6, so the first two packets carry 6 + 6 = 12 and 5 + 6 = 11 samples.
    EXPECT_EQ(sizes[0], 12u);
    EXPECT_EQ(sizes[1], 11u);
}

TEST(PacketFiguresTest, IntervalUnitsAndBytesPerMillisecond) {
    EXPECT_EQ(EndpointIntervalUnits(true, 0), 1u);
    EXPECT_EQ(EndpointIntervalUnits(true, 1), 1u);
    EXPECT_EQ(EndpointIntervalUnits(true, 4), 8u);
    EXPECT_EQ(EndpointIntervalUnits(true, 255), 1u << 15);
    // Full speed: every frame, whatever bInterval says.
    EXPECT_EQ(EndpointIntervalUnits(false, 4), 1u);
    EXPECT_EQ(EndpointIntervalUnits(false, 255), 1u);
    EXPECT_EQ(MaxBytesPerMs(true, 0x0400, 1), 8192u);
    EXPECT_EQ(MaxBytesPerMs(true, 0x0400, 16), 1024u);
    EXPECT_EQ(MaxBytesPerMs(false, 0x03FF, 1), 1023u);
}

}  // namespace
