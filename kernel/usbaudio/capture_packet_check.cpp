// The completion hook of transfers: a capture packet whose length lies outside
// the expected packet sizes of the capture format makes the transfer fail.
#include "kernel/usbaudio/audio_function.h"
#include "kernel/usbaudio/driver_trace.h"

NTSTATUS CUSBAudioCL::OnTransferComplete(NTSTATUS status, PURB urb, USBTransferRecord*) {
    if (!NT_SUCCESS(status) || captureInterface == nullptr || urb->UrbHeader.Function != URB_FUNCTION_ISOCH_TRANSFER) {
        return status;
    }
    const _URB_ISOCH_TRANSFER& t = urb->UrbIsochronousTransfer;
    if (!USBD_TRANSFER_DIRECTION_FLAG_IN(t.TransferFlags)) return status;
    const ULONG low = captureInterface->minPacketBytes;
    const ULONG high = captureInterface->maxPacketBytes;
    const USBD_ISO_PACKET_DESCRIPTOR* packets = &t.IsoPacket[0];
    for (ULONG i = 0; i < t.NumberOfPackets; ++i) {
        const ULONG length = packets[i].Length;
        if (length < low || length > high) {
            UA_TRACE_ERROR(g_usbAudioTrace, "capture packet %u of frame %u: %u bytes outside %u..%u", i, t.StartFrame,
                           length, low, high);
            status = STATUS_UNEXPECTED_IO_ERROR;
        }
    }
    return status;
}
