// The main job's way onto a unit: the package installed, with the kernel
// driver's module file as its service's image, and the unit plugged, so that
// Plug and Play loads the driver and starts the device.
#pragma once

#include <string>

#include "platform/machine.h"
#include "platform/usb/virtual_unit.h"
#include "shared/model_profiles.h"

namespace ua::machine {

// Whether the device started; *port is 0 when the install failed.
bool PlugWithDriver(platform::Machine& machine, platform::usb::UnitDescription description, ULONG* port,
                    std::u16string kernelService = model_profiles::kM90.kernelServiceName);

}  // namespace ua::machine
