/*
 * Mixes one run of samples into another in place: each kernel reads destination and source, adds
 * them with saturation and writes the result over the destination, except the DSD copy, which
 * ignores what was there. SelectMixKernel picks the kernel from sample width and processor level,
 * and the caller then runs it through the returned pointer. The vector kernels work in blocks and
 * hand the leftover samples to the scalar kernel of the same width, so any sample count works,
 * zero included. No state is kept between calls.
 */
#include "kernel/adapter/mix_kernels.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include <emmintrin.h>
#include <tmmintrin.h>

#if defined(_MSC_VER)
#define UA_MIX_TARGET_SSSE3
#else
// The attribute enables SSSE3 for the one function that carries it, so the rest of the file still
// runs on a processor without it.
#define UA_MIX_TARGET_SSSE3 __attribute__((target("ssse3")))
#endif

namespace {

// The kernels move samples between memory and native integers without swapping bytes, which is
// right only on a little-endian machine.
static_assert(std::endian::native == std::endian::little);

// ---- Scalar: the reference every vector kernel is held to -----------------------

int32_t Load24(const UCHAR* p) {
    // Sign-extended from the top byte.
    const uint32_t raw = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                         static_cast<uint32_t>(p[2]) << 16;
    // Moves bit 23 up to the sign bit, then shifts back arithmetically: bytes FF FF FF become
    // 0xFFFFFF00, then -1.
    return static_cast<int32_t>(raw << 8) >> 8;
}

// The sum arrives in 64 bits, so even two 32-bit extremes add without overflow before the limits
// apply.
template <typename T>
T Clamp(int64_t sum, int64_t low, int64_t high) {
    return static_cast<T>(sum < low ? low : sum > high ? high : sum);
}

VOID ScalarAdd16(PUCHAR d, const UCHAR* s, ULONG samples) {
    for (ULONG i = 0; i < samples; ++i, d += 2, s += 2) {
        // Copied through memcpy because the buffers need not be aligned. 30000 + 10000 gives
        // 40000, stored as 32767.
        int16_t a, b;
        std::memcpy(&a, d, 2);
        std::memcpy(&b, s, 2);
        const int16_t r = Clamp<int16_t>(int64_t{a} + b, INT16_MIN, INT16_MAX);
        std::memcpy(d, &r, 2);
    }
}

VOID ScalarAdd24(PUCHAR d, const UCHAR* s, ULONG samples) {
    for (ULONG i = 0; i < samples; ++i, d += 3, s += 3) {
        const int32_t r = Clamp<int32_t>(int64_t{Load24(d)} + Load24(s), -0x800000, 0x7FFFFF);
        d[0] = static_cast<UCHAR>(r);
        d[1] = static_cast<UCHAR>(r >> 8);
        d[2] = static_cast<UCHAR>(r >> 16);
    }
}

VOID ScalarAdd32(PUCHAR d, const UCHAR* s, ULONG samples) {
    for (ULONG i = 0; i < samples; ++i, d += 4, s += 4) {
        int32_t a, b;
        std::memcpy(&a, d, 4);
        std::memcpy(&b, s, 4);
        const int32_t r = Clamp<int32_t>(int64_t{a} + b, INT32_MIN, INT32_MAX);
        std::memcpy(d, &r, 4);
    }
}

VOID Copy32(PUCHAR d, const UCHAR* s, ULONG samples) { std::memcpy(d, s, static_cast<size_t>(samples) * 4); }

// ---- SSE2 -----------------------------------------------------------------------

// a + b per signed 32-bit lane, clamped: an overflow (both operands of one sign,
// the wrapped sum of the other) takes the limit of the operands' sign.
inline __m128i AddSat32(__m128i a, __m128i b) {
    // The wrapped sum is wrong only if a and b share a sign that the sum lacks; the shift spreads
    // that sign bit into a full-lane mask. For 0x7FFFFFFF + 1 the sum is 0x80000000, the mask is
    // all ones and the lane takes the limit.
    const __m128i sum = _mm_add_epi32(a, b);
    const __m128i overflow = _mm_srai_epi32(_mm_andnot_si128(_mm_xor_si128(a, b), _mm_xor_si128(a, sum)), 31);
    // 0x7FFFFFFF for a non-negative a, 0x80000000 for a negative one.
    const __m128i limit = _mm_xor_si128(_mm_srai_epi32(a, 31), _mm_set1_epi32(0x7FFFFFFF));
    return _mm_or_si128(_mm_and_si128(overflow, limit), _mm_andnot_si128(overflow, sum));
}

VOID Sse2Add16(PUCHAR d, const UCHAR* s, ULONG samples) {
    size_t i = 0;
    const size_t n = samples;
    // With 27 samples this loop takes 16, the next one 8, and the scalar kernel the last 3.
    for (; i + 16 <= n; i += 16) {
        auto* dp = reinterpret_cast<__m128i*>(d + i * 2);
        auto* sp = reinterpret_cast<const __m128i*>(s + i * 2);
        const __m128i r0 = _mm_adds_epi16(_mm_loadu_si128(dp), _mm_loadu_si128(sp));
        const __m128i r1 = _mm_adds_epi16(_mm_loadu_si128(dp + 1), _mm_loadu_si128(sp + 1));
        _mm_storeu_si128(dp, r0);
        _mm_storeu_si128(dp + 1, r1);
    }
    for (; i + 8 <= n; i += 8) {
        auto* dp = reinterpret_cast<__m128i*>(d + i * 2);
        _mm_storeu_si128(dp, _mm_adds_epi16(_mm_loadu_si128(dp), _mm_loadu_si128(
                                                                      reinterpret_cast<const __m128i*>(s + i * 2))));
    }
    ScalarAdd16(d + i * 2, s + i * 2, static_cast<ULONG>(n - i));
}

VOID Sse2Add32(PUCHAR d, const UCHAR* s, ULONG samples) {
    size_t i = 0;
    const size_t n = samples;
    for (; i + 8 <= n; i += 8) {
        auto* dp = reinterpret_cast<__m128i*>(d + i * 4);
        auto* sp = reinterpret_cast<const __m128i*>(s + i * 4);
        const __m128i r0 = AddSat32(_mm_loadu_si128(dp), _mm_loadu_si128(sp));
        const __m128i r1 = AddSat32(_mm_loadu_si128(dp + 1), _mm_loadu_si128(sp + 1));
        _mm_storeu_si128(dp, r0);
        _mm_storeu_si128(dp + 1, r1);
    }
    for (; i + 4 <= n; i += 4) {
        auto* dp = reinterpret_cast<__m128i*>(d + i * 4);
        _mm_storeu_si128(dp, AddSat32(_mm_loadu_si128(dp), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i * 4))));
    }
    ScalarAdd32(d + i * 4, s + i * 4, static_cast<ULONG>(n - i));
}

// ---- SSSE3: packed 24-bit samples, widened to the top of 32-bit lanes -----------

// Sixteen samples (48 bytes) a round: three loads of each side spread over four
// lanes of four samples, each sample's three bytes at the top of its lane so
// that the 32-bit clamp is the 24-bit one, and packed back into three stores.
UA_MIX_TARGET_SSSE3 VOID Ssse3Add24(PUCHAR d, const UCHAR* s, ULONG samples) {
    // An index of -1 writes a zero byte, so each lane holds its sample times 256.
    const __m128i widen = _mm_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
    // Drops each lane's low byte, which is zero except after a positive clamp: 0x7FFFFFFF still
    // narrows to 0x7FFFFF. The top four bytes become zero, which the OR steps below need.
    const __m128i narrow = _mm_setr_epi8(1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, -1, -1, -1, -1);
    size_t i = 0;
    const size_t n = samples;
    for (; i + 16 <= n; i += 16) {
        PUCHAR dp = d + i * 3;
        const UCHAR* sp = s + i * 3;
        const __m128i d0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dp));
        const __m128i d1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dp + 16));
        const __m128i d2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dp + 32));
        const __m128i s0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sp));
        const __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sp + 16));
        const __m128i s2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sp + 32));
        // Samples 0-3 at bytes 0-11 of x0; 4-7 at 12-23; 8-11 at 24-35; 12-15 at 36-47.
        const __m128i r0 = AddSat32(_mm_shuffle_epi8(d0, widen), _mm_shuffle_epi8(s0, widen));
        // Samples 4-7 straddle two loads; joining them and shifting by 12 brings bytes 12-27 down,
        // of which the shuffle uses the first 12.
        const __m128i r1 = AddSat32(_mm_shuffle_epi8(_mm_alignr_epi8(d1, d0, 12), widen),
                                    _mm_shuffle_epi8(_mm_alignr_epi8(s1, s0, 12), widen));
        const __m128i r2 = AddSat32(_mm_shuffle_epi8(_mm_alignr_epi8(d2, d1, 8), widen),
                                    _mm_shuffle_epi8(_mm_alignr_epi8(s2, s1, 8), widen));
        const __m128i r3 = AddSat32(_mm_shuffle_epi8(_mm_srli_si128(d2, 4), widen),
                                    _mm_shuffle_epi8(_mm_srli_si128(s2, 4), widen));
        // Back to 12 bytes each, packed into three vectors of 16.
        const __m128i p0 = _mm_shuffle_epi8(r0, narrow);
        const __m128i p1 = _mm_shuffle_epi8(r1, narrow);
        const __m128i p2 = _mm_shuffle_epi8(r2, narrow);
        const __m128i p3 = _mm_shuffle_epi8(r3, narrow);
        // Each output fills its 16 bytes from neighbouring groups: 12 + 4, then 8 + 8, then 4 +
        // 12.
        const __m128i o0 = _mm_or_si128(p0, _mm_slli_si128(p1, 12));
        const __m128i o1 = _mm_or_si128(_mm_srli_si128(p1, 4), _mm_slli_si128(p2, 8));
        const __m128i o2 = _mm_or_si128(_mm_srli_si128(p2, 8), _mm_slli_si128(p3, 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dp), o0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dp + 16), o1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dp + 32), o2);
    }
    ScalarAdd24(d + i * 3, s + i * 3, static_cast<ULONG>(n - i));
}

}  // namespace

MixKernel SelectMixKernel(ULONG bits, BOOLEAN dsd, SampleLayoutKernels level) {
    const SampleLayoutKernels best = BestSampleLayoutKernels();
    // An out-of-range level falls back to the best one, so a kernel the processor can't run is
    // never chosen.
    if (static_cast<int>(level) < 0 || level > best) level = best;
    // A DSD session moves 32-bit words; a narrower container would have each
    // frame's copy run past it.
    if (dsd) return bits == 32 ? Copy32 : nullptr;
    const bool vector = level != SampleLayoutKernels::Scalar;
    switch (bits) {
        case 16: return vector ? Sse2Add16 : ScalarAdd16;
        // Anything below Ssse3 takes the scalar kernel here, since the byte shuffle and the
        // two-register align are SSSE3 instructions.
        case 24: return level == SampleLayoutKernels::Ssse3 ? Ssse3Add24 : ScalarAdd24;
        case 32: return vector ? Sse2Add32 : ScalarAdd32;
        // Callers must test for null before calling through the result.
        default: return nullptr;
    }
}
