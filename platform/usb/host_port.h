// The state of one host-controller port, shared by the files that serve it:
//   pdo_dispatch.cpp    the PDO's dispatch routines, the bus interface, the
//                       request queues and their cancellation
//   urb_requests.cpp    synchronous URBs: control requests, configuration and
//                       interface selection, pipe requests, port reset
//   frame_schedule.cpp  transfers: submission, the per-frame schedule, completion
//   host_controller.cpp the controller: ports, plug and unplug, bus frames
// Internal to the USB stand-in.
#pragma once

#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "platform/km/clock.h"
#include "platform/km/ex.h"
#include "platform/km/io.h"
#include "platform/usb/host_controller.h"
#include "platform/usb/usbdi.h"
#include "platform/usb/virtual_unit.h"

namespace platform::usb {

struct Port;
struct Pipe;

namespace hcd {

constexpr ULONG kHubPoolTag = 0x48425355;  // "USBH"
constexpr ULONG64 kNever = std::numeric_limits<ULONG64>::max();

enum QueueKind : ULONG_PTR { kQueueTransfer = 1, kQueueHeld = 2 };

NTSTATUS ntStatusOf(USBD_STATUS s);

inline PIO_STACK_LOCATION stackOf(PIRP irp) { return IoGetCurrentIrpStackLocation(irp); }
inline PURB urbOf(PIRP irp) {
    PIO_STACK_LOCATION s = stackOf(irp);
    return s->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB
               ? static_cast<PURB>(s->Parameters.Others.Argument1)
               : nullptr;
}
inline PLIST_ENTRY linkOf(PIRP irp) { return &irp->Tail.Overlay.ListEntry; }
inline PIRP irpOf(PLIST_ENTRY link) { return CONTAINING_RECORD(link, IRP, Tail.Overlay.ListEntry); }

struct SyncResult {
    NTSTATUS status = STATUS_SUCCESS;
    USBD_STATUS usbd = USBD_STATUS_SUCCESS;
    bool hold = false;  // the unit never answers: the request stays pending
};
inline SyncResult failure(USBD_STATUS s) { return {ntStatusOf(s), s, false}; }

// The data buffer of a transfer or control URB, or null when there is none.
UCHAR* bufferOf(PVOID buffer, PMDL mdl, ULONG length, USBD_STATUS* error);

// An alternate setting as the stored configuration describes it.
struct Alternate {
    const UCHAR* interface = nullptr;
    std::vector<const UCHAR*> endpoints;
};

// Completes a request with its URB status.
void finish(PIRP irp, PURB urb, NTSTATUS status, USBD_STATUS usbd);
// Ends a transfer or held request that did not run: every packet fails too.
void finishUnrun(PIRP irp, NTSTATUS status, USBD_STATUS usbd);
void finishAll(PLIST_ENTRY list, NTSTATUS status, USBD_STATUS usbd);

// The bus driver (\Driver\usbhub) and the port's DPC routines.
NTSTATUS busDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING);
VOID deferredDpc(PKDPC dpc, PVOID context, PVOID, PVOID);
VOID completionDpc(PKDPC dpc, PVOID context, PVOID, PVOID);

}  // namespace hcd

// What the host controller keeps of an isochronous transfer while it owns the
// URB, in the URB's own HCD area (nothing is allocated per transfer).
struct IsoState {
    UCHAR* buffer;
    ULONG64 startFrame;       // absolute
    ULONG64 firstMicroframe;  // absolute, of packet 0
    ULONG span;               // frames the transfer occupies in the pipe's schedule
    ULONG period;             // microframes between packets
    ULONG nextPacket;         // first packet not yet on the wire
    ULONG ordinal;            // the unit's count of transfers on the endpoint
    ULONG errors;
    USBD_STATUS urbStatus;    // every packet's status when the unit fails the whole transfer
    bool begun;
};
static_assert(sizeof(IsoState) <= sizeof(_URB_HCD_AREA));

inline IsoState& isoState(PURB urb) {
    return *std::launder(reinterpret_cast<IsoState*>(&urb->UrbIsochronousTransfer.hca));
}

struct Pipe {
    USBD_PIPE_HANDLE handle = nullptr;
    UCHAR interfaceNumber = 0;
    UCHAR endpoint = 0;
    USBD_PIPE_TYPE type = UsbdPipeTypeControl;
    ULONG maxPacket = 0;
    UCHAR interval = 1;
    int stream = IsoEngine::kNoStream;  // the unit's stream behind an isochronous pipe
    LIST_ENTRY queue;  // transfers, by IRP.Tail.Overlay.ListEntry, in start-frame order
    ULONG64 nextFrame = 0;  // absolute frame after the last transfer queued, while tracking
    bool tracking = false;  // an ASAP transfer continues at nextFrame

    Pipe() { InitializeListHead(&queue); }
    bool in() const { return USB_ENDPOINT_DIRECTION_IN(endpoint); }
};

struct Port {
    HostController* hc = nullptr;
    ULONG number = 0;
    std::unique_ptr<VirtualUnit> unit;
    PDEVICE_OBJECT pdo = nullptr;
    bool pdoDeleted = false;
    std::atomic<bool> connected{true};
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
    ULONG64 completedSince = 0;  // the frame the list last became non-empty
    bool completing = false;
    std::atomic<bool> completionsHeld{false};
    ULONG64 processedFrame = 0;  // the last frame the schedule ran (valid once processedAny)
    bool processedAny = false;

    KDPC dpc;
    KDPC completionDpc;
    // With the machine's scatteredUsbCompletions: one completion DPC per
    // processor, all draining the list (newest first) at once.
    static constexpr unsigned kMostScatterDpcs = 8;
    KDPC scatterDpcs[kMostScatterDpcs];
    unsigned scatterCount = 0;
    std::atomic<LONG> busReferences{0};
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
    // Completes what the schedule finished: lane 0 is the one ordered drainer;
    // lanes from 1 (scattered completions) drain at once.
    void runCompletions(ULONG_PTR lane = 0);
    void queueCompletions();

    // ---- The schedule (lock held) ----
    void processFrameLocked(ULONG64 frame);
    void packetLocked(Pipe& pipe, PURB urb, IsoState& state, ULONG64 microframe, bool late);
    bool completeDueLocked(ULONG64 frame);
    ULONG64 nextWorkLocked(ULONG64 frame) const;
    ULONG64 firstWorkLocked(ULONG64 frame) const;

    // ---- Synchronous requests (lock held) ----
    hcd::SyncResult processUrbLocked(PURB urb, PLIST_ENTRY cancelled);
    hcd::SyncResult controlLocked(const SetupPacket& setup, UCHAR* data, ULONG* transferred);
    hcd::SyncResult descriptorRequestLocked(PURB urb);
    hcd::SyncResult classVendorRequestLocked(PURB urb);
    hcd::SyncResult controlTransferLocked(PURB urb);
    hcd::SyncResult selectConfigurationLocked(PURB urb, PLIST_ENTRY cancelled);
    hcd::SyncResult selectInterfaceLocked(PURB urb, PLIST_ENTRY cancelled);
    hcd::SyncResult pipeRequestLocked(PURB urb, PLIST_ENTRY cancelled);
    // Cycle (re-enumeration: the unit is unconfigured, every handle ends) or reset
    // of the port (configuration, alternates and handles kept and selected again).
    hcd::SyncResult resetLocked(PLIST_ENTRY cancelled, bool cycle);

    // ---- Queues (lock held) ----
    Pipe* findPipeLocked(USBD_PIPE_HANDLE handle) const;
    void fillInterface(PUSBD_INTERFACE_INFORMATION info, const hcd::Alternate& alternate, UCHAR number);
    void closePipesLocked(std::optional<UCHAR> interfaceNumber, PLIST_ENTRY cancelled);
    void drainLocked(PLIST_ENTRY head, PLIST_ENTRY out, size_t* count);
    bool enqueueLocked(PIRP irp, PLIST_ENTRY head, hcd::QueueKind kind, Pipe* pipe, ULONG64 due);
    void armLocked(ULONG64 frame);

    void recordTransfer(PURB urb, const Pipe& pipe, ULONG startFrame, ULONG frame);
};

}  // namespace platform::usb
