// Threads of user mode (CreateThread and its kin), user APCs, handle
// duplication and process handles.
#include <chrono>
#include <exception>

#include "platform/km/verifier.h"
#include "platform/win32/errhandlingapi.h"
#include "platform/win32/processthreadsapi.h"
#include "platform/win32/win32_internal.h"

namespace platform::win32 {

namespace {

// How long a process end waits for each of its abandoned threads, in host time.
constexpr auto kThreadEndGrace = std::chrono::seconds(10);

// The record of the running thread, set by threadMain and null on threads that CreateThread did
// not start. A plain pointer is enough: threadMain holds a shared_ptr to the record and clears
// this before it returns.
thread_local UserThread* t_self = nullptr;

void deleteProcessObject(PVOID) {}
// The address of this type is what referenceByHandle gets, so that a handle to another kind of
// object is refused as a process handle.
OBJECT_TYPE g_processType{"Process", deleteProcessObject, nullptr};

// The shared_ptr is copied under threadMutex, so the record stays alive for the caller even if
// endThreadsOf takes it out of the map meanwhile. Null means that no record is listed for the
// thread.
std::shared_ptr<UserThread> findThread(PKTHREAD thread) {
    Win32State& s = state();
    std::lock_guard guard(s.threadMutex);
    auto it = s.threads.find(thread);
    return it == s.threads.end() ? nullptr : it->second;
}

// The thread behind a handle of the calling process (or the pseudo-handle), referenced.
PKTHREAD referenceThread(HANDLE handle) {
    if (handle == kCurrentThreadHandle) {
        PKTHREAD thread = KeGetCurrentThread();
        // The pseudo-handle is handled without the handle table, so the reference is taken by
        // hand; callers can then dereference the result in both cases.
        ObReferenceObject(thread);
        return thread;
    }
    PVOID body = nullptr;
    if (!NT_SUCCESS(currentProcess().referenceByHandle(handle, *PsThreadType, &body))) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return static_cast<PKTHREAD>(body);
}

// Returns the object with a reference that the caller must drop, or null with
// ERROR_INVALID_HANDLE. The pseudo-handle fails in the same way when the calling process has no
// process object.
ProcessBody* referenceProcessObject(HANDLE handle) {
    PVOID body = nullptr;
    if (handle == kCurrentProcessHandle) {
        UserProcess* process = currentUserProcess();
        if (process != nullptr && process->processObject() != nullptr) {
            ObReferenceObject(process->processObject());
            return static_cast<ProcessBody*>(process->processObject());
        }
    } else if (NT_SUCCESS(currentProcess().referenceByHandle(handle, &g_processType, &body))) {
        return static_cast<ProcessBody*>(body);
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

// The running process a process handle names (the pseudo-handle: the calling one).
Process* processOfHandle(HANDLE handle) {
    if (handle == kCurrentProcessHandle) return &currentProcess();
    ProcessBody* object = referenceProcessObject(handle);
    if (object == nullptr) return nullptr;
    ULONG id = object->processId;
    ObDereferenceObject(object);
    Win32State& s = state();
    std::lock_guard guard(s.processMutex);
    for (auto& [process, user] : s.processes) {
        // The object outlives its process while handles to it are open, so a match on the id is
        // not enough: a handle to an ended process yields ERROR_INVALID_HANDLE here, though
        // GetExitCodeProcess still accepts it.
        if (process->id() == id && !user->hasEnded()) return process;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

// Marks the thread ended with `code`, as TerminateThread does; false when it was
// already ending by itself.
bool abandonThread(UserThread& record, DWORD code) {
    {
        // threadMain sets `exiting` under this same mutex, so exactly one side wins: either the
        // thread ends with its own code or the termination is recorded first and its code is used.
        // A second termination changes nothing.
        std::lock_guard guard(record.mutex);
        if (record.terminated || record.exiting) return false;
        record.terminated = true;
        record.terminateCode = code;
        // Atomic because unwindIfTerminated reads it without the mutex, at the start of many Win32
        // calls.
        record.abandoned.store(true, std::memory_order_release);
        // Wakes a thread still held at its start in threadMain; its wait accepts `terminated` even
        // while the suspend count is above zero.
        record.changed.notify_all();
    }
    abandonMutexesOfThread(record.thread);
    platform::abandonThread(record.thread, static_cast<NTSTATUS>(code));
    // The event that terminationEventOfCurrentThread hands out. It is a notification event and
    // stays set, so a thread that asks for it later still finds it signalled.
    KeSetEvent(&record.termination, 0, FALSE);
    return true;
}

// Runs on the new OS thread and meets CreateThread in two steps. It first reports `ready` once the
// thread object is known, then waits for `published`, which CreateThread sets when the record is
// listed and the handle and id exist. The start routine therefore cannot run before its creator
// can be found to have finished that work.
void threadMain(std::shared_ptr<UserThread> self) {
    t_self = self.get();
    DWORD code = 0;
    {
        ProcessScope scope(*self->process);
        PKTHREAD thread = KeGetCurrentThread();
        // This reference belongs to the record and is dropped by ~UserThread, so record->thread
        // stays valid after the thread itself has ended.
        ObReferenceObject(thread);
        std::unique_lock lock(self->mutex);
        self->thread = thread;
        self->ready = true;
        self->changed.notify_all();
        self->changed.wait(lock, [&] { return self->published && (self->suspendCount == 0 || self->terminated); });
        // A thread terminated before it was let go never enters its start routine; it goes
        // straight to the ending steps with the terminate code.
        bool run = !self->terminated;
        lock.unlock();
        if (run) {
            try {
                code = self->start(self->parameter);
            } catch (const ThreadUnwind& unwind) {
                // ExitThread's unwind carries an exit code. One thrown by unwindIfTerminated does
                // not, and its code is taken from terminateCode below.
                if (unwind.exit) code = unwind.code;
            }
        }
        lock.lock();
        // From here abandonThread returns false, so the code chosen on the next line is final. A
        // termination recorded before this point wins even over a start routine that returned
        // normally.
        self->exiting = true;
        if (self->terminated) code = self->terminateCode;
    }
    endWin32Thread(static_cast<NTSTATUS>(code));
    t_self = nullptr;
    std::lock_guard guard(self->mutex);
    // Set after all the thread's clean-up, since endThreadsOf takes it as the sign that the thread
    // is done and can be joined.
    self->finished = true;
    self->changed.notify_all();
}

}  // namespace

UserThread::~UserThread() {
    if (thread != nullptr) ObDereferenceObject(thread);
}

// Turns a termination into a C++ exception at a call into the platform, so the thread's
// destructors run on the way to threadMain. While another exception is already unwinding it does
// nothing: a throw that escaped a destructor then would end the program through std::terminate.
void unwindIfTerminated() {
    if (t_self != nullptr && t_self->abandoned.load(std::memory_order_acquire) && std::uncaught_exceptions() == 0) {
        throw ThreadUnwind{};
    }
}

// Null also while an exception unwinds, for then the event may already be set and a destructor
// that has to wait must not be given it.
PKEVENT terminationEventOfCurrentThread() {
    if (t_self == nullptr || std::uncaught_exceptions() != 0) return nullptr;
    return &t_self->termination;
}

// These steps act on the current thread, so they must run on the ending thread itself. The
// clean-up precedes endCurrentThread, which receives the exit status.
void endWin32Thread(NTSTATUS exitStatus) {
    endRegistryNotificationsOfCurrentThread();
    endWindowsOfCurrentThread();
    forgetMutexesOfCurrentThread();
    endCurrentThread(exitStatus);
}

void endThreadsOf(Win32State& s, ULONG processId, DWORD exitCode) {
    // The records are moved out under threadMutex and handled after it is released, so the ending
    // threads can still use the map. The vector's shared_ptrs keep them alive until they are
    // joined.
    std::vector<std::shared_ptr<UserThread>> threads;
    {
        std::lock_guard guard(s.threadMutex);
        for (auto it = s.threads.begin(); it != s.threads.end();) {
            if (processId == kAllProcesses || it->second->processId == processId) {
                threads.push_back(it->second);
                it = s.threads.erase(it);
            } else {
                ++it;
            }
        }
    }
    // All threads are told to end before the first is waited for, so they wind down side by side.
    // One that is already ending keeps its own code and is just waited for.
    for (auto& record : threads) abandonThread(*record, exitCode);
    for (auto& record : threads) {
        std::unique_lock lock(record->mutex);
        // The limit starts anew for each record: three threads that finish after 9, 18 and 27
        // seconds all pass, because no single wait lasts 10 seconds.
        if (!record->changed.wait_for(lock, kThreadEndGrace, [&] { return record->finished; })) {
            bugCheck("PROCESS_THREAD_STILL_RUNNING",
                     "thread %u (start routine %p) of process %u was abandoned at the process's end and did not "
                     "return to the platform; it runs code that never waits or calls in",
                     static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(record->thread->UniqueThread)),
                     reinterpret_cast<void*>(record->start), static_cast<unsigned>(processId));
        }
        lock.unlock();
        // `finished` is set shortly before the OS thread returns. The join covers that rest, and a
        // std::thread destroyed while still joinable would call std::terminate.
        record->os.join();
    }
}

POBJECT_TYPE processObjectType() { return &g_processType; }

ProcessBody* createProcessObject(ULONG processId) {
    auto* object = static_cast<ProcessBody*>(createObject(&g_processType, sizeof(ProcessBody)));
    // A notification event, so once the process has ended it satisfies every wait, however late.
    KeInitializeEvent(&object->exited, NotificationEvent, FALSE);
    object->processId = processId;
    object->exitCode = STILL_ACTIVE;
    return object;
}

// The code is stored before the event is set. GetExitCodeProcess reads them in the opposite order,
// so a reader that sees the event signalled also sees the final code.
void signalProcessObject(ProcessBody* object, UINT exitCode) {
    __atomic_store_n(&object->exitCode, exitCode, __ATOMIC_RELEASE);
    KeSetEvent(&object->exited, 0, FALSE);
}

}  // namespace platform::win32

using namespace platform;
using namespace platform::win32;

// The security attributes and the stack size are ignored. Failures are reported before the OS
// thread starts, so they leave nothing to undo.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, LPDWORD lpThreadId) {
    unwindIfTerminated();
    DWORD error;
    if (takeWin32Fault(Win32Call::CreateThread, &error)) return nullptr;
    if (lpStartAddress == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto record = std::make_shared<UserThread>();
    record->process = &currentProcess();
    record->processId = record->process->id();
    record->start = lpStartAddress;
    record->parameter = lpParameter;
    record->suspendCount = (dwCreationFlags & CREATE_SUSPENDED) != 0 ? 1 : 0;
    KeInitializeEvent(&record->termination, NotificationEvent, FALSE);
    record->os = std::thread(threadMain, record);
    {
        std::unique_lock lock(record->mutex);
        // record->thread is filled in by the new thread itself and is needed below as map key, for
        // the handle and for the id.
        record->changed.wait(lock, [&] { return record->ready; });
    }
    {
        Win32State& s = state();
        std::lock_guard guard(s.threadMutex);
        // Listed before the handle exists, so whoever uses the handle finds the record;
        // ResumeThread would otherwise take the thread for one that was never suspended.
        s.threads.emplace(record->thread, record);
    }
    HANDLE handle = currentProcess().insertHandle(record->thread, THREAD_ALL_ACCESS);
    if (lpThreadId != nullptr) *lpThreadId = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(record->thread->UniqueThread));
    std::lock_guard guard(record->mutex);
    // Last step: the start routine may read the handle or id its creator stored, so *lpThreadId is
    // written before the thread is released.
    record->published = true;
    record->changed.notify_all();
    return handle;
}

DWORD ResumeThread(HANDLE hThread) {
    unwindIfTerminated();
    PKTHREAD thread = referenceThread(hThread);
    if (thread == nullptr) return static_cast<DWORD>(-1);
    std::shared_ptr<UserThread> record = findThread(thread);
    ObDereferenceObject(thread);
    if (record == nullptr) return 0;  // running, never suspended
    std::lock_guard guard(record->mutex);
    DWORD previous = record->suspendCount;
    // A thread created suspended has count 1: the first call makes it 0, wakes threadMain and
    // returns 1; a second call returns 0 and changes nothing.
    if (record->suspendCount != 0 && --record->suspendCount == 0) record->changed.notify_all();
    return previous;
}

// The answer comes from the thread object and not from a UserThread record, so it also works for
// threads that CreateThread did not start. A thread that ends with the value of STILL_ACTIVE (259)
// cannot be told from a running one.
BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
    unwindIfTerminated();
    if (lpExitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    PKTHREAD thread = referenceThread(hThread);
    if (thread == nullptr) return FALSE;
    NTSTATUS status = STATUS_PENDING;
    *lpExitCode = threadHasEnded(thread, &status) ? static_cast<DWORD>(status) : STILL_ACTIVE;
    ObDereferenceObject(thread);
    return TRUE;
}

BOOL TerminateThread(HANDLE hThread, DWORD dwExitCode) {
    unwindIfTerminated();
    PKTHREAD thread = referenceThread(hThread);
    if (thread == nullptr) return FALSE;
    std::shared_ptr<UserThread> record = findThread(thread);
    // Asked while the reference is still held, since the handle may be closed by another thread at
    // any time.
    bool ended = threadHasEnded(thread, nullptr);
    ObDereferenceObject(thread);
    if (record == nullptr) {
        if (ended) return TRUE;
        // Threads the platform did not start (a test's own, system threads) cannot be abandoned.
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // The result is not needed: a thread that was already ending keeps its own code, and the call
    // still succeeds.
    abandonThread(*record, dwExitCode);
    // A thread that terminates itself leaves by the exception here and does not return to its
    // caller.
    if (record.get() == t_self) unwindIfTerminated();
    return TRUE;
}

VOID ExitThread(DWORD dwExitCode) {
    if (t_self == nullptr) {
        bugCheck("EXIT_THREAD_NOT_CREATED_THREAD", "ExitThread(%u) on a thread that CreateThread did not start",
                 static_cast<unsigned>(dwExitCode));
    }
    // Caught in threadMain, so destructors on the stack run first. Code in between that catches
    // everything must rethrow, or the thread goes on running.
    throw ThreadUnwind{true, dwExitCode};
}

DWORD GetThreadId(HANDLE Thread) {
    PKTHREAD thread = referenceThread(Thread);
    if (thread == nullptr) return 0;
    auto id = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(thread->UniqueThread));
    ObDereferenceObject(thread);
    return id;
}

DWORD QueueUserAPC(PAPCFUNC pfnAPC, HANDLE hThread, ULONG_PTR dwData) {
    unwindIfTerminated();
    if (pfnAPC == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    PKTHREAD thread = referenceThread(hThread);
    if (thread == nullptr) return 0;
    // The closure holds copies of the function and its argument, so nothing of this call's stack
    // is used when the APC runs later on the target thread.
    queueUserApc(thread, [pfnAPC, dwData] { pfnAPC(dwData); });
    ObDereferenceObject(thread);
    return 1;
}

BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                     LPHANDLE lpTargetHandle, DWORD dwDesiredAccess, BOOL, DWORD dwOptions) {
    unwindIfTerminated();
    Process* source = processOfHandle(hSourceProcessHandle);
    if (source == nullptr) return FALSE;
    Process* target = nullptr;
    // With DUPLICATE_CLOSE_SOURCE and no place for a new handle, the call only closes the source,
    // so the target process handle is not even looked at.
    if (lpTargetHandle != nullptr || (dwOptions & DUPLICATE_CLOSE_SOURCE) == 0) {
        target = processOfHandle(hTargetProcessHandle);
        if (target == nullptr) return FALSE;
        if (lpTargetHandle == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
    }
    bool same = (dwOptions & DUPLICATE_SAME_ACCESS) != 0;
    // Pseudo-handle values stand for the caller's own thread and process, so they are special only
    // when the source is the calling process. Duplicating one gives a real handle that other
    // threads can use.
    bool pseudo = source == &currentProcess() &&
                  (hSourceHandle == kCurrentThreadHandle || hSourceHandle == kCurrentProcessHandle);
    PVOID body = nullptr;
    ACCESS_MASK access = dwDesiredAccess;
    if (pseudo && hSourceHandle == kCurrentThreadHandle) {
        body = referenceThread(hSourceHandle);
        if (same) access = THREAD_ALL_ACCESS;
    } else if (pseudo) {
        body = referenceProcessObject(hSourceHandle);
        if (body == nullptr) return FALSE;
        if (same) access = PROCESS_ALL_ACCESS;
    } else {
        if (!NT_SUCCESS(source->referenceByHandle(hSourceHandle, nullptr, &body))) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    POBJECT_TYPE type = objectType(body);
    // Set only for events, mutexes and semaphores. These keep the access granted to each handle
    // themselves, keyed by process id and handle value, so the duplicate needs an entry of its
    // own.
    SyncObject* sync = nullptr;
    if (type == syncObjectType(SyncKind::Event) || type == syncObjectType(SyncKind::Mutex) ||
        type == syncObjectType(SyncKind::Semaphore)) {
        sync = static_cast<SyncObject*>(body);
        const GenericMapping& mapping = syncMapping(sync->kind);
        std::lock_guard guard(sync->lock);
        if (same) {
            auto it = sync->handleAccess.find({source->id(), hSourceHandle});
            // The same access means what the source handle was granted; a handle without an entry
            // counts as having all access for its kind.
            access = it == sync->handleAccess.end() ? mapping.all : it->second;
        } else {
            access = mapGeneric(access, mapping);
        }
    } else if (!pseudo && same) {
        access = GENERIC_ALL;
    }
    if (lpTargetHandle != nullptr) {
        HANDLE handle = target->insertHandle(body, access);
        if (sync != nullptr) {
            std::lock_guard guard(sync->lock);
            sync->handleAccess[{target->id(), handle}] = access;
        }
        *lpTargetHandle = handle;
    }
    // Done after the new handle is inserted, with the reference on `body` still held, so the
    // object survives even when the source was its last handle. Pseudo-handles have nothing to
    // close.
    if ((dwOptions & DUPLICATE_CLOSE_SOURCE) != 0 && !pseudo) source->closeHandle(hSourceHandle);
    ObDereferenceObject(body);
    return TRUE;
}

HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL, DWORD dwProcessId) {
    unwindIfTerminated();
    PVOID object = nullptr;
    {
        Win32State& s = state();
        std::lock_guard guard(s.processMutex);
        for (auto& [process, user] : s.processes) {
            // A process that has ended cannot be opened, even while others still hold handles to
            // it; the caller gets the same error as for an unknown id.
            if (process->id() == dwProcessId && !user->hasEnded() && user->processObject() != nullptr) {
                object = user->processObject();
                // Taken under processMutex, so the object cannot go away between finding it and
                // inserting the handle.
                ObReferenceObject(object);
                break;
            }
        }
    }
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HANDLE handle = currentProcess().insertHandle(object, dwDesiredAccess);
    ObDereferenceObject(object);
    return handle;
}

BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
    unwindIfTerminated();
    if (lpExitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ProcessBody* object = referenceProcessObject(hProcess);
    if (object == nullptr) return FALSE;
    *lpExitCode = KeReadStateEvent(&object->exited) != 0 ? __atomic_load_n(&object->exitCode, __ATOMIC_ACQUIRE)
                                                          : STILL_ACTIVE;
    ObDereferenceObject(object);
    return TRUE;
}

DWORD GetProcessId(HANDLE Process) {
    ProcessBody* object = referenceProcessObject(Process);
    if (object == nullptr) return 0;
    ULONG id = object->processId;
    ObDereferenceObject(object);
    return id;
}

// Kernel priority = 8 (a normal-priority process) + the level; IDLE and
// TIME_CRITICAL saturate at 1 and 15.
BOOL SetThreadPriority(HANDLE hThread, int nPriority) {
    KPRIORITY kernel = 0;
    switch (nPriority) {
        case THREAD_PRIORITY_IDLE: kernel = 1; break;
        case THREAD_PRIORITY_TIME_CRITICAL: kernel = 15; break;
        case THREAD_PRIORITY_LOWEST:
        case THREAD_PRIORITY_BELOW_NORMAL:
        case THREAD_PRIORITY_NORMAL:
        case THREAD_PRIORITY_ABOVE_NORMAL:
        // The five levels run from -2 to 2 and give 6 to 10; THREAD_PRIORITY_HIGHEST, for
        // instance, is 8 + 2 = 10.
        case THREAD_PRIORITY_HIGHEST: kernel = 8 + nPriority; break;
        // The level is checked before the handle, so a bad level gives ERROR_INVALID_PARAMETER
        // whatever the handle is.
        default: SetLastError(ERROR_INVALID_PARAMETER); return FALSE;
    }
    DWORD error;
    if (takeWin32Fault(Win32Call::SetThreadPriority, &error)) return FALSE;
    PKTHREAD thread = referenceThread(hThread);
    if (thread == nullptr) return FALSE;
    KeSetPriorityThread(thread, kernel);
    ObDereferenceObject(thread);
    return TRUE;
}

int GetThreadPriority(HANDLE hThread) {
    PKTHREAD thread = referenceThread(hThread);
    if (thread == nullptr) return THREAD_PRIORITY_ERROR_RETURN;
    KPRIORITY kernel = KeQueryPriorityThread(thread);
    ObDereferenceObject(thread);
    // Undoes the mapping of SetThreadPriority: 10 gives 2, while 1 and 15 give back the two
    // saturated levels. A kernel priority set by other means can give a number without a named
    // level, such as 12 giving 4.
    if (kernel <= 1) return THREAD_PRIORITY_IDLE;
    if (kernel >= 15) return THREAD_PRIORITY_TIME_CRITICAL;
    return static_cast<int>(kernel) - 8;
}
