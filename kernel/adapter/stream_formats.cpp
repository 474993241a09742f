// The Windows streams' formats: what a pin offers and which ranges the data-range
// intersection may pass on; a client format is accepted when the unit has an
// alternate setting for it at the unit's rate; the device format is chosen at
// every start as the widest PCM the unit offers at that rate, and dropped (the
// zero-bandwidth alternate) at the stop.
#include "kernel/adapter/queued_lock.h"
#include "kernel/adapter/usb_audio_adapter.h"
#include "kernel/usbaudio/driver_trace.h"

namespace {

constexpr USHORT kPcmTag = 1;


class StreamMutexHold {
public:
    explicit StreamMutexHold(KMUTEX& m) : m_(m) { KeWaitForSingleObject(&m_, Executive, KernelMode, FALSE, nullptr); }
    ~StreamMutexHold() { KeReleaseMutex(&m_, FALSE); }
    StreamMutexHold(const StreamMutexHold&) = delete;
    StreamMutexHold& operator=(const StreamMutexHold&) = delete;

private:
    KMUTEX& m_;
};

// Writes a client format where the data loops cannot see it half made: a
// close and the open of a format change leave no window in which a transfer
// moves data by a mixture of the two. Each direction's completion DPC reads its
// client format under the lock taken here, each lock the one way it is always
// taken (the capture regions' lock is also the interlocked list routines').
VOID WriteClientFormat(CUSBAudioAdapter& a, Direction d, const StreamFormat& f) {
    if (d == Direction::Capture) {
        usbaudio::OrdinarySpinLock held(&a.captureRegionLock);
        a.ClientFormat(d) = f;
    } else {
        usbaudio::QueuedLock held(&a.renderLock);
        a.ClientFormat(d) = f;
    }
}

VOID ClearClientFormat(CUSBAudioAdapter& a, Direction d) {
    // blockAlign stays; the data loops count frames as channels x bits / 8, 0 now.
    StreamFormat f = a.ClientFormat(d);
    f.formatTag = 0;
    f.channels = 0;
    f.bitsPerSample = 0;
    f.sampleRate = 0;
    WriteClientFormat(a, d, f);
}

}  // namespace

NTSTATUS CUSBAudioAdapter::OpenStream(BOOLEAN capture, USHORT formatTag, ULONG channels, ULONG bits, ULONG rate) {
    const Direction d = DirectionOf(capture);
    if (KeReadStateEvent(&deviceRemovedEvent) != 0) return STATUS_DELETE_PENDING;
    // The flush takes only the queue's lock, never under streamMutex.
    if (d == Direction::Capture) FlushCaptureBuffers(); else FlushRenderData();

    StreamMutexHold hold(streamMutex);
    const StreamFormat& client = ClientFormat(d);
    // The rate is tested before the kept-format shortcut: a linked unit keeps a
    // closed direction's format across a rate change, which must not let a
    // stream reopen at the old rate.
    if (currentRate != 0 && rate != currentRate) {
        UA_TRACE_ERROR(g_usbAudioTrace, "%s open at %u Hz, unit at %u Hz", DirectionName(d), rate, currentRate);
        return STATUS_NO_MATCH;
    }
    if (client.channels != channels || client.bitsPerSample != bits || client.sampleRate != rate) {
        const StreamFormat& other = ClientFormat(Opposite(d));
        if (IsSameClock() && OpenFlag(Opposite(d)) != 0 && other.sampleRate != rate) {
            UA_TRACE_ERROR(g_usbAudioTrace, "%s open at %u Hz, other direction at %u Hz", DirectionName(d), rate,
                           other.sampleRate);
            return STATUS_NO_MATCH;
        }
        NTSTATUS status = audioFunction.QueryAlternate(DirectionIndex(d), formatTag, channels, bits, rate);
        if (!NT_SUCCESS(status)) {
            UA_TRACE_ERROR(g_usbAudioTrace, "%s has no alternate for %u x %u bits at %u Hz 0x%08X", DirectionName(d),
                           channels, bits, rate, static_cast<unsigned>(status));
            return status;
        }
        WriteClientFormat(*this, d, StreamFormat{formatTag, channels, bits, rate, bits / 8 * channels});
    }
    OpenFlag(d) = 1;
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioAdapter::ChangeStreamFormat(BOOLEAN capture, USHORT formatTag, ULONG channels, ULONG bits,
                                              ULONG rate) {
    CloseStream(capture);
    return OpenStream(capture, formatTag, channels, bits, rate);
}

VOID CUSBAudioAdapter::CloseStream(BOOLEAN capture) {
    const Direction d = DirectionOf(capture);
    StreamMutexHold hold(streamMutex);
    OpenFlag(d) = 0;
    if (AreDirectionsLinked()) {
        // One clock paces both: the formats go only when neither is open.
        if (captureOpen == 0 && renderOpen == 0) {
            for (Direction each : kDirections) ClearClientFormat(*this, each);
        }
    } else {
        ClearClientFormat(*this, d);
    }
}

NTSTATUS CUSBAudioAdapter::SelectStreamFormat(Direction d) {
    const ULONG rate = currentRate != 0 ? currentRate : pendingRate;
    const bool capture = d == Direction::Capture;
    const ULONG direction = DirectionIndex(d);
    ULONG channels = 0, bits = 0;
    NTSTATUS status = audioFunction.GetBestFormatForRate(direction, kPcmTag, rate, &channels, &bits);
    if (!NT_SUCCESS(status)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "%s has no PCM format at %u Hz 0x%08X", DirectionName(d), rate,
                       static_cast<unsigned>(status));
        return status;
    }
    const ULONG period = capture ? tuning.param3 : tuning.param1;
    ULONG selectedChannels = 0, selectedBits = 0;
    if (AreDirectionsLinked()) {
        ULONG nominal = 0, extra = 0, transfer = 0;
        LONG shortFrames = 0;
        status = audioFunction.SelectStreamingFormat(direction, kPcmTag, channels, bits, rate, period, &selectedChannels,
                                                     &selectedBits, &nominal, &shortFrames, &extra, &transfer);
        if (NT_SUCCESS(status)) {
            (capture ? captureNominalBytes : renderNominalBytes) = nominal;
            (capture ? captureShortFrames : renderShortFrames) = shortFrames;
            (capture ? captureExtraFrames : renderExtraFrames) = static_cast<LONG>(extra);
            (capture ? captureTransferBytes : renderTransferBytes) = transfer;
        }
    } else {
        ULONG transfer = 0;
        status = audioFunction.SelectStreamingFormat(direction, kPcmTag, channels, bits, rate, period, &selectedChannels,
                                                     &selectedBits, &transfer);
        if (NT_SUCCESS(status)) (capture ? captureTransferBytes : renderTransferBytes) = transfer;
    }
    if (!NT_SUCCESS(status)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "%s format selection failed 0x%08X", DirectionName(d),
                       static_cast<unsigned>(status));
        return status;
    }
    DeviceFormat(d) =
        StreamFormat{kPcmTag, selectedChannels, selectedBits, rate, selectedBits / 8 * selectedChannels};
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioAdapter::ClearStreamFormat(Direction d) {
    const ULONG direction = DirectionIndex(d);
    if (AreDirectionsLinked()) {
        return audioFunction.SelectStreamingFormat(direction, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr);
    }
    return audioFunction.SelectStreamingFormat(direction, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr);
}

// ---- What a pin offers ----------------------------------------------------------------

NTSTATUS CUSBAudioAdapter::GetFormatInfo(BOOLEAN capture, PULONG channels, PULONG minBits, PULONG maxBits,
                                         PULONG rate, PULONG maxRate) {
    if (KeReadStateEvent(&deviceRemovedEvent) != 0) return STATUS_DELETE_PENDING;
    NTSTATUS status = audioFunction.GetStreamCaps(DirectionIndex(DirectionOf(capture)), channels, minBits, maxBits, rate, maxRate);
    if (!NT_SUCCESS(status)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "no stream capabilities for %s 0x%08X", DirectionName(DirectionOf(capture)),
                       static_cast<unsigned>(status));
        return status;
    }
    if (currentRate != 0 && rate != nullptr) *rate = currentRate;
    return status;
}

NTSTATUS CUSBAudioAdapter::GetPinFormatInfo(ULONG pin, PULONG channels, PULONG minBits, PULONG maxBits, PULONG rate,
                                            PULONG maxRate) {
    return GetFormatInfo(IsCaptureInterface(pin), channels, minBits, maxBits, rate, maxRate);
}

NTSTATUS CUSBAudioAdapter::NegotiateFormat(ULONG pin, PULONG channels, PULONG minBits, PULONG maxBits,
                                           PULONG minRate, PULONG maxRate) {
    if (pin >= filterDescriptor.PinCount || channels == nullptr || minBits == nullptr || maxBits == nullptr ||
        minRate == nullptr || maxRate == nullptr) {
        UA_TRACE_ERROR(g_usbAudioTrace, "format negotiation for pin %u refused", pin);
        return STATUS_INVALID_PARAMETER;
    }
    StreamMutexHold hold(streamMutex);
    // A range must pin the unit's current rate; the unit narrows the rest.
    if (currentRate != 0 && (*maxRate != currentRate || *minRate != currentRate)) return STATUS_NO_MATCH;
    const Direction d = DirectionOf(IsCaptureInterface(pin));
    return audioFunction.IsFormatSupported(DirectionIndex(d), *channels, *minBits, *maxBits, minRate, maxRate);
}
