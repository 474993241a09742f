// The audio class's descriptor codes and field offsets as the driver reads them,
// and little-endian readers for descriptor bytes. Offsets are byte offsets from
// the start of a descriptor; a reader may only be used once the descriptor's
// length has passed the check of descriptor_limits.h.
#pragma once

#include "platform/km/types.h"

namespace usbaudio {

constexpr UCHAR kInterfaceClassAudio = 0x01;
constexpr UCHAR kInterfaceClassVendor = 0xFF;
constexpr UCHAR kSubclassAudioControl = 0x01;
constexpr UCHAR kSubclassAudioStreaming = 0x02;

constexpr UCHAR kCsInterface = 0x24;
constexpr UCHAR kCsEndpoint = 0x25;

constexpr USHORT kBcdAdc2 = 0x0200;

// Audio-control descriptor subtypes.
constexpr UCHAR kAcHeader = 0x01;
constexpr UCHAR kAcInputTerminal = 0x02;
constexpr UCHAR kAcOutputTerminal = 0x03;
constexpr UCHAR kAcMixerUnit = 0x04;
constexpr UCHAR kAcSelectorUnit = 0x05;
constexpr UCHAR kAcFeatureUnit = 0x06;
constexpr UCHAR kAc1ProcessingUnit = 0x07;
constexpr UCHAR kAc1ExtensionUnit = 0x08;
constexpr UCHAR kAc2EffectUnit = 0x07;
constexpr UCHAR kAc2ProcessingUnit = 0x08;
constexpr UCHAR kAc2ExtensionUnit = 0x09;
constexpr UCHAR kAc2ClockSource = 0x0A;
constexpr UCHAR kAc2ClockSelector = 0x0B;
constexpr UCHAR kAc2ClockMultiplier = 0x0C;
constexpr UCHAR kAc2SampleRateConverter = 0x0D;
// First subtype past the last entity of each release; it and 0 and 1 end the entity walk.
constexpr UCHAR kAc1SubtypeEnd = 0x09;
constexpr UCHAR kAc2SubtypeEnd = 0x0E;

// Audio-streaming descriptor subtypes.
constexpr UCHAR kAsGeneral = 0x01;
constexpr UCHAR kAsFormatType = 0x02;
constexpr UCHAR kEpGeneral = 0x01;

constexpr UCHAR kFormatTypeI = 0x01;
constexpr UCHAR kFormatTypeII = 0x02;
constexpr UCHAR kFormatTypeIII = 0x03;

// Common to every class-specific descriptor.
constexpr ULONG kOffSubtype = 2;
constexpr ULONG kOffEntityId = 3;  // bTerminalID, bUnitID or bClockID

// Audio-control header.
constexpr ULONG kOffHeaderBcdAdc = 3;
constexpr ULONG kOffHeaderTotal1 = 5;
constexpr ULONG kOffHeaderTotal2 = 6;
constexpr ULONG kOffHeaderCollection1 = 7;  // bInCollection

// Terminals.
constexpr ULONG kOffTerminalType = 4;
constexpr ULONG kOffInputClock2 = 7;
constexpr ULONG kOffInputControls2 = 14;
constexpr ULONG kOffOutputSource = 7;
constexpr ULONG kOffOutputClock2 = 8;
constexpr ULONG kOffOutputControls2 = 9;

// Feature unit.
constexpr ULONG kOffFeatureSource = 4;
constexpr ULONG kOffFeatureControls2 = 5;
constexpr ULONG kOffFeatureControlSize1 = 5;
constexpr ULONG kOffFeatureControls1 = 6;

// Clock source and clock selector.
constexpr ULONG kOffClockAttributes = 4;
constexpr ULONG kOffClockControls = 5;
constexpr ULONG kOffSelectorPins = 4;
constexpr ULONG kOffSelectorSources = 5;

// AS_GENERAL.
constexpr ULONG kOffGeneralTerminalLink = 3;
constexpr ULONG kOffGeneralFormatTag1 = 5;
constexpr ULONG kOffGeneralFormatType2 = 5;
constexpr ULONG kOffGeneralFormats2 = 6;
constexpr ULONG kOffGeneralChannels2 = 10;

// FORMAT_TYPE.
constexpr ULONG kOffFormatType = 3;
constexpr ULONG kOffFormatSubslot2 = 4;
constexpr ULONG kOffFormatBits2 = 5;
constexpr ULONG kOffFormatChannels1 = 4;
constexpr ULONG kOffFormatSubframe1 = 5;
constexpr ULONG kOffFormatBits1 = 6;
constexpr ULONG kOffFormatRateType1 = 7;  // bSamFreqType: 0 continuous, n discrete rates
constexpr ULONG kOffFormatRates1 = 8;
constexpr ULONG kOffFormatRateTypeII1 = 8;  // type II formats carry wMaxBitRate and wSamplesPerFrame first
constexpr ULONG kOffFormatRatesII1 = 9;

// Standard endpoint and the audio class 1.0 additions.
constexpr ULONG kOffEndpointAddress = 2;
constexpr ULONG kOffEndpointAttributes = 3;
constexpr ULONG kOffEndpointMaxPacket = 4;
constexpr ULONG kOffEndpointInterval = 6;
constexpr ULONG kOffEndpointSynchAddress1 = 8;
constexpr ULONG kEndpointLength1 = 9;

// bmAttributes of an endpoint.
constexpr UCHAR kEndpointTransferMask = 0x03;
constexpr UCHAR kEndpointSyncShift = 2;
constexpr UCHAR kEndpointUsageShift = 4;
constexpr UCHAR kEndpointIsochronous = 0x01;
constexpr UCHAR kUsageData = 0;
constexpr UCHAR kUsageFeedback = 1;
constexpr UCHAR kUsageImplicitFeedbackData = 2;

inline UCHAR ReadU8(const UCHAR* d, ULONG offset) { return d[offset]; }
inline USHORT ReadU16(const UCHAR* d, ULONG offset) {
    return static_cast<USHORT>(d[offset] | d[offset + 1] << 8);
}
inline ULONG ReadU24(const UCHAR* d, ULONG offset) {
    return static_cast<ULONG>(d[offset]) | static_cast<ULONG>(d[offset + 1]) << 8 |
           static_cast<ULONG>(d[offset + 2]) << 16;
}
inline ULONG ReadU32(const UCHAR* d, ULONG offset) {
    return ReadU24(d, offset) | static_cast<ULONG>(d[offset + 3]) << 24;
}

inline UCHAR EndpointTransferType(const UCHAR* endpoint) {
    return endpoint[kOffEndpointAttributes] & kEndpointTransferMask;
}
inline UCHAR EndpointSyncType(const UCHAR* endpoint) {
    return (endpoint[kOffEndpointAttributes] >> kEndpointSyncShift) & 3;
}
inline UCHAR EndpointUsageType(const UCHAR* endpoint) {
    return (endpoint[kOffEndpointAttributes] >> kEndpointUsageShift) & 3;
}

}  // namespace usbaudio
