// What the USB audio tests share: a machine (with its USB host controller), the
// driver's trace provider registered and collected, units plugged from the
// catalogue or written with the descriptor builder, and the driver objects built
// on their PDOs the way the adapter builds them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kernel/usbaudio/allocation_settings.h"
#include "kernel/usbaudio/audio_function.h"
#include "kernel/usbaudio/driver_trace.h"
#include "platform/km/clock.h"
#include "platform/km/io_manager.h"
#include "platform/km/pool.h"
#include "platform/machine.h"
#include "platform/trace/trace.h"
#include "platform/usb/descriptor_builder.h"
#include "platform/usb/host_controller.h"
#include "platform/usb/unit_catalogue.h"
#include "tests/support/machine_fixture.h"

namespace ua::test {

using platform::usb::Bytes;
using platform::usb::DescriptorBuilder;
using platform::usb::EndpointLayout;
using platform::usb::FaultRule;
using platform::usb::RequestMatch;
using platform::usb::Speed;
using platform::usb::UnitDescription;
using platform::usb::WireRecord;
namespace uac = platform::uac;

// A setup-packet match on the fields given.
inline RequestMatch requestOf(std::optional<UCHAR> bmRequestType, std::optional<UCHAR> bRequest,
                              std::optional<USHORT> wValue = std::nullopt, std::optional<USHORT> wIndex = std::nullopt,
                              std::optional<USHORT> wLength = std::nullopt) {
    RequestMatch m;
    m.bmRequestType = bmRequestType;
    m.bRequest = bRequest;
    m.wValue = wValue;
    m.wIndex = wIndex;
    m.wLength = wLength;
    return m;
}

class UsbAudioTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        SelectDriverAllocationSettings();  // as the device start does
        platform::registerTraceProvider(g_usbAudioTrace);
        traces_ = std::make_unique<platform::CollectingConsumer>("vkm90audio", TRACE_LEVEL_WARNING);
    }
    void TearDown() override {
        functions_.clear();
        traces_.reset();
        platform::unregisterTraceProvider(g_usbAudioTrace);
        MachineTest::TearDown();
    }

    platform::usb::HostController& hc() { return machine().usb(); }
    platform::CollectingConsumer& traces() { return *traces_; }
    platform::PoolTracker& pool() { return machine().pool(); }

    ULONG plug(UnitDescription unit) { return hc().plug(std::move(unit)); }
    platform::usb::VirtualUnit& unit(ULONG port) { return hc().unit(port); }
    PDEVICE_OBJECT pdo(ULONG port) { return hc().pdo(port); }

    // A driver object of the test's class, kept until the test ends.
    template <typename T = CUSBAudioCL>
    T& make() {
        functions_.push_back(std::make_unique<T>());
        return static_cast<T&>(*functions_.back());
    }
    // Destroys what make() built, as the adapter's destructor does.
    void destroyFunctions() { functions_.clear(); }

    // Initialize and Configure as the device start runs them; the first failure.
    NTSTATUS start(CUSBAudioCL& function, ULONG port) {
        NTSTATUS status = function.Initialize(pdo(port), 16);
        return NT_SUCCESS(status) ? function.Configure() : status;
    }

    // The setup packets of the port's wire log that match.
    std::vector<WireRecord> setups(ULONG port, const RequestMatch& match = {}) { return unit(port).setups(match); }

private:
    std::unique_ptr<platform::CollectingConsumer> traces_;
    std::vector<std::unique_ptr<CUSBCL>> functions_;
};

// ---- Units written for a test ----------------------------------------------------

inline UnitDescription describeUnit(const DescriptorBuilder& b, Speed speed, std::string name = "test-unit") {
    UnitDescription u;
    u.name = std::move(name);
    u.device = b.deviceDescriptor();
    for (size_t i = 0; i < b.configurationCount(); ++i) u.configurations.push_back(b.configurationDescriptor(i));
    u.speed = speed;
    return u;
}

constexpr ULONG kFuMuteVolumeRw = uac::controlBits(uac::kControlReadWrite, uac::kCsMute) |
                                  uac::controlBits(uac::kControlReadWrite, uac::kCsVolume);

// A release 2.0 render-only function on clock source 10: IT 1 -> FU 2 -> OT 3,
// streaming interface 1 with alternate 1 (EP 0x01 OUT, feedback 0x81). Callers
// append to it before the streaming interface when they need more entities.
inline DescriptorBuilder& uac2Device(DescriptorBuilder& b, USHORT vendor = 0x1234, USHORT product = 0x5678,
                                     USHORT bcdUSB = 0x0200) {
    platform::usb::DeviceLayout device;
    device.vendorId = vendor;
    device.productId = product;
    device.bcdUSB = bcdUSB;
    b.device(device).configuration();
    return b;
}

inline DescriptorBuilder& uac2RenderStreaming(DescriptorBuilder& b, UCHAR number = 1, UCHAR terminal = 1,
                                              UCHAR dataEndpoint = 0x01) {
    b.streamingInterface(number, 0);
    b.streamingInterface(number, 1).asGeneral2(terminal, 2).formatType1(4, 24);
    b.endpoint(EndpointLayout::isoData(dataEndpoint, platform::usb::kSyncAsynchronous, 392, 1)).classEndpoint();
    return b;
}

inline DescriptorBuilder uac2RenderUnit(USHORT vendor = 0x1234, USHORT product = 0x5678) {
    DescriptorBuilder b;
    uac2Device(b, vendor, product);
    b.interfaceAssociation(0, 2).audioControl(uac::Version::v2, 0);
    b.clockSource(10)
        .inputTerminal(1, uac::kTerminalUsbStreaming, 10, 2)
        .featureUnit(2, 1, {kFuMuteVolumeRw, kFuMuteVolumeRw, kFuMuteVolumeRw})
        .outputTerminal(3, uac::kTerminalSpeaker, 2, 10);
    uac2RenderStreaming(b);
    return b;
}

// The unit that takes every render packet as a 32-bit payload length and the
// payload (vendor 0x5E3D, product 0x0B72): render only, high speed,
// vendor-class interfaces as this maker's units have, 16 and 24-in-32 bit
// stereo. Without feedback the render endpoint is adaptive (transfers sized from
// the rate pattern); with it, asynchronous with feedback endpoint 0x81.
constexpr USHORT kLengthHeaderVendor = 0x5E3D;
constexpr USHORT kLengthHeaderProduct = 0x0B72;

inline UnitDescription lengthHeaderUnit(bool feedback = false) {
    constexpr UCHAR kVendorClass = USB_DEVICE_CLASS_VENDOR_SPECIFIC;
    DescriptorBuilder b;
    uac2Device(b, kLengthHeaderVendor, kLengthHeaderProduct);
    b.interfaceAssociation(0, 2).audioControl(uac::Version::v2, 0, kVendorClass);
    b.clockSource(10)
        .inputTerminal(1, uac::kTerminalUsbStreaming, 10, 2)
        .outputTerminal(3, uac::kTerminalHeadphones, 1, 10);
    b.streamingInterface(1, 0, kVendorClass);
    UCHAR alternate = 1;
    for (UCHAR subslot : {2, 4}) {
        b.streamingInterface(1, alternate++, kVendorClass)
            .asGeneral2(1, 2)
            .formatType1(subslot, subslot == 2 ? 16 : 24);
        // Room for the largest payload and its header.
        const UCHAR sync = feedback ? platform::usb::kSyncAsynchronous : platform::usb::kSyncAdaptive;
        b.endpoint(EndpointLayout::isoData(0x01, sync, 256, 1)).classEndpoint();
        if (feedback) b.endpoint(EndpointLayout::isoFeedback(0x81, 4, 4));
    }
    return describeUnit(b, Speed::High, "length-header");
}

}  // namespace ua::test
