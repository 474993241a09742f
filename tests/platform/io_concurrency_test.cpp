// IRPs crossing threads: requests pended by a lower driver and completed from a
// system thread or a DPC while clients wait on them, cancellation racing
// completion, and work items queued from many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/km/ex.h"
#include "platform/km/io.h"
#include "platform/km/io_manager.h"
#include "tests/platform/io_test_driver.h"

namespace {

using iotest::complete;

// METHOD_BUFFERED gives input and output one shared system buffer, which lets drain double the
// value in place.
constexpr ULONG kDouble = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr int kClients = 4;
constexpr int kRequestsPerClient = 60;

// A lower driver that queues every request and leaves its completion to
// `drain`, run from a system thread or a DPC; the queue is cancel-safe.
class PendingQueue {
public:
    // The queue must stay at one address: its empty list head points at itself, and IRPs and the
    // DPC keep a pointer to the object.
    PendingQueue() {
        KeInitializeSpinLock(&lock_);
        InitializeListHead(&queue_);
    }

    // Returns STATUS_PENDING on both paths, even when the IRP is completed here, because it has
    // already been marked pending. The constant is returned without looking at the IRP, which
    // another thread may have finished once the lock is released.
    NTSTATUS enqueue(PIRP irp) {
        KIRQL irql;
        // Held from setting the cancel routine until the IRP is linked. A cancel that strikes in
        // between waits for this lock in cancelRoutine, so it finds an entry it can unlink.
        KeAcquireSpinLock(&lock_, &irql);
        IoMarkIrpPending(irp);
        irp->Tail.Overlay.DriverContext[0] = this;  // before the routine can run
        IoSetCancelRoutine(irp, cancelRoutine);
        // IoCancelIrp sets Cancel from another thread: read it as the atomic it is.
        if (__atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE) && IoSetCancelRoutine(irp, nullptr) != nullptr) {
            // Getting the routine back means that cancellation did not claim the IRP, so this
            // thread must complete it. The lock goes first, so that completion does not run under
            // it.
            KeReleaseSpinLock(&lock_, irql);
            complete(irp, STATUS_CANCELLED);
            return STATUS_PENDING;
        }
        // Also reached when Cancel is set but the routine has already been claimed. The entry must
        // still be linked, because cancelRoutine will unlink it and complete the IRP.
        InsertTailList(&queue_, &irp->Tail.Overlay.ListEntry);
        KeReleaseSpinLock(&lock_, irql);
        return STATUS_PENDING;
    }

    // Completes every queued request at DISPATCH_LEVEL, doubling its buffered input.
    void drain() {
        // Takes one IRP per pass and drops the lock before completing it, so requests that arrive
        // meanwhile are picked up by a later pass.
        for (;;) {
            KIRQL irql;
            KeAcquireSpinLock(&lock_, &irql);
            if (IsListEmpty(&queue_)) {
                KeReleaseSpinLock(&lock_, irql);
                return;
            }
            PIRP irp = CONTAINING_RECORD(RemoveHeadList(&queue_), IRP, Tail.Overlay.ListEntry);
            // Taking the routine back decides who completes the IRP. On null, the entry is already
            // off the queue but cancelRoutine will still call RemoveEntryList on it; linking the
            // entry to itself makes that second removal touch nothing else.
            if (IoSetCancelRoutine(irp, nullptr) == nullptr) {
                // Its cancel routine is about to run and completes it.
                InitializeListHead(&irp->Tail.Overlay.ListEntry);
                KeReleaseSpinLock(&lock_, irql);
                continue;
            }
            // Drops the lock but stays at DISPATCH_LEVEL, so completion routines run at that
            // level. The KeLowerIrql at the end of the pass undoes the raise made by
            // KeAcquireSpinLock.
            KeReleaseSpinLockFromDpcLevel(&lock_);
            ULONG_PTR information = 0;
            // Other requests, such as a create or a read, have no value to double and complete
            // with an information of 0.
            if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
                auto* value = static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer);
                *value *= 2;
                information = sizeof(ULONG);
            }
            complete(irp, STATUS_SUCCESS, information);
            KeLowerIrql(irql);
        }
    }

private:
    static VOID cancelRoutine(PDEVICE_OBJECT, PIRP irp) {
        // The cancel spin lock is released before the queue lock is taken, so this routine does
        // not hold both at once.
        IoReleaseCancelSpinLock(irp->CancelIrql);
        auto* self = static_cast<PendingQueue*>(irp->Tail.Overlay.DriverContext[0]);
        KIRQL irql;
        // Waiting here lets enqueue finish linking the entry, or drain finish linking it to
        // itself, before it is removed.
        KeAcquireSpinLock(&self->lock_, &irql);
        RemoveEntryList(&irp->Tail.Overlay.ListEntry);
        KeReleaseSpinLock(&self->lock_, irql);
        complete(irp, STATUS_CANCELLED);
    }

    KSPIN_LOCK lock_;
    LIST_ENTRY queue_;
};

// Puts a PendingQueue behind a lower device and drains it from either a system thread or a DPC. A
// test picks the DPC by setting useDpc before it sends anything; otherwise it brackets its
// requests with startCompleter and stopCompleter.
class IoConcurrencyTest : public iotest::IoTest {
protected:
    void SetUp() override {
        IoTest::SetUp();
        lower = addDevice([this](PDEVICE_OBJECT, PIRP irp) {
            NTSTATUS status = queue.enqueue(irp);
            // The drain is requested after the IRP is queued, so it cannot miss it. A DPC that is
            // already queued is not queued twice, which does no harm because one drain empties the
            // whole queue.
            if (useDpc) KeInsertQueueDpc(&dpc, nullptr, nullptr);
            else KeSetEvent(&work, IO_NO_INCREMENT, FALSE);
            return status;
        });
        // Each wait consumes the signal. Several sets before the completer wakes merge into one,
        // which is enough since drain runs until the queue is empty.
        KeInitializeEvent(&work, SynchronizationEvent, FALSE);
        KeInitializeDpc(
            &dpc, [](PKDPC, PVOID context, PVOID, PVOID) { static_cast<PendingQueue*>(context)->drain(); }, &queue);
    }

    // A system thread that drains the queue whenever it is told to.
    void startCompleter() {
        ASSERT_EQ(STATUS_SUCCESS, PsCreateSystemThread(
                                      &completer, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                      [](PVOID context) {
                                          auto* self = static_cast<IoConcurrencyTest*>(context);
                                          // A signal that arrives while drain is running stays set
                                          // until the next wait, so new work is not lost. After
                                          // stop is set, the thread may drain once more and then
                                          // leaves.
                                          while (!self->stop.load()) {
                                              KeWaitForSingleObject(&self->work, Executive, KernelMode, FALSE,
                                                                    nullptr);
                                              self->queue.drain();
                                          }
                                      },
                                      this));
    }

    void stopCompleter() {
        // The flag must be set before the event. In the other order the thread could use up the
        // signal, still read false, and wait forever.
        stop.store(true);
        KeSetEvent(&work, IO_NO_INCREMENT, FALSE);
        PVOID thread = nullptr;
        // Waiting needs the thread object, not its handle, so a reference is taken and then
        // dropped. The wait keeps the fixture alive until the thread has stopped using its queue
        // and event.
        ASSERT_EQ(STATUS_SUCCESS,
                  ObReferenceObjectByHandle(completer, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr));
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(thread);
        ZwClose(completer);
    }

    // Gives each thread its own copy of client and an index from 0 to 3. The joins before
    // returning are what allow a client to capture the test's locals by reference.
    template <typename Client>
    void runClients(Client client) {
        std::vector<std::thread> threads;
        for (int c = 0; c < kClients; ++c) threads.emplace_back(client, c);
        for (auto& t : threads) t.join();
    }

    PendingQueue queue;
    PDEVICE_OBJECT lower = nullptr;
    KEVENT work;
    KDPC dpc;
    bool useDpc = false;
    std::atomic<bool> stop{false};
    HANDLE completer = nullptr;
    // Client threads count mismatches here, and the test checks the sum once they have been
    // joined.
    std::atomic<int> failures{0};
};

TEST_F(IoConcurrencyTest, ControlRequestsCompletedFromASystemThreadWakeTheirWaiters) {
    PDEVICE_OBJECT top = addDevice(iotest::passDown, lower);
    startCompleter();
    runClients([&](int client) {
        for (int i = 0; i < kRequestsPerClient; ++i) {
            KEVENT event;
            KeInitializeEvent(&event, NotificationEvent, FALSE);
            IO_STATUS_BLOCK status{};
            // Values differ between all requests of a run, so an answer given to the wrong client
            // shows: client 3 at i = 7 sends 3007 and expects 6014.
            ULONG value = static_cast<ULONG>(client * 1000 + i);
            PIRP irp = IoBuildDeviceIoControlRequest(kDouble, top, &value, sizeof(value), &value, sizeof(value), FALSE,
                                                     &event, &status);
            // The event, status block and value live on this stack frame, so a pended request must
            // be waited for before the next round reuses them.
            if (IoCallDriver(top, irp) == STATUS_PENDING) {
                KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            }
            if (status.Status != STATUS_SUCCESS || status.Information != sizeof(ULONG) ||
                value != static_cast<ULONG>(client * 1000 + i) * 2) {
                failures.fetch_add(1);
            }
        }
    });
    // Called after the clients have finished, so no request is left waiting for a completer that
    // has gone.
    stopCompleter();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(0u, io().outstandingIrps());
}

TEST_F(IoConcurrencyTest, FileRequestsCompletedFromADpcThroughACompletionRoutine) {
    useDpc = true;
    // The upper driver watches completions at DISPATCH_LEVEL and propagates pending.
    std::atomic<int> seenAtDispatch{0};
    PDEVICE_OBJECT top = addDevice(
        [&](PDEVICE_OBJECT device, PIRP irp) {
            // Gives the lower driver the same function and parameters, while this driver's own
            // stack location stays intact.
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(
                irp,
                [](PDEVICE_OBJECT, PIRP irp, PVOID context) -> NTSTATUS {
                    if (KeGetCurrentIrql() == DISPATCH_LEVEL) static_cast<std::atomic<int>*>(context)->fetch_add(1);
                    // The dispatch routine passes on STATUS_PENDING from the lower driver, so this
                    // driver's stack location has to carry the pending mark too.
                    if (irp->PendingReturned) IoMarkIrpPending(irp);
                    return STATUS_CONTINUE_COMPLETION;
                },
                &seenAtDispatch, TRUE, TRUE, TRUE);
            return IoCallDriver(iotest::extensionOf(device)->lower, irp);
        },
        lower);
    HANDLE file = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, io().openFile(top, u"\\asio", FILE_ALL_ACCESS, &file));
    runClients([&](int client) {
        for (int i = 0; i < kRequestsPerClient; ++i) {
            ULONG value = static_cast<ULONG>(client * 1000 + i);
            ULONG_PTR information = 0;
            NTSTATUS status =
                io().deviceControl(file, kDouble, &value, sizeof(value), &value, sizeof(value), &information);
            if (status != STATUS_SUCCESS || information != sizeof(ULONG) ||
                value != static_cast<ULONG>(client * 1000 + i) * 2) {
                failures.fetch_add(1);
            }
        }
    });
    // The count below is 4 * 60 control requests plus one create, 241. It is taken before ZwClose,
    // whose cleanup and close would pass through the same routine and add to it.
    EXPECT_EQ(0, failures.load());
    // The create took the same road.
    EXPECT_EQ(kClients * kRequestsPerClient + 1, seenAtDispatch.load());
    ZwClose(file);
    machine().settle();
    EXPECT_EQ(0u, io().openFileObjects());
    EXPECT_EQ(0u, io().outstandingIrps());
}

TEST_F(IoConcurrencyTest, CancellationRacingCompletionEndsEachRequestOnce) {
    useDpc = true;
    HANDLE handle = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, io().openFile(lower, u"", FILE_ALL_ACCESS, &handle));
    PVOID object = nullptr;
    // This reference keeps the file object valid for the canceller and the clients; it is dropped
    // after both have ended.
    ASSERT_EQ(STATUS_SUCCESS, ObReferenceObjectByHandle(handle, 0, *IoFileObjectType, KernelMode, &object, nullptr));
    auto* file = static_cast<PFILE_OBJECT>(object);

    std::atomic<bool> done{false};
    // A null thread selects requests from whichever client sent them, so cancellation keeps
    // striking IRPs that the DPC is about to complete.
    std::thread canceller([&] {
        while (!done.load()) io().cancelFileRequests(file, nullptr);
    });
    std::atomic<int> cancelled{0}, succeeded{0};
    runClients([&](int) {
        for (int i = 0; i < kRequestsPerClient; ++i) {
            KEVENT event;
            KeInitializeEvent(&event, NotificationEvent, FALSE);
            IO_STATUS_BLOCK status{};
            UCHAR buffer[4];
            platform::FileRequest request;
            request.majorFunction = IRP_MJ_READ;
            request.output = buffer;
            request.outputLength = sizeof(buffer);
            request.ioStatus = &status;
            request.event = &event;
            // When pended, the status block is final only after the event is set, so the result is
            // sorted into cancelled or succeeded after the wait.
            if (io().sendFileRequest(file, request) == STATUS_PENDING) {
                KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            }
            (status.Status == STATUS_CANCELLED ? cancelled : succeeded).fetch_add(1);
            if (status.Status != STATUS_CANCELLED && status.Status != STATUS_SUCCESS) failures.fetch_add(1);
        }
    });
    // The canceller must be stopped before the file reference it uses is dropped.
    done.store(true);
    canceller.join();
    EXPECT_EQ(0, failures.load());
    // Either outcome is acceptable for a single request, but the two tallies must add up to 4 * 60
    // = 240.
    EXPECT_EQ(kClients * kRequestsPerClient, cancelled.load() + succeeded.load());
    ObDereferenceObject(file);
    ZwClose(handle);
    machine().settle();
    EXPECT_EQ(0u, io().outstandingIrps());
}

TEST_F(IoConcurrencyTest, WorkItemsQueuedFromManyThreadsRunOncePerQueuing) {
    PDEVICE_OBJECT device = addDevice();
    // Taken before the work items exist and compared at the end, so a device reference kept by an
    // item after it is freed would show.
    LONG_PTR idle = platform::objectReferenceCount(device);
    struct Slot {
        PIO_WORKITEM item;
        KEVENT ran;
        std::atomic<int> runs{0};
    };
    // Built at full size because a Slot holds an atomic and cannot be copied; the addresses also
    // have to stay fixed, since they serve as work item contexts.
    std::vector<Slot> slots(kClients);
    for (auto& slot : slots) {
        slot.item = IoAllocateWorkItem(device);
        KeInitializeEvent(&slot.ran, SynchronizationEvent, FALSE);
    }
    runClients([&](int client) {
        Slot& slot = slots[client];
        for (int i = 0; i < kRequestsPerClient; ++i) {
            {
                // Queued at DISPATCH_LEVEL on odd rounds, as a DPC would.
                platform::ScopedIrql level(i % 2 != 0 ? DISPATCH_LEVEL : PASSIVE_LEVEL);
                IoQueueWorkItem(
                    slot.item,
                    [](PDEVICE_OBJECT, PVOID context) {
                        auto* s = static_cast<Slot*>(context);
                        // Counted before the event is set, so the waiting client is not released
                        // until this run has been recorded.
                        s->runs.fetch_add(1);
                        KeSetEvent(&s->ran, IO_NO_INCREMENT, FALSE);
                    },
                    DelayedWorkQueue, &slot);
            }
            // The client waits before queuing the same item again, as an item must not be queued
            // while it is still waiting to run. The scope above has ended, so the wait happens
            // back at PASSIVE_LEVEL.
            KeWaitForSingleObject(&slot.ran, Executive, KernelMode, FALSE, nullptr);
        }
    });
    // The event is set inside the callback, so a worker may still be finishing with the item.
    // Settling comes before the items are freed.
    machine().settle();
    for (auto& slot : slots) {
        EXPECT_EQ(kRequestsPerClient, slot.runs.load());
        IoFreeWorkItem(slot.item);
    }
    EXPECT_EQ(idle, platform::objectReferenceCount(device));
}

}  // namespace
