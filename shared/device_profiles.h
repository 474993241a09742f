// Built-in channel names and latency points of one unit model, found by the
// unit's USB hardware id. The ASIO driver reports them to hosts; each model
// profile carries its own table.
#pragma once

#include "platform/km/types.h"

// Two points of the round-trip latency (samples) against the buffer size (frames) at one rate.
struct LatencyRow {
    LONG rate;        // Hz
    LONG inputExtra;  // samples added to the input latency
    LONG bufferSize0;
    LONG roundTrip0;
    LONG bufferSize1;
    LONG roundTrip1;
};

struct DeviceProfile {
    const WCHAR* hardwareId;  // occurs, with letter case, in the unit's instance id
    ULONG inputNameCount;
    const WCHAR* const* inputNames;
    ULONG outputNameCount;
    const WCHAR* const* outputNames;
    ULONG latencyRowCount;
    const LatencyRow* latencyRows;
};

namespace device_profiles {

inline constexpr const WCHAR* kTwoInputNames[] = {u"In 1", u"In 2"};
inline constexpr const WCHAR* kFourOutputNames[] = {u"Out 1", u"Out 2", u"Out 3", u"Out 4"};
inline constexpr LatencyRow kLatencyRows[] = {
    {44100, 22, 64, 359, 2048, 4980},
    {48000, 24, 64, 372, 2048, 5044},
    {88200, 44, 128, 662, 4096, 9918},
    {96000, 48, 128, 698, 4096, 10041},
};

// The M-70 unit.
inline constexpr DeviceProfile kM70Units[] = {
    {u"USB\\VID_5E3D&PID_0A41&MI_00", 2, kTwoInputNames, 4, kFourOutputNames, 4, kLatencyRows},
};
// The M-90 model has no table of its own; its builds of the ASIO driver get one
// row of the same shape for the neighbouring product id.
inline constexpr DeviceProfile kM90Units[] = {
    {u"USB\\VID_5E3D&PID_0A40&MI_00", 2, kTwoInputNames, 4, kFourOutputNames, 4, kLatencyRows},
};

}  // namespace device_profiles
