// Fault injection for the Win32 stand-in: a chosen call fails with a chosen
// error, doing nothing else, as when Windows runs out of resources or a device
// refuses. Machine-wide; reset with the machine. The registry functions use the
// store's own injection (Registry::failNextOperations).
#pragma once

#include "platform/win32/windef.h"

namespace platform {

enum class Win32Call {
    CreateFile,
    DeviceIoControl,
    ReadFile,
    WriteFile,
    CreateEvent,
    OpenEvent,
    CreateMutex,
    OpenMutex,
    CreateSemaphore,
    CreateThread,
    RegisterWindowMessage,
    SetupDiGetClassDevs,
    SetupDiEnumDeviceInterfaces,
    SetupDiGetDeviceInterfaceDetail,
    SetupDiGetDeviceRegistryProperty,
    SetupDiGetDeviceInstanceId,
    CoCreateInstance,     // fails with HRESULT_FROM_WIN32(error)
    EnumAudioEndpoints,   // likewise
    AvSetMmThreadCharacteristics,
    AvSetMmThreadPriority,
    SetThreadPriority,
    CreateWindowEx,
    RegisterClassEx,
    SetTimer,
    Count
};

// After `skip` more calls of `call` succeed, the next `count` calls fail with
// `error` (GetLastError; HRESULT_FROM_WIN32(error) for the COM calls).
void failWin32Call(Win32Call call, DWORD error, unsigned count = 1, unsigned skip = 0);
void clearWin32Faults();
// Used by the Win32 functions on entry: true (with the error set as the last
// error) when this call is to fail.
bool takeWin32Fault(Win32Call call, DWORD* error);

}  // namespace platform
