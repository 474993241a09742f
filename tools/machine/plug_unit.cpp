#include "tools/machine/plug_unit.h"

#include "kernel/adapter/driver_entry.h"
#include "platform/km/pnp_manager.h"
#include "platform/usb/host_controller.h"

namespace ua::machine {

CUSBAudioAdapter* PlugWithDriver(platform::Machine& machine, platform::usb::UnitDescription description, ULONG* port,
                                 std::u16string kernelService, std::u16string kernelImage) {
    *port = 0;
    if (kernelImage == ua::package::kLinkedKernelImage) machine.pnp().registerImage(kernelImage, DriverEntry);
    ua::package::PackageOptions package;
    package.kernelImagePath = std::move(kernelImage);
    package.hardwareIds = {ua::package::UnitHardwareId(description)};
    package.kernelService = std::move(kernelService);
    if (!NT_SUCCESS(ua::package::InstallPackage(machine, package))) return nullptr;
    *port = machine.usb().plug(std::move(description));
    PDEVICE_OBJECT fdo = machine.pnp().functionalDevice(machine.usb().pdo(*port));
    return fdo != nullptr ? static_cast<CUSBAudioAdapter*>(DriverPartOf(fdo)->adapter) : nullptr;
}

}  // namespace ua::machine
