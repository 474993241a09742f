/*
 * Converts between buffer sizes in frames and their stored indices, and looks rates up in the
 * label tables. The size functions all start from RateMultiplier, whose 0 ends them early.
 */
#include "user/devlib/rate_tables.h"

UA_PROFILE_NAMESPACE_BEGIN

namespace {

constexpr ULONG kFamily44100 = 44100;
constexpr ULONG kFamily48000 = 48000;
constexpr ULONG kFramesPerStep = 32;
constexpr ULONG kSmallestFrames = 64;
constexpr ULONG kLargestFrames = 4096;

ULONG effectiveRate(ULONG rate, bool isDsd) { return isDsd ? rate >> 5 : rate; }

}  // namespace

// DSD 2822400 Hz is seen as 88200 and gives 2; 192000 Hz gives 4; 50000 Hz gives 0.
ULONG RateMultiplier(ULONG rate, bool isDsd) {
    const ULONG r = effectiveRate(rate, isDsd);
    if (r < kFamily44100) return 1;
    if (r % kFamily44100 == 0) return r / kFamily44100;
    if (r % kFamily48000 == 0) return r / kFamily48000;
    return 0;
}

ULONG BufferSizeFromIndex(ULONG rate, bool isDsd, ULONG index) {
    // Index 126 gives 128 x 32 = 4096 frames.
    if (index > kMaxBufferSizeIndex) return 0;
    if (RateMultiplier(rate, isDsd) == 0) return 0;
    return (index + 2) * kFramesPerStep;
}

LONG BufferIndexFromSize(ULONG rate, bool isDsd, ULONG size) {
    const ULONG m = RateMultiplier(rate, isDsd);
    if (m == 0 || size % m != 0) return -1;
    const ULONG perMultiple = size / m;
    if (perMultiple % kFramesPerStep != 0 || perMultiple < kSmallestFrames || perMultiple > kLargestFrames) return -1;
    // Counts from the whole size: 256 frames at 96000 Hz pass as 128 per multiple and give (256 -
    // 64) / 32 = 6.
    return static_cast<LONG>((size - kSmallestFrames) / kFramesPerStep);
}

ULONG MinBufferIndex(ULONG rate, bool isDsd) {
    const ULONG m = RateMultiplier(rate, isDsd);
    if (m == 0) return 0;
    // At 192000 Hz m is 4 and the index 6, which means 256 frames.
    return 2 * m - 2;
}

BOOL IsTablePcmRate(LONG rate) {
    for (const RateNameEntry& entry : PcmRateTable) {
        if (entry.rate == rate) return 1;
    }
    return 0;
}

BOOL IsTableDsdRate(LONG rate) {
    for (const RateNameEntry& entry : DsdRateTable) {
        if (entry.rate == rate) return 1;
    }
    return 0;
}

UA_PROFILE_NAMESPACE_END
