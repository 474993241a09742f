/*
 * Allocates and frees on the Win32 process heap; new memory is uninitialised, and freeing null
 * does nothing.
 */
#include "user/asio/driver_memory.h"

#include "platform/win32/heapapi.h"

UA_PROFILE_NAMESPACE_BEGIN

void* AllocateDriverMemory(size_t bytes) { return HeapAlloc(GetProcessHeap(), 0, bytes); }

void FreeDriverMemory(void* memory) {
    if (memory != nullptr) HeapFree(GetProcessHeap(), 0, memory);
}

UA_PROFILE_NAMESPACE_END
