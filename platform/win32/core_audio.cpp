// The Core Audio device API over the machine's endpoint table. Objects hold an
// endpoint's id and look it up at each call, so an endpoint that went away
// answers AUDCLNT_E_DEVICE_INVALIDATED rather than stale data.
#include <atomic>
#include <cstring>

#include "platform/win32/errhandlingapi.h"
#include "platform/win32/faults.h"
#include "platform/win32/mmdeviceapi.h"
#include "platform/win32/win32_internal.h"

using namespace platform;
using namespace platform::win32;

namespace {

// Serves device enumeration, endpoint properties and format resets from one table of endpoints
// shared by the process. The enumerator hands out devices, directly or through a collection, and a
// device hands out its property store or format control; each of these carries only the id string.
// Calls that need endpoint data go back to the table through withEndpoint, under endpointMutex.
// The functions at the end add, change and remove table entries, and objects already handed out
// see the change at their next call.
constexpr HRESULT AUDCLNT_E_DEVICE_INVALIDATED = static_cast<HRESULT>(0x88890004u);
constexpr HRESULT STG_E_ACCESSDENIED = static_cast<HRESULT>(0x80030005u);

// Reference counting and QueryInterface for one interface besides IUnknown.
template <class Interface>
class ComObject : public Interface {
public:
    explicit ComObject(const IID& iid) : iid_(iid) {}
    virtual ~ComObject() = default;

    // A successful query adds a reference that the caller must release; a failed one nulls the
    // output, so no stale pointer is left behind.
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == iid_) {
            *ppv = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override {
        // The decremented value is kept in a local because the object, and the counter with it,
        // may be gone by the return.
        ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

private:
    IID iid_;
    // Starts at one: the creator owns the first reference, so code that does `new` and stores the
    // pointer in an output parameter hands that reference over without AddRef.
    std::atomic<ULONG> references_{1};
};

LPWSTR taskText(const std::u16string& text) {
    // The extra element is the terminator: "abc" takes (3 + 1) * 2 = 8 bytes. The caller owns the
    // block and frees it with CoTaskMemFree; null means the allocation failed.
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
    if (out != nullptr) std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    return out;
}

// Runs `fn` on the endpoint record under the table's lock; false when it is gone.
template <class F>
bool withEndpoint(const std::u16string& id, F&& fn) {
    // The record passed to `fn` is valid only during the call, since another thread may change or
    // remove it once the lock is released. Callers copy out what they need.
    Win32State& s = state();
    std::lock_guard guard(s.endpointMutex);
    for (auto& endpoint : s.endpoints) {
        if (endpoint.spec.id == id) {
            fn(endpoint);
            return true;
        }
    }
    return false;
}

class FormatControl : public ComObject<IAudioEndpointFormatControl> {
public:
    explicit FormatControl(std::u16string id) : ComObject(IID_IAudioEndpointFormatControl), id_(std::move(id)) {}
    HRESULT ResetToDefault(DWORD ResetFlags) override {
        HRESULT result = S_OK;
        if (!withEndpoint(id_, [&](Win32State::Endpoint& e) {
                // The flags are logged even when the endpoint is set up to answer with a failure,
                // so audioEndpointFormatResets reports attempts, not successes.
                e.resets.push_back(ResetFlags);
                result = e.spec.resetResult;
            })) {
            return AUDCLNT_E_DEVICE_INVALIDATED;
        }
        return result;
    }

private:
    std::u16string id_;
};

class PropertyStore : public ComObject<IPropertyStore> {
public:
    explicit PropertyStore(std::u16string id) : ComObject(IID_IPropertyStore), id_(std::move(id)) {}
    HRESULT GetCount(DWORD* cProps) override {
        if (cProps == nullptr) return E_POINTER;
        *cProps = 1;
        return S_OK;
    }
    HRESULT GetAt(DWORD iProp, PROPERTYKEY* pkey) override {
        if (pkey == nullptr) return E_POINTER;
        if (iProp != 0) return E_INVALIDARG;
        *pkey = kEndpointDeviceInstancePathKey;
        return S_OK;
    }
    HRESULT GetValue(REFPROPERTYKEY key, PROPVARIANT* pv) override {
        if (pv == nullptr) return E_POINTER;
        // Done before any lookup, so every later return, failures included, leaves a value that
        // PropVariantClear can take.
        PropVariantInit(pv);
        // An unknown key is not an error: the caller gets S_OK with an empty value and has to
        // check vt. This is decided before the table is consulted, so it holds for a removed
        // endpoint too.
        if (!(key.fmtid == kEndpointDeviceInstancePathKey.fmtid) || key.pid != kEndpointDeviceInstancePathKey.pid) {
            return S_OK;  // VT_EMPTY
        }
        HRESULT result = S_OK;
        if (!withEndpoint(id_, [&](Win32State::Endpoint& e) {
                if (e.spec.instancePathAsText) {
                    pv->pwszVal = taskText(e.spec.deviceInstancePath);
                    // vt is set only once the text exists; on failure it stays VT_EMPTY and
                    // PropVariantClear has nothing to free.
                    if (pv->pwszVal == nullptr) {
                        result = E_OUTOFMEMORY;
                        return;
                    }
                    pv->vt = VT_LPWSTR;
                } else {
                    // An endpoint not marked as text answers with a number under the same key, so
                    // callers must check the type before reading pwszVal.
                    pv->vt = VT_UI4;
                    pv->ulVal = 0;
                }
            })) {
            return AUDCLNT_E_DEVICE_INVALIDATED;
        }
        return result;
    }
    HRESULT SetValue(REFPROPERTYKEY, REFPROPVARIANT) override { return STG_E_ACCESSDENIED; }
    HRESULT Commit() override { return STG_E_ACCESSDENIED; }

private:
    std::u16string id_;
};

class Device : public ComObject<IMMDevice> {
public:
    explicit Device(std::u16string id) : ComObject(IID_IMMDevice), id_(std::move(id)) {}
    HRESULT Activate(REFIID iid, DWORD, PROPVARIANT*, void** ppInterface) override {
        if (ppInterface == nullptr) return E_POINTER;
        *ppInterface = nullptr;
        // The empty callback makes this a pure existence test. The endpoint can still vanish right
        // afterwards, which is why the new object looks it up again on use.
        if (!withEndpoint(id_, [](Win32State::Endpoint&) {})) return AUDCLNT_E_DEVICE_INVALIDATED;
        if (!(iid == IID_IAudioEndpointFormatControl)) return E_NOINTERFACE;
        *ppInterface = static_cast<IAudioEndpointFormatControl*>(new FormatControl(id_));
        return S_OK;
    }
    HRESULT OpenPropertyStore(DWORD, IPropertyStore** ppProperties) override {
        if (ppProperties == nullptr) return E_POINTER;
        *ppProperties = nullptr;
        if (!withEndpoint(id_, [](Win32State::Endpoint&) {})) return AUDCLNT_E_DEVICE_INVALIDATED;
        *ppProperties = new PropertyStore(id_);
        return S_OK;
    }
    HRESULT GetId(LPWSTR* ppstrId) override {
        if (ppstrId == nullptr) return E_POINTER;
        *ppstrId = taskText(id_);
        return *ppstrId != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT GetState(DWORD* pdwState) override {
        if (pdwState == nullptr) return E_POINTER;
        *pdwState = DEVICE_STATE_NOTPRESENT;
        // The return value is ignored on purpose: for a removed endpoint the preset
        // DEVICE_STATE_NOTPRESENT stands and the call still succeeds.
        withEndpoint(id_, [&](Win32State::Endpoint& e) { *pdwState = e.spec.state; });
        return S_OK;
    }

private:
    std::u16string id_;
};

class Collection : public ComObject<IMMDeviceCollection> {
public:
    // The ids are a snapshot from enumeration time. Endpoints added later do not appear, and
    // removed ones keep their index but yield devices whose lookups fail.
    explicit Collection(std::vector<std::u16string> ids) : ComObject(IID_IMMDeviceCollection), ids_(std::move(ids)) {}
    HRESULT GetCount(UINT* pcDevices) override {
        if (pcDevices == nullptr) return E_POINTER;
        *pcDevices = static_cast<UINT>(ids_.size());
        return S_OK;
    }
    HRESULT Item(UINT nDevice, IMMDevice** ppDevice) override {
        if (ppDevice == nullptr) return E_POINTER;
        *ppDevice = nullptr;
        // With three ids, indexes 0 to 2 are valid and 3 is refused.
        if (nDevice >= ids_.size()) return E_INVALIDARG;
        *ppDevice = new Device(ids_[nDevice]);
        return S_OK;
    }

private:
    std::vector<std::u16string> ids_;
};

class Enumerator : public ComObject<IMMDeviceEnumerator> {
public:
    Enumerator() : ComObject(IID_IMMDeviceEnumerator) {}
    HRESULT EnumAudioEndpoints(EDataFlow dataFlow, DWORD dwStateMask, IMMDeviceCollection** ppDevices) override {
        if (ppDevices == nullptr) return E_POINTER;
        *ppDevices = nullptr;
        DWORD error;
        // An injected fault comes before argument checks, so it also hides a bad flow or mask.
        // Error 5, for instance, comes back as 0x80070005.
        if (takeWin32Fault(Win32Call::EnumAudioEndpoints, &error)) return HRESULT_FROM_WIN32(error);
        // The mask needs at least one bit, and none outside the defined states.
        if (dataFlow < eRender || dataFlow > eAll || dwStateMask == 0 || (dwStateMask & ~DEVICE_STATEMASK_ALL) != 0) {
            return E_INVALIDARG;
        }
        std::vector<std::u16string> ids;
        {
            Win32State& s = state();
            std::lock_guard guard(s.endpointMutex);
            for (const auto& e : s.endpoints) {
                // States are single bits, so one common bit is enough: a mask of active and
                // unplugged takes endpoints in either state.
                if ((dataFlow == eAll || e.spec.flow == dataFlow) && (e.spec.state & dwStateMask) != 0) {
                    ids.push_back(e.spec.id);
                }
            }
        }
        *ppDevices = new Collection(std::move(ids));
        return S_OK;
    }
    HRESULT GetDefaultAudioEndpoint(EDataFlow dataFlow, ERole, IMMDevice** ppEndpoint) override {
        if (ppEndpoint == nullptr) return E_POINTER;
        *ppEndpoint = nullptr;
        if (dataFlow != eRender && dataFlow != eCapture) return E_INVALIDARG;
        Win32State& s = state();
        std::lock_guard guard(s.endpointMutex);
        // The first active endpoint in table order is the default, whatever role is asked for; the
        // order of adding therefore matters.
        for (const auto& e : s.endpoints) {
            if (e.spec.flow == dataFlow && e.spec.state == DEVICE_STATE_ACTIVE) {
                *ppEndpoint = new Device(e.spec.id);
                return S_OK;
            }
        }
        return E_NOTFOUND;
    }
    HRESULT GetDevice(LPCWSTR pwstrId, IMMDevice** ppDevice) override {
        if (ppDevice == nullptr || pwstrId == nullptr) return E_POINTER;
        *ppDevice = nullptr;
        std::u16string id(pwstrId);
        // An unknown id is E_NOTFOUND here, whereas a device obtained earlier reports invalidation
        // once its endpoint is gone.
        if (!withEndpoint(id, [](Win32State::Endpoint&) {})) return E_NOTFOUND;
        *ppDevice = new Device(id);
        return S_OK;
    }
};

}  // namespace

namespace platform::win32 {

HRESULT createDeviceEnumerator(REFIID riid, void** ppv) {
    auto* enumerator = new Enumerator;
    // The count goes from 1 to 2 on success, and Release brings it back to the caller's single
    // reference. On failure it stays at 1 and Release deletes the enumerator.
    HRESULT result = enumerator->QueryInterface(riid, ppv);
    enumerator->Release();
    return result;
}

}  // namespace platform::win32

HRESULT PropVariantClear(PROPVARIANT* pvar) {
    if (pvar == nullptr) return S_OK;
    // Only these two types own task memory here. The reinitialisation below drops the freed
    // pointer, so clearing twice is harmless.
    if (pvar->vt == VT_LPWSTR) CoTaskMemFree(pvar->pwszVal);
    if (pvar->vt == VT_BLOB) CoTaskMemFree(pvar->blob.pBlobData);
    PropVariantInit(pvar);
    return S_OK;
}

namespace platform {

void addAudioEndpoint(const AudioEndpointSettings& endpoint) {
    Win32State& s = win32::state();
    std::lock_guard guard(s.endpointMutex);
    for (auto& e : s.endpoints) {
        if (e.spec.id == endpoint.id) {
            // Replacing only the settings keeps the resets logged so far and the endpoint's place
            // in the order; removing and adding it again would lose both.
            e.spec = endpoint;
            return;
        }
    }
    s.endpoints.push_back(Win32State::Endpoint{endpoint, {}});
}

bool removeAudioEndpoint(const std::u16string& id) {
    Win32State& s = win32::state();
    std::lock_guard guard(s.endpointMutex);
    for (auto it = s.endpoints.begin(); it != s.endpoints.end(); ++it) {
        if (it->spec.id == id) {
            s.endpoints.erase(it);
            return true;
        }
    }
    return false;
}

void setAudioEndpointState(const std::u16string& id, DWORD newState) {
    // An unknown id is silently ignored.
    withEndpoint(id, [&](Win32State::Endpoint& e) { e.spec.state = newState; });
}

std::vector<DWORD> audioEndpointFormatResets(const std::u16string& id) {
    std::vector<DWORD> resets;
    // An unknown id gives an empty list, the same answer as for an endpoint that was never reset.
    withEndpoint(id, [&](Win32State::Endpoint& e) { resets = e.resets; });
    return resets;
}

}  // namespace platform
