// The copies between the unit's interleaved device buffers and the host's
// per-channel buffers, byte for byte in the unit's format (no conversion). They
// run once per buffer switch on the streaming thread: no allocation, no lock.
#pragma once

#include "platform/win32/windef.h"
#include "shared/model_profile.h"

UA_PROFILE_NAMESPACE_BEGIN

// One direction of a buffer half: `count` host buffers, buffer i carrying device
// channel channels[i] of a frame of deviceChannels samples of bytesPerSample.
struct ChannelCopyLayout {
    ULONG bytesPerSample;  // 2, 3 or 4
    ULONG deviceChannels;
    ULONG frames;
    const ULONG* channels;
    ULONG count;
};

// Device slot -> host buffers.
void DeinterleaveHalf(const UCHAR* device, UCHAR* const* host, const ChannelCopyLayout& layout);
// Host buffers -> device slot; device channels without a host buffer keep their bytes.
void InterleaveHalf(UCHAR* const* host, UCHAR* device, const ChannelCopyLayout& layout);

UA_PROFILE_NAMESPACE_END
