// The machine's Plug and Play manager: the services installed in the registry,
// the device nodes of the units plugged in, and the driver images they load.
//
// Installing a service writes \Registry\Machine\SYSTEM\CurrentControlSet\Services\<service>
// (Type, Start, ErrorControl, ImagePath) and binds each of its hardware ids to it
// under \Registry\Machine\SYSTEM\DriverDatabase\DeviceIds\<hardware id> (value
// "Service"). A unit's hardware ids are its "HardwareID" property, else the device
// part of its instance path ("USB\VID_vvvv&PID_pppp").
//
// A unit that arrives (HostController::plug) gets a device node. When one of its
// hardware ids is bound, the node names the service (its "Service" property), the
// service's image is loaded once for all its nodes (DriverEntry with the
// service's registry path), AddDevice runs and IRP_MN_START_DEVICE goes down the
// stack; a failed start is followed by IRP_MN_REMOVE_DEVICE. A unit that goes
// (unplug) gets IRP_MN_SURPRISE_REMOVAL at once and IRP_MN_REMOVE_DEVICE once
// no file is open on its stack any more. The removal of a service's last node
// unloads its image (DriverUnload, then the image is let go).
//
// Images: ImagePath names a module file that is opened with dlopen and whose
// exported DriverEntry is called. A process that links the driver's code itself
// registers its entry under an image path (registerImage); a service whose
// ImagePath is such a path runs that entry in place of loading the file, so the
// process holds one copy of the driver's globals.
//
// Every operation runs at PASSIVE_LEVEL; the manager handles one at a time.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/km/io.h"

namespace platform {

class Machine;

using DriverEntryRoutine = NTSTATUS (*)(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

struct ServiceInstall {
    std::u16string service;                   // key name under Services, e.g. u"vkm90audio"
    std::u16string imagePath;                 // the module file (or a registered image path)
    std::u16string displayName;               // "DisplayName", when not empty
    std::vector<std::u16string> hardwareIds;  // bound to the service
    std::u16string deviceDescription;         // the bound devices' "DeviceDesc", when not empty
};

enum class DeviceNodeState {
    Unknown,        // no node for the device
    NoDriver,       // no service bound, or the driver would not load or add
    Added,          // AddDevice done, not started (or the start failed)
    Started,
    SurpriseRemoved,  // waiting for the stack's files to close before the removal
    Removed,
};

class PnpManager {
public:
    explicit PnpManager(Machine& machine);
    ~PnpManager();
    PnpManager(const PnpManager&) = delete;
    PnpManager& operator=(const PnpManager&) = delete;

    // Listens to the host controller's arrivals and removals. At boot.
    void start();
    // Stops listening; removes the nodes that remain. Before the I/O manager's shutdown.
    void shutdown();

    static std::u16string serviceKeyPath(std::u16string_view service);
    static std::u16string hardwareIdKeyPath(std::u16string_view hardwareId);
    NTSTATUS installService(const ServiceInstall& install);

    // An image this process carries: a service whose ImagePath equals `imagePath`
    // runs `entry` instead of loading the file.
    void registerImage(std::u16string imagePath, DriverEntryRoutine entry);
    void unregisterImage(const std::u16string& imagePath);

    // Whether a device that arrives is started at once (default); otherwise
    // startDevice starts it, or a removal finds it never started.
    void setStartOnArrival(bool start);

    // Requests on a device node, sent to the top of its stack; each returns the
    // stack's status (STATUS_NO_SUCH_DEVICE without a node with a driver).
    NTSTATUS startDevice(PDEVICE_OBJECT pdo);
    // A failed query-remove is followed by the cancel, as Windows sends it.
    NTSTATUS queryRemoveDevice(PDEVICE_OBJECT pdo);
    NTSTATUS cancelRemoveDevice(PDEVICE_OBJECT pdo);
    // Surprise removal; the removal follows once no file is open on the stack.
    NTSTATUS surpriseRemoveDevice(PDEVICE_OBJECT pdo);
    // A removal the system decided (after an accepted query-remove, or of a
    // device that never started): sent now, whatever files are open.
    NTSTATUS removeDevice(PDEVICE_OBJECT pdo);
    NTSTATUS setDevicePower(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state);
    NTSTATUS queryDevicePower(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state);
    NTSTATUS queryCapabilities(PDEVICE_OBJECT pdo, DEVICE_CAPABILITIES* capabilities);

    DeviceNodeState state(PDEVICE_OBJECT pdo) const;
    // The top of the node's stack while the driver is added (not referenced), else null.
    PDEVICE_OBJECT functionalDevice(PDEVICE_OBJECT pdo) const;
    // The service's driver object while its image is loaded, else null.
    PDRIVER_OBJECT loadedDriver(std::u16string_view service) const;
    // How often the service's image was loaded since boot.
    unsigned loadCount(std::u16string_view service) const;

    // The I/O manager's notice that a file was closed for good: a removal
    // waiting for its stack's files goes ahead once none is left.
    void fileClosed();

private:
    struct Node;
    struct Service;
    void arrived(PDEVICE_OBJECT pdo);
    void departed(PDEVICE_OBJECT pdo);
    Node* nodeLocked(PDEVICE_OBJECT pdo) const;
    NTSTATUS loadLocked(Service& service);
    void unloadLocked(Service& service);
    NTSTATUS sendLocked(Node& node, UCHAR major, UCHAR minor, PVOID setup);
    // A device power IRP (set or query) to the top of the node's stack.
    NTSTATUS sendDevicePower(PDEVICE_OBJECT pdo, UCHAR minor, DEVICE_POWER_STATE state);
    NTSTATUS removeLocked(Node& node);
    void removeClosedLocked();

    Machine& machine_;
    mutable std::recursive_mutex mutex_;
    std::map<PDEVICE_OBJECT, std::unique_ptr<Node>> nodes_;
    std::map<std::u16string, std::unique_ptr<Service>> services_;  // by upcased name
    std::map<std::u16string, DriverEntryRoutine> images_;
    bool startOnArrival_ = true;
    bool listening_ = false;
    std::atomic<size_t> waitingForClose_{0};  // nodes surprise-removed, not yet removed
};

}  // namespace platform
