// Alternate choice for a format and rate, and the selection that moves a
// direction to it: clock or endpoint rate, SELECT_INTERFACE, pipes, and the
// packet figures the transfer code sizes packets from.
#include "kernel/usbaudio/driver_trace.h"
#include "kernel/usbaudio/format_rules.h"
#include "kernel/usbaudio/packet_figures.h"
#include "kernel/usbaudio/rate_setting.h"

using namespace format_rules;

namespace {

// A release 1.0 capture alternate with several rates and no rate control runs at
// whatever rate it runs: ask it. The probe switches alternates only while the
// interface is idle at alternate 0, since switching a selected interface would
// tear down its stream and free the pipes its transfers use.
bool CaptureRunsAt(CUSBAudioCL& function, AudioStreamingInterface* record, ULONG alt, ULONG rate) {
    const AlternateSettingInfo& info = record->alternates[alt];
    const UCHAR endpoint = info.dataEndpoint->bEndpointAddress;
    ULONG current = 0;
    // The alternate is already in force, so its endpoint can be asked without switching.
    if (record->currentAlternate == alt) {
        return NT_SUCCESS(GetEndpointSampleRate(function, endpoint, &current)) && current == rate;
    }
    if (record->currentAlternate != 0) {
        UA_TRACE_WARNING(g_usbAudioTrace, "interface %u: alternate %u not probed while alternate %u is selected",
                         record->interfaceNumber, alt, record->currentAlternate);
        return false;
    }
    // The check above leaves only 0 here, so the probe goes back to the idle alternate.
    const ULONG previous = record->currentAlternate;
    bool runs = false;
    if (NT_SUCCESS(function.SelectAlternate(record->interfaceNumber, static_cast<UCHAR>(alt)))) {
        runs = NT_SUCCESS(GetEndpointSampleRate(function, endpoint, &current)) && current == rate;
        // Restored even when the rate could not be read, so a failed query does not leave the
        // interface at the probed alternate.
        function.SelectAlternate(record->interfaceNumber, static_cast<UCHAR>(previous));
    }
    // Switching alternates makes earlier pipe handles stale, so they are looked up again before
    // anyone uses them.
    function.ResolvePipes();
    return runs;
}

// What SelectCommon hands back to both overloads. The container bits stay 0 when the selection is
// cleared.
struct Selection {
    ULONG channels = 0;
    ULONG containerBits = 0;
    PacketFigures figures{};
};

// Drops the feedback gathered under the previous format. Both overloads call it before the switch,
// and the first one then stores a nominal value to start from.
void ResetFeedback(AudioStreamingInterface* record) {
    record->feedbackInUse = 0;
    record->latestFeedback = 0;
    record->lastFeedbackSample = 0;
}

}  // namespace

NTSTATUS CUSBAudioCL::FindAlternate(AudioStreamingInterface* record, ULONG formatTag, ULONG channels, ULONG bits,
                                    ULONG rate, PULONG outChannels, PULONG outContainerBits, PULONG outAlternate) {
    if (channels == 0 || bits == 0 || rate == 0) {
        if (outChannels != nullptr) *outChannels = channels;
        if (outContainerBits != nullptr) *outContainerBits = 0;
        if (outAlternate != nullptr) *outAlternate = 0;
        return STATUS_SUCCESS;
    }
    const bool uac2 = isUac2 != FALSE;
    NTSTATUS status = STATUS_SUCCESS;
    if (uac2) {
        CUSBAudioClock* clock = InterfaceClock(record);
        status = clock != nullptr ? clock->IsSampleRateSupported(rate) : STATUS_NOT_SUPPORTED;
        if (!NT_SUCCESS(status)) return status;
    }
    ULONG bestChannels = 0, bestBits = 0, bestAlternate = 0;
    bool haveBest = false;
    for (ULONG alt = 1; alt < record->alternateCount; ++alt) {
        const AlternateSettingInfo& info = record->alternates[alt];
        if (info.dataEndpoint == nullptr || info.generalDescriptor == nullptr || info.formatDescriptor == nullptr) {
            continue;
        }
        AlternateFormat f;
        if (!ReadTypeI(uac2, info, &f)) {
            UA_TRACE_VERBOSE(g_usbAudioTrace, "interface %u alternate %u: not a Type I format", record->interfaceNumber,
                             alt);
            continue;
        }
        if (!FormatAgrees(uac2, f, formatTag)) continue;
        if (!CarriesRate(*this, info, f, rate)) {
            UA_TRACE_VERBOSE(g_usbAudioTrace, "interface %u alternate %u: %u-byte packets cannot carry %u Hz",
                             record->interfaceNumber, alt, info.dataEndpoint->wMaxPacketSize, rate);
            continue;
        }
        if (!uac2) {
            if (!OffersRate(info, f, rate)) continue;
            if (!f.continuousRates && f.rateCount > 1 && record->direction == 1 &&
                !EndpointHasSamplingFrequencyControl(info.classEndpoint) && !CaptureRunsAt(*this, record, alt, rate)) {
                continue;
            }
        }
        if (f.channels == channels && f.bitResolution == bits) {
            if (outChannels != nullptr) *outChannels = channels;
            if (outContainerBits != nullptr) *outContainerBits = ContainerBits(f);
            if (outAlternate != nullptr) *outAlternate = alt;
            return status;
        }
        if (f.channels >= bestChannels && ContainerBits(f) >= bestBits) {
            bestChannels = f.channels;
            bestBits = ContainerBits(f);
            bestAlternate = alt;
            haveBest = true;
        }
    }
    if (!haveBest) return STATUS_NOT_SUPPORTED;
    if (outChannels != nullptr) *outChannels = bestChannels;
    if (outContainerBits != nullptr) *outContainerBits = bestBits;
    if (outAlternate != nullptr) *outAlternate = bestAlternate;
    return STATUS_SUCCESS;
}

// Runs the selection's search without keeping its outputs, so success also covers a fallback
// alternate. On release 1.0 capture the search may briefly switch an idle interface.
NTSTATUS CUSBAudioCL::QueryAlternate(ULONG direction, ULONG formatTag, ULONG channels, ULONG bits, ULONG rate) {
    AudioStreamingInterface* record = DirectionInterface(*this, direction);
    if (record == nullptr) {
        UA_TRACE_ERROR(g_usbAudioTrace, "QueryAlternate: no interface for direction %u", direction);
        return STATUS_INVALID_PARAMETER;
    }
    // The zero format is the selection's clear, never a format a stream may open.
    if (channels == 0 || bits == 0 || rate == 0) return STATUS_NOT_SUPPORTED;
    return FindAlternate(record, formatTag, channels, bits, rate, nullptr, nullptr, nullptr);
}

// Steps shared by both overloads: alternate, rate, SELECT_INTERFACE, pipes,
// endpoint rate and the packet figures.
static NTSTATUS SelectCommon(CUSBAudioCL& f, AudioStreamingInterface* record, ULONG formatTag, ULONG channels,
                             ULONG bits, ULONG rate, Selection* out) {
    ULONG alt = 0;
    NTSTATUS status = f.FindAlternate(record, formatTag, channels, bits, rate, &out->channels, &out->containerBits, &alt);
    if (!NT_SUCCESS(status)) return status;
    // False for a cleared selection, which still goes through the switch and the pipes but skips
    // the rate and the endpoint.
    const bool real = out->channels != 0 && out->containerBits != 0 && rate != 0;
    // The clock is set before the interface is switched, so a rate it refuses leaves the current
    // alternate in place.
    if (f.isUac2 && real) {
        CUSBAudioClock* clock = InterfaceClock(record);
        status = clock != nullptr ? clock->SetSampleRate(rate) : STATUS_NOT_SUPPORTED;
        if (!NT_SUCCESS(status)) return status;
    }
    // Skipped when only the rate changes, which keeps the open pipes. The new alternate is
    // recorded at once, so the record still matches the device if a later step fails.
    if (record->currentAlternate != alt) {
        status = f.SelectAlternate(record->interfaceNumber, static_cast<UCHAR>(alt));
        if (!NT_SUCCESS(status)) return status;
        record->currentAlternate = alt;
    }
    status = f.ResolvePipes();
    if (!NT_SUCCESS(status)) return status;
    const AlternateSettingInfo& info = record->alternates[alt];
    // A release 1.0 rate is set on the endpoint, which exists only once its alternate is selected,
    // so this has to follow the switch. FindAlternate accepts only alternates with a data
    // endpoint, so the pointer is valid whenever real is true.
    if (!f.isUac2 && real && EndpointHasSamplingFrequencyControl(info.classEndpoint)) {
        status = SetEndpointSampleRate(f, info.dataEndpoint->bEndpointAddress, rate);
        if (!NT_SUCCESS(status)) return status;
    }
    // Packet sizes follow the container bits and not the resolution, because padding bits travel
    // on the bus too.
    if (real && info.dataEndpoint != nullptr) {
        out->figures = ComputePacketFigures(f.highSpeed != FALSE, rate, out->channels, out->containerBits,
                                            info.dataEndpoint->bInterval, info.dataEndpoint->wMaxPacketSize);
    } else {
        out->figures = ComputePacketFigures(false, 0, 0, 0, 0, 0);
    }
    // The record takes the new figures only after every step above has succeeded.
    record->frameBytes = out->figures.frameBytes;
    record->nominalPacketBytes = out->figures.nominalPacketBytes;
    record->minPacketBytes = out->figures.minPacketBytes;
    record->maxPacketBytes = out->figures.maxPacketBytes;
    record->exactRate = out->figures.exactRate;
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioCL::SelectStreamingFormat(ULONG direction, ULONG formatTag, ULONG channels, ULONG bits, ULONG rate,
                                            ULONG transferMs, PULONG outChannels, PULONG outContainerBits,
                                            PULONG maxTransferBytes) {
    AudioStreamingInterface* record = DirectionInterface(*this, direction);
    if (record == nullptr) {
        UA_TRACE_ERROR(g_usbAudioTrace, "SelectStreamingFormat: no interface for direction %u", direction);
        return STATUS_INVALID_PARAMETER;
    }
    const bool render = direction == 0;
    if (render) {
        if (record->feedbackPipe != nullptr) ResetFeedback(record);
        if (channels != 0 && bits != 0 && rate != 0) {
            const SampleRatePatternRow* row = FindSampleRatePattern(rate);
            if (row == nullptr) {
                UA_TRACE_ERROR(g_usbAudioTrace, "SelectStreamingFormat: no packet pattern for %u Hz", rate);
                return STATUS_NOT_SUPPORTED;
            }
            patternRow = const_cast<SampleRatePatternRow*>(row);
        }
    }
    Selection s;
    NTSTATUS status = SelectCommon(*this, record, formatTag, channels, bits, rate, &s);
    if (!NT_SUCCESS(status)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "SelectStreamingFormat direction %u: 0x%08X", direction,
                       static_cast<unsigned>(status));
        return status;
    }
    record->sampleRate = rate;
    if (render) {
        patternIndex = 0;
        renderInterval = s.figures.interval;
        if (record->feedbackPipe != nullptr) {
            const ULONG nominal = s.figures.frameBytes != 0
                                      ? NominalFeedback(highSpeed != FALSE, rate)
                                      : 0;
            KLOCK_QUEUE_HANDLE lock;
            KeAcquireInStackQueuedSpinLock(&record->feedbackLock, &lock);
            record->latestFeedback = nominal;
            KeReleaseInStackQueuedSpinLock(&lock);
        }
    }
    if (outChannels != nullptr) *outChannels = s.channels;
    if (outContainerBits != nullptr) *outContainerBits = s.containerBits;
    if (maxTransferBytes != nullptr) *maxTransferBytes = s.figures.maxBytesPerMs * transferMs;
    return STATUS_SUCCESS;
}

// Selects in the same way but reports a nominal transfer size and its deviations. It looks up no
// packet pattern, so a rate without a row is not refused here.
NTSTATUS CUSBAudioCL::SelectStreamingFormat(ULONG direction, ULONG formatTag, ULONG channels, ULONG bits, ULONG rate,
                                            ULONG transferMs, PULONG outChannels, PULONG outContainerBits,
                                            PULONG nominalTransferBytes, PLONG minusFrames, PULONG plusFrames,
                                            PULONG maxTransferBytes) {
    AudioStreamingInterface* record = DirectionInterface(*this, direction);
    if (record == nullptr) {
        UA_TRACE_ERROR(g_usbAudioTrace, "SelectStreamingFormat: no interface for direction %u", direction);
        return STATUS_INVALID_PARAMETER;
    }
    if (direction == 0 && record->feedbackPipe != nullptr) ResetFeedback(record);
    Selection s;
    NTSTATUS status = SelectCommon(*this, record, formatTag, channels, bits, rate, &s);
    if (!NT_SUCCESS(status)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "SelectStreamingFormat (slaved) direction %u: 0x%08X", direction,
                       static_cast<unsigned>(status));
        return status;
    }
    SlavedTransferFigures t{};
    const bool deviations = ComputeSlavedTransferFigures(highSpeed != FALSE, s.figures, transferMs, &t);
    if (outChannels != nullptr) *outChannels = s.channels;
    if (outContainerBits != nullptr) *outContainerBits = s.containerBits;
    if (nominalTransferBytes != nullptr) *nominalTransferBytes = t.nominalTransferBytes;
    if (maxTransferBytes != nullptr) *maxTransferBytes = t.maxTransferBytes;
    // Missing deviations fail the call only if the caller asked for one of them. By then the
    // alternate is selected and the other outputs are written, so this status does not mean that
    // nothing changed.
    if (minusFrames != nullptr || plusFrames != nullptr) {
        if (!deviations) return STATUS_INVALID_PARAMETER;
        if (minusFrames != nullptr) *minusFrames = t.minusFrames;
        if (plusFrames != nullptr) *plusFrames = t.plusFrames;
    }
    return STATUS_SUCCESS;
}
