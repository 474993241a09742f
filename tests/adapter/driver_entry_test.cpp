// The driver's outer shell as the system drives it: the entry's hooks and the
// unload, device start and its failures, and the Plug and Play sequences on a
// unit with open private-interface handles, through the package install and
// the Plug and Play manager.
#include <gtest/gtest.h>

#include "kernel/adapter/driver_entry.h"
#include "kernel/adapter/wave_subdevice.h"
#include "kernel/usbaudio/driver_trace.h"
#include "platform/km/pool.h"
#include "platform/portcls/adapter_device.h"
#include "platform/trace/trace.h"
#include "shared/model_profiles.h"
#include "tests/adapter/private_interface_test_support.h"
#include "tests/adapter/wave_test_support.h"

namespace ua::test {
namespace {

class DriverEntryTest : public PrivateInterfaceTest {
protected:
    platform::PnpManager& pnp() { return machine().pnp(); }
    PDRIVER_OBJECT driver() { return pnp().loadedDriver(::model_profiles::kM90.kernelServiceName); }
    bool printed(const std::string& line) {
        for (const std::string& text : machine().debugOutput()) {
            if (text == line) return true;
        }
        return false;
    }
    // The package bound to each unit, nothing started yet.
    void install(std::initializer_list<const platform::usb::UnitDescription*> units) {
        pnp().registerImage(ua::package::kLinkedKernelImage, DriverEntry);
        ua::package::PackageOptions package;
        package.kernelImagePath = ua::package::kLinkedKernelImage;
        for (const auto* unit : units) package.hardwareIds.push_back(ua::package::UnitHardwareId(*unit));
        ASSERT_EQ(ua::package::InstallPackage(machine(), package), STATUS_SUCCESS);
    }
    CUSBAudioAdapter* adapterOf(PDEVICE_OBJECT pdo) {
        PDEVICE_OBJECT fdo = pnp().functionalDevice(pdo);
        return fdo != nullptr ? static_cast<CUSBAudioAdapter*>(DriverPartOf(fdo)->adapter) : nullptr;
    }
};

// ---- Entry and unload -------------------------------------------------------------------

TEST_F(DriverEntryTest, EntryInstallsItsSevenHooksAndUnloadChainsToTheFramework) {
    PDRIVER_OBJECT d = nullptr;
    ASSERT_EQ(machine().io().loadDriver(u"entrytest", DriverEntry, &d), STATUS_SUCCESS);
    EXPECT_TRUE(printed("UsbAudio!DriverEntry\n"));
    const std::pair<UCHAR, PDRIVER_DISPATCH> hooks[] = {
        {IRP_MJ_PNP, DispatchPnp},     {IRP_MJ_CREATE, DispatchCreate}, {IRP_MJ_CLEANUP, DispatchCleanup},
        {IRP_MJ_CLOSE, DispatchClose}, {IRP_MJ_READ, DispatchRead},     {IRP_MJ_WRITE, DispatchWrite},
        {IRP_MJ_DEVICE_CONTROL, DispatchDeviceControl},
    };
    for (const auto& [major, hook] : hooks) EXPECT_EQ(d->MajorFunction[major], hook) << int(major);
    EXPECT_EQ(d->MajorFunction[IRP_MJ_POWER], PcDispatchIrp);
    EXPECT_EQ(d->MajorFunction[IRP_MJ_SYSTEM_CONTROL], PcDispatchIrp);
    EXPECT_EQ(d->DriverExtension->AddDevice, AddDevice);
    EXPECT_EQ(d->DriverUnload, DriverUnload);
    EXPECT_TRUE(machine().trace().isInitialised(g_usbAudioTrace, d));
    machine().io().unloadDriver(d);
    EXPECT_TRUE(printed("UsbAudio!DriverUnload\n"));
}

// The system unloads a driver whose entry failed without calling its unload, so
// the entry must not leave its trace provider bound to the driver object.
TEST_F(DriverEntryTest, AFailedEntryInstallsNoHooksAndLeavesNoTracingBehind) {
    static PDRIVER_OBJECT seen = nullptr;
    static bool hooked = true, chained = false, tracing = true;
    const auto entry = [](PDRIVER_OBJECT d, PUNICODE_STRING) -> NTSTATUS {
        const NTSTATUS status = DriverEntry(d, nullptr);  // the framework refuses a missing registry path
        seen = d;
        hooked = d->MajorFunction[IRP_MJ_CREATE] == DispatchCreate;
        chained = d->DriverUnload == DriverUnload;
        tracing = platform::Machine::current().trace().isInitialised(g_usbAudioTrace, d);
        return status;
    };
    PDRIVER_OBJECT d = nullptr;
    EXPECT_EQ(machine().io().loadDriver(u"failedentry", entry, &d), STATUS_INVALID_PARAMETER);
    ASSERT_NE(seen, nullptr);
    EXPECT_FALSE(hooked);
    EXPECT_TRUE(chained);
    EXPECT_FALSE(tracing);
}

// ---- Device start -------------------------------------------------------------------------

TEST_F(DriverEntryTest, AFailedStartLeavesNoAdapterAndTheDeviceIsRemoved) {
    struct Case {
        const char* name;
        platform::usb::UnitDescription unit;
        ULONG failTag;  // pool tag made to fail, 0 for none
        NTSTATUS status;
    };
    platform::usb::UnitDescription broken;
    for (auto& unit : platform::usb::brokenUnits()) {
        if (unit.name == "broken-no-header") broken = unit;
    }
    ASSERT_FALSE(broken.device.empty());
    Case cases[] = {
        {"adapter allocation", platform::usb::builtInUnit(), UA_POOL_TAG("PcCr"), STATUS_INSUFFICIENT_RESOURCES},
        {"Init refuses the descriptors", broken, 0, STATUS_UNSUCCESSFUL},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        install({&c.unit});
        pnp().setStartOnArrival(false);
        const ULONG port = plug(c.unit);
        ASSERT_EQ(pnp().state(pdo(port)), platform::DeviceNodeState::Added);
        if (c.failTag != 0) machine().pool().failAllocationsWithTag(c.failTag);
        const NTSTATUS status = pnp().startDevice(pdo(port));
        if (c.failTag != 0) machine().pool().failAllocationsWithTag(c.failTag, false);
        if (c.failTag != 0) {
            EXPECT_EQ(status, c.status);
        } else {
            EXPECT_FALSE(NT_SUCCESS(status));
        }
        // A failed start is followed by the removal, which unloads the driver.
        EXPECT_EQ(pnp().state(pdo(port)), platform::DeviceNodeState::Removed);
        EXPECT_EQ(driver(), nullptr);
        hc().unplug(port);
    }
}

TEST_F(DriverEntryTest, TwoUnitsAddedBeforeEitherStartsEachStartOnTheirOwnUnit) {
    const platform::usb::UnitDescription first = platform::usb::builtInUnit();
    const platform::usb::UnitDescription second = platform::usb::uac1FullSpeedDuplex();
    install({&first, &second});
    pnp().setStartOnArrival(false);
    const ULONG a = plug(first), b = plug(second);
    ASSERT_EQ(pnp().startDevice(pdo(b)), STATUS_SUCCESS);
    ASSERT_EQ(pnp().startDevice(pdo(a)), STATUS_SUCCESS);
    EXPECT_EQ(pnp().loadCount(::model_profiles::kM90.kernelServiceName), 1u);
    for (ULONG port : {a, b}) {
        PDEVICE_OBJECT fdo = pnp().functionalDevice(pdo(port));
        ASSERT_NE(fdo, nullptr);
        EXPECT_EQ(DriverPartOf(fdo)->physicalDeviceObject, pdo(port));
    }
    ASSERT_NE(adapterOf(pdo(a)), nullptr);
    ASSERT_NE(adapterOf(pdo(b)), nullptr);
    EXPECT_NE(adapterOf(pdo(a))->audioFunction.isUac2, adapterOf(pdo(b))->audioFunction.isUac2);
    // The driver stays while either device is there.
    hc().unplug(a);
    EXPECT_NE(driver(), nullptr);
    hc().unplug(b);
    EXPECT_EQ(driver(), nullptr);
    EXPECT_TRUE(printed("UsbAudio!DriverUnload\n"));
}

TEST_F(DriverEntryTest, TheStartRegistersTheWaveSubdeviceUnderTheStoredRatesName) {
    const std::pair<std::optional<ULONG>, std::vector<std::u16string>> cases[] = {
        {std::nullopt, {u"wave_44100"}},
        {96000, {u"wave_96000"}},
        {0, {}},  // no current rate: the device starts without a wave subdevice
    };
    for (const auto& [rate, names] : cases) {
        SCOPED_TRACE(rate.value_or(44100));
        CUSBAudioAdapter* a = bringUpRouted(platform::usb::builtInUnit(), DO_DIRECT_IO, rate);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(platform::registeredSubdevices(fdo()), names);
        tearDownRouted();
    }
}

TEST_F(DriverEntryTest, SubdeviceInstallationFailsWithoutAMiniportAndKeepsNothing) {
    CUSBAudioAdapter* a = bringUpRouted(platform::usb::builtInUnit());
    ASSERT_NE(a, nullptr);
    // The start registered the wave subdevice; a failed installation adds nothing.
    const std::vector<std::u16string> before = platform::registeredSubdevices(fdo());
    ASSERT_EQ(before, std::vector<std::u16string>{u"wave_44100"});
    WCHAR name[] = u"wave_48000";
    static const PFNCREATEINSTANCE noObject = [](PUNKNOWN* unknown, REFCLSID, PUNKNOWN, POOL_TYPE) -> NTSTATUS {
        *unknown = nullptr;
        return STATUS_SUCCESS;
    };
    const std::pair<PFNCREATEINSTANCE, NTSTATUS> cases[] = {
        {nullptr, STATUS_NOT_SUPPORTED},  // the framework has no miniport of its own
        {noObject, STATUS_UNSUCCESSFUL},  // a create that reports success without an object
    };
    for (const auto& [create, expected] : cases) {
        PUNKNOWN port = reinterpret_cast<PUNKNOWN>(1), miniport = reinterpret_cast<PUNKNOWN>(1);
        EXPECT_EQ(InstallSubdevice(fdo(), nullptr, name, CLSID_PortWaveCyclic, create,
                                   static_cast<IUSBAudioAdapter*>(a), &port, &miniport),
                  expected);
        EXPECT_EQ(port, nullptr);
        EXPECT_EQ(miniport, nullptr);
        EXPECT_EQ(platform::registeredSubdevices(fdo()), before);
    }
}

// ---- Plug and Play -------------------------------------------------------------------------

// A removal before any start finds the extension's mutex set up by AddDevice.
TEST_F(DriverEntryTest, ARemovalBeforeAnyStartNeitherWaitsNorLeaks) {
    const platform::usb::UnitDescription unit = platform::usb::builtInUnit();
    install({&unit});
    pnp().setStartOnArrival(false);
    const ULONG port = plug(unit);
    ASSERT_NE(pnp().functionalDevice(pdo(port)), nullptr);
    EXPECT_EQ(DriverPartOf(pnp().functionalDevice(pdo(port)))->adapter, nullptr);
    EXPECT_EQ(pnp().removeDevice(pdo(port)), STATUS_SUCCESS);
    EXPECT_EQ(pnp().state(pdo(port)), platform::DeviceNodeState::Removed);
    EXPECT_EQ(driver(), nullptr);
}

// A query-remove holds new handles back only until it is cancelled: a vetoed
// removal leaves the unit usable for the private interface and the Windows path.
TEST_F(DriverEntryTest, ACancelledQueryRemoveLeavesTheUnitUsable) {
    CUSBAudioAdapter* a = bringUpRouted(platform::usb::builtInUnit());
    ASSERT_NE(a, nullptr);
    AsioHandle& before = openHandle();
    ASSERT_EQ(pnp().queryRemoveDevice(pdo(port_)), STATUS_SUCCESS);
    HANDLE refused = nullptr;
    EXPECT_EQ(machine().io().openFile(fdo(), u"\\asio", FILE_READ_DATA, &refused), STATUS_DELETE_PENDING);
    ASSERT_EQ(pnp().cancelRemoveDevice(pdo(port_)), STATUS_SUCCESS);
    AsioHandle& after = openHandle();
    ULONG rate = 0;
    EXPECT_EQ(control(before, IOCTL_ASIO_GET_SAMPLE_RATE, nullptr, 0, &rate, sizeof(rate)), STATUS_SUCCESS);
    EXPECT_EQ(rate, 44100u);
    EXPECT_EQ(control(after, IOCTL_ASIO_ACQUIRE), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&a->deviceRemovedEvent), 0);
    EXPECT_EQ(source_->open(false, kChannels, kRenderClientBits, 4 * 44100), STATUS_SUCCESS);
    source_->close(false);
}

// Unplugging with a running session: the surprise removal ends the session
// (queued reads cancelled, later requests refused), the removal waits for the
// handle to close, and the close frees the handle's context and reference
// although the adapter refuses it; the last removal unloads the driver.
TEST_F(DriverEntryTest, AnUnplugDuringASessionEndsItAndTheRemovalWaitsForTheClose) {
    CUSBAudioAdapter* a = bringUpRouted(platform::usb::builtInUnit());
    ASSERT_NE(a, nullptr);
    AsioHandle& h = openHandle();
    reach(h, AsioHandleState::Running);
    if (HasFatalFailure()) return;
    AsioRequest reads[2];
    for (AsioRequest& r : reads) send(h, r, true, 256 * 8 * 64);
    run(3);
    drive([this] {
        hc().unplug(port_);
        return STATUS_SUCCESS;
    });
    // The stream source outlives the streaming (Windows keeps the miniport while
    // the port lives); what the test brought up beside the driver goes now.
    wave_.reset();
    source_.reset();
    paced_ = nullptr;
    for (AsioRequest& r : reads) {
        ASSERT_TRUE(r.completed());
        EXPECT_EQ(r.status.Status, STATUS_CANCELLED);
    }
    EXPECT_EQ(pnp().state(pdo(port_)), platform::DeviceNodeState::SurpriseRemoved);
    EXPECT_EQ(a->asioTransport.writerThread, nullptr);
    EXPECT_EQ(a->captureStartCount + a->renderStartCount, 0u);
    EXPECT_EQ(control(h, IOCTL_ASIO_GET_SAMPLE_RATE), STATUS_DELETE_PENDING);
    HANDLE refused = nullptr;
    EXPECT_EQ(machine().io().openFile(fdo(), u"\\asio", FILE_READ_DATA, &refused), STATUS_DELETE_PENDING);
    EXPECT_NE(driver(), nullptr);
    closeHandle(h);
    handles_.clear();
    EXPECT_EQ(hc().pdo(port_), nullptr) << "the device was not removed";
    EXPECT_EQ(driver(), nullptr);
    fdo_ = nullptr;
}

// A Windows stream through the driver's own wave filter, running when the unit
// goes: the surprise removal stops it, and the removal waits for the pin and the
// filter file to close.
TEST_F(DriverEntryTest, AnUnplugDuringAWindowsStreamStopsItAndTheRemovalWaitsForItsFiles) {
    const platform::usb::UnitDescription unit = platform::usb::builtInUnit();
    install({&unit});
    port_ = plug(unit);
    fdo_ = pnp().functionalDevice(pdo(port_));
    ASSERT_NE(fdo_, nullptr);
    auto* a = static_cast<CUSBAudioAdapter*>(DriverPartOf(fdo_)->adapter);
    ASSERT_NE(a, nullptr);
    paced_ = a;
    HANDLE filterHandle = nullptr;
    ASSERT_EQ(machine().io().openFile(fdo_, u"\\wave_44100", FILE_ALL_ACCESS, &filterHandle), STATUS_SUCCESS);
    PFILE_OBJECT filter = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(filterHandle, 0, *IoFileObjectType, KernelMode,
                                        reinterpret_cast<PVOID*>(&filter), nullptr),
              STATUS_SUCCESS);
    // The render streaming pin: a sink the data flows into.
    ULONG pinId = ~0u;
    for (ULONG id = 0; id < a->filterDescriptor.PinCount && pinId == ~0u; ++id) {
        const PCPIN_DESCRIPTOR* pin = platform::filterPin(a->filterDescriptor, id);
        if (pin != nullptr && pin->KsPinDescriptor.Communication == KSPIN_COMMUNICATION_SINK &&
            pin->KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_IN)
            pinId = id;
    }
    ASSERT_NE(pinId, ~0u);
    platform::PortClassPin* pin = nullptr;
    const KSDATAFORMAT_WAVEFORMATEX format = WaveFormat(2, 16, 44100);
    ASSERT_EQ(platform::createPin(filter, pinId, &format.DataFormat, &pin), STATUS_SUCCESS);
    ASSERT_EQ(drive([=] { return platform::setPinState(pin, KSSTATE_RUN); }), STATUS_SUCCESS);
    run(30);
    EXPECT_GT(a->renderStartCount, 0u);

    drive([this] {
        hc().unplug(port_);
        return STATUS_SUCCESS;
    });
    EXPECT_EQ(a->renderStartCount + a->captureStartCount, 0u);
    EXPECT_EQ(pnp().state(pdo(port_)), platform::DeviceNodeState::SurpriseRemoved);
    EXPECT_NE(driver(), nullptr);
    drive([=] {
        platform::closePin(pin);
        return STATUS_SUCCESS;
    });
    paced_ = nullptr;
    ObDereferenceObject(filter);
    EXPECT_EQ(ZwClose(filterHandle), STATUS_SUCCESS);
    EXPECT_EQ(hc().pdo(port_), nullptr) << "the device was not removed";
    EXPECT_EQ(driver(), nullptr);
    fdo_ = nullptr;
}

TEST_F(DriverEntryTest, PowerRequestsReachTheAdapter) {
    CUSBAudioAdapter* a = bringUpRouted(platform::usb::builtInUnit());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(pnp().queryDevicePower(pdo(port_), PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(pnp().setDevicePower(pdo(port_), PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(a->powerState, static_cast<ULONG>(PowerDeviceD3));
    EXPECT_EQ(pnp().setDevicePower(pdo(port_), PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(a->powerState, static_cast<ULONG>(PowerDeviceD0));
    DEVICE_CAPABILITIES capabilities{};
    capabilities.Size = sizeof(capabilities);
    capabilities.Version = 1;
    EXPECT_EQ(pnp().queryCapabilities(pdo(port_), &capabilities), STATUS_SUCCESS);
    EXPECT_EQ(capabilities.SurpriseRemovalOK, 1u);
}

}  // namespace
}  // namespace ua::test
