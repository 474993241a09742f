// The adapter's operations whose engines come later (rate change, node
// properties), and the removal path. Each refuses cleanly
// until its engine replaces it here, so that the interface is whole and a
// caller never reaches a half-made path.
#include "kernel/adapter/usb_audio_adapter.h"
#include "kernel/usbaudio/driver_trace.h"

VOID CUSBAudioAdapter::Shutdown() {
    // Removal: refuse new streams and requests from here on. Stopping started
    // directions joins this when the streaming threads exist.
    KeSetEvent(&deviceRemovedEvent, IO_NO_INCREMENT, FALSE);
    KIRQL irql;
    KeAcquireSpinLock(&PrivateRequestGuard.lock, &irql);
    PrivateRequestGuard.closing = 1;
    KeReleaseSpinLock(&PrivateRequestGuard.lock, irql);
    // Stop every start still counted; each thread drains before it ends. A
    // refused duplex stop (unequal counts) would not move, so it ends the loop.
    while (renderStartCount > 0 || captureStartCount > 0) {
        const BOOLEAN capture = renderStartCount == 0;
        const ULONG before = renderStartCount + captureStartCount;
        if (!NT_SUCCESS(StopStream(capture)) || renderStartCount + captureStartCount >= before) break;
    }
}

NTSTATUS CUSBAudioAdapter::NodePropertyHandler(PPCPROPERTY_REQUEST /*request*/) { return STATUS_UNSUCCESSFUL; }

NTSTATUS CUSBAudioAdapter::JackPropertyHandler(PPCPROPERTY_REQUEST /*request*/) { return STATUS_NOT_SUPPORTED; }

NTSTATUS CUSBAudioAdapter::SetSampleRate(ULONG /*rate*/, PBOOLEAN /*reconfigured*/) { return STATUS_NOT_IMPLEMENTED; }

NTSTATUS CUSBAudioAdapter::GetSampleRateRange(PULONG /*lowest*/, PULONG /*highest*/) {
    return STATUS_NOT_IMPLEMENTED;
}

