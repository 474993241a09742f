// Heaps on the host allocator, counted, with injectable failures.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/km/ke.h"
#include "platform/km/machine_local.h"
#include "platform/machine.h"
#include "platform/win32/errhandlingapi.h"
#include "platform/win32/heapapi.h"
#include "platform/win32/winerror.h"

namespace {

// The process heap's handle; private heaps get the addresses of their records.
HANDLE const kProcessHeap = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x00A0'0000));

// The mutex guards every other field. It is not recursive, so no function here may call another
// that locks it while holding it.
struct HeapState {
    std::mutex mutex;
    platform::HeapStatistics statistics;
    std::set<HANDLE> heaps;  // private heaps not destroyed
    unsigned failSkip = 0;
    unsigned failCount = 0;
    PKTHREAD failThread = nullptr;  // null: any thread
};
platform::MachineLocal<HeapState> g_heap;

// Null when no machine exists. Callers must then serve the request without counting it or
// injecting failures.
HeapState* heapState() { return platform::Machine::tryCurrent() != nullptr ? &g_heap.get() : nullptr; }

// Counts the allocation; false when it is to fail.
bool admit(HeapState& h) {
    std::lock_guard guard(h.mutex);
    // With a chosen thread, allocations by other threads are counted but use up neither the skips
    // nor the failures.
    bool aimed = h.failCount > 0 && (h.failThread == nullptr || h.failThread == KeGetCurrentThread());
    if (aimed) {
        // With skip 2 and count 1, the first two allocations pass, the third fails and the fourth
        // passes again.
        if (h.failSkip > 0) {
            --h.failSkip;
        } else {
            --h.failCount;
            ++h.statistics.failures;
            return false;
        }
    }
    ++h.statistics.allocations;
    return true;
}

bool knownHeap(HeapState* h, HANDLE heap) {
    // Tested before the state, so the process heap is valid even without a machine.
    if (heap == kProcessHeap) return true;
    if (h == nullptr) return false;
    std::lock_guard guard(h->mutex);
    return h->heaps.contains(heap);
}

}  // namespace

HANDLE GetProcessHeap() { return kProcessHeap; }

HANDLE HeapCreate(DWORD, SIZE_T, SIZE_T) {
    HeapState& h = g_heap.get();
    // The one-byte block exists only for its address, which is unique while the heap lives and
    // serves as its handle.
    auto* record = static_cast<HANDLE>(std::malloc(1));
    std::lock_guard guard(h.mutex);
    h.heaps.insert(record);
    return record;
}

BOOL HeapDestroy(HANDLE hHeap) {
    HeapState* h = heapState();
    if (h == nullptr || hHeap == kProcessHeap) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    {
        std::lock_guard guard(h->mutex);
        // Erasing first makes a second destroy fail here instead of freeing the record twice.
        if (h->heaps.erase(hHeap) == 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    std::free(hHeap);
    return TRUE;
}

LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes) {
    // Without a machine (a module's static objects, before boot or after
    // teardown) the heap still serves, uncounted.
    HeapState* h = heapState();
    if (!knownHeap(h, hHeap)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Admission comes before the host allocation, so an injected failure has nothing to give back.
    if (h != nullptr && !admit(*h)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // A request for 0 bytes gets one byte, so a null result always means failure.
    void* block = (dwFlags & HEAP_ZERO_MEMORY) != 0 ? std::calloc(dwBytes == 0 ? 1 : dwBytes, 1)
                                                     : std::malloc(dwBytes == 0 ? 1 : dwBytes);
    if (block == nullptr) {
        if (h != nullptr) {
            std::lock_guard guard(h->mutex);
            // Takes back the success that admit counted in advance and records a failure instead.
            --h->statistics.allocations;
            ++h->statistics.failures;
        }
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return block;
}

BOOL HeapFree(HANDLE hHeap, DWORD, LPVOID lpMem) {
    HeapState* h = heapState();
    if (!knownHeap(h, hHeap)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Freeing null succeeds and is not counted, which keeps frees comparable with allocations.
    if (lpMem == nullptr) return TRUE;
    std::free(lpMem);
    if (h != nullptr) {
        std::lock_guard guard(h->mutex);
        ++h->statistics.frees;
    }
    return TRUE;
}

HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes) {
    return HeapAlloc(GetProcessHeap(), (uFlags & GMEM_ZEROINIT) != 0 ? HEAP_ZERO_MEMORY : 0, dwBytes);
}

// Success is reported as null; on failure the caller gets its handle back.
HGLOBAL GlobalFree(HGLOBAL hMem) { return HeapFree(GetProcessHeap(), 0, hMem) ? nullptr : hMem; }

namespace platform {

HeapStatistics heapStatistics() {
    HeapState& h = g_heap.get();
    std::lock_guard guard(h.mutex);
    return h.statistics;
}

void failHeapAllocations(unsigned count, unsigned skip, bool callingThreadOnly) {
    HeapState& h = g_heap.get();
    std::lock_guard guard(h.mutex);
    // Replaces any earlier plan and does not add to it.
    h.failCount = count;
    h.failSkip = skip;
    h.failThread = callingThreadOnly ? KeGetCurrentThread() : nullptr;
}

// A count of 0 is enough to disarm injection, because admit looks at the other two fields only
// while failCount is above 0.
void clearHeapFaults() { failHeapAllocations(0); }

// Counts the allocation when it says yes, so call it exactly once for each allocation. Without a
// machine it always agrees.
bool admitHeapAllocation() {
    HeapState* h = heapState();
    return h == nullptr || admit(*h);
}

void noteHeapFree() {
    if (HeapState* h = heapState()) {
        std::lock_guard guard(h->mutex);
        ++h->statistics.frees;
    }
}

}  // namespace platform
