// The machine-wide tuning values: per direction, the milliseconds one
// isochronous transfer covers and the transfers kept in flight, read from
// "\Registry\Machine\SOFTWARE\KIV\Sample Device Performance" ("param1".."param4").
#pragma once

#include "platform/km/types.h"

constexpr PCWSTR kPerformanceKeyPath = u"\\Registry\\Machine\\SOFTWARE\\KIV\\Sample Device Performance";

enum PerformanceDirection : ULONG { PerformanceRender = 0, PerformanceCapture = 1 };

// Result bits of the corrections ReadPerformanceParameters made.
constexpr LONG kPerfRegistryFailed = 1;
constexpr LONG kPerfPeriodZero = 2;
constexpr LONG kPerfPeriodAbove = 4;
constexpr LONG kPerfInFlightZero = 8;
constexpr LONG kPerfInFlightAbove = 16;
constexpr LONG kPerfMissingOutput = -1;
constexpr LONG kPerfBadDefault = -2;

constexpr ULONG kDefaultInFlight = 8;
constexpr ULONG kMostInFlight = 8;
// Capture transfers always cover one millisecond.
constexpr ULONG LargestPeriodMs(PerformanceDirection direction) { return direction == PerformanceRender ? 8 : 1; }

// The values as read, corrected into range; the result bits of what changed.
struct PerformanceValues {
    ULONG periodMs;
    ULONG inFlight;
};
LONG CorrectPerformanceValues(PerformanceDirection direction, ULONG defaultPeriodMs, PerformanceValues& values);

// -1 an output is null, -2 defaultPeriodMs is 0 or above the direction's
// largest, 1 the key could not be read (defaults used), else the correction
// bits. A value that is not a 4-byte REG_DWORD reads as absent. PASSIVE_LEVEL.
LONG ReadPerformanceParameters(PerformanceDirection direction, PULONG periodMs, PULONG inFlight,
                               ULONG defaultPeriodMs);

// The driver-wide values, read from the key by the first adapter that starts and
// kept for the driver's life: a later start must not change the figures that
// running adapters sized their transfers and semaphores by.
struct DriverPerformanceParameters {
    ULONG param1;  // render period, ms
    ULONG param2;  // render transfers in flight
    ULONG param3;  // capture period, ms
    ULONG param4;  // capture transfers in flight
};
const DriverPerformanceParameters& LoadDriverPerformanceParameters();
// Tests and the driver's unload: the next load reads the key again.
VOID ForgetDriverPerformanceParameters();
