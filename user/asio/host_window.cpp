// The window thread as far as the driver's start-up needs it: it owns the
// single-host mutex for the driver object's life and tells init whether it got
// it; and the wait for a powered unit.
#include <cstdio>

#include "platform/win32/errhandlingapi.h"
#include "platform/win32/processthreadsapi.h"
#include "platform/win32/sysinfoapi.h"
#include "user/asio/asio_driver.h"
#include "user/asio/asio_trace.h"

UA_PROFILE_NAMESPACE_BEGIN

DWORD CKivAsioDriver::WindowThreadEntry(LPVOID context) {
    auto* driver = static_cast<CKivAsioDriver*>(context);
    HANDLE mutex = CreateMutexW(nullptr, TRUE, kModelProfile.singleHostMutexName);
    if (mutex == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
        if (mutex != nullptr) CloseHandle(mutex);
        std::snprintf(driver->errorText, sizeof(driver->errorText), "%s", "Used by another ASIO host\n");
        SetEvent(driver->windowReady);
        return 1;
    }
    // The quit event stands for the hidden window: init and the destructor end
    // the thread through it.
    HANDLE quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (quit == nullptr) {
        ReleaseMutex(mutex);
        CloseHandle(mutex);
        std::snprintf(driver->errorText, sizeof(driver->errorText), "%s", "No sufficient system resource\n");
        SetEvent(driver->windowReady);
        return 1;
    }
    driver->singleHostMutex = mutex;
    driver->hiddenWindow = quit;
    SetEvent(driver->windowReady);
    WaitForSingleObject(quit, INFINITE);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    return 0;
}

void CKivAsioDriver::EndWindowThread() {
    if (windowThread == nullptr) return;
    HANDLE quit = hiddenWindow;
    if (quit != nullptr) SetEvent(quit);
    WaitForSingleObject(windowThread, INFINITE);
    CloseHandle(windowThread);
    windowThread = nullptr;
    if (quit != nullptr) CloseHandle(quit);
    hiddenWindow = nullptr;
    singleHostMutex = nullptr;
}

BOOL CKivAsioDriver::WaitDevicePowered(DWORD milliseconds) {
    const ULONGLONG until = GetTickCount64() + milliseconds;
    for (;;) {
        BOOL powered = FALSE;
        if (!device.GetPowerState(&powered)) return FALSE;  // a closed session cannot tell
        if (powered) return TRUE;
        if (GetTickCount64() >= until) return FALSE;
        Sleep(100);
    }
}

UA_PROFILE_NAMESPACE_END
