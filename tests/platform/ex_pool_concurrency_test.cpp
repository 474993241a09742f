/*
 * Runs the pool and a shared lookaside list from eight threads at once and checks that the counts
 * are exact afterwards. Each test starts its threads, joins them, and only then reads the tracker
 * or the list, so the expected values are final and not snapshots. Failures inside a thread are
 * gathered in data owned by that thread and asserted on the main thread.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/km/ex.h"
#include "platform/km/pool.h"
#include "tests/support/machine_fixture.h"

namespace {

using PoolConcurrencyTest = ua::test::MachineTest;

constexpr int kThreads = 8;

// Threads allocate, write and free blocks of their own tag side by side; the
// accounting must come out exact per tag.
TEST_F(PoolConcurrencyTest, ConcurrentAllocationsAreAccountedPerTag) {
    constexpr int kRounds = 2000;
    // Adding the thread number to the top byte gives each thread a tag of its own, so an update
    // lost or booked to another thread shows up in that tag's counts.
    auto tagOf = [](int t) { return UA_POOL_TAG("Cc00") + (static_cast<ULONG>(t) << 24); };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes it while the threads
        // run; the rest is shared by reference and outlives them through the join.
        threads.emplace_back([&, t] {
            ULONG tag = tagOf(t);
            std::vector<void*> held;
            for (int i = 0; i < kRounds; ++i) {
                // Sizes run from 1 to 200, never 0: round 5 of thread 3 asks for (185 + 3) % 200 +
                // 1 = 189 bytes.
                SIZE_T size = 1 + static_cast<SIZE_T>((i * 37 + t) % 200);
                void* p = ExAllocatePoolWithTag(t % 2 ? NonPagedPoolNx : PagedPool, size, tag);
                std::memset(p, t, size);
                held.push_back(p);
                // Holding eight blocks before freeing them makes lifetimes overlap between
                // threads. As 2000 is a multiple of 8, the loop after the rounds finds nothing
                // left unless kRounds changes.
                if (held.size() == 8) {
                    for (void* q : held) ExFreePoolWithTag(q, tag);
                    held.clear();
                }
            }
            for (void* q : held) ExFreePoolWithTag(q, tag);
        });
    }
    for (auto& th : threads) th.join();

    auto& pool = machine().pool();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(pool.allocationCount(tagOf(t)), static_cast<uint64_t>(kRounds));
        EXPECT_EQ(pool.outstandingCount(tagOf(t)), 0u);
        EXPECT_EQ(pool.outstandingBytes(tagOf(t)), 0u);
    }
}

// One list shared by DPC-like threads: entries are handed out to one thread at
// a time and the cache serves most requests.
TEST_F(PoolConcurrencyTest, SharedLookasideListHandsEachEntryToOneThread) {
    constexpr ULONG kTag = UA_POOL_TAG("CcLk");
    constexpr int kRounds = 5000;
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 64, kTag, 32);

    std::vector<std::thread> threads;
    // Each thread writes only its own element, so no lock is needed.
    std::vector<int> corrupt(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            platform::ScopedIrql dpc(DISPATCH_LEVEL);
            for (int i = 0; i < kRounds; ++i) {
                auto* e = static_cast<unsigned char*>(ExAllocateFromNPagedLookasideList(&list));
                // The fill value differs per thread, from 1 to 8, so a second holder of the same
                // entry would overwrite it with a value the check below can tell apart.
                std::memset(e, t + 1, 64);
                for (int k = 0; k < 64; ++k) corrupt[t] += e[k] != t + 1;
                ExFreeToNPagedLookasideList(&list, e);
            }
        });
    }
    for (auto& th : threads) th.join();

    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(corrupt[t], 0) << "thread " << t;
    EXPECT_EQ(list.TotalAllocates, static_cast<ULONG>(kThreads * kRounds));
    EXPECT_EQ(list.Outstanding, 0);
    // A thread holds at most one entry, so no more than eight are ever needed at once. The depth
    // of 32 keeps every returned entry cached, so none goes back to pool to be allocated again.
    EXPECT_LE(machine().pool().allocationCount(kTag), static_cast<uint64_t>(kThreads));
    ExDeleteNPagedLookasideList(&list);
    EXPECT_EQ(machine().pool().outstandingCount(kTag), 0u);
}

}  // namespace
