// Heaps: the process heap, private heaps and the global-memory calls, all on
// one allocator whose calls the tests can count and make fail.
//
// A module's operator new and delete count as process-heap calls (module_heap,
// which in-process servers link), as a Windows module's runtime allocates from
// a heap: a refused allocation throws std::bad_alloc in the module. The memory
// itself stays the host's operator new memory, so that blocks may cross
// between the module and the standard library.
#pragma once

#include "platform/win32/windef.h"

constexpr DWORD HEAP_NO_SERIALIZE = 0x00000001;
constexpr DWORD HEAP_GENERATE_EXCEPTIONS = 0x00000004;
constexpr DWORD HEAP_ZERO_MEMORY = 0x00000008;

constexpr UINT GMEM_FIXED = 0x0000;
constexpr UINT GMEM_ZEROINIT = 0x0040;
constexpr UINT GPTR = GMEM_FIXED | GMEM_ZEROINIT;

HANDLE GetProcessHeap();
HANDLE HeapCreate(DWORD flOptions, SIZE_T dwInitialSize, SIZE_T dwMaximumSize);
// FALSE with ERROR_INVALID_HANDLE for the process heap or an unknown heap.
BOOL HeapDestroy(HANDLE hHeap);
// Null on failure (ERROR_NOT_ENOUGH_MEMORY; no exception is raised).
LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes);
BOOL HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem);
// Fixed memory only: the handle is the block.
HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
HGLOBAL GlobalFree(HGLOBAL hMem);  // null on success

namespace platform {
struct HeapStatistics {
    unsigned long long allocations = 0;  // successful allocations
    unsigned long long frees = 0;
    unsigned long long failures = 0;  // refused, injected or not
    long long live() const { return static_cast<long long>(allocations - frees); }
};
// Machine-wide, since the machine booted.
HeapStatistics heapStatistics();
// After `skip` more allocations succeed, the next `count` fail. With
// `callingThreadOnly`, only allocations of the calling thread are counted and
// refused, so a test can aim at one call while other threads allocate.
void failHeapAllocations(unsigned count, unsigned skip = 0, bool callingThreadOnly = false);
void clearHeapFaults();
// For a module's operator new and delete: counts one allocation of the process
// heap (false when it is to fail), or one free. Outside a machine: true, uncounted.
bool admitHeapAllocation();
void noteHeapFree();
}  // namespace platform
