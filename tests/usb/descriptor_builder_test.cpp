// The descriptor builder: the fields it fills at build time, the layouts of the
// class descriptors at the offsets the driver reads, and the ways it breaks sets.
#include <gtest/gtest.h>

#include "platform/usb/descriptor_builder.h"

namespace {

using namespace platform::usb;
namespace uac = platform::uac;

// Reads a little-endian field, the byte order of USB descriptors: 34 12 gives 0x1234. Both at and
// at + 1 must lie inside b.
USHORT u16(const Bytes& b, size_t at) { return static_cast<USHORT>(b[at] | b[at + 1] << 8); }
// Three bytes, the width of a UAC 1.0 sampling rate: 44 AC 00 gives 44100.
ULONG u24(const Bytes& b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16; }
// The top byte is widened to ULONG before the shift, since shifting a value of 0x80 or more by 24
// as an int would reach the sign bit.
ULONG u32(const Bytes& b, size_t at) { return u24(b, at) | static_cast<ULONG>(b[at + 3]) << 24; }

// The descriptors of a set, split by bLength.
std::vector<Bytes> split(const Bytes& set) {
    std::vector<Bytes> out;
    // Goes on only while a two-byte header is left, bLength is at least 2 and the whole descriptor
    // fits. A bLength of zero would otherwise loop for good. It stops quietly at the first misfit,
    // so a caller that needs the whole set compares the sizes, as the first test does.
    for (size_t p = 0; p + 2 <= set.size() && set[p] >= 2 && p + set[p] <= set.size(); p += set[p]) {
        out.emplace_back(set.begin() + static_cast<ptrdiff_t>(p), set.begin() + static_cast<ptrdiff_t>(p + set[p]));
    }
    return out;
}

DescriptorBuilder uac2Function() {
    DeviceLayout device;
    device.vendorId = 0x1234;
    device.productId = 0x5678;
    DescriptorBuilder b;
    // The order of the calls is the order of the descriptors, and the tests index by it:
    // configuration 0, association 1, control interface 2, header 3, clock source 4, selector 5,
    // input terminal 6, feature unit 7, output terminal 8, interrupt endpoint 9, alternates 10 and
    // 11, general 12, format 13, data endpoint 14, its class descriptor 15, feedback 16. Inserting
    // a call shifts those indexes.
    b.device(device)
        .configuration()
        .interfaceAssociation(0, 2)
        .audioControl(uac::Version::v2, 0)
        .clockSource(10)
        .clockSelector(11, {10, 12}, 0x03)
        .inputTerminal(1, uac::kTerminalUsbStreaming, 11, 2, 0x3, 0x0004)
        .featureUnit(2, 1, {0xF, 0xC, 0xC})
        .outputTerminal(3, uac::kTerminalSpeaker, 2, 11, 0x0004)
        .endpoint(EndpointLayout::interrupt(0x83, 6, 4))
        .streamingInterface(1, 0)
        .streamingInterface(1, 1)
        .asGeneral2(1, 2)
        .formatType1(4, 24)
        .endpoint(EndpointLayout::isoData(0x01, kSyncAsynchronous, 200, 1))
        .classEndpoint()
        .endpoint(EndpointLayout::isoFeedback(0x81, 4, 4));
    return b;
}

TEST(DescriptorBuilder, FillsTotalsCountsAndTheDeviceDescriptor) {
    DescriptorBuilder b = uac2Function();
    const Bytes dev = b.deviceDescriptor();
    ASSERT_EQ(dev.size(), 18u);
    EXPECT_EQ(u16(dev, 8), 0x1234);
    EXPECT_EQ(u16(dev, 10), 0x5678);
    EXPECT_EQ(dev[17], 1);  // configurations written

    const Bytes c = b.configurationDescriptor();
    EXPECT_EQ(u16(c, 2), c.size());
    // Interface 1 has two alternate settings but counts once, so three interface descriptors give
    // bNumInterfaces 2.
    EXPECT_EQ(c[4], 2);  // interfaces 0 and 1
    const std::vector<Bytes> d = split(c);
    size_t consumed = 0;
    for (const Bytes& x : d) consumed += x.size();
    // Proves that split reached the end of the set; had it stopped early, the indexes used below
    // would not mean what they should.
    ASSERT_EQ(consumed, c.size());

    // Interface endpoints counted: AC 1 (interrupt), AS alt 0 none, AS alt 1 two.
    std::vector<UCHAR> endpoints;
    for (const Bytes& x : d) {
        // Byte 1 is the descriptor type and byte 4 of an interface descriptor is bNumEndpoints,
        // which the builder has to fill in after the endpoints have been added.
        if (x[1] == USB_INTERFACE_DESCRIPTOR_TYPE) endpoints.push_back(x[4]);
    }
    EXPECT_EQ(endpoints, (std::vector<UCHAR>{1, 0, 2}));

    // The header's total covers the header and the entities, not the endpoint after them.
    const Bytes& header = d[3];
    ASSERT_EQ(header[2], uac::kAcHeader);
    EXPECT_EQ(u16(header, 3), uac::kBcdAdc2);
    // Header 9, clock source 8, selector 7 + 2 pins, input terminal 17, feature unit 6 + 3 * 4,
    // output terminal 12: 73 bytes.
    EXPECT_EQ(u16(header, 6), 9u + 8 + 9 + 17 + 18 + 12);
}

TEST(DescriptorBuilder, WritesUac2EntitiesAtTheOffsetsTheDriverReads) {
    const std::vector<Bytes> d = split(uac2Function().configurationDescriptor());
    const Bytes& clock = d[4];
    EXPECT_EQ(clock.size(), 8u);
    EXPECT_EQ(clock[2], uac::kAc2ClockSource);
    EXPECT_EQ(clock[3], 10);
    // The builder's default, since uac2Function() passes only the clock's id.
    EXPECT_EQ(clock[5], 0x07);  // bmControls
    const Bytes& selector = d[5];
    EXPECT_EQ(selector.size(), 7u + 2);
    EXPECT_EQ(selector[4], 2);  // bNrInPins
    EXPECT_EQ(selector[5], 10);
    EXPECT_EQ(selector[6], 12);
    // The controls byte comes after the pin list, so its offset depends on the number of pins: 5 +
    // 2 = 7.
    EXPECT_EQ(selector[7], 0x03);
    const Bytes& it = d[6];
    EXPECT_EQ(it.size(), 17u);
    EXPECT_EQ(u16(it, 4), uac::kTerminalUsbStreaming);
    EXPECT_EQ(it[7], 11);  // bCSourceID
    EXPECT_EQ(it[8], 2);   // bNrChannels
    EXPECT_EQ(u16(it, 14), 0x0004);
    const Bytes& fu = d[7];
    // A UAC 2.0 feature unit has 6 fixed bytes and a four-byte control mask for each channel, the
    // master included: (18 - 6) / 4 = 3.
    EXPECT_EQ((fu.size() - 6) / 4, 3u);  // master and two channels
    EXPECT_EQ(fu[4], 1);
    EXPECT_EQ(u32(fu, 5), 0xFu);
    // The masks start at byte 5, so the first channel's mask is at 5 + 4 = 9.
    EXPECT_EQ(u32(fu, 9), 0xCu);
    const Bytes& ot = d[8];
    EXPECT_EQ(ot.size(), 12u);
    EXPECT_EQ(ot[7], 2);   // bSourceID
    EXPECT_EQ(ot[8], 11);  // bCSourceID
    EXPECT_EQ(u16(ot, 9), 0x0004);
    const Bytes& general = d[12];
    EXPECT_EQ(general.size(), 16u);
    EXPECT_EQ(general[3], 1);  // bTerminalLink
    EXPECT_EQ(general[5], uac::kFormatTypeI);
    EXPECT_EQ(u32(general, 6), uac::kFormatsPcm);
    EXPECT_EQ(general[10], 2);
    const Bytes& format = d[13];
    EXPECT_EQ(format.size(), 6u);
    EXPECT_EQ(format[4], 4);
    EXPECT_EQ(format[5], 24);
    const Bytes& data = d[14];
    EXPECT_EQ(data.size(), 7u);
    // The low two bits of bmAttributes hold the transfer type and the next two the synchronisation
    // type, hence the combined value.
    EXPECT_EQ(data[3], USB_ENDPOINT_TYPE_ISOCHRONOUS | kSyncAsynchronous);
    EXPECT_EQ(u16(data, 4), 200);
    EXPECT_EQ(d[15].size(), 8u);  // UAC 2.0 EP_GENERAL
    EXPECT_EQ(d[16][3], USB_ENDPOINT_TYPE_ISOCHRONOUS | kUsageFeedback);
}

TEST(DescriptorBuilder, WritesUac1LayoutsAndTheInterfaceCollection) {
    DescriptorBuilder b;
    // Without an association, the control interface is d[1] and the header d[2]. The first
    // streaming interface takes d[6] to d[11] and the second d[12] to d[16], so its format is
    // d[15].
    b.configuration()
        .audioControl(uac::Version::v1, 0)
        .inputTerminal(1, uac::kTerminalUsbStreaming, 0, 2)
        .featureUnit(2, 1, {0x01, 0x0202, 0x0202}, 2)
        .outputTerminal(3, uac::kTerminalSpeaker, 2, 0)
        .streamingInterface(1, 0)
        .streamingInterface(1, 1)
        .asGeneral1(1)
        .formatType1(2, 2, 16, {44100, 48000})
        .endpoint(EndpointLayout::isoData(0x01, kSyncAdaptive, 196, 1))
        .classEndpoint(uac::kEp1SamplingFreqControl)
        .streamingInterface(2, 0)
        .streamingInterface(2, 1)
        .asGeneral1(3)
        .formatType1Continuous(1, 3, 24, 8000, 96000)
        .endpoint(EndpointLayout::isoData(0x82, kSyncAsynchronous, 294, 1));
    const Bytes c = b.configurationDescriptor();
    const std::vector<Bytes> d = split(c);
    const Bytes& header = d[2];
    // A UAC 1.0 header lists the streaming interfaces, one byte each after 8 fixed bytes. The
    // builder can complete it only once it has seen interfaces 1 and 2, which are added later.
    ASSERT_EQ(header.size(), 8u + 2);
    EXPECT_EQ(u16(header, 3), uac::kBcdAdc1);
    // Header 10, input terminal 12, feature unit 7 + 3 * 2, output terminal 9: 44 bytes.
    EXPECT_EQ(u16(header, 5), 10u + 12 + (7 + 3 * 2) + 9);
    EXPECT_EQ(header[7], 2);
    EXPECT_EQ(header[8], 1);
    EXPECT_EQ(header[9], 2);
    EXPECT_EQ(d[3].size(), 12u);  // IT
    const Bytes& fu = d[4];
    EXPECT_EQ(fu[5], 2);                       // bControlSize
    EXPECT_EQ((fu.size() - 7) / fu[5], 3u);    // channels with the master
    // With two-byte controls the master mask is at byte 6 and channel 1 follows at 6 + 2 = 8.
    EXPECT_EQ(u16(fu, 8), 0x0202);             // channel 1
    EXPECT_EQ(d[5].size(), 9u);                // OT
    const Bytes& format = d[9];
    // Eight fixed bytes and three for each of the two rates: 14. The rates therefore stand at
    // bytes 8 and 11.
    EXPECT_EQ(format.size(), 8u + 6);
    EXPECT_EQ(format[7], 2);  // bSamFreqType
    EXPECT_EQ(u24(format, 8), 44100u);
    EXPECT_EQ(u24(format, 11), 48000u);
    const Bytes& endpoint = d[10];
    EXPECT_EQ(endpoint.size(), 9u);  // audio endpoint with bRefresh and bSynchAddress
    EXPECT_EQ(d[11].size(), 7u);     // UAC 1.0 EP_GENERAL
    EXPECT_EQ(d[11][3], uac::kEp1SamplingFreqControl);
    const Bytes& continuous = d[15];
    // A count of zero marks a continuous range; the two values after it are then the lowest and
    // the highest rate, not a list.
    EXPECT_EQ(continuous[7], 0);
    EXPECT_EQ(u24(continuous, 8), 8000u);
    EXPECT_EQ(u24(continuous, 11), 96000u);
    EXPECT_EQ(u16(c, 2), c.size());
}

TEST(DescriptorBuilder, BreaksSetsOnRequest) {
    const size_t good = uac2Function().configurationDescriptor().size();
    {
        DescriptorBuilder b = uac2Function();
        b.totalLength(static_cast<USHORT>(good - 20)).numInterfaces(7);
        const Bytes c = b.configurationDescriptor();
        EXPECT_EQ(c.size(), good);  // the bytes stay; only the fields lie
        EXPECT_EQ(u16(c, 2), good - 20);
        EXPECT_EQ(c[4], 7);
    }
    {
        DescriptorBuilder b = uac2Function();
        b.setLength(b.lastDescriptor(), 0);
        const Bytes c = b.configurationDescriptor();
        // The last descriptor is the seven-byte feedback endpoint, so its bLength lies seven bytes
        // before the end.
        EXPECT_EQ(c[c.size() - 7], 0);
    }
    {
        DescriptorBuilder b;
        b.configuration().audioControl(uac::Version::v2, 0);
        // Taken straight after audioControl, because lastDescriptor() moves on with the next
        // descriptor added and the patch below is aimed at the header.
        const size_t header = b.lastDescriptor();
        b.clockSelector(40, {40}).headerTotalLength(500).patch(header, 5, 0x55);
        b.interface(1, 0, 1, 2, 0x20).numEndpoints(3);
        b.endpoint(EndpointLayout::isoData(0x01, kSyncAsynchronous, 100, 1));
        b.chop(b.lastDescriptor(), 2);
        const std::vector<Bytes> d = split(b.configurationDescriptor());
        // The true total would be 9 + 8 = 17; the override has to survive the filling of totals at
        // build time.
        EXPECT_EQ(u16(d[2], 6), 500);
        EXPECT_EQ(d[2][5], 0x55);
        EXPECT_EQ(d[3][3], 40);
        EXPECT_EQ(d[3][5], 40);  // the selector names itself
        EXPECT_EQ(d[4][4], 3);   // bNumEndpoints overstated
        EXPECT_EQ(d.size(), 5u);  // the chopped endpoint claims 7 bytes and has 5
        // Configuration 9, interface 9, header 9, selector with one pin 8, interface 9, and the 5
        // bytes left of the endpoint.
        EXPECT_EQ(b.configurationDescriptor().size(), 9u + 9 + 9 + 8 + 9 + 5);
    }
}

TEST(MaxPacketBytes, CountsOneFrameMoreThanTheNominalPacket) {
    struct Case {
        ULONG rate, channels, subslot;
        Speed speed;
        USHORT bytes;
    };
    const Case cases[] = {
        {48000, 2, 3, Speed::Full, 49 * 6}, {44100, 2, 2, Speed::Full, 46 * 4}, {48000, 2, 4, Speed::High, 7 * 8},
        {192000, 2, 4, Speed::High, 25 * 8}, {44100, 2, 3, Speed::High, 7 * 6},
    };
    // The rate divided by the packets per second, 1000 at full speed and 8000 at high speed, is
    // rounded up and one frame is added. So 44100 at full speed gives 44.1, then 45, then 46
    // frames of 4 bytes; at high speed it gives 5.5, then 6, then 7 frames of 6 bytes.
    for (const Case& k : cases) EXPECT_EQ(maxPacketBytes(k.rate, k.channels, k.subslot, k.speed), k.bytes) << k.rate;
}

}  // namespace
