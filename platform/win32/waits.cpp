// Waits on Win32 handles through the kernel dispatcher, and sleeps.
#include "platform/km/io.h"
#include "platform/win32/errhandlingapi.h"
#include "platform/win32/synchapi.h"
#include "platform/win32/win32_internal.h"

using namespace platform;
using namespace platform::win32;

namespace {

// Turns Win32 waits and sleeps into kernel dispatcher waits. Handles are resolved to referenced
// objects, their dispatcher objects go to the kernel in one array, and the kernel's status is
// mapped back to a Win32 result, after which the mutexes taken are recorded for their new owner.
// The other wait calls end in WaitForMultipleObjectsEx, while SleepEx waits on its own. Both look
// for termination on entry, and where the thread's termination event joins the wait, its signal
// leaves the call by throwing ThreadUnwind.
struct Waitable {
    PVOID body = nullptr;        // referenced
    PVOID dispatcher = nullptr;  // what the kernel waits on
    SyncObject* sync = nullptr;  // when it is a Win32 object
};

// The dispatcher object behind a handle, or false with the last error set.
bool resolveWaitable(HANDLE handle, Waitable* waitable) {
    PVOID body = nullptr;
    // On success this reference passes to the caller in waitable->body; the failure paths below
    // drop it themselves.
    if (!NT_SUCCESS(currentProcess().referenceByHandle(handle, nullptr, &body))) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    POBJECT_TYPE type = objectType(body);
    waitable->body = body;
    if (type == syncObjectType(SyncKind::Event) || type == syncObjectType(SyncKind::Mutex) ||
        type == syncObjectType(SyncKind::Semaphore)) {
        auto* sync = static_cast<SyncObject*>(body);
        // The access check applies to Win32 sync objects alone: a handle opened without
        // SYNCHRONIZE may not be waited on.
        if ((handleAccess(sync, handle) & SYNCHRONIZE) == 0) {
            ObDereferenceObject(body);
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        waitable->sync = sync;
        waitable->dispatcher = sync->dispatcherObject();
    } else if (type == *IoFileObjectType) {
        // A file is waited on through the event embedded in it, so the dispatcher differs from the
        // body, and the reference stays on the file object.
        waitable->dispatcher = &static_cast<PFILE_OBJECT>(body)->Event;
    } else if (type == *PsThreadType || type == *ExEventObjectType || type == *ExSemaphoreObjectType ||
               type == processObjectType()) {
        waitable->dispatcher = body;  // the dispatcher header comes first
    } else {
        ObDereferenceObject(body);
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}

// A null timeout waits forever and a negative one is relative, in 100 ns units: 50 ms becomes
// -500,000. Widening before the multiplication keeps large values from wrapping. The result points
// into storage, which must outlive the wait.
LARGE_INTEGER* relativeTimeout(DWORD milliseconds, LARGE_INTEGER* storage) {
    if (milliseconds == INFINITE) return nullptr;
    storage->QuadPart = -static_cast<LONGLONG>(milliseconds) * 10'000;
    return storage;
}

}  // namespace

DWORD WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds,
                               BOOL bAlertable) {
    unwindIfTerminated();
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || lpHandles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // The references go also when an APC run by the wait unwinds the thread.
    struct Resolved {
        Waitable waitables[MAXIMUM_WAIT_OBJECTS];
        DWORD count = 0;
        ~Resolved() {
            for (DWORD i = 0; i < count; ++i) ObDereferenceObject(waitables[i].body);
        }
    } resolved;
    Waitable* waitables = resolved.waitables;
    PVOID objects[MAXIMUM_WAIT_OBJECTS];
    // The count rises only once an entry holds a reference, so an early return releases exactly
    // the entries resolved so far.
    for (; resolved.count < nCount; ++resolved.count) {
        DWORD i = resolved.count;
        if (!resolveWaitable(lpHandles[i], &waitables[i])) return WAIT_FAILED;
        objects[i] = waitables[i].dispatcher;
        if (bWaitAll) {
            // A wait-all may not contain an object twice. Comparing dispatchers rather than
            // handles also finds two handles to one object.
            for (DWORD j = 0; j < i; ++j) {
                if (objects[j] == objects[i]) {
                    // Entry i is referenced but not yet counted by the loop; counting it here lets
                    // the destructor release it.
                    ++resolved.count;
                    SetLastError(ERROR_INVALID_PARAMETER);
                    return WAIT_FAILED;
                }
            }
        }
    }
    // A wait-any of a thread TerminateThread can abandon also ends at its termination.
    ULONG count = nCount;
    // A wait-all goes without the event, since it would otherwise not complete until the thread
    // was terminated. A full array has no slot left for it.
    PKEVENT termination = !bWaitAll && nCount < MAXIMUM_WAIT_OBJECTS ? terminationEventOfCurrentThread() : nullptr;
    // Placed last, it leaves the caller's indexes unchanged: with 3 handles it has index 3 and
    // reports STATUS_WAIT_0 + 3.
    if (termination != nullptr) objects[count++] = termination;
    KWAIT_BLOCK blocks[MAXIMUM_WAIT_OBJECTS];
    LARGE_INTEGER storage;
    NTSTATUS status = KeWaitForMultipleObjects(count, objects, bWaitAll ? WaitAll : WaitAny, UserRequest, UserMode,
                                               bAlertable ? TRUE : FALSE, relativeTimeout(dwMilliseconds, &storage),
                                               count > THREAD_WAIT_OBJECTS ? blocks : nullptr);
    DWORD result;
    // The range ends at nCount, not count, so the termination event's index falls through to its
    // own branch.
    if (status >= STATUS_WAIT_0 && status < STATUS_WAIT_0 + static_cast<NTSTATUS>(nCount)) {
        result = WAIT_OBJECT_0 + static_cast<DWORD>(status - STATUS_WAIT_0);
    } else if (status >= STATUS_ABANDONED_WAIT_0 && status < STATUS_ABANDONED_WAIT_0 + static_cast<NTSTATUS>(nCount)) {
        result = WAIT_ABANDONED_0 + static_cast<DWORD>(status - STATUS_ABANDONED_WAIT_0);
    } else if (status == STATUS_TIMEOUT) {
        result = WAIT_TIMEOUT;
    } else if (status == STATUS_USER_APC) {
        result = WAIT_IO_COMPLETION;
    } else if (termination != nullptr && status == STATUS_WAIT_0 + static_cast<NTSTATUS>(nCount)) {
        throw ThreadUnwind{};
    } else {
        setLastErrorFromStatus(status);
        return WAIT_FAILED;
    }
    // Lets through only results that carry an index. WAIT_ABANDONED_0 is 0x80, so even with 64
    // handles the bound is 0xC0, which still leaves out WAIT_IO_COMPLETION (0xC0).
    if (result < WAIT_ABANDONED_0 + nCount && result != WAIT_TIMEOUT) {
        bool abandoned = result >= WAIT_ABANDONED_0;
        DWORD index = result - (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0);
        for (DWORD i = 0; i < nCount; ++i) {
            // A wait-all took every object, a wait-any just the one at the index; only the indexed
            // mutex is noted as abandoned.
            bool taken = bWaitAll || i == index;
            SyncObject* sync = waitables[i].sync;
            if (taken && sync != nullptr && sync->kind == SyncKind::Mutex) noteMutexAcquired(sync, abandoned && i == index);
        }
    }
    return result;
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
    return WaitForMultipleObjectsEx(nCount, lpHandles, bWaitAll, dwMilliseconds, FALSE);
}

DWORD WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable) {
    return WaitForMultipleObjectsEx(1, &hHandle, FALSE, dwMilliseconds, bAlertable);
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    return WaitForMultipleObjectsEx(1, &hHandle, FALSE, dwMilliseconds, FALSE);
}

// Signals first and waits second, as two separate steps: the signal stays in effect when the wait
// then fails or times out.
DWORD SignalObjectAndWait(HANDLE hObjectToSignal, HANDLE hObjectToWaitOn, DWORD dwMilliseconds, BOOL bAlertable) {
    SyncObject* object = referenceAnySync(hObjectToSignal);
    if (object == nullptr) return WAIT_FAILED;
    SyncKind kind = object->kind;
    // The reference served only to read the kind; the signalling calls look the handle up again.
    ObDereferenceObject(object);
    BOOL signalled = kind == SyncKind::Event   ? SetEvent(hObjectToSignal)
                     : kind == SyncKind::Mutex ? ReleaseMutex(hObjectToSignal)
                                               : ReleaseSemaphore(hObjectToSignal, 1, nullptr);
    if (!signalled) return WAIT_FAILED;
    return WaitForSingleObjectEx(hObjectToWaitOn, dwMilliseconds, bAlertable);
}

DWORD SleepEx(DWORD dwMilliseconds, BOOL bAlertable) {
    unwindIfTerminated();
    LARGE_INTEGER interval;
    interval.QuadPart = -static_cast<LONGLONG>(dwMilliseconds) * 10'000;
    PLARGE_INTEGER timeout = dwMilliseconds == INFINITE ? nullptr : &interval;
    NTSTATUS status;
    if (PKEVENT termination = terminationEventOfCurrentThread()) {
        // A thread TerminateThread can abandon sleeps on its termination.
        status = KeWaitForSingleObject(termination, UserRequest, UserMode, bAlertable ? TRUE : FALSE, timeout);
        if (status == STATUS_WAIT_0) throw ThreadUnwind{};
    } else if (timeout == nullptr) {
        // A delay needs an interval, so an endless sleep waits on an event that nobody else can
        // see or set; only an APC can end it when alertable.
        KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        status = KeWaitForSingleObject(&never, UserRequest, UserMode, bAlertable ? TRUE : FALSE, nullptr);
    } else {
        status = KeDelayExecutionThread(UserMode, bAlertable ? TRUE : FALSE, &interval);
    }
    return status == STATUS_USER_APC ? WAIT_IO_COMPLETION : 0;
}

VOID Sleep(DWORD dwMilliseconds) { SleepEx(dwMilliseconds, FALSE); }
