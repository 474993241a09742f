// Time and identities on the machine clock: the tick count moves in steps of the
// kernel's time increment (15.625 ms) as on Windows, timeGetTime has millisecond
// resolution (the multimedia timer at 1 ms), the performance counter is the
// kernel's.
#pragma once

#include "platform/win32/windef.h"

DWORD GetTickCount();
ULONGLONG GetTickCount64();
DWORD timeGetTime();
BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);
VOID GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);

DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();
