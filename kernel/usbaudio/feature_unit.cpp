// Feature units: channels, the control bits of each channel, and the volume and
// mute requests.
#include "kernel/usbaudio/audio_entity.h"
#include "kernel/usbaudio/audio_function.h"
#include "kernel/usbaudio/driver_trace.h"
#include "kernel/usbaudio/uac_descriptors.h"
#include "kernel/usbaudio/uac_requests.h"

using namespace usbaudio;

namespace {

// Answers which controls a feature unit offers per channel and sends its volume and mute requests.
// Channel 0 is the master channel, and the channel count includes it. ControlRequest first checks
// the form of the request, then asks GetChannelControls whether the channel has the control with
// the needed access, and only then hands over to the owner's AudioControlRequest. Control numbers
// count from 0 here and become selectors that count from 1 in the request.
constexpr ULONG kAccessRead = 1;
constexpr ULONG kAccessWrite = 2;
constexpr ULONG kMostChannelsAsked = 255;

// The request codes and lengths the driver sends for each control.
bool CombinationAccepted(bool uac2, ULONG control, UCHAR code, USHORT length) {
    if (control == kFuMuteControl) return code == kRequestCur && length == 1;
    if (control != kFuVolumeControl) return false;
    // The 8 bytes are a 2-byte subrange count and one subrange of three 2-byte values: minimum,
    // maximum and resolution.
    if (uac2) return (code == kRequestCur && length == 2) || (code == kRequestRange && length == 8);
    return code >= kRequestCur && code <= kRequestRes && length == 2;
}

}  // namespace

NTSTATUS CUSBAudioFeatureUnit::Link() {
    source = owner->FindEntity(descriptor[kOffFeatureSource]);
    if (source == nullptr) {
        UA_TRACE_ERROR(g_usbAudioTrace, "feature unit %u: source %u does not exist", GetID(),
                       descriptor[kOffFeatureSource]);
        return STATUS_NOT_SUPPORTED;
    }
    return STATUS_SUCCESS;
}

ULONG CUSBAudioFeatureUnit::GetSourceID(ULONG) { return descriptor[kOffFeatureSource]; }

ULONG CUSBAudioFeatureUnit::GetChannelCount() const {
    const ULONG length = descriptor[0];
    // Counts the entries of control bits, master included: a 2.0 length of 18 gives (18 - 6) / 4 =
    // 3, the master and two channels.
    if (owner->isUac2) return length < 6 ? 0 : (length - 6) / 4;
    const ULONG controlSize = descriptor[kOffFeatureControlSize1];
    if (controlSize == 0 || length < 7) return 0;
    return (length - 7) / controlSize;
}

BOOLEAN CUSBAudioFeatureUnit::GetChannelControls(ULONG channel, ULONG control, ULONG access) const {
    if (channel >= GetChannelCount()) return FALSE;
    if (owner->isUac2) {
        if (control >= 16) return FALSE;
        // Two bits per control: control 1 with write access tests 2 << 2 = 0x8. From control 16 on
        // the shift would leave the 32-bit word.
        const ULONG mask = (access & 3) << (2 * control);
        const ULONG word = ReadU32(descriptor, kOffFeatureControls2 + 4 * channel);
        return (word & mask) == mask;
    }
    // Release 1.0 has one bit per control, so access plays no part. With two bytes per channel,
    // control 9 of channel 1 is bit 1 of the fourth control byte.
    const ULONG controlSize = descriptor[kOffFeatureControlSize1];
    const ULONG bytes = controlSize < 4 ? controlSize : 4;
    if (control >= 8 * bytes) return FALSE;
    ULONG value = 0;
    const ULONG at = kOffFeatureControls1 + channel * controlSize;
    for (ULONG i = 0; i < bytes; ++i) value |= static_cast<ULONG>(descriptor[at + i]) << (8 * i);
    return (value >> control & 1) != 0;
}

BOOLEAN CUSBAudioFeatureUnit::HasControl(ULONG control) const {
    ULONG channels = GetChannelCount();
    if (channels > kMostChannelsAsked) channels = kMostChannelsAsked;
    for (ULONG channel = 0; channel < channels; ++channel) {
        if (GetChannelControls(channel, control, kAccessRead)) return TRUE;
    }
    return FALSE;
}

NTSTATUS CUSBAudioFeatureUnit::ControlRequest(ULONG channel, ULONG control, UCHAR direction, UCHAR requestCode,
                                              PVOID buffer, USHORT length) {
    const bool uac2 = owner->isUac2;
    if ((direction != kRequestGet1 && direction != kRequestSet1) ||
        !CombinationAccepted(uac2, control, requestCode, length)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "feature unit %u: control %u request %u length %u not sent", GetID(), control,
                       requestCode, length);
        return STATUS_NOT_SUPPORTED;
    }
    const bool read = direction == kRequestGet1;
    // The channel travels as one byte, so 256 would turn into 0 and address the master.
    if (channel > 0xFF || !GetChannelControls(channel, control, read ? kAccessRead : kAccessWrite)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "feature unit %u: channel %u has no %s control %u", GetID(), channel,
                       read ? "readable" : "writable", control);
        return STATUS_NOT_SUPPORTED;
    }
    // Release 1.0 folds the direction into the code, as in GET_CUR 0x81 from 0x01; 2.0 sends the
    // same code both ways.
    const UCHAR request = uac2 ? requestCode : static_cast<UCHAR>(requestCode | direction);
    return owner->AudioControlRequest(read ? kClassInterfaceIn : kClassInterfaceOut, request,
                                      static_cast<UCHAR>(control + 1), static_cast<UCHAR>(channel), GetID(), length,
                                      buffer);
}
