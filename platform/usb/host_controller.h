// The machine's USB host controller and hub: one port per plugged virtual unit,
// each with the physical device object ("USBPDO-n") a function driver attaches
// to. The PDO serves what the USB driver stack serves:
//   IRP_MJ_INTERNAL_DEVICE_CONTROL
//     IOCTL_INTERNAL_USB_SUBMIT_URB   descriptors, SELECT_CONFIGURATION and
//         SELECT_INTERFACE (interface and pipe information, handles), class and
//         vendor requests, pipe reset (CLEAR_FEATURE(ENDPOINT_HALT) on the wire for
//         bulk and interrupt pipes only; refused with USBD_STATUS_ERROR_BUSY while
//         the pipe has transfers queued), ABORT_PIPE, frame number, isochronous and
//         bulk/interrupt transfers
//     IOCTL_INTERNAL_USB_RESET_PORT   a bus reset of the unit; the configuration,
//         the alternates and every handle stay, selected on the unit again, and
//         transfers in flight are cancelled
//     IOCTL_INTERNAL_USB_CYCLE_PORT   re-enumeration: the unit is reset and
//         unconfigured and every handle ends (the PDO itself stays: removing and
//         rebuilding the device node is Plug and Play's part)
//     IOCTL_INTERNAL_USB_GET_PORT_STATUS
//   IRP_MJ_PNP  IRP_MN_QUERY_INTERFACE for USB_BUS_INTERFACE_USBDI_GUID (versions 0
//     and 1), capabilities, target relations; other minors keep the preset status.
//
// Synchronous requests (everything but transfers) complete inside IofCallDriver,
// or, while the unit's pendSynchronousRequests option is on, return STATUS_PENDING
// and complete from a DPC. Transfers go to a queue per pipe, scheduled by bus
// frame: a transfer occupies its frames from its start frame on (ASAP continues
// the pipe's stream at the frame it tracks, even one already passed; tracking
// starts afresh at the next frame on a new or reset pipe and after 1024 idle
// frames. An explicit start frame must lie less than USBD_ISO_START_FRAME_RANGE
// frames ahead of or behind the current one and clear of queued transfers, else
// USBD_STATUS_BAD_START_FRAME). Packets of frames already
// begun or passed at submission are late: USBD_STATUS_ISO_NOT_ACCESSED_LATE, never
// sent. Each frame's
// event runs the frame's microframes in order: an OUT packet's bytes are read from
// the buffer then and handed to the unit, an IN packet gets what the unit produces
// then (iso_engine.h). A transfer completes, from the port's DPC at DISPATCH_LEVEL,
// once its last frame has passed, with ErrorCount and each packet's Status (and an
// IN packet's Length) filled, and TransferBufferLength set to the bytes moved (those
// of the packets that succeeded; 0 for a transfer that never ran). Bulk and interrupt IN transfers stay pending (the
// unit has nothing to say) until aborted. A malformed URB gets a USBD error status and an error NTSTATUS;
// so does an OUT packet longer than the pipe's MaximumPacketSize (wMaxPacketSize
// times the high-bandwidth multiplier): the transfer fails at submission with
// USBD_STATUS_INVALID_PARAMETER in the URB and every packet, and nothing goes out.
// Transfers complete one at a time in the order the schedule finished them, or,
// with the machine's scatteredUsbCompletions option, from one DPC per processor
// at once and newest first when two or more are due together.
// After unplug every pending request completes with STATUS_DEVICE_NOT_CONNECTED
// and USBD_STATUS_DEVICE_GONE, and so does every new one.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/km/io.h"
#include "platform/usb/usbdi.h"
#include "platform/usb/virtual_unit.h"

namespace platform {
class Machine;
}

namespace platform::usb {

struct Port;

class HostController {
public:
    explicit HostController(Machine& machine);
    // Runs shutdown() if it has not run.
    ~HostController();
    HostController(const HostController&) = delete;
    HostController& operator=(const HostController&) = delete;

    // Loads the bus driver (\Driver\usbhub). PASSIVE_LEVEL; once.
    void start();
    // Unplugs every unit, deletes the PDOs and unloads the bus driver. Must run
    // before the I/O manager shuts down. PASSIVE_LEVEL; idempotent.
    void shutdown();

    // Plugs a unit into a new port and creates its PDO (device instance path
    // USB\VID_vvvv&PID_pppp\<serial or port>). Returns the port number, from 1.
    ULONG plug(UnitDescription unit);
    // Pending requests complete at once with STATUS_DEVICE_NOT_CONNECTED; the PDO
    // is deleted now when no driver is attached to it, else once the attached
    // driver has detached (see reap).
    void unplug(ULONG port);
    // Deletes the PDOs of unplugged units whose drivers have detached.
    void reap();

    PDEVICE_OBJECT pdo(ULONG port) const;
    VirtualUnit& unit(ULONG port) const;
    bool connected(ULONG port) const;
    size_t portCount() const;

    // The bus frame number QueryBusTime reports: 1 ms frames of the machine
    // clock, plus a base a test may set to reach the 32-bit wrap.
    ULONG currentFrame() const;
    void setFrameBase(ULONG base) { frameBase_.store(base); }

    // Packets an isochronous URB may carry: 64, what the driver's URB pool holds
    // (the bus itself would take up to 1024); more fail with USBD_STATUS_INVALID_PARAMETER.
    ULONG maxIsoPackets() const { return maxIsoPackets_.load(); }
    void setMaxIsoPackets(ULONG packets) { maxIsoPackets_.store(packets); }

    // Requests of the port not yet completed: queued transfers, unanswered
    // control requests and synchronous requests waiting for their DPC.
    size_t pendingRequests(ULONG port) const;
    // Bus interfaces handed out (QUERY_INTERFACE) minus those dereferenced.
    LONG busInterfaceReferences(ULONG port) const;
    ULONG cycleCount(ULONG port) const;
    // Holds the port's completion DPC back while the schedule runs on, as a
    // latency spike of the machine delays it: transfers finished meanwhile
    // complete together once released. Tests and tools only.
    void holdCompletions(ULONG port, bool hold);

    // Plug and Play: told of every arrival (true) and removal (false) of a PDO.
    using DeviceListener = std::function<void(PDEVICE_OBJECT pdo, bool arrived)>;
    void setDeviceListener(DeviceListener listener);

    Machine& machine() { return machine_; }
    ULONG64 absoluteFrame() const;
    ULONG64 toAbsoluteFrame(ULONG frame) const;
    ULONG toBusFrame(ULONG64 absolute) const { return static_cast<ULONG>(absolute + frameBase_.load()); }

private:
    Port& port(ULONG number) const;

    Machine& machine_;
    PDRIVER_OBJECT driver_ = nullptr;
    bool shutDown_ = false;
    mutable std::mutex mutex_;  // guards ports_ and listener_
    std::vector<std::unique_ptr<Port>> ports_;
    DeviceListener listener_;
    std::atomic<ULONG> frameBase_{0};
    std::atomic<ULONG> maxIsoPackets_{64};
};

}  // namespace platform::usb
