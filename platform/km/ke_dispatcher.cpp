// Dispatcher objects and waits: events, semaphores, mutexes, and the wait core
// that timers and thread objects share. Every state change happens under the one
// dispatcher lock; a signaller satisfies the waits its change allows on behalf of
// the waiting threads (consuming a synchronization event, a semaphore unit, taking
// a mutex) and wakes each through its own condition variable.
#include <limits>
#include <unordered_map>

#include "platform/km/ke_dispatcher.h"
#include "platform/km/ke_watchdog.h"
#include "platform/km/thread_state.h"
#include "platform/km/verifier.h"
#include "platform/machine.h"

namespace platform {

// A plain std::mutex, so it is not recursive: the functions named Locked expect the caller to hold
// it and must not take it again, and a routine holding it must not call one that locks for itself,
// such as queueUserApc.
std::mutex& dispatcherLock() {
    // Never destroyed: thread objects of OS threads end in thread-exit handlers
    // that may run after static destruction has begun.
    static auto* lock = new std::mutex;
    return *lock;
}

namespace {

// Validates an object; the dispatcher lock must be held, since a wait list head
// changes under it.
DISPATCHER_HEADER* lockedHeader(PVOID object, const char* routine) {
    auto* header = static_cast<DISPATCHER_HEADER*>(object);
    if (header == nullptr) bugCheck("INVALID_DISPATCHER_OBJECT", "%s on a null object", routine);
    // An initialised list head points at least to itself, so a null link means no initialise
    // routine has run on this zero-filled memory.
    if (header->WaitListHead.Flink == nullptr) {
        bugCheck("INVALID_DISPATCHER_OBJECT", "%s on %p, which was never initialised", routine, object);
    }
    switch (header->Type) {
    case EventNotificationObject:
    case EventSynchronizationObject:
    case MutantObject:
    case SemaphoreObject:
    case ThreadObject:
    case TimerNotificationObject:
    case TimerSynchronizationObject:
        return header;
    default:
        bugCheck("INVALID_DISPATCHER_OBJECT", "%s on %p of unknown type %u", routine, object, header->Type);
    }
}

// Takes two types because an event may be a notification or a synchronization event; callers that
// accept one type pass it twice.
void requireType(DISPATCHER_HEADER* header, UCHAR a, UCHAR b, const char* routine) {
    if (header->Type != a && header->Type != b) {
        bugCheck("INVALID_DISPATCHER_OBJECT", "%s on %p, an object of type %u", routine, (void*)header, header->Type);
    }
}

// Marks an event as initialised, for KeReadStateEvent, which cannot look at the
// wait list without the dispatcher lock.
constexpr UCHAR kEventInitialised = 0x45;  // 'E'

// An event's state is read without the dispatcher lock (KeReadStateEvent), so
// its writers, all under the lock, store it atomically.
void storeSignalState(DISPATCHER_HEADER* header, LONG state) {
    // The release store pairs with the acquire load in KeReadStateEvent, the one reader here that
    // does not hold the lock.
    __atomic_store_n(&header->SignalState, state, __ATOMIC_RELEASE);
}

// A mutex counts down from 1: owned once it is 0, owned twice it is -1. The first test therefore
// fails for an owned mutex, and only the owner check lets its thread acquire it again without
// blocking.
bool signalledFor(const DISPATCHER_HEADER* header, PKTHREAD thread) {
    if (header->SignalState > 0) return true;
    return header->Type == MutantObject && reinterpret_cast<const KMUTANT*>(header)->OwnerThread == thread;
}

// Takes what a satisfied wait consumes. Returns true when it took an abandoned mutex.
bool satisfyLocked(DISPATCHER_HEADER* header, PKTHREAD thread, ULONG key) {
    switch (header->Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
        storeSignalState(header, 0);
        return false;
    case SemaphoreObject:
        --header->SignalState;
        return false;
    case MutantObject: {
        auto* mutant = reinterpret_cast<KMUTANT*>(header);
        // Only the first acquisition links the mutex into the thread's list and sets its bit; a
        // recursive one just lowers the count. The signaller may be running this for another
        // thread, so the bit at the object's wait index tells that thread later which locks to
        // note. Indexes stay below MAXIMUM_WAIT_OBJECTS, 64, so every one has a bit.
        if (mutant->OwnerThread != thread) {
            mutant->OwnerThread = thread;
            InsertTailList(&thread->MutantListHead, &mutant->MutantListEntry);
            thread->Control->acquiredMutexes |= uint64_t{1} << key;
        }
        if (header->SignalState == std::numeric_limits<LONG>::min()) {
            bugCheck("MUTEX_LEVEL_NUMBER_VIOLATION", "mutex %p acquired recursively too often", (void*)mutant);
        }
        --header->SignalState;
        // The abandoned mark is reported once: the wait that takes the mutex clears it, and later
        // waits see a normal mutex.
        bool abandoned = mutant->Abandoned != FALSE;
        mutant->Abandoned = FALSE;
        return abandoned;
    }
    default:  // notification events and timers, threads: stay signalled
        return false;
    }
}

PKWAIT_BLOCK blockAt(ThreadControl* control, ULONG i) { return &control->waitBlocks[i]; }
DISPATCHER_HEADER* objectAt(ThreadControl* control, ULONG i) {
    return static_cast<DISPATCHER_HEADER*>(control->waitBlocks[i].Object);
}

// WaitAll: satisfies every object at once when all are signalled for the thread.
bool trySatisfyAllLocked(PKTHREAD thread, ULONG count, DISPATCHER_HEADER* const* objects, NTSTATUS* status) {
    // Checking everything before taking anything keeps the wait all-or-nothing. If object 0 is a
    // semaphore with one unit and object 1 is not signalled, the unit stays available to other
    // threads.
    for (ULONG i = 0; i < count; ++i) {
        if (!signalledFor(objects[i], thread)) return false;
    }
    LONG abandoned = -1;
    for (ULONG i = 0; i < count; ++i) {
        // satisfyLocked must stay on the left of the &&, so that it still runs for the objects
        // after the first abandoned one. With abandoned mutexes at indexes 1 and 2, both are taken
        // and the status is STATUS_ABANDONED_WAIT_0 + 1.
        if (satisfyLocked(objects[i], thread, i) && abandoned < 0) abandoned = static_cast<LONG>(i);
    }
    *status = abandoned >= 0 ? STATUS_ABANDONED_WAIT_0 + abandoned : STATUS_WAIT_0;
    return true;
}

// WaitAny: the lowest signalled index wins and only that object is satisfied.
bool trySatisfyAnyLocked(PKTHREAD thread, ULONG count, DISPATCHER_HEADER* const* objects, NTSTATUS* status) {
    for (ULONG i = 0; i < count; ++i) {
        if (signalledFor(objects[i], thread)) {
            bool abandoned = satisfyLocked(objects[i], thread, i);
            *status = (abandoned ? STATUS_ABANDONED_WAIT_0 : STATUS_WAIT_0) + static_cast<NTSTATUS>(i);
            return true;
        }
    }
    return false;
}

// Ends a blocked wait from the outside, by a signal, a timeout or an APC. It unlinks the thread
// from every object it waited on, not only the one that fired, so no later signal can be spent on
// it. The block array may belong to the waiting caller, so no block may stay linked once that
// thread can return.
void completeWaitLocked(PKTHREAD thread, NTSTATUS status) {
    ThreadControl* control = thread->Control;
    for (ULONG i = 0; i < control->waitCount; ++i) RemoveEntryList(&blockAt(control, i)->WaitListEntry);
    control->waitCount = 0;
    control->waitBlocks = nullptr;
    control->waiting = false;
    control->waitStatus = status;
    control->wake.notify_one();
}

void timeoutWaitLocked(PKTHREAD thread) {
    ThreadControl* control = thread->Control;
    // Zero tells waitLocked that the clock event is already gone and needs no disarming. The wait
    // may also have been completed by a signal before its thread got the lock back; the waiting
    // check then keeps that status from being replaced by STATUS_TIMEOUT.
    control->timeoutToken = 0;
    if (control->waiting) completeWaitLocked(thread, STATUS_TIMEOUT);
}

// ---- Clock events owned by the dispatcher ---------------------------------------

struct TimedTarget {
    TimedKind kind;
    PVOID target;
    Clock::EventId clockEvent;
};

// Maps tokens to what a clock event should act on. The clock callback carries only a token, not a
// pointer, so an event that fires after its timer or wait was disarmed finds no entry and touches
// nothing.
struct TimedTable {
    std::unordered_map<uint64_t, TimedTarget> targets;
    // Extracted map nodes kept for reuse, so re-arming a timer allocates nothing.
    std::vector<std::unordered_map<uint64_t, TimedTarget>::node_type> spare;
    // Starts at 1 because a timeoutToken of 0 means that no timeout is armed. Tokens are not
    // reused, even when their map nodes are.
    uint64_t nextToken = 1;
};

TimedTable& timedTable() {
    static auto* table = new TimedTable;
    return *table;
}

// Invalidates the iterator, so a caller that still needs the target must copy it first, as
// onTimedEvent does. At most 1024 spare nodes are kept; beyond that the node is freed.
void recycle(TimedTable& table, std::unordered_map<uint64_t, TimedTarget>::iterator it) {
    auto node = table.targets.extract(it);
    if (table.spare.size() < 1024) table.spare.push_back(std::move(node));
}

// Called by the clock without the dispatcher lock held. The entry is removed before the target is
// acted on, so each armed token takes effect at most once.
void onTimedEvent(uint64_t token) {
    DispatcherGuard lock(dispatcherLock());
    auto& table = timedTable();
    auto it = table.targets.find(token);
    if (it == table.targets.end()) return;  // cancelled after the clock took it
    TimedTarget target = it->second;
    recycle(table, it);
    if (target.kind == TimedKind::Timer) {
        expireTimerLocked(static_cast<PKTIMER>(target.target));
    } else {
        timeoutWaitLocked(static_cast<PKTHREAD>(target.target));
    }
}

// On overflow the result is the largest tick value, so a huge relative timeout becomes a deadline
// in the far future instead of wrapping round to one in the past.
Ticks saturatingAdd(Ticks a, Ticks b) {
    Ticks result;
    return __builtin_add_overflow(a, b, &result) ? std::numeric_limits<Ticks>::max() : result;
}

// An absolute time before boot can also convert to -1. The callers compare the deadline with the
// clock first and turn one that has passed into a poll, and waitLocked handles a poll before it
// looks for kInfinite.
constexpr Ticks kInfinite = -1;

// The wait core. `deadline` is interrupt time, kInfinite, or 0 for a poll.
NTSTATUS waitLocked(DispatcherGuard& lock, PKTHREAD thread, ULONG count, DISPATCHER_HEADER* const* objects,
                    WAIT_TYPE waitType, bool userAlertable, bool poll, Ticks deadline, PKWAIT_BLOCK blocks) {
    ThreadControl* control = thread->Control;
    control->acquiredMutexes = 0;
    NTSTATUS status = STATUS_WAIT_0;
    // The order of these tests sets the priorities: a signalled object wins over a pending APC,
    // which stays queued for a later alertable wait, and a pending APC wins over the timeout of a
    // poll. A count of 0 is a pure delay and can never be satisfied.
    bool satisfied = count != 0 && (waitType == WaitAny ? trySatisfyAnyLocked(thread, count, objects, &status)
                                                        : trySatisfyAllLocked(thread, count, objects, &status));
    if (satisfied) return status;
    if (userAlertable && !control->userApcs.empty()) return STATUS_USER_APC;
    if (poll) return STATUS_TIMEOUT;
    uint64_t timeoutToken = 0;
    if (deadline != kInfinite) {
        timeoutToken = armTimedLocked(deadline, TimedKind::WaitTimeout, thread);
        // The clock may have passed the deadline since the caller looked: its
        // event would then wait for the next move of the clock.
        if (deadline <= Machine::current().clock().now()) {
            disarmTimedLocked(timeoutToken);
            return STATUS_TIMEOUT;
        }
    }

    // Links one block per object, at the tail, so waiters are considered in order of arrival. A
    // WaitAny on three events puts the thread on three lists, and whichever is signalled first
    // finds it there.
    for (ULONG i = 0; i < count; ++i) {
        PKWAIT_BLOCK block = &blocks[i];
        block->Thread = thread;
        block->Object = objects[i];
        block->WaitKey = static_cast<USHORT>(i);
        block->WaitType = static_cast<UCHAR>(waitType);
        InsertTailList(&objects[i]->WaitListHead, &block->WaitListEntry);
    }
    control->waiting = true;
    control->waitStatus = STATUS_PENDING;
    control->waitType = waitType;
    control->waitCount = count;
    control->waitBlocks = blocks;
    control->userAlertable = userAlertable;
    control->timeoutToken = timeoutToken;
    noteWaitBlockedLocked(thread, count, blocks, waitType, deadline);
    // The lock is held from the first satisfy attempt until the condition variable releases it, so
    // no signal can slip in between the check and the sleep. The predicate absorbs spurious
    // wakeups. By the time it holds, the completing thread has already consumed the objects and
    // stored the status.
    control->wake.wait(lock, [&] { return !control->waiting; });
    noteWaitResumedLocked(thread);
    // Still non-zero when something other than the timeout ended the wait. Without disarming, the
    // clock event would stay scheduled after this wait is over.
    if (control->timeoutToken != 0) {
        disarmTimedLocked(control->timeoutToken);
        control->timeoutToken = 0;
    }
    control->userAlertable = false;
    return control->waitStatus;
}

// Runs outside the dispatcher lock on the thread whose wait returned.
void afterWait(ThreadControl* control, uint64_t acquired, DISPATCHER_HEADER* const* objects, NTSTATUS status) {
    // Walks the bits set by satisfyLocked: a mask of 5, binary 101, notes objects 0 and 2.
    for (ULONG i = 0; acquired != 0; ++i, acquired >>= 1) {
        if (acquired & 1) noteLockAcquired(objects[i]);
    }
    if (status == STATUS_USER_APC) {
        std::deque<std::function<void()>> apcs;
        {
            DispatcherGuard lock(dispatcherLock());
            // Swapping the queue out lets the routines run without the lock, so they may wait or
            // queue further APCs themselves. One queued meanwhile goes to the emptied queue and is
            // not run by this loop.
            apcs.swap(control->userApcs);
        }
        for (auto& apc : apcs) apc();
    }
}

NTSTATUS waitForObjects(ULONG count, PVOID objects[], WAIT_TYPE waitType, KPROCESSOR_MODE waitMode, BOOLEAN alertable,
                        PLARGE_INTEGER timeout, PKWAIT_BLOCK waitBlocks, const char* routine) {
    bool poll = timeout != nullptr && timeout->QuadPart == 0;
    // Only a poll may run at DISPATCH_LEVEL: anything that can block needs APC_LEVEL or below.
    requireIrqlAtMost(poll ? DISPATCH_LEVEL : APC_LEVEL, routine);
    // This limit also protects the headers array below and the 64-bit mutex mask. Up to
    // THREAD_WAIT_OBJECTS objects can use the blocks inside the thread object; more need the
    // caller's array.
    if (count > MAXIMUM_WAIT_OBJECTS || (count > THREAD_WAIT_OBJECTS && waitBlocks == nullptr)) {
        bugCheck("MAXIMUM_WAIT_OBJECTS_EXCEEDED", "%s on %u objects %s", routine, count,
                 waitBlocks == nullptr ? "without a wait block array" : "(more than MAXIMUM_WAIT_OBJECTS)");
    }
    Ticks deadline = kInfinite;
    if (timeout != nullptr && !poll) {
        deadline = dueTimeToInterruptTime(timeout->QuadPart);
        // A non-zero timeout that has already passed becomes a poll too, but only after the IRQL
        // check, so it still requires APC_LEVEL or below.
        if (deadline <= Machine::current().clock().now()) poll = true;
    }
    PKTHREAD thread = KeGetCurrentThread();
    if (waitBlocks == nullptr) waitBlocks = thread->WaitBlock;
    bool userAlertable = alertable && waitMode == UserMode;

    DispatcherGuard lock(dispatcherLock());
    DISPATCHER_HEADER* headers[MAXIMUM_WAIT_OBJECTS];
    for (ULONG i = 0; i < count; ++i) {
        headers[i] = lockedHeader(objects[i], routine);
        if (waitType == WaitAll) {
            for (ULONG j = 0; j < i; ++j) {
                // WaitAll tests every object before consuming, so a duplicate would be consumed
                // twice on one signal: a semaphore at 1 would pass both tests and end at -1.
                // WaitAny takes just one object and accepts duplicates.
                if (headers[j] == headers[i]) return STATUS_INVALID_PARAMETER_MIX;
            }
        }
    }
    NTSTATUS status = waitLocked(lock, thread, count, headers, waitType, userAlertable, poll, deadline, waitBlocks);
    // Read and cleared before unlocking; an APC run by afterWait may start a wait of its own,
    // which resets this field.
    uint64_t acquired = thread->Control->acquiredMutexes;
    thread->Control->acquiredMutexes = 0;
    lock.unlock();
    afterWait(thread->Control, acquired, headers, status);
    return status;
}

// Shared by KeReleaseMutex and KeReleaseMutant. Returns the count before the release, so 0 means
// that a normal release freed the mutex.
LONG releaseMutant(PRKMUTEX mutant, bool abandoned, const char* routine) {
    requireIrqlAtMost(DISPATCH_LEVEL, routine);
    PKTHREAD thread = KeGetCurrentThread();
    bool released = false;
    LONG previous;
    {
        DispatcherGuard lock(dispatcherLock());
        DISPATCHER_HEADER* header = lockedHeader(mutant, routine);
        requireType(header, MutantObject, MutantObject, routine);
        previous = header->SignalState;
        PKTHREAD owner = mutant->OwnerThread;
        // Abandoning skips the ownership check and drops all recursion levels at once. A free
        // mutex can be marked too, and the next wait on it then reports the abandonment.
        if (abandoned) {
            if (owner != nullptr) {
                RemoveEntryList(&mutant->MutantListEntry);
                mutant->OwnerThread = nullptr;
                released = owner == thread;
            }
            header->SignalState = 1;
            mutant->Abandoned = TRUE;
            unwaitObjectLocked(header);
        } else {
            if (owner != thread) {
                bugCheck("MUTEX_NOT_OWNED", "%s on mutex %p by thread %p; its owner is %p", routine, (void*)mutant,
                         (void*)thread, (void*)owner);
            }
            // Only the release that brings the count back to 1 frees the mutex. Acquired twice, it
            // stands at -1: the first release gives 0 and keeps the owner, the second gives 1 and
            // lets a waiter in.
            if (++header->SignalState == 1) {
                RemoveEntryList(&mutant->MutantListEntry);
                mutant->OwnerThread = nullptr;
                mutant->Abandoned = FALSE;
                released = true;
                unwaitObjectLocked(header);
            }
        }
    }
    if (released) noteLockReleased(mutant);
    return previous;
}

void initializeMutant(PRKMUTEX mutant) {
    mutant->Header.Type = MutantObject;
    mutant->Header.SignalState = 1;
    InitializeListHead(&mutant->Header.WaitListHead);
    InitializeListHead(&mutant->MutantListEntry);
    mutant->OwnerThread = nullptr;
    mutant->Abandoned = FALSE;
}

}  // namespace

// Hands a new signal to the waiters; the caller has already raised SignalState. Each satisfied
// wait consumes its share before the next waiter is looked at: a semaphore raised from 0 to 2 with
// three WaitAny waiters wakes the first two, reaches 0 and leaves the third linked.
void unwaitObjectLocked(DISPATCHER_HEADER* header) {
    PLIST_ENTRY entry = header->WaitListHead.Flink;
    // Nothing waiting on an object that is not signalled can be satisfied by it:
    // a mutex owner never waits on its own mutex, it takes it at once.
    while (header->SignalState > 0 && entry != &header->WaitListHead) {
        PKWAIT_BLOCK block = CONTAINING_RECORD(entry, KWAIT_BLOCK, WaitListEntry);
        PKTHREAD thread = block->Thread;
        ThreadControl* control = thread->Control;
        NTSTATUS status;
        bool satisfied;
        if (control->waitType == WaitAny) {
            // Lower-index objects were not signalled, or they would have satisfied it.
            bool abandoned = satisfyLocked(header, thread, block->WaitKey);
            status = (abandoned ? STATUS_ABANDONED_WAIT_0 : STATUS_WAIT_0) + block->WaitKey;
            satisfied = true;
        } else {
            DISPATCHER_HEADER* objects[MAXIMUM_WAIT_OBJECTS];
            // Rebuilds the object list from the wait blocks, since the waiting thread's own array
            // is not reachable from here. If another object is still unsignalled, nothing is
            // consumed and the walk moves on.
            for (ULONG i = 0; i < control->waitCount; ++i) objects[i] = objectAt(control, i);
            satisfied = trySatisfyAllLocked(thread, control->waitCount, objects, &status);
        }
        if (satisfied) {
            completeWaitLocked(thread, status);
            // Restarts at the head because completing the wait can unlink more than this entry: a
            // WaitAny may name the same object twice, so a saved next pointer could be one of the
            // removed blocks. Each restart has removed a waiter, so the loop ends.
            entry = header->WaitListHead.Flink;  // the list changed
        } else {
            entry = entry->Flink;
        }
    }
}

void abandonMutexesLocked(PKTHREAD thread) {
    while (!IsListEmpty(&thread->MutantListHead)) {
        // The entry must leave this list before unwaitObjectLocked runs, because a waiter that
        // takes the mutex links the same entry into its own list. The count goes straight to 1,
        // however deep the recursion was.
        PLIST_ENTRY entry = RemoveHeadList(&thread->MutantListHead);
        KMUTANT* mutant = CONTAINING_RECORD(entry, KMUTANT, MutantListEntry);
        InitializeListHead(&mutant->MutantListEntry);
        mutant->OwnerThread = nullptr;
        mutant->Header.SignalState = 1;
        mutant->Abandoned = TRUE;
        unwaitObjectLocked(&mutant->Header);
    }
}

// The exit status is stored before the thread object is signalled. The signal is not consumed by
// waits, so later waits on an ended thread succeed at once.
void endThreadLocked(PKTHREAD thread, NTSTATUS exitStatus) {
    thread->ExitStatus = exitStatus;
    abandonMutexesLocked(thread);
    thread->Header.SignalState = 1;
    unwaitObjectLocked(&thread->Header);
}

uint64_t armTimedLocked(Ticks due, TimedKind kind, PVOID target) {
    auto& table = timedTable();
    uint64_t token = table.nextToken++;
    // The event may fire on another thread before the table entry exists. Its callback then blocks
    // on the dispatcher lock, which the caller holds until the entry is in place.
    Clock::EventId event = Machine::current().clock().schedule(due, [token] { onTimedEvent(token); });
    TimedTarget value{kind, target, event};
    if (!table.spare.empty()) {
        auto node = std::move(table.spare.back());
        table.spare.pop_back();
        node.key() = token;
        node.mapped() = value;
        table.targets.insert(std::move(node));
    } else {
        table.targets.emplace(token, value);
    }
    return token;
}

bool disarmTimedLocked(uint64_t token) {
    auto& table = timedTable();
    auto it = table.targets.find(token);
    // False means the event has already fired or was disarmed before.
    if (it == table.targets.end()) return false;
    Machine::current().clock().cancel(it->second.clockEvent);
    recycle(table, it);
    return true;
}

void resetTimedEvents() {
    DispatcherGuard lock(dispatcherLock());
    auto& table = timedTable();
    // Clock events are not cancelled here; one that still fires finds no entry. nextToken keeps
    // counting, so an old token cannot match a new entry.
    table.targets.clear();
    table.spare.clear();
}

Ticks dueTimeToInterruptTime(LONGLONG dueTime) {
    Clock& clock = Machine::current().clock();
    if (dueTime < 0) {
        // The minimum value has no positive counterpart, so negating it would overflow; it becomes
        // the latest possible deadline. Otherwise -10000 at interrupt time 50000 gives 60000.
        if (dueTime == std::numeric_limits<LONGLONG>::min()) return std::numeric_limits<Ticks>::max();
        return saturatingAdd(clock.now(), -dueTime);
    }
    // Turns absolute system time into time since boot: with boot at 1000000, a due time of 1000500
    // gives 500. A time before boot comes out negative and counts as already passed.
    return dueTime - clock.systemTimeAtBoot();
}

void queueUserApc(PKTHREAD thread, std::function<void()> routine) {
    DispatcherGuard lock(dispatcherLock());
    ThreadControl* control = thread->Control;
    control->userApcs.push_back(std::move(routine));
    // Only an alertable wait is cut short. Otherwise the routine stays queued until the thread's
    // next alertable UserMode wait that no object satisfies at once.
    if (control->waiting && control->userAlertable) completeWaitLocked(thread, STATUS_USER_APC);
}

size_t waitingThreadCount(PVOID object) {
    DispatcherGuard lock(dispatcherLock());
    DISPATCHER_HEADER* header = lockedHeader(object, "waitingThreadCount");
    size_t count = 0;
    for (PLIST_ENTRY e = header->WaitListHead.Flink; e != &header->WaitListHead; e = e->Flink) ++count;
    return count;
}

bool tryReleaseSemaphore(PRKSEMAPHORE semaphore, LONG adjustment, LONG* previousCount) {
    DispatcherGuard lock(dispatcherLock());
    DISPATCHER_HEADER* header = lockedHeader(semaphore, "ReleaseSemaphore");
    requireType(header, SemaphoreObject, SemaphoreObject, "ReleaseSemaphore");
    LONG previous = header->SignalState;
    // Filled in even when the release is refused, which KeReleaseSemaphore uses for its message.
    if (previousCount != nullptr) *previousCount = previous;
    // Subtracting from the limit avoids the overflow that adding to the count could cause. With
    // limit 10 and adjustment 4, a count of 6 passes and 7 is refused.
    if (adjustment <= 0 || previous > semaphore->Limit - adjustment) return false;
    header->SignalState = previous + adjustment;
    // With units already available, any thread still linked is a WaitAll held up by another
    // object, and more units cannot help it.
    if (previous == 0) unwaitObjectLocked(header);
    return true;
}

}  // namespace platform

using platform::DispatcherGuard;
using platform::dispatcherLock;

// ---- Events -------------------------------------------------------------------

VOID KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
    event->Header.Type = type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject;
    event->Header.Reserved[0] = platform::kEventInitialised;
    platform::storeSignalState(&event->Header, state ? 1 : 0);
    InitializeListHead(&event->Header.WaitListHead);
}

// Dispatcher lock held.
static DISPATCHER_HEADER* eventHeader(PRKEVENT event, const char* routine) {
    DISPATCHER_HEADER* header = platform::lockedHeader(event, routine);
    platform::requireType(header, EventNotificationObject, EventSynchronizationObject, routine);
    return header;
}

LONG KeSetEvent(PRKEVENT event, KPRIORITY, BOOLEAN) {
    platform::requireIrqlAtMost(DISPATCH_LEVEL, "KeSetEvent");
    DispatcherGuard lock(dispatcherLock());
    DISPATCHER_HEADER* header = eventHeader(event, "KeSetEvent");
    LONG previous = header->SignalState;
    // An event that is already signalled has no waiter it could satisfy. On a new signal, a
    // synchronization event is reset by the first waiter it satisfies, which ends the walk; a
    // notification event stays at 1 and the walk reaches every waiter.
    if (previous == 0) {
        platform::storeSignalState(header, 1);
        platform::unwaitObjectLocked(header);
    }
    return previous;
}

VOID KeClearEvent(PRKEVENT event) {
    DispatcherGuard lock(dispatcherLock());
    DISPATCHER_HEADER* header = eventHeader(event, "KeClearEvent");
    platform::storeSignalState(header, 0);
}

LONG KeResetEvent(PRKEVENT event) {
    platform::requireIrqlAtMost(DISPATCH_LEVEL, "KeResetEvent");
    DispatcherGuard lock(dispatcherLock());
    DISPATCHER_HEADER* header = eventHeader(event, "KeResetEvent");
    LONG previous = header->SignalState;
    platform::storeSignalState(header, 0);
    return previous;
}

// A read of the state word without the dispatcher lock, as on Windows; the
// event is checked from what stays fixed after its initialisation.
LONG KeReadStateEvent(PRKEVENT event) {
    if (event == nullptr) platform::bugCheck("INVALID_DISPATCHER_OBJECT", "KeReadStateEvent on a null object");
    DISPATCHER_HEADER* header = &event->Header;
    if (header->Reserved[0] != platform::kEventInitialised) {
        platform::bugCheck("INVALID_DISPATCHER_OBJECT",
                           "KeReadStateEvent on %p, which was never initialised as an event", static_cast<void*>(event));
    }
    platform::requireType(header, EventNotificationObject, EventSynchronizationObject, "KeReadStateEvent");
    return __atomic_load_n(&header->SignalState, __ATOMIC_ACQUIRE);
}

LONG KePulseEvent(PRKEVENT event, KPRIORITY, BOOLEAN) {
    platform::requireIrqlAtMost(DISPATCH_LEVEL, "KePulseEvent");
    DispatcherGuard lock(dispatcherLock());
    DISPATCHER_HEADER* header = eventHeader(event, "KePulseEvent");
    LONG previous = header->SignalState;
    if (previous == 0) {
        platform::storeSignalState(header, 1);
        platform::unwaitObjectLocked(header);
    }
    // Set and reset happen under one hold of the lock, so only threads already waiting can
    // benefit; one that starts waiting afterwards finds the event unsignalled.
    platform::storeSignalState(header, 0);
    return previous;
}

// ---- Semaphores ---------------------------------------------------------------

VOID KeInitializeSemaphore(PRKSEMAPHORE semaphore, LONG count, LONG limit) {
    // Keeps the count between 0 and a positive limit, which the limit arithmetic in
    // tryReleaseSemaphore relies on.
    if (limit <= 0 || count < 0 || count > limit) {
        platform::bugCheck("INVALID_SEMAPHORE", "KeInitializeSemaphore(%p) with count %d and limit %d",
                           (void*)semaphore, count, limit);
    }
    semaphore->Header.Type = SemaphoreObject;
    semaphore->Header.SignalState = count;
    InitializeListHead(&semaphore->Header.WaitListHead);
    semaphore->Limit = limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE semaphore, KPRIORITY, LONG adjustment, BOOLEAN) {
    platform::requireIrqlAtMost(DISPATCH_LEVEL, "KeReleaseSemaphore");
    LONG previous = 0;
    if (!platform::tryReleaseSemaphore(semaphore, adjustment, &previous)) {
        platform::bugCheck("SEMAPHORE_LIMIT_EXCEEDED", "KeReleaseSemaphore(%p) by %d at count %d, limit %d",
                           (void*)semaphore, adjustment, previous, semaphore->Limit);
    }
    return previous;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE semaphore) {
    DispatcherGuard lock(dispatcherLock());
    DISPATCHER_HEADER* header = platform::lockedHeader(semaphore, "KeReadStateSemaphore");
    return header->SignalState;
}

// ---- Mutexes ------------------------------------------------------------------

VOID KeInitializeMutex(PRKMUTEX mutex, ULONG) { platform::initializeMutant(mutex); }

VOID KeInitializeMutant(PRKMUTEX mutant, BOOLEAN initialOwner) {
    platform::initializeMutant(mutant);
    if (!initialOwner) return;
    PKTHREAD thread = KeGetCurrentThread();
    {
        DispatcherGuard lock(dispatcherLock());
        // Sets up the state that one acquisition would leave: count 0, an owner, and a link in the
        // owner's list so that the mutex is abandoned if the thread ends.
        mutant->Header.SignalState = 0;
        mutant->OwnerThread = thread;
        InsertTailList(&thread->MutantListHead, &mutant->MutantListEntry);
    }
    platform::noteLockAcquired(mutant);
}

LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN) { return platform::releaseMutant(mutex, false, "KeReleaseMutex"); }

LONG KeReleaseMutant(PRKMUTEX mutant, KPRIORITY, BOOLEAN abandoned, BOOLEAN) {
    return platform::releaseMutant(mutant, abandoned != FALSE, "KeReleaseMutant");
}

LONG KeReadStateMutex(PRKMUTEX mutex) {
    DispatcherGuard lock(dispatcherLock());
    DISPATCHER_HEADER* header = platform::lockedHeader(mutex, "KeReadStateMutex");
    return header->SignalState;
}

// ---- Waits --------------------------------------------------------------------

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE waitMode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout) {
    PVOID objects[1] = {object};
    return platform::waitForObjects(1, objects, WaitAny, waitMode, alertable, timeout, nullptr,
                                    "KeWaitForSingleObject");
}

NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE waitType, KWAIT_REASON,
                                  KPROCESSOR_MODE waitMode, BOOLEAN alertable, PLARGE_INTEGER timeout,
                                  PKWAIT_BLOCK waitBlockArray) {
    // A count of 0 is refused here because waitLocked would treat it as a delay with nothing to
    // signal it.
    if (count == 0 || objects == nullptr) return STATUS_INVALID_PARAMETER;
    return platform::waitForObjects(count, objects, waitType, waitMode, alertable, timeout, waitBlockArray,
                                    "KeWaitForMultipleObjects");
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE waitMode, BOOLEAN alertable, PLARGE_INTEGER interval) {
    platform::requireIrqlAtMost(APC_LEVEL, "KeDelayExecutionThread");
    if (interval == nullptr) return STATUS_INVALID_PARAMETER;
    platform::Ticks deadline = platform::dueTimeToInterruptTime(interval->QuadPart);
    bool poll = deadline <= platform::Machine::current().clock().now();
    PKTHREAD thread = KeGetCurrentThread();
    DispatcherGuard lock(dispatcherLock());
    // With no objects, only the deadline or a user APC can end the wait.
    NTSTATUS status = platform::waitLocked(lock, thread, 0, nullptr, WaitAny, alertable && waitMode == UserMode, poll,
                                           deadline, nullptr);
    lock.unlock();
    platform::afterWait(thread->Control, 0, nullptr, status);
    // Reaching the deadline is the normal end of a delay, so it is reported as success;
    // STATUS_USER_APC passes through to show that the delay was cut short.
    return status == STATUS_TIMEOUT ? STATUS_SUCCESS : status;
}
