// SetupAPI device-interface enumeration over the machine's Plug and Play
// interfaces (platform/km/pnp_interfaces.h) and device registry properties.
//
// A device information set is a snapshot taken by SetupDiGetClassDevsW; it
// belongs to the calling process (ending the process frees it) and must be
// destroyed with SetupDiDestroyDeviceInfoList: a set left in the system process
// when the machine shuts down stops it with DEVICE_INFO_SET_LEAKED.
#pragma once

#include "platform/win32/windef.h"
#include "platform/win32/winerror.h"

using HDEVINFO = PVOID;
using DEVINST = DWORD;

constexpr DWORD DIGCF_DEFAULT = 0x00000001;
constexpr DWORD DIGCF_PRESENT = 0x00000002;
constexpr DWORD DIGCF_ALLCLASSES = 0x00000004;
constexpr DWORD DIGCF_PROFILE = 0x00000008;
constexpr DWORD DIGCF_DEVICEINTERFACE = 0x00000010;

// SP_DEVICE_INTERFACE_DATA.Flags
constexpr DWORD SPINT_ACTIVE = 0x00000001;
constexpr DWORD SPINT_DEFAULT = 0x00000002;
constexpr DWORD SPINT_REMOVED = 0x00000004;

// Device registry properties.
constexpr DWORD SPDRP_DEVICEDESC = 0x00000000;
constexpr DWORD SPDRP_HARDWAREID = 0x00000001;
constexpr DWORD SPDRP_COMPATIBLEIDS = 0x00000002;
constexpr DWORD SPDRP_SERVICE = 0x00000004;
constexpr DWORD SPDRP_CLASS = 0x00000007;
constexpr DWORD SPDRP_CLASSGUID = 0x00000008;
constexpr DWORD SPDRP_DRIVER = 0x00000009;
constexpr DWORD SPDRP_MFG = 0x0000000B;
constexpr DWORD SPDRP_FRIENDLYNAME = 0x0000000C;
constexpr DWORD SPDRP_LOCATION_INFORMATION = 0x0000000D;

struct SP_DEVINFO_DATA {
    DWORD cbSize;  // sizeof(SP_DEVINFO_DATA), set by the caller
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
};
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;
static_assert(sizeof(SP_DEVINFO_DATA) == 32);

struct SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;  // sizeof(SP_DEVICE_INTERFACE_DATA), set by the caller
    GUID InterfaceClassGuid;
    DWORD Flags;   // SPINT_*
    ULONG_PTR Reserved;
};
using PSP_DEVICE_INTERFACE_DATA = SP_DEVICE_INTERFACE_DATA*;
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32);

struct SP_DEVICE_INTERFACE_DETAIL_DATA_W {
    DWORD cbSize;  // the fixed part, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W), set by the caller
    WCHAR DevicePath[1];
};
using PSP_DEVICE_INTERFACE_DETAIL_DATA_W = SP_DEVICE_INTERFACE_DETAIL_DATA_W*;
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 8);

// With DIGCF_DEVICEINTERFACE: the interfaces of ClassGuid (of every class with
// DIGCF_ALLCLASSES); with DIGCF_PRESENT only the enabled ones of present devices;
// Enumerator ("USB") keeps the devices whose instance id begins with it.
// Without DIGCF_DEVICEINTERFACE the set is the devices of those interfaces.
// INVALID_HANDLE_VALUE with ERROR_INVALID_PARAMETER for a null class without
// DIGCF_ALLCLASSES.
HDEVINFO SetupDiGetClassDevsW(const GUID* ClassGuid, LPCWSTR Enumerator, HWND hwndParent, DWORD Flags);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);

// FALSE with ERROR_NO_MORE_ITEMS past the last interface of the class (of the
// device when DeviceInfoData is given); ERROR_INVALID_USER_BUFFER for a wrong cbSize.
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                 const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                 PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
BOOL SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData);
// The size query: a null detail with size 0 gives FALSE, ERROR_INSUFFICIENT_BUFFER
// and *RequiredSize; a buffer too small for the path likewise. DeviceInfoData,
// when given, receives the interface's device.
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                      DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                      PSP_DEVINFO_DATA DeviceInfoData);
// The value's bytes as stored (a text may lack its null). ERROR_INVALID_DATA when
// the device has no such property, ERROR_INSUFFICIENT_BUFFER (with *RequiredSize)
// when the buffer is too small or null.
BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                       PDWORD PropertyRegDataType, PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                       PDWORD RequiredSize);
// DeviceInstanceIdSize and *RequiredSize in characters, with the null.
BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, LPWSTR DeviceInstanceId,
                                 DWORD DeviceInstanceIdSize, PDWORD RequiredSize);

namespace platform {
// Device information sets of the calling process not yet destroyed.
size_t openDeviceInfoSets();
}  // namespace platform
