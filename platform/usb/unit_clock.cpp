#include "platform/usb/unit_clock.h"

namespace platform::usb {

ULONG64 UnitClock::microRate() const {
    const LONG64 scaled = static_cast<LONG64>(rate) * (1'000'000 + static_cast<LONG64>(driftPpm));
    return scaled < 0 ? 0 : static_cast<ULONG64>(scaled);
}

ULONG64 UnitClock::samplesBefore(ULONG64 microframe) const {
    // microframe * rate * (1 + ppm/1e6) / 8000, in 128 bits: a day of microframes at
    // 768 kHz passes 2^64 in the product.
    const unsigned __int128 product = static_cast<unsigned __int128>(microframe) * microRate();
    return static_cast<ULONG64>(product / (static_cast<unsigned __int128>(kMicroframesPerSecond) * 1'000'000u));
}

}  // namespace platform::usb
