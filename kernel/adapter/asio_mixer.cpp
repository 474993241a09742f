#include "kernel/adapter/asio_mixer.h"

#include <cstdint>

#include "kernel/adapter/lock_ranks.h"
#include "kernel/adapter/queued_lock.h"
#include "kernel/adapter/usb_audio_adapter.h"
#include "kernel/usbaudio/allocation_settings.h"
#include "kernel/usbaudio/driver_trace.h"
#include "shared/asio_interface.h"

using MixerLock = usbaudio::QueuedLock;

namespace {

// The farthest ahead of the oldest in-flight render data the mixing point goes, in ms.
constexpr int64_t kMaxSpanMs = 16;

}  // namespace

CAsioMixer::CAsioMixer() {
    KeInitializeSpinLock(&lock);
    usbaudio::RankDriverLock(&lock, usbaudio::DriverLock::MixerLock);
    InitializeListHead(&transferList);
}

NTSTATUS CAsioMixer::Start() {
    CUSBAudioAdapter& a = *adapter;
    CAsioTransport& transport = a.asioTransport;
    if (transport.playbackRing.Size() == 0) return STATUS_SUCCESS;  // capture-only: nothing to mix
    {
        MixerLock held(&lock);
        if (scratch != nullptr) {
            UA_TRACE_ERROR(g_usbAudioTrace, "mixer started twice");
            return STATUS_INVALID_DEVICE_STATE;
        }
    }
    const StreamFormat& render = a.DeviceFormat(Direction::Render);
    // The session's rings idle at the DSD byte exactly when the session is DSD.
    const BOOLEAN dsd = transport.dsdMode != 0 ? TRUE : FALSE;
    const MixKernel chosen = SelectMixKernel(render.bitsPerSample, dsd);
    const ULONG renderFrame = render.channels * (render.bitsPerSample / 8);
    if (chosen == nullptr || renderFrame == 0 || render.blockAlign != renderFrame) {
        UA_TRACE_ERROR(g_usbAudioTrace, "no mix kernel for %u channels of %u bits%s", render.channels,
                       render.bitsPerSample, dsd ? " (DSD)" : "");
        return STATUS_NOT_SUPPORTED;
    }
    const bool recording = transport.captureRing.Size() != 0;
    uint64_t bytes = a.renderTransferBytes;
    if (recording) {
        // One capture transfer's frames in render layout.
        const ULONG captureFrame = a.DeviceFormat(Direction::Capture).blockAlign;
        bytes = captureFrame == 0 ? 0 : uint64_t{a.captureTransferBytes} / captureFrame * renderFrame;
    }
    if (bytes == 0 || bytes > 0x7FFFFFF0u) {
        UA_TRACE_ERROR(g_usbAudioTrace, "mixer scratch of %llu bytes refused", static_cast<unsigned long long>(bytes));
        return STATUS_INVALID_DEVICE_STATE;
    }
    const ULONG allocation = (static_cast<ULONG>(bytes) + 3) & ~3u;
    auto* buffer = static_cast<PUCHAR>(AllocateDriverPool(allocation));
    if (buffer == nullptr) {
        UA_TRACE_ERROR(g_usbAudioTrace, "mixer scratch of %u bytes unavailable 0x%08X", allocation,
                       static_cast<unsigned>(STATUS_INSUFFICIENT_RESOURCES));
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Published under the lock: the render DPCs of an output-only session
    // already run and test the scratch buffer before they call the kernel.
    MixerLock held(&lock);
    kernel = chosen;
    scratch = buffer;
    scratchBytes = static_cast<ULONG>(bytes);
    frameBytes = renderFrame;
    channels = render.channels;
    if (recording) {
        ComputeOffsetLocked();
        inStep = 1;
    }
    return STATUS_SUCCESS;
}

VOID CAsioMixer::Stop() {
    PUCHAR old = nullptr;
    {
        MixerLock held(&lock);
        inStep = 0;
        armed = 0;
        old = scratch;
        scratch = nullptr;
        scratchBytes = 0;
        kernel = nullptr;
        frameBytes = 0;
        channels = 0;
    }
    if (old != nullptr) ExFreePoolWithTag(old, USBAUDIO_POOL_TAG);
}

VOID CAsioMixer::ComputeOffset() {
    MixerLock held(&lock);
    ComputeOffsetLocked();
}

VOID CAsioMixer::ComputeOffsetLocked() {
    armed = 0;
    armFrame = 0;
    aligned = 0;
    if (adapter == nullptr) return;
    const StreamFormat& render = adapter->DeviceFormat(Direction::Render);
    const DriverPerformanceParameters& t = adapter->tuning;
    const uint64_t ba = render.blockAlign;
    const uint64_t r = render.sampleRate;
    const uint64_t m = marginPercent > 100 ? 100 : marginPercent;
    // One capture transfer's frames, rounded up for a 1 ms transfer.
    const uint64_t low = ba * ((r + 999) * t.param3 / 1000);
    // The render data in flight beyond one transfer, less two capture periods,
    // at most 16 ms; none when there is nothing in flight beyond one transfer.
    int64_t span = (static_cast<int64_t>(t.param2) - 1) * t.param1 - 2 * static_cast<int64_t>(t.param3);
    if (span < 0) span = 0;
    if (span > kMaxSpanMs) span = kMaxSpanMs;
    const uint64_t high = ba * (r / 1000) * static_cast<uint64_t>(span);
    // Where the in-flight data leaves less room than one capture transfer, the
    // mixing point stays one capture transfer ahead.
    uint64_t raw = high > low ? low + (high - low) * m / 100 : low;
    // It also stays ahead of the unit's read position, which within a render
    // transfer laid out with its long packets first runs ahead of an even
    // r / 1000 frames per ms.
    const uint64_t least = low + ba * RenderLayoutLeadFrames();
    if (raw < least) raw = least;
    offset = ba == 0 ? 0 : static_cast<LONG>((raw + ba / 2) / ba * ba);
}

ULONG CAsioMixer::RenderLayoutLeadFrames() const {
    // Only render slaved to capture puts its d long packets (of N) first: after
    // j <= d packets the unit has read j × (N - d) / N frames more than an even
    // spread gives, most at j = d. Transfers vary by a frame from the rate's.
    CUSBAudioAdapter& a = *adapter;
    const ULONG ba = a.DeviceFormat(Direction::Render).blockAlign;
    if (!a.AreDirectionsLinked() || ba == 0 || a.renderExtraFrames <= 0) return 0;
    const uint64_t packets = static_cast<uint64_t>(a.renderExtraFrames);
    const uint64_t nominal = a.renderNominalBytes / ba;
    const uint64_t frames = uint64_t{a.DeviceFormat(Direction::Render).sampleRate} * a.tuning.param1 / 1000;
    uint64_t lead = 0;
    for (uint64_t d = frames > nominal ? frames - nominal : 0, k = 0; k < 2; ++k, ++d) {
        if (d > packets) break;
        const uint64_t ahead = (d * (packets - d) + packets - 1) / packets;
        if (ahead > lead) lead = ahead;
    }
    return static_cast<ULONG>(lead);
}

VOID CAsioMixer::AppendTransfer(StreamTransferContext* context) {
    MixerLock held(&lock);
    InsertTailList(&transferList, &context->mixerLink);
}

VOID CAsioMixer::RemoveTransfer(StreamTransferContext* context) {
    MixerLock held(&lock);
    RemoveEntryList(&context->mixerLink);
    InitializeListHead(&context->mixerLink);
}

VOID CAsioMixer::OnRenderCompletion(StreamTransferContext* context, ULONG endFrame, CAsioTransport& transport) {
    // The completed transfer's own entry: completions may arrive out of
    // submission order after a failure, and the oldest entry is then another
    // transfer's.
    MixerLock held(&lock);
    RemoveEntryList(&context->mixerLink);
    InitializeListHead(&context->mixerLink);
    if (armed != 0) {
        offset -= static_cast<LONG>(context->byteCount);
        if (offset < 0) UA_TRACE_ERROR(g_usbAudioTrace, "mixer offset fell below 0 (%d)", offset);
    }
    if (inStep == 1 && armed == 0 && transport.IsReadStarved()) {
        armed = 1;
        transport.captureRing.Start();
        armFrame = endFrame;
    }
}

VOID CAsioMixer::MixFrames(PUCHAR destination, const UCHAR* source, ULONG bytes) {
    const ULONG frames = bytes / frameBytes;
    if (frames != 0) kernel(destination, source, frames * channels);
}

VOID CAsioMixer::MixIntoBuffer(ULONG bytes, PUCHAR buffer) {
    MixerLock held(&lock);
    // Without a scratch buffer the mixer is stopped and adds nothing.
    if (scratch == nullptr || buffer == nullptr) return;
    CAsioTransport& transport = adapter->asioTransport;
    const ULONG got = transport.playbackRing.Read(scratch, bytes < scratchBytes ? bytes : scratchBytes, FALSE);
    MixFrames(buffer, scratch, got);
    // Ring space was freed: the writer thread may complete queued writes.
    KeSetEvent(&transport.workEvent, IO_NO_INCREMENT, FALSE);
}

VOID CAsioMixer::SetMarginPercent(ULONG percent) {
    MixerLock held(&lock);
    marginPercent = percent < 100 ? percent : 100;
}

VOID CAsioMixer::OnCapturePacket(ULONG captureBytes, ULONG endFrame, CAsioTransport& transport) {
    MixerLock held(&lock);
    if (inStep != 0) {
        const ULONG captureFrame = adapter->DeviceFormat(Direction::Capture).blockAlign;
        if (captureFrame != 0) MixIntoQueuedOutput(captureBytes / captureFrame * frameBytes, endFrame);
        return;
    }
    // Capture-only session: data enters the capture ring from the first
    // transfer after a READ began to wait.
    if (transport.captureRing.Size() != 0 && transport.IsReadStarved() && !transport.captureRing.IsStarted()) {
        transport.captureRing.Start();
    }
}

VOID CAsioMixer::MixIntoQueuedOutput(ULONG bytes, ULONG endFrame) {
    CAsioTransport& transport = adapter->asioTransport;
    const ULONG got =
        scratch == nullptr ? 0
                           : transport.playbackRing.Read(scratch, bytes < scratchBytes ? bytes : scratchBytes, FALSE);
    if (armed != 0) {
        if (aligned == 0) {
            // The first packet after arming that does not end where the arming
            // transfer did is one capture transfer later.
            if (endFrame != armFrame) {
                const StreamFormat& render = adapter->DeviceFormat(Direction::Render);
                offset += static_cast<LONG>(render.blockAlign *
                                            ((render.sampleRate + 500) * adapter->tuning.param3 / 1000));
            }
            aligned = 1;
        }
        if (offset >= 0) {
            // The listed transfer holding byte `offset`, and the position inside it.
            ULONG position = static_cast<ULONG>(offset);
            PLIST_ENTRY entry = transferList.Flink;
            while (entry != &transferList) {
                const ULONG length = CONTAINING_RECORD(entry, StreamTransferContext, mixerLink)->byteCount;
                if (length > position) break;
                position -= length;
                entry = entry->Flink;
            }
            ULONG count = frameBytes == 0 ? 0 : got / frameBytes * frameBytes;
            const UCHAR* source = scratch;
            while (count > 0 && entry != &transferList) {
                auto* transfer = CONTAINING_RECORD(entry, StreamTransferContext, mixerLink);
                const ULONG room = transfer->byteCount - position;
                const ULONG piece = count < room ? count : room;
                MixFrames(transfer->buffer + position, source, piece);
                source += piece;
                count -= piece;
                position = 0;
                entry = entry->Flink;
            }
        }
        offset += static_cast<LONG>(bytes);
    }
    CAudioFifo::RebalanceLocked(transport.captureRing, transport.playbackRing);
}

BOOLEAN CAsioMixer::IsTransferListEmpty() {
    MixerLock held(&lock);
    return IsListEmpty(&transferList);
}
