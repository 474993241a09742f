// The output mixer's kernels: an ASIO session's playback samples added into a
// render transfer's, saturating at the sample type's range, or copied over
// them in a DSD session. Every kernel takes (destination, source, samples) and
// works on that many little-endian samples of its width; samples are
// independent, so a run of whole frames is one call.
//
// Saturation clamps the exact sum: above the largest value gives the largest
// (0x7FFF, 0x7FFFFF, 0x7FFFFFFF), below the smallest the smallest (0x8000,
// 0x800000, 0x80000000). Runs at up to DISPATCH_LEVEL, allocates nothing, and
// uses 128-bit SSE only (SSSE3 for packed 24-bit samples where the processor has
// it). Every level gives the same bytes as the scalar code.
#pragma once

#include "kernel/adapter/sample_layout.h"
#include "platform/km/types.h"

using MixKernel = VOID (*)(PUCHAR destination, const UCHAR* source, ULONG samples);

// The kernel for a render format of `bits` per sample at a kernel level (one
// above the processor's best runs as its best): a DSD session's copy of 32-bit
// words, or the PCM kernel of 16, 24 or 32 bits. None (null) for any other
// width, 8 bits among them, and for a DSD session whose words are not 32 bits.
MixKernel SelectMixKernel(ULONG bits, BOOLEAN dsd, SampleLayoutKernels level);
inline MixKernel SelectMixKernel(ULONG bits, BOOLEAN dsd) {
    return SelectMixKernel(bits, dsd, BestSampleLayoutKernels());
}
