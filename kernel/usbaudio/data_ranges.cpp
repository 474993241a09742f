// The wave filter's data ranges of a streaming interface: one KSDATARANGE_AUDIO
// per usable alternate setting, and on Windows 8.1 and later the raw-mode
// attribute list in the slot after the last range.
#include <new>

#include "kernel/usbaudio/allocation_settings.h"
#include "kernel/usbaudio/alternate_format.h"
#include "kernel/usbaudio/audio_function.h"
#include "kernel/usbaudio/driver_trace.h"
#include "kernel/usbaudio/filter_tables.h"
#include "kernel/usbaudio/format_rules.h"
#include "kernel/usbaudio/uac_descriptors.h"
#include "platform/portcls/ksmedia.h"

using namespace usbaudio;

namespace {

const GUID* SubFormatOf2(ULONG formats) {
    // The lowest matching bit wins, so a mask of 0x5 is offered as PCM although its IEEE float bit
    // is set too.
    if (formats & 0x3) return &KSDATAFORMAT_SUBTYPE_PCM;
    if (formats & 0x4) return &KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    if (formats & 0x8) return &KSDATAFORMAT_SUBTYPE_ALAW;
    if (formats & 0x10) return &KSDATAFORMAT_SUBTYPE_MULAW;
    return nullptr;
}

const GUID* SubFormatOf1(USHORT formatTag) {
    switch (formatTag) {
        case 1:
        case 2: return &KSDATAFORMAT_SUBTYPE_PCM;
        case 3: return &KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
        case 4: return &KSDATAFORMAT_SUBTYPE_ALAW;
        case 5: return &KSDATAFORMAT_SUBTYPE_MULAW;
        default: return nullptr;
    }
}

}  // namespace

NTSTATUS CUSBAudioCL::BuildDataRanges(AudioStreamingInterface* record) {
    // Dropping the old block first keeps a rebuild from leaking, and leaves a null pointer and a
    // count of 0 behind when a later step returns early.
    FreeDataRanges(record);
    const ULONG n = record->alternateCount;
    if (n == 0) return STATUS_SUCCESS;
    // One allocation holds n pointers followed by n ranges, so a single ExFreePool releases both.
    const SIZE_T bytes = static_cast<SIZE_T>(n) * (sizeof(PKSDATARANGE) + sizeof(KSDATARANGE_AUDIO));
    auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(g_driverAllocation.poolType, bytes, USBAUDIO_POOL_TAG));
    if (block == nullptr) {
        UA_TRACE_ERROR(g_usbAudioTrace, "interface %u: no memory for %u data ranges", record->interfaceNumber, n);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(block, bytes);
    auto* slots = reinterpret_cast<PKSDATARANGE*>(block);
    auto* ranges = reinterpret_cast<KSDATARANGE_AUDIO*>(block + n * sizeof(PKSDATARANGE));
    for (ULONG k = 0; k < n; ++k) slots[k] = &ranges[k].DataRange;

    ULONG count = 0;
    bool clockAsked = false;
    ULONG clockLow = 0;
    ULONG clockHigh = 0;
    // Starting at 1 means at most n - 1 ranges get filled, which keeps one slot spare for the
    // attribute list. With n = 4 the ranges take slots 0 to 2 at most and the list fits in slot 3.
    for (ULONG alt = 1; alt < n; ++alt) {
        const AlternateSettingInfo& info = record->alternates[alt];
        // An alternate without its class descriptors carries no format we can offer.
        if (info.generalDescriptor == nullptr || info.formatDescriptor == nullptr) continue;
        AlternateFormat format;
        if (!ReadAlternateFormat(isUac2 != FALSE, info, &format) || format.formatType != kFormatTypeI) continue;
        if (isUac2 && info.generalDescriptor[kOffGeneralFormatType2] != kFormatTypeI) continue;
        // Rates whose packets the data endpoint cannot carry are not offered.
        const ULONG carried = format_rules::HighestCarriedRate(*this, info, format);
        KSDATARANGE_AUDIO& r = ranges[count];
        // An alternate skipped further down may have left its rates in this slot, since count
        // moves only for a finished range.
        r = {};
        const GUID* subFormat = nullptr;
        if (isUac2) {
            subFormat = SubFormatOf2(format.formats);
            // Every alternate runs on the terminal's one clock: ask it once.
            if (!clockAsked) {
                // Set before the query, so a clock that fails is not asked again, and the error
                // not traced again, for each further alternate.
                clockAsked = true;
                CUSBAudioClock* clock = record->terminal != nullptr ? record->terminal->clock : nullptr;
                // Without a clock that answers, the ranges stay 0 to 0 and match no request.
                if (clock == nullptr || !NT_SUCCESS(clock->GetSampleRateRange(&clockLow, &clockHigh, 0, 0xFFFFFFFF))) {
                    UA_TRACE_ERROR(g_usbAudioTrace, "interface %u: no clock range", record->interfaceNumber);
                    clockLow = clockHigh = 0;
                }
            }
            r.MinimumSampleFrequency = clockLow;
            r.MaximumSampleFrequency = clockHigh;
        } else {
            // 8-bit PCM announced as PCM is left to the PCM8 alternate.
            if (format.subslotSize == 1 && format.formatTag == 1) continue;
            subFormat = SubFormatOf1(format.formatTag);
            if (format.continuousRates) {
                r.MinimumSampleFrequency = format.lowerRate;
                r.MaximumSampleFrequency = format.upperRate;
            } else {
                ULONG low = 0xFFFFFFFF;
                ULONG high = 0;
                for (ULONG i = 0; i < format.rateCount; ++i) {
                    const ULONG rate = AlternateDiscreteRate(info, i);
                    if (rate < low) low = rate;
                    if (rate > high) high = rate;
                }
                // The highest listed rate the packets carry.
                if (high > carried) {
                    // Example: rates 44100, 48000 and 96000 with carried at 50000 give below =
                    // 48000, so the range is 44100 to 48000. If every rate is too fast, below
                    // stays 0, falls under low, and the check further down drops the alternate.
                    ULONG below = 0;
                    for (ULONG i = 0; i < format.rateCount; ++i) {
                        const ULONG rate = AlternateDiscreteRate(info, i);
                        if (rate <= carried && rate > below) below = rate;
                    }
                    high = below;
                }
                r.MinimumSampleFrequency = format.rateCount != 0 ? low : 0;
                r.MaximumSampleFrequency = high;
            }
        }
        if (r.MaximumSampleFrequency > carried || r.MaximumSampleFrequency < r.MinimumSampleFrequency) {
            // A range that starts above the carried rate, or is inverted, is skipped. Otherwise
            // only its top is cut: 44100 to 192000 with 96000 carried becomes 44100 to 96000.
            if (carried < r.MinimumSampleFrequency || r.MaximumSampleFrequency < r.MinimumSampleFrequency) {
                UA_TRACE_WARNING(g_usbAudioTrace, "interface %u alternate %u: its packets carry none of its rates",
                                 record->interfaceNumber, alt);
                continue;
            }
            UA_TRACE_WARNING(g_usbAudioTrace, "interface %u alternate %u: packets carry at most %u of %u Hz",
                             record->interfaceNumber, alt, carried, r.MaximumSampleFrequency);
            r.MaximumSampleFrequency = carried;
        }
        r.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
        r.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        if (subFormat != nullptr) r.DataRange.SubFormat = *subFormat;
        r.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        r.MaximumChannels = format.channels;
        r.MinimumBitsPerSample = format.bitResolution;
        r.MaximumBitsPerSample = format.bitResolution;
        ++count;
    }
    if (count != 0 && RtlIsNtDdiVersionAvailable(NTDDI_WINBLUE)) {
        // The flag on the last range announces that the next slot holds an attribute list instead
        // of a range. The list is counted too, so two ranges give a dataRangeCount of 3.
        ranges[count - 1].DataRange.Flags |= KSDATARANGE_ATTRIBUTES;
        slots[count] = reinterpret_cast<PKSDATARANGE>(const_cast<KSATTRIBUTE_LIST*>(&g_rawModeAttributeList));
        ++count;
    }
    record->dataRanges = block;
    record->dataRangeCount = count;
    return STATUS_SUCCESS;
}

VOID CUSBAudioCL::FreeDataRanges(AudioStreamingInterface* record) {
    if (record->dataRanges != nullptr) ExFreePool(record->dataRanges);
    record->dataRanges = nullptr;
    record->dataRangeCount = 0;
}
