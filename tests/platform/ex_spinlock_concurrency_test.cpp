/*
 * Runs the spin lock and interlocked list calls from several threads at once and checks totals
 * that come out right only if the locks really exclude. Each thread has its own IRQL, so workers
 * raise theirs themselves while the main thread stays at passive level. The data under a lock is
 * plain, and results are read only after the threads are joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "platform/km/ex.h"
#include "tests/support/machine_fixture.h"

namespace {

using SpinLockConcurrencyTest = ua::test::MachineTest;

constexpr int kThreads = 8;

// DPC-like workers: each runs at DISPATCH_LEVEL, as a DPC does, and takes a
// lock through a different form; one lock is taken the ordinary way, the other
// as an in-stack queued lock. The counters are plain ints: only the locks order
// the increments (ThreadSanitizer checks that they do).
TEST_F(SpinLockConcurrencyTest, DispatchLevelWorkersContendForACounter) {
    constexpr int kIterations = 20000;
    // Two locks are needed because one lock may not be taken both as an ordinary and as a queued
    // one.
    KSPIN_LOCK ordinaryLock, queuedLock;
    KeInitializeSpinLock(&ordinaryLock);
    KeInitializeSpinLock(&queuedLock);
    int ordinaryCounter = 0, queuedCounter = 0;
    std::atomic<int> wrongIrql{0};

    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is copied because the loop changes it; the rest is shared by reference
        // and must outlive the join below.
        workers.emplace_back([&, t] {
            platform::ScopedIrql dpc(DISPATCH_LEVEL);
            for (int i = 0; i < kIterations; ++i) {
                switch (t % 3) {
                    case 0:
                        KeAcquireSpinLockAtDpcLevel(&ordinaryLock);
                        ++ordinaryCounter;
                        KeReleaseSpinLockFromDpcLevel(&ordinaryLock);
                        break;
                    case 1: {
                        KLOCK_QUEUE_HANDLE handle;
                        KeAcquireInStackQueuedSpinLockAtDpcLevel(&queuedLock, &handle);
                        ++queuedCounter;
                        KeReleaseInStackQueuedSpinLockFromDpcLevel(&handle);
                        break;
                    }
                    default: {
                        KLOCK_QUEUE_HANDLE handle;
                        // The full form also works from DISPATCH_LEVEL: it saves that level in the
                        // handle and the release returns to it.
                        KeAcquireInStackQueuedSpinLock(&queuedLock, &handle);
                        ++queuedCounter;
                        KeReleaseInStackQueuedSpinLock(&handle);
                        break;
                    }
                }
                // Relaxed order is enough, since the count is read only after the join.
                if (KeGetCurrentIrql() != DISPATCH_LEVEL) wrongIrql.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    // A passive-level thread takes the ordinary lock meanwhile; its IRQL is its own.
    KIRQL old;
    for (int i = 0; i < 1000; ++i) {
        KeAcquireSpinLock(&ordinaryLock, &old);
        ++ordinaryCounter;
        KeReleaseSpinLock(&ordinaryLock, old);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    }
    for (auto& w : workers) w.join();

    int ordinaryWorkers = 0;
    // Counts the workers with t % 3 == 0, which are 0, 3 and 6. So the ordinary counter should
    // reach 3 * 20000 + 1000 = 61000 and the queued one 5 * 20000 = 100000.
    for (int t = 0; t < kThreads; ++t) ordinaryWorkers += t % 3 == 0;
    EXPECT_EQ(ordinaryCounter, ordinaryWorkers * kIterations + 1000);
    EXPECT_EQ(queuedCounter, (kThreads - ordinaryWorkers) * kIterations);
    EXPECT_EQ(wrongIrql.load(), 0);
    EXPECT_TRUE(KeTestSpinLock(&ordinaryLock) && KeTestSpinLock(&queuedLock));
}

TEST_F(SpinLockConcurrencyTest, TryAcquireFailsWhileAnotherThreadHoldsTheLock) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // The first promise says the lock is taken, the second tells the owner to let go.
    std::promise<void> held, done;
    std::shared_future<void> doneFuture = done.get_future().share();
    std::thread owner([&] {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        held.set_value();
        doneFuture.wait();
        KeReleaseSpinLock(&lock, old);
    });
    // Without this wait the attempt below could come before the owner has the lock, and succeed.
    held.get_future().wait();
    {
        platform::ScopedIrql dpc(DISPATCH_LEVEL);
        EXPECT_FALSE(KeTryToAcquireSpinLockAtDpcLevel(&lock));
    }
    // Must come before the join, as the owner waits for it while holding the lock.
    done.set_value();
    owner.join();
    platform::ScopedIrql dpc(DISPATCH_LEVEL);
    // The owner has been joined, so its release is complete and the attempt cannot meet a held
    // lock.
    EXPECT_TRUE(KeTryToAcquireSpinLockAtDpcLevel(&lock));
    KeReleaseSpinLockFromDpcLevel(&lock);
}

// Producers queue numbered entries at the tail (some at the head), consumers
// drain from the head; every entry comes out exactly once.
TEST_F(SpinLockConcurrencyTest, InterlockedListsHandEveryEntryOverOnce) {
    constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 5000;
    struct Entry {
        LIST_ENTRY link;
        int taken;
    };
    std::vector<Entry> entries(kProducers * kPerProducer);
    for (auto& e : entries) e.taken = 0;

    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    LIST_ENTRY head;
    InitializeListHead(&head);
    // Counts entries not yet consumed, so a consumer does not quit when the list is merely empty
    // for a moment.
    std::atomic<int> remaining{static_cast<int>(entries.size())};

    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
            platform::ScopedIrql dpc(DISPATCH_LEVEL);
            for (int i = 0; i < kPerProducer; ++i) {
                // Each producer has its own range: p = 2, i = 10 is entry 10010, so no entry is
                // queued twice.
                Entry& e = entries[p * kPerProducer + i];
                if (i % 7 == 0) {
                    ExInterlockedInsertHeadList(&head, &e.link, &lock);
                } else {
                    ExInterlockedInsertTailList(&head, &e.link, &lock);
                }
            }
        });
    }
    for (int c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&] {
            while (remaining.load(std::memory_order_acquire) > 0) {
                PLIST_ENTRY link = ExInterlockedRemoveHeadList(&head, &lock);
                if (link == nullptr) {
                    std::this_thread::yield();
                    continue;
                }
                // Done outside the lock: once removed, the entry belongs to this consumer alone.
                ++CONTAINING_RECORD(link, Entry, link)->taken;
                remaining.fetch_sub(1, std::memory_order_acq_rel);
            }
        });
    }
    for (auto& t : threads) t.join();

    EXPECT_TRUE(IsListEmpty(&head));
    int wrong = 0;
    // Catches both an entry that was lost (0) and one handed out twice (2).
    for (const auto& e : entries) wrong += e.taken != 1;
    EXPECT_EQ(wrong, 0);
}

}  // namespace
