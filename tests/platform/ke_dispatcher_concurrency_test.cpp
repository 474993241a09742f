// Dispatcher objects under contention from system threads and OS threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/km/clock.h"
#include "platform/km/io.h"
#include "platform/km/ke.h"
#include "platform/machine.h"
#include "tests/platform/ke_test_util.h"
#include "tests/support/machine_fixture.h"

namespace {

using ua::test::SystemThread;
using ua::test::waitForever;

class DispatcherConcurrencyTest : public ua::test::MachineTest {};

// Four threads add 500 each to a plain counter, so any lost update makes the total fall short of
// 2000.
TEST_F(DispatcherConcurrencyTest, MutexSerialisesRecursiveCriticalSections) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    long shared = 0;  // plain: the mutex must order every access
    std::vector<std::unique_ptr<SystemThread>> threads;
    for (int t = 0; t < 4; ++t) {
        threads.push_back(std::make_unique<SystemThread>([&] {
            for (int i = 0; i < 500; ++i) {
                waitForever(&mutex);
                // The owner may take the mutex again without blocking, but must release it as
                // often as it took it. After the first release other threads are still kept out.
                waitForever(&mutex);
                ++shared;
                KeReleaseMutex(&mutex, FALSE);
                KeReleaseMutex(&mutex, FALSE);
            }
        }));
    }
    for (auto& t : threads) t->join();
    EXPECT_EQ(shared, 2000);
    // A state of 1 means free, so every recursive acquisition was matched by a release.
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

// A timed wait whose deadline the manual clock passes while the wait is being
// entered ends without a further move of the clock: the waiter names its
// deadline, the clock moves to it at once, and the wait must time out.
TEST_F(DispatcherConcurrencyTest, AWaitWhoseDeadlineTheClockPassesAsItBeginsTimesOut) {
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    constexpr int kRounds = 3000;
    std::atomic<LONGLONG> deadline{0};
    std::atomic<int> ended{0};
    std::atomic<bool> stop{false};
    SystemThread waiter([&] {
        for (int i = 0; i < kRounds && !stop.load(); ++i) {
            // An absolute due time 1 ms from now: the deadline is the one named.
            const LONGLONG d = static_cast<LONGLONG>(machine().clock().now()) + 10'000;
            LARGE_INTEGER due;
            due.QuadPart = d + static_cast<LONGLONG>(machine().clock().systemTimeAtBoot());
            deadline.store(d);
            const NTSTATUS status = KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &due);
            if (!stop.load()) {
                EXPECT_EQ(status, STATUS_TIMEOUT);
            }
            ended.store(i + 1);
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        while (deadline.load() == 0) std::this_thread::yield();
        const LONGLONG d = deadline.exchange(0);
        // Moves no further than the waiter's deadline, which may be before or
        // after the waiter's check of the clock.
        machine().clock().advanceTo(static_cast<platform::Ticks>(d));
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (ended.load() < i + 1 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
        if (ended.load() != i + 1) {
            ADD_FAILURE() << "round " << i << ": the wait missed its deadline and hangs";
            stop.store(true);
            KeSetEvent(&never, IO_NO_INCREMENT, FALSE);  // lets the waiter go
            break;
        }
    }
    waiter.join();
}

// KeReadStateEvent reads the state word without the dispatcher lock while other
// threads set, clear and satisfy waits on the same event; ThreadSanitizer checks
// those reads against the writes.
TEST_F(DispatcherConcurrencyTest, EventStateIsReadWithoutTheDispatcherLock) {
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    std::atomic<bool> stop{false};
    std::atomic<long> badReads{0};
    SystemThread waiter([&] {
        LARGE_INTEGER zero{};
        while (!stop.load()) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero);
    });
    SystemThread reader([&] {
        while (!stop.load()) {
            const LONG state = KeReadStateEvent(&event);
            if (state != 0 && state != 1) badReads.fetch_add(1);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        KeSetEvent(&event, 0, FALSE);
        KeClearEvent(&event);
    }
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    stop.store(true);
    waiter.join();
    reader.join();
    EXPECT_EQ(badReads.load(), 0);
}

// One producer and three consumers share eight slots. A unit moves from space to items and back,
// so neither count can pass the limit of 8, where a release would stop the machine.
TEST_F(DispatcherConcurrencyTest, BoundedBufferOnTwoSemaphoresLosesNothing) {
    constexpr int kSlots = 8, kItems = 2000, kConsumers = 3;
    KSEMAPHORE items, space;
    KeInitializeSemaphore(&items, 0, kSlots);
    KeInitializeSemaphore(&space, kSlots, kSlots);
    std::atomic<int> taken{0};
    std::atomic<int> stop{0};
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    std::vector<std::unique_ptr<SystemThread>> consumers;
    for (int c = 0; c < kConsumers; ++c) {
        consumers.push_back(std::make_unique<SystemThread>([&] {
            // Items come first because the lowest signalled index wins a WaitAny: a consumer takes
            // remaining items before it notices done.
            PVOID objects[] = {&items, &done};
            for (;;) {
                NTSTATUS status =
                    KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
                if (status == STATUS_WAIT_1) return;
                ++taken;
                KeReleaseSemaphore(&space, 0, 1, FALSE);
            }
        }));
    }
    // The producer is an ordinary OS thread, so kernel waits and releases are also exercised from
    // outside the system threads.
    std::thread producer([&] {
        for (int i = 0; i < kItems; ++i) {
            waitForever(&space);
            KeReleaseSemaphore(&items, 0, 1, FALSE);
        }
    });
    producer.join();
    // A consumer counts an item before it returns the slot, so holding all eight slots proves that
    // the whole production has been counted and done may be set.
    for (int i = 0; i < kSlots; ++i) waitForever(&space);  // every item consumed
    KeSetEvent(&done, 0, FALSE);
    for (auto& c : consumers) c->join();
    EXPECT_EQ(taken.load(), kItems);
    EXPECT_EQ(KeReadStateSemaphore(&items), 0);
    (void)stop;
}

// Sets and wakes run in lockstep. Setting an event that is already signalled would be lost, so the
// next set waits until a waiter reports the previous one.
TEST_F(DispatcherConcurrencyTest, SynchronizationEventHandsEachSetToOneWaiter) {
    constexpr int kWaiters = 4, kRounds = 250;
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    KSEMAPHORE woken;
    // The limit of 4 * 250 = 1000 equals the total number of wakes, and the main loop makes just
    // as many sets, so all waiters finish.
    KeInitializeSemaphore(&woken, 0, kWaiters * kRounds);
    std::atomic<int> wakeups{0};
    std::vector<std::unique_ptr<SystemThread>> threads;
    for (int t = 0; t < kWaiters; ++t) {
        threads.push_back(std::make_unique<SystemThread>([&] {
            for (int i = 0; i < kRounds; ++i) {
                waitForever(&event);
                // Counted before the release, so the main thread sees the new value as soon as its
                // wait returns.
                ++wakeups;
                KeReleaseSemaphore(&woken, 0, 1, FALSE);
            }
        }));
    }
    for (int i = 0; i < kWaiters * kRounds; ++i) {
        KeSetEvent(&event, 0, FALSE);
        waitForever(&woken);  // one wake per set, never more
        ASSERT_EQ(wakeups.load(), i + 1);
    }
    for (auto& t : threads) t->join();
}

// WaitAll takes both mutexes together or neither, so no thread holds one while waiting for the
// other, and opposite orders cannot form a cycle.
TEST_F(DispatcherConcurrencyTest, WaitAllOnTwoMutexesInOppositeOrdersNeverDeadlocks) {
    KMUTEX a, b;
    KeInitializeMutex(&a, 0);
    KeInitializeMutex(&b, 0);
    long shared = 0;
    auto worker = [&](PVOID first, PVOID second) {
        // The two pointers are captured by value because the outer lambda's parameters are gone by
        // the time the thread runs; the mutexes and the counter are captured by reference.
        return [&, first, second] {
            PVOID objects[] = {first, second};
            for (int i = 0; i < 500; ++i) {
                ASSERT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr),
                          STATUS_WAIT_0);
                ++shared;
                KeReleaseMutex(&a, FALSE);
                KeReleaseMutex(&b, FALSE);
            }
        };
    };
    SystemThread one(worker(&a, &b));
    SystemThread two(worker(&b, &a));
    one.join();
    two.join();
    EXPECT_EQ(shared, 1000);
}

}  // namespace
