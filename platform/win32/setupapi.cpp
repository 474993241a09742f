// SetupAPI: device information sets as snapshots of the machine's device
// interfaces, and device properties read from the devices' instance keys.
#include "platform/win32/setupapi.h"

#include <algorithm>

#include "platform/km/pnp_interfaces.h"
#include "platform/km/registry.h"
#include "platform/machine.h"
#include "platform/win32/errhandlingapi.h"
#include "platform/win32/faults.h"
#include "platform/win32/win32_internal.h"

namespace platform::win32 {

// Answers device queries from snapshots of the machine's device interfaces. SetupDiGetClassDevsW
// filters the current interfaces into a new set and records its pointer, which is also the handle,
// with the calling process's id in the state's deviceInfoSets map under setMutex. The query
// functions pass the handle through setOf before they read the set. Enumeration writes a one-based
// position into Reserved, and the detail, property and instance id calls find their entry again by
// it, so a caller enumerates first. Paths come from the snapshot, while class GUIDs and properties
// are read from the registry at the time of the call.
struct DeviceInfoSet {
    std::vector<DeviceInterfaceInfo> interfaces;
    std::vector<std::u16string> devices;  // instance paths
    // Parallel to devices: entry i belongs to devices[i], so the two must grow together.
    // describeDevice reads both with one index.
    std::vector<ULONG> devInsts;
};

// state.cpp calls this through a declaration of its own. The delete stands here, where the struct
// is complete, so that its vectors are destroyed with it.
void destroyDeviceInfoSet(DeviceInfoSet* set) { delete set; }

// Works in two steps: under setMutex the sets of the process leave the map, then they are deleted
// with the lock released. Without a state there is nothing to free.
void freeDeviceInfoSetsOf(ULONG processId) {
    Win32State* s = tryState();
    if (s == nullptr) return;
    std::vector<DeviceInfoSet*> sets;
    {
        std::lock_guard guard(s->setMutex);
        for (auto it = s->deviceInfoSets.begin(); it != s->deviceInfoSets.end();) {
            if (it->second == processId) {
                sets.push_back(it->first);
                // erase invalidates the iterator it is given, so the loop goes on from the one it
                // returns and must not advance again.
                it = s->deviceInfoSets.erase(it);
            } else {
                ++it;
            }
        }
    }
    // These sets are out of the map already, so setOf can no longer find them.
    for (DeviceInfoSet* set : sets) destroyDeviceInfoSet(set);
}

}  // namespace platform::win32

using namespace platform;
using namespace platform::win32;

namespace {

// The set behind a handle of the calling process, or null with ERROR_INVALID_HANDLE.
DeviceInfoSet* setOf(HDEVINFO handle) {
    // The cast reads nothing from the pointer. An arbitrary value, or INVALID_HANDLE_VALUE from a
    // failed call, is just a key that the lookup does not find.
    auto* set = static_cast<DeviceInfoSet*>(handle);
    Win32State& s = state();
    std::lock_guard guard(s.setMutex);
    auto it = s.deviceInfoSets.find(set);
    // A set of another process gives the same error as an unknown handle.
    if (it == s.deviceInfoSets.end() || it->second != currentProcess().id()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return set;
}

// A text shorter than the prefix does not match. A text equal to the prefix does.
bool startsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
    return text.size() >= prefix.size() && equalNoCase(text.substr(0, prefix.size()), prefix);
}

// Reads the device's ClassGUID text from its instance key on each call. A device without that
// value gives the all-zero GUID.
GUID deviceClass(const std::u16string& instancePath) {
    GUID guid{};
    auto text = Machine::current().registry().queryString(deviceInstanceKeyPath(instancePath), u"ClassGUID");
    if (text) guidFromString(*text, &guid);
    return guid;
}

// Lets a check set the error and leave in one return statement. In the bool helper deviceOf the
// FALSE converts to false.
BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// The index must be below devices.size(), which the callers ensure. cbSize is left as the caller
// set it.
void describeDevice(const DeviceInfoSet& set, size_t index, PSP_DEVINFO_DATA data) {
    data->ClassGuid = deviceClass(set.devices[index]);
    data->DevInst = set.devInsts[index];
    // Stored one-based, so that the zero of a cleared structure names no device: index 0 becomes
    // 1, and deviceOf subtracts the one again.
    data->Reserved = index + 1;
}

// The set's device named by a caller's SP_DEVINFO_DATA, or false with the error set.
bool deviceOf(const DeviceInfoSet& set, PSP_DEVINFO_DATA data, size_t* index) {
    if (data == nullptr) return fail(ERROR_INVALID_PARAMETER);
    if (data->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
    // With two devices 1 and 2 are accepted, 0 and 3 refused. *index is written only on success.
    if (data->Reserved == 0 || data->Reserved > set.devices.size()) return fail(ERROR_INVALID_PARAMETER);
    *index = data->Reserved - 1;
    return true;
}

// Gives the name of the registry value that holds the property, or null for a property without a
// mapping, which the caller reports as ERROR_INVALID_REG_PROPERTY.
const char16_t* propertyValueName(DWORD property) {
    switch (property) {
        case SPDRP_DEVICEDESC: return u"DeviceDesc";
        case SPDRP_HARDWAREID: return u"HardwareID";
        case SPDRP_COMPATIBLEIDS: return u"CompatibleIDs";
        case SPDRP_SERVICE: return u"Service";
        case SPDRP_CLASS: return u"Class";
        case SPDRP_CLASSGUID: return u"ClassGUID";
        case SPDRP_DRIVER: return u"Driver";
        case SPDRP_MFG: return u"Mfg";
        case SPDRP_FRIENDLYNAME: return u"FriendlyName";
        case SPDRP_LOCATION_INFORMATION: return u"LocationInformation";
        default: return nullptr;
    }
}

}  // namespace

HDEVINFO SetupDiGetClassDevsW(const GUID* ClassGuid, LPCWSTR Enumerator, HWND, DWORD Flags) {
    DWORD error;
    // takeWin32Fault has already set the last error, so the function just returns its own failure
    // value.
    if (takeWin32Fault(Win32Call::SetupDiGetClassDevs, &error)) return INVALID_HANDLE_VALUE;
    bool allClasses = (Flags & DIGCF_ALLCLASSES) != 0;
    if (ClassGuid == nullptr && !allClasses) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    bool interfaces = (Flags & DIGCF_DEVICEINTERFACE) != 0;
    bool present = (Flags & DIGCF_PRESENT) != 0;
    std::u16string_view enumerator = textOf(Enumerator);
    auto* set = new DeviceInfoSet;
    // ClassGuid can filter here only when interfaces are asked for, since it then names an
    // interface class. For a device set it is compared with the device's ClassGUID value instead,
    // so the interfaces of all classes are fetched and the loop filters them.
    std::vector<DeviceInterfaceInfo> found =
        deviceInterfaces(interfaces && !allClasses ? ClassGuid : nullptr, present);
    for (auto& info : found) {
        // The backslash makes the enumerator match as a whole: "USB" keeps "USB\X" but skips
        // "USBSTOR\X".
        if (!enumerator.empty() && !startsWithNoCase(info.instancePath, std::u16string(enumerator) + u"\\")) continue;
        if (!interfaces && !allClasses && !(deviceClass(info.instancePath) == *ClassGuid)) continue;
        // A device with two interfaces turns up twice in found but must be listed once, or
        // SetupDiEnumDeviceInfo would return it twice.
        bool known = std::any_of(set->devices.begin(), set->devices.end(),
                                 [&](const std::u16string& d) { return equalNoCase(d, info.instancePath); });
        if (!known) {
            set->devices.push_back(info.instancePath);
            set->devInsts.push_back(info.devInst);
        }
        // The move comes last because it empties info, whose instance path and devInst are read
        // above.
        if (interfaces) set->interfaces.push_back(std::move(info));
    }
    Win32State& s = state();
    {
        std::lock_guard guard(s.setMutex);
        // From here on the pointer works as a handle, for this process alone.
        s.deviceInfoSets.emplace(set, currentProcess().id());
    }
    // A set with no matches is still a success. Enumerating it ends at once with
    // ERROR_NO_MORE_ITEMS.
    SetLastError(ERROR_SUCCESS);
    return set;
}

// Lookup and erase share one hold of setMutex instead of going through setOf, so of two calls with
// the same handle one deletes the set and the other gets ERROR_INVALID_HANDLE.
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    // The parameter hides the type of the same name, hence the qualified name.
    auto* set = static_cast<platform::win32::DeviceInfoSet*>(DeviceInfoSet);
    Win32State& s = state();
    {
        std::lock_guard guard(s.setMutex);
        auto it = s.deviceInfoSets.find(set);
        if (it == s.deviceInfoSets.end() || it->second != currentProcess().id()) return fail(ERROR_INVALID_HANDLE);
        s.deviceInfoSets.erase(it);
    }
    destroyDeviceInfoSet(set);
    return TRUE;
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                 const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                 PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
    DWORD error;
    if (takeWin32Fault(Win32Call::SetupDiEnumDeviceInterfaces, &error)) return FALSE;
    platform::win32::DeviceInfoSet* set = setOf(DeviceInfoSet);
    if (set == nullptr) return FALSE;
    if (InterfaceClassGuid == nullptr) return fail(ERROR_INVALID_PARAMETER);
    if (DeviceInterfaceData == nullptr || DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        return fail(ERROR_INVALID_USER_BUFFER);
    }
    size_t device = 0;
    // deviceOf refuses null, but here a null device means no device filter, so it is called only
    // when one is given.
    if (DeviceInfoData != nullptr && !deviceOf(*set, DeviceInfoData, &device)) return FALSE;
    DWORD seen = 0;
    for (size_t i = 0; i < set->interfaces.size(); ++i) {
        const DeviceInterfaceInfo& info = set->interfaces[i];
        if (!(info.interfaceClass == *InterfaceClassGuid)) continue;
        if (DeviceInfoData != nullptr && !equalNoCase(info.instancePath, set->devices[device])) continue;
        // MemberIndex counts matches, not positions. With interfaces of classes A, B, A and a
        // query for A with index 1, position 0 raises seen to 1, position 1 is skipped by its
        // class, and position 2 is returned.
        if (seen++ != MemberIndex) continue;
        DeviceInterfaceData->InterfaceClassGuid = info.interfaceClass;
        // An enabled interface of an absent device gives 1 | 4 = 5.
        DeviceInterfaceData->Flags = (info.enabled ? SPINT_ACTIVE : 0) | (info.devicePresent ? 0 : SPINT_REMOVED);
        // The position in the whole set plus one, not MemberIndex.
        // SetupDiGetDeviceInterfaceDetailW looks the interface up by it.
        DeviceInterfaceData->Reserved = i + 1;
        return TRUE;
    }
    return fail(ERROR_NO_MORE_ITEMS);
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData) {
    platform::win32::DeviceInfoSet* set = setOf(DeviceInfoSet);
    if (set == nullptr) return FALSE;
    if (DeviceInfoData == nullptr || DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) {
        return fail(ERROR_INVALID_USER_BUFFER);
    }
    // MemberIndex is the position in devices itself: with two devices 0 and 1 succeed and 2 ends
    // the enumeration.
    if (MemberIndex >= set->devices.size()) return fail(ERROR_NO_MORE_ITEMS);
    describeDevice(*set, MemberIndex, DeviceInfoData);
    return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                      DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                      PSP_DEVINFO_DATA DeviceInfoData) {
    DWORD error;
    if (takeWin32Fault(Win32Call::SetupDiGetDeviceInterfaceDetail, &error)) return FALSE;
    platform::win32::DeviceInfoSet* set = setOf(DeviceInfoSet);
    if (set == nullptr) return FALSE;
    if (DeviceInterfaceData == nullptr || DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        return fail(ERROR_INVALID_USER_BUFFER);
    }
    // Reserved is one-based, so the last valid value equals the number of interfaces.
    if (DeviceInterfaceData->Reserved == 0 || DeviceInterfaceData->Reserved > set->interfaces.size()) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (DeviceInfoData != nullptr && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) {
        return fail(ERROR_INVALID_USER_BUFFER);
    }
    const DeviceInterfaceInfo& info = set->interfaces[DeviceInterfaceData->Reserved - 1];
    constexpr DWORD kFixed = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
    // In bytes, with the terminating null. DevicePath starts at offset 4, so a path of 10
    // characters needs 4 + 11 * 2 = 26. The struct's size of 8 includes padding and would give too
    // much.
    auto needed = static_cast<DWORD>(kFixed + (info.devicePath.size() + 1) * sizeof(WCHAR));
    // The size and the device are written before the buffer is judged, so a size query that
    // returns FALSE has them too.
    if (RequiredSize != nullptr) *RequiredSize = needed;
    if (DeviceInfoData != nullptr) {
        // The search succeeds because SetupDiGetClassDevsW lists the device of each interface it
        // keeps, comparing paths in the same way.
        auto it = std::find_if(set->devices.begin(), set->devices.end(),
                               [&](const std::u16string& d) { return equalNoCase(d, info.instancePath); });
        describeDevice(*set, static_cast<size_t>(it - set->devices.begin()), DeviceInfoData);
    }
    if (DeviceInterfaceDetailData == nullptr) {
        return fail(DeviceInterfaceDetailDataSize == 0 ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_USER_BUFFER);
    }
    // Below 6 bytes the buffer cannot hold the fixed part and a lone null, which counts as an
    // invalid buffer rather than a short one.
    if (DeviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) ||
        DeviceInterfaceDetailDataSize < kFixed + sizeof(WCHAR)) {
        return fail(ERROR_INVALID_USER_BUFFER);
    }
    if (DeviceInterfaceDetailDataSize < needed) return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(DeviceInterfaceDetailData->DevicePath, info.devicePath.c_str(),
                (info.devicePath.size() + 1) * sizeof(WCHAR));
    return TRUE;
}

BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                       PDWORD PropertyRegDataType, PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                       PDWORD RequiredSize) {
    DWORD error;
    if (takeWin32Fault(Win32Call::SetupDiGetDeviceRegistryProperty, &error)) return FALSE;
    platform::win32::DeviceInfoSet* set = setOf(DeviceInfoSet);
    if (set == nullptr) return FALSE;
    size_t device = 0;
    if (!deviceOf(*set, DeviceInfoData, &device)) return FALSE;
    const char16_t* name = propertyValueName(Property);
    if (name == nullptr) return fail(ERROR_INVALID_REG_PROPERTY);
    // Read from the registry now, so a value changed since the set was made shows its new content.
    auto value = Machine::current().registry().queryValue(deviceInstanceKeyPath(set->devices[device]), name);
    if (!value) return fail(ERROR_INVALID_DATA);
    auto size = static_cast<DWORD>(value->data.size());
    // Type and size go out before the buffer checks, so that a failed size query still delivers
    // them.
    if (PropertyRegDataType != nullptr) *PropertyRegDataType = value->type;
    if (RequiredSize != nullptr) *RequiredSize = size;
    if (PropertyBuffer == nullptr && PropertyBufferSize != 0) return fail(ERROR_INVALID_USER_BUFFER);
    // A null buffer with size 0 is the size query and ends here, even for an empty value that
    // needs no room.
    if (PropertyBuffer == nullptr || PropertyBufferSize < size) return fail(ERROR_INSUFFICIENT_BUFFER);
    // An empty vector's data() may be null, which memcpy does not allow even for zero bytes.
    if (size != 0) std::memcpy(PropertyBuffer, value->data.data(), size);
    return TRUE;
}

BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, LPWSTR DeviceInstanceId,
                                 DWORD DeviceInstanceIdSize, PDWORD RequiredSize) {
    DWORD error;
    if (takeWin32Fault(Win32Call::SetupDiGetDeviceInstanceId, &error)) return FALSE;
    platform::win32::DeviceInfoSet* set = setOf(DeviceInfoSet);
    if (set == nullptr) return FALSE;
    size_t device = 0;
    if (!deviceOf(*set, DeviceInfoData, &device)) return FALSE;
    const std::u16string& id = set->devices[device];
    // Counted in characters with the null: an id of 10 characters needs 11. The copy below turns
    // this into bytes.
    auto needed = static_cast<DWORD>(id.size() + 1);
    if (RequiredSize != nullptr) *RequiredSize = needed;
    if (DeviceInstanceId == nullptr && DeviceInstanceIdSize != 0) return fail(ERROR_INVALID_USER_BUFFER);
    if (DeviceInstanceId == nullptr || DeviceInstanceIdSize < needed) return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(DeviceInstanceId, id.c_str(), needed * sizeof(WCHAR));
    return TRUE;
}

namespace platform {
// Counts the map entries registered under the caller's process id, and gives 0 when there is no
// state.
size_t openDeviceInfoSets() {
    Win32State* s = tryState();
    if (s == nullptr) return 0;
    ULONG me = currentProcess().id();
    std::lock_guard guard(s->setMutex);
    return static_cast<size_t>(std::count_if(s->deviceInfoSets.begin(), s->deviceInfoSets.end(),
                                             [me](const auto& entry) { return entry.second == me; }));
}
}  // namespace platform
