// DPCs on threaded processors: they really run concurrently, a DPC queued again
// while it runs may run on another processor at the same time, and flushing
// waits for everything queued before it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/km/clock.h"
#include "platform/km/kernel_core.h"
#include "platform/km/ke.h"
#include "platform/machine.h"
#include "tests/platform/ke_test_util.h"
#include "tests/support/machine_fixture.h"

namespace {

using ua::test::eventually;

class DpcConcurrencyTest : public ua::test::MachineTest {};

// The atomics are shared by both DPCs while they run. The processor array can be plain because
// each DPC writes just its own slot, and the test reads it after the flush.
struct Rendezvous {
    std::atomic<int> started{0};
    std::atomic<bool> met[2] = {false, false};
    ULONG processor[2] = {0, 0};
};

struct RendezvousDpc {
    KDPC dpc;
    Rendezvous* shared;
    int index;
};

// Each waits (bounded) until both have started: only concurrent processors meet.
VOID meet(PKDPC, PVOID context, PVOID, PVOID) {
    auto* self = static_cast<RendezvousDpc*>(context);
    self->shared->processor[self->index] = KeGetCurrentProcessorNumber();
    self->shared->started.fetch_add(1);
    // Blocks this processor inside the DPC until the other one has started. If one processor ran
    // both in turn, the first would spin to the 30-second bound in eventually and store false.
    self->shared->met[self->index] = eventually([&] { return self->shared->started.load() == 2; });
}

TEST_F(DpcConcurrencyTest, BothProcessorsRunDpcsAtTheSameTime) {
    Rendezvous shared;
    RendezvousDpc dpcs[2];
    for (int i = 0; i < 2; ++i) {
        dpcs[i].shared = &shared;
        dpcs[i].index = i;
        KeInitializeDpc(&dpcs[i].dpc, meet, &dpcs[i]);
        // Pins DPC 0 to processor 0 and DPC 1 to processor 1, which is what the processor checks
        // below rely on.
        KeSetTargetProcessorDpc(&dpcs[i].dpc, static_cast<CCHAR>(i));
        KeInsertQueueDpc(&dpcs[i].dpc, nullptr, nullptr);
    }
    // Must come before the checks and before the locals go out of scope, since the queued DPCs
    // point into this stack frame.
    KeFlushQueuedDpcs();
    EXPECT_TRUE(shared.met[0] && shared.met[1]);
    EXPECT_EQ(shared.processor[0], 0u);
    EXPECT_EQ(shared.processor[1], 1u);
}

struct Reentrant {
    KDPC dpc;
    std::atomic<int> running{0};
    std::atomic<int> maxRunning{0};
    std::atomic<int> runs{0};
    std::atomic<bool> secondStarted{false};
};

VOID runsTwiceAtOnce(PKDPC dpc, PVOID context, PVOID, PVOID) {
    auto* self = static_cast<Reentrant*>(context);
    int now = ++self->running;
    int seen = self->maxRunning.load();
    // Raises the maximum without a lock: a failed exchange reloads seen, and the loop stops once
    // the stored value is at least now. With two overlapping runs the second has now == 2 and
    // stores 2.
    while (now > seen && !self->maxRunning.compare_exchange_weak(seen, now)) {
    }
    if (++self->runs == 1) {
        // Dequeued before it ran, so it queues again, here on the other processor,
        // and runs there while this instance is still running.
        KeSetTargetProcessorDpc(dpc, static_cast<CCHAR>(1 - KeGetCurrentProcessorNumber()));
        EXPECT_TRUE(KeInsertQueueDpc(dpc, nullptr, nullptr));
        // Keeps the first run alive so that the overlap is certain rather than a matter of timing.
        // The result can be dropped because eventually itself records a failure on timeout.
        eventually([&] { return self->secondStarted.load(); });
    } else {
        self->secondStarted = true;
    }
    --self->running;
}

TEST_F(DpcConcurrencyTest, DpcQueuedAgainWhileRunningRunsConcurrentlyElsewhere) {
    Reentrant reentrant;
    KeInitializeDpc(&reentrant.dpc, runsTwiceAtOnce, &reentrant);
    KeSetTargetProcessorDpc(&reentrant.dpc, 0);
    KeInsertQueueDpc(&reentrant.dpc, nullptr, nullptr);
    // The DPC is queued a second time from inside its first run, so both runs must be over here
    // before the counters are read and reentrant is destroyed.
    machine().settle();
    EXPECT_EQ(reentrant.runs.load(), 2);
    EXPECT_EQ(reentrant.maxRunning.load(), 2);
}

struct Counter {
    KDPC dpc;
    std::atomic<int>* total;
};

VOID count(PKDPC, PVOID context, PVOID, PVOID) { static_cast<Counter*>(context)->total->fetch_add(1); }

TEST_F(DpcConcurrencyTest, InsertFromManyThreadsRunsOncePerSuccessfulInsertAndFlushWaits) {
    std::atomic<int> total{0};
    // Sized up front and not grown later, because each KDPC is given the address of its own
    // element as context.
    std::vector<Counter> counters(16);
    for (auto& c : counters) {
        c.total = &total;
        KeInitializeDpc(&c.dpc, count, &c);
    }
    std::atomic<int> inserted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 200; ++round) {
                // An insert returns FALSE while the DPC is still queued, so just the accepted ones
                // are counted. Of 4 * 200 * 16 = 12800 attempts, how many succeed depends on
                // timing.
                for (auto& c : counters) inserted += KeInsertQueueDpc(&c.dpc, nullptr, nullptr) ? 1 : 0;
            }
        });
    }
    for (auto& t : threads) t.join();
    KeFlushQueuedDpcs();
    EXPECT_EQ(total.load(), inserted.load());
    // The exact count varies, but the first insert of each of the 16 DPCs finds it unqueued and
    // succeeds.
    EXPECT_GE(inserted.load(), 16);
}

struct TimerProbe {
    KDPC dpc;
    std::atomic<int> runs{0};
    ULONGLONG lastTime = 0;
};

VOID probe(PKDPC, PVOID context, PVOID, PVOID) {
    auto* self = static_cast<TimerProbe*>(context);
    self->lastTime = KeQueryInterruptTime();
    ++self->runs;
}

TEST_F(DpcConcurrencyTest, ManualAdvanceIsDeterministicWithThreadedTimerDpcs) {
    TimerProbe probe;
    // The :: is needed because the local variable probe hides the function of that name.
    KeInitializeDpc(&probe.dpc, ::probe, &probe);
    KTIMER timer;
    KeInitializeTimer(&timer);
    // First due after 1 ms (a negative, relative time of 10,000 units of 100 ns), then periodic
    // every 1 ms.
    KeSetTimerEx(&timer, ua::test::relativeMs(1), 1, &probe.dpc);
    for (int ms = 1; ms <= 50; ++ms) {
        machine().clock().advanceMs(1);
        // Checked with no wait in between, so advanceMs must not return before the timer's DPC has
        // finished. After the third step, for example, runs is 3 and lastTime is three
        // milliseconds of ticks.
        ASSERT_EQ(probe.runs.load(), ms);
        ASSERT_EQ(probe.lastTime, static_cast<ULONGLONG>(ms) * platform::kTicksPerMillisecond);
    }
    // The timer is periodic, so it is cancelled before it and the DPC leave scope.
    KeCancelTimer(&timer);
}

}  // namespace
