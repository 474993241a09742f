// COM initialisation per thread, the machine's table of built-in classes, and
// task memory.
#include <cstdlib>

#include "platform/win32/errhandlingapi.h"
#include "platform/win32/faults.h"
#include "platform/win32/mmdeviceapi.h"
#include "platform/win32/objbase.h"
#include "platform/win32/win32_internal.h"

using namespace platform;
using namespace platform::win32;

namespace platform::win32 {
// Keeps a per-thread count of COM initialisations and creates objects only on a thread whose count
// is above zero. Creation looks the class up in a shared table guarded by comMutex, which
// registration fills at run time, and falls back to the device enumerator declared here. The task
// memory functions sit directly on the C heap.
HRESULT createDeviceEnumerator(REFIID riid, void** ppv);  // core_audio.cpp
}

namespace {

struct Apartment {
    unsigned count = 0;
    DWORD model = COINIT_MULTITHREADED;
};
thread_local Apartment t_apartment;

}  // namespace

HRESULT CoInitializeEx(LPVOID, DWORD dwCoInit) {
    DWORD model = dwCoInit & COINIT_APARTMENTTHREADED;
    // The outermost call fixes the model. A nested call asking for the other one fails and leaves
    // the count alone, so it must not be paired with CoUninitialize.
    if (t_apartment.count > 0 && t_apartment.model != model) return RPC_E_CHANGED_MODE;
    t_apartment.model = model;
    return t_apartment.count++ == 0 ? S_OK : S_FALSE;
}

HRESULT CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

VOID CoUninitialize() {
    if (t_apartment.count > 0) --t_apartment.count;
}

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD, REFIID riid, LPVOID* ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (t_apartment.count == 0) return CO_E_NOTINITIALIZED;
    if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
    DWORD error;
    if (takeWin32Fault(Win32Call::CoCreateInstance, &error)) return HRESULT_FROM_WIN32(error);
    ComClassFactoryFunction create = nullptr;
    {
        // The lock covers the lookup only; the factory runs after it is released and may itself
        // register or create classes.
        Win32State& s = state();
        std::lock_guard guard(s.comMutex);
        for (const auto& [clsid, factory] : s.comClasses) {
            if (clsid == rclsid) create = factory;
        }
    }
    // A registered class wins over the built-in enumerator under the same CLSID.
    if (create == nullptr && rclsid == CLSID_MMDeviceEnumerator) create = createDeviceEnumerator;
    if (create == nullptr) return REGDB_E_CLASSNOTREG;
    return create(riid, ppv);
}

// malloc(0) may return null, which a caller would take for lack of memory.
LPVOID CoTaskMemAlloc(SIZE_T cb) { return std::malloc(cb == 0 ? 1 : cb); }
VOID CoTaskMemFree(LPVOID pv) { std::free(pv); }

namespace platform {

void registerBuiltInComClass(const CLSID& clsid, ComClassFactoryFunction create) {
    Win32State& s = state();
    std::lock_guard guard(s.comMutex);
    for (auto& entry : s.comClasses) {
        if (entry.first == clsid) {
            entry.second = create;
            return;
        }
    }
    s.comClasses.emplace_back(clsid, create);
}

bool comInitializedOnThread() { return t_apartment.count > 0; }

}  // namespace platform
