// Kernel timers on the machine clock. A set timer owns one dispatcher clock
// event; expiry signals the timer, wakes its waiters, queues its DPC and, for a
// periodic timer, arms the next period from the previous due time so that a late
// clock catches up period by period.
#include "platform/km/ke_dispatcher.h"
#include "platform/km/verifier.h"
#include "platform/machine.h"

namespace platform {

namespace {

// Dispatcher lock held: the wait list head changes under it.
void requireTimer(PKTIMER timer, const char* routine) {
    if (timer == nullptr || timer->Header.WaitListHead.Flink == nullptr ||
        (timer->Header.Type != TimerNotificationObject && timer->Header.Type != TimerSynchronizationObject)) {
        bugCheck("INVALID_DISPATCHER_OBJECT", "%s on %p, which is not an initialised timer", routine, (void*)timer);
    }
}

void disarmLocked(PKTIMER timer) {
    if (timer->Inserted) disarmTimedLocked(timer->ClockEvent);
    timer->Inserted = FALSE;
    timer->ClockEvent = 0;
}

void armLocked(PKTIMER timer, Ticks due) {
    timer->DueTime.QuadPart = static_cast<ULONGLONG>(due);
    timer->Inserted = TRUE;
    timer->ClockEvent = armTimedLocked(due, TimedKind::Timer, timer);
}

}  // namespace

void expireTimerLocked(PKTIMER timer) {
    Clock& clock = Machine::current().clock();
    timer->Inserted = FALSE;
    timer->ClockEvent = 0;
    timer->Header.SignalState = 1;
    unwaitObjectLocked(&timer->Header);
    if (timer->Period > 0) {
        armLocked(timer, static_cast<Ticks>(timer->DueTime.QuadPart) + Ticks{timer->Period} * kTicksPerMillisecond);
    }
    if (timer->Dpc != nullptr) {
        // The DPC gets the system time of the expiry, as on Windows.
        LARGE_INTEGER systemTime;
        systemTime.QuadPart = clock.systemTimeAtBoot() + clock.now();
        KeInsertQueueDpc(timer->Dpc, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(systemTime.u.LowPart)),
                         reinterpret_cast<PVOID>(static_cast<LONG_PTR>(systemTime.u.HighPart)));
    }
}

}  // namespace platform

using platform::DispatcherGuard;

VOID KeInitializeTimer(PKTIMER timer) { KeInitializeTimerEx(timer, NotificationTimer); }

VOID KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type) {
    timer->Header.Type = type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject;
    timer->Header.SignalState = 0;
    InitializeListHead(&timer->Header.WaitListHead);
    timer->DueTime.QuadPart = 0;
    InitializeListHead(&timer->TimerListEntry);
    timer->Dpc = nullptr;
    timer->Period = 0;
    timer->Inserted = FALSE;
    timer->ClockEvent = 0;
}

BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc) { return KeSetTimerEx(timer, dueTime, 0, dpc); }

BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG period, PKDPC dpc) {
    platform::requireIrqlAtMost(DISPATCH_LEVEL, "KeSetTimerEx");
    if (period < 0) platform::bugCheck("INVALID_TIMER_PERIOD", "KeSetTimerEx(%p) with period %d", (void*)timer, period);
    platform::Ticks due = platform::dueTimeToInterruptTime(dueTime.QuadPart);
    platform::Ticks now = platform::Machine::current().clock().now();
    DispatcherGuard lock(platform::dispatcherLock());
    platform::requireTimer(timer, "KeSetTimerEx");
    BOOLEAN wasSet = timer->Inserted;
    platform::disarmLocked(timer);
    timer->Header.SignalState = 0;
    timer->Dpc = dpc;
    timer->Period = period;
    if (due <= now) {
        // Already due: it expires at once rather than at the next clock step.
        timer->DueTime.QuadPart = static_cast<ULONGLONG>(now);
        platform::expireTimerLocked(timer);
    } else {
        platform::armLocked(timer, due);
    }
    return wasSet;
}

BOOLEAN KeCancelTimer(PKTIMER timer) {
    platform::requireIrqlAtMost(DISPATCH_LEVEL, "KeCancelTimer");
    DispatcherGuard lock(platform::dispatcherLock());
    platform::requireTimer(timer, "KeCancelTimer");
    BOOLEAN wasSet = timer->Inserted;
    platform::disarmLocked(timer);
    return wasSet;
}

BOOLEAN KeReadStateTimer(PKTIMER timer) {
    DispatcherGuard lock(platform::dispatcherLock());
    platform::requireTimer(timer, "KeReadStateTimer");
    return timer->Header.SignalState != 0 ? TRUE : FALSE;
}
