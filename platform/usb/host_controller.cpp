/*
 * Brings virtual USB units onto a simulated bus and takes them off again, and keeps the frame
 * clock that transfers are scheduled by. Plugging builds a Port, creates its device object under
 * the bus driver and then tells the listener; unplugging marks the port disconnected, fails what
 * is pending and leaves the device object to reap(). The mutex guards the port list and the
 * listener, while each port's own lock guards its queues. Ports stay in the list after unplug, so
 * numbers are not reused and references from port() hold until the controller is destroyed.
 */
#include "platform/usb/host_controller.h"

#include <string>
#include <thread>

#include "platform/km/irql.h"
#include "platform/km/io_manager.h"
#include "platform/km/ke.h"
#include "platform/km/verifier.h"
#include "platform/machine.h"
#include "platform/usb/host_port.h"

namespace platform::usb {

using namespace hcd;

namespace {

// Always four digits, highest nibble first, so leading zeros are kept: 0x04D8 gives "04D8".
std::u16string hex4(USHORT v) {
    static const char16_t digits[] = u"0123456789ABCDEF";
    std::u16string s;
    for (int shift = 12; shift >= 0; shift -= 4) s += digits[(v >> shift) & 0xF];
    return s;
}

// Digits come out lowest first, so each is inserted at the front: 120 builds "0", "20", "120".
// Testing after the first digit makes 0 give "0" and not an empty string.
std::u16string decimal(ULONG v) {
    std::u16string s;
    do {
        s.insert(s.begin(), static_cast<char16_t>(u'0' + v % 10));
        v /= 10;
    } while (v != 0);
    return s;
}

}  // namespace

// ---- Host controller ----------------------------------------------------------------------

HostController::HostController(Machine& machine) : machine_(machine) {}

HostController::~HostController() { shutdown(); }

void HostController::start() {
    requireIrqlAtMost(PASSIVE_LEVEL, "HostController::start");
    if (driver_ != nullptr) return;
    const NTSTATUS status = machine_.io().loadDriver(u"usbhub", busDriverEntry, &driver_);
    if (!NT_SUCCESS(status)) {
        bugCheck("USB_HOST_CONTROLLER_START", "loading the bus driver failed with 0x%08X", static_cast<unsigned>(status));
    }
}

// The flag is set first, so the destructor's call returns at once after an explicit shutdown.
// Without a driver there are no ports to tear down, since plug() loads it before adding one.
void HostController::shutdown() {
    if (shutDown_) return;
    shutDown_ = true;
    if (driver_ == nullptr) return;
    requireIrqlAtMost(PASSIVE_LEVEL, "HostController::shutdown");
    size_t count;
    {
        // The lock covers just the count: the loops below call port(), which takes this
        // non-recursive mutex itself.
        std::lock_guard guard(mutex_);
        count = ports_.size();
    }
    for (ULONG n = 1; n <= count; ++n) {
        if (connected(n)) unplug(n);
    }
    for (ULONG n = 1; n <= count; ++n) {
        Port& p = port(n);
        p.stopping.store(true);
        std::vector<std::pair<Clock::EventId, ULONG64>> events;
        {
            std::lock_guard guard(p.lock);
            events.swap(p.events);
        }
        for (const auto& [id, frame] : events) {
            // An event is uncounted here only if the cancel succeeded; one that could not be
            // cancelled stays in the count the loop below waits on.
            if (machine_.clock().cancel(id)) p.armedEvents.fetch_sub(1);
        }
        // An event that is firing now ends without touching the queues.
        while (p.armedEvents.load() != 0) std::this_thread::yield();
        // A DPC still queued has nothing left to do; one running now may be
        // draining the list, and the flush below waits for it.
        KeRemoveQueueDpc(&p.dpc);
        KeRemoveQueueDpc(&p.completionDpc);
        for (unsigned i = 0; i < p.scatterCount; ++i) KeRemoveQueueDpc(&p.scatterDpcs[i]);
        // An attached driver kept reap() from deleting this PDO, and the bus driver cannot be
        // unloaded under it.
        if (!p.pdoDeleted && p.pdo->AttachedDevice != nullptr) {
            bugCheck("USB_PDO_STILL_ATTACHED", "the PDO %p of port %u still has device %p attached at shutdown",
                     static_cast<void*>(p.pdo), static_cast<unsigned>(n), static_cast<void*>(p.pdo->AttachedDevice));
        }
    }
    KeFlushQueuedDpcs();
    // Transfers finished on the wire whose DPC was taken off the queue above.
    for (ULONG n = 1; n <= count; ++n) {
        // Raised to the level the completion DPC would run at; the scope ends with each pass, so
        // reap() below is back at PASSIVE_LEVEL.
        ScopedIrql dispatch(DISPATCH_LEVEL);
        port(n).runCompletions();
    }
    reap();
    machine_.io().unloadDriver(driver_);
    driver_ = nullptr;
}

ULONG HostController::plug(UnitDescription unit) {
    requireIrqlAtMost(PASSIVE_LEVEL, "HostController::plug");
    if (driver_ == nullptr) start();
    reap();
    auto port = std::make_unique<Port>();
    port->hc = this;
    port->unit = std::make_unique<VirtualUnit>(std::move(unit));
    KeInitializeDpc(&port->dpc, deferredDpc, port.get());
    KeInitializeDpc(&port->completionDpc, completionDpc, port.get());
    if (machine_.options().scatteredUsbCompletions) {
        // Clamped to 1 through 8: 0 processors give one DPC, 16 give eight. DPC i is bound to
        // processor i.
        port->scatterCount = std::min<unsigned>(std::max(machine_.options().processors, 1u), Port::kMostScatterDpcs);
        for (unsigned i = 0; i < port->scatterCount; ++i) {
            KeInitializeDpc(&port->scatterDpcs[i], completionDpc, port.get());
            KeSetTargetProcessorDpc(&port->scatterDpcs[i], static_cast<CCHAR>(i));
        }
    }
    ULONG number;
    {
        std::lock_guard guard(mutex_);
        // Port n sits at index n - 1, the mapping port() relies on.
        number = static_cast<ULONG>(ports_.size() + 1);
    }
    port->number = number;

    std::u16string name = u"\\Device\\USBPDO-" + decimal(number);
    // Lengths are in bytes without a terminator: "\Device\USBPDO-1" has 16 characters, so 32. The
    // string points into name, which must outlive the create call.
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
    // Windows clears this flag itself only for devices created in DriverEntry; while it is set, no
    // driver can attach.
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    port->pdo = pdo;

    const VirtualUnit& u = *port->unit;
    std::u16string instance = decimal(number);
    const Bytes& device = u.description().device;
    // Byte 16 of a device descriptor is the serial number's string index, 0 meaning none. Without
    // a usable string the port number serves as the instance.
    if (device.size() >= 17 && device[16] != 0) {
        auto serial = u.description().strings.find(device[16]);
        if (serial != u.description().strings.end() && !serial->second.empty()) instance = serial->second;
    }
    setDeviceInstancePath(pdo, u"USB\\VID_" + hex4(u.vendorId()) + u"&PID_" + hex4(u.productId()) + u"\\" + instance);

    DeviceListener listener;
    {
        std::lock_guard guard(mutex_);
        ports_.push_back(std::move(port));
        // Copied under the mutex but called after it is released, so a listener may call back into
        // the controller, for example pdo() or unit().
        listener = listener_;
    }
    if (listener) listener(pdo, true);
    return number;
}

void HostController::unplug(ULONG number) {
    Port& p = port(number);
    // The exchange lets one caller through; a repeated unplug finds false and returns.
    if (!p.connected.exchange(false)) return;
    LIST_ENTRY gone;
    InitializeListHead(&gone);
    {
        // Requests are only gathered under the lock and completed after it, because a completion
        // may re-enter code that takes the same lock.
        std::lock_guard guard(p.lock);
        for (Pipe* pipe : p.pipes) p.drainLocked(&pipe->queue, &gone, &p.queuedTransfers);
        p.drainLocked(&p.held, &gone, &p.heldCount);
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
    // reap() demands PASSIVE_LEVEL. After an unplug at a higher level the PDO waits for a later
    // plug(), reap() or shutdown().
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) reap();
}

void HostController::reap() {
    requireIrqlAtMost(PASSIVE_LEVEL, "HostController::reap");
    std::vector<Port*> ports;
    {
        std::lock_guard guard(mutex_);
        for (auto& p : ports_) ports.push_back(p.get());
    }
    for (Port* p : ports) {
        // Skips ports still plugged, already reaped or with a driver still attached; pdoDeleted
        // keeps a later pass from deleting the same PDO twice.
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
    return *ports_[number - 1];
}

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

ULONG64 HostController::toAbsoluteFrame(ULONG frame) const {
    const ULONG64 now = absoluteFrame();
    // The signed 32-bit difference picks the absolute frame nearest to now, across a wrap too.
    // With base 0 and now 0x100000005, the bus frame is 5; frame 0xFFFFFFFE differs by -7 and maps
    // to 0xFFFFFFFE.
    return now + static_cast<ULONG64>(static_cast<LONG64>(static_cast<LONG>(frame - toBusFrame(now))));
}

ULONG HostController::currentFrame() const { return toBusFrame(absoluteFrame()); }

size_t HostController::pendingRequests(ULONG number) const {
    Port& p = port(number);
    std::lock_guard guard(p.lock);
    // Includes transfers already done on the wire that still await their completion DPC.
    return p.queuedTransfers + p.heldCount + p.deferredCount + p.completedCount;
}

LONG HostController::busInterfaceReferences(ULONG number) const { return port(number).busReferences.load(); }

ULONG HostController::cycleCount(ULONG number) const {
    Port& p = port(number);
    std::lock_guard guard(p.lock);
    return p.cycles;
}

void HostController::holdCompletions(ULONG number, bool hold) {
    Port& p = port(number);
    p.completionsHeld.store(hold);
    bool queue = false;
    if (!hold) {
        std::lock_guard guard(p.lock);
        // Transfers may have gathered while held, so the release queues the DPC itself, once the
        // port lock is dropped.
        queue = !IsListEmpty(&p.completed);
    }
    if (queue) p.queueCompletions();
}

void HostController::setDeviceListener(DeviceListener listener) {
    // An empty listener turns notices off. A plug or unplug already under way may still call the
    // previous one from its copy.
    std::lock_guard guard(mutex_);
    listener_ = std::move(listener);
}

}  // namespace platform::usb
