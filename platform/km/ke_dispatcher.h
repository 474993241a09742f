// Inside the kernel core: the dispatcher lock, per-thread wait state and the
// clock events the dispatcher owns (timer expiry, wait timeouts). Only the ke_*
// and kernel_core sources include this.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/km/clock.h"
#include "platform/km/ex.h"
#include "platform/km/ke.h"

namespace platform {

// One lock for every dispatcher object of the machine, as Windows has. It
// outlives machines: objects are plain structs that know no machine. Order:
// dispatcher lock, then the kernel core's queue lock, then the clock's lock.
std::mutex& dispatcherLock();
using DispatcherGuard = std::unique_lock<std::mutex>;

// What the stand-in keeps for each thread object beside the KTHREAD fields.
struct ThreadControl {
    std::condition_variable wake;
    // The current wait, guarded by the dispatcher lock.
    bool waiting = false;
    NTSTATUS waitStatus = STATUS_PENDING;
    WAIT_TYPE waitType = WaitAny;
    ULONG waitCount = 0;
    PKWAIT_BLOCK waitBlocks = nullptr;
    uint64_t acquiredMutexes = 0;  // bit i: the wait took ownership of object i
    uint64_t timeoutToken = 0;
    bool userAlertable = false;  // a user APC ends the wait
    std::deque<std::function<void()>> userApcs;
    // System threads only.
    PKSTART_ROUTINE startRoutine = nullptr;
    PVOID startContext = nullptr;
};

// Wakes the waiters that the object's new state satisfies, in wait order.
void unwaitObjectLocked(DISPATCHER_HEADER* header);

// Signals a thread object at its end: abandons the mutexes it owns, then
// releases everyone waiting on it.
void endThreadLocked(PKTHREAD thread, NTSTATUS exitStatus);
// The mutexes `thread` owns become free and abandoned.
void abandonMutexesLocked(PKTHREAD thread);

// Clock events owned by the dispatcher. Their callbacks find their target through
// a token under the dispatcher lock, so a target that was cancelled (and perhaps
// freed) is never touched.
enum class TimedKind { Timer, WaitTimeout };
uint64_t armTimedLocked(Ticks due, TimedKind kind, PVOID target);
bool disarmTimedLocked(uint64_t token);  // true when it had not fired
void resetTimedEvents();                  // machine teardown
// Timer expiry (ke_timer.cpp), with the dispatcher lock held.
void expireTimerLocked(PKTIMER timer);

// Converts a Windows due time (negative: relative, positive: absolute system
// time) to interrupt time.
Ticks dueTimeToInterruptTime(LONGLONG dueTime);

// Thread objects of OS threads the stand-in did not start (ke_thread.cpp): a
// machine's kernel core begins a generation, releases the objects made so far at
// shutdown (late callers get new ones) and ends the generation when destroyed.
void beginThreadGeneration(uint64_t generation);
void releaseAdoptedThreads();
void endThreadGeneration();

}  // namespace platform
