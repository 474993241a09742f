// Plug and Play device interfaces and device properties.
//
// A driver registers an interface of a class (a GUID) on its physical device
// object, optionally with a reference string, and turns it on and off. The
// interface's symbolic link is "\??\<instance path with '#' for '\'>#{guid}"
// followed by "\<reference string>" when it has one; user mode sees the same
// name as "\\?\...". Opening such a path reaches the top of the device's stack
// with the path's tail after the "#{guid}" part (e.g. "\asio") as the file name,
// as on Windows, where the reference string travels as the rest of the path.
//
// Registrations last as long as the machine (Windows keeps them in the
// registry); only an enabled interface on a device that has not been removed can
// be opened or is listed as present.
//
// Device properties (service, description, friendly name, ...) live where
// Windows keeps them, as values of the instance key
// \Registry\Machine\SYSTEM\CurrentControlSet\Enum\<instance path>; whoever
// creates the physical device object (the USB stand-in, a test's fake unit)
// writes them with setDeviceProperties.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/km/ex.h"
#include "platform/km/io.h"
#include "platform/km/ntstatus.h"
#include "platform/km/types.h"

// Registers (or finds) the interface and returns its symbolic link name in
// *SymbolicLinkName, allocated from paged pool; the caller frees it with
// RtlFreeUnicodeString. The device must be a physical device object with an
// instance path (platform::setDeviceInstancePath), else
// STATUS_INVALID_DEVICE_REQUEST. Registering the same interface again returns
// the same name. PASSIVE_LEVEL.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName);
// Enables or disables a registered interface. STATUS_OBJECT_NAME_NOT_FOUND for
// an unknown name or when disabling an interface that is not enabled;
// STATUS_OBJECT_NAME_EXISTS (a success) when enabling one that already is.
// PASSIVE_LEVEL.
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable);

namespace platform {

// Device registry properties, one value each under the instance key. Empty
// texts and lists are not written.
struct DeviceProperties {
    std::u16string service;                   // "Service", SPDRP_SERVICE
    std::u16string description;               // "DeviceDesc", SPDRP_DEVICEDESC
    std::u16string friendlyName;              // "FriendlyName", SPDRP_FRIENDLYNAME
    std::u16string manufacturer;              // "Mfg", SPDRP_MFG
    std::u16string className;                 // "Class", SPDRP_CLASS
    std::u16string classGuid;                 // "ClassGUID", SPDRP_CLASSGUID, "{...}" text
    std::u16string driver;                    // "Driver", SPDRP_DRIVER: the driver key under Control\Class
    std::u16string locationInformation;       // "LocationInformation", SPDRP_LOCATION_INFORMATION
    std::vector<std::u16string> hardwareIds;  // "HardwareID", SPDRP_HARDWAREID (REG_MULTI_SZ)
    std::vector<std::u16string> compatibleIds;  // "CompatibleIDs", SPDRP_COMPATIBLEIDS (REG_MULTI_SZ)
};

// The instance key of a device: \Registry\Machine\SYSTEM\CurrentControlSet\Enum\<instancePath>.
std::u16string deviceInstanceKeyPath(std::u16string_view instancePath);
// Writes the properties as REG_SZ (with their terminating null) and REG_MULTI_SZ
// values, creating the instance key.
NTSTATUS setDeviceProperties(std::u16string_view instancePath, const DeviceProperties& properties);

// What the PnP manager does when a device goes (surprise removal, unplug): its
// enabled interfaces are disabled, with removal notices, and the object is
// forgotten. The device's creator calls it before it deletes the object.
void deviceRemoved(PDEVICE_OBJECT physicalDeviceObject);

struct DeviceInterfaceInfo {
    GUID interfaceClass{};
    std::u16string symbolicLink;     // "\??\USB#VID_...#{guid}\wave_48000"
    std::u16string devicePath;       // "\\?\USB#VID_...#{guid}\wave_48000", the user-mode form
    std::u16string instancePath;     // "USB\VID_...\..."
    std::u16string referenceString;  // "wave_48000", empty when none
    ULONG devInst = 0;               // the device's node number, from 1
    bool enabled = false;
    bool devicePresent = false;      // the physical device object exists
};

// Registered interfaces in registration order; of one class unless
// `interfaceClass` is null; only enabled ones on present devices when `presentOnly`.
std::vector<DeviceInterfaceInfo> deviceInterfaces(const GUID* interfaceClass, bool presentOnly);
// The node number of a device instance (0 when it has no interface registered).
ULONG deviceNodeNumber(std::u16string_view instancePath);

// Resolves a path that begins with an enabled interface's symbolic link, in its
// "\??\" or "\\?\" form, compared without regard to case. Returns the interface's
// physical device object with a reference the caller drops (ObDereferenceObject),
// and in *remainder the rest of the path ("\asio", or empty); null when no
// enabled interface matches.
PDEVICE_OBJECT resolveDeviceInterfacePath(std::u16string_view path, std::u16string* remainder);

// Interface arrival (enabled) and removal (disabled) notices, delivered on the
// thread that changed the state, after the change, outside any lock.
using DeviceInterfaceListener = std::function<void(const DeviceInterfaceInfo& info, bool arrived)>;
uint64_t watchDeviceInterfaces(DeviceInterfaceListener listener);
void cancelDeviceInterfaceWatch(uint64_t id);

// Formats a GUID as "{6994ad04-93ef-11d0-a3cc-00a0c9223196}" (lower case, as
// interface links carry it) or in upper case (as registry texts carry class ids).
std::u16string guidToString(const GUID& guid, bool upperCase = false);
// Parses "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in either case.
bool guidFromString(std::u16string_view text, GUID* guid);

}  // namespace platform
