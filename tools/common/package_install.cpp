/*
 * Builds Plug and Play hardware ids from vendor and product numbers, and passes the driver's
 * service record with those ids to the machine's Plug and Play manager.
 */
#include "tools/common/package_install.h"

#include "platform/km/pnp_manager.h"

namespace ua::package {

std::u16string UnitHardwareId(USHORT vendorId, USHORT productId) {
    static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    const auto hex4 = [](USHORT v) {
        std::u16string s;
        // Highest digit first, zeros kept: 0x0A4E gives "0A4E".
        for (int shift = 12; shift >= 0; shift -= 4) s += kDigits[(v >> shift) & 0xF];
        return s;
    };
    return u"USB\\VID_" + hex4(vendorId) + u"&PID_" + hex4(productId);
}

std::u16string UnitHardwareId(const platform::usb::UnitDescription& unit) {
    const auto& device = unit.device;
    // The vendor id is at bytes 8 and 9 of a device descriptor and the product id at 10 and 11,
    // low byte first, so twelve bytes are needed.
    if (device.size() < 12) return {};
    return UnitHardwareId(static_cast<USHORT>(device[8] | device[9] << 8),
                          static_cast<USHORT>(device[10] | device[11] << 8));
}

NTSTATUS InstallPackage(platform::Machine& machine, const PackageOptions& options) {
    platform::ServiceInstall service;
    service.service = options.kernelService;
    service.imagePath = options.kernelImagePath;
    service.displayName = u"USB Audio Device";
    service.deviceDescription = u"USB Audio Device";
    service.hardwareIds = options.hardwareIds;
    return machine.pnp().installService(service);
}

}  // namespace ua::package
