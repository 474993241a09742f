// The per-user settings: numbered slots naming the values of the profile's
// settings key, with their registry type, size and defaults. Read and written by
// id only, through CSettingsStore.
#pragma once

#include "platform/win32/windef.h"
#include "shared/model_profile.h"

UA_PROFILE_NAMESPACE_BEGIN

constexpr DWORD kRegSz = 1;      // REG_SZ
constexpr DWORD kRegBinary = 3;  // REG_BINARY
constexpr DWORD kRegDword = 4;   // REG_DWORD

enum SettingId : LONG {
    SettingDefaultValue = 0,  // the key's default value; nothing in the system uses it
    SettingBufferSizeIndex = 1,
    SettingSamplingRate = 2,
    SettingBitDepth = 3,
    SettingFormat = 4,
    // 5 has no slot
    SettingSelected = 6,
    SettingLock = 7,
    SettingNotify = 8,
    SettingActive = 9,
};

// Characters of a device instance id with its null, as CDeviceRecord holds it.
constexpr ULONG kInstanceIdChars = 260;
// "selected" holds a unit's instance id with its null. Sized for the whole id
// field, since a value longer than its slot could be written but never read back.
constexpr ULONG kSelectedSettingBytes = kInstanceIdChars * sizeof(WCHAR);

struct SettingSlot {
    LONG id;
    const WCHAR* name;  // registry value name; "" is the key's default value
    DWORD type;
    DWORD size;  // the most a read returns and the least buffer a reader offers
    DWORD flag;  // kept with the table; nothing interprets it
};

// Searched in order; the first slot whose id matches is the setting. The last
// slot is all zero and is never found, since id 0 matches the first.
inline constexpr SettingSlot SettingsTable[] = {
    {SettingDefaultValue, u"", kRegSz, 128, 1},
    {SettingBufferSizeIndex, u"buffer_size_index", kRegDword, 4, 0},
    {SettingSamplingRate, u"sampling_rate", kRegDword, 4, 0},
    {SettingBitDepth, u"bit_depth", kRegDword, 4, 1},
    {SettingFormat, u"format", kRegBinary, 1, 1},
    {SettingSelected, u"selected", kRegSz, kSelectedSettingBytes, 0},
    {SettingLock, u"lock", kRegBinary, 1, 1},
    {SettingNotify, u"notify", kRegBinary, 1, 1},
    {SettingActive, u"active", kRegDword, 4, 1},
    {0, u"", 0, 0, 0},
};

// The slot of an id, or null when it has none (5, or any id outside the table).
const SettingSlot* FindSettingSlot(LONG id);

// Defaults written, list by list in this order, when the key is created.
struct TextDefault {
    LONG id;
    const WCHAR* text;  // written as the slot's size in bytes, zero-padded
};
struct DwordDefault {
    LONG id;
    DWORD value;
};
struct ByteDefault {
    LONG id;
    UCHAR value;
};

inline constexpr TextDefault DefaultTextSettings[] = {{SettingSelected, u""}};
inline constexpr DwordDefault DefaultDwordSettings[] = {
    {SettingBufferSizeIndex, 14},
    {SettingSamplingRate, 44100},
    {SettingBitDepth, 16},
};
inline constexpr ByteDefault DefaultByteSettings[] = {
    {SettingFormat, 0},
    {SettingLock, 0},
    {SettingNotify, 0},
};

// Each default's storage is exactly its slot's size, since it is written with that size.
constexpr bool DefaultsFitTheirSlots() {
    auto slotSize = [](LONG id) -> DWORD {
        for (const SettingSlot& slot : SettingsTable) {
            if (slot.id == id) return slot.size;
        }
        return 0;
    };
    for (const DwordDefault& d : DefaultDwordSettings) {
        if (slotSize(d.id) != sizeof(DWORD)) return false;
    }
    for (const ByteDefault& d : DefaultByteSettings) {
        if (slotSize(d.id) != sizeof(UCHAR)) return false;
    }
    for (const TextDefault& d : DefaultTextSettings) {
        if (slotSize(d.id) < sizeof(WCHAR)) return false;
    }
    return true;
}
static_assert(DefaultsFitTheirSlots());

UA_PROFILE_NAMESPACE_END
