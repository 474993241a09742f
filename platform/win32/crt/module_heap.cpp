// A module's operator new and delete, counted as process-heap calls as a
// Windows module's runtime allocates from a heap: compiled into the module and
// bound inside it (-Bsymbolic), so the module's allocations are counted and can
// be made to fail, and a refusal throws std::bad_alloc in the module. The
// blocks come from the host's operator new (the next definition after this
// module: the standard library's, or the sanitizer's), so the standard
// library may free what the module allocated and the other way round.
#include <dlfcn.h>

#include <cstdlib>
#include <new>

#include "platform/win32/heapapi.h"

namespace {

using NewFunction = void* (*)(std::size_t);
using DeleteFunction = void (*)(void*);

template <class F>
F hostFunction(const char* name) {
    void* symbol = dlsym(RTLD_NEXT, name);
    if (symbol == nullptr) std::abort();
    return reinterpret_cast<F>(symbol);
}
NewFunction hostNew() {
    static NewFunction f = hostFunction<NewFunction>("_Znwm");
    return f;
}
NewFunction hostNewArray() {
    static NewFunction f = hostFunction<NewFunction>("_Znam");
    return f;
}
DeleteFunction hostDelete() {
    static DeleteFunction f = hostFunction<DeleteFunction>("_ZdlPv");
    return f;
}
DeleteFunction hostDeleteArray() {
    static DeleteFunction f = hostFunction<DeleteFunction>("_ZdaPv");
    return f;
}

void* allocate(std::size_t size, NewFunction host) {
    if (!platform::admitHeapAllocation()) throw std::bad_alloc();
    return host(size);
}
void* tryAllocate(std::size_t size, NewFunction host) noexcept {
    try {
        return allocate(size, host);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void release(void* block, DeleteFunction host) noexcept {
    if (block == nullptr) return;
    platform::noteHeapFree();
    host(block);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size, hostNew()); }
void* operator new[](std::size_t size) { return allocate(size, hostNewArray()); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return tryAllocate(size, hostNew()); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return tryAllocate(size, hostNewArray()); }
void operator delete(void* block) noexcept { release(block, hostDelete()); }
void operator delete[](void* block) noexcept { release(block, hostDeleteArray()); }
void operator delete(void* block, std::size_t) noexcept { release(block, hostDelete()); }
void operator delete[](void* block, std::size_t) noexcept { release(block, hostDeleteArray()); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block, hostDelete()); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block, hostDeleteArray()); }
