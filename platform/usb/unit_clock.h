// A unit's sample clock: its nominal rate and the drift of its crystal in ppm.
// Sample counts are a closed form of the absolute microframe (125 us of the bus),
// exact in integers, so hours of frames carry no rounding drift and every stream
// of one rate counts the same samples in the same microframe, whenever it started.
#pragma once

#include "platform/km/types.h"

namespace platform::usb {

constexpr ULONG kMicroframesPerFrame = 8;
constexpr ULONG kMicroframesPerSecond = 8000;

struct UnitClock {
    ULONG rate = 0;     // nominal samples per second
    LONG driftPpm = 0;  // the crystal's deviation: +100 runs 100 ppm fast

    // Samples the clock has ticked from microframe 0 to the start of `microframe`.
    ULONG64 samplesBefore(ULONG64 microframe) const;
    // Samples it ticks during microframes [from, to).
    ULONG samplesBetween(ULONG64 from, ULONG64 to) const {
        return static_cast<ULONG>(samplesBefore(to) - samplesBefore(from));
    }
    // The rate as it really runs, in samples per second times 10^6.
    ULONG64 microRate() const;
};

}  // namespace platform::usb
