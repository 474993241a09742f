// The frame counter the host harness writes and follows.
#include <gtest/gtest.h>

#include <vector>

#include "platform/asio/host_harness.h"

namespace {

using platform::asio::CounterCheck;

// Feeds hand-made count sequences to CounterCheck and checks how a count is split over the samples
// of a frame. A count of zero stands for silence, a jump forward for lost frames, and a count
// already seen for a repeat. The mask gives the counter's width, so a narrow count can wrap
// without looking like a loss.
TEST(AsioCounter, FollowsTheCountThroughSilenceGapsRepeatsAndWraps) {
    struct Case {
        const char* what;
        uint32_t mask;
        std::vector<uint32_t> counts;
        uint64_t frames, lost, repeated;
    };
    // In "a jump" 3 and 4 are lost. In "a repeat and a step back" the second 2 and the late 1 are
    // the repeats, and 4 still follows 3.
    const Case cases[] = {
        {"lead-in and trailing silence", 0xFFFFFFFFu, {0, 0, 1, 2, 3, 0, 0}, 3, 0, 0},
        {"a jump", 0xFFFFFFFFu, {1, 2, 5, 6}, 4, 2, 0},
        {"a gap of silence", 0xFFFFFFFFu, {1, 2, 0, 0, 5}, 3, 2, 0},
        {"a repeat and a step back", 0xFFFFFFFFu, {1, 2, 2, 3, 1, 4}, 4, 0, 2},
        {"16 bits through their wrap", 0xFFFFu, {0xFFFE, 0xFFFF, 0x10000, 0x10001}, 4, 0, 0},
        {"16 bits, a loss at the wrap", 0xFFFFu, {0xFFFE, 0xFFFF, 0x10001}, 3, 1, 0},
    };
    for (const Case& c : cases) {
        CounterCheck check;
        check.mask = c.mask;
        for (uint32_t count : c.counts) check.feed(count);
        EXPECT_EQ(check.frames, c.frames) << c.what;
        EXPECT_EQ(check.lost, c.lost) << c.what;
        EXPECT_EQ(check.repeated, c.repeated) << c.what;
    }
}

TEST(AsioCounter, HalvesSitInTheTopTwoBytesOfEverySampleWidth) {
    for (ASIOSampleType type : {ASIOSTInt16LSB, ASIOSTInt24LSB, ASIOSTInt32LSB}) {
        uint32_t bytes = 0;
        ASSERT_TRUE(platform::asio::counterSampleBytes(type, &bytes));
        // The 0xEE filling shows up bytes left unwritten. At 24 bits the frame becomes 00 78 56 00
        // 34 12.
        uint8_t frame[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        platform::asio::putCounterHalf(frame, bytes, 0x5678);
        platform::asio::putCounterHalf(frame + bytes, bytes, 0x1234);
        EXPECT_EQ(frame[bytes - 1], 0x56) << "the most significant byte of a little-endian sample";
        EXPECT_EQ(frame[0], bytes > 2 ? 0 : 0x78) << "below the half: zero";
        EXPECT_EQ(platform::asio::getInterleavedCounter(frame, 2, bytes), 0x12345678u) << type;
        // With one channel just the low half comes back.
        EXPECT_EQ(platform::asio::getInterleavedCounter(frame, 1, bytes), 0x5678u) << type;
    }
    uint32_t bytes = 0;
    EXPECT_FALSE(platform::asio::counterSampleBytes(ASIOSTDSDInt8MSB1, &bytes));
}

}  // namespace
