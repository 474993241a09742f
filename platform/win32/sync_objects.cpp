// Win32 events, mutexes and semaphores and their namespace. The namespace holds
// no reference: an entry is removed by the object's close procedure when its
// last handle goes, and a lookup that meets an entry whose handles are already
// gone treats the name as free, so a dying object is never handed out again.
#include <new>

#include "platform/km/verifier.h"
#include "platform/win32/errhandlingapi.h"
#include "platform/win32/faults.h"
#include "platform/win32/synchapi.h"
#include "platform/win32/win32_internal.h"

namespace platform::win32 {

namespace {

// Creates, opens, signals and releases the three kinds of synchronization object, which share one
// body type, SyncObject, and one name table. The create and open functions funnel into createSync
// and openSync, which resolve the name to a path, check access and record the granted rights for
// the new handle. Later calls turn a handle back into a referenced object, act on it and drop the
// reference. Mutexes also carry an ownership record beside the kernel mutant, and the two must
// change together under the object's lock. Where both locks are needed, namespaceMutex is taken
// before the object's lock.
constexpr size_t kMaxNameLength = MAX_PATH;

// Runs for each closed handle but acts only on the last one, and only for a named object.
void closeSync(PVOID body, ULONG remainingHandles) {
    if (remainingHandles != 0) return;
    auto* object = static_cast<SyncObject*>(body);
    if (object->name.empty()) return;
    Win32State* s = tryState();
    if (s == nullptr) return;
    std::lock_guard guard(s->namespaceMutex);
    auto it = s->names.find(object->name);
    // The entry goes only if it still points to this object: createSync may already have dropped
    // it and given the name to a new object. The handle count is read again because
    // remainingHandles was determined before the lock was taken.
    if (it != s->names.end() && it->second == object && objectHandleCount(body) == 0) s->names.erase(it);
}

// Runs when the last reference goes, which can be later than the last handle. The tables hold
// plain pointers, so both entries must be gone before the memory is, or the loops over the mutexes
// would meet a dead object.
void deleteSync(PVOID body) {
    auto* object = static_cast<SyncObject*>(body);
    if (Win32State* s = tryState()) {
        std::lock_guard guard(s->namespaceMutex);
        if (!object->name.empty()) {
            auto it = s->names.find(object->name);
            if (it != s->names.end() && it->second == object) s->names.erase(it);
        }
        s->mutexes.erase(object);
    }
    if (object->kind == SyncKind::Mutex && object->ownership.owner != nullptr) {
        // Still owned: unlink it from its owner, as the object manager does for a deleted mutant.
        KeReleaseMutant(&object->mutant, 0, TRUE, FALSE);
        // The ownership record holds a reference to the owning thread, which is given back only
        // after the mutant has been unlinked from it.
        ObDereferenceObject(object->ownership.owner);
        object->ownership = MutexOwnership{};
    }
    // The object was built with placement new in memory from createObject, so its destructor has
    // to be called by hand to free the name, security and handle records.
    object->~SyncObject();
}

OBJECT_TYPE g_eventType{"Event", deleteSync, closeSync};
OBJECT_TYPE g_mutantType{"Mutant", deleteSync, closeSync};
OBJECT_TYPE g_semaphoreType{"Semaphore", deleteSync, closeSync};

// Each mapping lists the rights that generic read, write, execute and all stand for, in that
// order.
constexpr GenericMapping kEventMapping{STANDARD_RIGHTS_READ | EVENT_QUERY_STATE,
                                       STANDARD_RIGHTS_WRITE | EVENT_MODIFY_STATE,
                                       STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE, EVENT_ALL_ACCESS};
// Generic write brings no mutex-specific right, and ReleaseMutex asks for none: it goes by
// ownership.
constexpr GenericMapping kMutexMapping{STANDARD_RIGHTS_READ | MUTANT_QUERY_STATE, STANDARD_RIGHTS_WRITE,
                                       STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE, MUTEX_ALL_ACCESS};
constexpr GenericMapping kSemaphoreMapping{STANDARD_RIGHTS_READ | SEMAPHORE_QUERY_STATE,
                                           STANDARD_RIGHTS_WRITE | SEMAPHORE_MODIFY_STATE,
                                           STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE, SEMAPHORE_ALL_ACCESS};

Win32Call createCall(SyncKind kind) {
    switch (kind) {
        case SyncKind::Event: return Win32Call::CreateEvent;
        case SyncKind::Mutex: return Win32Call::CreateMutex;
        default: return Win32Call::CreateSemaphore;
    }
}

// Opening a semaphore uses the CreateSemaphore slot, so a fault armed there can be taken by either
// a create or an open.
Win32Call openCall(SyncKind kind) {
    switch (kind) {
        case SyncKind::Event: return Win32Call::OpenEvent;
        case SyncKind::Mutex: return Win32Call::OpenMutex;
        default: return Win32Call::CreateSemaphore;
    }
}

// The namespace path of a Win32 name, or an error for a name it cannot have.
DWORD namespacePath(std::u16string_view name, ULONG session, std::u16string* path) {
    constexpr std::u16string_view kGlobal = u"Global\\";
    constexpr std::u16string_view kLocal = u"Local\\";
    bool global = false;
    // The prefixes match in any letter case and are cut off before the remaining checks. In
    // session 2, "Global\Foo" becomes "\BaseNamedObjects\Foo", while "Local\Foo" and plain "Foo"
    // both become "\Sessions\2\BaseNamedObjects\Foo".
    if (name.size() >= kGlobal.size() && equalNoCase(name.substr(0, kGlobal.size()), kGlobal)) {
        name.remove_prefix(kGlobal.size());
        global = true;
    } else if (name.size() >= kLocal.size() && equalNoCase(name.substr(0, kLocal.size()), kLocal)) {
        name.remove_prefix(kLocal.size());
    }
    // What is left after one prefix must be a single non-empty component, so "Global\" alone and
    // "Global\a\b" are both refused.
    if (name.empty() || name.find(u'\\') != std::u16string_view::npos) return ERROR_PATH_NOT_FOUND;
    // The limit applies to the name without its prefix, and a name of exactly kMaxNameLength
    // characters still passes.
    if (name.size() > kMaxNameLength) return ERROR_FILENAME_EXCED_RANGE;
    // The services session has no directory of its own here: its local names land beside the
    // global ones, so both spellings reach the same object.
    if (global || session == kServicesSession) {
        *path = u"\\BaseNamedObjects\\";
    } else {
        std::string number = std::to_string(session);
        *path = u"\\Sessions\\" + std::u16string(number.begin(), number.end()) + u"\\BaseNamedObjects\\";
    }
    *path += name;
    return ERROR_SUCCESS;
}

HANDLE insertSyncHandle(SyncObject* object, ACCESS_MASK access) {
    Process& process = currentProcess();
    HANDLE handle = process.insertHandle(object, access);
    std::lock_guard guard(object->lock);
    // Handle values are unique only within a process, so the key pairs the value with the process
    // id. Assigning through the index also replaces a record left under the same pair by an
    // earlier handle.
    object->handleAccess[{process.id(), handle}] = access;
    return handle;
}

using Initializer = void (*)(SyncObject* object, const void* arguments);

// Creates the object or opens the one of that name.
HANDLE createSync(SyncKind kind, const SECURITY_ATTRIBUTES* attributes, LPCWSTR lpName, ACCESS_MASK access,
                  Initializer initialize, const void* arguments) {
    DWORD error;
    // takeWin32Fault has already set the last error, so the caller only has to return.
    if (takeWin32Fault(createCall(kind), &error)) return nullptr;
    const ProcessIdentity& identity = currentIdentity();
    std::u16string_view name = textOf(lpName);
    std::u16string path;
    // A null or empty name leaves the path empty, which from here on means an unnamed object: no
    // lookup and no table entry.
    if (!name.empty()) {
        error = namespacePath(name, currentSessionId(), &path);
        if (error != ERROR_SUCCESS) {
            SetLastError(error);
            return nullptr;
        }
    }
    SecurityCopy security;
    // The attributes are checked before the name is looked up, so a bad descriptor fails the call
    // even if the object already exists and the descriptor would go unused.
    if (!securityFromAttributes(attributes, identity, syncMapping(kind), &security)) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return nullptr;
    }
    Win32State& s = state();
    // Held from the lookup to the insertion, so that two threads creating the same name cannot
    // both miss it and make two objects.
    std::lock_guard guard(s.namespaceMutex);
    if (!path.empty()) {
        auto it = s.names.find(path);
        if (it != s.names.end() && objectHandleCount(it->second) == 0) {
            s.names.erase(it);  // its last handle is being closed
            it = s.names.end();
        }
        if (it != s.names.end()) {
            SyncObject* existing = it->second;
            // All three kinds share one table, so a name held by an event cannot be used for a
            // mutex or a semaphore.
            if (existing->kind != kind) {
                SetLastError(ERROR_INVALID_HANDLE);
                return nullptr;
            }
            ACCESS_MASK granted;
            // Opening an existing object is checked against that object's security. The caller's
            // own attributes and initial state are ignored, because the initializer runs only for
            // a new object.
            if (!accessCheck(existing->security, access, syncMapping(kind), identity, &granted)) {
                SetLastError(ERROR_ACCESS_DENIED);
                return nullptr;
            }
            HANDLE handle = insertSyncHandle(existing, granted);
            // This is a success with a valid handle; the error code is the caller's only sign that
            // the object was there before. It is set last so that no earlier step overwrites it.
            SetLastError(ERROR_ALREADY_EXISTS);
            return handle;
        }
    }
    void* memory = createObject(syncObjectType(kind), sizeof(SyncObject));
    auto* object = new (memory) SyncObject();
    object->kind = kind;
    object->name = path;
    object->security = std::move(security);
    initialize(object, arguments);
    if (!path.empty()) s.names.emplace(path, object);
    if (kind == SyncKind::Mutex) s.mutexes.insert(object);
    // A creator is not checked against the descriptor it has just supplied. It gets the rights it
    // asked for, with generic ones mapped to those of the kind.
    HANDLE handle = insertSyncHandle(object, mapGeneric(access, syncMapping(kind)));
    ObDereferenceObject(object);  // the handle holds it
    // Clears any older value, so that a stale ERROR_ALREADY_EXISTS is not mistaken for the result
    // of this call.
    SetLastError(ERROR_SUCCESS);
    return handle;
}

HANDLE openSync(SyncKind kind, ACCESS_MASK access, LPCWSTR lpName) {
    DWORD error;
    if (takeWin32Fault(openCall(kind), &error)) return nullptr;
    if (lpName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::u16string path;
    error = namespacePath(textOf(lpName), currentSessionId(), &path);
    if (error != ERROR_SUCCESS) {
        // An empty name reports that nothing was found, whereas a bare prefix such as "Global\"
        // keeps ERROR_PATH_NOT_FOUND.
        SetLastError(error == ERROR_PATH_NOT_FOUND && textOf(lpName).empty() ? ERROR_FILE_NOT_FOUND : error);
        return nullptr;
    }
    Win32State& s = state();
    std::lock_guard guard(s.namespaceMutex);
    auto it = s.names.find(path);
    // An entry without handles counts as absent, as in createSync, but is left in place for the
    // close or delete procedure to remove.
    if (it == s.names.end() || objectHandleCount(it->second) == 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    SyncObject* existing = it->second;
    if (existing->kind != kind) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    ACCESS_MASK granted;
    if (!accessCheck(existing->security, access, syncMapping(kind), currentIdentity(), &granted)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    HANDLE handle = insertSyncHandle(existing, granted);
    SetLastError(ERROR_SUCCESS);
    return handle;
}

struct EventArguments {
    bool manualReset;
    bool initialState;
};

void initializeEvent(SyncObject* object, const void* arguments) {
    // The arguments live on the stack of the creating function, which is sound because createSync
    // calls the initializer before it returns. Nothing may keep this pointer.
    auto* a = static_cast<const EventArguments*>(arguments);
    KeInitializeEvent(&object->event, a->manualReset ? NotificationEvent : SynchronizationEvent,
                      a->initialState ? TRUE : FALSE);
}

void initializeMutex(SyncObject* object, const void* arguments) {
    bool owned = *static_cast<const bool*>(arguments);
    KeInitializeMutant(&object->mutant, owned ? TRUE : FALSE);
    // A mutex created as owned needs a record that matches the mutant: the creating thread,
    // referenced, at depth 1. Without it the creator's first ReleaseMutex would fail with
    // ERROR_NOT_OWNER.
    if (owned) {
        object->ownership.owner = KeGetCurrentThread();
        ObReferenceObject(object->ownership.owner);
        object->ownership.processId = currentProcess().id();
        object->ownership.depth = 1;
    }
}

struct SemaphoreArguments {
    LONG initial;
    LONG maximum;
};

void initializeSemaphore(SyncObject* object, const void* arguments) {
    auto* a = static_cast<const SemaphoreArguments*>(arguments);
    KeInitializeSemaphore(&object->semaphore, a->initial, a->maximum);
}

// The object behind the handle with the right `needed`, referenced; null with the error set.
SyncObject* referenceWithAccess(HANDLE handle, SyncKind kind, ACCESS_MASK needed) {
    SyncObject* object = referenceSync(handle, kind);
    if (object == nullptr) return nullptr;
    // Every bit in needed must have been granted, not just one of them. On refusal the reference
    // just taken has to be dropped here, because the caller gets null and cannot do it.
    if ((handleAccess(object, handle) & needed) != needed) {
        ObDereferenceObject(object);
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return object;
}

}  // namespace

POBJECT_TYPE syncObjectType(SyncKind kind) {
    switch (kind) {
        case SyncKind::Event: return &g_eventType;
        case SyncKind::Mutex: return &g_mutantType;
        default: return &g_semaphoreType;
    }
}

const GenericMapping& syncMapping(SyncKind kind) {
    switch (kind) {
        case SyncKind::Event: return kEventMapping;
        case SyncKind::Mutex: return kMutexMapping;
        default: return kSemaphoreMapping;
    }
}

SyncObject* referenceSync(HANDLE handle, SyncKind kind) {
    // Comes before the reference is taken, so that a thread that does not get past this call
    // leaves no reference behind.
    unwindIfTerminated();
    PVOID body = nullptr;
    if (!NT_SUCCESS(currentProcess().referenceByHandle(handle, syncObjectType(kind), &body))) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return static_cast<SyncObject*>(body);
}

SyncObject* referenceAnySync(HANDLE handle) {
    unwindIfTerminated();
    PVOID body = nullptr;
    // The null type accepts an object of any type, so the type is compared by hand below. Only
    // after that comparison is the cast to SyncObject valid.
    if (!NT_SUCCESS(currentProcess().referenceByHandle(handle, nullptr, &body))) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    POBJECT_TYPE type = objectType(body);
    if (type != &g_eventType && type != &g_mutantType && type != &g_semaphoreType) {
        ObDereferenceObject(body);
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return static_cast<SyncObject*>(body);
}

ACCESS_MASK handleAccess(SyncObject* object, HANDLE handle) {
    std::lock_guard guard(object->lock);
    auto it = object->handleAccess.find({currentProcess().id(), handle});
    return it == object->handleAccess.end() ? syncMapping(object->kind).all : it->second;
}

void noteMutexAcquired(SyncObject* mutex, bool abandoned) {
    PKTHREAD thread = KeGetCurrentThread();
    std::lock_guard guard(mutex->lock);
    MutexOwnership& ownership = mutex->ownership;
    // A repeated acquisition by the owner only deepens the record: after two waits the depth is 2
    // and two releases are needed. An abandoned mutex starts again at depth 1, even if the record
    // still names this thread.
    if (ownership.owner == thread && !abandoned) {
        ++ownership.depth;
        return;
    }
    // The record owns one reference to its thread, so the old owner's is given back as the new
    // one's is taken.
    if (ownership.owner != nullptr) ObDereferenceObject(ownership.owner);
    ObReferenceObject(thread);
    ownership = MutexOwnership{thread, currentProcess().id(), 1};
}

void abandonMutexesOf(ULONG processId) {
    Win32State* s = tryState();
    if (s == nullptr) return;
    // The owners' references are collected here and dropped after both locks are released, so that
    // a thread object whose last reference this is does not get deleted while they are held.
    std::vector<PKTHREAD> released;
    {
        std::lock_guard guard(s->namespaceMutex);
        for (SyncObject* mutex : s->mutexes) {
            std::lock_guard objectGuard(mutex->lock);
            if (mutex->ownership.owner == nullptr || mutex->ownership.processId != processId) continue;
            // The third argument marks the mutant as abandoned. That frees it at whatever depth it
            // was held and from a thread other than its owner, and the next waiter learns of it.
            KeReleaseMutant(&mutex->mutant, 0, TRUE, FALSE);
            released.push_back(mutex->ownership.owner);
            mutex->ownership = MutexOwnership{};
        }
    }
    for (PKTHREAD thread : released) ObDereferenceObject(thread);
}

void abandonMutexesOfThread(PKTHREAD thread) {
    Win32State* s = tryState();
    if (s == nullptr) return;
    size_t released = 0;
    {
        std::lock_guard guard(s->namespaceMutex);
        for (SyncObject* mutex : s->mutexes) {
            std::lock_guard objectGuard(mutex->lock);
            // Selects by thread rather than by process, for a thread that ends while its process
            // may go on.
            if (mutex->ownership.owner != thread) continue;
            KeReleaseMutant(&mutex->mutant, 0, TRUE, FALSE);
            mutex->ownership = MutexOwnership{};
            ++released;
        }
    }
    // Each cleared record held its own reference, so a thread that owned three mutexes is
    // dereferenced three times.
    for (size_t i = 0; i < released; ++i) ObDereferenceObject(thread);
}

void forgetMutexesOfCurrentThread() {
    Win32State* s = tryState();
    if (s == nullptr) return;
    PKTHREAD thread = KeGetCurrentThread();
    size_t forgotten = 0;
    {
        std::lock_guard guard(s->namespaceMutex);
        for (SyncObject* mutex : s->mutexes) {
            std::lock_guard objectGuard(mutex->lock);
            if (mutex->ownership.owner != thread) continue;
            // Only the record is cleared. Unlike in the two functions above, the mutant itself is
            // not released here.
            mutex->ownership = MutexOwnership{};
            ++forgotten;
        }
    }
    // The records' references; the thread object stays alive through its own.
    for (size_t i = 0; i < forgotten; ++i) ObDereferenceObject(thread);
}

}  // namespace platform::win32

using namespace platform;
using namespace platform::win32;

// ---- Events -------------------------------------------------------------------

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
    // Any nonzero BOOL counts as true, so the values are reduced to bool before they are passed
    // on.
    EventArguments arguments{bManualReset != FALSE, bInitialState != FALSE};
    return createSync(SyncKind::Event, lpEventAttributes, lpName, EVENT_ALL_ACCESS, initializeEvent, &arguments);
}

HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES lpEventAttributes, LPCWSTR lpName, DWORD dwFlags, DWORD dwDesiredAccess) {
    EventArguments arguments{(dwFlags & CREATE_EVENT_MANUAL_RESET) != 0, (dwFlags & CREATE_EVENT_INITIAL_SET) != 0};
    return createSync(SyncKind::Event, lpEventAttributes, lpName, dwDesiredAccess, initializeEvent, &arguments);
}

// The unnamed second parameter, the inheritance flag, has no effect; the same holds for the mutex
// and semaphore versions.
HANDLE OpenEventW(DWORD dwDesiredAccess, BOOL, LPCWSTR lpName) {
    return openSync(SyncKind::Event, dwDesiredAccess, lpName);
}

// Shared path of the three event operations: check the modify right, change the event, drop the
// reference. The previous state that the kernel call returns is discarded.
static BOOL changeEvent(HANDLE hEvent, LONG (*change)(SyncObject*)) {
    SyncObject* object = referenceWithAccess(hEvent, SyncKind::Event, EVENT_MODIFY_STATE);
    if (object == nullptr) return FALSE;
    // The reference keeps the object alive during the change even if another thread closes the
    // handle meanwhile.
    change(object);
    ObDereferenceObject(object);
    return TRUE;
}

BOOL SetEvent(HANDLE hEvent) {
    return changeEvent(hEvent, [](SyncObject* o) { return KeSetEvent(&o->event, 0, FALSE); });
}

BOOL ResetEvent(HANDLE hEvent) {
    return changeEvent(hEvent, [](SyncObject* o) { return KeResetEvent(&o->event); });
}

BOOL PulseEvent(HANDLE hEvent) {
    return changeEvent(hEvent, [](SyncObject* o) { return KePulseEvent(&o->event, 0, FALSE); });
}

// ---- Mutexes ------------------------------------------------------------------

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName) {
    bool owned = bInitialOwner != FALSE;
    return createSync(SyncKind::Mutex, lpMutexAttributes, lpName, MUTEX_ALL_ACCESS, initializeMutex, &owned);
}

HANDLE CreateMutexExW(LPSECURITY_ATTRIBUTES lpMutexAttributes, LPCWSTR lpName, DWORD dwFlags, DWORD dwDesiredAccess) {
    bool owned = (dwFlags & CREATE_MUTEX_INITIAL_OWNER) != 0;
    return createSync(SyncKind::Mutex, lpMutexAttributes, lpName, dwDesiredAccess, initializeMutex, &owned);
}

HANDLE OpenMutexW(DWORD dwDesiredAccess, BOOL, LPCWSTR lpName) {
    return openSync(SyncKind::Mutex, dwDesiredAccess, lpName);
}

BOOL ReleaseMutex(HANDLE hMutex) {
    SyncObject* object = referenceSync(hMutex, SyncKind::Mutex);
    if (object == nullptr) return FALSE;
    PKTHREAD thread = KeGetCurrentThread();
    PKTHREAD released = nullptr;
    bool owner;
    {
        std::lock_guard guard(object->lock);
        MutexOwnership& ownership = object->ownership;
        owner = ownership.owner == thread && ownership.depth > 0;
        if (owner) {
            // Only the outermost release ends ownership: from depth 2, the first call leaves 1 and
            // keeps the owner, and the second reaches 0 and clears the record.
            if (--ownership.depth == 0) {
                released = ownership.owner;
                ownership = MutexOwnership{};
            }
            // The mutant counts its acquisitions too, so it is released once per call and under
            // the same lock, which keeps its count in step with the depth.
            KeReleaseMutant(&object->mutant, 0, FALSE, FALSE);
        }
    }
    // Dropped only now, outside the object's lock; the object's own reference goes after that,
    // since the lock is part of the object.
    if (released != nullptr) ObDereferenceObject(released);
    ObDereferenceObject(object);
    if (!owner) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    return TRUE;
}

// ---- Semaphores ---------------------------------------------------------------

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes, LONG lInitialCount, LONG lMaximumCount,
                        LPCWSTR lpName) {
    // With a maximum of 1, initial counts 0 and 1 pass and 2 is refused. This comes before
    // createSync, so a refused call does not use up an armed fault.
    if (lMaximumCount <= 0 || lInitialCount < 0 || lInitialCount > lMaximumCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    SemaphoreArguments arguments{lInitialCount, lMaximumCount};
    return createSync(SyncKind::Semaphore, lpSemaphoreAttributes, lpName, SEMAPHORE_ALL_ACCESS, initializeSemaphore,
                      &arguments);
}

HANDLE OpenSemaphoreW(DWORD dwDesiredAccess, BOOL, LPCWSTR lpName) {
    return openSync(SyncKind::Semaphore, dwDesiredAccess, lpName);
}

BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount) {
    if (lReleaseCount <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    SyncObject* object = referenceWithAccess(hSemaphore, SyncKind::Semaphore, SEMAPHORE_MODIFY_STATE);
    if (object == nullptr) return FALSE;
    LONG previous = 0;
    // A release that would exceed the maximum is reported as false rather than raised. The
    // caller's previous count is then left unwritten.
    bool released = tryReleaseSemaphore(&object->semaphore, lReleaseCount, &previous);
    ObDereferenceObject(object);
    if (!released) {
        SetLastError(ERROR_TOO_MANY_POSTS);
        return FALSE;
    }
    if (lpPreviousCount != nullptr) *lpPreviousCount = previous;
    return TRUE;
}

namespace platform {

bool namedObjectExists(const WCHAR* name) {
    std::u16string path;
    if (namespacePath(textOf(name), currentSessionId(), &path) != ERROR_SUCCESS) return false;
    Win32State* s = tryState();
    if (s == nullptr) return false;
    std::lock_guard guard(s->namespaceMutex);
    auto it = s->names.find(path);
    // Applies the same rule as the lookups above: an entry whose handles are all gone does not
    // count as existing.
    return it != s->names.end() && objectHandleCount(it->second) != 0;
}

std::u16string namedObjectPath(const WCHAR* name) {
    std::u16string path;
    // The error is ignored because namespacePath writes the path only for a valid name, so an
    // invalid one yields an empty string.
    namespacePath(textOf(name), currentSessionId(), &path);
    return path;
}

}  // namespace platform
