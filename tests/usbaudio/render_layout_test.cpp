// Render packet layouts: the three sizing modes, the padding and rounding at
// high speed, the guards for unusable figures, and the length-header layout.
#include <gtest/gtest.h>

#include <iterator>
#include <numeric>
#include <vector>

#include "kernel/usbaudio/render_layout.h"
#include "kernel/usbaudio/sample_rate_pattern.h"

namespace {

// Checks how a render transfer is cut into packets. Three builders each fill the figures for one
// sizing mode, and PlanRenderTransfer turns them, a byte length and a period into a plan while
// moving the cursor on. The table tests compare the plan and the cursor with expected values, or
// check that a refused call leaves both alone. LayOutLengthHeaders comes after planning: it copies
// the stream into a second buffer and rewrites the plan to match. The rate given to patternFigures
// must have a table row, because the row is used without a null check.
RenderFigures patternFigures(ULONG rate, bool highSpeed, ULONG interval, ULONG frameBytes) {
    const SampleRatePatternRow* row = FindSampleRatePattern(rate);
    RenderFigures f;
    f.mode = RenderSizing::Pattern;
    f.highSpeed = highSpeed;
    f.renderInterval = interval;
    f.frameBytes = frameBytes;
    f.pattern = highSpeed ? RenderPattern{row->highSpeed, row->highSpeedCount}
                          : RenderPattern{row->fullSpeed, row->fullSpeedCount};
    return f;
}

RenderFigures feedbackFigures(bool highSpeed, ULONG interval, ULONG feedback, ULONG frameBytes = 4) {
    RenderFigures f;
    f.mode = RenderSizing::ExplicitFeedback;
    f.highSpeed = highSpeed;
    f.renderInterval = interval;
    f.frameBytes = frameBytes;
    f.feedback = feedback;
    return f;
}

// The nominal size is in bytes, so 192 is 48 frames of 4 bytes. Surplus frames go one each to the
// first packets: three extra make 49, 49, 49, 48 and so on. For a shortfall the exact flag
// decides: two missing frames take one from each of the last two packets when it is set, and both
// from the last packet when it is not.
RenderFigures slavedFigures(bool highSpeed, ULONG interval, ULONG nominal, bool exact, ULONG frameBytes = 4) {
    RenderFigures f;
    f.mode = RenderSizing::Slaved;
    f.highSpeed = highSpeed;
    f.renderInterval = interval;
    f.frameBytes = frameBytes;
    f.nominalPacketBytes = nominal;
    f.exactRate = exact;
    return f;
}

// Packet sizes in sample frames, checking that the offsets run back to back.
std::vector<ULONG> frames(const RenderPlan& plan, ULONG frameBytes) {
    std::vector<ULONG> out;
    ULONG offset = 0;
    for (ULONG i = 0; i < plan.packetCount; ++i) {
        // Each packet must start where the one before it ended, since a gap or an overlap would
        // lose or repeat bytes of the stream.
        EXPECT_EQ(plan.packets[i].offset, offset) << "packet " << i;
        offset += plan.packets[i].length;
        out.push_back(plan.packets[i].length / frameBytes);
    }
    EXPECT_EQ(plan.transferLength, offset);
    return out;
}

using V = std::vector<ULONG>;

// One planning call with its expected result. The length and the expected packets are in sample
// frames, and the test converts the length to bytes. The two cursors are the state before and
// after the call.
struct LayoutCase {
    const char* name;
    RenderFigures figures;
    RenderCursor cursor;
    ULONG periodMs;
    ULONG lengthFrames;
    V expected;
    RenderCursor after;
    bool padded;
};

class RenderLayoutTable : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(RenderLayoutTable, PacketsAndStateAfter) {
    const LayoutCase& c = GetParam();
    // The planner moves the cursor it is given, so it works on a copy of the constant parameter.
    RenderCursor cursor = c.cursor;
    RenderPlan plan;
    ASSERT_EQ(PlanRenderTransfer(c.figures, c.lengthFrames * c.figures.frameBytes, c.periodMs, cursor, plan),
              STATUS_SUCCESS);
    EXPECT_EQ(frames(plan, c.figures.frameBytes), c.expected);
    EXPECT_EQ(cursor.patternIndex, c.after.patternIndex);
    EXPECT_EQ(cursor.feedbackAccumulator, c.after.feedbackAccumulator);
    EXPECT_EQ(plan.padded, c.padded);
}

// High-speed plans fill whole milliseconds. In slavedHsRounded, 57 frames make nine packets of 6
// and one of 3, and six empty packets bring the count to 16, or 2 ms. In hsFeedbackPadded, 22
// frames are enough for only four packets, so they are spread over eight: 22 = 8 * 2 + 6 gives six
// packets of 3 and two of 2, and the feedback fraction stays as it was. In slavedBeyondN, 156
// frames pass the two nominal packets and continue as 48, 48, 48 and 12.
INSTANTIATE_TEST_SUITE_P(
    Modes, RenderLayoutTable,
    ::testing::Values(
        LayoutCase{"fs44100P8", patternFigures(44100, false, 1, 4), {0, 0}, 8, 353,
                   V{45, 44, 44, 44, 44, 44, 44, 44}, {8, 0}, false},
        LayoutCase{"fs44100Wraps", patternFigures(44100, false, 1, 4), {8, 0}, 3, 133, V{44, 44, 45}, {1, 0}, false},
        LayoutCase{"hs44100I1", patternFigures(44100, true, 1, 4), {0, 0}, 1, 45, V{6, 6, 5, 6, 5, 6, 5, 6}, {8, 0},
                   false},
        LayoutCase{"hs44100I2", patternFigures(44100, true, 2, 4), {0, 0}, 1, 45, V{12, 11, 11, 11}, {8, 0}, false},
        // Too little for a millisecond: rounded up with empty packets.
        LayoutCase{"hsPatternRounded", patternFigures(48000, true, 1, 4), {0, 0}, 1, 12, V{6, 6, 0, 0, 0, 0, 0, 0},
                   {0, 0}, false},
        LayoutCase{"hsFeedback5p5", feedbackFigures(true, 1, 0x58000), {0, 0}, 1, 44, V{5, 6, 5, 6, 5, 6, 5, 6},
                   {0, 0}, false},
        LayoutCase{"fsFeedbackCarries", feedbackFigures(false, 1, 0x2C199A), {0, 0x8000}, 2, 88, V{44, 44},
                   {0, 0x8000 + 2 * 0x199A}, false},
        // Four packets' worth at high speed: spread over eight, fraction kept.
        LayoutCase{"hsFeedbackPadded", feedbackFigures(true, 1, 0x58000), {0, 0x1234}, 1, 22,
                   V{3, 3, 3, 3, 3, 3, 2, 2}, {0, 0x1234}, true},
        LayoutCase{"slavedNominal", slavedFigures(false, 1, 192, true), {}, 8, 8 * 48, V(8, 48), {}, false},
        LayoutCase{"slavedThreeLong", slavedFigures(false, 1, 192, true), {}, 8, 8 * 48 + 3,
                   V{49, 49, 49, 48, 48, 48, 48, 48}, {}, false},
        LayoutCase{"slavedTwoShortExact", slavedFigures(false, 1, 192, true), {}, 8, 8 * 48 - 2,
                   V{48, 48, 48, 48, 48, 48, 47, 47}, {}, false},
        LayoutCase{"slavedTwoShortInexact", slavedFigures(false, 1, 176, false), {}, 8, 8 * 44 - 2,
                   V{44, 44, 44, 44, 44, 44, 44, 42}, {}, false},
        LayoutCase{"slavedBeyondN", slavedFigures(false, 1, 192, true), {}, 2, 2 * 48 + 60, V{48, 48, 48, 12}, {},
                   false},
        // High speed: whole milliseconds, and N counts service intervals (bInterval 2: 4 per ms).
        LayoutCase{"slavedHsI2", slavedFigures(true, 2, 48, true), {}, 1, 4 * 12 + 1, V{13, 12, 12, 12}, {}, false},
        LayoutCase{"slavedHsRounded", slavedFigures(true, 1, 24, true), {}, 1, 8 * 6 + 9, V{6, 6, 6, 6, 6, 6, 6, 6, 6, 3,
                   0, 0, 0, 0, 0, 0}, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RenderLayout, OneSecondOfPatternTransfersCarriesTheRate) {
    for (ULONG rate : {44100u, 48000u, 88200u, 96000u, 176400u, 192000u}) {
        for (bool hs : {false, true}) {
            // Intervals are in microframes per packet, so the longer ones are tried only at high
            // speed.
            for (ULONG interval : hs ? V{1, 2, 4, 8} : V{1}) {
                const RenderFigures f = patternFigures(rate, hs, interval, 8);
                // One cursor has to serve the whole second. If each transfer began the row again,
                // 44100 Hz at full speed would give 353 samples every time, 125 * 353 = 44125 in
                // all.
                RenderCursor cursor;
                ULONG64 total = 0;
                // 125 transfers of 8 ms make one second.
                for (int t = 0; t < 125; ++t) {
                    const ULONG samples = NextRenderTransferSamples(f, cursor, 8);
                    RenderPlan plan;
                    ASSERT_EQ(PlanRenderTransfer(f, samples * 8, 8, cursor, plan), STATUS_SUCCESS);
                    ASSERT_EQ(plan.packetCount, RenderPacketsPerTransfer(f, 8));
                    total += plan.transferLength / 8;
                }
                EXPECT_EQ(total, rate) << rate << " hs " << hs << " I " << interval;
            }
        }
    }
}

// The pattern planner as first written, one division per frame: the reference
// the planner's plans and cursors must equal exactly.
namespace reference {

struct Plan {
    NTSTATUS status;
    std::vector<RenderPlan::Packet> packets;
    ULONG patternIndex;
};

ULONG nextSamples(const RenderFigures& f, ULONG patternIndex, ULONG periodMs) {
    const ULONG frames = RenderPacketsPerTransfer(f, periodMs) * f.renderInterval;
    ULONG index = patternIndex % f.pattern.count;
    ULONG samples = 0;
    for (ULONG i = 0; i < frames; ++i) {
        samples += f.pattern.entries[index];
        index = (index + 1) % f.pattern.count;
    }
    return samples;
}

Plan plan(const RenderFigures& f, ULONG length, ULONG patternIndex) {
    const RenderPattern& p = f.pattern;
    const ULONG perMs = f.highSpeed ? 8 / f.renderInterval : 1;
    ULONG index = patternIndex % p.count;
    ULONG64 sum = 0;
    ULONG packets = 0;
    for (ULONG frame = 0; sum < length; ++frame) {
        if (frame % f.renderInterval == 0) {
            if (packets == kMostRenderPackets) return {STATUS_INVALID_PARAMETER, {}, patternIndex};
            ++packets;
        }
        sum += static_cast<ULONG64>(p.entries[index]) * f.frameBytes;
        index = (index + 1) % p.count;
    }
    packets = (packets + perMs - 1) / perMs * perMs;
    if (packets > kMostRenderPackets) return {STATUS_INVALID_PARAMETER, {}, patternIndex};
    index = patternIndex % p.count;
    Plan out{STATUS_SUCCESS, {}, 0};
    ULONG remaining = length;
    ULONG offset = 0;
    for (ULONG i = 0; i < packets; ++i) {
        ULONG size = 0;
        for (ULONG frame = 0; frame < f.renderInterval && remaining != 0; ++frame) {
            const ULONG64 bytes = static_cast<ULONG64>(p.entries[index]) * f.frameBytes;
            const ULONG take = bytes < remaining ? static_cast<ULONG>(bytes) : remaining;
            size += take;
            remaining -= take;
            index = (index + 1) % p.count;
        }
        out.packets.push_back({offset, size});
        offset += size;
    }
    out.patternIndex = index;
    return out;
}

struct FeedbackPlan {
    NTSTATUS status;
    std::vector<RenderPlan::Packet> packets;
    ULONG accumulator;
    bool padded;
};

FeedbackPlan feedbackPlan(const RenderFigures& f, ULONG length, ULONG accumulator) {
    const ULONG framesPerPacket = f.highSpeed ? f.renderInterval : 1;
    const ULONG perMs = f.highSpeed ? 8 / f.renderInterval : 1;
    ULONG acc = accumulator;
    ULONG64 sum = 0;
    ULONG packets = 0;
    for (ULONG frame = 0; sum < length; ++frame) {
        if (frame % framesPerPacket == 0) {
            if (packets == kMostRenderPackets) return {STATUS_INVALID_PARAMETER, {}, accumulator, false};
            ++packets;
        }
        const ULONG64 total = static_cast<ULONG64>(acc) + f.feedback;
        sum += (total >> 16) * f.frameBytes;
        acc = static_cast<ULONG>(total & 0xFFFF);
    }
    if (packets % perMs != 0) {
        packets = (packets + perMs - 1) / perMs * perMs;
        if (packets > kMostRenderPackets) return {STATUS_INVALID_PARAMETER, {}, accumulator, false};
        const ULONG frames = length / f.frameBytes;
        FeedbackPlan out{STATUS_SUCCESS, {}, accumulator, true};
        ULONG offset = 0;
        for (ULONG i = 0; i < packets; ++i) {
            const ULONG size = (frames / packets + (i < frames % packets ? 1 : 0)) * f.frameBytes;
            out.packets.push_back({offset, size});
            offset += size;
        }
        return out;
    }
    acc = accumulator;
    FeedbackPlan out{STATUS_SUCCESS, {}, 0, false};
    ULONG remaining = length;
    ULONG offset = 0;
    for (ULONG i = 0; i < packets; ++i) {
        ULONG size = 0;
        for (ULONG frame = 0; frame < framesPerPacket && remaining != 0; ++frame) {
            const ULONG64 total = static_cast<ULONG64>(acc) + f.feedback;
            const ULONG64 bytes = (total >> 16) * f.frameBytes;
            acc = static_cast<ULONG>(total & 0xFFFF);
            const ULONG take = bytes < remaining ? static_cast<ULONG>(bytes) : remaining;
            size += take;
            remaining -= take;
        }
        out.packets.push_back({offset, size});
        offset += size;
    }
    out.accumulator = acc;
    return out;
}

}  // namespace reference

// Transfers one after another with the cursor carried, at the length the
// sizing asks for and at lengths off it by a few frames either way (short
// last packets, rounding to whole milliseconds, refusals beyond one URB).
TEST(RenderLayout, PatternPlansEqualTheReferenceOverConsecutiveTransfers) {
    const int offsets[] = {0, 0, -1, 3, 0, -7, 1, 0, 0, -40, 11, 0};
    for (ULONG rate : {8000u, 11025u, 22050u, 44100u, 48000u, 88200u, 192000u, 705600u}) {
        for (bool hs : {false, true}) {
            for (ULONG interval : {1u, 2u, 4u, 8u}) {
                for (ULONG periodMs : {1u, 2u, 5u, 8u}) {
                    const RenderFigures f = patternFigures(rate, hs, interval, 8);
                    RenderCursor cursor;
                    for (int t = 0; t < 120; ++t) {
                        SCOPED_TRACE(::testing::Message() << rate << " Hz hs " << hs << " I " << interval << " "
                                                          << periodMs << " ms transfer " << t);
                        const ULONG samples = NextRenderTransferSamples(f, cursor, periodMs);
                        ASSERT_EQ(samples, reference::nextSamples(f, cursor.patternIndex, periodMs));
                        const LONG64 asked = static_cast<LONG64>(samples) + offsets[t % std::size(offsets)];
                        const ULONG length = static_cast<ULONG>(asked < 0 ? 0 : asked) * f.frameBytes;
                        const reference::Plan expected = reference::plan(f, length, cursor.patternIndex);
                        RenderPlan plan;
                        ASSERT_EQ(PlanRenderTransfer(f, length, periodMs, cursor, plan), expected.status);
                        ASSERT_EQ(plan.packetCount, expected.packets.size());
                        ULONG end = 0;
                        for (ULONG i = 0; i < plan.packetCount; ++i) {
                            ASSERT_EQ(plan.packets[i].offset, expected.packets[i].offset) << "packet " << i;
                            ASSERT_EQ(plan.packets[i].length, expected.packets[i].length) << "packet " << i;
                            end = plan.packets[i].offset + plan.packets[i].length;
                        }
                        ASSERT_EQ(plan.transferLength, end);
                        ASSERT_FALSE(plan.padded);
                        ASSERT_EQ(cursor.patternIndex, expected.patternIndex);
                    }
                }
            }
        }
    }
}

// The same over feedback values from well below one sample per (micro)frame to
// many, with the fraction carried; short transfers at high speed are padded.
TEST(RenderLayout, FeedbackPlansEqualTheReferenceOverConsecutiveTransfers) {
    const int offsets[] = {0, 0, -1, 3, 0, -7, 1, 0, 0, -40, 11, 0, -200};
    for (ULONG feedback : {0x8000u, 0x10000u, 0x58333u, 0x5FFFFu, 0x60000u, 0xB0666u, 0x2C199Au, 0x5840000u}) {
        for (bool hs : {false, true}) {
            for (ULONG interval : {1u, 2u, 4u, 8u}) {
                for (ULONG periodMs : {1u, 2u, 5u, 8u}) {
                    const RenderFigures f = feedbackFigures(hs, interval, feedback, 8);
                    RenderCursor cursor;
                    for (int t = 0; t < 120; ++t) {
                        SCOPED_TRACE(::testing::Message() << std::hex << feedback << std::dec << " hs " << hs
                                                          << " I " << interval << " " << periodMs << " ms transfer "
                                                          << t);
                        const ULONG samples = NextRenderTransferSamples(f, cursor, periodMs);
                        const LONG64 asked = static_cast<LONG64>(samples) + offsets[t % std::size(offsets)];
                        const ULONG length = static_cast<ULONG>(asked < 0 ? 0 : asked) * f.frameBytes;
                        const reference::FeedbackPlan expected =
                            reference::feedbackPlan(f, length, cursor.feedbackAccumulator);
                        RenderPlan plan;
                        ASSERT_EQ(PlanRenderTransfer(f, length, periodMs, cursor, plan), expected.status);
                        ASSERT_EQ(plan.packetCount, expected.packets.size());
                        ULONG end = 0;
                        for (ULONG i = 0; i < plan.packetCount; ++i) {
                            ASSERT_EQ(plan.packets[i].offset, expected.packets[i].offset) << "packet " << i;
                            ASSERT_EQ(plan.packets[i].length, expected.packets[i].length) << "packet " << i;
                            end = plan.packets[i].offset + plan.packets[i].length;
                        }
                        ASSERT_EQ(plan.transferLength, end);
                        if (NT_SUCCESS(expected.status)) {
                            ASSERT_EQ(plan.padded, expected.padded);
                        }
                        ASSERT_EQ(cursor.feedbackAccumulator, expected.accumulator);
                    }
                }
            }
        }
    }
}

// A cursor from elsewhere may lie beyond the pattern: it counts modulo its length.
TEST(RenderLayout, PatternCursorBeyondThePatternWraps) {
    const RenderFigures f = patternFigures(44100, false, 1, 4);
    RenderCursor cursor{10 * 7 + 9, 0};
    EXPECT_EQ(NextRenderTransferSamples(f, cursor, 2), 44u + 45u);
    RenderPlan plan;
    ASSERT_EQ(PlanRenderTransfer(f, 89 * 4, 2, cursor, plan), STATUS_SUCCESS);
    EXPECT_EQ(frames(plan, 4), (V{44, 45}));
    EXPECT_EQ(cursor.patternIndex, 1u);
}

TEST(RenderLayout, NextTransferSamplesChangesNothingAndMatchesTheLayout) {
    const RenderFigures f = feedbackFigures(false, 1, 0x2C199A);
    // Being const, the cursor could not be passed to a function that takes it by plain reference
    // to change it.
    const RenderCursor cursor{0, 0x8000};
    // The carry counts too: 0.5 + 8 * 44.1 = 353.3, so 353 whole samples are due.
    EXPECT_EQ(NextRenderTransferSamples(f, cursor, 8), (0x8000u + 8u * 0x2C199Au) >> 16);
    EXPECT_EQ(NextRenderTransferSamples(patternFigures(44100, false, 1, 4), {}, 8), 353u);
    // Joining two microframes in a packet does not change the samples in a millisecond: 12 + 11 +
    // 11 + 11 = 45.
    EXPECT_EQ(NextRenderTransferSamples(patternFigures(44100, true, 2, 4), {}, 1), 45u);
    EXPECT_EQ(NextRenderTransferSamples(feedbackFigures(true, 1, 0x58000), {}, 1), 44u);
}

// Here the length is in bytes, unlike in LayoutCase, so that a case can ask for part of a frame.
struct RefusedCase {
    const char* name;
    RenderFigures figures;
    ULONG length;
    ULONG periodMs;
};

class RenderLayoutRefused : public ::testing::TestWithParam<RefusedCase> {};

// Unusable figures, odd lengths and counts beyond one URB never loop, divide by
// zero or touch the cursor.
TEST_P(RenderLayoutRefused, LeavesTheCursor) {
    const RefusedCase& c = GetParam();
    // Both values are nonzero, so a refused call that reset the cursor would show up as well as
    // one that advanced it.
    RenderCursor cursor{3, 0x777};
    RenderPlan plan;
    EXPECT_EQ(PlanRenderTransfer(c.figures, c.length, c.periodMs, cursor, plan), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(cursor.patternIndex, 3u);
    EXPECT_EQ(cursor.feedbackAccumulator, 0x777u);
    // A refused plan has no packets, so a loop over its packets does nothing.
    EXPECT_EQ(plan.packetCount, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Guards, RenderLayoutRefused,
    ::testing::Values(RefusedCase{"noFrameBytes", patternFigures(48000, false, 1, 0), 96, 1},
                      RefusedCase{"noPattern", [] { auto f = patternFigures(48000, false, 1, 4); f.pattern = {}; return f; }(), 96, 1},
                      RefusedCase{"noFeedback", feedbackFigures(true, 1, 0), 96, 1},
                      RefusedCase{"noNominal", slavedFigures(false, 1, 0, false), 96, 1},
                      RefusedCase{"badInterval", patternFigures(48000, true, 3, 4), 96, 1},
                      RefusedCase{"partialFrame", patternFigures(48000, false, 1, 4), 97, 1},
                      RefusedCase{"slavedPartialFrame", slavedFigures(false, 1, 192, true), 8 * 192 + 2, 8},
                      RefusedCase{"patternBeyond64", patternFigures(48000, false, 1, 4), 65 * 192, 8},
                      RefusedCase{"feedbackBeyond64", feedbackFigures(true, 1, 0x60000), 65 * 24, 8},
                      RefusedCase{"tinyFeedback", feedbackFigures(true, 1, 1), 4, 8},
                      RefusedCase{"slavedBeyond64", slavedFigures(true, 1, 24, true), 8 * 8 * 24 * 2, 8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RenderLayout, LengthHeadersPrefixEveryPacket) {
    RenderPlan plan;
    plan.packetCount = 2;
    plan.packets[0] = {0, 48};
    plan.packets[1] = {48, 40};
    plan.transferLength = 88;
    std::vector<UCHAR> stream(88);
    // Each byte differs from its neighbours, so data copied to the wrong offset fails the
    // comparisons below.
    std::iota(stream.begin(), stream.end(), UCHAR{1});
    // The bounce buffer needs 4 bytes per packet on top of the stream: 88 + 2 * 4 = 96.
    std::vector<UCHAR> bounce(96, 0xEE);
    EXPECT_EQ(LayOutLengthHeaders(plan, stream.data(), 88, bounce.data(), 96), 96u);
    // The header is a 32-bit little-endian byte count of the payload alone: 0x30 is 48, without
    // the 4 bytes of the header itself.
    EXPECT_EQ(V(bounce.begin(), bounce.begin() + 4), (V{0x30, 0, 0, 0}));
    // The second header follows the first header and its payload, at 4 + 48 = 52.
    EXPECT_EQ(V(bounce.begin() + 52, bounce.begin() + 56), (V{0x28, 0, 0, 0}));
    EXPECT_TRUE(std::equal(stream.begin(), stream.begin() + 48, bounce.begin() + 4));
    EXPECT_TRUE(std::equal(stream.begin() + 48, stream.end(), bounce.begin() + 56));
    // The plan is changed in place and now describes the bounce buffer, so its offsets no longer
    // fit the original stream.
    EXPECT_EQ(plan.packets[0].offset, 0u);
    EXPECT_EQ(plan.packets[0].length, 52u);
    EXPECT_EQ(plan.packets[1].offset, 52u);
    EXPECT_EQ(plan.packets[1].length, 44u);
    EXPECT_EQ(plan.transferLength, 96u);
}

// With two microframes per packet the header carries both microframes' samples.
TEST(RenderLayout, LengthHeadersCarryWholePacketsAtLongerIntervals) {
    const RenderFigures f = patternFigures(44100, true, 2, 4);
    RenderCursor cursor;
    RenderPlan plan;
    ASSERT_EQ(PlanRenderTransfer(f, 45 * 4, 1, cursor, plan), STATUS_SUCCESS);
    std::vector<UCHAR> stream(180, 0x5A);
    // The size depends on the packet count, so the buffer can only be made after planning: four
    // packets give 180 + 16 = 196 bytes.
    std::vector<UCHAR> bounce(180 + 4 * plan.packetCount);
    EXPECT_EQ(LayOutLengthHeaders(plan, stream.data(), 180, bounce.data(), static_cast<ULONG>(bounce.size())),
              bounce.size());
    EXPECT_EQ(bounce[0], 48);  // 12 frames of 4 bytes
}

}  // namespace
