/*
 * Installs the driver package first and plugs the unit only afterwards, so Plug and Play finds a
 * matching driver the moment the device appears.
 */
#include "tools/machine/plug_unit.h"

#include "platform/km/pnp_manager.h"
#include "platform/usb/host_controller.h"
#include "tools/common/package_install.h"

namespace ua::machine {

bool PlugWithDriver(platform::Machine& machine, platform::usb::UnitDescription description, ULONG* port,
                    std::u16string kernelService) {
    *port = 0;
    const std::string module = VKM90AUDIO_MODULE;
    ua::package::PackageOptions package;
    package.kernelImagePath = std::u16string(module.begin(), module.end());
    package.hardwareIds = {ua::package::UnitHardwareId(description)};
    package.kernelService = std::move(kernelService);
    if (!NT_SUCCESS(ua::package::InstallPackage(machine, package))) return false;
    *port = machine.usb().plug(std::move(description));
    // An install that succeeded can still end in false here; *port then already holds the port of
    // a plugged unit.
    return machine.pnp().state(machine.usb().pdo(*port)) == platform::DeviceNodeState::Started;
}

}  // namespace ua::machine
