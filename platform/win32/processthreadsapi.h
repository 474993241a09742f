// Threads and process handles of user mode.
//
// A thread made by CreateThread runs on its own OS thread in the creating
// thread's process (its handle table, session and identity). Its handle is the
// thread's kernel object: waitable, signalled when the thread ends, with the
// exit code (STILL_ACTIVE while it runs) in GetExitCodeThread. When the start
// routine returns, the thread ends as a Win32 thread does: its owned mutexes
// are abandoned and its handle is signalled.
//
// TerminateThread cannot stop an OS thread. It abandons the thread instead: at
// once the thread is marked ended with the given code, its handle is signalled,
// its mutexes are abandoned (kernel mutexes a driver holds in its context
// stay the driver's until it releases them) and its sleeps, its synchronous registry
// notifications and its wait-any waits on fewer than 64 objects are woken (a
// wait-all, a 64-object wait, a critical section or a synchronous request on
// a device goes on until it ends by itself). The thread then stops at its next
// call into the platform (a wait, a sleep, a call on a handle), which throws a
// private exception that unwinds its stack (destructors run; code that lets no
// exception pass, noexcept or catch (...), must not stand in its way) up to
// where the thread began; a thread abandoned before it started never runs.
// Code that never calls into the platform again keeps running: a process end
// waits a while for its threads and stops the machine, naming the thread, when
// one does not end.
//
// A process handle (OpenProcess) is signalled when the process ends, with the
// code given to platform::UserProcess::end in GetExitCodeProcess.
#pragma once

#include "platform/km/types.h"
#include "platform/win32/windef.h"
#include "platform/win32/winerror.h"

constexpr DWORD CREATE_SUSPENDED = 0x00000004;
constexpr DWORD STILL_ACTIVE = 259;  // STATUS_PENDING

constexpr DWORD THREAD_TERMINATE = 0x0001;
constexpr DWORD THREAD_SUSPEND_RESUME = 0x0002;
constexpr DWORD THREAD_SET_CONTEXT = 0x0010;
constexpr DWORD THREAD_QUERY_INFORMATION = 0x0040;
constexpr DWORD THREAD_QUERY_LIMITED_INFORMATION = 0x0800;

constexpr DWORD PROCESS_TERMINATE = 0x0001;
constexpr DWORD PROCESS_DUP_HANDLE = 0x0040;
constexpr DWORD PROCESS_VM_READ = 0x0010;
constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
constexpr DWORD PROCESS_ALL_ACCESS = 0x001FFFFF;

constexpr DWORD DUPLICATE_CLOSE_SOURCE = 0x00000001;
constexpr DWORD DUPLICATE_SAME_ACCESS = 0x00000002;

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID lpThreadParameter);
using PAPCFUNC = VOID (*)(ULONG_PTR Parameter);

// Null with the last error set when the routine is null (ERROR_INVALID_PARAMETER).
// With CREATE_SUSPENDED the routine runs after ResumeThread.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                    LPDWORD lpThreadId);
// The previous suspend count; the thread starts when it reaches 0. (DWORD)-1
// with ERROR_INVALID_HANDLE for a handle that is not a thread of CreateThread.
DWORD ResumeThread(HANDLE hThread);
BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
// The abandon form described above. TRUE also for a thread that already ended.
BOOL TerminateThread(HANDLE hThread, DWORD dwExitCode);
// Ends the calling thread of CreateThread with the code (unwinding its stack).
[[noreturn]] VOID ExitThread(DWORD dwExitCode);
DWORD GetThreadId(HANDLE Thread);
// Queues `pfnAPC(dwData)` to the thread: it runs in the thread's next alertable
// wait. 0 with ERROR_INVALID_HANDLE for anything but a thread handle.
DWORD QueueUserAPC(PAPCFUNC pfnAPC, HANDLE hThread, ULONG_PTR dwData);

constexpr int THREAD_PRIORITY_IDLE = -15;
constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;

// The thread's priority in a normal-priority process: its kernel priority is 8
// plus the level (1 for IDLE, 15 for TIME_CRITICAL). FALSE with
// ERROR_INVALID_PARAMETER for another level, ERROR_INVALID_HANDLE for a handle
// that is not a thread.
BOOL SetThreadPriority(HANDLE hThread, int nPriority);
// THREAD_PRIORITY_ERROR_RETURN for a handle that is not a thread.
int GetThreadPriority(HANDLE hThread);

// Source and target processes by handle (GetCurrentProcess() for the calling
// one); the source may be GetCurrentThread() or GetCurrentProcess() of the
// calling process. DUPLICATE_SAME_ACCESS keeps the source handle's access.
BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                     LPHANDLE lpTargetHandle, DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwOptions);

// A handle to a running user process of the machine; null with
// ERROR_INVALID_PARAMETER when no such process runs.
HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId);
BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);
DWORD GetProcessId(HANDLE Process);
