/*
 * Keeps reference-counted objects behind a hidden header and hands out handles to them from
 * per-process tables. createObject returns a body pointer with one reference; routines given a
 * body step back to its header and check it, and the drop to zero references destroys the object.
 * A handle holds a reference and adds to a separate handle count, so closing one runs the type's
 * close procedure first and then drops that reference. Live objects are also chained in one global
 * list, which the teardown report walks. Where both locks are needed, a table's mutex is taken
 * before g_objectsMutex.
 */
#include "platform/km/ob.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "platform/km/irql.h"
#include "platform/km/thread_state.h"
#include "platform/km/verifier.h"
#include "platform/machine.h"

namespace {

// Precedes every object body, as on Windows, so a body pointer finds its header.
struct alignas(16) ObjectHeader {
    // Lifetime hangs on `references` alone; `handles` just feeds the close procedure and
    // objectHandleCount.
    std::atomic<LONG_PTR> references;
    std::atomic<ULONG> handles;
    POBJECT_TYPE type;
    ULONG magic;
    // The machine it was made in and what made it, for the leak report; the
    // links chain the live objects. All three are guarded by g_objectsMutex.
    platform::Machine* machine;
    std::string origin;
    ObjectHeader* previous;
    ObjectHeader* next;
};
constexpr ULONG kObjectMagic = 0x4F424A48;  // "OBJH"

std::mutex g_objectsMutex;
ObjectHeader* g_objects = nullptr;

ObjectHeader* headerOf(PVOID body) {
    auto* header = static_cast<ObjectHeader*>(body) - 1;
    // Null is tested first, so the magic is not read through a pointer derived from null.
    if (body == nullptr || header->magic != kObjectMagic) {
        platform::bugCheck("INVALID_OBJECT", "%p is not the body of a live object", body);
    }
    return header;
}

std::atomic<size_t> g_liveObjects{0};

OBJECT_TYPE g_eventType{"Event", nullptr, nullptr};
OBJECT_TYPE g_semaphoreType{"Semaphore", nullptr, nullptr};

constexpr ULONG_PTR kKernelHandleBit = ULONG_PTR{1} << 31;

}  // namespace

POBJECT_TYPE g_eventTypePointer = &g_eventType;
POBJECT_TYPE g_semaphoreTypePointer = &g_semaphoreType;
// Types are told apart by address, not by name, so callers pass `*ExEventObjectType` to have a
// handle's object checked.
POBJECT_TYPE* ExEventObjectType = &g_eventTypePointer;
POBJECT_TYPE* ExSemaphoreObjectType = &g_semaphoreTypePointer;

namespace platform {

PVOID createObject(POBJECT_TYPE type, size_t bodySize) {
    void* memory = ::operator new(sizeof(ObjectHeader) + bodySize, std::align_val_t{alignof(ObjectHeader)});
    auto* header = new (memory) ObjectHeader{};
    // This first reference belongs to the caller, who must drop it even after inserting a handle,
    // because the handle takes its own.
    header->references.store(1);
    header->handles.store(0);
    header->type = type;
    header->magic = kObjectMagic;
    // Null when no machine runs; checkObjectLeaks then passes the object over, though
    // liveObjectCount still includes it.
    header->machine = Machine::tryCurrent();
    {
        std::lock_guard guard(g_objectsMutex);
        header->previous = nullptr;
        header->next = g_objects;
        if (g_objects != nullptr) g_objects->previous = header;
        g_objects = header;
    }
    // The header's 16-byte alignment makes its size a multiple of 16, so the body directly behind
    // it is 16-byte aligned too.
    PVOID body = header + 1;
    std::memset(body, 0, bodySize);
    g_liveObjects.fetch_add(1);
    return body;
}

void setObjectOrigin(PVOID body, std::string origin) {
    ObjectHeader* header = headerOf(body);
    // Leak reports read the string under this mutex, so it must not be replaced outside it.
    std::lock_guard guard(g_objectsMutex);
    header->origin = std::move(origin);
}

std::string describeCode(const void* address) {
    char text[256];
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
        snprintf(text, sizeof(text), "%p", address);
        return text;
    }
    const char* module = std::strrchr(info.dli_fname, '/');
    module = module != nullptr ? module + 1 : info.dli_fname;
    // A symbol name is used just when the address is the symbol's very start, as for a function
    // pointer. Otherwise the offset from the module's load base is given, which stays the same
    // wherever the module is loaded.
    if (info.dli_sname != nullptr && info.dli_saddr == address) {
        snprintf(text, sizeof(text), "%s in %s", info.dli_sname, module);
    } else {
        snprintf(text, sizeof(text), "%p (%s+%#zx)", address, module,
                 static_cast<size_t>(static_cast<const char*>(address) - static_cast<const char*>(info.dli_fbase)));
    }
    return text;
}

POBJECT_TYPE objectType(PVOID body) { return headerOf(body)->type; }
LONG_PTR objectReferenceCount(PVOID body) { return headerOf(body)->references.load(); }
ULONG objectHandleCount(PVOID body) { return headerOf(body)->handles.load(); }
size_t liveObjectCount() { return g_liveObjects.load(); }

static void destroyObject(ObjectHeader* header) {
    PVOID body = header + 1;
    // The body and header are still whole and linked here, but the count is already 0: a delete
    // procedure that references its own object stops the program in ObfReferenceObject.
    if (header->type != nullptr && header->type->DeleteProcedure != nullptr) header->type->DeleteProcedure(body);
    {
        // Unlinking under the mutex keeps checkObjectLeaks from walking onto a header that is
        // about to be freed.
        std::lock_guard guard(g_objectsMutex);
        if (header->previous != nullptr) header->previous->next = header->next;
        else g_objects = header->next;
        if (header->next != nullptr) header->next->previous = header->previous;
    }
    header->magic = 0;
    header->~ObjectHeader();
    ::operator delete(header, std::align_val_t{alignof(ObjectHeader)});
    g_liveObjects.fetch_sub(1);
}

namespace {
// The system process has the fixed id 4. The first other process gets 4 + 4 = 8, the next 12.
std::atomic<ULONG> g_nextProcessId{4};
}

Process::Process(std::string imageName, bool isSystem)
    : imageName_(std::move(imageName)), isSystem_(isSystem), id_(isSystem ? 4 : g_nextProcessId.fetch_add(4) + 4) {}

Process::~Process() { closeAllHandles(); }

HANDLE Process::insertHandle(PVOID object, ACCESS_MASK access) { return insert(object, access, false); }

HANDLE Process::insertMachineHandle(PVOID object) { return insert(object, 0, true); }

HANDLE Process::insert(PVOID object, ACCESS_MASK access, bool machineOwned) {
    // The object is counted before the handle is visible in the table, so a close of the new
    // handle finds both counts already raised.
    ObfReferenceObject(object);
    headerOf(object)->handles.fetch_add(1);
    std::lock_guard guard(mutex_);
    // The lowest free slot is reused, so a closed handle's value can later name a different
    // object.
    size_t index = 0;
    while (index < entries_.size() && entries_[index].object != nullptr) ++index;
    if (index == entries_.size()) entries_.push_back({});
    entries_[index] = Entry{object, access, machineOwned};
    // Slot 0 becomes handle 4 and slot 2 becomes 12; in the system process these are 0x80000004
    // and 0x8000000C. Zero is never produced, so null stays invalid.
    ULONG_PTR value = (index + 1) * 4;
    if (isSystem_) value |= kKernelHandleBit;
    return reinterpret_cast<HANDLE>(value);
}

static bool handleIndex(HANDLE handle, bool system, size_t* index) {
    auto value = reinterpret_cast<ULONG_PTR>(handle);
    // A handle of the other kind is refused before its slot number is looked at. For the system
    // process 0x8000000C loses its top bit, leaving 12 and index 2; 0 and 6 are refused. The
    // caller still has to check the index against the table size.
    if (system != ((value & kKernelHandleBit) != 0)) return false;
    value &= ~kKernelHandleBit;
    if (value == 0 || value % 4 != 0) return false;
    *index = value / 4 - 1;
    return true;
}

NTSTATUS Process::referenceByHandle(HANDLE handle, POBJECT_TYPE type, PVOID* object) {
    size_t index;
    std::lock_guard guard(mutex_);
    if (!handleIndex(handle, isSystem_, &index) || index >= entries_.size() || entries_[index].object == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    PVOID body = entries_[index].object;
    if (type != nullptr && headerOf(body)->type != type) return STATUS_OBJECT_TYPE_MISMATCH;
    // Taken while the table is locked: a concurrent closeHandle cannot clear the slot and drop the
    // handle's reference between the lookup and this line.
    ObfReferenceObject(body);
    *object = body;
    return STATUS_SUCCESS;
}

NTSTATUS Process::closeHandle(HANDLE handle) {
    PVOID body;
    {
        size_t index;
        std::lock_guard guard(mutex_);
        if (!handleIndex(handle, isSystem_, &index) || index >= entries_.size() || entries_[index].object == nullptr) {
            return STATUS_INVALID_HANDLE;
        }
        body = entries_[index].object;
        // Clearing the slot under the lock lets just one of two racing closes succeed; the other
        // gets STATUS_INVALID_HANDLE. The rest runs unlocked, so a close or delete procedure may
        // use this table itself.
        entries_[index] = Entry{};
    }
    ObjectHeader* header = headerOf(body);
    ULONG remaining = header->handles.fetch_sub(1) - 1;
    // Must come before the dereference, which may free the body the procedure works on.
    if (header->type != nullptr && header->type->CloseProcedure != nullptr) header->type->CloseProcedure(body, remaining);
    ObfDereferenceObject(body);
    return STATUS_SUCCESS;
}

size_t Process::handleCount() const {
    std::lock_guard guard(mutex_);
    size_t count = 0;
    for (const Entry& e : entries_) count += e.object != nullptr;
    return count;
}

namespace {

// "Type (origin)"; g_objectsMutex held.
std::string describeLocked(const ObjectHeader* header) {
    std::string text = header->type != nullptr && header->type->Name != nullptr ? header->type->Name : "object";
    if (!header->origin.empty()) text += " (" + header->origin + ")";
    return text;
}

std::string groupText(const std::map<std::string, size_t>& groups) {
    std::string list;
    size_t shown = 0;
    for (const auto& [what, count] : groups) {
        // At most 16 groups are written; a seventeenth ends the list with ", ...". The map sorts
        // them by text, so equal leaks give equal reports.
        if (shown == 16) {
            list += ", ...";
            break;
        }
        if (shown++ != 0) list += ", ";
        list += what + " x" + std::to_string(count);
    }
    return list;
}

}  // namespace

void Process::checkHandleLeaks() const {
    std::map<std::string, size_t> groups;
    size_t open = 0;
    {
        std::lock_guard guard(mutex_);
        std::lock_guard objects(g_objectsMutex);
        for (const Entry& e : entries_) {
            // Handles from insertMachineHandle are meant to be open at this point, so they are no
            // leak. Others count per handle: two handles to one event show as "Event x2".
            if (e.object == nullptr || e.machineOwned) continue;
            ++groups[describeLocked(headerOf(e.object))];
            ++open;
        }
    }
    if (open != 0) {
        bugCheck("KERNEL_HANDLE_LEAKED", "%zu kernel handle(s) still open at shutdown: %s", open,
                 groupText(groups).c_str());
    }
}

void checkObjectLeaks(Machine& machine) {
    std::map<std::string, size_t> groups;
    size_t live = 0;
    LONG_PTR references = 0;
    {
        std::lock_guard guard(g_objectsMutex);
        for (const ObjectHeader* h = g_objects; h != nullptr; h = h->next) {
            // Objects of other machines, or made with none running, are skipped.
            if (h->machine != &machine) continue;
            ++groups[describeLocked(h)];
            ++live;
            references += h->references.load();
        }
    }
    if (live != 0) {
        bugCheck("OBJECT_REFERENCE_LEAKED", "%zu object(s) still referenced at shutdown (%ld reference(s)): %s", live,
                 static_cast<long>(references), groupText(groups).c_str());
    }
}

// Looks for the first open slot again after each close, since a close procedure may open or close
// handles meanwhile. The lock is released before closeHandle, which locks the same non-recursive
// mutex.
void Process::closeAllHandles() {
    for (;;) {
        HANDLE handle = nullptr;
        {
            std::lock_guard guard(mutex_);
            for (size_t i = 0; i < entries_.size(); ++i) {
                if (entries_[i].object != nullptr) {
                    ULONG_PTR value = (i + 1) * 4;
                    if (isSystem_) value |= kKernelHandleBit;
                    handle = reinterpret_cast<HANDLE>(value);
                    break;
                }
            }
        }
        if (handle == nullptr) return;
        closeHandle(handle);
    }
}

Process& systemProcess() { return Machine::current().systemProcess(); }

Process& currentProcess() {
    // Threads with no process set, such as those outside a ProcessScope that were given none,
    // count as running in the system process.
    Process* process = threadState().process;
    return process != nullptr ? *process : systemProcess();
}

// The former process is kept, so scopes nest. The process is held by pointer and must outlive the
// scope, which has to end on the thread that began it.
ProcessScope::ProcessScope(Process& process) : previous_(threadState().process) { threadState().process = &process; }
ProcessScope::~ProcessScope() { threadState().process = previous_; }

bool isKernelHandle(HANDLE handle) { return (reinterpret_cast<ULONG_PTR>(handle) & kKernelHandleBit) != 0; }

// The top bit alone picks the table, so a kernel handle works from whichever process the thread
// runs in.
static Process& tableFor(HANDLE handle) { return isKernelHandle(handle) ? systemProcess() : currentProcess(); }

}  // namespace platform

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK, POBJECT_TYPE objectType, KPROCESSOR_MODE,
                                   PVOID* object, PVOID) {
    // The output is cleared first, so a failed lookup leaves null there. The access mask and
    // processor mode are not checked.
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
    *object = nullptr;
    return platform::tableFor(handle).referenceByHandle(handle, objectType, object);
}

NTSTATUS ObReferenceObjectByPointer(PVOID object, ACCESS_MASK, POBJECT_TYPE objectType, KPROCESSOR_MODE) {
    // A null type skips the comparison and accepts an object of whatever type.
    if (objectType != nullptr && headerOf(object)->type != objectType) return STATUS_OBJECT_TYPE_MISMATCH;
    ObfReferenceObject(object);
    return STATUS_SUCCESS;
}

LONG_PTR ObfReferenceObject(PVOID object) {
    ObjectHeader* header = headerOf(object);
    LONG_PTR previous = header->references.fetch_add(1);
    // fetch_add returns the old count, which is at least 1 while somebody holds a reference. Zero
    // means destruction has begun, and an object cannot be revived from there.
    if (previous <= 0) platform::bugCheck("OBJECT_REFERENCE_AFTER_DELETE", "object %p referenced at count %ld", object,
                                          static_cast<long>(previous));
    return previous + 1;
}

LONG_PTR ObfDereferenceObject(PVOID object) {
    ObjectHeader* header = headerOf(object);
    LONG_PTR remaining = header->references.fetch_sub(1) - 1;
    if (remaining < 0) {
        platform::bugCheck("OBJECT_DEREFERENCED_TOO_OFTEN", "object %p of type %s", object,
                           header->type ? header->type->Name : "?");
    }
    // Just one caller sees the count go from 1 to 0, so the object is destroyed once, on that
    // caller's thread. After this line `object` may be gone; `remaining` is a local copy.
    if (remaining == 0) platform::destroyObject(header);
    return remaining;
}

NTSTATUS ZwClose(HANDLE handle) {
    platform::requireIrqlAtMost(PASSIVE_LEVEL, "ZwClose");
    return platform::tableFor(handle).closeHandle(handle);
}
