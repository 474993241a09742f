// Time as the kernel reports it, all from the machine clock.
#include "platform/km/clock.h"
#include "platform/km/ke.h"
#include "platform/machine.h"

namespace {
// 15.625 ms, the default Windows clock interrupt period, in 100 ns units.
constexpr ULONG kTimeIncrement = 156'250;
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER performanceFrequency) {
    platform::Clock& clock = platform::Machine::current().clock();
    if (performanceFrequency != nullptr) performanceFrequency->QuadPart = clock.performanceFrequency();
    LARGE_INTEGER counter;
    counter.QuadPart = clock.performanceCounter();
    return counter;
}

ULONGLONG KeQueryInterruptTime() { return static_cast<ULONGLONG>(platform::Machine::current().clock().now()); }

VOID KeQuerySystemTime(PLARGE_INTEGER currentTime) {
    platform::Clock& clock = platform::Machine::current().clock();
    currentTime->QuadPart = clock.systemTimeAtBoot() + clock.now();
}

VOID KeQueryTickCount(PLARGE_INTEGER tickCount) {
    tickCount->QuadPart = platform::Machine::current().clock().now() / kTimeIncrement;
}

ULONG KeQueryTimeIncrement() { return kTimeIncrement; }
