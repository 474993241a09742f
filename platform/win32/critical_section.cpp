// Critical sections: recursive for the owner, on a host mutex made at
// initialisation. Misuse stops the program, as the application verifier does.
#include <mutex>

#include "platform/km/verifier.h"
#include "platform/win32/synchapi.h"
#include "platform/win32/win32_internal.h"

namespace {

// DebugInfo of an initialised section points here.
char g_initialisedMark;
// Used only as a tag compared by address. A section that is zeroed or already deleted does not
// carry it, so lockOf can tell it apart.
auto* const kInitialised = reinterpret_cast<RTL_CRITICAL_SECTION_DEBUG*>(&g_initialisedMark);

// The address of a thread_local is distinct for each live thread and never null, which leaves
// nullptr free to mean "no owner".
HANDLE selfId() {
    static thread_local char mark;
    return &mark;
}

// Read before the mutex is held, hence the atomic access. Only the thread itself stores its own
// id, so another thread's value, even a stale one, can only say "not mine".
HANDLE owner(LPCRITICAL_SECTION cs) { return __atomic_load_n(&cs->OwningThread, __ATOMIC_ACQUIRE); }
void setOwner(LPCRITICAL_SECTION cs, HANDLE id) { __atomic_store_n(&cs->OwningThread, id, __ATOMIC_RELEASE); }

std::mutex& lockOf(LPCRITICAL_SECTION cs, const char* routine) {
    if (cs == nullptr || cs->DebugInfo != kInitialised || cs->LockSemaphore == nullptr) {
        platform::bugCheck("CRITICAL_SECTION_NOT_INITIALIZED", "%s on critical section %p, which is not initialised",
                           routine, static_cast<void*>(cs));
    }
    return *static_cast<std::mutex*>(cs->LockSemaphore);
}

}  // namespace

VOID InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    InitializeCriticalSectionAndSpinCount(lpCriticalSection, 0);
}

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount) {
    *lpCriticalSection = RTL_CRITICAL_SECTION{};
    lpCriticalSection->DebugInfo = kInitialised;
    // -1 means free and 0 means held. Waiting threads are not counted here.
    lpCriticalSection->LockCount = -1;
    lpCriticalSection->LockSemaphore = new std::mutex;
    lpCriticalSection->SpinCount = dwSpinCount;
    return TRUE;
}

VOID EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    platform::win32::unwindIfTerminated();
    std::mutex& lock = lockOf(lpCriticalSection, "EnterCriticalSection");
    // std::mutex must not be locked twice by one thread, so a repeated entry only raises the
    // count. RecursionCount needs no atomics because it changes only while the caller owns the
    // section.
    if (owner(lpCriticalSection) == selfId()) {
        ++lpCriticalSection->RecursionCount;
        return;
    }
    lock.lock();
    setOwner(lpCriticalSection, selfId());
    lpCriticalSection->RecursionCount = 1;
    lpCriticalSection->LockCount = 0;
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    std::mutex& lock = lockOf(lpCriticalSection, "TryEnterCriticalSection");
    if (owner(lpCriticalSection) == selfId()) {
        ++lpCriticalSection->RecursionCount;
        return TRUE;
    }
    // A failed attempt leaves the owner and both counts as they were.
    if (!lock.try_lock()) return FALSE;
    setOwner(lpCriticalSection, selfId());
    lpCriticalSection->RecursionCount = 1;
    lpCriticalSection->LockCount = 0;
    return TRUE;
}

VOID LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    std::mutex& lock = lockOf(lpCriticalSection, "LeaveCriticalSection");
    if (owner(lpCriticalSection) != selfId()) {
        platform::bugCheck("CRITICAL_SECTION_NOT_OWNED", "LeaveCriticalSection on %p by a thread that does not own it",
                           static_cast<void*>(lpCriticalSection));
    }
    // After two entries the count is 2: the first leave lowers it to 1 and keeps the lock, the
    // second reaches 0 and releases it.
    if (--lpCriticalSection->RecursionCount > 0) return;
    lpCriticalSection->LockCount = -1;
    // Cleared before the unlock. Afterwards another thread may already have stored its id, and a
    // late clear would erase it.
    setOwner(lpCriticalSection, nullptr);
    lock.unlock();
}

VOID DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    std::mutex& lock = lockOf(lpCriticalSection, "DeleteCriticalSection");
    HANDLE holder = owner(lpCriticalSection);
    if (holder != nullptr && holder != selfId()) {
        platform::bugCheck("CRITICAL_SECTION_DELETED_WHILE_OWNED",
                           "DeleteCriticalSection on %p while another thread owns it",
                           static_cast<void*>(lpCriticalSection));
    }
    // A locked std::mutex must not be destroyed, so the caller's own hold is given up first,
    // whatever its recursion depth.
    if (holder != nullptr) lock.unlock();
    // Frees the mutex allocated at initialisation. Wiping the structure then removes the tag, so
    // later use stops in lockOf.
    delete &lock;
    *lpCriticalSection = RTL_CRITICAL_SECTION{};
}
