/*
 * Plays the USB bus under a driver stack in software: it loads a bus driver, creates a PDO for
 * each plugged virtual unit and answers the URBs sent to that PDO. Control-type URBs are turned
 * into setup packets and run at once or from a DPC; isochronous, bulk and interrupt transfers are
 * queued on a pipe. Clock events then step the frames, move isochronous packets between client
 * buffers and the unit's engine, and hand due transfers to a second DPC. Each port's lock guards
 * its queues, and requests are completed with it released, as completion routines may submit
 * again.
 */
#include "platform/usb/host_controller.h"

#include <algorithm>
#include <limits>
#include <new>
#include <string>
#include <thread>

#include "platform/km/clock.h"
#include "platform/km/irql.h"
#include "platform/km/ex.h"
#include "platform/km/io_manager.h"
#include "platform/km/ke.h"
#include "platform/km/ob.h"
#include "platform/km/verifier.h"
#include "platform/machine.h"
#include "platform/usb/usbbusif.h"
#include "platform/usb/usbdlib.h"

namespace platform::usb {

namespace {

constexpr ULONG kHubPoolTag = 0x48425355;  // "USBH"
// As a due frame it marks a request that no frame completes, such as a held control request or a
// bulk or interrupt IN transfer; as a search result it means there is no work.
constexpr ULONG64 kNever = std::numeric_limits<ULONG64>::max();
// The window ahead of the current frame in which an explicit start frame is accepted.
constexpr LONG kStartFrameWindow = 1024;

// Handles are opaque numbers that are never reused, so a stale handle can never
// name a newer pipe or configuration.
std::atomic<ULONG_PTR> g_nextHandle{0x5EB0000};
PVOID newHandle() { return reinterpret_cast<PVOID>(g_nextHandle.fetch_add(0x10)); }

// Kept in DriverContext[2] of a queued IRP, which is why the underlying type is pointer-sized. The
// cancel routine reads it to know which of the port's counters to lower.
enum QueueKind : ULONG_PTR { kQueueTransfer = 1, kQueueHeld = 2 };

// Maps the URB's status to the one its IRP completes with. Codes that are not listed, such as a
// stall or a bad start frame, become STATUS_UNSUCCESSFUL, so a client that needs the exact cause
// has to read the URB.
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

PIO_STACK_LOCATION stackOf(PIRP irp) { return IoGetCurrentIrpStackLocation(irp); }
// Gives null for the port IOCTLs, which carry no URB; finish and finishUnrun accept that null.
PURB urbOf(PIRP irp) {
    PIO_STACK_LOCATION s = stackOf(irp);
    return s->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB
               ? static_cast<PURB>(s->Parameters.Others.Argument1)
               : nullptr;
}
PLIST_ENTRY linkOf(PIRP irp) { return &irp->Tail.Overlay.ListEntry; }
PIRP irpOf(PLIST_ENTRY link) { return CONTAINING_RECORD(link, IRP, Tail.Overlay.ListEntry); }

struct SyncResult {
    NTSTATUS status = STATUS_SUCCESS;
    USBD_STATUS usbd = USBD_STATUS_SUCCESS;
    bool hold = false;  // the unit never answers: the request stays pending
};
// Builds a failed result whose two statuses agree and which is not held, so the caller completes
// the request straight away.
SyncResult failure(USBD_STATUS s) { return {ntStatusOf(s), s, false}; }

// The data buffer of a transfer or control URB, or null when there is none.
UCHAR* bufferOf(PVOID buffer, PMDL mdl, ULONG length, USBD_STATUS* error) {
    *error = USBD_STATUS_SUCCESS;
    // A direct buffer wins over an MDL when both are given, and its size is taken on the caller's
    // word; only the MDL's byte count is compared with the length.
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
    // No buffer and no length is a valid empty data stage and returns null with a success status,
    // so callers must test the error and not the pointer.
    if (length != 0) *error = USBD_STATUS_INVALID_PARAMETER;
    return nullptr;
}

// An alternate setting as the stored configuration describes it.
struct Alternate {
    // This and the endpoint pointers point into the stored configuration's bytes, so an Alternate
    // is good only while those bytes stay where they are.
    const UCHAR* interface = nullptr;
    std::vector<const UCHAR*> endpoints;
};

// Walks the descriptors by their bLength until the wanted interface and alternate turn up, then
// gathers endpoint descriptors up to bNumEndpoints or the next interface descriptor. Other
// descriptors in between, such as class-specific ones, are stepped over. Fewer endpoints than
// announced is an error, so on success the endpoint count equals bNumEndpoints. `out` must come in
// empty.
USBD_STATUS findAlternate(const Bytes& configuration, UCHAR number, UCHAR alternate, Alternate* out) {
    size_t end = configuration.size();
    // Bytes 2 and 3 are wTotalLength, little-endian: 0x1E, 0x01 gives 286. The walk ends there or
    // at the bytes really held, whichever comes first; a set shorter than 4 bytes has no such
    // field to read.
    if (end >= 4) end = std::min<size_t>(end, configuration[2] | configuration[3] << 8);
    const UCHAR* b = configuration.data();
    bool inside = false;
    for (size_t p = 0; p + 2 <= end;) {
        const UCHAR len = b[p];
        // A length below 2 would stall the walk or leave no type byte, and one past the end would
        // read outside the set, so either ends the search with what was found so far.
        if (len < 2 || p + len > end) break;
        const UCHAR* d = b + p;
        p += len;
        if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
            if (inside) break;
            // Nine bytes are demanded here because bNumEndpoints and the class bytes are later
            // read through this pointer without another check.
            if (len >= 9 && d[2] == number && d[3] == alternate) {
                inside = true;
                out->interface = d;
            }
            continue;
        }
        if (inside && d[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && out->endpoints.size() < out->interface[4]) {
            // Address, attributes, packet size and interval are read from this pointer by
            // fillInterface, so a cut-off endpoint rejects the alternate.
            if (len < sizeof(USB_ENDPOINT_DESCRIPTOR)) return USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR;
            out->endpoints.push_back(d);
        }
    }
    if (!inside) return USBD_STATUS_INTERFACE_NOT_FOUND;
    if (out->endpoints.size() < out->interface[4]) return USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR;
    return USBD_STATUS_SUCCESS;
}

}  // namespace

// What the host controller keeps of an isochronous transfer while it owns the
// URB, in the URB's own HCD area (nothing is allocated per transfer).
struct IsoState {
    UCHAR* buffer;
    ULONG64 startFrame;       // absolute
    ULONG64 firstMicroframe;  // absolute, of packet 0
    ULONG span;               // frames the transfer occupies in the pipe's schedule
    ULONG period;             // microframes between packets
    // Moves forward only, in packetLocked; reaching NumberOfPackets means the wire part is done,
    // though the transfer stays queued until its due frame.
    ULONG nextPacket;         // first packet not yet on the wire
    ULONG ordinal;            // the unit's count of transfers on the endpoint
    ULONG errors;
    // Once set, every later packet of the transfer fails with it instead of reaching the unit,
    // unless the packet is late, and the URB completes with it.
    USBD_STATUS urbStatus;    // set by a failed transfer or a halt
    bool begun;
};
// The state is built inside the client's URB by submitTransfer, so a new field that outgrows the
// HCD area has to stop the build rather than overwrite the URB fields behind it.
static_assert(sizeof(IsoState) <= sizeof(_URB_HCD_AREA));

IsoState& isoState(PURB urb) {
    // The launder is needed because the pointer is formed from the HCD area's own type while the
    // object living there is an IsoState. Call this only on an isochronous URB that submitTransfer
    // has already set up.
    return *std::launder(reinterpret_cast<IsoState*>(&urb->UrbIsochronousTransfer.hca));
}

// One open endpoint and its queued transfers. The list head links to itself, so a Pipe must keep
// its address; that is why the port holds each one through a unique_ptr and passes plain pointers
// around.
struct Pipe {
    USBD_PIPE_HANDLE handle = nullptr;
    UCHAR interfaceNumber = 0;
    UCHAR endpoint = 0;
    USBD_PIPE_TYPE type = UsbdPipeTypeControl;
    ULONG maxPacket = 0;
    UCHAR interval = 1;
    int stream = IsoEngine::kNoStream;  // the unit's stream behind an isochronous pipe
    LIST_ENTRY queue;  // transfers, by IRP.Tail.Overlay.ListEntry, in start-frame order
    // Where an ASAP transfer continues. Abort and reset set it back to 0 once the queue is empty,
    // so that the next transfer starts from the current frame.
    ULONG64 nextFrame = 0;  // absolute frame after the last transfer queued

    Pipe() { InitializeListHead(&queue); }
    bool in() const { return USB_ENDPOINT_DIRECTION_IN(endpoint); }
};

// Everything kept for one plugged unit. The DPCs, clock events, cancel routines and bus interface
// hold plain pointers to it, so it lives until the controller goes, even after the unit is
// unplugged and its PDO deleted.
struct Port {
    HostController* hc = nullptr;
    ULONG number = 0;
    std::unique_ptr<VirtualUnit> unit;
    PDEVICE_OBJECT pdo = nullptr;
    bool pdoDeleted = false;
    // Tested without the lock for a quick refusal and again under it before a request is run or
    // queued. The second test is the one that counts: unplug clears the flag before it drains the
    // queues under the lock, so nothing can slip in behind the drain.
    std::atomic<bool> connected{true};
    // Set once by shutdown; from then on armLocked schedules nothing and onFrame leaves the queues
    // alone.
    std::atomic<bool> stopping{false};

    mutable std::mutex lock;  // guards everything below
    USBD_CONFIGURATION_HANDLE configuration = nullptr;
    struct Interface {
        UCHAR number;
        UCHAR alternate;
    };
    std::vector<Interface> interfaces;
    std::vector<Pipe*> pipes;  // open pipes
    std::vector<std::unique_ptr<Pipe>> allPipes;  // kept for the port's life: a cancel routine may still unlink from a closed one
    size_t queuedTransfers = 0;
    LIST_ENTRY held;  // control requests the unit does not answer
    size_t heldCount = 0;
    LIST_ENTRY deferred;  // synchronous requests waiting for the DPC
    size_t deferredCount = 0;
    std::vector<std::pair<Clock::EventId, ULONG64>> events;  // armed frame events and their frames
    ULONG cycles = 0;

    LIST_ENTRY completed;  // transfers done on the wire, for the completion DPC
    size_t completedCount = 0;
    // True while one thread runs the completion loop, so a second DPC returns at once and the
    // completion order is kept.
    bool completing = false;
    ULONG64 processedFrame = 0;  // the last frame the schedule ran (valid once processedAny)
    bool processedAny = false;

    KDPC dpc;
    KDPC completionDpc;
    std::atomic<LONG> busReferences{0};
    // Events scheduled or still running. Shutdown waits for zero, so each scheduled event must
    // lower it exactly once: onFrame does it, or shutdown for an event it cancelled in time.
    std::atomic<int> armedEvents{0};

    Port() {
        InitializeListHead(&held);
        InitializeListHead(&deferred);
        InitializeListHead(&completed);
    }

    // ---- Dispatch ----
    NTSTATUS submit(PIRP irp);
    NTSTATUS runSynchronous(PIRP irp, bool pended);
    void runDeferred();
    NTSTATUS submitTransfer(PIRP irp, PURB urb);
    void onFrame();
    void runCompletions();

    // ---- The schedule (lock held) ----
    void processFrameLocked(ULONG64 frame);
    void packetLocked(Pipe& pipe, PURB urb, IsoState& state, ULONG64 microframe, bool late);
    bool completeDueLocked(ULONG64 frame);
    ULONG64 nextWorkLocked(ULONG64 frame) const;
    ULONG64 firstWorkLocked(ULONG64 frame) const;

    // ---- Synchronous requests (lock held) ----
    SyncResult processUrbLocked(PURB urb, PLIST_ENTRY cancelled);
    SyncResult controlLocked(const SetupPacket& setup, UCHAR* data, ULONG* transferred);
    SyncResult descriptorRequestLocked(PURB urb);
    SyncResult classVendorRequestLocked(PURB urb);
    SyncResult controlTransferLocked(PURB urb);
    SyncResult selectConfigurationLocked(PURB urb, PLIST_ENTRY cancelled);
    SyncResult selectInterfaceLocked(PURB urb, PLIST_ENTRY cancelled);
    SyncResult pipeRequestLocked(PURB urb, PLIST_ENTRY cancelled);
    // Cycle (re-enumeration) or reset of the port: the unit is unconfigured.
    SyncResult resetLocked(PLIST_ENTRY cancelled, bool cycle);

    // ---- Queues (lock held) ----
    Pipe* findPipeLocked(USBD_PIPE_HANDLE handle) const;
    void fillInterface(PUSBD_INTERFACE_INFORMATION info, const Alternate& alternate, UCHAR number);
    void closePipesLocked(std::optional<UCHAR> interfaceNumber, PLIST_ENTRY cancelled);
    void drainLocked(PLIST_ENTRY head, PLIST_ENTRY out, size_t* count);
    // Returns false when the IRP was already cancelled and the caller has to complete it, after
    // releasing the lock.
    bool enqueueLocked(PIRP irp, PLIST_ENTRY head, QueueKind kind, Pipe* pipe, ULONG64 due);
    void armLocked(ULONG64 frame);

    void recordTransfer(PURB urb, const Pipe& pipe, ULONG startFrame, ULONG frame);
};

namespace {

// Completes the IRP and gives up ownership: neither the IRP nor the URB may be touched afterwards,
// and the port lock must not be held. Information stays 0 because transfer lengths are reported in
// the URB.
void finish(PIRP irp, PURB urb, NTSTATUS status, USBD_STATUS usbd) {
    if (urb != nullptr) urb->UrbHeader.Status = usbd;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Ends a transfer or held request that did not run: every packet fails too.
void finishUnrun(PIRP irp, NTSTATUS status, USBD_STATUS usbd) {
    PURB urb = urbOf(irp);
    // The length is checked first because this also runs for URBs that submitTransfer refused for
    // being too short to hold the isochronous fields.
    if (urb != nullptr && urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER &&
        urb->UrbHeader.Length >= GET_ISO_URB_SIZE(0)) {
        _URB_ISOCH_TRANSFER& t = urb->UrbIsochronousTransfer;
        PUSBD_ISO_PACKET_DESCRIPTOR packets = &t.IsoPacket[0];
        // Only the packets the URB has room for: NumberOfPackets may be what was wrong with it.
        const ULONG room = (urb->UrbHeader.Length - GET_ISO_URB_SIZE(0)) / sizeof(USBD_ISO_PACKET_DESCRIPTOR);
        // With room for 2 packets and a NumberOfPackets of 8, two entries are marked while
        // ErrorCount becomes 8.
        for (ULONG i = 0; i < std::min(t.NumberOfPackets, room); ++i) {
            packets[i].Status = usbd;
            if (USBD_TRANSFER_DIRECTION_FLAG_IN(t.TransferFlags)) packets[i].Length = 0;
        }
        t.ErrorCount = t.NumberOfPackets;
    } else if (urb != nullptr && urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
        urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
    }
    finish(irp, urb, status, usbd);
}

// Unlinks each IRP before completing it, since its list entry may be gone afterwards. Callers
// gather the IRPs on a local list under the port lock and call this once the lock is released.
void finishAll(PLIST_ENTRY list, NTSTATUS status, USBD_STATUS usbd) {
    while (!IsListEmpty(list)) finishUnrun(irpOf(RemoveHeadList(list)), status, usbd);
}

// The device extension holds just a pointer to the Port, stored by plug, so the Port can outlive
// its device object.
Port* portOf(PDEVICE_OBJECT device) { return *static_cast<Port**>(device->DeviceExtension); }

// Runs when a queued or held IRP is cancelled. The I/O manager enters with the cancel spin lock
// held, so that is released first, at the IRQL saved in the IRP, before the port lock is taken.
// Code that drains a queue skips an IRP whose routine is already taken, so the entry is still
// linked here and this routine alone unlinks, counts and completes it.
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

// The context is the Port given to KeInitializeDpc in plug. This DPC runs requests that were put
// off, the next one completes transfers the schedule finished.
VOID deferredDpc(PKDPC dpc, PVOID context, PVOID, PVOID) { static_cast<Port*>(context)->runDeferred(); }
VOID completionDpc(PKDPC dpc, PVOID context, PVOID, PVOID) { static_cast<Port*>(context)->runCompletions(); }

// The host controller reads OUT packets while the client may still write other
// parts of an in-flight buffer (an audio engine mixes ahead into its transfers):
// that sharing is by design, so the read is hidden from ThreadSanitizer.
#if defined(__SANITIZE_THREAD__)
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
// Marks the reads of one scope: the constructor starts ignoring and the destructor stops, so the
// effect ends with the OUT branch of packetLocked.
struct IgnoreClientReads {
    IgnoreClientReads() { AnnotateIgnoreReadsBegin(__FILE__, __LINE__); }
    ~IgnoreClientReads() { AnnotateIgnoreReadsEnd(__FILE__, __LINE__); }
};
#else
struct IgnoreClientReads {};
#endif

// Only a tally, read back by busInterfaceReferences; reaching zero frees nothing.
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

// Handles level 0 only. The needed size is reported before the buffer is checked, so a caller may
// pass a null buffer to learn it, but `bufferLength` itself must be given.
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

// Fills the USBDI bus interface for a driver above. An unknown interface GUID returns the status
// the IRP came with, as a bus driver must leave a query it does not know unchanged.
NTSTATUS queryInterface(Port* port, PIO_STACK_LOCATION stack, NTSTATUS preset) {
    auto& q = stack->Parameters.QueryInterface;
    if (q.InterfaceType == nullptr || !IsEqualGUID(*q.InterfaceType, USB_BUS_INTERFACE_USBDI_GUID)) return preset;
    if (q.Version > USB_BUSIF_USBDI_VERSION_1 || q.Interface == nullptr) return STATUS_NOT_SUPPORTED;
    // Version 0 and version 1 callers bring structures of different sizes, so both the size check
    // and the reported size follow the version asked for.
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
    // The version 0 structure ends before this member, so writing it for such a caller would run
    // past its buffer.
    if (q.Version >= USB_BUSIF_USBDI_VERSION_1) bus->IsDeviceHighSpeed = busIsDeviceHighSpeed;
    // The interface is handed out already referenced; the caller gives that reference back through
    // InterfaceDereference.
    busReference(port);
    return STATUS_SUCCESS;
}

// Answers PnP requests as the bottom of the device stack, so each one is completed here and not
// passed down. Minor functions that are not handled keep the status they arrived with.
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
        // Nothing is torn down on a remove. The PDO stays until reap finds the unit unplugged and
        // nothing attached above it.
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
            // Each sleep and shutdown state maps to D3, so the device is reported as powered only
            // in the working state.
            for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s) caps->DeviceState[s] = PowerDeviceD3;
            status = STATUS_SUCCESS;
            break;
        }
        case IRP_MN_QUERY_DEVICE_RELATIONS: {
            // Other relation types leave the preset status and Information alone.
            if (stack->Parameters.QueryDeviceRelations.Type != TargetDeviceRelation) break;
            auto* relations = static_cast<PDEVICE_RELATIONS>(
                ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kHubPoolTag));
            if (relations == nullptr) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            relations->Count = 1;
            relations->Objects[0] = device;
            // By the PnP contract the receiver drops this reference and frees the block, so
            // neither is undone here.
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
    // The status is copied before completion, since the IRP may no longer exist once
    // IoCompleteRequest returns.
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS dispatchInternalControl(PDEVICE_OBJECT device, PIRP irp) { return portOf(device)->submit(irp); }

VOID busDriverUnload(PDRIVER_OBJECT) {}

NTSTATUS busDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = dispatchInternalControl;
    driver->MajorFunction[IRP_MJ_PNP] = dispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = dispatchPower;
    driver->DriverUnload = busDriverUnload;
    return STATUS_SUCCESS;
}

// Fixed width with leading zeros, taken from the top nibble down: 0x00A1 gives "00A1".
std::u16string hex4(USHORT v) {
    static const char16_t digits[] = u"0123456789ABCDEF";
    std::u16string s;
    for (int shift = 12; shift >= 0; shift -= 4) s += digits[(v >> shift) & 0xF];
    return s;
}

// Builds the digits from the last to the first by inserting at the front: 42 gives "2", then "42".
// The do-while makes 0 come out as "0" and not as an empty string.
std::u16string decimal(ULONG v) {
    std::u16string s;
    do {
        s.insert(s.begin(), static_cast<char16_t>(u'0' + v % 10));
        v /= 10;
    } while (v != 0);
    return s;
}

}  // namespace

// ---- Dispatch ---------------------------------------------------------------------------

NTSTATUS Port::submit(PIRP irp) {
    // Entry for every internal control IRP. Transfers go to submitTransfer and pend on a pipe, the
    // port status is answered on the spot, and the remaining URBs plus port reset and cycle run
    // through runSynchronous, directly or from the DPC. Each path completes the IRP or queues it,
    // so the dispatch routine must not touch it after this returns.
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
        // Only an early way out; the unit may still be unplugged after it, so runSynchronous and
        // submitTransfer test again under the lock.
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
        // Asking for the port status is not an error on an unplugged port: it succeeds with no
        // flags set.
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

    // A unit can ask for its synchronous requests to pend, which makes a client see STATUS_PENDING
    // where it might otherwise get the result at once.
    if (unit->pendSynchronousRequests()) {
        // Marked before the IRP becomes visible on the list, because the DPC may complete it
        // before this function returns. Entries of the deferred list get no cancel routine, so
        // runDeferred and unplug can take them off without claiming one first.
        IoMarkIrpPending(irp);
        {
            std::lock_guard guard(lock);
            InsertTailList(&deferred, linkOf(irp));
            ++deferredCount;
        }
        // Queueing a DPC that is already queued has no effect, which is fine because one run of
        // runDeferred empties the whole list.
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
        return STATUS_PENDING;
    }
    return runSynchronous(irp, false);
}

// Runs one control-type request under the port lock, then completes it with the lock released.
// `pended` tells whether the IRP was already marked pending; if so the return value stays
// STATUS_PENDING even though the request is finished here. Transfers thrown out along the way are
// gathered on a local list.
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
        // The unit gave no answer, so the IRP is parked on the held list until it is cancelled or
        // the port is reset or unplugged. It must be marked pending before that, but only if the
        // DPC path has not done so already.
        if (r.hold) {
            if (!pended) IoMarkIrpPending(irp);
            pended = true;
            queued = enqueueLocked(irp, &held, kQueueHeld, nullptr, kNever);
            // Cancelled before it could be parked: the IRP is off the list again and is completed
            // below like any failed request.
            if (!queued) r = {STATUS_CANCELLED, USBD_STATUS_CANCELED, false};
        }
    }
    // Displaced transfers are completed ahead of the request that displaced them, so a client sees
    // its aborted transfers return before the abort or select itself.
    finishAll(&cancelled, STATUS_CANCELLED, USBD_STATUS_CANCELED);
    // From here a queued IRP may already be completed by its cancel routine, so it must not be
    // touched.
    if (queued) return STATUS_PENDING;
    finish(irp, urb, r.status, r.usbd);
    return pended ? STATUS_PENDING : r.status;
}

// Takes one request at a time and drops the lock before running it, since runSynchronous takes the
// same lock and std::mutex cannot be locked twice by one thread.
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

// Links an IRP into a queue and makes it cancellable. The DriverContext slots hold the pipe, the
// due frame, the queue kind and the port; they are filled before the cancel routine is set because
// that routine reads the port from slot 3 before it can take the lock.
bool Port::enqueueLocked(PIRP irp, PLIST_ENTRY head, QueueKind kind, Pipe* pipe, ULONG64 due) {
    irp->Tail.Overlay.DriverContext[0] = pipe;
    irp->Tail.Overlay.DriverContext[1] = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(due));
    irp->Tail.Overlay.DriverContext[2] = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(kind));
    irp->Tail.Overlay.DriverContext[3] = this;
    InsertTailList(head, linkOf(irp));
    IoSetCancelRoutine(irp, cancelQueued);
    // A cancel that came before the routine was set found nothing to call, so the flag is checked
    // once more. Getting the routine back means the IRP is ours to fail. Getting null means the
    // canceller has it and waits for the port lock, so the entry stays linked and is counted below
    // for that routine to uncount.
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
        // Read before the entry moves, as InsertTailList rewrites its links.
        PLIST_ENTRY next = e->Flink;
        // Whoever swaps the routine out owns the IRP, which keeps it from being completed twice.
        if (IoSetCancelRoutine(irpOf(e), nullptr) != nullptr) {
            RemoveEntryList(e);
            InsertTailList(out, e);
            --*count;
        }
        e = next;
    }
}

// Searches the open pipes only. A closed pipe still exists in allPipes but cannot be found by its
// old handle, so a stale handle yields null and the request fails as an invalid pipe.
Pipe* Port::findPipeLocked(USBD_PIPE_HANDLE handle) const {
    if (handle == nullptr) return nullptr;
    for (Pipe* p : pipes) {
        if (p->handle == handle) return p;
    }
    return nullptr;
}

// Closes the pipes of one interface, or of all interfaces when no number is given. Their transfers
// move to `cancelled`, which the caller completes after the lock is released. The Pipe objects
// stay in allPipes, since an IRP whose cancel routine is already running remains linked to its
// queue.
void Port::closePipesLocked(std::optional<UCHAR> interfaceNumber, PLIST_ENTRY cancelled) {
    for (auto it = pipes.begin(); it != pipes.end();) {
        Pipe* p = *it;
        if (interfaceNumber && p->interfaceNumber != *interfaceNumber) {
            ++it;
            continue;
        }
        drainLocked(&p->queue, cancelled, &queuedTransfers);
        unit->closeStream(p->stream);
        p->stream = IsoEngine::kNoStream;
        it = pipes.erase(it);
    }
}

// ---- Synchronous requests -------------------------------------------------------------

SyncResult Port::controlLocked(const SetupPacket& setup, UCHAR* data, ULONG* transferred) {
    // The one way to the unit's control endpoint; the standard, class and vendor requests here all
    // end up in it. `transferred` receives the actual length on an acknowledge and 0 otherwise,
    // and may be null for requests without a data stage.
    const ControlResult r = unit->control(setup, data, hc->currentFrame());
    if (transferred != nullptr) *transferred = r.outcome == Outcome::Ack ? r.length : 0;
    switch (r.outcome) {
        case Outcome::Ack: return {};
        // Sets `hold`, which runSynchronous turns into a parked IRP; the pending codes in the
        // result are not completed to the client.
        case Outcome::NoAnswer: return {STATUS_PENDING, USBD_STATUS_PENDING, true};
        default: return failure(r.status);
    }
}

// Picks the handler by URB function. Each case first checks that the URB is as long as the
// structure it is about to be read as, so the handlers can use their fields without checking
// again.
SyncResult Port::processUrbLocked(PURB urb, PLIST_ENTRY cancelled) {
    const USHORT length = urb->UrbHeader.Length;
    switch (urb->UrbHeader.Function) {
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
            if (length < sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST)) return failure(USBD_STATUS_INVALID_PARAMETER);
            return descriptorRequestLocked(urb);
        case URB_FUNCTION_VENDOR_DEVICE:
        case URB_FUNCTION_VENDOR_INTERFACE:
        case URB_FUNCTION_VENDOR_ENDPOINT:
        case URB_FUNCTION_VENDOR_OTHER:
        case URB_FUNCTION_CLASS_DEVICE:
        case URB_FUNCTION_CLASS_INTERFACE:
        case URB_FUNCTION_CLASS_ENDPOINT:
        case URB_FUNCTION_CLASS_OTHER:
            if (length < sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST)) return failure(USBD_STATUS_INVALID_PARAMETER);
            return classVendorRequestLocked(urb);
        case URB_FUNCTION_CONTROL_TRANSFER:
            if (length < sizeof(_URB_CONTROL_TRANSFER)) return failure(USBD_STATUS_INVALID_PARAMETER);
            return controlTransferLocked(urb);
        case URB_FUNCTION_SELECT_CONFIGURATION:
            // Only the part before the interface records is required here, since a request to
            // unconfigure the unit needs none; selectConfigurationLocked checks the records one by
            // one.
            if (length < offsetof(_URB_SELECT_CONFIGURATION, Interface)) return failure(USBD_STATUS_INVALID_PARAMETER);
            return selectConfigurationLocked(urb, cancelled);
        case URB_FUNCTION_SELECT_INTERFACE:
            if (length < GET_SELECT_INTERFACE_REQUEST_SIZE(0)) return failure(USBD_STATUS_INVALID_PARAMETER);
            return selectInterfaceLocked(urb, cancelled);
        case URB_FUNCTION_ABORT_PIPE:
        case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
        case URB_FUNCTION_SYNC_RESET_PIPE:
        case URB_FUNCTION_SYNC_CLEAR_STALL:
            if (length < sizeof(_URB_PIPE_REQUEST)) return failure(USBD_STATUS_INVALID_PARAMETER);
            return pipeRequestLocked(urb, cancelled);
        case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
            if (length < sizeof(_URB_GET_CURRENT_FRAME_NUMBER)) return failure(USBD_STATUS_INVALID_PARAMETER);
            urb->UrbGetCurrentFrameNumber.FrameNumber = hc->currentFrame();
            return {};
        case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
        case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
        case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT: {
            if (length < sizeof(_URB_CONTROL_GET_STATUS_REQUEST)) return failure(USBD_STATUS_INVALID_PARAMETER);
            _URB_CONTROL_GET_STATUS_REQUEST& g = urb->UrbControlGetStatusRequest;
            USBD_STATUS error;
            UCHAR* data = bufferOf(g.TransferBuffer, g.TransferBufferMDL, g.TransferBufferLength, &error);
            if (error != USBD_STATUS_SUCCESS) return failure(error);
            // A status reply is two bytes. This also turns away a zero length, for which bufferOf
            // returns null without an error.
            if (g.TransferBufferLength < 2) return failure(USBD_STATUS_BUFFER_TOO_SMALL);
            // The three function codes are consecutive, so the distance from the first is the
            // recipient: 0 device, 1 interface, 2 endpoint. The endpoint form thus gets
            // bmRequestType 0x82.
            const auto recipient = static_cast<UCHAR>(urb->UrbHeader.Function - URB_FUNCTION_GET_STATUS_FROM_DEVICE);
            return controlLocked({static_cast<UCHAR>(0x80 | recipient), USB_REQUEST_GET_STATUS, 0, g.Index, 2}, data,
                                 &g.TransferBufferLength);
        }
        case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
        case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
        case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
        case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
        case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
        case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT: {
            if (length < sizeof(_URB_CONTROL_FEATURE_REQUEST)) return failure(USBD_STATUS_INVALID_PARAMETER);
            const USHORT f = urb->UrbHeader.Function;
            // The set codes lie directly below the clear codes, so one comparison tells them
            // apart, and the distance from the first of the group gives the recipient as above.
            const bool set = f <= URB_FUNCTION_SET_FEATURE_TO_ENDPOINT;
            const auto recipient = static_cast<UCHAR>(
                f - (set ? URB_FUNCTION_SET_FEATURE_TO_DEVICE : URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE));
            const _URB_CONTROL_FEATURE_REQUEST& r = urb->UrbControlFeatureRequest;
            return controlLocked(
                {recipient, set ? USB_REQUEST_SET_FEATURE : USB_REQUEST_CLEAR_FEATURE, r.FeatureSelector, r.Index, 0},
                nullptr, nullptr);
        }
        default: return failure(USBD_STATUS_INVALID_URB_FUNCTION);
    }
}

// Builds a GET_DESCRIPTOR setup packet from the URB. TransferBufferLength is the requested size on
// the way in and the transferred size on return.
SyncResult Port::descriptorRequestLocked(PURB urb) {
    _URB_CONTROL_DESCRIPTOR_REQUEST& d = urb->UrbControlDescriptorRequest;
    // wLength has 16 bits; a larger value would be cut down silently by the cast below.
    if (d.TransferBufferLength > 0xFFFF) return failure(USBD_STATUS_INVALID_PARAMETER);
    USBD_STATUS error;
    UCHAR* data = bufferOf(d.TransferBuffer, d.TransferBufferMDL, d.TransferBufferLength, &error);
    if (error != USBD_STATUS_SUCCESS) return failure(error);
    const UCHAR recipient = urb->UrbHeader.Function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE      ? BMREQUEST_TO_DEVICE
                            : urb->UrbHeader.Function == URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE ? BMREQUEST_TO_INTERFACE
                                                                                                    : BMREQUEST_TO_ENDPOINT;
    // wValue carries the type in its high byte and the index in its low byte: type 3 with index 1
    // gives 0x0301.
    const SetupPacket setup{static_cast<UCHAR>(0x80 | recipient), USB_REQUEST_GET_DESCRIPTOR,
                            static_cast<USHORT>(d.DescriptorType << 8 | d.Index), d.LanguageId,
                            static_cast<USHORT>(d.TransferBufferLength)};
    return controlLocked(setup, data, &d.TransferBufferLength);
}

SyncResult Port::classVendorRequestLocked(PURB urb) {
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& r = urb->UrbControlVendorClassRequest;
    if (r.TransferBufferLength > 0xFFFF) return failure(USBD_STATUS_INVALID_PARAMETER);
    USBD_STATUS error;
    UCHAR* data = bufferOf(r.TransferBuffer, r.TransferBufferMDL, r.TransferBufferLength, &error);
    if (error != USBD_STATUS_SUCCESS) return failure(error);
    UCHAR type = 0;
    UCHAR recipient = 0;
    switch (urb->UrbHeader.Function) {
        case URB_FUNCTION_VENDOR_DEVICE: type = 0x40; recipient = BMREQUEST_TO_DEVICE; break;
        case URB_FUNCTION_VENDOR_INTERFACE: type = 0x40; recipient = BMREQUEST_TO_INTERFACE; break;
        case URB_FUNCTION_VENDOR_ENDPOINT: type = 0x40; recipient = BMREQUEST_TO_ENDPOINT; break;
        case URB_FUNCTION_VENDOR_OTHER: type = 0x40; recipient = BMREQUEST_TO_OTHER; break;
        case URB_FUNCTION_CLASS_DEVICE: type = 0x20; recipient = BMREQUEST_TO_DEVICE; break;
        case URB_FUNCTION_CLASS_INTERFACE: type = 0x20; recipient = BMREQUEST_TO_INTERFACE; break;
        case URB_FUNCTION_CLASS_ENDPOINT: type = 0x20; recipient = BMREQUEST_TO_ENDPOINT; break;
        // Stands for URB_FUNCTION_CLASS_OTHER, the only code left of the eight that
        // processUrbLocked sends here.
        default: type = 0x20; recipient = BMREQUEST_TO_OTHER; break;
    }
    const UCHAR direction = USBD_TRANSFER_DIRECTION_FLAG_IN(r.TransferFlags) ? 0x80 : 0x00;
    // A class request to an interface in the IN direction gives 0x80 | 0x20 | 0x01 = 0xA1. The
    // mask lets the caller's reserved bits reach only the low five bits, so they cannot alter the
    // direction or the type.
    const SetupPacket setup{static_cast<UCHAR>(direction | type | recipient | (r.RequestTypeReservedBits & 0x1F)),
                            r.Request, r.Value, r.Index, static_cast<USHORT>(r.TransferBufferLength)};
    return controlLocked(setup, data, &r.TransferBufferLength);
}

// Sends a setup packet that the client wrote itself. Only the default control pipe is served: a
// null handle, or the flag that says the handle is to be ignored.
SyncResult Port::controlTransferLocked(PURB urb) {
    _URB_CONTROL_TRANSFER& t = urb->UrbControlTransfer;
    if (t.PipeHandle != nullptr && (t.TransferFlags & USBD_DEFAULT_PIPE_TRANSFER) == 0) {
        return failure(USBD_STATUS_INVALID_PIPE_HANDLE);  // the control pipe of an endpoint other than 0
    }
    if (t.TransferBufferLength > 0xFFFF) return failure(USBD_STATUS_INVALID_PARAMETER);
    USBD_STATUS error;
    UCHAR* data = bufferOf(t.TransferBuffer, t.TransferBufferMDL, t.TransferBufferLength, &error);
    if (error != USBD_STATUS_SUCCESS) return failure(error);
    SetupPacket setup;
    setup.bmRequestType = t.SetupPacket[0];
    setup.bRequest = t.SetupPacket[1];
    setup.wValue = static_cast<USHORT>(t.SetupPacket[2] | t.SetupPacket[3] << 8);
    setup.wIndex = static_cast<USHORT>(t.SetupPacket[4] | t.SetupPacket[5] << 8);
    // The smaller of the buffer and the packet's own wLength, so the unit is not asked for more
    // than the buffer holds: a wLength of 64 with an 8-byte buffer is sent as 8.
    setup.wLength = static_cast<USHORT>(std::min<ULONG>(t.TransferBufferLength,
                                                        static_cast<ULONG>(t.SetupPacket[6] | t.SetupPacket[7] << 8)));
    // The direction is stated twice, in bit 7 of the first setup byte and in the transfer flags,
    // and a request where they disagree is refused before the unit sees it.
    if (setup.in() != USBD_TRANSFER_DIRECTION_FLAG_IN(t.TransferFlags)) return failure(USBD_STATUS_INVALID_PARAMETER);
    return controlLocked(setup, data, &t.TransferBufferLength);
}

// Opens a pipe for each endpoint of the alternate and writes the handles and sizes into the
// client's record. The caller must have checked that the record has room for all of them and
// closed the interface's old pipes.
void Port::fillInterface(PUSBD_INTERFACE_INFORMATION info, const Alternate& alternate, UCHAR number) {
    const UCHAR* d = alternate.interface;
    info->Class = d[5];
    info->SubClass = d[6];
    info->Protocol = d[7];
    info->Reserved = 0;
    info->InterfaceHandle = newHandle();
    info->NumberOfPipes = static_cast<ULONG>(alternate.endpoints.size());
    auto* pipeInfo = reinterpret_cast<PUSBD_PIPE_INFORMATION>(reinterpret_cast<PUCHAR>(info) +
                                                              offsetof(USBD_INTERFACE_INFORMATION, Pipes));
    for (size_t i = 0; i < alternate.endpoints.size(); ++i) {
        const UCHAR* e = alternate.endpoints[i];
        const USHORT size = static_cast<USHORT>(e[4] | e[5] << 8);
        const UCHAR kind = e[3] & USB_ENDPOINT_TYPE_MASK;
        ULONG maxPacket = size & USB_ENDPOINT_MAX_PACKET_SIZE_MASK;
        if (unit->highSpeed() && (kind == USB_ENDPOINT_TYPE_ISOCHRONOUS || kind == USB_ENDPOINT_TYPE_INTERRUPT)) {
            // At high speed bits 11 and 12 of wMaxPacketSize add up to two more transactions per
            // microframe. A value of 0x1400 is 1024 bytes times 3, so the pipe takes 3072 bytes.
            maxPacket *= USB_ENDPOINT_PACKETS_PER_MICROFRAME(size);
        }
        auto pipe = std::make_unique<Pipe>();
        pipe->handle = newHandle();
        pipe->interfaceNumber = number;
        pipe->endpoint = e[2];
        pipe->type = static_cast<USBD_PIPE_TYPE>(kind);
        pipe->maxPacket = maxPacket;
        pipe->interval = e[6];
        // May leave kNoStream for an endpoint the unit does not stream on; packetLocked then
        // accepts its packets without passing them to the engine.
        if (kind == USB_ENDPOINT_TYPE_ISOCHRONOUS) pipe->stream = unit->openStream(number, d[3], e[2]);
        pipeInfo[i].MaximumPacketSize = static_cast<USHORT>(maxPacket);
        pipeInfo[i].EndpointAddress = e[2];
        pipeInfo[i].Interval = e[6];
        pipeInfo[i].PipeType = pipe->type;
        pipeInfo[i].PipeHandle = pipe->handle;
        pipeInfo[i].PipeFlags = 0;
        // The raw pointer is taken before ownership moves to allPipes; moving the unique_ptr
        // leaves the Pipe at the same address.
        pipes.push_back(pipe.get());
        allPipes.push_back(std::move(pipe));
    }
}

SyncResult Port::selectConfigurationLocked(PURB urb, PLIST_ENTRY cancelled) {
    _URB_SELECT_CONFIGURATION& s = urb->UrbSelectConfiguration;
    // A null descriptor means unconfigure: the unit gets configuration value 0 and all pipes
    // close. They close even when the unit gives no answer, but not when it refuses.
    if (s.ConfigurationDescriptor == nullptr) {
        SyncResult r = controlLocked({0x00, USB_REQUEST_SET_CONFIGURATION, 0, 0, 0}, nullptr, nullptr);
        if (r.hold || NT_SUCCESS(r.status)) {
            closePipesLocked(std::nullopt, cancelled);
            interfaces.clear();
            configuration = nullptr;
        }
        return r;
    }
    const UCHAR value = s.ConfigurationDescriptor->bConfigurationValue;
    // Only bConfigurationValue is used from the client's descriptor. Interfaces and endpoints are
    // looked up in the unit's own configuration, so an edited client copy cannot change which
    // pipes are opened.
    const Bytes* stored = unit->configurationByValue(value);
    if (stored == nullptr) return failure(USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR);

    // Check every interface record before anything changes.
    struct Selected {
        PUSBD_INTERFACE_INFORMATION info;
        Alternate alternate;
    };
    std::vector<Selected> selected;
    auto* p = reinterpret_cast<PUCHAR>(&s.Interface);
    const PUCHAR end = reinterpret_cast<PUCHAR>(urb) + urb->UrbHeader.Length;
    // Interface records of varying length follow each other to the end of the URB. A rest too
    // short for a record without pipes ends the walk.
    while (end - p >= static_cast<ptrdiff_t>(GET_USBD_INTERFACE_SIZE(0))) {
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(p);
        // Besides bounding the record, this keeps a zero length from looping on the same spot.
        if (info->Length < GET_USBD_INTERFACE_SIZE(0) || info->Length > end - p) {
            return failure(USBD_STATUS_INVALID_PARAMETER);
        }
        // An interface listed twice would have pipes opened for both records, so the request is
        // refused as a whole.
        for (const Selected& other : selected) {
            if (other.info->InterfaceNumber == info->InterfaceNumber) return failure(USBD_STATUS_INVALID_PARAMETER);
        }
        Alternate alternate;
        const USBD_STATUS found = findAlternate(*stored, info->InterfaceNumber, info->AlternateSetting, &alternate);
        if (found != USBD_STATUS_SUCCESS) return failure(found);
        // Room for every pipe entry is made sure of now, because fillInterface writes them without
        // checking.
        if (info->Length < GET_USBD_INTERFACE_SIZE(static_cast<ULONG>(alternate.endpoints.size()))) {
            return failure(USBD_STATUS_BUFFER_TOO_SMALL);
        }
        selected.push_back({info, std::move(alternate)});
        p += info->Length;
    }

    SyncResult r = controlLocked({0x00, USB_REQUEST_SET_CONFIGURATION, value, 0, 0}, nullptr, nullptr);
    // If the unit refuses or does not answer, the pipes and handles of the old configuration stay
    // in use.
    if (r.hold || !NT_SUCCESS(r.status)) return r;
    closePipesLocked(std::nullopt, cancelled);
    interfaces.clear();
    for (const Selected& sel : selected) {
        // SET_CONFIGURATION leaves each interface at alternate 0, so only other settings need a
        // request of their own.
        if (sel.info->AlternateSetting != 0) {
            SyncResult a = controlLocked(
                {0x01, USB_REQUEST_SET_INTERFACE, sel.info->AlternateSetting, sel.info->InterfaceNumber, 0}, nullptr,
                nullptr);
            if (a.hold || !NT_SUCCESS(a.status)) {
                // The unit took the configuration but not the alternate: nothing stays open.
                closePipesLocked(std::nullopt, cancelled);
                interfaces.clear();
                configuration = nullptr;
                // A unit that gave no answer keeps the request held; any other failure is reported
                // as a failed configuration and not with the cause of the single step.
                return a.hold ? a : failure(USBD_STATUS_SET_CONFIG_FAILED);
            }
        }
        fillInterface(sel.info, sel.alternate, sel.info->InterfaceNumber);
        interfaces.push_back({sel.info->InterfaceNumber, sel.info->AlternateSetting});
    }
    // A fresh number each time, so a handle from an earlier selection no longer matches in
    // selectInterfaceLocked.
    configuration = newHandle();
    s.ConfigurationHandle = configuration;
    return {};
}

// Switches one interface to another alternate. Everything that can be refused is checked before
// SET_INTERFACE goes out, and the old pipes close only after the unit has accepted, so a failure
// leaves the running pipes as they were.
SyncResult Port::selectInterfaceLocked(PURB urb, PLIST_ENTRY cancelled) {
    _URB_SELECT_INTERFACE& s = urb->UrbSelectInterface;
    // Null is tested by itself because a null handle from the client would otherwise equal the
    // null of an unconfigured port.
    if (configuration == nullptr || s.ConfigurationHandle != configuration) {
        return failure(USBD_STATUS_INVALID_PARAMETER);
    }
    PUSBD_INTERFACE_INFORMATION info = &s.Interface;
    const ULONG room = urb->UrbHeader.Length - static_cast<ULONG>(offsetof(_URB_SELECT_INTERFACE, Interface));
    if (info->Length < GET_USBD_INTERFACE_SIZE(0) || info->Length > room) {
        return failure(USBD_STATUS_INVALID_PARAMETER);
    }
    auto selected = std::find_if(interfaces.begin(), interfaces.end(),
                                 [&](const Interface& i) { return i.number == info->InterfaceNumber; });
    if (selected == interfaces.end()) return failure(USBD_STATUS_INTERFACE_NOT_FOUND);
    const Bytes* stored = unit->configurationByValue(unit->configurationValue());
    if (stored == nullptr) return failure(USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR);
    Alternate alternate;
    const USBD_STATUS found = findAlternate(*stored, info->InterfaceNumber, info->AlternateSetting, &alternate);
    if (found != USBD_STATUS_SUCCESS) return failure(found);
    if (info->Length < GET_USBD_INTERFACE_SIZE(static_cast<ULONG>(alternate.endpoints.size()))) {
        return failure(USBD_STATUS_BUFFER_TOO_SMALL);
    }
    SyncResult r = controlLocked({0x01, USB_REQUEST_SET_INTERFACE, info->AlternateSetting, info->InterfaceNumber, 0},
                                 nullptr, nullptr);
    if (r.hold || !NT_SUCCESS(r.status)) return r;
    closePipesLocked(info->InterfaceNumber, cancelled);
    fillInterface(info, alternate, info->InterfaceNumber);
    // The iterator from the search above is still valid, as closing and opening pipes does not
    // touch `interfaces`.
    selected->alternate = info->AlternateSetting;
    return {};
}

// Abort empties the pipe's queue and leaves the unit alone. The reset forms clear the halt, and
// all of them but the plain pipe reset first send CLEAR_FEATURE to the endpoint; if that fails,
// the halt stays.
SyncResult Port::pipeRequestLocked(PURB urb, PLIST_ENTRY cancelled) {
    Pipe* pipe = findPipeLocked(urb->UrbPipeRequest.PipeHandle);
    if (pipe == nullptr) return failure(USBD_STATUS_INVALID_PIPE_HANDLE);
    if (urb->UrbHeader.Function == URB_FUNCTION_ABORT_PIPE) {
        drainLocked(&pipe->queue, cancelled, &queuedTransfers);
        // An IRP whose cancel routine is already running is still linked here; in that case the
        // stream position is kept.
        if (IsListEmpty(&pipe->queue)) pipe->nextFrame = 0;  // the next ASAP transfer starts afresh
        return {};
    }
    SyncResult r;
    if (urb->UrbHeader.Function != URB_FUNCTION_SYNC_RESET_PIPE) {
        r = controlLocked({0x02, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL, pipe->endpoint, 0}, nullptr,
                          nullptr);
    }
    if (!r.hold && NT_SUCCESS(r.status)) {
        unit->iso().clearHalt(pipe->stream);
        if (IsListEmpty(&pipe->queue)) pipe->nextFrame = 0;
    }
    return r;
}

// Drops all pipes, transfers and held requests and puts the unit back to its defaults. Handles
// given out before stop working, so the client has to select a configuration again. Cycle and
// reset differ only in the record's kind and in the cycle count.
SyncResult Port::resetLocked(PLIST_ENTRY cancelled, bool cycle) {
    closePipesLocked(std::nullopt, cancelled);
    drainLocked(&held, cancelled, &heldCount);
    interfaces.clear();
    configuration = nullptr;
    unit->resetToDefaults();
    WireRecord r;
    r.kind = cycle ? WireRecord::Kind::PortCycle : WireRecord::Kind::PortReset;
    r.frame = hc->currentFrame();
    unit->record(std::move(r));
    if (cycle) ++cycles;
    return {};
}

// ---- Transfers ------------------------------------------------------------------------

void Port::recordTransfer(PURB urb, const Pipe& pipe, ULONG startFrame, ULONG frame) {
    if (!unit->recordTransfers()) return;
    WireRecord r;
    // The frame of submission; an isochronous record also carries the frame the transfer is to
    // start in.
    r.frame = frame;
    r.endpoint = pipe.endpoint;
    if (urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER) {
        r.kind = WireRecord::Kind::Isochronous;
        r.transferFlags = urb->UrbIsochronousTransfer.TransferFlags;
        r.startFrame = startFrame;
        r.packets = urb->UrbIsochronousTransfer.NumberOfPackets;
        r.length = urb->UrbIsochronousTransfer.TransferBufferLength;
    } else {
        // Interrupt transfers are recorded as this kind too, since the two share one URB function.
        r.kind = WireRecord::Kind::Bulk;
        r.transferFlags = urb->UrbBulkOrInterruptTransfer.TransferFlags;
        r.length = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    }
    unit->record(std::move(r));
}

// Checks a transfer, gives it its place in the schedule and queues it on its pipe. Checks on the
// URB alone come before the lock; whatever depends on the pipe or its queue comes under it. Until
// the IRP is marked pending a failure returns its own status, afterwards the result is
// STATUS_PENDING.
NTSTATUS Port::submitTransfer(PIRP irp, PURB urb) {
    const bool iso = urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER;
    // Completes the IRP, so the lock must be free by then: each failing path that holds it unlocks
    // first.
    auto fail = [&](USBD_STATUS s) {
        finishUnrun(irp, ntStatusOf(s), s);
        return ntStatusOf(s);
    };
    // NumberOfPackets may only be read once the URB is known to contain it; the second length
    // check can then use that count.
    if (iso ? urb->UrbHeader.Length < GET_ISO_URB_SIZE(0) : urb->UrbHeader.Length < sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER)) {
        return fail(USBD_STATUS_INVALID_PARAMETER);
    }
    // Both URBs share the layout up to the HCD area.
    _URB_BULK_OR_INTERRUPT_TRANSFER& t = urb->UrbBulkOrInterruptTransfer;
    const ULONG packets = iso ? urb->UrbIsochronousTransfer.NumberOfPackets : 0;
    if (iso && (packets == 0 || packets > hc->maxIsoPackets() || urb->UrbHeader.Length < GET_ISO_URB_SIZE(packets))) {
        return fail(USBD_STATUS_INVALID_PARAMETER);
    }
    USBD_STATUS error;
    UCHAR* buffer = bufferOf(t.TransferBuffer, t.TransferBufferMDL, t.TransferBufferLength, &error);
    if (error != USBD_STATUS_SUCCESS) return fail(error);

    std::unique_lock guard(lock);
    if (!connected.load()) {
        guard.unlock();
        return fail(USBD_STATUS_DEVICE_GONE);
    }
    Pipe* pipe = findPipeLocked(t.PipeHandle);
    if (pipe == nullptr) {
        guard.unlock();
        return fail(USBD_STATUS_INVALID_PIPE_HANDLE);
    }
    const bool typeMatches = iso ? pipe->type == UsbdPipeTypeIsochronous
                                 : pipe->type == UsbdPipeTypeBulk || pipe->type == UsbdPipeTypeInterrupt;
    // The direction in the flags must match the endpoint's, as the packet code goes by the pipe
    // and not by the flags.
    if (!typeMatches || USBD_TRANSFER_DIRECTION_FLAG_IN(t.TransferFlags) != pipe->in()) {
        guard.unlock();
        return fail(USBD_STATUS_INVALID_PARAMETER);
    }

    const ULONG64 now = hc->absoluteFrame();
    ULONG64 due;
    ULONG busStart = 0;
    ULONG64 start = 0;
    if (iso) {
        _URB_ISOCH_TRANSFER& u = urb->UrbIsochronousTransfer;
        const bool high = unit->highSpeed();
        // Keeps the shift below within 0 to 15, whatever bInterval the descriptor holds.
        const UCHAR interval = std::clamp<UCHAR>(pipe->interval, 1, 16);
        // Service period in microframes: 2^(bInterval-1) of them at high speed,
        // 2^(bInterval-1) frames at full speed.
        const ULONG64 period = high ? 1ull << (interval - 1) : ULONG64{kMicroframesPerFrame} << (interval - 1);
        // At high speed bInterval 1 gives a period of 1 microframe and 8 packets per frame,
        // bInterval 4 gives 8 and 1. The packet count must fill whole frames, so a transfer of 12
        // packets is refused in the first case.
        const ULONG perFrame = period < kMicroframesPerFrame ? static_cast<ULONG>(kMicroframesPerFrame / period) : 1;
        bool valid = packets % perFrame == 0;
        // Packet i's slot runs from its offset to the next packet's, the last to the buffer's end.
        const USBD_ISO_PACKET_DESCRIPTOR* table = &u.IsoPacket[0];
        for (ULONG i = 0; valid && i < packets; ++i) {
            const ULONG begin = table[i].Offset;
            const ULONG stop = i + 1 < packets ? table[i + 1].Offset : u.TransferBufferLength;
            // Offsets must not run backwards or past the buffer. Offsets 0 and 192 in a 400-byte
            // buffer make packets of 192 and 208 bytes. Only OUT slots are held to the pipe's
            // packet size, since an IN slot may be larger than what arrives.
            valid = begin <= stop && stop <= u.TransferBufferLength && (pipe->in() || stop - begin <= pipe->maxPacket);
        }
        if (!valid) {
            guard.unlock();
            return fail(USBD_STATUS_INVALID_PARAMETER);
        }
        // Rounded up to whole frames: 16 packets with a period of 1 take 2 frames, while a single
        // packet with a period of 32 still reserves 4.
        const ULONG span = static_cast<ULONG>((packets * period + kMicroframesPerFrame - 1) / kMicroframesPerFrame);
        // Refuses the start frame and puts the current bus frame in its place, so the client can
        // pick a new one from there.
        auto badStart = [&] {
            const ULONG frame = hc->toBusFrame(now);
            guard.unlock();
            u.StartFrame = frame;
            return fail(USBD_STATUS_BAD_START_FRAME);
        };
        if ((u.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) != 0) {
            // With transfers queued the stream continues where the last one ends;
            // an idle pipe starts afresh at the next frame.
            start = IsListEmpty(&pipe->queue) ? std::max(pipe->nextFrame, now + 1) : pipe->nextFrame;
        } else {
            // The frame must lie ahead, within the window, and clear of the frames
            // transfers already queued on the pipe occupy.
            const LONG ahead = static_cast<LONG>(u.StartFrame - hc->toBusFrame(now));
            // The difference is taken in 32 bits and read as signed, so it survives a wrap of the
            // bus frame: a start frame of 5 at bus frame 0xFFFFFFFE is 7 ahead. The current frame
            // itself is too late.
            if (ahead <= 0 || ahead > kStartFrameWindow) return badStart();
            start = now + static_cast<ULONG64>(ahead);
            for (PLIST_ENTRY e = pipe->queue.Flink; e != &pipe->queue; e = e->Flink) {
                const IsoState& other = isoState(urbOf(irpOf(e)));
                // Both ranges leave out their end. With a transfer of 4 frames queued at 100, a
                // start at 104 is accepted and one at 102 is not.
                if (start < other.startFrame + other.span && other.startFrame < start + span) return badStart();
            }
        }
        // Begins the state's lifetime in the URB with all fields zero; isoState depends on this
        // having run before the IRP is queued.
        IsoState& state = *new (&u.hca) IsoState{};
        state.buffer = buffer;
        state.startFrame = start;
        state.firstMicroframe = start * kMicroframesPerFrame;
        state.span = span;
        state.period = static_cast<ULONG>(period);
        // Due the frame after the one of its last packet.
        due = (state.firstMicroframe + (packets - 1) * period) / kMicroframesPerFrame + 1;
        // The larger value is kept, so an explicit start ahead of transfers queued earlier does
        // not pull the ASAP position back over them.
        pipe->nextFrame = std::max(pipe->nextFrame, start + span);
        busStart = hc->toBusFrame(start);
        u.StartFrame = busStart;
        u.ErrorCount = 0;
    } else {
        // A bulk or interrupt OUT transfer completes in the next frame without its data going
        // anywhere. An IN transfer gets no frame at all and waits until it is cancelled, aborted
        // or the pipe goes away.
        due = pipe->in() ? kNever : now + 1;
    }
    recordTransfer(urb, *pipe, busStart, hc->toBusFrame(now));
    // Must come before queueing, since the IRP can be cancelled and completed as soon as the lock
    // is free. Having marked it, even the path that fails below has to return STATUS_PENDING.
    IoMarkIrpPending(irp);
    if (!enqueueLocked(irp, &pipe->queue, kQueueTransfer, pipe, due)) {
        guard.unlock();
        finishUnrun(irp, STATUS_CANCELLED, USBD_STATUS_CANCELED);
        return STATUS_PENDING;
    }
    if (iso) {
        // Keep the queue in start-frame order: an explicit start frame may come
        // before transfers queued earlier.
        PLIST_ENTRY link = linkOf(irp);
        PLIST_ENTRY before = &pipe->queue;
        // The new entry sits at the tail and is moved in front of the first transfer that starts
        // later. Queued at 100 and 110, a new start at 105 goes between them. The schedule and
        // firstWorkLocked look only at the first unfinished transfer, so they need this order.
        for (PLIST_ENTRY e = pipe->queue.Flink; e != link; e = e->Flink) {
            if (isoState(urbOf(irpOf(e))).startFrame > start) {
                before = e;
                break;
            }
        }
        if (before != &pipe->queue) {
            RemoveEntryList(link);
            InsertTailList(before, link);  // inserts ahead of `before`
        }
        armLocked(start);
    } else if (due != kNever) {
        armLocked(due);
    }
    return STATUS_PENDING;
}

// Makes sure onFrame runs at `frame` or earlier. An earlier event suffices because each run arms
// the next frame with work, which keeps the number of outstanding events low.
void Port::armLocked(ULONG64 frame) {
    if (stopping.load()) return;
    for (const auto& [id, at] : events) {
        if (at <= frame) return;  // an event fires by then and arms the next
    }
    // Counted before scheduling, as the event may fire on another thread at once; a count raised
    // later could let shutdown see zero while onFrame still runs.
    armedEvents.fetch_add(1);
    Port* self = this;
    const Clock::EventId id =
        hc->machine().clock().schedule(static_cast<Ticks>(frame) * kTicksPerMillisecond, [self] { self->onFrame(); });
    // The event may already be firing, but onFrame needs the lock held here before it looks at the
    // list, so it finds this entry.
    events.emplace_back(id, frame);
}

// One packet on the wire at `microframe`: OUT bytes are read from the buffer now,
// IN bytes are what the unit produces now.
void Port::packetLocked(Pipe& pipe, PURB urb, IsoState& state, ULONG64 microframe, bool late) {
    _URB_ISOCH_TRANSFER& u = urb->UrbIsochronousTransfer;
    PUSBD_ISO_PACKET_DESCRIPTOR table = &u.IsoPacket[0];
    // Advanced whatever becomes of the packet, so each packet is handled once and loops over the
    // rest come to an end.
    const ULONG i = state.nextPacket++;
    const ULONG begin = table[i].Offset;
    const ULONG stop = i + 1 < u.NumberOfPackets ? table[i + 1].Offset : u.TransferBufferLength;
    IsoEngine& engine = unit->iso();
    const bool streamed = pipe.stream != IsoEngine::kNoStream;
    // The unit counts a transfer when its first packet comes up, late or not. If the engine
    // reports a failure here, it is kept in the state and fails the packets that follow.
    if (!state.begun) {
        state.begun = true;
        if (streamed) {
            const IsoEngine::TransferStart begun = engine.beginTransfer(pipe.stream);
            state.ordinal = begun.ordinal;
            if (begun.failure != USBD_STATUS_SUCCESS) state.urbStatus = begun.failure;
        }
    }
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    ULONG length = 0;
    // Lateness comes before any other cause: such a packet was never on the wire, so the engine is
    // not asked, and for an IN packet the length becomes 0.
    if (late) {
        status = USBD_STATUS_ISO_NOT_ACCESSED_LATE;
    } else if (state.urbStatus != USBD_STATUS_SUCCESS) {
        status = state.urbStatus;  // the whole transfer failed
    } else if (!streamed) {
        // An isochronous endpoint the unit does not stream on: accepted, and silent.
    } else if (pipe.in()) {
        status = engine.inPacket(pipe.stream, state.ordinal, i, microframe,
                                 state.buffer == nullptr ? nullptr : state.buffer + begin, stop - begin, &length);
    } else {
        const ULONG frame = hc->toBusFrame(microframe / kMicroframesPerFrame);
        [[maybe_unused]] IgnoreClientReads ignore;
        status = engine.outPacket(pipe.stream, state.ordinal, i, microframe, frame,
                                  state.buffer == nullptr ? nullptr : state.buffer + begin, stop - begin);
    }
    // A stall halts the endpoint, so the remaining packets are failed without trying them and the
    // URB ends with this status.
    if (status == USBD_STATUS_STALL_PID) state.urbStatus = USBD_STATUS_STALL_PID;
    table[i].Status = status;
    // Only IN packets report a length; for OUT the client's table entry is left as it was.
    if (pipe.in()) table[i].Length = USBD_SUCCESS(status) ? length : 0;
    if (!USBD_SUCCESS(status)) ++state.errors;
}

void Port::processFrameLocked(ULONG64 frame) {
    const ULONG busFrame = hc->toBusFrame(frame);
    // Microframe by microframe over all pipes, and not pipe by pipe, so that the unit sees packets
    // of different endpoints in bus order and every packet of a microframe comes before its end is
    // announced.
    for (ULONG m = 0; m < kMicroframesPerFrame; ++m) {
        const ULONG64 microframe = frame * kMicroframesPerFrame + m;
        for (Pipe* pipe : pipes) {
            if (pipe->type != UsbdPipeTypeIsochronous) continue;
            // Transfers on a pipe never overlap, so the first unfinished one holds
            // the packet of this microframe if any does.
            for (PLIST_ENTRY e = pipe->queue.Flink; e != &pipe->queue; e = e->Flink) {
                PURB urb = urbOf(irpOf(e));
                IsoState& state = isoState(urb);
                const ULONG packets = urb->UrbIsochronousTransfer.NumberOfPackets;
                // All packets sent but not yet due for completion; the next transfer in the queue
                // may own this microframe.
                if (state.nextPacket == packets) continue;
                // With start frame 100 and a period of 2, packet 5 belongs to microframe 800 + 10
                // = 810, which is frame 101.
                ULONG64 at = state.firstMicroframe + static_cast<ULONG64>(state.nextPacket) * state.period;
                while (at < microframe && state.nextPacket < packets) {  // a frame the schedule missed
                    packetLocked(*pipe, urb, state, at, true);
                    at += state.period;
                }
                // The loop above may have used up the transfer, so the count is tested again. A
                // packet that lies further ahead is left for its own microframe.
                if (at == microframe && state.nextPacket < packets) packetLocked(*pipe, urb, state, microframe, false);
                break;
            }
        }
        // Announced for each microframe, with or without packets, as the engine may have buffers
        // that drain with time.
        unit->iso().endMicroframe(microframe, busFrame);
    }
}

// Moves the transfers due by `frame` to the completion list, their URBs filled.
bool Port::completeDueLocked(ULONG64 frame) {
    bool any = false;
    for (Pipe* pipe : pipes) {
        for (PLIST_ENTRY e = pipe->queue.Flink; e != &pipe->queue;) {
            // Taken before the entry can move to the completion list, which rewrites its links.
            PLIST_ENTRY following = e->Flink;
            PIRP irp = irpOf(e);
            const auto due = reinterpret_cast<ULONG_PTR>(irp->Tail.Overlay.DriverContext[1]);
            // Slot 1 holds the due frame. Sixteen packets with a period of 1 from frame 100 end in
            // microframe 815, frame 101, and are due at 102. A null routine means the IRP is being
            // cancelled, so it is left for cancelQueued.
            if (due > frame || IoSetCancelRoutine(irp, nullptr) == nullptr) {
                e = following;
                continue;
            }
            RemoveEntryList(e);
            --queuedTransfers;
            PURB urb = urbOf(irp);
            USBD_STATUS status = USBD_STATUS_SUCCESS;
            if (urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER) {
                _URB_ISOCH_TRANSFER& u = urb->UrbIsochronousTransfer;
                // Packets still unsent at the due frame are closed as late by the loop below, so
                // no packet leaves with a status that was never written. Their microframe is
                // passed as 0, which a late packet does not use.
                IsoState& state = isoState(urb);
                while (state.nextPacket < u.NumberOfPackets) packetLocked(*pipe, urb, state, 0, true);
                u.ErrorCount = state.errors;
                // Single lost packets do not fail the transfer: 3 late ones of 8 give success with
                // an ErrorCount of 3. Only a stall or another whole-transfer failure, or the loss
                // of every packet, shows in the URB's status.
                status = state.urbStatus != USBD_STATUS_SUCCESS ? state.urbStatus
                         : state.errors == u.NumberOfPackets    ? USBD_STATUS_ISOCH_REQUEST_FAILED
                                                                : USBD_STATUS_SUCCESS;
            }
            // Kept in the URB until runCompletions reads it back to complete the IRP. From here
            // the IRP has no cancel routine and is bound to complete.
            urb->UrbHeader.Status = status;
            InsertTailList(&completed, e);
            ++completedCount;
            any = true;
            e = following;
        }
    }
    return any;
}

// The first frame from `frame` on with a packet to send or a FIFO to drain, or kNever.
ULONG64 Port::firstWorkLocked(ULONG64 frame) const {
    // The engine can ask for frames even with no packet queued, for instance to drain a FIFO, and
    // then no frame may be skipped.
    if (unit->iso().needsFrames()) return frame;
    ULONG64 first = kNever;
    for (const Pipe* pipe : pipes) {
        for (PLIST_ENTRY e = pipe->queue.Flink; e != &pipe->queue; e = e->Flink) {
            PURB urb = urbOf(irpOf(e));
            if (urb->UrbHeader.Function != URB_FUNCTION_ISOCH_TRANSFER) continue;
            const IsoState& state = isoState(urb);
            if (state.nextPacket == urb->UrbIsochronousTransfer.NumberOfPackets) continue;
            first = std::min(first, (state.firstMicroframe + static_cast<ULONG64>(state.nextPacket) * state.period) /
                                        kMicroframesPerFrame);
            break;  // the queue is in start-frame order
        }
    }
    // A packet whose time has passed counts as work in `frame` itself, so the schedule never runs
    // backwards.
    return first == kNever ? kNever : std::max(first, frame);
}

// The next frame the schedule has work in after `frame`, or kNever.
ULONG64 Port::nextWorkLocked(ULONG64 frame) const {
    // Unlike firstWorkLocked, the search below also counts the frames in which transfers are due
    // for completion, bulk and interrupt ones included, and its result lies after `frame`.
    if (unit->iso().needsFrames()) return frame + 1;
    ULONG64 next = kNever;
    for (const Pipe* pipe : pipes) {
        for (PLIST_ENTRY e = pipe->queue.Flink; e != &pipe->queue; e = e->Flink) {
            PIRP irp = irpOf(e);
            PURB urb = urbOf(irp);
            ULONG64 at = reinterpret_cast<ULONG_PTR>(irp->Tail.Overlay.DriverContext[1]);
            if (urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER) {
                const IsoState& state = isoState(urb);
                // While packets are left, the next one decides; after the last, the due frame from
                // the IRP does.
                if (state.nextPacket < urb->UrbIsochronousTransfer.NumberOfPackets) {
                    at = (state.firstMicroframe + static_cast<ULONG64>(state.nextPacket) * state.period) /
                         kMicroframesPerFrame;
                }
            }
            next = std::min(next, at);
        }
    }
    // An entry that is overdue, say one waiting for its cancel routine, gives the next frame and
    // not a past one, so the clock event is not set for a time already gone.
    return next == kNever ? kNever : std::max(next, frame + 1);
}

// Runs on a clock event: brings the schedule up to the current frame, moves due transfers to the
// completion list and arms the next event. Client completion routines are not called from here but
// from the DPC.
void Port::onFrame() {
    bool completions = false;
    {
        std::lock_guard guard(lock);
        if (!stopping.load()) {
            const ULONG64 now = hc->absoluteFrame();
            // Forgets the event that is firing and any other whose time has come, as armLocked
            // would otherwise take them for events still ahead and arm nothing.
            std::erase_if(events, [now](const auto& e) { return e.second <= now; });
            // Every frame with work since the last one run, in order: the clock may
            // have passed a transfer's first frame before its event was armed (time
            // does not wait for the port lock), or a late pump fire several at once.
            for (ULONG64 f = processedAny ? processedFrame + 1 : 0; f <= now; ++f) {
                // Jumps over idle frames. If frame 100 ran last, it is now 105 and the first
                // packet lies in 103, only 103 to 105 are run; with no work the result is kNever
                // and the loop ends.
                f = std::max(f, firstWorkLocked(f));
                if (f > now) break;
                processFrameLocked(f);
            }
            processedFrame = now;
            processedAny = true;
            // Comes after the frames have run, so a transfer whose last packet went out just now
            // has its final counts before it is closed.
            completions = completeDueLocked(now);
            const ULONG64 next = nextWorkLocked(now);
            if (next != kNever) armLocked(next);
        }
    }
    if (completions) KeInsertQueueDpc(&completionDpc, nullptr, nullptr);
    // Must be the last access to the port: as soon as the count is zero, shutdown goes on.
    armedEvents.fetch_sub(1);
}

// Completes the transfers the schedule finished, in the order it finished them.
// A DPC queued again while it runs may run on another processor: one drains.
void Port::runCompletions() {
    {
        std::lock_guard guard(lock);
        if (completing) return;
        completing = true;
    }
    for (;;) {
        PIRP irp;
        {
            std::lock_guard guard(lock);
            if (IsListEmpty(&completed)) {
                // Cleared under the same lock that found the list empty. A transfer added later
                // therefore meets a free flag, and the DPC queued for it does the draining.
                completing = false;
                return;
            }
            irp = irpOf(RemoveHeadList(&completed));
            --completedCount;
        }
        PURB urb = urbOf(irp);
        // The status is read while the URB is still ours, and the lock is free because the client
        // often submits its next transfer from the completion.
        finish(irp, urb, ntStatusOf(urb->UrbHeader.Status), urb->UrbHeader.Status);
    }
}

// ---- Host controller ----------------------------------------------------------------------

HostController::HostController(Machine& machine) : machine_(machine) {}

HostController::~HostController() { shutdown(); }

// Loads the bus driver once; a second call does nothing. plug calls it when needed, so an explicit
// call is optional.
void HostController::start() {
    requireIrqlAtMost(PASSIVE_LEVEL, "HostController::start");
    if (driver_ != nullptr) return;
    const NTSTATUS status = machine_.io().loadDriver(u"usbhub", busDriverEntry, &driver_);
    if (!NT_SUCCESS(status)) {
        bugCheck("USB_HOST_CONTROLLER_START", "loading the bus driver failed with 0x%08X", static_cast<unsigned>(status));
    }
}

// Takes the bus down in a fixed order: unplug the units, stop the clock events, take back the
// DPCs, complete what is left, delete the PDOs and unload the driver. It runs once, so the
// destructor may follow an explicit call. The drivers above must have detached by then, or it ends
// in a bug check.
void HostController::shutdown() {
    if (shutDown_) return;
    shutDown_ = true;
    if (driver_ == nullptr) return;
    requireIrqlAtMost(PASSIVE_LEVEL, "HostController::shutdown");
    size_t count;
    {
        std::lock_guard guard(mutex_);
        count = ports_.size();
    }
    for (ULONG n = 1; n <= count; ++n) {
        if (connected(n)) unplug(n);
    }
    for (ULONG n = 1; n <= count; ++n) {
        Port& p = port(n);
        // Set before the events are collected, so that no new one can be armed behind the list
        // taken below.
        p.stopping.store(true);
        std::vector<std::pair<Clock::EventId, ULONG64>> events;
        {
            std::lock_guard guard(p.lock);
            // The list is taken under the lock but cancelled outside it, since an onFrame that is
            // just starting needs the same lock.
            events.swap(p.events);
        }
        for (const auto& [id, frame] : events) {
            // A cancelled event will not run onFrame, so its count is given back here; one that
            // could not be cancelled lowers the count itself.
            if (machine_.clock().cancel(id)) p.armedEvents.fetch_sub(1);
        }
        // An event that is firing now ends without touching the queues.
        while (p.armedEvents.load() != 0) std::this_thread::yield();
        // A DPC still queued has nothing left to do; one running now may be
        // draining the list, and the flush below waits for it.
        KeRemoveQueueDpc(&p.dpc);
        KeRemoveQueueDpc(&p.completionDpc);
        if (!p.pdoDeleted && p.pdo->AttachedDevice != nullptr) {
            bugCheck("USB_PDO_STILL_ATTACHED", "the PDO %p of port %u still has device %p attached at shutdown",
                     static_cast<void*>(p.pdo), static_cast<unsigned>(n), static_cast<void*>(p.pdo->AttachedDevice));
        }
    }
    KeFlushQueuedDpcs();
    // Transfers finished on the wire whose DPC was taken off the queue above.
    for (ULONG n = 1; n <= count; ++n) {
        // Raised to the level a DPC runs at, so completion routines are called under the same
        // conditions as from the completion DPC.
        ScopedIrql dispatch(DISPATCH_LEVEL);
        port(n).runCompletions();
    }
    // The driver can be unloaded only after its device objects are gone, hence the order of these
    // calls.
    reap();
    machine_.io().unloadDriver(driver_);
    driver_ = nullptr;
}

// Creates the port and its PDO, then tells the listener. Ports are numbered from 1 in the order of
// plugging and a number is not given out again, so a unit plugged back in gets a new port.
ULONG HostController::plug(UnitDescription unit) {
    requireIrqlAtMost(PASSIVE_LEVEL, "HostController::plug");
    if (driver_ == nullptr) start();
    reap();
    auto port = std::make_unique<Port>();
    port->hc = this;
    port->unit = std::make_unique<VirtualUnit>(std::move(unit));
    // The DPCs keep the Port's address, which stays the same when the unique_ptr moves into ports_
    // below.
    KeInitializeDpc(&port->dpc, deferredDpc, port.get());
    KeInitializeDpc(&port->completionDpc, completionDpc, port.get());
    ULONG number;
    {
        std::lock_guard guard(mutex_);
        number = static_cast<ULONG>(ports_.size() + 1);
    }
    port->number = number;

    std::u16string name = u"\\Device\\USBPDO-" + decimal(number);
    // UNICODE_STRING lengths count bytes without a terminator: the 16 characters of
    // \Device\USBPDO-3 give 32. The string only points into `name`, which has to live through
    // IoCreateDevice.
    UNICODE_STRING deviceName{static_cast<USHORT>(name.size() * sizeof(WCHAR)),
                              static_cast<USHORT>(name.size() * sizeof(WCHAR)), name.data()};
    PDEVICE_OBJECT pdo = nullptr;
    const NTSTATUS status =
        IoCreateDevice(driver_, sizeof(Port*), &deviceName, FILE_DEVICE_USB, FILE_DEVICE_SECURE_OPEN, FALSE, &pdo);
    if (!NT_SUCCESS(status)) {
        bugCheck("USB_PLUG_FAILED", "creating the PDO of port %u failed with 0x%08X", static_cast<unsigned>(number),
                 static_cast<unsigned>(status));
    }
    *static_cast<Port**>(pdo->DeviceExtension) = port.get();
    pdo->Flags |= DO_BUS_ENUMERATED_DEVICE | DO_POWER_PAGABLE;
    // A device created outside the driver's entry routine has to clear this flag itself; while it
    // is set, nothing can attach to the device.
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    port->pdo = pdo;

    const VirtualUnit& u = *port->unit;
    std::u16string instance = decimal(number);
    const Bytes& device = u.description().device;
    // Byte 16 of a device descriptor is iSerialNumber, so 17 bytes are needed to read it. A serial
    // string that exists and is not empty names the instance; otherwise the port number does.
    if (device.size() >= 17 && device[16] != 0) {
        auto serial = u.description().strings.find(device[16]);
        if (serial != u.description().strings.end() && !serial->second.empty()) instance = serial->second;
    }
    // Vendor 0x1234 and product 0x0001 without a serial on port 2 give USB\VID_1234&PID_0001\2.
    setDeviceInstancePath(pdo, u"USB\\VID_" + hex4(u.vendorId()) + u"&PID_" + hex4(u.productId()) + u"\\" + instance);

    DeviceListener listener;
    {
        std::lock_guard guard(mutex_);
        ports_.push_back(std::move(port));
        // The listener is copied under the mutex and called without it, because it may build a
        // device stack and call back into this controller. By then the port is in the list and can
        // be looked up.
        listener = listener_;
    }
    if (listener) listener(pdo, true);
    return number;
}

// Makes the unit disappear at once, even with requests under way: whatever is queued, held or
// deferred completes as device gone. Transfers already on the completion list are left to the DPC
// and keep their real status. The PDO remains while drivers are attached to it.
void HostController::unplug(ULONG number) {
    Port& p = port(number);
    // The exchange lets one caller through, so a second unplug of the same port does nothing.
    if (!p.connected.exchange(false)) return;
    LIST_ENTRY gone;
    InitializeListHead(&gone);
    {
        std::lock_guard guard(p.lock);
        for (Pipe* pipe : p.pipes) p.drainLocked(&pipe->queue, &gone, &p.queuedTransfers);
        p.drainLocked(&p.held, &gone, &p.heldCount);
        // These carry no cancel routine, so unlike the two drains above they can be moved without
        // claiming them first.
        while (!IsListEmpty(&p.deferred)) {
            InsertTailList(&gone, RemoveHeadList(&p.deferred));
            --p.deferredCount;
        }
        p.pipes.clear();
        p.unit->iso().closeAll();
        p.interfaces.clear();
        p.configuration = nullptr;
    }
    finishAll(&gone, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
    WireRecord r;
    r.kind = WireRecord::Kind::Unplug;
    r.frame = currentFrame();
    p.unit->record(std::move(r));
    DeviceListener listener;
    {
        std::lock_guard guard(mutex_);
        listener = listener_;
    }
    if (listener) listener(p.pdo, false);
    // Device objects may be deleted only at PASSIVE_LEVEL. From a higher level the PDO is left for
    // a later plug, unplug or shutdown to collect.
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) reap();
}

// Deletes the PDOs of unplugged ports once no driver is attached above them. The Port itself
// stays, so its number, unit and records remain available. The pointers are copied first so that
// IoDeleteDevice runs without the mutex.
void HostController::reap() {
    requireIrqlAtMost(PASSIVE_LEVEL, "HostController::reap");
    std::vector<Port*> ports;
    {
        std::lock_guard guard(mutex_);
        for (auto& p : ports_) ports.push_back(p.get());
    }
    for (Port* p : ports) {
        if (p->connected.load() || p->pdoDeleted || p->pdo->AttachedDevice != nullptr) continue;
        p->pdoDeleted = true;
        IoDeleteDevice(p->pdo);
    }
}

Port& HostController::port(ULONG number) const {
    std::lock_guard guard(mutex_);
    if (number == 0 || number > ports_.size()) {
        bugCheck("USB_NO_SUCH_PORT", "port %u does not exist (%zu plugged)", static_cast<unsigned>(number), ports_.size());
    }
    // The reference outlives the mutex because entries are held by unique_ptr and none is removed
    // from the list.
    return *ports_[number - 1];
}

// Null once reap has deleted the device object, so a caller does not receive a pointer to a
// deleted device.
PDEVICE_OBJECT HostController::pdo(ULONG number) const {
    Port& p = port(number);
    return p.pdoDeleted ? nullptr : p.pdo;
}

VirtualUnit& HostController::unit(ULONG number) const { return *port(number).unit; }

bool HostController::connected(ULONG number) const { return port(number).connected.load(); }

size_t HostController::portCount() const {
    std::lock_guard guard(mutex_);
    return ports_.size();
}

ULONG64 HostController::absoluteFrame() const {
    return static_cast<ULONG64>(machine_.clock().now() / kTicksPerMillisecond);
}

// Widens a 32-bit bus frame to the absolute frame nearest to now. The signed difference works in
// both directions and across a wrap: with the bus at 0xFFFFFFFF, frame 2 is 3 ahead and frame
// 0xFFFFFFFE is 1 behind.
ULONG64 HostController::toAbsoluteFrame(ULONG frame) const {
    const ULONG64 now = absoluteFrame();
    return now + static_cast<ULONG64>(static_cast<LONG64>(static_cast<LONG>(frame - toBusFrame(now))));
}

ULONG HostController::currentFrame() const { return toBusFrame(absoluteFrame()); }

// Adds up the places a request can wait in: pipe queues, the held list, the deferred list and the
// completion list. A request being run or completed at this moment is in none of them and is not
// counted.
size_t HostController::pendingRequests(ULONG number) const {
    Port& p = port(number);
    std::lock_guard guard(p.lock);
    return p.queuedTransfers + p.heldCount + p.deferredCount + p.completedCount;
}

LONG HostController::busInterfaceReferences(ULONG number) const { return port(number).busReferences.load(); }

ULONG HostController::cycleCount(ULONG number) const {
    Port& p = port(number);
    std::lock_guard guard(p.lock);
    return p.cycles;
}

void HostController::setDeviceListener(DeviceListener listener) {
    std::lock_guard guard(mutex_);
    listener_ = std::move(listener);
}

}  // namespace platform::usb
