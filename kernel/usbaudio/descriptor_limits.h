// The shortest length each descriptor the driver reads may have, per class
// release and descriptor subtype: the fixed part, plus the variable part that
// the fixed fields announce (input pins, control bytes, rate lists). Every
// descriptor is checked here where it enters the model, before any field past
// its subtype is read; one that fails makes the unit's descriptors refused.
#pragma once

#include "platform/km/types.h"

namespace usbaudio {

// Where a descriptor sits, which decides how its subtype is read.
enum class DescriptorArea : UCHAR {
    AudioControl,    // class-specific descriptors of the audio-control interface
    AudioStreaming,  // class-specific descriptors of a streaming alternate
    AudioEndpoint,   // class-specific endpoint descriptors
    Endpoint,        // standard endpoint descriptors
};

// Bytes of an audio-control header needed to learn the release (bcdADC), before
// the header's own rule can be applied.
constexpr ULONG kHeaderReleaseBytes = 5;

// The bLength the descriptor at `d` needs; 0 when its fixed fields contradict
// each other (for instance a feature unit without control bytes). `d` must hold
// at least its fixed part, which DescriptorLengthOk checks first.
ULONG RequiredDescriptorLength(bool uac2, DescriptorArea area, const UCHAR* d);

// True when the descriptor at `d` lies wholly before `end` and is long enough for
// every field the driver reads; traces the refusal at error level otherwise.
bool DescriptorLengthOk(bool uac2, DescriptorArea area, const UCHAR* d, const UCHAR* end);

}  // namespace usbaudio
