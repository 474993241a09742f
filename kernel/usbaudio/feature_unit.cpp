// Feature units: channels, the control bits of each channel, and the volume and
// mute requests.
#include "kernel/usbaudio/audio_entity.h"
#include "kernel/usbaudio/audio_function.h"
#include "kernel/usbaudio/driver_trace.h"
#include "kernel/usbaudio/uac_descriptors.h"

using namespace usbaudio;

namespace {

constexpr UCHAR kDirectionIn = 0x80;
constexpr UCHAR kDirectionOut = 0x00;
// Control numbers count from 0, as bit positions do in the release 1.0 control bytes.
// `ControlRequest` adds 1 to get the selector that is sent: mute 0 goes out as 1, volume 1 as 2.
constexpr ULONG kMuteControl = 0;
constexpr ULONG kVolumeControl = 1;
constexpr ULONG kAccessRead = 1;
constexpr ULONG kAccessWrite = 2;
constexpr ULONG kMostChannelsAsked = 255;

// The request codes and lengths the driver sends for each control.
bool CombinationAccepted(bool uac2, ULONG control, UCHAR code, USHORT length) {
    // Release 1.0 reads current, minimum, maximum and resolution with codes 1 to 4, two bytes
    // each. Release 2.0 has one range request instead, whose answer with a single subrange takes 2
    // + 3 * 2 = 8 bytes.
    if (control == kMuteControl) return code == 1 && length == 1;
    if (control != kVolumeControl) return false;
    if (uac2) return (code == 1 && length == 2) || (code == 2 && length == 8);
    return code >= 1 && code <= 4 && length == 2;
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

// The count includes the master channel, which is channel 0. A release 2.0 unit of 18 bytes gives
// (18 - 6) / 4 = 3: master, left and right. The division drops a trailing incomplete entry.
ULONG CUSBAudioFeatureUnit::GetChannelCount() const {
    const ULONG length = descriptor[0];
    if (owner->isUac2) return length < 6 ? 0 : (length - 6) / 4;
    const ULONG controlSize = descriptor[kOffFeatureControlSize1];
    if (controlSize == 0 || length < 7) return 0;
    return (length - 7) / controlSize;
}

BOOLEAN CUSBAudioFeatureUnit::GetChannelControls(ULONG channel, ULONG control, ULONG access) const {
    if (channel >= GetChannelCount()) return FALSE;
    if (owner->isUac2) {
        // Each control has two bits in the 32-bit word, so 16 is the first number whose shift
        // would leave it.
        if (control >= 16) return FALSE;
        // Read is the lower bit of the pair and write the upper: for volume, reading tests 0x4 and
        // writing 0x8. Access 3 needs both.
        const ULONG mask = (access & 3) << (2 * control);
        const ULONG word = ReadU32(descriptor, kOffFeatureControls2 + 4 * channel);
        return (word & mask) == mask;
    }
    // Release 1.0 has one bit per control, which stands for reading and writing alike, so `access`
    // plays no part. At most four bytes are examined, but the step from channel to channel is the
    // full `controlSize`.
    const ULONG controlSize = descriptor[kOffFeatureControlSize1];
    const ULONG bytes = controlSize < 4 ? controlSize : 4;
    if (control >= 8 * bytes) return FALSE;
    ULONG value = 0;
    const ULONG at = kOffFeatureControls1 + channel * controlSize;
    for (ULONG i = 0; i < bytes; ++i) value |= static_cast<ULONG>(descriptor[at + i]) << (8 * i);
    return (value >> control & 1) != 0;
}

// True as soon as one channel, master included, has the control readable; one that can only be
// written does not count.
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
    if ((direction != kDirectionIn && direction != kDirectionOut) ||
        !CombinationAccepted(uac2, control, requestCode, length)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "feature unit %u: control %u request %u length %u not sent", GetID(), control,
                       requestCode, length);
        return STATUS_NOT_SUPPORTED;
    }
    const bool read = direction == kDirectionIn;
    // The channel is sent in a single byte, so a larger number would be cut by the cast below and
    // address another channel.
    if (channel > 0xFF || !GetChannelControls(channel, control, read ? kAccessRead : kAccessWrite)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "feature unit %u: channel %u has no %s control %u", GetID(), channel,
                       read ? "readable" : "writable", control);
        return STATUS_NOT_SUPPORTED;
    }
    // Release 1.0 puts the direction into the request code as well, so reading the current value
    // is 1 | 0x80 = 0x81. Release 2.0 sends code 1 both ways and tells the direction by the
    // request type alone.
    const UCHAR request = uac2 ? requestCode : static_cast<UCHAR>(requestCode | direction);
    return owner->AudioControlRequest(read ? 0xA1 : 0x21, request, static_cast<UCHAR>(control + 1),
                                      static_cast<UCHAR>(channel), GetID(), length, buffer);
}
