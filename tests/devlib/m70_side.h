// The M-70 build of the device access library as seen from a test built with
// M-90: plain calls into the other build, so one program can run both models.
#pragma once

#include "platform/km/types.h"

namespace m70_side {

// The ASIO driver's event set of the M-70 build.
bool createDriverEvents();
void closeDriverEvents();
// Whether the M-70 driver's settings-changed event is signalled (takes the signal).
bool takeSettingsChanged();
void notifyDriverSettingsChanged();
LONG readSetting(LONG id, void* buffer, ULONG size);
LONG writeSetting(LONG id, const void* data, ULONG size);
UINT registerControlPanelMessage();
// Takes the M-70 StateMutex with a zero timeout on a thread of its own; true when it got it.
bool stateMutexIsFree();
// How many units the M-70 build lists.
int enumeratedUnits();

}  // namespace m70_side
