// What a streaming direction can carry: its capabilities, the widest PCM format
// at a rate, whether a rate is offered, and format negotiation against the
// direction's data ranges with the rate window narrowed to what is offered.
#include "kernel/usbaudio/driver_trace.h"
#include "kernel/usbaudio/format_rules.h"
#include "platform/portcls/ksmedia.h"

using namespace format_rules;

namespace {

// Zero in *v means that no value has been seen yet, so the first one is taken as it is: 48000 and
// then 44100 leave 44100. Raise needs no such case because its values start at 0.
void Lower(ULONG* v, ULONG x) {
    if (*v == 0 || x < *v) *v = x;
}
void Raise(ULONG* v, ULONG x) {
    if (x > *v) *v = x;
}

}  // namespace

NTSTATUS CUSBAudioCL::GetStreamCaps(ULONG direction, PULONG maxChannels, PULONG minContainerBits,
                                    PULONG maxContainerBits, PULONG minRate, PULONG maxRate) {
    AudioStreamingInterface* record = DirectionInterface(*this, direction);
    if (record == nullptr) {
        UA_TRACE_ERROR(g_usbAudioTrace, "GetStreamCaps: no interface for direction %u", direction);
        return STATUS_INVALID_PARAMETER;
    }
    return GetInterfaceCaps(record, maxChannels, minContainerBits, maxContainerBits, minRate, maxRate);
}

NTSTATUS CUSBAudioCL::GetInterfaceCaps(AudioStreamingInterface* record, PULONG maxChannels, PULONG minContainerBits,
                                       PULONG maxContainerBits, PULONG minRate, PULONG maxRate) {
    const bool uac2 = isUac2 != FALSE;
    ULONG channels = 0, minBits = 0, maxBits = 0, lowRate = 0, highRate = 0;
    if (uac2) {
        CUSBAudioClock* clock = InterfaceClock(record);
        if (clock == nullptr || !NT_SUCCESS(clock->GetSampleRateRange(&lowRate, &highRate, 0, 0xFFFFFFFF))) {
            lowRate = highRate = 0;
        }
    }
    // Only what an alternate's packets can carry counts: an alternate that
    // carries none of its rates offers nothing, and no rate above what the
    // widest-carrying alternate holds is offered.
    ULONG mostCarried = 0;
    for (ULONG alt = 0; alt < record->alternateCount; ++alt) {
        const AlternateSettingInfo& info = record->alternates[alt];
        AlternateFormat f;
        if (!ReadTypeI(uac2, info, &f)) continue;
        const ULONG carried = HighestCarriedRate(*this, info, f);
        ULONG low = 0, top = 0;
        if (uac2) {
            // Without a clock that answers there is no rate to hold the packets against.
            if (lowRate != 0 && carried < lowRate) continue;
        } else if (f.continuousRates) {
            if (carried < f.lowerRate) continue;
            low = f.lowerRate;
            top = f.upperRate < carried ? f.upperRate : carried;
        } else {
            for (ULONG i = 0; i < f.rateCount; ++i) {
                const ULONG rate = AlternateDiscreteRate(info, i);
                if (rate > carried) continue;
                Lower(&low, rate);
                Raise(&top, rate);
            }
            if (top == 0) continue;
        }
        Raise(&mostCarried, carried);
        Raise(&channels, f.channels);
        Lower(&minBits, ContainerBits(f));
        Raise(&maxBits, ContainerBits(f));
        if (uac2) continue;
        Lower(&lowRate, low);
        Raise(&highRate, top);
    }
    if (uac2 && highRate > mostCarried) {
        // The clock's highest rate that some alternate carries.
        CUSBAudioClock* clock = InterfaceClock(record);
        ULONG low = 0, top = 0;
        if (mostCarried == 0 || clock == nullptr ||
            !NT_SUCCESS(clock->GetSampleRateRange(&low, &top, 0, mostCarried)) || top == 0) {
            low = top = 0;
        }
        lowRate = low;
        highRate = top;
    }
    if (maxChannels != nullptr) *maxChannels = channels;
    if (minContainerBits != nullptr) *minContainerBits = minBits;
    if (maxContainerBits != nullptr) *maxContainerBits = maxBits;
    if (minRate != nullptr) *minRate = lowRate;
    if (maxRate != nullptr) *maxRate = highRate;
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioCL::GetBestFormatForRate(ULONG direction, ULONG formatTag, ULONG rate, PULONG channels,
                                           PULONG containerBits) {
    if (formatTag != kWaveFormatPcm) return STATUS_NOT_SUPPORTED;
    AudioStreamingInterface* record = DirectionInterface(*this, direction);
    if (record == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    const bool uac2 = isUac2 != FALSE;
    if (uac2) {
        CUSBAudioClock* clock = InterfaceClock(record);
        ULONG low = 0, high = 0;
        if (clock == nullptr || !NT_SUCCESS(clock->GetSampleRateRange(&low, &high, 0, 0xFFFFFFFF)) || rate < low ||
            rate > high) {
            return STATUS_NO_MATCH;
        }
    }
    // Only an alternate that the selection would take for a PCM request at this
    // rate counts, so that the format reported is the format streamed.
    ULONG bestChannels = 0, bestBits = 0;
    for (ULONG alt = 1; alt < record->alternateCount; ++alt) {
        const AlternateSettingInfo& info = record->alternates[alt];
        AlternateFormat f;
        if (info.dataEndpoint == nullptr || !ReadTypeI(uac2, info, &f) || !FormatAgrees(uac2, f, formatTag)) continue;
        if (!uac2 && !OffersRate(info, f, rate)) continue;
        if (!CarriesRate(*this, info, f, rate)) continue;
        if (ContainerBits(f) > bestBits) {
            bestBits = ContainerBits(f);
            bestChannels = f.channels;
        }
    }
    if (bestChannels == 0 || bestBits == 0) return STATUS_NO_MATCH;
    if (channels != nullptr) *channels = bestChannels;
    if (containerBits != nullptr) *containerBits = bestBits;
    return STATUS_SUCCESS;
}

// One interface answers for the whole device: capture when there is one, otherwise render. A
// clock's own failure status is not passed on; it becomes STATUS_INVALID_PARAMETER.
NTSTATUS CUSBAudioCL::IsSampleRateSupported(ULONG rate) {
    AudioStreamingInterface* record = captureInterface != nullptr ? captureInterface : renderInterface;
    if (record == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    if (isUac2) {
        CUSBAudioClock* clock = InterfaceClock(record);
        return clock != nullptr && NT_SUCCESS(clock->IsSampleRateSupported(rate)) ? STATUS_SUCCESS
                                                                                   : STATUS_INVALID_PARAMETER;
    }
    for (ULONG alt = 1; alt < record->alternateCount; ++alt) {
        const AlternateSettingInfo& info = record->alternates[alt];
        AlternateFormat f;
        if (ReadTypeI(false, info, &f) && OffersRate(info, f, rate)) return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}

// The two rates are both input and output: the caller's window goes in and the narrowed one comes
// out. One data range must contain the whole window and both bit limits before the offered rates
// are looked at.
NTSTATUS CUSBAudioCL::IsFormatSupported(ULONG direction, ULONG channels, ULONG minBits, ULONG maxBits,
                                        PULONG minRate, PULONG maxRate) {
    if (minRate == nullptr || maxRate == nullptr) return STATUS_INVALID_PARAMETER;
    AudioStreamingInterface* record = DirectionInterface(*this, direction);
    if (record == nullptr || record->dataRanges == nullptr) return STATUS_NO_MATCH;
    auto* slots = static_cast<const PKSDATARANGE*>(record->dataRanges);
    bool matched = false;
    for (ULONG k = 0; k < record->dataRangeCount && !matched; ++k) {
        const auto* r = reinterpret_cast<const KSDATARANGE_AUDIO*>(slots[k]);
        const bool attributed = (r->DataRange.Flags & KSDATARANGE_ATTRIBUTES) != 0;
        // Channels must match exactly, except that a range of more than two channels also takes
        // stereo. A range of 8 accepts 8 or 2 but not 6, and a mono range accepts only 1.
        matched = (r->MaximumChannels == channels || (r->MaximumChannels > 2 && channels == 2)) &&
                  r->MinimumBitsPerSample <= minBits && maxBits <= r->MaximumBitsPerSample &&
                  r->MinimumSampleFrequency <= *minRate && *maxRate <= r->MaximumSampleFrequency;
        if (attributed) ++k;  // the attribute list's slot
    }
    if (!matched) return STATUS_NO_MATCH;
    if (!isUac2) return NarrowRateWindow(record, minRate, maxRate);
    CUSBAudioClock* clock = InterfaceClock(record);
    if (clock == nullptr) return STATUS_NO_MATCH;
    ULONG low = 0, high = 0;
    // The results go to locals first, so the caller's window stays as it was if the clock fails or
    // returns nothing usable.
    NTSTATUS status = clock->GetSampleRateRange(&low, &high, *minRate, *maxRate);
    if (!NT_SUCCESS(status)) return status;
    // The clock narrows; a window it cannot fill comes back empty or inverted.
    if (low == 0 || high == 0 || low > high) return STATUS_NO_MATCH;
    *minRate = low;
    *maxRate = high;
    return STATUS_SUCCESS;
}

// The result runs from the lowest to the highest rate offered inside the window, and rates between
// the two need not be offered. Discrete rates of 44100, 48000 and 192000 in a window of 40000 to
// 100000 give 44100 to 48000.
NTSTATUS CUSBAudioCL::NarrowRateWindow(AudioStreamingInterface* record, PULONG minRate, PULONG maxRate) {
    const ULONG lo = *minRate;
    const ULONG hi = *maxRate;
    // The pair starts inverted, so the first offer inside the window replaces both ends, and a
    // pair still inverted after the loop means that nothing was offered there.
    ULONG newMin = 0xFFFFFFFF;
    ULONG newMax = 0;
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG alt = 1; alt < record->alternateCount; ++alt) {
        const AlternateSettingInfo& info = record->alternates[alt];
        if (info.formatDescriptor == nullptr || info.generalDescriptor == nullptr) continue;
        AlternateFormat f;
        if (!ReadAlternateFormat(false, info, &f)) continue;
        if (f.formatType != 1) {
            status = STATUS_INVALID_PARAMETER;
            continue;
        }
        // Each offer clipped to the window; an offer outside it adds nothing.
        auto offer = [&](ULONG low, ULONG high) {
            // This test must come before the clipping. Against a window ending at 96000, an offer
            // of 192000 would otherwise have its upper end cut to 96000 and raise newMax to a rate
            // the alternate does not have.
            if (high < lo || low > hi) return;
            if (low < lo) low = lo;
            if (high > hi) high = hi;
            if (low < newMin) newMin = low;
            if (high > newMax) newMax = high;
        };
        if (f.continuousRates) {
            offer(f.lowerRate, f.upperRate);
        } else {
            // A discrete rate is an offer whose two ends are equal, so it goes through the same
            // test as a continuous range.
            for (ULONG i = 0; i < f.rateCount; ++i) offer(AlternateDiscreteRate(info, i), AlternateDiscreteRate(info, i));
        }
    }
    if (newMin > newMax) return NT_SUCCESS(status) ? STATUS_NO_MATCH : status;
    *minRate = newMin;
    *maxRate = newMax;
    return status;
}
