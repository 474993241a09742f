// The verifier's switch: with its checks off (a free build, as benchmarks run)
// misuse goes unnoticed while the IRQL and the lock word still do their work;
// with the machine's default options every check stops the machine.
#include <gtest/gtest.h>

#include "platform/km/ex.h"
#include "platform/km/pool.h"
#include "platform/km/verifier.h"
#include "platform/machine.h"

namespace {

constexpr ULONG kTag = UA_POOL_TAG("VfSw");
constexpr SIZE_T kEntrySize = 32;

// The IRQL is raised by hand so that the release has a DISPATCH_LEVEL to come down from. The one
// thing wrong is then the lock, which was initialised and not taken.
void ReleaseALockNotHeld() {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeReleaseSpinLock(&lock, old);
}

// Rank 2 is taken before rank 1, while the rule wants ranks to rise. Each handle keeps the IRQL
// from before its acquire, DISPATCH_LEVEL for the inner and PASSIVE_LEVEL for the outer, so
// releasing in reverse order ends at PASSIVE_LEVEL.
void TakeLocksAgainstTheirRanks() {
    KSPIN_LOCK low, high;
    KeInitializeSpinLock(&low);
    KeInitializeSpinLock(&high);
    platform::setLockRank(&low, 1, "low");
    platform::setLockRank(&high, 2, "high");
    KLOCK_QUEUE_HANDLE outer, inner;
    KeAcquireInStackQueuedSpinLock(&high, &outer);
    KeAcquireInStackQueuedSpinLock(&low, &inner);
    KeReleaseInStackQueuedSpinLock(&inner);
    KeReleaseInStackQueuedSpinLock(&outer);
}

// Neither of these calls touches the IRQL: they rely on the caller being at DISPATCH_LEVEL
// already.
void AcquireAtDpcLevelFromPassive() {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KeAcquireSpinLockAtDpcLevel(&lock);
    KeReleaseSpinLockFromDpcLevel(&lock);
}

void LowerTheIrqlUpwards() { KeLowerIrql(DISPATCH_LEVEL); }

// The list is set up and deleted at PASSIVE_LEVEL, so the stop can come from nothing but the
// allocation and the free in between.
void UsePagedLookasideAtDispatch() {
    PAGED_LOOKASIDE_LIST list;
    ExInitializePagedLookasideList(&list, nullptr, nullptr, 0, kEntrySize, kTag, 4);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    PVOID entry = ExAllocateFromPagedLookasideList(&list);
    ExFreeToPagedLookasideList(&list, entry);
    KeLowerIrql(old);
    ExDeletePagedLookasideList(&list);
}

// An entry the list never handed out: cached, then freed with the list.
void FreeToALookasideWhatItDidNotHandOut() {
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, kEntrySize, kTag, 4);
    // The entry has the list's pool type, size and tag, so the list can free it like one of its
    // own. The counts alone give it away: one free against no allocation.
    ExFreeToNPagedLookasideList(&list, ExAllocatePoolWithTag(NonPagedPool, kEntrySize, kTag));
    ExDeleteNPagedLookasideList(&list);
}

struct Misuse {
    const char* name;
    void (*run)();
    // EXPECT_DEATH takes this as a regular expression and searches the dying process's error
    // output for it.
    const char* stop;      // what the checking machine stops with
    KIRQL irqlAfter;       // where the IRQL ends on the free build
};

const Misuse kMisuses[] = {
    {"release of a lock not held", ReleaseALockNotHeld, "SPIN_LOCK_NOT_OWNED", PASSIVE_LEVEL},
    {"locks against their ranks", TakeLocksAgainstTheirRanks, "LOCK_ORDER_VIOLATION", PASSIVE_LEVEL},
    {"DPC-level acquire at PASSIVE_LEVEL", AcquireAtDpcLevelFromPassive, "IRQL_NOT_GREATER_OR_EQUAL", PASSIVE_LEVEL},
    {"KeLowerIrql upwards", LowerTheIrqlUpwards, "IRQL_NOT_LESS_OR_EQUAL", DISPATCH_LEVEL},
    {"paged lookaside at DISPATCH_LEVEL", UsePagedLookasideAtDispatch, "IRQL_NOT_LESS_OR_EQUAL", PASSIVE_LEVEL},
    {"lookaside free of an entry not handed out", FreeToALookasideWhatItDidNotHandOut,
     "BAD_LOOKASIDE_LIST.*one more than", PASSIVE_LEVEL},
};

platform::MachineOptions FreeBuild() {
    platform::MachineOptions options;
    options.verifierChecks = false;
    return options;
}

TEST(VerifierChecksTest, DefaultMachineStopsOnEveryMisuse) {
    for (const Misuse& misuse : kMisuses) {
        SCOPED_TRACE(misuse.name);
        // The statement runs in a child process, so a stop ends the child and the loop goes on.
        // The machine is built inside it for the same reason.
        EXPECT_DEATH(
            {
                platform::Machine machine{platform::MachineOptions{}};
                misuse.run();
            },
            misuse.stop);
    }
}

TEST(VerifierChecksTest, FreeBuildLetsMisusePassWhileTheIrqlMoves) {
    for (const Misuse& misuse : kMisuses) {
        SCOPED_TRACE(misuse.name);
        platform::Machine machine(FreeBuild());
        misuse.run();
        EXPECT_EQ(KeGetCurrentIrql(), misuse.irqlAfter);
        // KeLowerIrql upwards leaves DISPATCH_LEVEL behind, so the IRQL is brought down before the
        // machine goes. After the other rows this changes nothing.
        KeLowerIrql(PASSIVE_LEVEL);
    }
    // The next machine checks again when its options ask it to.
    platform::Machine machine;
    EXPECT_TRUE(platform::verifierChecks());
}

TEST(VerifierChecksTest, FreeBuildStillRaisesTheIrqlAndTakesTheLockWord) {
    platform::Machine machine(FreeBuild());
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_FALSE(KeTestSpinLock(&lock));
    // A try reports the held lock by returning FALSE, where a plain second acquire would spin for
    // good. The release below therefore answers the first acquire alone.
    EXPECT_FALSE(KeTryToAcquireSpinLockAtDpcLevel(&lock));
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_TRUE(KeTestSpinLock(&lock));
}

}  // namespace
