// Feedback packets into one 16.16 value: both formats, empty and failed
// packets, packets that lie outside the buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "kernel/usbaudio/feedback_parsing.h"

namespace {

// Offsets are not stored here because run() derives them. The status defaults to success, so a
// test row names one only for a failed transfer.
struct Packet {
    std::vector<UCHAR> bytes;
    USBD_STATUS status = USBD_STATUS_SUCCESS;
};

// lastBefore goes in as the sample known from earlier reads; value and lastAfter are the expected
// average and the sample to carry forward.
struct AverageCase {
    const char* name;
    std::vector<Packet> packets;
    ULONG lastBefore;
    ULONG value;
    ULONG lastAfter;
};

// Lays the packets end to end with no gaps, so a 3-byte packet followed by a 4-byte one gets
// offsets 0 and 3.
FeedbackAverage run(const std::vector<Packet>& packets, ULONG last) {
    std::vector<UCHAR> buffer;
    std::vector<USBD_ISO_PACKET_DESCRIPTOR> table;
    for (const Packet& p : packets) {
        // The descriptor must be added before the bytes, while buffer.size() is still this
        // packet's start.
        table.push_back({static_cast<ULONG>(buffer.size()), static_cast<ULONG>(p.bytes.size()), p.status});
        buffer.insert(buffer.end(), p.bytes.begin(), p.bytes.end());
    }
    return AverageFeedbackPackets(buffer.data(), static_cast<ULONG>(buffer.size()), table.data(),
                                  static_cast<ULONG>(table.size()), last);
}

class FeedbackAverageTable : public ::testing::TestWithParam<AverageCase> {};

TEST_P(FeedbackAverageTable, ValueAndLastSample) {
    const AverageCase& c = GetParam();
    const FeedbackAverage a = run(c.packets, c.lastBefore);
    EXPECT_EQ(a.value, c.value);
    EXPECT_EQ(a.lastSample, c.lastAfter);
}

// Little-endian 0x0B0666 in 10.14 is about 44.1; shifted left by 2 it becomes the 0x002C1998
// expected below.
const Packet k1014{{0x66, 0x06, 0x0B}};             // 44.1 per frame
const Packet k1616{{0x00, 0x80, 0x05, 0x00}};       // 5.5 per microframe
const Packet kEmpty{{}};
// The bytes would decode to a plausible 0x60000, so counting this packet would show: failedSkipped
// would average to 0x5C000 instead of 0x58000.
const Packet kFailed{{0x00, 0x00, 0x06, 0x00}, USBD_STATUS_ISO_TD_ERROR};

INSTANTIATE_TEST_SUITE_P(
    Packets, FeedbackAverageTable,
    ::testing::Values(
        AverageCase{"tenFourteen", {k1014}, 0, 0x002C1998, 0x002C1998},
        AverageCase{"sixteenSixteen", {k1616, k1616}, 0, 0x58000, 0x58000},
        AverageCase{"averaged", {k1616, {{0x00, 0x80, 0x06, 0x00}}}, 0, 0x60000, 0x68000},
        AverageCase{"emptyRepeatsPrevious", {k1616, kEmpty, kEmpty}, 0, 0x58000, 0x58000},
        AverageCase{"allEmptyGivesLast", {kEmpty, kEmpty}, 0x60000, 0x60000, 0x60000},
        // Nothing known yet: leading empties are not counted as zeros.
        AverageCase{"leadingEmptyWithoutValue", {kEmpty, kEmpty, k1616, k1616}, 0, 0x58000, 0x58000},
        AverageCase{"allFailed", {kFailed, kFailed}, 0x60000, 0, 0x60000},
        AverageCase{"failedSkipped", {kFailed, k1616}, 0, 0x58000, 0x58000},
        AverageCase{"oddLengthsSkipped", {{{1}}, {{1, 2}}, {{1, 2, 3, 4, 5}}, k1616}, 0, 0x58000, 0x58000},
        // Device values near the top would wrap a 32-bit sum.
        AverageCase{"noWrap", {{{0, 0, 0, 0xF0}}, {{0, 0, 0, 0xF0}}}, 0, 0xF0000000, 0xF0000000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FeedbackAverage, PacketOutsideTheBufferIsNotRead) {
    std::vector<UCHAR> buffer = {0x00, 0x80, 0x05, 0x00};
    // The second packet starts inside the buffer but ends at byte 6 of 4, so checking the offset
    // alone would not reject it.
    USBD_ISO_PACKET_DESCRIPTOR table[2] = {{0, 4, USBD_STATUS_SUCCESS}, {2, 4, USBD_STATUS_SUCCESS}};
    const FeedbackAverage a = AverageFeedbackPackets(buffer.data(), 4, table, 2, 0);
    EXPECT_EQ(a.counted, 1u);
    EXPECT_EQ(a.value, 0x58000u);
}

// The averaging as first written, one packet at a time: the reference the
// parser's results must equal.
FeedbackAverage referenceAverage(const UCHAR* buffer, ULONG bufferLength, const USBD_ISO_PACKET_DESCRIPTOR* packets,
                                 ULONG count, ULONG lastSample) {
    // Two samples of 0xF0000000 sum to 0x1E0000000, which needs more than 32 bits.
    ULONG64 sum = 0;
    ULONG counted = 0;
    // previous follows every counted value, zero included, while last keeps the newest nonzero
    // one. For 0x58000, a zero sample and an empty packet, the empty one is skipped, the average
    // is 0x2C000 and last stays 0x58000.
    ULONG previous = lastSample;
    ULONG last = lastSample;
    for (ULONG i = 0; i < count; ++i) {
        const USBD_ISO_PACKET_DESCRIPTOR& p = packets[i];
        if (USBD_ERROR(p.Status)) continue;
        ULONG value = 0;
        // Emptiness is tested before the bounds, so an empty packet repeats the previous value
        // whatever its offset, even with a null buffer.
        if (p.Length == 0) {
            if (previous == 0) continue;
            value = previous;
        } else if (buffer == nullptr || p.Offset > bufferLength || p.Length > bufferLength - p.Offset ||
                   (p.Length != 3 && p.Length != 4)) {
            // The range test subtracts the offset from the buffer length instead of adding offset
            // and length, since 0xFFFFFFFE + 4 would wrap to 2 and pass.
            continue;
        } else {
            const UCHAR* d = buffer + p.Offset;
            value = static_cast<ULONG>(d[0]) | static_cast<ULONG>(d[1]) << 8 | static_cast<ULONG>(d[2]) << 16;
            value = p.Length == 3 ? value << 2 : value | static_cast<ULONG>(d[3]) << 24;
        }
        sum += value;
        ++counted;
        previous = value;
        if (value != 0) last = value;
    }
    // With nothing counted the average is 0, which also avoids the division, but last still
    // carries the incoming sample.
    return {counted == 0 ? 0 : static_cast<ULONG>(sum / counted), counted, last};
}

// Reads of every make: both formats, zero and near-top values, empty, failed
// and odd-length packets, packets past the buffer's end or overlapping it,
// offsets near 2^32, no buffer at all, and reads of 0 to 64 packets.
TEST(FeedbackAverage, EqualsTheReferenceOverMixedReads) {
    // The fixed seed makes every run produce the same reads, so a reported read number can be
    // reproduced.
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<ULONG>(seed >> 33);
    };
    for (int read = 0; read < 4000; ++read) {
        const ULONG count = next() % 65;
        std::vector<UCHAR> buffer(next() % 300);
        for (UCHAR& b : buffer) b = static_cast<UCHAR>(next());
        // Some reads carry values near the top, where a 32-bit sum wraps.
        if (read % 5 == 0) {
            for (size_t i = 3; i < buffer.size(); i += 4) buffer[i] = static_cast<UCHAR>(0xF0 | next());
        }
        std::vector<USBD_ISO_PACKET_DESCRIPTOR> table(count);
        ULONG at = 0;
        const ULONG kind = read % 3;  // 0: 4-byte packets, 1: 3-byte, 2: mixed
        for (USBD_ISO_PACKET_DESCRIPTOR& p : table) {
            // One roll picks at most one oddity per packet: below 8 empty, 8 to 10 a length of 0
            // to 8, 11 to 14 a displaced offset, 15 to 19 a failure, 20 to 23 zeroed bytes.
            const ULONG r = next() % 100;
            ULONG length = kind == 0 ? 4 : kind == 1 ? 3 : 3 + next() % 2;
            if (r < 8) length = 0;
            else if (r < 11) length = next() % 9;
            p.Offset = at;
            if (r >= 11 && r < 13) p.Offset = 0xFFFFFFFFu - next() % 8;
            else if (r >= 13 && r < 15) p.Offset = static_cast<ULONG>(buffer.size()) - next() % 4;
            p.Length = length;
            p.Status = r >= 15 && r < 20 ? USBD_STATUS_ISO_TD_ERROR : USBD_STATUS_SUCCESS;
            // Start and count are both clamped because at may already lie past the buffer's end,
            // where nothing is filled.
            if (r >= 20 && r < 24) std::fill_n(buffer.begin() + (at < buffer.size() ? at : buffer.size()),
                                               std::min<size_t>(4, buffer.size() - std::min<size_t>(at, buffer.size())),
                                               UCHAR{0});
            // Advances from the regular position even when Offset was displaced, so later packets
            // keep their layout.
            at += length;
        }
        const ULONG last = read % 4 == 0 ? 0 : next();
        // The length passed stays that of the real buffer, so the null pointer itself must be
        // noticed.
        const UCHAR* data = read % 50 == 7 ? nullptr : buffer.data();
        const FeedbackAverage want =
            referenceAverage(data, static_cast<ULONG>(buffer.size()), table.data(), count, last);
        const FeedbackAverage got =
            AverageFeedbackPackets(data, static_cast<ULONG>(buffer.size()), table.data(), count, last);
        ASSERT_EQ(got.value, want.value) << "read " << read;
        ASSERT_EQ(got.counted, want.counted) << "read " << read;
        ASSERT_EQ(got.lastSample, want.lastSample) << "read " << read;
    }
}

}  // namespace
