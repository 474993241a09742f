/*
 * Drives kernel timers by advancing the machine's clock by hand and checks, to the tick, when they
 * signal and what their DPC receives. The fixture pairs one timer with one DPC, whose routine
 * appends to a vector that the tests read once the clock has moved. Times are compared as
 * interrupt time, which starts at zero here, so a relative due time set at the start is also the
 * expected reading.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/km/clock.h"
#include "platform/km/ke.h"
#include "platform/machine.h"
#include "tests/platform/ke_test_util.h"
#include "tests/support/machine_fixture.h"

namespace {

using platform::kTicksPerMillisecond;
using ua::test::poll;
using ua::test::relativeMs;

struct Expiry {
    ULONGLONG interruptTime;
    LONGLONG systemTimeArgument;
    KIRQL irql;
};

// The two DPC arguments carry the low and high halves of the system time at expiry, so they are
// joined again into one 64-bit value.
VOID recordExpiry(PKDPC, PVOID context, PVOID argument1, PVOID argument2) {
    LARGE_INTEGER systemTime;
    systemTime.u.LowPart = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(argument1));
    systemTime.u.HighPart = static_cast<LONG>(reinterpret_cast<LONG_PTR>(argument2));
    static_cast<std::vector<Expiry>*>(context)->push_back(
        {KeQueryInterruptTime(), systemTime.QuadPart, KeGetCurrentIrql()});
}

class TimerTest : public ua::test::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        KeInitializeTimer(&timer);
        // The vector's address is the DPC context, so the vector has to outlive any expiry that
        // can still run.
        KeInitializeDpc(&dpc, recordExpiry, &expiries);
    }
    platform::Clock& clock() { return machine().clock(); }

    KTIMER timer;
    KDPC dpc;
    std::vector<Expiry> expiries;  // written by the DPC; advance returns after it ran
};

TEST_F(TimerTest, OneShotTimerSignalsAndRunsItsDpcAtTheDueTime) {
    EXPECT_FALSE(KeSetTimer(&timer, relativeMs(10), &dpc));
    // One tick short of the due time nothing may have happened; the single tick that follows must
    // do it all.
    clock().advance(10 * kTicksPerMillisecond - 1);
    EXPECT_FALSE(KeReadStateTimer(&timer));
    EXPECT_TRUE(expiries.empty());
    clock().advance(1);
    EXPECT_TRUE(KeReadStateTimer(&timer));
    ASSERT_EQ(expiries.size(), 1u);
    EXPECT_EQ(expiries[0].interruptTime, 10u * kTicksPerMillisecond);
    EXPECT_EQ(expiries[0].systemTimeArgument, clock().systemTimeAtBoot() + 10 * kTicksPerMillisecond);
    EXPECT_EQ(expiries[0].irql, DISPATCH_LEVEL);
    EXPECT_FALSE(KeCancelTimer(&timer));  // no longer set
    EXPECT_TRUE(KeReadStateTimer(&timer));  // cancel leaves the state
    clock().advanceMs(100);
    EXPECT_EQ(expiries.size(), 1u);
}

TEST_F(TimerTest, SettingASetTimerReturnsTrueAndMovesItsDueTime) {
    KeSetTimer(&timer, relativeMs(10), &dpc);
    clock().advanceMs(5);
    // Set again at 5 ms for 20 ms more, the timer is due at 25 ms, so the old due time of 10 ms
    // must pass silently.
    EXPECT_TRUE(KeSetTimer(&timer, relativeMs(20), &dpc));
    clock().advanceMs(10);  // the first due time passes
    EXPECT_TRUE(expiries.empty());
    clock().advanceMs(10);
    ASSERT_EQ(expiries.size(), 1u);
    EXPECT_EQ(expiries[0].interruptTime, 25u * kTicksPerMillisecond);

    // Setting again clears the signal state until the new expiry.
    EXPECT_TRUE(KeReadStateTimer(&timer));
    // The timer has already expired and so is no longer set, which is why this returns FALSE,
    // unlike the call above.
    EXPECT_FALSE(KeSetTimer(&timer, relativeMs(1), nullptr));
    EXPECT_FALSE(KeReadStateTimer(&timer));
}

TEST_F(TimerTest, AbsoluteDueTimeIsSystemTimeAndAPastOneExpiresAtOnce) {
    clock().advanceMs(3);
    LARGE_INTEGER due;
    // A positive due time is absolute. Set at 3 ms for boot plus 8 ms, it expires at 8 ms, not at
    // 3 + 8 = 11.
    due.QuadPart = clock().systemTimeAtBoot() + 8 * kTicksPerMillisecond;
    KeSetTimer(&timer, due, &dpc);
    clock().advanceMs(10);
    ASSERT_EQ(expiries.size(), 1u);
    EXPECT_EQ(expiries[0].interruptTime, 8u * kTicksPerMillisecond);

    due.QuadPart = clock().systemTimeAtBoot() + kTicksPerMillisecond;  // in the past
    EXPECT_FALSE(KeSetTimer(&timer, due, &dpc));
    // The clock does not move here, so the flush is what makes sure the DPC has run before the
    // vector is read.
    KeFlushQueuedDpcs();
    EXPECT_TRUE(KeReadStateTimer(&timer));
    ASSERT_EQ(expiries.size(), 2u);
    EXPECT_EQ(expiries[1].interruptTime, 13u * kTicksPerMillisecond);
}

TEST_F(TimerTest, PeriodicTimerFiresEveryPeriodUntilCancelled) {
    EXPECT_FALSE(KeSetTimerEx(&timer, relativeMs(5), 10, &dpc));
    // Due first at 5 ms and then every 10 ms, the timer expires at 5, 15, up to 95 ms: ten times
    // in 100 ms.
    clock().advanceMs(100);  // one advance catches up every period in order
    ASSERT_EQ(expiries.size(), 10u);
    for (size_t i = 0; i < expiries.size(); ++i) {
        EXPECT_EQ(expiries[i].interruptTime, (5 + 10 * i) * kTicksPerMillisecond) << i;
    }
    // A periodic timer stays set after it expires, so cancelling it returns TRUE.
    EXPECT_TRUE(KeCancelTimer(&timer));
    clock().advanceMs(100);
    EXPECT_EQ(expiries.size(), 10u);
    EXPECT_EQ(clock().pendingEvents(), 0u);
}

TEST_F(TimerTest, NotificationTimerStaysSignalledASynchronizationTimerIsConsumed) {
    for (TIMER_TYPE type : {NotificationTimer, SynchronizationTimer}) {
        KTIMER t;
        KeInitializeTimerEx(&t, type);
        KeSetTimer(&t, relativeMs(1), nullptr);
        clock().advanceMs(1);
        EXPECT_EQ(poll(&t), STATUS_WAIT_0);
        // The first poll resets a synchronization timer, so only the notification timer satisfies
        // a second one.
        EXPECT_EQ(poll(&t), type == NotificationTimer ? STATUS_WAIT_0 : STATUS_TIMEOUT);
    }
}

TEST_F(TimerTest, ExpiryReleasesAThreadWaitingOnTheTimer) {
    KeSetTimer(&timer, relativeMs(50), nullptr);
    ULONGLONG wokeAt = 0;
    ua::test::SystemThread waiter([&] {
        EXPECT_EQ(ua::test::waitForever(&timer), STATUS_WAIT_0);
        wokeAt = KeQueryInterruptTime();
    });
    // The thread must be blocked before the clock moves, or it would find the timer already
    // signalled and no wait would be released.
    ASSERT_TRUE(ua::test::waitersReach(&timer, 1));
    clock().advanceMs(50);
    waiter.join();
    EXPECT_EQ(wokeAt, 50u * kTicksPerMillisecond);
}

TEST_F(TimerTest, CancelBeforeExpiryPreventsSignalAndDpc) {
    KeSetTimer(&timer, relativeMs(10), &dpc);
    EXPECT_TRUE(KeCancelTimer(&timer));
    clock().advanceMs(20);
    EXPECT_FALSE(KeReadStateTimer(&timer));
    EXPECT_TRUE(expiries.empty());
}

TEST_F(TimerTest, NegativePeriodStopsTheMachine) {
    EXPECT_DEATH(KeSetTimerEx(&timer, relativeMs(1), -1, nullptr), "INVALID_TIMER_PERIOD");
}

}  // namespace
