// The property requests of the wave filter's volume and mute nodes, and the two
// request routines every property handler of the driver shares. The handlers
// themselves are members of CUSBAudioAdapter (volume_mute.cpp): the miniport's
// node handler passes each request to CUSBAudioAdapter::NodePropertyHandler.
//
// A PCPROPERTY_REQUEST comes from a client through the framework and is outside
// input: every size and pointer in it is checked before it is used, and the
// Instance and Value buffers are read and written bytewise (no alignment is
// assumed). PASSIVE_LEVEL only: the node requests send synchronous class
// requests.
#pragma once

#include "platform/km/types.h"
#include "platform/portcls/ks.h"
#include "platform/portcls/portcls.h"

// Property ids the node handler answers, and the access flags of its replies.
constexpr ULONG kVolumeLevelPropertyId = 4;  // KSPROPERTY_AUDIO_VOLUMELEVEL
constexpr ULONG kMutePropertyId = 13;        // KSPROPERTY_AUDIO_MUTE
constexpr ULONG kGeneralAccessFlags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT;  // 0x201
constexpr ULONG kNodeAccessFlags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;  // 0x203

// The size of a node's basic-support reply: the description, the members
// header and one stepping per property channel.
constexpr ULONG NodeBasicSupportSize(ULONG channels) {
    return sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) +
           channels * sizeof(KSPROPERTY_STEPPING_LONG);
}

// A bare KSPROPERTY_DESCRIPTION (get and basic support, no type, no members):
// 40 bytes and more get it whole, 4 to 39 its AccessFlags only (ValueSize 4);
// below 4 ValueSize 0 and STATUS_BUFFER_TOO_SMALL.
NTSTATUS PropertyBasicSupportReply(PPCPROPERTY_REQUEST request);

// Checks a get or set request against the value and instance sizes the property
// takes, in this order: no request STATUS_INVALID_PARAMETER; ValueSize 0 (a size
// query) STATUS_BUFFER_OVERFLOW with ValueSize set to `valueSize`; a smaller
// value buffer, or an instance smaller than `instanceSize` (or absent while one
// is needed), STATUS_BUFFER_TOO_SMALL; a value buffer of exactly `valueSize`
// bytes succeeds; a larger one, or none, STATUS_UNSUCCESSFUL. ValueSize becomes
// 0 with every result but success and the size query's.
NTSTATUS ValidatePropertyRequest(PPCPROPERTY_REQUEST request, ULONG valueSize, ULONG instanceSize);

// ---- Conversions between Kernel Streaming and USB Audio Class units ----
// Volume in a property is 1/65536 dB in a signed 32-bit value, on the wire
// 1/256 dB in a signed 16-bit value.

// The USB silence value 0x8000 reads as 0x80000000, every other as value x 256.
LONG VolumeFromUsb(SHORT value);
// Truncated toward zero; the caller has clamped the value to the unit's range.
SHORT VolumeToUsb(LONG value);
// Puts `value` on the grid of `delta` (the nearest multiple, halfway away from
// zero; no grid when delta is 0), then clamps it to [minimum, maximum] (to the
// maximum when the unit reports minimum above maximum). Computed in 64 bits, so
// that values near the ends of the 32-bit range never wrap to the other end.
LONG SnapVolume(LONG value, ULONG delta, LONG minimum, LONG maximum);
