// The per-user settings store: the values of the profile's settings key under
// HKEY_CURRENT_USER (64-bit view), read and written by id. Stateless and
// uncached: every call opens the key, does one thing and closes it. It takes no
// lock; callers that need related values to agree hold StateMutex around them.
#pragma once

#include "platform/win32/windef.h"
#include "shared/model_profile.h"
#include "user/devlib/settings_table.h"

UA_PROFILE_NAMESPACE_BEGIN

// Results of the store (0 or a small negative code).
constexpr LONG kSettingsOk = 0;              // done; also for an id without a slot
constexpr LONG kSettingsBadArgument = -1;    // bad id, buffer or size
constexpr LONG kSettingsKeyNotOpened = -2;   // the settings key cannot be opened
constexpr LONG kSettingsDefaultsFailed = -3; // (read) the key was missing and creating it failed
constexpr LONG kSettingsReadFailed = -4;     // (read) missing, too long, or of another type
constexpr LONG kSettingsWriteFailed = -5;    // (write) setting the value failed

// The two deliverables check arguments differently: the control panel's build
// rejects only a missing buffer up front (and a zero size on write), leaving the
// rest to the slot lookup. Both give the same results to every caller in the
// system, which pass fixed ids and sizes.
enum class SettingsArgumentChecks {
    Full,       // the ASIO driver's
    PanelBuild, // the control panel's
};

class CSettingsStore {
public:
    explicit CSettingsStore(SettingsArgumentChecks checks = SettingsArgumentChecks::Full) : checks_(checks) {}

    // On 0 with a slot the buffer holds the value's bytes; the rest of the slot's
    // size in the buffer is zero, so a text stored without its null still ends.
    // The first read on an account creates the key with its defaults.
    LONG ReadSetting(LONG id, void* buffer, ULONG size) const;
    // Writes with the slot's type and the caller's size; a size above the slot's
    // is refused (-1), since such a value could never be read back.
    LONG WriteSetting(LONG id, const void* data, ULONG size) const;
    // TRUE when the key was created by this call and every default was written.
    BOOL CreateDefaultSettings() const;

private:
    enum class Creation { CreatedNow, AlreadyExisted, Failed };
    Creation createDefaults() const;

    SettingsArgumentChecks checks_;
};

UA_PROFILE_NAMESPACE_END
