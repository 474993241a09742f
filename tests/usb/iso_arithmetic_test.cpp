// The unit's clock, its feedback values and its signal, as pure arithmetic.
#include <gtest/gtest.h>

#include <vector>

#include "platform/usb/feedback.h"
#include "platform/usb/signal_generator.h"
#include "platform/usb/unit_clock.h"

namespace {

using namespace platform::usb;

TEST(UnitClockTest, CountsExactlyOverAnyStretchAndHours) {
    for (ULONG rate : {8000u, 44100u, 48000u, 192000u, 705600u}) {
        for (LONG ppm : {-500, 0, 37, 500}) {
            const UnitClock clock{rate, ppm};
            // One second and one hour come out at the drifted rate exactly: no rounding drift.
            const ULONG64 perSecond = static_cast<ULONG64>(rate) * (1'000'000 + ppm);
            EXPECT_EQ(clock.samplesBefore(8000), perSecond / 1'000'000) << rate << " " << ppm;
            EXPECT_EQ(clock.samplesBefore(8000ull * 3600), perSecond * 3600 / 1'000'000) << rate << " " << ppm;
            // Each microframe carries the floor or the ceiling of the mean.
            ULONG low = ~0u, high = 0;
            for (ULONG64 m = 0; m < 8000; ++m) {
                const ULONG n = clock.samplesBetween(m, m + 1);
                low = std::min(low, n);
                high = std::max(high, n);
            }
            EXPECT_LE(high - low, 1u) << rate << " " << ppm;
        }
    }
    // A day of microframes at the highest rate does not overflow.
    const UnitClock fast{768000, 500};
    EXPECT_EQ(fast.samplesBefore(8000ull * 86400), 768000ull * 86400 * 1'000'500 / 1'000'000);
}

TEST(FeedbackTest, ValuesAtBothSpeedsFollowTheUnitsRate) {
    struct Case {
        ULONG rate;
        LONG ppm;
        bool highSpeed;
        ULONG floor;  // the figure without the carried fraction
    };
    const Case cases[] = {
        {48000, 0, true, 0x00060000},     // six samples per microframe, 16.16
        {44100, 0, true, 0x00058333},     // 5.5125
        {96000, 0, true, 0x000C0000},
        {48000, 500, true, 393412},       // 6.003 * 65536 = 393412.6
        {48000, -500, true, 393019},      // 5.997 * 65536 = 393019.4
        {44100, 0, false, 0x000B0666},    // 44.1 per frame, 10.14
        {48000, 0, false, 0x000C0000},
        {48000, -500, false, 786038},     // 47.976 * 16384 = 786038.8
        {192000, 500, false, 3147300},    // 192.096 * 16384 = 3147300.9
    };
    for (const Case& c : cases) {
        const UnitClock clock{c.rate, c.ppm};
        // The exact figure in the speed's format, computed independently in doubles.
        const double exact = c.rate * (1.0 + c.ppm / 1e6) / (c.highSpeed ? 8000.0 : 1000.0) *
                             (c.highSpeed ? 65536.0 : 16384.0);
        const ULONG floor = feedbackFloor(clock, c.highSpeed);
        EXPECT_EQ(floor, c.floor) << c.rate << " " << c.ppm << " " << c.highSpeed;
        EXPECT_EQ(feedbackValue(clock, c.highSpeed, 7, false), floor);
        // Dithered values are floor or floor + 1 and sum to the exact count.
        ULONG64 sum = 0;
        for (ULONG64 j = 0; j < 4000; ++j) {
            const ULONG v = feedbackValue(clock, c.highSpeed, j);
            EXPECT_TRUE(v == floor || v == floor + 1) << v;
            sum += v;
        }
        EXPECT_NEAR(static_cast<double>(sum), exact * 4000, 1.0) << c.rate << " " << c.ppm;
    }
}

TEST(FeedbackTest, PacketsAreLittleEndianInTheSpeedsSize) {
    UCHAR b[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(encodeFeedback(0x0B0666, false, b), 3u);
    EXPECT_EQ(std::vector<UCHAR>(b, b + 4), (std::vector<UCHAR>{0x66, 0x06, 0x0B, 0xEE}));
    EXPECT_EQ(encodeFeedback(0x00058333, true, b), 4u);
    EXPECT_EQ(std::vector<UCHAR>(b, b + 4), (std::vector<UCHAR>{0x33, 0x83, 0x05, 0x00}));
    EXPECT_EQ(feedbackTo1616(0x0B0666, false), 0x002C1998u);
}

TEST(SignalTest, CounterIsMsbJustifiedPerChannel) {
    const SampleFormat f{2, 4, 24};  // 24 bits in 4-byte subslots
    std::vector<UCHAR> out(2 * f.frameBytes());
    generateSignal(SignalSettings::counter(), f, 48000, 5, 2, out.data());
    // Sample 5, channel 1: (5 << 3 | 1) = 0x29, shifted up by the 8 padding bits.
    EXPECT_EQ(std::vector<UCHAR>(out.begin() + 4, out.begin() + 8), (std::vector<UCHAR>{0x00, 0x29, 0x00, 0x00}));
    EXPECT_EQ(std::vector<UCHAR>(out.begin() + 8, out.begin() + 12), (std::vector<UCHAR>{0x00, 0x30, 0x00, 0x00}));
}

TEST(SignalTest, TheScanSeesLostRepeatedAndReorderedFrames) {
    const SampleFormat f{2, 2, 16};
    auto frames = [&](std::vector<ULONG64> indices) {
        std::vector<UCHAR> bytes;
        for (ULONG64 n : indices) {
            std::vector<UCHAR> one(f.frameBytes());
            generateSignal(SignalSettings::counter(), f, 48000, n, 1, one.data());
            bytes.insert(bytes.end(), one.begin(), one.end());
        }
        return bytes;
    };
    struct Case {
        const char* name;
        std::vector<ULONG64> indices;
        ULONG64 breaks;
    };
    const Case cases[] = {
        {"in order, across the counter's wrap", {8189, 8190, 8191, 8192, 8193}, 0},
        {"one lost", {1, 2, 4, 5}, 1},
        {"one repeated", {1, 2, 2, 3}, 1},
        {"two swapped", {1, 3, 2, 4}, 3},
    };
    for (const Case& c : cases) {
        const std::vector<UCHAR> bytes = frames(c.indices);
        CounterScan scan;
        // Fed in odd pieces: frames split across calls still line up.
        for (size_t at = 0; at < bytes.size(); at += 3) scan.scan(bytes.data() + at, std::min<size_t>(3, bytes.size() - at), f);
        EXPECT_EQ(scan.breaks, c.breaks) << c.name;
        EXPECT_EQ(scan.frames, c.indices.size()) << c.name;
        EXPECT_EQ(scan.corrupt, 0u) << c.name;
    }
    std::vector<UCHAR> bytes = frames({1, 2});
    bytes[2] ^= 0x08;  // channel 1 of frame 0 carries another count
    CounterScan scan;
    scan.scan(bytes.data(), bytes.size(), f);
    EXPECT_EQ(scan.corrupt, 1u);
}

TEST(SignalTest, SineStaysInRangeAndSilenceIsZero) {
    const SampleFormat f{1, 2, 16};
    std::vector<UCHAR> out(48 * 2);
    generateSignal(SignalSettings::sine(1000, 1.0), f, 48000, 0, 48, out.data());
    int peak = 0;
    for (size_t i = 0; i < out.size(); i += 2) peak = std::max(peak, std::abs(static_cast<SHORT>(out[i] | out[i + 1] << 8)));
    EXPECT_GE(peak, 32000);
    generateSignal(SignalSettings::silence(), f, 48000, 0, 48, out.data());
    EXPECT_EQ(std::count(out.begin(), out.end(), 0), static_cast<long>(out.size()));
}

}  // namespace
