// The adapter-driver side of the framework: driver and device set-up, the
// dispatch of every request the driver does not serve itself, and the table of
// subdevices with their device interfaces.
//
// The framework's record of a device stands at the start of the device
// extension (the reserved PORT_CLASS_DEVICE_EXTENSION_SIZE bytes); the driver's
// own part follows it.
#include <cstring>
#include <utility>

#include "platform/km/irql.h"
#include "platform/km/pnp_interfaces.h"
#include "platform/km/verifier.h"
#include "platform/portcls/adapter_device.h"
#include "platform/portcls/adapter_power.h"
#include "platform/portcls/subdevice.h"

namespace {

using platform::IPortClassSubdevice;

// Marks an extension that holds a live DeviceContext. PcAddAdapterDevice writes it once the device
// is attached and the remove request clears it, so contextOf refuses a device outside that span.
constexpr ULONG kDeviceSignature = 0x44636350;  // "PccD"
constexpr ULONG kSlotTag = UA_POOL_TAG("PcSd");
// Size of a slot's name buffer. PcRegisterSubdevice refuses a name when its count reaches this
// value, so the longest one it takes has 63 characters.
constexpr USHORT kMaxNameChars = 64;
constexpr ULONG kMaxLinks = 8;

// One entry of the subdevice table. An all-zero slot is a free one, which is why the table is
// zeroed when allocated and a slot is zeroed again when cleared.
struct SubdeviceSlot {
    IPortClassSubdevice* port;  // referenced; null for a free slot
    WCHAR name[kMaxNameChars];
    USHORT nameLength;  // characters
    ULONG linkCount;
    // The first linkCount entries are valid. The slot owns their buffers until clearSlotLocked
    // frees them.
    UNICODE_STRING links[kMaxLinks];  // enabled device interfaces, from IoRegisterDeviceInterface
};

struct DeviceContext {
    ULONG signature;
    PDEVICE_OBJECT deviceObject;
    // Device interfaces are registered on this object. Requests go down through lowerDeviceObject
    // instead, which is a different device when another driver attached in between.
    PDEVICE_OBJECT physicalDeviceObject;
    PDEVICE_OBJECT lowerDeviceObject;
    PCPFNSTARTDEVICE startDevice;
    ULONG maxSubdevices;
    SubdeviceSlot* slots;
    KMUTEX mutex;  // guards the slots
    BOOLEAN started;
};
// The driver's own data begins at this constant offset, so a larger context would overlap it.
static_assert(sizeof(DeviceContext) <= PORT_CLASS_DEVICE_EXTENSION_SIZE);

// Returns null for a device without an extension, one not yet attached by PcAddAdapterDevice, and
// one already removed. Callers turn that into an error status or an empty result.
DeviceContext* contextOf(PDEVICE_OBJECT deviceObject) {
    if (deviceObject == nullptr || deviceObject->DeviceExtension == nullptr) return nullptr;
    auto* context = static_cast<DeviceContext*>(deviceObject->DeviceExtension);
    return context->signature == kDeviceSignature ? context : nullptr;
}

// A mutex, unlike a spin lock, leaves its holder at PASSIVE_LEVEL, which the device interface
// calls made under it need. The wait has no timeout, and the thread that locked must be the one
// that unlocks.
void lock(DeviceContext* context) { KeWaitForSingleObject(&context->mutex, Executive, KernelMode, FALSE, nullptr); }
void unlock(DeviceContext* context) { KeReleaseMutex(&context->mutex, FALSE); }

// Success hands the caller a reference from QueryInterface, to be released or stored. Null covers
// both a null argument and an object that is not a port of this framework.
IPortClassSubdevice* subdeviceOf(PUNKNOWN unknown) {
    IPortClassSubdevice* subdevice = nullptr;
    if (unknown == nullptr ||
        !NT_SUCCESS(unknown->QueryInterface(platform::IID_IPortClassSubdevice, reinterpret_cast<void**>(&subdevice))))
        return nullptr;
    return subdevice;
}

// Compares without regard to case. Lengths come in characters while UNICODE_STRING counts bytes,
// so a name of 4 characters is compared as 8 bytes. Neither buffer needs a terminator, which lets
// dispatchCreate pass a piece of a longer path.
bool nameEquals(const SubdeviceSlot& slot, const char16_t* name, USHORT length) {
    if (slot.nameLength != length) return false;
    UNICODE_STRING a{static_cast<USHORT>(length * 2), static_cast<USHORT>(length * 2), const_cast<PWSTR>(slot.name)};
    UNICODE_STRING b{static_cast<USHORT>(length * 2), static_cast<USHORT>(length * 2), const_cast<PWSTR>(name)};
    return RtlEqualUnicodeString(&a, &b, TRUE);
}

// Disables and frees the slot's interfaces and empties it; returns the port's
// reference for the caller to drop outside the lock.
IPortClassSubdevice* clearSlotLocked(SubdeviceSlot& slot) {
    for (ULONG i = 0; i < slot.linkCount; ++i) {
        // The interface is disabled first because the call needs the link name that the next line
        // frees.
        IoSetDeviceInterfaceState(&slot.links[i], FALSE);
        RtlFreeUnicodeString(&slot.links[i]);
    }
    // The pointer has to be taken out before the memset wipes it, or the slot's reference could
    // never be released.
    IPortClassSubdevice* port = std::exchange(slot.port, nullptr);
    std::memset(&slot, 0, sizeof(slot));
    return port;
}

NTSTATUS completeIrp(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Returns the local copy, since the IRP may already be freed once IoCompleteRequest has been
    // called.
    return status;
}

NTSTATUS forward(DeviceContext* context, PIRP irp) {
    // Skipping gives the lower driver this driver's own stack location, so no completion routine
    // can be set here and the IRP must not be touched after the call. A caller that needs the
    // result uses forwardAndWait.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(context->lowerDeviceObject, irp);
}

NTSTATUS signalOnCompletion(PDEVICE_OBJECT, PIRP, PVOID event) {
    KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
    // This status halts completion at this driver, which keeps the IRP valid for forwardAndWait
    // and obliges its caller to complete it again.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the IRP down and waits for the lower drivers to finish with it; the
// IRP is ours again afterwards, to complete.
NTSTATUS forwardAndWait(DeviceContext* context, PIRP irp) {
    // The event lives on this stack frame, so the function may not return while the completion
    // routine could still signal it. That is why a pending result is always waited out.
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, signalOnCompletion, &event, TRUE, TRUE, TRUE);
    if (IoCallDriver(context->lowerDeviceObject, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    // Read from the IRP because IoCallDriver may have returned only STATUS_PENDING.
    return irp->IoStatus.Status;
}

// Calls `action` on each registered port, outside the slots' lock.
template <class Action>
void forEachPort(DeviceContext* context, Action action) {
    IPortClassSubdevice* ports[16];
    ULONG count = 0;
    lock(context);
    for (ULONG i = 0; i < context->maxSubdevices && count < ARRAYSIZE(ports); ++i) {
        if (context->slots[i].port == nullptr) continue;
        ports[count] = context->slots[i].port;
        // The extra reference keeps the port alive if another thread clears its slot between the
        // unlock and the action.
        ports[count++]->AddRef();
    }
    unlock(context);
    for (ULONG i = 0; i < count; ++i) {
        action(ports[i]);
        ports[i]->Release();
    }
}

ULONG openPins(DeviceContext* context) {
    ULONG open = 0;
    forEachPort(context, [&open](IPortClassSubdevice* port) { open += port->OpenPins(); });
    return open;
}

void removeDevice(DeviceContext* context) {
    // Slots are emptied under the lock before the ports are let go, so a create arriving meanwhile
    // no longer finds them. ReleaseChildren comes before Release because port and miniport hold
    // references on each other, and dropping only the slot's reference would leave that cycle
    // alive.
    IPortClassSubdevice* ports[16];
    ULONG count = 0;
    lock(context);
    for (ULONG i = 0; i < context->maxSubdevices; ++i) {
        if (context->slots[i].port == nullptr) continue;
        IPortClassSubdevice* port = clearSlotLocked(context->slots[i]);
        if (count < ARRAYSIZE(ports)) {
            ports[count++] = port;
        } else {
            port->ReleaseChildren();
            port->Release();
        }
    }
    unlock(context);
    for (ULONG i = 0; i < count; ++i) {
        ports[i]->ReleaseChildren();
        ports[i]->Release();
    }
    platform::unregisterAdapterPowerManagement(context->deviceObject);
}

NTSTATUS dispatchPnp(DeviceContext* context, PIRP irp, PIO_STACK_LOCATION stack) {
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        // The lower drivers must have started the device before the adapter's start routine
        // touches it. If they fail, the routine is not called and their status completes the
        // request.
        NTSTATUS status = forwardAndWait(context, irp);
        if (NT_SUCCESS(status)) {
            status = context->startDevice(context->deviceObject, irp, nullptr);
            if (NT_SUCCESS(status)) context->started = TRUE;
        }
        return completeIrp(irp, status);
    }
    case IRP_MN_QUERY_CAPABILITIES: {
        // The lower drivers fill in the capabilities first, and the adapter then adjusts the
        // finished structure. Information is handed back to completeIrp, whose default would reset
        // it to 0.
        NTSTATUS status = forwardAndWait(context, irp);
        if (NT_SUCCESS(status)) {
            if (PADAPTERPOWERMANAGEMENT power = platform::referenceAdapterPowerManagement(context->deviceObject)) {
                status = power->QueryDeviceCapabilities(stack->Parameters.DeviceCapabilities.Capabilities);
                power->Release();
            }
        }
        return completeIrp(irp, status, irp->IoStatus.Information);
    }
    case IRP_MN_REMOVE_DEVICE: {
        removeDevice(context);
        // A Plug and Play request that this driver has handled must carry its success status
        // before it goes down, since the drivers below do not expect the initial one.
        irp->IoStatus.Status = STATUS_SUCCESS;
        PDEVICE_OBJECT lower = context->lowerDeviceObject;
        PDEVICE_OBJECT device = context->deviceObject;
        NTSTATUS status = forward(context, irp);
        // The slots outlive the forwarded request and are freed before the device. The signature
        // is cleared too, so that a device object kept alive by a remaining reference is refused
        // by contextOf. IoDeleteDevice may free the extension, and `context` with it, so nothing
        // may use it afterwards.
        ExFreePoolWithTag(context->slots, kSlotTag);
        context->slots = nullptr;
        context->maxSubdevices = 0;
        context->signature = 0;
        IoDetachDevice(lower);
        IoDeleteDevice(device);
        return status;
    }
    case IRP_MN_QUERY_REMOVE_DEVICE:
        // Open pins hold the device: its removal waits until the clients close them.
        if (openPins(context) != 0) return completeIrp(irp, STATUS_DEVICE_BUSY);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return forward(context, irp);
    case IRP_MN_SURPRISE_REMOVAL:
        // Ports learn of the loss before the lower drivers do. Their slots stay filled until the
        // remove request empties them.
        forEachPort(context, [](IPortClassSubdevice* port) { port->DeviceGone(); });
        irp->IoStatus.Status = STATUS_SUCCESS;
        return forward(context, irp);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        return forward(context, irp);
    case IRP_MN_STOP_DEVICE:
        context->started = FALSE;
        irp->IoStatus.Status = STATUS_SUCCESS;
        return forward(context, irp);
    default:
        return forward(context, irp);
    }
}

NTSTATUS dispatchPower(DeviceContext* context, PIRP irp, PIO_STACK_LOCATION stack) {
    // Only device power set and query requests involve the adapter. System power requests and
    // other minor codes pass straight down with their status untouched.
    if (stack->Parameters.Power.Type == DevicePowerState &&
        (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER)) {
        if (PADAPTERPOWERMANAGEMENT power = platform::referenceAdapterPowerManagement(context->deviceObject)) {
            NTSTATUS status = STATUS_SUCCESS;
            if (stack->MinorFunction == IRP_MN_SET_POWER)
                power->PowerChangeState(stack->Parameters.Power.State);
            else
                status = power->QueryPowerChangeState(stack->Parameters.Power.State);
            power->Release();
            // Only a query can end here: a set has no result to report, so its status stays
            // successful. A refused query is completed at once and the lower drivers never see it.
            if (!NT_SUCCESS(status)) return completeIrp(irp, status);
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
    }
    return forward(context, irp);
}

// A create names a subdevice by its reference string: "\wave_48000" opens the
// filter, anything after the name goes to the port.
NTSTATUS dispatchCreate(DeviceContext* context, PIRP irp, PIO_STACK_LOCATION stack) {
    PFILE_OBJECT file = stack->FileObject;
    if (file == nullptr) return completeIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    // A create relative to a file of the framework (a pin on its filter) goes
    // to the port that owns that file, with the whole name.
    if (PFILE_OBJECT related = file->RelatedFileObject) {
        // The related file's context is taken for a framework header only if the signature
        // matches, and the owner pointer is not used before that check.
        auto* header = static_cast<platform::PortClassFileHeader*>(related->FsContext);
        if (header == nullptr || header->signature != platform::kPortClassFileSignature)
            return completeIrp(irp, STATUS_OBJECT_NAME_NOT_FOUND);
        return header->owner->DispatchCreate(irp, stack, file->FileName.Buffer,
                                             static_cast<USHORT>(file->FileName.Length / 2));
    }
    const char16_t* path = file->FileName.Buffer;
    // FileName.Length is in bytes. For "\wave_48000\pin" it is 30, giving 15 characters, or 14
    // after the leading backslash. The scan then stops at nameLength 10, and the port receives the
    // last 4 characters, "\pin".
    USHORT length = file->FileName.Length / 2;
    if (length == 0 || path == nullptr || path[0] != u'\\') return completeIrp(irp, STATUS_OBJECT_NAME_NOT_FOUND);
    ++path;
    --length;
    USHORT nameLength = 0;
    while (nameLength < length && path[nameLength] != u'\\') ++nameLength;

    IPortClassSubdevice* port = nullptr;
    lock(context);
    for (ULONG i = 0; i < context->maxSubdevices && port == nullptr; ++i) {
        if (context->slots[i].port != nullptr && nameEquals(context->slots[i], path, nameLength)) {
            port = context->slots[i].port;
            // Taken under the lock, so that an unregister on another thread cannot free the port
            // before DispatchCreate has returned.
            port->AddRef();
        }
    }
    unlock(context);
    // A path of just "\" ends here as well: its name length is 0, and registration refuses empty
    // names.
    if (port == nullptr) return completeIrp(irp, STATUS_OBJECT_NAME_NOT_FOUND);
    NTSTATUS status = port->DispatchCreate(irp, stack, path + nameLength, static_cast<USHORT>(length - nameLength));
    port->Release();
    return status;
}

// Does nothing, but has to be installed because Windows cannot unload a driver whose DriverUnload
// is null.
VOID frameworkUnload(PDRIVER_OBJECT) {}

}  // namespace

NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                   PDRIVER_ADD_DEVICE AddDevice) {
    platform::requireIrqlAtMost(PASSIVE_LEVEL, "PcInitializeAdapterDriver");
    if (DriverObject == nullptr || RegistryPathName == nullptr || AddDevice == nullptr)
        return STATUS_INVALID_PARAMETER;
    DriverObject->DriverExtension->AddDevice = AddDevice;
    // Overwrites the whole dispatch table, so a driver that serves some requests itself must set
    // its entries after this call and pass the rest to PcDispatchIrp.
    for (PDRIVER_DISPATCH& dispatch : DriverObject->MajorFunction) dispatch = PcDispatchIrp;
    DriverObject->DriverUnload = frameworkUnload;
    return STATUS_SUCCESS;
}

NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize) {
    platform::requireIrqlAtMost(PASSIVE_LEVEL, "PcAddAdapterDevice");
    if (DriverObject == nullptr || PhysicalDeviceObject == nullptr || StartDevice == nullptr || MaxObjects == 0)
        return STATUS_INVALID_PARAMETER;
    // Zero asks for the default size. Another value must cover at least the reserved part, and
    // what exceeds it belongs to the driver.
    if (DeviceExtensionSize == 0) DeviceExtensionSize = PORT_CLASS_DEVICE_EXTENSION_SIZE;
    if (DeviceExtensionSize < PORT_CLASS_DEVICE_EXTENSION_SIZE) return STATUS_INVALID_PARAMETER;

    auto* slots = static_cast<SubdeviceSlot*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(SubdeviceSlot) * MaxObjects, kSlotTag));
    if (slots == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(slots, 0, sizeof(SubdeviceSlot) * MaxObjects);

    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(DriverObject, DeviceExtensionSize, nullptr, FILE_DEVICE_KS,
                                     FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(slots, kSlotTag);
        return status;
    }
    auto* context = static_cast<DeviceContext*>(device->DeviceExtension);
    // Clears the driver's part of the extension along with the context, so it has to come before
    // the fields are set.
    std::memset(device->DeviceExtension, 0, DeviceExtensionSize);
    context->deviceObject = device;
    context->physicalDeviceObject = PhysicalDeviceObject;
    context->startDevice = StartDevice;
    context->maxSubdevices = MaxObjects;
    context->slots = slots;
    KeInitializeMutex(&context->mutex, 0);
    context->lowerDeviceObject = IoAttachDeviceToDeviceStack(device, PhysicalDeviceObject);
    if (context->lowerDeviceObject == nullptr) {
        ExFreePoolWithTag(slots, kSlotTag);
        IoDeleteDevice(device);
        return STATUS_DEVICE_REMOVED;
    }
    // Written only after a successful attach, so a context that contextOf returns has a lower
    // device to forward to.
    context->signature = kDeviceSignature;
    // One stack location more than the device below needs, for this driver's own use: a lower
    // StackSize of 2 becomes 3.
    device->StackSize = static_cast<CCHAR>(context->lowerDeviceObject->StackSize + 1);
    device->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
    // Has to be cleared by the driver for devices created in its AddDevice routine. It comes last
    // because the I/O manager refuses opens and attachments while the flag is set.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    DeviceContext* context = contextOf(DeviceObject);
    if (context == nullptr) return completeIrp(Irp, STATUS_INVALID_DEVICE_REQUEST);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    switch (stack->MajorFunction) {
    case IRP_MJ_PNP:
        return dispatchPnp(context, Irp, stack);
    case IRP_MJ_POWER:
        return dispatchPower(context, Irp, stack);
    case IRP_MJ_SYSTEM_CONTROL:
        return forward(context, Irp);
    case IRP_MJ_CREATE:
        return dispatchCreate(context, Irp, stack);
    default:
        break;
    }
    // Requests on a file the framework opened go to its port.
    PFILE_OBJECT file = stack->FileObject;
    auto* header = file != nullptr ? static_cast<platform::PortClassFileHeader*>(file->FsContext) : nullptr;
    if (header != nullptr && header->signature == platform::kPortClassFileSignature)
        return header->owner->DispatchFileRequest(Irp, stack);
    // Cleanup and close of a file without a framework header succeed, as there is nothing here to
    // release and a close cannot be refused usefully.
    if (stack->MajorFunction == IRP_MJ_CLOSE || stack->MajorFunction == IRP_MJ_CLEANUP)
        return completeIrp(Irp, STATUS_SUCCESS);
    return completeIrp(Irp, STATUS_INVALID_DEVICE_REQUEST);
}

NTSTATUS PcNewMiniport(PMINIPORT* OutMiniPort, REFCLSID) {
    // The machine has no built-in miniports.
    if (OutMiniPort != nullptr) *OutMiniPort = nullptr;
    return STATUS_NOT_SUPPORTED;
}

// Puts a port into a free slot under Name and enables one device interface for each category, with
// Name as the reference string. Opens through those interfaces therefore arrive in dispatchCreate
// as "\Name". The reference taken by subdeviceOf ends up in the slot or is released before return,
// and a failure part way through undoes the interfaces already made.
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown) {
    platform::requireIrqlAtMost(PASSIVE_LEVEL, "PcRegisterSubdevice");
    DeviceContext* context = contextOf(DeviceObject);
    if (context == nullptr || Name == nullptr || Unknown == nullptr) return STATUS_INVALID_PARAMETER;
    USHORT nameLength = 0;
    while (Name[nameLength] != 0) {
        // A backslash is refused because dispatchCreate ends the subdevice name at the first one,
        // so such a name could never be matched.
        if (Name[nameLength] == u'\\' || ++nameLength >= kMaxNameChars) return STATUS_INVALID_PARAMETER;
    }
    if (nameLength == 0) return STATUS_INVALID_PARAMETER;
    IPortClassSubdevice* port = subdeviceOf(Unknown);
    if (port == nullptr) return STATUS_INVALID_PARAMETER;
    const PCFILTER_DESCRIPTOR* descriptor = port->FilterDescriptor();
    if (descriptor == nullptr || port->DeviceObject() != DeviceObject) {  // not initialised on this device
        port->Release();
        return STATUS_INVALID_DEVICE_REQUEST;
    }

    const GUID* const* categories = platform::kWaveSubdeviceCategories;
    ULONG categoryCount = ARRAYSIZE(platform::kWaveSubdeviceCategories);
    const GUID* listed[kMaxLinks];
    if (descriptor->CategoryCount > 0) {
        // Capped at the size of both `listed` and the slot's link array. A filter that lists 10
        // categories gets interfaces for the first 8.
        categoryCount = descriptor->CategoryCount < kMaxLinks ? descriptor->CategoryCount : kMaxLinks;
        for (ULONG i = 0; i < categoryCount; ++i) listed[i] = &descriptor->Categories[i];
        categories = listed;
    }

    lock(context);
    SubdeviceSlot* slot = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    bool registered = false;  // under another name already
    // The scan goes on past the first free slot because a collision may sit behind it. With slot 0
    // free and "Wave" in slot 1, registering "wave" must still fail.
    for (ULONG i = 0; i < context->maxSubdevices; ++i) {
        SubdeviceSlot& candidate = context->slots[i];
        if (candidate.port == nullptr) {
            if (slot == nullptr) slot = &candidate;
        } else if (nameEquals(candidate, Name, nameLength) || candidate.port == port) {
            status = STATUS_OBJECT_NAME_COLLISION;
            // Remembers that this very port already occupies a slot. Its children must then
            // survive the failed call, because the earlier registration still uses them.
            registered = registered || candidate.port == port;
        }
    }
    if (NT_SUCCESS(status) && slot == nullptr) status = STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(status)) {
        std::memcpy(slot->name, Name, nameLength * sizeof(WCHAR));
        slot->nameLength = nameLength;
        slot->port = port;  // the query's reference is the slot's
        UNICODE_STRING reference{static_cast<USHORT>(nameLength * 2), static_cast<USHORT>(nameLength * 2), Name};
        for (ULONG i = 0; i < categoryCount && NT_SUCCESS(status); ++i) {
            UNICODE_STRING link{};
            status = IoRegisterDeviceInterface(context->physicalDeviceObject, categories[i], &reference, &link);
            if (!NT_SUCCESS(status)) break;
            // Stored before it is enabled, so that a failure on the next line still lets
            // clearSlotLocked free this link.
            slot->links[slot->linkCount++] = link;
            status = IoSetDeviceInterfaceState(&link, TRUE);
            // The interface was already enabled, which is as good as enabling it. The code is
            // informational and would otherwise become the function's return value.
            if (status == STATUS_OBJECT_NAME_EXISTS) status = STATUS_SUCCESS;
        }
        if (!NT_SUCCESS(status)) {
            // The rollback returns the slot's reference to `port`, which is released below once
            // the lock is gone. On success `port` becomes null so that the slot keeps it.
            port = clearSlotLocked(*slot);
        } else {
            port = nullptr;
        }
    }
    unlock(context);
    if (port != nullptr) {
        // A port that could not be registered lets its miniport go, so that the
        // reference each holds on the other does not outlive the driver's.
        if (!registered) port->ReleaseChildren();
        port->Release();
    }
    return status;
}

namespace platform {

// Matches by pointer, not by name, and drops only the slot's reference. The port's children are
// left alone, unlike in removeDevice.
NTSTATUS unregisterSubdevice(PDEVICE_OBJECT deviceObject, IPortClassSubdevice* subdevice) {
    requireIrqlAtMost(PASSIVE_LEVEL, "UnregisterSubdevice");
    DeviceContext* context = contextOf(deviceObject);
    if (context == nullptr) return STATUS_INVALID_PARAMETER;
    IPortClassSubdevice* port = nullptr;
    lock(context);
    for (ULONG i = 0; i < context->maxSubdevices && port == nullptr; ++i) {
        if (context->slots[i].port == subdevice) port = clearSlotLocked(context->slots[i]);
    }
    unlock(context);
    if (port == nullptr) return STATUS_NOT_FOUND;
    // Released after the unlock, because this may be the last reference and the port's destruction
    // should not run under the slots' mutex.
    port->Release();
    return STATUS_SUCCESS;
}

std::vector<std::u16string> registeredSubdevices(PDEVICE_OBJECT deviceObject) {
    std::vector<std::u16string> names;
    DeviceContext* context = contextOf(deviceObject);
    if (context == nullptr) return names;
    // The names are copied under the lock, so the result stays valid when slots are cleared later.
    lock(context);
    for (ULONG i = 0; i < context->maxSubdevices; ++i) {
        if (context->slots[i].port != nullptr)
            names.emplace_back(context->slots[i].name, context->slots[i].nameLength);
    }
    unlock(context);
    return names;
}

}  // namespace platform
