// The adapter's operations whose engines come later (streaming threads,
// transfer processing, rate change, node properties). Each refuses cleanly
// until its engine replaces it here, so that the interface is whole and a
// caller never reaches a half-made path.
#include "kernel/adapter/usb_audio_adapter.h"
#include "kernel/usbaudio/driver_trace.h"

NTSTATUS CUSBAudioAdapter::StartStream(BOOLEAN /*capture*/) {
    if (KeReadStateEvent(&deviceRemovedEvent) != 0) return STATUS_DELETE_PENDING;
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CUSBAudioAdapter::StopStream(BOOLEAN /*capture*/) { return STATUS_SUCCESS; }

VOID CUSBAudioAdapter::Shutdown() {
    // Removal: refuse new streams and requests from here on. Stopping started
    // directions joins this when the streaming threads exist.
    KeSetEvent(&deviceRemovedEvent, IO_NO_INCREMENT, FALSE);
    KIRQL irql;
    KeAcquireSpinLock(&PrivateRequestGuard.lock, &irql);
    PrivateRequestGuard.closing = 1;
    KeReleaseSpinLock(&PrivateRequestGuard.lock, irql);
}

NTSTATUS CUSBAudioAdapter::NodePropertyHandler(PPCPROPERTY_REQUEST /*request*/) { return STATUS_UNSUCCESSFUL; }

NTSTATUS CUSBAudioAdapter::JackPropertyHandler(PPCPROPERTY_REQUEST /*request*/) { return STATUS_NOT_SUPPORTED; }

NTSTATUS CUSBAudioAdapter::NegotiateFormat(ULONG /*pin*/, PULONG, PULONG, PULONG, PULONG, PULONG) {
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CUSBAudioAdapter::SetSampleRate(ULONG /*rate*/, PBOOLEAN /*reconfigured*/) { return STATUS_NOT_IMPLEMENTED; }

NTSTATUS CUSBAudioAdapter::GetSampleRateRange(PULONG /*lowest*/, PULONG /*highest*/) {
    return STATUS_NOT_IMPLEMENTED;
}

VOID RenderCompletionDpcRoutine(PKDPC, PVOID, PVOID, PVOID) {}
VOID CaptureCompletionDpcRoutine(PKDPC, PVOID, PVOID, PVOID) {}
