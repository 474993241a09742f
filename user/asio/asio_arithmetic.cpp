/*
 * Works out the figures an ASIO host is told about a stream, each from its arguments alone, with
 * no state kept between calls. Sizes and margins are counted in private-interface frames;
 * LatencyBase turns them into host samples. ComputeLatencies uses the row FindLatencyRow picks
 * from a profile, or a fixed formula when there is no profile. StreamFormatAt gives the width that
 * SampleTypeForFormat then maps to a sample type, and a pair it cannot map ends as kNoSampleType.
 */
#include "user/asio/asio_arithmetic.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "user/devlib/rate_tables.h"
#include "user/devlib/wide_text.h"

UA_PROFILE_NAMESPACE_BEGIN

namespace asio_math {

LONG SampleTypeForFormat(LONG formatType, ULONG bitsPerSample) {
    if (formatType == kASIOPCMFormat) {
        switch (bitsPerSample) {
            case 16: return ASIOSTInt16LSB;
            case 24: return ASIOSTInt24LSB;
            case 32: return ASIOSTInt32LSB;
            default: return kNoSampleType;
        }
    }
    if (formatType == kASIODSDFormat && bitsPerSample == 32) return ASIOSTDSDInt8MSB1;
    return kNoSampleType;
}

bool IsDsdSampleType(LONG sampleType) { return asioIsDsdSampleType(sampleType); }

// DSD silence is not all zero bits: 0x96 is 10010110, as many ones as zeros, so the one-bit stream
// averages to its middle level.
UCHAR SilenceByte(bool dsd) { return dsd ? 0x96 : 0x00; }

ULONG BufferSamplesForIndex(ULONG rate, bool dsd, ULONG index) { return BufferSizeFromIndex(rate, dsd, index); }

// Only the low end is corrected; an index above the largest passes through and gets the answer
// BufferSizeFromIndex has for it.
ULONG EffectiveBufferSamples(ULONG rate, bool dsd, ULONG index) {
    const ULONG smallest = MinBufferIndex(rate, dsd);
    return BufferSizeFromIndex(rate, dsd, index < smallest ? smallest : index);
}

ULONG MinBufferSamples(ULONG rate, bool dsd) {
    if (RateMultiplier(rate, dsd) == 0) return 0;
    return BufferSizeFromIndex(rate, dsd, MinBufferIndex(rate, dsd));
}

ULONG MaxBufferSamples(ULONG rate, bool dsd) { return BufferSizeFromIndex(rate, dsd, kMaxBufferSizeIndex); }

// The early returns keep both subtractions from wrapping and the divisor above zero. With limits
// 64 and 4096, 256 frames give 192 * 100 / 4032, which is 4.
ULONG MarginPercent(ULONG frames, ULONG minFrames, ULONG maxFrames) {
    if (maxFrames <= minFrames) return 0;
    if (frames <= minFrames) return 0;
    if (frames >= maxFrames) return 100;
    return static_cast<ULONG>(static_cast<uint64_t>(frames - minFrames) * 100 / (maxFrames - minFrames));
}

ULONG LatencyBase(ULONG frames, LONG sampleType) {
    // A DSD frame is 32 host samples; the host counts its buffer in those.
    return IsDsdSampleType(sampleType) ? frames * kDsdSamplesPerFrame : frames;
}

// ---- Latencies ----------------------------------------------------------------

const LatencyRow* FindLatencyRow(const DeviceProfile& profile, ULONG rate) {
    for (ULONG i = 0; i < profile.latencyRowCount; ++i) {
        if (static_cast<ULONG>(profile.latencyRows[i].rate) == rate) return &profile.latencyRows[i];
    }
    return nullptr;
}

// True in just the case where ComputeLatencies reads captureTransferMs, so the two conditions must
// change together.
bool LatencyNeedsCaptureMs(const LatencyQuery& query) {
    return query.profile != nullptr && query.hasInputs && FindLatencyRow(*query.profile, query.sampleRate) != nullptr;
}

namespace {

// C++ division cuts toward zero, while this rounds down: -7 / 2 gives -3 with a remainder, the
// signs differ, and the result becomes -4.
int64_t floorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

LONG clampToLong(int64_t v) {
    if (v < 0) return 0;
    if (v > INT32_MAX) return INT32_MAX;
    return static_cast<LONG>(v);
}

// 6.132 ms worth of samples plus one buffer: 48000 Hz with 256 PCM frames gives 294.336 + 256, cut
// to 550.
LONG outputWithoutProfile(const LatencyQuery& query) {
    const double value = query.sampleRate / 1000.0 * 6.132 + LatencyBase(query.frames, query.sampleType);
    return clampToLong(static_cast<int64_t>(value));
}

}  // namespace

Latencies ComputeLatencies(const LatencyQuery& query) {
    Latencies result{ASE_OK, 0, 0};
    if (!query.hasInputs && !query.hasOutputs) return {ASE_NotPresent, 0, 0};
    const LONG base = clampToLong(LatencyBase(query.frames, query.sampleType));
    if (query.profile == nullptr) {
        result.input = query.hasInputs ? base : 0;
        result.output = query.hasOutputs ? outputWithoutProfile(query) : 0;
        return result;
    }
    const LatencyRow* row = FindLatencyRow(*query.profile, query.sampleRate);
    // A profile that lacks the rate is an error even for outputs alone; the formula for units
    // without a profile is not a fallback here.
    if (row == nullptr) return {ASE_NotPresent, 0, 0};
    if (!query.hasInputs) {
        result.output = outputWithoutProfile(query);
        return result;
    }
    // The capture transfer period in samples, one buffer and the row's extra. The sum stays 64-bit
    // and unclamped because the output figure is derived from it below.
    const int64_t input = static_cast<int64_t>(query.sampleRate) * query.captureTransferMs / 1000 +
                          static_cast<int64_t>(query.frames) + row->inputExtra;
    result.input = clampToLong(input);
    if (query.hasOutputs) {
        // The round trip lies on the line through the row's two points. If 128 frames take 600 and
        // 256 take 850, 160 frames give 600 + floor(62.5) = 662. Sizes outside the two points
        // extend the same line, and rounding down keeps its steps even on both sides.
        const int64_t span = static_cast<int64_t>(row->bufferSize1) - row->bufferSize0;
        int64_t roundTrip = row->roundTrip0;
        // Two points of equal size have no slope, and dividing by the span would fail; roundTrip0
        // then stands alone.
        if (span != 0) {
            roundTrip += floorDiv((static_cast<int64_t>(query.frames) - row->bufferSize0) *
                                      (static_cast<int64_t>(row->roundTrip1) - row->roundTrip0),
                                  span);
        }
        // Input and output add up to the round trip, unless the input already exceeds it and the
        // output is clamped to 0.
        result.output = clampToLong(roundTrip - input);
    }
    return result;
}

// ---- Channel names ------------------------------------------------------------

const DeviceProfile* FindDeviceProfile(const DeviceProfile* table, ULONG count, const WCHAR* instanceId) {
    if (table == nullptr || instanceId == nullptr) return nullptr;
    for (ULONG i = 0; i < count; ++i) {
        // The first match wins, so an id contained in another entry's id must come after that
        // entry in the table.
        if (WideFind(instanceId, table[i].hardwareId) >= 0) return &table[i];
    }
    return nullptr;
}

namespace {

// ASCII stays, anything else becomes '?': one byte per character, so a cut
// never splits one.
void toNarrow(const WCHAR* text, char* out, size_t maxChars) {
    // Needs room for maxChars characters and the null; a null text gives an empty string.
    size_t n = 0;
    if (text != nullptr) {
        for (; n < maxChars && text[n] != 0; ++n) out[n] = text[n] < 0x80 ? static_cast<char>(text[n]) : '?';
    }
    out[n] = 0;
}

bool isPrefixCharacter(char c) { return (c >= '0' && c <= '9') || c == '-' || c == ' '; }

}  // namespace

void MakeChannelName(const DeviceProfile* profile, const WCHAR* description, bool isInput, ULONG channel,
                     char (&name)[kChannelNameBytes]) {
    constexpr size_t kMaxChars = kChannelNameBytes - 1;
    if (profile != nullptr) {
        const ULONG count = isInput ? profile->inputNameCount : profile->outputNameCount;
        const WCHAR* const* names = isInput ? profile->inputNames : profile->outputNames;
        // A channel past the profile's list is no error: it gets a built name like a unit without
        // a profile.
        if (channel < count) {
            toNarrow(names[channel], name, kMaxChars);
            return;
        }
    }
    char text[kChannelNameBytes];
    toNarrow(description, text, kMaxChars);
    const char* base = text;
    // Skips a leading number such as the "2- " in "2- USB Audio CODEC".
    size_t i = 0;
    while (text[i] != 0 && isPrefixCharacter(text[i])) ++i;
    if (text[i] != 0) base = text + i;  // a text of prefix characters only stays whole
    char cut[kChannelNameBytes];
    // Longer texts become 21 characters and three dots, 24 in all. With " Out 01" that makes 31,
    // exactly what fits before the null.
    if (std::strlen(base) >= 25) {
        std::snprintf(cut, sizeof(cut), "%.21s...", base);
    } else {
        std::snprintf(cut, sizeof(cut), "%s", base);
    }
    // Formatted in full, then cut: a channel number of three or more digits
    // must not run past the host's 32 bytes.
    char full[kChannelNameBytes + 16];
    std::snprintf(full, sizeof(full), "%s %s %02u", cut, isInput ? "In" : "Out", static_cast<unsigned>(channel) + 1u);
    const size_t length = strnlen(full, kMaxChars);
    std::memcpy(name, full, length);
    name[length] = 0;
}

// ---- Stream format ------------------------------------------------------------

StreamFormat StreamFormatAt(const std::vector<RateEntry>& entries, ULONG rate, bool dsd, USHORT previousBits) {
    // Entries hold the unit's frame rate, so a DSD rate of 2822400 is looked up as 88200.
    const ULONG unitRate = dsd ? rate / kDsdSamplesPerFrame : rate;
    for (const RateEntry& entry : entries) {
        if (entry.sampleRate != unitRate) continue;
        // previousBits survives only when the entry has channels in neither direction.
        StreamFormat format{static_cast<USHORT>(entry.captureChannels), static_cast<USHORT>(entry.playbackChannels),
                            previousBits, true};
        const bool in = entry.captureChannels != 0;
        const bool out = entry.playbackChannels != 0;
        if (in && out) {
            format.bitsPerSample = entry.captureBits == entry.playbackBits ? static_cast<USHORT>(entry.captureBits) : 0;
        } else if (out) {
            format.bitsPerSample = static_cast<USHORT>(entry.playbackBits);
        } else if (in) {
            format.bitsPerSample = static_cast<USHORT>(entry.captureBits);
        }
        return format;
    }
    // Without an entry the width is 32, not previousBits, and found tells the caller that the zero
    // channel counts are no real format.
    return {0, 0, 32, false};
}

// ---- Positions and time -------------------------------------------------------

namespace {
constexpr double kTwoTo32 = 4294967296.0;
}

HiLo SplitSamplePosition(double samples) {
    // Written as a negation so that NaN, for which every comparison is false, also gives zero.
    if (!(samples >= 0)) return {0, 0};
    if (samples >= kTwoTo32) {
        // The trip through an integer drops the fraction, leaving whole multiples of 2^32:
        // 4294967301 splits into hi 1 and lo 5.
        const double hi = static_cast<double>(static_cast<uint64_t>(samples / kTwoTo32));
        return {static_cast<ULONG>(hi), static_cast<ULONG>(samples - hi * kTwoTo32)};
    }
    return {0, static_cast<ULONG>(samples)};
}

HiLo TimeStampFromMilliseconds(ULONG milliseconds) {
    // Widened before multiplying, as 32 bits hold little more than 4 seconds of nanoseconds: 5000
    // ms becomes hi 1, lo 705032704.
    const uint64_t ns = static_cast<uint64_t>(milliseconds) * 1000000u;
    return {static_cast<ULONG>(ns >> 32), static_cast<ULONG>(ns & 0xFFFFFFFFu)};
}

ULONG TimeCodeLow(ULONG sampleRate, ULONG positionLow) {
    return static_cast<ULONG>((static_cast<uint64_t>(sampleRate) * 600u + positionLow) & 0xFFFFFFFFu);
}

}  // namespace asio_math

UA_PROFILE_NAMESPACE_END
