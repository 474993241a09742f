// CUSBCL synchronous requests: URBs waited for, class and vendor control
// requests, pipe reset and port cycling.
#include "kernel/usbaudio/driver_trace.h"
#include "kernel/usbaudio/usb_device.h"
#include "platform/usb/usbdlib.h"

namespace {

// URB functions of class (type 1) and vendor (type 2) requests by recipient.
constexpr USHORT kControlFunctions[2][4] = {
    {URB_FUNCTION_CLASS_DEVICE, URB_FUNCTION_CLASS_INTERFACE, URB_FUNCTION_CLASS_ENDPOINT, URB_FUNCTION_CLASS_OTHER},
    {URB_FUNCTION_VENDOR_DEVICE, URB_FUNCTION_VENDOR_INTERFACE, URB_FUNCTION_VENDOR_ENDPOINT,
     URB_FUNCTION_VENDOR_OTHER},
};

}  // namespace

// Builds an internal device control IRP, sends it and waits. built tells the caller whether an IRP
// existed at all, which the status alone cannot show. The I/O manager frees an IRP made this way,
// so it is neither freed nor touched after the call.
NTSTATUS CUSBCL::SendSynchronousControl(ULONG ioControlCode, PURB urb, bool* built) {
    *built = false;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus{};
    PIRP irp = IoBuildDeviceIoControlRequest(ioControlCode, lowerDeviceObject, nullptr, 0, nullptr, 0, TRUE, &done,
                                             &ioStatus);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *built = true;
    // The builder has no parameter for a URB pointer, so it goes into the next stack location by
    // hand, where the USB stack looks for it. CyclePort passes null.
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    NTSTATUS status = IofCallDriver(lowerDeviceObject, irp);
    if (status == STATUS_PENDING) {
        // done and ioStatus are on this stack frame, so the function may not return before
        // completion. For a pending request the final status is in ioStatus, not in the value
        // IofCallDriver returned.
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    return status;
}

NTSTATUS CUSBCL::SubmitUrbSync(PURB urb) {
    bool built = false;
    NTSTATUS status = SendSynchronousControl(IOCTL_INTERNAL_USB_SUBMIT_URB, urb, &built);
    if (!NT_SUCCESS(status)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "URB function 0x%04X failed 0x%08X, USBD status 0x%08X",
                       urb->UrbHeader.Function, static_cast<unsigned>(status),
                       static_cast<unsigned>(urb->UrbHeader.Status));
    }
    return status;
}

NTSTATUS CUSBCL::ControlRequest(UCHAR bmRequestType, UCHAR bRequest, USHORT wValue, USHORT wIndex, USHORT wLength,
                                PVOID buffer) {
    // Bits 5 and 6 hold the type, the low five bits the recipient and bit 7 the direction. 0xA1
    // gives type 1, recipient 1 and IN, which picks kControlFunctions[0][1], the class request to
    // an interface.
    const UCHAR type = (bmRequestType >> 5) & 3;
    const UCHAR recipient = bmRequestType & 0x1F;
    // Standard (0) and reserved (3) types have no row in the table, and recipients above 3 no
    // column, so this test also keeps the lookup in range.
    if (type == 0 || type == 3 || recipient > 3 || (wLength != 0 && buffer == nullptr)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "ControlRequest refused: bmRequestType 0x%02X, wLength %u", bmRequestType,
                       wLength);
        return STATUS_INVALID_PARAMETER;
    }
    URB urb;
    const ULONG flags = (bmRequestType & 0x80) != 0 ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT;
    UsbBuildVendorRequest(&urb, kControlFunctions[type - 1][recipient], sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          flags, 0, bRequest, wValue, wIndex, buffer, nullptr, wLength, nullptr);
    // The URB may live on the stack because SubmitUrbSync returns only after the request has
    // finished.
    return SubmitUrbSync(&urb);
}

NTSTATUS CUSBCL::ResetPipe(PUSBD_PIPE_INFORMATION pipe) {
    if (pipe == nullptr || pipe->PipeHandle == nullptr) return STATUS_INVALID_PARAMETER;
    // The reset waits for its URB, which is not allowed at raised IRQL, so completion callbacks
    // have to defer it to a thread.
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        UA_TRACE_ERROR(g_usbAudioTrace, "ResetPipe at IRQL %u", KeGetCurrentIrql());
        return STATUS_UNSUCCESSFUL;
    }
    URB urb;
    RtlZeroMemory(&urb, sizeof(_URB_PIPE_REQUEST));
    urb.UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
    urb.UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    urb.UrbPipeRequest.PipeHandle = pipe->PipeHandle;
    return SubmitUrbSync(&urb);
}

NTSTATUS CUSBCL::CyclePort() {
    bool built = false;
    NTSTATUS status = SendSynchronousControl(IOCTL_INTERNAL_USB_CYCLE_PORT, nullptr, &built);
    // A missing IRP is reported as STATUS_UNSUCCESSFUL here, unlike in SubmitUrbSync, which passes
    // STATUS_INSUFFICIENT_RESOURCES on.
    if (!built) status = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(status)) UA_TRACE_ERROR(g_usbAudioTrace, "CyclePort failed 0x%08X", static_cast<unsigned>(status));
    return status;
}
