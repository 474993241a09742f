#include "kernel/adapter/sample_layout.h"

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <emmintrin.h>
#include <tmmintrin.h>

#include "shared/processor_features.h"

#include "kernel/usbaudio/safe_copy.h"
#include "platform/km/ex.h"

// SSSE3 code is compiled for that set alone and reached only after CPUID says
// the processor has it; x64 guarantees SSE2.
#if defined(_MSC_VER)
#define UA_TARGET_SSSE3
#define UA_ALWAYS_INLINE __forceinline
#define UA_UNROLL(n)
#else
#define UA_TARGET_SSSE3 __attribute__((target("ssse3")))
#define UA_ALWAYS_INLINE inline __attribute__((always_inline))
#define UA_PRAGMA(x) _Pragma(#x)
#define UA_UNROLL(n) UA_PRAGMA(GCC unroll n)
#endif

namespace {

// Samples travel little-endian, as they are in memory on every processor the
// driver runs on.
static_assert(std::endian::native == std::endian::little);

// A sample is handled as a 32-bit value with its most significant byte at the
// top: loading a narrower sample leaves zero low-order bytes (the padding of a
// wider destination), storing a narrower one drops them.
template <unsigned Bytes>
inline uint32_t LoadTop(const UCHAR* p) {
    if constexpr (Bytes == 1) {
        return static_cast<uint32_t>(p[0]) << 24;
    } else if constexpr (Bytes == 2) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return static_cast<uint32_t>(v) << 16;
    } else if constexpr (Bytes == 3) {
        uint16_t low;
        std::memcpy(&low, p, 2);
        return (static_cast<uint32_t>(low) << 8) | (static_cast<uint32_t>(p[2]) << 24);
    } else {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
}

template <unsigned Bytes>
inline void StoreTop(UCHAR* p, uint32_t v) {
    if constexpr (Bytes == 1) {
        p[0] = static_cast<UCHAR>(v >> 24);
    } else if constexpr (Bytes == 2) {
        const auto high = static_cast<uint16_t>(v >> 16);
        std::memcpy(p, &high, 2);
    } else if constexpr (Bytes == 3) {
        const auto low = static_cast<uint16_t>(v >> 8);
        std::memcpy(p, &low, 2);
        p[2] = static_cast<UCHAR>(v >> 24);
    } else {
        std::memcpy(p, &v, 4);
    }
}

// 8-bit samples are unsigned, all wider ones signed: crossing between them
// flips the sign bit, which is bit 7 of the one byte an 8-bit side has.
template <unsigned S, unsigned D>
constexpr uint32_t kSignFlip = ((S == 1) != (D == 1)) ? 0x80000000u : 0u;

// Four samples at a time through whole 32- and 64-bit words: alone, a 3-byte
// sample takes two narrow accesses and a merge; four of them fill three words.
template <unsigned Bytes>
inline void LoadTop4(const UCHAR* p, uint32_t t[4]) {
    if constexpr (Bytes == 1) {
        uint32_t w;
        std::memcpy(&w, p, 4);
        t[0] = w << 24;
        t[1] = (w >> 8) << 24;
        t[2] = (w >> 16) << 24;
        t[3] = w & 0xFF000000u;
    } else if constexpr (Bytes == 2) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        t[0] = static_cast<uint32_t>(w) << 16;
        t[1] = static_cast<uint32_t>(w) & 0xFFFF0000u;
        t[2] = static_cast<uint32_t>(w >> 32) << 16;
        t[3] = static_cast<uint32_t>(w >> 32) & 0xFFFF0000u;
    } else if constexpr (Bytes == 3) {
        uint64_t a;
        uint32_t b;
        std::memcpy(&a, p, 8);
        std::memcpy(&b, p + 8, 4);
        t[0] = static_cast<uint32_t>(a) << 8;
        t[1] = static_cast<uint32_t>(a >> 24) << 8;
        t[2] = static_cast<uint32_t>((a >> 48) | (static_cast<uint64_t>(b) << 16)) << 8;
        t[3] = b & 0xFFFFFF00u;
    } else {
        std::memcpy(t, p, 16);
    }
}

template <unsigned Bytes>
inline void StoreTop4(UCHAR* p, const uint32_t t[4]) {
    if constexpr (Bytes == 1) {
        const uint32_t w = (t[0] >> 24) | ((t[1] >> 16) & 0xFF00u) | ((t[2] >> 8) & 0xFF0000u) | (t[3] & 0xFF000000u);
        std::memcpy(p, &w, 4);
    } else if constexpr (Bytes == 2) {
        const uint64_t w = static_cast<uint64_t>((t[0] >> 16) | (t[1] & 0xFFFF0000u)) |
                           (static_cast<uint64_t>((t[2] >> 16) | (t[3] & 0xFFFF0000u)) << 32);
        std::memcpy(p, &w, 8);
    } else if constexpr (Bytes == 3) {
        const uint64_t a = static_cast<uint64_t>(t[0] >> 8) | (static_cast<uint64_t>(t[1] >> 8) << 24) |
                           (static_cast<uint64_t>(t[2] >> 8) << 48);
        const uint32_t b = (t[2] >> 24) | (t[3] & 0xFFFFFF00u);
        std::memcpy(p, &a, 8);
        std::memcpy(p + 8, &b, 4);
    } else {
        std::memcpy(p, t, 16);
    }
}

// Silence of every width is one byte repeated.
template <unsigned D>
constexpr UCHAR kSilenceByte = D == 1 ? 0x80 : 0x00;

template <unsigned S, unsigned D>
void ConvertFrames(UCHAR* __restrict d, const UCHAR* __restrict s, size_t frames, size_t dstChannels,
                   size_t srcChannels) {
    constexpr uint32_t flip = kSignFlip<S, D>;
    if (dstChannels == srcChannels) {
        // Frames are then just a run of samples.
        const size_t samples = frames * srcChannels;
        size_t i = 0;
        for (; i + 4 <= samples; i += 4) {
            uint32_t t[4];
            LoadTop4<S>(s + i * S, t);
            t[0] ^= flip;
            t[1] ^= flip;
            t[2] ^= flip;
            t[3] ^= flip;
            StoreTop4<D>(d + i * D, t);
        }
        for (; i < samples; ++i) StoreTop<D>(d + i * D, LoadTop<S>(s + i * S) ^ flip);
        return;
    }
    const size_t kept = dstChannels < srcChannels ? dstChannels : srcChannels;
    const size_t srcFrame = srcChannels * S;
    const size_t dstFrame = dstChannels * D;
    // Added channels: silence everywhere first, one fast fill, then only the kept
    // channels frame by frame.
    if (dstChannels > srcChannels) RtlFillMemory(d, frames * dstFrame, kSilenceByte<D>);
    for (size_t f = 0; f < frames; ++f, s += srcFrame, d += dstFrame) {
        for (size_t c = 0; c < kept; ++c) StoreTop<D>(d + c * D, LoadTop<S>(s + c * S) ^ flip);
    }
}

// ---- SSE2: runs of samples between 8-, 16- and 32-bit widths, by unpacking
// with zero (widening) or shifting the top bytes down and packing (narrowing).

template <unsigned S, unsigned D>
constexpr bool kSse2Run = S != 3 && D != 3 && S != D;

inline __m128i Load16(const UCHAR* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store16(UCHAR* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Converts whole groups of samples; returns how many it converted.
template <unsigned S, unsigned D>
size_t RunSse2(UCHAR* __restrict d, const UCHAR* __restrict s, size_t samples) {
    const __m128i zero = _mm_setzero_si128();
    size_t i = 0;
    if constexpr (S == 1 && D == 2) {
        const __m128i flip = _mm_set1_epi16(static_cast<int16_t>(0x8000));
        for (; i + 16 <= samples; i += 16) {
            const __m128i x = Load16(s + i);
            Store16(d + 2 * i, _mm_xor_si128(_mm_unpacklo_epi8(zero, x), flip));
            Store16(d + 2 * i + 16, _mm_xor_si128(_mm_unpackhi_epi8(zero, x), flip));
        }
    } else if constexpr (S == 2 && D == 1) {
        const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
        for (; i + 16 <= samples; i += 16) {
            const __m128i a = _mm_srli_epi16(Load16(s + 2 * i), 8);
            const __m128i b = _mm_srli_epi16(Load16(s + 2 * i + 16), 8);
            Store16(d + i, _mm_xor_si128(_mm_packus_epi16(a, b), flip));
        }
    } else if constexpr (S == 2 && D == 4) {
        for (; i + 8 <= samples; i += 8) {
            const __m128i x = Load16(s + 2 * i);
            Store16(d + 4 * i, _mm_unpacklo_epi16(zero, x));
            Store16(d + 4 * i + 16, _mm_unpackhi_epi16(zero, x));
        }
    } else if constexpr (S == 4 && D == 2) {
        // The arithmetic shift leaves values that pack without saturating.
        for (; i + 8 <= samples; i += 8) {
            const __m128i a = _mm_srai_epi32(Load16(s + 4 * i), 16);
            const __m128i b = _mm_srai_epi32(Load16(s + 4 * i + 16), 16);
            Store16(d + 2 * i, _mm_packs_epi32(a, b));
        }
    } else if constexpr (S == 1 && D == 4) {
        const __m128i flip = _mm_set1_epi32(static_cast<int>(0x80000000u));
        for (; i + 16 <= samples; i += 16) {
            const __m128i x = Load16(s + i);
            const __m128i lo = _mm_unpacklo_epi8(zero, x);
            const __m128i hi = _mm_unpackhi_epi8(zero, x);
            Store16(d + 4 * i, _mm_xor_si128(_mm_unpacklo_epi16(zero, lo), flip));
            Store16(d + 4 * i + 16, _mm_xor_si128(_mm_unpackhi_epi16(zero, lo), flip));
            Store16(d + 4 * i + 32, _mm_xor_si128(_mm_unpacklo_epi16(zero, hi), flip));
            Store16(d + 4 * i + 48, _mm_xor_si128(_mm_unpackhi_epi16(zero, hi), flip));
        }
    } else if constexpr (S == 4 && D == 1) {
        const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
        for (; i + 16 <= samples; i += 16) {
            const __m128i a = _mm_srai_epi32(Load16(s + 4 * i), 24);
            const __m128i b = _mm_srai_epi32(Load16(s + 4 * i + 16), 24);
            const __m128i c = _mm_srai_epi32(Load16(s + 4 * i + 32), 24);
            const __m128i e = _mm_srai_epi32(Load16(s + 4 * i + 48), 24);
            Store16(d + i, _mm_xor_si128(_mm_packs_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, e)), flip));
        }
    }
    return i;
}

// ---- SSSE3: byte shuffles for what SSE2 cannot do cheaply.

constexpr UCHAR kZeroLane = 0x80;  // a shuffle index that yields 0

// The byte of a source sample that lands on byte k of a D-byte destination
// sample (top-aligned), or -1 for low-order padding.
constexpr int SourceByteOf(unsigned k, unsigned S, unsigned D) {
    return k + S < D ? -1 : static_cast<int>(k + S - D);
}

// A run of samples is converted in steps of 64 output bytes (48 for 3-byte
// samples): each 16-byte output vector is the OR of up to four shuffled
// 16-byte loads, XORed with the sign flips. Planned at compile time.
constexpr unsigned kPlanVectors = 4;
constexpr unsigned kPlanLoads = 4;

struct PlanVector {
    alignas(16) UCHAR mask[kPlanLoads][16];
    alignas(16) UCHAR flip[16];
    ULONG offset[kPlanLoads];  // of each load, from the step's source start
    ULONG loads;
};

struct RunPlan {
    PlanVector v[kPlanVectors];
    ULONG vectors;
    ULONG samples;  // per step
    ULONG readEnd;  // bytes from the step's source start its loads reach
    bool flips;
    bool usable;    // false when a vector would need more loads
};

template <unsigned S, unsigned D>
constexpr RunPlan BuildRunPlan() {
    RunPlan p{};
    p.samples = D == 3 ? 16 : 64 / D;
    p.vectors = p.samples * D / 16;
    constexpr bool signFlip = (S == 1) != (D == 1);
    for (ULONG j = 0; j < p.vectors; ++j) {
        PlanVector& v = p.v[j];
        for (auto& mask : v.mask) {
            for (UCHAR& lane : mask) lane = kZeroLane;
        }
        // Source bytes rise with the output bytes, so each load starts at the
        // first byte the previous one does not reach.
        ULONG window = 0;
        for (ULONG b = 0; b < 16; ++b) {
            const ULONG sample = (16 * j + b) / D, k = (16 * j + b) % D;
            v.flip[b] = signFlip && k == D - 1 ? 0x80 : 0x00;
            p.flips = p.flips || v.flip[b] != 0;
            const int byte = SourceByteOf(k, S, D);
            if (byte < 0) continue;
            const ULONG from = sample * S + static_cast<ULONG>(byte);
            if (v.loads == 0 || from >= window + 16) {
                if (v.loads == kPlanLoads) return RunPlan{};
                window = from;
                v.offset[v.loads++] = window;
                if (window + 16 > p.readEnd) p.readEnd = window + 16;
            }
            v.mask[v.loads - 1][b] = static_cast<UCHAR>(from - window);
        }
    }
    p.usable = true;
    return p;
}

template <unsigned S, unsigned D>
constexpr RunPlan kRunPlan = BuildRunPlan<S, D>();

// Converts whole steps of samples; returns how many samples it converted.
template <unsigned S, unsigned D>
UA_TARGET_SSSE3 size_t RunSsse3(UCHAR* __restrict d, const UCHAR* __restrict s, size_t samples,
                                size_t sourceBytes) {
    constexpr const RunPlan& p = kRunPlan<S, D>;
    static_assert(p.usable);
    size_t i = 0;
    for (; i + p.samples <= samples && i * S + p.readEnd <= sourceBytes; i += p.samples) {
        UA_UNROLL(4)
        for (ULONG j = 0; j < p.vectors; ++j) {
            const PlanVector& v = p.v[j];
            __m128i out = _mm_setzero_si128();
            UA_UNROLL(4)
            for (ULONG m = 0; m < v.loads; ++m) {
                const __m128i mask = _mm_load_si128(reinterpret_cast<const __m128i*>(v.mask[m]));
                out = _mm_or_si128(out, _mm_shuffle_epi8(Load16(s + i * S + v.offset[m]), mask));
            }
            if constexpr (p.flips) out = _mm_xor_si128(out, _mm_load_si128(reinterpret_cast<const __m128i*>(v.flip)));
            Store16(d + i * D + 16 * j, out);
        }
    }
    return i;
}

// G frames of a channel change into one output vector (G x frame = 16 bytes):
// frame k's load shuffled into its place, the loads ORed. `window` holds a
// frame's shuffle at byte 16 with zero lanes on both sides, so frame k's
// shuffle is the 16 bytes at 16 - k x frame. Returns the frames converted
// from `f` on.
template <unsigned G>
UA_TARGET_SSSE3 size_t PackedFramesSsse3(UCHAR* __restrict d, const UCHAR* __restrict s, size_t f, size_t frames,
                                         size_t srcFrame, size_t sourceBytes, const UCHAR* window,
                                         __m128i xorBytes) {
    constexpr size_t dstFrame = 16 / G;
    __m128i shuffle[G];
    for (unsigned k = 0; k < G; ++k) shuffle[k] = Load16(window + 16 - k * dstFrame);
    for (; f + G <= frames && (f + G - 1) * srcFrame + 16 <= sourceBytes; f += G) {
        __m128i out = _mm_setzero_si128();
        UA_UNROLL(16)
        for (unsigned k = 0; k < G; ++k) {
            out = _mm_or_si128(out, _mm_shuffle_epi8(Load16(s + (f + k) * srcFrame), shuffle[k]));
        }
        Store16(d + f * dstFrame, _mm_xor_si128(out, xorBytes));
    }
    return f;
}

// A channel change whose kept channels lie within the first 16 bytes of both
// frames. Frames of 1, 2, 4 or 8 bytes are packed several to a vector; wider
// ones take one shuffled 16-byte load for their first 16 bytes and silence
// for the rest; others are stored 16 bytes wide, the excess overwritten by the
// frames after. Returns the frames converted (0 for other layouts).
template <unsigned S, unsigned D>
UA_TARGET_SSSE3 size_t RemapSsse3(UCHAR* __restrict d, const UCHAR* __restrict s, size_t frames,
                                  size_t dstChannels, size_t srcChannels, size_t sourceBytes) {
    const size_t kept = dstChannels < srcChannels ? dstChannels : srcChannels;
    if (kept * D > 16 || kept * S > 16) return 0;
    const size_t srcFrame = srcChannels * S;
    const size_t dstFrame = dstChannels * D;
    constexpr bool signFlip = (S == 1) != (D == 1);
    // The shuffle and XOR of a frame's first 16 output bytes, from its load.
    alignas(16) UCHAR mask[16];
    alignas(16) UCHAR flip[16];
    for (size_t b = 0; b < 16; ++b) {
        mask[b] = kZeroLane;
        flip[b] = 0x00;
    }
    for (size_t c = 0, b = 0; c < dstChannels && b < 16; ++c) {
        for (size_t k = 0; k < D && b < 16; ++k, ++b) {
            if (c >= kept) {
                flip[b] = kSilenceByte<D>;
            } else if (const int byte = SourceByteOf(static_cast<unsigned>(k), S, D); byte >= 0) {
                mask[b] = static_cast<UCHAR>(c * S + static_cast<size_t>(byte));
                flip[b] = signFlip && k == D - 1 ? 0x80 : 0x00;
            }
        }
    }
    size_t f = 0;
    if (dstFrame < 16 && 16 % dstFrame == 0) {
        const size_t g = 16 / dstFrame;
        alignas(16) UCHAR window[48];
        const __m128i zeroLanes = _mm_set1_epi8(static_cast<char>(kZeroLane));
        for (size_t at = 0; at < sizeof(window); at += 16) Store16(window + at, zeroLanes);
        alignas(16) UCHAR flips[16];
        for (size_t b = 0; b < dstFrame; ++b) window[16 + b] = mask[b];
        for (size_t b = 0, k = 0; b < 16; ++b, k = k + 1 == dstFrame ? 0 : k + 1) flips[b] = flip[k];
        const __m128i xorAll = _mm_load_si128(reinterpret_cast<const __m128i*>(flips));
        switch (g) {
        case 2: f = PackedFramesSsse3<2>(d, s, f, frames, srcFrame, sourceBytes, window, xorAll); break;
        case 4: f = PackedFramesSsse3<4>(d, s, f, frames, srcFrame, sourceBytes, window, xorAll); break;
        case 8: f = PackedFramesSsse3<8>(d, s, f, frames, srcFrame, sourceBytes, window, xorAll); break;
        default: f = PackedFramesSsse3<16>(d, s, f, frames, srcFrame, sourceBytes, window, xorAll); break;
        }
    }
    const __m128i shuffle = _mm_load_si128(reinterpret_cast<const __m128i*>(mask));
    const __m128i xorBytes = _mm_load_si128(reinterpret_cast<const __m128i*>(flip));
    const __m128i silence = _mm_set1_epi8(static_cast<char>(kSilenceByte<D>));
    const size_t extent = frames * dstFrame;
    for (; f * srcFrame + 16 <= sourceBytes && f * dstFrame + 16 <= extent; ++f) {
        UCHAR* out = d + f * dstFrame;
        const __m128i in = Load16(s + f * srcFrame);
        // A last silent vector that overlaps the first 16 bytes goes first.
        if (dstFrame > 16 && dstFrame % 16 != 0) Store16(out + dstFrame - 16, silence);
        Store16(out, _mm_xor_si128(_mm_shuffle_epi8(in, shuffle), xorBytes));
        for (size_t at = 16; at + 16 <= dstFrame; at += 16) Store16(out + at, silence);
    }
    return f;
}

// ---- The three levels, each converting all frames.

using FramesFn = void (*)(UCHAR* __restrict d, const UCHAR* __restrict s, size_t frames, size_t dstChannels,
                          size_t srcChannels, size_t sourceBytes);

template <unsigned S, unsigned D>
void ScalarFrames(UCHAR* __restrict d, const UCHAR* __restrict s, size_t frames, size_t dstChannels,
                  size_t srcChannels, size_t) {
    ConvertFrames<S, D>(d, s, frames, dstChannels, srcChannels);
}

template <unsigned S, unsigned D>
void Sse2Frames(UCHAR* __restrict d, const UCHAR* __restrict s, size_t frames, size_t dstChannels,
                size_t srcChannels, size_t) {
    if (dstChannels != srcChannels) {
        ConvertFrames<S, D>(d, s, frames, dstChannels, srcChannels);
        return;
    }
    const size_t samples = frames * srcChannels;
    size_t i = 0;
    if constexpr (kSse2Run<S, D>) i = RunSse2<S, D>(d, s, samples);
    ConvertFrames<S, D>(d + i * D, s + i * S, samples - i, 1, 1);
}

template <unsigned S, unsigned D>
UA_TARGET_SSSE3 void Ssse3Frames(UCHAR* __restrict d, const UCHAR* __restrict s, size_t frames, size_t dstChannels,
                                 size_t srcChannels, size_t sourceBytes) {
    if (dstChannels == srcChannels) {
        const size_t samples = frames * srcChannels;
        size_t i = 0;
        if constexpr (kSse2Run<S, D>) {
            i = RunSse2<S, D>(d, s, samples);
        } else {
            i = RunSsse3<S, D>(d, s, samples, sourceBytes);
        }
        ConvertFrames<S, D>(d + i * D, s + i * S, samples - i, 1, 1);
        return;
    }
    const size_t f = RemapSsse3<S, D>(d, s, frames, dstChannels, srcChannels, sourceBytes);
    ConvertFrames<S, D>(d + f * dstChannels * D, s + f * srcChannels * S, frames - f, dstChannels, srcChannels);
}

#define UA_ROW(fn, S) {fn<S, 1>, fn<S, 2>, fn<S, 3>, fn<S, 4>}
#define UA_TABLE(fn) {UA_ROW(fn, 1), UA_ROW(fn, 2), UA_ROW(fn, 3), UA_ROW(fn, 4)}

// Indexed by [level][source bytes - 1][destination bytes - 1].
constexpr FramesFn kConverters[3][4][4] = {UA_TABLE(ScalarFrames), UA_TABLE(Sse2Frames), UA_TABLE(Ssse3Frames)};

#undef UA_TABLE
#undef UA_ROW

// Bytes per sample of a supported width, else 0.
constexpr ULONG SampleBytes(ULONG bits) {
    return (bits == 8 || bits == 16 || bits == 24 || bits == 32) ? bits / 8 : 0;
}

// -1 until first asked; CPUID may trap to a hypervisor, so it is asked once.
std::atomic<int> g_bestKernels{-1};

}  // namespace

SampleLayoutKernels BestSampleLayoutKernels() {
    int best = g_bestKernels.load(std::memory_order_relaxed);
    if (best < 0) {
        best = static_cast<int>(ProcessorHasSsse3() ? SampleLayoutKernels::Ssse3 : SampleLayoutKernels::Sse2);
        g_bestKernels.store(best, std::memory_order_relaxed);
    }
    return static_cast<SampleLayoutKernels>(best);
}

VOID ConvertSampleLayoutWith(SampleLayoutKernels kernels, PUCHAR destination, ULONG destinationLength,
                             const UCHAR* source, ULONG sourceLength, ULONG dstChannels, ULONG dstBits,
                             ULONG srcChannels, ULONG srcBits) {
    // A level the processor lacks would fault on its first instruction.
    const SampleLayoutKernels best = BestSampleLayoutKernels();
    if (static_cast<int>(kernels) < 0 || kernels > best) kernels = best;
    if (dstChannels == srcChannels && dstBits == srcBits) {
        SafeCopy(destination, destinationLength, source, sourceLength);
        return;
    }
    const ULONG srcBytes = SampleBytes(srcBits);
    const ULONG dstBytes = SampleBytes(dstBits);
    if (srcBytes == 0 || dstBytes == 0 || srcChannels == 0 || dstChannels == 0) return;
    // 64-bit frame sizes: a channel count near 2^32 must not wrap into a small frame.
    const uint64_t srcFrame = static_cast<uint64_t>(srcChannels) * srcBytes;
    const uint64_t dstFrame = static_cast<uint64_t>(dstChannels) * dstBytes;
    const uint64_t bySource = sourceLength / srcFrame;
    const uint64_t byDestination = destinationLength / dstFrame;
    const uint64_t frames = bySource < byDestination ? bySource : byDestination;
    if (frames == 0) return;
    kConverters[static_cast<int>(kernels)][srcBytes - 1][dstBytes - 1](
        destination, source, static_cast<size_t>(frames), dstChannels, srcChannels, sourceLength);
}

VOID ConvertSampleLayout(PUCHAR destination, ULONG destinationLength, const UCHAR* source, ULONG sourceLength,
                         ULONG dstChannels, ULONG dstBits, ULONG srcChannels, ULONG srcBits) {
    ConvertSampleLayoutWith(BestSampleLayoutKernels(), destination, destinationLength, source, sourceLength,
                            dstChannels, dstBits, srcChannels, srcBits);
}
