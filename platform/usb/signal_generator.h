// What a unit's capture side produces: by default a counter per channel, so that a
// host that loses, repeats or reorders a frame of samples sees it at once; a sine
// or silence on request. Samples are indexed by the unit's own clock, so the content
// of every packet follows from its microframe alone.
#pragma once

#include <cstddef>

#include "platform/km/types.h"

namespace platform::usb {

// Interleaved PCM as a streaming alternate carries it: `channels` subslots of
// `subslotBytes`, the `bits` significant bits at the top (MSB-justified), little-endian.
struct SampleFormat {
    ULONG channels = 2;
    ULONG subslotBytes = 2;
    ULONG bits = 16;
    ULONG frameBytes() const { return channels * subslotBytes; }
    ULONG validBits() const { return bits == 0 || bits > subslotBytes * 8 ? subslotBytes * 8 : bits; }
};

struct SignalSettings {
    enum class Kind { Counter, Sine, Silence };
    Kind kind = Kind::Counter;
    double frequency = 1000.0;  // Sine, Hz
    double amplitude = 0.5;     // Sine, of full scale

    static SignalSettings counter() { return {}; }
    static SignalSettings sine(double frequency, double amplitude = 0.5) { return {Kind::Sine, frequency, amplitude}; }
    static SignalSettings silence() { return {Kind::Silence, 0, 0}; }
};

// The counter pattern: sample n of channel c is (n << 3 | c & 7), cut to the valid bits.
constexpr ULONG64 counterValue(ULONG64 n, ULONG channel, ULONG validBits) {
    const ULONG64 v = n << 3 | (channel & 7);
    return validBits >= 64 ? v : v & ((ULONG64{1} << validBits) - 1);
}

// Writes `frames` sample frames from sample index `first` (the unit's count) at `out`.
void generateSignal(const SignalSettings& spec, const SampleFormat& format, ULONG rate, ULONG64 first, ULONG frames,
                    UCHAR* out);

// Reads captured bytes back against the counter pattern: a frame whose channels
// disagree, or whose count is not the one after the previous frame's, is a break
// (a frame lost, repeated or out of order); the scan then follows the new count.
struct CounterScan {
    ULONG64 frames = 0;     // whole frames seen
    ULONG64 breaks = 0;     // discontinuities after the first frame
    ULONG64 corrupt = 0;    // frames whose channels do not carry one count
    bool started = false;
    ULONG64 next = 0;       // expected count of the next frame, modulo the pattern's period
    size_t partial = 0;     // bytes of an unfinished frame carried to the next call
    UCHAR carry[64] = {};

    void scan(const UCHAR* data, size_t bytes, const SampleFormat& format);
};

}  // namespace platform::usb
