/*
 * Checks events, semaphores, mutexes, waits with timeouts and user APCs, each test on the machine
 * its fixture sets up. Tests of blocking waits start a second thread, use waitersReach to be sure
 * it has blocked, and then signal and join; without that step the signal could come first and a
 * different path would be tested. Time moves when a test advances the manual clock, so deadlines
 * can be checked to the tick. A poll is a wait that does not block, and it consumes what it
 * acquires just as a longer wait would. Misuse is checked in death tests, whose statements run in
 * a child process and leave the test's own objects unchanged.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/km/clock.h"
#include "platform/km/ke.h"
#include "platform/km/verifier.h"
#include "platform/machine.h"
#include "tests/platform/ke_test_util.h"
#include "tests/support/machine_fixture.h"

namespace {

using platform::kTicksPerMillisecond;
using ua::test::MachineTest;
using ua::test::poll;
using ua::test::relativeMs;
using ua::test::SystemThread;
using ua::test::waitersReach;
using ua::test::waitForever;

class DispatcherTest : public MachineTest {};

// ---- Events -------------------------------------------------------------------

enum class EventOp { Set, Reset, Clear, Pulse, Poll };

// One operation on a fresh event, with the value it returns and the signal state it leaves.
struct EventCase {
    // Becomes part of the test's name, so it must be unique and made of letters and digits.
    const char* name;
    EVENT_TYPE type;
    BOOLEAN initial;
    EventOp op;
    LONG result;  // previous state, or the poll's status
    LONG after;
};

class EventStateTest : public DispatcherTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(EventStateTest, OperationReturnsAndLeavesTheWindowsState) {
    const EventCase& c = GetParam();
    KEVENT event;
    KeInitializeEvent(&event, c.type, c.initial);
    // Stays zero for Clear, which returns nothing; its row in the table expects zero for that
    // reason, although the event was set.
    LONG result = 0;
    switch (c.op) {
    case EventOp::Set: result = KeSetEvent(&event, 0, FALSE); break;
    case EventOp::Reset: result = KeResetEvent(&event); break;
    case EventOp::Clear: KeClearEvent(&event); break;
    case EventOp::Pulse: result = KePulseEvent(&event, 0, FALSE); break;
    case EventOp::Poll: result = poll(&event); break;
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(KeReadStateEvent(&event), c.after);
}

// The two event types part ways in the poll rows: a set notification event stays at 1 after a
// satisfied wait, while a synchronization event drops to 0. Pulse reports the earlier state and
// leaves 0 whether or not the event was set before.
INSTANTIATE_TEST_SUITE_P(
    Events, EventStateTest,
    ::testing::Values(EventCase{"SetNotification", NotificationEvent, FALSE, EventOp::Set, 0, 1},
                      EventCase{"SetSignalled", NotificationEvent, TRUE, EventOp::Set, 1, 1},
                      EventCase{"ResetSignalled", NotificationEvent, TRUE, EventOp::Reset, 1, 0},
                      EventCase{"ResetClear", SynchronizationEvent, FALSE, EventOp::Reset, 0, 0},
                      EventCase{"Clear", SynchronizationEvent, TRUE, EventOp::Clear, 0, 0},
                      EventCase{"PulseSignalled", NotificationEvent, TRUE, EventOp::Pulse, 1, 0},
                      EventCase{"PulseClear", NotificationEvent, FALSE, EventOp::Pulse, 0, 0},
                      EventCase{"PollNotificationStaysSet", NotificationEvent, TRUE, EventOp::Poll, STATUS_WAIT_0, 1},
                      EventCase{"PollSynchronizationConsumes", SynchronizationEvent, TRUE, EventOp::Poll,
                                STATUS_WAIT_0, 0},
                      EventCase{"PollClearTimesOut", SynchronizationEvent, FALSE, EventOp::Poll, STATUS_TIMEOUT, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DispatcherTest, SetReleasesOneSynchronizationWaiterButEveryNotificationWaiter) {
    for (EVENT_TYPE type : {SynchronizationEvent, NotificationEvent}) {
        KEVENT event;
        KeInitializeEvent(&event, type, FALSE);
        std::atomic<int> woken{0};
        std::vector<std::unique_ptr<SystemThread>> threads;
        for (int i = 0; i < 3; ++i) {
            threads.push_back(std::make_unique<SystemThread>([&] {
                EXPECT_EQ(waitForever(&event), STATUS_WAIT_0);
                ++woken;
            }));
        }
        // All three must be blocked before the set, or the counts of remaining waiters below would
        // depend on timing.
        ASSERT_TRUE(waitersReach(&event, 3));
        KeSetEvent(&event, 0, FALSE);
        if (type == SynchronizationEvent) {
            // The set satisfied exactly one wait, atomically, and consumed itself.
            EXPECT_EQ(platform::waitingThreadCount(&event), 2u);
            EXPECT_EQ(KeReadStateEvent(&event), 0);
            // Two sets in a row free the two remaining threads because each set satisfies a wait
            // before it returns. If a set merely left the event signalled, the second could be
            // lost and a join below would hang.
            KeSetEvent(&event, 0, FALSE);
            KeSetEvent(&event, 0, FALSE);
        } else {
            EXPECT_EQ(platform::waitingThreadCount(&event), 0u);
            // A notification event is not consumed by the waits it satisfies, so it stays set
            // until it is reset.
            EXPECT_EQ(KeReadStateEvent(&event), 1);
        }
        for (auto& thread : threads) thread->join();
        EXPECT_EQ(woken.load(), 3);
    }
}

TEST_F(DispatcherTest, PulseReleasesTheCurrentWaitersAndLeavesTheEventClear) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    SystemThread a([&] { EXPECT_EQ(waitForever(&event), STATUS_WAIT_0); });
    SystemThread b([&] { EXPECT_EQ(waitForever(&event), STATUS_WAIT_0); });
    ASSERT_TRUE(waitersReach(&event, 2));
    // Returns the state before the pulse, which was clear. Both waits are already satisfied when
    // the call returns, so the event can be clear again without either thread missing it.
    EXPECT_EQ(KePulseEvent(&event, 0, FALSE), 0);
    EXPECT_EQ(platform::waitingThreadCount(&event), 0u);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
}

// ---- Semaphores ---------------------------------------------------------------

TEST_F(DispatcherTest, SemaphoreCountsUnitsAndReturnsThePreviousCount) {
    KSEMAPHORE semaphore;
    // Starts with 2 units and a limit of 3, so two polls succeed and the third finds nothing.
    KeInitializeSemaphore(&semaphore, 2, 3);
    EXPECT_EQ(poll(&semaphore), STATUS_WAIT_0);
    EXPECT_EQ(poll(&semaphore), STATUS_WAIT_0);
    EXPECT_EQ(poll(&semaphore), STATUS_TIMEOUT);
    // Each release returns the count before it: 0 becomes 1, then 1 becomes 3, which is the limit.
    EXPECT_EQ(KeReleaseSemaphore(&semaphore, 0, 1, FALSE), 0);
    EXPECT_EQ(KeReleaseSemaphore(&semaphore, 0, 2, FALSE), 1);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 3);

    LONG previous = 0;
    // One more unit would make 4. This variant refuses, still reports the count of 3 and changes
    // nothing, whereas KeReleaseSemaphore stops the machine for the same request.
    EXPECT_FALSE(platform::tryReleaseSemaphore(&semaphore, 1, &previous));
    EXPECT_EQ(previous, 3);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 3);
    EXPECT_DEATH(KeReleaseSemaphore(&semaphore, 0, 1, FALSE), "SEMAPHORE_LIMIT_EXCEEDED");
}

TEST_F(DispatcherTest, SemaphoreReleaseWakesAsManyWaitersAsUnits) {
    KSEMAPHORE semaphore;
    KeInitializeSemaphore(&semaphore, 0, 10);
    SystemThread a([&] { EXPECT_EQ(waitForever(&semaphore), STATUS_WAIT_0); });
    SystemThread b([&] { EXPECT_EQ(waitForever(&semaphore), STATUS_WAIT_0); });
    SystemThread c([&] { EXPECT_EQ(waitForever(&semaphore), STATUS_WAIT_0); });
    ASSERT_TRUE(waitersReach(&semaphore, 3));
    // Two units for three waiters: both are handed over at once, leaving one waiter and a count of
    // 0.
    KeReleaseSemaphore(&semaphore, 0, 2, FALSE);
    EXPECT_EQ(platform::waitingThreadCount(&semaphore), 1u);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 0);
    // One unit goes to the last waiter and the other stays in the semaphore, hence a count of 1.
    KeReleaseSemaphore(&semaphore, 0, 2, FALSE);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 1);
}

// ---- Waits on several objects ---------------------------------------------------

TEST_F(DispatcherTest, WaitAnyLowestSignalledIndexWinsAndOnlyItIsConsumed) {
    KEVENT clear, later;
    KSEMAPHORE semaphore;
    KeInitializeEvent(&clear, SynchronizationEvent, FALSE);
    KeInitializeSemaphore(&semaphore, 1, 1);
    KeInitializeEvent(&later, SynchronizationEvent, TRUE);
    // The order matters, since the returned status is the index of the object that satisfied the
    // wait. Index 0 is clear, so index 1 wins first and index 2 is left for the next call.
    PVOID objects[] = {&clear, &semaphore, &later};
    LARGE_INTEGER zero{};
    // The zero timeout makes this a poll, so the third call returns instead of blocking once both
    // signals are used up.
    auto waitAny = [&] {
        return KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr);
    };
    EXPECT_EQ(waitAny(), STATUS_WAIT_1);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 0);
    EXPECT_EQ(KeReadStateEvent(&later), 1);  // not consumed by the first wait
    EXPECT_EQ(waitAny(), STATUS_WAIT_2);
    EXPECT_EQ(KeReadStateEvent(&later), 0);
    EXPECT_EQ(waitAny(), STATUS_TIMEOUT);
}

TEST_F(DispatcherTest, WaitAnyWokenByTheObjectThatWasSignalled) {
    KEVENT events[2];
    for (auto& e : events) KeInitializeEvent(&e, SynchronizationEvent, FALSE);
    PVOID objects[] = {&events[0], &events[1]};
    NTSTATUS status = STATUS_PENDING;
    SystemThread waiter([&] {
        status = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
    });
    // Checks the waiter on the second object, the one that is about to be signalled.
    ASSERT_TRUE(waitersReach(&events[1], 1));
    KeSetEvent(&events[1], 0, FALSE);
    waiter.join();
    EXPECT_EQ(status, STATUS_WAIT_1);
    EXPECT_EQ(platform::waitingThreadCount(&events[0]), 0u);  // unlinked from every object
    EXPECT_EQ(KeReadStateEvent(&events[1]), 0);
}

TEST_F(DispatcherTest, WaitAllSatisfiesEveryObjectAtOnceOrNone) {
    KEVENT event;
    KSEMAPHORE semaphore;
    KeInitializeEvent(&event, SynchronizationEvent, TRUE);
    KeInitializeSemaphore(&semaphore, 0, 1);
    PVOID objects[] = {&event, &semaphore};
    LARGE_INTEGER zero{};
    // The event is set but the semaphore is empty, so the wait as a whole fails and must not take
    // the event.
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr),
              STATUS_TIMEOUT);
    EXPECT_EQ(KeReadStateEvent(&event), 1);  // untouched while not all were signalled

    NTSTATUS status = STATUS_PENDING;
    SystemThread waiter([&] {
        status = KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr);
    });
    ASSERT_TRUE(waitersReach(&semaphore, 1));
    // This unit is the last thing the blocked thread needs; the event has been set all along. Both
    // are then consumed together, and a wait for all reports STATUS_WAIT_0 whichever object came
    // last.
    KeReleaseSemaphore(&semaphore, 0, 1, FALSE);
    waiter.join();
    EXPECT_EQ(status, STATUS_WAIT_0);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 0);

    // Naming one object twice is rejected for a wait on all. The event is clear here, so a timeout
    // would have been the result had the list been accepted.
    PVOID twice[] = {&event, &event};
    EXPECT_EQ(KeWaitForMultipleObjects(2, twice, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr),
              STATUS_INVALID_PARAMETER_MIX);
}

TEST_F(DispatcherTest, MoreThanThreeObjectsUseTheCallersWaitBlocks) {
    KEVENT events[5];
    PVOID objects[5];
    for (int i = 0; i < 5; ++i) {
        // Only the event at index 3 starts signalled, which is why the wait returns STATUS_WAIT_3.
        KeInitializeEvent(&events[i], NotificationEvent, i == 3);
        objects[i] = &events[i];
    }
    // A thread has built-in wait blocks for three objects; beyond that the caller must supply one
    // for each object, and passing null stops the machine.
    KWAIT_BLOCK blocks[5];
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForMultipleObjects(5, objects, WaitAny, Executive, KernelMode, FALSE, &zero, blocks),
              STATUS_WAIT_3);
    EXPECT_DEATH(KeWaitForMultipleObjects(5, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr),
                 "MAXIMUM_WAIT_OBJECTS_EXCEEDED");
    // One more than the 64 objects a wait may name. Enough wait blocks are supplied, so the count
    // is the sole reason for the stop.
    std::vector<PVOID> many(65, &events[0]);
    std::vector<KWAIT_BLOCK> manyBlocks(65);
    EXPECT_DEATH(KeWaitForMultipleObjects(65, many.data(), WaitAny, Executive, KernelMode, FALSE, &zero,
                                          manyBlocks.data()),
                 "MAXIMUM_WAIT_OBJECTS_EXCEEDED");
}

// ---- Timeouts on the manual clock -------------------------------------------------

enum class TimeoutKind { Relative, Absolute, Delay };

// The same deadline is reached in three ways: a relative timeout, an absolute one, and a plain
// delay without an object.
class TimeoutTest : public DispatcherTest, public ::testing::WithParamInterface<TimeoutKind> {};

TEST_P(TimeoutTest, EndsExactlyAtTheDeadlineWithoutRealTimePassing) {
    platform::Clock& clock = machine().clock();
    clock.advanceMs(7);  // so that relative and absolute differ from boot
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    LARGE_INTEGER timeout;
    if (GetParam() == TimeoutKind::Absolute) {
        // An absolute timeout is a system time, so the boot time is added to the clock's time
        // since boot. With the clock at 7 ms the deadline is 17 ms after boot, the same as for the
        // relative kinds.
        timeout.QuadPart = clock.systemTimeAtBoot() + clock.now() + 10 * kTicksPerMillisecond;
    } else {
        timeout = relativeMs(10);
    }
    NTSTATUS status = STATUS_PENDING;
    ULONGLONG endedAt = 0;
    SystemThread waiter([&] {
        // A delay that runs its full time is a success, while a wait that does so reports a
        // timeout.
        status = GetParam() == TimeoutKind::Delay
                     ? KeDelayExecutionThread(KernelMode, FALSE, &timeout)
                     : KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout);
        // Read on the waiting thread. The clock stands still after the last advance, so a late
        // start of this thread does not change the value.
        endedAt = KeQueryInterruptTime();
    });
    // The clock may move only once the timeout is armed; a relative deadline computed after the
    // move would be later than 17 ms and the join would hang.
    ASSERT_TRUE(ua::test::eventually([&] { return clock.pendingEvents() == 1; }));  // the timeout is armed
    clock.advance(10 * kTicksPerMillisecond - 1);
    // A thread object is signalled when its thread ends, so a poll that times out shows the thread
    // has not finished.
    EXPECT_EQ(poll(waiter.object()), STATUS_TIMEOUT);  // still waiting one tick before
    clock.advance(1);
    waiter.join();
    EXPECT_EQ(status, GetParam() == TimeoutKind::Delay ? STATUS_SUCCESS : STATUS_TIMEOUT);
    // The 7 ms of the first advance plus the 10 ms of the timeout, with no tick more or less.
    EXPECT_EQ(endedAt, 17u * kTicksPerMillisecond);
    EXPECT_EQ(clock.pendingEvents(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TimeoutTest,
                         ::testing::Values(TimeoutKind::Relative, TimeoutKind::Absolute, TimeoutKind::Delay));

TEST_F(DispatcherTest, SatisfiedWaitCancelsItsTimeout) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    NTSTATUS status = STATUS_PENDING;
    SystemThread waiter([&] {
        LARGE_INTEGER timeout = relativeMs(100);
        status = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
    });
    ASSERT_TRUE(waitersReach(&event, 1));
    KeSetEvent(&event, 0, FALSE);
    waiter.join();
    EXPECT_EQ(status, STATUS_WAIT_0);
    // The clock was never advanced, so the 100 ms entry can be gone only because the satisfied
    // wait removed it.
    EXPECT_EQ(machine().clock().pendingEvents(), 0u);
}

TEST_F(DispatcherTest, DeadlineAlreadyPassedPollsAndAPollIsAllowedAtDispatchLevel) {
    machine().clock().advanceMs(5);
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    LARGE_INTEGER past;
    // The due time is 1 ms after boot while the clock already stands at 5 ms, so the wait checks
    // the event once and returns without blocking.
    past.QuadPart = machine().clock().systemTimeAtBoot() + kTicksPerMillisecond;
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &past), STATUS_TIMEOUT);

    KeSetEvent(&event, 0, FALSE);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // A wait with no time to wait cannot block, which is why it is permitted at DISPATCH_LEVEL. It
    // still acquires, here the event that was just set.
    EXPECT_EQ(poll(&event), STATUS_WAIT_0);
    KeLowerIrql(old);
}

TEST_F(DispatcherTest, BlockingWaitsAboveApcLevelStopTheMachine) {
    KEVENT event;
    // The event is signalled from the start, so the first wait below would not need to block. It
    // stops the machine all the same: the rule depends on the IRQL and the non-zero timeout, not
    // on the object's state.
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    LARGE_INTEGER timeout = relativeMs(1);
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
        },
        "IRQL_NOT_LESS_OR_EQUAL");
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            KeDelayExecutionThread(KernelMode, FALSE, &timeout);
        },
        "IRQL_NOT_LESS_OR_EQUAL");
}

TEST_F(DispatcherTest, WaitingOnAnObjectNeverInitialisedStopsTheMachine) {
    // Zero-filled memory is not a clear event; it has to go through KeInitializeEvent before it is
    // used, even for reading its state.
    KEVENT zeroed{};
    EXPECT_DEATH(poll(&zeroed), "INVALID_DISPATCHER_OBJECT");
    EXPECT_DEATH(KeReadStateEvent(&zeroed), "INVALID_DISPATCHER_OBJECT.*never initialised");
    KSEMAPHORE semaphore;
    KeInitializeSemaphore(&semaphore, 1, 1);
    // A properly initialised object of another kind is refused too, so the event functions check
    // the type and not just that some initialisation took place.
    EXPECT_DEATH(KeReadStateEvent(reinterpret_cast<PRKEVENT>(&semaphore)), "INVALID_DISPATCHER_OBJECT");
}

// ---- Mutexes ------------------------------------------------------------------

TEST_F(DispatcherTest, MutexIsRecursiveForItsOwnerAndTracksTheVerifierLockCount) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(waitForever(&mutex), STATUS_WAIT_0);
    // The state is 1 when free and falls by one with each acquisition, so three of them give 1 - 3
    // = -2.
    EXPECT_EQ(KeReadStateMutex(&mutex), -2);
    EXPECT_EQ(mutex.OwnerThread, KeGetCurrentThread());
    EXPECT_EQ(platform::heldLockCount(), 1u);  // one lock, however deep the recursion

    NTSTATUS other = STATUS_PENDING;
    // The thread is joined at once, so the result can be read on the next line. Recursion is for
    // the owner alone; another thread finds the mutex taken.
    SystemThread([&] { other = poll(&mutex); }).join();
    EXPECT_EQ(other, STATUS_TIMEOUT);

    // Each release returns the state before it. The mutex becomes free with the third, which must
    // match the third acquisition.
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), -2);
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), -1);
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), 0);
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
    EXPECT_EQ(mutex.OwnerThread, nullptr);
    EXPECT_EQ(platform::heldLockCount(), 0u);
}

TEST_F(DispatcherTest, ReleaseHandsTheMutexToTheFirstWaiter) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    ASSERT_EQ(waitForever(&mutex), STATUS_WAIT_0);
    PKTHREAD owner = nullptr;
    SystemThread waiter([&] {
        EXPECT_EQ(waitForever(&mutex), STATUS_WAIT_0);
        // Read while the waiter holds the mutex, since the owner is cleared again by its release.
        owner = mutex.OwnerThread;
        KeReleaseMutex(&mutex, FALSE);
    });
    ASSERT_TRUE(waitersReach(&mutex, 1));
    KeReleaseMutex(&mutex, FALSE);
    // Fetched before the join so that the comparison below does not depend on what the wrapper
    // keeps afterwards.
    PKTHREAD waiterThread = waiter.object();
    waiter.join();
    EXPECT_EQ(owner, waiterThread);
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

// Abandonment is for threads other than system threads (those stop instead, see
// the thread tests): an OS thread that ends owning a mutex gives it up abandoned.
TEST_F(DispatcherTest, MutexOfAnEndedThreadIsAbandonedOnceToTheNextOwner) {
    KMUTEX mutex;
    KEVENT other;
    KeInitializeMutex(&mutex, 0);
    KeInitializeEvent(&other, NotificationEvent, FALSE);
    // This thread takes the mutex and ends without releasing it. The join ensures that the
    // abandonment is complete before the checks below.
    std::thread([&] { EXPECT_EQ(waitForever(&mutex), STATUS_WAIT_0); }).join();

    EXPECT_EQ(mutex.OwnerThread, nullptr);
    EXPECT_TRUE(mutex.Abandoned);
    // The mutex is placed at index 1 so that the result shows the index being added to the
    // abandoned status.
    PVOID objects[] = {&other, &mutex};
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr),
              STATUS_ABANDONED_WAIT_0 + 1);
    EXPECT_EQ(mutex.OwnerThread, KeGetCurrentThread());  // an abandoned mutex counts as acquired
    // Acquiring it clears the mark, so the news is given once and the next wait returns the
    // ordinary STATUS_WAIT_0.
    EXPECT_FALSE(mutex.Abandoned);
    KeReleaseMutex(&mutex, FALSE);
    EXPECT_EQ(waitForever(&mutex), STATUS_WAIT_0);
    KeReleaseMutex(&mutex, FALSE);
}

TEST_F(DispatcherTest, WaiterOnAMutexLearnsOfItsAbandonment) {
    KMUTEX mutex;
    // The first event tells that the owner has the mutex before the waiter starts, and the second
    // keeps the owner alive until the waiter has blocked. Without them the waiter might get the
    // mutex first or find it already abandoned.
    KEVENT owned, go;
    KeInitializeMutex(&mutex, 0);
    KeInitializeEvent(&owned, NotificationEvent, FALSE);
    KeInitializeEvent(&go, NotificationEvent, FALSE);
    std::thread owner([&] {
        waitForever(&mutex);
        KeSetEvent(&owned, 0, FALSE);
        waitForever(&go);
    });
    waitForever(&owned);
    NTSTATUS status = STATUS_PENDING;
    SystemThread waiter([&] {
        status = waitForever(&mutex);
        KeReleaseMutex(&mutex, FALSE);
    });
    ASSERT_TRUE(waitersReach(&mutex, 1));
    // Lets the owner thread end while it still holds the mutex, which must wake the blocked waiter
    // with the abandoned status.
    KeSetEvent(&go, 0, FALSE);
    owner.join();
    waiter.join();
    EXPECT_EQ(status, STATUS_ABANDONED_WAIT_0);
}

TEST_F(DispatcherTest, MutantInitiallyOwnedAndReleasedAsAbandoned) {
    KMUTANT mutant;
    // Created already owned by the calling thread, so the state is 0 as after one acquisition.
    KeInitializeMutant(&mutant, TRUE);
    EXPECT_EQ(mutant.OwnerThread, KeGetCurrentThread());
    EXPECT_EQ(KeReadStateMutex(&mutant), 0);
    // The first TRUE asks for the release to count as an abandonment even though the owner is
    // alive; the return value is again the earlier state.
    EXPECT_EQ(KeReleaseMutant(&mutant, 0, TRUE, FALSE), 0);
    EXPECT_EQ(platform::heldLockCount(), 0u);
    EXPECT_EQ(poll(&mutant), STATUS_ABANDONED_WAIT_0);
    // The poll above acquired the mutant despite its abandoned status, so it has to be released
    // like any other.
    KeReleaseMutex(&mutant, FALSE);
}

TEST_F(DispatcherTest, VerifierStopsMutexMisuse) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    EXPECT_DEATH(KeReleaseMutex(&mutex, FALSE), "MUTEX_NOT_OWNED");

    KMUTEX first, second;
    KeInitializeMutex(&first, 0);
    KeInitializeMutex(&second, 0);
    // Ranks must rise as locks are taken: holding rank 2 and then asking for rank 1 is the
    // violation, even though no other thread is involved and nothing would deadlock.
    platform::setLockRank(&first, 2, "first");
    platform::setLockRank(&second, 1, "second");
    EXPECT_DEATH(
        {
            waitForever(&first);
            waitForever(&second);
        },
        "LOCK_ORDER_VIOLATION");
    // Ranks are set by the mutex's address, so they are removed before these local objects go out
    // of scope.
    platform::clearLockRank(&first);
    platform::clearLockRank(&second);
}

// ---- User APCs ----------------------------------------------------------------

TEST_F(DispatcherTest, UserApcRunsInAnAlertableUserWaitOnly) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER zero{};
    int ran = 0;
    platform::queueUserApc(KeGetCurrentThread(), [&] { ++ran; });
    // The APC is already queued, yet an alertable wait in KernelMode leaves it alone, and so does
    // the UserMode wait below that is not alertable. Both conditions have to hold before it runs.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, TRUE, &zero), STATUS_TIMEOUT);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, UserMode, FALSE, &zero), STATUS_TIMEOUT);
    EXPECT_EQ(ran, 0);
    // The APC runs inside this call, before it returns, and its status takes the place of the
    // timeout.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, UserMode, TRUE, &zero), STATUS_USER_APC);
    EXPECT_EQ(ran, 1);

    // An APC queued to a thread blocked in an alertable wait ends that wait.
    NTSTATUS status = STATUS_PENDING;
    PKTHREAD ranOn = nullptr;
    SystemThread waiter([&] { status = KeWaitForSingleObject(&event, Executive, UserMode, TRUE, nullptr); });
    ASSERT_TRUE(waitersReach(&event, 1));
    PKTHREAD target = waiter.object();
    // Nothing ever sets the event and the wait has no timeout, so the APC is the one thing that
    // can end it. The recorded thread shows that it ran on the waiter and not on the thread that
    // queued it.
    platform::queueUserApc(target, [&] { ranOn = KeGetCurrentThread(); });
    waiter.join();
    EXPECT_EQ(status, STATUS_USER_APC);
    EXPECT_EQ(ranOn, target);
}

}  // namespace
