// The kernel registry routines: Zw* key and value calls on key handles,
// RtlQueryRegistryValues and its relatives, and IoOpenDeviceRegistryKey. All of
// them run at PASSIVE_LEVEL only and honour Registry::failNextOperations.
#pragma once

#include <string>

#include "platform/km/ob.h"
#include "platform/km/registry.h"
#include "platform/km/types.h"

// ---- Information classes and their layouts -------------------------------------

enum KEY_INFORMATION_CLASS {
    KeyBasicInformation = 0,
    KeyNodeInformation = 1,
    KeyFullInformation = 2,
    KeyNameInformation = 3,  // ZwQueryKey only: the key's full path
};

struct KEY_BASIC_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG NameLength;  // bytes
    WCHAR Name[1];     // not null-terminated
};
using PKEY_BASIC_INFORMATION = KEY_BASIC_INFORMATION*;
static_assert(offsetof(KEY_BASIC_INFORMATION, Name) == 16 && sizeof(KEY_BASIC_INFORMATION) == 24);

struct KEY_NODE_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG ClassOffset;  // 0xFFFFFFFF: keys here carry no class
    ULONG ClassLength;
    ULONG NameLength;
    WCHAR Name[1];
};
using PKEY_NODE_INFORMATION = KEY_NODE_INFORMATION*;
static_assert(offsetof(KEY_NODE_INFORMATION, Name) == 24 && sizeof(KEY_NODE_INFORMATION) == 32);

struct KEY_FULL_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG ClassOffset;
    ULONG ClassLength;
    ULONG SubKeys;
    ULONG MaxNameLen;       // bytes
    ULONG MaxClassLen;
    ULONG Values;
    ULONG MaxValueNameLen;  // bytes
    ULONG MaxValueDataLen;
    WCHAR Class[1];
};
using PKEY_FULL_INFORMATION = KEY_FULL_INFORMATION*;
static_assert(offsetof(KEY_FULL_INFORMATION, Class) == 44 && sizeof(KEY_FULL_INFORMATION) == 48);

struct KEY_NAME_INFORMATION {
    ULONG NameLength;
    WCHAR Name[1];
};
using PKEY_NAME_INFORMATION = KEY_NAME_INFORMATION*;
static_assert(offsetof(KEY_NAME_INFORMATION, Name) == 4);

enum KEY_VALUE_INFORMATION_CLASS {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2,
};

struct KEY_VALUE_BASIC_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG NameLength;  // bytes
    WCHAR Name[1];
};
using PKEY_VALUE_BASIC_INFORMATION = KEY_VALUE_BASIC_INFORMATION*;
static_assert(offsetof(KEY_VALUE_BASIC_INFORMATION, Name) == 12 && sizeof(KEY_VALUE_BASIC_INFORMATION) == 16);

// The data follows the name at DataOffset, rounded up to a ULONG boundary.
struct KEY_VALUE_FULL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataOffset;  // from the start of the record
    ULONG DataLength;
    ULONG NameLength;
    WCHAR Name[1];
};
using PKEY_VALUE_FULL_INFORMATION = KEY_VALUE_FULL_INFORMATION*;
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, Name) == 20 && sizeof(KEY_VALUE_FULL_INFORMATION) == 24);

struct KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
};
using PKEY_VALUE_PARTIAL_INFORMATION = KEY_VALUE_PARTIAL_INFORMATION*;
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12 && sizeof(KEY_VALUE_PARTIAL_INFORMATION) == 16);

// ---- Key and value routines ----------------------------------------------------
// Handles are objects of type *CmKeyObjectType; close them with ZwClose. The
// information routines return STATUS_BUFFER_TOO_SMALL when not even the fixed
// part of the record fits and STATUS_BUFFER_OVERFLOW when the fixed part fits
// but not all of the name or data (the fixed part is filled, name and data as
// far as they fit); ResultLength is the size needed in both cases.

// Creates the last key of the name (its parent must exist) or opens it.
// CreateOptions: REG_OPTION_NON_VOLATILE or REG_OPTION_VOLATILE (links are not
// supported: STATUS_NOT_SUPPORTED). The name is relative to RootDirectory when
// one is given, else absolute ("\Registry\...").
NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition);
NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes);
NTSTATUS ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation, ULONG Length,
                    PULONG ResultLength);
NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, PULONG ResultLength);
NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, PULONG ResultLength);
NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                             PVOID KeyValueInformation, ULONG Length, PULONG ResultLength);
NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize);
NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName);
// Needs DELETE access; a key with subkeys: STATUS_CANNOT_DELETE.
NTSTATUS ZwDeleteKey(HANDLE KeyHandle);
NTSTATUS ZwFlushKey(HANDLE KeyHandle);
#define NtCreateKey ZwCreateKey
#define NtOpenKey ZwOpenKey
#define NtQueryValueKey ZwQueryValueKey
#define NtSetValueKey ZwSetValueKey

// ---- RtlQueryRegistryValues and friends -----------------------------------------

constexpr ULONG RTL_REGISTRY_ABSOLUTE = 0;    // Path is a full path
constexpr ULONG RTL_REGISTRY_SERVICES = 1;    // \Registry\Machine\System\CurrentControlSet\Services
constexpr ULONG RTL_REGISTRY_CONTROL = 2;     // \Registry\Machine\System\CurrentControlSet\Control
constexpr ULONG RTL_REGISTRY_WINDOWS_NT = 3;  // \Registry\Machine\Software\Microsoft\Windows NT\CurrentVersion
constexpr ULONG RTL_REGISTRY_DEVICEMAP = 4;   // \Registry\Machine\Hardware\DeviceMap
constexpr ULONG RTL_REGISTRY_USER = 5;        // the interactive user's hive
constexpr ULONG RTL_REGISTRY_MAXIMUM = 6;
constexpr ULONG RTL_REGISTRY_HANDLE = 0x40000000;    // Path is a key handle
constexpr ULONG RTL_REGISTRY_OPTIONAL = 0x80000000;  // a missing key is not an error

constexpr ULONG RTL_QUERY_REGISTRY_SUBKEY = 0x00000001;
constexpr ULONG RTL_QUERY_REGISTRY_TOPKEY = 0x00000002;
constexpr ULONG RTL_QUERY_REGISTRY_REQUIRED = 0x00000004;
constexpr ULONG RTL_QUERY_REGISTRY_NOVALUE = 0x00000008;
constexpr ULONG RTL_QUERY_REGISTRY_NOEXPAND = 0x00000010;
constexpr ULONG RTL_QUERY_REGISTRY_DIRECT = 0x00000020;
constexpr ULONG RTL_QUERY_REGISTRY_DELETE = 0x00000040;
constexpr ULONG RTL_QUERY_REGISTRY_TYPECHECK = 0x00000100;
constexpr ULONG RTL_QUERY_REGISTRY_TYPECHECK_SHIFT = 24;

using RTL_QUERY_REGISTRY_ROUTINE = NTSTATUS(PWSTR ValueName, ULONG ValueType, PVOID ValueData, ULONG ValueLength,
                                            PVOID Context, PVOID EntryContext);
using PRTL_QUERY_REGISTRY_ROUTINE = RTL_QUERY_REGISTRY_ROUTINE*;

struct RTL_QUERY_REGISTRY_TABLE {
    PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
    ULONG Flags;
    PWSTR Name;
    PVOID EntryContext;
    ULONG DefaultType;  // with TYPECHECK the expected type sits in the top byte
    PVOID DefaultData;
    ULONG DefaultLength;  // 0 for string types: measured from the data
};
using PRTL_QUERY_REGISTRY_TABLE = RTL_QUERY_REGISTRY_TABLE*;
static_assert(sizeof(RTL_QUERY_REGISTRY_TABLE) == 56);

// Walks the table until an entry with neither QueryRoutine nor the SUBKEY or
// DIRECT flag. DIRECT entries write into EntryContext: a ULONG for a REG_DWORD,
// the UNICODE_STRING for string types (into its Buffer, or a buffer allocated
// from paged pool when Buffer is null; free it with ExFreePool), and other
// types by the signed-LONG size convention. An untyped DIRECT query that meets
// anything but a 4-byte REG_DWORD or a string type stops the machine with
// REGISTRY_DIRECT_QUERY_UNTYPED, where Windows would overwrite memory.
// Environment: a block of "NAME=value" strings ending in an empty one, used to
// expand REG_EXPAND_SZ data; names it lacks stay as written.
NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                PVOID Environment);
// Creates the key (not its parents) when it is missing.
NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType, PVOID ValueData,
                               ULONG ValueLength);
NTSTATUS RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName);
NTSTATUS RtlCheckRegistryKey(ULONG RelativeTo, PCWSTR Path);
NTSTATUS RtlCreateRegistryKey(ULONG RelativeTo, PCWSTR Path);

// ---- Device keys ---------------------------------------------------------------

struct DEVICE_OBJECT;

constexpr ULONG PLUGPLAY_REGKEY_DEVICE = 1;  // Enum\<instance>\Device Parameters
constexpr ULONG PLUGPLAY_REGKEY_DRIVER = 2;  // Control\Class\<the instance key's "Driver" value>
constexpr ULONG PLUGPLAY_REGKEY_CURRENT_HWPROFILE = 4;

// Opens (creating on first use) a key of the device's Plug and Play instance and
// returns a kernel handle. A device without an instance path:
// STATUS_INVALID_DEVICE_REQUEST; PLUGPLAY_REGKEY_DRIVER for an instance without
// a "Driver" value: STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS IoOpenDeviceRegistryKey(DEVICE_OBJECT* DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 PHANDLE DeviceRegKey);

namespace platform {

// The Plug and Play instance path of a device's stack (the I/O manager keeps it).
std::u16string deviceInstancePath(DEVICE_OBJECT* deviceObject);

// The store key behind a key handle, when the handle grants `requiredAccess`.
NTSTATUS registryKeyFromHandle(HANDLE handle, ACCESS_MASK requiredAccess, Registry::Key* key);

// Windows' access mapping for keys: generic rights and MAXIMUM_ALLOWED become
// key rights; the WOW64 view flags are dropped.
ACCESS_MASK mapKeyAccess(ACCESS_MASK desired);

}  // namespace platform
