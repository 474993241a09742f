// Sharing a unit's directions between the Windows streams and an ASIO session:
// shared reservations never refuse one another; an exclusive one (a DSD
// session) needs an unreserved unit and keeps everyone out until a release.
#include "kernel/adapter/usb_audio_adapter.h"
#include "kernel/usbaudio/driver_trace.h"

NTSTATUS CUSBAudioAdapter::ReserveStreams(BOOL capture, BOOL render, BOOL exclusive) {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&reservationLock, &handle);
    NTSTATUS status = STATUS_SUCCESS;
    if (exclusiveReservation != 0 || (exclusive && (captureUsers != 0 || renderUsers != 0))) {
        status = STATUS_DEVICE_BUSY;
    } else {
        if (capture) ++captureUsers;
        if (render) ++renderUsers;
        exclusiveReservation = exclusive ? 1 : 0;
    }
    KeReleaseInStackQueuedSpinLock(&handle);
    if (!NT_SUCCESS(status)) UA_TRACE_ERROR(g_usbAudioTrace, "reservation refused: unit busy");
    return status;
}

NTSTATUS CUSBAudioAdapter::ReleaseStreams(BOOL capture, BOOL render) {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&reservationLock, &handle);
    bool captureUnder = false, renderUnder = false, exclusiveLeft = false;
    if (capture) {
        if (captureUsers == 0) captureUnder = true; else --captureUsers;
    }
    if (render) {
        if (renderUsers == 0) renderUnder = true; else --renderUsers;
    }
    if (exclusiveReservation != 0) {
        exclusiveLeft = captureUsers != 0 || renderUsers != 0;
        exclusiveReservation = 0;
    }
    const ULONG captureLeft = captureUsers, renderLeft = renderUsers;
    KeReleaseInStackQueuedSpinLock(&handle);
    // Traced after the lock: a spin lock is held for the counts only.
    if (captureUnder) UA_TRACE_ERROR(g_usbAudioTrace, "capture released without a reservation");
    if (renderUnder) UA_TRACE_ERROR(g_usbAudioTrace, "render released without a reservation");
    if (exclusiveLeft) {
        UA_TRACE_ERROR(g_usbAudioTrace, "exclusive reservation cleared with %u capture, %u render left", captureLeft,
                       renderLeft);
    }
    return STATUS_SUCCESS;
}
