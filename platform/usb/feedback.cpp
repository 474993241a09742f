/*
 * Turns a unit clock's rate into feedback values by differencing exact cumulative counts, so the
 * rounding remainder is carried from packet to packet instead of lost, and packs a value into
 * bytes for the wire.
 */
#include "platform/usb/feedback.h"

namespace platform::usb {

namespace {

// floor(n X) with X = microRate / 10^6 / periodsPerSecond * 2^fractionBits.
ULONG64 scaledCount(const UnitClock& clock, bool highSpeed, ULONG64 n) {
    const unsigned shift = highSpeed ? 16 : 14;
    const unsigned __int128 den = static_cast<unsigned __int128>(highSpeed ? kMicroframesPerSecond : 1000) * 1'000'000u;
    // The product is widened to 128 bits before the shift, since a large index times the rate,
    // shifted left by 16, can pass 64 bits.
    const unsigned __int128 num = (static_cast<unsigned __int128>(n) * clock.microRate()) << shift;
    return static_cast<ULONG64>(num / den);
}

}  // namespace

ULONG feedbackValue(const UnitClock& clock, bool highSpeed, ULONG64 index, bool dithered) {
    if (!dithered) return feedbackFloor(clock, highSpeed);
    return static_cast<ULONG>(scaledCount(clock, highSpeed, index + 1) - scaledCount(clock, highSpeed, index));
}

ULONG feedbackFloor(const UnitClock& clock, bool highSpeed) {
    return static_cast<ULONG>(scaledCount(clock, highSpeed, 1));
}

ULONG encodeFeedback(ULONG value, bool highSpeed, UCHAR* out) {
    const ULONG bytes = feedbackBytes(highSpeed);
    for (ULONG i = 0; i < bytes; ++i) out[i] = static_cast<UCHAR>(value >> (8 * i));
    return bytes;
}

}  // namespace platform::usb
