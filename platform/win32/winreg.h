// The Win32 registry over the machine's registry store (platform/km/registry.h):
// HKEY_LOCAL_MACHINE is \Registry\Machine, HKEY_USERS \Registry\User,
// HKEY_CURRENT_USER the calling process's user's hive (the interactive user's
// for processes of the interactive session, .DEFAULT for the system account),
// HKEY_CLASSES_ROOT \Registry\Machine\SOFTWARE\Classes.
//
// Results are Win32 error codes (ERROR_SUCCESS, ERROR_FILE_NOT_FOUND,
// ERROR_MORE_DATA, ERROR_ACCESS_DENIED when the handle lacks the right the call
// needs, ...). Processes are 64-bit: KEY_WOW64_64KEY is the native view;
// KEY_WOW64_32KEY sends HKLM\SOFTWARE\... to HKLM\SOFTWARE\WOW6432Node\....
// Every call but RegCloseKey takes part in the store's fault injection
// (Registry::failNextOperations).
#pragma once

#include <string>

#include "platform/km/reg_constants.h"
#include "platform/win32/windef.h"
#include "platform/win32/winerror.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = ACCESS_MASK;

inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000000u));
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000001u));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000002u));
inline HKEY const HKEY_USERS = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000003u));

// REG_* types, KEY_* rights, REG_OPTION_*, REG_CREATED_NEW_KEY / REG_OPENED_EXISTING_KEY
// and REG_NOTIFY_CHANGE_* are the kernel's (platform/km/reg_constants.h), as on Windows.
constexpr DWORD REG_NOTIFY_THREAD_AGNOSTIC = 0x10000000;

// Opens a subkey; an empty or null lpSubKey opens hKey itself again.
LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
LSTATUS RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult);
// Opens or creates the key and the missing keys on its way; *lpdwDisposition is
// REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY for the last one.
LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                        REGSAM samDesired, const SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult,
                        LPDWORD lpdwDisposition);
LSTATUS RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult);
// ERROR_SUCCESS for the predefined keys (nothing to close).
LSTATUS RegCloseKey(HKEY hKey);

// lpValueName null or empty: the key's default value. With lpData null the size
// (and type) only; a buffer smaller than the data: ERROR_MORE_DATA, the size in
// *lpcbData and nothing copied. The bytes are returned as stored (a REG_SZ
// written without its null comes back without it).
LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData);
LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                       DWORD cbData);
LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
// A key with subkeys cannot be deleted this way (ERROR_ACCESS_DENIED).
LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
LSTATUS RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, DWORD Reserved);
LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);

// *lpcchName: the buffer in characters (with room for the null) in, the name's
// length out. ERROR_MORE_DATA when it does not fit, ERROR_NO_MORE_ITEMS past the end.
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                      LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime);
LSTATUS RegEnumKeyW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD cchName);
LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                         LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                         LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                         PFILETIME lpftLastWriteTime);

// Watches the key (and its subtree) for the changes in dwNotifyFilter, once.
// Asynchronous: hEvent is set at the change, when the key's handle is closed or,
// without REG_NOTIFY_THREAD_AGNOSTIC, when the registering thread ends;
// synchronous: returns at the change. ERROR_INVALID_PARAMETER for a bad filter or
// an asynchronous call without an event.
LSTATUS RegNotifyChangeKeyValue(HKEY hKey, BOOL bWatchSubtree, DWORD dwNotifyFilter, HANDLE hEvent,
                                BOOL fAsynchronous);

namespace platform {
// The registry path a key handle of the calling process refers to ("\Registry\Machine\...").
std::u16string registryPathOfKey(HKEY key);
}  // namespace platform
