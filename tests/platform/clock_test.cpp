/*
 * Checks the simulated machine's clock and the kernel time calls that read it. Under the manual
 * drive time moves only when a test advances it: due events run in order inside that call, each
 * seeing its own due time, and the DPCs they queue run before the clock moves on. Under the
 * real-time drive time follows the host and events run on the pump, so those tests wait on kernel
 * events and check lower bounds instead of exact times. Misuse of either drive stops the machine,
 * which the death tests match by its message.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/km/clock.h"
#include "platform/km/ke.h"
#include "platform/machine.h"
#include "tests/platform/ke_test_util.h"
#include "tests/support/machine_fixture.h"

namespace {

using platform::Clock;
using platform::kTicksPerMillisecond;
using platform::Ticks;
using ua::test::MachineTest;

class ClockTest : public MachineTest {
protected:
    Clock& clock() { return machine().clock(); }
};

// What a callback saw while it ran, kept so that the checks can be made after the advance has
// returned.
struct Fired {
    std::string name;
    Ticks now;
    KIRQL irql;
};

TEST_F(ClockTest, EventsFireInDueOrderFifoAmongEqualDueTimesWithNowAtTheirDueTime) {
    std::vector<Fired> fired;
    auto record = [&](std::string name) {
        // The name is copied into the callback because the parameter is gone by the time the event
        // fires.
        return [&, name] { fired.push_back({name, clock().now(), KeGetCurrentIrql()}); };
    };
    clock().schedule(30, record("c"));
    clock().schedule(10, record("a1"));
    clock().schedule(20, record("b"));
    clock().schedule(10, record("a2"));

    // Due times are absolute. Moving to 25 runs both events due at 10, in the order they were
    // scheduled, then the one due at 20, and leaves the one due at 30 pending.
    clock().advance(25);
    ASSERT_EQ(fired.size(), 3u);
    EXPECT_EQ(fired[0].name, "a1");
    EXPECT_EQ(fired[1].name, "a2");
    EXPECT_EQ(fired[2].name, "b");
    EXPECT_EQ(fired[0].now, 10);
    EXPECT_EQ(fired[2].now, 20);
    for (const Fired& f : fired) EXPECT_EQ(f.irql, DISPATCH_LEVEL);
    EXPECT_EQ(clock().now(), 25);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    clock().advance(10);
    ASSERT_EQ(fired.size(), 4u);
    EXPECT_EQ(fired[3].name, "c");
    // The callback sees 30, its due time, although the advance goes on to 35.
    EXPECT_EQ(fired[3].now, 30);
    EXPECT_EQ(clock().now(), 35);
}

TEST_F(ClockTest, CancelStopsAPendingEventOnly) {
    int fired = 0;
    Clock::EventId kept = clock().schedule(5, [&] { ++fired; });
    // Adding 100 makes a wrong firing visible in the sum: 1 means only the kept event ran, 101
    // means both did.
    Clock::EventId dropped = clock().schedule(5, [&] { fired += 100; });
    EXPECT_TRUE(clock().cancel(dropped));
    EXPECT_FALSE(clock().cancel(dropped));
    EXPECT_FALSE(clock().cancel(0));
    clock().advance(10);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(clock().cancel(kept));  // already fired
    EXPECT_EQ(clock().pendingEvents(), 0u);
}

TEST_F(ClockTest, AnEventDueInThePastFiresOnTheNextAdvance) {
    clock().advance(50);
    Ticks seen = -1;
    // The due time has already passed, but schedule does not run the callback itself. Even an
    // advance by zero is enough to fire it, and it sees the current 50 instead of 20.
    clock().schedule(20, [&] { seen = clock().now(); });
    EXPECT_EQ(seen, -1);
    clock().advance(0);
    EXPECT_EQ(seen, 50);  // time never goes back
}

TEST_F(ClockTest, EventsScheduledByCallbacksFireInTheSameAdvanceWhenDue) {
    std::vector<Ticks> times;
    // Each call schedules the next one a millisecond later. An event due exactly at the end of the
    // advance still fires, so five milliseconds give five calls, and the one due at 60,000 stays
    // pending.
    std::function<void()> tick = [&] {
        times.push_back(clock().now());
        clock().schedule(clock().now() + kTicksPerMillisecond, tick);
    };
    clock().schedule(kTicksPerMillisecond, tick);
    clock().advanceMs(5);
    EXPECT_EQ(times, (std::vector<Ticks>{10'000, 20'000, 30'000, 40'000, 50'000}));
}

TEST_F(ClockTest, ManyCancelledEventsDoNotDisturbOrder) {
    std::vector<int> order;
    std::vector<Clock::EventId> ids;
    // These are due from 100 to 1099, all within the later advance, so one that survived its
    // cancel would get its chance to run or stay counted as pending.
    for (int i = 0; i < 1000; ++i) ids.push_back(clock().schedule(100 + i, [] {}));
    for (Clock::EventId id : ids) EXPECT_TRUE(clock().cancel(id));
    clock().schedule(7, [&] { order.push_back(7); });
    clock().schedule(3, [&] { order.push_back(3); });
    clock().advance(2000);
    EXPECT_EQ(order, (std::vector<int>{3, 7}));
    EXPECT_EQ(clock().pendingEvents(), 0u);
}

VOID recordTimeDpc(PKDPC, PVOID context, PVOID, PVOID) { *static_cast<ULONGLONG*>(context) = KeQueryInterruptTime(); }

TEST_F(ClockTest, AdvanceReturnsOnlyAfterDpcsQueuedByAnEventHaveRun) {
    ULONGLONG ranAt = 0;
    KDPC dpc;
    KeInitializeDpc(&dpc, recordTimeDpc, &ranAt);
    // The callback runs at DISPATCH_LEVEL, so the DPC it queues has to wait until the callback is
    // done. It must still run before the clock leaves 3 ms: a value of 100,000 instead of 30,000
    // would mean it ran only at the end of the advance.
    clock().schedule(3 * kTicksPerMillisecond, [&] { KeInsertQueueDpc(&dpc, nullptr, nullptr); });
    clock().advanceMs(10);
    EXPECT_EQ(ranAt, 3u * kTicksPerMillisecond);  // the DPC saw the event's time
}

TEST_F(ClockTest, TimeQueriesFollowTheClock) {
    LARGE_INTEGER systemAtBoot;
    KeQuerySystemTime(&systemAtBoot);
    EXPECT_EQ(systemAtBoot.QuadPart, clock().systemTimeAtBoot());
    clock().advanceMs(1234);

    EXPECT_EQ(KeQueryInterruptTime(), 1234u * kTicksPerMillisecond);
    LARGE_INTEGER system;
    KeQuerySystemTime(&system);
    EXPECT_EQ(system.QuadPart - systemAtBoot.QuadPart, 1234 * kTicksPerMillisecond);
    EXPECT_EQ(KeQueryTimeIncrement(), 156'250u);
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    // The tick count is rounded down: 12,340,000 / 156,250 is about 78.98 and gives 78.
    EXPECT_EQ(ticks.QuadPart, 1234 * kTicksPerMillisecond / 156'250);
    LARGE_INTEGER frequency;
    LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
    EXPECT_EQ(frequency.QuadPart, 10'000'000);
    EXPECT_EQ(counter.QuadPart, 12'340'000);
}

class ClockFrequencyTest : public MachineTest {
    platform::MachineOptions machineOptions() override {
        platform::MachineOptions options;
        options.performanceFrequency = 3'000'000'000;  // a GHz counter
        return options;
    }
};

// At 3 GHz, 1.5 seconds make 4,500,000,000 counts. Forty days are 3,456,000 seconds, so the result
// of about 1.04e16 fits 64 bits, while the direct product of ticks and frequency, about 1.04e23,
// does not. advanceTo takes an absolute time, so the first 1500 ms are not added to it.
TEST_F(ClockFrequencyTest, PerformanceCounterScalesWithoutOverflowOverLongUptimes) {
    machine().clock().advanceMs(1500);
    EXPECT_EQ(KeQueryPerformanceCounter(nullptr).QuadPart, 4'500'000'000);
    // 40 days of uptime: now * frequency overflows 64 bits, the counter must not.
    machine().clock().advanceTo(Ticks{40} * 86'400 * platform::kTicksPerSecond);
    EXPECT_EQ(KeQueryPerformanceCounter(nullptr).QuadPart, 40LL * 86'400 * 3'000'000'000);
}

TEST_F(ClockTest, VerifierStopsMisuseOfTheManualClock) {
    // Each death test runs its statement in a child process, so the clock of this process does not
    // move and the second case starts from the same state.
    EXPECT_DEATH(clock().advance(-1), "CLOCK_MOVED_BACKWARDS");
    EXPECT_DEATH(
        {
            clock().schedule(1, [&] { clock().advance(1); });
            clock().advance(5);
        },
        "CLOCK_ADVANCE_REENTERED");
}

class RealTimeClockTest : public MachineTest {
protected:
    platform::MachineOptions machineOptions() override {
        platform::MachineOptions options;
        options.clock = platform::ClockDrive::RealTime;
        return options;
    }
};

TEST_F(RealTimeClockTest, TimeFollowsTheHostAndEventsFireOnThePump) {
    Clock& clock = machine().clock();
    Ticks start = clock.now();
    KEVENT fired;
    KeInitializeEvent(&fired, NotificationEvent, FALSE);
    Ticks due = start + 5 * kTicksPerMillisecond;
    Ticks firedAt = 0;
    clock.schedule(due, [&] {
        // The time is stored before the event is set and read only after the wait has succeeded,
        // which orders the two threads without a lock.
        firedAt = clock.now();
        KeSetEvent(&fired, 0, FALSE);
    });
    // The minute is only a limit for a clock that never fires the event; normally the wait ends
    // after about 5 ms. The assertion stops the test on a timeout, since firedAt would then mean
    // nothing.
    LARGE_INTEGER generous = ua::test::relativeMs(60'000);
    ASSERT_EQ(KeWaitForSingleObject(&fired, Executive, KernelMode, FALSE, &generous), STATUS_WAIT_0);
    EXPECT_GE(firedAt, due);

    // A timed wait ends by the clock, never before its deadline.
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    // Taken before the wait starts, so the measured span covers the whole timeout. A slow host can
    // only lengthen it, which is why the check is a lower bound.
    Ticks before = clock.now();
    LARGE_INTEGER timeout = ua::test::relativeMs(20);
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    EXPECT_GE(clock.now() - before, 20 * kTicksPerMillisecond);
}

TEST_F(RealTimeClockTest, AdvanceIsForTheManualDriveOnly) {
    EXPECT_DEATH(machine().clock().advanceMs(1), "CLOCK_NOT_MANUAL");
}

}  // namespace
