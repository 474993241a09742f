// The Core Audio endpoint enumerator, property store and format control as the
// device access library calls them, over the machine's endpoint table.
#include "platform/win32/mmdeviceapi.h"

#include <gtest/gtest.h>

#include "platform/win32/faults.h"
#include "tests/support/machine_fixture.h"

namespace ua::test {
namespace {

// Walks the COM chain from enumerator to collection to endpoint, then to a property store or
// format control, against endpoints the tests add to the platform's table. The fixture holds one
// COM initialization on the test thread around each body, so a test that uninitializes COM has to
// restore it before it returns. Interface pointers a test obtains are its own to release, and out
// variables are reused once the earlier object has been released.
class CoreAudioTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        // S_OK rather than S_FALSE shows that no earlier initialization was left on this thread. A
        // fatal failure here also skips the test body.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    }
    void TearDown() override {
        CoUninitialize();
        MachineTest::TearDown();
    }
    // Returns a reference the caller must release. The check is an EXPECT because ASSERT cannot be
    // used in a function that returns a value.
    IMMDeviceEnumerator* enumerator() {
        IMMDeviceEnumerator* e = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                   reinterpret_cast<void**>(&e)),
                  S_OK);
        return e;
    }
};

TEST_F(CoreAudioTest, CreationNeedsCom) {
    // The S_FALSE call still counts and the changed-mode call does not, so the count goes from 1
    // to 2 and stays there. The two CoUninitialize calls then bring it to 0.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    CoUninitialize();
    CoUninitialize();
    // Starts non-null so that the later null check proves the failed call cleared it.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator, &p),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(p, nullptr);
    // Brings the count back to 1, which lets the next calls get past the initialization check and
    // gives TearDown something to balance.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // An interface id stands in the class position because it is no registered class. The next
    // call has a real class but asks for an interface it does not offer.
    EXPECT_EQ(CoCreateInstance(IID_IPropertyStore, nullptr, CLSCTX_ALL, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IPropertyStore, &p), E_NOINTERFACE);
    platform::failWin32Call(platform::Win32Call::CoCreateInstance, ERROR_OUTOFMEMORY);
    EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator, &p),
              HRESULT_FROM_WIN32(ERROR_OUTOFMEMORY));
}

TEST_F(CoreAudioTest, EndpointsByFlowAndStateWithTheirInstancePathAndReset) {
    platform::addAudioEndpoint({u"{0.0.0}.{render-a}", eRender, DEVICE_STATE_ACTIVE, u"USB\\VID_5E3D&PID_0A41\\7&1"});
    platform::addAudioEndpoint({u"{0.0.0}.{render-b}", eRender, DEVICE_STATE_UNPLUGGED, u"USB\\VID_5E3D&PID_0A41\\7&2"});
    // The trailing false gives this endpoint an instance path that is not a string, which the
    // VT_UI4 check near the end relies on.
    platform::addAudioEndpoint({u"{0.0.1}.{capture}", eCapture, DEVICE_STATE_ACTIVE, u"USB\\X", false});
    IMMDeviceEnumerator* devices = enumerator();
    IMMDeviceCollection* collection = nullptr;
    ASSERT_EQ(devices->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, &collection), S_OK);
    UINT count = 0;
    collection->GetCount(&count);
    ASSERT_EQ(count, 1u);
    IMMDevice* endpoint = nullptr;
    // With a count of 1 the only legal index is 0, so index 1 tests the first value past the end.
    EXPECT_EQ(collection->Item(1, &endpoint), E_INVALIDARG);
    ASSERT_EQ(collection->Item(0, &endpoint), S_OK);

    IPropertyStore* store = nullptr;
    ASSERT_EQ(endpoint->OpenPropertyStore(STGM_READ, &store), S_OK);
    PROPVARIANT value;
    ASSERT_EQ(store->GetValue(platform::kEndpointDeviceInstancePathKey, &value), S_OK);
    ASSERT_EQ(value.vt, VT_LPWSTR);
    EXPECT_EQ(std::u16string(value.pwszVal), u"USB\\VID_5E3D&PID_0A41\\7&1");
    PropVariantClear(&value);
    EXPECT_EQ(value.vt, VT_EMPTY);
    // Keeps the format id and changes only the property id. An absent property still returns S_OK,
    // so callers must look at vt and not just at the result.
    PROPERTYKEY otherKey = platform::kEndpointDeviceInstancePathKey;
    otherKey.pid = 14;
    ASSERT_EQ(store->GetValue(otherKey, &value), S_OK);
    EXPECT_EQ(value.vt, VT_EMPTY);

    IAudioEndpointFormatControl* control = nullptr;
    EXPECT_EQ(endpoint->Activate(IID_IPropertyStore, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&control)),
              E_NOINTERFACE);
    ASSERT_EQ(endpoint->Activate(IID_IAudioEndpointFormatControl, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&control)),
              S_OK);
    EXPECT_EQ(control->ResetToDefault(ENDPOINT_FORMAT_RESET_MIX_ONLY), S_OK);
    EXPECT_EQ(platform::audioEndpointFormatResets(u"{0.0.0}.{render-a}"), std::vector<DWORD>{1});
    // The control outlives its endpoint here: the interface pointer stays callable, but the reset
    // now reports failure. The cast is needed because the unsigned code exceeds the positive range
    // of HRESULT.
    platform::removeAudioEndpoint(u"{0.0.0}.{render-a}");
    EXPECT_EQ(control->ResetToDefault(ENDPOINT_FORMAT_RESET_MIX_ONLY), static_cast<HRESULT>(0x88890004u));
    control->Release();
    store->Release();
    endpoint->Release();
    collection->Release();

    // A capture endpoint whose instance path is not a text.
    ASSERT_EQ(devices->EnumAudioEndpoints(eAll, DEVICE_STATEMASK_ALL, &collection), S_OK);
    collection->GetCount(&count);
    // The two are render-b, let in by the full state mask although unplugged, and the capture
    // endpoint, let in by eAll. Index 1 below relies on them coming back in the order they were
    // added.
    EXPECT_EQ(count, 2u);
    collection->Item(1, &endpoint);
    endpoint->OpenPropertyStore(STGM_READ, &store);
    store->GetValue(platform::kEndpointDeviceInstancePathKey, &value);
    EXPECT_EQ(value.vt, VT_UI4);
    store->Release();
    endpoint->Release();
    collection->Release();

    platform::failWin32Call(platform::Win32Call::EnumAudioEndpoints, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(devices->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, &collection),
              HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY));
    // The variable still held the address of the released collection, so null shows that the
    // failing call wrote it.
    EXPECT_EQ(collection, nullptr);
    EXPECT_EQ(devices->EnumAudioEndpoints(eRender, 0, &collection), E_INVALIDARG);
    devices->Release();
}

}  // namespace
}  // namespace ua::test
