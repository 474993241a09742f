// The named events by which the ASIO driver and the control panel coordinate
// (besides the settings key): BusyEvent is set while the ASIO driver streams;
// ListenerPresentEvent exists while an ASIO driver object lives; the control
// panel sets the auto-reset SettingsChangedEvent after each setting it writes.
// StateMutex serialises device and settings work across both programs.
#pragma once

#include "platform/win32/handleapi.h"
#include "platform/win32/synchapi.h"
#include "platform/win32/winuser.h"
#include "shared/model_profile.h"
#include "user/devlib/lock_holders.h"

UA_PROFILE_NAMESPACE_BEGIN

// What the ASIO driver's settings-watch thread waits on, in this order.
struct DriverWaitHandles {
    HANDLE listenerPresentEvent;
    HANDLE settingsChangedEvent;
    HANDLE watchStopEvent;
};

// The ASIO driver's set of events, from its initialisation to its release.
class CDriverEvents {
public:
    CDriverEvents() = default;
    ~CDriverEvents() { Close(); }
    CDriverEvents(const CDriverEvents&) = delete;
    CDriverEvents& operator=(const CDriverEvents&) = delete;

    // Creates (or opens, keeping the first creator's mode and state) BusyEvent,
    // ListenerPresentEvent, SettingsChangedEvent and the unnamed WatchStopEvent,
    // all non-signalled. All or nothing: the first failure closes every handle.
    BOOL Create();
    void Close();
    // FALSE when one of the three is missing.
    BOOL GetWaitHandles(DriverWaitHandles* handles) const;
    // FALSE without BusyEvent; else sets (busy) or resets it.
    BOOL SetBusy(BOOL busy);

    HANDLE BusyEvent() const { return busyEvent_.Get(); }
    HANDLE ListenerPresentEvent() const { return listenerPresentEvent_.Get(); }
    HANDLE SettingsChangedEvent() const { return settingsChangedEvent_.Get(); }
    HANDLE WatchStopEvent() const { return watchStopEvent_.Get(); }

private:
    CHandleHolder busyEvent_;
    CHandleHolder listenerPresentEvent_;
    CHandleHolder settingsChangedEvent_;
    CHandleHolder watchStopEvent_;
};

// Wakes a running ASIO driver of this profile after a settings write; does
// nothing when none listens (ListenerPresentEvent does not exist). Silent.
void NotifyDriverSettingsChanged();
// The message number RegisterWindowMessageW gives for the profile's panel title.
UINT RegisterControlPanelMessage();
// Creates or opens BusyEvent (manual reset, non-signalled); TRUE when a handle came back.
BOOL CreateBusyEvent(CHandleHolder& event);
// Creates or opens StateMutex (not owned, named-object security).
BOOL CreateStateMutex(CNamedMutex& mutex);
// TRUE when the handle is set and a zero-timeout wait returns WAIT_OBJECT_0.
BOOL IsSignalled(const CHandleHolder& handle);

UA_PROFILE_NAMESPACE_END
