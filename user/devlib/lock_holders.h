// Owners of Win32 handles, named mutexes and critical sections, and the scope
// guards both programs take them with. None is thread-safe itself: each guard
// belongs to one thread for one scope.
#pragma once

#include "platform/win32/errhandlingapi.h"
#include "platform/win32/handleapi.h"
#include "platform/win32/synchapi.h"
#include "shared/model_profile.h"

UA_PROFILE_NAMESPACE_BEGIN

// One Win32 handle; none at construction, closed when destroyed.
class CHandleHolder {
public:
    CHandleHolder() = default;
    explicit CHandleHolder(HANDLE handle) : handle_(handle) {}
    ~CHandleHolder() { Close(); }
    CHandleHolder(const CHandleHolder&) = delete;
    CHandleHolder& operator=(const CHandleHolder&) = delete;

    void Close();
    // ResetEvent when a handle is held.
    void ClearEvent();
    // Closes what is held and takes `handle`.
    void Attach(HANDLE handle);
    HANDLE Get() const { return handle_; }
    bool IsSet() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_ = nullptr;
};

// A named mutex, created not owned with the named-object security, so that a
// mutex another program created is opened rather than refused.
class CNamedMutex {
public:
    BOOL Create(const WCHAR* name);
    // TRUE on WAIT_OBJECT_0 or WAIT_ABANDONED: a mutex whose owner ended counts as acquired.
    BOOL Wait(DWORD milliseconds);
    BOOL WaitForever() { return Wait(INFINITE); }
    BOOL Release();
    void Close() { holder_.Close(); }
    CHandleHolder& Holder() { return holder_; }
    HANDLE Get() const { return holder_.Get(); }

private:
    CHandleHolder holder_;
};

// A critical section that can be initialised again and is deleted only once.
// Init must not run while a thread is inside.
class CCriticalSectionHolder {
public:
    CCriticalSectionHolder() = default;
    ~CCriticalSectionHolder() { Delete(); }
    CCriticalSectionHolder(const CCriticalSectionHolder&) = delete;
    CCriticalSectionHolder& operator=(const CCriticalSectionHolder&) = delete;

    BOOL Init();
    void Delete();
    BOOL Enter();
    BOOL Leave();
    bool IsInitialised() const { return initialised_; }
    CRITICAL_SECTION& Get() { return section_; }

private:
    CRITICAL_SECTION section_{};
    bool initialised_ = false;
};

// Owns a mutex for a scope: waits without timeout; a failed wait (no handle)
// leaves it not owned, and it then releases nothing.
class CMutexGuard {
public:
    explicit CMutexGuard(CHandleHolder& mutex);
    explicit CMutexGuard(CNamedMutex& mutex) : CMutexGuard(mutex.Holder()) {}
    ~CMutexGuard() { Unlock(); }
    CMutexGuard(const CMutexGuard&) = delete;
    CMutexGuard& operator=(const CMutexGuard&) = delete;

    void Lock();
    void Unlock();
    bool IsOwned() const { return owned_; }

private:
    bool owned_ = false;
    CHandleHolder& mutex_;
};

class CCriticalSectionGuard {
public:
    explicit CCriticalSectionGuard(CRITICAL_SECTION& section);
    explicit CCriticalSectionGuard(CCriticalSectionHolder& section) : CCriticalSectionGuard(section.Get()) {}
    ~CCriticalSectionGuard() { Unlock(); }
    CCriticalSectionGuard(const CCriticalSectionGuard&) = delete;
    CCriticalSectionGuard& operator=(const CCriticalSectionGuard&) = delete;

    void Lock();
    void Unlock();
    bool IsEntered() const { return entered_; }

private:
    bool entered_ = false;
    CRITICAL_SECTION& section_;
};

UA_PROFILE_NAMESPACE_END
