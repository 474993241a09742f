/*
 * Checks the rules of the spin lock calls: the IRQL is saved and restored, a lock belongs to the
 * thread that took it, it is taken in one manner only, and ranked locks are taken in order.
 * Allowed sequences run in the test process and look at the IRQL and the lock between steps.
 * Forbidden ones run as death tests in a child process, so a lock they leave held is still free in
 * the parent. The interlocked list calls take the lock themselves and so come under the same
 * rules.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "platform/km/ex.h"
#include "platform/km/verifier.h"
#include "tests/support/machine_fixture.h"

namespace {

using SpinLockTest = ua::test::MachineTest;

TEST_F(SpinLockTest, AcquireRaisesToDispatchAndReleaseRestores) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    for (KIRQL start : {PASSIVE_LEVEL, APC_LEVEL, DISPATCH_LEVEL}) {
        platform::ScopedIrql at(start);
        // Preset to a level that is not among the starting ones, so an acquire that failed to
        // store the old IRQL would be noticed.
        KIRQL old = HIGH_LEVEL;
        KeAcquireSpinLock(&lock, &old);
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        EXPECT_EQ(old, start);
        EXPECT_FALSE(KeTestSpinLock(&lock));
        KeReleaseSpinLock(&lock, old);
        EXPECT_EQ(KeGetCurrentIrql(), start);
        EXPECT_TRUE(KeTestSpinLock(&lock));

        // This form returns the old IRQL instead of storing it through a pointer; the release is
        // the same.
        KIRQL raised = KeAcquireSpinLockRaiseToDpc(&lock);
        EXPECT_EQ(raised, start);
        KeReleaseSpinLock(&lock, raised);
        EXPECT_EQ(KeGetCurrentIrql(), start);
    }
}

TEST_F(SpinLockTest, InStackQueuedFormsKeepLockAndIrqlInTheHandle) {
    KSPIN_LOCK outer, inner;
    KeInitializeSpinLock(&outer);
    KeInitializeSpinLock(&inner);
    KLOCK_QUEUE_HANDLE outerHandle, innerHandle;

    KeAcquireInStackQueuedSpinLock(&outer, &outerHandle);
    EXPECT_EQ(outerHandle.LockQueue.Lock, &outer);
    EXPECT_EQ(outerHandle.OldIrql, PASSIVE_LEVEL);
    KeAcquireInStackQueuedSpinLock(&inner, &innerHandle);
    // The outer acquisition has already raised the IRQL, so the inner handle saves DISPATCH_LEVEL,
    // not PASSIVE_LEVEL.
    EXPECT_EQ(innerHandle.OldIrql, DISPATCH_LEVEL);
    EXPECT_EQ(platform::heldLockCount(), 2u);

    // The inner lock goes first. Released the other way round, the outer handle would bring the
    // IRQL down to PASSIVE_LEVEL with the inner lock still held.
    KeReleaseInStackQueuedSpinLock(&innerHandle);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseInStackQueuedSpinLock(&outerHandle);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(platform::heldLockCount(), 0u);
    EXPECT_TRUE(KeTestSpinLock(&outer) && KeTestSpinLock(&inner));

    // The DPC-level forms below neither raise nor lower the IRQL, so the caller has to be at
    // DISPATCH_LEVEL already.
    platform::ScopedIrql dispatch(DISPATCH_LEVEL);
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&outer, &outerHandle);
    EXPECT_EQ(outerHandle.LockQueue.Lock, &outer);
    EXPECT_FALSE(KeTestSpinLock(&outer));
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&outerHandle);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_TRUE(KeTestSpinLock(&outer));
}

TEST_F(SpinLockTest, DpcLevelFormsLeaveTheIrqlAlone) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    platform::ScopedIrql dispatch(DISPATCH_LEVEL);
    KeAcquireSpinLockAtDpcLevel(&lock);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseSpinLockFromDpcLevel(&lock);
    // A successful attempt takes the lock, so it needs a release like any other acquisition.
    EXPECT_TRUE(KeTryToAcquireSpinLockAtDpcLevel(&lock));
    KeReleaseSpinLockFromDpcLevel(&lock);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
}

TEST_F(SpinLockTest, BrokenRulesStopTheMachine) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // The test runs at PASSIVE_LEVEL here, which is too low for the DPC-level forms.
    EXPECT_DEATH(KeAcquireSpinLockAtDpcLevel(&lock), "IRQL_NOT_GREATER_OR_EQUAL.*KeAcquireSpinLockAtDpcLevel");
    EXPECT_DEATH(
        {
            KLOCK_QUEUE_HANDLE handle;
            KeAcquireInStackQueuedSpinLockAtDpcLevel(&lock, &handle);
        },
        "IRQL_NOT_GREATER_OR_EQUAL");
    // An acquire sets the IRQL to DISPATCH_LEVEL, which from HIGH_LEVEL would mean lowering it.
    EXPECT_DEATH(
        {
            platform::ScopedIrql high(HIGH_LEVEL);
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
        },
        "IRQL_NOT_LESS_OR_EQUAL");
    // The second acquisition is also of the other kind, yet the stop expected is the one for
    // ownership, so that check has to come before the one for mixed use.
    EXPECT_DEATH(
        {
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            KLOCK_QUEUE_HANDLE handle;
            KeAcquireInStackQueuedSpinLock(&lock, &handle);
        },
        "SPIN_LOCK_ALREADY_OWNED");
    // Trying a lock that this same thread holds is a stop, not a FALSE result; FALSE is for a lock
    // held by another thread.
    EXPECT_DEATH(
        {
            platform::ScopedIrql dispatch(DISPATCH_LEVEL);
            KeAcquireSpinLockAtDpcLevel(&lock);
            KeTryToAcquireSpinLockAtDpcLevel(&lock);
        },
        "SPIN_LOCK_ALREADY_OWNED");
    EXPECT_DEATH(
        {
            platform::ScopedIrql dispatch(DISPATCH_LEVEL);
            KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
        },
        "SPIN_LOCK_NOT_OWNED.*not held");
    EXPECT_DEATH(
        {
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            std::thread other([&] {
                // Raised so that the wrong owner, not a low IRQL, is what stops the release.
                platform::ScopedIrql dispatch(DISPATCH_LEVEL);
                KeReleaseSpinLockFromDpcLevel(&lock);
            });
            other.join();
        },
        "SPIN_LOCK_NOT_OWNED.*held by another thread");
    // The first release empties the handle, so the second finds no lock in it. The IRQL is raised
    // again in between to keep the level from being the cause.
    EXPECT_DEATH(
        {
            KLOCK_QUEUE_HANDLE handle;
            KeAcquireInStackQueuedSpinLock(&lock, &handle);
            KeReleaseInStackQueuedSpinLock(&handle);
            platform::ScopedIrql dispatch(DISPATCH_LEVEL);
            KeReleaseInStackQueuedSpinLock(&handle);
        },
        "SPIN_LOCK_NOT_OWNED.*holds no lock");
}

// One lock is taken one way only, for its whole life: every pair of an ordinary
// and a queued acquisition stops, in either order and long after the first was
// released. KeInitializeSpinLock starts a new life.
TEST_F(SpinLockTest, ALockTakenBothOrdinaryAndQueuedStops) {
    using Take = void (*)(PKSPIN_LOCK);
    // Each entry takes the lock and gives it back, leaving the IRQL as it was, so entries can be
    // run one after another. None captures anything, which lets them convert to plain function
    // pointers.
    const Take ordinary[] = {
        [](PKSPIN_LOCK l) { KIRQL old; KeAcquireSpinLock(l, &old); KeReleaseSpinLock(l, old); },
        [](PKSPIN_LOCK l) { KeReleaseSpinLock(l, KeAcquireSpinLockRaiseToDpc(l)); },
        [](PKSPIN_LOCK l) {
            platform::ScopedIrql dispatch(DISPATCH_LEVEL);
            KeAcquireSpinLockAtDpcLevel(l);
            KeReleaseSpinLockFromDpcLevel(l);
        },
        [](PKSPIN_LOCK l) {
            platform::ScopedIrql dispatch(DISPATCH_LEVEL);
            if (KeTryToAcquireSpinLockAtDpcLevel(l)) KeReleaseSpinLockFromDpcLevel(l);
        },
        [](PKSPIN_LOCK l) {
            LIST_ENTRY head;
            InitializeListHead(&head);
            // The interlocked list calls count as ordinary acquisitions, even when the list is
            // empty and nothing is removed.
            ExInterlockedRemoveHeadList(&head, l);
        },
    };
    const Take queued[] = {
        [](PKSPIN_LOCK l) { KLOCK_QUEUE_HANDLE h; KeAcquireInStackQueuedSpinLock(l, &h); KeReleaseInStackQueuedSpinLock(&h); },
        [](PKSPIN_LOCK l) {
            platform::ScopedIrql dispatch(DISPATCH_LEVEL);
            KLOCK_QUEUE_HANDLE h;
            KeAcquireInStackQueuedSpinLockAtDpcLevel(l, &h);
            KeReleaseInStackQueuedSpinLockFromDpcLevel(&h);
        },
    };
    KSPIN_LOCK lock;
    // Five ordinary ways times two queued ones make ten pairs, each tried in both orders.
    for (size_t o = 0; o < std::size(ordinary); ++o) {
        for (size_t q = 0; q < std::size(queued); ++q) {
            SCOPED_TRACE(testing::Message() << "ordinary " << o << ", queued " << q);
            // The lock remembers how it was taken, so each order starts with a fresh
            // initialisation.
            KeInitializeSpinLock(&lock);
            ordinary[o](&lock);
            ordinary[o](&lock);  // the same way again is fine
            EXPECT_DEATH(queued[q](&lock), "SPIN_LOCK_TAKEN_BOTH_WAYS.*taken as an ordinary one");
            KeInitializeSpinLock(&lock);
            queued[q](&lock);
            EXPECT_DEATH(ordinary[o](&lock), "SPIN_LOCK_TAKEN_BOTH_WAYS.*taken as an in-stack queued one");
            // Without this the ordinary take below would stop the test process itself, since the
            // lock was last taken as a queued one.
            KeInitializeSpinLock(&lock);
            ordinary[o](&lock);
        }
    }
    EXPECT_TRUE(KeTestSpinLock(&lock));
}

// Ranks are kept by address until the machine ends; these locks end first.
class RankedLocks {
public:
    RankedLocks() {
        KeInitializeSpinLock(&low);
        KeInitializeSpinLock(&high);
        // The name is what a rank violation prints.
        platform::setLockRank(&low, 1, "low");
        platform::setLockRank(&high, 2, "high");
    }
    ~RankedLocks() {
        // Another lock may later sit at the same stack address and would inherit a rank left
        // behind.
        platform::clearLockRank(&low);
        platform::clearLockRank(&high);
    }
    KSPIN_LOCK low, high;
};

TEST_F(SpinLockTest, RankedSpinLocksMustBeTakenInRankOrder) {
    RankedLocks locks;
    KLOCK_QUEUE_HANDLE a, b;
    // Ranks must rise while locks are held: 1 and then 2 passes, 2 and then 1 stops below. The
    // message names the lock being taken before the one already held.
    KeAcquireInStackQueuedSpinLock(&locks.low, &a);
    KeAcquireInStackQueuedSpinLock(&locks.high, &b);
    KeReleaseInStackQueuedSpinLock(&b);
    KeReleaseInStackQueuedSpinLock(&a);

    EXPECT_DEATH(
        {
            KeAcquireInStackQueuedSpinLock(&locks.high, &b);
            KeAcquireInStackQueuedSpinLock(&locks.low, &a);
        },
        "LOCK_ORDER_VIOLATION.*low.*high");
}

// A rank ends with its machine: a lock of the next machine at the same address
// starts unranked.
TEST(LockRankTest, RanksEndWithTheirMachine) {
    static KSPIN_LOCK reused, outer;  // the same addresses in both machines
    {
        platform::Machine first;
        platform::setLockRank(&reused, 1, "lock of the first machine");
    }
    platform::Machine second;
    KeInitializeSpinLock(&reused);
    KeInitializeSpinLock(&outer);
    // If the rank 1 of the first machine were still there, taking that lock under rank 5 would be
    // an order violation. Unranked, it may be taken after any other.
    platform::setLockRank(&outer, 5, "outer");
    KLOCK_QUEUE_HANDLE a, b;
    KeAcquireInStackQueuedSpinLock(&outer, &a);
    KeAcquireInStackQueuedSpinLock(&reused, &b);
    KeReleaseInStackQueuedSpinLock(&b);
    KeReleaseInStackQueuedSpinLock(&a);
}

TEST(LockRankTest, ARankNeedsAMachine) {
    static KSPIN_LOCK lock;
    // A plain TEST without the fixture, so no machine exists when the rank is set.
    EXPECT_DEATH(platform::setLockRank(&lock, 1, "lock"), "NO_MACHINE");
}

// ---- Interlocked lists ------------------------------------------------------------

struct Item {
    int value;
    // Not the first member, so getting from a link back to its item needs the offset that
    // CONTAINING_RECORD subtracts; a cast would be wrong.
    LIST_ENTRY link;
};

// Follows the forward links until they return to the head, so an empty list gives an empty vector.
// It takes no lock, so the list must not change meanwhile.
std::vector<int> values(LIST_ENTRY& head) {
    std::vector<int> out;
    for (PLIST_ENTRY e = head.Flink; e != &head; e = e->Flink) out.push_back(CONTAINING_RECORD(e, Item, link)->value);
    return out;
}

TEST_F(SpinLockTest, InterlockedListsReturnThePreviousHeadAndRestoreIrql) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    LIST_ENTRY head;
    InitializeListHead(&head);
    Item items[3] = {{1, {}}, {2, {}}, {3, {}}};

    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), nullptr);
    // Null here means the list was empty before the insert, not that the insert failed.
    EXPECT_EQ(ExInterlockedInsertTailList(&head, &items[1].link, &lock), nullptr);
    // With one entry queued, items[1] is both the first and the last.
    EXPECT_EQ(ExInterlockedInsertTailList(&head, &items[2].link, &lock), &items[1].link);
    EXPECT_EQ(ExInterlockedInsertHeadList(&head, &items[0].link, &lock), &items[1].link);
    EXPECT_EQ(values(head), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_TRUE(KeTestSpinLock(&lock));

    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &items[0].link);
    {
        // Callable above DISPATCH_LEVEL too; the IRQL is left where it was.
        platform::ScopedIrql high(HIGH_LEVEL);
        // An ordinary acquire stops the machine at this level, but the list call does not.
        EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &items[1].link);
        EXPECT_EQ(KeGetCurrentIrql(), HIGH_LEVEL);
    }
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &items[2].link);
    EXPECT_TRUE(IsListEmpty(&head));

    // The single list is a stack: a push returns the former top, so s2 reports s1, and pops give
    // s2, then s1, then null.
    SINGLE_LIST_ENTRY stack{nullptr}, s1{}, s2{};
    EXPECT_EQ(ExInterlockedPushEntryList(&stack, &s1, &lock), nullptr);
    EXPECT_EQ(ExInterlockedPushEntryList(&stack, &s2, &lock), &s1);
    EXPECT_EQ(ExInterlockedPopEntryList(&stack, &lock), &s2);
    EXPECT_EQ(ExInterlockedPopEntryList(&stack, &lock), &s1);
    EXPECT_EQ(ExInterlockedPopEntryList(&stack, &lock), nullptr);
}

TEST_F(SpinLockTest, InterlockedListUnderAHeldLockIsAReacquisition) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    LIST_ENTRY head;
    InitializeListHead(&head);
    // The list call acquires the lock itself, so a caller must not hold it already. The message
    // has to name the list call.
    EXPECT_DEATH(
        {
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            ExInterlockedRemoveHeadList(&head, &lock);
        },
        "SPIN_LOCK_ALREADY_OWNED.*ExInterlockedRemoveHeadList");
}

}  // namespace
