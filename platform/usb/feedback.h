// Explicit feedback as a unit reports it (USB 2.0, 5.12.4.2): the samples its clock
// ticks per (micro)frame, 16.16 in 4 bytes at high speed (per 125 us microframe),
// 10.14 in 3 bytes at full speed (per 1 ms frame). A unit measures by counting its
// clock against the bus, so successive values carry the fraction: the n-th value is
// floor((n+1) X) - floor(n X) of the exact figure X, and any run of them averages to
// the clock's true rate. `dithered` off gives floor(X) every time.
#pragma once

#include "platform/km/types.h"
#include "platform/usb/unit_clock.h"

namespace platform::usb {

// The value of feedback packet `index` (counted on the absolute grid of the
// endpoint's service period), in the speed's own format (16.16 or 10.14).
ULONG feedbackValue(const UnitClock& clock, bool highSpeed, ULONG64 index, bool dithered = true);
// floor(X): the figure the rate gives without the carried fraction.
ULONG feedbackFloor(const UnitClock& clock, bool highSpeed);
// Bytes of a feedback packet: 4 at high speed, 3 at full speed.
constexpr ULONG feedbackBytes(bool highSpeed) { return highSpeed ? 4 : 3; }
// Writes the value little-endian in the speed's size; returns the bytes written.
ULONG encodeFeedback(ULONG value, bool highSpeed, UCHAR* out);
// A feedback value as 16.16 samples per (micro)frame, as the host reads it.
constexpr ULONG feedbackTo1616(ULONG value, bool highSpeed) { return highSpeed ? value : value << 2; }

}  // namespace platform::usb
