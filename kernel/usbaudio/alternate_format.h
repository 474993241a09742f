// What an alternate setting's class-specific descriptors say about the stream it
// carries: format type, channels, sample size and, on release 1.0, the rates.
// Release 2.0 rates are the clock's, never the descriptors'.
#pragma once

#include "kernel/usbaudio/audio_function.h"

struct AlternateFormat {
    UCHAR formatType;      // bFormatType; 0 without a format descriptor
    ULONG channels;        // release 2.0 from AS_GENERAL, release 1.0 from the format
    ULONG subslotSize;     // bytes of one sample (release 1.0 bSubframeSize); 0 for type II
    ULONG bitResolution;   // 0 for type II
    USHORT formatTag;      // release 1.0 wFormatTag of AS_GENERAL
    ULONG formats;         // release 2.0 bmFormats of AS_GENERAL
    bool continuousRates;  // release 1.0: lowerRate to upperRate; else rateCount discrete rates
    ULONG rateCount;
    ULONG lowerRate;
    ULONG upperRate;
};

// False when the alternate has no AS_GENERAL descriptor.
bool ReadAlternateFormat(bool uac2, const AlternateSettingInfo& info, AlternateFormat* format);
// Discrete rate `index` (below rateCount) of a release 1.0 format.
ULONG AlternateDiscreteRate(const AlternateSettingInfo& info, ULONG index);
