// Work items: run at PASSIVE_LEVEL on a system worker, keep their device
// referenced while queued and running, may requeue or free themselves.
#include <gtest/gtest.h>

#include <thread>

#include "platform/km/io.h"
#include "platform/km/io_manager.h"
#include "tests/platform/io_test_driver.h"

namespace {

class WorkItemTest : public iotest::IoTest {
protected:
    // What a routine saw while it ran. The test thread reads it after settling the machine, so the
    // fields need no locking.
    struct Run {
        // PASSIVE_LEVEL is 0, so a zero default would hide a routine that did not run; 0xFF cannot
        // be mistaken for it.
        KIRQL irql = 0xFF;
        std::thread::id thread;
        PDEVICE_OBJECT device = nullptr;
        LONG_PTR references = 0;
        int count = 0;
    };

    // Static, because a work item takes a plain function pointer. The context must point to a Run
    // that stays alive until the routine has returned.
    static VOID recordRun(PDEVICE_OBJECT device, PVOID context) {
        auto* run = static_cast<Run*>(context);
        run->irql = KeGetCurrentIrql();
        run->thread = std::this_thread::get_id();
        run->device = device;
        run->references = platform::objectReferenceCount(device);
        ++run->count;
    }
};

TEST_F(WorkItemTest, RoutineRunsAtPassiveOnAWorkerWithTheDeviceHeld) {
    PDEVICE_OBJECT device = addDevice();
    LONG_PTR idle = platform::objectReferenceCount(device);
    PIO_WORKITEM item = IoAllocateWorkItem(device);
    ASSERT_NE(nullptr, item);
    Run run;
    // One item is reused for all three queues. Settling between rounds is required, since an item
    // that is still queued may not be queued again.
    for (WORK_QUEUE_TYPE queue : {DelayedWorkQueue, CriticalWorkQueue, HyperCriticalWorkQueue}) {
        IoQueueWorkItem(item, recordRun, queue, &run);
        machine().settle();
    }
    EXPECT_EQ(3, run.count);
    EXPECT_EQ(PASSIVE_LEVEL, run.irql);
    EXPECT_NE(std::this_thread::get_id(), run.thread);
    EXPECT_EQ(device, run.device);
    // The extra reference belongs to the queued or running routine and not to the allocation: the
    // count is back at idle below while the item is still allocated.
    EXPECT_EQ(idle + 1, run.references);
    EXPECT_EQ(idle, platform::objectReferenceCount(device));
    IoFreeWorkItem(item);
    EXPECT_EQ(0u, io().outstandingWorkItems());
}

TEST_F(WorkItemTest, QueueingFromDispatchLevelRunsAtPassive) {
    PIO_WORKITEM item = IoAllocateWorkItem(addDevice());
    Run run;
    {
        // The raised level ends with this block, so the machine is settled at the original level.
        // The worker must run at PASSIVE_LEVEL whatever level the item was queued from.
        platform::ScopedIrql dispatch(DISPATCH_LEVEL);
        IoQueueWorkItem(item, recordRun, DelayedWorkQueue, &run);
    }
    machine().settle();
    EXPECT_EQ(PASSIVE_LEVEL, run.irql);
    IoFreeWorkItem(item);
}

// The routine blocks on a gate until the device has been deleted, then reads from it. This works
// because the queued item holds a reference that delays the actual removal.
TEST_F(WorkItemTest, DeletedDeviceStaysUntilTheQueuedRoutineReturns) {
    struct Gate {
        KEVENT open;
        ULONG seen = 0;
    } gate;
    // A notification event stays set, so the order does not matter if the worker reaches its wait
    // after the gate has opened.
    KeInitializeEvent(&gate.open, NotificationEvent, FALSE);
    PDEVICE_OBJECT device = addDevice();
    PIO_WORKITEM item = IoAllocateWorkItem(device);
    IoQueueWorkItem(
        item,
        [](PDEVICE_OBJECT d, PVOID context) {
            auto* g = static_cast<Gate*>(context);
            KeWaitForSingleObject(&g->open, Executive, KernelMode, FALSE, nullptr);
            g->seen = d->DeviceType;  // the device is deleted by now and must still be readable
        },
        DelayedWorkQueue, &gate);
    // The delete must come before the gate opens; otherwise the routine could read the device
    // while it was still alive and prove nothing.
    IoDeleteDevice(device);
    KeSetEvent(&gate.open, IO_NO_INCREMENT, FALSE);
    machine().settle();
    EXPECT_EQ(FILE_DEVICE_UNKNOWN, gate.seen);
    IoFreeWorkItem(item);
}

// The first run sets runs to 1, which is below 3, and queues a second routine; that one raises it
// to 2 and frees the item. The total is therefore 2, and no item remains.
TEST_F(WorkItemTest, RoutineMayRequeueAndFinallyFreeItsItem) {
    struct Chain {
        PIO_WORKITEM item;
        int runs = 0;
    } chain;
    chain.item = IoAllocateWorkItem(addDevice());
    IoQueueWorkItem(
        chain.item,
        [](PDEVICE_OBJECT, PVOID context) {
            auto* c = static_cast<Chain*>(context);
            if (++c->runs < 3) {
                // Requeueing from inside the routine is legal, because an item stops counting as
                // queued before its routine is called.
                IoQueueWorkItem(c->item, [](PDEVICE_OBJECT, PVOID ctx) {
                    auto* again = static_cast<Chain*>(ctx);
                    ++again->runs;
                    // The item is gone after this, so neither this routine nor the worker that
                    // called it may touch it again.
                    IoFreeWorkItem(again->item);
                }, DelayedWorkQueue, c);
            }
        },
        DelayedWorkQueue, &chain);
    machine().settle();
    EXPECT_EQ(2, chain.runs);
    EXPECT_EQ(0u, io().outstandingWorkItems());
}

TEST_F(WorkItemTest, AllocationCanBeMadeToFail) {
    PDEVICE_OBJECT device = addDevice();
    // One failure is armed, so the first allocation returns null and the second succeeds.
    io().failNextWorkItemAllocations(1);
    EXPECT_EQ(nullptr, IoAllocateWorkItem(device));
    PIO_WORKITEM item = IoAllocateWorkItem(device);
    ASSERT_NE(nullptr, item);
    IoFreeWorkItem(item);
}

// One worker, held busy by a first item, so that a second stays queued.
class WorkItemDeathTest : public WorkItemTest {
protected:
    platform::MachineOptions machineOptions() override {
        platform::MachineOptions options;
        // With a second worker the item under test could be picked up at once and would no longer
        // be queued when the check is made.
        options.workerThreads = 1;
        return options;
    }

    // Blocks the only worker for good, since nothing sets never_. Call it inside a death test
    // statement, where the child process ends before anything waits for that worker.
    void occupyTheWorker() {
        KeInitializeEvent(&never_, NotificationEvent, FALSE);
        IoQueueWorkItem(
            IoAllocateWorkItem(addDevice()),
            [](PDEVICE_OBJECT, PVOID event) {
                KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
            },
            DelayedWorkQueue, &never_);
    }

private:
    KEVENT never_;
};

// The second queueing finds the item still waiting behind the blocked worker, which stops the
// machine.
TEST_F(WorkItemDeathTest, QueueingAQueuedItemStops) {
    EXPECT_DEATH(
        {
            occupyTheWorker();
            PIO_WORKITEM item = IoAllocateWorkItem(addDevice());
            IoQueueWorkItem(item, recordRun, DelayedWorkQueue, nullptr);
            IoQueueWorkItem(item, recordRun, DelayedWorkQueue, nullptr);
        },
        "WORK_ITEM_ALREADY_QUEUED");
}

// Freeing would leave the queue pointing at released memory, so the item must have been taken off
// the queue first.
TEST_F(WorkItemDeathTest, FreeingAQueuedItemStops) {
    EXPECT_DEATH(
        {
            occupyTheWorker();
            PIO_WORKITEM item = IoAllocateWorkItem(addDevice());
            IoQueueWorkItem(item, recordRun, DelayedWorkQueue, nullptr);
            IoFreeWorkItem(item);
        },
        "WORK_ITEM_FREED_WHILE_QUEUED");
}

// The level is checked after the routine returns, so the statement settles the machine to let the
// worker get that far.
TEST_F(WorkItemDeathTest, RoutineReturningAtDispatchLevelStops) {
    EXPECT_DEATH(
        {
            PIO_WORKITEM item = IoAllocateWorkItem(addDevice());
            IoQueueWorkItem(
                item,
                [](PDEVICE_OBJECT, PVOID) {
                    KIRQL old;
                    KeRaiseIrql(DISPATCH_LEVEL, &old);
                },
                DelayedWorkQueue, nullptr);
            machine().settle();
        },
        "WORK_ITEM_RETURNED_AT_BAD_IRQL");
}

// An item counts as leaked even if it was never queued, because every allocation needs its own
// free before shutdown.
TEST_F(WorkItemDeathTest, ItemLeftAllocatedAtShutdownStops) {
    EXPECT_DEATH(
        {
            IoAllocateWorkItem(addDevice());
            shutdownMachine();
        },
        "WORK_ITEM_LEAKED");
}

}  // namespace
