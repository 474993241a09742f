// What an alternate setting offers, as format and rate selection read it: its
// Type I format, the rates of a release 1.0 format, and the format-tag rules.
#pragma once

#include "kernel/usbaudio/alternate_format.h"
#include "kernel/usbaudio/audio_function.h"

namespace format_rules {

constexpr ULONG kWaveFormatPcm = 1;

// True for an alternate with AS_GENERAL and FORMAT_TYPE whose format is Type I.
bool ReadTypeI(bool uac2, const AlternateSettingInfo& info, AlternateFormat* format);

inline ULONG ContainerBits(const AlternateFormat& f) { return f.subslotSize * 8; }

// Release 1.0: whether the format's own rates offer `rate` (continuous bounds inclusive).
bool OffersRate(const AlternateSettingInfo& info, const AlternateFormat& f, ULONG rate);

// The format-tag filter: every format bit (2.0) or the tag (1.0) must agree with
// the requested tag, and the resolution picks PCM8 for 8 bits and PCM otherwise.
// Together they admit PCM requests only.
bool FormatAgrees(bool uac2, const AlternateFormat& f, ULONG formatTag);

// Whether the alternate's data endpoint can carry the format at `rate`: its
// largest packet, with the length a unit may want before each OUT packet, fits
// the endpoint's packets. False without a data endpoint.
bool CarriesRate(const CUSBAudioCL& function, const AlternateSettingInfo& info, const AlternateFormat& f, ULONG rate);
// The highest rate the alternate's data endpoint carries in the format; 0 for none.
ULONG HighestCarriedRate(const CUSBAudioCL& function, const AlternateSettingInfo& info, const AlternateFormat& f);

// The direction's interface (0 render, 1 capture), null for anything else.
AudioStreamingInterface* DirectionInterface(CUSBAudioCL& function, ULONG direction);

// The clock of a release 2.0 interface, null when its terminal has none.
CUSBAudioClock* InterfaceClock(const AudioStreamingInterface* record);

}  // namespace format_rules
