// Spin locks. The lock word holds the owner's token (the address of its
// per-thread state), so a second acquisition by the owner and a release by
// anyone else stop the machine instead of deadlocking or corrupting. Its two low
// bits remember whether the lock was ever taken as an ordinary spin lock or as
// an in-stack queued one: Windows keeps a queue of waiters in a queued lock's
// word, so one lock taken both ways corrupts it. Every acquisition and release
// is reported to the lock-order checker. With the verifier's checks off only
// the lock word and the IRQL are kept, as in a free build. Each routine looks
// its thread's state up once and hands it down: the lookup is a thread-local
// access, and the routines run on every transfer.
#include <chrono>
#include <thread>

#include "platform/km/ex.h"
#include "platform/km/thread_state.h"
#include "platform/km/verifier.h"

namespace {

// Spinning this long at DISPATCH_LEVEL means the owner never lets go; Windows'
// DPC watchdog stops the machine for the same reason.
constexpr auto kWatchdogLimit = std::chrono::seconds(20);

// On other processors the body is empty. The spin loop still works there, since the instruction is
// a hint and carries no part of the locking.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// How a lock is taken; the interlocked list routines take it as an ordinary spin lock.
enum class LockWay : ULONG_PTR { Ordinary = 1, Queued = 2 };
constexpr ULONG_PTR kWayBits = 3;
static_assert(alignof(platform::ThreadState) > kWayBits, "owner tokens leave the low bits free");

ULONG_PTR ownerOf(ULONG_PTR word) { return word & ~kWayBits; }
ULONG_PTR wayBit(LockWay way) { return static_cast<ULONG_PTR>(way); }

const char* wayName(LockWay way) { return way == LockWay::Ordinary ? "an ordinary" : "an in-stack queued"; }

using platform::ThreadState;

ULONG_PTR tokenOf(ThreadState& state) { return reinterpret_cast<ULONG_PTR>(&state); }

void checkWay(PKSPIN_LOCK lock, ULONG_PTR word, LockWay way, const char* routine) {
    if (!platform::verifierChecks()) return;
    const LockWay other = way == LockWay::Ordinary ? LockWay::Queued : LockWay::Ordinary;
    if ((word & wayBit(other)) != 0) {
        platform::bugCheck("SPIN_LOCK_TAKEN_BOTH_WAYS",
                           "%s takes spin lock %p as %s spin lock; it has been taken as %s one", routine,
                           static_cast<void*>(lock), wayName(way), wayName(other));
    }
}

void requireDispatchLevel(const ThreadState& state, const char* routine) {
    if (!platform::verifierChecks()) return;
    KIRQL irql = state.irql;
    if (irql < DISPATCH_LEVEL) {
        platform::bugCheck("IRQL_NOT_GREATER_OR_EQUAL", "%s called at IRQL %u; it requires DISPATCH_LEVEL", routine, irql);
    }
    if (irql > DISPATCH_LEVEL) {
        platform::bugCheck("IRQL_NOT_LESS_OR_EQUAL", "%s called at IRQL %u; it requires DISPATCH_LEVEL", routine, irql);
    }
}

void checkNotOwned(PKSPIN_LOCK lock, ULONG_PTR self, const char* routine) {
    if (!platform::verifierChecks()) return;
    if (ownerOf(lock->Owner.load(std::memory_order_relaxed)) == self) {
        platform::bugCheck("SPIN_LOCK_ALREADY_OWNED", "%s: the calling thread already holds spin lock %p", routine,
                           static_cast<void*>(lock));
    }
}

// Takes the lock word; the caller is at DISPATCH_LEVEL.
void acquireAtDispatch(ThreadState& state, PKSPIN_LOCK lock, LockWay way, const char* routine) {
    ULONG_PTR self = tokenOf(state);
    checkNotOwned(lock, self, routine);
    checkWay(lock, lock->Owner.load(std::memory_order_relaxed), way, routine);
    // Checked before spinning, so an order inversion stops the machine even when
    // it would have deadlocked.
    if (platform::verifierChecks()) platform::noteLockAcquired(state, lock);

    unsigned spins = 0;
    std::chrono::steady_clock::time_point spinStart{};
    for (;;) {
        ULONG_PTR expected = lock->Owner.load(std::memory_order_relaxed) & kWayBits;
        if (lock->Owner.compare_exchange_weak(expected, self | expected | wayBit(way), std::memory_order_acquire,
                                              std::memory_order_relaxed)) {
            return;
        }
        // Another thread may have taken it the other way meanwhile.
        checkWay(lock, expected, way, routine);
        while (ownerOf(lock->Owner.load(std::memory_order_relaxed)) != 0) {
            ++spins;
            if (spins < 64) {
                cpuRelax();
                continue;
            }
            // The owner may be a preempted host thread: give it the processor.
            std::this_thread::yield();
            if ((spins & 1023) == 0) {
                auto now = std::chrono::steady_clock::now();
                if (spinStart == std::chrono::steady_clock::time_point{}) {
                    spinStart = now;
                } else if (now - spinStart > kWatchdogLimit) {
                    platform::bugCheck("DPC_WATCHDOG_VIOLATION",
                                       "%s spun on spin lock %p for over 20 s; its owner is %#zx", routine,
                                       static_cast<void*>(lock),
                                       static_cast<size_t>(ownerOf(lock->Owner.load(std::memory_order_relaxed))));
                }
            }
        }
    }
}

void releaseAtDispatch(ThreadState& state, PKSPIN_LOCK lock, const char* routine) {
    ULONG_PTR word = lock->Owner.load(std::memory_order_relaxed);
    if (ownerOf(word) != tokenOf(state) && platform::verifierChecks()) {
        platform::bugCheck("SPIN_LOCK_NOT_OWNED", "%s: spin lock %p is %s", routine, static_cast<void*>(lock),
                           ownerOf(word) == 0 ? "not held" : "held by another thread");
    }
    if (platform::verifierChecks()) platform::noteLockReleased(state, lock);
    // Only the owner writes the word while it is held; the ways it was taken stay.
    lock->Owner.store(word & kWayBits, std::memory_order_release);
}

KIRQL raiseToDispatch(ThreadState& state, const char* routine) {
    const KIRQL old = state.irql;
    if (old > DISPATCH_LEVEL && platform::verifierChecks()) {
        platform::bugCheck("IRQL_NOT_LESS_OR_EQUAL", "%s called at IRQL %u, above the allowed %u", routine, old,
                           DISPATCH_LEVEL);
    }
    state.irql = DISPATCH_LEVEL;
    return old;
}

// As KeLowerIrql.
void lowerIrql(ThreadState& state, KIRQL newIrql) {
    if (newIrql > state.irql && platform::verifierChecks()) {
        platform::bugCheck("IRQL_NOT_LESS_OR_EQUAL", "KeLowerIrql to %u from the lower IRQL %u", newIrql, state.irql);
    }
    state.irql = newIrql;
}

// The interlocked list routines may run at any IRQL; they raise to at least
// DISPATCH_LEVEL for the time they hold the lock.
class ListLockGuard {
public:
    ListLockGuard(PKSPIN_LOCK lock, const char* routine)
        : state_(platform::threadState()), lock_(lock), routine_(routine), old_(state_.irql) {
        if (state_.irql < DISPATCH_LEVEL) state_.irql = DISPATCH_LEVEL;
        acquireAtDispatch(state_, lock_, LockWay::Ordinary, routine_);
    }
    ~ListLockGuard() {
        releaseAtDispatch(state_, lock_, routine_);
        lowerIrql(state_, old_);
    }
    ListLockGuard(const ListLockGuard&) = delete;
    ListLockGuard& operator=(const ListLockGuard&) = delete;

private:
    ThreadState& state_;
    PKSPIN_LOCK lock_;
    const char* routine_;
    KIRQL old_;
};

}  // namespace

// Stores "not held" without looking at the old value, so calling this on a lock in use would
// discard its owner.
VOID KeInitializeSpinLock(PKSPIN_LOCK lock) { lock->Owner.store(0, std::memory_order_release); }

VOID KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql) {
    ThreadState& state = platform::threadState();
    *oldIrql = raiseToDispatch(state, "KeAcquireSpinLock");
    acquireAtDispatch(state, lock, LockWay::Ordinary, "KeAcquireSpinLock");
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock) {
    ThreadState& state = platform::threadState();
    KIRQL old = raiseToDispatch(state, "KeAcquireSpinLockRaiseToDpc");
    acquireAtDispatch(state, lock, LockWay::Ordinary, "KeAcquireSpinLockRaiseToDpc");
    return old;
}

VOID KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql) {
    ThreadState& state = platform::threadState();
    requireDispatchLevel(state, "KeReleaseSpinLock");
    releaseAtDispatch(state, lock, "KeReleaseSpinLock");
    lowerIrql(state, newIrql);
}

VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
    ThreadState& state = platform::threadState();
    requireDispatchLevel(state, "KeAcquireSpinLockAtDpcLevel");
    acquireAtDispatch(state, lock, LockWay::Ordinary, "KeAcquireSpinLockAtDpcLevel");
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) {
    ThreadState& state = platform::threadState();
    requireDispatchLevel(state, "KeReleaseSpinLockFromDpcLevel");
    releaseAtDispatch(state, lock, "KeReleaseSpinLockFromDpcLevel");
}

BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
    ThreadState& state = platform::threadState();
    requireDispatchLevel(state, "KeTryToAcquireSpinLockAtDpcLevel");
    ULONG_PTR self = tokenOf(state);
    checkNotOwned(lock, self, "KeTryToAcquireSpinLockAtDpcLevel");
    ULONG_PTR expected = lock->Owner.load(std::memory_order_relaxed);
    checkWay(lock, expected, LockWay::Ordinary, "KeTryToAcquireSpinLockAtDpcLevel");
    if (ownerOf(expected) != 0) return FALSE;
    if (!lock->Owner.compare_exchange_strong(expected, self | expected | wayBit(LockWay::Ordinary),
                                             std::memory_order_acquire, std::memory_order_relaxed)) {
        checkWay(lock, expected, LockWay::Ordinary, "KeTryToAcquireSpinLockAtDpcLevel");
        return FALSE;
    }
    platform::noteLockAcquired(state, lock);
    return TRUE;
}

BOOLEAN KeTestSpinLock(PKSPIN_LOCK lock) {
    return ownerOf(lock->Owner.load(std::memory_order_relaxed)) == 0 ? TRUE : FALSE;
}

// The queued forms keep the lock and the previous IRQL in the caller's handle.
// Waiters are not served in arrival order as on Windows; correctness does not
// depend on it.
VOID KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle) {
    ThreadState& state = platform::threadState();
    handle->OldIrql = raiseToDispatch(state, "KeAcquireInStackQueuedSpinLock");
    acquireAtDispatch(state, lock, LockWay::Queued, "KeAcquireInStackQueuedSpinLock");
    handle->LockQueue.Next = nullptr;
    handle->LockQueue.Lock = lock;
}

VOID KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE handle) {
    PKSPIN_LOCK lock = handle->LockQueue.Lock;
    if (lock == nullptr) {
        platform::bugCheck("SPIN_LOCK_NOT_OWNED", "KeReleaseInStackQueuedSpinLock: lock handle %p holds no lock",
                           static_cast<void*>(handle));
    }
    ThreadState& state = platform::threadState();
    requireDispatchLevel(state, "KeReleaseInStackQueuedSpinLock");
    releaseAtDispatch(state, lock, "KeReleaseInStackQueuedSpinLock");
    handle->LockQueue.Lock = nullptr;
    lowerIrql(state, handle->OldIrql);
}

VOID KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle) {
    ThreadState& state = platform::threadState();
    requireDispatchLevel(state, "KeAcquireInStackQueuedSpinLockAtDpcLevel");
    acquireAtDispatch(state, lock, LockWay::Queued, "KeAcquireInStackQueuedSpinLockAtDpcLevel");
    handle->OldIrql = DISPATCH_LEVEL;
    handle->LockQueue.Next = nullptr;
    handle->LockQueue.Lock = lock;
}

VOID KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE handle) {
    PKSPIN_LOCK lock = handle->LockQueue.Lock;
    if (lock == nullptr) {
        platform::bugCheck("SPIN_LOCK_NOT_OWNED",
                           "KeReleaseInStackQueuedSpinLockFromDpcLevel: lock handle %p holds no lock",
                           static_cast<void*>(handle));
    }
    ThreadState& state = platform::threadState();
    requireDispatchLevel(state, "KeReleaseInStackQueuedSpinLockFromDpcLevel");
    releaseAtDispatch(state, lock, "KeReleaseInStackQueuedSpinLockFromDpcLevel");
    handle->LockQueue.Lock = nullptr;
}

// ---- Interlocked lists ----------------------------------------------------------

PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock) {
    // The guard is declared first, so the lock covers the rest of the body, including the return
    // expression.
    ListLockGuard guard(lock, "ExInterlockedInsertHeadList");
    PLIST_ENTRY first = head->Flink;
    InsertHeadList(head, entry);
    // An empty list's head points to itself. That case is returned as null, which tells the caller
    // that its entry is the first.
    return first == head ? nullptr : first;
}

PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock) {
    ListLockGuard guard(lock, "ExInterlockedInsertTailList");
    // Reads the first entry and not the last, although the insertion is at the tail: the result
    // serves to tell whether the list was empty.
    PLIST_ENTRY first = head->Flink;
    InsertTailList(head, entry);
    return first == head ? nullptr : first;
}

PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY head, PKSPIN_LOCK lock) {
    ListLockGuard guard(lock, "ExInterlockedRemoveHeadList");
    // RemoveHeadList on an empty list would return the head itself as if it were an entry.
    if (IsListEmpty(head)) return nullptr;
    return RemoveHeadList(head);
}

PSINGLE_LIST_ENTRY ExInterlockedPushEntryList(PSINGLE_LIST_ENTRY head, PSINGLE_LIST_ENTRY entry, PKSPIN_LOCK lock) {
    ListLockGuard guard(lock, "ExInterlockedPushEntryList");
    // Read before the push changes it; null means the list was empty.
    PSINGLE_LIST_ENTRY first = head->Next;
    PushEntryList(head, entry);
    return first;
}

PSINGLE_LIST_ENTRY ExInterlockedPopEntryList(PSINGLE_LIST_ENTRY head, PKSPIN_LOCK lock) {
    ListLockGuard guard(lock, "ExInterlockedPopEntryList");
    return PopEntryList(head);
}
