/*
 * Checks the lookaside lists, which keep freed fixed-size entries for reuse in front of the
 * tracked pool. Most tests take a list through initialise, allocate, free and delete, and compare
 * the list's own counters with the tracker's counts for one tag. An entry waiting in the cache is
 * still an outstanding pool block, so the count reaches zero only after the list is deleted and no
 * caller holds an entry. Misuse is checked in death tests, whose child process takes the damage
 * while the parent goes on.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/km/ex.h"
#include "platform/km/pool.h"
#include "tests/support/machine_fixture.h"

namespace {

constexpr ULONG kTag = UA_POOL_TAG("LkTs");
// The leak test below spells this size and the tag out in its expected message, so a change here
// must be made there too.
constexpr SIZE_T kEntrySize = 40;

class LookasideTest : public ua::test::MachineTest {
protected:
    platform::PoolTracker& pool() { return machine().pool(); }

    // A failed allocation goes into the vector as null, so the position and number of entries
    // still match the calls made.
    std::vector<PVOID> take(NPAGED_LOOKASIDE_LIST& list, int n) {
        std::vector<PVOID> entries;
        for (int i = 0; i < n; ++i) entries.push_back(ExAllocateFromNPagedLookasideList(&list));
        return entries;
    }
    void giveBack(NPAGED_LOOKASIDE_LIST& list, const std::vector<PVOID>& entries) {
        for (PVOID e : entries) ExFreeToNPagedLookasideList(&list, e);
    }
};

TEST_F(LookasideTest, ReusesCachedEntriesWithoutPoolAllocations) {
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, POOL_NX_ALLOCATION, kEntrySize, kTag, 4);

    auto first = take(list, 3);
    EXPECT_EQ(pool().allocationCount(kTag), 3u);
    giveBack(list, first);
    EXPECT_EQ(pool().outstandingCount(kTag), 3u) << "cached entries are still pool blocks";

    // With a depth of 4 all three entries fit in the cache, so the ten rounds add 30 allocations
    // and 30 frees to the first three without another miss: 33 in total, 3 misses.
    for (int round = 0; round < 10; ++round) giveBack(list, take(list, 3));
    EXPECT_EQ(pool().allocationCount(kTag), 3u);
    EXPECT_EQ(list.TotalAllocates, 33u);
    EXPECT_EQ(list.AllocateMisses, 3u);
    EXPECT_EQ(list.TotalFrees, 33u);
    EXPECT_EQ(pool().outstandingBytes(kTag), 3 * kEntrySize);

    ExDeleteNPagedLookasideList(&list);
    EXPECT_EQ(pool().outstandingCount(kTag), 0u);
}

TEST_F(LookasideTest, DepthBoundsTheCache) {
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, kEntrySize, kTag, 2);
    // The first two frees fill the cache; the other three find it full and go straight back to
    // pool, which leaves two blocks outstanding.
    giveBack(list, take(list, 5));
    EXPECT_EQ(list.CachedCount, 2u);
    EXPECT_EQ(list.FreeMisses, 3u);
    EXPECT_EQ(pool().outstandingCount(kTag), 2u);
    ExDeleteNPagedLookasideList(&list);
    EXPECT_EQ(pool().outstandingCount(kTag), 0u);
}

// The list takes plain function pointers that carry no context, so the calls are recorded in
// static members.
struct CustomCalls {
    static inline int allocations = 0;
    static inline int frees = 0;
    static inline SIZE_T lastSize = 0;
    static inline ULONG lastTag = 0;
    static PVOID allocate(POOL_TYPE type, SIZE_T size, ULONG tag) {
        ++allocations;
        lastSize = size;
        lastTag = tag;
        return ExAllocatePoolWithTag(type, size, tag);
    }
    static VOID free(PVOID p) {
        ++frees;
        ExFreePool(p);
    }
};

TEST_F(LookasideTest, UsesTheGivenAllocateAndFreeFunctions) {
    // The counters are static and outlive a single test, so they are reset before the list can
    // call the functions.
    CustomCalls::allocations = CustomCalls::frees = 0;
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, CustomCalls::allocate, CustomCalls::free, 0, kEntrySize, kTag, 1);
    // Both allocations happen before any free, so both miss the cache and reach the custom
    // function.
    giveBack(list, take(list, 2));
    EXPECT_EQ(CustomCalls::allocations, 2);
    EXPECT_EQ(CustomCalls::lastSize, kEntrySize);
    EXPECT_EQ(CustomCalls::lastTag, kTag);
    EXPECT_EQ(CustomCalls::frees, 1);  // one went past the depth of 1
    // Deleting the list drains its one cached entry through the same custom free function, which
    // makes the second call.
    ExDeleteNPagedLookasideList(&list);
    EXPECT_EQ(CustomCalls::frees, 2);
}

TEST_F(LookasideTest, EachListAllocationIsOneFaultInjectionAttempt) {
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, kEntrySize, kTag, 4);

    // Empty cache: the miss goes to pool, yet counts once.
    pool().failNthAllocation(2, kTag);
    // This is attempt 1. If the list and the pool behind it each counted the miss, the pool
    // request would be attempt 2 and fail here.
    PVOID a = ExAllocateFromNPagedLookasideList(&list);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list), nullptr);
    ExFreeToNPagedLookasideList(&list, a);

    // A cached entry does not protect an attempt chosen to fail.
    pool().failAllocationsWithTag(kTag);
    // The fault is decided before the cache is consulted: the call fails although an entry is
    // ready, and that entry stays cached for the next successful call.
    EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list), nullptr);
    EXPECT_EQ(list.CachedCount, 1u);
    pool().clearFaults();
    PVOID b = ExAllocateFromNPagedLookasideList(&list);
    EXPECT_EQ(b, a);
    ExFreeToNPagedLookasideList(&list, b);

    // One failure comes from the second-attempt fault and one from the tag fault.
    EXPECT_EQ(pool().injectedFailures(), 2u);
    ExDeleteNPagedLookasideList(&list);
}

TEST_F(LookasideTest, EntriesOutstandingAtDeleteStayVisibleAsPool) {
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, kEntrySize, kTag, 4);
    // This entry is held across the delete, which releases only the two entries returned to the
    // cache on the next line.
    PVOID kept = ExAllocateFromNPagedLookasideList(&list);
    giveBack(list, take(list, 2));
    ExDeleteNPagedLookasideList(&list);
    EXPECT_EQ(pool().outstandingCount(kTag), 1u);
    // The shutdown happens in the death test's child process, so the block is still live in the
    // parent and has to be freed below.
    EXPECT_DEATH(shutdownMachine(), "DRIVER_LEAKED_POOL.*'LkTs' 40 bytes x1");
    ExFreePoolWithTag(kept, kTag);
}

#if defined(__SANITIZE_ADDRESS__)
// A cached entry is still allocated as far as the heap knows, so the sanitizer can only catch this
// write if the list poisons the entry on free. The volatile pointer keeps the compiler from
// dropping the store, which hits the last byte, index 39.
TEST_F(LookasideTest, TouchingAnEntryAfterItsFreeToTheListIsReported) {
    EXPECT_DEATH(
        {
            NPAGED_LOOKASIDE_LIST list;
            ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, kEntrySize, kTag, 4);
            auto* entry = static_cast<volatile char*>(ExAllocateFromNPagedLookasideList(&list));
            ExFreeToNPagedLookasideList(&list, const_cast<char*>(entry));
            entry[kEntrySize - 1] = 1;
        },
        "use-after-poison");
}
#endif

TEST_F(LookasideTest, PagedListsBehaveAlikeBelowDispatchLevel) {
    PAGED_LOOKASIDE_LIST list;
    // A depth of 0 does not switch caching off: the second allocation below returns the same
    // entry, and the pool sees one allocation in all.
    ExInitializePagedLookasideList(&list, nullptr, nullptr, 0, kEntrySize, kTag, 0);
    PVOID a = ExAllocateFromPagedLookasideList(&list);
    ExFreeToPagedLookasideList(&list, a);
    {
        // APC_LEVEL is the highest level at which paged lists may be used; the scope lowers the
        // level again before the list is deleted.
        platform::ScopedIrql apc(APC_LEVEL);
        EXPECT_EQ(ExAllocateFromPagedLookasideList(&list), a);
        ExFreeToPagedLookasideList(&list, a);
    }
    EXPECT_EQ(pool().allocationCount(kTag), 1u);
    ExDeletePagedLookasideList(&list);
    EXPECT_EQ(pool().outstandingCount(kTag), 0u);
}

TEST_F(LookasideTest, MisuseStopsTheMachine) {
    // The braces zero the list, so the check sees a known state and not whatever was on the stack.
    EXPECT_DEATH(
        {
            NPAGED_LOOKASIDE_LIST list{};
            ExAllocateFromNPagedLookasideList(&list);
        },
        "BAD_LOOKASIDE_LIST.*not an initialised");
    EXPECT_DEATH(
        {
            NPAGED_LOOKASIDE_LIST list;
            ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, kEntrySize, kTag, 4);
            ExDeleteNPagedLookasideList(&list);
            ExAllocateFromNPagedLookasideList(&list);
        },
        "BAD_LOOKASIDE_LIST.*deleted");
    // Both list types are accepted by this call at compile time, so the mix-up has to be caught at
    // run time.
    EXPECT_DEATH(
        {
            PAGED_LOOKASIDE_LIST list;
            ExInitializePagedLookasideList(&list, nullptr, nullptr, 0, kEntrySize, kTag, 4);
            ExAllocateFromNPagedLookasideList(&list);
        },
        "BAD_LOOKASIDE_LIST.*non-paged");
    // The list is initialised at the low level first, so the allocation is the call that stops the
    // machine.
    EXPECT_DEATH(
        {
            PAGED_LOOKASIDE_LIST list;
            ExInitializePagedLookasideList(&list, nullptr, nullptr, 0, kEntrySize, kTag, 4);
            platform::ScopedIrql dispatch(DISPATCH_LEVEL);
            ExAllocateFromPagedLookasideList(&list);
        },
        "IRQL_NOT_LESS_OR_EQUAL");
    // One allocation followed by two frees returns more entries than were handed out, and the
    // second free is the one reported.
    EXPECT_DEATH(
        {
            NPAGED_LOOKASIDE_LIST list;
            ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, kEntrySize, kTag, 4);
            PVOID a = ExAllocateFromNPagedLookasideList(&list);
            ExFreeToNPagedLookasideList(&list, a);
            ExFreeToNPagedLookasideList(&list, a);
        },
        "BAD_LOOKASIDE_LIST.*one more than");
}

}  // namespace
