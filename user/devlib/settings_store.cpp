/*
 * Reads and writes single registry values by setting id. Both paths check the arguments, open the
 * key, look up the slot and then make one registry call whose name and type come from that slot.
 * Only a read creates a missing key: it writes the defaults and opens the key again. Failures are
 * traced here and returned as the store's own codes, not as Win32 errors.
 */
#include "user/devlib/settings_store.h"

#include <algorithm>
#include <cstring>

#include "platform/win32/errhandlingapi.h"
#include "platform/win32/winreg.h"
#include "user/devlib/devlib_trace.h"
#include "user/devlib/wide_text.h"

UA_PROFILE_NAMESPACE_BEGIN

static_assert(kRegSz == REG_SZ && kRegBinary == REG_BINARY && kRegDword == REG_DWORD);

namespace {

constexpr REGSAM kReadAccess = KEY_READ | KEY_WOW64_64KEY;
// KEY_WRITE does not include the right to query values, so a handle opened this way cannot serve a
// read.
constexpr REGSAM kWriteAccess = KEY_WRITE | KEY_WOW64_64KEY;

// Evaluated at compile time to size the buffer for text defaults; with the present table it is
// 520, from "selected".
constexpr DWORD largestSlotSize() {
    DWORD largest = 0;
    for (const SettingSlot& slot : SettingsTable) largest = std::max(largest, slot.size);
    return largest;
}

// Closes the key on every return path. out() does not close an earlier key, so one holder serves
// one open call.
class KeyHolder {
public:
    KeyHolder() = default;
    ~KeyHolder() {
        if (key_ != nullptr) RegCloseKey(key_);
    }
    KeyHolder(const KeyHolder&) = delete;
    KeyHolder& operator=(const KeyHolder&) = delete;
    HKEY* out() { return &key_; }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

LONG openSettingsKey(REGSAM access, KeyHolder& key) {
    return RegOpenKeyExW(HKEY_CURRENT_USER, kModelProfile.settingsKey, 0, access, key.out());
}

// Writes slot.size bytes whatever `data` points to, so the storage behind it must be at least that
// long.
bool writeDefault(HKEY key, const SettingSlot& slot, const void* data) {
    const LONG rc = RegSetValueExW(key, slot.name, 0, slot.type, static_cast<const BYTE*>(data), slot.size);
    if (rc != ERROR_SUCCESS) {
        UA_TRACE_ERROR(DevlibTrace, "writing the default of setting %d failed %ld", slot.id, static_cast<long>(rc));
        return false;
    }
    return true;
}

}  // namespace

// The key is opened before the id is looked up, so even an id without a slot can create the key;
// it then returns 0 and leaves the buffer untouched.
LONG CSettingsStore::ReadSetting(LONG id, void* buffer, ULONG size) const {
    const bool badArgument =
        checks_ == SettingsArgumentChecks::Full ? (id < 0 || buffer == nullptr || size == 0) : buffer == nullptr;
    if (badArgument) return kSettingsBadArgument;

    KeyHolder key;
    LONG rc = openSettingsKey(kReadAccess, key);
    // Only a missing key leads to the defaults; any other error, such as denied access, is
    // returned as -2.
    if (rc == ERROR_FILE_NOT_FOUND) {
        // First use on this account. Another program may create the key at the
        // same moment; its key serves as well as ours would.
        if (createDefaults() == Creation::Failed) {
            UA_TRACE_ERROR(DevlibTrace, "ReadSetting %d: creating the settings key failed", id);
            return kSettingsDefaultsFailed;
        }
        // createDefaults has closed its own write handle by now, so the key is opened afresh for
        // reading.
        rc = openSettingsKey(kReadAccess, key);
    }
    if (rc != ERROR_SUCCESS) {
        UA_TRACE_ERROR(DevlibTrace, "ReadSetting %d: opening the settings key failed %ld", id, static_cast<long>(rc));
        return kSettingsKeyNotOpened;
    }

    const SettingSlot* slot = FindSettingSlot(id);
    if (slot == nullptr) return kSettingsOk;
    // A larger buffer is accepted, but only the first slot->size bytes of it are written.
    if (size < slot->size) return kSettingsBadArgument;

    // Callers get no byte count back; zeros after the value let a text stored
    // without its null (or a short binary value) end where the data did.
    std::memset(buffer, 0, slot->size);
    DWORD type = 0;
    // The slot's size is the limit, not the caller's: a longer stored value fails with
    // ERROR_MORE_DATA and gives -4 even when the buffer could hold it.
    DWORD bytes = slot->size;
    rc = RegQueryValueExW(key.get(), slot->name, nullptr, &type, static_cast<BYTE*>(buffer), &bytes);
    // A value of another type may already have been copied by now, so the buffer means nothing
    // unless the result is 0.
    if (rc != ERROR_SUCCESS || type != slot->type) {
        UA_TRACE_ERROR(DevlibTrace, "ReadSetting %d: query failed %ld, type %lu", id, static_cast<long>(rc),
                       static_cast<unsigned long>(type));
        return kSettingsReadFailed;
    }
    return kSettingsOk;
}

// Never creates the key: on an account without one the result is -2 until a read or
// CreateDefaultSettings has made it.
LONG CSettingsStore::WriteSetting(LONG id, const void* data, ULONG size) const {
    const bool badArgument = checks_ == SettingsArgumentChecks::Full ? (id < 0 || data == nullptr || size == 0)
                                                                     : (data == nullptr || size == 0);
    if (badArgument) return kSettingsBadArgument;

    KeyHolder key;
    const LONG opened = openSettingsKey(kWriteAccess, key);
    if (opened != ERROR_SUCCESS) {
        UA_TRACE_ERROR(DevlibTrace, "WriteSetting %d: opening the settings key failed %ld", id,
                       static_cast<long>(opened));
        return kSettingsKeyNotOpened;
    }

    const SettingSlot* slot = FindSettingSlot(id);
    if (slot == nullptr) return kSettingsOk;
    if (size > slot->size) {
        UA_TRACE_ERROR(DevlibTrace, "WriteSetting %d: %lu bytes exceed the slot's %lu", id,
                       static_cast<unsigned long>(size), static_cast<unsigned long>(slot->size));
        return kSettingsBadArgument;
    }
    // A size below the slot's is stored as given; a later read fills the rest with zeros.
    const LONG rc = RegSetValueExW(key.get(), slot->name, 0, slot->type, static_cast<const BYTE*>(data), size);
    if (rc != ERROR_SUCCESS) {
        UA_TRACE_ERROR(DevlibTrace, "WriteSetting %d: set failed %ld", id, static_cast<long>(rc));
        return kSettingsWriteFailed;
    }
    return kSettingsOk;
}

// FALSE covers both a key that already existed and a failure.
BOOL CSettingsStore::CreateDefaultSettings() const { return createDefaults() == Creation::CreatedNow ? 1 : 0; }

// Creates or opens the key in one call and learns from the disposition which it was, so of two
// programs starting together only one writes the defaults. "active" has no default, so reading it
// gives -4 until it is written.
CSettingsStore::Creation CSettingsStore::createDefaults() const {
    KeyHolder key;
    DWORD disposition = 0;
    const LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, kModelProfile.settingsKey, 0, nullptr,
                                    REG_OPTION_NON_VOLATILE, kWriteAccess, nullptr, key.out(), &disposition);
    if (rc != ERROR_SUCCESS) {
        UA_TRACE_ERROR(DevlibTrace, "creating the settings key failed %ld", static_cast<long>(rc));
        return Creation::Failed;
    }
    // Defaults belong to a key created now; an existing key keeps what it has.
    if (disposition != REG_CREATED_NEW_KEY) return Creation::AlreadyExisted;

    for (const TextDefault& text : DefaultTextSettings) {
        const SettingSlot* slot = FindSettingSlot(text.id);
        if (slot == nullptr) continue;
        BYTE bytes[largestSlotSize()] = {};
        // Leaves room for the null: a slot of 520 bytes takes at most 259 characters, and the
        // zeroed buffer supplies the rest.
        const size_t chars = std::min<size_t>(WideLength(text.text), slot->size / sizeof(WCHAR) - 1);
        std::memcpy(bytes, text.text, chars * sizeof(WCHAR));
        if (!writeDefault(key.get(), *slot, bytes)) return Creation::Failed;
    }
    for (const DwordDefault& value : DefaultDwordSettings) {
        const SettingSlot* slot = FindSettingSlot(value.id);
        if (slot == nullptr) continue;
        // Passing the value's address is sound because the static_assert beside the tables ties
        // each default's storage to its slot's size.
        if (!writeDefault(key.get(), *slot, &value.value)) return Creation::Failed;
    }
    for (const ByteDefault& value : DefaultByteSettings) {
        const SettingSlot* slot = FindSettingSlot(value.id);
        if (slot == nullptr) continue;
        if (!writeDefault(key.get(), *slot, &value.value)) return Creation::Failed;
    }
    return Creation::CreatedNow;
}

UA_PROFILE_NAMESPACE_END
