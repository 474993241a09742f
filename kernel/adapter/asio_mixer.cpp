#include "kernel/adapter/asio_mixer.h"

#include "kernel/adapter/lock_ranks.h"
#include "kernel/adapter/queued_lock.h"
#include "kernel/adapter/usb_audio_adapter.h"
#include "kernel/usbaudio/driver_trace.h"

using MixerLock = usbaudio::QueuedLock;

CAsioMixer::CAsioMixer() {
    KeInitializeSpinLock(&lock);
    usbaudio::RankDriverLock(&lock, usbaudio::DriverLock::MixerLock);
    InitializeListHead(&transferList);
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
    {
        // The completed transfer's own entry: completions may arrive out of
        // submission order after a failure, and the oldest entry is then
        // another transfer's.
        MixerLock held(&lock);
        RemoveEntryList(&context->mixerLink);
        InitializeListHead(&context->mixerLink);
        if (armed != 0) {
            offset -= static_cast<LONG>(context->byteCount);
            if (offset < 0) UA_TRACE_ERROR(g_usbAudioTrace, "mixer offset fell below 0 (%d)", offset);
        }
    }
    MixerLock held(&lock);
    if (inStep == 1 && armed == 0 && transport.IsReadStarved()) {
        armed = 1;
        transport.captureRing.Start();
        armFrame = endFrame;
    }
}

VOID CAsioMixer::MixIntoBuffer(ULONG /*bytes*/, PUCHAR /*buffer*/) {
    MixerLock held(&lock);
    // Without a scratch buffer the mixer is stopped and adds nothing.
    if (scratch == nullptr) return;
}

VOID CAsioMixer::OnCapturePacket(ULONG /*captureBytes*/, ULONG /*endFrame*/, CAsioTransport& transport) {
    MixerLock held(&lock);
    if (inStep != 0) return;  // mixing in step starts with a session that plays
    // Capture-only session: data enters the capture ring from the first
    // transfer after a READ began to wait.
    if (transport.captureRing.Size() != 0 && transport.IsReadStarved() && !transport.captureRing.IsStarted()) {
        transport.captureRing.Start();
    }
}

VOID CAsioMixer::Stop() {
    MixerLock held(&lock);
    inStep = 0;
    armed = 0;
    scratch = nullptr;
    scratchBytes = 0;
}

BOOLEAN CAsioMixer::IsTransferListEmpty() {
    MixerLock held(&lock);
    return IsListEmpty(&transferList);
}
