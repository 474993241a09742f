#include "user/asio/driver_memory.h"

#include <new>

UA_PROFILE_NAMESPACE_BEGIN

void* AllocateDriverMemory(size_t bytes) { return ::operator new(bytes, std::nothrow); }

void FreeDriverMemory(void* memory) { ::operator delete(memory); }

UA_PROFILE_NAMESPACE_END
