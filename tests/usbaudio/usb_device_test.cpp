// The USB device layer against virtual units: descriptors and bus interface at
// Init, configuration and alternates, control requests, pipe reset and port
// cycle, asynchronous transfers with their pools and completion, and the
// arithmetic of packet counts, durations and IN compaction.
#include <algorithm>
#include <functional>
#include <vector>

#include "platform/usb/signal_generator.h"
#include "tests/usbaudio/usbaudio_test_support.h"

namespace ua::test {
namespace {

// The top bits mark this value as an error, so NT_SUCCESS is false for it. A test that finds it in
// a callback knows the status came through OnTransferComplete.
constexpr NTSTATUS kMarker = static_cast<NTSTATUS>(0xC0DE0001u);

// A device layer with the completion hook a derived class gives it.
class TestDevice : public CUSBCL {
public:
    // Records the status as it arrived and swaps any failure for kMarker. Tests can thus compare
    // what the hook was given with what the completion callback was told.
    NTSTATUS OnTransferComplete(NTSTATUS status, PURB, USBTransferRecord*) override {
        seenStatuses.push_back(status);
        return NT_SUCCESS(status) ? status : kMarker;
    }
    // Counts the pooled IRPs by walking the circular list until it is back at its head. The lock
    // is held throughout because completions can change the list.
    size_t freeIrpCount() {
        KLOCK_QUEUE_HANDLE lock;
        KeAcquireInStackQueuedSpinLock(&irpLock, &lock);
        size_t n = 0;
        for (PLIST_ENTRY e = freeIrps.Flink; e != &freeIrps; e = e->Flink) ++n;
        KeReleaseInStackQueuedSpinLock(&lock);
        return n;
    }
    std::vector<NTSTATUS> seenStatuses;
};

// The irql field starts at PASSIVE_LEVEL, so a later DISPATCH_LEVEL can only have come from the
// callback.
struct Completion {
    int calls = 0;
    NTSTATUS status = 0;
    ULONG bytes = 0;
    ULONG startFrame = 0;
    ULONG durationMs = 0;
    KIRQL irql = PASSIVE_LEVEL;
};

VOID RecordCompletion(NTSTATUS status, ULONG bytes, ULONG startFrame, PVOID context, ULONG durationMs) {
    auto* c = static_cast<Completion*>(context);
    // Calls are counted rather than flagged, so a transfer completed twice is caught as well as
    // one that did not complete.
    ++c->calls;
    c->status = status;
    c->bytes = bytes;
    c->startFrame = startFrame;
    c->durationMs = durationMs;
    c->irql = KeGetCurrentIrql();
}

// The high byte of wValue is the descriptor type and the low byte its index, so 0x0200 is
// configuration 0. The length tells the 9-byte header read from the read of the whole
// configuration, which otherwise look the same.
RequestMatch descriptorRequest(USHORT wValue, std::optional<USHORT> wLength = std::nullopt) {
    return requestOf(0x80, USB_REQUEST_GET_DESCRIPTOR, wValue, std::nullopt, wLength);
}

// A unit with one isochronous OUT data endpoint of `maxPacket` bytes and bInterval `interval`.
UnitDescription isoUnit(Speed speed, UCHAR interval, USHORT maxPacket = 100) {
    DescriptorBuilder u;
    uac2Device(u);
    u.interfaceAssociation(0, 2).audioControl(uac::Version::v2, 0);
    u.clockSource(10).inputTerminal(1, uac::kTerminalUsbStreaming, 10, 2).outputTerminal(3, uac::kTerminalSpeaker, 1, 10);
    // Alternate 0 carries no endpoint and alternate 1 carries the data endpoint, so FindPipe(0x01)
    // has something to find only once alternate 1 is selected.
    u.streamingInterface(1, 0);
    u.streamingInterface(1, 1).asGeneral2(1, 2).formatType1(2, 16);
    u.endpoint(EndpointLayout::isoData(0x01, platform::usb::kSyncAsynchronous, maxPacket, interval)).classEndpoint();
    return describeUnit(u, speed);
}

class UsbDeviceTest : public UsbAudioTest {
protected:
    // A device layer on a fresh port of `unit`, initialised with `irps` IRPs.
    TestDevice& initDevice(UnitDescription unit, ULONG irps = 16, NTSTATUS expected = STATUS_SUCCESS) {
        // port_ moves to the newest unit on each call, so isoRecords() and setups(port_) then look
        // at that unit alone. Tests that call this in a loop depend on it.
        port_ = plug(std::move(unit));
        TestDevice& d = make<TestDevice>();
        EXPECT_EQ(d.Init(pdo(port_), irps), expected);
        return d;
    }
    // Configures every interface and selects `alternate` of `interfaceNumber`.
    void configure(TestDevice& d, UCHAR interfaceNumber = 1, UCHAR alternate = 1) {
        ULONG count = 0;
        // The list belongs to the caller and is freed once the configuration request is done with
        // it. Configuration has to come first, as SelectAlternate fails on a device that has no
        // interface table yet.
        PUSBD_INTERFACE_LIST_ENTRY list = d.CreateInterfaceList(&count);
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(d.ConfigurationRequest(list, count), STATUS_SUCCESS);
        ExFreePool(list);
        ASSERT_EQ(d.SelectAlternate(interfaceNumber, alternate), STATUS_SUCCESS);
    }
    // The wire log mixes control and isochronous traffic. This keeps the isochronous records in
    // the order they were logged.
    std::vector<WireRecord> isoRecords() {
        std::vector<WireRecord> out;
        for (const WireRecord& r : unit(port_).wireLog()) {
            if (r.kind == WireRecord::Kind::Isochronous) out.push_back(r);
        }
        return out;
    }
    ULONG port_ = 0;
};

// ---- Init -------------------------------------------------------------------------------

TEST_F(UsbDeviceTest, InitReadsDescriptorsAndHoldsOneBusInterface) {
    TestDevice& d = initDevice(platform::usb::builtInUnit());
    const std::vector<WireRecord> log = setups(port_);
    // The total length is taken from the driver's own copy to build the expected requests, and is
    // checked against the unit's real descriptor further down.
    const USHORT total = d.configurationDescriptor->wTotalLength;
    // The device descriptor is read in one go of 18 bytes. The configuration takes two reads, 9
    // bytes for its header and then the length found there. The language descriptor is only 4
    // bytes long, so its two reads look alike.
    const std::vector<platform::usb::SetupPacket> expected = {
        {0x80, 6, 0x0100, 0, 18}, {0x80, 6, 0x0200, 0, 9}, {0x80, 6, 0x0200, 0, total},
        {0x80, 6, 0x0300, 0, 4},  {0x80, 6, 0x0300, 0, 4}};
    ASSERT_EQ(log.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(log[i].setup, expected[i]) << i;
    // EXPECT_EQ binds references to its operands, and a field of a packed descriptor need not be
    // aligned for one, hence the local copy.
    const USHORT vendor = d.deviceDescriptor.idVendor;
    EXPECT_EQ(vendor, platform::usb::kCatalogueVendorId);
    EXPECT_TRUE(d.highSpeed);
    EXPECT_EQ(total, unit(port_).description().configurations[0].size());
    EXPECT_EQ(d.languageIds->bLength, 4);
    EXPECT_EQ(d.busInterface.Size, 72);
    // The speed query's interface is given back at once, the kept one at destruction.
    EXPECT_EQ(hc().busInterfaceReferences(port_), 1);
    destroyFunctions();
    EXPECT_EQ(hc().busInterfaceReferences(port_), 0);
}

TEST_F(UsbDeviceTest, InitFillsTheIrpPool) {
    // A request for 0 IRPs yields a pool of 10. A failed allocation leaves the pool one short, 15
    // instead of 16, and Init still succeeds.
    struct Case {
        ULONG irps;
        unsigned failing;
        size_t pooled;
    } cases[] = {{0, 0, 10}, {16, 0, 16}, {16, 1, 15}};
    for (const Case& c : cases) {
        machine().io().failNextIrpAllocations(c.failing);
        TestDevice& d = initDevice(platform::usb::builtInUnit(), c.irps);
        EXPECT_EQ(d.freeIrpCount(), c.pooled) << c.irps;
    }
}

TEST_F(UsbDeviceTest, InitRefusesDescriptorsItCannotTrust) {
    const Bytes config = platform::usb::builtInUnit().configurations[0];
    const auto total = static_cast<USHORT>(config.size());
    Bytes otherTotal = config;
    // Byte 2 is the low byte of wTotalLength. Taking one off makes the full copy disagree with the
    // header read just before it.
    otherTotal[2] = static_cast<UCHAR>(total - 1);
    Bytes zeroLength = config;
    zeroLength[9] = 0;  // the descriptor after the configuration descriptor
    // A bare 9-byte header that claims a total of 5, less than its own size.
    Bytes tinyTotal(config.begin(), config.begin() + 9);
    tinyTotal[2] = 5;
    tinyTotal[3] = 0;
    // The expected status separates two kinds of failure: a stalled request gives
    // STATUS_UNSUCCESSFUL, while a reply that arrives but is short or inconsistent gives
    // STATUS_NOT_SUPPORTED.
    struct Case {
        const char* name;
        FaultRule fault;
        NTSTATUS expected;
    } cases[] = {
        {"device descriptor stalled", FaultRule::stall(descriptorRequest(0x0100)), STATUS_UNSUCCESSFUL},
        {"device descriptor of 17 bytes", FaultRule::replyWith(descriptorRequest(0x0100), Bytes(17, 0x12)),
         STATUS_NOT_SUPPORTED},
        {"configuration header of 8 bytes", FaultRule::replyWith(descriptorRequest(0x0200, 9), Bytes(8, 2)),
         STATUS_NOT_SUPPORTED},
        {"wTotalLength below 9", FaultRule::replyWith(descriptorRequest(0x0200, 9), tinyTotal), STATUS_NOT_SUPPORTED},
        {"configuration shorter than wTotalLength",
         FaultRule::replyWith(descriptorRequest(0x0200, total), Bytes(config.begin(), config.end() - 1)),
         STATUS_NOT_SUPPORTED},
        {"copy with another wTotalLength", FaultRule::replyWith(descriptorRequest(0x0200, total), otherTotal),
         STATUS_NOT_SUPPORTED},
        {"descriptor of bLength 0 in the copy", FaultRule::replyWith(descriptorRequest(0x0200, total), zeroLength),
         STATUS_NOT_SUPPORTED},
        {"language descriptor stalled", FaultRule::stall(descriptorRequest(0x0300)), STATUS_UNSUCCESSFUL},
        {"language header of 2 bytes", FaultRule::replyWith(descriptorRequest(0x0300, 4), Bytes{4, 3}),
         STATUS_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        // Traces are cleared for each case so that the error counted below was logged by this Init
        // and not by an earlier one.
        traces().clear();
        UnitDescription u = platform::usb::builtInUnit();
        const ULONG port = plug(std::move(u));
        unit(port).addFault(c.fault);
        TestDevice& d = make<TestDevice>();
        EXPECT_EQ(d.Init(pdo(port), 4), c.expected) << c.name;
        EXPECT_GT(traces().count(TRACE_LEVEL_ERROR), 0u) << c.name;
    }
}

TEST_F(UsbDeviceTest, InitWithoutAnIrpForTheBusQueryFails) {
    // A single failure would be spent on the pool, and Init would go on with an empty one. The
    // second failure is what reaches the bus query.
    machine().io().failNextIrpAllocations(2);  // the one pooled IRP and the query's
    initDevice(platform::usb::builtInUnit(), 1, STATUS_INSUFFICIENT_RESOURCES);
}

// A bus driver that fails every request with one status, or leaves the IRP's
// preset status as a driver does with a request it does not know.
struct FakeBus {
    // A dispatch routine is a plain function pointer with no context of its own, so each case
    // passes its choice through these statics.
    static inline NTSTATUS answer = STATUS_SUCCESS;
    static inline bool ignore = false;
    static NTSTATUS dispatch(PDEVICE_OBJECT, PIRP irp) {
        // The status is kept in a local because the IRP must not be touched once IoCompleteRequest
        // has been called, and the same value has to be returned.
        const NTSTATUS status = ignore ? irp->IoStatus.Status : answer;
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    static VOID unload(PDRIVER_OBJECT) {}
    static NTSTATUS entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
        // Every major function gets the same routine, so whichever kind of request Init sends to
        // this bus ends up in dispatch.
        for (auto& function : driver->MajorFunction) function = dispatch;
        driver->DriverUnload = unload;
        return STATUS_SUCCESS;
    }
};

TEST_F(UsbDeviceTest, ABusInterfaceQueryThatFailsOrIsIgnoredFailsInit) {
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(machine().io().loadDriver(u"fakebus", FakeBus::entry, &driver), STATUS_SUCCESS);
    PDEVICE_OBJECT bus = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &bus), STATUS_SUCCESS);
    // The I/O manager clears this flag only for devices created inside the driver's entry routine.
    // This one is created after loading, and nothing can attach above it while the flag is set.
    bus->Flags &= ~DO_DEVICE_INITIALIZING;
    // In the first case the answer is not used: the status already in the IRP comes back, and Init
    // reports it as STATUS_NOT_SUPPORTED. In the second case the bus driver's own error is passed
    // on unchanged.
    struct Case {
        bool ignore;
        NTSTATUS answer;
        NTSTATUS expected;
    } cases[] = {{true, STATUS_SUCCESS, STATUS_NOT_SUPPORTED}, {false, STATUS_DEVICE_NOT_READY, STATUS_DEVICE_NOT_READY}};
    for (const Case& c : cases) {
        FakeBus::ignore = c.ignore;
        FakeBus::answer = c.answer;
        TestDevice& d = make<TestDevice>();
        EXPECT_EQ(d.Init(bus, 2), c.expected);
        EXPECT_TRUE(traces().contains(TRACE_LEVEL_ERROR, "bus interface query failed"));
        // The device layer goes before the next case, and before the bus device it was initialised
        // on is deleted below.
        destroyFunctions();
    }
    IoDeleteDevice(bus);
}

TEST_F(UsbDeviceTest, InitReportsEachPoolFailureAndLeaksNothing) {
    const ULONG tag = USBAUDIO_POOL_TAG;
    unsigned failures = 0;
    // One device per attempt; Init allocates the URB, the configuration copy and
    // the language descriptor.
    for (uint64_t n = 1; n < 10; ++n) {
        // Each pass fails one allocation later than the last. Passes 1, 2 and 3 hit the three
        // allocations and the fourth succeeds and ends the loop, which gives the count of 3
        // checked below. A new allocation in Init would change that count.
        const ULONG port = plug(platform::usb::builtInUnit());
        pool().failNthAllocation(n, tag);
        TestDevice& d = make<TestDevice>();
        const NTSTATUS status = d.Init(pdo(port), 2);
        pool().clearFaults();
        destroyFunctions();
        // Checked before the break, so the successful pass also has to give everything back when
        // it is destroyed.
        EXPECT_EQ(pool().outstandingCount(tag), 0u) << n;
        if (NT_SUCCESS(status)) break;
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << n;
        ++failures;
    }
    EXPECT_EQ(failures, 3u);
}

// ---- Configuration and alternates -----------------------------------------------------------

TEST_F(UsbDeviceTest, ConfigurationFillsTheTableAndAlternatesReplaceEntries) {
    TestDevice& d = initDevice(platform::usb::builtInUnit());
    // Without a table the answer is STATUS_UNSUCCESSFUL. After configuration, an unknown interface
    // or alternate is STATUS_INVALID_PARAMETER instead.
    EXPECT_EQ(d.SelectAlternate(1, 1), STATUS_UNSUCCESSFUL);  // not configured yet
    ULONG count = 0;
    PUSBD_INTERFACE_LIST_ENTRY list = d.CreateInterfaceList(&count);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(count, 3u);
    // The list has one entry more than the count, with a null descriptor that marks its end for
    // the USB stack.
    EXPECT_EQ(list[3].InterfaceDescriptor, nullptr);
    ASSERT_EQ(d.ConfigurationRequest(list, count), STATUS_SUCCESS);
    ExFreePool(list);
    ASSERT_EQ(d.interfaceCount, 3);
    // Here the position in the table equals the interface number, which is why other tests can use
    // interfaceTable[1] for interface 1.
    for (LONG i = 0; i < 3; ++i) EXPECT_EQ(d.interfaceTable[i]->InterfaceNumber, i);
    EXPECT_NE(d.FindPipe(0x83), nullptr);  // the audio-control interrupt endpoint
    EXPECT_EQ(d.FindPipe(0x01), nullptr);  // alternate 0 has no endpoints

    ASSERT_EQ(d.SelectAlternate(1, 1), STATUS_SUCCESS);
    PUSBD_PIPE_INFORMATION data = d.FindPipe(0x01);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->PipeType, UsbdPipeTypeIsochronous);
    EXPECT_NE(d.FindPipe(0x81), nullptr);
    EXPECT_EQ(d.interfaceTable[1]->AlternateSetting, 1);
    EXPECT_EQ(d.SelectAlternate(7, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(d.SelectAlternate(1, 9), STATUS_INVALID_PARAMETER);
    // One SET_INTERFACE in the whole log shows that the early attempt and the two with bad numbers
    // were refused without sending anything. In the setup packet wValue is the alternate and
    // wIndex the interface, both 1 here.
    const std::vector<WireRecord> setInterface = setups(port_, requestOf(std::nullopt, USB_REQUEST_SET_INTERFACE));
    ASSERT_EQ(setInterface.size(), 1u);
    EXPECT_EQ(setInterface[0].setup, (platform::usb::SetupPacket{0x01, USB_REQUEST_SET_INTERFACE, 1, 1, 0}));
}

TEST_F(UsbDeviceTest, AFailedConfigurationLeavesNoTableBehind) {
    TestDevice& d = initDevice(platform::usb::builtInUnit());
    ULONG count = 0;
    PUSBD_INTERFACE_LIST_ENTRY list = d.CreateInterfaceList(&count);
    ASSERT_NE(list, nullptr);
    // The stall applies to one request only, so the second attempt gets past SET_CONFIGURATION and
    // can fail on memory instead.
    unit(port_).addFault(FaultRule::stall(requestOf(std::nullopt, USB_REQUEST_SET_CONFIGURATION)).only(1));
    EXPECT_FALSE(NT_SUCCESS(d.ConfigurationRequest(list, count)));
    EXPECT_EQ(d.interfaceTable, nullptr);
    EXPECT_EQ(d.interfaceCount, 0);
    EXPECT_EQ(d.FindPipe(0x83), nullptr);

    // An interface copy that finds no memory: the table is cleared as well.
    pool().failNthAllocation(2, USBAUDIO_POOL_TAG);
    // The same list is used again, since a failed request leaves it with the caller, who frees it
    // at the end.
    EXPECT_EQ(d.ConfigurationRequest(list, count), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(d.interfaceCount, 0);
    EXPECT_EQ(d.FindPipe(0x83), nullptr);
    ExFreePool(list);
}

TEST_F(UsbDeviceTest, ASelectionWhoseRecordFindsNoMemoryPutsTheUnitBackOnAlternateZero) {
    TestDevice& d = initDevice(platform::usb::builtInUnit());
    configure(d, 1, 1);
    // Kept only to compare addresses later. It is not read after the next selection, which may
    // replace the entry.
    PUSBD_INTERFACE_INFORMATION before = d.interfaceTable[1];
    // The copy of interface 1's new entry finds no memory: the old entry stays
    // and the unit goes back to the zero-bandwidth alternate.
    pool().failNthAllocation(2, USBAUDIO_POOL_TAG);
    // The unit has already been told to switch when the copy fails, so keeping the old entry alone
    // would leave table and unit on different alternates. Going back to alternate 0 makes them
    // agree again: the entry shows 0 and endpoint 0x01 is gone.
    EXPECT_EQ(d.SelectAlternate(1, 2), STATUS_INSUFFICIENT_RESOURCES);
    ASSERT_NE(d.interfaceTable[1], nullptr);
    EXPECT_NE(d.interfaceTable[1], before);  // the alternate-0 record of the way back
    EXPECT_EQ(d.interfaceTable[1]->AlternateSetting, 0);
    EXPECT_EQ(d.FindPipe(0x01), nullptr);
    EXPECT_NE(d.FindPipe(0x83), nullptr);
    // Later selections are not held up.
    EXPECT_EQ(d.SelectAlternate(2, 1), STATUS_SUCCESS);
    EXPECT_EQ(d.SelectAlternate(1, 1), STATUS_SUCCESS);
    EXPECT_NE(d.FindPipe(0x01), nullptr);
}

// ---- Control requests, pipe reset, port cycle ------------------------------------------

TEST_F(UsbDeviceTest, ControlRequestsGoOutAsTheirSetupPackets) {
    TestDevice& d = initDevice(platform::usb::builtInUnit());
    unit(port_).clearWireLog();
    UCHAR buffer[8] = {};
    // These are class and vendor requests in both directions with recipients from device to other.
    // For example, 0xA2 is an IN class request to an endpoint and 0x41 an OUT vendor request to an
    // interface.
    for (UCHAR type : {0x21, 0xA1, 0x41, 0xC0, 0x22, 0xA2, 0x23, 0x43, 0xA0}) {
        const bool in = (type & 0x80) != 0;
        // The result is left unchecked because the unit may well stall a request it does not know.
        // What counts is the setup packet it received.
        d.ControlRequest(type, 0x01, 0x0203, 0x0405, in ? 4 : 2, buffer);
        const std::vector<WireRecord> log = setups(port_);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back().setup, (platform::usb::SetupPacket{type, 0x01, 0x0203, 0x0405, USHORT(in ? 4 : 2)}))
            << int(type);
    }
    unit(port_).clearWireLog();
    // 0x80 and 0x00 are standard requests, 0x24 names recipient 4, 0xE1 has the reserved type, and
    // the last asks for 4 bytes without a buffer. All are turned down before anything reaches the
    // wire.
    struct Refused {
        UCHAR type;
        USHORT length;
        PVOID buffer;
    } refused[] = {{0x80, 2, buffer}, {0x00, 0, nullptr}, {0x24, 0, nullptr}, {0xE1, 2, buffer}, {0xA1, 4, nullptr}};
    for (const Refused& r : refused) {
        EXPECT_EQ(d.ControlRequest(r.type, 1, 0, 0, r.length, r.buffer), STATUS_INVALID_PARAMETER) << int(r.type);
    }
    EXPECT_TRUE(setups(port_).empty());
}

TEST_F(UsbDeviceTest, PipeResetAndPortCycle) {
    TestDevice& d = initDevice(platform::usb::builtInUnit());
    configure(d);
    PUSBD_PIPE_INFORMATION pipe = d.FindPipe(0x01);
    ASSERT_NE(pipe, nullptr);
    EXPECT_EQ(d.ResetPipe(nullptr), STATUS_INVALID_PARAMETER);
    // A copy is changed so that the pipe entry in the device's own table keeps its handle for the
    // real reset below.
    USBD_PIPE_INFORMATION noHandle = *pipe;
    noHandle.PipeHandle = nullptr;
    EXPECT_EQ(d.ResetPipe(&noHandle), STATUS_INVALID_PARAMETER);

    unit(port_).clearWireLog();
    KIRQL old;
    // A reset that waits for its answer cannot run at DISPATCH_LEVEL, so the call must fail
    // without sending. Only an EXPECT stands before the IRQL is lowered, as an ASSERT could return
    // with it still raised.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(d.ResetPipe(pipe), STATUS_UNSUCCESSFUL);
    KeLowerIrql(old);
    EXPECT_TRUE(setups(port_).empty());
    EXPECT_EQ(d.ResetPipe(pipe), STATUS_SUCCESS);
    EXPECT_TRUE(setups(port_).empty());  // an isochronous endpoint has no halt to clear on the unit

    EXPECT_EQ(d.CyclePort(), STATUS_SUCCESS);
    EXPECT_EQ(hc().cycleCount(port_), 1u);
}

// ---- Transfers --------------------------------------------------------------------------

TEST_F(UsbDeviceTest, TransferDurationFollowsSpeedIntervalAndRelease) {
    // High speed has 8 microframes per millisecond and an interval of 2^(n-1) of them: 32 packets
    // at interval 2 take 32 * 2 / 8 = 8 ms. A single packet rounds up to 1 ms. Full speed counts
    // one packet per millisecond whatever the interval, and a bulk pipe has no duration.
    struct Case {
        ULONG packets;
        bool high;
        UCHAR interval;
        USHORT bcdUSB;
        USBD_PIPE_TYPE type;
        ULONG expected;
    } cases[] = {
        {64, true, 1, 0x0200, UsbdPipeTypeIsochronous, 8}, {8, true, 1, 0x0200, UsbdPipeTypeIsochronous, 1},
        {1, true, 1, 0x0200, UsbdPipeTypeIsochronous, 1},  {32, true, 2, 0x0200, UsbdPipeTypeIsochronous, 8},
        {10, false, 1, 0x0110, UsbdPipeTypeIsochronous, 10}, {3, false, 2, 0x0110, UsbdPipeTypeIsochronous, 3},  // full speed polls every frame
        {10, false, 1, 0x0200, UsbdPipeTypeIsochronous, 10}, {8, true, 1, 0x0200, UsbdPipeTypeBulk, 0},
    };
    // The device is not initialised. The calculation is driven by the two fields set in the loop
    // and by a pipe built by hand.
    TestDevice& d = make<TestDevice>();
    for (const Case& c : cases) {
        d.highSpeed = c.high;
        d.deviceDescriptor.bcdUSB = c.bcdUSB;
        USBD_PIPE_INFORMATION pipe{};
        pipe.PipeType = c.type;
        pipe.Interval = c.interval;
        EXPECT_EQ(d.TransferDurationMs(c.packets, &pipe), c.expected) << c.packets << " interval " << int(c.interval);
    }
    EXPECT_EQ(d.TransferDurationMs(8, nullptr), 0u);
}

TEST_F(UsbDeviceTest, PacketCountsFollowTheFramesOfThePipe) {
    // 3 packets and a byte are 301 bytes, so 4 packets are needed. High speed at interval 1 fills
    // the frame up to 8, interval 2 has 4 to a frame, and full speed needs no filling. At full
    // speed 64 packets are accepted and 65 refused. At high speed 6401 bytes need 65 packets,
    // which is refused too.
    struct Case {
        Speed speed;
        UCHAR interval;
        ULONG length;  // in max packets, plus one byte when `extra`
        bool extra;
        ULONG packets;  // 0: refused before anything is sent
    } cases[] = {
        {Speed::High, 1, 3, true, 8},  {Speed::High, 2, 3, true, 4}, {Speed::Full, 1, 3, true, 4},
        {Speed::High, 1, 8, false, 8}, {Speed::Full, 1, 64, false, 64}, {Speed::Full, 1, 65, false, 0},
        {Speed::High, 1, 64, true, 0},
    };
    const USHORT maxPacket = 100;
    for (const Case& c : cases) {
        TestDevice& d = initDevice(isoUnit(c.speed, c.interval, maxPacket));
        configure(d);
        PUSBD_PIPE_INFORMATION pipe = d.FindPipe(0x01);
        ASSERT_NE(pipe, nullptr);
        const ULONG length = c.length * maxPacket + (c.extra ? 1 : 0);
        std::vector<UCHAR> buffer(length);
        Completion done;
        const NTSTATUS status = d.SubmitTransfer(pipe, buffer.data(), length, USBD_START_ISO_TRANSFER_ASAP,
                                                 RecordCompletion, &done, 0);
        const std::vector<WireRecord> sent = isoRecords();
        if (c.packets == 0) {
            EXPECT_EQ(status, STATUS_INVALID_PARAMETER) << length;
            EXPECT_TRUE(sent.empty());
            continue;
        }
        // The bus refuses a packet table that reaches past the buffer, so the
        // packets added to fill the last frame must lie inside it.
        ASSERT_EQ(status, STATUS_SUCCESS);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].packets, c.packets) << length;
        // The filling adds packets but no data: 301 bytes stay 301 bytes, spread over more table
        // entries.
        EXPECT_EQ(sent[0].length, length);
        // The longest case is 64 packets at full speed, which last 64 ms. Waiting 80 ms lets it
        // finish while buffer and done, both local to the loop, still exist.
        machine().clock().advanceMs(80);
        machine().settle();
        EXPECT_EQ(done.calls, 1);
        EXPECT_EQ(done.status, STATUS_SUCCESS) << length;
        destroyFunctions();
    }
}

TEST_F(UsbDeviceTest, AnOutTransferReportsItsBytesFrameAndDuration) {
    TestDevice& d = initDevice(platform::usb::builtInUnit());
    configure(d);
    PUSBD_PIPE_INFORMATION pipe = d.FindPipe(0x01);
    ASSERT_NE(pipe, nullptr);
    const ULONG length = 16 * 24;
    std::vector<UCHAR> buffer(length, 0x55);
    Completion done;
    ASSERT_EQ(d.SubmitTransfer(pipe, buffer.data(), length, USBD_START_ISO_TRANSFER_ASAP, RecordCompletion, &done, 0),
              STATUS_SUCCESS);
    const std::vector<WireRecord> sent = isoRecords();
    ASSERT_EQ(sent.size(), 1u);
    // The clock has not moved yet, so a callback seen here would have come from the submission
    // itself.
    EXPECT_EQ(done.calls, 0);
    machine().clock().advanceMs(5);
    machine().settle();
    ASSERT_EQ(done.calls, 1);
    EXPECT_EQ(done.status, STATUS_SUCCESS);
    EXPECT_EQ(done.bytes, length);
    EXPECT_EQ(done.startFrame, sent[0].startFrame);
    // The reported duration must follow from the packet count that went out on the wire, not from
    // the byte count asked for.
    EXPECT_EQ(done.durationMs, d.TransferDurationMs(sent[0].packets, pipe));
    EXPECT_EQ(done.irql, DISPATCH_LEVEL);
    // The IRP is back in the pool by the time the callback has run, so a steady stream of
    // transfers does not use the pool up.
    EXPECT_EQ(d.freeIrpCount(), 16u);
}

TEST_F(UsbDeviceTest, AnInTransferComesBackCompactedInPacketOrder) {
    TestDevice& d = initDevice(platform::usb::builtInUnit());
    configure(d, 2, 1);  // 2 channels of 16 bits in 184-byte packets
    PUSBD_PIPE_INFORMATION pipe = d.FindPipe(0x82);
    ASSERT_NE(pipe, nullptr);
    // Sixteen slots of 184 bytes, 2944 in all. The unit puts fewer bytes into its packets, which
    // leaves gaps for the compaction to close.
    std::vector<UCHAR> buffer(16 * 184);
    Completion done;
    ASSERT_EQ(d.SubmitTransfer(pipe, buffer.data(), static_cast<ULONG>(buffer.size()),
                               USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP, RecordCompletion, &done, 0),
              STATUS_SUCCESS);
    machine().clock().advanceMs(4);
    machine().settle();
    ASSERT_EQ(done.calls, 1);
    ASSERT_EQ(done.status, STATUS_SUCCESS);
    // Packets shorter than their slots, moved back to back: one unbroken count.
    EXPECT_GT(done.bytes, 0u);
    // A count equal to the buffer size would mean full packets, and then nothing would have had to
    // move.
    EXPECT_LT(done.bytes, buffer.size());
    EXPECT_EQ(done.bytes % 4, 0u);
    platform::usb::CounterScan scan;
    // The format is 2 channels of 2 bytes with 16 valid bits, 4 bytes a frame. A gap left between
    // packets, or packets in the wrong order, would show up as a break or a corrupt frame.
    scan.scan(buffer.data(), done.bytes, {2, 2, 16});
    EXPECT_EQ(scan.frames, done.bytes / 4);
    EXPECT_EQ(scan.breaks, 0u);
    EXPECT_EQ(scan.corrupt, 0u);
}

TEST_F(UsbDeviceTest, AFailedTransferReachesItsCallbackOnceWithNothingTransferred) {
    TestDevice& d = initDevice(platform::usb::builtInUnit());
    configure(d);
    PUSBD_PIPE_INFORMATION pipe = d.FindPipe(0x01);
    std::vector<UCHAR> buffer(8 * 24);
    machine().clock().advanceMs(10);
    Completion done;
    // A start frame out of the stack's range.
    ASSERT_EQ(d.SubmitTransfer(pipe, buffer.data(), 8 * 24, 0, RecordCompletion, &done,
                               hc().currentFrame() + USBD_ISO_START_FRAME_RANGE),
              STATUS_SUCCESS);
    machine().settle();
    ASSERT_EQ(done.calls, 1);
    // The callback sees the hook's replacement, while seenStatuses below holds the one original
    // failure. So the hook runs once, and before the callback.
    EXPECT_EQ(done.status, kMarker);
    EXPECT_EQ(done.bytes, 0u);
    EXPECT_EQ(done.startFrame, 0u);
    ASSERT_EQ(d.seenStatuses.size(), 1u);
    EXPECT_FALSE(NT_SUCCESS(d.seenStatuses[0]));
    EXPECT_TRUE(traces().contains(TRACE_LEVEL_ERROR, "bad start frame"));
    EXPECT_EQ(d.freeIrpCount(), 16u);
}

TEST_F(UsbDeviceTest, TheIrpPoolGrowsWhenTransfersOutnumberIt) {
    TestDevice& d = initDevice(platform::usb::builtInUnit(), 16);
    configure(d);
    PUSBD_PIPE_INFORMATION pipe = d.FindPipe(0x01);
    std::vector<UCHAR> buffer(8 * 24);
    // Sized up front, because the address of each element is handed out as a context and must not
    // move while transfers are in flight.
    std::vector<Completion> done(17);
    for (Completion& c : done) {
        // All 17 transfers share one buffer, which works because OUT transfers only read it.
        ASSERT_EQ(d.SubmitTransfer(pipe, buffer.data(), 8 * 24, USBD_START_ISO_TRANSFER_ASAP, RecordCompletion, &c, 0),
                  STATUS_SUCCESS);
    }
    EXPECT_EQ(d.freeIrpCount(), 0u);
    machine().clock().advanceMs(30);
    machine().settle();
    for (const Completion& c : done) EXPECT_EQ(c.calls, 1);
    // The 17th transfer found the pool empty and got a new IRP. That one joins the pool on
    // completion and is kept, so 16 becomes 17.
    EXPECT_EQ(d.freeIrpCount(), 17u);
}

TEST_F(UsbDeviceTest, ASubmissionWithoutRecordUrbOrIrpSendsNothing) {
    struct Case {
        const char* name;
        std::function<void()> arm;
    } cases[] = {
        {"no record", [&] { pool().failNthAllocation(1, USBAUDIO_POOL_TAG); }},
        {"no URB", [&] { pool().failNthAllocation(2, USBAUDIO_POOL_TAG); }},
        {"no IRP", [&] { machine().io().failNextIrpAllocations(1); }},
    };
    for (const Case& c : cases) {
        // This failure hits the one IRP that Init would have pooled. With an IRP in the pool, the
        // last case would simply use it and the submission would succeed.
        machine().io().failNextIrpAllocations(1);  // the pool starts empty
        TestDevice& d = initDevice(platform::usb::builtInUnit(), 1);
        configure(d);
        std::vector<UCHAR> buffer(8 * 24);
        Completion done;
        // Armed after configure(), whose own allocations would otherwise use up the failure. The
        // numbers 1 and 2 follow the order in which a submission allocates, first its record and
        // then the URB.
        c.arm();
        EXPECT_EQ(d.SubmitTransfer(d.FindPipe(0x01), buffer.data(), 8 * 24, USBD_START_ISO_TRANSFER_ASAP,
                                   RecordCompletion, &done, 0),
                  STATUS_INSUFFICIENT_RESOURCES)
            << c.name;
        pool().clearFaults();
        EXPECT_TRUE(isoRecords().empty()) << c.name;
        // The caller learns of the failure from the return value alone. A callback on top of it
        // would report the same transfer twice.
        EXPECT_EQ(done.calls, 0) << c.name;
        destroyFunctions();
    }
}

// ---- IN compaction --------------------------------------------------------------------------

TEST(IsoInCompaction, PacketsEndUpBackToBackInOrder) {
    struct Packet {
        ULONG offset;
        ULONG length;
    };
    struct Case {
        // The expected count is the sum of the lengths, 192 + 100 + 192 = 484 in the first case.
        // In the last, 384 + 300 = 684 lies past the 576-byte buffer, so that packet is dropped
        // whole and 100 + 192 = 292 remain.
        const char* name;
        std::vector<Packet> packets;
        ULONG bufferLength;
        ULONG expected;
    } cases[] = {
        {"a short middle packet", {{0, 192}, {192, 100}, {384, 192}}, 576, 484},
        {"all full", {{0, 192}, {192, 192}, {384, 192}}, 576, 576},
        {"first empty", {{0, 0}, {192, 192}, {384, 100}}, 576, 292},
        {"all empty", {{0, 0}, {192, 0}, {384, 0}}, 576, 0},
        {"a short first packet", {{0, 12}, {192, 192}, {384, 192}}, 576, 396},
        {"a length past the buffer ends the walk", {{0, 100}, {192, 192}, {384, 300}}, 576, 292},
    };
    for (const Case& c : cases) {
        const auto n = static_cast<ULONG>(c.packets.size());
        // An isochronous URB ends in a table with one entry per packet, so its size depends on n
        // and plain memory of that size stands in for it.
        std::vector<UCHAR> urbMemory(GET_ISO_URB_SIZE(n), 0);
        auto& iso = reinterpret_cast<PURB>(urbMemory.data())->UrbIsochronousTransfer;
        iso.NumberOfPackets = n;
        // As the stack leaves it at completion: the bytes moved, not the buffer's size.
        iso.TransferBufferLength = 0;
        for (const Packet& p : c.packets) iso.TransferBufferLength += p.length;
        PUSBD_ISO_PACKET_DESCRIPTOR table = &iso.IsoPacket[0];
        // Packet bytes reach at most 2 * 16 + 15 = 47, so a 0xEE found in the result can only be a
        // gap that was copied along or not closed.
        std::vector<UCHAR> buffer(c.bufferLength, 0xEE);
        std::vector<UCHAR> expected;
        for (ULONG i = 0; i < n; ++i) {
            table[i] = {c.packets[i].offset, c.packets[i].length, 0};
            // The second condition keeps the fill inside the buffer for the packet whose length
            // runs past the end: of its 300 bytes only 192 are written.
            for (ULONG b = 0; b < c.packets[i].length && c.packets[i].offset + b < c.bufferLength; ++b) {
                // The upper half of each byte names the packet and the lower half counts within
                // it, so both a wrong order and a shift inside a packet are visible.
                buffer[c.packets[i].offset + b] = static_cast<UCHAR>(i * 16 + b % 16);
            }
        }
        const ULONG bytes = CompactIsoInPackets(iso, buffer.data(), c.bufferLength);
        EXPECT_EQ(bytes, c.expected) << c.name;
        ULONG at = 0;
        // Reads the result as one run, with at going on from packet to packet while b starts
        // again. An empty packet takes no bytes, and the stop at bytes leaves a dropped last
        // packet out of the comparison.
        for (ULONG i = 0; i < n && at < bytes; ++i) {
            for (ULONG b = 0; b < c.packets[i].length && at < bytes; ++b, ++at) {
                ASSERT_EQ(buffer[at], static_cast<UCHAR>(i * 16 + b % 16)) << c.name << " byte " << at;
            }
        }
    }
}

}  // namespace
}  // namespace ua::test
