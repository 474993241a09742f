/*
 * Takes, waits for and gives back the Win32 locks and handles. Each owner records whether it holds
 * something, so closing, deleting or unlocking twice does nothing the second time. The guards lock
 * in their constructors and unlock only what they took themselves.
 */
#include "user/devlib/lock_holders.h"

#include "user/devlib/devlib_trace.h"
#include "user/devlib/named_object_security.h"

UA_PROFILE_NAMESPACE_BEGIN

void CHandleHolder::Close() {
    if (IsSet()) CloseHandle(handle_);
    // Also turns INVALID_HANDLE_VALUE into null.
    handle_ = nullptr;
}

void CHandleHolder::ClearEvent() {
    if (IsSet()) ResetEvent(handle_);
}

void CHandleHolder::Attach(HANDLE handle) {
    // Closes first, so passing the handle already held would store a closed one.
    Close();
    handle_ = handle;
}

BOOL CNamedMutex::Create(const WCHAR* name) {
    // Dropped before the attempt, so after a failure the object holds no mutex.
    holder_.Close();
    CNamedObjectSecurity security(NamedObjectKind::Mutex);
    // Created not owned; an existing mutex is opened with only what its users need.
    HANDLE handle = CreateMutexExW(security.Attributes(), name, 0, kMutexUserAccess);
    if (handle == nullptr) {
        UA_TRACE_ERROR(DevlibTrace, "CreateMutexExW failed %lu", static_cast<unsigned long>(GetLastError()));
        return FALSE;
    }
    holder_.Attach(handle);
    return TRUE;
}

BOOL CNamedMutex::Wait(DWORD milliseconds) {
    if (!holder_.IsSet()) return FALSE;
    const DWORD result = WaitForSingleObject(holder_.Get(), milliseconds);
    return (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) ? TRUE : FALSE;
}

// ReleaseMutex succeeds only on the thread that owns the mutex.
BOOL CNamedMutex::Release() {
    if (!holder_.IsSet()) return FALSE;
    return ReleaseMutex(holder_.Get());
}

BOOL CCriticalSectionHolder::Init() {
    Delete();
    InitializeCriticalSection(&section_);
    initialised_ = true;
    return TRUE;
}

void CCriticalSectionHolder::Delete() {
    if (!initialised_) return;
    DeleteCriticalSection(&section_);
    initialised_ = false;
}

// Needs an earlier Init, as does Leave.
BOOL CCriticalSectionHolder::Enter() {
    EnterCriticalSection(&section_);
    return TRUE;
}

BOOL CCriticalSectionHolder::Leave() {
    LeaveCriticalSection(&section_);
    return TRUE;
}

CMutexGuard::CMutexGuard(CHandleHolder& mutex) : mutex_(mutex) { Lock(); }

void CMutexGuard::Lock() {
    // A Win32 mutex is recursive: a second wait would add a count that the single release in
    // Unlock leaves behind.
    if (owned_ || !mutex_.IsSet()) return;
    const DWORD result = WaitForSingleObject(mutex_.Get(), INFINITE);
    owned_ = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
    // The scope continues without the mutex, so callers that depend on it test IsOwned.
    if (!owned_) {
        UA_TRACE_ERROR(DevlibTrace, "mutex wait failed %lu", static_cast<unsigned long>(result));
    }
}

void CMutexGuard::Unlock() {
    if (!owned_) return;
    ReleaseMutex(mutex_.Get());
    owned_ = false;
}

CCriticalSectionGuard::CCriticalSectionGuard(CRITICAL_SECTION& section) : section_(section) { Lock(); }

void CCriticalSectionGuard::Lock() {
    if (entered_) return;
    EnterCriticalSection(&section_);
    entered_ = true;
}

void CCriticalSectionGuard::Unlock() {
    if (!entered_) return;
    LeaveCriticalSection(&section_);
    entered_ = false;
}

UA_PROFILE_NAMESPACE_END
