// ConvertSampleLayout: a table of layouts with the bytes they must give (and a
// guard region that must stay untouched), the bounded copy's refusal, every
// width pair on random data against a byte-by-byte reference, and the vector
// kernels against the scalar ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "kernel/adapter/sample_layout.h"
#include "tests/usbaudio/usbaudio_test_support.h"

namespace ua::test {
namespace {

using ByteVec = std::vector<UCHAR>;

constexpr UCHAR kGuard = 0xEE;
constexpr size_t kGuardBytes = 16;

struct LayoutCase {
    const char* name;
    ULONG dstChannels, dstBits, srcChannels, srcBits;
    ByteVec source;
    ULONG room;         // destinationLength
    ByteVec expected;   // the destination's first bytes; everything after them keeps the guard
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class SampleLayout : public UsbAudioTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(SampleLayout, Converts) {
    const LayoutCase& c = GetParam();
    ByteVec destination(c.room + kGuardBytes, kGuard);
    ConvertSampleLayout(destination.data(), c.room, c.source.data(), static_cast<ULONG>(c.source.size()),
                        c.dstChannels, c.dstBits, c.srcChannels, c.srcBits);
    ByteVec want = c.expected;
    want.resize(destination.size(), kGuard);
    EXPECT_EQ(destination, want);
}

const ByteVec kZeros6(6, 0x00);

INSTANTIATE_TEST_SUITE_P(
    Table, SampleLayout,
    ::testing::Values(
        // Samples 0x1234, 0x5678 gain a zero low byte; the two new channels are silent.
        LayoutCase{"widen16To24AddChannels", 4, 24, 2, 16, {0x34, 0x12, 0x78, 0x56}, 12,
                   {0x00, 0x34, 0x12, 0x00, 0x78, 0x56, 0, 0, 0, 0, 0, 0}},
        // Each source frame consumes exactly 8 bytes: the second frame starts at 0x11.
        LayoutCase{"narrow32To24AddChannelsKeepsFrames", 4, 24, 2, 32,
                   {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18},
                   24,
                   {0x02, 0x03, 0x04, 0x06, 0x07, 0x08, 0, 0, 0, 0, 0, 0,
                    0x12, 0x13, 0x14, 0x16, 0x17, 0x18, 0, 0, 0, 0, 0, 0}},
        LayoutCase{"widen24To32", 1, 32, 1, 24, {0x01, 0x02, 0x83}, 4, {0x00, 0x01, 0x02, 0x83}},
        // 8-bit is unsigned: 0x80 is silence, 0x00 the most negative, 0xFF the most positive.
        LayoutCase{"unsigned8To16", 1, 16, 1, 8, {0x80, 0x00, 0xFF}, 6, {0x00, 0x00, 0x00, 0x80, 0x00, 0x7F}},
        LayoutCase{"signed16To8", 1, 8, 1, 16, {0xFF, 0x7F, 0x00, 0x80, 0x34, 0x00}, 3, {0xFF, 0x00, 0x80}},
        LayoutCase{"signed32To8", 1, 8, 1, 32, {0x01, 0x02, 0x03, 0x84}, 1, {0x04}},
        // An 8-bit destination's silence is 0x80, not 0.
        LayoutCase{"unsigned8AddChannel", 2, 8, 1, 8, {0x10, 0x20}, 4, {0x10, 0x80, 0x20, 0x80}},
        LayoutCase{"silence16To8AddChannel", 2, 8, 1, 16, {0x00, 0x00}, 2, {0x80, 0x80}},
        LayoutCase{"dropChannels", 2, 16, 4, 16,
                   {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18},
                   8, {0x01, 0x02, 0x03, 0x04, 0x11, 0x12, 0x13, 0x14}},
        LayoutCase{"dropChannelsAndNarrow", 1, 16, 3, 24, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                                                          0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19},
                   4, {0x02, 0x03, 0x12, 0x13}},
        // Room for two frames and a byte: the third frame is not written at all.
        LayoutCase{"destinationTooSmall", 2, 24, 2, 16, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 13,
                   {0, 1, 2, 0, 3, 4, 0, 5, 6, 0, 7, 8}},
        LayoutCase{"destinationBelowOneFrame", 2, 24, 2, 16, {1, 2, 3, 4}, 5, {}},
        LayoutCase{"partialSourceFrameIgnored", 2, 24, 2, 16, {1, 2, 3, 4, 5, 6, 7}, 12, {0, 1, 2, 0, 3, 4}},
        // The same layout is a plain copy: a partial frame goes along.
        LayoutCase{"sameLayoutCopies", 2, 16, 2, 16, {1, 2, 3, 4, 5}, 8, {1, 2, 3, 4, 5}},
        LayoutCase{"sameLayoutRefusedWhenLarger", 2, 16, 2, 16, {1, 2, 3, 4, 5, 6, 7, 8}, 6, {}},
        LayoutCase{"sourceBits20", 2, 24, 2, 20, {1, 2, 3, 4, 5, 6}, 12, {}},
        LayoutCase{"destinationBits12", 2, 12, 2, 16, {1, 2, 3, 4}, 12, {}},
        LayoutCase{"destinationBits0", 2, 0, 2, 16, {1, 2, 3, 4}, 12, {}},
        LayoutCase{"sourceBits40", 2, 16, 2, 40, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 12, {}},
        LayoutCase{"noSourceChannels", 2, 24, 0, 16, {1, 2, 3, 4}, 12, {}},
        LayoutCase{"noDestinationChannels", 0, 24, 2, 16, {1, 2, 3, 4}, 12, {}},
        // 2^31 channels of 2 bytes wrap to a 0-byte frame in 32 bits.
        LayoutCase{"hugeDestinationChannels", 0x80000000u, 16, 2, 24, {1, 2, 3, 4, 5, 6}, 12, {}},
        LayoutCase{"hugeSourceChannels", 2, 24, 0x80000000u, 16, {1, 2, 3, 4}, 12, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SampleLayout, RefusedCopyTraces) {
    const ByteVec source(8, 0x11);
    ByteVec destination(8, kGuard);
    ConvertSampleLayout(destination.data(), 7, source.data(), 8, 2, 16, 2, 16);
    EXPECT_EQ(destination, ByteVec(8, kGuard));
    EXPECT_TRUE(traces().contains(TRACE_LEVEL_ERROR, "SafeCopy refused"));
}

// The conversion spelled out byte by byte, as the wire layout defines it.
void ReferenceConvert(ByteVec& dst, size_t room, const ByteVec& src, ULONG dc, ULONG dBits, ULONG sc, ULONG sBits) {
    if (dc == sc && dBits == sBits) {
        if (src.size() <= room) std::copy(src.begin(), src.end(), dst.begin());
        return;
    }
    const size_t D = dBits / 8, S = sBits / 8;
    const bool flip = (D == 1) != (S == 1);
    size_t in = 0, out = 0;
    while (in + sc * S <= src.size() && out + dc * D <= room) {
        for (size_t c = 0; c < dc; ++c) {
            if (c >= sc) {
                for (size_t k = 0; k < D; ++k) dst[out++] = D == 1 ? 0x80 : 0x00;
                continue;
            }
            size_t p = in + (S > D ? S - D : 0);
            size_t left = S > D ? D : S;
            for (size_t k = 0; k < D; ++k) {
                if (left < D - k) {
                    dst[out++] = 0x00;
                } else {
                    dst[out++] = static_cast<UCHAR>(src[p++] ^ (flip ? 0x80 : 0x00));
                    --left;
                }
            }
            in += S;
        }
        if (sc > dc) in += (sc - dc) * S;
    }
}

TEST_F(SampleLayout, MatchesReferenceOnRandomData) {
    struct Channels {
        ULONG dst, src;
    };
    const Channels channelPairs[] = {{1, 1}, {2, 2}, {8, 8}, {1, 2}, {2, 1}, {2, 8}, {6, 2}, {3, 5}};
    std::mt19937 random(20240611);
    for (ULONG sBits = 8; sBits <= 32; sBits += 8) {
        for (ULONG dBits = 8; dBits <= 32; dBits += 8) {
            for (const Channels ch : channelPairs) {
                for (int round = 0; round < 4; ++round) {
                    const size_t srcFrame = ch.src * sBits / 8, dstFrame = ch.dst * dBits / 8;
                    const size_t frames = 1 + random() % 40;
                    // Sometimes a partial trailing source frame, sometimes less room than frames.
                    ByteVec source(frames * srcFrame + random() % srcFrame);
                    for (UCHAR& b : source) b = static_cast<UCHAR>(random());
                    const size_t room = round % 2 == 0 ? frames * dstFrame + 3 : (frames / 2) * dstFrame + 1;
                    SCOPED_TRACE(::testing::Message() << ch.src << "x" << sBits << " -> " << ch.dst << "x" << dBits
                                                      << ", " << source.size() << " bytes into " << room);
                    ByteVec want(room + kGuardBytes, kGuard), got(room + kGuardBytes, kGuard);
                    ReferenceConvert(want, room, source, ch.dst, dBits, ch.src, sBits);
                    ConvertSampleLayout(got.data(), static_cast<ULONG>(room), source.data(),
                                        static_cast<ULONG>(source.size()), ch.dst, dBits, ch.src, sBits);
                    ASSERT_EQ(got, want);
                }
            }
        }
    }
}

// Every vector level against the scalar code, for every width pair and a table
// of channel pairs: frame counts around the kernels' steps (so that steps, the
// scalar tail and their seam are all crossed), a source that ends exactly at
// its last frame (the kernels' wide loads must stop short of its end) or with
// a partial frame, and less room than frames. The buffers are exactly the
// lengths given, so the address sanitizer sees any access past them.
TEST_F(SampleLayout, VectorKernelsMatchScalar) {
    struct Channels {
        ULONG dst, src;
    };
    const Channels channelPairs[] = {
        {1, 1}, {2, 2}, {6, 6}, {1, 2}, {2, 1}, {2, 8}, {8, 2}, {3, 5}, {5, 3}, {2, 6},
        {16, 1},  // silence over several vectors a frame
        {1, 16},  // source frames far apart
        {8, 10},  // kept channels wider than a vector (for wide samples): scalar
    };
    const size_t frameCounts[] = {1, 7, 16, 17, 63, 64, 65, 130};
    const SampleLayoutKernels best = BestSampleLayoutKernels();
    std::vector<SampleLayoutKernels> levels{SampleLayoutKernels::Sse2};
    if (best == SampleLayoutKernels::Ssse3) levels.push_back(SampleLayoutKernels::Ssse3);
    std::mt19937 random(7);
    for (ULONG sBits = 8; sBits <= 32; sBits += 8) {
        for (ULONG dBits = 8; dBits <= 32; dBits += 8) {
            for (const Channels ch : channelPairs) {
                if (ch.dst == ch.src && dBits == sBits) continue;  // the bounded copy
                const size_t srcFrame = ch.src * sBits / 8, dstFrame = ch.dst * dBits / 8;
                for (const size_t frames : frameCounts) {
                    for (int shape = 0; shape < 3; ++shape) {
                        // 0: exact source; 1: a partial trailing frame; 2: room for fewer frames.
                        ByteVec source(frames * srcFrame + (shape == 1 ? srcFrame - 1 : 0));
                        for (UCHAR& b : source) b = static_cast<UCHAR>(random());
                        const size_t room = shape == 2 ? (frames - frames / 3) * dstFrame + dstFrame / 2
                                                       : frames * dstFrame;
                        ByteVec want(room + kGuardBytes, kGuard);
                        ConvertSampleLayoutWith(SampleLayoutKernels::Scalar, want.data(), static_cast<ULONG>(room),
                                                source.data(), static_cast<ULONG>(source.size()), ch.dst, dBits,
                                                ch.src, sBits);
                        for (const SampleLayoutKernels level : levels) {
                            SCOPED_TRACE(::testing::Message()
                                         << "level " << static_cast<int>(level) << ": " << ch.src << "x" << sBits
                                         << " -> " << ch.dst << "x" << dBits << ", " << frames << " frames, shape "
                                         << shape);
                            ByteVec got(room + kGuardBytes, kGuard);
                            ConvertSampleLayoutWith(level, got.data(), static_cast<ULONG>(room), source.data(),
                                                    static_cast<ULONG>(source.size()), ch.dst, dBits, ch.src, sBits);
                            ASSERT_EQ(got, want);
                        }
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace ua::test
