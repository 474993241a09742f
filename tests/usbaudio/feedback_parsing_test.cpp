// Feedback packets into one 16.16 value: both formats, empty and failed
// packets, packets that lie outside the buffer.
#include <gtest/gtest.h>

#include <vector>

#include "kernel/usbaudio/feedback_parsing.h"

namespace {

// The tests lay packets end to end in one byte buffer with a descriptor for each, pass both to
// AverageFeedbackPackets and check the result. The table-driven cases go through run, while the
// last test builds its own descriptors because run can only produce ranges that fit the buffer.
struct Packet {
    std::vector<UCHAR> bytes;
    USBD_STATUS status = USBD_STATUS_SUCCESS;
};

struct AverageCase {
    const char* name;
    std::vector<Packet> packets;
    // The last sample is carried in and out separately from the average. In "averaged", 0x58000
    // and 0x68000 give the value 0x60000, but the last sample becomes 0x68000.
    ULONG lastBefore;
    ULONG value;
    ULONG lastAfter;
};

FeedbackAverage run(const std::vector<Packet>& packets, ULONG last) {
    std::vector<UCHAR> buffer;
    std::vector<USBD_ISO_PACKET_DESCRIPTOR> table;
    for (const Packet& p : packets) {
        // The offset is the buffer size before this packet's bytes are appended, so the descriptor
        // must be pushed first. An empty packet gets length 0 and shares its offset with the next
        // one.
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

// Three little-endian bytes read as 0x0B0666 in 10.14; shifting left by 2 gives 0x2C1998 in 16.16.
const Packet k1014{{0x66, 0x06, 0x0B}};             // 44.1 per frame
const Packet k1616{{0x00, 0x80, 0x05, 0x00}};       // 5.5 per microframe
const Packet kEmpty{{}};
// The bytes hold a plausible 6.0, so reading them by mistake would show: averaged with k1616 they
// would give 0x5C000 instead of 0x58000.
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
    // The second descriptor starts at byte 2 and claims 4 bytes, ending at 6 in a buffer of 4. It
    // must be left out of both the count and the average.
    USBD_ISO_PACKET_DESCRIPTOR table[2] = {{0, 4, USBD_STATUS_SUCCESS}, {2, 4, USBD_STATUS_SUCCESS}};
    const FeedbackAverage a = AverageFeedbackPackets(buffer.data(), 4, table, 2, 0);
    EXPECT_EQ(a.counted, 1u);
    EXPECT_EQ(a.value, 0x58000u);
}

}  // namespace
