// Zw* key routines over the machine's registry, key handles as objects, and
// IoOpenDeviceRegistryKey.
#include <algorithm>
#include <new>

#include "platform/km/irql.h"
#include "platform/km/reg_access.h"
#include "platform/km/zw.h"
#include "platform/machine.h"

namespace {

using platform::Registry;

// The body of a key object: one per open handle, holding the access it granted.
struct KeyObject {
    // Insertion moves the store key in here, and HandleKey::key() hands out a reference to this
    // member, so it must stay valid as long as any reference to the object does.
    Registry::Key key;
    // Already run through mapKeyAccess, so no generic bits remain and HandleKey::open can test
    // specific rights against it directly.
    ACCESS_MASK access;
};

// The body is built with placement new in insertKeyHandle, so its destructor has to be called by
// hand. Only the members are torn down here; the memory came from createObject and is not freed by
// this callback.
void deleteKeyObject(PVOID body) { static_cast<KeyObject*>(body)->~KeyObject(); }

OBJECT_TYPE g_keyType{"Key", deleteKeyObject, nullptr};
// The extra level exists because CmKeyObjectType, as in Windows, is a pointer to a type pointer;
// callers write *CmKeyObjectType.
POBJECT_TYPE g_keyTypePointer = &g_keyType;

constexpr ACCESS_MASK kDeleteAccess = 0x00010000;  // DELETE
constexpr ACCESS_MASK kMaximumAllowed = 0x02000000;

// UNICODE_STRING lengths are in bytes, so Length 10 gives 5 characters. The view points into the
// caller's buffer and must not outlive it. A null string or buffer gives an empty view, which the
// value routines pass on as an empty value name.
std::u16string_view nameOf(PCUNICODE_STRING name) {
    if (name == nullptr || name->Buffer == nullptr) return {};
    return {name->Buffer, name->Length / sizeof(WCHAR)};
}

// Adding 3 and clearing the low two bits rounds up to a multiple of 4: 26 becomes 28, while 28
// stays 28.
ULONG alignUlong(ULONG offset) { return (offset + 3u) & ~3u; }

// Copies the fixed part of a record, then as much of the name and data as fits.
NTSTATUS fillRecord(PVOID buffer, ULONG length, PULONG resultLength, const void* fixed, ULONG fixedSize,
                    std::u16string_view name, ULONG nameOffset, const std::vector<UCHAR>* data, ULONG dataOffset,
                    ULONG required) {
    *resultLength = required;
    // The needed size is stored before this test, so a caller probing with a null buffer and
    // length 0 gets the size and STATUS_BUFFER_TOO_SMALL. The null test has to come second, or
    // such a probe would fail as an invalid parameter.
    if (length < fixedSize) return STATUS_BUFFER_TOO_SMALL;
    if (buffer == nullptr) return STATUS_INVALID_PARAMETER;
    auto* out = static_cast<UCHAR*>(buffer);
    // The length fields inside the fixed part are the full sizes, even when the name or data
    // behind them is cut short below.
    std::memcpy(out, fixed, fixedSize);
    if (!name.empty() && nameOffset < length) {
        // Clearing the low bit keeps a truncated name to whole UTF-16 units: with length 21 and
        // nameOffset 16 there are 5 bytes of room, so 4 bytes or two characters are copied.
        size_t bytes = std::min<size_t>(name.size() * sizeof(WCHAR), (length - nameOffset) & ~size_t{1});
        std::memcpy(out + nameOffset, name.data(), bytes);
    }
    // The dataOffset test also keeps the unsigned subtraction below from wrapping when the buffer
    // ends before the data starts.
    if (data != nullptr && !data->empty() && dataOffset < length) {
        std::memcpy(out + dataOffset, data->data(), std::min<size_t>(data->size(), length - dataOffset));
    }
    // For a partial value record with 4 bytes of data, required is 12 + 4 = 16. A 14-byte buffer
    // receives the fixed part and 2 data bytes, and the call returns STATUS_BUFFER_OVERFLOW.
    return length < required ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// Shared by the query and enumerate value routines. Each case builds the record on the stack and
// passes the offset of its trailing array as the fixed size, because sizeof would also count that
// array and the padding.
NTSTATUS fillValueInformation(std::u16string_view name, const platform::RegistryValue& value,
                              KEY_VALUE_INFORMATION_CLASS informationClass, PVOID buffer, ULONG length,
                              PULONG resultLength) {
    auto nameBytes = static_cast<ULONG>(name.size() * sizeof(WCHAR));
    auto dataBytes = static_cast<ULONG>(value.data.size());
    switch (informationClass) {
        case KeyValueBasicInformation: {
            constexpr ULONG fixed = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
            KEY_VALUE_BASIC_INFORMATION record{0, value.type, nameBytes, {}};
            return fillRecord(buffer, length, resultLength, &record, fixed, name, fixed, nullptr, 0, fixed + nameBytes);
        }
        case KeyValueFullInformation: {
            constexpr ULONG fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
            // A three-character name ends at 20 + 6 = 26, so the data starts at 28; with 4 bytes
            // of data the record needs 32.
            ULONG dataOffset = alignUlong(fixed + nameBytes);
            KEY_VALUE_FULL_INFORMATION record{0, value.type, dataOffset, dataBytes, nameBytes, {}};
            return fillRecord(buffer, length, resultLength, &record, fixed, name, fixed, &value.data, dataOffset,
                              dataOffset + dataBytes);
        }
        case KeyValuePartialInformation: {
            constexpr ULONG fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
            KEY_VALUE_PARTIAL_INFORMATION record{0, value.type, dataBytes, {}};
            // Partial records carry no name; the empty view makes fillRecord skip the name copy.
            return fillRecord(buffer, length, resultLength, &record, fixed, {}, 0, &value.data, fixed,
                              fixed + dataBytes);
        }
    }
    // Reached for a class value outside the enum. *resultLength is not written in that case.
    return STATUS_INVALID_PARAMETER;
}

// Serves both ZwQueryKey and ZwEnumerateKey. fullPath is used by KeyNameInformation alone, and an
// empty one marks a caller that does not offer that class.
NTSTATUS fillKeyInformation(const platform::RegistryKeyInfo& info, std::u16string_view fullPath,
                            KEY_INFORMATION_CLASS informationClass, PVOID buffer, ULONG length, PULONG resultLength) {
    std::u16string_view name(info.name);
    auto nameBytes = static_cast<ULONG>(name.size() * sizeof(WCHAR));
    LARGE_INTEGER lastWrite;
    lastWrite.QuadPart = info.lastWriteTime;
    switch (informationClass) {
        case KeyBasicInformation: {
            constexpr ULONG fixed = offsetof(KEY_BASIC_INFORMATION, Name);
            KEY_BASIC_INFORMATION record{lastWrite, 0, nameBytes, {}};
            return fillRecord(buffer, length, resultLength, &record, fixed, name, fixed, nullptr, 0, fixed + nameBytes);
        }
        case KeyNodeInformation: {
            constexpr ULONG fixed = offsetof(KEY_NODE_INFORMATION, Name);
            KEY_NODE_INFORMATION record{lastWrite, 0, 0xFFFFFFFFu, 0, nameBytes, {}};
            return fillRecord(buffer, length, resultLength, &record, fixed, name, fixed, nullptr, 0, fixed + nameBytes);
        }
        case KeyFullInformation: {
            constexpr ULONG fixed = offsetof(KEY_FULL_INFORMATION, Class);
            // The store counts name lengths in characters, so they are doubled here: 12 characters
            // are reported as 24 bytes. The longest data length goes through unscaled.
            KEY_FULL_INFORMATION record{lastWrite,
                                        0,
                                        0xFFFFFFFFu,
                                        0,
                                        info.subkeys,
                                        info.maxSubkeyNameLength * ULONG{sizeof(WCHAR)},
                                        0,
                                        info.values,
                                        info.maxValueNameLength * ULONG{sizeof(WCHAR)},
                                        info.maxValueDataLength,
                                        {}};
            // With no name or class to append, the required size is the 44-byte fixed part. A
            // buffer of 44 bytes succeeds although sizeof the structure is 48, and
            // STATUS_BUFFER_OVERFLOW cannot occur.
            return fillRecord(buffer, length, resultLength, &record, fixed, {}, 0, nullptr, 0, fixed);
        }
        case KeyNameInformation: {
            if (fullPath.empty()) return STATUS_INVALID_PARAMETER;  // ZwEnumerateKey does not offer it
            constexpr ULONG fixed = offsetof(KEY_NAME_INFORMATION, Name);
            auto pathBytes = static_cast<ULONG>(fullPath.size() * sizeof(WCHAR));
            KEY_NAME_INFORMATION record{pathBytes, {}};
            return fillRecord(buffer, length, resultLength, &record, fixed, fullPath, fixed, nullptr, 0,
                              fixed + pathBytes);
        }
    }
    return STATUS_INVALID_PARAMETER;
}

// A key object referenced from a handle for the length of one call.
class HandleKey {
public:
    HandleKey() = default;
    // Drops the reference taken by open. It runs on every return path of the Zw* routines, so none
    // of them releases the object itself.
    ~HandleKey() {
        if (object_ != nullptr) ObDereferenceObject(object_);
    }
    // A copy would release the same reference a second time.
    HandleKey(const HandleKey&) = delete;
    HandleKey& operator=(const HandleKey&) = delete;

    // Call it once per instance: another successful reference would overwrite object_ and the
    // first would never be released.
    NTSTATUS open(HANDLE handle, ACCESS_MASK required) {
        PVOID object = nullptr;
        // The type argument makes a handle to another kind of object fail here, which is what
        // makes the cast below valid.
        NTSTATUS status = ObReferenceObjectByHandle(handle, required, *CmKeyObjectType, KernelMode, &object, nullptr);
        if (!NT_SUCCESS(status)) return status;
        // Stored before the access test so that the destructor also releases the reference when
        // access is denied.
        object_ = static_cast<KeyObject*>(object);
        // In Windows a KernelMode reference skips the access check, so the rights recorded in the
        // body are compared here. All required bits must be present; a required mask of 0 passes
        // for any key handle.
        if ((object_->access & required) != required) return STATUS_ACCESS_DENIED;
        return STATUS_SUCCESS;
    }
    // Valid only after open has succeeded, and only while this HandleKey lives. Before that
    // object_ is null.
    const Registry::Key& key() const { return object_->key; }

private:
    KeyObject* object_ = nullptr;
};

// Looked up on each call and not cached, so it follows whichever machine is current.
Registry& registry() { return platform::Machine::current().registry(); }

}  // namespace

POBJECT_TYPE* CmKeyObjectType = &g_keyTypePointer;

namespace platform {

// The common first step of the routines below. True means the caller must return *injected at
// once; on false the caller's status is still to be set. The IRQL requirement is applied first, so
// it also covers calls that then receive an injected failure.
bool enterRegistryRoutine(const char* routine, NTSTATUS* injected) {
    requireIrqlAtMost(PASSIVE_LEVEL, routine);
    return Machine::current().registry().takeInjectedFailure(injected);
}

ACCESS_MASK mapKeyAccess(ACCESS_MASK desired) {
    // The generic bits are removed from the result, but the tests below look at desired, where
    // they are still set. Specific rights pass through: GENERIC_READ | KEY_SET_VALUE becomes
    // KEY_READ | KEY_SET_VALUE.
    ACCESS_MASK granted = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | kMaximumAllowed |
                                      KEY_WOW64_RES);
    // Execute maps to read because Windows gives KEY_EXECUTE the same rights as KEY_READ.
    if ((desired & (GENERIC_READ | GENERIC_EXECUTE)) != 0) granted |= KEY_READ;
    if ((desired & GENERIC_WRITE) != 0) granted |= KEY_WRITE;
    if ((desired & (GENERIC_ALL | kMaximumAllowed)) != 0) granted |= KEY_ALL_ACCESS;
    return granted;
}

// Wraps a store key in a new object and puts a handle to it in a process table. The order matters:
// the path is read before the key is moved away, and the body is constructed before any handle or
// dereference can reach it.
NTSTATUS insertKeyHandle(Registry::Key key, ACCESS_MASK desiredAccess, bool kernelHandle, PHANDLE handle) {
    PVOID body = createObject(*CmKeyObjectType, sizeof(KeyObject));
    std::string path;
    // The origin is a narrow string, so each UTF-16 unit outside ASCII becomes a question mark.
    for (char16_t c : Machine::current().registry().keyPath(key)) path += c < 0x80 ? static_cast<char>(c) : '?';
    setObjectOrigin(body, std::move(path));
    ACCESS_MASK access = mapKeyAccess(desiredAccess);
    new (body) KeyObject{std::move(key), access};
    // A kernel handle goes into the system process's table; any other belongs to the process
    // current at the time of the call.
    Process& process = kernelHandle ? systemProcess() : currentProcess();
    *handle = process.insertHandle(body, access);
    // Gives up the reference from creation, so the object's life now depends on its handle and on
    // references taken through it.
    ObDereferenceObject(body);
    return STATUS_SUCCESS;
}

// Copies the key out, so the caller can go on using it after the object reference is dropped on
// return. On failure *key is left as it was.
NTSTATUS registryKeyFromHandle(HANDLE handle, ACCESS_MASK requiredAccess, Registry::Key* key) {
    HandleKey held;
    NTSTATUS status = held.open(handle, requiredAccess);
    if (NT_SUCCESS(status)) *key = held.key();
    return status;
}

}  // namespace platform

using platform::enterRegistryRoutine;

// Finds where an OBJECT_ATTRIBUTES name starts: the root key, or the top for an absolute name.
static NTSTATUS attributesBase(POBJECT_ATTRIBUTES attributes, Registry::Key* base, std::u16string_view* name) {
    if (attributes == nullptr) return STATUS_INVALID_PARAMETER;
    // nameOf would silently drop half a character, turning 7 bytes into 3 characters, so odd
    // lengths are refused first.
    if (attributes->ObjectName != nullptr && attributes->ObjectName->Length % sizeof(WCHAR) != 0) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    *name = nameOf(attributes->ObjectName);
    // An empty base stands for the top of the registry, which is where an absolute name starts.
    base->reset();
    // Without a root there must be a name. With one, an empty name is let through and the store
    // call decides what it means.
    if (attributes->RootDirectory == nullptr) return name->empty() ? STATUS_OBJECT_NAME_INVALID : STATUS_SUCCESS;
    // No particular right is required of the root handle, but it must be a key handle.
    return platform::registryKeyFromHandle(attributes->RootDirectory, 0, base);
}

NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition) {
    NTSTATUS status;
    if (enterRegistryRoutine("ZwCreateKey", &status)) return status;
    if (KeyHandle == nullptr) return STATUS_INVALID_PARAMETER;
    *KeyHandle = nullptr;
    constexpr ULONG known = REG_OPTION_VOLATILE | REG_OPTION_CREATE_LINK | REG_OPTION_BACKUP_RESTORE |
                            REG_OPTION_OPEN_LINK;
    // REG_OPTION_NON_VOLATILE is zero and so passes the mask. The output handle is already null at
    // this point, so this and later failures do not leave a stale handle with the caller; an
    // injected failure returns earlier and leaves it untouched.
    if ((CreateOptions & ~known) != 0) return STATUS_INVALID_PARAMETER;
    if ((CreateOptions & (REG_OPTION_CREATE_LINK | REG_OPTION_OPEN_LINK)) != 0) return STATUS_NOT_SUPPORTED;
    Registry::Key base;
    std::u16string_view name;
    status = attributesBase(ObjectAttributes, &base, &name);
    if (!NT_SUCCESS(status)) return status;
    Registry::Key key;
    ULONG disposition = 0;
    status = registry().createKey(base, name, CreateOptions & REG_OPTION_VOLATILE, false, &key, &disposition);
    if (!NT_SUCCESS(status)) return status;
    // Optional output, written only once the store has created or opened the key.
    if (Disposition != nullptr) *Disposition = disposition;
    // ObjectAttributes can be read without another test because attributesBase has already
    // rejected null.
    return platform::insertKeyHandle(std::move(key), DesiredAccess,
                                     (ObjectAttributes->Attributes & OBJ_KERNEL_HANDLE) != 0, KeyHandle);
}

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
    NTSTATUS status;
    if (enterRegistryRoutine("ZwOpenKey", &status)) return status;
    if (KeyHandle == nullptr) return STATUS_INVALID_PARAMETER;
    *KeyHandle = nullptr;
    Registry::Key base;
    std::u16string_view name;
    status = attributesBase(ObjectAttributes, &base, &name);
    if (!NT_SUCCESS(status)) return status;
    Registry::Key key;
    // The requested access plays no part in finding the key; it is mapped and recorded when the
    // handle is inserted.
    status = registry().openKey(base, name, &key);
    if (!NT_SUCCESS(status)) return status;
    return platform::insertKeyHandle(std::move(key), DesiredAccess,
                                     (ObjectAttributes->Attributes & OBJ_KERNEL_HANDLE) != 0, KeyHandle);
}

NTSTATUS ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation, ULONG Length,
                    PULONG ResultLength) {
    NTSTATUS status;
    if (enterRegistryRoutine("ZwQueryKey", &status)) return status;
    if (ResultLength == nullptr) return STATUS_INVALID_PARAMETER;
    HandleKey held;
    // Asking for a key's path needs no particular right, while the other classes need
    // KEY_QUERY_VALUE.
    status = held.open(KeyHandle, KeyInformationClass == KeyNameInformation ? 0 : KEY_QUERY_VALUE);
    if (!NT_SUCCESS(status)) return status;
    platform::RegistryKeyInfo info;
    // Runs for the name class too, so a key the store cannot query fails here whichever class was
    // asked for.
    status = registry().queryKey(held.key(), &info);
    if (!NT_SUCCESS(status)) return status;
    std::u16string path = registry().keyPath(held.key());
    return fillKeyInformation(info, path, KeyInformationClass, KeyInformation, Length, ResultLength);
}

NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, PULONG ResultLength) {
    NTSTATUS status;
    if (enterRegistryRoutine("ZwEnumerateKey", &status)) return status;
    // Refused before the handle is looked at, since the path is offered by ZwQueryKey alone.
    if (ResultLength == nullptr || KeyInformationClass == KeyNameInformation) return STATUS_INVALID_PARAMETER;
    HandleKey held;
    status = held.open(KeyHandle, KEY_ENUMERATE_SUB_KEYS);
    if (!NT_SUCCESS(status)) return status;
    platform::RegistryKeyInfo info;
    // Fills just the name and write time, which is all the basic and node records need.
    status = registry().enumerateSubkey(held.key(), Index, &info.name, &info.lastWriteTime);
    if (!NT_SUCCESS(status)) return status;
    // The full record needs counts and maximum lengths, so the subkey is opened by the name just
    // found and queried. This goes straight to the store: the caller needs no handle or rights on
    // the subkey. If either step fails, its status is returned.
    if (KeyInformationClass == KeyFullInformation) {
        Registry::Key subkey;
        status = registry().openKey(held.key(), info.name, &subkey);
        if (NT_SUCCESS(status)) status = registry().queryKey(subkey, &info);
        if (!NT_SUCCESS(status)) return status;
    }
    return fillKeyInformation(info, {}, KeyInformationClass, KeyInformation, Length, ResultLength);
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, PULONG ResultLength) {
    NTSTATUS status;
    if (enterRegistryRoutine("ZwQueryValueKey", &status)) return status;
    if (ResultLength == nullptr) return STATUS_INVALID_PARAMETER;
    HandleKey held;
    status = held.open(KeyHandle, KEY_QUERY_VALUE);
    if (!NT_SUCCESS(status)) return status;
    platform::RegistryValue value;
    // Basic and full records repeat the name as the caller passed it, whereas ZwEnumerateValueKey
    // reports the name held in the entry.
    std::u16string_view name = nameOf(ValueName);
    status = registry().queryValue(held.key(), name, &value);
    if (!NT_SUCCESS(status)) return status;
    return fillValueInformation(name, value, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                             PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
    NTSTATUS status;
    if (enterRegistryRoutine("ZwEnumerateValueKey", &status)) return status;
    if (ResultLength == nullptr) return STATUS_INVALID_PARAMETER;
    HandleKey held;
    // Listing values takes KEY_QUERY_VALUE; KEY_ENUMERATE_SUB_KEYS covers subkeys only.
    status = held.open(KeyHandle, KEY_QUERY_VALUE);
    if (!NT_SUCCESS(status)) return status;
    platform::RegistryValueEntry entry;
    status = registry().enumerateValue(held.key(), Index, &entry);
    if (!NT_SUCCESS(status)) return status;
    return fillValueInformation(entry.name, entry.value, KeyValueInformationClass, KeyValueInformation, Length,
                                ResultLength);
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize) {
    NTSTATUS status;
    if (enterRegistryRoutine("ZwSetValueKey", &status)) return status;
    HandleKey held;
    status = held.open(KeyHandle, KEY_SET_VALUE);
    if (!NT_SUCCESS(status)) return status;
    return registry().setValue(held.key(), nameOf(ValueName), Type, Data, DataSize);
}

NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
    NTSTATUS status;
    if (enterRegistryRoutine("ZwDeleteValueKey", &status)) return status;
    HandleKey held;
    // Removing a value counts as changing the key, so it takes KEY_SET_VALUE and not DELETE.
    status = held.open(KeyHandle, KEY_SET_VALUE);
    if (!NT_SUCCESS(status)) return status;
    return registry().deleteValue(held.key(), nameOf(ValueName));
}

NTSTATUS ZwDeleteKey(HANDLE KeyHandle) {
    NTSTATUS status;
    if (enterRegistryRoutine("ZwDeleteKey", &status)) return status;
    HandleKey held;
    // KEY_WRITE does not include DELETE, so a handle opened with GENERIC_WRITE alone is refused;
    // KEY_ALL_ACCESS includes it.
    status = held.open(KeyHandle, kDeleteAccess);
    if (!NT_SUCCESS(status)) return status;
    // The handle stays open afterwards and still has to be closed with ZwClose. ZwFlushKey on such
    // a handle reports STATUS_KEY_DELETED.
    return registry().deleteKey(held.key());
}

NTSTATUS ZwFlushKey(HANDLE KeyHandle) {
    NTSTATUS status;
    if (enterRegistryRoutine("ZwFlushKey", &status)) return status;
    HandleKey held;
    status = held.open(KeyHandle, 0);
    if (!NT_SUCCESS(status)) return status;
    // The store is the backing; there is nothing to write back.
    return registry().isDeleted(held.key()) ? STATUS_KEY_DELETED : STATUS_SUCCESS;
}

NTSTATUS IoOpenDeviceRegistryKey(DEVICE_OBJECT* DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 PHANDLE DeviceRegKey) {
    NTSTATUS status;
    if (enterRegistryRoutine("IoOpenDeviceRegistryKey", &status)) return status;
    if (DeviceObject == nullptr || DeviceRegKey == nullptr) return STATUS_INVALID_PARAMETER;
    *DeviceRegKey = nullptr;
    // Compared for equality, not as flags: a combination such as 1 | 2 is refused, and so is
    // PLUGPLAY_REGKEY_CURRENT_HWPROFILE.
    if (DevInstKeyType != PLUGPLAY_REGKEY_DEVICE && DevInstKeyType != PLUGPLAY_REGKEY_DRIVER) {
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string instance = platform::deviceInstancePath(DeviceObject);
    if (instance.empty()) return STATUS_INVALID_DEVICE_REQUEST;
    // Ends in a backslash because both branches append a relative path to it.
    std::u16string path = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\";
    if (DevInstKeyType == PLUGPLAY_REGKEY_DEVICE) {
        path += u"Enum\\" + instance + u"\\Device Parameters";
    } else {
        // The driver key is found indirectly: the instance key's "Driver" string is itself the
        // path below Control\Class. A missing and an empty string are treated alike.
        auto driver = registry().queryString(path + u"Enum\\" + instance, u"Driver");
        if (!driver || driver->empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
        path += u"Control\\Class\\" + *driver;
    }
    Registry::Key key;
    // The path is absolute, so no base key is passed. The null disposition means a caller is not
    // told whether the key existed before.
    status = registry().createKey(nullptr, path, REG_OPTION_NON_VOLATILE, true, &key, nullptr);
    if (!NT_SUCCESS(status)) return status;
    // The handle is always a kernel handle, so it lands in the system process's table whichever
    // process is current.
    return platform::insertKeyHandle(std::move(key), DesiredAccess, true, DeviceRegKey);
}
