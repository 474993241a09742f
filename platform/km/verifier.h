// The machine's verifier: a broken rule stops the program with a message that
// names the rule and the object, the way a bug check stops Windows.
#pragma once

#include <atomic>

#include "platform/km/types.h"

// Bug-check codes the verifier raises.
constexpr ULONG IRQL_NOT_LESS_OR_EQUAL = 0x0A;
constexpr ULONG NO_MORE_IRP_STACK_LOCATIONS = 0x35;
constexpr ULONG MULTIPLE_IRP_COMPLETE_REQUESTS = 0x44;
constexpr ULONG SPIN_LOCK_NOT_OWNED = 0x10;
constexpr ULONG SPIN_LOCK_ALREADY_OWNED = 0x0F;
constexpr ULONG MUTEX_LEVEL_NUMBER_VIOLATION = 0x0D;
constexpr ULONG BAD_POOL_CALLER = 0xC2;
constexpr ULONG DRIVER_VERIFIER_DETECTED_VIOLATION = 0xC4;
constexpr ULONG DRIVER_LEFT_LOCKED_PAGES_IN_PROCESS = 0xCB;
constexpr ULONG SYSTEM_THREAD_EXCEPTION_NOT_HANDLED = 0x7E;

[[noreturn]] VOID KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4);
[[noreturn]] VOID KeBugCheck(ULONG code);

namespace platform {

namespace detail {
extern std::atomic<bool> g_verifierChecks;
}

// Whether the live machine checks the driver (MachineOptions::verifierChecks):
// lock owners and ranks, the IRQL a routine is called at, lookaside lists. Read
// on every lock operation, so it is one relaxed load; it changes only while no
// machine runs.
inline bool verifierChecks() { return detail::g_verifierChecks.load(std::memory_order_relaxed); }
void setVerifierChecks(bool on);

// Stops the program: prints "*** STOP: <rule>: <message>" to stderr and aborts.
// Death tests match on the rule name.
[[noreturn]] void bugCheck(const char* rule, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Lock order. A lock given a rank may only be taken while every ranked lock the
// thread holds has a lower rank; unranked locks are not checked. Re-taking a lock
// the thread already holds (a recursive mutex) is not an order violation. Ranks
// are given while a machine runs and end with it.
void setLockRank(const void* lock, unsigned rank, const char* name);
void clearLockRank(const void* lock);
// Machine teardown: every rank given so far ends.
void clearAllLockRanks();
void noteLockAcquired(const void* lock);
void noteLockReleased(const void* lock);
// The same for callers that have the calling thread's state at hand.
struct ThreadState;
void noteLockAcquired(ThreadState& state, const void* lock);
void noteLockReleased(ThreadState& state, const void* lock);
// Number of locks of any kind the calling thread holds (spin locks and mutexes).
unsigned heldLockCount();

}  // namespace platform
