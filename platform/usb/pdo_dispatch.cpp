#include "platform/usb/host_port.h"

#include <algorithm>

#include "platform/km/ex.h"
#include "platform/km/ob.h"
#include "platform/usb/usbbusif.h"
#include "platform/usb/usbdlib.h"

namespace platform::usb {

using namespace hcd;

namespace hcd {

NTSTATUS ntStatusOf(USBD_STATUS s) {
    if (USBD_SUCCESS(s)) return STATUS_SUCCESS;
    switch (s) {
        case USBD_STATUS_CANCELED: return STATUS_CANCELLED;
        case USBD_STATUS_DEVICE_GONE: return STATUS_DEVICE_NOT_CONNECTED;
        case USBD_STATUS_INVALID_PARAMETER:
        case USBD_STATUS_INVALID_PIPE_HANDLE:
        case USBD_STATUS_INVALID_URB_FUNCTION:
        case USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR:
        case USBD_STATUS_INTERFACE_NOT_FOUND: return STATUS_INVALID_PARAMETER;
        case USBD_STATUS_BUFFER_TOO_SMALL: return STATUS_BUFFER_TOO_SMALL;
        case USBD_STATUS_INSUFFICIENT_RESOURCES:
        case USBD_STATUS_NO_BANDWIDTH: return STATUS_INSUFFICIENT_RESOURCES;
        case USBD_STATUS_NOT_SUPPORTED: return STATUS_NOT_SUPPORTED;
        default: return STATUS_UNSUCCESSFUL;
    }
}

UCHAR* bufferOf(PVOID buffer, PMDL mdl, ULONG length, USBD_STATUS* error) {
    *error = USBD_STATUS_SUCCESS;
    if (buffer != nullptr) return static_cast<UCHAR*>(buffer);
    if (mdl != nullptr) {
        if (MmGetMdlByteCount(mdl) < length) {
            *error = USBD_STATUS_INVALID_PARAMETER;
            return nullptr;
        }
        auto* mapped = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
        if (mapped == nullptr) *error = USBD_STATUS_INSUFFICIENT_RESOURCES;
        return mapped;
    }
    if (length != 0) *error = USBD_STATUS_INVALID_PARAMETER;
    return nullptr;
}

void finish(PIRP irp, PURB urb, NTSTATUS status, USBD_STATUS usbd) {
    if (urb != nullptr) urb->UrbHeader.Status = usbd;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

void finishUnrun(PIRP irp, NTSTATUS status, USBD_STATUS usbd) {
    PURB urb = urbOf(irp);
    if (urb != nullptr && urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER &&
        urb->UrbHeader.Length >= GET_ISO_URB_SIZE(0)) {
        _URB_ISOCH_TRANSFER& t = urb->UrbIsochronousTransfer;
        PUSBD_ISO_PACKET_DESCRIPTOR packets = &t.IsoPacket[0];
        // Only the packets the URB has room for: NumberOfPackets may be what was wrong with it.
        const ULONG room = (urb->UrbHeader.Length - GET_ISO_URB_SIZE(0)) / sizeof(USBD_ISO_PACKET_DESCRIPTOR);
        for (ULONG i = 0; i < std::min(t.NumberOfPackets, room); ++i) {
            packets[i].Status = usbd;
            if (USBD_TRANSFER_DIRECTION_FLAG_IN(t.TransferFlags)) packets[i].Length = 0;
        }
        t.ErrorCount = t.NumberOfPackets;
        t.TransferBufferLength = 0;  // nothing moved
    } else if (urb != nullptr && urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
        urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
    }
    finish(irp, urb, status, usbd);
}

void finishAll(PLIST_ENTRY list, NTSTATUS status, USBD_STATUS usbd) {
    while (!IsListEmpty(list)) finishUnrun(irpOf(RemoveHeadList(list)), status, usbd);
}

}  // namespace hcd

namespace {

Port* portOf(PDEVICE_OBJECT device) { return *static_cast<Port**>(device->DeviceExtension); }

VOID cancelQueued(PDEVICE_OBJECT device, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto* port = static_cast<Port*>(irp->Tail.Overlay.DriverContext[3]);
    {
        std::lock_guard guard(port->lock);
        RemoveEntryList(linkOf(irp));
        if (reinterpret_cast<ULONG_PTR>(irp->Tail.Overlay.DriverContext[2]) == kQueueHeld) {
            --port->heldCount;
        } else {
            --port->queuedTransfers;
        }
    }
    finishUnrun(irp, STATUS_CANCELLED, USBD_STATUS_CANCELED);
}

void busReference(PVOID context) { static_cast<Port*>(context)->busReferences.fetch_add(1); }
void busDereference(PVOID context) { static_cast<Port*>(context)->busReferences.fetch_sub(1); }

VOID busGetUsbdiVersion(PVOID context, PUSBD_VERSION_INFORMATION version, PULONG capabilities) {
    USBD_GetUSBDIVersion(version);
    if (capabilities != nullptr) *capabilities = 0;
}

NTSTATUS busQueryBusTime(PVOID context, PULONG frame) {
    if (frame == nullptr) return STATUS_INVALID_PARAMETER;
    *frame = static_cast<Port*>(context)->hc->currentFrame();
    return STATUS_SUCCESS;
}

NTSTATUS busSubmitIsoOutUrb(PVOID context, PURB urb) { return STATUS_NOT_SUPPORTED; }

NTSTATUS busQueryBusInformation(PVOID context, ULONG level, PVOID buffer, PULONG bufferLength, PULONG actualLength) {
    if (level != 0 || bufferLength == nullptr) return STATUS_NOT_SUPPORTED;
    if (actualLength != nullptr) *actualLength = sizeof(USB_BUS_INFORMATION_LEVEL_0);
    if (buffer == nullptr || *bufferLength < sizeof(USB_BUS_INFORMATION_LEVEL_0)) return STATUS_BUFFER_TOO_SMALL;
    auto* info = static_cast<PUSB_BUS_INFORMATION_LEVEL_0>(buffer);
    info->TotalBandwidth = static_cast<Port*>(context)->unit->highSpeed() ? 480000 : 12000;
    info->ConsumedBandwidth = 0;
    return STATUS_SUCCESS;
}

BOOLEAN busIsDeviceHighSpeed(PVOID context) { return static_cast<Port*>(context)->unit->highSpeed() ? TRUE : FALSE; }

NTSTATUS queryInterface(Port* port, PIO_STACK_LOCATION stack, NTSTATUS preset) {
    auto& q = stack->Parameters.QueryInterface;
    if (q.InterfaceType == nullptr || !IsEqualGUID(*q.InterfaceType, USB_BUS_INTERFACE_USBDI_GUID)) return preset;
    if (q.Version > USB_BUSIF_USBDI_VERSION_1 || q.Interface == nullptr) return STATUS_NOT_SUPPORTED;
    const USHORT size = q.Version == USB_BUSIF_USBDI_VERSION_0 ? sizeof(USB_BUS_INTERFACE_USBDI_V0)
                                                               : sizeof(USB_BUS_INTERFACE_USBDI_V1);
    if (q.Size < size) return STATUS_INVALID_PARAMETER;
    auto* bus = reinterpret_cast<PUSB_BUS_INTERFACE_USBDI_V1>(q.Interface);
    bus->Size = size;
    bus->Version = q.Version;
    bus->BusContext = port;
    bus->InterfaceReference = busReference;
    bus->InterfaceDereference = busDereference;
    bus->GetUSBDIVersion = busGetUsbdiVersion;
    bus->QueryBusTime = busQueryBusTime;
    bus->SubmitIsoOutUrb = busSubmitIsoOutUrb;
    bus->QueryBusInformation = busQueryBusInformation;
    if (q.Version >= USB_BUSIF_USBDI_VERSION_1) bus->IsDeviceHighSpeed = busIsDeviceHighSpeed;
    busReference(port);
    return STATUS_SUCCESS;
}

NTSTATUS dispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    Port* port = portOf(device);
    PIO_STACK_LOCATION stack = stackOf(irp);
    NTSTATUS status = irp->IoStatus.Status;
    switch (stack->MinorFunction) {
        case IRP_MN_QUERY_INTERFACE: status = queryInterface(port, stack, status); break;
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_REMOVE_DEVICE: status = STATUS_SUCCESS; break;
        case IRP_MN_QUERY_CAPABILITIES: {
            PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
            if (caps == nullptr || caps->Size < sizeof(DEVICE_CAPABILITIES)) {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            caps->Removable = 1;
            caps->SurpriseRemovalOK = 1;
            caps->Address = port->number;
            caps->UINumber = port->number;
            caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
            for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s) caps->DeviceState[s] = PowerDeviceD3;
            status = STATUS_SUCCESS;
            break;
        }
        case IRP_MN_QUERY_DEVICE_RELATIONS: {
            if (stack->Parameters.QueryDeviceRelations.Type != TargetDeviceRelation) break;
            auto* relations = static_cast<PDEVICE_RELATIONS>(
                ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kHubPoolTag));
            if (relations == nullptr) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            relations->Count = 1;
            relations->Objects[0] = device;
            ObReferenceObject(device);
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
            status = STATUS_SUCCESS;
            break;
        }
        default: break;  // the preset status stays
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS dispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = stackOf(irp);
    if (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER) {
        irp->IoStatus.Status = STATUS_SUCCESS;
    }
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS dispatchInternalControl(PDEVICE_OBJECT device, PIRP irp) { return portOf(device)->submit(irp); }

VOID busDriverUnload(PDRIVER_OBJECT) {}

}  // namespace

namespace hcd {

VOID deferredDpc(PKDPC dpc, PVOID context, PVOID, PVOID) { static_cast<Port*>(context)->runDeferred(); }
VOID completionDpc(PKDPC dpc, PVOID context, PVOID lane, PVOID) {
    static_cast<Port*>(context)->runCompletions(reinterpret_cast<ULONG_PTR>(lane));
}

NTSTATUS busDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = dispatchInternalControl;
    driver->MajorFunction[IRP_MJ_PNP] = dispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = dispatchPower;
    driver->DriverUnload = busDriverUnload;
    return STATUS_SUCCESS;
}

}  // namespace hcd

// ---- Dispatch ---------------------------------------------------------------------------

NTSTATUS Port::submit(PIRP irp) {
    PIO_STACK_LOCATION stack = stackOf(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    if (code == IOCTL_INTERNAL_USB_SUBMIT_URB) {
        PURB urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
        if (urb == nullptr) {
            finish(irp, nullptr, STATUS_INVALID_PARAMETER, 0);
            return STATUS_INVALID_PARAMETER;
        }
        if (urb->UrbHeader.Length < sizeof(_URB_HEADER)) {
            finish(irp, urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
            return STATUS_INVALID_PARAMETER;
        }
        if (!connected.load()) {
            finish(irp, urb, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
            return STATUS_DEVICE_NOT_CONNECTED;
        }
        const USHORT function = urb->UrbHeader.Function;
        if (function == URB_FUNCTION_ISOCH_TRANSFER || function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
            return submitTransfer(irp, urb);
        }
    } else if (code == IOCTL_INTERNAL_USB_GET_PORT_STATUS) {
        auto* status = static_cast<PULONG>(stack->Parameters.Others.Argument1);
        if (status != nullptr) *status = connected.load() ? USBD_PORT_ENABLED | USBD_PORT_CONNECTED : 0;
        const NTSTATUS result = status != nullptr ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
        finish(irp, nullptr, result, 0);
        return result;
    } else if (code != IOCTL_INTERNAL_USB_CYCLE_PORT && code != IOCTL_INTERNAL_USB_RESET_PORT) {
        finish(irp, nullptr, STATUS_INVALID_DEVICE_REQUEST, 0);
        return STATUS_INVALID_DEVICE_REQUEST;
    } else if (!connected.load()) {
        finish(irp, nullptr, STATUS_DEVICE_NOT_CONNECTED, 0);
        return STATUS_DEVICE_NOT_CONNECTED;
    }

    if (unit->pendSynchronousRequests()) {
        IoMarkIrpPending(irp);
        {
            std::lock_guard guard(lock);
            InsertTailList(&deferred, linkOf(irp));
            ++deferredCount;
        }
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
        return STATUS_PENDING;
    }
    return runSynchronous(irp, false);
}

NTSTATUS Port::runSynchronous(PIRP irp, bool pended) {
    LIST_ENTRY cancelled;
    InitializeListHead(&cancelled);
    SyncResult r;
    PURB urb = urbOf(irp);
    bool queued = false;
    {
        std::lock_guard guard(lock);
        const ULONG code = stackOf(irp)->Parameters.DeviceIoControl.IoControlCode;
        if (!connected.load()) {  // unplugged since the request came in
            r = failure(USBD_STATUS_DEVICE_GONE);
        } else if (code == IOCTL_INTERNAL_USB_SUBMIT_URB) {
            r = processUrbLocked(urb, &cancelled);
        } else {
            r = resetLocked(&cancelled, code == IOCTL_INTERNAL_USB_CYCLE_PORT);
        }
        if (r.hold) {
            if (!pended) IoMarkIrpPending(irp);
            pended = true;
            queued = enqueueLocked(irp, &held, kQueueHeld, nullptr, kNever);
            if (!queued) r = {STATUS_CANCELLED, USBD_STATUS_CANCELED, false};
        }
    }
    finishAll(&cancelled, STATUS_CANCELLED, USBD_STATUS_CANCELED);
    if (queued) return STATUS_PENDING;
    finish(irp, urb, r.status, r.usbd);
    return pended ? STATUS_PENDING : r.status;
}

void Port::runDeferred() {
    for (;;) {
        PIRP irp;
        {
            std::lock_guard guard(lock);
            if (IsListEmpty(&deferred)) return;
            irp = irpOf(RemoveHeadList(&deferred));
            --deferredCount;
        }
        if (!connected.load()) {
            finish(irp, urbOf(irp), STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
            continue;
        }
        runSynchronous(irp, true);
    }
}

bool Port::enqueueLocked(PIRP irp, PLIST_ENTRY head, QueueKind kind, Pipe* pipe, ULONG64 due) {
    irp->Tail.Overlay.DriverContext[0] = pipe;
    irp->Tail.Overlay.DriverContext[1] = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(due));
    irp->Tail.Overlay.DriverContext[2] = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(kind));
    irp->Tail.Overlay.DriverContext[3] = this;
    InsertTailList(head, linkOf(irp));
    IoSetCancelRoutine(irp, cancelQueued);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        RemoveEntryList(linkOf(irp));
        return false;
    }
    if (kind == kQueueHeld) {
        ++heldCount;
    } else {
        ++queuedTransfers;
    }
    return true;
}

// Moves the requests of a queue whose cancel routine is still set to `out`; one
// being cancelled stays for its cancel routine to take.
void Port::drainLocked(PLIST_ENTRY head, PLIST_ENTRY out, size_t* count) {
    for (PLIST_ENTRY e = head->Flink; e != head;) {
        PLIST_ENTRY next = e->Flink;
        if (IoSetCancelRoutine(irpOf(e), nullptr) != nullptr) {
            RemoveEntryList(e);
            InsertTailList(out, e);
            --*count;
        }
        e = next;
    }
}

}  // namespace platform::usb
