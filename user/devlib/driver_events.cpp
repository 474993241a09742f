#include "user/devlib/driver_events.h"

#include "user/devlib/devlib_trace.h"
#include "user/devlib/named_object_security.h"

UA_PROFILE_NAMESPACE_BEGIN

namespace {

HANDLE createNamedEvent(BOOL manualReset, const WCHAR* name) {
    CNamedObjectSecurity security(NamedObjectKind::Event);
    // Non-signalled when new; an existing event keeps its first creator's mode and state.
    HANDLE event = CreateEventExW(security.Attributes(), name, manualReset ? CREATE_EVENT_MANUAL_RESET : 0,
                                  kEventUserAccess);
    if (event == nullptr) {
        UA_TRACE_ERROR(DevlibTrace, "CreateEventExW failed %lu", static_cast<unsigned long>(GetLastError()));
    }
    return event;
}

}  // namespace

BOOL CDriverEvents::Create() {
    busyEvent_.Attach(createNamedEvent(TRUE, kModelProfile.busyEventName));
    if (busyEvent_.IsSet()) {
        listenerPresentEvent_.Attach(createNamedEvent(TRUE, kModelProfile.listenerPresentEventName));
    }
    if (listenerPresentEvent_.IsSet()) {
        settingsChangedEvent_.Attach(createNamedEvent(FALSE, kModelProfile.settingsChangedEventName));
    }
    if (settingsChangedEvent_.IsSet()) watchStopEvent_.Attach(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!watchStopEvent_.IsSet()) {
        Close();
        return FALSE;
    }
    return TRUE;
}

void CDriverEvents::Close() {
    settingsChangedEvent_.Close();
    watchStopEvent_.Close();
    listenerPresentEvent_.Close();
    busyEvent_.Close();
}

BOOL CDriverEvents::GetWaitHandles(DriverWaitHandles* handles) const {
    if (handles == nullptr || !listenerPresentEvent_.IsSet() || !settingsChangedEvent_.IsSet() ||
        !watchStopEvent_.IsSet()) {
        return FALSE;
    }
    handles->listenerPresentEvent = listenerPresentEvent_.Get();
    handles->settingsChangedEvent = settingsChangedEvent_.Get();
    handles->watchStopEvent = watchStopEvent_.Get();
    return TRUE;
}

BOOL CDriverEvents::SetBusy(BOOL busy) {
    if (!busyEvent_.IsSet()) return FALSE;
    if (busy) {
        SetEvent(busyEvent_.Get());
    } else {
        ResetEvent(busyEvent_.Get());
    }
    return TRUE;
}

void NotifyDriverSettingsChanged() {
    // Existence of the listener event is the whole test: it lives exactly as long
    // as an ASIO driver object of this profile.
    HANDLE listener = OpenEventW(SYNCHRONIZE, FALSE, kModelProfile.listenerPresentEventName);
    if (listener == nullptr) return;
    CloseHandle(listener);
    HANDLE changed = OpenEventW(EVENT_MODIFY_STATE, FALSE, kModelProfile.settingsChangedEventName);
    if (changed == nullptr) return;
    // Set, never pulsed: the auto-reset event stays signalled until the watcher
    // takes it, so a notification sent while it is busy is not lost.
    SetEvent(changed);
    CloseHandle(changed);
}

UINT RegisterControlPanelMessage() { return RegisterWindowMessageW(kModelProfile.panelTitle); }

BOOL CreateBusyEvent(CHandleHolder& event) {
    event.Attach(createNamedEvent(TRUE, kModelProfile.busyEventName));
    return event.IsSet() ? TRUE : FALSE;
}

BOOL CreateStateMutex(CNamedMutex& mutex) { return mutex.Create(kModelProfile.stateMutexName); }

BOOL IsSignalled(const CHandleHolder& handle) {
    if (!handle.IsSet()) return FALSE;
    return WaitForSingleObject(handle.Get(), 0) == WAIT_OBJECT_0 ? TRUE : FALSE;
}

UA_PROFILE_NAMESPACE_END
