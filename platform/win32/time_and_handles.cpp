// Handles of the calling process, the clock as Win32 reads it, and identities.
#include "platform/km/ke.h"
#include "platform/km/ob.h"
#include "platform/win32/errhandlingapi.h"
#include "platform/win32/handleapi.h"
#include "platform/win32/sysinfoapi.h"

namespace {
// These two values, -1 and -2, are constants handed out by GetCurrentProcess and GetCurrentThread.
// CloseHandle compares against them and refuses both with ERROR_INVALID_HANDLE before the
// process's handle table is asked.
HANDLE const kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
HANDLE const kCurrentThread = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2));
}  // namespace

BOOL CloseHandle(HANDLE hObject) {
    if (hObject == nullptr || hObject == kCurrentProcess || hObject == kCurrentThread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    NTSTATUS status = platform::currentProcess().closeHandle(hObject);
    if (!NT_SUCCESS(status)) {
        platform::setLastErrorFromStatus(status);
        return FALSE;
    }
    return TRUE;
}

HANDLE GetCurrentProcess() { return kCurrentProcess; }
HANDLE GetCurrentThread() { return kCurrentThread; }

// Keeps the low 32 bits, so the value wraps to 0 after 2^32 ms, about 49.7 days; unsigned
// subtraction of two readings stays right across one wrap.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

ULONGLONG GetTickCount64() {
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    // Multiplying before dividing keeps the fraction of each tick: with an increment of 156,250
    // (in 100 ns units), 3 ticks give 468,750 / 10,000 = 46 ms, where dividing first would give
    // 45.
    return static_cast<ULONGLONG>(ticks.QuadPart) * KeQueryTimeIncrement() / 10'000;
}

DWORD timeGetTime() { return static_cast<DWORD>(KeQueryInterruptTime() / 10'000); }

BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
    if (lpPerformanceCount == nullptr) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    *lpPerformanceCount = KeQueryPerformanceCounter(nullptr);
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
    if (lpFrequency == nullptr) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    // Only the frequency written through the pointer matters here; the returned counter value is
    // dropped.
    KeQueryPerformanceCounter(lpFrequency);
    return TRUE;
}

VOID GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    lpSystemTimeAsFileTime->dwLowDateTime = static_cast<DWORD>(now.QuadPart);
    lpSystemTimeAsFileTime->dwHighDateTime = static_cast<DWORD>(now.QuadPart >> 32);
}

DWORD GetCurrentProcessId() { return platform::currentProcess().id(); }

DWORD GetCurrentThreadId() { return static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(KeGetCurrentThread()->UniqueThread)); }
