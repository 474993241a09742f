// COM initialisation per thread, the machine's table of built-in classes, the
// in-process servers of the registry, and task memory.
#include <algorithm>
#include <cstdlib>

#include "platform/com/com.h"
#include "platform/win32/libloaderapi.h"
#include "platform/win32/winreg.h"

#include "platform/win32/errhandlingapi.h"
#include "platform/win32/faults.h"
#include "platform/win32/mmdeviceapi.h"
#include "platform/win32/objbase.h"
#include "platform/win32/win32_internal.h"

using namespace platform;
using namespace platform::win32;

namespace platform::win32 {
// Keeps COM's bookkeeping at two levels: each thread counts its own initialisations, while the
// process-wide state, guarded by comMutex, counts initialised threads and lists the server modules
// COM loaded per process. Object creation needs an initialised thread; it tries the built-in class
// table first, then the built-in device enumerator, then the registry's in-process server through
// its class factory. When a process's last initialised thread uninitialises, servers that agree
// are unloaded. The rest converts class ids to and from text and hands out task memory.
HRESULT createDeviceEnumerator(REFIID riid, void** ppv);  // core_audio.cpp
}

namespace {

// The model means something only while count is above zero; the first initialisation after a full
// uninitialise may choose a different one.
struct Apartment {
    unsigned count = 0;
    DWORD model = COINIT_MULTITHREADED;
};
thread_local Apartment t_apartment;

// Asks each server COM loaded into the process whether it may go, and unloads
// those that agree.
void freeUnusedServers(ULONG process) {
    Win32State& s = state();
    std::vector<HMODULE> servers;
    {
        std::lock_guard guard(s.comMutex);
        auto found = s.comServers.find(process);
        if (found == s.comServers.end()) return;
        // Copied so that comMutex is free while DllCanUnloadNow and FreeLibrary run server code,
        // which may call back into functions here that take the lock.
        servers = found->second;
    }
    for (HMODULE module : servers) {
        auto canUnload = reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(module, "DllCanUnloadNow"));
        // A server without the export stays until the process ends.
        if (canUnload == nullptr || canUnload() != S_OK) continue;
        {
            std::lock_guard guard(s.comMutex);
            // The entry goes before the module reference does, so a later CoGetClassObject loads
            // the server anew instead of counting on the reference given back below.
            std::erase(s.comServers[process], module);
        }
        FreeLibrary(module);
    }
}

}  // namespace

HRESULT CoInitializeEx(LPVOID, DWORD dwCoInit) {
    // Only the apartment bit counts; other flags are ignored, so 0x6 and 0x2 both give model 2.
    // Without the bit the model is 0, multithreaded.
    DWORD model = dwCoInit & COINIT_APARTMENTTHREADED;
    if (t_apartment.count > 0 && t_apartment.model != model) return RPC_E_CHANGED_MODE;
    t_apartment.model = model;
    // A nested call returns S_FALSE but is still counted, so it needs its own CoUninitialize. Only
    // the 0 to 1 step adds the thread to the process count.
    if (t_apartment.count++ != 0) return S_FALSE;
    Win32State& s = state();
    std::lock_guard guard(s.comMutex);
    ++s.comThreads[currentProcess().id()];
    return S_OK;
}

HRESULT CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

VOID CoUninitialize() {
    // A surplus call does nothing, and neither does one that leaves outer initialisations open.
    if (t_apartment.count == 0 || --t_apartment.count != 0) return;
    ULONG process = currentProcess().id();
    bool last = false;
    {
        Win32State& s = state();
        std::lock_guard guard(s.comMutex);
        unsigned& threads = s.comThreads[process];
        if (threads > 0) --threads;
        last = threads == 0;
    }
    // Called after the lock is released, because freeUnusedServers takes comMutex itself.
    if (last) freeUnusedServers(process);
}

VOID CoFreeUnusedLibraries() { freeUnusedServers(currentProcess().id()); }

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD, LPVOID, REFIID riid, LPVOID* ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (t_apartment.count == 0) return CO_E_NOTINITIALIZED;
    std::u16string key = u"CLSID\\";
    for (char c : platform::guidText(rclsid)) key.push_back(static_cast<char16_t>(c));
    key += u"\\InprocServer32";
    HKEY server = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &server) != ERROR_SUCCESS) return REGDB_E_CLASSNOTREG;
    WCHAR path[MAX_PATH + 1] = {};
    DWORD type = 0;
    // One WCHAR is held back, so the zeroed last element still ends a value stored without a
    // terminator. A path that does not fit fails the read and counts as not registered.
    DWORD bytes = sizeof path - sizeof(WCHAR);
    LSTATUS read = RegQueryValueExW(server, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(path), &bytes);
    RegCloseKey(server);
    if (read != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || path[0] == 0) return REGDB_E_CLASSNOTREG;

    // One load per process for all of COM's use of the module; CoFreeUnusedLibraries
    // returns it. Looked up and loaded under the lock, so two threads load it once.
    HMODULE module = nullptr;
    {
        Win32State& s = state();
        std::lock_guard guard(s.comMutex);
        std::vector<HMODULE>& servers = s.comServers[currentProcess().id()];
        HMODULE loaded = GetModuleHandleW(path);
        // Being loaded is not enough: a module that other code loaded is loaded once more, so that
        // COM owns a reference that freeUnusedServers can return.
        if (loaded != nullptr && std::ranges::find(servers, loaded) != servers.end()) {
            module = loaded;
        } else {
            module = LoadLibraryW(path);
            if (module == nullptr) return HRESULT_FROM_WIN32(GetLastError());
            servers.push_back(module);
        }
    }
    auto getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module, "DllGetClassObject"));
    if (getClassObject == nullptr) return CO_E_ERRORINDLL;
    return getClassObject(rclsid, riid, ppv);
}

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (t_apartment.count == 0) return CO_E_NOTINITIALIZED;
    DWORD error;
    // Taken before any lookup, so an injected fault hits built-in and registered classes alike.
    if (takeWin32Fault(Win32Call::CoCreateInstance, &error)) return HRESULT_FROM_WIN32(error);
    ComClassFactoryFunction create = nullptr;
    {
        Win32State& s = state();
        std::lock_guard guard(s.comMutex);
        // Only the function pointer is taken under the lock; the factory runs after it is
        // released.
        for (const auto& [clsid, factory] : s.comClasses) {
            if (clsid == rclsid) create = factory;
        }
    }
    if (create == nullptr && rclsid == CLSID_MMDeviceEnumerator) create = createDeviceEnumerator;
    if (create != nullptr) {
        if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
        return create(riid, ppv);
    }
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    // The factory was needed for this one call and is released whether or not the creation
    // succeeded.
    factory->Release();
    return hr;
}

// The caller frees the string with CoTaskMemFree; when memory runs out, the output is null.
HRESULT StringFromCLSID(REFCLSID rclsid, LPWSTR* lplpsz) {
    if (lplpsz == nullptr) return E_INVALIDARG;
    std::string text = platform::guidText(rclsid);
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
    *lplpsz = out;
    if (out == nullptr) return E_OUTOFMEMORY;
    for (size_t i = 0; i < text.size(); ++i) out[i] = static_cast<WCHAR>(text[i]);
    out[text.size()] = 0;
    return S_OK;
}

// Accepts exactly the 38-character braced form with 8-4-4-4-12 hex digits in either case. pclsid
// is written only after the whole text has parsed.
HRESULT CLSIDFromString(LPCWSTR lpsz, CLSID* pclsid) {
    if (lpsz == nullptr || pclsid == nullptr) return E_INVALIDARG;
    std::u16string_view text = textOf(lpsz);
    if (text.size() != 38 || text[0] != u'{' || text[37] != u'}') return CO_E_CLASSSTRING;
    auto hex = [&](size_t at, size_t digits, unsigned long long* value) {
        *value = 0;
        for (size_t i = 0; i < digits; ++i) {
            char16_t c = text[at + i];
            // 16 marks a character that is no hex digit. For "1F" the value goes 1, then 1 << 4 |
            // 15 = 31.
            unsigned digit = c >= u'0' && c <= u'9'   ? c - u'0'
                             : c >= u'a' && c <= u'f' ? c - u'a' + 10
                             : c >= u'A' && c <= u'F' ? c - u'A' + 10
                                                      : 16;
            if (digit == 16) return false;
            *value = *value << 4 | digit;
        }
        return true;
    };
    if (text[9] != u'-' || text[14] != u'-' || text[19] != u'-' || text[24] != u'-') return CO_E_CLASSSTRING;
    unsigned long long v[11];
    bool ok = hex(1, 8, &v[0]) && hex(10, 4, &v[1]) && hex(15, 4, &v[2]) && hex(20, 2, &v[3]) && hex(22, 2, &v[4]);
    // The last group is read as six bytes: i = 0 takes characters 25 and 26, i = 5 takes 35 and
    // 36, just before the closing brace at 37.
    for (size_t i = 0; ok && i < 6; ++i) ok = hex(25 + 2 * i, 2, &v[5 + i]);
    if (!ok) return CO_E_CLASSSTRING;
    pclsid->Data1 = static_cast<ULONG>(v[0]);
    pclsid->Data2 = static_cast<USHORT>(v[1]);
    pclsid->Data3 = static_cast<USHORT>(v[2]);
    // v[3] and v[4] hold the fourth group, v[5] to v[10] the last, so together they fill the eight
    // bytes in text order.
    for (size_t i = 0; i < 8; ++i) pclsid->Data4[i] = static_cast<UCHAR>(v[3 + i]);
    return S_OK;
}

// A request for 0 bytes still allocates one, since malloc(0) may return null, which callers would
// take for a failure.
LPVOID CoTaskMemAlloc(SIZE_T cb) { return std::malloc(cb == 0 ? 1 : cb); }
VOID CoTaskMemFree(LPVOID pv) { std::free(pv); }

namespace platform {

// Registering a class id again replaces its function, so the table holds at most one entry per id.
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
