// The framework's side of adapter power management: what
// PcRegisterAdapterPowerManagement registered for each functional device
// object. The port-class dispatch (power requests, device removal) and tests
// reach the registrations here. A registration holds one reference on the
// adapter's IAdapterPowerManagement until the device's removal drops it, or
// until the machine tears down.
#pragma once

#include <cstddef>

#include "platform/portcls/portcls.h"

namespace platform {

// The interface registered for `deviceObject`, with a reference of the
// caller's own (Release it), or null when none is registered.
PADAPTERPOWERMANAGEMENT referenceAdapterPowerManagement(PDEVICE_OBJECT deviceObject);

// The removal of the device: forgets its registration and releases the
// framework's reference. True when there was one. PASSIVE_LEVEL.
bool unregisterAdapterPowerManagement(PDEVICE_OBJECT deviceObject);

size_t adapterPowerManagementRegistrations();

// Fault injection: the next `count` registrations fail with
// STATUS_INSUFFICIENT_RESOURCES before anything is queried.
void failNextAdapterPowerRegistrations(unsigned count);

}  // namespace platform
