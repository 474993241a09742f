// The identifiers that tie a user-mode build to its device model. Each build of
// a user-mode deliverable takes exactly one profile (shared/model_profile.h
// selects it); no other code names a model. A control panel and an ASIO driver
// meet only when both carry the same profile, since they find each other solely
// through the settings key, the named objects and the kernel service name here.
#pragma once

#include "platform/km/types.h"
#include "shared/device_profiles.h"

struct ModelProfile {
    const char* model;  // "M-90", for diagnostics
    // Compared, with letter case, with a device's service property.
    const WCHAR* kernelServiceName;
    // Under HKEY_CURRENT_USER, 64-bit view.
    const WCHAR* settingsKey;
    // Under HKEY_LOCAL_MACHINE; holds the control panel's path in "ControlPanel".
    const WCHAR* setupKey;
    // The panel's caption, the first line of its info text, the caption a second
    // start finds it by, and the name of the registered window message.
    const WCHAR* panelTitle;
    const WCHAR* traceApplicationName;
    const char* traceProviderName;  // the same text, 8-bit, as software tracing names providers
    // Mutexes carry "Global\" (one object per machine); events carry no prefix
    // (one object per logon session).
    const WCHAR* stateMutexName;
    const WCHAR* busyEventName;
    const WCHAR* notifyEventBase;
    const WCHAR* listenerPresentEventName;  // notifyEventBase + "0"
    const WCHAR* settingsChangedEventName;  // notifyEventBase + "1"
    const WCHAR* panelInstanceMutexName;
    const WCHAR* singleHostMutexName;
    GUID asioClassId;
    const WCHAR* hiddenWindowClassName;
    const char* driverName;  // 8-bit; with its null it fits the 32-byte name buffer of hosts
    const WCHAR* moduleName;
    const DeviceProfile* deviceProfiles;
    ULONG deviceProfileCount;
};

namespace model_profiles {

// M-90: the control panel's model. The items its deliverable does not use (setup
// key, single-host mutex, class id, window class, driver and module names, device
// table) follow the M-70 pattern, so an ASIO driver can be built with it too.
inline constexpr ModelProfile kM90 = {
    "M-90",
    u"VKM90AUDIO",
    u"SOFTWARE\\VELK\\M-90 Driver",
    u"SOFTWARE\\VELK\\M-90 Driver Setup",
    u"VELK M-90 Control Panel",
    u"VKM90CPL",
    "VKM90CPL",
    u"Global\\{7C31A0D2-5B9E-4F16-A3C8-91D04E6B2F75}",
    u"{A94D2C70-6E13-4B58-9F2A-C07E35B18D46}",
    u"{D25E8B14-3A79-4C06-8E51-B6F9027A4C3D}",
    u"{D25E8B14-3A79-4C06-8E51-B6F9027A4C3D}0",
    u"{D25E8B14-3A79-4C06-8E51-B6F9027A4C3D}1",
    u"Global\\{3F8B6E51-0C27-4A9D-B614-5E02C9D7A183}",
    u"Global\\{93931EFE-D48E-4E73-B9F8-1C8CBF516E61}",
    {0xF322096A, 0x44B7, 0x4677, {0xB4, 0xC6, 0x6E, 0x3D, 0xF6, 0x76, 0x4C, 0x8B}},
    u"VKM90ASIO",
    "VELK M-90 ASIO Driver",
    u"vkm90asio.dll",
    device_profiles::kM90Units,
    1,
};

// M-70: the ASIO driver's model. Its panel-only item (the panel instance mutex)
// follows the M-90 pattern, so a control panel can be built with it too.
inline constexpr ModelProfile kM70 = {
    "M-70",
    u"VKM70AUDIO",
    u"SOFTWARE\\VELK\\M-70 Driver",
    u"SOFTWARE\\VELK\\M-70 Driver Setup",
    u"VELK M-70 Control Panel",
    u"VKM70ASIO",
    "VKM70ASIO",
    u"Global\\{E7A2190C-4D86-4F3B-A5E0-3C9B61D724F8}",
    u"{58C3E0A7-91B4-4D2F-B87A-0E6D4F3C9152}",
    u"{0F6A9D38-C5B2-4E71-9D04-7B28E3A51C69}",
    u"{0F6A9D38-C5B2-4E71-9D04-7B28E3A51C69}0",
    u"{0F6A9D38-C5B2-4E71-9D04-7B28E3A51C69}1",
    u"Global\\{975625E5-7CDE-4936-A312-188EA3566A74}",
    u"Global\\{6B0F4D93-E2A5-4718-9C3E-A15D27F08B64}",
    {0x4D7E2B96, 0xA013, 0x4C85, {0xB2, 0xF9, 0x68, 0xE1, 0xD0, 0x5C, 0x3A, 0x47}},
    u"VKM70ASIO",
    "VELK M-70 ASIO Driver",
    u"vkm70asio.dll",
    device_profiles::kM70Units,
    1,
};

// Compile-time checks of the invariants the two programs rely on.
namespace detail {

template <typename C>
constexpr size_t length(const C* s) {
    size_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}
constexpr bool startsWith(const WCHAR* s, const WCHAR* prefix) {
    for (size_t i = 0; prefix[i] != 0; ++i) {
        if (s[i] != prefix[i]) return false;
    }
    return true;
}
constexpr bool isBasePlus(const WCHAR* name, const WCHAR* base, WCHAR suffix) {
    const size_t n = length(base);
    return startsWith(name, base) && name[n] == suffix && name[n + 1] == 0;
}
constexpr bool wideEqualsNarrow(const WCHAR* w, const char* a) {
    size_t i = 0;
    for (; w[i] != 0 && a[i] != 0; ++i) {
        if (w[i] != static_cast<unsigned char>(a[i])) return false;
    }
    return w[i] == 0 && a[i] == 0;
}
constexpr bool isConsistent(const ModelProfile& p) {
    return isBasePlus(p.listenerPresentEventName, p.notifyEventBase, u'0') &&
           isBasePlus(p.settingsChangedEventName, p.notifyEventBase, u'1') &&
           startsWith(p.stateMutexName, u"Global\\") && startsWith(p.panelInstanceMutexName, u"Global\\") &&
           startsWith(p.singleHostMutexName, u"Global\\") && !startsWith(p.busyEventName, u"Global\\") &&
           !startsWith(p.notifyEventBase, u"Global\\") && length(p.driverName) + 1 <= 32 &&
           wideEqualsNarrow(p.traceApplicationName, p.traceProviderName) && p.deviceProfileCount >= 1;
}

}  // namespace detail

static_assert(detail::isConsistent(kM90));
static_assert(detail::isConsistent(kM70));

}  // namespace model_profiles
