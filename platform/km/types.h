// Windows integer and record types with their Windows widths (LLP64): LONG and
// ULONG are 32-bit on this LP64 host, WCHAR is UTF-16.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

using CHAR = char;
using UCHAR = uint8_t;
using BOOLEAN = uint8_t;
using CCHAR = int8_t;
using SHORT = int16_t;
using CSHORT = int16_t;
using USHORT = uint16_t;
using LONG = int32_t;
using ULONG = uint32_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using LONG64 = int64_t;
using ULONG64 = uint64_t;
using LONG_PTR = intptr_t;
using ULONG_PTR = uintptr_t;
using SIZE_T = size_t;
using INT = int32_t;
using UINT = uint32_t;
using BOOL = int32_t;
using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using WCHAR = char16_t;
using VOID = void;
using PVOID = void*;
using PCVOID = const void*;
using HANDLE = void*;
using PHANDLE = HANDLE*;
using PCHAR = char*;
using PUCHAR = UCHAR*;
using PUSHORT = USHORT*;
using PULONG = ULONG*;
using PLONG = LONG*;
using PBOOLEAN = BOOLEAN*;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using PSTR = char*;
using PCSTR = const char*;
using PSIZE_T = SIZE_T*;
using PULONG_PTR = ULONG_PTR*;
using KAFFINITY = ULONG_PTR;
using KPRIORITY = LONG;
using ACCESS_MASK = ULONG;

static_assert(sizeof(LONG) == 4 && sizeof(ULONG) == 4, "LONG and ULONG are 32-bit on Windows");
static_assert(sizeof(WCHAR) == 2, "WCHAR is UTF-16");

constexpr BOOLEAN TRUE = 1;
constexpr BOOLEAN FALSE = 0;

using NTSTATUS = LONG;
using PNTSTATUS = NTSTATUS*;

// Tests the sign bit alone, so informational codes pass and warnings count as failures: 0x80000005
// is negative as a LONG and returns false.
constexpr bool NT_SUCCESS(NTSTATUS s) { return s >= 0; }
// The cast to ULONG makes the shift bring in zeros; shifted as a signed value, a negative status
// would not give 2 or 3. For 0x80000005 the top two bits give 2, a warning.
constexpr bool NT_INFORMATION(NTSTATUS s) { return (static_cast<ULONG>(s) >> 30) == 1; }
constexpr bool NT_WARNING(NTSTATUS s) { return (static_cast<ULONG>(s) >> 30) == 2; }
constexpr bool NT_ERROR(NTSTATUS s) { return (static_cast<ULONG>(s) >> 30) == 3; }

// Both views share eight bytes, with LowPart as the low half on a little-endian host. Only
// HighPart carries the sign: a QuadPart of -1 reads as LowPart 0xFFFFFFFF and HighPart -1.
union LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;
static_assert(sizeof(LARGE_INTEGER) == 8);

union ULARGE_INTEGER {
    struct {
        ULONG LowPart;
        ULONG HighPart;
    } u;
    ULONGLONG QuadPart;
};

struct GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
};
// Sixteen bytes is exactly 4 + 2 + 2 + 8, so there is no padding, which the memcmp in IsEqualGUID
// relies on.
static_assert(sizeof(GUID) == 16);
using REFGUID = const GUID&;
using REFIID = const GUID&;
using IID = GUID;
using CLSID = GUID;
using LPGUID = GUID*;

inline bool IsEqualGUID(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator==(const GUID& a, const GUID& b) { return IsEqualGUID(a, b); }

// Lengths are 16-bit byte counts, so character counts must be doubled: the text abc has Length 6,
// and no string can exceed 32767 characters.
struct UNICODE_STRING {
    USHORT Length;         // bytes, without a terminating null
    USHORT MaximumLength;  // bytes
    PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

struct ANSI_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
};
using PANSI_STRING = ANSI_STRING*;

using KIRQL = UCHAR;
using PKIRQL = KIRQL*;

enum KPROCESSOR_MODE : CCHAR { KernelMode = 0, UserMode = 1 };

struct IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;

struct LIST_ENTRY {
    LIST_ENTRY* Flink;
    LIST_ENTRY* Blink;
};
using PLIST_ENTRY = LIST_ENTRY*;

struct SINGLE_LIST_ENTRY {
    SINGLE_LIST_ENTRY* Next;
};
using PSINGLE_LIST_ENTRY = SINGLE_LIST_ENTRY*;

// Steps back from a member to the record that embeds it; nothing checks that the address really
// points at that field. With the field at offset 16, address 0x1010 yields 0x1000.
#define CONTAINING_RECORD(address, type, field) \
    (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))

#define UNREFERENCED_PARAMETER(p) ((void)(p))
#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))
