// CUSBCL construction, Init (bus interface, speed, descriptors) and destruction.
#include "kernel/usbaudio/usb_device.h"

#include "kernel/usbaudio/allocation_settings.h"
#include "kernel/usbaudio/driver_trace.h"
#include "platform/usb/usbdlib.h"

namespace {

// Brings one USB device under the driver's control and releases it again. The constructor prepares
// pools, locks and lists without touching hardware; Init then stocks freeIrps, fetches the bus
// interface, learns the speed and reads the descriptors, in that order. The bus interface comes
// through a hand-built PnP IRP, the descriptors through one URB reused with SubmitUrbSync, and
// both block until the answer is in. A failing Init does not undo what it has stored in members:
// the destructor releases whatever was obtained.
constexpr ULONG kDefaultIrpCount = 10;
// Sent as the Size of the interface query, so it has to equal the layout of the version 1
// structure that the bus driver fills.
constexpr USHORT kBusInterfaceSize = sizeof(USB_BUS_INTERFACE_USBDI_V1);
static_assert(kBusInterfaceSize == 72);
constexpr ULONG kLanguageHeaderLength = 4;

// The descriptors of a configuration lie back to back and end where it ends;
// a bLength of 0 or 1, or one that runs past the end, breaks every later walk.
bool DescriptorsTile(const UCHAR* p, ULONG total) {
    const UCHAR* end = p + total;
    while (p < end) {
        // The remaining length is tested first, so p[0] is read only where a length and a type
        // byte still fit. With total 18, lengths 9 and 9 land exactly on end and pass; 9 and 10
        // fail, because 10 exceeds the 9 bytes left.
        if (end - p < 2 || p[0] < 2 || p[0] > end - p) return false;
        p += p[0];
    }
    return true;
}

NTSTATUS SignalEventCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
    // The event lives on the waiting thread's stack. STATUS_MORE_PROCESSING_REQUIRED stops the I/O
    // manager from completing the IRP further, so QueryBusInterface can still read its status and
    // must free it itself.
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

CUSBCL::CUSBCL() {
    ExInitializeNPagedLookasideList(&recordPool, nullptr, nullptr, g_driverAllocation.lookasideFlags,
                                    sizeof(USBTransferRecord), USBAUDIO_POOL_TAG, 0);
    // Each block is sized for the largest isochronous URB, 152 + 12 * 64 = 920 bytes, so one list
    // serves any packet count SubmitTransfer accepts.
    ExInitializeNPagedLookasideList(&urbPool, nullptr, nullptr, g_driverAllocation.lookasideFlags,
                                    USBCL_ISO_URB_SIZE(USBCL_MAX_ISO_PACKETS), USBAUDIO_POOL_TAG, 0);
    KeInitializeSpinLock(&irpLock);
    InitializeListHead(&freeIrps);
    KeInitializeMutex(&interfaceMutex, 0);
}

CUSBCL::~CUSBCL() {
    // The list is drained without irpLock, which relies on no transfer being in flight: a late
    // completion would still put its IRP back here.
    while (!IsListEmpty(&freeIrps)) {
        PLIST_ENTRY entry = RemoveHeadList(&freeIrps);
        IoFreeIrp(CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry));
    }
    KeWaitForSingleObject(&interfaceMutex, Executive, KernelMode, FALSE, nullptr);
    FreeInterfaceTableLocked();
    KeReleaseMutex(&interfaceMutex, FALSE);
    if (configurationDescriptor != nullptr) ExFreePool(configurationDescriptor);
    if (languageIds != nullptr) ExFreePool(languageIds);
    // Every interface the bus handed out is given back.
    if (busInterfaceHeld_ && busInterface.InterfaceDereference != nullptr) {
        busInterface.InterfaceDereference(busInterface.BusContext);
    }
    ExDeleteNPagedLookasideList(&urbPool);
    ExDeleteNPagedLookasideList(&recordPool);
}

NTSTATUS CUSBCL::Init(PDEVICE_OBJECT lowerDevice, ULONG irpCount) {
    UA_TRACE_ENTRY(g_usbAudioTrace);
    // Has to come before the loop: IoAllocateIrp needs this device's StackSize, and so do the
    // later queries.
    lowerDeviceObject = lowerDevice;
    if (irpCount == 0) irpCount = kDefaultIrpCount;
    for (ULONG i = 0; i < irpCount; ++i) {
        PIRP irp = IoAllocateIrp(lowerDeviceObject->StackSize, FALSE);
        if (irp == nullptr) {
            UA_TRACE_WARNING(g_usbAudioTrace, "Init: IRP %u of %u not allocated", i + 1, irpCount);
            // A missing IRP is not fatal. The pool starts smaller, and TakeIrp allocates another
            // when the list runs empty.
            continue;
        }
        ReturnIrp(irp);
    }

    NTSTATUS status = QueryBusInterface(&busInterface);
    if (!NT_SUCCESS(status)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "Init: bus interface query failed 0x%08X", static_cast<unsigned>(status));
        return status;
    }
    // Set only after a successful query, so the destructor never dereferences an interface that
    // was not obtained.
    busInterfaceHeld_ = true;

    // A second, short-lived reference used only to ask for the speed. It is dropped below, while
    // the one in busInterface stays held until destruction.
    USB_BUS_INTERFACE_USBDI_V1 speedInterface{};
    status = QueryBusInterface(&speedInterface);
    if (!NT_SUCCESS(status)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "Init: speed query failed 0x%08X", static_cast<unsigned>(status));
        return status;
    }
    // A bus driver that leaves the speed function null makes the device count as not high speed.
    highSpeed = speedInterface.IsDeviceHighSpeed != nullptr && speedInterface.IsDeviceHighSpeed(speedInterface.BusContext);
    if (speedInterface.InterfaceDereference != nullptr) speedInterface.InterfaceDereference(speedInterface.BusContext);

    status = ReadDescriptors();
    UA_TRACE_EXIT_STATUS(g_usbAudioTrace, status);
    return status;
}

// Sends IRP_MN_QUERY_INTERFACE down the stack and waits for it. On success the caller owns a
// reference on the interface and has to give it back through InterfaceDereference.
NTSTATUS CUSBCL::QueryBusInterface(USB_BUS_INTERFACE_USBDI_V1* busInterfaceOut) {
    PIRP irp = IoAllocateIrp(lowerDeviceObject->StackSize, FALSE);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // A bus driver that does not know the request leaves this status in place.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;

    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_PNP;
    stack->MinorFunction = IRP_MN_QUERY_INTERFACE;
    stack->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
    stack->Parameters.QueryInterface.Size = kBusInterfaceSize;
    stack->Parameters.QueryInterface.Version = USB_BUSIF_USBDI_VERSION_1;
    stack->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(busInterfaceOut);
    stack->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
    IoSetCompletionRoutine(irp, SignalEventCompletion, &done, TRUE, TRUE, TRUE);

    // Without STATUS_PENDING the completion routine has already run and no wait is needed.
    // Otherwise the wait has no timeout, because done and the IRP must outlive the request.
    if (IofCallDriver(lowerDeviceObject, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

NTSTATUS CUSBCL::GetDescriptor(PURB urb, UCHAR type, PVOID buffer, ULONG length, ULONG* transferred) {
    // Index and language ID are both 0, which selects the first configuration and, for the string
    // type, the list of supported languages.
    UsbBuildGetDescriptorRequest(urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), type, 0, 0, buffer, nullptr, length,
                                 nullptr);
    NTSTATUS status = SubmitUrbSync(urb);
    *transferred = urb->UrbControlDescriptorRequest.TransferBufferLength;
    if (!NT_SUCCESS(status)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "descriptor type %u (%u bytes) failed 0x%08X", type, length,
                       static_cast<unsigned>(status));
    }
    return status;
}

// Fills deviceDescriptor, configurationDescriptor and languageIds with one URB that each
// GetDescriptor call rebuilds. Any failure breaks out of the single-pass loop so that the URB is
// freed in one place; buffers already stored in members stay for the destructor.
NTSTATUS CUSBCL::ReadDescriptors() {
    auto* urb = static_cast<PURB>(AllocateDriverPool(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST)));
    if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG got = 0;

    do {
        status = GetDescriptor(urb, USB_DEVICE_DESCRIPTOR_TYPE, &deviceDescriptor, sizeof(deviceDescriptor), &got);
        if (!NT_SUCCESS(status)) break;
        if (got != sizeof(deviceDescriptor)) {
            UA_TRACE_ERROR(g_usbAudioTrace, "device descriptor of %u bytes", got);
            status = STATUS_NOT_SUPPORTED;
            break;
        }

        USB_CONFIGURATION_DESCRIPTOR header{};
        // The full size is unknown until the fixed header has been read. A wTotalLength of 200,
        // for example, leads to a 200-byte buffer and a second request for all 200 bytes.
        status = GetDescriptor(urb, USB_CONFIGURATION_DESCRIPTOR_TYPE, &header, sizeof(header), &got);
        if (!NT_SUCCESS(status)) break;
        const ULONG total = header.wTotalLength;
        // Every later search bounds itself by the copy's own total, so the copy
        // must be at least a configuration descriptor and agree with the header.
        if (got != sizeof(header) || total < sizeof(header)) {
            UA_TRACE_ERROR(g_usbAudioTrace, "configuration header of %u bytes, wTotalLength %u", got, total);
            status = STATUS_NOT_SUPPORTED;
            break;
        }
        configurationDescriptor = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(AllocateDriverPool(total));
        if (configurationDescriptor == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        status = GetDescriptor(urb, USB_CONFIGURATION_DESCRIPTOR_TYPE, configurationDescriptor, total, &got);
        if (!NT_SUCCESS(status)) break;
        // The device answers twice and may answer differently. Later walks trust the copy's
        // wTotalLength, so it has to match the size that was allocated.
        if (got != total || configurationDescriptor->wTotalLength != total) {
            UA_TRACE_ERROR(g_usbAudioTrace, "configuration of %u bytes for wTotalLength %u, the copy says %u", got,
                           total, configurationDescriptor->wTotalLength);
            status = STATUS_NOT_SUPPORTED;
            break;
        }
        if (!DescriptorsTile(reinterpret_cast<const UCHAR*>(configurationDescriptor), total)) {
            UA_TRACE_ERROR(g_usbAudioTrace, "configuration descriptors do not fit its %u bytes", total);
            status = STATUS_NOT_SUPPORTED;
            break;
        }

        UCHAR languageHeader[kLanguageHeaderLength] = {};
        status = GetDescriptor(urb, USB_STRING_DESCRIPTOR_TYPE, languageHeader, sizeof(languageHeader), &got);
        if (!NT_SUCCESS(status)) break;
        // The first byte is the descriptor's own length, so the buffer is at most 255 bytes. At
        // least 4 are required: length, type and one 16-bit language ID.
        const ULONG languageLength = languageHeader[0];
        if (got != sizeof(languageHeader) || languageLength < kLanguageHeaderLength) {
            UA_TRACE_ERROR(g_usbAudioTrace, "language descriptor header of %u bytes, bLength %u", got, languageLength);
            status = STATUS_NOT_SUPPORTED;
            break;
        }
        languageIds = static_cast<PUSB_STRING_DESCRIPTOR>(AllocateDriverPool(languageLength));
        if (languageIds == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        status = GetDescriptor(urb, USB_STRING_DESCRIPTOR_TYPE, languageIds, languageLength, &got);
    } while (false);

    ExFreePool(urb);
    return status;
}
