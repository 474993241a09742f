// Win32 synchronisation: named and unnamed events, mutexes and semaphores, waits,
// critical sections and sleeps.
//
// Each object is an object manager object whose body is the kernel dispatcher
// object (KEVENT, KMUTANT, KSEMAPHORE), so waits run on the kernel dispatcher and
// time on the machine clock (with the manual clock a timed wait ends only when
// the clock is advanced).
//
// Names, as on Windows:
// - "Global\<name>" is one object for the whole machine; "Local\<name>" and a
//   bare name are one object per session (the session of the calling process,
//   platform/win32/process.h). Session 0's local names are the global ones.
// - The part after the prefix is compared with letter case; the prefixes are not.
// - A named object ceases to exist when its last handle is closed.
// - Create* of a name that exists opens that object (its type must match, else
//   ERROR_INVALID_HANDLE) and sets ERROR_ALREADY_EXISTS; otherwise the last error
//   is ERROR_SUCCESS. The object keeps its first creator's mode and state.
// - Opening an existing object checks the access asked for (all access for
//   Create*) against the object's DACL and the caller's identity: no DACL or a
//   null DACL admits everyone; without security attributes the object gets the
//   default DACL, which admits the creator's user and the system.
//
// Mutexes are recursive for their owning thread. A mutex whose owner thread ends,
// or whose owner's process ends, while owning it is abandoned: the next wait that
// takes it returns WAIT_ABANDONED (+ index) and owns it.
#pragma once

#include <string>

#include "platform/km/ob.h"
#include "platform/win32/windef.h"
#include "platform/win32/winerror.h"

// Access rights. The standard rights, SYNCHRONIZE and GENERIC_* come from platform/km/ob.h.
constexpr DWORD EVENT_QUERY_STATE = 0x0001;
constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003;
constexpr DWORD MUTANT_QUERY_STATE = 0x0001;
constexpr DWORD MUTEX_MODIFY_STATE = MUTANT_QUERY_STATE;
constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001;
constexpr DWORD SEMAPHORE_QUERY_STATE = 0x0001;
constexpr DWORD SEMAPHORE_MODIFY_STATE = 0x0002;
constexpr DWORD SEMAPHORE_ALL_ACCESS = 0x001F0003;

// Wait results.
constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
constexpr DWORD WAIT_ABANDONED = 0x00000080;
constexpr DWORD WAIT_ABANDONED_0 = 0x00000080;
constexpr DWORD WAIT_IO_COMPLETION = 0x000000C0;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
// WAIT_TIMEOUT (258) is in winerror.h.

// CreateEventExW / CreateMutexExW flags.
constexpr DWORD CREATE_EVENT_MANUAL_RESET = 0x00000001;
constexpr DWORD CREATE_EVENT_INITIAL_SET = 0x00000002;
constexpr DWORD CREATE_MUTEX_INITIAL_OWNER = 0x00000001;

// ---- Events -------------------------------------------------------------------

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName);
HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES lpEventAttributes, LPCWSTR lpName, DWORD dwFlags, DWORD dwDesiredAccess);
// Null with ERROR_FILE_NOT_FOUND when no object has the name.
HANDLE OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);
// Releases the threads waiting now (all of them, or one for an auto-reset
// event) and leaves the event non-signalled.
BOOL PulseEvent(HANDLE hEvent);

// ---- Mutexes ------------------------------------------------------------------

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName);
HANDLE CreateMutexExW(LPSECURITY_ATTRIBUTES lpMutexAttributes, LPCWSTR lpName, DWORD dwFlags, DWORD dwDesiredAccess);
HANDLE OpenMutexW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
// FALSE with ERROR_NOT_OWNER when the calling thread does not own the mutex.
BOOL ReleaseMutex(HANDLE hMutex);

// ---- Semaphores ---------------------------------------------------------------

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes, LONG lInitialCount, LONG lMaximumCount,
                        LPCWSTR lpName);
HANDLE OpenSemaphoreW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
// FALSE with ERROR_TOO_MANY_POSTS (and nothing released) past the maximum.
BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount);

// ---- Waits --------------------------------------------------------------------

// Waitable: events, mutexes, semaphores, threads, files (their completion
// event). WAIT_FAILED with ERROR_INVALID_HANDLE for anything else.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
// Alertable waits run the thread's queued user APCs (I/O completion routines)
// and then return WAIT_IO_COMPLETION; a signalled object wins over APCs.
DWORD WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable);
// Up to MAXIMUM_WAIT_OBJECTS (64) handles; wait-any reports the lowest signalled
// index. The same object twice in a wait-all: WAIT_FAILED, ERROR_INVALID_PARAMETER.
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds);
DWORD WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds,
                               BOOL bAlertable);
// Signals one object and waits on another in one step.
DWORD SignalObjectAndWait(HANDLE hObjectToSignal, HANDLE hObjectToWaitOn, DWORD dwMilliseconds, BOOL bAlertable);

VOID Sleep(DWORD dwMilliseconds);
// WAIT_IO_COMPLETION when a user APC ran in an alertable sleep, else 0.
DWORD SleepEx(DWORD dwMilliseconds, BOOL bAlertable);

// ---- Critical sections ----------------------------------------------------------

struct RTL_CRITICAL_SECTION_DEBUG;
// Recursive for the owning thread. LockSemaphore holds the stand-in's lock
// (made by InitializeCriticalSection, freed by DeleteCriticalSection).
struct RTL_CRITICAL_SECTION {
    RTL_CRITICAL_SECTION_DEBUG* DebugInfo;
    LONG LockCount;
    LONG RecursionCount;
    HANDLE OwningThread;  // the owner's thread id
    HANDLE LockSemaphore;
    ULONG_PTR SpinCount;
};
using CRITICAL_SECTION = RTL_CRITICAL_SECTION;
using PCRITICAL_SECTION = CRITICAL_SECTION*;
using LPCRITICAL_SECTION = CRITICAL_SECTION*;
static_assert(sizeof(CRITICAL_SECTION) == 40);

VOID InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount);
// Entering or leaving a section that is not initialised, and leaving one the
// thread does not own, stop the program (CRITICAL_SECTION_NOT_INITIALIZED,
// CRITICAL_SECTION_NOT_OWNED), as the application verifier does.
VOID EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
VOID LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
VOID DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

namespace platform {

// For tests: what a named or unnamed Win32 object looks like from outside.
// The named-object namespace entry of `name` as the calling process would see it
// ("Global\" and session rules applied): true when an object of any type has it.
bool namedObjectExists(const WCHAR* name);
// The full namespace path a Win32 name maps to in the calling process:
// "\BaseNamedObjects\X" or "\Sessions\<n>\BaseNamedObjects\X".
std::u16string namedObjectPath(const WCHAR* name);

}  // namespace platform
