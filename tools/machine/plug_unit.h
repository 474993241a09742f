// The main job's way onto a unit: the package installed and the unit plugged,
// so that Plug and Play loads the driver and starts the device. The service's
// image is the tool's own copy of the kernel driver (whose adapter the reports
// may look into) or the driver's module file.
#pragma once

#include <string>

#include "kernel/adapter/usb_audio_adapter.h"
#include "platform/machine.h"
#include "platform/usb/virtual_unit.h"
#include "shared/model_profiles.h"
#include "tools/common/package_install.h"

namespace ua::machine {

// The adapter the device start made, or null; *port is 0 when the install failed.
// An adapter of the module file is the module's: only its presence may be read.
CUSBAudioAdapter* PlugWithDriver(platform::Machine& machine, platform::usb::UnitDescription description, ULONG* port,
                                 std::u16string kernelService = model_profiles::kM90.kernelServiceName,
                                 std::u16string kernelImage = ua::package::kLinkedKernelImage);

}  // namespace ua::machine
