/*
 * Reads the render and capture tuning values from the registry, forces them into range and keeps
 * one driver-wide copy. LoadDriverPerformanceParameters calls ReadPerformanceParameters once per
 * direction; that queries the key through TakeDword and passes the result to
 * CorrectPerformanceValues. Negative results mean the outputs were not written, while zero and
 * positive ones come with usable values. The copy and its loaded flag are shared state, which
 * ForgetDriverPerformanceParameters resets.
 */
#include "kernel/usbaudio/tuning_values.h"

#include "kernel/usbaudio/driver_trace.h"
#include "platform/km/ex.h"
#include "platform/km/zw.h"

// Capture values of period 5 and count 0 become 1 and 8, and the result is kPerfPeriodAbove |
// kPerfInFlightZero = 4 | 8 = 12.
LONG CorrectPerformanceValues(PerformanceDirection direction, ULONG defaultPeriodMs, PerformanceValues& values) {
    LONG corrections = 0;
    const ULONG largest = LargestPeriodMs(direction);
    // Zero takes the caller's default, but too large a value takes the direction's limit. The
    // default is not checked here; ReadPerformanceParameters has done that before it calls.
    if (values.periodMs == 0) {
        values.periodMs = defaultPeriodMs;
        corrections |= kPerfPeriodZero;
    } else if (values.periodMs > largest) {
        values.periodMs = largest;
        corrections |= kPerfPeriodAbove;
    }
    if (values.inFlight == 0) {
        values.inFlight = kDefaultInFlight;
        corrections |= kPerfInFlightZero;
    } else if (values.inFlight > kMostInFlight) {
        values.inFlight = kMostInFlight;
        corrections |= kPerfInFlightAbove;
    }
    return corrections;
}

namespace {
// Takes only a 4-byte REG_DWORD: any other value keeps the default already in
// the variable, where a direct query would write its data past the ULONG.
NTSTATUS TakeDword(PWSTR name, ULONG type, PVOID data, ULONG length, PVOID, PVOID entryContext) {
    if (type == REG_DWORD && length == sizeof(ULONG) && data != nullptr) {
        RtlCopyMemory(entryContext, data, sizeof(ULONG));
    } else if (name != nullptr) {
        UA_TRACE_ERROR(g_usbAudioTrace, "tuning value of type %u and %u bytes ignored", type, length);
    }
    // Success even for an ignored value: a failure status would end the query, and the remaining
    // table entry would never be read.
    return STATUS_SUCCESS;
}
}  // namespace

LONG ReadPerformanceParameters(PerformanceDirection direction, PULONG periodMs, PULONG inFlight,
                               ULONG defaultPeriodMs) {
    if (periodMs == nullptr || inFlight == nullptr) return kPerfMissingOutput;
    if (defaultPeriodMs == 0 || defaultPeriodMs > LargestPeriodMs(direction)) return kPerfBadDefault;

    // Preset because TakeDword leaves its target alone when it refuses a value. The separate
    // default variables serve the other case, a value missing from the key, where the query hands
    // DefaultData to the routine.
    ULONG period = defaultPeriodMs;
    ULONG count = kDefaultInFlight;
    ULONG defaultPeriod = defaultPeriodMs;
    ULONG defaultCount = kDefaultInFlight;
    const bool render = direction == PerformanceRender;
    // The third entry stays zeroed and ends the table.
    RTL_QUERY_REGISTRY_TABLE table[3] = {};
    table[0].QueryRoutine = TakeDword;
    table[0].Name = const_cast<PWSTR>(render ? u"param1" : u"param3");
    table[0].EntryContext = &period;
    table[0].DefaultType = REG_DWORD;
    table[0].DefaultData = &defaultPeriod;
    table[0].DefaultLength = sizeof(ULONG);
    // Copies the routine, type and length, so only the name, target and default need replacing.
    table[1] = table[0];
    table[1].Name = const_cast<PWSTR>(render ? u"param2" : u"param4");
    table[1].EntryContext = &count;
    table[1].DefaultData = &defaultCount;

    const NTSTATUS status = RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kPerformanceKeyPath, table, nullptr, nullptr);
    if (!NT_SUCCESS(status)) {
        UA_TRACE_WARNING(g_usbAudioTrace, "tuning key not read (0x%08X): defaults %u/%u", static_cast<unsigned>(status),
                         defaultPeriodMs, kDefaultInFlight);
        *periodMs = defaultPeriodMs;
        *inFlight = kDefaultInFlight;
        return kPerfRegistryFailed;
    }
    PerformanceValues values{period, count};
    const LONG corrections = CorrectPerformanceValues(direction, defaultPeriodMs, values);
    if (corrections != 0) {
        UA_TRACE_WARNING(g_usbAudioTrace, "tuning values %u/%u corrected to %u/%u (0x%X)", period, count,
                         values.periodMs, values.inFlight, static_cast<unsigned>(corrections));
    }
    *periodMs = values.periodMs;
    *inFlight = values.inFlight;
    return corrections;
}

namespace {
DriverPerformanceParameters g_performance{8, 8, 1, 8};
LONG g_performanceLoaded = 0;
}  // namespace

const DriverPerformanceParameters& LoadDriverPerformanceParameters() {
    // Adapter starts run at PASSIVE_LEVEL one at a time under PnP, so a flag is
    // enough to keep the first reading.
    if (InterlockedCompareExchange(&g_performanceLoaded, 1, 0) == 0) {
        DriverPerformanceParameters p{};
        // Only a negative result leaves the outputs unwritten. Correction bits and
        // kPerfRegistryFailed are positive and arrive with values fit for use.
        if (ReadPerformanceParameters(PerformanceRender, &p.param1, &p.param2, 8) < 0) p.param1 = 8, p.param2 = 8;
        if (ReadPerformanceParameters(PerformanceCapture, &p.param3, &p.param4, 1) < 0) p.param3 = 1, p.param4 = 8;
        g_performance = p;
    }
    return g_performance;
}

// Load returns a reference to this same structure, so the reset also shows through references
// already handed out.
VOID ForgetDriverPerformanceParameters() {
    InterlockedExchange(&g_performanceLoaded, 0);
    g_performance = {8, 8, 1, 8};
}
