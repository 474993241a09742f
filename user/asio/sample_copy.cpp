#include "user/asio/sample_copy.h"

#include <emmintrin.h>

#include <cstring>

UA_PROFILE_NAMESPACE_BEGIN

namespace {

// Frames go in blocks, channels inside a block: each block of the interleaved
// buffer is read (or written) while it is in cache, and each host buffer is
// touched sequentially.
constexpr ULONG kBlockFrames = 32;

template <ULONG Bytes>
void deinterleave(const UCHAR* device, UCHAR* const* host, const ChannelCopyLayout& l) {
    const size_t stride = static_cast<size_t>(l.deviceChannels) * Bytes;
    for (ULONG first = 0; first < l.frames; first += kBlockFrames) {
        const ULONG end = first + kBlockFrames < l.frames ? first + kBlockFrames : l.frames;
        for (ULONG i = 0; i < l.count; ++i) {
            const UCHAR* src = device + static_cast<size_t>(first) * stride + static_cast<size_t>(l.channels[i]) * Bytes;
            UCHAR* dst = host[i] + static_cast<size_t>(first) * Bytes;
            for (ULONG f = first; f < end; ++f, src += stride, dst += Bytes) std::memcpy(dst, src, Bytes);
        }
    }
}

template <ULONG Bytes>
void interleave(UCHAR* const* host, UCHAR* device, const ChannelCopyLayout& l) {
    const size_t stride = static_cast<size_t>(l.deviceChannels) * Bytes;
    for (ULONG first = 0; first < l.frames; first += kBlockFrames) {
        const ULONG end = first + kBlockFrames < l.frames ? first + kBlockFrames : l.frames;
        for (ULONG i = 0; i < l.count; ++i) {
            UCHAR* dst = device + static_cast<size_t>(first) * stride + static_cast<size_t>(l.channels[i]) * Bytes;
            const UCHAR* src = host[i] + static_cast<size_t>(first) * Bytes;
            for (ULONG f = first; f < end; ++f, dst += stride, src += Bytes) std::memcpy(dst, src, Bytes);
        }
    }
}

// Host entries i..i+n-1 carry n consecutive device channels.
bool consecutive(const ChannelCopyLayout& l, ULONG i, ULONG n) {
    if (i + n > l.count) return false;
    for (ULONG k = 1; k < n; ++k) {
        if (l.channels[i + k] != l.channels[i] + k) return false;
    }
    return true;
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

inline __m128i load(const UCHAR* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store(UCHAR* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Groups of consecutive channels (4 of 4 bytes, 8 of 2 bytes) go through
// register transposes, a block of frames at a time; the rest sample by sample.
// Returns the frames done (a multiple of the group size).
template <ULONG Bytes, bool ToHost>
ULONG transposeGroup(UCHAR* device, UCHAR* const* host, const ChannelCopyLayout& l, ULONG i) {
    constexpr ULONG kGroup = 16 / Bytes;
    const size_t stride = static_cast<size_t>(l.deviceChannels) * Bytes;
    UCHAR* rows = device + static_cast<size_t>(l.channels[i]) * Bytes;
    const ULONG frames = l.frames / kGroup * kGroup;
    for (ULONG f = 0; f < frames; f += kGroup) {
        __m128i r[8];
        for (ULONG k = 0; k < kGroup; ++k) r[k] = ToHost ? load(rows + (f + k) * stride) : load(host[i + k] + f * Bytes);
        if constexpr (Bytes == 4) {
            transpose4(r[0], r[1], r[2], r[3]);
        } else {
            transpose8(r);
        }
        for (ULONG k = 0; k < kGroup; ++k) {
            if constexpr (ToHost) {
                store(host[i + k] + f * Bytes, r[k]);
            } else {
                store(rows + (f + k) * stride, r[k]);
            }
        }
    }
    return frames;
}

// Two consecutive channels of 4-byte samples (a stereo pair), four frames at a time.
template <bool ToHost>
ULONG transposePair(UCHAR* device, UCHAR* const* host, const ChannelCopyLayout& l, ULONG i) {
    const size_t stride = static_cast<size_t>(l.deviceChannels) * 4;
    UCHAR* rows = device + static_cast<size_t>(l.channels[i]) * 4;
    const ULONG frames = l.frames / 4 * 4;
    auto row = [&](ULONG f) { return reinterpret_cast<__m128i*>(rows + f * stride); };
    for (ULONG f = 0; f < frames; f += 4) {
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
    return frames;
}

template <ULONG Bytes, bool ToHost>
void copyTransposed(UCHAR* device, UCHAR* const* host, const ChannelCopyLayout& l) {
    constexpr ULONG kGroup = 16 / Bytes;
    const size_t stride = static_cast<size_t>(l.deviceChannels) * Bytes;
    ULONG i = 0;
    while (i < l.count) {
        ULONG done = 0;
        ULONG width = 1;
        if (consecutive(l, i, kGroup)) {
            done = transposeGroup<Bytes, ToHost>(device, host, l, i);
            width = kGroup;
        } else if (Bytes == 4 && consecutive(l, i, 2)) {
            done = transposePair<ToHost>(device, host, l, i);
            width = 2;
        }
        for (ULONG k = i; k < i + width; ++k) {
            UCHAR* d = device + static_cast<size_t>(l.channels[k]) * Bytes + done * stride;
            UCHAR* h = host[k] + done * Bytes;
            for (ULONG f = done; f < l.frames; ++f, d += stride, h += Bytes) {
                if constexpr (ToHost) {
                    std::memcpy(h, d, Bytes);
                } else {
                    std::memcpy(d, h, Bytes);
                }
            }
        }
        i += width;
    }
}

void deinterleaveAny(const UCHAR* device, UCHAR* const* host, const ChannelCopyLayout& l) {
    const size_t b = l.bytesPerSample;
    const size_t stride = static_cast<size_t>(l.deviceChannels) * b;
    for (ULONG i = 0; i < l.count; ++i) {
        for (ULONG f = 0; f < l.frames; ++f) std::memcpy(host[i] + f * b, device + f * stride + l.channels[i] * b, b);
    }
}

void interleaveAny(UCHAR* const* host, UCHAR* device, const ChannelCopyLayout& l) {
    const size_t b = l.bytesPerSample;
    const size_t stride = static_cast<size_t>(l.deviceChannels) * b;
    for (ULONG i = 0; i < l.count; ++i) {
        for (ULONG f = 0; f < l.frames; ++f) std::memcpy(device + f * stride + l.channels[i] * b, host[i] + f * b, b);
    }
}

}  // namespace

void DeinterleaveHalf(const UCHAR* device, UCHAR* const* host, const ChannelCopyLayout& layout) {
    switch (layout.bytesPerSample) {
        case 2: copyTransposed<2, true>(const_cast<UCHAR*>(device), host, layout); break;
        case 3: deinterleave<3>(device, host, layout); break;
        case 4: copyTransposed<4, true>(const_cast<UCHAR*>(device), host, layout); break;
        default: deinterleaveAny(device, host, layout); break;
    }
}

void InterleaveHalf(UCHAR* const* host, UCHAR* device, const ChannelCopyLayout& layout) {
    switch (layout.bytesPerSample) {
        case 2: copyTransposed<2, false>(device, host, layout); break;
        case 3: interleave<3>(host, device, layout); break;
        case 4: copyTransposed<4, false>(device, host, layout); break;
        default: interleaveAny(host, device, layout); break;
    }
}

UA_PROFILE_NAMESPACE_END
