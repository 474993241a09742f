// Writes the seed corpus of the descriptors fuzz target: every unit of the
// catalogue, its broken sets, and a few topologies the catalogue lacks, each as
// the device descriptor followed by the configuration descriptor.
//
//   make_descriptors_corpus DIRECTORY
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/usb/descriptor_builder.h"
#include "platform/usb/unit_catalogue.h"

namespace {

using namespace platform::usb;
namespace uac = platform::uac;

// Joins the two descriptors with no separator or length between them; the configuration simply
// starts where the 18-byte device descriptor ends. The directory must already exist, since
// ofstream does not create one.
void write(const std::string& directory, const std::string& name, const Bytes& device, const Bytes& configuration) {
    std::ofstream out(directory + "/" + name + ".bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(device.data()), static_cast<std::streamsize>(device.size()));
    out.write(reinterpret_cast<const char*>(configuration.data()), static_cast<std::streamsize>(configuration.size()));
}

// Takes the first configuration only; at(0) throws if the unit has none.
void write(const std::string& directory, const UnitDescription& u) {
    write(directory, u.name, u.device, u.configurations.at(0));
}

void write(const std::string& directory, const std::string& name, const DescriptorBuilder& b) {
    write(directory, name, b.deviceDescriptor(), b.configurationDescriptor());
}

DeviceLayout device(USHORT bcdUSB = 0x0200) {
    DeviceLayout d;
    d.vendorId = 0x1234;
    d.productId = 0x0001;
    d.bcdUSB = bcdUSB;
    return d;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::string directory = argv[1];
    // Unit names become file names, so they must be distinct across both lists: a later file
    // replaces an earlier one of the same name.
    for (const UnitDescription& u : catalogue()) write(directory, u);
    for (const UnitDescription& u : brokenUnits()) write(directory, u);

    // Release 1.0 with processing, extension and selector units and a continuous range.
    DescriptorBuilder uac1;
    uac1.device(device(0x0110)).configuration();
    // Selector 9 chooses between unit 8 and terminal 1 directly, then feeds feature unit 2 and the
    // speaker terminal. Each raw entry opens with its own length, 13, which must match its byte
    // count because parsers step by it.
    uac1.audioControl(uac::Version::v1, 0)
        .inputTerminal(1, uac::kTerminalUsbStreaming, 0, 2)
        .raw({13, 0x24, 0x07, 7, 0x01, 0x00, 1, 1, 2, 0x03, 0x00, 0, 0})
        .raw({13, 0x24, 0x08, 8, 0x34, 0x12, 1, 7, 2, 0x03, 0x00, 0, 0})
        .selectorUnit(9, {8, 1})
        .featureUnit(2, 9, {0x3, 0x2, 0x2}, 2)
        .outputTerminal(3, uac::kTerminalSpeaker, 2, 0);
    uac1.streamingInterface(1, 0);
    uac1.streamingInterface(1, 1).asGeneral1(1).formatType1Continuous(2, 2, 16, 8000, 96000);
    // 388 bytes is 97 frames of 4 bytes: the 96 that 96 kHz needs in 1 ms, and one to spare.
    uac1.endpoint(EndpointLayout::isoData(0x01, kSyncAdaptive, 388, 1)).classEndpoint(uac::kEp1SamplingFreqControl);
    write(directory, "uac1-units-continuous", uac1);

    // Release 2.0 with a two-input clock selector, a multiplier and a type III alternate.
    DescriptorBuilder uac2;
    uac2.device(device()).configuration();
    uac2.interfaceAssociation(0, 2).audioControl(uac::Version::v2, 0);
    // Both terminals below name selector 40 as their clock, so their rate depends on which of 10
    // and 11 it picks. Multiplier 12 takes source 10, but no other entity here refers to it.
    uac2.clockSource(10).clockSource(11, uac::kClockExternal, 0x05).clockMultiplier(12, 10).clockSelector(40, {10, 11});
    uac2.inputTerminal(1, uac::kTerminalUsbStreaming, 40, 2).outputTerminal(3, uac::kTerminalSpdif, 1, 40);
    uac2.streamingInterface(1, 0);
    uac2.streamingInterface(1, 1).asGeneral2(1, 2).formatType1(4, 24);
    uac2.endpoint(EndpointLayout::isoData(0x01, kSyncAsynchronous, 392, 1)).classEndpoint();
    // Asynchronous playback runs on the unit's clock, so this IN endpoint reports the rate back to
    // the host.
    uac2.endpoint(EndpointLayout::isoFeedback(0x81, 4, 4));
    // The type III mark is in the general descriptor, while the format descriptor still comes from
    // formatType1. This alternate reuses endpoint 0x01 with a smaller packet and has no feedback
    // endpoint, unlike alternate 1.
    uac2.streamingInterface(1, 2).asGeneral2(1, 2, 0x1, 0x3, 0, uac::kFormatTypeIII).formatType1(2, 16);
    uac2.endpoint(EndpointLayout::isoData(0x01, kSyncAsynchronous, 200, 1)).classEndpoint();
    write(directory, "uac2-selector-multiplier-type3", uac2);
    return 0;
}
