// The driver as a host loads it: the module registers itself, the host finds
// the class in the machine's ASIO driver list, creates it through COM with the
// class id as the interface id, initialises it on the unit and releases it; the
// module unregisters again.
#include <string>

#include "platform/win32/libloaderapi.h"
#include "platform/win32/objbase.h"
#include "platform/win32/winreg.h"
#include "shared/model_profiles.h"
#include "tests/asio_driver/driver_test_support.h"

namespace ua::test {
namespace {

constexpr char16_t kModulePath[] = u"C:\\Program Files\\VELK\\M-70\\vkm70asio.dll";
using RegisterFunction = HRESULT (*)();

// Returns an empty string for a missing key, a missing value or a type other than REG_SZ alike.
// The check after unregistering relies on that.
std::u16string readString(HKEY root, const std::u16string& key, const WCHAR* name) {
    HKEY opened = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return u"";
    WCHAR data[400] = {};
    // One character is held back from the size and the buffer starts zeroed, so a value of up to
    // 399 characters ends in a null even if it was stored without one. A longer value makes the
    // query fail and reads as empty.
    DWORD size = sizeof(data) - sizeof(WCHAR), type = 0;
    const LSTATUS status = RegQueryValueExW(opened, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(opened);
    return status == ERROR_SUCCESS && type == REG_SZ ? std::u16string(data) : std::u16string();
}

TEST_F(AsioDriverTest, LoadsThroughTheDriverListAndCom) {
    bringUpLoopback();
    platform::installModuleFile(kModulePath, VKM70ASIO_MODULE);
    const std::u16string listKey = u"SOFTWARE\\ASIO\\VELK M-70 ASIO Driver";
    // A failed ASSERT leaves only this lambda; the test itself carries on with the registry
    // checks.
    inApp([&] {
        HMODULE module = LoadLibraryW(kModulePath);
        ASSERT_NE(module, nullptr);
        auto reg = reinterpret_cast<RegisterFunction>(GetProcAddress(module, "DllRegisterServer"));
        ASSERT_NE(reg, nullptr);
        EXPECT_EQ(reg(), S_OK);
        // Drops this reference to the module, so the creation below depends on what registration
        // wrote and not on the handle used here.
        FreeLibrary(module);
    });
    const std::u16string clsid = inApp([&] { return readString(HKEY_LOCAL_MACHINE, listKey, u"CLSID"); });
    EXPECT_EQ(clsid, u"{4D7E2B96-A013-4C85-B2F9-68E1D05C3A47}");
    EXPECT_EQ(inApp([&] { return readString(HKEY_LOCAL_MACHINE, listKey, u"Description"); }), u"VELK M-70 ASIO Driver");
    // The null name reads the key's default value, where COM looks up the server's path. The
    // expected text is kModulePath in lower case.
    EXPECT_EQ(inApp([&] { return readString(HKEY_CLASSES_ROOT, u"CLSID\\" + clsid + u"\\InprocServer32", nullptr); }),
              u"c:\\program files\\velk\\m-70\\vkm70asio.dll");

    inApp([&] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        const CLSID id = model_profiles::kM70.asioClassId;
        IASIO* asio = nullptr;
        // The same id is passed as class and as interface, which is how ASIO hosts ask for a
        // driver.
        ASSERT_EQ(CoCreateInstance(id, nullptr, CLSCTX_INPROC_SERVER, id, reinterpret_cast<void**>(&asio)), S_OK);
        IASIO* second = nullptr;
        EXPECT_EQ(CoCreateInstance(id, nullptr, CLSCTX_INPROC_SERVER, id, reinterpret_cast<void**>(&second)),
                  E_OUTOFMEMORY)
            << "one driver object per process";
        EXPECT_EQ(asio->init(nullptr), ASIOTrue);
        char name[32] = {};
        asio->getDriverName(name);
        EXPECT_STREQ(name, "VELK M-70 ASIO Driver");
        // Zero means that no reference is left, including from the refused second creation. The
        // release has to precede CoUninitialize, which unloads the COM servers of the apartment.
        EXPECT_EQ(asio->Release(), 0u);
        CoUninitialize();
    });
    inApp([&] {
        HMODULE module = LoadLibraryW(kModulePath);
        ASSERT_NE(module, nullptr);
        auto unreg = reinterpret_cast<RegisterFunction>(GetProcAddress(module, "DllUnregisterServer"));
        EXPECT_EQ(unreg(), S_OK);
        FreeLibrary(module);
    });
    EXPECT_EQ(inApp([&] { return readString(HKEY_LOCAL_MACHINE, listKey, u"CLSID"); }), u"");
}

}  // namespace
}  // namespace ua::test
