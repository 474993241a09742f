// Device interfaces from the kernel side: registration, link names, state
// changes and their statuses, path resolution, removal and notices.
#include "platform/km/pnp_interfaces.h"

#include <gtest/gtest.h>

#include "platform/km/registry.h"
#include "tests/win32/win32_fixture.h"

namespace ua::test {
namespace {

constexpr char16_t kInstance[] = u"USB\\VID_5E3D&PID_0A41&MI_00\\6&1A2B3C&0&0000";
constexpr char16_t kLinkBase[] = u"\\??\\USB#VID_5E3D&PID_0A41&MI_00#6&1A2B3C&0&0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}";

class PnpInterfacesTest : public Win32Test {};

TEST_F(PnpInterfacesTest, LinkIsInstancePathWithHashesGuidAndReferenceString) {
    TestUnit& unit = addUnit(u"TestUnit", kInstance);
    EXPECT_EQ(unit.addInterface(KSCATEGORY_AUDIO, u"wave_48000"), std::u16string(kLinkBase) + u"\\wave_48000");
    // With an empty reference string the link ends at the GUID, with no trailing backslash.
    EXPECT_EQ(unit.addInterface(KSCATEGORY_RENDER, u""),
              u"\\??\\USB#VID_5E3D&PID_0A41&MI_00#6&1A2B3C&0&0000#{65e8773e-8f56-11d0-a3b9-00a0c9223196}");
    // The same registration again gives the same name and adds nothing.
    EXPECT_EQ(unit.addInterface(KSCATEGORY_AUDIO, u"wave_48000", false), std::u16string(kLinkBase) + u"\\wave_48000");
    // No class filter, and disabled interfaces are included. The two entries are the audio and the
    // render interface; the repeated registration has not added a third.
    auto all = platform::deviceInterfaces(nullptr, false);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].devicePath,
              u"\\\\?\\USB#VID_5E3D&PID_0A41&MI_00#6&1A2B3C&0&0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\wave_48000");
    EXPECT_EQ(all[0].instancePath, kInstance);
    EXPECT_EQ(all[0].referenceString, u"wave_48000");
    EXPECT_NE(all[0].devInst, 0u);
    EXPECT_EQ(all[0].devInst, all[1].devInst);
}

TEST_F(PnpInterfacesTest, RegistrationNeedsAPhysicalDeviceObjectWithAnInstancePath) {
    TestUnit& unit = addUnit(u"TestUnit", kInstance);
    UNICODE_STRING link{};
    // Clearing the path makes the registration fail. It is put back afterwards, so that the next
    // failure can come only from the bad reference string.
    platform::setDeviceInstancePath(unit.pdo(), u"");
    EXPECT_EQ(IoRegisterDeviceInterface(unit.pdo(), &KSCATEGORY_AUDIO, nullptr, &link), STATUS_INVALID_DEVICE_REQUEST);
    platform::setDeviceInstancePath(unit.pdo(), kInstance);
    UNICODE_STRING bad;
    // A backslash divides the GUID from the reference string in a link, so the reference string
    // itself may not contain one.
    RtlInitUnicodeString(&bad, u"wave\\x");
    EXPECT_EQ(IoRegisterDeviceInterface(unit.pdo(), &KSCATEGORY_AUDIO, &bad, &link), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(link.Buffer, nullptr);
}

TEST_F(PnpInterfacesTest, StateChangesReportWindowsStatuses) {
    TestUnit& unit = addUnit(u"TestUnit", kInstance);
    std::u16string link = unit.addInterface(KSCATEGORY_AUDIO, u"wave", false);
    // Disabling what is not enabled fails, and so does enabling twice further down, each with its
    // own status; neither call is silently accepted.
    EXPECT_EQ(unit.setInterfaceState(link, false), STATUS_OBJECT_NAME_NOT_FOUND);  // not enabled
    EXPECT_EQ(unit.setInterfaceState(link, true), STATUS_SUCCESS);
    EXPECT_EQ(unit.setInterfaceState(link, true), STATUS_OBJECT_NAME_EXISTS);
    EXPECT_EQ(unit.setInterfaceState(u"\\??\\nothing#{6994ad04-93ef-11d0-a3cc-00a0c9223196}", true),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // Names compare without regard to case.
    std::u16string lower = link;
    // Only A to Z are shifted, by 32, so U (85) becomes u (117) while digits, # and braces stay as
    // they are.
    for (auto& c : lower) c = (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
    EXPECT_EQ(unit.setInterfaceState(lower, false), STATUS_SUCCESS);
    EXPECT_TRUE(platform::deviceInterfaces(&KSCATEGORY_AUDIO, true).empty());
    // Disabling takes the interface off the enabled list only; its registration remains.
    EXPECT_EQ(platform::deviceInterfaces(&KSCATEGORY_AUDIO, false).size(), 1u);
}

TEST_F(PnpInterfacesTest, PathResolvesToTheDeviceWithTheTailAfterTheGuid) {
    TestUnit& unit = addUnit(u"TestUnit", kInstance);
    // Only wave_48000 is registered, yet the rows ending in \asio resolve as well: the lookup goes
    // by the part up to the GUID and hands back the rest unchecked, for the driver to interpret.
    std::u16string link = unit.addInterface(KSCATEGORY_AUDIO, u"wave_48000");
    struct Case {
        std::u16string path;
        bool found;
        std::u16string remainder;
    } cases[] = {
        {std::u16string(kLinkBase) + u"\\wave_48000", true, u"\\wave_48000"},
        {std::u16string(kLinkBase) + u"\\asio", true, u"\\asio"},
        {std::u16string(kLinkBase), true, u""},
        {u"\\\\?\\usb#vid_5e3d&pid_0a41&mi_00#6&1a2b3c&0&0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\asio", true,
         u"\\asio"},
        {std::u16string(kLinkBase) + u"x\\asio", false, u""},  // the part must end at the guid
        {u"\\\\?\\USB#VID_5E3D&PID_0A41&MI_00#6&1A2B3C&0&0000\\asio", false, u""},
        {u"C:\\file", false, u""},
    };
    for (const Case& c : cases) {
        // A non-empty start value shows that a path ending at the GUID really sets the remainder
        // to an empty string.
        std::u16string remainder = u"unchanged";
        PDEVICE_OBJECT device = platform::resolveDeviceInterfacePath(c.path, &remainder);
        EXPECT_EQ(device != nullptr, c.found) << std::string(c.path.begin(), c.path.end());
        if (device == nullptr) continue;
        EXPECT_EQ(device, unit.pdo());
        EXPECT_EQ(remainder, c.remainder);
        // The lookup returns the device with a reference added, which the caller has to drop.
        ObDereferenceObject(device);
    }
    unit.setInterfaceState(link, false);
    // With its only interface disabled the device can no longer be reached by path.
    EXPECT_EQ(platform::resolveDeviceInterfacePath(std::u16string(kLinkBase) + u"\\asio", nullptr), nullptr);
}

TEST_F(PnpInterfacesTest, RemovalDisablesWithNoticesAndKeepsTheRegistration) {
    TestUnit& unit = addUnit(u"TestUnit", kInstance);
    std::vector<std::pair<std::u16string, bool>> notices;
    // Started before the interface is added, so that its arrival is seen. The callback writes to a
    // local vector, so the watch is cancelled before the test ends.
    uint64_t watch = platform::watchDeviceInterfaces(
        [&](const platform::DeviceInterfaceInfo& info, bool arrived) { notices.emplace_back(info.referenceString, arrived); });
    std::u16string link = unit.addInterface(KSCATEGORY_AUDIO, u"wave");
    unit.addInterface(KSCATEGORY_AUDIO, u"topology", false);
    unit.remove();
    platform::cancelDeviceInterfaceWatch(watch);
    // The topology interface was never enabled, so neither its registration nor the removal gives
    // a notice for it.
    EXPECT_EQ(notices, (std::vector<std::pair<std::u16string, bool>>{{u"wave", true}, {u"wave", false}}));
    auto registered = platform::deviceInterfaces(&KSCATEGORY_AUDIO, false);
    ASSERT_EQ(registered.size(), 2u);
    EXPECT_FALSE(registered[0].devicePresent);
    // The link is still known, so the status names the missing device and not an unknown name.
    EXPECT_EQ(unit.setInterfaceState(link, true), STATUS_NO_SUCH_DEVICE);
}

TEST_F(PnpInterfacesTest, DevicePropertiesAreValuesOfTheInstanceKey) {
    // friendlyName is left empty on purpose for the check on FriendlyName below.
    platform::DeviceProperties properties;
    properties.service = u"VKM90AUDIO";
    properties.description = u"USB Audio Device";
    properties.hardwareIds = {u"USB\\VID_5E3D&PID_0A41&MI_00", u"USB\\Class_01"};
    addUnit(u"TestUnit", kInstance, properties);
    platform::Registry& registry = machine().registry();
    std::u16string key = platform::deviceInstanceKeyPath(kInstance);
    EXPECT_EQ(key, std::u16string(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\") + kInstance);
    EXPECT_EQ(registry.queryString(key, u"Service"), u"VKM90AUDIO");
    EXPECT_EQ(registry.queryString(key, u"DeviceDesc"), u"USB Audio Device");
    EXPECT_FALSE(registry.queryValue(key, u"FriendlyName").has_value());  // empty: not written
    auto ids = registry.queryValue(key, u"HardwareID");
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(ids->type, REG_MULTI_SZ);
}

TEST_F(PnpInterfacesTest, GuidTextRoundTrips) {
    // Formatting gives upper case here, while parsing accepts mixed case.
    EXPECT_EQ(platform::guidToString(KSCATEGORY_AUDIO, true), u"{6994AD04-93EF-11D0-A3CC-00A0C9223196}");
    GUID parsed{};
    ASSERT_TRUE(platform::guidFromString(u"{6994ad04-93EF-11d0-A3CC-00a0c9223196}", &parsed));
    EXPECT_TRUE(parsed == KSCATEGORY_AUDIO);
    // No braces, a digit that is not hexadecimal, and a misplaced hyphen. The last two have the
    // right length of 38, so checking the length alone would not reject them.
    for (const char16_t* bad : {u"6994ad04-93ef-11d0-a3cc-00a0c9223196", u"{6994ad04-93ef-11d0-a3cc-00a0c922319g}",
                                u"{6994ad0493ef-11d0-a3cc-00a0c9223196-}"}) {
        EXPECT_FALSE(platform::guidFromString(bad, &parsed));
    }
}

}  // namespace
}  // namespace ua::test
