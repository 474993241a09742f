// Spin locks. The lock word holds the owner's token (the address of its
// per-thread state), so a second acquisition by the owner and a release by
// anyone else stop the machine instead of deadlocking or corrupting. Every
// acquisition and release is reported to the lock-order checker.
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

// An object's address is never zero, which leaves 0 free to mean "not held". The token belongs to
// the calling thread, so a lock has to be released on the thread that took it.
ULONG_PTR selfToken() { return reinterpret_cast<ULONG_PTR>(&platform::threadState()); }

// The two checks accept exactly DISPATCH_LEVEL and use different stop codes, so the report tells
// whether the caller was too low or too high.
void requireDispatchLevel(const char* routine) {
    KIRQL irql = KeGetCurrentIrql();
    if (irql < DISPATCH_LEVEL) {
        platform::bugCheck("IRQL_NOT_GREATER_OR_EQUAL", "%s called at IRQL %u; it requires DISPATCH_LEVEL", routine, irql);
    }
    if (irql > DISPATCH_LEVEL) {
        platform::bugCheck("IRQL_NOT_LESS_OR_EQUAL", "%s called at IRQL %u; it requires DISPATCH_LEVEL", routine, irql);
    }
}

void checkNotOwned(PKSPIN_LOCK lock, ULONG_PTR self, const char* routine) {
    // A relaxed load is enough: only this thread stores its own token, so no race with another
    // thread can make the comparison come out equal.
    if (lock->Owner.load(std::memory_order_relaxed) == self) {
        platform::bugCheck("SPIN_LOCK_ALREADY_OWNED", "%s: the calling thread already holds spin lock %p", routine,
                           static_cast<void*>(lock));
    }
}

// Takes the lock word; the caller is at DISPATCH_LEVEL.
void acquireAtDispatch(PKSPIN_LOCK lock, const char* routine) {
    // Ownership is checked before the wait, because a thread that already holds the lock would
    // otherwise spin on itself until the watchdog limit.
    ULONG_PTR self = selfToken();
    checkNotOwned(lock, self, routine);
    // Checked before spinning, so an order inversion stops the machine even when
    // it would have deadlocked.
    platform::noteLockAcquired(lock);

    // Neither counter is reset when the lock is seen free and then lost to another thread, so the
    // limit covers the whole wait and not the time under one owner.
    unsigned spins = 0;
    std::chrono::steady_clock::time_point spinStart{};
    for (;;) {
        // Set anew on each attempt, because a failed exchange overwrites it with the value it
        // found.
        ULONG_PTR expected = 0;
        // The acquire order pairs with the release store in releaseAtDispatch, so the new owner
        // sees what the previous one wrote. The weak form may fail on a free lock; the inner loop
        // then sees 0 and the exchange is tried again at once.
        if (lock->Owner.compare_exchange_weak(expected, self, std::memory_order_acquire, std::memory_order_relaxed)) {
            return;
        }
        // Waiting on a plain load keeps the cache line shared between waiters; repeated exchanges
        // would pull it from one processor to the next.
        while (lock->Owner.load(std::memory_order_relaxed) != 0) {
            ++spins;
            // The first 63 rounds stay on the processor, which suits locks held for a short time.
            // From round 64 on the thread yields.
            if (spins < 64) {
                cpuRelax();
                continue;
            }
            // The owner may be a preempted host thread: give it the processor.
            std::this_thread::yield();
            // The clock is read once per 1024 rounds to keep the loop cheap. Round 1024 records
            // the start time and round 2048 is the first that can exceed the limit, so the
            // measured wait begins slightly late.
            if ((spins & 1023) == 0) {
                auto now = std::chrono::steady_clock::now();
                if (spinStart == std::chrono::steady_clock::time_point{}) {
                    spinStart = now;
                } else if (now - spinStart > kWatchdogLimit) {
                    platform::bugCheck("DPC_WATCHDOG_VIOLATION",
                                       "%s spun on spin lock %p for over 20 s; its owner is %#zx", routine,
                                       static_cast<void*>(lock),
                                       static_cast<size_t>(lock->Owner.load(std::memory_order_relaxed)));
                }
            }
        }
    }
}

void releaseAtDispatch(PKSPIN_LOCK lock, const char* routine) {
    // The owner is read once, so that the check and the message agree even if another thread
    // changes the lock word in between.
    ULONG_PTR owner = lock->Owner.load(std::memory_order_relaxed);
    if (owner != selfToken()) {
        platform::bugCheck("SPIN_LOCK_NOT_OWNED", "%s: spin lock %p is %s", routine, static_cast<void*>(lock),
                           owner == 0 ? "not held" : "held by another thread");
    }
    // Reported while the lock is still held. After the store below another thread may take the
    // lock and report its own acquisition first.
    platform::noteLockReleased(lock);
    lock->Owner.store(0, std::memory_order_release);
}

KIRQL raiseToDispatch(const char* routine) {
    // Checked before raising, since going to DISPATCH_LEVEL from a higher level would really be a
    // lowering.
    platform::requireIrqlAtMost(DISPATCH_LEVEL, routine);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

// The interlocked list routines may run at any IRQL; they raise to at least
// DISPATCH_LEVEL for the time they hold the lock.
class ListLockGuard {
public:
    ListLockGuard(PKSPIN_LOCK lock, const char* routine) : lock_(lock), routine_(routine) {
        // A caller already above DISPATCH_LEVEL is "raised" to its own level, which changes
        // nothing but still fills old_ for the destructor.
        KeRaiseIrql(KeGetCurrentIrql() < DISPATCH_LEVEL ? DISPATCH_LEVEL : KeGetCurrentIrql(), &old_);
        acquireAtDispatch(lock_, routine_);
    }
    // Undoes the constructor in reverse. Lowering first would let the thread be preempted while it
    // holds the lock, and leave others spinning.
    ~ListLockGuard() {
        releaseAtDispatch(lock_, routine_);
        KeLowerIrql(old_);
    }
    ListLockGuard(const ListLockGuard&) = delete;
    ListLockGuard& operator=(const ListLockGuard&) = delete;

private:
    PKSPIN_LOCK lock_;
    const char* routine_;
    KIRQL old_ = PASSIVE_LEVEL;
};

}  // namespace

// Stores "not held" without looking at the old value, so calling this on a lock in use would
// discard its owner.
VOID KeInitializeSpinLock(PKSPIN_LOCK lock) { lock->Owner.store(0, std::memory_order_release); }

// The IRQL is raised before the lock is taken, so the thread cannot be preempted between the two
// steps. The caller keeps the old level and hands it back to KeReleaseSpinLock.
VOID KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql) {
    *oldIrql = raiseToDispatch("KeAcquireSpinLock");
    acquireAtDispatch(lock, "KeAcquireSpinLock");
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock) {
    KIRQL old = raiseToDispatch("KeAcquireSpinLockRaiseToDpc");
    acquireAtDispatch(lock, "KeAcquireSpinLockRaiseToDpc");
    return old;
}

VOID KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql) {
    requireDispatchLevel("KeReleaseSpinLock");
    releaseAtDispatch(lock, "KeReleaseSpinLock");
    // Lowered after the release, so the lock is never held below DISPATCH_LEVEL.
    KeLowerIrql(newIrql);
}

VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
    requireDispatchLevel("KeAcquireSpinLockAtDpcLevel");
    acquireAtDispatch(lock, "KeAcquireSpinLockAtDpcLevel");
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) {
    requireDispatchLevel("KeReleaseSpinLockFromDpcLevel");
    releaseAtDispatch(lock, "KeReleaseSpinLockFromDpcLevel");
}

BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
    requireDispatchLevel("KeTryToAcquireSpinLockAtDpcLevel");
    ULONG_PTR self = selfToken();
    checkNotOwned(lock, self, "KeTryToAcquireSpinLockAtDpcLevel");
    ULONG_PTR expected = 0;
    // The strong form is used because there is no retry: a spurious failure would report a free
    // lock as taken.
    if (!lock->Owner.compare_exchange_strong(expected, self, std::memory_order_acquire, std::memory_order_relaxed)) {
        return FALSE;
    }
    // Noted after success, unlike in acquireAtDispatch. A failed attempt leaves no record, and an
    // attempt that does not wait cannot deadlock.
    platform::noteLockAcquired(lock);
    return TRUE;
}

// The answer may be out of date by the time the caller sees it, so it serves as a hint and not as
// permission to enter.
BOOLEAN KeTestSpinLock(PKSPIN_LOCK lock) { return lock->Owner.load(std::memory_order_relaxed) == 0 ? TRUE : FALSE; }

// The queued forms keep the lock and the previous IRQL in the caller's handle.
// Waiters are not served in arrival order as on Windows; correctness does not
// depend on it.
VOID KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle) {
    handle->OldIrql = raiseToDispatch("KeAcquireInStackQueuedSpinLock");
    acquireAtDispatch(lock, "KeAcquireInStackQueuedSpinLock");
    handle->LockQueue.Next = nullptr;
    handle->LockQueue.Lock = lock;
}

VOID KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE handle) {
    PKSPIN_LOCK lock = handle->LockQueue.Lock;
    if (lock == nullptr) {
        platform::bugCheck("SPIN_LOCK_NOT_OWNED", "KeReleaseInStackQueuedSpinLock: lock handle %p holds no lock",
                           static_cast<void*>(handle));
    }
    requireDispatchLevel("KeReleaseInStackQueuedSpinLock");
    releaseAtDispatch(lock, "KeReleaseInStackQueuedSpinLock");
    // Clearing the handle makes a second release with it stop at the null check above.
    handle->LockQueue.Lock = nullptr;
    KeLowerIrql(handle->OldIrql);
}

VOID KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle) {
    requireDispatchLevel("KeAcquireInStackQueuedSpinLockAtDpcLevel");
    acquireAtDispatch(lock, "KeAcquireInStackQueuedSpinLockAtDpcLevel");
    // No IRQL change was made here; the matching release leaves the IRQL alone and does not read
    // this field.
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
    requireDispatchLevel("KeReleaseInStackQueuedSpinLockFromDpcLevel");
    releaseAtDispatch(lock, "KeReleaseInStackQueuedSpinLockFromDpcLevel");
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
