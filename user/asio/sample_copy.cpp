#include "user/asio/sample_copy.h"

#include <emmintrin.h>
#include <tmmintrin.h>

#if defined(_MSC_VER)
#define UA_TARGET_SSSE3
#define UA_UNROLL4
#else
#define UA_TARGET_SSSE3 __attribute__((target("ssse3")))
// For loops of a few instructions a step, where the loop's own work counts.
#define UA_UNROLL4 _Pragma("GCC unroll 4")
#endif

#include <cstring>

#include "shared/processor_features.h"

UA_PROFILE_NAMESPACE_BEGIN

namespace {

// Frames go in blocks, channel groups inside a block: the block of the
// interleaved buffer stays in cache while every group reads (or writes) its
// columns, and each host buffer is touched sequentially.
constexpr ULONG kBlockFrames = 64;

// Asked once: CPUID may trap to a hypervisor, and the copies run every switch.
bool HasSsse3() {
    static const bool has = ProcessorHasSsse3();
    return has;
}

inline __m128i load(const UCHAR* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store(UCHAR* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Host entries i..i+n-1 carry n consecutive device channels.
inline bool consecutive(const ChannelCopyLayout& l, ULONG i, ULONG n) {
    if (i + n > l.count) return false;
    for (ULONG k = 1; k < n; ++k) {
        if (l.channels[i + k] != l.channels[i] + k) return false;
    }
    return true;
}

// A device frame of exactly two channels, both in use in device order: the
// half is one contiguous run of pairs.
inline bool stereo(const ChannelCopyLayout& l) {
    return l.deviceChannels == 2 && l.count == 2 && l.channels[0] == 0 && l.channels[1] == 1;
}

// Sample by sample, host entry i over frames [first, end).
template <bool ToHost>
inline void copyScalar(UCHAR* device, UCHAR* const* host, const ChannelCopyLayout& l, ULONG i, ULONG first,
                       ULONG end) {
    const size_t b = l.bytesPerSample;
    const size_t stride = static_cast<size_t>(l.deviceChannels) * b;
    UCHAR* d = device + first * stride + static_cast<size_t>(l.channels[i]) * b;
    UCHAR* h = host[i] + first * b;
    for (ULONG f = first; f < end; ++f, d += stride, h += b) {
        if constexpr (ToHost) {
            std::memcpy(h, d, b);
        } else {
            std::memcpy(d, h, b);
        }
    }
}

// 4x4 transpose of 32-bit lanes; its own inverse.
inline void transpose4(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
    const __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpacklo_epi32(c, d);
    const __m128i t2 = _mm_unpackhi_epi32(a, b), t3 = _mm_unpackhi_epi32(c, d);
    a = _mm_unpacklo_epi64(t0, t1);
    b = _mm_unpackhi_epi64(t0, t1);
    c = _mm_unpacklo_epi64(t2, t3);
    d = _mm_unpackhi_epi64(t2, t3);
}

// 8x8 transpose of 16-bit lanes; its own inverse.
inline void transpose8(__m128i (&r)[8]) {
    __m128i t[8], u[8];
    for (int k = 0; k < 4; ++k) {
        t[2 * k] = _mm_unpacklo_epi16(r[2 * k], r[2 * k + 1]);
        t[2 * k + 1] = _mm_unpackhi_epi16(r[2 * k], r[2 * k + 1]);
    }
    for (int k = 0; k < 2; ++k) {
        u[4 * k + 0] = _mm_unpacklo_epi32(t[4 * k + 0], t[4 * k + 2]);
        u[4 * k + 1] = _mm_unpackhi_epi32(t[4 * k + 0], t[4 * k + 2]);
        u[4 * k + 2] = _mm_unpacklo_epi32(t[4 * k + 1], t[4 * k + 3]);
        u[4 * k + 3] = _mm_unpackhi_epi32(t[4 * k + 1], t[4 * k + 3]);
    }
    for (int k = 0; k < 4; ++k) {
        r[2 * k] = _mm_unpacklo_epi64(u[k], u[k + 4]);
        r[2 * k + 1] = _mm_unpackhi_epi64(u[k], u[k + 4]);
    }
}

// 3-byte samples widened to 32-bit lanes (the top byte zero) and back: four
// samples of a 16-byte register's first 12 bytes <-> its four lanes.
UA_TARGET_SSSE3 inline __m128i widen3(__m128i v) {
    return _mm_shuffle_epi8(v, _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1));
}
UA_TARGET_SSSE3 inline __m128i narrow3(__m128i v) {
    return _mm_shuffle_epi8(v, _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
}
// Stores the first 12 bytes of v (whose last 4 are zero) at p, keeping p's
// next 4 bytes: they may belong to a channel without a host buffer.
inline void store12Keep(UCHAR* p, __m128i v) {
    const __m128i keep = _mm_setr_epi32(0, 0, 0, -1);
    store(p, _mm_or_si128(v, _mm_and_si128(load(p), keep)));
}

// Frames a 3-byte kernel may cover: each moves 4 frames with 16-byte loads and
// stores of which 12 bytes are samples, so it stays 2 frames short of the end
// of a host buffer (and with that of the device half) to keep those inside.
inline ULONG wideFrames3(ULONG frames) { return frames >= 2 ? (frames - 2) / 4 * 4 : 0; }

// Exactly 12 bytes, for the last frames of a buffer.
inline __m128i load12(const UCHAR* p) {
    int last;
    std::memcpy(&last, p + 8, 4);
    return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_cvtsi32_si128(last));
}
inline void store12(UCHAR* p, __m128i v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
    const int last = _mm_cvtsi128_si32(_mm_srli_si128(v, 8));
    std::memcpy(p + 8, &last, 4);
}

// Four consecutive channels of 3-byte samples over frames [first, end) of a
// block, four frames at a time, widened to 4 bytes, transposed and narrowed.
// Exact: no byte past a sample is read or written, for the last four frames.
// Into the device, the 4 bytes past a row are kept (read back) unless
// NextRewritten: the next host entries are a group of the next four channels,
// which writes them after this one.
template <bool ToHost, bool Exact, bool NextRewritten = false>
UA_TARGET_SSSE3 void copyGroup3(UCHAR* device, UCHAR* const* host, const ChannelCopyLayout& l, ULONG i, ULONG first,
                                ULONG end) {
    const size_t stride = static_cast<size_t>(l.deviceChannels) * 3;
    UCHAR* rows = device + static_cast<size_t>(l.channels[i]) * 3;
    UCHAR* const h[4] = {host[i], host[i + 1], host[i + 2], host[i + 3]};
    for (ULONG f = first; f < end; f += 4) {
        UCHAR* row = rows + f * stride;
        __m128i r[4];
        for (ULONG k = 0; k < 4; ++k) {
            UCHAR* from = ToHost ? row + k * stride : h[k] + f * 3;
            r[k] = widen3(Exact ? load12(from) : load(from));
        }
        transpose4(r[0], r[1], r[2], r[3]);
        for (ULONG k = 0; k < 4; ++k) {
            UCHAR* to = ToHost ? h[k] + f * 3 : row + k * stride;
            if constexpr (Exact) {
                store12(to, narrow3(r[k]));
            } else if constexpr (ToHost || NextRewritten) {
                store(to, narrow3(r[k]));  // its last 4 bytes are written again next
            } else {
                store12Keep(to, narrow3(r[k]));
            }
        }
    }
}

// One group of consecutive channels over frames [first, end) of a block, end -
// first a multiple of the kernel's frames: 8 channels of 2 bytes or 4 of 4
// bytes by register transposes, 4 of 3 bytes widened to 4 and back.
template <ULONG Bytes, bool ToHost, bool Exact = false>
inline void copyGroup(UCHAR* device, UCHAR* const* host, const ChannelCopyLayout& l, ULONG i, ULONG first,
                      ULONG end) {
    if constexpr (Bytes == 3) {
        if (!ToHost && !Exact && consecutive(l, i + 4, 4) && l.channels[i + 4] == l.channels[i] + 4) {
            copyGroup3<ToHost, Exact, true>(device, host, l, i, first, end);
        } else {
            copyGroup3<ToHost, Exact>(device, host, l, i, first, end);
        }
    } else {
        constexpr ULONG kGroup = 16 / Bytes;
        const size_t stride = static_cast<size_t>(l.deviceChannels) * Bytes;
        UCHAR* rows = device + static_cast<size_t>(l.channels[i]) * Bytes;
        UCHAR* h[kGroup];
        for (ULONG k = 0; k < kGroup; ++k) h[k] = host[i + k];
        for (ULONG f = first; f < end; f += kGroup) {
            __m128i r[8];
            UCHAR* row = rows + f * stride;
            for (ULONG k = 0; k < kGroup; ++k) r[k] = ToHost ? load(row + k * stride) : load(h[k] + f * Bytes);
            if constexpr (Bytes == 2) {
                transpose8(r);
            } else {
                transpose4(r[0], r[1], r[2], r[3]);
            }
            for (ULONG k = 0; k < kGroup; ++k) {
                if constexpr (ToHost) {
                    store(h[k] + f * Bytes, r[k]);
                } else {
                    store(row + k * stride, r[k]);
                }
            }
        }
    }
}

// Two consecutive channels of 4-byte samples in a wider frame, four frames at a time.
template <bool ToHost>
inline void copyPair4(UCHAR* device, UCHAR* const* host, const ChannelCopyLayout& l, ULONG i, ULONG first,
                      ULONG end) {
    const size_t stride = static_cast<size_t>(l.deviceChannels) * 4;
    UCHAR* rows = device + static_cast<size_t>(l.channels[i]) * 4;
    auto row = [&](ULONG f) { return reinterpret_cast<__m128i*>(rows + f * stride); };
    for (ULONG f = first; f < end; f += 4) {
        if constexpr (ToHost) {
            const __m128 a = _mm_castsi128_ps(_mm_unpacklo_epi64(_mm_loadl_epi64(row(f)), _mm_loadl_epi64(row(f + 1))));
            const __m128 b = _mm_castsi128_ps(_mm_unpacklo_epi64(_mm_loadl_epi64(row(f + 2)), _mm_loadl_epi64(row(f + 3))));
            store(host[i] + f * 4, _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))));
            store(host[i + 1] + f * 4, _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))));
        } else {
            const __m128i c0 = load(host[i] + f * 4), c1 = load(host[i + 1] + f * 4);
            const __m128i lo = _mm_unpacklo_epi32(c0, c1), hi = _mm_unpackhi_epi32(c0, c1);
            _mm_storel_epi64(row(f), lo);
            _mm_storel_epi64(row(f + 1), _mm_srli_si128(lo, 8));
            _mm_storel_epi64(row(f + 2), hi);
            _mm_storel_epi64(row(f + 3), _mm_srli_si128(hi, 8));
        }
    }
}

// A stereo half of 3-byte samples, four frames at a time: two frames (12
// bytes) per 16-byte load or store, the 4 bytes past them the next frames',
// rewritten next. Returns the frames done.
template <bool ToHost>
UA_TARGET_SSSE3 ULONG copyStereo3(UCHAR* device, UCHAR* left, UCHAR* right, ULONG frames) {
    const ULONG n = wideFrames3(frames);
    const __m128i pair = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    UA_UNROLL4
    for (ULONG f = 0; f < n; f += 4) {
        UCHAR* d = device + f * 6;
        if constexpr (ToHost) {
            const __m128 a = _mm_castsi128_ps(_mm_shuffle_epi8(load(d), pair));       // L0 R0 L1 R1
            const __m128 b = _mm_castsi128_ps(_mm_shuffle_epi8(load(d + 12), pair));  // L2 R2 L3 R3
            store(left + f * 3, narrow3(_mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)))));
            store(right + f * 3, narrow3(_mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)))));
        } else {
            const __m128i lv = widen3(load(left + f * 3)), rv = widen3(load(right + f * 3));
            store(d, narrow3(_mm_unpacklo_epi32(lv, rv)));
            store(d + 12, narrow3(_mm_unpackhi_epi32(lv, rv)));
        }
    }
    return n;
}

// A stereo half, contiguous: 8 frames a step of 2 bytes, 4 of 4 bytes (3 bytes:
// copyStereo3). Returns the frames done.
template <ULONG Bytes, bool ToHost>
ULONG copyStereo(UCHAR* device, UCHAR* left, UCHAR* right, ULONG frames) {
    if constexpr (Bytes == 2) {
        const ULONG n = frames / 8 * 8;
        UA_UNROLL4
        for (ULONG f = 0; f < n; f += 8) {
            UCHAR* d = device + f * 4;
            if constexpr (ToHost) {
                const __m128i a = load(d), b = load(d + 16);
                // Sign-extended halves pack back without saturating.
                store(left + f * 2, _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16),
                                                    _mm_srai_epi32(_mm_slli_epi32(b, 16), 16)));
                store(right + f * 2, _mm_packs_epi32(_mm_srai_epi32(a, 16), _mm_srai_epi32(b, 16)));
            } else {
                const __m128i lv = load(left + f * 2), rv = load(right + f * 2);
                store(d, _mm_unpacklo_epi16(lv, rv));
                store(d + 16, _mm_unpackhi_epi16(lv, rv));
            }
        }
        return n;
    } else if constexpr (Bytes == 4) {
        const ULONG n = frames / 4 * 4;
        UA_UNROLL4
        for (ULONG f = 0; f < n; f += 4) {
            UCHAR* d = device + f * 8;
            if constexpr (ToHost) {
                const __m128 a = _mm_loadu_ps(reinterpret_cast<const float*>(d));
                const __m128 b = _mm_loadu_ps(reinterpret_cast<const float*>(d + 16));
                store(left + f * 4, _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))));
                store(right + f * 4, _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))));
            } else {
                const __m128i lv = load(left + f * 4), rv = load(right + f * 4);
                store(d, _mm_unpacklo_epi32(lv, rv));
                store(d + 16, _mm_unpackhi_epi32(lv, rv));
            }
        }
        return n;
    } else {
        return copyStereo3<ToHost>(device, left, right, frames);
    }
}

// Channel by channel group over frames [first, end), end - first a multiple
// of the group kernels' frames.
template <ULONG Bytes, bool ToHost, bool Exact = false>
inline void copyFrames(UCHAR* device, UCHAR* const* host, const ChannelCopyLayout& l, ULONG first, ULONG end) {
    constexpr ULONG kGroup = Bytes == 2 ? 8 : 4;
    ULONG i = 0;
    while (i < l.count) {
        if (consecutive(l, i, kGroup)) {
            copyGroup<Bytes, ToHost, Exact>(device, host, l, i, first, end);
            i += kGroup;
        } else if (Bytes == 4 && consecutive(l, i, 2)) {
            copyPair4<ToHost>(device, host, l, i, first, end);
            i += 2;
        } else {
            copyScalar<ToHost>(device, host, l, i, first, end);
            ++i;
        }
    }
}

template <ULONG Bytes, bool ToHost>
void copyHalf(UCHAR* device, UCHAR* const* host, const ChannelCopyLayout& l) {
    constexpr ULONG kGroup = Bytes == 2 ? 8 : 4;
    ULONG wide = 0;  // frames [0, wide) done by the kernels
    if (stereo(l)) {
        wide = copyStereo<Bytes, ToHost>(device, host[0], host[1], l.frames);
    } else {
        wide = Bytes == 3 ? wideFrames3(l.frames) : l.frames / kGroup * kGroup;
        for (ULONG first = 0; first < wide; first += kBlockFrames) {
            const ULONG end = first + kBlockFrames < wide ? first + kBlockFrames : wide;
            copyFrames<Bytes, ToHost>(device, host, l, first, end);
        }
        if (wide < l.frames && l.frames >= kGroup) {
            // The rest by exact kernels, the last group of frames overlapping
            // frames already done: a copy rewrites the bytes it wrote.
            const ULONG whole = wide + (l.frames - wide) / kGroup * kGroup;
            if (whole > wide) copyFrames<Bytes, ToHost, true>(device, host, l, wide, whole);
            if (whole < l.frames) copyFrames<Bytes, ToHost, true>(device, host, l, l.frames - kGroup, l.frames);
            wide = l.frames;
        }
    }
    if (wide < l.frames) {
        for (ULONG i = 0; i < l.count; ++i) copyScalar<ToHost>(device, host, l, i, wide, l.frames);
    }
}

template <bool ToHost>
void copyAny(UCHAR* device, UCHAR* const* host, const ChannelCopyLayout& l) {
    for (ULONG i = 0; i < l.count; ++i) copyScalar<ToHost>(device, host, l, i, 0, l.frames);
}

template <bool ToHost>
void copyDispatch(UCHAR* device, UCHAR* const* host, const ChannelCopyLayout& l) {
    switch (l.bytesPerSample) {
        case 2: copyHalf<2, ToHost>(device, host, l); break;
        case 3:
            if (HasSsse3()) {
                copyHalf<3, ToHost>(device, host, l);
            } else {
                copyAny<ToHost>(device, host, l);
            }
            break;
        case 4: copyHalf<4, ToHost>(device, host, l); break;
        default: copyAny<ToHost>(device, host, l); break;
    }
}

}  // namespace

void DeinterleaveHalf(const UCHAR* device, UCHAR* const* host, const ChannelCopyLayout& layout) {
    copyDispatch<true>(const_cast<UCHAR*>(device), host, layout);
}

void InterleaveHalf(UCHAR* const* host, UCHAR* device, const ChannelCopyLayout& layout) {
    copyDispatch<false>(device, host, layout);
}

UA_PROFILE_NAMESPACE_END
