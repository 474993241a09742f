/*
 * Turns an alternate setting's raw class descriptors into one zeroed, then filled,
 * AlternateFormat, with separate paths for release 2.0 and 1.0. Release 1.0 discrete rates are
 * only counted there; callers then fetch each by index from the same descriptor.
 */
#include "kernel/usbaudio/alternate_format.h"

#include "kernel/usbaudio/uac_descriptors.h"

using namespace usbaudio;

namespace {

ULONG RatesOffset(const UCHAR* format) {
    return format[kOffFormatType] == kFormatTypeII ? kOffFormatRatesII1 : kOffFormatRates1;
}

}  // namespace

bool ReadAlternateFormat(bool uac2, const AlternateSettingInfo& info, AlternateFormat* format) {
    *format = {};
    const UCHAR* general = info.generalDescriptor;
    if (general == nullptr) return false;
    const UCHAR* f = info.formatDescriptor;
    if (uac2) {
        format->formats = ReadU32(general, kOffGeneralFormats2);
        format->channels = general[kOffGeneralChannels2];
        format->formatType = f != nullptr ? f[kOffFormatType] : general[kOffGeneralFormatType2];
        if (f != nullptr && format->formatType != kFormatTypeII) {
            format->subslotSize = f[kOffFormatSubslot2];
            format->bitResolution = f[kOffFormatBits2];
        }
        return true;
    }
    format->formatTag = ReadU16(general, kOffGeneralFormatTag1);
    // Still a success: only formatTag is filled, and the rates read as discrete with a count of 0.
    if (f == nullptr) return true;
    format->formatType = f[kOffFormatType];
    // The byte just before the rates says how to read them: 0 means a lower and an upper bound
    // follow, 3 means three discrete rates.
    const ULONG rateType = f[RatesOffset(f) - 1];
    if (format->formatType != kFormatTypeII) {
        format->channels = f[kOffFormatChannels1];
        format->subslotSize = f[kOffFormatSubframe1];
        format->bitResolution = f[kOffFormatBits1];
    }
    format->continuousRates = rateType == 0;
    if (format->continuousRates) {
        format->lowerRate = ReadU24(f, RatesOffset(f));
        format->upperRate = ReadU24(f, RatesOffset(f) + 3);
    } else {
        format->rateCount = rateType;
    }
    return true;
}

ULONG AlternateDiscreteRate(const AlternateSettingInfo& info, ULONG index) {
    const UCHAR* f = info.formatDescriptor;
    // Rates are packed in 3 bytes, so index 2 starts 6 bytes after the first. The format
    // descriptor must be present.
    return ReadU24(f, RatesOffset(f) + 3 * index);
}
