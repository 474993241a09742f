// IoOpenDeviceRegistryKey: the device's "Device Parameters" key and its driver
// key, found through the instance path of the bottom of the device's stack.
#include <gtest/gtest.h>

#include "platform/km/io.h"
#include "platform/km/io_manager.h"
#include "platform/km/zw.h"
#include "tests/support/machine_fixture.h"

namespace {

constexpr std::u16string_view kInstance = u"USB\\VID_1234&PID_5678&MI_00\\7&1f2e3d4c&0&0000";
constexpr std::u16string_view kEnum = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\";
constexpr std::u16string_view kClass = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\";

// The tests need a driver object to own the devices but no behaviour from it.
NTSTATUS emptyEntry(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }

class RegistryDeviceKeyTest : public ua::test::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        ASSERT_EQ(machine().io().loadDriver(u"regtest", emptyEntry, &driver_), STATUS_SUCCESS);
        ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo_), STATUS_SUCCESS);
        ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo_), STATUS_SUCCESS);
        // The call returns the device that was on top before, which is pdo_ since it stood alone.
        // From here fdo_ is the upper device and pdo_ the bottom one.
        ASSERT_EQ(IoAttachDeviceToDeviceStack(fdo_, pdo_), pdo_);
    }

    // Undoes SetUp in reverse: the stack is split before its devices are deleted, and the devices
    // go before the driver that owns them. IoDetachDevice takes the lower device, not the one that
    // was attached.
    void TearDown() override {
        IoDetachDevice(pdo_);
        IoDeleteDevice(fdo_);
        IoDeleteDevice(pdo_);
        machine().io().unloadDriver(driver_);
        MachineTest::TearDown();
    }

    std::u16string instanceKey() const { return std::u16string(kEnum) + std::u16string(kInstance); }

    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
};

TEST_F(RegistryDeviceKeyTest, DeviceParametersKeyIsCreatedOnFirstOpen) {
    platform::setDeviceInstancePath(pdo_, std::u16string(kInstance));
    HANDLE key = nullptr;
    // The path was set on pdo_ but the key is opened through fdo_, so the lookup has to walk down
    // the stack.
    ASSERT_EQ(IoOpenDeviceRegistryKey(fdo_, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
    EXPECT_TRUE(platform::isKernelHandle(key));
    std::u16string name = u"SampleRate";
    // Lengths are in bytes without a terminator: 10 characters give 20.
    UNICODE_STRING us{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2), name.data()};
    ULONG rate = 96000;
    ASSERT_EQ(ZwSetValueKey(key, &us, 0, REG_DWORD, &rate, sizeof(rate)), STATUS_SUCCESS);
    ZwClose(key);
    // Reading by full path, not through the handle, proves where the key was created.
    EXPECT_EQ(machine().registry().queryDword(instanceKey() + u"\\Device Parameters", u"SampleRate"), 96000u);

    // The second open finds the value again.
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo_, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key), STATUS_SUCCESS);
    // The partial information header takes 12 bytes and the DWORD 4, so 32 bytes are enough.
    UCHAR buffer[32];
    ULONG length = 0;
    EXPECT_EQ(ZwQueryValueKey(key, &us, KeyValuePartialInformation, buffer, sizeof(buffer), &length), STATUS_SUCCESS);
    ZwClose(key);
}

TEST_F(RegistryDeviceKeyTest, DriverKeyFollowsTheInstanceDriverValue) {
    platform::setDeviceInstancePath(pdo_, std::u16string(kInstance));
    HANDLE key = nullptr;
    // Without a "Driver" value under the instance key there is nothing to say which driver key to
    // open.
    EXPECT_EQ(IoOpenDeviceRegistryKey(fdo_, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key), STATUS_OBJECT_NAME_NOT_FOUND);

    const std::u16string driverKey = u"{4d36e96c-e325-11ce-bfc1-08002be10318}\\0003";
    // The value holds a path relative to the Class key, here the class GUID and a four-digit
    // instance number.
    ASSERT_EQ(machine().registry().setString(instanceKey(), u"Driver", driverKey), STATUS_SUCCESS);
    // The test never creates the driver key itself, so this open must create it, even with
    // KEY_READ.
    ASSERT_EQ(IoOpenDeviceRegistryKey(fdo_, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key), STATUS_SUCCESS);
    ZwClose(key);
    EXPECT_TRUE(machine().registry().keyExists(std::u16string(kClass) + driverKey));
}

TEST_F(RegistryDeviceKeyTest, RefusesDevicesWithoutAnInstanceAndUnknownKinds) {
    HANDLE key = nullptr;
    EXPECT_EQ(IoOpenDeviceRegistryKey(fdo_, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key), STATUS_INVALID_DEVICE_REQUEST);
    platform::setDeviceInstancePath(pdo_, std::u16string(kInstance));
    // The device and driver kinds are 1 and 2; 3 combines them and is refused, although the device
    // now has an instance path.
    EXPECT_EQ(IoOpenDeviceRegistryKey(fdo_, 3, KEY_READ, &key), STATUS_INVALID_PARAMETER);
    // The failure hits the next registry operation only. The open must pass that status on and
    // leave no instance key behind, which the last check confirms.
    machine().registry().failNextOperations(STATUS_INSUFFICIENT_RESOURCES, 1);
    EXPECT_EQ(IoOpenDeviceRegistryKey(fdo_, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(machine().registry().keyExists(instanceKey()));
}

}  // namespace
