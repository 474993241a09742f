// The in-process server's class list and registration exports, and the
// controlPanel method. Registration writes the class key and the machine's ASIO
// driver list entry for this build's profile.
#include <string>

#include "platform/com/com.h"
#include "platform/win32/libloaderapi.h"
#include "platform/win32/winreg.h"
#include "user/asio/asio_driver.h"
#include "user/asio/asio_trace.h"

UA_PROFILE_NAMESPACE_BEGIN

namespace {

constexpr LONG kModuleNotLoaded = -101;
constexpr LONG kNoModulePath = -102;
constexpr DWORD kPathChars = 360;

// Widens byte by byte, which is correct only for ASCII text such as a GUID.
std::u16string toU16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Changes only A to Z; other letters keep their case.
std::u16string lowerCase(std::u16string text) {
    for (char16_t& c : text) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    }
    return text;
}

// Opens the key or creates it if absent. A null name writes the key's default value. The size
// counts the terminator, as REG_SZ requires: "Apartment" takes (9 + 1) * 2 = 20 bytes.
void setString(HKEY root, const std::u16string& path, const WCHAR* name, const std::u16string& text) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) {
        return;
    }
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
}

std::u16string classKeyPath() { return u"CLSID\\" + toU16(platform::guidText(kModelProfile.asioClassId)); }
std::u16string listKeyPath() { return u"SOFTWARE\\ASIO\\" + toU16(kModelProfile.driverName); }

// Finds the module by the profile's file name, so it must be loaded under that name. The path is
// written only on success.
LONG modulePath(std::u16string* path) {
    HMODULE module = GetModuleHandleW(kModelProfile.moduleName);
    if (module == nullptr) return kModuleNotLoaded;
    WCHAR buffer[kPathChars + 1] = {};
    const DWORD length = GetModuleFileNameW(module, buffer, kPathChars);
    if (length == 0) return kNoModulePath;
    *path = lowerCase(std::u16string(buffer, length));
    return 0;
}

LONG registerDriver() {
    std::u16string path;
    // Looked up before any change, so a failure leaves the registry untouched.
    if (const LONG result = modulePath(&path); result != 0) return result;
    const std::u16string name = toU16(kModelProfile.driverName);
    // The old class key goes first, so that no values of an earlier registration remain beside the
    // new ones.
    RegDeleteTreeW(HKEY_CLASSES_ROOT, classKeyPath().c_str());
    RegDeleteKeyW(HKEY_CLASSES_ROOT, classKeyPath().c_str());
    setString(HKEY_CLASSES_ROOT, classKeyPath(), nullptr, name);
    setString(HKEY_CLASSES_ROOT, classKeyPath() + u"\\InprocServer32", nullptr, path);
    // Tells COM to create the object in a single-threaded apartment.
    setString(HKEY_CLASSES_ROOT, classKeyPath() + u"\\InprocServer32", u"ThreadingModel", u"Apartment");
    // ASIO hosts list the keys under SOFTWARE\ASIO and create the driver from the CLSID value
    // found there.
    setString(HKEY_LOCAL_MACHINE, listKeyPath(), u"CLSID", toU16(platform::guidText(kModelProfile.asioClassId)));
    setString(HKEY_LOCAL_MACHINE, listKeyPath(), u"Description", name);
    return 0;
}

LONG unregisterDriver() {
    std::u16string path;
    // The path itself is not used here; the lookup only makes removal depend on the module being
    // found, as registration does.
    if (const LONG result = modulePath(&path); result != 0) return result;
    RegDeleteTreeW(HKEY_CLASSES_ROOT, classKeyPath().c_str());
    RegDeleteKeyW(HKEY_CLASSES_ROOT, classKeyPath().c_str());
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, listKeyPath().c_str());
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, listKeyPath().c_str());
    return 0;
}

}  // namespace

ASIOError CKivAsioDriver::controlPanel() {
    // Starting the control panel program is not part of this build.
    return ASE_NotPresent;
}

UA_PROFILE_NAMESPACE_END

CFactoryTemplate g_Templates[] = {
    {u"KivAsioDriver", &kModelProfile.asioClassId, CKivAsioDriver::CreateDriverInstance},
};
// Must match the number of entries in g_Templates.
int g_cTemplates = 1;

// Registers tracing itself because no driver object need exist here; the count lets this overlap
// with a live one. Either internal error code becomes -1, which as a negative HRESULT reads as
// failure.
STDAPI DllRegisterServer() {
    RegisterDriverTracing();
    const LONG result = registerDriver();
    UnregisterDriverTracing();
    return result != 0 ? -1 : S_OK;
}

STDAPI DllUnregisterServer() {
    RegisterDriverTracing();
    const LONG result = unregisterDriver();
    UnregisterDriverTracing();
    return result != 0 ? -1 : S_OK;
}
