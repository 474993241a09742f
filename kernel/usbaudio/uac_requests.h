// The audio class's requests as the driver sends them: request types, request
// codes, control selectors and the terminal types it tells apart. The
// descriptor layout lives in uac_descriptors.h.
#pragma once

#include "platform/km/types.h"

namespace usbaudio {

// bmRequestType: class requests to an interface or entity, and to an endpoint.
constexpr UCHAR kClassInterfaceIn = 0xA1;
constexpr UCHAR kClassInterfaceOut = 0x21;
constexpr UCHAR kClassEndpointIn = 0xA2;
constexpr UCHAR kClassEndpointOut = 0x22;
constexpr UCHAR kVendorInterfaceOut = 0x41;

// Request codes. Release 2.0 sends CUR and RANGE with the direction in the
// request type; release 1.0 adds the direction to the code (SET 0x00, GET 0x80).
constexpr UCHAR kRequestCur = 0x01;
constexpr UCHAR kRequestRange = 0x02;  // release 2.0
constexpr UCHAR kRequestMin = 0x02;    // release 1.0
constexpr UCHAR kRequestMax = 0x03;    // release 1.0
constexpr UCHAR kRequestRes = 0x04;    // release 1.0
constexpr UCHAR kRequestSet1 = 0x00;
constexpr UCHAR kRequestGet1 = 0x80;
constexpr UCHAR kSetCur1 = kRequestSet1 | kRequestCur;
constexpr UCHAR kGetCur1 = kRequestGet1 | kRequestCur;

// Control selectors of release 2.0 clocks and terminals.
constexpr UCHAR kCsSamplingFrequency = 0x01;
constexpr UCHAR kCsClockValid = 0x02;
constexpr UCHAR kCxClockSelector = 0x01;
constexpr UCHAR kTeConnector = 0x02;

// Feature unit controls, numbered from 0 as the control bits count them; the
// control selector is the number plus 1.
constexpr ULONG kFuMuteControl = 0;
constexpr ULONG kFuVolumeControl = 1;

// Release 1.0 endpoint control: the sampling frequency, in the high byte of wValue.
constexpr USHORT kEpSamplingFreqControl = 0x0100;
// Bit 0 of the class-specific endpoint's bmAttributes: that control is present.
constexpr UCHAR kEpSamplingFreqAttribute = 0x01;

// The vendor request that switches a streaming interface's native mode.
constexpr UCHAR kVendorNativeModeRequest = 0x00;

// Terminal types.
constexpr USHORT kTerminalUsbUndefined = 0x0100;
constexpr USHORT kTerminalUsbStreaming = 0x0101;

}  // namespace usbaudio
