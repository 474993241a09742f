// USB Audio Class 1.0 and 2.0 codes shared by the descriptor builder and the
// virtual unit: subclasses, descriptor subtypes, request codes, control selectors.
#pragma once

#include "platform/km/types.h"

namespace platform::uac {

enum class Version : UCHAR { v1 = 1, v2 = 2 };

constexpr USHORT kBcdAdc1 = 0x0100;
constexpr USHORT kBcdAdc2 = 0x0200;

constexpr UCHAR kSubclassAudioControl = 0x01;
constexpr UCHAR kSubclassAudioStreaming = 0x02;
constexpr UCHAR kSubclassMidiStreaming = 0x03;
constexpr UCHAR kProtocolV1 = 0x00;
constexpr UCHAR kProtocolV2 = 0x20;  // IP_VERSION_02_00
constexpr UCHAR kFunctionSubclassUndefined = 0x00;
constexpr UCHAR kFunctionProtocolV2 = 0x20;

// Audio-control interface descriptor subtypes.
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

// Audio-streaming interface and endpoint descriptor subtypes.
constexpr UCHAR kAsGeneral = 0x01;
constexpr UCHAR kAsFormatType = 0x02;
constexpr UCHAR kEpGeneral = 0x01;

constexpr UCHAR kFormatTypeI = 0x01;
constexpr UCHAR kFormatTypeII = 0x02;
constexpr UCHAR kFormatTypeIII = 0x03;

// UAC 1.0 wFormatTag values; UAC 2.0 bmFormats bits of type I.
constexpr USHORT kFormatTagPcm = 0x0001;
constexpr USHORT kFormatTagPcm8 = 0x0002;
constexpr USHORT kFormatTagIeeeFloat = 0x0003;
constexpr ULONG kFormatsPcm = 1u << 0;
constexpr ULONG kFormatsPcm8 = 1u << 1;
constexpr ULONG kFormatsIeeeFloat = 1u << 2;
constexpr ULONG kFormatsRaw = 1u << 31;

// Terminal types.
constexpr USHORT kTerminalUsbStreaming = 0x0101;
constexpr USHORT kTerminalMicrophone = 0x0201;
constexpr USHORT kTerminalSpeaker = 0x0301;
constexpr USHORT kTerminalHeadphones = 0x0302;
constexpr USHORT kTerminalLineConnector = 0x0603;
constexpr USHORT kTerminalSpdif = 0x0605;

// Clock source bmAttributes (UAC 2.0): bits 0-1 the kind, bit 2 synced to SOF.
constexpr UCHAR kClockExternal = 0x00;
constexpr UCHAR kClockInternalFixed = 0x01;
constexpr UCHAR kClockInternalVariable = 0x02;
constexpr UCHAR kClockInternalProgrammable = 0x03;

// UAC 2.0 control bit pairs: 01 read-only, 11 host-programmable.
constexpr ULONG kControlReadOnly = 0x1;
constexpr ULONG kControlReadWrite = 0x3;
// The bit pair of control `n` (1-based selector) in a UAC 2.0 bmControls word.
constexpr ULONG controlBits(ULONG bits, unsigned selector) { return bits << (2 * (selector - 1)); }

// ---- Requests ----------------------------------------------------------------------

constexpr UCHAR kRequestTypeClassInterfaceOut = 0x21;
constexpr UCHAR kRequestTypeClassInterfaceIn = 0xA1;
constexpr UCHAR kRequestTypeClassEndpointOut = 0x22;
constexpr UCHAR kRequestTypeClassEndpointIn = 0xA2;
constexpr UCHAR kRequestTypeVendorInterfaceOut = 0x41;

// UAC 2.0 attributes; direction comes from bmRequestType.
constexpr UCHAR kRequestCur = 0x01;
constexpr UCHAR kRequestRange = 0x02;
constexpr UCHAR kRequestMem = 0x03;

// UAC 1.0 requests: bit 7 set for GET.
constexpr UCHAR kSetCur = 0x01;
constexpr UCHAR kSetMin = 0x02;
constexpr UCHAR kSetMax = 0x03;
constexpr UCHAR kSetRes = 0x04;
constexpr UCHAR kGetCur = 0x81;
constexpr UCHAR kGetMin = 0x82;
constexpr UCHAR kGetMax = 0x83;
constexpr UCHAR kGetRes = 0x84;

// Control selectors.
constexpr UCHAR kCsSamFreq = 0x01;        // clock source, UAC 2.0
constexpr UCHAR kCsClockValid = 0x02;     // clock source, UAC 2.0
constexpr UCHAR kCsClockSelector = 0x01;  // clock selector, UAC 2.0
constexpr UCHAR kCsSelector = 0x01;       // selector unit (wValue high byte 0 in UAC 1.0)
constexpr UCHAR kCsTerminalConnector = 0x02;  // UAC 2.0 terminals
constexpr UCHAR kCsMute = 0x01;           // feature unit
constexpr UCHAR kCsVolume = 0x02;         // feature unit
constexpr UCHAR kCsEpSamplingFreq = 0x01;  // UAC 1.0 endpoint
constexpr UCHAR kCsEpPitch = 0x02;         // UAC 1.0 endpoint

// UAC 1.0 class-specific endpoint bmAttributes.
constexpr UCHAR kEp1SamplingFreqControl = 0x01;
constexpr UCHAR kEp1PitchControl = 0x02;
constexpr UCHAR kEp1MaxPacketsOnly = 0x80;

}  // namespace platform::uac
