// Lookaside lists: fixed-size entries cached on a list so that a steady state of
// allocate and free makes no pool allocation. Each allocation is one attempt for
// the pool's fault injection, cached or not, with the list's tag. The list
// checks (its kind, the IRQL, entries freed past those handed out) belong to the
// verifier and are off with it.
#include <algorithm>

#include "platform/km/ex.h"
#include "platform/km/pool.h"
#include "platform/km/verifier.h"
#include "platform/machine.h"

#if defined(__has_include)
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#endif
#ifndef ASAN_POISON_MEMORY_REGION
// Without the ASan header both macros merely evaluate their arguments, so pushCached and popCached
// need no conditional code.
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

namespace {

// The Signature field records a list's state: one of the two kind values from the end of
// initialize, then kDeletedSignature from deleteList on. Since the kinds differ, a paged list
// passed to a non-paged routine fails the same comparison in checkList as uninitialised memory
// does.
constexpr ULONG kNonPagedSignature = UA_POOL_TAG("LkNp");
constexpr ULONG kPagedSignature = UA_POOL_TAG("LkPg");
constexpr ULONG kDeletedSignature = UA_POOL_TAG("LkDx");
constexpr USHORT kDefaultDepth = 256;

// What separates the two families of exported routines; the helpers below are shared and take a
// Kind to tell them apart.
struct Kind {
    ULONG signature;
    KIRQL maximumIrql;
    const char* name;
};
constexpr Kind kNonPaged{kNonPagedSignature, DISPATCH_LEVEL, "non-paged"};
constexpr Kind kPaged{kPagedSignature, APC_LEVEL, "paged"};

// With the verifier off this returns before looking at the list, even for null. Otherwise the null
// test has to come before the signature is read.
void checkList(PNPAGED_LOOKASIDE_LIST list, const Kind& kind, const char* routine) {
    if (!platform::verifierChecks()) return;
    platform::requireIrqlAtMost(kind.maximumIrql, routine);
    if (list == nullptr) platform::bugCheck("BAD_LOOKASIDE_LIST", "%s called with no list", routine);
    ULONG signature = list->Signature;
    if (signature == kind.signature) return;
    // A deleted list keeps its Tag, so the report can still name it.
    if (signature == kDeletedSignature) {
        platform::bugCheck("BAD_LOOKASIDE_LIST", "%s on lookaside list %p (tag '%s'), which was deleted", routine,
                           static_cast<void*>(list), platform::poolTagText(list->Tag).text);
    }
    platform::bugCheck("BAD_LOOKASIDE_LIST", "%s on %p, which is not an initialised %s lookaside list", routine,
                       static_cast<void*>(list), kind.name);
}

// Cached entries are poisoned for ASan, so a use after the free to the list is
// reported like a use after a pool free.
void pushCached(PNPAGED_LOOKASIDE_LIST list, PVOID entry) {
    // The link lives in the entry's own first bytes, which is why initialize enforces a minimum
    // entry size.
    auto* link = static_cast<PSINGLE_LIST_ENTRY>(entry);
    PushEntryList(&list->ListHead, link);
    ++list->CachedCount;
    // Poisoning comes last, because PushEntryList has just written the link into this memory.
    ASAN_POISON_MEMORY_REGION(entry, list->Size);
}

// Runs with the list's lock held and returns null on an empty list. The entry comes back as it was
// freed, with its first bytes overwritten by the link.
PVOID popCached(PNPAGED_LOOKASIDE_LIST list) {
    PSINGLE_LIST_ENTRY first = list->ListHead.Next;
    if (first == nullptr) return nullptr;
    // The whole entry must be readable again before its Next is loaded on the following lines.
    ASAN_UNPOISON_MEMORY_REGION(first, list->Size);
    list->ListHead.Next = first->Next;
    --list->CachedCount;
    return first;
}

// Cannot use checkList, as the list has no valid signature yet. The signature is written last,
// once every other field is set.
void initialize(PNPAGED_LOOKASIDE_LIST list, const Kind& kind, PALLOCATE_FUNCTION allocate, PFREE_FUNCTION free,
                ULONG flags, SIZE_T size, ULONG tag, USHORT depth, const char* routine) {
    platform::requireIrqlAtMost(kind.maximumIrql, routine);
    if (list == nullptr) platform::bugCheck("BAD_LOOKASIDE_LIST", "%s called with no list", routine);
    list->ListHead.Next = nullptr;
    // A depth of 0 becomes 256. With a depth of 2, a third free in a row finds the cache full and
    // goes to the Free routine.
    list->Depth = depth != 0 ? depth : kDefaultDepth;
    list->CachedCount = 0;
    list->TotalAllocates = 0;
    list->AllocateMisses = 0;
    list->TotalFrees = 0;
    list->FreeMisses = 0;
    // Compares addresses, not contents, so callers must pass kPaged itself; a copy would be
    // treated as non-paged. For paged lists the flags have no effect.
    if (&kind == &kPaged) {
        list->Type = PagedPool;
    } else {
        list->Type = (flags & POOL_NX_ALLOCATION) != 0 ? NonPagedPoolNx : NonPagedPool;
    }
    list->Tag = tag;
    // Room for the link: on a 64-bit build a requested size of 4 becomes 8.
    list->Size = static_cast<ULONG>(std::max<SIZE_T>(size, sizeof(SINGLE_LIST_ENTRY)));
    list->Allocate = allocate != nullptr ? allocate : ExAllocatePoolWithTag;
    list->Free = free != nullptr ? free : ExFreePool;
    list->Outstanding = 0;
    KeInitializeSpinLock(&list->Lock);
    list->Signature = kind.signature;
}

PVOID allocateEntry(PNPAGED_LOOKASIDE_LIST list, const Kind& kind, const char* routine) {
    checkList(list, kind, routine);
    auto& pool = platform::Machine::current().pool();
    // Asked before the cache is looked at, so a refused attempt returns null even when entries are
    // cached. It counts as a miss.
    bool admitted = pool.admitAttempt(list->Tag);

    KIRQL old;
    KeAcquireSpinLock(&list->Lock, &old);
    ++list->TotalAllocates;
    PVOID entry = admitted ? popCached(list) : nullptr;
    if (entry != nullptr) {
        ++list->Outstanding;
    } else {
        ++list->AllocateMisses;
    }
    KeReleaseSpinLock(&list->Lock, old);
    // The lock is already released here, so the Allocate routine runs at the caller's IRQL rather
    // than at DISPATCH_LEVEL.
    if (entry != nullptr || !admitted) return entry;

    {
        // This allocation was already admitted above; the scope keeps the pool from treating it as
        // a second attempt.
        platform::AdmittedAttemptScope scope;
        entry = list->Allocate(list->Type, list->Size, list->Tag);
    }
    // Counted after the fact, so a failed Allocate leaves Outstanding unchanged.
    if (entry != nullptr) {
        KeAcquireSpinLock(&list->Lock, &old);
        ++list->Outstanding;
        KeReleaseSpinLock(&list->Lock, old);
    }
    return entry;
}

void freeEntry(PNPAGED_LOOKASIDE_LIST list, const Kind& kind, PVOID entry, const char* routine) {
    checkList(list, kind, routine);
    if (entry == nullptr) {
        platform::bugCheck("BAD_LOOKASIDE_LIST", "%s: null entry freed to lookaside list %p", routine,
                           static_cast<void*>(list));
    }
    KIRQL old;
    KeAcquireSpinLock(&list->Lock, &old);
    ++list->TotalFrees;
    // The decrement happens with the verifier on or off; only the stop depends on it. Freeing with
    // Outstanding at 0 gives -1 and stops the machine.
    if (--list->Outstanding < 0 && platform::verifierChecks()) {
        platform::bugCheck("BAD_LOOKASIDE_LIST", "%s: entry %p is one more than lookaside list %p handed out", routine,
                           entry, static_cast<void*>(list));
    }
    bool cached = list->CachedCount < list->Depth;
    if (cached) {
        pushCached(list, entry);
    } else {
        ++list->FreeMisses;
    }
    KeReleaseSpinLock(&list->Lock, old);
    // Decided under the lock but carried out after it, so the Free routine also runs at the
    // caller's IRQL.
    if (!cached) list->Free(entry);
}

// Frees the cached entries. Entries still handed out stay allocated: they are
// leaks, and the pool's accounting keeps showing them.
void deleteList(PNPAGED_LOOKASIDE_LIST list, const Kind& kind, const char* routine) {
    checkList(list, kind, routine);
    KIRQL old;
    KeAcquireSpinLock(&list->Lock, &old);
    // Entries move to a private chain under the lock and are freed after it is released. popCached
    // has unpoisoned them, so their links can be rewritten here.
    PSINGLE_LIST_ENTRY chain = nullptr;
    while (PVOID entry = popCached(list)) {
        auto* link = static_cast<PSINGLE_LIST_ENTRY>(entry);
        link->Next = chain;
        chain = link;
    }
    list->Signature = kDeletedSignature;
    KeReleaseSpinLock(&list->Lock, old);
    while (chain != nullptr) {
        // Read before Free, which gives up the memory holding the link.
        PSINGLE_LIST_ENTRY next = chain->Next;
        list->Free(chain);
        chain = next;
    }
}

}  // namespace

// The exported routines pass their own names down so that a verifier stop names the call the
// driver made.
VOID ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside, PALLOCATE_FUNCTION allocate,
                                     PFREE_FUNCTION free, ULONG flags, SIZE_T size, ULONG tag, USHORT depth) {
    initialize(lookaside, kNonPaged, allocate, free, flags, size, tag, depth, "ExInitializeNPagedLookasideList");
}

VOID ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside) {
    deleteList(lookaside, kNonPaged, "ExDeleteNPagedLookasideList");
}

PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside) {
    return allocateEntry(lookaside, kNonPaged, "ExAllocateFromNPagedLookasideList");
}

VOID ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside, PVOID entry) {
    freeEntry(lookaside, kNonPaged, entry, "ExFreeToNPagedLookasideList");
}

VOID ExInitializePagedLookasideList(PPAGED_LOOKASIDE_LIST lookaside, PALLOCATE_FUNCTION allocate, PFREE_FUNCTION free,
                                    ULONG flags, SIZE_T size, ULONG tag, USHORT depth) {
    initialize(lookaside, kPaged, allocate, free, flags, size, tag, depth, "ExInitializePagedLookasideList");
}

VOID ExDeletePagedLookasideList(PPAGED_LOOKASIDE_LIST lookaside) {
    deleteList(lookaside, kPaged, "ExDeletePagedLookasideList");
}

PVOID ExAllocateFromPagedLookasideList(PPAGED_LOOKASIDE_LIST lookaside) {
    return allocateEntry(lookaside, kPaged, "ExAllocateFromPagedLookasideList");
}

VOID ExFreeToPagedLookasideList(PPAGED_LOOKASIDE_LIST lookaside, PVOID entry) {
    freeEntry(lookaside, kPaged, entry, "ExFreeToPagedLookasideList");
}
