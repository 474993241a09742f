// The COM basics: IUnknown and IClassFactory, initialisation per thread,
// CoCreateInstance over a table of classes built into the machine and over the
// in-process servers the registry names (HKCR\CLSID\{clsid}\InprocServer32),
// the unloading of servers that agree to go, and task memory.
#pragma once

#include "platform/win32/windef.h"
#include "platform/win32/winerror.h"

// {00000000-0000-0000-C000-000000000046}
inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct IUnknown {
    virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};
using LPUNKNOWN = IUnknown*;

// {00000001-0000-0000-C000-000000000046}
inline constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct IClassFactory : IUnknown {
    virtual HRESULT CreateInstance(LPUNKNOWN pUnkOuter, REFIID riid, void** ppvObject) = 0;
    virtual HRESULT LockServer(BOOL fLock) = 0;

protected:
    ~IClassFactory() = default;
};

// The two exports COM looks up in an in-process server.
using LPFNGETCLASSOBJECT = HRESULT (*)(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
using LPFNCANUNLOADNOW = HRESULT (*)();

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

// S_OK the first time on a thread, S_FALSE again (each call to be matched by
// CoUninitialize); RPC_E_CHANGED_MODE for another apartment model.
HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
HRESULT CoInitialize(LPVOID pvReserved);
VOID CoUninitialize();
// CO_E_NOTINITIALIZED on a thread that has not initialised COM,
// REGDB_E_CLASSNOTREG for a class the machine does not know,
// CLASS_E_NOAGGREGATION for an outer unknown of a built-in class. A registered
// server's class goes through its class factory (CoGetClassObject).
HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv);
// The class object of a registered in-process server: loads the module that
// InprocServer32 names (once per process) and asks its DllGetClassObject.
// REGDB_E_CLASSNOTREG without the entry, HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)
// when the module cannot be loaded, CO_E_ERRORINDLL without the export.
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid, LPVOID* ppv);
// Unloads the calling process's servers whose DllCanUnloadNow answers S_OK. The
// last CoUninitialize of a process does the same.
VOID CoFreeUnusedLibraries();

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in task memory (CoTaskMemFree);
// E_OUTOFMEMORY, E_INVALIDARG without an out pointer.
HRESULT StringFromCLSID(REFCLSID rclsid, LPWSTR* lplpsz);
// The braced registry form back; CO_E_CLASSSTRING for any other text.
HRESULT CLSIDFromString(LPCWSTR lpsz, CLSID* pclsid);

LPVOID CoTaskMemAlloc(SIZE_T cb);
VOID CoTaskMemFree(LPVOID pv);

namespace platform {
// A class CoCreateInstance can make: creates the object and queries it for riid.
using ComClassFactoryFunction = HRESULT (*)(REFIID riid, void** ppv);
// Adds (or replaces) a class of the machine's table; machine-wide, reset with the machine.
void registerBuiltInComClass(const CLSID& clsid, ComClassFactoryFunction create);
// True while the calling thread has initialised COM.
bool comInitializedOnThread();
}  // namespace platform
