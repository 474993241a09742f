// The registry's Windows constants: value types, key access rights, key
// options, create dispositions and change filters. The kernel's key routines
// and the Win32 registry share them, as both of Windows' surfaces do; neither
// needs the store (registry.h) for them.
#pragma once

#include "platform/km/types.h"

constexpr ULONG REG_NONE = 0;
constexpr ULONG REG_SZ = 1;
constexpr ULONG REG_EXPAND_SZ = 2;
constexpr ULONG REG_BINARY = 3;
constexpr ULONG REG_DWORD = 4;
constexpr ULONG REG_DWORD_LITTLE_ENDIAN = 4;
constexpr ULONG REG_DWORD_BIG_ENDIAN = 5;
constexpr ULONG REG_LINK = 6;
constexpr ULONG REG_MULTI_SZ = 7;
constexpr ULONG REG_RESOURCE_LIST = 8;
constexpr ULONG REG_FULL_RESOURCE_DESCRIPTOR = 9;
constexpr ULONG REG_RESOURCE_REQUIREMENTS_LIST = 10;
constexpr ULONG REG_QWORD = 11;
constexpr ULONG REG_QWORD_LITTLE_ENDIAN = 11;

// Key access rights. KEY_READ, KEY_WRITE and KEY_ALL_ACCESS carry the standard
// rights Windows folds into them (READ_CONTROL 0x20000, DELETE 0x10000, ...).
constexpr ACCESS_MASK KEY_QUERY_VALUE = 0x0001;
constexpr ACCESS_MASK KEY_SET_VALUE = 0x0002;
constexpr ACCESS_MASK KEY_CREATE_SUB_KEY = 0x0004;
constexpr ACCESS_MASK KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr ACCESS_MASK KEY_NOTIFY = 0x0010;
constexpr ACCESS_MASK KEY_CREATE_LINK = 0x0020;
constexpr ACCESS_MASK KEY_WOW64_64KEY = 0x0100;
constexpr ACCESS_MASK KEY_WOW64_32KEY = 0x0200;
constexpr ACCESS_MASK KEY_WOW64_RES = 0x0300;
constexpr ACCESS_MASK KEY_READ = 0x00020019;
constexpr ACCESS_MASK KEY_EXECUTE = KEY_READ;
constexpr ACCESS_MASK KEY_WRITE = 0x00020006;
constexpr ACCESS_MASK KEY_ALL_ACCESS = 0x000F003F;

constexpr ULONG REG_OPTION_RESERVED = 0x0;
constexpr ULONG REG_OPTION_NON_VOLATILE = 0x0;
constexpr ULONG REG_OPTION_VOLATILE = 0x1;
constexpr ULONG REG_OPTION_CREATE_LINK = 0x2;
constexpr ULONG REG_OPTION_BACKUP_RESTORE = 0x4;
constexpr ULONG REG_OPTION_OPEN_LINK = 0x8;

constexpr ULONG REG_CREATED_NEW_KEY = 1;
constexpr ULONG REG_OPENED_EXISTING_KEY = 2;

constexpr ULONG REG_NOTIFY_CHANGE_NAME = 0x1;
constexpr ULONG REG_NOTIFY_CHANGE_ATTRIBUTES = 0x2;
constexpr ULONG REG_NOTIFY_CHANGE_LAST_SET = 0x4;
constexpr ULONG REG_NOTIFY_CHANGE_SECURITY = 0x8;
constexpr ULONG REG_LEGAL_CHANGE_FILTER = 0xF;
