// SetupAPI over the machine's device interfaces: present interfaces only, the
// detail size query, device properties as stored, instance ids, and sets as
// resources of their process.
#include "platform/win32/setupapi.h"

#include <gtest/gtest.h>

#include "platform/km/registry.h"
#include "platform/win32/faults.h"
#include "platform/win32/process.h"
#include "platform/win32/windows.h"
#include "tests/win32/win32_fixture.h"

namespace ua::test {
namespace {

// Exercises the SetupAPI calls that a program uses to find audio devices: open a set for an
// interface class, enumerate it, fetch each path with its device, then read the device's id and
// properties. The fixture registers three units whose interfaces differ in class and enabled
// state, and the expected counts in the tests follow from that layout. Sets are process resources,
// so each has to be destroyed by its process or go with it; the last test leaves one open
// deliberately. The order of registration matters, since enumeration is expected to return it.
constexpr char16_t kUnitA[] = u"USB\\VID_5E3D&PID_0A41&MI_00\\6&1A2B3C&0&0000";
constexpr char16_t kUnitB[] = u"USB\\VID_5E3D&PID_0A42&MI_00\\6&2B3C4D&0&0000";
constexpr char16_t kHda[] = u"HDAUDIO\\FUNC_01&VEN_10EC\\4&1&0001";

// SetupAPI checks cbSize on input, so the structure cannot be passed with the field left at zero.
SP_DEVICE_INTERFACE_DATA interfaceData() {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    return data;
}

SP_DEVINFO_DATA deviceData() {
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof(data);
    return data;
}

class SetupApiTest : public Win32Test {
protected:
    // For KSCATEGORY_AUDIO this gives three enabled interfaces, one per unit, and a fourth that is
    // registered but disabled. Unit B's KSCATEGORY_RENDER interface must not show up in audio
    // sets. Unit B has no description and the third unit has no properties, which the property
    // test relies on.
    void SetUp() override {
        Win32Test::SetUp();
        platform::DeviceProperties a;
        a.service = u"VKM90AUDIO";
        a.description = u"VELK M-90";
        TestUnit& unitA = addUnit(u"UnitA", kUnitA, a);
        waveA_ = unitA.addInterface(KSCATEGORY_AUDIO, u"wave_48000");
        unitA.addInterface(KSCATEGORY_AUDIO, u"topology", false);  // registered, never enabled
        platform::DeviceProperties b;
        b.service = u"VKM90AUDIO";
        TestUnit& unitB = addUnit(u"UnitB", kUnitB, b);
        unitB.addInterface(KSCATEGORY_RENDER, u"wave");
        unitB.addInterface(KSCATEGORY_AUDIO, u"wave_44100");
        TestUnit& hda = addUnit(u"Hda", kHda);
        hda.addInterface(KSCATEGORY_AUDIO, u"eRenderSpeakers");
    }

    // The device paths of a set's interfaces of a class, in enumeration order.
    static std::vector<std::u16string> paths(HDEVINFO set, const GUID& interfaceClass) {
        std::vector<std::u16string> out;
        SP_DEVICE_INTERFACE_DATA data = interfaceData();
        // The loop ends at the first index that fails, so the last error is read directly
        // afterwards to tell the normal end from a bad handle or structure.
        for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &interfaceClass, i, &data); ++i) {
            // A 4-byte cbSize plus 262 UTF-16 units makes 528 bytes, room for a path of 261
            // characters and its null.
            BYTE buffer[528];
            auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer);
            // cbSize is the size of the fixed structure, not of the buffer; the buffer's size goes
            // in as an argument.
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
            EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, sizeof(buffer), nullptr, nullptr));
            out.emplace_back(detail->DevicePath);
        }
        EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
        return out;
    }

    // Symbolic link name of unit A's wave interface, kept so that tests can disable it and work
    // out its path length.
    std::u16string waveA_;
};

TEST_F(SetupApiTest, PresentSetListsTheEnabledInterfacesOfTheClass) {
    HDEVINFO set = SetupDiGetClassDevsW(&KSCATEGORY_AUDIO, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    EXPECT_EQ(paths(set, KSCATEGORY_AUDIO),
              (std::vector<std::u16string>{
                  u"\\\\?\\USB#VID_5E3D&PID_0A41&MI_00#6&1A2B3C&0&0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\wave_48000",
                  u"\\\\?\\USB#VID_5E3D&PID_0A42&MI_00#6&2B3C4D&0&0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\wave_44100",
                  u"\\\\?\\HDAUDIO#FUNC_01&VEN_10EC#4&1&0001#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\eRenderSpeakers"}));
    // The set was opened for audio, so asking it for another class yields an immediate end rather
    // than an error about the set.
    EXPECT_TRUE(paths(set, KSCATEGORY_CAPTURE).empty());
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // Without DIGCF_PRESENT the registered but disabled interface is listed too; an enumerator narrows the set.
    set = SetupDiGetClassDevsW(&KSCATEGORY_AUDIO, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
    EXPECT_EQ(paths(set, KSCATEGORY_AUDIO).size(), 4u);
    SetupDiDestroyDeviceInfoList(set);
    // The enumerator is given in lower case while the ids begin with "USB", so the match ignores
    // case; the HDAUDIO unit drops out and two remain.
    set = SetupDiGetClassDevsW(&KSCATEGORY_AUDIO, u"usb", nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    EXPECT_EQ(paths(set, KSCATEGORY_AUDIO).size(), 2u);
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(SetupApiTest, SetIsASnapshot) {
    HDEVINFO set = SetupDiGetClassDevsW(&KSCATEGORY_AUDIO, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    // The set is opened before the interface is disabled: the old set still lists three and can
    // still supply the path, while a new one lists two.
    units_[0]->setInterfaceState(waveA_, false);
    EXPECT_EQ(paths(set, KSCATEGORY_AUDIO).size(), 3u);
    SetupDiDestroyDeviceInfoList(set);
    set = SetupDiGetClassDevsW(&KSCATEGORY_AUDIO, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    EXPECT_EQ(paths(set, KSCATEGORY_AUDIO).size(), 2u);
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(SetupApiTest, DetailSizeQueryAndBufferChecks) {
    HDEVINFO set = SetupDiGetClassDevsW(&KSCATEGORY_AUDIO, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA data = interfaceData();
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_AUDIO, 0, &data));
    EXPECT_TRUE(data.InterfaceClassGuid == KSCATEGORY_AUDIO);
    EXPECT_EQ(data.Flags, SPINT_ACTIVE);
    // The size is the 4-byte cbSize, the path in UTF-16 and a 2-byte null. The link's first four
    // characters are replaced by the Win32 prefix of equal length; unit A's path has 97
    // characters, so 4 + 194 + 2 = 200 bytes.
    const DWORD expected = 4 + (std::u16string(u"\\\\?\\") + waveA_.substr(4)).size() * 2 + 2;
    DWORD required = 0;
    SP_DEVINFO_DATA device = deviceData();
    // A size query with no buffer reports failure by design, so callers have to accept
    // ERROR_INSUFFICIENT_BUFFER and go on with the returned size.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, &device));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(required, expected);
    EXPECT_NE(device.DevInst, 0u);  // the device comes back with the size query

    std::vector<BYTE> buffer(required);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
    // The rows separate two kinds of refusal. A buffer one character short is merely too small,
    // whereas a wrong cbSize, or a buffer of 4 bytes that cannot hold the fixed structure, is an
    // invalid buffer. The last row shows that the exact size is enough.
    struct Case {
        DWORD cbSize;
        DWORD size;
        BOOL result;
        DWORD error;
    } cases[] = {
        {sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W), expected - 2, FALSE, ERROR_INSUFFICIENT_BUFFER},
        {sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) + 2, expected, FALSE, ERROR_INVALID_USER_BUFFER},
        {sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W), 4, FALSE, ERROR_INVALID_USER_BUFFER},
        {sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W), expected, TRUE, 0},
    };
    for (const Case& c : cases) {
        detail->cbSize = c.cbSize;
        // Zeroing the error lets the successful row check that the call leaves it untouched.
        SetLastError(0);
        EXPECT_EQ(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, c.size, nullptr, nullptr), c.result);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // Done last, because it spoils the structure that the calls above depend on.
    data.cbSize = 12;
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_AUDIO, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(SetupApiTest, PropertiesAndInstanceIdOfTheInterfacesDevice) {
    // A description written without its null comes back as stored.
    machine().registry().setString(platform::deviceInstanceKeyPath(kUnitB), u"DeviceDesc", u"VELK", false);
    HDEVINFO set = SetupDiGetClassDevsW(&KSCATEGORY_AUDIO, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    // Rows follow the order in which the units were added, because the loop uses one index for
    // both the table and the enumeration.
    struct Expected {
        const char16_t* instance;
        const char16_t* service;
        std::vector<BYTE> description;  // raw bytes, or empty: no such property
    } expected[] = {
        {kUnitA, u"VKM90AUDIO", {'V', 0, 'E', 0, 'L', 0, 'K', 0, ' ', 0, 'M', 0, '-', 0, '9', 0, '0', 0, 0, 0}},
        {kUnitB, u"VKM90AUDIO", {'V', 0, 'E', 0, 'L', 0, 'K', 0}},
        {kHda, nullptr, {}},
    };
    for (DWORD i = 0; i < 3; ++i) {
        SP_DEVICE_INTERFACE_DATA data = interfaceData();
        ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_AUDIO, i, &data));
        SP_DEVINFO_DATA device = deviceData();
        BYTE buffer[528];
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer);
        detail->cbSize = sizeof(*detail);
        // The same call that returns the path fills in the owning device, which the property and
        // id queries below need.
        ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, sizeof(buffer), nullptr, &device));

        WCHAR id[261];
        DWORD needed = 0;
        // Three characters cannot hold any of the ids. The needed length counts characters and
        // includes the null: unit A's id has 43, so 44 is reported.
        EXPECT_FALSE(SetupDiGetDeviceInstanceIdW(set, &device, id, 3, &needed));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        EXPECT_EQ(needed, std::char_traits<char16_t>::length(expected[i].instance) + 1);
        ASSERT_TRUE(SetupDiGetDeviceInstanceIdW(set, &device, id, 261, nullptr));
        EXPECT_EQ(std::u16string(id), expected[i].instance);

        WCHAR service[64];
        DWORD type = 0;
        // Unlike the instance id call, this one takes its buffer size in bytes.
        BOOL found = SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_SERVICE, &type,
                                                       reinterpret_cast<BYTE*>(service), sizeof(service), nullptr);
        EXPECT_EQ(found != FALSE, expected[i].service != nullptr);
        if (found) {
            EXPECT_EQ(type, REG_SZ);
            EXPECT_EQ(std::u16string(service), expected[i].service);
        } else {
            EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
        }

        DWORD size = 0;
        // With no buffer the call fails in either case; the error tells a property that does not
        // exist (ERROR_INVALID_DATA) from one that only needs room.
        BOOL described = SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_DEVICEDESC, nullptr, nullptr, 0, &size);
        EXPECT_FALSE(described);
        if (expected[i].description.empty()) {
            EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
            continue;
        }
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        // Unit A's nine characters and null take 20 bytes; unit B's four characters without a null
        // take 8. A caller therefore cannot count on a terminator.
        ASSERT_EQ(size, expected[i].description.size());
        std::vector<BYTE> description(size);
        ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_DEVICEDESC, nullptr, description.data(), size,
                                                      nullptr));
        EXPECT_EQ(description, expected[i].description);
    }
    SP_DEVINFO_DATA device = deviceData();
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &device));
    // An unknown property code gets its own error, distinct from a known property that the device
    // lacks.
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &device, 0x7777, nullptr, nullptr, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_REG_PROPERTY);
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(SetupApiTest, FailuresAndOwnership) {
    // No class is given and DIGCF_ALLCLASSES is not set, so there is nothing to select by. Failure
    // is INVALID_HANDLE_VALUE, not null.
    EXPECT_EQ(SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    platform::failWin32Call(platform::Win32Call::SetupDiGetClassDevs, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(SetupDiGetClassDevsW(&KSCATEGORY_AUDIO, nullptr, nullptr, DIGCF_DEVICEINTERFACE), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);

    // A set belongs to its process: another process cannot use it, and the owner's end frees it.
    platform::UserProcess owner("panel.exe"), other("host.exe");
    HDEVINFO set = owner.run([] { return SetupDiGetClassDevsW(&KSCATEGORY_AUDIO, nullptr, nullptr, DIGCF_DEVICEINTERFACE); });
    // The count is taken inside the owner because it concerns the current process.
    EXPECT_EQ(owner.run([] { return platform::openDeviceInfoSets(); }), 1u);
    SP_DEVICE_INTERFACE_DATA data = interfaceData();
    EXPECT_FALSE(other.run([&] { return SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_AUDIO, 0, &data); }));
    // The last error belongs to the thread that made the call, so it is read in the other
    // process's context and not on the test's own thread.
    EXPECT_EQ(other.run([] { return GetLastError(); }), ERROR_INVALID_HANDLE);
    owner.end();
    platform::ProcessScope inOwner(owner.process());  // it has no thread any more
    EXPECT_EQ(platform::openDeviceInfoSets(), 0u);
}

using SetupApiDeathTest = SetupApiTest;

// The statement runs in a child process, so clearing the units and shutting the machine down there
// leaves the parent's fixture whole for its teardown. The set is opened outside any UserProcess
// and its handle dropped, and the shutdown must stop with a message naming the leak.
TEST_F(SetupApiDeathTest, ASetTheSystemProcessNeverDestroysStopsTheMachine) {
    EXPECT_DEATH(
        {
            SetupDiGetClassDevsW(&KSCATEGORY_AUDIO, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
            units_.clear();
            shutdownMachine();
        },
        "DEVICE_INFO_SET_LEAKED");
}

}  // namespace
}  // namespace ua::test
