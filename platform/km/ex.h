// Executive support: pool, lookaside lists, spin locks, lists, interlocked
// operations, Rtl memory and string routines, debugger output.
#pragma once

#include <atomic>
#include <cstdarg>

#include "platform/km/irql.h"
#include "platform/km/ntstatus.h"
#include "platform/km/types.h"

// ---- Pool ---------------------------------------------------------------------

enum POOL_TYPE {
    NonPagedPool = 0,
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
    NonPagedPoolNx = 512,
};

// Pool tags are four characters, first in the lowest byte: UA_POOL_TAG("USBA").
constexpr ULONG UA_POOL_TAG(const char (&t)[5]) {
    return static_cast<ULONG>(static_cast<UCHAR>(t[0])) | static_cast<ULONG>(static_cast<UCHAR>(t[1])) << 8 |
           static_cast<ULONG>(static_cast<UCHAR>(t[2])) << 16 | static_cast<ULONG>(static_cast<UCHAR>(t[3])) << 24;
}

PVOID ExAllocatePoolWithTag(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag);
PVOID ExAllocatePool(POOL_TYPE poolType, SIZE_T numberOfBytes);
VOID ExFreePoolWithTag(PVOID p, ULONG tag);
VOID ExFreePool(PVOID p);

// ---- Spin locks ---------------------------------------------------------------

// Holds the owning thread, so that a release by another thread or a second
// acquisition by the owner is caught, and in its low bits how the lock has ever
// been taken (ordinary or in-stack queued), since one lock may be taken one way only.
struct KSPIN_LOCK {
    std::atomic<ULONG_PTR> Owner{0};
};
using PKSPIN_LOCK = KSPIN_LOCK*;
static_assert(sizeof(KSPIN_LOCK) == sizeof(ULONG_PTR));

struct KSPIN_LOCK_QUEUE {
    KSPIN_LOCK_QUEUE* volatile Next;
    PKSPIN_LOCK volatile Lock;
};

struct KLOCK_QUEUE_HANDLE {
    KSPIN_LOCK_QUEUE LockQueue;
    KIRQL OldIrql;
};
using PKLOCK_QUEUE_HANDLE = KLOCK_QUEUE_HANDLE*;

VOID KeInitializeSpinLock(PKSPIN_LOCK lock);
VOID KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql);
KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock);
VOID KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql);
VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);
VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock);
VOID KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle);
VOID KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE handle);
VOID KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle);
VOID KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE handle);
BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);
BOOLEAN KeTestSpinLock(PKSPIN_LOCK lock);  // TRUE when the lock is free

// ---- Doubly and singly linked lists -------------------------------------------

inline VOID InitializeListHead(PLIST_ENTRY head) { head->Flink = head->Blink = head; }
inline BOOLEAN IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }

inline BOOLEAN RemoveEntryList(PLIST_ENTRY entry) {
    PLIST_ENTRY next = entry->Flink;
    PLIST_ENTRY prev = entry->Blink;
    prev->Flink = next;
    next->Blink = prev;
    return next == prev;
}

inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
    PLIST_ENTRY entry = head->Flink;
    RemoveEntryList(entry);
    return entry;
}

inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY head) {
    PLIST_ENTRY entry = head->Blink;
    RemoveEntryList(entry);
    return entry;
}

inline VOID InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    PLIST_ENTRY prev = head->Blink;
    entry->Flink = head;
    entry->Blink = prev;
    prev->Flink = entry;
    head->Blink = entry;
}

inline VOID InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    PLIST_ENTRY next = head->Flink;
    entry->Flink = next;
    entry->Blink = head;
    next->Blink = entry;
    head->Flink = entry;
}

inline VOID AppendTailList(PLIST_ENTRY head, PLIST_ENTRY listToAppend) {
    PLIST_ENTRY end = head->Blink;
    head->Blink->Flink = listToAppend;
    head->Blink = listToAppend->Blink;
    listToAppend->Blink->Flink = head;
    listToAppend->Blink = end;
}

inline VOID PushEntryList(PSINGLE_LIST_ENTRY head, PSINGLE_LIST_ENTRY entry) {
    entry->Next = head->Next;
    head->Next = entry;
}

inline PSINGLE_LIST_ENTRY PopEntryList(PSINGLE_LIST_ENTRY head) {
    PSINGLE_LIST_ENTRY first = head->Next;
    if (first != nullptr) head->Next = first->Next;
    return first;
}

// Interlocked forms: the list is guarded by `lock`; callable at any IRQL up to DISPATCH_LEVEL.
PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock);
PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock);
PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY head, PKSPIN_LOCK lock);
PSINGLE_LIST_ENTRY ExInterlockedPushEntryList(PSINGLE_LIST_ENTRY head, PSINGLE_LIST_ENTRY entry, PKSPIN_LOCK lock);
PSINGLE_LIST_ENTRY ExInterlockedPopEntryList(PSINGLE_LIST_ENTRY head, PKSPIN_LOCK lock);

// ---- Lookaside lists ----------------------------------------------------------

using PALLOCATE_FUNCTION = PVOID (*)(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag);
using PFREE_FUNCTION = VOID (*)(PVOID buffer);

constexpr ULONG POOL_NX_ALLOCATION = 512;
constexpr ULONG POOL_RAISE_IF_ALLOCATION_FAILURE = 16;

// Entries are at least a SINGLE_LIST_ENTRY long: a cached entry holds its link.
// Depth 0 keeps up to 256 entries (the depth Windows grows a busy list to).
struct NPAGED_LOOKASIDE_LIST {
    SINGLE_LIST_ENTRY ListHead;  // cached free entries
    USHORT Depth;                // most entries kept cached
    USHORT CachedCount;
    ULONG TotalAllocates;
    ULONG AllocateMisses;  // allocations the cache could not serve
    ULONG TotalFrees;
    ULONG FreeMisses;  // frees that went back to the free function
    POOL_TYPE Type;
    ULONG Tag;
    ULONG Size;
    PALLOCATE_FUNCTION Allocate;
    PFREE_FUNCTION Free;
    LONG Outstanding;  // entries handed out and not yet returned
    KSPIN_LOCK Lock;
    ULONG Signature;  // marks an initialised list of its kind, and a deleted one
};
using PNPAGED_LOOKASIDE_LIST = NPAGED_LOOKASIDE_LIST*;
using PAGED_LOOKASIDE_LIST = NPAGED_LOOKASIDE_LIST;
using PPAGED_LOOKASIDE_LIST = NPAGED_LOOKASIDE_LIST*;

VOID ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside, PALLOCATE_FUNCTION allocate,
                                     PFREE_FUNCTION free, ULONG flags, SIZE_T size, ULONG tag, USHORT depth);
VOID ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside);
PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside);
VOID ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside, PVOID entry);
VOID ExInitializePagedLookasideList(PPAGED_LOOKASIDE_LIST lookaside, PALLOCATE_FUNCTION allocate, PFREE_FUNCTION free,
                                    ULONG flags, SIZE_T size, ULONG tag, USHORT depth);
VOID ExDeletePagedLookasideList(PPAGED_LOOKASIDE_LIST lookaside);
PVOID ExAllocateFromPagedLookasideList(PPAGED_LOOKASIDE_LIST lookaside);
VOID ExFreeToPagedLookasideList(PPAGED_LOOKASIDE_LIST lookaside, PVOID entry);

// ---- Interlocked operations (full barriers) -----------------------------------

inline LONG InterlockedIncrement(LONG volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(LONG volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(LONG volatile* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchangeAdd(LONG volatile* p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedAdd(LONG volatile* p, LONG v) { return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedOr(LONG volatile* p, LONG v) { return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedAnd(LONG volatile* p, LONG v) { return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline LONG64 InterlockedIncrement64(LONG64 volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedDecrement64(LONG64 volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedExchange64(LONG64 volatile* p, LONG64 v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedExchangeAdd64(LONG64 volatile* p, LONG64 v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedCompareExchange64(LONG64 volatile* p, LONG64 exchange, LONG64 comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

// ---- Rtl memory and strings ---------------------------------------------------

inline VOID RtlZeroMemory(PVOID d, SIZE_T n) { std::memset(d, 0, n); }
inline VOID RtlFillMemory(PVOID d, SIZE_T n, UCHAR fill) { std::memset(d, fill, n); }
inline VOID RtlCopyMemory(PVOID d, PCVOID s, SIZE_T n) { std::memcpy(d, s, n); }
inline VOID RtlMoveMemory(PVOID d, PCVOID s, SIZE_T n) { std::memmove(d, s, n); }
inline bool RtlEqualMemory(PCVOID a, PCVOID b, SIZE_T n) { return std::memcmp(a, b, n) == 0; }
SIZE_T RtlCompareMemory(PCVOID a, PCVOID b, SIZE_T n);  // number of equal leading bytes

VOID RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);
// Frees a string buffer that a registry or string routine allocated from pool.
VOID RtlFreeUnicodeString(PUNICODE_STRING string);
VOID RtlInitAnsiString(PANSI_STRING destination, PCSTR source);
LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive);
BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING prefix, PCUNICODE_STRING s, BOOLEAN caseInsensitive);
VOID RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source);
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source);
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source);
NTSTATUS RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING string);
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING string, ULONG base, PULONG value);
WCHAR RtlUpcaseUnicodeChar(WCHAR c);

// Bounded formatting in the manner of the safe-string routines: the result is
// always null-terminated; STATUS_BUFFER_OVERFLOW when it was cut,
// STATUS_INVALID_PARAMETER for a zero or oversized destination.
NTSTATUS RtlStringCbPrintfA(PSTR destination, SIZE_T cbDest, PCSTR format, ...) __attribute__((format(printf, 3, 4)));
NTSTATUS RtlStringCbVPrintfA(PSTR destination, SIZE_T cbDest, PCSTR format, va_list args);
NTSTATUS RtlStringCchPrintfA(PSTR destination, SIZE_T cchDest, PCSTR format, ...) __attribute__((format(printf, 3, 4)));
NTSTATUS RtlStringCchVPrintfA(PSTR destination, SIZE_T cchDest, PCSTR format, va_list args);
NTSTATUS RtlStringCbCopyA(PSTR destination, SIZE_T cbDest, PCSTR source);
NTSTATUS RtlStringCbCopyW(PWSTR destination, SIZE_T cbDest, PCWSTR source);
NTSTATUS RtlStringCchCopyW(PWSTR destination, SIZE_T cchDest, PCWSTR source);
NTSTATUS RtlStringCbLengthW(PCWSTR s, SIZE_T cbMax, SIZE_T* length);  // length in bytes, without the null
constexpr SIZE_T NTSTRSAFE_MAX_CCH = 0x7FFFFFFF;

// ---- Versions -----------------------------------------------------------------

constexpr ULONG NTDDI_WIN7 = 0x06010000;
constexpr ULONG NTDDI_WIN8 = 0x06020000;
constexpr ULONG NTDDI_WINBLUE = 0x06030000;
constexpr ULONG NTDDI_WIN10 = 0x0A000000;

// True when the machine's Windows version is at least `version` (settable in the machine options).
BOOLEAN RtlIsNtDdiVersionAvailable(ULONG version);

// ---- Debugger output ----------------------------------------------------------

constexpr ULONG DPFLTR_ERROR_LEVEL = 0;
constexpr ULONG DPFLTR_WARNING_LEVEL = 1;
constexpr ULONG DPFLTR_TRACE_LEVEL = 2;
constexpr ULONG DPFLTR_INFO_LEVEL = 3;
constexpr ULONG DPFLTR_IHVDRIVER_ID = 77;
constexpr ULONG DPFLTR_DEFAULT_ID = 101;

// Captured by the machine (Machine::debugOutput), one entry per call, cut at 511
// characters as the debugger does; echoed to stderr when UA_DEBUG_ECHO is set.
// Every level is kept. Formats are the C library's (no %wZ or %ws).
ULONG DbgPrint(PCSTR format, ...) __attribute__((format(printf, 1, 2)));
ULONG vDbgPrintEx(ULONG componentId, ULONG level, PCSTR format, va_list args);
ULONG DbgPrintEx(ULONG componentId, ULONG level, PCSTR format, ...) __attribute__((format(printf, 3, 4)));
#define KdPrint(args) DbgPrint args
