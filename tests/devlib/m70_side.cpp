/*
 * Wraps the library's events, settings, mutex and device list in plain functions, so that a caller
 * needs none of its classes. One event set persists between calls: takeSettingsChanged reads it,
 * so createDriverEvents has to come first and closeDriverEvents last. The settings, mutex and list
 * calls build a short-lived object each time.
 */
#include "tests/devlib/m70_side.h"

#include <memory>
#include <thread>

#include "user/devlib/device_list.h"
#include "user/devlib/driver_events.h"
#include "user/devlib/settings_store.h"

static_assert(&kModelProfile == &model_profiles::kM70, "this side is built with the M-70 profile");

namespace m70_side {

namespace {
std::unique_ptr<CDriverEvents> events;
}

bool createDriverEvents() {
    events = std::make_unique<CDriverEvents>();
    return events->Create();
}

void closeDriverEvents() { events.reset(); }

bool takeSettingsChanged() { return WaitForSingleObject(events->SettingsChangedEvent(), 0) == WAIT_OBJECT_0; }

void notifyDriverSettingsChanged() { NotifyDriverSettingsChanged(); }

LONG readSetting(LONG id, void* buffer, ULONG size) { return CSettingsStore().ReadSetting(id, buffer, size); }

LONG writeSetting(LONG id, const void* data, ULONG size) { return CSettingsStore().WriteSetting(id, data, size); }

UINT registerControlPanelMessage() { return RegisterControlPanelMessage(); }

bool stateMutexIsFree() {
    CNamedMutex mutex;
    if (!CreateStateMutex(mutex)) return false;
    const bool got = mutex.Wait(0);
    if (got) mutex.Release();
    return got;
}

// A failed enumeration gives -1, which keeps it apart from a successful one that found 0 units.
int enumeratedUnits() {
    CDeviceList list;
    if (!list.EnumerateDevices()) return -1;
    return list.GetCount();
}

}  // namespace m70_side
