#include "tools/machine/plug_unit.h"

#include "kernel/adapter/driver_entry.h"
#include "platform/km/pnp_manager.h"
#include "platform/usb/host_controller.h"
#include "tools/common/package_install.h"

namespace ua::machine {

CUSBAudioAdapter* PlugWithDriver(platform::Machine& machine, platform::usb::UnitDescription description, ULONG* port,
                                 std::u16string kernelService) {
    *port = 0;
    machine.pnp().registerImage(ua::package::kLinkedKernelImage, DriverEntry);
    ua::package::PackageOptions package;
    package.kernelImagePath = ua::package::kLinkedKernelImage;
    package.hardwareIds = {ua::package::UnitHardwareId(description)};
    package.kernelService = std::move(kernelService);
    if (!NT_SUCCESS(ua::package::InstallPackage(machine, package))) return nullptr;
    *port = machine.usb().plug(std::move(description));
    PDEVICE_OBJECT fdo = machine.pnp().functionalDevice(machine.usb().pdo(*port));
    return fdo != nullptr ? static_cast<CUSBAudioAdapter*>(DriverPartOf(fdo)->adapter) : nullptr;
}

}  // namespace ua::machine
