#include "user/asio/sample_copy.h"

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
        case 2: deinterleave<2>(device, host, layout); break;
        case 3: deinterleave<3>(device, host, layout); break;
        case 4: deinterleave<4>(device, host, layout); break;
        default: deinterleaveAny(device, host, layout); break;
    }
}

void InterleaveHalf(UCHAR* const* host, UCHAR* device, const ChannelCopyLayout& layout) {
    switch (layout.bytesPerSample) {
        case 2: interleave<2>(host, device, layout); break;
        case 3: interleave<3>(host, device, layout); break;
        case 4: interleave<4>(host, device, layout); break;
        default: interleaveAny(host, device, layout); break;
    }
}

UA_PROFILE_NAMESPACE_END
