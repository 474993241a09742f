// DPCs with threaded DPCs off: nothing runs until the test calls
// runPendingDpcs, so queue order and state are observable exactly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/km/clock.h"
#include "platform/km/kernel_core.h"
#include "platform/km/ke.h"
#include "platform/km/thread_state.h"
#include "platform/machine.h"
#include "tests/platform/ke_test_util.h"
#include "tests/support/machine_fixture.h"

namespace {

struct DpcRun {
    std::string name;
    ULONG processor;
    KIRQL irql;
    PVOID argument1;
};

// Context of one DPC. It points at the fixture's shared list, so the order of runs across several
// DPCs can be read from a single vector.
struct Recorder {
    std::vector<DpcRun>* runs;
    std::string name;
};

VOID recordRun(PKDPC, PVOID context, PVOID argument1, PVOID) {
    auto* recorder = static_cast<Recorder*>(context);
    recorder->runs->push_back({recorder->name, KeGetCurrentProcessorNumber(), KeGetCurrentIrql(), argument1});
}

// Two processors with threaded DPCs off. The list of runs needs no lock, as DPCs run just when the
// test asks for them, and the test reads the list afterwards.
class ManualDpcTest : public ua::test::MachineTest {
protected:
    platform::MachineOptions machineOptions() override {
        platform::MachineOptions options;
        options.threadedDpcs = false;
        options.processors = 2;
        return options;
    }
    platform::KernelCore& kernel() { return machine().kernel(); }

    // A DPC that records its runs under `name`.
    PKDPC make(const std::string& name) {
        // Held through unique_ptr so that the addresses stay fixed when the vectors grow: the KDPC
        // keeps the recorder's address as its context, and callers keep the KDPC's address.
        recorders_.push_back(std::make_unique<Recorder>(Recorder{&runs, name}));
        dpcs_.push_back(std::make_unique<KDPC>());
        KeInitializeDpc(dpcs_.back().get(), recordRun, recorders_.back().get());
        return dpcs_.back().get();
    }
    std::vector<std::string> names() const {
        std::vector<std::string> result;
        for (const DpcRun& r : runs) result.push_back(r.name);
        return result;
    }

    std::vector<DpcRun> runs;

private:
    std::vector<std::unique_ptr<Recorder>> recorders_;
    std::vector<std::unique_ptr<KDPC>> dpcs_;
};

TEST_F(ManualDpcTest, QueuedDpcRunsOnceAtDispatchLevelWithItsArguments) {
    PKDPC dpc = make("a");
    // Left uninitialised because just its address serves, as a recognisable argument value.
    int marker;
    EXPECT_TRUE(KeInsertQueueDpc(dpc, &marker, nullptr));
    EXPECT_FALSE(KeInsertQueueDpc(dpc, nullptr, nullptr));  // already queued: arguments unchanged
    EXPECT_TRUE(runs.empty());
    kernel().runPendingDpcs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].irql, DISPATCH_LEVEL);
    EXPECT_EQ(runs[0].argument1, &marker);
    // Running the DPCs at DISPATCH_LEVEL must leave the calling thread at the level it had before.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_TRUE(KeInsertQueueDpc(dpc, nullptr, nullptr));  // dequeued, so it queues again
    kernel().runPendingDpcs();
    EXPECT_EQ(runs.size(), 2u);
}

TEST_F(ManualDpcTest, RemoveTakesAQueuedDpcOffItsQueue) {
    PKDPC dpc = make("a");
    // Removing a DPC that is not queued changes nothing and returns FALSE; below, once it is
    // queued, the same call returns TRUE.
    EXPECT_FALSE(KeRemoveQueueDpc(dpc));
    KeInsertQueueDpc(dpc, nullptr, nullptr);
    EXPECT_TRUE(KeRemoveQueueDpc(dpc));
    kernel().runPendingDpcs();
    EXPECT_TRUE(runs.empty());
}

TEST_F(ManualDpcTest, HighImportanceGoesToTheFrontOfItsProcessorsQueue) {
    PKDPC a = make("a"), b = make("b"), c = make("c");
    // All three share processor 0's queue, since importance orders DPCs within one queue and says
    // nothing about order between processors.
    for (PKDPC d : {a, b, c}) KeSetTargetProcessorDpc(d, 0);
    KeSetImportanceDpc(c, HighImportance);
    KeInsertQueueDpc(a, nullptr, nullptr);
    KeInsertQueueDpc(b, nullptr, nullptr);
    KeInsertQueueDpc(c, nullptr, nullptr);
    kernel().runPendingDpcs();
    // c was queued last but goes ahead of both, while a and b keep the order in which they were
    // inserted.
    EXPECT_EQ(names(), (std::vector<std::string>{"c", "a", "b"}));
}

TEST_F(ManualDpcTest, DpcRunsOnItsTargetOrOnTheQueuingProcessor) {
    ULONG mine = KeGetCurrentProcessorNumber();
    EXPECT_EQ(KeGetCurrentProcessorNumber(), mine);  // a thread keeps its processor
    PKDPC targeted = make("targeted");
    PKDPC local = make("local");
    // With processors 0 and 1, 1 - mine is the other one: 0 gives 1 and 1 gives 0.
    KeSetTargetProcessorDpc(targeted, static_cast<CCHAR>(1 - mine));
    KeInsertQueueDpc(targeted, nullptr, nullptr);
    KeInsertQueueDpc(local, nullptr, nullptr);
    kernel().runPendingDpcs();
    ASSERT_EQ(runs.size(), 2u);
    // Matched by name, not by position, because the two DPCs sit in different queues and the test
    // assumes no order between them.
    for (const DpcRun& run : runs) EXPECT_EQ(run.processor, run.name == "local" ? mine : 1 - mine) << run.name;
    // The call ran a DPC for the other processor too, yet the test thread must still report its
    // own.
    EXPECT_EQ(KeGetCurrentProcessorNumber(), mine);

    KAFFINITY active = 0;
    EXPECT_EQ(KeQueryActiveProcessorCount(&active), 2u);
    // One bit per active processor: bits 0 and 1 set give 3.
    EXPECT_EQ(active, KAFFINITY{3});
    // Valid targets here are 0 and 1, so 2 is the first one out of range.
    EXPECT_DEATH(KeSetTargetProcessorDpc(local, 2), "INVALID_PROCESSOR_NUMBER");
}

struct Requeue {
    KDPC dpc;
    int runs = 0;
};

VOID requeueOnce(PKDPC dpc, PVOID context, PVOID, PVOID) {
    auto* self = static_cast<Requeue*>(context);
    // The count is raised before the check, so just the first run queues the DPC again; without
    // that limit the drain would find new work after each run.
    if (++self->runs == 1) {
        EXPECT_TRUE(KeInsertQueueDpc(dpc, nullptr, nullptr));
    }
}

TEST_F(ManualDpcTest, ADpcMayQueueItselfAgainWhileRunning) {
    Requeue requeue;
    KeInitializeDpc(&requeue.dpc, requeueOnce, &requeue);
    KeInsertQueueDpc(&requeue.dpc, nullptr, nullptr);
    // A single call also picks up the DPC queued during the drain, which gives two runs.
    kernel().runPendingDpcs();
    EXPECT_EQ(requeue.runs, 2);
}

TEST_F(ManualDpcTest, FlushRunsPendingDpcsWhenTheyAreNotThreaded) {
    PKDPC dpc = make("a");
    KeInsertQueueDpc(dpc, nullptr, nullptr);
    KeFlushQueuedDpcs();
    EXPECT_EQ(runs.size(), 1u);
}

TEST_F(ManualDpcTest, TimerDpcWaitsForTheTestToRunIt) {
    PKDPC dpc = make("timer");
    KTIMER timer;
    KeInitializeTimer(&timer);
    KeSetTimer(&timer, ua::test::relativeMs(1), dpc);
    machine().clock().advanceMs(1);
    // The timer is signalled as soon as the clock passes its due time, although its DPC is still
    // waiting in the queue.
    EXPECT_TRUE(KeReadStateTimer(&timer));
    EXPECT_TRUE(runs.empty());
    kernel().runPendingDpcs();
    EXPECT_EQ(runs.size(), 1u);
}

// Entered at DISPATCH_LEVEL and returns at PASSIVE_LEVEL, a mismatch the verifier must catch.
VOID lowersIrql(PKDPC, PVOID, PVOID, PVOID) { KeLowerIrql(PASSIVE_LEVEL); }

// A zero-timeout wait on a free mutex takes it without blocking, so the DPC returns as its owner.
VOID keepsAMutex(PKDPC, PVOID context, PVOID, PVOID) { ua::test::poll(context); }

TEST_F(ManualDpcTest, VerifierStopsADpcThatReturnsAtAnotherIrqlOrHoldingALock) {
    KDPC dpc;
    KeInitializeDpc(&dpc, lowersIrql, nullptr);
    // The statement runs in a child process, so the parent's dpc is not left queued and can be
    // initialised again below.
    EXPECT_DEATH(
        {
            KeInsertQueueDpc(&dpc, nullptr, nullptr);
            kernel().runPendingDpcs();
        },
        "IRQL_UNEXPECTED_VALUE");

    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    KeInitializeDpc(&dpc, keepsAMutex, &mutex);
    EXPECT_DEATH(
        {
            KeInsertQueueDpc(&dpc, nullptr, nullptr);
            kernel().runPendingDpcs();
        },
        "DPC_RETURNED_HOLDING_LOCK");
}

// ---- Work items -----------------------------------------------------------------

class WorkQueueTest : public ua::test::MachineTest {};

TEST_F(WorkQueueTest, WorkRunsAtPassiveLevelOnAWorkerAndSettleWaitsForIt) {
    std::vector<int> done;
    std::mutex doneMutex;
    for (int i = 0; i < 20; ++i) {
        // i is captured by value because the loop moves on before the work runs. The vector and
        // its mutex are captured by reference, so settle has to finish before they leave scope.
        machine().kernel().queueWork([&, i] {
            EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
            EXPECT_FALSE(platform::threadState().isDpcProcessor);
            std::lock_guard guard(doneMutex);
            done.push_back(i);
        });
    }
    machine().settle();
    // Checks the count and not the order, since items may finish in a different order on different
    // workers.
    EXPECT_EQ(done.size(), 20u);
}

TEST_F(WorkQueueTest, VerifierStopsWorkThatReturnsRaisedOrHoldingALock) {
    EXPECT_DEATH(
        {
            machine().kernel().queueWork([] {
                // Raises the level and returns without lowering it, so the worker gets control
                // back at DISPATCH_LEVEL.
                KIRQL old;
                KeRaiseIrql(DISPATCH_LEVEL, &old);
            });
            machine().settle();
        },
        "WORKER_THREAD_RETURNED_AT_BAD_IRQL");
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    // The mutex is free, so the wait returns at once with the worker as owner, and the work item
    // ends without releasing it.
    EXPECT_DEATH(
        {
            machine().kernel().queueWork([&] { ua::test::waitForever(&mutex); });
            machine().settle();
        },
        "WORKER_THREAD_RETURNED_HOLDING_LOCK");
}

}  // namespace
