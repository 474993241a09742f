// The machine's table of device interfaces and device nodes. Each device node
// holds a reference on its physical device object while the device is present,
// so a node never points at freed memory; a device deleted without removal is
// simply no longer openable (its object is marked delete-pending).
#include "platform/km/pnp_interfaces.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "platform/km/ex.h"
#include "platform/km/io_manager.h"
#include "platform/km/irql.h"
#include "platform/km/machine_local.h"
#include "platform/km/registry.h"
#include "platform/machine.h"

namespace platform {

namespace {

constexpr ULONG kLinkTag = UA_POOL_TAG("PnpL");
// The three prefixes are all four characters long. resolveDeviceInterfacePath relies on this when
// it cuts either user form by the same length.
constexpr std::u16string_view kKernelPrefix = u"\\??\\";
constexpr std::u16string_view kUserPrefix = u"\\\\?\\";
constexpr std::u16string_view kDotPrefix = u"\\\\.\\";

// Folds ASCII letters only; other characters must match exactly. The length never changes, so
// offsets stay valid in folded text.
char16_t fold(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool equalFolded(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

std::u16string folded(std::u16string_view s) {
    std::u16string out(s);
    for (auto& c : out) c = fold(c);
    return out;
}

struct DeviceNode {
    std::u16string instancePath;
    ULONG devInst = 0;
    PDEVICE_OBJECT pdo = nullptr;  // referenced while present
};

// Interfaces of one device share its node, so clearing the node's device object marks them all
// absent at once. Entries stay in the table after removal and are switched off, not erased.
struct Interface {
    GUID interfaceClass{};
    std::u16string link;  // \??\<instance#>#{guid}[\<ref>]
    // For instance path A\B this is 4 for the prefix, 3 for A#B, 1 for the next # and 38 for the
    // GUID, so 46.
    size_t baseLength = 0;  // the part before the reference string
    std::u16string referenceString;
    std::shared_ptr<DeviceNode> node;
    bool enabled = false;
};

// The mutex guards all the other members. It is not held while deletePending takes the I/O
// database mutex, so these two locks are not nested here.
struct PnpState {
    std::mutex mutex;
    std::map<std::u16string, std::shared_ptr<DeviceNode>> nodes;  // by folded instance path
    std::vector<Interface> interfaces;
    // Numbers start at 1, which leaves 0 free to mean that no node was found.
    ULONG nextDevInst = 1;
    std::map<uint64_t, std::shared_ptr<DeviceInterfaceListener>> listeners;
    uint64_t nextListener = 1;

    // A node does not release its device object by itself, so references still held at machine
    // teardown are dropped here.
    ~PnpState() {
        for (auto& [path, node] : nodes) {
            if (node->pdo != nullptr) ObDereferenceObject(node->pdo);
            node->pdo = nullptr;
        }
    }
};

MachineLocal<PnpState> g_state;

// Backslashes in the instance path become #, so the first backslash after the prefix marks the
// start of the reference string.
std::u16string linkBase(std::u16string_view instancePath, const GUID& interfaceClass) {
    std::u16string link(kKernelPrefix);
    for (char16_t c : instancePath) link.push_back(c == u'\\' ? u'#' : c);
    link += u"#";
    link += guidToString(interfaceClass);
    return link;
}

// Reads the device's extension, so the caller must hold a reference on the device.
bool deletePending(PDEVICE_OBJECT device) {
    std::lock_guard guard(Machine::current().io().databaseMutex());
    return (device->DeviceObjectExtension->ExtensionFlags & DOE_DELETE_PENDING) != 0;
}

// Call with the state's mutex held, because it reads the shared node. The device path is the link
// with its first four characters swapped for the user prefix.
DeviceInterfaceInfo describe(const Interface& i) {
    DeviceInterfaceInfo info;
    info.interfaceClass = i.interfaceClass;
    info.symbolicLink = i.link;
    info.devicePath = std::u16string(kUserPrefix) + i.link.substr(kKernelPrefix.size());
    info.instancePath = i.node->instancePath;
    info.referenceString = i.referenceString;
    info.devInst = i.node->devInst;
    info.enabled = i.enabled;
    info.devicePresent = i.node->pdo != nullptr;
    return info;
}

using Notices = std::vector<std::pair<DeviceInterfaceInfo, bool>>;

// Listeners are copied under the mutex but called without it, so a listener may call back into
// these functions. The shared pointers keep a listener alive if its watch is cancelled meanwhile,
// and it may then still get this round of notices.
void deliver(PnpState& state, const Notices& notices) {
    if (notices.empty()) return;
    std::vector<std::shared_ptr<DeviceInterfaceListener>> listeners;
    {
        std::lock_guard guard(state.mutex);
        for (auto& [id, listener] : state.listeners) listeners.push_back(listener);
    }
    for (const auto& [info, arrived] : notices) {
        for (auto& listener : listeners) (*listener)(info, arrived);
    }
}

// The caller holds the mutex. The result points into the vector, so adding an interface can
// invalidate it.
Interface* findLinkLocked(PnpState& state, std::u16string_view link) {
    for (auto& i : state.interfaces) {
        if (equalFolded(i.link, link)) return &i;
    }
    return nullptr;
}

// Length counts bytes, so 6 bytes give 3 characters. A null string or buffer reads as empty.
std::u16string_view view(PCUNICODE_STRING s) {
    if (s == nullptr || s->Buffer == nullptr) return {};
    return {s->Buffer, s->Length / sizeof(WCHAR)};
}

}  // namespace

// The text has 32 hex digits, 4 dashes and 2 braces, 38 characters in all, so the buffer has room
// for the terminator.
std::u16string guidToString(const GUID& guid, bool upperCase) {
    char text[40];
    snprintf(text, sizeof(text), upperCase ? "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}"
                                           : "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
             guid.Data1, guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
             guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return std::u16string(text, text + 38);
}

// The caller's GUID is written only after the whole text has parsed, so a failure leaves it
// unchanged. Upper and lower case digits are both accepted.
bool guidFromString(std::u16string_view text, GUID* guid) {
    if (text.size() != 38 || text.front() != u'{' || text.back() != u'}') return false;
    auto hex = [&](size_t pos, size_t digits, uint64_t* value) {
        *value = 0;
        for (size_t i = 0; i < digits; ++i) {
            char16_t c = text[pos + i];
            unsigned d;
            if (c >= u'0' && c <= u'9') d = c - u'0';
            else if (c >= u'a' && c <= u'f') d = c - u'a' + 10;
            else if (c >= u'A' && c <= u'F') d = c - u'A' + 10;
            else return false;
            *value = *value * 16 + d;
        }
        return true;
    };
    if (text[9] != u'-' || text[14] != u'-' || text[19] != u'-' || text[24] != u'-') return false;
    uint64_t v;
    GUID g{};
    if (!hex(1, 8, &v)) return false;
    g.Data1 = static_cast<ULONG>(v);
    if (!hex(10, 4, &v)) return false;
    g.Data2 = static_cast<USHORT>(v);
    if (!hex(15, 4, &v)) return false;
    g.Data3 = static_cast<USHORT>(v);
    // Two bytes stand before the dash at 24 and six after it, hence the jump from 22 to 25.
    size_t positions[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!hex(positions[i], 2, &v)) return false;
        g.Data4[i] = static_cast<UCHAR>(v);
    }
    *guid = g;
    return true;
}

std::u16string deviceInstanceKeyPath(std::u16string_view instancePath) {
    return std::u16string(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\") + std::u16string(instancePath);
}

// Empty properties are skipped, so a value already in the registry stays as it was. The first
// failure ends the call, and values written before it remain.
NTSTATUS setDeviceProperties(std::u16string_view instancePath, const DeviceProperties& properties) {
    if (instancePath.empty()) return STATUS_INVALID_PARAMETER;
    Registry& registry = Machine::current().registry();
    std::u16string key = deviceInstanceKeyPath(instancePath);
    NTSTATUS status = registry.createKeyPath(key);
    if (!NT_SUCCESS(status)) return status;
    const std::pair<const char16_t*, const std::u16string*> texts[] = {
        {u"Service", &properties.service},
        {u"DeviceDesc", &properties.description},
        {u"FriendlyName", &properties.friendlyName},
        {u"Mfg", &properties.manufacturer},
        {u"Class", &properties.className},
        {u"ClassGUID", &properties.classGuid},
        {u"Driver", &properties.driver},
        {u"LocationInformation", &properties.locationInformation},
    };
    for (const auto& [name, text] : texts) {
        if (text->empty()) continue;
        status = registry.setString(key, name, *text);
        if (!NT_SUCCESS(status)) return status;
    }
    if (!properties.hardwareIds.empty()) {
        status = registry.setMultiString(key, u"HardwareID", properties.hardwareIds);
        if (!NT_SUCCESS(status)) return status;
    }
    if (!properties.compatibleIds.empty()) {
        status = registry.setMultiString(key, u"CompatibleIDs", properties.compatibleIds);
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

void deviceRemoved(PDEVICE_OBJECT physicalDeviceObject) {
    if (physicalDeviceObject == nullptr) return;
    // Without state no interface was registered in this machine, so nothing needs releasing;
    // tryGet avoids creating a table just to find it empty.
    PnpState* state = g_state.tryGet();
    if (state == nullptr) return;
    Notices notices;
    PDEVICE_OBJECT released = nullptr;
    {
        std::lock_guard guard(state->mutex);
        for (auto& i : state->interfaces) {
            // Interfaces are matched through the node's device object, so this loop must run
            // before the nodes are cleared below.
            if (i.node->pdo != physicalDeviceObject) continue;
            if (i.enabled) {
                i.enabled = false;
                notices.emplace_back(describe(i), false);
            }
        }
        for (auto& [path, node] : state->nodes) {
            if (node->pdo == physicalDeviceObject) {
                released = node->pdo;
                node->pdo = nullptr;
            }
        }
    }
    // The notices were described while the nodes still pointed at the device, so presence is
    // corrected here.
    for (auto& notice : notices) notice.first.devicePresent = false;
    // This may be the last reference and run the device's delete procedure, so it happens after
    // the mutex is released.
    if (released != nullptr) ObDereferenceObject(released);
    deliver(*state, notices);
}

// Works in two passes: candidates are gathered under the state's mutex, then checked for pending
// deletion under the database mutex. A null class selects every class.
std::vector<DeviceInterfaceInfo> deviceInterfaces(const GUID* interfaceClass, bool presentOnly) {
    std::vector<DeviceInterfaceInfo> result;
    PnpState* state = g_state.tryGet();
    if (state == nullptr) return result;
    std::vector<std::pair<DeviceInterfaceInfo, PDEVICE_OBJECT>> candidates;
    {
        std::lock_guard guard(state->mutex);
        for (const auto& i : state->interfaces) {
            if (interfaceClass != nullptr && !(i.interfaceClass == *interfaceClass)) continue;
            if (presentOnly && (!i.enabled || i.node->pdo == nullptr)) continue;
            candidates.emplace_back(describe(i), i.node->pdo);
            // Keeps the device alive between the two passes, when a removal could drop the node's
            // reference.
            if (i.node->pdo != nullptr) ObReferenceObject(i.node->pdo);
        }
    }
    for (auto& [info, pdo] : candidates) {
        if (pdo != nullptr) {
            if (deletePending(pdo)) info.devicePresent = false;
            ObDereferenceObject(pdo);
        }
        // A delete-pending device is left out when only present ones are wanted; otherwise it is
        // returned and marked as not present.
        if (presentOnly && !info.devicePresent) continue;
        result.push_back(std::move(info));
    }
    return result;
}

ULONG deviceNodeNumber(std::u16string_view instancePath) {
    PnpState* state = g_state.tryGet();
    if (state == nullptr) return 0;
    std::lock_guard guard(state->mutex);
    auto it = state->nodes.find(folded(instancePath));
    return it == state->nodes.end() ? 0 : it->second->devInst;
}

// Matches only the part before the reference string and hands back the rest. With a base of 46
// characters, a path ending in \ref\file leaves \ref\file as the remainder. A device that is
// returned carries a reference, which the caller must drop.
PDEVICE_OBJECT resolveDeviceInterfacePath(std::u16string_view path, std::u16string* remainder) {
    PnpState* state = g_state.tryGet();
    if (state == nullptr) return nullptr;
    std::u16string kernelPath;
    if (path.substr(0, kUserPrefix.size()) == kUserPrefix || path.substr(0, kDotPrefix.size()) == kDotPrefix) {
        kernelPath = std::u16string(kKernelPrefix) + std::u16string(path.substr(kUserPrefix.size()));
    } else if (path.substr(0, kKernelPrefix.size()) == kKernelPrefix) {
        kernelPath = std::u16string(path);
    } else {
        return nullptr;
    }
    PDEVICE_OBJECT device = nullptr;
    {
        std::lock_guard guard(state->mutex);
        for (const auto& i : state->interfaces) {
            if (!i.enabled || i.node->pdo == nullptr || kernelPath.size() < i.baseLength) continue;
            if (!equalFolded(std::u16string_view(kernelPath).substr(0, i.baseLength),
                             std::u16string_view(i.link).substr(0, i.baseLength))) {
                continue;
            }
            // The base must end the path or be followed by a backslash; otherwise a longer name
            // that merely begins the same way would match.
            if (kernelPath.size() > i.baseLength && kernelPath[i.baseLength] != u'\\') continue;
            device = i.node->pdo;
            // Taken under the mutex, so the device outlives the node's own reference during the
            // check below.
            ObReferenceObject(device);
            if (remainder != nullptr) *remainder = kernelPath.substr(i.baseLength);
            break;
        }
    }
    // Checked after the state's mutex is released, since deletePending takes another lock. On
    // refusal the reference just taken is given back.
    if (device != nullptr && deletePending(device)) {
        ObDereferenceObject(device);
        return nullptr;
    }
    return device;
}

// Uses get, so a watch can be set before the first interface is registered. Ids count up from 1
// and are not reused when a watch ends.
uint64_t watchDeviceInterfaces(DeviceInterfaceListener listener) {
    PnpState& state = g_state.get();
    std::lock_guard guard(state.mutex);
    uint64_t id = state.nextListener++;
    state.listeners.emplace(id, std::make_shared<DeviceInterfaceListener>(std::move(listener)));
    return id;
}

// Does not wait for a delivery in progress, so the listener may still be called shortly after this
// returns. An unknown id is ignored.
void cancelDeviceInterfaceWatch(uint64_t id) {
    PnpState* state = g_state.tryGet();
    if (state == nullptr) return;
    std::lock_guard guard(state->mutex);
    state->listeners.erase(id);
}

}  // namespace platform

using namespace platform;

// Finds or adds the interface and returns its link in a paged pool buffer that passes to the
// caller. A new interface starts disabled and sends no notice until IoSetDeviceInterfaceState
// enables it.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName) {
    requireIrqlAtMost(PASSIVE_LEVEL, "IoRegisterDeviceInterface");
    if (PhysicalDeviceObject == nullptr || InterfaceClassGuid == nullptr || SymbolicLinkName == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *SymbolicLinkName = UNICODE_STRING{0, 0, nullptr};
    std::u16string instancePath = deviceInstancePath(PhysicalDeviceObject);
    {
        std::lock_guard guard(Machine::current().io().databaseMutex());
        // A device attached on top of another is not the bottom of its stack. Clearing the path
        // sends it to the same error as a device without an instance path.
        if (PhysicalDeviceObject->DeviceObjectExtension->AttachedTo != nullptr) instancePath.clear();
    }
    if (instancePath.empty()) return STATUS_INVALID_DEVICE_REQUEST;  // not a physical device object
    std::u16string reference(view(ReferenceString));
    // A backslash inside the reference would make it impossible to tell where it ends and the rest
    // of an opened path begins.
    if (reference.find(u'\\') != std::u16string::npos) return STATUS_INVALID_DEVICE_REQUEST;

    std::u16string base = linkBase(instancePath, *InterfaceClassGuid);
    std::u16string link = reference.empty() ? base : base + u"\\" + reference;
    size_t bytes = link.size() * sizeof(WCHAR);
    // UNICODE_STRING holds its sizes in 16 bits, terminator included, so the longest link is 32766
    // characters.
    if (bytes + sizeof(WCHAR) > 0xFFFF) return STATUS_INVALID_PARAMETER;

    PnpState& state = g_state.get();
    {
        std::lock_guard guard(state.mutex);
        // Indexing creates an empty pointer for a new path, which the next test fills in.
        auto& node = state.nodes[folded(instancePath)];
        if (!node) {
            node = std::make_shared<DeviceNode>();
            node->instancePath = instancePath;
            node->devInst = state.nextDevInst++;
        }
        // The node keeps one reference however many interfaces the device registers, so
        // registering the same object again adds none.
        if (node->pdo != PhysicalDeviceObject) {
            // A device plugged again under the same instance gets its new object.
            if (node->pdo != nullptr) ObDereferenceObject(node->pdo);
            node->pdo = PhysicalDeviceObject;
            ObReferenceObject(PhysicalDeviceObject);
        }
        if (Interface* existing = findLinkLocked(state, link)) {
            // The spelling registered first wins. The match requires equal length, so the byte
            // count computed above still fits.
            link = existing->link;
        } else {
            Interface entry;
            entry.interfaceClass = *InterfaceClassGuid;
            entry.link = link;
            entry.baseLength = base.size();
            entry.referenceString = reference;
            entry.node = node;
            state.interfaces.push_back(std::move(entry));
        }
    }
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), kLinkTag));
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(buffer, link.data(), bytes);
    buffer[link.size()] = 0;
    *SymbolicLinkName = UNICODE_STRING{static_cast<USHORT>(bytes), static_cast<USHORT>(bytes + sizeof(WCHAR)), buffer};
    return STATUS_SUCCESS;
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable) {
    requireIrqlAtMost(PASSIVE_LEVEL, "IoSetDeviceInterfaceState");
    std::u16string_view link = view(SymbolicLinkName);
    if (link.empty()) return STATUS_INVALID_PARAMETER;
    PnpState* state = g_state.tryGet();
    if (state == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    Notices notices;
    NTSTATUS status;
    {
        // The check and the change share one lock, so of two threads enabling the same interface
        // only one succeeds and sends a notice.
        std::lock_guard guard(state->mutex);
        Interface* i = findLinkLocked(*state, link);
        if (i == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
        if (Enable) {
            if (i->enabled) return STATUS_OBJECT_NAME_EXISTS;
            // A removed device's interface stays known but cannot be enabled until the device is
            // registered again and its node has an object.
            if (i->node->pdo == nullptr) return STATUS_NO_SUCH_DEVICE;
            i->enabled = true;
        } else {
            // Disabling an interface that is already off gives the same status as an unknown link.
            if (!i->enabled) return STATUS_OBJECT_NAME_NOT_FOUND;
            i->enabled = false;
        }
        notices.emplace_back(describe(*i), Enable != FALSE);
        status = STATUS_SUCCESS;
    }
    // Runs after the mutex is released, because deliver locks it again.
    deliver(*state, notices);
    return status;
}
