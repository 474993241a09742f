// Events, mutexes, semaphores, waits, critical sections and the clock as one
// thread sees them (threads meeting are in the concurrency test).
#include <gtest/gtest.h>

#include "platform/km/clock.h"
#include "platform/win32/process.h"
#include "platform/win32/windows.h"
#include "tests/support/machine_fixture.h"

namespace ua::test {
namespace {

// Pins down the results of the synchronization calls when a single thread makes them, mostly with
// a zero timeout, so that a wait acts as a probe of the object's state. Successful waits may
// change that state, by consuming an auto-reset event, a semaphore count or a mutex, so the order
// of the checks within a test is part of its meaning. Clock tests move the machine's clock by
// hand, and the death tests expect misuse or a wait without end to stop the program with a named
// reason.
class SynchronizationTest : public MachineTest {};

TEST_F(SynchronizationTest, EventsByResetMode) {
    HANDLE automatic = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    HANDLE manual = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);  // a wait consumed it
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(automatic));
    // An event holds a state and not a count, unlike a semaphore.
    EXPECT_TRUE(SetEvent(automatic));  // setting twice still wakes one wait
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(PulseEvent(manual));  // nobody waits: nothing stays signalled
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
    CloseHandle(automatic);
    CloseHandle(manual);
}

TEST_F(SynchronizationTest, MutexIsRecursiveAndOnlyItsOwnerReleasesIt) {
    // Created already owned, which counts as one acquisition. The two waits bring it to three, so
    // three releases succeed and a fourth finds no owner. The infinite wait returns at once
    // because the owner is the caller.
    HANDLE mutex = CreateMutexW(nullptr, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    CloseHandle(mutex);
    // A mutex whose last handle goes while owned is unlinked from its owner.
    HANDLE dropped = CreateMutexW(nullptr, TRUE, nullptr);
    EXPECT_TRUE(CloseHandle(dropped));
}

TEST_F(SynchronizationTest, SemaphoreCountsAndRefusesPastItsMaximum) {
    // The initial count of 3 exceeds the maximum of 2, so no object is made.
    EXPECT_EQ(CreateSemaphoreW(nullptr, 3, 2, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    HANDLE semaphore = CreateSemaphoreW(nullptr, 1, 2, nullptr);
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
    // Starting from -1 makes the 0 below a value that the call really wrote.
    LONG previous = -1;
    // The count goes from 0 to the maximum of 2 in one call, and the previous count is reported.
    EXPECT_TRUE(ReleaseSemaphore(semaphore, 2, &previous));
    EXPECT_EQ(previous, 0);
    // A release that would reach 3 is refused whole.
    EXPECT_FALSE(ReleaseSemaphore(semaphore, 1, &previous));
    EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
    EXPECT_FALSE(ReleaseSemaphore(semaphore, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(semaphore);
}

TEST_F(SynchronizationTest, WaitForMultipleObjects) {
    // a is manual-reset and unset, b manual-reset and set, c auto-reset and set. Only c can be
    // consumed by a wait, which makes it the witness for what each wait takes.
    HANDLE a = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE b = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    HANDLE c = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    HANDLE any[] = {a, b, c};
    EXPECT_EQ(WaitForMultipleObjects(3, any, FALSE, 0), WAIT_OBJECT_0 + 1);  // the lowest signalled index
    EXPECT_EQ(WaitForMultipleObjects(3, any, TRUE, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(c, 0), WAIT_OBJECT_0);  // the failed wait-all took nothing
    // c was consumed by the probe above, so it must be set again along with a before the wait for
    // all can succeed.
    SetEvent(a);
    SetEvent(c);
    EXPECT_EQ(WaitForMultipleObjects(3, any, TRUE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(c, 0), WAIT_TIMEOUT);  // the wait-all took it

    // The same object twice is refused when waiting for all but allowed when waiting for any.
    HANDLE twice[] = {a, a};
    EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(0, any, FALSE, 0), WAIT_FAILED);
    // One handle more than the limit of MAXIMUM_WAIT_OBJECTS; the count alone fails the call,
    // although a is signalled.
    std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, a);
    EXPECT_EQ(WaitForMultipleObjects(static_cast<DWORD>(many.size()), many.data(), FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // More objects than a thread's own wait blocks hold.
    std::vector<HANDLE> events;
    // Only index 40 is signalled, so the result shows that objects far into the array are really
    // watched.
    for (ULONG i = 0; i < MAXIMUM_WAIT_OBJECTS; ++i) events.push_back(CreateEventW(nullptr, TRUE, i == 40, nullptr));
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, events.data(), FALSE, 0), WAIT_OBJECT_0 + 40);
    for (HANDLE e : events) CloseHandle(e);

    // a is signalled at index 0, yet the call fails: a bad handle anywhere in the array wins over
    // a ready object.
    HANDLE bad[] = {a, reinterpret_cast<HANDLE>(0x7FF0)};
    EXPECT_EQ(WaitForMultipleObjects(2, bad, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    for (HANDLE h : any) CloseHandle(h);
}

TEST_F(SynchronizationTest, AbandonedMutexIsReportedByItsIndex) {
    platform::UserProcess waiter("waiter.exe"), owner("owner.exe");
    HANDLE event = waiter.run([] { return CreateEventW(nullptr, TRUE, FALSE, nullptr); });
    // The mutex is named so that the second process can open a handle of its own to the same
    // object.
    HANDLE mutex = waiter.run([] { return CreateMutexW(nullptr, FALSE, u"Abandoned"); });
    owner.run([] {
        HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, u"Abandoned");
        ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    });
    // The process ends without releasing the mutex, which is what abandons it.
    owner.end();
    waiter.run([&] {
        HANDLE both[] = {event, mutex};
        // The event at index 0 stays unset, so the answer has to carry index 1. An abandoned
        // result still grants ownership, hence the release that follows.
        EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_ABANDONED_0 + 1);
        EXPECT_TRUE(ReleaseMutex(mutex));
    });
}

TEST_F(SynchronizationTest, HandlesCloseOnce) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_FALSE(CloseHandle(event));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(nullptr));
    // The pseudo-handle is no table entry, and closing it is refused here.
    EXPECT_FALSE(CloseHandle(GetCurrentProcess()));
    EXPECT_FALSE(SetEvent(event));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(SynchronizationTest, ClockReadsFollowTheMachineClock) {
    DWORD tick = GetTickCount(), multimedia = timeGetTime();
    machine().clock().advanceMs(10);
    EXPECT_EQ(timeGetTime() - multimedia, 10u);
    // Ten milliseconds is less than one step, so the count stays. After 1000 ms in total exactly
    // 64 steps of 15.625 ms have passed, which is why the difference below is exact.
    EXPECT_EQ(GetTickCount(), tick);  // the tick count moves in 15.625 ms steps
    machine().clock().advanceMs(990);
    EXPECT_EQ(GetTickCount() - tick, 1000u);
    EXPECT_EQ(GetTickCount64(), static_cast<ULONGLONG>(GetTickCount()));
    LARGE_INTEGER frequency, counter;
    EXPECT_TRUE(QueryPerformanceFrequency(&frequency));
    EXPECT_TRUE(QueryPerformanceCounter(&counter));
    EXPECT_EQ(frequency.QuadPart, 10'000'000);
    // The value is absolute, not a difference: one second at 10,000,000 counts per second. It
    // holds only if the clock has not moved before this test.
    EXPECT_EQ(counter.QuadPart, 10'000'000);
}

TEST_F(SynchronizationTest, CriticalSectionIsRecursive) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    // The owner may enter again, so the try succeeds and the count reaches 2; two leaves are
    // needed before the owner is cleared.
    EXPECT_TRUE(TryEnterCriticalSection(&section));
    EXPECT_EQ(section.RecursionCount, 2);
    LeaveCriticalSection(&section);
    LeaveCriticalSection(&section);
    EXPECT_EQ(section.OwningThread, nullptr);
    DeleteCriticalSection(&section);
}

using SynchronizationDeathTest = SynchronizationTest;

TEST_F(SynchronizationDeathTest, LeavingASectionNotOwnedStops) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    // The leave happens in the child process, so the section here is unchanged and can still be
    // deleted.
    EXPECT_DEATH(LeaveCriticalSection(&section), "CRITICAL_SECTION_NOT_OWNED");
    DeleteCriticalSection(&section);
}

TEST_F(SynchronizationDeathTest, EnteringASectionNotInitialisedStops) {
    // The braces give the section a known all-zero content; without them its bytes would be
    // indeterminate and the check could not be relied on.
    CRITICAL_SECTION section{};
    EXPECT_DEATH(EnterCriticalSection(&section), "CRITICAL_SECTION_NOT_INITIALIZED");
}

// A wait nobody ends on a clock nobody moves stops the program instead of
// hanging, naming the wait: a Win32 wait in a process, a kernel wait in the system.
using WatchdogDeathTest = SynchronizationTest;

TEST_F(WatchdogDeathTest, AWaitNothingCanEndStopsNamingItsThreadProcessAndObjects) {
    EXPECT_DEATH(
        {
            platform::setWaitWatchdogLimit(300);
            platform::UserProcess host("host.exe");
            host.run([] {
                // The handle is not kept, so nothing can set the event, and the timeout cannot
                // expire because the clock stands still. The message must still show that a
                // timeout was given.
                WaitForSingleObject(CreateEventW(nullptr, TRUE, FALSE, nullptr), 10000);
            });
        },
        "WAITS_NEVER_END.*thread [0-9]+ in process [0-9]+ \\(host.exe\\) waits for any of: notification event "
        "0x[0-9a-f]+ \\(state 0\\), timeout at");
    EXPECT_DEATH(
        {
            platform::setWaitWatchdogLimit(300);
            KEVENT event;
            KeInitializeEvent(&event, SynchronizationEvent, FALSE);
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        },
        "WAITS_NEVER_END.*in the system process waits for any of: synchronization event 0x[0-9a-f]+ \\(state 0\\), "
        "no timeout");
}

}  // namespace
}  // namespace ua::test
