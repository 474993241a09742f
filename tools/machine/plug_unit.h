// The main job's way onto a unit: the package installed, with the tool's own
// copy of the kernel driver as the service's image, and the unit plugged, so
// that Plug and Play loads the driver and starts the device.
#pragma once

#include <string>

#include "kernel/adapter/usb_audio_adapter.h"
#include "platform/machine.h"
#include "platform/usb/virtual_unit.h"
#include "shared/model_profiles.h"

namespace ua::machine {

// The adapter the device start made, or null; *port is 0 when the install failed.
CUSBAudioAdapter* PlugWithDriver(platform::Machine& machine, platform::usb::UnitDescription description, ULONG* port,
                                 std::u16string kernelService = model_profiles::kM90.kernelServiceName);

}  // namespace ua::machine
