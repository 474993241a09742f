// The framework's adapter-driver side: driver and device set-up, the start
// routine, subdevice registration with its device interfaces, the create
// dispatch by reference string, power requests and removal.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/km/irql.h"
#include "platform/km/pool.h"
#include "platform/portcls/adapter_device.h"
#include "platform/portcls/adapter_power.h"
#include "tests/portcls/portcls_fakes.h"

namespace {

using pctest::g_counts;

class AdapterDeviceTest : public pctest::AdapterDriverTest {};

TEST_F(AdapterDeviceTest, DriverInitialisationGivesEveryRequestToTheFramework) {
    PDRIVER_OBJECT driver = adapterDriver();
    // Each slot of the table is checked, so a request of a kind the framework has no use for still
    // arrives at PcDispatchIrp.
    for (PDRIVER_DISPATCH dispatch : driver->MajorFunction) EXPECT_EQ(dispatch, PcDispatchIrp);
    EXPECT_NE(nullptr, driver->DriverExtension->AddDevice);
    EXPECT_NE(nullptr, driver->DriverUnload);  // a driver may chain to it

    // The null AddDevice routine is what gets refused here. The driver object itself was
    // initialised successfully when the fixture loaded it.
    UNICODE_STRING path{};
    EXPECT_EQ(STATUS_INVALID_PARAMETER, PcInitializeAdapterDriver(driver, &path, nullptr));
}

TEST_F(AdapterDeviceTest, AddDeviceAttachesAboveTheBusDeviceWithTheReservedAreaFirst) {
    PDEVICE_OBJECT fdo = addAdapterDevice();
    ASSERT_NE(nullptr, fdo);
    EXPECT_EQ(adapterDriver(), fdo->DriverObject);
    // While this flag is set the I/O manager refuses to open the device, so AddDevice has to clear
    // it before it returns.
    EXPECT_EQ(0u, fdo->Flags & DO_DEVICE_INITIALIZING);
    // A request sent to the top device needs one stack location for each device it passes through,
    // so the upper device must ask for more than the one below it.
    EXPECT_GT(fdo->StackSize, pdos[0]->StackSize);

    // The driver's part follows the reserved area, zeroed; writing it leaves the framework intact.
    auto* driverPart = static_cast<UCHAR*>(fdo->DeviceExtension) + PORT_CLASS_DEVICE_EXTENSION_SIZE;
    // Starting from 1 makes the check mean something: the zero found afterwards can only have been
    // copied out of the extension.
    ULONG marker = 1;
    std::memcpy(&marker, driverPart, sizeof(marker));
    EXPECT_EQ(0u, marker);
    // The bytes are overwritten before the start, so starting and registering both run on the
    // framework's state as it stands after the driver's write. An overlap between the two parts
    // would show there.
    std::memset(driverPart, 0xA5, sizeof(ULONG));
    pctest::AdapterDriverTest::onStart = [this](PDEVICE_OBJECT device) { return install(device, u"wave_48000"); };
    EXPECT_EQ(STATUS_SUCCESS, start(fdo));
    EXPECT_EQ(std::vector<std::u16string>{u"wave_48000"}, platform::registeredSubdevices(fdo));

    PDEVICE_OBJECT pdo = pdos[0];
    // One byte less than the reserved area is refused, which fixes the smallest extension size a
    // driver may pass when it names one.
    EXPECT_EQ(STATUS_INVALID_PARAMETER,
              PcAddAdapterDevice(adapterDriver(), pdo, [](PDEVICE_OBJECT, PIRP, PRESOURCELIST) { return STATUS_SUCCESS; },
                                 1, PORT_CLASS_DEVICE_EXTENSION_SIZE - 1));
}

TEST_F(AdapterDeviceTest, StartGoesDownFirstThenRunsTheStartRoutineOnceAtPassiveLevel) {
    PDEVICE_OBJECT fdo = addAdapterDevice();
    pctest::AdapterDriverTest::onStart = [](PDEVICE_OBJECT) {
        // The order can be seen only from inside the start routine. Once start returns, the bus
        // has its entry in busPnp whichever side ran first.
        EXPECT_EQ(std::vector<UCHAR>{IRP_MN_START_DEVICE}, busPnp);  // the bus started before the driver
        return STATUS_SUCCESS;
    };
    EXPECT_EQ(STATUS_SUCCESS, start(fdo));
    EXPECT_EQ(1, g_counts.starts);
    EXPECT_EQ(PASSIVE_LEVEL, g_counts.startIrql);
}

TEST_F(AdapterDeviceTest, AFailedStartRoutineFailsTheStart) {
    PDEVICE_OBJECT fdo = addAdapterDevice();
    // The bus fake completes the start with success, so the error that comes back can only be the
    // start routine's own.
    pctest::AdapterDriverTest::onStart = [](PDEVICE_OBJECT) { return STATUS_INSUFFICIENT_RESOURCES; };
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, start(fdo));
}

TEST_F(AdapterDeviceTest, RegistrationEnablesTheAudioRenderAndCaptureInterfacesUnderTheReferenceString) {
    PDEVICE_OBJECT fdo = addAdapterDevice();
    ASSERT_EQ(STATUS_SUCCESS, start(fdo));
    ASSERT_EQ(STATUS_SUCCESS, install(fdo, u"wave_48000"));

    auto interfaces = pctest::presentInterfaces(u"wave_48000");
    ASSERT_EQ(3u, interfaces.size());
    // The loop compares by index, so the order counts: presentInterfaces keeps the order in which
    // the platform lists the interfaces.
    const GUID* expected[] = {&KSCATEGORY_AUDIO, &KSCATEGORY_RENDER, &KSCATEGORY_CAPTURE};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(*expected[i], interfaces[i].interfaceClass);
        EXPECT_TRUE(interfaces[i].devicePath.ends_with(u"\\wave_48000"));  // mixed case kept
        EXPECT_EQ(u"USB\\VID_5E3D&PID_0A41&MI_00\\7&1&0", interfaces[i].instancePath);
    }

    // The path opens the filter: the reference string comes to the framework's create.
    std::u16string remainder;
    // The device comes back referenced, which is why the test dereferences it after the opens. The
    // remainder keeps its leading backslash, the form in which openFile passes the name on.
    PDEVICE_OBJECT target = platform::resolveDeviceInterfacePath(interfaces[0].devicePath, &remainder);
    ASSERT_NE(nullptr, target);
    EXPECT_EQ(u"\\wave_48000", remainder);
    HANDLE filter = nullptr;
    EXPECT_EQ(STATUS_SUCCESS, io().openFile(target, remainder, FILE_ALL_ACCESS, &filter));
    HANDLE other = nullptr;
    // An unknown name and an empty one both fail in create, so no handle is made and `other` needs
    // no close.
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, io().openFile(target, u"\\wave_96000", FILE_ALL_ACCESS, &other));
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, io().openFile(target, u"", FILE_ALL_ACCESS, &other));
    ObDereferenceObject(target);
    EXPECT_EQ(STATUS_SUCCESS, ZwClose(filter));
}

TEST_F(AdapterDeviceTest, UnregistrationRemovesTheInterfacesAndFreesTheSingleSlot) {
    PDEVICE_OBJECT fdo = addAdapterDevice();
    ASSERT_EQ(STATUS_SUCCESS, start(fdo));
    pctest::CFakeMiniport* miniport = nullptr;
    // Asking install for the miniport gives the test a reference of its own. Without it the
    // miniport could be destroyed inside UnregisterFilter, while that method is still using its
    // members.
    ASSERT_EQ(STATUS_SUCCESS, install(fdo, u"wave_48000", nullptr, &miniport));
    // The device was added with room for one subdevice.
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, install(fdo, u"wave_96000"));
    EXPECT_TRUE(pctest::presentInterfaces(u"wave_96000").empty());
    EXPECT_EQ(1, g_counts.miniportsDestroyed);  // the refused port let its miniport go

    EXPECT_EQ(STATUS_SUCCESS, miniport->UnregisterFilter(fdo));
    EXPECT_TRUE(pctest::presentInterfaces(u"wave_48000").empty());
    EXPECT_TRUE(platform::registeredSubdevices(fdo).empty());
    // The port went with the miniport's reference; the test holds the miniport's last.
    EXPECT_EQ(1, g_counts.miniportsDestroyed);
    pctest::miniportUnknown(miniport)->Release();
    EXPECT_EQ(2, g_counts.miniportsDestroyed);

    // The slot is free again: the name refused above for lack of room now registers, with the same
    // three interfaces.
    EXPECT_EQ(STATUS_SUCCESS, install(fdo, u"wave_96000"));
    EXPECT_EQ(3u, pctest::presentInterfaces(u"wave_96000").size());
}

TEST_F(AdapterDeviceTest, RegistrationRefusals) {
    PDEVICE_OBJECT fdo = addAdapterDevice();
    ASSERT_EQ(STATUS_SUCCESS, start(fdo));
    PPORT port = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, PcNewPort(&port, CLSID_PortWaveCyclic));
    // A port that was never initialised has no filter to serve.
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, PcRegisterSubdevice(fdo, const_cast<PWSTR>(u"wave_48000"), port));
    // Not a framework device, not a port, no name.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, PcRegisterSubdevice(pdos[0], const_cast<PWSTR>(u"wave_48000"), port));
    pctest::CFakeMiniport* miniport = pctest::newMiniport();
    EXPECT_EQ(STATUS_INVALID_PARAMETER,
              PcRegisterSubdevice(fdo, const_cast<PWSTR>(u"wave_48000"), pctest::miniportUnknown(miniport)));
    // From here the port and the miniport hold each other, and the port has a filter to serve. The
    // refusals that follow are therefore about the name alone.
    ASSERT_EQ(STATUS_SUCCESS, port->Init(fdo, nullptr, pctest::miniportUnknown(miniport), nullptr, nullptr));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, PcRegisterSubdevice(fdo, const_cast<PWSTR>(u""), port));
    // A backslash separates the reference string from the rest of the device path, so it cannot be
    // part of the name.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, PcRegisterSubdevice(fdo, const_cast<PWSTR>(u"wave\\48000"), port));
    EXPECT_EQ(STATUS_SUCCESS, PcRegisterSubdevice(fdo, const_cast<PWSTR>(u"wave_48000"), port));
    // The same port under a second name collides even though the name is new. The device's single
    // slot is taken as well, yet the collision is what gets reported.
    EXPECT_EQ(STATUS_OBJECT_NAME_COLLISION, PcRegisterSubdevice(fdo, const_cast<PWSTR>(u"wave_44100"), port));
    // This also drops the miniport's reference to the port, so the test's own releases at the end
    // are enough to destroy both.
    EXPECT_EQ(STATUS_SUCCESS, miniport->UnregisterFilter(fdo));
    PUNREGISTERSUBDEVICE unregister = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, port->QueryInterface(IID_IUnregisterSubdevice, reinterpret_cast<void**>(&unregister)));
    // A second unregistration finds nothing to remove and says so, and it leaves the port usable
    // for the releases below.
    EXPECT_EQ(STATUS_NOT_FOUND, unregister->UnregisterSubdevice(fdo, port));
    unregister->Release();
    pctest::miniportUnknown(miniport)->Release();
    port->Release();
    EXPECT_EQ(1, g_counts.miniportsDestroyed);
}

TEST_F(AdapterDeviceTest, RemovalTakesTheSubdevicesAndReleasesPortMiniportAndAdapter) {
    PDEVICE_OBJECT fdo = addAdapterDevice();
    // No out pointers are passed to install, so the test holds no reference. Whatever still lives
    // after the removal would have been kept by the framework or by the cycle.
    pctest::AdapterDriverTest::onStart = [this](PDEVICE_OBJECT device) { return install(device, u"wave_48000"); };
    ASSERT_EQ(STATUS_SUCCESS, start(fdo));
    ASSERT_EQ(3u, pctest::presentInterfaces(u"wave_48000").size());
    // Taken after the start, so the count includes the device, the port and the miniport. It has
    // to fall once the removal frees them.
    size_t poolBefore = machine().pool().outstandingCount();

    EXPECT_EQ(STATUS_SUCCESS, remove(fdo));
    EXPECT_EQ(1, g_counts.miniportsDestroyed);  // the port-miniport cycle was broken
    EXPECT_TRUE(pctest::presentInterfaces(u"wave_48000").empty());
    EXPECT_EQ(nullptr, pdos[0]->AttachedDevice);
    EXPECT_EQ(nullptr, adapterDriver()->DeviceObject);
    EXPECT_LT(machine().pool().outstandingCount(), poolBefore);
    EXPECT_EQ(IRP_MN_REMOVE_DEVICE, busPnp.back());  // the bus saw the removal too
}

TEST_F(AdapterDeviceTest, RemovalRequestsBeforeRemoveReachTheBusAndChangeNothing) {
    PDEVICE_OBJECT fdo = addAdapterDevice();
    pctest::AdapterDriverTest::onStart = [this](PDEVICE_OBJECT device) { return install(device, u"wave_48000"); };
    ASSERT_EQ(STATUS_SUCCESS, start(fdo));
    // Even a surprise removal leaves the subdevice registered. It goes with IRP_MN_REMOVE_DEVICE,
    // which TearDown sends.
    for (UCHAR minor : {IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE, IRP_MN_SURPRISE_REMOVAL})
        EXPECT_EQ(STATUS_SUCCESS, send(fdo, IRP_MJ_PNP, minor));
    EXPECT_EQ((std::vector<UCHAR>{IRP_MN_START_DEVICE, IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE,
                                  IRP_MN_SURPRISE_REMOVAL}),
              busPnp);
    EXPECT_EQ(std::vector<std::u16string>{u"wave_48000"}, platform::registeredSubdevices(fdo));
}

TEST_F(AdapterDeviceTest, RemoveBeforeStartDeletesTheDevice) {
    PDEVICE_OBJECT fdo = addAdapterDevice();
    // With no start there is no subdevice to unregister, but the device must still be detached and
    // deleted, or the driver's device list would not be empty.
    EXPECT_EQ(STATUS_SUCCESS, remove(fdo));
    EXPECT_EQ(0, g_counts.starts);
    EXPECT_EQ(nullptr, adapterDriver()->DeviceObject);
}

// The adapter's power interface, registered by the start routine.
class CPowerAdapter : public IAdapterPowerManagement, public CUnknown {
public:
    DECLARE_STD_UNKNOWN()
    DEFINE_STD_CONSTRUCTOR(CPowerAdapter)
    void PowerChangeState(POWER_STATE state) override { changes.push_back(state.DeviceState); }
    NTSTATUS QueryPowerChangeState(POWER_STATE state) override {
        // The state is recorded before the answer is given, so a query that gets refused still
        // shows in the list.
        queries.push_back(state.DeviceState);
        return queryStatus;
    }
    NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES caps) override {
        // The bus fake completes the request without touching the capabilities, so a 1 found there
        // shows that the adapter was asked.
        caps->DeviceD1 = 1;
        return STATUS_SUCCESS;
    }
    std::vector<DEVICE_POWER_STATE> changes, queries;
    NTSTATUS queryStatus = STATUS_SUCCESS;
};
// A match takes a reference for the caller, who must release it. Other identifiers, and a null
// Interface, are left to CUnknown.
NTSTATUS CPowerAdapter::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (Interface != nullptr && IsEqualGUIDAligned(InterfaceId, IID_IAdapterPowerManagement)) {
        *Interface = QICAST(PADAPTERPOWERMANAGEMENT);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(InterfaceId, Interface);
}

TEST_F(AdapterDeviceTest, DevicePowerRequestsReachTheRegisteredAdapterUntilRemoval) {
    PDEVICE_OBJECT fdo = addAdapterDevice();
    auto* adapter = new (NonPagedPoolNx, platform::kPortClassObjectTag) CPowerAdapter(nullptr);
    // A new object starts with no references. This one is the test's own and keeps the adapter
    // readable after the framework lets go of it.
    adapter->AddRef();
    pctest::AdapterDriverTest::onStart = [adapter](PDEVICE_OBJECT device) {
        return PcRegisterAdapterPowerManagement(static_cast<PADAPTERPOWERMANAGEMENT>(adapter), device);
    };
    ASSERT_EQ(STATUS_SUCCESS, start(fdo));
    auto devicePower = [](UCHAR minor, DEVICE_POWER_STATE state) {
        // The values are captured by copy because the returned function runs later, inside send,
        // when the arguments of devicePower are gone.
        return [=](PIO_STACK_LOCATION stack) {
            stack->MinorFunction = minor;
            stack->Parameters.Power.Type = DevicePowerState;
            stack->Parameters.Power.State.DeviceState = state;
        };
    };
    EXPECT_EQ(STATUS_SUCCESS, send(fdo, IRP_MJ_POWER, IRP_MN_QUERY_POWER, devicePower(IRP_MN_QUERY_POWER, PowerDeviceD3)));
    EXPECT_EQ(STATUS_SUCCESS, send(fdo, IRP_MJ_POWER, IRP_MN_SET_POWER, devicePower(IRP_MN_SET_POWER, PowerDeviceD3)));
    adapter->queryStatus = STATUS_DEVICE_BUSY;
    // The adapter's refusal becomes the status of the request. The D2 query is recorded but no
    // change follows it, so changes holds D3 alone.
    EXPECT_EQ(STATUS_DEVICE_BUSY, send(fdo, IRP_MJ_POWER, IRP_MN_QUERY_POWER, devicePower(IRP_MN_QUERY_POWER, PowerDeviceD2)));
    EXPECT_EQ((std::vector<DEVICE_POWER_STATE>{PowerDeviceD3, PowerDeviceD2}), adapter->queries);
    EXPECT_EQ(std::vector<DEVICE_POWER_STATE>{PowerDeviceD3}, adapter->changes);

    DEVICE_CAPABILITIES caps{};
    EXPECT_EQ(STATUS_SUCCESS, send(fdo, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES, [&](PIO_STACK_LOCATION stack) {
        stack->Parameters.DeviceCapabilities.Capabilities = &caps;
    }));
    EXPECT_EQ(1u, caps.DeviceD1);

    EXPECT_EQ(2, adapter->GetReferenceCount());  // ours and the framework's
    // Removal gives back the reference taken at registration, so the count goes from 2 to 1. The
    // test's release below is the last one.
    EXPECT_EQ(STATUS_SUCCESS, remove(fdo));
    EXPECT_EQ(1, adapter->GetReferenceCount());
    adapter->Release();
}

}  // namespace
