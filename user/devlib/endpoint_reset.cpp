// After a rate change that reconfigured the unit, the audio engine's endpoints
// of that unit are told to drop their mix formats and take the defaults again.
// The kernel driver reports "reconfigured" as 0 today, so this runs only for a
// kernel that changes endpoint formats itself.
#include "platform/win32/mmdeviceapi.h"
#include "user/devlib/device_list.h"
#include "user/devlib/devlib_trace.h"
#include "user/devlib/wide_text.h"

UA_PROFILE_NAMESPACE_BEGIN

namespace {

// {B3F8FA53-0004-438E-9003-51A46E139BFC}, 2: the endpoint's device instance path.
constexpr PROPERTYKEY kDeviceInstancePathKey = {
    {0xB3F8FA53, 0x0004, 0x438E, {0x90, 0x03, 0x51, 0xA4, 0x6E, 0x13, 0x9B, 0xFC}}, 2};

// Holds one COM reference, filled through an out parameter and released on scope exit, so the
// early returns below need no cleanup.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ~ComPtr() {
        if (p_ != nullptr) p_->Release();
    }
    // A copy would Release the same reference a second time.
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    // Does not release a pointer already held, so each holder is filled by one call only.
    T** out() { return &p_; }
    void** outVoid() { return reinterpret_cast<void**>(&p_); }
    T* operator->() const { return p_; }
    T* get() const { return p_; }

private:
    T* p_ = nullptr;
};

}  // namespace

// Any failure on the way counts as no match, so an endpoint whose property cannot be read is
// passed over and the search goes on.
BOOL EndpointMatchesDevice(IMMDevice* endpoint, const WCHAR* instanceId) {
    ComPtr<IPropertyStore> store;
    if (FAILED(endpoint->OpenPropertyStore(STGM_READ, store.out())) || store.get() == nullptr) return FALSE;
    PROPVARIANT value;
    // Starts as VT_EMPTY, so the clear below is valid even when GetValue fails.
    PropVariantInit(&value);
    BOOL matches = FALSE;
    if (SUCCEEDED(store->GetValue(kDeviceInstancePathKey, &value)) && value.vt == VT_LPWSTR &&
        value.pwszVal != nullptr) {
        // Must come before PropVariantClear, which frees the string.
        matches = ContainsString(value.pwszVal, instanceId);
    }
    PropVariantClear(&value);
    return matches;
}

HRESULT ResetEndpointFormat(IMMDevice* endpoint) {
    ComPtr<IAudioEndpointFormatControl> control;
    HRESULT hr = endpoint->Activate(IID_IAudioEndpointFormatControl, CLSCTX_ALL, nullptr, control.outVoid());
    if (FAILED(hr)) return hr;
    return control->ResetToDefault(ENDPOINT_FORMAT_RESET_MIX_ONLY);
}

// Resets the first active endpoint of this flow that matches and stops there. S_OK therefore also
// covers the case where none matched, while a failing Item call ends the scan with its error.
HRESULT ResetMatchingEndpoint(IMMDeviceEnumerator* enumerator, EDataFlow flow, const WCHAR* instanceId) {
    ComPtr<IMMDeviceCollection> endpoints;
    HRESULT hr = enumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, endpoints.out());
    if (FAILED(hr)) return hr;
    UINT count = 0;
    hr = endpoints->GetCount(&count);
    if (FAILED(hr)) return hr;
    for (UINT i = 0; i < count; ++i) {
        // Declared inside the loop so that each endpoint is released before the next is fetched.
        ComPtr<IMMDevice> endpoint;
        hr = endpoints->Item(i, endpoint.out());
        if (FAILED(hr)) return hr;
        if (EndpointMatchesDevice(endpoint.get(), instanceId)) return ResetEndpointFormat(endpoint.get());
    }
    return S_OK;
}

// The calling thread must have initialised COM. Only a failure to create the enumerator reaches
// the caller; a failed reset in one direction is traced and the other is still tried.
HRESULT CDeviceRecord::ResetEndpointFormats() const {
    ComPtr<IMMDeviceEnumerator> enumerator;
    const HRESULT hr =
        CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator, enumerator.outVoid());
    if (FAILED(hr)) {
        UA_TRACE_ERROR(DevlibTrace, "creating the endpoint enumerator failed 0x%08X", static_cast<unsigned>(hr));
        return hr;
    }
    // front() needs at least one entry. The first entry alone decides which directions the unit
    // has.
    if (rateEntries_.empty()) return S_OK;
    const RateEntry& first = rateEntries_.front();
    if (first.captureChannels != 0) {
        const HRESULT capture = ResetMatchingEndpoint(enumerator.get(), eCapture, instanceId_);
        if (FAILED(capture)) {
            UA_TRACE_ERROR(DevlibTrace, "capture endpoint reset failed 0x%08X", static_cast<unsigned>(capture));
        }
    }
    if (first.playbackChannels != 0) {
        const HRESULT render = ResetMatchingEndpoint(enumerator.get(), eRender, instanceId_);
        if (FAILED(render)) {
            UA_TRACE_ERROR(DevlibTrace, "render endpoint reset failed 0x%08X", static_cast<unsigned>(render));
        }
    }
    return S_OK;
}

UA_PROFILE_NAMESPACE_END
