/*
 * Produces test audio from absolute sample indexes and checks captured audio against the counter
 * pattern. generateSignal keeps no state, so any range can be made on its own, while CounterScan
 * carries its expected count and an unfinished frame from call to call. Both go through the same
 * sample packing, so writer and reader agree on the layout.
 */
#include "platform/usb/signal_generator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace platform::usb {

namespace {

// Shifts the value to the top of its subslot, low byte first: 24-bit 0x123456 in 4 bytes is stored
// as 00 56 34 12.
void putSample(UCHAR* out, ULONG64 value, const SampleFormat& f) {
    const ULONG64 placed = value << (f.subslotBytes * 8 - f.validBits());
    for (ULONG b = 0; b < f.subslotBytes; ++b) out[b] = static_cast<UCHAR>(placed >> (8 * b));
}

ULONG64 getSample(const UCHAR* in, const SampleFormat& f) {
    ULONG64 placed = 0;
    for (ULONG b = 0; b < f.subslotBytes; ++b) placed |= static_cast<ULONG64>(in[b]) << (8 * b);
    return placed >> (f.subslotBytes * 8 - f.validBits());
}

}  // namespace

void generateSignal(const SignalSettings& spec, const SampleFormat& f, ULONG rate, ULONG64 first, ULONG frames,
                    UCHAR* out) {
    const ULONG bits = f.validBits();
    if (spec.kind == SignalSettings::Kind::Silence) {
        std::memset(out, 0, static_cast<size_t>(frames) * f.frameBytes());
        return;
    }
    for (ULONG i = 0; i < frames; ++i) {
        const ULONG64 n = first + i;
        for (ULONG c = 0; c < f.channels; ++c) {
            ULONG64 v;
            if (spec.kind == SignalSettings::Kind::Counter) {
                v = counterValue(n, c, bits);
            } else {
                // Index-based phase (n mod rate) keeps the argument small over hours.
                const double t = rate == 0 ? 0.0 : static_cast<double>(n % rate) / rate;
                const double s = spec.amplitude * std::sin(2 * std::numbers::pi * spec.frequency * t);
                const double full = std::ldexp(1.0, static_cast<int>(bits) - 1) - 1;
                const auto signedValue = static_cast<LONG64>(std::lround(std::clamp(s, -1.0, 1.0) * full));
                // Masks the two's complement value to the valid bits, so -1 in 16 bits becomes
                // 0xFFFF; 64 bits is handled apart because a shift by 64 is undefined.
                v = static_cast<ULONG64>(signedValue) & (bits >= 64 ? ~ULONG64{0} : (ULONG64{1} << bits) - 1);
            }
            putSample(out, v, f);
            out += f.subslotBytes;
        }
    }
}

// Calls that continue one capture must use the same format, since partial counts bytes of its
// frame size. Frames larger than carry are not scanned.
void CounterScan::scan(const UCHAR* data, size_t bytes, const SampleFormat& f) {
    const size_t frameBytes = f.frameBytes();
    if (frameBytes == 0 || frameBytes > sizeof carry) return;
    const ULONG bits = f.validBits();
    // The low 3 bits hold the channel, so 16-bit samples count to 8191 and return to 0 without a
    // break. With 3 bits or fewer the count stays 0.
    const ULONG64 period = bits <= 3 ? 1 : (bits - 3 >= 64 ? 0 : ULONG64{1} << (bits - 3));
    auto frame = [&](const UCHAR* p) {
        // Channel 0 supplies the count that the other channels are compared with; a corrupt frame
        // can therefore also be counted as a break.
        const ULONG64 n = getSample(p, f) >> 3;
        bool consistent = true;
        for (ULONG c = 0; c < f.channels; ++c) {
            if (getSample(p + c * f.subslotBytes, f) != counterValue(n, c, bits)) consistent = false;
        }
        ++frames;
        if (!consistent) ++corrupt;
        if (started && n != next) ++breaks;
        started = true;
        next = period == 0 ? n + 1 : (n + 1) % period;
    };
    while (bytes != 0) {
        // With 4-byte frames, 6 bytes give one frame and leave 2 in carry; the next call completes
        // that frame before reading directly from data again.
        if (partial != 0 || bytes < frameBytes) {
            const size_t take = std::min(bytes, frameBytes - partial);
            std::memcpy(carry + partial, data, take);
            partial += take;
            data += take;
            bytes -= take;
            if (partial == frameBytes) {
                frame(carry);
                partial = 0;
            }
            continue;
        }
        frame(data);
        data += frameBytes;
        bytes -= frameBytes;
    }
}

}  // namespace platform::usb
