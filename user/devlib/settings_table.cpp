/*
 * Resolves a setting id to its table slot by a linear scan.
 */
#include "user/devlib/settings_table.h"

UA_PROFILE_NAMESPACE_BEGIN

const SettingSlot* FindSettingSlot(LONG id) {
    for (const SettingSlot& slot : SettingsTable) {
        if (slot.id == id) return &slot;
    }
    return nullptr;
}

UA_PROFILE_NAMESPACE_END
