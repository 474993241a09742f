// The package's install step, as its installer runs on Windows: the kernel
// driver's service, with its image, bound to the hardware ids of the units it
// drives. Plugging such a unit afterwards loads the driver through Plug and
// Play. The ASIO driver's registration belongs here too.
#pragma once

#include <string>
#include <vector>

#include "platform/km/types.h"
#include "platform/machine.h"
#include "platform/usb/virtual_unit.h"
#include "shared/model_profiles.h"

namespace ua::package {

// The image path a process that links the kernel driver registers its entry
// under (PnpManager::registerImage), so that Plug and Play runs that copy.
inline constexpr char16_t kLinkedKernelImage[] = u"\\SystemRoot\\System32\\drivers\\vkm90audio.sys";

struct PackageOptions {
    // The vkm90audio module's file, or kLinkedKernelImage.
    std::u16string kernelImagePath;
    // The units the kernel driver drives ("USB\VID_vvvv&PID_pppp").
    std::vector<std::u16string> hardwareIds;
    // The kernel service's name: the model profile's, which the user-mode
    // deliverables of that model look for.
    std::u16string kernelService = model_profiles::kM90.kernelServiceName;
};

// "USB\VID_vvvv&PID_pppp", four upper-case hex digits each.
std::u16string UnitHardwareId(USHORT vendorId, USHORT productId);
// The hardware id of a virtual unit, from its device descriptor (empty when that is too short).
std::u16string UnitHardwareId(const platform::usb::UnitDescription& unit);

// The kernel service with its image and bindings.
NTSTATUS InstallPackage(platform::Machine& machine, const PackageOptions& options);

}  // namespace ua::package
