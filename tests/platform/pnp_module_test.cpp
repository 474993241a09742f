// Plug and Play with the kernel driver's own module: the install step's service
// names the module's file, the plug loads it once (dlopen, DriverEntry), adds
// and starts the device, the private interface answers through the module's
// routing, and the removal of the last device unloads it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/km/io_manager.h"
#include "platform/km/pnp_interfaces.h"
#include "platform/km/pnp_manager.h"
#include "platform/km/registry.h"
#include "platform/usb/host_controller.h"
#include "platform/usb/unit_catalogue.h"
#include "shared/asio_interface.h"
#include "shared/model_profiles.h"
#include "tests/support/machine_fixture.h"
#include "tools/common/package_install.h"

namespace ua::test {
namespace {

class PnpModuleTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        const std::string path = UA_KERNEL_MODULE;
        ua::package::PackageOptions package;
        package.kernelImagePath = std::u16string(path.begin(), path.end());
        package.hardwareIds = {ua::package::UnitHardwareId(platform::usb::builtInUnit())};
        ASSERT_EQ(ua::package::InstallPackage(machine(), package), STATUS_SUCCESS);
    }
    platform::PnpManager& pnp() { return machine().pnp(); }
    PDRIVER_OBJECT driver() { return pnp().loadedDriver(::model_profiles::kM90.kernelServiceName); }
    size_t printed(const std::string& line) {
        size_t count = 0;
        for (const std::string& text : machine().debugOutput()) count += text == line;
        return count;
    }
    static bool imageLoaded() {
        void* image = dlopen(UA_KERNEL_MODULE, RTLD_NOW | RTLD_NOLOAD);
        if (image != nullptr) dlclose(image);
        return image != nullptr;
    }
};

TEST_F(PnpModuleTest, ThePlugLoadsTheModuleAndTheLastRemovalUnloadsIt) {
    platform::usb::HostController& hc = machine().usb();
    const ULONG port = hc.plug(platform::usb::builtInUnit());
    ASSERT_EQ(pnp().state(hc.pdo(port)), platform::DeviceNodeState::Started);
    ASSERT_NE(driver(), nullptr);
    EXPECT_EQ(printed("UsbAudio!DriverEntry\n"), 1u);
    EXPECT_TRUE(imageLoaded());
    // The registry holds what the loader went by.
    platform::Registry& registry = machine().registry();
    const std::u16string service = platform::PnpManager::serviceKeyPath(::model_profiles::kM90.kernelServiceName);
    EXPECT_EQ(registry.queryDword(service, u"Type"), 1u);
    EXPECT_EQ(registry.queryDword(service, u"Start"), 3u);
    EXPECT_EQ(registry.queryString(platform::deviceInstanceKeyPath(platform::deviceInstancePath(hc.pdo(port))),
                                   u"Service"),
              std::u16string(::model_profiles::kM90.kernelServiceName));

    // Only the entry is exported: the driver's globals stay the module's own.
    void* image = dlopen(UA_KERNEL_MODULE, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(image, nullptr);
    EXPECT_NE(dlsym(image, "DriverEntry"), nullptr);
    EXPECT_EQ(dlsym(image, "g_driverAllocation"), nullptr);
    dlclose(image);

    // The private interface is served by the module.
    PDEVICE_OBJECT fdo = pnp().functionalDevice(hc.pdo(port));
    ASSERT_NE(fdo, nullptr);
    HANDLE handle = nullptr;
    ASSERT_EQ(machine().io().openFile(fdo, u"\\asio", FILE_READ_DATA | FILE_WRITE_DATA, &handle), STATUS_SUCCESS);
    ULONG rate = 0;
    ULONG_PTR information = 0;
    EXPECT_EQ(machine().io().deviceControl(handle, IOCTL_ASIO_GET_SAMPLE_RATE, nullptr, 0, &rate, sizeof(rate),
                                           &information),
              STATUS_SUCCESS);
    EXPECT_EQ(rate, 44100u);

    // A second unit of the same kind shares the loaded driver.
    const ULONG second = hc.plug(platform::usb::builtInUnit());
    EXPECT_EQ(pnp().state(hc.pdo(second)), platform::DeviceNodeState::Started);
    EXPECT_EQ(pnp().loadCount(::model_profiles::kM90.kernelServiceName), 1u);
    hc.unplug(second);

    // The unplug removes the device only once its handle has closed.
    hc.unplug(port);
    EXPECT_EQ(pnp().state(hc.pdo(port)), platform::DeviceNodeState::SurpriseRemoved);
    EXPECT_NE(driver(), nullptr);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_EQ(hc.pdo(port), nullptr);
    EXPECT_EQ(driver(), nullptr);
    EXPECT_EQ(printed("UsbAudio!DriverUnload\n"), 1u);
    EXPECT_FALSE(imageLoaded());

    // The next plug loads it afresh.
    const ULONG third = hc.plug(platform::usb::builtInUnit());
    EXPECT_EQ(pnp().state(hc.pdo(third)), platform::DeviceNodeState::Started);
    EXPECT_EQ(pnp().loadCount(::model_profiles::kM90.kernelServiceName), 2u);
    EXPECT_EQ(printed("UsbAudio!DriverEntry\n"), 2u);
}

TEST_F(PnpModuleTest, AUnitBoundToNoServiceGetsNoDriver) {
    platform::usb::HostController& hc = machine().usb();
    const ULONG port = hc.plug(platform::usb::uac1FullSpeedDuplex());
    EXPECT_EQ(pnp().state(hc.pdo(port)), platform::DeviceNodeState::NoDriver);
    EXPECT_EQ(pnp().functionalDevice(hc.pdo(port)), nullptr);
    EXPECT_EQ(driver(), nullptr);
    EXPECT_FALSE(imageLoaded());
}

}  // namespace
}  // namespace ua::test
