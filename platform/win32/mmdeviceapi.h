// The Core Audio device API as far as the device access library uses it: the
// endpoint enumerator (CoCreateInstance of CLSID_MMDeviceEnumerator), endpoint
// collections, endpoints with their property store, and the endpoint format
// control's reset. The endpoints are the machine's audio endpoints, which the
// audio stack (and tests) add with platform::addAudioEndpoint.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/objbase.h"
#include "platform/win32/windef.h"
#include "platform/win32/winerror.h"

// ---- Property values (propidl.h / propsys.h) ------------------------------------

constexpr VARTYPE VT_EMPTY = 0;
constexpr VARTYPE VT_I4 = 3;
constexpr VARTYPE VT_BOOL = 11;
constexpr VARTYPE VT_UI4 = 19;
constexpr VARTYPE VT_LPWSTR = 31;
constexpr VARTYPE VT_BLOB = 65;

struct BLOB {
    ULONG cbSize;
    BYTE* pBlobData;
};

struct PROPVARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONG lVal;
        ULONG ulVal;
        SHORT boolVal;
        LPWSTR pwszVal;  // CoTaskMemAlloc'ed; PropVariantClear frees it
        BLOB blob;
    };
};
using REFPROPVARIANT = const PROPVARIANT&;
static_assert(sizeof(PROPVARIANT) == 24);

inline VOID PropVariantInit(PROPVARIANT* pvar) { std::memset(pvar, 0, sizeof(PROPVARIANT)); }
// Frees what the value owns and leaves it VT_EMPTY.
HRESULT PropVariantClear(PROPVARIANT* pvar);

struct PROPERTYKEY {
    GUID fmtid;
    DWORD pid;
};
using REFPROPERTYKEY = const PROPERTYKEY&;
static_assert(sizeof(PROPERTYKEY) == 20);

constexpr DWORD STGM_READ = 0x00000000;
constexpr DWORD STGM_WRITE = 0x00000001;
constexpr DWORD STGM_READWRITE = 0x00000002;

// {886D8EEB-8CF2-4446-8D02-CDBA1DBDCF99}
inline constexpr IID IID_IPropertyStore = {0x886D8EEB, 0x8CF2, 0x4446, {0x8D, 0x02, 0xCD, 0xBA, 0x1D, 0xBD, 0xCF, 0x99}};

struct IPropertyStore : IUnknown {
    virtual HRESULT GetCount(DWORD* cProps) = 0;
    virtual HRESULT GetAt(DWORD iProp, PROPERTYKEY* pkey) = 0;
    // A key the store does not hold gives S_OK and VT_EMPTY.
    virtual HRESULT GetValue(REFPROPERTYKEY key, PROPVARIANT* pv) = 0;
    virtual HRESULT SetValue(REFPROPERTYKEY key, REFPROPVARIANT propvar) = 0;
    virtual HRESULT Commit() = 0;
};

// ---- Endpoints (mmdeviceapi.h) ------------------------------------------------

enum EDataFlow { eRender = 0, eCapture = 1, eAll = 2 };
enum ERole { eConsole = 0, eMultimedia = 1, eCommunications = 2 };

constexpr DWORD DEVICE_STATE_ACTIVE = 0x00000001;
constexpr DWORD DEVICE_STATE_DISABLED = 0x00000002;
constexpr DWORD DEVICE_STATE_NOTPRESENT = 0x00000004;
constexpr DWORD DEVICE_STATE_UNPLUGGED = 0x00000008;
constexpr DWORD DEVICE_STATEMASK_ALL = 0x0000000F;

// {BCDE0395-E52F-467C-8E3D-C4579291692E}
inline constexpr CLSID CLSID_MMDeviceEnumerator = {0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
// {A95664D2-9614-4F35-A746-DE8DB63617E6}
inline constexpr IID IID_IMMDeviceEnumerator = {0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
// {0BD7A1BE-7A1A-44DB-8397-CC5392387B5E}
inline constexpr IID IID_IMMDeviceCollection = {0x0BD7A1BE, 0x7A1A, 0x44DB, {0x83, 0x97, 0xCC, 0x53, 0x92, 0x38, 0x7B, 0x5E}};
// {D666063F-1587-4E43-81F1-B948E807363F}
inline constexpr IID IID_IMMDevice = {0xD666063F, 0x1587, 0x4E43, {0x81, 0xF1, 0xB9, 0x48, 0xE8, 0x07, 0x36, 0x3F}};
// {784CFD40-9F89-456E-A1A6-873B006A664E}
inline constexpr IID IID_IAudioEndpointFormatControl = {0x784CFD40, 0x9F89, 0x456E, {0xA1, 0xA6, 0x87, 0x3B, 0x00, 0x6A, 0x66, 0x4E}};

constexpr DWORD ENDPOINT_FORMAT_RESET_MIX_ONLY = 0x00000001;

struct IAudioEndpointFormatControl : IUnknown {
    virtual HRESULT ResetToDefault(DWORD ResetFlags) = 0;
};

struct IMMDevice : IUnknown {
    // IID_IAudioEndpointFormatControl is the one interface endpoints activate.
    virtual HRESULT Activate(REFIID iid, DWORD dwClsCtx, PROPVARIANT* pActivationParams, void** ppInterface) = 0;
    virtual HRESULT OpenPropertyStore(DWORD stgmAccess, IPropertyStore** ppProperties) = 0;
    virtual HRESULT GetId(LPWSTR* ppstrId) = 0;  // CoTaskMemFree the text
    virtual HRESULT GetState(DWORD* pdwState) = 0;
};

struct IMMDeviceCollection : IUnknown {
    virtual HRESULT GetCount(UINT* pcDevices) = 0;
    virtual HRESULT Item(UINT nDevice, IMMDevice** ppDevice) = 0;
};

struct IMMDeviceEnumerator : IUnknown {
    // The endpoints of the flow (eAll: both) whose state is in dwStateMask, in the order they were added.
    virtual HRESULT EnumAudioEndpoints(EDataFlow dataFlow, DWORD dwStateMask, IMMDeviceCollection** ppDevices) = 0;
    virtual HRESULT GetDefaultAudioEndpoint(EDataFlow dataFlow, ERole role, IMMDevice** ppEndpoint) = 0;
    virtual HRESULT GetDevice(LPCWSTR pwstrId, IMMDevice** ppDevice) = 0;
};

namespace platform {

// The property of an endpoint that holds its device's instance path, as text:
// {B3F8FA53-0004-438E-9003-51A46E139BFC}, 2.
inline constexpr PROPERTYKEY kEndpointDeviceInstancePathKey = {
    {0xB3F8FA53, 0x0004, 0x438E, {0x90, 0x03, 0x51, 0xA4, 0x6E, 0x13, 0x9B, 0xFC}}, 2};

struct AudioEndpointSettings {
    std::u16string id;  // "{0.0.0.00000000}.{...}"
    EDataFlow flow = eRender;
    DWORD state = DEVICE_STATE_ACTIVE;
    // The kEndpointDeviceInstancePathKey value: VT_LPWSTR with this text, or
    // VT_UI4 (not a text) when instancePathAsText is false.
    std::u16string deviceInstancePath;
    bool instancePathAsText = true;
    HRESULT resetResult = S_OK;  // what ResetToDefault returns
};

// The machine's endpoints, machine-wide and reset with the machine. The first
// added of each flow is the default.
void addAudioEndpoint(const AudioEndpointSettings& endpoint);
bool removeAudioEndpoint(const std::u16string& id);
void setAudioEndpointState(const std::u16string& id, DWORD state);
// ResetToDefault calls the endpoint received, with their flags in order.
std::vector<DWORD> audioEndpointFormatResets(const std::u16string& id);

}  // namespace platform
