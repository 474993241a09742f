// SampleRatePattern: the samples each 1 ms frame (full speed) or 125 us
// microframe (high speed) carries at the fifteen rates render packets are sized
// for. Row k of a pattern is ceil((k+1) * rate / f) - ceil(k * rate / f), so one
// cycle carries exactly count * rate / f samples and starts with the larger
// value; the full-speed row of 705600 Hz alternates from its first entry.
#pragma once

#include <array>
#include <cstdint>

#include "platform/km/types.h"

struct SampleRatePatternRow {
    ULONG rate;  // Hz
    ULONG fullSpeedCount;
    const ULONG* fullSpeed;  // samples per 1 ms frame
    ULONG highSpeedCount;
    const ULONG* highSpeed;  // samples per 125 us microframe
};

namespace sample_rate_pattern {

// The smallest n for which n * rate / f is whole.
constexpr ULONG cycleLength(ULONG rate, ULONG f) {
    ULONG n = 1;
    while ((static_cast<uint64_t>(n) * rate) % f != 0) ++n;
    return n;
}

constexpr ULONG ceilDiv(uint64_t a, uint64_t b) { return static_cast<ULONG>((a + b - 1) / b); }

template <ULONG Rate, ULONG F>
constexpr auto makePattern() {
    std::array<ULONG, cycleLength(Rate, F)> entries{};
    for (ULONG k = 0; k < entries.size(); ++k) {
        entries[k] = ceilDiv(static_cast<uint64_t>(k + 1) * Rate, F) - ceilDiv(static_cast<uint64_t>(k) * Rate, F);
    }
    return entries;
}

template <ULONG Rate>
inline constexpr auto kFull = makePattern<Rate, 1000>();
template <ULONG Rate>
inline constexpr auto kHigh = makePattern<Rate, 8000>();
// The one row that departs from the rule: it alternates 706, 705 from the start.
inline constexpr std::array<ULONG, 5> kFull705600 = {706, 705, 706, 705, 706};

template <ULONG Rate>
constexpr SampleRatePatternRow row() {
    return {Rate, static_cast<ULONG>(kFull<Rate>.size()), kFull<Rate>.data(), static_cast<ULONG>(kHigh<Rate>.size()),
            kHigh<Rate>.data()};
}

template <size_t N>
constexpr ULONG sum(const std::array<ULONG, N>& a) {
    ULONG s = 0;
    for (ULONG v : a) s += v;
    return s;
}

}  // namespace sample_rate_pattern

inline constexpr std::array<SampleRatePatternRow, 15> SampleRatePattern = {{
    sample_rate_pattern::row<768000>(),
    {705600, 5, sample_rate_pattern::kFull705600.data(), 5, sample_rate_pattern::kHigh<705600>.data()},
    sample_rate_pattern::row<384000>(),
    sample_rate_pattern::row<352800>(),
    sample_rate_pattern::row<192000>(),
    sample_rate_pattern::row<176400>(),
    sample_rate_pattern::row<96000>(),
    sample_rate_pattern::row<88200>(),
    sample_rate_pattern::row<48000>(),
    sample_rate_pattern::row<44100>(),
    sample_rate_pattern::row<32000>(),
    sample_rate_pattern::row<22050>(),
    sample_rate_pattern::row<16000>(),
    sample_rate_pattern::row<11025>(),
    sample_rate_pattern::row<8000>(),
}};

// The row lengths of the table as published, and its own examples.
namespace sample_rate_pattern {
static_assert(kFull<705600>.size() == 5 && kHigh<705600>.size() == 5);
static_assert(kFull<352800>.size() == 5 && kHigh<352800>.size() == 10);
static_assert(kFull<176400>.size() == 5 && kHigh<176400>.size() == 20);
static_assert(kFull<88200>.size() == 5 && kHigh<88200>.size() == 40);
static_assert(kFull<44100>.size() == 10 && kHigh<44100>.size() == 80);
static_assert(kFull<22050>.size() == 20 && kHigh<22050>.size() == 160);
static_assert(kFull<11025>.size() == 40 && kHigh<11025>.size() == 320);
static_assert(kFull<768000>.size() == 1 && kFull<384000>.size() == 1 && kFull<192000>.size() == 1 &&
              kFull<96000>.size() == 1 && kFull<48000>.size() == 1 && kFull<32000>.size() == 1 &&
              kFull<16000>.size() == 1 && kFull<8000>.size() == 1);
static_assert(kFull<48000>[0] == 48 && kHigh<48000>[0] == 6);
static_assert(kFull<44100>[0] == 45 && kFull<44100>[1] == 44 && kFull<44100>[9] == 44 && sum(kFull<44100>) == 441);
static_assert(kHigh<44100>[0] == 6 && kHigh<44100>[1] == 6 && kHigh<44100>[2] == 5 && kHigh<44100>[3] == 6 &&
              kHigh<44100>[4] == 5 && sum(kHigh<44100>) == 441);
static_assert(sum(kFull705600) == sum(kFull<705600>) && kFull<705600>[1] == 706);
static_assert(SampleRatePattern[1].fullSpeed[1] == 705 && SampleRatePattern[14].rate == 8000);
}  // namespace sample_rate_pattern

// The row of `rate`, or null when render packets cannot be sized for it.
constexpr const SampleRatePatternRow* FindSampleRatePattern(ULONG rate) {
    for (const SampleRatePatternRow& r : SampleRatePattern) {
        if (r.rate == rate) return &r;
    }
    return nullptr;
}
