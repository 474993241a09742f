#include "kernel/adapter/sample_layout.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernel/usbaudio/safe_copy.h"
#include "platform/km/ex.h"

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

using FramesFn = void (*)(UCHAR* __restrict d, const UCHAR* __restrict s, size_t frames, size_t dstChannels,
                          size_t srcChannels);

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

template <unsigned S>
constexpr FramesFn kRow[4] = {ConvertFrames<S, 1>, ConvertFrames<S, 2>, ConvertFrames<S, 3>, ConvertFrames<S, 4>};

// Indexed by [source bytes - 1][destination bytes - 1].
constexpr const FramesFn* kConverters[4] = {kRow<1>, kRow<2>, kRow<3>, kRow<4>};

// Bytes per sample of a supported width, else 0.
constexpr ULONG SampleBytes(ULONG bits) {
    return (bits == 8 || bits == 16 || bits == 24 || bits == 32) ? bits / 8 : 0;
}

}  // namespace

VOID ConvertSampleLayout(PUCHAR destination, ULONG destinationLength, const UCHAR* source, ULONG sourceLength,
                         ULONG dstChannels, ULONG dstBits, ULONG srcChannels, ULONG srcBits) {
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
    kConverters[srcBytes - 1][dstBytes - 1](destination, source, static_cast<size_t>(frames), dstChannels,
                                            srcChannels);
}
