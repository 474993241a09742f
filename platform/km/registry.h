// The machine's registry: one typed store for the whole machine, shared by the
// kernel routines (zw.h) and the user-mode registry layer. Keys are named
// case-insensitively with their case preserved; value data is kept as the raw
// bytes that were written (a REG_SZ written without its terminating null stays
// without it).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/km/ntstatus.h"
#include "platform/km/reg_constants.h"
#include "platform/km/types.h"

namespace platform {

class Machine;

// Longest key name component and value name, in characters, as on Windows.
constexpr size_t kMaxKeyNameLength = 255;
constexpr size_t kMaxValueNameLength = 16383;

// The one interactive user of the machine; its hive is HKEY_CURRENT_USER.
inline constexpr std::u16string_view kInteractiveUserSid = u"S-1-5-21-1004336348-1177238915-682003330-1001";
inline constexpr std::u16string_view kMachineRootPath = u"\\Registry\\Machine";
inline constexpr std::u16string_view kUserRootPath = u"\\Registry\\User";
std::u16string currentUserKeyPath();  // \Registry\User\<interactive user's SID>

struct RegistryValue {
    ULONG type = REG_NONE;
    std::vector<UCHAR> data;
    bool operator==(const RegistryValue&) const = default;
};

struct RegistryValueEntry {
    std::u16string name;
    RegistryValue value;
};

struct RegistryKeyInfo {
    std::u16string name;           // the key's own name as created
    LONGLONG lastWriteTime = 0;    // system time (100 ns since 1601) of the last change to the key
    ULONG subkeys = 0;
    ULONG values = 0;
    ULONG maxSubkeyNameLength = 0;  // characters
    ULONG maxValueNameLength = 0;   // characters
    ULONG maxValueDataLength = 0;   // bytes
    bool isVolatile = false;
};

class Registry {
public:
    class Node;
    // A reference to a key. It stays valid after the key is deleted; every
    // operation through it then fails with STATUS_KEY_DELETED (and through a
    // null one with STATUS_INVALID_HANDLE).
    using Key = std::shared_ptr<Node>;
    using WatchId = uint64_t;
    // Receives the change that fired the watch: REG_NOTIFY_CHANGE_NAME (a subkey
    // was created or deleted, or the watched key itself was deleted) or
    // REG_NOTIFY_CHANGE_LAST_SET (a value was set or deleted).
    using WatchCallback = std::function<void(ULONG change)>;

    explicit Registry(Machine& machine);  // creates the roots
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // ---- Save and load ----
    // Replaces the store with the file's keys (the standard roots are always
    // there). STATUS_OBJECT_NAME_NOT_FOUND when the file is missing,
    // STATUS_UNSUCCESSFUL and no change for a malformed file. Keys of the old
    // store count as deleted: their references fail and their watches fire.
    NTSTATUS loadFromFile(const std::string& path);
    // Writes every non-volatile key and value (volatile keys vanish at reboot,
    // as on Windows).
    NTSTATUS saveToFile(const std::string& path) const;
    std::vector<std::u16string> rootKeys() const;  // {u"\\Registry\\Machine", u"\\Registry\\User"}

    // ---- Keys ----
    // Paths are relative to `base`, or absolute ("\Registry\...") when base is
    // null. An empty relative path names the base key itself. Empty components
    // and names longer than kMaxKeyNameLength: STATUS_OBJECT_NAME_INVALID.
    NTSTATUS openKey(const Key& base, std::u16string_view path, Key* key) const;
    // Opens the key or creates it (options: REG_OPTION_VOLATILE or 0). The
    // parent must exist unless createParents is set (as RegCreateKeyEx does);
    // disposition (optional) is REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY
    // for the last key of the path. A non-volatile key under a volatile one:
    // STATUS_CHILD_MUST_BE_VOLATILE.
    NTSTATUS createKey(const Key& base, std::u16string_view path, ULONG options, bool createParents, Key* key,
                       ULONG* disposition);
    // Deletes a key with no subkeys (STATUS_CANNOT_DELETE otherwise, and for the
    // roots and hive keys). Watches on the key fire.
    NTSTATUS deleteKey(const Key& key);
    // Deletes a key with everything below it.
    NTSTATUS deleteTree(const Key& key);
    NTSTATUS queryKey(const Key& key, RegistryKeyInfo* info) const;
    // Subkeys enumerate in name order (case-insensitive), values in the order
    // they were first set. STATUS_NO_MORE_ENTRIES past the end.
    NTSTATUS enumerateSubkey(const Key& key, ULONG index, std::u16string* name, LONGLONG* lastWriteTime = nullptr) const;
    std::u16string keyPath(const Key& key) const;  // the full path as created; the bare name once deleted
    bool isDeleted(const Key& key) const;

    // ---- Values (an empty name is the key's default value) ----
    NTSTATUS setValue(const Key& key, std::u16string_view name, ULONG type, const void* data, size_t size);
    NTSTATUS queryValue(const Key& key, std::u16string_view name, RegistryValue* value) const;  // NAME_NOT_FOUND
    NTSTATUS deleteValue(const Key& key, std::u16string_view name);
    NTSTATUS enumerateValue(const Key& key, ULONG index, RegistryValueEntry* entry) const;

    // ---- Change notification ----
    // Watches `key` (and with `subtree` every key below it) for the changes in
    // `filter` (REG_NOTIFY_CHANGE_*; NAME and LAST_SET are the ones that occur).
    // A watch fires once: the callback runs on the thread that made the change,
    // after the store's lock is released, and the watch is gone; register again
    // to go on watching. Deleting the watched key fires it whatever the filter.
    // STATUS_INVALID_PARAMETER for a filter outside REG_LEGAL_CHANGE_FILTER.
    NTSTATUS watchKey(const Key& key, bool subtree, ULONG filter, WatchCallback callback, WatchId* id);
    // Removes a watch; false when it has already fired or never existed.
    bool cancelWatch(WatchId id);
    size_t pendingWatchCount() const;

    // ---- Helpers for tests and tools: absolute paths, keys created with parents ----
    NTSTATUS createKeyPath(std::u16string_view path, ULONG options = REG_OPTION_NON_VOLATILE);
    NTSTATUS setRaw(std::u16string_view path, std::u16string_view name, ULONG type, const void* data, size_t size);
    NTSTATUS setDword(std::u16string_view path, std::u16string_view name, DWORD value);
    NTSTATUS setQword(std::u16string_view path, std::u16string_view name, ULONGLONG value);
    // Writes the text as REG_SZ (or `type`, e.g. REG_EXPAND_SZ), with its terminating null unless withNull is false.
    NTSTATUS setString(std::u16string_view path, std::u16string_view name, std::u16string_view text,
                       bool withNull = true, ULONG type = REG_SZ);
    NTSTATUS setMultiString(std::u16string_view path, std::u16string_view name,
                            const std::vector<std::u16string>& strings);
    NTSTATUS setBinary(std::u16string_view path, std::u16string_view name, const std::vector<UCHAR>& bytes);
    std::optional<RegistryValue> queryValue(std::u16string_view path, std::u16string_view name) const;
    std::optional<DWORD> queryDword(std::u16string_view path, std::u16string_view name) const;  // REG_DWORD of 4 bytes
    // A REG_SZ or REG_EXPAND_SZ value as text, without its terminating null.
    std::optional<std::u16string> queryString(std::u16string_view path, std::u16string_view name) const;
    bool keyExists(std::u16string_view path) const;
    std::vector<std::u16string> subkeyNames(std::u16string_view path) const;
    NTSTATUS deleteKeyPath(std::u16string_view path, bool withSubtree = false);

    // ---- Fault injection ----
    // The next `count` calls of the registry routines (kernel Zw*/Rtl* registry
    // routines, IoOpenDeviceRegistryKey, and the user-mode layer's Reg*
    // functions) fail with `status`, doing nothing. ZwClose is not affected,
    // nor are the methods of this class.
    void failNextOperations(NTSTATUS status, unsigned count);
    // Called by each registry routine on entry: true (with the status) when the
    // call is to fail.
    bool takeInjectedFailure(NTSTATUS* status);

private:
    struct Fired {
        WatchCallback callback;
        ULONG change;
    };
    using FiredList = std::vector<Fired>;

    void buildSkeleton(Node& top);
    NTSTATUS resolve(const Key& base, std::u16string_view path, Key* key) const;  // under the lock
    NTSTATUS createLocked(const Key& base, std::u16string_view path, ULONG options, bool createParents, Key* key,
                          ULONG* disposition, FiredList& fired);
    void detachLocked(Node& node, FiredList& fired);  // marks the subtree deleted, firing its watches
    void collectWatches(Node& node, ULONG change, FiredList& fired);
    static void runFired(FiredList& fired);
    LONGLONG now() const;

    Machine& machine_;
    mutable std::shared_mutex mutex_;
    Key top_;  // \Registry
    std::unordered_map<WatchId, Node*> watches_;
    WatchId nextWatch_ = 1;

    std::mutex faultMutex_;
    NTSTATUS faultStatus_ = STATUS_SUCCESS;
    unsigned faultCount_ = 0;
};

}  // namespace platform
