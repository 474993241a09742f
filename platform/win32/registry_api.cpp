// The Win32 registry functions over the machine's registry store. Each open
// makes a key object (a handle in the calling process) that names a key of the
// store and carries the access it was opened with.
#include <algorithm>
#include <map>
#include <new>

#include "platform/km/registry.h"
#include "platform/machine.h"
#include "platform/win32/errhandlingapi.h"
#include "platform/win32/synchapi.h"
#include "platform/win32/win32_internal.h"
#include "platform/win32/winreg.h"

using namespace platform;
using namespace platform::win32;

namespace {

// One pending or fired change notification of an open key. RegNotifyChangeKeyValue fills exactly
// one of event and waiter, and closeKey uses whichever is set to signal a notification that has
// not fired yet.
struct KeyWatch {
    Registry::WatchId id;
    SyncObject* event;  // referenced (asynchronous watch), or null
    PKEVENT waiter;     // the synchronous caller's event, or null
};

// Body of a "Key" object. insertKey sets key and access before the handle is given out and they
// are only read afterwards. watches changes from several threads and is touched only under lock.
struct KeyObject {
    Registry::Key key;
    ACCESS_MASK access = 0;
    std::mutex lock;
    // Entries of asynchronous watches stay here after firing, until the close or the registering
    // thread's end removes them. A stale entry does no harm, because cancelWatch then returns
    // false and its event pointer is not used.
    std::vector<KeyWatch> watches;
};

// Asynchronous notifications bound to the thread that registered them (no
// REG_NOTIFY_THREAD_AGNOSTIC): they end, signalling, when that thread ends. An
// entry names its key object only while the object's close has not run (the
// close erases its entries first), so the object is alive under the mutex.
struct ThreadWatch {
    Registry::WatchId id;
    SyncObject* event;   // the watch's reference, shared with its KeyWatch
    KeyObject* object;   // null for a predefined key
};
// The mutex is taken before a KeyObject's lock when both are held
// (endRegistryNotificationsOfCurrentThread). Code that holds a KeyObject's lock must release it
// before taking this one, or two threads can deadlock.
struct ThreadWatches {
    std::mutex mutex;
    // A multimap, since one thread can have several notifications registered at a time, on one key
    // or on many.
    std::multimap<PKTHREAD, ThreadWatch> byThread;
};
MachineLocal<ThreadWatches> g_threadWatches;

// Removes the thread entries of a closing key's watches, matched by id. Once it returns, no entry
// points to that key object any more, so a thread that ends later cannot reach it.
void forgetThreadWatches(const std::vector<KeyWatch>& watches) {
    ThreadWatches* table = g_threadWatches.tryGet();
    if (table == nullptr || watches.empty()) return;
    std::lock_guard guard(table->mutex);
    for (auto it = table->byThread.begin(); it != table->byThread.end();) {
        bool closed = std::any_of(watches.begin(), watches.end(),
                                  [&](const KeyWatch& w) { return w.id == it->second.id; });
        // erase returns the iterator after the removed entry, so the loop header must not advance
        // it a second time.
        it = closed ? table->byThread.erase(it) : std::next(it);
    }
}

// Closing a key's last handle ends the notifications registered through it; they signal.
void closeKey(PVOID body, ULONG remainingHandles) {
    // Runs at each handle close, and duplicated handles share one object: with two handles, the
    // first close arrives with 1 remaining and leaves the notifications alone.
    if (remainingHandles != 0) return;
    auto* object = static_cast<KeyObject*>(body);
    std::vector<KeyWatch> watches;
    {
        std::lock_guard guard(object->lock);
        // The list is moved out so that the lock is free again before forgetThreadWatches takes
        // the table mutex, which keeps the lock order. It also leaves the object with an empty
        // list.
        watches.swap(object->watches);
    }
    forgetThreadWatches(watches);
    Registry& registry = Machine::current().registry();
    for (const KeyWatch& watch : watches) {
        // cancelWatch decides who finishes a watch. True means it had not fired, so this code must
        // signal and drop the event reference; false means the callback does both. Doing it in
        // both places would release the reference twice.
        if (!registry.cancelWatch(watch.id)) continue;  // it fired: the callback did the rest
        if (watch.event != nullptr) {
            KeSetEvent(&watch.event->event, 0, FALSE);
            ObDereferenceObject(watch.event);
        }
        // Wakes a caller blocked in the synchronous form of RegNotifyChangeKeyValue, which then
        // returns ERROR_SUCCESS just as for a real change.
        if (watch.waiter != nullptr) KeSetEvent(watch.waiter, 0, FALSE);
    }
}

// insertKey builds the object with placement new in memory from createObject, so only the
// destructor is run here and the memory is not freed.
void deleteKey(PVOID body) { static_cast<KeyObject*>(body)->~KeyObject(); }

// closeKey follows the handles and deleteKey the references. A call still using the key through
// OpenKey holds a reference, so the last handle can close while the body is still in use.
OBJECT_TYPE g_keyType{"Key", deleteKey, closeKey};

constexpr ULONG_PTR kPredefinedFirst = 0x80000000u;
constexpr ULONG_PTR kPredefinedLast = 0x80000003u;

// Predefined keys are fixed values and not entries of a handle table, so they have to be
// recognised before a handle lookup. Both bounds are included: 0x80000003 is predefined,
// 0x80000004 is not.
bool isPredefined(HKEY key) {
    auto value = reinterpret_cast<ULONG_PTR>(key);
    return value >= kPredefinedFirst && value <= kPredefinedLast;
}

Registry& registry() { return Machine::current().registry(); }

// STATUS_SUCCESS becomes ERROR_SUCCESS, so callers can return the converted status of their last
// store call without testing it first.
LSTATUS fromStatus(NTSTATUS status) { return static_cast<LSTATUS>(RtlNtStatusToDosError(status)); }

// Lets the store make a call fail on demand. The functions that use it ask before they look up the
// handle, so an injected error wins over a bad handle or missing access. RegCloseKey does not ask.
bool injected(LSTATUS* result) {
    NTSTATUS status;
    if (!registry().takeInjectedFailure(&status)) return false;
    *result = fromStatus(status);
    return true;
}

// Resolved at each use from the identity of the calling thread's process, so the same
// HKEY_CURRENT_USER value names different keys in different processes. A user without a key under
// the user root gets the .DEFAULT key instead.
std::u16string currentUserPath() {
    const std::u16string& user = currentIdentity().user;
    std::u16string path = std::u16string(kUserRootPath) + u"\\" + user;
    if (registry().keyExists(path)) return path;
    return std::u16string(kUserRootPath) + u"\\.DEFAULT";
}

// Call it only with a key that passed isPredefined: the default branch takes whatever is left,
// which is then just 0x80000003, the user root itself.
std::u16string predefinedPath(HKEY key) {
    switch (reinterpret_cast<ULONG_PTR>(key)) {
        case 0x80000000u: return std::u16string(kMachineRootPath) + u"\\SOFTWARE\\Classes";
        case 0x80000001u: return currentUserPath();
        case 0x80000002u: return std::u16string(kMachineRootPath);
        default: return std::u16string(kUserRootPath);
    }
}

// What a handle names: the key, the access it carries, and its object (null for
// a predefined key), referenced.
struct OpenKey {
    Registry::Key key;
    // Predefined keys keep this default, so they pass every needs() check; lookUp replaces it with
    // the handle's own access for an opened key.
    ACCESS_MASK access = KEY_ALL_ACCESS;
    KeyObject* object = nullptr;
    // Set only for HKEY_LOCAL_MACHINE itself. A key opened below it, or another handle to the same
    // key, leaves it false, and viewPath then does not redirect.
    bool predefinedMachine = false;

    OpenKey() = default;
    // Not copyable, because each copy would drop the one reference in its destructor.
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;
    ~OpenKey() {
        if (object != nullptr) ObDereferenceObject(object);
    }
};

// Turns a handle into a store key for the Reg functions. The caller's OpenKey receives the object
// reference and gives it back when it goes out of scope, on every return path and when an
// exception unwinds the stack.
LSTATUS lookUp(HKEY handle, OpenKey* open) {
    if (isPredefined(handle)) {
        std::u16string path = predefinedPath(handle);
        NTSTATUS status = registry().openKey(nullptr, path, &open->key);
        // The classes key is made on first use, so HKEY_CLASSES_ROOT works on a store that does
        // not have it yet. The other predefined keys report the failure.
        if (status == STATUS_OBJECT_NAME_NOT_FOUND && handle == HKEY_CLASSES_ROOT) {
            registry().createKeyPath(path);
            status = registry().openKey(nullptr, path, &open->key);
        }
        open->predefinedMachine = handle == HKEY_LOCAL_MACHINE;
        return fromStatus(status);
    }
    PVOID body = nullptr;
    // The type argument makes handles to other kinds of object, such as events, fail here, which
    // makes the cast to KeyObject below valid.
    if (handle == nullptr || !NT_SUCCESS(currentProcess().referenceByHandle(handle, &g_keyType, &body))) {
        return ERROR_INVALID_HANDLE;
    }
    open->object = static_cast<KeyObject*>(body);
    open->key = open->object->key;
    open->access = open->object->access;
    return ERROR_SUCCESS;
}

LSTATUS needs(const OpenKey& open, ACCESS_MASK right) {
    // All bits of the right must be present. A composite right with only some of its bits granted
    // is denied.
    return (open.access & right) == right ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// Computes the access a new handle carries. The view flags are dropped since they only choose a
// path, and generic rights are replaced by key rights: GENERIC_READ with KEY_WOW64_32KEY becomes
// plain KEY_READ.
ACCESS_MASK keyAccess(REGSAM sam) {
    constexpr ACCESS_MASK kMaximumAllowed = 0x02000000;
    ACCESS_MASK access = sam & ~(KEY_WOW64_RES | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL |
                                 kMaximumAllowed);
    if (sam & GENERIC_READ) access |= KEY_READ;
    if (sam & GENERIC_WRITE) access |= KEY_WRITE;
    if (sam & GENERIC_EXECUTE) access |= KEY_EXECUTE;
    // Maximum allowed is granted as full access, without looking at the caller's identity.
    if (sam & (GENERIC_ALL | kMaximumAllowed)) access |= KEY_ALL_ACCESS;
    return access;
}

// The 32-bit view of HKLM\SOFTWARE lives under its WOW6432Node.
std::u16string viewPath(const OpenKey& base, std::u16string_view subKey, REGSAM sam) {
    std::u16string path(subKey);
    if ((sam & KEY_WOW64_32KEY) == 0 || !base.predefinedMachine) return path;
    constexpr std::u16string_view kSoftware = u"SOFTWARE";
    if (path.size() < kSoftware.size() || !equalNoCase(std::u16string_view(path).substr(0, kSoftware.size()), kSoftware)) {
        return path;
    }
    // The match must end at a component boundary: SOFTWAREX\Vendor starts with the same letters
    // but is a different key.
    if (path.size() > kSoftware.size() && path[kSoftware.size()] != u'\\') return path;
    std::u16string rest = path.substr(kSoftware.size());
    constexpr std::u16string_view kNode = u"\\WOW6432Node";
    // A path that already names the node is kept, so the node is not inserted twice.
    if (rest.size() >= kNode.size() && equalNoCase(std::u16string_view(rest).substr(0, kNode.size()), kNode)) {
        return path;
    }
    return path.substr(0, kSoftware.size()) + std::u16string(kNode) + rest;
}

// Wraps a store key in a new object and gives the calling process a handle to it. Two opens of one
// key therefore make two objects, each with its own access and its own notifications.
HKEY insertKey(Registry::Key key, ACCESS_MASK access) {
    void* memory = createObject(&g_keyType, sizeof(KeyObject));
    auto* object = new (memory) KeyObject();
    object->key = std::move(key);
    object->access = access;
    HANDLE handle = currentProcess().insertHandle(object, access);
    // Drops the reference from the creation. The handle's reference now keeps the object alive, so
    // closing the last handle can delete it.
    ObDereferenceObject(object);
    return static_cast<HKEY>(handle);
}

FILETIME fileTime(LONGLONG time) {
    // Splits the 64-bit time into its halves: 0x0123456789ABCDEF gives low 0x89ABCDEF and high
    // 0x01234567. The cast to unsigned keeps the shift free of sign bits.
    return FILETIME{static_cast<DWORD>(time), static_cast<DWORD>(static_cast<ULONGLONG>(time) >> 32)};
}

}  // namespace

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
    if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    LSTATUS result;
    if (injected(&result)) return result;
    // KEY_WOW64_RES covers both view flags. One of them may be given, but asking for the 32-bit
    // and the 64-bit view together is an error.
    if ((samDesired & KEY_WOW64_RES) == KEY_WOW64_RES) return ERROR_INVALID_PARAMETER;
    OpenKey base;
    if ((result = lookUp(hKey, &base)) != ERROR_SUCCESS) return result;
    std::u16string_view subKey = textOf(lpSubKey);
    // Opening a predefined key without a subkey returns the same value and makes no object.
    // RegCloseKey accepts that value and does nothing, so callers can close the result as usual.
    if (subKey.empty() && isPredefined(hKey)) {
        *phkResult = hKey;
        return ERROR_SUCCESS;
    }
    Registry::Key key;
    NTSTATUS status = registry().openKey(base.key, viewPath(base, subKey, samDesired), &key);
    if (!NT_SUCCESS(status)) return fromStatus(status);
    *phkResult = insertKey(std::move(key), keyAccess(samDesired));
    return ERROR_SUCCESS;
}

LSTATUS RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
    // keyAccess turns this mask into KEY_ALL_ACCESS, so the key can be used with every function
    // here.
    return RegOpenKeyExW(hKey, lpSubKey, 0, 0x02000000 /* MAXIMUM_ALLOWED */, phkResult);
}

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD dwOptions, REGSAM samDesired,
                        const SECURITY_ATTRIBUTES*, PHKEY phkResult, LPDWORD lpdwDisposition) {
    if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    LSTATUS result;
    if (injected(&result)) return result;
    if ((samDesired & KEY_WOW64_RES) == KEY_WOW64_RES || lpSubKey == nullptr ||
        (dwOptions & ~(REG_OPTION_VOLATILE | REG_OPTION_BACKUP_RESTORE | REG_OPTION_OPEN_LINK)) != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    OpenKey base;
    if ((result = lookUp(hKey, &base)) != ERROR_SUCCESS) return result;
    Registry::Key key;
    // Preset for the empty subkey, where createKey is not called and nothing can have been
    // created.
    ULONG disposition = REG_OPENED_EXISTING_KEY;
    std::u16string_view subKey = textOf(lpSubKey);
    NTSTATUS status;
    // An empty subkey yields a new handle to the base key itself, even for a predefined key. The
    // deletion check is needed because no store call is made that could report it.
    if (subKey.empty()) {
        key = base.key;
        status = registry().isDeleted(key) ? STATUS_KEY_DELETED : STATUS_SUCCESS;
    } else {
        status = registry().createKey(base.key, viewPath(base, subKey, samDesired), dwOptions & REG_OPTION_VOLATILE,
                                      true, &key, &disposition);
    }
    if (!NT_SUCCESS(status)) return fromStatus(status);
    *phkResult = insertKey(std::move(key), keyAccess(samDesired));
    if (lpdwDisposition != nullptr) *lpdwDisposition = disposition;
    return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
    // A null subkey is mapped to an empty one, because RegCreateKeyExW rejects null but takes
    // empty text as the base key.
    return RegCreateKeyExW(hKey, lpSubKey != nullptr ? lpSubKey : u"", 0, nullptr, REG_OPTION_NON_VOLATILE,
                           KEY_ALL_ACCESS, nullptr, phkResult, nullptr);
}

LSTATUS RegCloseKey(HKEY hKey) {
    if (isPredefined(hKey)) return ERROR_SUCCESS;
    PVOID body = nullptr;
    // The lookup serves only to check the type. Without it closeHandle would also close a handle
    // to something else, such as an event, passed here by mistake.
    if (hKey == nullptr || !NT_SUCCESS(currentProcess().referenceByHandle(hKey, &g_keyType, &body))) {
        return ERROR_INVALID_HANDLE;
    }
    ObDereferenceObject(body);
    return fromStatus(currentProcess().closeHandle(hKey));
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
    LSTATUS result;
    if (injected(&result)) return result;
    if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr)) return ERROR_INVALID_PARAMETER;
    OpenKey open;
    if ((result = lookUp(hKey, &open)) != ERROR_SUCCESS) return result;
    if ((result = needs(open, KEY_QUERY_VALUE)) != ERROR_SUCCESS) return result;
    RegistryValue value;
    NTSTATUS status = registry().queryValue(open.key, textOf(lpValueName), &value);
    if (!NT_SUCCESS(status)) return fromStatus(status);
    // The type is written before the size is checked, so a caller gets it even with
    // ERROR_MORE_DATA.
    if (lpType != nullptr) *lpType = value.type;
    if (lpcbData == nullptr) return ERROR_SUCCESS;
    auto size = static_cast<DWORD>(value.data.size());
    if (lpData == nullptr) {
        *lpcbData = size;
        return ERROR_SUCCESS;
    }
    // Nothing is copied when the buffer is short: for a 10-byte value and a 4-byte buffer,
    // *lpcbData becomes 10 and the caller can retry with that size.
    if (*lpcbData < size) {
        *lpcbData = size;
        return ERROR_MORE_DATA;
    }
    // An empty value has no bytes to copy, and its data pointer may be null, which memcpy does not
    // accept even for size 0.
    if (size != 0) std::memcpy(lpData, value.data.data(), size);
    *lpcbData = size;
    return ERROR_SUCCESS;
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
    LSTATUS result;
    if (injected(&result)) return result;
    // Null data is accepted with a size of 0, which stores an empty value.
    if (lpData == nullptr && cbData != 0) return ERROR_NOACCESS;
    OpenKey open;
    if ((result = lookUp(hKey, &open)) != ERROR_SUCCESS) return result;
    if ((result = needs(open, KEY_SET_VALUE)) != ERROR_SUCCESS) return result;
    return fromStatus(registry().setValue(open.key, textOf(lpValueName), dwType, lpData, cbData));
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    LSTATUS result;
    if (injected(&result)) return result;
    OpenKey open;
    if ((result = lookUp(hKey, &open)) != ERROR_SUCCESS) return result;
    if ((result = needs(open, KEY_SET_VALUE)) != ERROR_SUCCESS) return result;
    return fromStatus(registry().deleteValue(open.key, textOf(lpValueName)));
}

LSTATUS RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, DWORD) {
    LSTATUS result;
    if (injected(&result)) return result;
    if (lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
    OpenKey base;
    if ((result = lookUp(hKey, &base)) != ERROR_SUCCESS) return result;
    Registry::Key key;
    // The key is opened through viewPath, so KEY_WOW64_32KEY with HKEY_LOCAL_MACHINE deletes the
    // key under WOW6432Node and leaves its 64-bit counterpart.
    NTSTATUS status = registry().openKey(base.key, viewPath(base, textOf(lpSubKey), samDesired), &key);
    if (!NT_SUCCESS(status)) return fromStatus(status);
    return fromStatus(registry().deleteKey(key));
}

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) { return RegDeleteKeyExW(hKey, lpSubKey, 0, 0); }

LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
    LSTATUS result;
    if (injected(&result)) return result;
    OpenKey base;
    if ((result = lookUp(hKey, &base)) != ERROR_SUCCESS) return result;
    if (lpSubKey != nullptr && *lpSubKey != 0) {
        Registry::Key key;
        NTSTATUS status = registry().openKey(base.key, textOf(lpSubKey), &key);
        if (!NT_SUCCESS(status)) return fromStatus(status);
        return fromStatus(registry().deleteTree(key));
    }
    // Without a subkey: everything below the key and its values go, the key stays.
    std::u16string name;
    // Index 0 is read each time because deleting a subkey moves the next one to the front; a
    // rising index would skip every second key. A failed deletion returns at once, as the loop
    // would otherwise meet the same key forever. What was deleted before stays deleted.
    while (NT_SUCCESS(registry().enumerateSubkey(base.key, 0, &name))) {
        Registry::Key child;
        NTSTATUS status = registry().openKey(base.key, name, &child);
        if (NT_SUCCESS(status)) status = registry().deleteTree(child);
        if (!NT_SUCCESS(status)) return fromStatus(status);
    }
    RegistryValueEntry entry;
    while (NT_SUCCESS(registry().enumerateValue(base.key, 0, &entry))) {
        NTSTATUS status = registry().deleteValue(base.key, entry.name);
        if (!NT_SUCCESS(status)) return fromStatus(status);
    }
    return ERROR_SUCCESS;
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved, LPWSTR lpClass,
                      LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
    LSTATUS result;
    if (injected(&result)) return result;
    if (lpName == nullptr || lpcchName == nullptr || lpReserved != nullptr) return ERROR_INVALID_PARAMETER;
    OpenKey open;
    if ((result = lookUp(hKey, &open)) != ERROR_SUCCESS) return result;
    if ((result = needs(open, KEY_ENUMERATE_SUB_KEYS)) != ERROR_SUCCESS) return result;
    std::u16string name;
    LONGLONG lastWrite = 0;
    NTSTATUS status = registry().enumerateSubkey(open.key, dwIndex, &name, &lastWrite);
    if (!NT_SUCCESS(status)) return fromStatus(status);
    // The count includes the terminating null on input and excludes it on output: the name Run
    // needs at least 4 and returns 3. If the buffer is too small, the count is left as it was.
    if (*lpcchName < name.size() + 1) return ERROR_MORE_DATA;
    std::memcpy(lpName, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    *lpcchName = static_cast<DWORD>(name.size());
    if (lpClass != nullptr && lpcchClass != nullptr) {
        // Keys are reported with an empty class, which still needs room for its terminator. The
        // name has already been written at this point.
        if (*lpcchClass == 0) return ERROR_MORE_DATA;
        lpClass[0] = 0;
        *lpcchClass = 0;
    }
    if (lpftLastWriteTime != nullptr) *lpftLastWriteTime = fileTime(lastWrite);
    return ERROR_SUCCESS;
}

LSTATUS RegEnumKeyW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD cchName) {
    // cchName is a by-value parameter, so the length written back ends here and the caller only
    // sees the null-terminated name.
    return RegEnumKeyExW(hKey, dwIndex, lpName, &cchName, nullptr, nullptr, nullptr, nullptr);
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    LSTATUS result;
    if (injected(&result)) return result;
    if (lpValueName == nullptr || lpcchValueName == nullptr || lpReserved != nullptr ||
        (lpData != nullptr && lpcbData == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    OpenKey open;
    if ((result = lookUp(hKey, &open)) != ERROR_SUCCESS) return result;
    if ((result = needs(open, KEY_QUERY_VALUE)) != ERROR_SUCCESS) return result;
    RegistryValueEntry entry;
    NTSTATUS status = registry().enumerateValue(open.key, dwIndex, &entry);
    if (!NT_SUCCESS(status)) return fromStatus(status);
    // Works as in RegEnumKeyExW: the count must cover the terminator, and a short name buffer
    // fails before anything is written.
    if (*lpcchValueName < entry.name.size() + 1) return ERROR_MORE_DATA;
    std::memcpy(lpValueName, entry.name.c_str(), (entry.name.size() + 1) * sizeof(WCHAR));
    *lpcchValueName = static_cast<DWORD>(entry.name.size());
    if (lpType != nullptr) *lpType = entry.value.type;
    if (lpcbData != nullptr) {
        auto size = static_cast<DWORD>(entry.value.data.size());
        // With short data the name, its length and the type are already set, and *lpcbData
        // receives the needed size. Without a data buffer only the size is reported, and the call
        // succeeds.
        if (lpData != nullptr && *lpcbData < size) {
            *lpcbData = size;
            return ERROR_MORE_DATA;
        }
        if (lpData != nullptr && size != 0) std::memcpy(lpData, entry.value.data.data(), size);
        *lpcbData = size;
    }
    return ERROR_SUCCESS;
}

LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                         LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                         LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                         PFILETIME lpftLastWriteTime) {
    LSTATUS result;
    if (injected(&result)) return result;
    if (lpReserved != nullptr) return ERROR_INVALID_PARAMETER;
    OpenKey open;
    if ((result = lookUp(hKey, &open)) != ERROR_SUCCESS) return result;
    if ((result = needs(open, KEY_QUERY_VALUE)) != ERROR_SUCCESS) return result;
    RegistryKeyInfo info;
    NTSTATUS status = registry().queryKey(open.key, &info);
    if (!NT_SUCCESS(status)) return fromStatus(status);
    // Every output is optional. The class is reported as empty with length 0, and the buffer is
    // written only when it has room for the terminator.
    if (lpClass != nullptr && lpcchClass != nullptr && *lpcchClass > 0) lpClass[0] = 0;
    if (lpcchClass != nullptr) *lpcchClass = 0;
    if (lpcSubKeys != nullptr) *lpcSubKeys = info.subkeys;
    if (lpcbMaxSubKeyLen != nullptr) *lpcbMaxSubKeyLen = info.maxSubkeyNameLength;
    if (lpcbMaxClassLen != nullptr) *lpcbMaxClassLen = 0;
    if (lpcValues != nullptr) *lpcValues = info.values;
    if (lpcbMaxValueNameLen != nullptr) *lpcbMaxValueNameLen = info.maxValueNameLength;
    if (lpcbMaxValueLen != nullptr) *lpcbMaxValueLen = info.maxValueDataLength;
    if (lpcbSecurityDescriptor != nullptr) *lpcbSecurityDescriptor = 0;
    if (lpftLastWriteTime != nullptr) *lpftLastWriteTime = fileTime(info.lastWriteTime);
    return ERROR_SUCCESS;
}

LSTATUS RegNotifyChangeKeyValue(HKEY hKey, BOOL bWatchSubtree, DWORD dwNotifyFilter, HANDLE hEvent,
                                BOOL fAsynchronous) {
    LSTATUS result;
    if (injected(&result)) return result;
    // The thread-agnostic flag is a mode and not a kind of change, so it is removed before the
    // check. Given alone it leaves 0, which is rejected, since at least one kind of change must be
    // named.
    DWORD filter = dwNotifyFilter & ~REG_NOTIFY_THREAD_AGNOSTIC;
    if (filter == 0 || (filter & ~REG_LEGAL_CHANGE_FILTER) != 0 || (fAsynchronous && hEvent == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    OpenKey open;
    if ((result = lookUp(hKey, &open)) != ERROR_SUCCESS) return result;
    if ((result = needs(open, KEY_NOTIFY)) != ERROR_SUCCESS) return result;
    Registry::WatchId id = 0;
    if (fAsynchronous) {
        SyncObject* event = referenceSync(hEvent, SyncKind::Event);
        if (event == nullptr) return ERROR_INVALID_HANDLE;
        // Cleared before the watch exists. Clearing it afterwards could wipe out the signal of a
        // change that comes in between.
        KeClearEvent(&event->event);
        NTSTATUS status = registry().watchKey(
            open.key, bWatchSubtree != FALSE, filter,
            [event](ULONG) {
                KeSetEvent(&event->event, 0, FALSE);
                // The callback owns the reference taken by referenceSync, so the event outlives
                // the caller's handle. If the watch is cancelled, whoever cancelled it releases
                // the reference instead.
                ObDereferenceObject(event);
            },
            &id);
        if (!NT_SUCCESS(status)) {
            // No watch was made, so the callback will not run and the reference has to be dropped
            // here.
            ObDereferenceObject(event);
            return fromStatus(status);
        }
        // A predefined key has no object to record the watch in, so closing it ends nothing; the
        // watch ends by a change or, unless it is thread-agnostic, with its thread.
        if (open.object != nullptr) {
            std::lock_guard guard(open.object->lock);
            open.object->watches.push_back(KeyWatch{id, event, nullptr});
        }
        if ((dwNotifyFilter & REG_NOTIFY_THREAD_AGNOSTIC) == 0) {
            ThreadWatches& table = g_threadWatches.get();
            std::lock_guard guard(table.mutex);
            table.byThread.emplace(KeGetCurrentThread(), ThreadWatch{id, event, open.object});
        }
        return ERROR_SUCCESS;
    }
    // This event lives on the stack and the watch's callback points to it, so the watch must have
    // fired or been cancelled before this frame goes away.
    KEVENT changed;
    KeInitializeEvent(&changed, NotificationEvent, FALSE);
    NTSTATUS status = registry().watchKey(
        open.key, bWatchSubtree != FALSE, filter, [waiter = &changed](ULONG) { KeSetEvent(waiter, 0, FALSE); }, &id);
    if (!NT_SUCCESS(status)) return fromStatus(status);
    if (open.object != nullptr) {
        std::lock_guard guard(open.object->lock);
        open.object->watches.push_back(KeyWatch{id, nullptr, &changed});
    }
    // A thread TerminateThread can abandon also stops waiting at its termination.
    PVOID objects[2] = {&changed, terminationEventOfCurrentThread()};
    // Waits without a timeout. The termination event is null for some threads, and the count is
    // then 1. STATUS_WAIT_1 means termination; a change and the closing of the key both signal the
    // first event.
    NTSTATUS waited = KeWaitForMultipleObjects(objects[1] != nullptr ? 2 : 1, objects, WaitAny, UserRequest, UserMode,
                                               FALSE, nullptr, nullptr);
    if (waited == STATUS_WAIT_1) registry().cancelWatch(id);
    if (open.object != nullptr) {
        // The entry holds a pointer to the stack event and must go before returning. The object
        // still exists even if its last handle was closed meanwhile, because open holds a
        // reference.
        std::lock_guard guard(open.object->lock);
        auto& watches = open.object->watches;
        watches.erase(std::remove_if(watches.begin(), watches.end(), [&](const KeyWatch& w) { return w.id == id; }),
                      watches.end());
    }
    // Thrown only after the watch and its entry are gone. Unwinding then runs the destructor of
    // open, which releases the key object.
    if (waited == STATUS_WAIT_1) throw ThreadUnwind{};
    return ERROR_SUCCESS;
}

namespace platform::win32 {

// Must run on the ending thread itself, because entries are found by KeGetCurrentThread. Watches
// registered with REG_NOTIFY_THREAD_AGNOSTIC are not in the table and carry on.
void endRegistryNotificationsOfCurrentThread() {
    ThreadWatches* table = g_threadWatches.tryGet();
    if (table == nullptr) return;
    PKTHREAD thread = KeGetCurrentThread();
    // Held over the whole loop: a key close that still has these watches waits for this mutex in
    // forgetThreadWatches, so the object pointers stay valid here.
    std::lock_guard guard(table->mutex);
    auto [first, last] = table->byThread.equal_range(thread);
    for (auto it = first; it != last; ++it) {
        const ThreadWatch& watch = it->second;
        if (!registry().cancelWatch(watch.id)) continue;  // it fired: the callback did the rest
        if (watch.object != nullptr) {
            // Taken while the table mutex is held, which fixes the order for all other code. If a
            // close has already moved the list out, nothing is found to erase, and the close sees
            // its cancelWatch fail.
            std::lock_guard objectGuard(watch.object->lock);
            auto& watches = watch.object->watches;
            watches.erase(std::remove_if(watches.begin(), watches.end(),
                                         [&](const KeyWatch& w) { return w.id == watch.id; }),
                          watches.end());
        }
        KeSetEvent(&watch.event->event, 0, FALSE);
        ObDereferenceObject(watch.event);
    }
    // Entries of watches that fired go too, so nothing stays filed under a thread that no longer
    // exists.
    table->byThread.erase(first, last);
}

}  // namespace platform::win32

namespace platform {
// Takes predefined keys as well as opened ones and does not check the access they carry. A handle
// that cannot be resolved gives an empty path and no error code.
std::u16string registryPathOfKey(HKEY key) {
    OpenKey open;
    if (lookUp(key, &open) != ERROR_SUCCESS) return {};
    return registry().keyPath(open.key);
}
}  // namespace platform
