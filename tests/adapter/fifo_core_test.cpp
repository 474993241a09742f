// The ring's arithmetic on hand-made states: wrapping copies, debt paid and
// booked, the gates, the storage size and the rebalancing between two rings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kernel/adapter/fifo_core.h"

namespace {

using usbaudio::FifoRead;
using usbaudio::FifoRebalance;
using usbaudio::FifoState;
using usbaudio::FifoTransfer;
using usbaudio::FifoWrite;
using usbaudio::kFifoCapture;
using usbaudio::kFifoPlayback;

// A 12-byte ring whose storage reads "abcdefghijkl"; fill bytes are '.', source
// bytes "ABCDEFGHIJKL...", untouched destination bytes '_'.
struct EdgeCase {
    const char* name;
    // Zero stands for a ring without storage, and the test then passes a null buffer.
    ULONG size;
    ULONG direction;
    // Gates one side of each ring: playback can't be read and capture can't be written until this
    // is set. The other side works regardless.
    ULONG started;
    // In bytes. A positive debt is paid on reads with fill bytes, a negative one on writes by
    // dropping bytes. An overflowing write books a positive amount, a short read a negative one.
    LONG debt;
    ULONG level;
    // May equal the size: an access that ends exactly at the end leaves the offset at 12, and the
    // next one starts at 0.
    ULONG readOffset;
    ULONG writeOffset;
    bool read;  // else write
    ULONG length;
    // When set, a short transfer is simply reported through the count and books no debt.
    bool allowShort;
    // Includes fill bytes handed out and bytes dropped to pay debt, so it can exceed what moved
    // through the ring.
    ULONG count;
    LONG debtAfter;
    ULONG levelAfter;
    ULONG readOffsetAfter;
    ULONG writeOffsetAfter;
    const char* destination;  // read: the destination afterwards
    const char* storage;      // write: the storage afterwards
};

// For the first case, five bytes written at offset 10 put AB at 10 and 11 and CDE at 0 to 2,
// leaving the offset at 3. With a debt of 6, an 8-byte read gives six fill bytes and then "ab", so
// the count is 8 while the level falls only from 4 to 2. With a debt of -5, an 8-byte write keeps
// ABC and drops the last five. Ten bytes written at level 8 find room for four, and six are
// booked.
const EdgeCase kEdgeCases[] = {
    {"WriteWrapsAtTheEnd", 12, kFifoPlayback, 0, 0, 0, 10, 10, false, 5, false, 5, 0, 5, 10, 3, "", "CDEdefghijAB"},
    {"ReadEndsExactlyAtTheEnd", 12, kFifoCapture, 0, 0, 4, 8, 12, true, 4, true, 4, 0, 0, 12, 12, "ijkl", ""},
    {"ReadFromTheEndStartsAtZero", 12, kFifoCapture, 0, 0, 3, 12, 3, true, 3, true, 3, 0, 0, 3, 3, "abc", ""},
    {"ReadWrapsAtTheEnd", 12, kFifoCapture, 0, 0, 5, 10, 3, true, 5, true, 5, 0, 0, 3, 3, "klabc", ""},
    {"PositiveDebtPaidWithFillBytes", 12, kFifoPlayback, 1, 6, 4, 0, 4, true, 8, false, 8, 0, 2, 2, 4, "......ab", ""},
    {"NegativeDebtDropsTheEnd", 12, kFifoPlayback, 0, -5, 0, 0, 0, false, 8, false, 8, 0, 3, 0, 3, "", "ABCdefghijkl"},
    {"ShortfallBookedAsDebt", 12, kFifoPlayback, 1, 0, 3, 0, 3, true, 8, false, 3, -5, 0, 3, 3, "abc_____", ""},
    {"ShortfallAllowed", 12, kFifoPlayback, 1, 0, 3, 0, 3, true, 8, true, 3, 0, 0, 3, 3, "abc_____", ""},
    {"OverflowBookedAsDebt", 12, kFifoPlayback, 0, 0, 8, 0, 8, false, 10, false, 4, 6, 12, 0, 12, "", "abcdefghABCD"},
    {"OverflowAllowed", 12, kFifoPlayback, 0, 0, 8, 0, 8, false, 10, true, 4, 0, 12, 0, 12, "", "abcdefghABCD"},
    {"UnstartedPlaybackReadsNothing", 12, kFifoPlayback, 0, 6, 4, 0, 4, true, 8, false, 0, 6, 4, 0, 4, "________", ""},
    {"UnstartedPlaybackAcceptsWrites", 12, kFifoPlayback, 0, 0, 0, 0, 0, false, 3, false, 3, 0, 3, 0, 3, "",
     "ABCdefghijkl"},
    {"UnstartedCaptureStoresNothing", 12, kFifoCapture, 0, -2, 0, 0, 0, false, 3, false, 0, -2, 0, 0, 0, "",
     "abcdefghijkl"},
    {"UnstartedCaptureDelivers", 12, kFifoCapture, 0, 0, 2, 0, 2, true, 2, true, 2, 0, 0, 2, 2, "ab", ""},
    {"UnallocatedRingPaysOnlyDebt", 0, kFifoCapture, 0, 4, 0, 0, 0, true, 8, true, 4, 0, 0, 0, 0, "....____", ""},
};

class FifoEdgeCaseTest : public ::testing::TestWithParam<EdgeCase> {};

// Builds the state by hand, makes one transfer, and compares the returned count and the whole
// bookkeeping as well as the bytes. Checking only the bytes would miss a wrong debt or offset.
TEST_P(FifoEdgeCaseTest, MatchesTheExpectedState) {
    const EdgeCase& c = GetParam();
    std::string storage = "abcdefghijkl";
    FifoState s;
    s.size = c.size;
    s.buffer = c.size != 0 ? reinterpret_cast<PUCHAR>(storage.data()) : nullptr;
    s.frameBytes = 1;
    s.direction = c.direction;
    s.started = c.started;
    s.debt = c.debt;
    s.level = c.level;
    s.readOffset = c.readOffset;
    s.writeOffset = c.writeOffset;
    s.fillByte = '.';

    FifoTransfer t;
    if (c.read) {
        // Sized to the request and filled with '_', so that bytes the read didn't deliver stay
        // visible.
        std::string destination(c.length, '_');
        t = FifoRead(s, reinterpret_cast<PUCHAR>(destination.data()), c.length, c.allowShort);
        EXPECT_EQ(destination, c.destination);
    } else {
        // Upper case keeps written bytes apart from the lower-case storage. The string must be at
        // least as long as the longest write in the table, which is 10.
        const std::string source = "ABCDEFGHIJKLMNOP";
        t = FifoWrite(s, reinterpret_cast<const UCHAR*>(source.data()), c.length, c.allowShort);
        EXPECT_EQ(storage, c.storage);
    }
    EXPECT_EQ(t.count, c.count);
    EXPECT_EQ(s.debt, c.debtAfter);
    EXPECT_EQ(s.level, c.levelAfter);
    EXPECT_EQ(s.readOffset, c.readOffsetAfter);
    EXPECT_EQ(s.writeOffset, c.writeOffsetAfter);
}

// The names become part of the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Cases, FifoEdgeCaseTest, ::testing::ValuesIn(kEdgeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FifoCoreTest, StorageSizeRefusesEmptyAndOversizedRings) {
    struct Case {
        ULONG frameBytes, frames;
        bool ok;
        ULONG size, allocation;
    };
    // 3 x 5 = 15 bytes take a 16-byte block. 0xFFFFFFFF plus 3 for rounding would wrap in 32 bits
    // and round down to 0, while 4 x 0x3FFFFFFF = 0xFFFFFFFC is already a multiple of four and is
    // still accepted.
    const Case cases[] = {
        {8, 480, true, 3840, 3840},
        {3, 5, true, 15, 16},  // allocation rounded up to whole ULONGs
        {0, 100, false, 0, 0},
        {4, 0, false, 0, 0},
        {0x10000, 0x10000, false, 0, 0},  // the product needs 33 bits
        // Just below 4 GiB: rounding in 32 bits would wrap to a tiny block.
        {1, 0xFFFFFFFF, false, 0, 0},
        {1, 0xFFFFFFFD, false, 0, 0},
        {4, 0x3FFFFFFF, true, 0xFFFFFFFC, 0xFFFFFFFC},
    };
    for (const Case& c : cases) {
        ULONG size = 0, allocation = 0;
        EXPECT_EQ(usbaudio::FifoStorageSize(c.frameBytes, c.frames, &size, &allocation), c.ok)
            << c.frameBytes << " x " << c.frames;
        // The outputs are compared only on success; a refusal promises nothing about them here.
        if (c.ok) {
            EXPECT_EQ(size, c.size);
            EXPECT_EQ(allocation, c.allocation);
        }
    }
}

TEST(FifoCoreTest, DebtSaturatesInsteadOfWrapping) {
    // A 4 GiB - 1 overflow booked twice on an empty-capacity ring.
    FifoState s;
    s.direction = kFifoPlayback;
    const UCHAR byte = 0;
    // One source byte is enough because a ring without capacity copies nothing. The whole length
    // becomes debt, and taken as a LONG it would be -1, so it must be capped at 2147483647.
    FifoWrite(s, &byte, 0xFFFFFFFF, false);
    EXPECT_EQ(s.debt, std::numeric_limits<LONG>::max());
    FifoWrite(s, &byte, 0xFFFFFFFF, false);
    EXPECT_EQ(s.debt, std::numeric_limits<LONG>::max());

    // An unstarted playback ring would read nothing and book nothing, so the lower limit could not
    // be reached.
    s.started = 1;
    // One above the minimum: booking a shortfall of 4 would pass the limit and wrap to a large
    // positive debt.
    s.debt = std::numeric_limits<LONG>::min() + 1;
    UCHAR out[4];
    FifoRead(s, out, 4, false);
    EXPECT_EQ(s.debt, std::numeric_limits<LONG>::min());
}

// ---- Rebalancing ----------------------------------------------------------------

FifoState ringWithDebt(ULONG size, ULONG frameBytes, LONG debt) {
    // Sets only the size, frame size and debt, which the rebalancing cases vary. The other members
    // keep their defaults.
    FifoState s;
    s.size = size;
    s.frameBytes = frameBytes;
    s.debt = debt;
    return s;
}

TEST(FifoRebalanceTest, CancelsWholeFramesOfTheSmallerDebt) {
    struct Case {
        const char* name;
        ULONG captureSize, captureFrame;
        LONG captureDebt;
        ULONG playbackSize, playbackFrame;
        LONG playbackDebt;
        LONG captureAfter, playbackAfter;
    };
    // Debts cancel only if their signs differ and at least one exceeds its ring's size. In the
    // first case 1000 bytes are 125 frames and -40 are -5, so five frames of 8 bytes go and 960
    // remains. With unlike frame sizes the frames are converted: 44 / 4 = 11 playback frames take
    // 88 bytes off the capture debt, giving -912. A debt equal to its ring's size does not count
    // as exceeding it.
    const Case cases[] = {
        {"capture owes fill, playback drops", 960, 8, 1000, 960, 8, -40, 960, 0},
        {"capture drops, playback owes fill", 960, 8, -1000, 960, 4, 44, -912, 0},
        {"playback has more frames", 960, 6, 12, 960, 8, -9000, 0, -8984},
        // Truncation toward zero: -13 / 8 is -1, not -2 and not an unsigned quotient.
        {"sub-frame remainder discarded", 960, 8, 1000, 960, 8, -13, 992, 0},
        // 1000 whole frames each: the playback debt is the one converted.
        {"equal frame counts", 960, 4, -4003, 960, 8, 8005, -3, 0},
        {"same sign positive", 960, 8, 5000, 960, 8, 5000, 5000, 5000},
        {"same sign negative", 960, 8, -5000, 960, 8, -5000, -5000, -5000},
        {"zero counts as not negative", 960, 8, 0, 960, 8, 5000, 0, 5000},
        {"both within their rings", 960, 8, 960, 480, 8, -480, 960, -480},
        {"capture ring unallocated", 0, 0, 5000, 960, 8, -5000, 5000, -5000},
        {"playback ring unallocated", 960, 8, 5000, 0, 0, -5000, 5000, -5000},
    };
    for (const Case& c : cases) {
        FifoState capture = ringWithDebt(c.captureSize, c.captureFrame, c.captureDebt);
        FifoState playback = ringWithDebt(c.playbackSize, c.playbackFrame, c.playbackDebt);
        FifoRebalance(capture, playback);
        EXPECT_EQ(capture.debt, c.captureAfter) << c.name;
        EXPECT_EQ(playback.debt, c.playbackAfter) << c.name;
    }
}

// Over random opposite debts: the rebalancing clears one debt, never lets the
// other grow or change sign, and keeps the frames owed in total within one
// frame of what they were.
TEST(FifoRebalanceTest, KeepsTheFramesOwedAndNeverGrowsADebt) {
    // The fixed seed repeats the same sequence, so a failing pair can be reproduced.
    std::mt19937 random(20261218);
    const ULONG frames[] = {1, 2, 3, 4, 6, 8, 12, 24, 64, 128};
    for (int i = 0; i < 20000; ++i) {
        const ULONG fc = frames[random() % std::size(frames)];
        const ULONG fp = frames[random() % std::size(frames)];
        // Rings hold 1 to 300 whole frames, while debts run from -100000 to 99999, so both sides
        // of the size condition are likely to occur.
        const ULONG sc = fc * (1 + random() % 300);
        const ULONG sp = fp * (1 + random() % 300);
        const LONG dc = static_cast<LONG>(random() % 200000) - 100000;
        const LONG dp = static_cast<LONG>(random() % 200000) - 100000;
        FifoState capture = ringWithDebt(sc, fc, dc);
        FifoState playback = ringWithDebt(sp, fp, dp);
        FifoRebalance(capture, playback);
        // Pairs left alone are skipped. The checks below therefore show that a change happened
        // only under the right conditions, not that one happened whenever it should.
        if (capture.debt == dc && playback.debt == dp) continue;

        ASSERT_TRUE((dc < 0) != (dp < 0)) << dc << " " << dp;
        ASSERT_TRUE(std::llabs(dc) > sc || std::llabs(dp) > sp);
        ASSERT_TRUE(capture.debt == 0 || playback.debt == 0);
        ASSERT_LE(std::llabs(capture.debt), std::llabs(dc));
        ASSERT_LE(std::llabs(playback.debt), std::llabs(dp));
        // A product below zero would mean the sign flipped; zero is allowed for the cleared debt.
        // The cast is needed because 100000 x 100000 doesn't fit in 32 bits.
        ASSERT_GE(static_cast<long long>(capture.debt) * dc, 0);
        ASSERT_GE(static_cast<long long>(playback.debt) * dp, 0);
        // Adds the signed debts in frames, since bytes of unlike frame sizes can't be compared.
        // Clearing a debt discards its part-frame: -13 bytes at 8 per frame cancel one frame and
        // lose 5 bytes, a shift of 0.625, hence the limit of one.
        const double before = static_cast<double>(dc) / fc + static_cast<double>(dp) / fp;
        const double after = static_cast<double>(capture.debt) / fc + static_cast<double>(playback.debt) / fp;
        ASSERT_LT(std::abs(after - before), 1.0) << dc << "/" << fc << " " << dp << "/" << fp;
    }
}

}  // namespace
