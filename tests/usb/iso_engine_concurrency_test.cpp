// The isochronous engine on the real-time drive: render, feedback and capture
// streams resubmit from their completion routines on the DPC threads while the
// test thread submits its own capture reads and reads the unit's recording.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/km/clock.h"
#include "platform/usb/unit_catalogue.h"
#include "tests/usb/iso_harness.h"

namespace {

using namespace platform::usb;
using namespace ua::test;

UCHAR patternByte(ULONG64 k) { return static_cast<UCHAR>(k * 131 + (k >> 9)); }

class IsoRealTimeTest : public UsbTest {
protected:
    platform::MachineOptions machineOptions() override {
        platform::MachineOptions o;
        o.clock = platform::ClockDrive::RealTime;
        o.processors = 4;
        return o;
    }
};

// Waits (in host time: the clock runs by itself) until every stream is idle.
// A transfer's packets that failed were all late: on the real-time drive a DPC
// thread may resubmit after the pipe's tracked frame has passed.
bool onlyLate(const _URB_ISOCH_TRANSFER& t) {
    for (ULONG i = 0; i < t.NumberOfPackets; ++i) {
        const USBD_STATUS s = (&t.IsoPacket[0])[i].Status;
        if (!USBD_SUCCESS(s) && s != USBD_STATUS_ISO_NOT_ACCESSED_LATE) return false;
    }
    return true;
}

bool waitIdle(std::initializer_list<IsoStream*> streams) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (IsoStream* s : streams) s->stop();
    while (!std::all_of(streams.begin(), streams.end(), [](IsoStream* s) { return s->idle(); })) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST_F(IsoRealTimeTest, StreamsCompleteOnDpcThreadsWhileTheTestSubmits) {
    UnitDescription d = builtInUnit();
    d.behaviour.driftPpm = 300;
    const ULONG port = hc().plug(d);
    PDEVICE_OBJECT pdo = hc().pdo(port);
    Bytes configuration = readConfiguration(pdo);
    Configured c;
    configure(pdo, configuration, &c);
    ASSERT_EQ(c.status, STATUS_SUCCESS);
    std::vector<UCHAR> render = selectInterfaceUrb(c.handle, 1, 1, 2);
    std::vector<UCHAR> capture = selectInterfaceUrb(c.handle, 2, 1, 1);
    ASSERT_EQ(submitUrb(pdo, reinterpret_cast<PURB>(render.data())), STATUS_SUCCESS);
    ASSERT_EQ(submitUrb(pdo, reinterpret_cast<PURB>(capture.data())), STATUS_SUCCESS);
    const USBD_PIPE_INFORMATION* renderPipes = &reinterpret_cast<PURB>(render.data())->UrbSelectInterface.Interface.Pipes[0];
    const USBD_PIPE_INFORMATION& capturePipe = reinterpret_cast<PURB>(capture.data())->UrbSelectInterface.Interface.Pipes[0];

    std::atomic<ULONG> feedbackValue{static_cast<ULONG>((44100ull << 16) / 8000)};
    std::mutex layoutMutex;
    ULONG acc = 0;
    ULONG64 laid = 0;
    Bytes sent;  // the packets that went out, in order
    sent.reserve(4 << 20);
    std::atomic<int> wrongEnds{0};
    IsoStream feedback(
        pdo, renderPipes[1].PipeHandle, true, 1, 4, 4, [](_URB_ISOCH_TRANSFER& t, UCHAR*) { layoutSlots(t, 4); },
        [&](_URB_ISOCH_TRANSFER& t, NTSTATUS status) {
            if (!onlyLate(t)) wrongEnds.fetch_add(1);
            if (NT_SUCCESS(status) && t.IsoPacket[0].Length == 4) {
                const auto* b = static_cast<UCHAR*>(t.TransferBuffer);
                feedbackValue.store(b[0] | b[1] << 8 | b[2] << 16 | static_cast<ULONG>(b[3]) << 24);
            }
        });
    IsoStream renderStream(
        pdo, renderPipes[0].PipeHandle, false, 8, 8 * renderPipes[0].MaximumPacketSize, 6,
        [&](_URB_ISOCH_TRANSFER& t, UCHAR* buffer) {
            // The test thread's start and the completions' refills both lay out.
            std::lock_guard<std::mutex> hold(layoutMutex);
            ULONG sizes[8];
            for (ULONG i = 0; i < 8; ++i) {
                acc += feedbackValue.load();
                sizes[i] = (acc >> 16) * 4;
                acc &= 0xFFFF;
            }
            layoutPackets(t, sizes);
            for (ULONG b = 0; b < t.TransferBufferLength; ++b) buffer[b] = patternByte(laid++);
        },
        [&](_URB_ISOCH_TRANSFER& t, NTSTATUS) {
            // Completions of one pipe come in submission order here.
            if (!onlyLate(t)) wrongEnds.fetch_add(1);
            const auto* buffer = static_cast<const UCHAR*>(t.TransferBuffer);
            for (ULONG i = 0; i < 8; ++i) {
                if (!USBD_SUCCESS(t.IsoPacket[i].Status)) continue;
                // An OUT packet keeps the length laid out (TransferBufferLength is now the bytes moved).
                sent.insert(sent.end(), buffer + t.IsoPacket[i].Offset,
                            buffer + t.IsoPacket[i].Offset + t.IsoPacket[i].Length);
            }
        });
    feedback.start();
    renderStream.start();

    // The test thread's own capture reads, one at a time, each waited for: a
    // reset before each lets it start afresh instead of at a passed frame.
    const ULONG room = capturePipe.MaximumPacketSize;
    std::vector<UCHAR> memory(GET_ISO_URB_SIZE(8), 0);
    Bytes buffer(8 * room);
    CounterScan scan;
    const SampleFormat format{2, 2, 16};
    int failed = 0;
    ULONG64 lastTotal = 0;
    for (int i = 0; i < 150; ++i) {
        URB reset{};
        reset.UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
        reset.UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
        reset.UrbPipeRequest.PipeHandle = capturePipe.PipeHandle;
        if (submitUrb(pdo, &reset) != STATUS_SUCCESS) ++failed;
        std::fill(memory.begin(), memory.end(), 0);
        auto& t = reinterpret_cast<PURB>(memory.data())->UrbIsochronousTransfer;
        t.Hdr.Length = static_cast<USHORT>(GET_ISO_URB_SIZE(8));
        t.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        t.PipeHandle = capturePipe.PipeHandle;
        t.TransferFlags = USBD_START_ISO_TRANSFER_ASAP | USBD_TRANSFER_DIRECTION_IN;
        t.TransferBuffer = buffer.data();
        t.NumberOfPackets = 8;
        layoutSlots(t, room);
        if (submitUrb(pdo, reinterpret_cast<PURB>(memory.data())) != STATUS_SUCCESS) ++failed;
        for (ULONG p = 0; p < 8; ++p) scan.scan(buffer.data() + t.IsoPacket[p].Offset, t.IsoPacket[p].Length, format);
        const Recording r = hc().unit(port).iso().recording(0x01);
        EXPECT_GE(r.totalBytes, lastTotal);  // what was played stays played
        lastTotal = r.totalBytes;
    }
    ASSERT_TRUE(waitIdle({&renderStream, &feedback}));

    EXPECT_EQ(failed, 0);
    EXPECT_GT(scan.frames, 0u);
    EXPECT_EQ(scan.corrupt, 0u);  // a late read may skip frames, never garble them
    EXPECT_EQ(wrongEnds.load(), 0);
    EXPECT_TRUE(renderStream.completedAtDispatch() && feedback.completedAtDispatch());
    // Whatever the lateness of the DPCs, the unit played bytes in the order sent,
    // none lost or repeated (an underrun only pauses it).
    const Recording r = hc().unit(port).iso().recording(0x01);
    EXPECT_TRUE(r.overruns.empty());
    ASSERT_LE(r.bytes.size(), sent.size());
    EXPECT_GT(r.bytes.size(), 0u);
    EXPECT_TRUE(std::equal(r.bytes.begin(), r.bytes.end(), sent.begin()));
    EXPECT_EQ(hc().pendingRequests(port), 0u);
}

}  // namespace
