// The bus's PDO as a function driver sees it: real IRPs for descriptors,
// configuration, class and vendor requests, the bus interface, transfers on the
// machine clock, aborts, cancels, faults, unplug and port cycling.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/km/clock.h"
#include "platform/km/io_manager.h"
#include "platform/km/zw.h"
#include "platform/usb/unit_catalogue.h"
#include "tests/usb/usb_test_support.h"

namespace {

using namespace platform::usb;
using namespace ua::test;
namespace uac = platform::uac;

// Lowest byte first, as USB sends it: 44100 is 0xAC44 and becomes 44 AC 00 00.
Bytes le32(ULONG v) { return {UCHAR(v), UCHAR(v >> 8), UCHAR(v >> 16), UCHAR(v >> 24)}; }

// A request on an IRP of our own that completes whenever it completes.
struct Async {
    PIRP irp = nullptr;
    KEVENT done;
    std::atomic<bool> completed{false};
    NTSTATUS status = 0;
    // Stays 0xFF until the completion routine records the level it really ran at.
    KIRQL irql = 0xFF;

    // Nothing here resets the IRP, the event or the flag afterwards, so one Async serves one
    // request.
    explicit Async(PDEVICE_OBJECT pdo) {
        irp = IoAllocateIrp(pdo->StackSize, FALSE);
        KeInitializeEvent(&done, NotificationEvent, FALSE);
    }
    // The request must have completed or been cancelled by now; a driver still holding the IRP
    // would be left with freed memory.
    ~Async() { IoFreeIrp(irp); }
    // The results are stored before completed is set, so a test that sees the flag can read status
    // and irql. The return value keeps the IRP with the Async, whose destructor frees it.
    static NTSTATUS onComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
        auto* self = static_cast<Async*>(context);
        self->irql = KeGetCurrentIrql();
        self->status = irp->IoStatus.Status;
        self->completed.store(true);
        KeSetEvent(&self->done, IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // Returns what the driver returned, which lets a test tell a queued request (STATUS_PENDING)
    // from one that ended inside the call. The final status arrives through onComplete.
    NTSTATUS send(PDEVICE_OBJECT pdo, PURB urb, ULONG code = IOCTL_INTERNAL_USB_SUBMIT_URB) {
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = code;
        next->Parameters.Others.Argument1 = urb;
        IoSetCompletionRoutine(irp, onComplete, this, TRUE, TRUE, TRUE);
        return IofCallDriver(pdo, irp);
    }
};

// An isochronous URB with its buffer, packets laid out back to back.
struct Iso {
    std::vector<UCHAR> memory;
    Bytes buffer;
    PURB urb() { return reinterpret_cast<PURB>(memory.data()); }

    // startFrame matters only when flags lack USBD_START_ISO_TRANSFER_ASAP; with that flag the bus
    // driver chooses the frame and overwrites the field.
    Iso(USBD_PIPE_HANDLE pipe, ULONG packets, ULONG packetBytes, ULONG flags, ULONG startFrame = 0)
        : memory(GET_ISO_URB_SIZE(packets) + 12, 0), buffer(packets * packetBytes, 0x5A) {
        _URB_ISOCH_TRANSFER& t = urb()->UrbIsochronousTransfer;
        // Gives the size needed for the packets, not the size of the slightly larger allocation.
        t.Hdr.Length = static_cast<USHORT>(GET_ISO_URB_SIZE(packets));
        t.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        t.PipeHandle = pipe;
        t.TransferFlags = flags;
        t.TransferBufferLength = static_cast<ULONG>(buffer.size());
        t.TransferBuffer = buffer.data();
        t.StartFrame = startFrame;
        t.NumberOfPackets = packets;
        // An isochronous URB has no length per OUT packet: a packet runs to the next one's offset,
        // and the last to TransferBufferLength. Even offsets therefore give packets of packetBytes
        // each.
        for (ULONG i = 0; i < packets; ++i) (&t.IsoPacket[0])[i].Offset = i * packetBytes;
    }
};

// Keeps the port, PDO, configuration and last selected interface of one unit for the helpers.
// Tests with further units plug them through hc() and leave these members alone.
class PdoTest : public UsbTest {
protected:
    void TearDown() override {
        configured_.reset();  // its URB is pool, freed before the leak check
        UsbTest::TearDown();
    }
    // Points pdo() and unit() at the newly plugged unit; a later call moves them on and does not
    // unplug the earlier one.
    ULONG plug(UnitDescription unit) {
        port_ = hc().plug(std::move(unit));
        pdo_ = hc().pdo(port_);
        return port_;
    }
    PDEVICE_OBJECT pdo() { return pdo_; }
    VirtualUnit& unit() { return hc().unit(port_); }

    // Configures the unit with alternate 0 everywhere and selects `alternate` of `number`.
    void configureAndSelect(UCHAR number, UCHAR alternate) {
        // Reads the configuration, selects it, then selects the one interface. A failed ASSERT
        // leaves this helper but not the calling test, which goes on with whatever was set up so
        // far.
        configuration_ = readConfiguration(pdo());
        ASSERT_FALSE(configuration_.empty());
        configured_ = std::make_unique<Configured>();
        configure(pdo(), configuration_, configured_.get());
        ASSERT_EQ(configured_->status, STATUS_SUCCESS);
        auto* c = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration_.data());
        // The three -1 arguments match any class, subclass and protocol, so number and alternate
        // alone decide.
        PUSB_INTERFACE_DESCRIPTOR d = USBD_ParseConfigurationDescriptorEx(c, c, number, alternate, -1, -1, -1);
        ASSERT_NE(d, nullptr);
        // The URB needs room for as many pipes as the alternate has endpoints; with less, the
        // selection is refused as too small.
        select_ = selectInterfaceUrb(configured_->handle, number, alternate, d->bNumEndpoints);
        ASSERT_EQ(submitUrb(pdo(), reinterpret_cast<PURB>(select_.data())), STATUS_SUCCESS);
    }
    // A view into select_, where the bus driver wrote the pipe handles. The next
    // configureAndSelect replaces the vector and makes older references invalid, so copy a handle
    // that is needed later.
    USBD_INTERFACE_INFORMATION& selected() { return reinterpret_cast<PURB>(select_.data())->UrbSelectInterface.Interface; }
    // Pipes is declared with one element and continues in the memory behind it. The caller keeps i
    // below NumberOfPipes.
    USBD_PIPE_INFORMATION& pipe(ULONG i) { return (&selected().Pipes[0])[i]; }

    ULONG port_ = 0;
    PDEVICE_OBJECT pdo_ = nullptr;
    Bytes configuration_;
    std::unique_ptr<Configured> configured_;
    std::vector<UCHAR> select_;
};

// ---- Plug and Play ----------------------------------------------------------------------

TEST_F(PdoTest, PlugCreatesABusEnumeratedPdoWithItsInstancePath) {
    std::vector<std::pair<PDEVICE_OBJECT, bool>> events;
    // The listener captures the local vector by reference, so it has to be removed before the test
    // returns.
    hc().setDeviceListener([&](PDEVICE_OBJECT d, bool arrived) { events.emplace_back(d, arrived); });
    plug(builtInUnit());
    ASSERT_NE(pdo(), nullptr);
    EXPECT_NE(pdo()->Flags & DO_BUS_ENUMERATED_DEVICE, 0u);
    // While DO_DEVICE_INITIALIZING is set, the I/O manager refuses to attach other devices, so a
    // PDO that is ready for a function driver has it clear.
    EXPECT_EQ(pdo()->Flags & DO_DEVICE_INITIALIZING, 0u);
    EXPECT_EQ(platform::deviceInstancePath(pdo()), u"USB\\VID_3A6E&PID_0090\\0001");
    EXPECT_EQ(machine().io().findDevice(u"\\Device\\USBPDO-1"), pdo());
    HANDLE key = nullptr;
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo(), PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
    ZwClose(key);
    // A unit without a serial number is known by its port.
    const ULONG second = hc().plug(uac2DuplexOneClock());
    UnitDescription anonymous = uac2RenderOnly();
    // String 3 supplies the serial number, the 0001 in the path above. With it gone, the path ends
    // in the port number, here 3 for the third unit plugged.
    anonymous.strings.erase(3);
    const ULONG third = hc().plug(anonymous);
    EXPECT_EQ(platform::deviceInstancePath(hc().pdo(third)), u"USB\\VID_3A6E&PID_0051\\3");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], std::make_pair(pdo(), true));
    hc().unplug(second);
    // Three arrivals came first, so the removal is the fourth event, at index 3, with arrived
    // false.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_FALSE(events[3].second);
    EXPECT_EQ(hc().pdo(second), nullptr);  // no driver attached: deleted at once
    hc().setDeviceListener(nullptr);
}

// Obtains the interface as a function driver would, calls through its pointers, and checks that
// every successful query holds a reference until it is given back.
TEST_F(PdoTest, BusInterfaceAnswersSpeedAndBusTime) {
    plug(builtInUnit());
    USB_BUS_INTERFACE_USBDI_V1 bus{};
    ASSERT_EQ(queryBusInterface(pdo(), &bus), STATUS_SUCCESS);
    // The sizes are those of a 64-bit build: version 0 takes 64 bytes, and version 1 adds one
    // 8-byte pointer, IsDeviceHighSpeed, to make 72.
    EXPECT_EQ(bus.Size, 72);
    EXPECT_EQ(bus.Version, 1);
    ASSERT_NE(bus.IsDeviceHighSpeed, nullptr);
    EXPECT_TRUE(bus.IsDeviceHighSpeed(bus.BusContext));
    // A successful query leaves one reference with the caller, who has to return it through
    // InterfaceDereference.
    EXPECT_EQ(hc().busInterfaceReferences(port_), 1);
    ULONG frame = 0;
    machine().clock().advanceMs(7);
    ASSERT_EQ(bus.QueryBusTime(bus.BusContext, &frame), STATUS_SUCCESS);
    // The clock counts units of 100 ns, so 10000 of them make one millisecond, which is one frame.
    EXPECT_EQ(frame, static_cast<ULONG>(machine().clock().now() / 10000));
    // A base just below the 32-bit limit makes the frame number wrap. At clock frame 27, for
    // instance, 0xFFFFFFF0 + 27 becomes 0x0000000B.
    hc().setFrameBase(0xFFFFFFF0u);
    machine().clock().advanceMs(20);
    bus.QueryBusTime(bus.BusContext, &frame);
    EXPECT_EQ(frame, static_cast<ULONG>(machine().clock().now() / 10000 + 0xFFFFFFF0ull));  // wrapped
    bus.InterfaceDereference(bus.BusContext);
    EXPECT_EQ(hc().busInterfaceReferences(port_), 0);

    USB_BUS_INTERFACE_USBDI_V1 v0{};
    // The variable is a zeroed version 1 structure, but only the version 0 size is offered.
    // IsDeviceHighSpeed staying null shows that nothing was written past that size.
    ASSERT_EQ(queryBusInterface(pdo(), &v0, 0, sizeof(USB_BUS_INTERFACE_USBDI_V0)), STATUS_SUCCESS);
    EXPECT_EQ(v0.Size, 64);
    EXPECT_EQ(v0.IsDeviceHighSpeed, nullptr);
    v0.InterfaceDereference(v0.BusContext);

    // A full-speed unit on the same controller: the answer must follow the unit behind the
    // context, not the bus.
    const ULONG full = hc().plug(uac1FullSpeedDuplex());
    USB_BUS_INTERFACE_USBDI_V1 slow{};
    ASSERT_EQ(queryBusInterface(hc().pdo(full), &slow), STATUS_SUCCESS);
    EXPECT_FALSE(slow.IsDeviceHighSpeed(slow.BusContext));
    slow.InterfaceDereference(slow.BusContext);
}

TEST_F(PdoTest, PnpRequestsItDoesNotServeKeepThePresetStatus) {
    plug(builtInUnit());
    USB_BUS_INTERFACE_USBDI_V1 bus{};
    const GUID other = {0x12345678, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
    // PnP requests start out with STATUS_NOT_SUPPORTED, and a driver leaves that value alone for
    // what it does not handle. An unknown interface GUID has to come back this way.
    EXPECT_EQ(queryBusInterface(pdo(), &bus, 1, sizeof(bus), other), STATUS_NOT_SUPPORTED);
    // Here the interface and version are known but 40 bytes cannot hold them, so this is an error
    // of the caller rather than an unsupported request.
    EXPECT_EQ(queryBusInterface(pdo(), &bus, 1, 40), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(queryBusInterface(pdo(), &bus, 3), STATUS_NOT_SUPPORTED);
    // None of the refused queries may leave a reference, since their callers have nothing to
    // release.
    EXPECT_EQ(hc().busInterfaceReferences(port_), 0);
    EXPECT_EQ(sendPnp(pdo(), IRP_MN_QUERY_ID, [](PIO_STACK_LOCATION) {}), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(sendPnp(pdo(), 0x30, [](PIO_STACK_LOCATION) {}), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(sendPnp(pdo(), IRP_MN_START_DEVICE, [](PIO_STACK_LOCATION) {}), STATUS_SUCCESS);

    DEVICE_CAPABILITIES caps{};
    // The sender fills in Size and Version before a capabilities request goes out; the driver
    // answers in the other fields.
    caps.Size = sizeof(caps);
    caps.Version = 1;
    ASSERT_EQ(sendPnp(pdo(), IRP_MN_QUERY_CAPABILITIES,
                      [&](PIO_STACK_LOCATION s) { s->Parameters.DeviceCapabilities.Capabilities = &caps; }),
              STATUS_SUCCESS);
    EXPECT_EQ(caps.Removable, 1u);
    EXPECT_EQ(caps.SurpriseRemovalOK, 1u);

    ULONG_PTR information = 0;
    // The answer comes back as a pointer in the IRP's information field, so it can be read only
    // after the status has been asserted.
    ASSERT_EQ(sendPnp(pdo(), IRP_MN_QUERY_DEVICE_RELATIONS,
                      [](PIO_STACK_LOCATION s) { s->Parameters.QueryDeviceRelations.Type = TargetDeviceRelation; },
                      &information),
              STATUS_SUCCESS);
    auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(information);
    ASSERT_EQ(relations->Count, 1u);
    EXPECT_EQ(relations->Objects[0], pdo());
    // The receiver owns both parts of the answer: a reference on each listed object and the pool
    // block holding the list. Both are released here, in that order because the list is still
    // read.
    ObDereferenceObject(relations->Objects[0]);
    ExFreePool(relations);
}

// ---- Descriptors and configuration ----------------------------------------------------

TEST_F(PdoTest, GetDescriptorReturnsTheRequestedLength) {
    plug(builtInUnit());
    const UnitDescription& d = unit().description();
    // Larger than any reply read into it here and filled with 0xEE, so a byte written past the
    // requested length stands out.
    Bytes buffer(600, 0xEE);
    ULONG got = 0;
    ASSERT_EQ(getDescriptor(pdo(), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buffer.data(), 18, &got), STATUS_SUCCESS);
    EXPECT_EQ(got, 18u);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 18), d.device);
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    // 9 bytes are just the configuration header. A driver reads it first to learn the total length
    // of the set.
    ASSERT_EQ(getDescriptor(pdo(), USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, buffer.data(), 9, &got), STATUS_SUCCESS);
    EXPECT_EQ(got, 9u);
    EXPECT_EQ(buffer[9], 0xEE);  // nothing past the length asked for
    EXPECT_EQ(readConfiguration(pdo()), d.configurations[0]);
    ASSERT_EQ(getDescriptor(pdo(), USB_STRING_DESCRIPTOR_TYPE, 0, 0, buffer.data(), 4, &got), STATUS_SUCCESS);
    EXPECT_EQ(got, 4u);
    // String 0 lists language codes after a two-byte header. Bytes 2 and 3 hold the first, 0x0409
    // for US English.
    EXPECT_EQ(buffer[2] | buffer[3] << 8, 0x0409);
    ASSERT_EQ(getDescriptor(pdo(), USB_STRING_DESCRIPTOR_TYPE, 2, 0x0409, buffer.data(), 255, &got), STATUS_SUCCESS);
    // A string descriptor has two header bytes and two per UTF-16 unit, with no terminator. The 23
    // characters here give 2 + 46 = 48, although 255 were asked for.
    EXPECT_EQ(got, 2u + 2 * std::u16string(u"Sample Device USB Audio").size());

    const std::vector<WireRecord> setups = unit().setups();
    ASSERT_GE(setups.size(), 3u);
    // wValue carries the descriptor type in the high byte and the index in the low byte, so 0x0100
    // is the device descriptor and 0x0200 the first configuration.
    EXPECT_EQ(setups[0].setup, (SetupPacket{0x80, 6, 0x0100, 0, 18}));
    EXPECT_EQ(setups[1].setup, (SetupPacket{0x80, 6, 0x0200, 0, 9}));
}

TEST_F(PdoTest, AStalledDescriptorFailsWithTheUsbdStatus) {
    plug(builtInUnit());
    RequestMatch string0;
    // Type 3 (string) with index 0, so only the language list stalls and other descriptors are
    // still answered.
    string0.wValue = 0x0300;
    unit().addFault(FaultRule::stall(string0));
    RequestMatch device;
    device.wValue = 0x0100;
    // One byte less than the 18 of a device descriptor, to see whether a short answer is passed on
    // as it is.
    unit().addFault(FaultRule::replyWith(device, Bytes(17, 0x12)));
    Bytes buffer(18);
    // Starts at a value that no reply here has, so the zero checked after the stall must have been
    // written by the call.
    ULONG got = 99;
    USBD_STATUS usbd = 0;
    EXPECT_EQ(getDescriptor(pdo(), USB_STRING_DESCRIPTOR_TYPE, 0, 0, buffer.data(), 4, &got, &usbd),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(usbd, USBD_STATUS_STALL_PID);
    EXPECT_EQ(got, 0u);
    ASSERT_EQ(getDescriptor(pdo(), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buffer.data(), 18, &got, &usbd), STATUS_SUCCESS);
    EXPECT_EQ(got, 17u);  // a short descriptor is the driver's to refuse
}

// Follows one selection from both ends: what the bus driver writes into the URB for the caller,
// and which setup packet the unit receives.
TEST_F(PdoTest, SelectConfigurationFillsInterfacesAndPipes) {
    plug(builtInUnit());
    Bytes configuration = readConfiguration(pdo());
    Configured c;
    configure(pdo(), configuration, &c);
    ASSERT_EQ(c.status, STATUS_SUCCESS);
    EXPECT_EQ(c.urb->UrbHeader.Status, USBD_STATUS_SUCCESS);
    EXPECT_NE(c.handle, nullptr);
    EXPECT_EQ(unit().configurationValue(), 1);
    PUSBD_INTERFACE_INFORMATION control = c.interface(0);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->Class, USB_DEVICE_CLASS_AUDIO);
    EXPECT_EQ(control->SubClass, uac::kSubclassAudioControl);
    EXPECT_EQ(control->Protocol, uac::kProtocolV2);
    EXPECT_NE(control->InterfaceHandle, nullptr);
    ASSERT_EQ(control->NumberOfPipes, 1u);
    // Bit 7 of an endpoint address means IN, so 0x83 is IN endpoint 3, here the interrupt pipe of
    // the control interface.
    EXPECT_EQ(control->Pipes[0].EndpointAddress, 0x83);
    EXPECT_EQ(control->Pipes[0].PipeType, UsbdPipeTypeInterrupt);
    EXPECT_EQ(control->Pipes[0].Interval, 4);
    EXPECT_NE(control->Pipes[0].PipeHandle, nullptr);
    // The configuration is selected with alternate 0 everywhere. This streaming interface has no
    // endpoints there, so it gets pipes only once another alternate is selected.
    EXPECT_EQ(c.interface(1)->NumberOfPipes, 0u);
    EXPECT_EQ(c.interface(2)->SubClass, uac::kSubclassAudioStreaming);
    // Only bRequest is filled in, so the filter finds the request whatever its other fields hold.
    RequestMatch setConfiguration;
    setConfiguration.bRequest = USB_REQUEST_SET_CONFIGURATION;
    ASSERT_EQ(unit().setups(setConfiguration).size(), 1u);
    EXPECT_EQ(unit().setups(setConfiguration)[0].setup, (SetupPacket{0x00, 9, 1, 0, 0}));
}

// Alternate 2 of interface 1 brings a data pipe and a feedback pipe. The second half shows that
// their handles end with the alternate.
TEST_F(PdoTest, SelectInterfaceOpensTheAlternatesPipes) {
    plug(builtInUnit());
    configureAndSelect(1, 2);
    EXPECT_EQ(selected().Class, USB_DEVICE_CLASS_AUDIO);
    ASSERT_EQ(selected().NumberOfPipes, 2u);
    EXPECT_EQ(pipe(0).EndpointAddress, 0x01);
    EXPECT_EQ(pipe(0).PipeType, UsbdPipeTypeIsochronous);
    EXPECT_EQ(pipe(0).MaximumPacketSize, maxPacketBytes(352800, 2, 4, Speed::High));
    EXPECT_EQ(pipe(0).Interval, 1);
    EXPECT_EQ(pipe(1).EndpointAddress, 0x81);
    EXPECT_EQ(pipe(1).MaximumPacketSize, 4);
    EXPECT_EQ(pipe(1).Interval, 4);
    EXPECT_NE(pipe(0).PipeHandle, nullptr);
    EXPECT_NE(pipe(0).PipeHandle, pipe(1).PipeHandle);
    EXPECT_EQ(unit().alternateSetting(1), 2);
    RequestMatch setInterface;
    setInterface.bRequest = USB_REQUEST_SET_INTERFACE;
    // SET_INTERFACE puts the alternate in wValue and the interface in wIndex, hence 2 followed by
    // 1.
    EXPECT_EQ(unit().setups(setInterface).back().setup, (SetupPacket{0x01, 0x0B, 2, 1, 0}));

    // Back to alternate 0: the old pipes are gone.
    USBD_PIPE_HANDLE old = pipe(0).PipeHandle;
    // Uses a URB of its own, so select_ still describes alternate 2 although the unit has left it.
    std::vector<UCHAR> zero = selectInterfaceUrb(configured_->handle, 1, 0, 0);
    ASSERT_EQ(submitUrb(pdo(), reinterpret_cast<PURB>(zero.data())), STATUS_SUCCESS);
    Iso late(old, 8, 4, USBD_START_ISO_TRANSFER_ASAP);
    // The old handle is refused at submission, so the transfer is not queued and its buffers are
    // free again on return.
    EXPECT_EQ(submitUrb(pdo(), late.urb()), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(late.urb()->UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
}

TEST_F(PdoTest, MalformedSelectionsGetAUsbdError) {
    plug(builtInUnit());
    // Starts from a working selection, so the end of the test can show that the refused ones left
    // it alone.
    configureAndSelect(1, 1);
    struct Case {
        const char* name;
        USBD_CONFIGURATION_HANDLE handle;
        UCHAR number, alternate;
        ULONG pipes;
        USBD_STATUS usbd;
    };
    // Each row spoils one argument. In the second, alternate 1 has two endpoints but the URB has
    // room for one pipe.
    const Case cases[] = {
        {"stale configuration handle", reinterpret_cast<PVOID>(0x1234), 1, 1, 2, USBD_STATUS_INVALID_PARAMETER},
        {"no room for the pipes", configured_->handle, 1, 1, 1, USBD_STATUS_BUFFER_TOO_SMALL},
        {"no such alternate", configured_->handle, 1, 9, 2, USBD_STATUS_INTERFACE_NOT_FOUND},
        {"interface not configured", configured_->handle, 5, 0, 0, USBD_STATUS_INTERFACE_NOT_FOUND},
    };
    for (const Case& k : cases) {
        std::vector<UCHAR> urb = selectInterfaceUrb(k.handle, k.number, k.alternate, k.pipes);
        EXPECT_TRUE(NT_ERROR(submitUrb(pdo(), reinterpret_cast<PURB>(urb.data())))) << k.name;
        EXPECT_EQ(reinterpret_cast<PURB>(urb.data())->UrbHeader.Status, k.usbd) << k.name;
    }
    // A select-configuration for a configuration the unit does not have.
    Bytes other = configuration_;
    // Byte 5 of a configuration descriptor is bConfigurationValue. The unit has no configuration
    // 7, though the rest of the set is its own.
    other[5] = 7;
    Configured wrong;
    configure(pdo(), other, &wrong);
    EXPECT_EQ(wrong.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(wrong.urb->UrbHeader.Status, USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR);
    EXPECT_EQ(unit().alternateSetting(1), 1);  // nothing changed
}

// ---- Class and vendor requests -----------------------------------------------------------

TEST_F(PdoTest, ClassRequestsReachTheUnitsEntities) {
    plug(builtInUnit());
    // The selector sits in the high byte and the channel in the low byte; a clock has no channels,
    // so the low byte is 0.
    const USHORT freq = uac::kCsSamFreq << 8;
    // Entity 41 in the high byte, interface 0 in the low byte.
    const USHORT clock = 41 << 8;
    Bytes rate(4);
    Control c = controlRequest(pdo(), 0xA1, 1, freq, clock, 4, rate.data());
    ASSERT_EQ(c.status, STATUS_SUCCESS);
    EXPECT_EQ(c.transferred, 4u);
    EXPECT_EQ(rate, le32(44100));
    // A RANGE answer for a 4-byte control is a 2-byte count and then 12 bytes for each subrange.
    // Six subranges take 74 bytes, so 16 cut the answer short while the count in front still says
    // 6.
    Bytes range(16);
    c = controlRequest(pdo(), 0xA1, 2, freq, clock, 16, range.data());
    EXPECT_EQ(c.transferred, 16u);
    EXPECT_EQ(range[0], 6);
    Bytes set = le32(176400);
    EXPECT_EQ(controlRequest(pdo(), 0x21, 1, freq, clock, 4, set.data()).status, STATUS_SUCCESS);
    EXPECT_EQ(unit().clockRate(41), 176400u);
    // Volume is a signed 16-bit number in steps of 1/256 dB: 0xF600 is -2560, and -2560 / 256 =
    // -10.
    Bytes volume = {0x00, 0xF6};  // -10 dB
    // The low byte of wValue picks channel 2, the high byte of wIndex picks feature unit 2.
    EXPECT_EQ(controlRequest(pdo(), 0x21, 1, uac::kCsVolume << 8 | 2, 2 << 8, 2, volume.data()).status, STATUS_SUCCESS);
    EXPECT_EQ(unit().volume(2, 2), -0x0A00);
    Bytes mute = {1};
    // Channel 0 is the master channel, here of feature unit 5.
    EXPECT_EQ(controlRequest(pdo(), 0x21, 1, uac::kCsMute << 8, 5 << 8, 1, mute.data()).status, STATUS_SUCCESS);
    EXPECT_EQ(unit().mute(5, 0), 1);
    // 0x41 is a vendor request to an interface. It has no data stage: the new value 1 travels in
    // wValue and the interface in wIndex.
    EXPECT_EQ(controlRequest(pdo(), 0x41, 0, 1, 1, 0, nullptr).status, STATUS_SUCCESS);
    EXPECT_EQ(unit().nativeMode(1), 1);

    // The unit has no such rate and stalls. The last check shows that the rate accepted before is
    // still in force.
    Bytes bad = le32(12345);
    c = controlRequest(pdo(), 0x21, 1, freq, clock, 4, bad.data());
    EXPECT_EQ(c.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(c.usbd, USBD_STATUS_STALL_PID);
    EXPECT_EQ(unit().clockRate(41), 176400u);
}

// The setup packet on the wire is rebuilt from the URB function and direction.
TEST_F(PdoTest, TheSetupPacketComesFromFunctionAndDirection) {
    plug(builtInUnit());
    // Bit 7 is the direction, bits 5 and 6 the type and the low bits the recipient. 0xA1 is IN,
    // class, interface; 0xC0 is IN, vendor, device. The list mixes both directions and types over
    // device, interface, endpoint and other.
    const UCHAR types[] = {0x21, 0xA1, 0x41, 0xC0, 0x22, 0xA2, 0x23, 0x43, 0xC1, 0x20};
    for (UCHAR type : types) {
        // Emptied on each pass so that exactly one record belongs to the type under test.
        unit().clearWireLog();
        Bytes data(3, 0);
        // The status is ignored: the unit need not know request 0x55, and only the packet that
        // reached it counts.
        controlRequest(pdo(), type, 0x55, 0x1234, 0x5678, 3, data.data());
        const std::vector<WireRecord> log = unit().setups();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].setup, (SetupPacket{type, 0x55, 0x1234, 0x5678, 3})) << std::hex << int(type);
    }
}

TEST_F(PdoTest, InjectedFailuresReachTheDriverAsErrors) {
    plug(builtInUnit());
    RequestMatch valid;
    valid.wValue = uac::kCsClockValid << 8;
    // The fault matches by wValue alone, so requests with another selector are not touched.
    unit().addFault(FaultRule::fail(valid, USBD_STATUS_DEV_NOT_RESPONDING));
    Bytes b(1);
    Control c = controlRequest(pdo(), 0xA1, 1, uac::kCsClockValid << 8, 41 << 8, 1, b.data());
    EXPECT_EQ(c.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(c.usbd, USBD_STATUS_DEV_NOT_RESPONDING);
    EXPECT_EQ(c.transferred, 0u);
    // The unit's own log has to agree with what the driver saw.
    EXPECT_EQ(unit().setups().back().outcome, Outcome::Error);
}

// Each row builds one broken URB and names the USBD status expected for it. Checking the exact
// status proves that the intended check refused it, not an earlier one.
TEST_F(PdoTest, MalformedUrbsGetAUsbdErrorNeverACrash) {
    plug(builtInUnit());
    configureAndSelect(1, 1);
    const USBD_PIPE_HANDLE out = pipe(0).PipeHandle;
    const ULONG maxPacket = pipe(0).MaximumPacketSize;
    struct Case {
        const char* name;
        std::function<void(PURB)> build;
        USBD_STATUS usbd;
    };
    // A well-formed descriptor request of length 0 without a buffer. The rows then break a single
    // field of it.
    auto descriptor = [](PURB u) {
        UsbBuildGetDescriptorRequest(u, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), 1, 0, 0, nullptr, nullptr, 0, nullptr);
    };
    // Static, so the lambdas in the table can use it without a capture.
    static Bytes buffer(4096);
    // A good ASAP transfer with 100-byte packets; the rows spoil it afterwards. It clears the
    // space of 64 packets, so the URB passed in must be at least that large.
    auto iso = [&](PURB u, ULONG packets, ULONG flags) {
        _URB_ISOCH_TRANSFER& t = u->UrbIsochronousTransfer;
        std::memset(u, 0, GET_ISO_URB_SIZE(64));
        t.Hdr.Length = static_cast<USHORT>(GET_ISO_URB_SIZE(packets));
        t.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        t.PipeHandle = out;
        t.TransferFlags = flags;
        t.TransferBuffer = buffer.data();
        t.TransferBufferLength = packets * 100;
        t.NumberOfPackets = packets;
        for (ULONG i = 0; i < packets; ++i) (&t.IsoPacket[0])[i].Offset = i * 100;
    };
    const ULONG asap = USBD_START_ISO_TRANSFER_ASAP;
    const Case cases[] = {
        {"header shorter than a URB header", [](PURB u) { u->UrbHeader.Length = 10; }, USBD_STATUS_INVALID_PARAMETER},
        {"descriptor URB too short", [&](PURB u) { descriptor(u); u->UrbHeader.Length = 100; },
         USBD_STATUS_INVALID_PARAMETER},
        {"descriptor without a buffer", [&](PURB u) { descriptor(u); u->UrbControlDescriptorRequest.TransferBufferLength = 18; },
         USBD_STATUS_INVALID_PARAMETER},
        {"unknown function", [](PURB u) { u->UrbHeader.Length = 136; u->UrbHeader.Function = 0x99; },
         USBD_STATUS_INVALID_URB_FUNCTION},
        {"class request of 64 KiB", [](PURB u) {
             // wLength has 16 bits, and 0x10000 is the first length that no longer fits.
             UsbBuildVendorRequest(u, URB_FUNCTION_CLASS_INTERFACE, 136, 1, 0, 1, 0, 0, buffer.data(), nullptr, 0x10000,
                                   nullptr);
         }, USBD_STATUS_INVALID_PARAMETER},
        {"unknown pipe handle", [&](PURB u) { iso(u, 8, asap); u->UrbIsochronousTransfer.PipeHandle = (PVOID)0x77; },
         USBD_STATUS_INVALID_PIPE_HANDLE},
        {"no packets", [&](PURB u) { iso(u, 8, asap); u->UrbIsochronousTransfer.NumberOfPackets = 0; },
         USBD_STATUS_INVALID_PARAMETER},
        {"URB too short for its packets", [&](PURB u) { iso(u, 8, asap); u->UrbIsochronousTransfer.NumberOfPackets = 16; },
         USBD_STATUS_INVALID_PARAMETER},
        {"a packet count past any limit",
         [&](PURB u) { iso(u, 8, asap); u->UrbIsochronousTransfer.NumberOfPackets = 0x7FFFFFFF; },
         USBD_STATUS_INVALID_PARAMETER},
        {"IN flag on an OUT pipe", [&](PURB u) { iso(u, 8, asap | USBD_TRANSFER_DIRECTION_IN); },
         USBD_STATUS_INVALID_PARAMETER},
        {"packets not whole frames", [&](PURB u) { iso(u, 5, asap); }, USBD_STATUS_INVALID_PARAMETER},
        {"packet past the buffer", [&](PURB u) { iso(u, 8, asap); (&u->UrbIsochronousTransfer.IsoPacket[0])[7].Offset = 5000; },
         USBD_STATUS_INVALID_PARAMETER},
        {"OUT packet beyond the pipe's maximum", [&](PURB u) {
             iso(u, 8, asap);
             // Packets 0 to 6 end at byte 700, so this total leaves the last packet maxPacket + 1
             // bytes, one more than the pipe carries.
             u->UrbIsochronousTransfer.TransferBufferLength = 7 * 100 + maxPacket + 1;
         }, USBD_STATUS_INVALID_PARAMETER},
        {"bulk URB on an isochronous pipe", [&](PURB u) {
             UsbBuildInterruptOrBulkTransferRequest(u, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), out, buffer.data(),
                                                    nullptr, 8, 0, nullptr);
         }, USBD_STATUS_INVALID_PARAMETER},
        {"abort of an unknown pipe", [](PURB u) {
             u->UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
             u->UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
             u->UrbPipeRequest.PipeHandle = (PVOID)0x99;
         }, USBD_STATUS_INVALID_PIPE_HANDLE},
        {"select-interface URB too short", [&](PURB u) {
             UsbBuildSelectInterfaceRequest(u, 40, configured_->handle, 1, 1);
         }, USBD_STATUS_INVALID_PARAMETER},
    };
    // Sized for 64 packets, the most that the iso helper clears, and reused for all rows.
    std::vector<UCHAR> memory(GET_ISO_URB_SIZE(64), 0);
    for (const Case& k : cases) {
        // Cleared before each row so that no field or status of the previous one can affect the
        // result.
        std::fill(memory.begin(), memory.end(), 0);
        auto* urb = reinterpret_cast<PURB>(memory.data());
        k.build(urb);
        const NTSTATUS status = submitUrb(pdo(), urb);
        EXPECT_TRUE(NT_ERROR(status)) << k.name;
        EXPECT_EQ(urb->UrbHeader.Status, k.usbd) << k.name;
    }
    // A request with no URB at all has nowhere to put a USBD status, so only the NTSTATUS is
    // checked.
    EXPECT_EQ(submitUrb(pdo(), nullptr), STATUS_INVALID_PARAMETER);
    // A refused URB must not stay queued, because the memory behind it is gone once the test
    // returns.
    EXPECT_EQ(hc().pendingRequests(port_), 0u);
}

// A host controller takes an OUT packet of at most wMaxPacketSize times the
// high-bandwidth multiplier; a longer one fails the whole transfer at submission
// and nothing of it goes on the wire.
TEST_F(PdoTest, AnOutPacketLongerThanTheEndpointCarriesFailsTheTransfer) {
    for (ULONG multiplier = 1; multiplier <= 3; ++multiplier) {
        SCOPED_TRACE(multiplier);
        UnitDescription u = builtInUnit();
        Bytes& c = u.configurations[0];
        // Walks the descriptors by their length byte. The first condition keeps the 7 bytes of an
        // endpoint descriptor in range, the second stops at a length below 2, which would
        // otherwise loop forever on zero.
        for (size_t p = 0; p + 7 <= c.size() && c[p] >= 2; p += c[p]) {
            if (c[p + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE && c[p + 2] == 0x01) {
                // wMaxPacketSize holds the packet size in its low 11 bits and the extra
                // transactions per microframe in bits 11 and 12. A multiplier of 3 gives 0x10C8:
                // 200 bytes, three times, so 600 per microframe.
                c[p + 4] = 200;
                c[p + 5] = static_cast<UCHAR>((multiplier - 1) << 3);
            }
        }
        plug(std::move(u));
        configureAndSelect(1, 1);
        const ULONG limit = 200 * multiplier;
        ASSERT_EQ(pipe(0).MaximumPacketSize, limit);

        // Packets of exactly the limit have to pass, which puts the boundary between this transfer
        // and the one that is a single byte over.
        Iso fits(pipe(0).PipeHandle, 8, limit, USBD_START_ISO_TRANSFER_ASAP);
        Async a(pdo());
        EXPECT_EQ(a.send(pdo(), fits.urb()), STATUS_PENDING);
        machine().clock().advanceMs(3);
        ASSERT_TRUE(a.completed.load());
        EXPECT_EQ(a.status, STATUS_SUCCESS);

        // Removes the records of the good transfer, so that any isochronous record found later
        // comes from the refused one.
        unit().clearWireLog();
        Iso over(pipe(0).PipeHandle, 8, limit, USBD_START_ISO_TRANSFER_ASAP);
        _URB_ISOCH_TRANSFER& t = over.urb()->UrbIsochronousTransfer;
        // Moving packets 4 to 7 up by one byte makes packet 3 limit + 1 long and the last one
        // limit - 1. The total stays the same, so the length of packet 3 is the only thing wrong.
        for (ULONG i = 4; i < 8; ++i) (&t.IsoPacket[0])[i].Offset += 1;  // packet 3 one byte too long
        EXPECT_EQ(submitUrb(pdo(), over.urb()), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(t.Hdr.Status, USBD_STATUS_INVALID_PARAMETER);
        // All 8 packets count as failed although one was too long, and packet 0, itself correct,
        // carries the error too.
        EXPECT_EQ(t.ErrorCount, 8u);
        EXPECT_EQ((&t.IsoPacket[0])[0].Status, USBD_STATUS_INVALID_PARAMETER);
        EXPECT_EQ(t.TransferBufferLength, 0u);
        for (const WireRecord& r : unit().wireLog()) EXPECT_NE(r.kind, WireRecord::Kind::Isochronous);
        // Lets go of this round's configuration before its unit is unplugged; the next round plugs
        // a fresh unit with another multiplier.
        configured_.reset();
        hc().unplug(port_);
    }
}

// ---- Transfers -----------------------------------------------------------------------------

TEST_F(PdoTest, IsochronousTransfersCompleteAtDispatchAfterTheirLastFrame) {
    plug(builtInUnit());
    configureAndSelect(1, 1);
    // Read before anything is sent, as the base for all frame numbers below. The manual clock
    // stands still until the test moves it.
    const ULONG frame = hc().currentFrame();
    Iso first(pipe(0).PipeHandle, 16, 24, USBD_START_ISO_TRANSFER_ASAP);  // 2 frames of 8 microframes
    Iso second(pipe(0).PipeHandle, 8, 24, USBD_START_ISO_TRANSFER_ASAP);
    Async a(pdo()), b(pdo());
    ASSERT_EQ(a.send(pdo(), first.urb()), STATUS_PENDING);
    ASSERT_EQ(b.send(pdo(), second.urb()), STATUS_PENDING);
    // On an idle pipe an ASAP transfer starts with the next frame, and the field is already filled
    // in when the call returns.
    EXPECT_EQ(first.urb()->UrbIsochronousTransfer.StartFrame, frame + 1);
    EXPECT_EQ(second.urb()->UrbIsochronousTransfer.StartFrame, frame + 3);  // follows on
    EXPECT_EQ(hc().pendingRequests(port_), 2u);
    // The first transfer covers frames +1 and +2 and ends as frame +3 begins, so it is still out
    // after 2 ms and done after 3. The second covers frame +3 and ends after 4.
    machine().clock().advanceMs(2);
    EXPECT_FALSE(a.completed.load());
    machine().clock().advanceMs(1);
    ASSERT_TRUE(a.completed.load());
    EXPECT_FALSE(b.completed.load());
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    // Drivers rely on completion at DISPATCH_LEVEL, where their routine may not block.
    EXPECT_EQ(a.irql, DISPATCH_LEVEL);
    EXPECT_EQ(first.urb()->UrbHeader.Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(first.urb()->UrbIsochronousTransfer.ErrorCount, 0u);
    machine().clock().advanceMs(1);
    EXPECT_TRUE(b.completed.load());

    const std::vector<WireRecord> log = unit().wireLog();
    std::vector<WireRecord> iso;
    // The log holds the setup packets of the configuration as well, so the transfers are picked
    // out first.
    for (const WireRecord& r : log) {
        if (r.kind == WireRecord::Kind::Isochronous) iso.push_back(r);
    }
    ASSERT_EQ(iso.size(), 2u);
    EXPECT_EQ(iso[0].endpoint, 0x01);
    EXPECT_EQ(iso[0].startFrame, frame + 1);
    EXPECT_EQ(iso[0].packets, 16u);
    EXPECT_EQ(iso[0].length, 16u * 24);
    EXPECT_EQ(iso[1].startFrame, frame + 3);
}

TEST_F(PdoTest, AnExplicitStartFrameMustLieInRange) {
    plug(builtInUnit());
    configureAndSelect(1, 1);
    machine().clock().advanceMs(10);
    const ULONG frame = hc().currentFrame();
    // 5000 frames ahead is outside the range that the bus driver takes. The URB and its packets
    // both get the start-frame error.
    Iso far(pipe(0).PipeHandle, 8, 24, 0, frame + 5000);
    EXPECT_EQ(submitUrb(pdo(), far.urb()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(far.urb()->UrbHeader.Status, USBD_STATUS_BAD_START_FRAME);
    EXPECT_EQ((&far.urb()->UrbIsochronousTransfer.IsoPacket[0])[0].Status, USBD_STATUS_BAD_START_FRAME);
    Iso timely(pipe(0).PipeHandle, 8, 24, 0, frame + 5);
    Async a(pdo());
    ASSERT_EQ(a.send(pdo(), timely.urb()), STATUS_PENDING);
    EXPECT_EQ(timely.urb()->UrbIsochronousTransfer.StartFrame, frame + 5);
    // A transfer for an earlier frame, queued after it, completes first.
    Iso earlier(pipe(0).PipeHandle, 8, 24, 0, frame + 2);
    Async b(pdo());
    ASSERT_EQ(b.send(pdo(), earlier.urb()), STATUS_PENDING);
    // The earlier transfer covers frame +2 and ends at +3. The other covers frame +5 and ends at
    // +6, so it is still out at +5 and complete one millisecond later.
    machine().clock().advanceMs(3);
    EXPECT_TRUE(b.completed.load());
    EXPECT_FALSE(a.completed.load());
    machine().clock().advanceMs(2);
    EXPECT_FALSE(a.completed.load());
    machine().clock().advanceMs(1);
    EXPECT_TRUE(a.completed.load());
}

TEST_F(PdoTest, AbortPipeCompletesItsTransfersAtOnce) {
    plug(builtInUnit());
    configureAndSelect(1, 1);
    // Held through pointers because the bus driver keeps the addresses of URBs and IRPs while they
    // are queued, and a growing vector must not move them.
    std::vector<std::unique_ptr<Iso>> urbs;
    std::vector<std::unique_ptr<Async>> irps;
    for (int i = 0; i < 3; ++i) {
        urbs.push_back(std::make_unique<Iso>(pipe(0).PipeHandle, 8, 24, USBD_START_ISO_TRANSFER_ASAP));
        irps.push_back(std::make_unique<Async>(pdo()));
        ASSERT_EQ(irps.back()->send(pdo(), urbs.back()->urb()), STATUS_PENDING);
    }
    // The feedback pipe's transfer stays.
    Iso feedback(pipe(1).PipeHandle, 1, 4, USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP);
    Async f(pdo());
    ASSERT_EQ(f.send(pdo(), feedback.urb()), STATUS_PENDING);

    URB abort{};
    abort.UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
    abort.UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
    abort.UrbPipeRequest.PipeHandle = pipe(0).PipeHandle;
    // The clock has not moved since the transfers were sent, so their completion below comes from
    // the abort alone.
    ASSERT_EQ(submitUrb(pdo(), &abort), STATUS_SUCCESS);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(irps[i]->completed.load());
        EXPECT_EQ(irps[i]->status, STATUS_CANCELLED);
        EXPECT_EQ(urbs[i]->urb()->UrbHeader.Status, USBD_STATUS_CANCELED);
    }
    EXPECT_FALSE(f.completed.load());
    // The abort is limited to the pipe it names, which leaves the feedback transfer as the one
    // still queued.
    EXPECT_EQ(hc().pendingRequests(port_), 1u);
    machine().clock().advanceMs(5);
    ASSERT_TRUE(f.completed.load());
    EXPECT_EQ(f.status, STATUS_SUCCESS);
    EXPECT_EQ((&feedback.urb()->UrbIsochronousTransfer.IsoPacket[0])[0].Length, 4u);  // one 16.16 value
}

// An isochronous endpoint has no halt: its reset sends nothing to the unit. The
// pipe's transfers must have ended first; a reset with one queued fails.
TEST_F(PdoTest, AnIsochronousPipeResetStaysOffTheWireAndWantsThePipeIdle) {
    plug(builtInUnit());
    configureAndSelect(1, 1);
    // The count before the reset is the reference: an unchanged number of setup packets means that
    // no CLEAR_FEATURE went to the unit.
    const size_t setupsBefore = unit().setups().size();
    URB reset{};
    reset.UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
    reset.UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    reset.UrbPipeRequest.PipeHandle = pipe(1).PipeHandle;
    ASSERT_EQ(submitUrb(pdo(), &reset), STATUS_SUCCESS);
    EXPECT_EQ(unit().setups().size(), setupsBefore);

    Iso read(pipe(1).PipeHandle, 1, 4, USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP);
    Async pending(pdo());
    ASSERT_EQ(pending.send(pdo(), read.urb()), STATUS_PENDING);
    // The refused reset leaves the queued transfer alone; it neither waits for it nor cancels it.
    EXPECT_EQ(submitUrb(pdo(), &reset), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(reset.UrbHeader.Status, USBD_STATUS_ERROR_BUSY);
    EXPECT_FALSE(pending.completed.load());
    URB abort{};
    abort.UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
    abort.UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
    abort.UrbPipeRequest.PipeHandle = pipe(1).PipeHandle;
    // The order a driver has to keep: abort first, then reset. The abort completes the transfer
    // before it returns, so the pipe is idle for the reset that follows.
    ASSERT_EQ(submitUrb(pdo(), &abort), STATUS_SUCCESS);
    EXPECT_EQ(pending.status, STATUS_CANCELLED);
    EXPECT_EQ(submitUrb(pdo(), &reset), STATUS_SUCCESS);
    EXPECT_EQ(unit().setups().size(), setupsBefore);
}

TEST_F(PdoTest, CancelAndUnansweredRequests) {
    plug(builtInUnit());
    configureAndSelect(1, 1);
    Iso transfer(pipe(0).PipeHandle, 8, 24, USBD_START_ISO_TRANSFER_ASAP);
    Async t(pdo());
    ASSERT_EQ(t.send(pdo(), transfer.urb()), STATUS_PENDING);
    // IoCancelIrp returns TRUE when the IRP had a cancel routine to call. The completion has
    // already run by the time it returns, so no wait is needed.
    EXPECT_TRUE(IoCancelIrp(t.irp));
    ASSERT_TRUE(t.completed.load());
    EXPECT_EQ(t.status, STATUS_CANCELLED);
    EXPECT_EQ(transfer.urb()->UrbHeader.Status, USBD_STATUS_CANCELED);

    RequestMatch clockValid;
    clockValid.wValue = uac::kCsClockValid << 8;
    // The unit takes the request and does not answer, which leaves the IRP with the bus driver
    // until something ends it.
    unit().addFault(FaultRule::noAnswer(clockValid));
    URB request;
    Bytes b(1);
    UsbBuildVendorRequest(&request, URB_FUNCTION_CLASS_INTERFACE, 136, USBD_TRANSFER_DIRECTION_IN, 0, 1,
                          uac::kCsClockValid << 8, 41 << 8, b.data(), nullptr, 1, nullptr);
    Async held(pdo());
    ASSERT_EQ(held.send(pdo(), &request), STATUS_PENDING);
    // 100 ms on the machine clock do not end the request: there is no timeout here, and the driver
    // has to cancel for itself.
    machine().clock().advanceMs(100);
    EXPECT_FALSE(held.completed.load());
    EXPECT_EQ(hc().pendingRequests(port_), 1u);
    EXPECT_TRUE(IoCancelIrp(held.irp));
    EXPECT_EQ(held.status, STATUS_CANCELLED);
    EXPECT_EQ(request.UrbHeader.Status, USBD_STATUS_CANCELED);
    // The unit did see the setup packet; what was missing is its answer.
    EXPECT_EQ(unit().setups(clockValid).back().outcome, Outcome::NoAnswer);
}

// A function driver's device on the PDO keeps it after unplug until it detaches.
NTSTATUS emptyEntry(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }

TEST_F(PdoTest, UnplugEndsEveryRequestAndTheNewOnes) {
    plug(builtInUnit());
    PDRIVER_OBJECT driver = nullptr;
    // A device object needs a driver object to own it, so an otherwise empty driver is loaded for
    // the FDO.
    ASSERT_EQ(machine().io().loadDriver(u"usbtestfdo", emptyEntry, &driver), STATUS_SUCCESS);
    PDEVICE_OBJECT fdo = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo), STATUS_SUCCESS);
    // Returns the device that was on top of the stack before, which is the PDO itself as nothing
    // else is attached.
    ASSERT_EQ(IoAttachDeviceToDeviceStack(fdo, pdo()), pdo());

    configureAndSelect(1, 1);
    Iso transfer(pipe(0).PipeHandle, 8, 24, USBD_START_ISO_TRANSFER_ASAP);
    Async t(pdo());
    ASSERT_EQ(t.send(pdo(), transfer.urb()), STATUS_PENDING);
    RequestMatch mute;
    mute.wValue = uac::kCsMute << 8;
    // Gives the unplug two kinds of request to end: a transfer queued on the clock and a control
    // request that is waiting for the unit.
    unit().addFault(FaultRule::noAnswer(mute));
    URB request;
    Bytes b(1);
    UsbBuildVendorRequest(&request, URB_FUNCTION_CLASS_INTERFACE, 136, USBD_TRANSFER_DIRECTION_IN, 0, 1,
                          uac::kCsMute << 8, 2 << 8, b.data(), nullptr, 1, nullptr);
    Async held(pdo());
    ASSERT_EQ(held.send(pdo(), &request), STATUS_PENDING);

    hc().unplug(port_);
    // Both must have completed by the time unplug returns. They report the missing device rather
    // than a cancel, which lets a driver tell the two apart.
    for (Async* a : {&t, &held}) {
        ASSERT_TRUE(a->completed.load());
        EXPECT_EQ(a->status, STATUS_DEVICE_NOT_CONNECTED);
    }
    EXPECT_EQ(transfer.urb()->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ(request.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ(unit().wireLog().back().kind, WireRecord::Kind::Unplug);
    ASSERT_EQ(hc().pdo(port_), pdo());  // kept while the FDO is attached
    Bytes d(18);
    USBD_STATUS usbd = 0;
    // A request sent after the unplug fails with the same pair of codes as those it caught.
    EXPECT_EQ(getDescriptor(pdo(), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, d.data(), 18, nullptr, &usbd),
              STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(usbd, USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ(sendInternal(pdo(), IOCTL_INTERNAL_USB_CYCLE_PORT, nullptr).status, STATUS_DEVICE_NOT_CONNECTED);
    // Starts at 0xFF so that the zero below has to come from the driver. The port status is still
    // answered with the unit gone, while cycling the port is not.
    ULONG portStatus = 0xFF;
    EXPECT_EQ(sendInternal(pdo(), IOCTL_INTERNAL_USB_GET_PORT_STATUS, &portStatus).status, STATUS_SUCCESS);
    EXPECT_EQ(portStatus, 0u);

    // Detach first, then delete the FDO, then reap: the PDO can go once nothing is attached to it.
    // The driver is unloaded last, after its device is gone.
    IoDetachDevice(pdo());
    IoDeleteDevice(fdo);
    hc().reap();
    EXPECT_EQ(hc().pdo(port_), nullptr);
    machine().io().unloadDriver(driver);
}

TEST_F(PdoTest, CyclePortUnconfiguresTheUnit) {
    plug(builtInUnit());
    configureAndSelect(1, 1);
    // A rate other than the 44100 Hz the unit starts with, so that its return to the initial state
    // can be seen.
    Bytes rate = le32(96000);
    ASSERT_EQ(controlRequest(pdo(), 0x21, 1, uac::kCsSamFreq << 8, 41 << 8, 4, rate.data()).status, STATUS_SUCCESS);
    Iso transfer(pipe(0).PipeHandle, 8, 24, USBD_START_ISO_TRANSFER_ASAP);
    Async t(pdo());
    ASSERT_EQ(t.send(pdo(), transfer.urb()), STATUS_PENDING);
    EXPECT_EQ(sendInternal(pdo(), IOCTL_INTERNAL_USB_CYCLE_PORT, nullptr).status, STATUS_SUCCESS);
    // The unit is still there, so the transfer ends as cancelled and not as disconnected.
    EXPECT_EQ(t.status, STATUS_CANCELLED);
    EXPECT_EQ(hc().cycleCount(port_), 1u);
    EXPECT_EQ(unit().configurationValue(), 0);
    EXPECT_EQ(unit().clockRate(41), 44100u);  // as plugged in
    EXPECT_EQ(unit().wireLog().back().kind, WireRecord::Kind::PortCycle);
    // pipe(0) still reads the handle from the old select URB. After the cycle that handle no
    // longer names a pipe, and the driver must configure the unit again.
    Iso stale(pipe(0).PipeHandle, 8, 24, USBD_START_ISO_TRANSFER_ASAP);
    EXPECT_EQ(submitUrb(pdo(), stale.urb()), STATUS_INVALID_PARAMETER);
    ULONG portStatus = 0;
    EXPECT_EQ(sendInternal(pdo(), IOCTL_INTERNAL_USB_GET_PORT_STATUS, &portStatus).status, STATUS_SUCCESS);
    EXPECT_EQ(portStatus, USBD_PORT_ENABLED | USBD_PORT_CONNECTED);
}

// A port reset keeps what the driver selected: the bus driver sends the
// configuration and the alternate to the unit again, and the old handles work.
TEST_F(PdoTest, ResetPortKeepsTheConfigurationAlternatesAndHandles) {
    plug(builtInUnit());
    configureAndSelect(1, 1);
    Iso transfer(pipe(0).PipeHandle, 8, 24, USBD_START_ISO_TRANSFER_ASAP);
    Async t(pdo());
    ASSERT_EQ(t.send(pdo(), transfer.urb()), STATUS_PENDING);
    // Kept for comparison with the value the unit holds after the reset.
    const UCHAR value = unit().configurationValue();
    // Emptied so that the log holds nothing but what the reset itself causes.
    unit().clearWireLog();
    EXPECT_EQ(sendInternal(pdo(), IOCTL_INTERNAL_USB_RESET_PORT, nullptr).status, STATUS_SUCCESS);
    EXPECT_EQ(t.status, STATUS_CANCELLED);
    // A reset is not counted as a cycle; the two differ in whether the configuration survives.
    EXPECT_EQ(hc().cycleCount(port_), 0u);
    EXPECT_EQ(unit().configurationValue(), value);
    const std::vector<WireRecord> log = unit().wireLog();
    // The reset, the configuration and one SET_INTERFACE for interface 1. The other interfaces are
    // at alternate 0, and nothing is sent for them.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].kind, WireRecord::Kind::PortReset);
    EXPECT_EQ(log[1].setup, (SetupPacket{0x00, USB_REQUEST_SET_CONFIGURATION, value, 0, 0}));
    EXPECT_EQ(log[2].setup, (SetupPacket{0x01, USB_REQUEST_SET_INTERFACE, 1, 1, 0}));

    // The pipe handle still streams to the unit, from the next frame on.
    Iso again(pipe(0).PipeHandle, 8, 24, USBD_START_ISO_TRANSFER_ASAP);
    Async a(pdo());
    ASSERT_EQ(a.send(pdo(), again.urb()), STATUS_PENDING);
    EXPECT_EQ(again.urb()->UrbIsochronousTransfer.StartFrame, hc().currentFrame() + 1);
    machine().clock().advanceMs(3);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(again.urb()->UrbIsochronousTransfer.ErrorCount, 0u);
    // The 192 bytes are split between what the unit has already played into the recording and what
    // its FIFO still holds, so the sum is checked.
    EXPECT_EQ(unit().iso().recording(0x01).totalBytes + unit().iso().recording(0x01).fifoBytes, 8u * 24);
    // So does the configuration handle.
    std::vector<UCHAR> select = selectInterfaceUrb(configured_->handle, 1, 0, 0);
    // Accepted with the handle obtained before the reset, so a driver need not select the
    // configuration again.
    EXPECT_EQ(submitUrb(pdo(), reinterpret_cast<PURB>(select.data())), STATUS_SUCCESS);

    // A unit that refuses its configuration back is left unconfigured.
    configureAndSelect(1, 1);
    RequestMatch setConfiguration;
    setConfiguration.bRequest = USB_REQUEST_SET_CONFIGURATION;
    // Added after configureAndSelect, which sends a SET_CONFIGURATION of its own and would
    // otherwise meet the stall.
    unit().addFault(FaultRule::stall(setConfiguration));
    EXPECT_EQ(sendInternal(pdo(), IOCTL_INTERNAL_USB_RESET_PORT, nullptr).status, STATUS_UNSUCCESSFUL);
    Iso stale(pipe(0).PipeHandle, 8, 24, USBD_START_ISO_TRANSFER_ASAP);
    // With the configuration lost, its pipe handles are refused just as they are after a port
    // cycle.
    EXPECT_EQ(submitUrb(pdo(), stale.urb()), STATUS_INVALID_PARAMETER);
}

// ---- Real descriptor sets ------------------------------------------------------------------

Bytes readFile(const std::filesystem::path& p) {
    // A file that cannot be opened gives an empty result, which then fails the comparison with the
    // descriptor read from the unit.
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(PdoTest, EveryFixtureLoadsAnswersItsDescriptorsAndConfigures) {
    std::vector<std::filesystem::path> folders;
    for (const auto& e : std::filesystem::directory_iterator(std::string(UA_SHARED_FIXTURES) + "/descriptors")) {
        if (e.is_directory()) folders.push_back(e.path());
    }
    // A fixed count, so that a missing or misplaced fixture folder fails the test instead of
    // quietly shortening the loop.
    ASSERT_EQ(folders.size(), 12u);
    for (const auto& folder : folders) {
        const std::string name = folder.filename().string();
        SCOPED_TRACE(name);
        // Each folder holds a unit file of the same name, and beside it the raw descriptors that
        // the unit has to return.
        std::optional<UnitDescription> u = loadUnitFile((folder / (name + ".bin")).string());
        ASSERT_TRUE(u.has_value());
        const ULONG port = hc().plug(*u);
        PDEVICE_OBJECT device = hc().pdo(port);
        Bytes d(18);
        ULONG got = 0;
        ASSERT_EQ(getDescriptor(device, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, d.data(), 18, &got), STATUS_SUCCESS);
        EXPECT_EQ(d, readFile(folder / "device.bin"));
        // Reads the set through requests, so the comparison covers the loader and the descriptor
        // path together.
        Bytes configuration = readConfiguration(device);
        EXPECT_EQ(configuration, readFile(folder / "config.bin"));
        Configured c;
        configure(device, configuration, &c);
        EXPECT_EQ(c.status, STATUS_SUCCESS);
        USB_BUS_INTERFACE_USBDI_V1 bus{};
        ASSERT_EQ(queryBusInterface(device, &bus), STATUS_SUCCESS);
        EXPECT_EQ(bus.IsDeviceHighSpeed(bus.BusContext) != 0, u->speed == Speed::High);
        // Gives back the reference from the query before the port is unplugged.
        bus.InterfaceDereference(bus.BusContext);
        hc().unplug(port);
    }
}

// Broken sets plug and serve what they have; configuring one that lies about its
// endpoints fails cleanly.
TEST_F(PdoTest, BrokenSetsPlugAndFailCleanly) {
    for (const UnitDescription& u : brokenUnits()) {
        SCOPED_TRACE(u.name);
        const ULONG port = hc().plug(u);
        PDEVICE_OBJECT device = hc().pdo(port);
        Bytes configuration = readConfiguration(device);
        // 9 bytes are a configuration header. Even a broken set has to deliver that much.
        ASSERT_GE(configuration.size(), 9u);
        if (u.name == "broken-short-endpoint") {
            auto* c = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration.data());
            PUSB_INTERFACE_DESCRIPTOR d = USBD_ParseConfigurationDescriptorEx(c, c, 1, 1, -1, -1, -1);
            ASSERT_NE(d, nullptr);
            Configured configured;
            configure(device, configuration, &configured);
            // Selecting the configuration succeeds because it uses alternate 0. The short endpoint
            // is met when alternate 1 is selected below.
            ASSERT_EQ(configured.status, STATUS_SUCCESS);
            std::vector<UCHAR> select = selectInterfaceUrb(configured.handle, 1, 1, d->bNumEndpoints);
            EXPECT_EQ(submitUrb(device, reinterpret_cast<PURB>(select.data())), STATUS_INVALID_PARAMETER);
            // The USBD status blames the descriptor, which separates this from a badly built URB
            // that ends with the same NTSTATUS.
            EXPECT_EQ(reinterpret_cast<PURB>(select.data())->UrbHeader.Status,
                      USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR);
        }
        hc().unplug(port);
    }
}

}  // namespace
