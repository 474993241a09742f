// The device layer when requests complete on other threads: synchronous
// requests that the bus completes later from a DPC, and transfers submitted
// from two threads while their completions arrive on a third.
#include <atomic>
#include <thread>
#include <vector>

#include "tests/usbaudio/usbaudio_test_support.h"

namespace ua::test {
namespace {

// The completion hook passes the status through unchanged, so the callback sees what the transfer
// ended with. The other methods expose the base class's pools, to show that everything taken was
// given back.
class CountingDevice : public CUSBCL {
public:
    NTSTATUS OnTransferComplete(NTSTATUS status, PURB, USBTransferRecord*) override { return status; }
    size_t freeIrpCount() {
        KLOCK_QUEUE_HANDLE lock;
        // Completions on another thread put IRPs back into this list, so the walk holds the list's
        // lock. It ends when the links lead back to the head, which is not counted.
        KeAcquireInStackQueuedSpinLock(&irpLock, &lock);
        size_t n = 0;
        for (PLIST_ENTRY e = freeIrps.Flink; e != &freeIrps; e = e->Flink) ++n;
        KeReleaseInStackQueuedSpinLock(&lock);
        return n;
    }
    LONG recordsOut() const { return recordPool.Outstanding; }
    LONG urbsOut() const { return urbPool.Outstanding; }
};

struct Counters {
    std::atomic<int> completed{0};
    std::atomic<int> failedWithBytes{0};
};

// The failure is counted before the completion. A thread that has seen the full number of
// completions can therefore rely on `failedWithBytes` being final.
VOID CountCompletion(NTSTATUS status, ULONG bytes, ULONG, PVOID context, ULONG) {
    auto* c = static_cast<Counters*>(context);
    if (!NT_SUCCESS(status) && bytes != 0) c->failedWithBytes.fetch_add(1);
    c->completed.fetch_add(1);
}

using UsbDeviceConcurrencyTest = UsbAudioTest;

// Each round plugs a new unit and starts a new function, once with requests answered at once and
// once with them pended. Comparing the setups in order shows that waiting neither drops, repeats
// nor reorders a request.
TEST_F(UsbDeviceConcurrencyTest, PendedSynchronousRequestsGiveTheSameStart) {
    std::vector<std::vector<WireRecord>> logs;
    for (bool pend : {false, true}) {
        UnitDescription u = platform::usb::builtInUnit();
        u.behaviour.pendSynchronousRequests = pend;
        const ULONG port = plug(std::move(u));
        CUSBAudioCL& f = make();
        ASSERT_EQ(start(f, port), STATUS_SUCCESS) << pend;
        EXPECT_EQ(f.streamingInterfaceCount, 2u);
        EXPECT_EQ(f.interfaceCount, 3);
        logs.push_back(setups(port));
    }
    ASSERT_EQ(logs[0].size(), logs[1].size());
    for (size_t i = 0; i < logs[0].size(); ++i) EXPECT_EQ(logs[0][i].setup, logs[1][i].setup);
}

TEST_F(UsbDeviceConcurrencyTest, TransfersFromTwoThreadsAllCompleteOnceAndReturnTheirPools) {
    const ULONG port = plug(platform::usb::builtInUnit());
    CountingDevice& d = make<CountingDevice>();
    ASSERT_EQ(d.Init(pdo(port), 16), STATUS_SUCCESS);
    ULONG count = 0;
    PUSBD_INTERFACE_LIST_ENTRY list = d.CreateInterfaceList(&count);
    ASSERT_EQ(d.ConfigurationRequest(list, count), STATUS_SUCCESS);
    ExFreePool(list);
    ASSERT_EQ(d.SelectAlternate(1, 1), STATUS_SUCCESS);
    ASSERT_EQ(d.SelectAlternate(2, 1), STATUS_SUCCESS);
    PUSBD_PIPE_INFORMATION render = d.FindPipe(0x01);
    PUSBD_PIPE_INFORMATION capture = d.FindPipe(0x82);
    ASSERT_NE(render, nullptr);
    ASSERT_NE(capture, nullptr);

    constexpr int kPerThread = 200;
    Counters counters;
    std::atomic<int> submitted{0};
    // The bus reads and writes the buffers at the transfers' frames, after the
    // threads are done submitting.
    std::vector<UCHAR> outBuffer(8 * 24);
    // Each IN transfer gets a slice of its own, 8 packets of 184 bytes or 1472 bytes, so transfer
    // 2 starts at 2944. The OUT transfers can share one buffer because the bus only reads it.
    std::vector<UCHAR> inBuffer(8 * 184 * kPerThread);
    auto submitter = [&](PUSBD_PIPE_INFORMATION pipe, ULONG flags) {
        const bool in = (flags & USBD_TRANSFER_DIRECTION_IN) != 0;
        for (int i = 0; i < kPerThread; ++i) {
            UCHAR* buffer = in ? inBuffer.data() + i * 8 * 184 : outBuffer.data();
            const NTSTATUS status =
                d.SubmitTransfer(pipe, buffer, in ? 8 * 184 : 8 * 24, flags, CountCompletion, &counters, 0);
            EXPECT_EQ(status, STATUS_SUCCESS);
            submitted.fetch_add(1);
        }
    };
    std::thread out(submitter, render, USBD_START_ISO_TRANSFER_ASAP);
    std::thread in(submitter, capture, USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP);
    // The clock moves while the threads submit; every transfer spans one frame.
    for (int step = 0; step < 20000 && counters.completed.load() < 2 * kPerThread; ++step) {
        machine().clock().advanceMs(1);
    }
    // The first loop may use up its steps before the threads have submitted everything. Only after
    // both joins is the number of transfers fixed, and the second loop then drains what is left.
    // Both loops are bounded, so a lost completion fails the test rather than hanging it.
    out.join();
    in.join();
    for (int step = 0; step < 1000 && counters.completed.load() < 2 * kPerThread; ++step) {
        machine().clock().advanceMs(1);
    }
    machine().settle();
    EXPECT_EQ(submitted.load(), 2 * kPerThread);
    // Fewer than 400 would mean a lost completion, more would mean one delivered twice.
    EXPECT_EQ(counters.completed.load(), 2 * kPerThread);
    // A transfer the racing clock has left behind fails as late, with nothing in it.
    EXPECT_EQ(counters.failedWithBytes.load(), 0);
    EXPECT_EQ(d.recordsOut(), 0);
    EXPECT_EQ(d.urbsOut(), 0);
    // The count can exceed the 16 IRPs asked for at Init, because the pool grows when more
    // transfers are in flight than it holds.
    EXPECT_GE(d.freeIrpCount(), 16u);
}

}  // namespace
}  // namespace ua::test
