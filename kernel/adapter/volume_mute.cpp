// Volume and mute on the wave filter's feature-unit nodes: the node's feature
// unit, the property channels, the conversion between Kernel Streaming and USB
// Audio Class units, the basic-support replies, and the jack descriptions. The
// handlers keep no state and take no lock; the unit holds the values and the
// USB stack serialises the class requests on the default pipe.
#include "kernel/adapter/volume_mute.h"

#include <cstring>
#include <limits>

#include "kernel/adapter/usb_audio_adapter.h"
#include "kernel/usbaudio/driver_trace.h"
#include "kernel/usbaudio/filter_builder.h"
#include "kernel/usbaudio/uac_requests.h"
#include "platform/portcls/ksmedia.h"

namespace {

constexpr ULONG kJackConnectorControl = 1;

// Request buffers come from the client: no alignment is assumed.
LONG ReadLong(const void* p) {
    // The copy goes through memcpy because dereferencing a LONG pointer at an odd address would be
    // undefined; the two writers below do the same in the other direction.
    LONG v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}
void WriteLong(void* p, LONG v) { std::memcpy(p, &v, sizeof(v)); }
void WriteUlong(void* p, ULONG v) { std::memcpy(p, &v, sizeof(v)); }

// The property channels of a feature unit: its channels less the master.
ULONG PropertyChannels(const CUSBAudioFeatureUnit* unit) {
    // A unit with a master, a left and a right channel counts 3 here and gives 2 property
    // channels. The zero case is taken apart because 0 - 1 would wrap to 0xFFFFFFFF in a ULONG,
    // and the loops and size calculations built on this count would run away.
    const ULONG n = unit->GetChannelCount();
    return n > 0 ? n - 1 : 0;
}

// Takes 0 up to the count less one. The whole-unit channel -1 is refused, since volume has no such
// notion here; only mute takes it.
bool VolumeChannelValid(const CUSBAudioFeatureUnit* unit, LONG channel) {
    return channel >= 0 && static_cast<ULONG>(channel) < PropertyChannels(unit);
}

// -1 passes even when the unit has no logical channels, because it can still mean the master.
bool MuteChannelValid(const CUSBAudioFeatureUnit* unit, LONG channel) {
    return channel == -1 || VolumeChannelValid(unit, channel);
}

constexpr ULONG kControlReadable = 1;
constexpr ULONG kMasterChannel = 0;

bool HasControlOn(const CUSBAudioFeatureUnit* unit, ULONG usbChannel, ULONG control) {
    return unit->GetChannelControls(usbChannel, control, kControlReadable) != FALSE;
}

// The USB channel of a valid volume property channel: its logical channel, or
// the master where that channel has no volume control and the master has one
// (the filter offers the node when any channel has one, so on a unit with a
// master volume alone every property channel means the master). Without
// either the logical channel is asked and refuses.
ULONG VolumeUsbChannel(const CUSBAudioFeatureUnit* unit, LONG channel) {
    // USB channel 0 is the master, so property channel 0 is USB channel 1 and property channel 1
    // is USB channel 2. The caller must have checked the channel with VolumeChannelValid first: -1
    // would come out as the master.
    const ULONG logical = static_cast<ULONG>(channel) + 1;
    if (!HasControlOn(unit, logical, usbaudio::kFuVolumeControl) &&
        HasControlOn(unit, kMasterChannel, usbaudio::kFuVolumeControl)) {
        return kMasterChannel;
    }
    return logical;
}

// Mute is the master's where the master has one, whatever property channel is
// named. A unit with mute on its logical channels only has each property
// channel mute its own logical channel, and -1 all of them.
bool MuteOnLogicalChannels(const CUSBAudioFeatureUnit* unit) {
    // This is also true for a unit that has no mute at all. The callers then still send a request,
    // or report STATUS_NOT_SUPPORTED, rather than take this answer as proof that a mute exists.
    return !HasControlOn(unit, kMasterChannel, usbaudio::kFuMuteControl);
}

// The description and members header shared by both nodes' replies; `channels`
// steppings follow.
void WriteNodeDescription(UCHAR* out, ULONG channels, ULONG typeId) {
    KSPROPERTY_DESCRIPTION description{};
    description.AccessFlags = kNodeAccessFlags;
    // The size named is that of the full reply, even when just the description fits the buffer, so
    // that a client with 40 bytes learns how much to allocate: 88 for two channels (40 + 16 + 2 x
    // 16).
    description.DescriptionSize = NodeBasicSupportSize(channels);
    description.PropTypeSet.Set = KSPROPTYPESETID_General;
    description.PropTypeSet.Id = typeId;
    description.PropTypeSet.Flags = 0;
    // One members header follows, and it covers the steppings of every channel; the channel count
    // goes into that header, not here.
    description.MembersListCount = 1;
    description.Reserved = 0;
    // Filled in a local and copied out whole, because the client's buffer may be unaligned.
    std::memcpy(out, &description, sizeof(description));
}

// Goes right behind the description, at byte 40. The caller must already know that the buffer
// holds the full reply.
void WriteMembersHeader(UCHAR* out, ULONG channels) {
    KSPROPERTY_MEMBERSHEADER header{};
    header.MembersFlags = KSPROPERTY_MEMBER_STEPPEDRANGES;
    header.MembersSize = sizeof(KSPROPERTY_STEPPING_LONG);
    header.MembersCount = channels;
    // Tells the client that the members are to be read per channel, the first for property channel
    // 0, and not as alternative ranges of one value.
    header.Flags = KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL;
    std::memcpy(out + sizeof(KSPROPERTY_DESCRIPTION), &header, sizeof(header));
}

// The reply size for `channel` channels is also the offset of that channel's stepping, as the
// earlier ones lie before it: channel 0 goes to byte 56, channel 1 to byte 72. The buffer must
// have passed the full-size test.
void WriteStepping(UCHAR* out, ULONG channel, ULONG delta, LONG minimum, LONG maximum) {
    KSPROPERTY_STEPPING_LONG stepping{};
    stepping.SteppingDelta = delta;
    stepping.Reserved = 0;
    stepping.Bounds.SignedMinimum = minimum;
    stepping.Bounds.SignedMaximum = maximum;
    std::memcpy(out + NodeBasicSupportSize(channel), &stepping, sizeof(stepping));
}

// The tiers of a node's basic-support reply below the full size: the
// description alone, or its AccessFlags alone. True when the caller is done.
bool ShortNodeReply(PPCPROPERTY_REQUEST request, ULONG channels, ULONG typeId, NTSTATUS* status) {
    // A null buffer counts as an empty one whatever size is claimed with it, so the branches that
    // write never see a null pointer.
    const ULONG have = request->Value != nullptr ? request->ValueSize : 0;
    // With two channels, 88 bytes and more leave here with the request and the status untouched,
    // 40 to 87 get the description, 4 to 39 the access flags, and fewer than 4 nothing.
    if (have >= NodeBasicSupportSize(channels)) return false;
    auto* out = static_cast<UCHAR*>(request->Value);
    if (have >= sizeof(KSPROPERTY_DESCRIPTION)) {
        WriteNodeDescription(out, channels, typeId);
        // ValueSize reports the bytes written, not the size the client offered.
        request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
        *status = STATUS_SUCCESS;
    } else if (have >= sizeof(ULONG)) {
        WriteUlong(out, kNodeAccessFlags);
        request->ValueSize = sizeof(ULONG);
        *status = STATUS_SUCCESS;
    } else {
        request->ValueSize = 0;
        *status = STATUS_BUFFER_TOO_SMALL;
    }
    return true;
}

// A node's basic-support reply up to its members' steppings, which follow at
// the returned reply (its size already set). Null when the reply ends before
// them: no feature unit behind the node, or a value buffer for a shorter tier;
// *status says how it ended.
UCHAR* BeginNodeBasicSupport(PPCPROPERTY_REQUEST request, const CUSBAudioFeatureUnit* unit, ULONG typeId,
                             ULONG* channels, NTSTATUS* status) {
    *status = STATUS_SUCCESS;
    // The node number was not resolved to a feature unit, so there is no channel count to size a
    // reply with.
    if (unit == nullptr) {
        request->ValueSize = 0;
        *status = STATUS_UNSUCCESSFUL;
        return nullptr;
    }
    *channels = PropertyChannels(unit);
    if (ShortNodeReply(request, *channels, typeId, status)) return nullptr;
    // Not null here: ShortNodeReply treats a null buffer as size 0 and ends the request, since a
    // full reply takes at least 56 bytes.
    auto* out = static_cast<UCHAR*>(request->Value);
    WriteNodeDescription(out, *channels, typeId);
    WriteMembersHeader(out, *channels);
    // Set for the whole reply before the steppings exist; the caller has to write one for each of
    // `channels`.
    request->ValueSize = NodeBasicSupportSize(*channels);
    return out;
}

// The property channel of a get or set: the instance's first word. Validation
// has made sure that it holds one.
LONG RequestChannel(PPCPROPERTY_REQUEST request) { return ReadLong(request->Instance); }

}  // namespace

// ---- Shared request routines ----

NTSTATUS PropertyBasicSupportReply(PPCPROPERTY_REQUEST request) {
    if (request == nullptr) return STATUS_INVALID_PARAMETER;
    const ULONG have = request->Value != nullptr ? request->ValueSize : 0;
    if (have >= sizeof(KSPROPERTY_DESCRIPTION)) {
        KSPROPERTY_DESCRIPTION description{};
        description.AccessFlags = kGeneralAccessFlags;
        // No members follow, so the description is the entire reply and names its own size.
        description.DescriptionSize = sizeof(KSPROPERTY_DESCRIPTION);
        std::memcpy(request->Value, &description, sizeof(description));
        request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
        return STATUS_SUCCESS;
    }
    if (have >= sizeof(ULONG)) {
        WriteUlong(request->Value, kGeneralAccessFlags);
        request->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    request->ValueSize = 0;
    return STATUS_BUFFER_TOO_SMALL;
}

NTSTATUS ValidatePropertyRequest(PPCPROPERTY_REQUEST request, ULONG valueSize, ULONG instanceSize) {
    if (request == nullptr) return STATUS_INVALID_PARAMETER;
    NTSTATUS status;
    // The size query is answered before the instance is looked at, so a client can ask for the
    // size without naming a channel. STATUS_BUFFER_OVERFLOW fails NT_SUCCESS, and the callers that
    // pass the status on therefore stop with the size in ValueSize.
    if (request->ValueSize == 0) {
        request->ValueSize = valueSize;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (request->ValueSize < valueSize) {
        status = STATUS_BUFFER_TOO_SMALL;
    } else if (request->InstanceSize < instanceSize || (instanceSize > 0 && request->Instance == nullptr)) {
        status = STATUS_BUFFER_TOO_SMALL;
    } else if (request->ValueSize == valueSize && request->Value != nullptr) {
        return STATUS_SUCCESS;
    } else {
        status = STATUS_UNSUCCESSFUL;
    }
    // Traced before ValueSize is cleared, otherwise the message would show 0 for what the client
    // sent.
    UA_TRACE_ERROR(g_usbAudioTrace, "property %u: value %u bytes (%u taken), instance %u bytes (%u taken): 0x%08X",
                   request->PropertyItem != nullptr ? request->PropertyItem->Id : 0xFFFFFFFFu, request->ValueSize,
                   valueSize, request->InstanceSize, instanceSize, static_cast<unsigned>(status));
    request->ValueSize = 0;
    return status;
}

// ---- Conversions ----

LONG VolumeFromUsb(SHORT value) {
    // Multiplied like the others, 0x8000 would read as -8388608, which is -128 dB and not silence.
    if (value == std::numeric_limits<SHORT>::min()) return std::numeric_limits<LONG>::min();
    // A wire value of 384 (1.5 dB) becomes 98304, which is 1.5 x 65536. The widest SHORT times 256
    // fits a LONG with room to spare.
    return static_cast<LONG>(value) * 256;
}

// The mask keeps the low 16 bits in two's complement: -393216 (-6 dB) divides to -1536, is masked
// to 0xFA00 and is -1536 again as a SHORT. A quotient outside the SHORT range would lose its upper
// bits, which is why the value has to be clamped beforehand.
SHORT VolumeToUsb(LONG value) { return static_cast<SHORT>(static_cast<USHORT>((value / 256) & 0xFFFF)); }

LONG SnapVolume(LONG value, ULONG delta, LONG minimum, LONG maximum) {
    LONGLONG v = value;
    if (delta != 0) {
        const LONGLONG d = delta;
        // Half a step is added away from zero and the division cuts the rest. With a step of 32768
        // (half a dB), -50000 becomes -66384, divides to -2 and lands on -65536. A value already
        // on the grid is left alone.
        if (v % d != 0) v = v >= 0 ? (v + d / 2) / d * d : (v - d / 2) / d * d;
    }
    // Tested before the clamp, as no value could satisfy both bounds.
    if (minimum > maximum) {
        UA_TRACE_ERROR(g_usbAudioTrace, "volume range %d to %d is upside down: the maximum holds", minimum, maximum);
        return maximum;
    }
    // The clamp comes after the rounding, so the bounds win over the grid: rounding may step past
    // an end of the range, and a bound that is no multiple of the step is returned as it is.
    if (v < minimum) return minimum;
    if (v > maximum) return maximum;
    return static_cast<LONG>(v);
}

// ---- Per-node operations ----

CUSBAudioFeatureUnit* CUSBAudioAdapter::FeatureUnitOfNode(ULONG node) {
    const PCFILTER_DESCRIPTOR& d = filterDescriptor;
    // The node comes from the request and is checked against the count. The entry size is compared
    // too, because the cast below reads driver fields that a plain port class node descriptor does
    // not have.
    if (d.Nodes == nullptr || d.NodeCount == 0 || node >= d.NodeCount || d.NodeSize != sizeof(FilterNodeEntry)) {
        return nullptr;
    }
    // Steps in bytes by the table's own entry size; Nodes is typed as the plain descriptor, and
    // indexing it directly would use the wrong stride.
    const auto* entry = reinterpret_cast<const FilterNodeEntry*>(reinterpret_cast<const UCHAR*>(d.Nodes) +
                                                                 static_cast<SIZE_T>(node) * d.NodeSize);
    CUSBAudioEntity* entity = entry->Own.entity;
    // The static_cast below checks nothing at run time, so the entity's kind must be asked first.
    // Nodes backed by another kind of entity give null.
    if (entity == nullptr || !entity->IsFeatureUnit()) return nullptr;
    return static_cast<CUSBAudioFeatureUnit*>(entity);
}

// Asks the unit for its range in 1/256 dB and scales it to property units by 256. The resolution
// passes through USHORT because it is a size without a sign: 0x0080 becomes 32768, half a dB. The
// outputs are written on success only, so callers must look at the status first.
NTSTATUS CUSBAudioAdapter::GetNodeVolumeRange(ULONG node, LONG channel, PLONG minimum, PLONG maximum,
                                              PULONG steppingDelta) {
    CUSBAudioFeatureUnit* unit = FeatureUnitOfNode(node);
    if (unit == nullptr || !VolumeChannelValid(unit, channel)) return STATUS_INVALID_PARAMETER;
    SHORT low = 0, high = 0, resolution = 0;
    const NTSTATUS status = audioFunction.GetVolumeRange(unit, VolumeUsbChannel(unit, channel), &low, &high, &resolution);
    if (!NT_SUCCESS(status)) return status;
    *minimum = static_cast<LONG>(low) * 256;
    *maximum = static_cast<LONG>(high) * 256;
    *steppingDelta = static_cast<ULONG>(static_cast<USHORT>(resolution)) * 256;
    return STATUS_SUCCESS;
}

// Silence comes back as the lowest LONG through VolumeFromUsb. On failure *value keeps what the
// caller put there.
NTSTATUS CUSBAudioAdapter::GetNodeVolume(ULONG node, LONG channel, PLONG value) {
    CUSBAudioFeatureUnit* unit = FeatureUnitOfNode(node);
    if (unit == nullptr || !VolumeChannelValid(unit, channel)) return STATUS_INVALID_PARAMETER;
    SHORT usb = 0;
    const NTSTATUS status = audioFunction.GetVolume(unit, VolumeUsbChannel(unit, channel), &usb);
    if (NT_SUCCESS(status)) *value = VolumeFromUsb(usb);
    return status;
}

// Neither rounds nor clamps. VolumeProperty has done both with SnapVolume, and another caller must
// do the same, as VolumeToUsb keeps only 16 bits.
NTSTATUS CUSBAudioAdapter::SetNodeVolume(ULONG node, LONG channel, LONG value) {
    CUSBAudioFeatureUnit* unit = FeatureUnitOfNode(node);
    if (unit == nullptr || !VolumeChannelValid(unit, channel)) return STATUS_INVALID_PARAMETER;
    return audioFunction.SetVolume(unit, VolumeUsbChannel(unit, channel), VolumeToUsb(value));
}

NTSTATUS CUSBAudioAdapter::GetNodeMute(ULONG node, LONG channel, PUCHAR value) {
    CUSBAudioFeatureUnit* unit = FeatureUnitOfNode(node);
    if (unit == nullptr || !MuteChannelValid(unit, channel)) return STATUS_INVALID_PARAMETER;
    // A master mute answers for property channel 0, 1 or -1 alike, so the channel plays no part
    // from here.
    if (!MuteOnLogicalChannels(unit)) return audioFunction.GetMute(unit, kMasterChannel, value);
    if (channel >= 0) return audioFunction.GetChannelMute(unit, static_cast<ULONG>(channel) + 1, value);
    // The whole unit reads as its first channel that has a mute.
    for (ULONG c = 1; c <= PropertyChannels(unit); ++c) {
        if (HasControlOn(unit, c, usbaudio::kFuMuteControl)) return audioFunction.GetChannelMute(unit, c, value);
    }
    // No channel offers a readable mute, so the master is asked and the result of that request is
    // the answer.
    return audioFunction.GetMute(unit, kMasterChannel, value);
}

NTSTATUS CUSBAudioAdapter::SetNodeMute(ULONG node, LONG channel, ULONG value) {
    CUSBAudioFeatureUnit* unit = FeatureUnitOfNode(node);
    if (unit == nullptr || !MuteChannelValid(unit, channel)) return STATUS_INVALID_PARAMETER;
    // Any value but 0 is a mute; the unit is sent exactly 0 or 1.
    const UCHAR muted = value != 0 ? 1 : 0;
    if (!MuteOnLogicalChannels(unit)) return audioFunction.SetMute(unit, kMasterChannel, muted);
    if (channel >= 0) return audioFunction.SetChannelMute(unit, static_cast<ULONG>(channel) + 1, muted);
    // The whole unit: every channel that has a mute; the first failure ends it.
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    // Channels set before a failure keep their new state. If no channel has a mute, the loop sends
    // nothing and STATUS_NOT_SUPPORTED stands.
    for (ULONG c = 1; c <= PropertyChannels(unit); ++c) {
        if (!HasControlOn(unit, c, usbaudio::kFuMuteControl)) continue;
        status = audioFunction.SetChannelMute(unit, c, muted);
        if (!NT_SUCCESS(status)) break;
    }
    return status;
}

// ---- Request-level handlers ----

NTSTATUS CUSBAudioAdapter::VolumeBasicSupport(PPCPROPERTY_REQUEST request) {
    ULONG channels = 0;
    NTSTATUS status;
    UCHAR* out = BeginNodeBasicSupport(request, FeatureUnitOfNode(request->Node), VT_I4, &channels, &status);
    if (out == nullptr) return status;
    // The range is read from the unit for each property channel. Where the master stands in for
    // the logical channels, the same range is repeated in every stepping. A failed read ends the
    // loop and its status is returned.
    for (ULONG c = 0; c < channels; ++c) {
        LONG minimum = 0, maximum = 0;
        ULONG delta = 0;
        status = GetNodeVolumeRange(request->Node, static_cast<LONG>(c), &minimum, &maximum, &delta);
        if (!NT_SUCCESS(status)) break;
        WriteStepping(out, c, delta, minimum, maximum);
    }
    return status;
}

NTSTATUS CUSBAudioAdapter::MuteBasicSupport(PPCPROPERTY_REQUEST request) {
    ULONG channels = 0;
    NTSTATUS status;
    UCHAR* out = BeginNodeBasicSupport(request, FeatureUnitOfNode(request->Node), VT_BOOL, &channels, &status);
    if (out == nullptr) return status;
    // Mute needs nothing from the unit here: each channel goes from 0 to 1 in steps of 1.
    for (ULONG c = 0; c < channels; ++c) WriteStepping(out, c, 1, 0, 1);
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioAdapter::VolumeProperty(PPCPROPERTY_REQUEST request) {
    // Basic support goes first because it accepts several buffer sizes, while the validation below
    // insists on exactly one.
    if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) return VolumeBasicSupport(request);
    NTSTATUS status = ValidatePropertyRequest(request, sizeof(LONG), sizeof(LONG));
    if (!NT_SUCCESS(status)) return status;
    const LONG channel = RequestChannel(request);
    LONG minimum = 0, maximum = 0;
    ULONG delta = 0;
    // Reading the range also checks the node and the channel, so a bad channel ends here for get
    // and set alike. The set needs the range to clamp with, the get to compare with.
    status = GetNodeVolumeRange(request->Node, channel, &minimum, &maximum, &delta);
    if (!NT_SUCCESS(status)) return status;
    if (request->Verb & KSPROPERTY_TYPE_GET) {
        LONG value = 0;
        status = GetNodeVolume(request->Node, channel, &value);
        if (NT_SUCCESS(status)) {
            WriteLong(request->Value, value);
            // A reading off the range or the grid is traced but still returned as the unit gave
            // it. The 64-bit cast keeps the remainder signed: LONG % ULONG would turn -196608 into
            // 4294770688, and a step of 196608 would leave 65536 instead of 0.
            if (value < minimum || value > maximum || (delta != 0 && value % static_cast<LONGLONG>(delta) != 0)) {
                UA_TRACE_WARNING(g_usbAudioTrace, "node %u channel %d: volume %d outside %d..%d step %u",
                                 request->Node, channel, value, minimum, maximum, delta);
            }
        }
        request->ValueSize = sizeof(LONG);
        return status;
    }
    if (request->Verb & KSPROPERTY_TYPE_SET) {
        const LONG value = SnapVolume(ReadLong(request->Value), delta, minimum, maximum);
        // The client's buffer receives the adjusted value, so it can see what was sent to the
        // unit.
        WriteLong(request->Value, value);
        return SetNodeVolume(request->Node, channel, value);
    }
    return status;
}

NTSTATUS CUSBAudioAdapter::MuteProperty(PPCPROPERTY_REQUEST request) {
    if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) return MuteBasicSupport(request);
    NTSTATUS status = ValidatePropertyRequest(request, sizeof(LONG), sizeof(LONG));
    if (!NT_SUCCESS(status)) return status;
    const LONG channel = RequestChannel(request);
    if (request->Verb & KSPROPERTY_TYPE_GET) {
        UCHAR muted = 0;
        // The unit's mute is one byte, the property a 32-bit BOOL; the byte is widened to 0 or 1
        // so that the upper bytes of the buffer are defined.
        status = GetNodeMute(request->Node, channel, &muted);
        if (NT_SUCCESS(status)) WriteUlong(request->Value, muted != 0 ? 1 : 0);
        request->ValueSize = sizeof(ULONG);
        return status;
    }
    if (request->Verb & KSPROPERTY_TYPE_SET) {
        ULONG value;
        std::memcpy(&value, request->Value, sizeof(value));
        return SetNodeMute(request->Node, channel, value);
    }
    return status;
}

NTSTATUS CUSBAudioAdapter::NodePropertyHandler(PPCPROPERTY_REQUEST request) {
    // PCFILTER_NODE marks a request to the filter as a whole, which has no feature unit behind it.
    if (request == nullptr || request->PropertyItem == nullptr || request->Node == PCFILTER_NODE) {
        return STATUS_UNSUCCESSFUL;
    }
    switch (request->PropertyItem->Id) {
        case kVolumeLevelPropertyId: return VolumeProperty(request);
        case kMutePropertyId: return MuteProperty(request);
        default:
            UA_TRACE_ERROR(g_usbAudioTrace, "node %u: property %u not handled", request->Node,
                           request->PropertyItem->Id);
            return STATUS_UNSUCCESSFUL;
    }
}

// ---- Jack descriptions ----

NTSTATUS CUSBAudioAdapter::JackPropertyHandler(PPCPROPERTY_REQUEST request) {
    if (request == nullptr || request->PropertyItem == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    const ULONG id = request->PropertyItem->Id;
    if (id != KSPROPERTY_JACK_DESCRIPTION && id != KSPROPERTY_JACK_DESCRIPTION2) return STATUS_INVALID_DEVICE_REQUEST;
    if (request->InstanceSize < sizeof(ULONG) || request->Instance == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    // The pin number is read as a LONG and made unsigned, so a negative one turns into a huge
    // number and fails the count check below.
    const ULONG pin = static_cast<ULONG>(ReadLong(request->Instance));
    const PCFILTER_DESCRIPTOR& d = filterDescriptor;
    if (d.Pins == nullptr || pin >= d.PinCount || d.PinSize != sizeof(FilterPinEntry)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Answered after the pin check, so basic support too is refused for a pin that does not exist.
    if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) return PropertyBasicSupportReply(request);
    const ULONG itemSize = id == KSPROPERTY_JACK_DESCRIPTION ? sizeof(KSJACK_DESCRIPTION) : sizeof(KSJACK_DESCRIPTION2);
    // The list header counts towards the reply: 8 + 28 = 36 bytes for the first description, 8 + 8
    // = 16 for the second.
    const ULONG replySize = sizeof(KSMULTIPLE_ITEM) + itemSize;
    // The instance size is passed as 0 because the instance was checked above with its own status.
    NTSTATUS status = ValidatePropertyRequest(request, replySize, 0);
    if (!NT_SUCCESS(status)) return status;
    if ((request->Verb & KSPROPERTY_TYPE_GET) == 0) return status;

    const auto* entry = reinterpret_cast<const FilterPinEntry*>(reinterpret_cast<const UCHAR*>(d.Pins) +
                                                                static_cast<SIZE_T>(pin) * d.PinSize);
    // A bridge pin stands for the physical side of the filter; a streaming pin has no jack to
    // describe.
    if (entry->Descriptor.KsPinDescriptor.Communication != KSPIN_COMMUNICATION_BRIDGE) return STATUS_SUCCESS;
    CUSBAudioEntity* entity = entry->Own.entity;
    // Null is allowed from here on: both descriptions have an answer for a pin without a terminal.
    auto* terminal = entity != nullptr && entity->IsTerminal() ? static_cast<CUSBAudioTerminal*>(entity) : nullptr;

    auto* out = static_cast<UCHAR*>(request->Value);
    // Size covers the header as well as the one item behind it.
    const KSMULTIPLE_ITEM header{replySize, 1};
    std::memcpy(out, &header, sizeof(header));
    if (id == KSPROPERTY_JACK_DESCRIPTION) {
        KSJACK_DESCRIPTION jack{};
        jack.ChannelMapping = 3;  // front left and front right
        jack.Color = 0;
        jack.ConnectionType = static_cast<EPcxConnectionType>(0);
        jack.GeoLocation = static_cast<EPcxGeoLocation>(2);
        jack.GenLocation = static_cast<EPcxGenLocation>(0);
        jack.PortConnection = static_cast<EPxcPortConnection>(0);
        const ULONG connected = terminal != nullptr ? terminal->IsConnected() : kConnectionUnknown;
        // Only an answer of 0 reads as unplugged.
        jack.IsConnected = connected == 0 ? FALSE : TRUE;
        std::memcpy(out + sizeof(header), &jack, sizeof(jack));
    } else {
        KSJACK_DESCRIPTION2 jack{};
        jack.DeviceStateInfo = 0;
        // Presence detection is claimed just where the terminal lets its connector control be
        // read, as otherwise nothing could report a plug or unplug.
        jack.JackCapabilities =
            terminal != nullptr && terminal->IsControlReadable(kJackConnectorControl) ? JACKDESC2_PRESENCE_DETECT_CAPABILITY : 0;
        std::memcpy(out + sizeof(header), &jack, sizeof(jack));
    }
    request->ValueSize = replySize;
    return STATUS_SUCCESS;
}
