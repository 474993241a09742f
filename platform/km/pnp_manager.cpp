/*
 * Turns device arrivals into loaded, started driver stacks and takes them down again. arrived()
 * matches a device to a service through the registry, loads the driver with loadLocked(), calls
 * AddDevice and usually goes on to startDevice(). The removal routes end in removeLocked(), which
 * also unloads a driver that has lost its last node. Requests to a stack go through sendLocked(),
 * which waits for the answer. Nodes, services and images are guarded by mutex_, recursive because
 * these methods call one another while holding it; methods ending in Locked expect it held.
 */
#include "platform/km/pnp_manager.h"

#include <dlfcn.h>

#include <algorithm>
#include <functional>

#include "platform/km/io_internal.h"
#include "platform/km/io_manager.h"
#include "platform/km/irql.h"
#include "platform/km/pnp_interfaces.h"
#include "platform/km/registry.h"
#include "platform/km/verifier.h"
#include "platform/machine.h"
#include "platform/usb/host_controller.h"

namespace platform {

namespace {

// Both prefixes end in a backslash, so a name is appended to them directly.
constexpr char16_t kServices[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\";
constexpr char16_t kDeviceIds[] = u"\\Registry\\Machine\\SYSTEM\\DriverDatabase\\DeviceIds\\";
constexpr DWORD kServiceKernelDriver = 1;
constexpr DWORD kStartDemand = 3;
constexpr DWORD kErrorNormal = 1;

// Makes the keys for services_ and images_, so lookups ignore case. Only a to z change; other
// letters, accented ones included, must match exactly.
std::u16string upcase(std::u16string_view text) {
    std::u16string s(text);
    for (char16_t& c : s) {
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    }
    return s;
}

// Converts a registry path to the byte string dlopen takes. U+00E9, for instance, becomes C3 A9.
std::string utf8(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
        // written below as F0 9F 98 80. The length test keeps a high surrogate at the very end
        // from reading past the text.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Splits REG_MULTI_SZ data, read as little-endian 16-bit units. The bytes 41 00 00 00 42 00 00 00
// 00 00 give "A" and "B"; the empty string ends the list. An odd last byte is ignored, and a last
// string without its terminator is still kept.
std::vector<std::u16string> multiString(const RegistryValue& value) {
    std::vector<std::u16string> strings;
    std::u16string current;
    for (size_t i = 0; i + 1 < value.data.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(value.data[i] | (value.data[i + 1] << 8));
        if (c == 0) {
            if (current.empty()) break;
            strings.push_back(std::move(current));
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) strings.push_back(std::move(current));
    return strings;
}

// Stops the I/O manager's completion processing here, so the IRP still belongs to sendLocked(),
// which reads its status and frees it.
NTSTATUS signalCompletion(PDEVICE_OBJECT, PIRP, PVOID event) {
    KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

// Records stay in services_ after the driver is unloaded, so the pointer held by a Node remains
// good and the load count carries on across reloads.
struct PnpManager::Service {
    std::u16string name;
    PDRIVER_OBJECT driver = nullptr;
    void* image = nullptr;  // dlopen handle; null for a registered image
    unsigned nodes = 0;     // nodes added to the driver and not yet removed
    unsigned loads = 0;
};

// Starts as NoDriver, which is what each early return in arrived() leaves behind. A null service
// means there is no driver to send requests to.
struct PnpManager::Node {
    PDEVICE_OBJECT pdo = nullptr;
    Service* service = nullptr;  // while the driver is added
    DeviceNodeState state = DeviceNodeState::NoDriver;
};

PnpManager::PnpManager(Machine& machine) : machine_(machine) {}

// Defined here because the maps' unique_ptrs need the complete Node and Service types to destroy
// them. It sends no removals; shutdown() has to do that first.
PnpManager::~PnpManager() = default;

void PnpManager::start() {
    {
        // The flag is set before the listener is installed, otherwise arrived() would drop a
        // device reported straight away. The lock is let go before calling into the host
        // controller.
        std::lock_guard guard(mutex_);
        listening_ = true;
    }
    machine_.usb().setDeviceListener([this](PDEVICE_OBJECT pdo, bool arrivedNow) {
        if (arrivedNow) {
            arrived(pdo);
        } else {
            departed(pdo);
        }
    });
}

void PnpManager::shutdown() {
    std::lock_guard guard(mutex_);
    // Makes a second call, or one without start(), do nothing.
    if (!listening_) return;
    listening_ = false;
    machine_.usb().setDeviceListener(nullptr);
    // Nodes go before drivers, because a driver's code is needed to handle its remove request.
    // removeLocked() leaves the entry in nodes_, so the loop is not disturbed. The second loop
    // unloads a driver that still remains.
    for (auto& [pdo, node] : nodes_) {
        if (node->service != nullptr) removeLocked(*node);
    }
    for (auto& [name, service] : services_) {
        if (service->driver != nullptr) unloadLocked(*service);
    }
}

std::u16string PnpManager::serviceKeyPath(std::u16string_view service) { return kServices + std::u16string(service); }

// A hardware id such as "USB\VID_1234&PID_5678" contains a backslash, so it names nested keys;
// installService() therefore creates the whole path.
std::u16string PnpManager::hardwareIdKeyPath(std::u16string_view hardwareId) {
    return kDeviceIds + std::u16string(hardwareId);
}

// Each step runs only if those before it succeeded, and the first failure is returned. Keys and
// values already written are left in place. Bindings are read when a device arrives, so installing
// a service does not bring up a device that is already there.
NTSTATUS PnpManager::installService(const ServiceInstall& install) {
    requireIrqlAtMost(PASSIVE_LEVEL, "PnpManager::installService");
    if (install.service.empty() || install.imagePath.empty()) return STATUS_INVALID_PARAMETER;
    Registry& registry = machine_.registry();
    const std::u16string key = serviceKeyPath(install.service);
    NTSTATUS status = registry.createKeyPath(key);
    if (NT_SUCCESS(status)) status = registry.setDword(key, u"Type", kServiceKernelDriver);
    if (NT_SUCCESS(status)) status = registry.setDword(key, u"Start", kStartDemand);
    if (NT_SUCCESS(status)) status = registry.setDword(key, u"ErrorControl", kErrorNormal);
    if (NT_SUCCESS(status)) status = registry.setString(key, u"ImagePath", install.imagePath, true, REG_EXPAND_SZ);
    if (NT_SUCCESS(status) && !install.displayName.empty())
        status = registry.setString(key, u"DisplayName", install.displayName);
    for (const std::u16string& id : install.hardwareIds) {
        if (!NT_SUCCESS(status)) break;
        const std::u16string binding = hardwareIdKeyPath(id);
        status = registry.createKeyPath(binding);
        if (NT_SUCCESS(status)) status = registry.setString(binding, u"Service", install.service);
        if (NT_SUCCESS(status) && !install.deviceDescription.empty())
            status = registry.setString(binding, u"DeviceDesc", install.deviceDescription);
    }
    return status;
}

// Registering the same path again, in any ASCII case, replaces the entry. The table is consulted
// only in loadLocked(), so changing it does not affect a driver already loaded.
void PnpManager::registerImage(std::u16string imagePath, DriverEntryRoutine entry) {
    std::lock_guard guard(mutex_);
    images_[upcase(imagePath)] = entry;
}

void PnpManager::unregisterImage(const std::u16string& imagePath) {
    std::lock_guard guard(mutex_);
    images_.erase(upcase(imagePath));
}

void PnpManager::setStartOnArrival(bool start) {
    std::lock_guard guard(mutex_);
    startOnArrival_ = start;
}

// Needs mutex_ held. The pointer lasts until arrived() replaces the record for the same device
// object.
PnpManager::Node* PnpManager::nodeLocked(PDEVICE_OBJECT pdo) const {
    auto it = nodes_.find(pdo);
    return it != nodes_.end() ? it->second.get() : nullptr;
}

void PnpManager::arrived(PDEVICE_OBJECT pdo) {
    requireIrqlAtMost(PASSIVE_LEVEL, "Plug and Play arrival");
    std::lock_guard guard(mutex_);
    if (!listening_) return;
    auto& slot = nodes_[pdo];
    // Nodes are not erased on removal, so a new device object at an earlier address finds an old
    // record here; a fresh Node replaces it.
    slot = std::make_unique<Node>();
    Node& node = *slot;
    node.pdo = pdo;

    // The hardware ids, most specific first, and the first one bound to a service.
    Registry& registry = machine_.registry();
    const std::u16string instance = deviceInstancePath(pdo);
    if (instance.empty()) return;
    std::vector<std::u16string> ids;
    if (auto value = registry.queryValue(deviceInstanceKeyPath(instance), u"HardwareID")) ids = multiString(*value);
    // Without a HardwareID property the last part of the instance path is cut off:
    // "USB\VID_1234&PID_5678\0001" gives "USB\VID_1234&PID_5678".
    if (ids.empty()) ids.push_back(instance.substr(0, instance.rfind(u'\\')));
    std::u16string serviceName, description;
    for (const std::u16string& id : ids) {
        if (auto bound = registry.queryString(hardwareIdKeyPath(id), u"Service")) {
            serviceName = *bound;
            description = registry.queryString(hardwareIdKeyPath(id), u"DeviceDesc").value_or(u"");
            break;
        }
    }
    // A binding alone is not enough: the service's own key must exist too. Otherwise the node
    // stays in NoDriver.
    if (serviceName.empty() || !registry.keyExists(serviceKeyPath(serviceName))) return;
    // Only the fields set here can be written, since empty ones are skipped; the hardware ids and
    // other properties of the device keep their values.
    DeviceProperties properties;
    properties.service = serviceName;
    properties.description = description;
    setDeviceProperties(instance, properties);

    auto& record = services_[upcase(serviceName)];
    if (record == nullptr) {
        record = std::make_unique<Service>();
        record->name = serviceName;
    }
    Service& service = *record;
    // A driver already loaded for another node is reused, so DriverEntry runs once for them all.
    if (service.driver == nullptr && !NT_SUCCESS(loadLocked(service))) return;
    PDRIVER_ADD_DEVICE addDevice = service.driver->DriverExtension->AddDevice;
    const NTSTATUS added = addDevice != nullptr ? addDevice(service.driver, pdo) : STATUS_NOT_SUPPORTED;
    // AddDevice must also have attached a device above the PDO; success without one counts as not
    // added. The driver is then unloaded only if no other node is using it.
    if (!NT_SUCCESS(added) || pdo->AttachedDevice == nullptr) {
        if (service.nodes == 0) unloadLocked(service);
        return;
    }
    node.service = &service;
    node.state = DeviceNodeState::Added;
    ++service.nodes;
    // Takes mutex_ a second time, which the recursive mutex allows. The node must already be Added
    // with its service set, or startDevice() refuses it.
    if (startOnArrival_) startDevice(pdo);
}

void PnpManager::departed(PDEVICE_OBJECT pdo) {
    requireIrqlAtMost(PASSIVE_LEVEL, "Plug and Play removal");
    std::lock_guard guard(mutex_);
    Node* node = nodeLocked(pdo);
    if (node == nullptr || node->service == nullptr) return;
    // A started device may have open files, so it takes the surprise route and may wait for them.
    // One that was only added is removed at once, and one already waiting is left to
    // removeClosedLocked().
    if (node->state == DeviceNodeState::Started) {
        surpriseRemoveDevice(pdo);
    } else if (node->state != DeviceNodeState::SurpriseRemoved) {
        removeLocked(*node);
    }
}

NTSTATUS PnpManager::loadLocked(Service& service) {
    Registry& registry = machine_.registry();
    const std::optional<std::u16string> imagePath = registry.queryString(serviceKeyPath(service.name), u"ImagePath");
    if (!imagePath || imagePath->empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
    DriverEntryRoutine entry = nullptr;
    void* image = nullptr;
    // A registered entry wins over a file of the same path. image then stays null, which tells
    // unloadLocked() there is nothing to close.
    if (auto it = images_.find(upcase(*imagePath)); it != images_.end()) {
        entry = it->second;
    } else {
        // RTLD_NOW makes an unresolved function fail the load here instead of at its first call
        // inside the driver. RTLD_LOCAL keeps one driver's symbols from satisfying those of
        // modules loaded later.
        image = dlopen(utf8(*imagePath).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (image == nullptr) return STATUS_DRIVER_UNABLE_TO_LOAD;
        entry = reinterpret_cast<DriverEntryRoutine>(dlsym(image, "DriverEntry"));
        if (entry == nullptr) {
            dlclose(image);
            return STATUS_DRIVER_ENTRYPOINT_NOT_FOUND;
        }
    }
    PDRIVER_OBJECT driver = nullptr;
    const NTSTATUS status = machine_.io().loadDriver(service.name, entry, &driver);
    if (!NT_SUCCESS(status)) {
        if (image != nullptr) dlclose(image);
        return status;
    }
    service.driver = driver;
    service.image = image;
    // Counts successful loads only; the failures above return before it.
    ++service.loads;
    return STATUS_SUCCESS;
}

void PnpManager::unloadLocked(Service& service) {
    if (service.driver == nullptr) return;
    // The image is closed after unloadDriver() because the driver's unload routine lives in it.
    // Both fields are cleared as they are taken, so a repeated call does nothing.
    machine_.io().unloadDriver(std::exchange(service.driver, nullptr));
    if (void* image = std::exchange(service.image, nullptr)) dlclose(image);
}

// Sends one request and blocks until the stack has completed it. mutex_ stays held during the
// wait, so a thread that completes the request must not need the manager to do so. setup, when not
// null, must point to a std::function<void(PIO_STACK_LOCATION)>; the cast cannot check this, so a
// bare lambda's address would compile and misbehave.
NTSTATUS PnpManager::sendLocked(Node& node, UCHAR major, UCHAR minor, PVOID setup) {
    requireIrqlAtMost(PASSIVE_LEVEL, "Plug and Play request");
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(node.pdo);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp == nullptr) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Drivers leave the status alone on PnP requests they do not handle, so an unhandled one comes
    // back as not supported instead of as a success.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = major;
    stack->MinorFunction = minor;
    if (setup != nullptr) (*static_cast<std::function<void(PIO_STACK_LOCATION)>*>(setup))(stack);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, signalCompletion, &event, TRUE, TRUE, TRUE);
    if (IoCallDriver(top, irp) == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    // Read from the IRP because IoCallDriver may have returned just STATUS_PENDING. It must be
    // read before the IRP is freed.
    const NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    return status;
}

// Sends the remove request whatever files are open. The node ends as Removed even if the stack
// reports a failure; that status is only passed back.
NTSTATUS PnpManager::removeLocked(Node& node) {
    if (node.service == nullptr) return STATUS_NO_SUCH_DEVICE;
    // Must precede the change of state below, which would hide that this node was counted as
    // waiting.
    if (node.state == DeviceNodeState::SurpriseRemoved) --waitingForClose_;
    machine_.io().beginStackRemoval(node.pdo, true);
    const NTSTATUS status = sendLocked(node, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, nullptr);
    Service& service = *std::exchange(node.service, nullptr);
    node.state = DeviceNodeState::Removed;
    // Checked before the driver can be unloaded: a device left attached would point into code that
    // is gone.
    if (node.pdo->AttachedDevice != nullptr) {
        bugCheck("PNP_DETACH_FAILED", "device %p still attached above PDO %p after IRP_MN_REMOVE_DEVICE",
                 static_cast<void*>(node.pdo->AttachedDevice), static_cast<void*>(node.pdo));
    }
    if (--service.nodes == 0) unloadLocked(service);
    machine_.usb().reap();
    return status;
}

// Tries each waiting node. Those whose stack is not yet ready for removal keep their state and are
// tried again on the next call.
void PnpManager::removeClosedLocked() {
    for (auto& [pdo, node] : nodes_) {
        if (node->state == DeviceNodeState::SurpriseRemoved && machine_.io().beginStackRemoval(pdo)) removeLocked(*node);
    }
}

// Works only from Added, so a second start returns STATUS_INVALID_DEVICE_STATE. A failed start
// leaves the node Removed and may unload the driver; the caller gets the start's status, not the
// removal's.
NTSTATUS PnpManager::startDevice(PDEVICE_OBJECT pdo) {
    std::lock_guard guard(mutex_);
    Node* node = nodeLocked(pdo);
    if (node == nullptr || node->service == nullptr) return STATUS_NO_SUCH_DEVICE;
    if (node->state != DeviceNodeState::Added) return STATUS_INVALID_DEVICE_STATE;
    const NTSTATUS status = sendLocked(*node, IRP_MJ_PNP, IRP_MN_START_DEVICE, nullptr);
    if (NT_SUCCESS(status)) {
        node->state = DeviceNodeState::Started;
    } else {
        removeLocked(*node);
    }
    return status;
}

// Leaves the node's state unchanged either way. The result is that of the query; the cancel's
// status is dropped.
NTSTATUS PnpManager::queryRemoveDevice(PDEVICE_OBJECT pdo) {
    std::lock_guard guard(mutex_);
    Node* node = nodeLocked(pdo);
    if (node == nullptr || node->service == nullptr) return STATUS_NO_SUCH_DEVICE;
    const NTSTATUS status = sendLocked(*node, IRP_MJ_PNP, IRP_MN_QUERY_REMOVE_DEVICE, nullptr);
    if (!NT_SUCCESS(status)) sendLocked(*node, IRP_MJ_PNP, IRP_MN_CANCEL_REMOVE_DEVICE, nullptr);
    return status;
}

NTSTATUS PnpManager::cancelRemoveDevice(PDEVICE_OBJECT pdo) {
    std::lock_guard guard(mutex_);
    Node* node = nodeLocked(pdo);
    if (node == nullptr || node->service == nullptr) return STATUS_NO_SUCH_DEVICE;
    return sendLocked(*node, IRP_MJ_PNP, IRP_MN_CANCEL_REMOVE_DEVICE, nullptr);
}

NTSTATUS PnpManager::surpriseRemoveDevice(PDEVICE_OBJECT pdo) {
    std::lock_guard guard(mutex_);
    Node* node = nodeLocked(pdo);
    if (node == nullptr || node->service == nullptr) return STATUS_NO_SUCH_DEVICE;
    if (node->state == DeviceNodeState::SurpriseRemoved) return STATUS_SUCCESS;
    const NTSTATUS status = sendLocked(*node, IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL, nullptr);
    node->state = DeviceNodeState::SurpriseRemoved;
    // Counted before the scan so that no close is missed: a file closed before this line may be
    // ignored by fileClosed(), but the scan sees it, and a later close finds the count above zero.
    // With no files open, the node is already Removed on return.
    ++waitingForClose_;
    removeClosedLocked();
    return status;
}

NTSTATUS PnpManager::removeDevice(PDEVICE_OBJECT pdo) {
    std::lock_guard guard(mutex_);
    Node* node = nodeLocked(pdo);
    // A node without a driver needs no test here, as removeLocked() answers it with the same
    // status.
    if (node == nullptr) return STATUS_NO_SUCH_DEVICE;
    return removeLocked(*node);
}

NTSTATUS PnpManager::setDevicePower(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state) {
    return sendDevicePower(pdo, IRP_MN_SET_POWER, state);
}

NTSTATUS PnpManager::queryDevicePower(PDEVICE_OBJECT pdo, DEVICE_POWER_STATE state) {
    return sendDevicePower(pdo, IRP_MN_QUERY_POWER, state);
}

// The state asked for goes into the request only; the node does not record it.
NTSTATUS PnpManager::sendDevicePower(PDEVICE_OBJECT pdo, UCHAR minor, DEVICE_POWER_STATE state) {
    std::lock_guard guard(mutex_);
    Node* node = nodeLocked(pdo);
    if (node == nullptr || node->service == nullptr) return STATUS_NO_SUCH_DEVICE;
    std::function<void(PIO_STACK_LOCATION)> setup = [state](PIO_STACK_LOCATION stack) {
        stack->Parameters.Power.Type = DevicePowerState;
        stack->Parameters.Power.State.DeviceState = state;
    };
    return sendLocked(*node, IRP_MJ_POWER, minor, &setup);
}

// The stack fills the caller's buffer directly, before this returns. A null buffer also gives
// STATUS_NO_SUCH_DEVICE.
NTSTATUS PnpManager::queryCapabilities(PDEVICE_OBJECT pdo, DEVICE_CAPABILITIES* capabilities) {
    std::lock_guard guard(mutex_);
    Node* node = nodeLocked(pdo);
    if (node == nullptr || node->service == nullptr || capabilities == nullptr) return STATUS_NO_SUCH_DEVICE;
    std::function<void(PIO_STACK_LOCATION)> setup = [capabilities](PIO_STACK_LOCATION stack) {
        stack->Parameters.DeviceCapabilities.Capabilities = capabilities;
    };
    return sendLocked(*node, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES, &setup);
}

// A removed device still reports Removed, not Unknown, because its node stays in the map.
DeviceNodeState PnpManager::state(PDEVICE_OBJECT pdo) const {
    std::lock_guard guard(mutex_);
    const Node* node = nodeLocked(pdo);
    return node != nullptr ? node->state : DeviceNodeState::Unknown;
}

PDEVICE_OBJECT PnpManager::functionalDevice(PDEVICE_OBJECT pdo) const {
    std::lock_guard guard(mutex_);
    const Node* node = nodeLocked(pdo);
    if (node == nullptr || node->service == nullptr) return nullptr;
    PDEVICE_OBJECT top = pdo;
    while (top->AttachedDevice != nullptr) top = top->AttachedDevice;
    return top;
}

// Uses find() so that asking about an unknown service does not create a record for it.
PDRIVER_OBJECT PnpManager::loadedDriver(std::u16string_view service) const {
    std::lock_guard guard(mutex_);
    auto it = services_.find(upcase(service));
    return it != services_.end() ? it->second->driver : nullptr;
}

unsigned PnpManager::loadCount(std::u16string_view service) const {
    std::lock_guard guard(mutex_);
    auto it = services_.find(upcase(service));
    return it != services_.end() ? it->second->loads : 0;
}

void PnpManager::fileClosed() {
    // The count is read without the lock, so an ordinary close costs almost nothing when no
    // removal is waiting. Above PASSIVE_LEVEL the manager may neither block on mutex_ nor send the
    // remove request.
    if (waitingForClose_.load() == 0 || KeGetCurrentIrql() != PASSIVE_LEVEL) return;
    std::lock_guard guard(mutex_);
    removeClosedLocked();
}

}  // namespace platform
