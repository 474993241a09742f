// A fluent writer of device and configuration descriptors for USB Audio Class 1.0
// and 2.0 units. Descriptors are appended in the order of the calls; build time
// fills what follows from the whole set (wTotalLength, bNumInterfaces, each
// interface's bNumEndpoints, the audio-control header's total and the UAC 1.0
// header's interface collection). Nothing is validated: entity ids, links and
// lengths are written as given, so broken sets are as easy to write as good ones.
//
//   DescriptorBuilder b;
//   b.device({.vendorId = 0x1234, .productId = 0x0001})
//       .configuration()
//       .interfaceAssociation(0, 3)
//       .audioControl(uac::Version::v2, 0)
//       .clockSource(10)
//       .inputTerminal(1, uac::kTerminalUsbStreaming, 10, 2)
//       ...
//       .streamingInterface(1, 0)
//       .streamingInterface(1, 1)
//       .asGeneral2(1, 2)
//       .formatType1(4, 24)
//       .endpoint(EndpointLayout::isoData(0x01, kSyncAsynchronous, 392, 1))
//       .classEndpoint();
//   auto bytes = b.fileBytes();
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "platform/km/types.h"
#include "platform/usb/uac.h"
#include "platform/usb/usb.h"

namespace platform::usb {

enum class Speed { Full, High };

using Bytes = std::vector<UCHAR>;

struct DeviceLayout {
    USHORT bcdUSB = 0x0200;
    UCHAR deviceClass = USB_DEVICE_CLASS_MISCELLANEOUS;  // with the IAD subclass and protocol below
    UCHAR deviceSubClass = 0x02;
    UCHAR deviceProtocol = 0x01;
    UCHAR maxPacketSize0 = 64;
    USHORT vendorId = 0;
    USHORT productId = 0;
    USHORT bcdDevice = 0x0100;
    UCHAR iManufacturer = 0;
    UCHAR iProduct = 0;
    UCHAR iSerialNumber = 0;
    std::optional<UCHAR> numConfigurations;  // default: the configurations written
};

struct ConfigurationLayout {
    UCHAR value = 1;
    UCHAR iConfiguration = 0;
    UCHAR attributes = USB_CONFIG_BUS_POWERED;
    UCHAR maxPower = 50;  // 2 mA units
};

// Synchronisation types (bits 2-3) and usage types (bits 4-5) of isochronous endpoints.
constexpr UCHAR kSyncNone = 0x00;
constexpr UCHAR kSyncAsynchronous = 0x04;
constexpr UCHAR kSyncAdaptive = 0x08;
constexpr UCHAR kSyncSynchronous = 0x0C;
constexpr UCHAR kUsageData = 0x00;
constexpr UCHAR kUsageFeedback = 0x10;
constexpr UCHAR kUsageImplicitFeedbackData = 0x20;

struct EndpointLayout {
    UCHAR address = 0;
    UCHAR attributes = USB_ENDPOINT_TYPE_ISOCHRONOUS;  // the whole bmAttributes
    USHORT maxPacketSize = 0;                          // the whole wMaxPacketSize, multiplier bits included
    UCHAR interval = 1;
    // UAC 1.0 audio endpoints (9 bytes).
    UCHAR refresh = 0;
    UCHAR synchAddress = 0;
    // 7 or 9; default 9 for isochronous endpoints of a UAC 1.0 function, else 7.
    std::optional<UCHAR> length;

    static EndpointLayout isoData(UCHAR address, UCHAR sync, USHORT maxPacketSize, UCHAR interval,
                                UCHAR usage = kUsageData);
    static EndpointLayout isoFeedback(UCHAR address, USHORT maxPacketSize, UCHAR interval);
    // A UAC 1.0 synch endpoint: usage bits 0, found through the data endpoint's bSynchAddress.
    static EndpointLayout isoSynch(UCHAR address, USHORT maxPacketSize, UCHAR interval, UCHAR refresh);
    static EndpointLayout interrupt(UCHAR address, USHORT maxPacketSize, UCHAR interval);
    static EndpointLayout bulk(UCHAR address, USHORT maxPacketSize, UCHAR interval = 0);
};

// Bytes of the largest packet for `rate` (one frame more than the nominal count,
// for rate adaptation) at the speed's service interval (1 ms full, 125 us high
// speed at bInterval 1).
USHORT maxPacketBytes(ULONG rate, ULONG channels, ULONG subslotBytes, Speed speed);

class DescriptorBuilder {
public:
    DescriptorBuilder();

    DescriptorBuilder& device(const DeviceLayout& spec);
    // Starts a configuration; the descriptors that follow belong to it.
    DescriptorBuilder& configuration(const ConfigurationLayout& spec = {});
    DescriptorBuilder& interfaceAssociation(UCHAR firstInterface, UCHAR count, UCHAR functionClass = USB_DEVICE_CLASS_AUDIO,
                                            UCHAR functionSubClass = uac::kFunctionSubclassUndefined,
                                            UCHAR functionProtocol = uac::kFunctionProtocolV2, UCHAR iFunction = 0);
    // Any interface descriptor (bNumEndpoints counted at build).
    DescriptorBuilder& interface(UCHAR number, UCHAR alternate, UCHAR interfaceClass, UCHAR subClass, UCHAR protocol,
                                 UCHAR iInterface = 0);

    // ---- Audio control: the interface and its class-specific header ----
    // Sets the class version of the descriptors that follow until the next call.
    DescriptorBuilder& audioControl(uac::Version version, UCHAR number, UCHAR interfaceClass = USB_DEVICE_CLASS_AUDIO);
    // UAC 2.0 header fields.
    DescriptorBuilder& category(UCHAR category);
    // UAC 1.0: the interface collection of the last header; default: the streaming
    // and MIDI interfaces that follow it, up to the next audio-control interface.
    DescriptorBuilder& collection(std::vector<UCHAR> interfaces);

    // UAC 2.0 clock entities. Controls are the bmControls byte (bit pairs).
    DescriptorBuilder& clockSource(UCHAR id, UCHAR attributes = uac::kClockInternalProgrammable,
                                   UCHAR controls = 0x07, UCHAR assocTerminal = 0);
    DescriptorBuilder& clockSelector(UCHAR id, std::vector<UCHAR> sources, UCHAR controls = 0x03);
    DescriptorBuilder& clockMultiplier(UCHAR id, UCHAR source, UCHAR controls = 0x00);

    // Terminals and units, in the layout of the function's version. `clock` and
    // the 16-bit `controls` are written for UAC 2.0 only.
    DescriptorBuilder& inputTerminal(UCHAR id, USHORT terminalType, UCHAR clock, UCHAR channels,
                                     ULONG channelConfig = 0x3, USHORT controls = 0, UCHAR assocTerminal = 0);
    DescriptorBuilder& outputTerminal(UCHAR id, USHORT terminalType, UCHAR source, UCHAR clock,
                                      USHORT controls = 0, UCHAR assocTerminal = 0);
    // One controls word per channel, master (channel 0) first. UAC 2.0: 32-bit bit
    // pairs; UAC 1.0: bControlSize bytes of one bit per control.
    DescriptorBuilder& featureUnit(UCHAR id, UCHAR source, std::vector<ULONG> controls, UCHAR controlSize = 1);
    DescriptorBuilder& selectorUnit(UCHAR id, std::vector<UCHAR> sources, UCHAR controls = 0);
    DescriptorBuilder& mixerUnit(UCHAR id, std::vector<UCHAR> sources, UCHAR channels, ULONG channelConfig = 0x3);

    // ---- Audio streaming ----
    DescriptorBuilder& streamingInterface(UCHAR number, UCHAR alternate, UCHAR interfaceClass = USB_DEVICE_CLASS_AUDIO,
                                          UCHAR iInterface = 0);
    DescriptorBuilder& asGeneral1(UCHAR terminalLink, UCHAR delay = 1, USHORT formatTag = uac::kFormatTagPcm);
    DescriptorBuilder& asGeneral2(UCHAR terminalLink, UCHAR channels, ULONG formats = uac::kFormatsPcm,
                                  ULONG channelConfig = 0x3, UCHAR controls = 0, UCHAR formatType = uac::kFormatTypeI);
    // UAC 2.0 type I format.
    DescriptorBuilder& formatType1(UCHAR subslotSize, UCHAR bitResolution);
    // UAC 1.0 type I format with discrete rates, or a continuous range.
    DescriptorBuilder& formatType1(UCHAR channels, UCHAR subframeSize, UCHAR bitResolution, std::vector<ULONG> rates);
    DescriptorBuilder& formatType1Continuous(UCHAR channels, UCHAR subframeSize, UCHAR bitResolution, ULONG lower,
                                             ULONG upper);
    // Class-specific EP_GENERAL. UAC 1.0: attributes (sampling frequency 0x01,
    // pitch 0x02); UAC 2.0: attributes and the bmControls byte.
    DescriptorBuilder& classEndpoint(UCHAR attributes = 0, UCHAR lockDelayUnits = 0, USHORT lockDelay = 0,
                                     UCHAR controls = 0);

    DescriptorBuilder& endpoint(const EndpointLayout& spec);
    // Any descriptor, as given.
    DescriptorBuilder& raw(Bytes bytes);

    // ---- Breaking the set ----
    // Index of the descriptor written last, for the calls below.
    size_t lastDescriptor() const;
    // Writes bLength of descriptor `index` (its bytes stay as they are).
    DescriptorBuilder& setLength(size_t index, UCHAR bLength);
    // Overwrites one byte of descriptor `index`, after build-time fields are filled.
    DescriptorBuilder& patch(size_t index, size_t offset, UCHAR value);
    // Drops bytes from the end of descriptor `index` (its bLength stays).
    DescriptorBuilder& chop(size_t index, size_t bytes);
    // Overrides of build-time fields: the configuration's wTotalLength and
    // bNumInterfaces, the last interface's bNumEndpoints, the last header's total.
    DescriptorBuilder& totalLength(USHORT value);
    DescriptorBuilder& numInterfaces(UCHAR value);
    DescriptorBuilder& numEndpoints(UCHAR value);
    DescriptorBuilder& headerTotalLength(USHORT value);

    // ---- Output ----
    Bytes deviceDescriptor() const;
    size_t configurationCount() const { return configurations_.size(); }
    Bytes configurationDescriptor(size_t index = 0) const;
    // Device descriptor followed by configuration 0: the unit file format.
    Bytes fileBytes() const;

private:
    struct Item {
        Bytes bytes;
        std::optional<UCHAR> lengthOverride;
        std::optional<UCHAR> numEndpointsOverride;  // interfaces
        std::vector<std::pair<size_t, UCHAR>> patches;
        // Audio-control headers.
        bool acHeader = false;
        uac::Version version = uac::Version::v2;
        std::optional<std::vector<UCHAR>> collection;
        std::optional<USHORT> totalOverride;
    };
    struct Configuration {
        std::vector<Item> items;  // items[0] is the configuration descriptor
        std::optional<USHORT> totalOverride;
        std::optional<UCHAR> interfacesOverride;
    };

    Item& append(Bytes bytes);
    Configuration& current();
    Item& item(size_t index);
    bool v1() const { return version_ == uac::Version::v1; }
    Bytes render(const Configuration& c) const;

    DeviceLayout device_;
    std::vector<Configuration> configurations_;
    uac::Version version_ = uac::Version::v2;
    std::optional<size_t> lastInterface_;
    std::optional<size_t> lastHeader_;
};

}  // namespace platform::usb
