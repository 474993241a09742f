// Kernel dispatcher objects, waits, timers, DPCs, system threads and time.
#pragma once

#include <functional>

#include "platform/km/irql.h"
#include "platform/km/ntstatus.h"
#include "platform/km/types.h"

// ---- Dispatcher objects -------------------------------------------------------

enum KOBJECTS : UCHAR {
    EventNotificationObject = 0,
    EventSynchronizationObject = 1,
    MutantObject = 2,
    ProcessObject = 3,
    QueueObject = 4,
    SemaphoreObject = 5,
    ThreadObject = 6,
    TimerNotificationObject = 8,
    TimerSynchronizationObject = 9,
};

struct DISPATCHER_HEADER {
    UCHAR Type;  // KOBJECTS
    UCHAR Reserved[3];
    LONG SignalState;
    LIST_ENTRY WaitListHead;  // wait blocks of threads waiting on the object
};

enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };
enum TIMER_TYPE { NotificationTimer = 0, SynchronizationTimer = 1 };
enum WAIT_TYPE { WaitAll = 0, WaitAny = 1 };
enum KWAIT_REASON { Executive = 0, FreePage, PageIn, PoolAllocation, DelayExecution, Suspended, UserRequest };

struct KTHREAD;
using PKTHREAD = KTHREAD*;
using PETHREAD = KTHREAD*;
using PRKTHREAD = KTHREAD*;

struct KEVENT {
    DISPATCHER_HEADER Header;
};
using PKEVENT = KEVENT*;
using PRKEVENT = KEVENT*;

struct KSEMAPHORE {
    DISPATCHER_HEADER Header;
    LONG Limit;
};
using PKSEMAPHORE = KSEMAPHORE*;
using PRKSEMAPHORE = KSEMAPHORE*;

// A kernel mutex: recursive for its owner; when the owner ends without
// releasing it, the mutex is abandoned and the next wait on it reports so.
struct KMUTANT {
    DISPATCHER_HEADER Header;  // SignalState 1 when free, 1 - recursion count when owned
    LIST_ENTRY MutantListEntry;  // in the owner's list of owned mutexes
    PKTHREAD OwnerThread;
    BOOLEAN Abandoned;
};
using KMUTEX = KMUTANT;
using PKMUTEX = KMUTANT*;
using PRKMUTEX = KMUTANT*;
using PKMUTANT = KMUTANT*;

struct KDPC;
using PKDPC = KDPC*;
using PRKDPC = KDPC*;
using KDEFERRED_ROUTINE = VOID(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
using PKDEFERRED_ROUTINE = KDEFERRED_ROUTINE*;

enum KDPC_IMPORTANCE { LowImportance, MediumImportance, HighImportance, MediumHighImportance };

struct KDPC {
    UCHAR Type;
    UCHAR Importance;
    USHORT Number;  // target processor, or 0xFFFF for the queuing processor
    LIST_ENTRY DpcListEntry;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    PVOID DpcData;  // non-null while queued
};

struct KTIMER {
    DISPATCHER_HEADER Header;  // Type is TimerNotificationObject or TimerSynchronizationObject
    ULARGE_INTEGER DueTime;    // interrupt time of expiry, 100 ns
    LIST_ENTRY TimerListEntry;
    PKDPC Dpc;
    LONG Period;      // ms, 0 for a one-shot timer
    BOOLEAN Inserted;
    ULONG64 ClockEvent;  // the machine clock's event id while set
};
using PKTIMER = KTIMER*;

constexpr ULONG THREAD_WAIT_OBJECTS = 3;
constexpr ULONG MAXIMUM_WAIT_OBJECTS = 64;

// Links a waiting thread into one object's WaitListHead. A wait on more than
// THREAD_WAIT_OBJECTS objects brings its own array of these.
struct KWAIT_BLOCK {
    LIST_ENTRY WaitListEntry;
    PKTHREAD Thread;
    PVOID Object;
    USHORT WaitKey;  // index of the object in the wait
    UCHAR WaitType;  // WAIT_TYPE
    UCHAR Reserved;
};
using PKWAIT_BLOCK = KWAIT_BLOCK*;

namespace platform {
struct ThreadControl;
}

// A thread object: the body of an object of type *PsThreadType. Signalled when
// the thread ends. System threads get one at creation; every other OS thread
// that enters the kernel gets one on first use (KeGetCurrentThread).
struct KTHREAD {
    DISPATCHER_HEADER Header;  // Type ThreadObject
    LIST_ENTRY MutantListHead;  // mutexes the thread owns
    KWAIT_BLOCK WaitBlock[THREAD_WAIT_OBJECTS];
    HANDLE UniqueThread;
    KPRIORITY Priority;
    BOOLEAN SystemThread;
    NTSTATUS ExitStatus;
    platform::ThreadControl* Control;  // wait and start state of the stand-in
};

VOID KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state);
LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);
VOID KeClearEvent(PRKEVENT event);
LONG KeResetEvent(PRKEVENT event);
LONG KeReadStateEvent(PRKEVENT event);
LONG KePulseEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);

VOID KeInitializeSemaphore(PRKSEMAPHORE semaphore, LONG count, LONG limit);
LONG KeReleaseSemaphore(PRKSEMAPHORE semaphore, KPRIORITY increment, LONG adjustment, BOOLEAN wait);
LONG KeReadStateSemaphore(PRKSEMAPHORE semaphore);

VOID KeInitializeMutex(PRKMUTEX mutex, ULONG level);
LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN wait);
LONG KeReadStateMutex(PRKMUTEX mutex);
VOID KeInitializeMutant(PRKMUTEX mutant, BOOLEAN initialOwner);
LONG KeReleaseMutant(PRKMUTEX mutant, KPRIORITY increment, BOOLEAN abandoned, BOOLEAN wait);

VOID KeInitializeTimer(PKTIMER timer);
VOID KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type);
// DueTime: negative is relative, positive is absolute system time, both in 100 ns.
BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc);
BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG period, PKDPC dpc);
BOOLEAN KeCancelTimer(PKTIMER timer);
BOOLEAN KeReadStateTimer(PKTIMER timer);

// Timeout: null waits forever; negative is relative, positive absolute system time.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON waitReason, KPROCESSOR_MODE waitMode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout);
NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE waitType, KWAIT_REASON waitReason,
                                  KPROCESSOR_MODE waitMode, BOOLEAN alertable, PLARGE_INTEGER timeout,
                                  PKWAIT_BLOCK waitBlockArray);
#define KeWaitForMutexObject KeWaitForSingleObject
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE waitMode, BOOLEAN alertable, PLARGE_INTEGER interval);

// ---- DPCs ---------------------------------------------------------------------

VOID KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context);
BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID systemArgument1, PVOID systemArgument2);
BOOLEAN KeRemoveQueueDpc(PRKDPC dpc);
VOID KeSetTargetProcessorDpc(PRKDPC dpc, CCHAR number);
VOID KeSetImportanceDpc(PRKDPC dpc, KDPC_IMPORTANCE importance);
VOID KeFlushQueuedDpcs();
ULONG KeGetCurrentProcessorNumber();
ULONG KeQueryActiveProcessorCount(KAFFINITY* activeProcessors);

// ---- Threads ------------------------------------------------------------------

struct OBJECT_ATTRIBUTES;
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES*;
struct CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
};
using PCLIENT_ID = CLIENT_ID*;
using KSTART_ROUTINE = VOID(PVOID startContext);
using PKSTART_ROUTINE = KSTART_ROUTINE*;

constexpr ACCESS_MASK THREAD_ALL_ACCESS = 0x001FFFFF;

NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                              HANDLE processHandle, PCLIENT_ID clientId, PKSTART_ROUTINE startRoutine,
                              PVOID startContext);
[[noreturn]] NTSTATUS PsTerminateSystemThread(NTSTATUS exitStatus);
PKTHREAD KeGetCurrentThread();
PETHREAD PsGetCurrentThread();
HANDLE PsGetCurrentThreadId();
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority);
KPRIORITY KeQueryPriorityThread(PKTHREAD thread);

constexpr KPRIORITY LOW_PRIORITY = 0;
constexpr KPRIORITY LOW_REALTIME_PRIORITY = 16;
constexpr KPRIORITY HIGH_PRIORITY = 31;

// ---- Time ---------------------------------------------------------------------

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER performanceFrequency);
ULONGLONG KeQueryInterruptTime();
VOID KeQuerySystemTime(PLARGE_INTEGER currentTime);
VOID KeQueryTickCount(PLARGE_INTEGER tickCount);
ULONG KeQueryTimeIncrement();

// ---- Stand-in extensions --------------------------------------------------------

namespace platform {

// Queues a user-mode APC to `thread`: it runs on that thread in its next (or
// current) alertable UserMode wait, which then returns STATUS_USER_APC.
void queueUserApc(PKTHREAD thread, std::function<void()> routine);

// KeReleaseSemaphore that reports the limit instead of stopping the machine (the
// Win32 ReleaseSemaphore contract): false, and nothing released, past the limit.
bool tryReleaseSemaphore(PRKSEMAPHORE semaphore, LONG adjustment, LONG* previousCount);

// Threads waiting on a dispatcher object now (tests synchronise on it).
size_t waitingThreadCount(PVOID object);

// Ends the calling thread's kernel identity as its exit would: owned mutexes are
// abandoned and its thread object is signalled. For threads the stand-in did not
// create (user-mode threads of the Win32 layer); system threads do this themselves.
void endCurrentThread(NTSTATUS exitStatus);

// Marks another thread ended with `exitStatus` (its object signalled) while its
// OS thread still runs; for the user-mode stand-in's TerminateThread, which
// abandons the thread's user-mode mutexes itself. Kernel mutexes it owns stay
// owned until released or its real end. Nothing when it already ended.
void abandonThread(PKTHREAD thread, NTSTATUS exitStatus);
// True once the thread has ended (or was abandoned); its exit status then.
bool threadHasEnded(PKTHREAD thread, NTSTATUS* exitStatus);

// Waits that never end stop the program after this much host time without a
// wait beginning or ending and without the clock moving (0: never). The default
// is UA_WAIT_WATCHDOG_SECONDS from the environment, else 60 s.
void setWaitWatchdogLimit(unsigned milliseconds);

// The next `count` PsCreateSystemThread calls fail with STATUS_INSUFFICIENT_RESOURCES.
void failNextSystemThreadCreations(unsigned count);

}  // namespace platform
