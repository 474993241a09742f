// CUSBCL configuration: the interface list, select configuration, the table of
// interfaces and pipes, alternate settings and pipe lookup.
#include "kernel/usbaudio/allocation_settings.h"
#include "kernel/usbaudio/driver_trace.h"
#include "kernel/usbaudio/safe_copy.h"
#include "kernel/usbaudio/usb_device.h"
#include "platform/usb/usbdlib.h"

namespace {

// Holds the mutex for a scope, so every early return releases it. A kernel mutex may be taken
// again by the thread that owns it, which ConfigurationRequest relies on when it calls
// StoreInterfaceInfo. Copying is barred since a second destructor would release once too often.
class MutexHold {
public:
    explicit MutexHold(PKMUTEX mutex) : mutex_(mutex) {
        // Waits without a timeout and is not alertable, so the wait's status needs no check.
        KeWaitForSingleObject(mutex_, Executive, KernelMode, FALSE, nullptr);
    }
    ~MutexHold() { KeReleaseMutex(mutex_, FALSE); }
    MutexHold(const MutexHold&) = delete;
    MutexHold& operator=(const MutexHold&) = delete;

private:
    PKMUTEX mutex_;
};

}  // namespace

// The caller receives the list and must free it; the descriptors in it point into
// configurationDescriptor, which must outlive it. Null means no descriptor or no memory, with the
// count at 0.
PUSBD_INTERFACE_LIST_ENTRY CUSBCL::CreateInterfaceList(ULONG* count) {
    *count = 0;
    if (configurationDescriptor == nullptr) return nullptr;
    const ULONG interfaces = configurationDescriptor->bNumInterfaces;
    auto* list = static_cast<PUSBD_INTERFACE_LIST_ENTRY>(
        AllocateDriverPool((interfaces + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY)));
    if (list == nullptr) return nullptr;
    ULONG found = 0;
    for (ULONG number = 0; number < interfaces; ++number) {
        PUSB_INTERFACE_DESCRIPTOR d = USBD_ParseConfigurationDescriptorEx(
            configurationDescriptor, configurationDescriptor, static_cast<LONG>(number), 0, -1, -1, -1);
        // A number without an alternate 0 is skipped and the list stays packed, so the count can
        // be below bNumInterfaces and an index need not equal an interface number.
        if (d == nullptr) continue;
        list[found++].InterfaceDescriptor = d;
    }
    *count = found;
    return list;
}

// The caller must hold interfaceMutex. Accepts a missing table and empty slots, so it can also
// clear up a half-filled one.
VOID CUSBCL::FreeInterfaceTableLocked() {
    if (interfaceTable != nullptr) {
        for (LONG i = 0; i < interfaceCount; ++i) {
            if (interfaceTable[i] != nullptr) ExFreePool(interfaceTable[i]);
        }
        ExFreePool(interfaceTable);
    }
    interfaceTable = nullptr;
    // A count left behind would send FindPipe into a table that is gone.
    interfaceCount = 0;
}

NTSTATUS CUSBCL::ConfigurationRequest(PUSBD_INTERFACE_LIST_ENTRY list, ULONG count) {
    PURB urb = USBD_CreateConfigurationRequestEx(configurationDescriptor, list);
    if (urb == nullptr) {
        UA_TRACE_ERROR(g_usbAudioTrace, "ConfigurationRequest: no configuration URB");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Submitted before the mutex is taken, so pipe lookups are not held up while the device
    // answers.
    NTSTATUS status = SubmitUrbSync(urb);
    MutexHold hold(&interfaceMutex);
    if (NT_SUCCESS(status)) {
        configurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
        // The old records describe pipes of the previous configuration, so they go before the new
        // table is built.
        FreeInterfaceTableLocked();
        interfaceTable = static_cast<PUSBD_INTERFACE_INFORMATION*>(
            AllocateDriverPool(static_cast<SIZE_T>(count) * sizeof(PUSBD_INTERFACE_INFORMATION)));
        if (interfaceTable == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            interfaceCount = static_cast<LONG>(count);
            // Each list entry's Interface points into the URB, so the records are copied here,
            // before the URB is freed. The loop ends at the first failure, and the cleanup below
            // then drops the whole table.
            for (ULONG i = 0; i < count && NT_SUCCESS(status); ++i) status = StoreInterfaceInfo(i, list[i].Interface);
        }
    }
    if (!NT_SUCCESS(status)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "ConfigurationRequest failed 0x%08X", static_cast<unsigned>(status));
        FreeInterfaceTableLocked();
    }
    ExFreePool(urb);
    return status;
}

NTSTATUS CUSBCL::StoreInterfaceInfo(ULONG index, const USBD_INTERFACE_INFORMATION* info) {
    MutexHold hold(&interfaceMutex);
    if (interfaceTable == nullptr) return STATUS_UNSUCCESSFUL;
    // Rechecked here because SelectAlternate finds its index under an earlier hold of the mutex,
    // and the table may have been replaced while its URB was under way.
    if (index >= static_cast<ULONG>(interfaceCount) || info == nullptr) return STATUS_INVALID_PARAMETER;
    // The pipes are read by count later, so the record must hold them all.
    if (info->Length < GET_USBD_INTERFACE_SIZE(info->NumberOfPipes)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "interface %u information of %u bytes for %u pipes", info->InterfaceNumber,
                       info->Length, info->NumberOfPipes);
        return STATUS_UNSUCCESSFUL;
    }
    // The new record first: without memory the old one stays, so the table
    // never holds a gap that would refuse every later selection.
    auto* copy = static_cast<PUSBD_INTERFACE_INFORMATION>(AllocateDriverPool(info->Length));
    if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    SafeCopy(copy, info->Length, info, info->Length);
    if (interfaceTable[index] != nullptr) ExFreePool(interfaceTable[index]);
    interfaceTable[index] = copy;
    return STATUS_SUCCESS;
}

// Finds the interface's slot, sends the select request, then replaces that slot with the pipes the
// request returned. The slot is matched by interface number, as its index may differ.
NTSTATUS CUSBCL::SelectAlternate(UCHAR interfaceNumber, UCHAR alternate) {
    if (configurationDescriptor == nullptr) return STATUS_UNSUCCESSFUL;
    LONG index = -1;
    {
        // The inner scope releases the mutex before the request is submitted; StoreInterfaceInfo
        // takes it again afterwards.
        MutexHold hold(&interfaceMutex);
        if (interfaceTable == nullptr) return STATUS_UNSUCCESSFUL;
        for (LONG i = 0; i < interfaceCount; ++i) {
            if (interfaceTable[i] == nullptr) return STATUS_UNSUCCESSFUL;
            if (interfaceTable[i]->InterfaceNumber == interfaceNumber) {
                index = i;
                break;
            }
        }
    }
    if (index < 0) {
        UA_TRACE_ERROR(g_usbAudioTrace, "SelectAlternate: interface %u is not configured", interfaceNumber);
        return STATUS_INVALID_PARAMETER;
    }
    PUSB_INTERFACE_DESCRIPTOR d = USBD_ParseConfigurationDescriptorEx(configurationDescriptor, configurationDescriptor,
                                                                      interfaceNumber, alternate, -1, -1, -1);
    if (d == nullptr) {
        UA_TRACE_ERROR(g_usbAudioTrace, "SelectAlternate: interface %u has no alternate %u", interfaceNumber, alternate);
        return STATUS_INVALID_PARAMETER;
    }
    // Sized by the alternate's endpoint count, since the pipe information comes back inside the
    // URB.
    const ULONG size = GET_SELECT_INTERFACE_REQUEST_SIZE(d->bNumEndpoints);
    auto* urb = static_cast<PURB>(AllocateDriverPool(size));
    if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    UsbBuildSelectInterfaceRequest(urb, static_cast<USHORT>(size), configurationHandle, interfaceNumber, alternate);
    NTSTATUS status = SubmitUrbSync(urb);
    if (NT_SUCCESS(status)) {
        status = StoreInterfaceInfo(static_cast<ULONG>(index), &urb->UrbSelectInterface.Interface);
        // Alternate 0 needs no way back, being the fallback itself. The reused buffer is large
        // enough, as a request for no pipes is never larger than the first one.
        if (!NT_SUCCESS(status) && alternate != 0) {
            // The unit took the alternate but its pipes could not be kept: back
            // to the zero-bandwidth setting, so that no stream stays open on it.
            UsbBuildSelectInterfaceRequest(urb, static_cast<USHORT>(GET_SELECT_INTERFACE_REQUEST_SIZE(0)),
                                           configurationHandle, interfaceNumber, 0);
            if (NT_SUCCESS(SubmitUrbSync(urb))) {
                // The result is dropped on purpose: status keeps the first failure, so the caller
                // learns that its alternate was not selected even when the fallback worked.
                StoreInterfaceInfo(static_cast<ULONG>(index), &urb->UrbSelectInterface.Interface);
            }
        }
    }
    if (!NT_SUCCESS(status)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "SelectAlternate %u/%u failed 0x%08X", interfaceNumber, alternate,
                       static_cast<unsigned>(status));
    }
    ExFreePool(urb);
    return status;
}

// The result points into the table's own record. Callers must not free it or keep it past the next
// SelectAlternate on that interface or a new configuration, as both free the record.
PUSBD_PIPE_INFORMATION CUSBCL::FindPipe(UCHAR endpointAddress) {
    MutexHold hold(&interfaceMutex);
    PUSBD_PIPE_INFORMATION found = nullptr;
    if (interfaceTable == nullptr) return nullptr;
    for (LONG i = 0; i < interfaceCount; ++i) {
        PUSBD_INTERFACE_INFORMATION entry = interfaceTable[i];
        if (entry == nullptr) continue;
        for (ULONG p = 0; p < entry->NumberOfPipes; ++p) {
            if (entry->Pipes[p].EndpointAddress == endpointAddress) {
                found = &entry->Pipes[p];
                // Leaves only the pipe loop, so if two interfaces list the same address, the later
                // one in the table wins.
                break;
            }
        }
    }
    return found;
}
