// The transfer processing's arithmetic by tables: the deviation drawn by linked
// render sizing, the completion frame gaps, the explicit feedback nominal and
// its check, the capture schedule and the capture deviation window.
#include <gtest/gtest.h>

#include "kernel/adapter/transfer_processing.h"
#include "kernel/usbaudio/render_layout.h"

namespace {

using usbaudio::CaptureDeviation;
using usbaudio::CheckFeedbackValue;
using usbaudio::CheckFrameGap;
using usbaudio::DrawDeviation;
using usbaudio::FrameGap;
using usbaudio::NextCaptureFrame;
using usbaudio::ScaleFrames;

TEST(TransferArithmetic, LinkedSizingDrawsWithinTheWindowAndKeepsTheRest) {
    struct Case {
        LONG deviation, extra, left;
    } cases[] = {{5, 5, 0}, {-12, -8, -4}, {20, 8, 12}, {0, 0, 0}, {8, 8, 0}, {-8, -8, 0}, {-3, -3, 0}, {9, 8, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.deviation);
        const usbaudio::DeviationDraw d = DrawDeviation(c.deviation, -8, 8);
        EXPECT_EQ(d.extra, c.extra);
        EXPECT_EQ(d.left, c.left);
    }
}

TEST(TransferArithmetic, FrameGaps) {
    struct Case {
        const char* name;
        ULONG last, bus, periodMs, inFlight;
        FrameGap expect;
    } cases[] = {
        // Render: 8 ms transfers, 8 in flight.
        {"render one period", 1000, 1008, 8, 8, FrameGap::Normal},
        {"render early", 1000, 1001, 8, 8, FrameGap::Normal},
        {"render same frame", 1000, 1000, 8, 8, FrameGap::Normal},
        {"render just late", 1000, 1009, 8, 8, FrameGap::Late},
        {"render latest late", 1000, 1063, 8, 8, FrameGap::Late},
        {"render whole chain", 1000, 1064, 8, 8, FrameGap::Failed},
        {"render far", 1000, 5000, 8, 8, FrameGap::Failed},
        {"render across the wrap", 0xFFFFFFFC, 4, 8, 8, FrameGap::Normal},
        {"render late across the wrap", 0xFFFFFFFC, 5, 8, 8, FrameGap::Late},
        {"render failed across the wrap", 0xFFFFFFF0, 0x30, 8, 8, FrameGap::Failed},
        // Unsigned difference: a bus frame before the last one is a huge gap.
        {"render bus before last", 1000, 999, 8, 8, FrameGap::Failed},
        // Capture: 1 ms reads, 8 in flight.
        {"capture one period", 500, 501, 1, 8, FrameGap::Normal},
        {"capture two", 500, 502, 1, 8, FrameGap::Late},
        {"capture seven", 500, 507, 1, 8, FrameGap::Late},
        {"capture eight", 500, 508, 1, 8, FrameGap::Failed},
        {"capture across the wrap", 0xFFFFFFFF, 0, 1, 8, FrameGap::Normal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CheckFrameGap(c.last, c.bus, c.periodMs, c.inFlight), c.expect);
    }
}

TEST(TransferArithmetic, FeedbackOutsideOneSampleOfNominalGivesNominal) {
    struct Case {
        ULONG value, nominal, expect;
    } cases[] = {
        {0x300000, 0x300000, 0x300000}, {0x2F0000, 0x300000, 0x2F0000}, {0x310000, 0x300000, 0x310000},
        {0x2FC000, 0x300000, 0x2FC000}, {0x2EFFFF, 0x300000, 0x300000}, {0x310001, 0x300000, 0x300000},
        {0, 0x300000, 0x300000},        {0xFFFF, 0x300000, 0x300000},   {0xFFFFFFFF, 0x300000, 0x300000},
        // High speed, 6 samples per microframe.
        {0x50000, 0x60000, 0x50000},    {0x70000, 0x60000, 0x70000},    {0x4FFFF, 0x60000, 0x60000},
        {0x70001, 0x60000, 0x60000},
        // One sample is the floor even where nominal - 1 is below it.
        {0x10000, 0x18000, 0x10000},    {0xFFFF, 0x18000, 0x18000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.value << " at " << c.nominal);
        EXPECT_EQ(CheckFeedbackValue(c.value, c.nominal), c.expect);
    }
}

TEST(TransferArithmetic, CaptureSchedule) {
    struct Case {
        const char* name;
        ULONG next, bus, periodMs;
        bool restart;
        ULONG expect;
        bool fellBehind;
    } cases[] = {
        {"restart", 0, 1000, 1, true, 1007, false},
        {"restart ignores the old schedule", 5000, 1000, 1, true, 1007, false},
        {"restart across the wrap", 0, 0xFFFFFFFC, 1, true, 3, false},
        {"next", 1007, 1001, 1, false, 1008, false},
        {"next of a longer period", 1007, 1001, 4, false, 1011, false},
        {"candidate at the bus", 1004, 1005, 1, false, 1005, false},
        {"behind", 1000, 1005, 1, false, 1012, true},
        {"behind by a long way", 10, 900000, 2, false, 900007, true},
        // The candidate wraps to 0, below the bus frame, but has not fallen behind.
        {"wrapping schedule", 0xFFFFFFFF, 0xFFFFFFFA, 1, false, 0, false},
        {"wrapping schedule of a longer period", 0xFFFFFFFE, 0xFFFFFFFA, 4, false, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool fellBehind = false;
        EXPECT_EQ(NextCaptureFrame(c.next, c.bus, c.periodMs, c.restart, &fellBehind), c.expect);
        EXPECT_EQ(fellBehind, c.fellBehind);
    }
    // A capture chain from a restart: 1 ms apart while the bus keeps up.
    bool fellBehind = false;
    ULONG next = NextCaptureFrame(0, 200, 1, true, &fellBehind);
    for (ULONG bus = 201; bus < 230; ++bus) {
        const ULONG previous = next;
        next = NextCaptureFrame(next, bus, 1, false, &fellBehind);
        EXPECT_EQ(next, previous + 1);
    }
    EXPECT_FALSE(fellBehind);
}

TEST(TransferArithmetic, CaptureDeviationWindow) {
    // 48 frames of 8 bytes nominal; window [-8, 8].
    struct Case {
        ULONG bytes, blockAlign;
        bool counted;
        LONG frames;
    } cases[] = {
        {384, 8, true, 0},  {392, 8, true, 1},   {376, 8, true, -1}, {448, 8, true, 8},
        {320, 8, true, -8}, {456, 8, false, 0},  {312, 8, false, 0}, {0, 8, false, 0},
        {388, 8, true, 0},  {380, 8, true, 0},  // part frames truncate toward 0
        {384, 0, false, 0}, {392, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bytes << " bytes, block align " << c.blockAlign);
        LONG frames = 0;
        EXPECT_EQ(CaptureDeviation(c.bytes, 384, c.blockAlign, -8, 8, &frames), c.counted);
        if (c.counted) {
            EXPECT_EQ(frames, c.frames);
        }
    }
    // The window's own bounds, asymmetric.
    LONG frames = 0;
    EXPECT_TRUE(CaptureDeviation(384 + 2 * 6, 384, 6, -1, 2, &frames));
    EXPECT_EQ(frames, 2);
    EXPECT_FALSE(CaptureDeviation(384 - 2 * 6, 384, 6, -1, 2, &frames));
}

TEST(TransferArithmetic, ScaleFramesCountsWholeFrames) {
    EXPECT_EQ(ScaleFrames(384, 4, 8), 768u);   // 2x16 client into 2x32 device
    EXPECT_EQ(ScaleFrames(386, 4, 6), 576u);   // a part frame is dropped
    EXPECT_EQ(ScaleFrames(768, 8, 4), 384u);
    EXPECT_EQ(ScaleFrames(384, 0, 4), 0u);
}

// A linked render transfer is the nominal transfer plus whole frames of the
// deviation capture measured, whatever capture received (a torn packet
// included): so the layout, which refuses a length of partial frames, takes
// every length this sizing builds. Capture 2 x 32 bits, render 2 x 24 bits,
// high speed, 8 ms of 64 packets.
TEST(TransferArithmetic, LinkedRenderLengthsFromAnyCaptureCountAreWholeFrames) {
    constexpr ULONG kCaptureFrame = 8, kRenderFrame = 6, kPackets = 64;
    constexpr ULONG kCaptureNominal = kPackets * 6 * kCaptureFrame;
    constexpr ULONG kRenderNominal = kPackets * 6 * kRenderFrame;
    RenderFigures f;
    f.mode = RenderSizing::Slaved;
    f.highSpeed = true;
    f.frameBytes = kRenderFrame;
    f.nominalPacketBytes = 6 * kRenderFrame;
    f.exactRate = true;
    const LONG shortFrames = -static_cast<LONG>(kPackets), extraFrames = kPackets;
    ULONG counted = 0;
    for (ULONG bytes = kCaptureNominal - 70 * kCaptureFrame; bytes <= kCaptureNominal + 70 * kCaptureFrame; ++bytes) {
        LONG frames = 0;
        if (!CaptureDeviation(bytes, kCaptureNominal, kCaptureFrame, shortFrames, extraFrames, &frames)) continue;
        ++counted;
        const LONG extra = DrawDeviation(frames, shortFrames, extraFrames).extra;
        const ULONG length = kRenderNominal + extra * static_cast<LONG>(kRenderFrame);
        RenderCursor cursor;
        RenderPlan plan;
        ASSERT_EQ(PlanRenderTransfer(f, length, 8, cursor, plan), STATUS_SUCCESS) << bytes << " captured";
        EXPECT_EQ(plan.transferLength, length) << bytes << " captured";
    }
    EXPECT_GT(counted, 2 * kPackets * kCaptureFrame);
}

}  // namespace
