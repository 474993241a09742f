#include "kernel/adapter/driver_entry.h"

#include "kernel/adapter/wave_subdevice.h"
#include "kernel/usbaudio/allocation_settings.h"
#include "kernel/usbaudio/driver_trace.h"

namespace {

constexpr WCHAR kPrivateName[] = u"\\asio";

// The framework's unload routine, which DriverUnload chains to.
PDRIVER_UNLOAD g_frameworkUnload = nullptr;
// Whether DriverEntry bound the trace provider, which only a successful entry does:
// the system unloads a driver whose entry failed without calling its unload.
BOOLEAN g_tracing = FALSE;

void LockExtension(DriverDevicePart* part) {
    KeWaitForSingleObject(&part->extensionMutex, Executive, KernelMode, FALSE, nullptr);
}
void UnlockExtension(DriverDevicePart* part) { KeReleaseMutex(&part->extensionMutex, FALSE); }

NTSTATUS CompleteWith(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

AsioFileContext* PrivateContextOf(PFILE_OBJECT file) {
    if (file == nullptr) return nullptr;
    auto* context = static_cast<AsioFileContext*>(file->FsContext2);
    return context != nullptr && context->tag == kAsioFileContextTag ? context : nullptr;
}

void FreeFileContext(AsioFileContext* context) {
    RtlZeroMemory(context, sizeof(*context));
    ExFreePoolWithTag(context, USBAUDIO_POOL_TAG);
}

bool IsPrivateName(PFILE_OBJECT file) {
    if (file == nullptr) return false;
    UNICODE_STRING privateName;
    RtlInitUnicodeString(&privateName, kPrivateName);
    return RtlCompareUnicodeString(&file->FileName, &privateName, TRUE) == 0;
}

}  // namespace

DriverDevicePart* DriverPartOf(PDEVICE_OBJECT deviceObject) {
    if (deviceObject == nullptr || deviceObject->DeviceExtension == nullptr) return nullptr;
    return &static_cast<DriverDeviceExtension*>(deviceObject->DeviceExtension)->driver;
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    DbgPrint("UsbAudio!DriverEntry\n");
    const NTSTATUS status = PcInitializeAdapterDriver(driverObject, registryPath, AddDevice);
    if (NT_SUCCESS(status)) {
        driverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
        driverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
        driverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
        driverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
        driverObject->MajorFunction[IRP_MJ_READ] = DispatchRead;
        driverObject->MajorFunction[IRP_MJ_WRITE] = DispatchWrite;
        driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    }
    g_frameworkUnload = driverObject->DriverUnload;
    driverObject->DriverUnload = DriverUnload;
    if (NT_SUCCESS(status)) {
        WPP_INIT_TRACING(&g_usbAudioTrace, driverObject);
        g_tracing = TRUE;
    } else {
        UA_TRACE_ERROR(g_usbAudioTrace, "PcInitializeAdapterDriver 0x%08X", static_cast<unsigned>(status));
    }
    return status;
}

VOID DriverUnload(PDRIVER_OBJECT driverObject) {
    DbgPrint("UsbAudio!DriverUnload\n");
    if (g_tracing) {
        WPP_CLEANUP(&g_usbAudioTrace, driverObject);
        g_tracing = FALSE;
    }
    const PDRIVER_UNLOAD unload = g_frameworkUnload;
    g_frameworkUnload = nullptr;
    if (unload != nullptr) unload(driverObject);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject) {
    const NTSTATUS status = PcAddAdapterDevice(driverObject, physicalDeviceObject, StartDevice, 1,
                                               sizeof(DriverDeviceExtension));
    if (!NT_SUCCESS(status)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "PcAddAdapterDevice 0x%08X", static_cast<unsigned>(status));
        return status;
    }
    // The framework does not hand the new device back; it is the top of the
    // unit's stack now. Its part is set up here, once, so that every later
    // request (a removal before the start among them) finds the mutex ready.
    PDEVICE_OBJECT device = IoGetAttachedDeviceReference(physicalDeviceObject);
    if (device == nullptr) return STATUS_UNSUCCESSFUL;
    if (device->DriverObject == driverObject) {
        DriverDevicePart* part = DriverPartOf(device);
        part->adapter = nullptr;
        KeInitializeMutex(&part->extensionMutex, 0);
        part->removing = 0;
        part->removalQueried = 0;
        part->physicalDeviceObject = physicalDeviceObject;
        part->initialised = 1;
    }
    ObDereferenceObject(device);
    return STATUS_SUCCESS;
}

NTSTATUS StartDevice(PDEVICE_OBJECT deviceObject, PIRP /*irp*/, PRESOURCELIST /*resourceList*/) {
    DriverDevicePart* part = DriverPartOf(deviceObject);
    if (part == nullptr || part->initialised == 0) return STATUS_INVALID_DEVICE_STATE;
    // A start after a stop finds the adapter serving: a second one would leave
    // the first running without an owner.
    if (part->adapter != nullptr) return STATUS_SUCCESS;
    SelectDriverAllocationSettings();

    PUNKNOWN unknown = nullptr;
    PUSBAUDIOADAPTER adapter = nullptr;
    NTSTATUS status = CreateUSBAudioAdapter(&unknown, GUID{}, nullptr, g_driverAllocation.poolType);
    if (NT_SUCCESS(status)) status = unknown->QueryInterface(IID_IUSBAudioAdapter, reinterpret_cast<PVOID*>(&adapter));
    if (NT_SUCCESS(status)) status = adapter->Init(part->physicalDeviceObject, deviceObject);
    if (NT_SUCCESS(status)) status = PcRegisterAdapterPowerManagement(adapter, deviceObject);
    if (NT_SUCCESS(status)) {
        // A rate without a wave subdevice leaves the device started for the private interface.
        InstallWaveSubdevice(deviceObject, adapter);
        part->adapter = adapter;
    } else {
        UA_TRACE_ERROR(g_usbAudioTrace, "device start 0x%08X", static_cast<unsigned>(status));
    }
    if (adapter != nullptr) adapter->Release();
    if (unknown != nullptr) unknown->Release();
    return status;
}

VOID SetFileContext(PIO_STACK_LOCATION stack, AsioFileContext* context) {
    if (stack == nullptr || stack->FileObject == nullptr) {
        UA_TRACE_ERROR(g_usbAudioTrace, "file context without a file object");
        return;
    }
    PVOID& slot = stack->FileObject->FsContext2;
    if (context != nullptr && slot != nullptr) {
        UA_TRACE_ERROR(g_usbAudioTrace, "file object already carries a context");
    } else if (context == nullptr && slot == nullptr) {
        UA_TRACE_ERROR(g_usbAudioTrace, "file object carries no context to clear");
    } else {
        slot = context;
    }
}

NTSTATUS CreateFileContext(AsioFileContext** context, PDEVICE_OBJECT deviceObject, PIRP irp) {
    *context = nullptr;
    auto* created = static_cast<AsioFileContext*>(
        ExAllocatePoolWithTag(g_driverAllocation.poolType, sizeof(AsioFileContext), USBAUDIO_POOL_TAG));
    if (created == nullptr) {
        UA_TRACE_ERROR(g_usbAudioTrace, "file context 0x%08X", static_cast<unsigned>(STATUS_INSUFFICIENT_RESOURCES));
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    created->tag = kAsioFileContextTag;
    created->adapter = static_cast<CUSBAudioAdapter*>(DriverPartOf(deviceObject)->adapter);
    created->state = AsioHandleState::Closed;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    SetFileContext(stack, created);
    if (stack->FileObject == nullptr || stack->FileObject->FsContext2 != created) {
        FreeFileContext(created);
        UA_TRACE_ERROR(g_usbAudioTrace, "file context not stored 0x%08X", static_cast<unsigned>(STATUS_UNSUCCESSFUL));
        return STATUS_UNSUCCESSFUL;
    }
    *context = created;
    return STATUS_SUCCESS;
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT deviceObject, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    DriverDevicePart* part = DriverPartOf(deviceObject);
    if (!IsPrivateName(stack->FileObject) || part->initialised == 0) return PcDispatchIrp(deviceObject, irp);

    NTSTATUS status;
    LockExtension(part);
    if (part->removing != 0 || part->removalQueried != 0) {
        status = STATUS_DELETE_PENDING;
    } else if (part->adapter == nullptr) {
        status = STATUS_UNSUCCESSFUL;
    } else {
        AsioFileContext* context = nullptr;
        status = CreateFileContext(&context, deviceObject, irp);
        if (NT_SUCCESS(status)) {
            status = context->adapter->AsioOpen(context, deviceObject, irp);
            if (NT_SUCCESS(status)) {
                static_cast<IUSBAudioAdapter*>(context->adapter)->AddRef();  // the handle's
            } else {
                SetFileContext(stack, nullptr);
                FreeFileContext(context);
            }
        }
    }
    UnlockExtension(part);
    if (!NT_SUCCESS(status)) UA_TRACE_ERROR(g_usbAudioTrace, "private create 0x%08X", static_cast<unsigned>(status));
    return CompleteWith(irp, status);
}

NTSTATUS DispatchClose(PDEVICE_OBJECT deviceObject, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    AsioFileContext* context = PrivateContextOf(stack->FileObject);
    if (context == nullptr) return PcDispatchIrp(deviceObject, irp);
    CUSBAudioAdapter* adapter = context->adapter;
    // After removal the adapter refuses the close; the handle's context and
    // reference go all the same.
    adapter->AsioClose(context, deviceObject, irp);
    static_cast<IUSBAudioAdapter*>(adapter)->Release();
    SetFileContext(stack, nullptr);
    FreeFileContext(context);
    return CompleteWith(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchPrivateIrp(AsioRequestMember member, PDEVICE_OBJECT deviceObject, PIRP irp) {
    AsioFileContext* context = PrivateContextOf(IoGetCurrentIrpStackLocation(irp)->FileObject);
    if (context == nullptr) return PcDispatchIrp(deviceObject, irp);
    irp->IoStatus.Information = 0;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (member != nullptr) {
        status = (context->adapter->*member)(context, deviceObject, irp);
    } else {
        UA_TRACE_ERROR(g_usbAudioTrace, "private request without a handler");
    }
    if (status != STATUS_PENDING) {
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    return status;
}

NTSTATUS DispatchCleanup(PDEVICE_OBJECT deviceObject, PIRP irp) {
    return DispatchPrivateIrp(&CUSBAudioAdapter::AsioCleanup, deviceObject, irp);
}
NTSTATUS DispatchRead(PDEVICE_OBJECT deviceObject, PIRP irp) {
    return DispatchPrivateIrp(&CUSBAudioAdapter::AsioRead, deviceObject, irp);
}
NTSTATUS DispatchWrite(PDEVICE_OBJECT deviceObject, PIRP irp) {
    return DispatchPrivateIrp(&CUSBAudioAdapter::AsioWrite, deviceObject, irp);
}
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT deviceObject, PIRP irp) {
    return DispatchPrivateIrp(&CUSBAudioAdapter::AsioDeviceControl, deviceObject, irp);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT deviceObject, PIRP irp) {
    DriverDevicePart* part = DriverPartOf(deviceObject);
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    const bool queried = minor == IRP_MN_QUERY_REMOVE_DEVICE;
    const bool cancelled = minor == IRP_MN_CANCEL_REMOVE_DEVICE;
    const bool removed = minor == IRP_MN_REMOVE_DEVICE || minor == IRP_MN_SURPRISE_REMOVAL;
    if (part->initialised != 0 && (queried || cancelled || removed)) {
        // A query-remove may still be vetoed and cancelled, so it only holds
        // new private handles back; the device goes down at the removal itself.
        ULONG wasRemoving = 1;
        LockExtension(part);
        if (queried) part->removalQueried = 1;
        if (cancelled) part->removalQueried = 0;
        if (removed) {
            wasRemoving = part->removing;
            part->removing = 1;
        }
        UnlockExtension(part);
        if (part->adapter != nullptr && wasRemoving == 0) part->adapter->Shutdown();
    }
    return PcDispatchIrp(deviceObject, irp);
}
