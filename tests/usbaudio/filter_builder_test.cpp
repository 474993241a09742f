// The wave filter description built from the audio function: pins, nodes and
// connections of the built-in unit checked by the platform's validator and
// against the expected chains, the data ranges of each streaming interface, and
// the terminal-type categories.
#include <ostream>
#include <string>
#include <vector>

#include "kernel/usbaudio/filter_builder.h"
#include "kernel/usbaudio/filter_tables.h"
#include "platform/portcls/filter_validation.h"
#include "platform/portcls/ksmedia.h"
#include "tests/usbaudio/usbaudio_test_support.h"

// Found by the standard algorithms through argument lookup on the global type.
inline bool operator==(const PCCONNECTION_DESCRIPTOR& a, const PCCONNECTION_DESCRIPTOR& b) {
    return a.FromNode == b.FromNode && a.FromNodePin == b.FromNodePin && a.ToNode == b.ToNode &&
           a.ToNodePin == b.ToNodePin;
}
// Node numbers are cast to int so that PCFILTER_NODE, which is an unsigned minus one, prints as -1
// in a failed comparison instead of as a ten-digit number.
inline std::ostream& operator<<(std::ostream& os, const PCCONNECTION_DESCRIPTOR& c) {
    return os << "{" << static_cast<int>(c.FromNode) << "/" << c.FromNodePin << " -> " << static_cast<int>(c.ToNode)
              << "/" << c.ToNodePin << "}";
}

namespace ua::test {
namespace {

// A built description, freed as the adapter frees it.
struct BuiltFilter {
    // Zeroed at the start, because the destructor runs even when BuildFilter failed or was not
    // reached, and must then find null pointers.
    PCFILTER_DESCRIPTOR d{};
    // A copy of this struct would hand the same arrays to FreeFilterDescription twice, so the
    // tests keep each instance as a plain local.
    ~BuiltFilter() { FreeFilterDescription(&d); }
    // The description declares Pins with the port class's own type, but the array is made of the
    // larger FilterPinEntry. Indexing it without the cast would step by the wrong size and land
    // inside an entry. There is no bounds check, so PinCount has to be asserted first.
    const FilterPinEntry& pin(ULONG i) const { return reinterpret_cast<const FilterPinEntry*>(d.Pins)[i]; }
    const FilterNodeEntry& node(ULONG i) const { return reinterpret_cast<const FilterNodeEntry*>(d.Nodes)[i]; }
    // Copies the connections into a vector so that one comparison covers both count and order, and
    // a mismatch prints both lists through the operator above.
    std::vector<PCCONNECTION_DESCRIPTOR> connections() const {
        return {d.Connections, d.Connections + d.ConnectionCount};
    }
};

// As FromNode or ToNode this means the filter itself, and the pin number beside it is then a
// filter pin. So {F, 2, 0, kIn} runs from filter pin 2 to the input of node 0.
constexpr ULONG F = PCFILTER_NODE;
constexpr ULONG kIn = KSNODEPIN_STANDARD_IN;
constexpr ULONG kOut = KSNODEPIN_STANDARD_OUT;

class FilterBuilderTest : public UsbAudioTest {
protected:
    // Plugs the unit in before the function is made and started on that port. A failed start is
    // reported with EXPECT, since gtest's ASSERT macros need a function returning void; the test
    // then continues with a function that did not start.
    CUSBAudioCL& started(UnitDescription unitDescription) {
        const ULONG port = plug(std::move(unitDescription));
        CUSBAudioCL& f = make();
        EXPECT_EQ(start(f, port), STATUS_SUCCESS) << traces().text();
        return f;
    }
    // dataRanges is an array of pointers, and slot picks one of them. The cast holds only for
    // slots with an audio range; when an attribute list closes the array, its slot must be read as
    // KSATTRIBUTE_LIST instead.
    static const KSDATARANGE_AUDIO& range(const AudioStreamingInterface& s, ULONG slot) {
        return *reinterpret_cast<const KSDATARANGE_AUDIO*>(static_cast<const PKSDATARANGE*>(s.dataRanges)[slot]);
    }
};

TEST_F(FilterBuilderTest, BuiltInUnitGivesTheTwoChainsAndPassesTheValidator) {
    CUSBAudioCL& f = started(platform::usb::builtInUnit());
    BuiltFilter b;
    ASSERT_EQ(f.BuildFilter(&b.d), STATUS_SUCCESS);
    // Comparing the validator's findings as text makes a failure show each problem found, not just
    // that there was one.
    EXPECT_EQ(platform::describeFilterProblems(platform::validateFilterDescriptor(&b.d)), "");
    EXPECT_EQ(b.d.AutomationTable, &g_filterAutomationTable);
    // The port class walks the array in steps of PinSize, so it must be the size of the whole
    // entry, including the driver's own part behind the descriptor.
    EXPECT_EQ(b.d.PinSize, sizeof(FilterPinEntry));
    EXPECT_EQ(b.d.NodeSize, b.d.PinSize);

    // Each direction gives one streaming pin and one bridge pin. The assertion stops the test here
    // on a shorter array, which the lookups below would overrun.
    ASSERT_EQ(b.d.PinCount, 4u);
    const KSPIN_DESCRIPTOR& renderPin = b.pin(0).Descriptor.KsPinDescriptor;
    EXPECT_EQ(renderPin.Communication, KSPIN_COMMUNICATION_SINK);
    EXPECT_EQ(renderPin.DataFlow, KSPIN_DATAFLOW_IN);
    EXPECT_EQ(*renderPin.Category, KSCATEGORY_AUDIO);
    // The pin points at the interface's own array of ranges and not at a copy, so the streaming
    // interface has to outlive the description.
    EXPECT_EQ(renderPin.DataRanges, f.renderInterface->dataRanges);
    EXPECT_EQ(b.pin(0).Descriptor.MaxFilterInstanceCount, 1u);
    const KSPIN_DESCRIPTOR& speaker = b.pin(1).Descriptor.KsPinDescriptor;
    EXPECT_EQ(speaker.Communication, KSPIN_COMMUNICATION_BRIDGE);
    // Data flow is seen from the filter: sound enters at the render pin and leaves at the speaker
    // pin, so the two ends of one chain have opposite directions.
    EXPECT_EQ(speaker.DataFlow, KSPIN_DATAFLOW_OUT);
    EXPECT_EQ(*speaker.Category, KSNODETYPE_SPEAKER);
    EXPECT_EQ(speaker.DataRanges[0], &g_analogBridgeRange);
    EXPECT_EQ(b.pin(2).Descriptor.KsPinDescriptor.DataFlow, KSPIN_DATAFLOW_IN);
    EXPECT_EQ(b.pin(3).Descriptor.KsPinDescriptor.DataRanges, f.captureInterface->dataRanges);
    // Connections name pins by array position, so the index kept in each entry must equal the
    // place where the entry stands.
    for (ULONG i = 0; i < 4; ++i) {
        EXPECT_EQ(b.pin(i).Own.index, i);
        EXPECT_EQ(b.pin(i).Own.kind, kFilterEntryPin);
    }

    // ADC, DAC, then mute and volume of each feature unit.
    ASSERT_EQ(b.d.NodeCount, 6u);
    const GUID* types[] = {&KSNODETYPE_ADC, &KSNODETYPE_DAC, &KSNODETYPE_MUTE, &KSNODETYPE_VOLUME, &KSNODETYPE_MUTE,
                           &KSNODETYPE_VOLUME};
    for (ULONG i = 0; i < 6; ++i) EXPECT_EQ(*b.node(i).Descriptor.Type, *types[i]) << "node " << i;
    // The converters stand for no entity of the unit, so code going from a node to its entity has
    // to expect null here. Node 2 does have one, feature unit 2.
    EXPECT_EQ(b.node(0).Own.entity, nullptr);
    EXPECT_EQ(b.node(2).Own.entity->GetID(), 2);
    EXPECT_EQ(b.node(2).Descriptor.AutomationTable, &g_muteNodeAutomationTable);
    EXPECT_EQ(b.node(3).Descriptor.AutomationTable, &g_volumeNodeAutomationTable);

    // Capture: pin 2, ADC, volume 5, mute 4, pin 3; render: pin 0, volume 3, mute 2, DAC, pin 1.
    const std::vector<PCCONNECTION_DESCRIPTOR> expected = {
        {F, 2, 0, kIn}, {0, kOut, 5, kIn}, {5, kOut, 4, kIn}, {4, kOut, F, 3},
        {F, 0, 3, kIn}, {3, kOut, 2, kIn}, {2, kOut, 1, kIn}, {1, kOut, F, 1},
    };
    // The order counts: the capture chain comes first, then render. Within a feature unit the
    // signal passes volume before mute although mute has the lower node number, hence 5 before 4
    // and 3 before 2.
    EXPECT_EQ(b.connections(), expected);

    // Each chain is left a ring: from the render pin around to the speaker and back.
    ULONG steps = 0;
    // The walk counts the entries other than the starting one: volume 3, mute 2, DAC 1 and speaker
    // pin 1 give 4. The limit of 10 ends the loop if the links do not lead back to the start.
    const LIST_ENTRY* start = &b.pin(0).Own.link;
    for (const LIST_ENTRY* e = start->Flink; e != start && steps < 10; e = e->Flink) ++steps;
    EXPECT_EQ(steps, 4u);
}

TEST_F(FilterBuilderTest, UnitsWithoutAFeatureSourceStandOutsideTheChains) {
    // IT 1 -> FU 2 (bass, treble) -> selector 7 -> FU 8 (mute) -> OT 3; FU 9 without controls feeds OT 11.
    DescriptorBuilder b;
    uac2Device(b);
    b.interfaceAssociation(0, 2).audioControl(uac::Version::v2, 0);
    // Bass and treble are two controls of one unit, yet they share a single tone node, which is
    // why only four nodes are expected below.
    const ULONG bassTreble = uac::controlBits(uac::kControlReadWrite, 3) | uac::controlBits(uac::kControlReadWrite, 5);
    const ULONG mute = uac::controlBits(uac::kControlReadWrite, uac::kCsMute);
    b.clockSource(10)
        .inputTerminal(1, uac::kTerminalUsbStreaming, 10, 2)
        .featureUnit(2, 1, {bassTreble, 0, 0})
        .selectorUnit(7, {2})
        .featureUnit(8, 7, {mute, 0, 0})
        .outputTerminal(3, 0x0300, 8, 10);
    uac2RenderStreaming(b);
    CUSBAudioCL& f = started(describeUnit(b, Speed::High));
    BuiltFilter d;
    ASSERT_EQ(f.BuildFilter(&d.d), STATUS_SUCCESS);
    EXPECT_EQ(platform::describeFilterProblems(platform::validateFilterDescriptor(&d.d)), "");
    ASSERT_EQ(d.d.PinCount, 2u);
    // Without a matching node type the bridge pin is still built and connected; only its category
    // stays null, so readers must check the pointer before using it.
    EXPECT_EQ(d.pin(1).Descriptor.KsPinDescriptor.Category, nullptr) << "type 0x0300 has no category";
    // DAC, tone of FU 2, the selector, mute of FU 8.
    ASSERT_EQ(d.d.NodeCount, 4u);
    EXPECT_EQ(*d.node(1).Descriptor.Type, KSNODETYPE_TONE);
    EXPECT_EQ(*d.node(2).Descriptor.Type, KSNODETYPE_DEV_SPECIFIC);
    EXPECT_EQ(*d.node(3).Descriptor.Type, KSNODETYPE_MUTE);
    // The tone node leads straight to the DAC. Nodes 2 and 3 exist and can be addressed, but no
    // connection names them, although the selector and unit 8 lie on the unit's signal path.
    const std::vector<PCCONNECTION_DESCRIPTOR> expected = {{F, 0, 1, kIn}, {1, kOut, 0, kIn}, {0, kOut, F, 1}};
    EXPECT_EQ(d.connections(), expected);
    for (ULONG i : {2u, 3u}) {
        // A list entry that points to itself is an empty ring, so a walk that begins there ends at
        // once instead of following a null link.
        const LIST_ENTRY& link = d.node(i).Own.link;
        EXPECT_EQ(link.Flink, &link) << "node " << i << " left self-linked";
    }
}

TEST_F(FilterBuilderTest, SecondBridgePinOfADirectionStaysOutOfTheChain) {
    // Two inputs (mic and line) into one capture path would otherwise connect pin to pin.
    DescriptorBuilder b;
    uac2Device(b);
    b.interfaceAssociation(0, 2).audioControl(uac::Version::v2, 0);
    // Terminal 5 feeds no other entity, while terminal 4 reaches the streaming terminal through
    // feature unit 6. Both are inputs of the same direction and so both get a bridge pin.
    b.clockSource(10)
        .inputTerminal(4, 0x0201, 10, 2)
        .inputTerminal(5, 0x0603, 10, 2)
        .featureUnit(6, 4, {kFuMuteVolumeRw, 0, 0})
        .outputTerminal(7, uac::kTerminalUsbStreaming, 6, 10);
    b.streamingInterface(1, 0);
    b.streamingInterface(1, 1).asGeneral2(7, 2).formatType1(2, 16);
    b.endpoint(EndpointLayout::isoData(0x81, platform::usb::kSyncAsynchronous, 200, 1)).classEndpoint();
    CUSBAudioCL& f = started(describeUnit(b, Speed::High));
    BuiltFilter d;
    ASSERT_EQ(f.BuildFilter(&d.d), STATUS_SUCCESS);
    EXPECT_EQ(platform::describeFilterProblems(platform::validateFilterDescriptor(&d.d)), "");
    // mic pin 0, ADC 0, volume 2, mute 1, streaming pin 2; the line pin 1 alone.
    const std::vector<PCCONNECTION_DESCRIPTOR> expected = {
        {F, 0, 0, kIn}, {0, kOut, 2, kIn}, {2, kOut, 1, kIn}, {1, kOut, F, 2}};
    EXPECT_EQ(d.connections(), expected);
    // The line pin still counts as a pin, and so moves the streaming pin to number 2, but its link
    // stays on itself and it appears in no connection.
    EXPECT_EQ(d.pin(1).Own.link.Flink, &d.pin(1).Own.link);
}

TEST_F(FilterBuilderTest, FailedAllocationsFreeEverythingAndReportIt) {
    CUSBAudioCL& f = started(platform::usb::builtInUnit());
    // The description takes three allocations, so each round fails a later one. At failAt 3 two
    // arrays already exist and have to be released again.
    for (int failAt = 1; failAt <= 3; ++failAt) {
        SCOPED_TRACE(failAt);
        BuiltFilter d;
        pool().failNthAllocation(failAt, USBAUDIO_POOL_TAG);
        EXPECT_EQ(f.BuildFilter(&d.d), STATUS_INSUFFICIENT_RESOURCES);
        // The pointers must be null and not merely freed, because the destructor of d passes the
        // same description to FreeFilterDescription once more.
        EXPECT_EQ(d.d.Pins, nullptr);
        EXPECT_EQ(d.d.Nodes, nullptr);
        EXPECT_EQ(d.d.Connections, nullptr);
    }
}

TEST_F(FilterBuilderTest, DataRangesOfTheBuiltInUnitEndWithTheRawModeList) {
    CUSBAudioCL& f = started(platform::usb::builtInUnit());
    const AudioStreamingInterface& r = *f.renderInterface;
    ASSERT_EQ(r.dataRangeCount, 4u);  // 16, 24 and 32 bits, then the attribute list
    const ULONG bits[] = {16, 24, 32};
    for (ULONG k = 0; k < 3; ++k) {
        const KSDATARANGE_AUDIO& a = range(r, k);
        EXPECT_EQ(a.DataRange.FormatSize, sizeof(KSDATARANGE_AUDIO));
        EXPECT_EQ(a.DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
        EXPECT_EQ(a.DataRange.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
        EXPECT_EQ(a.MaximumChannels, 2u);
        // Minimum and maximum are equal because every range describes exactly one bit width;
        // another width means another range, not a wider one.
        EXPECT_EQ(a.MinimumBitsPerSample, bits[k]);
        EXPECT_EQ(a.MaximumBitsPerSample, bits[k]);
        EXPECT_EQ(a.MinimumSampleFrequency, 44100u);
        EXPECT_EQ(a.MaximumSampleFrequency, 192000u);
        // The attributes flag tells a reader that the next pointer in the array is an attribute
        // list and not a range. It therefore belongs on the last audio range alone, here slot 2,
        // directly before the list in slot 3.
        EXPECT_EQ(a.DataRange.Flags, k == 2 ? KSDATARANGE_ATTRIBUTES : 0u);
    }
    const auto* list = reinterpret_cast<const KSATTRIBUTE_LIST*>(static_cast<const PKSDATARANGE*>(r.dataRanges)[3]);
    EXPECT_EQ(list, &g_rawModeAttributeList);
    ASSERT_EQ(list->Count, 1u);
    // Size is expected to be that of the KSATTRIBUTE header, even though the entry is the longer
    // structure that carries the processing mode behind it.
    EXPECT_EQ(list->Attributes[0]->Size, sizeof(KSATTRIBUTE));
    EXPECT_EQ(reinterpret_cast<const KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE*>(list->Attributes[0])->SignalProcessingMode,
              AUDIO_SIGNALPROCESSINGMODE_RAW);
}

TEST_F(FilterBuilderTest, ReleaseOneRangesFromDiscreteRatesAndTheEightBitRule) {
    // Alternates: 16-bit at 44100, 96000, 48000; 8-bit tagged PCM (no range); 8-bit PCM8; type II without range.
    DescriptorBuilder b;
    platform::usb::DeviceLayout device;
    b.device(device).configuration();
    b.audioControl(uac::Version::v1, 0).collection({1});
    b.inputTerminal(1, uac::kTerminalUsbStreaming, 0, 2).outputTerminal(3, 0x0301, 1, 0);
    b.streamingInterface(1, 0);
    // The rates are deliberately out of order: the highest stands in the middle, so taking the
    // first and last entries would give 44100 to 48000 instead of 44100 to 96000.
    b.streamingInterface(1, 1).asGeneral1(1).formatType1(2, 2, 16, {44100, 96000, 48000});
    b.endpoint(EndpointLayout::isoData(0x01, platform::usb::kSyncAdaptive, 600, 1)).classEndpoint(1);
    // In USB audio, 8-bit samples tagged as PCM are signed, while 8-bit wave PCM is unsigned. The
    // two do not match, so this alternate yields no range; the PCM8 tag of alternate 3 stands for
    // the unsigned form.
    b.streamingInterface(1, 2).asGeneral1(1).formatType1(2, 1, 8, {44100});
    b.endpoint(EndpointLayout::isoData(0x01, platform::usb::kSyncAdaptive, 600, 1)).classEndpoint(1);
    b.streamingInterface(1, 3).asGeneral1(1, 1, 2).formatType1(2, 1, 8, {8000, 22050});
    b.endpoint(EndpointLayout::isoData(0x01, platform::usb::kSyncAdaptive, 600, 1)).classEndpoint(1);
    b.streamingInterface(1, 4);  // a second zero-bandwidth alternate: no class descriptors
    CUSBAudioCL& f = started(describeUnit(b, Speed::Full));
    const AudioStreamingInterface& r = *f.renderInterface;
    // Alternates 1 and 3 give one range each and the attribute list takes the third slot. An
    // alternate without a range leaves no gap, so slot 1 belongs to alternate 3.
    ASSERT_EQ(r.dataRangeCount, 3u);
    EXPECT_EQ(range(r, 0).MinimumSampleFrequency, 44100u);
    EXPECT_EQ(range(r, 0).MaximumSampleFrequency, 96000u);
    EXPECT_EQ(range(r, 1).MinimumBitsPerSample, 8u);
    EXPECT_EQ(range(r, 1).MinimumSampleFrequency, 8000u);
    EXPECT_EQ(range(r, 1).DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
}

// A rate whose packets the endpoint cannot hold is not offered: the range ends
// at the highest rate that fits, and an alternate that carries none has no range.
TEST_F(FilterBuilderTest, RangesEndWhereTheEndpointsPacketsStopCarryingTheRates) {
    DescriptorBuilder b;
    platform::usb::DeviceLayout device;
    b.device(device).configuration();
    b.audioControl(uac::Version::v1, 0).collection({1});
    b.inputTerminal(1, uac::kTerminalUsbStreaming, 0, 2).outputTerminal(3, 0x0301, 1, 0);
    b.streamingInterface(1, 0);
    // 255 channels at 13775680 Hz into 100 bytes: not one frame fits.
    b.streamingInterface(1, 1).asGeneral1(1).formatType1(255, 2, 16, {13775680});
    // One frame is 255 times 2, or 510 bytes, against 100 bytes in the packet. Rate times frame
    // size is 7025596800 here, more than 32 bits can hold, so a wrapped product could make the
    // alternate look small enough.
    b.endpoint(EndpointLayout::isoData(0x01, platform::usb::kSyncAdaptive, 100, 1)).classEndpoint(1);
    // 49 frames of 4 bytes: 48000 fits, 96000 does not.
    b.streamingInterface(1, 2).asGeneral1(1).formatType1(2, 2, 16, {44100, 96000, 48000});
    b.endpoint(EndpointLayout::isoData(0x01, platform::usb::kSyncAdaptive, 196, 1)).classEndpoint(1);
    b.streamingInterface(1, 3).asGeneral1(1).formatType1Continuous(2, 3, 24, 8000, 96000);
    // 288 bytes hold 48 frames of 6 bytes each millisecond, so the continuous range is cut at
    // 48000, inside its bounds, rather than dropped as a whole.
    b.endpoint(EndpointLayout::isoData(0x01, platform::usb::kSyncAdaptive, 288, 1)).classEndpoint(1);
    // Only rates above what the packets hold.
    b.streamingInterface(1, 4).asGeneral1(1).formatType1(1, 2, 16, {88200, 96000});
    // 100 bytes hold 50 frames of 2 bytes, which is 50000 Hz at most and below the lowest rate
    // listed.
    b.endpoint(EndpointLayout::isoData(0x01, platform::usb::kSyncAdaptive, 100, 1)).classEndpoint(1);
    CUSBAudioCL& f = started(describeUnit(b, Speed::Full));
    const AudioStreamingInterface& r = *f.renderInterface;
    ASSERT_EQ(r.dataRangeCount, 3u);  // the two that carry something, then the attribute list
    EXPECT_EQ(range(r, 0).MaximumChannels, 2u);
    EXPECT_EQ(range(r, 0).MinimumBitsPerSample, 16u);
    EXPECT_EQ(range(r, 0).MinimumSampleFrequency, 44100u);
    EXPECT_EQ(range(r, 0).MaximumSampleFrequency, 48000u);
    EXPECT_EQ(range(r, 1).MinimumBitsPerSample, 24u);
    EXPECT_EQ(range(r, 1).MinimumSampleFrequency, 8000u);
    EXPECT_EQ(range(r, 1).MaximumSampleFrequency, 48000u);

    // The selection agrees with the ranges.
    EXPECT_EQ(f.QueryAlternate(0, 1, 255, 16, 13775680), STATUS_NOT_SUPPORTED);
    // 96 frames of 4 bytes need 384 bytes and the endpoint takes 196. The alternate lists the
    // rate, but what the packets hold decides.
    EXPECT_EQ(f.QueryAlternate(0, 1, 2, 16, 96000), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(f.QueryAlternate(0, 1, 1, 16, 96000), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(f.QueryAlternate(0, 1, 2, 16, 48000), STATUS_SUCCESS);
    EXPECT_EQ(f.QueryAlternate(0, 1, 2, 24, 48000), STATUS_SUCCESS);
    ULONG channels = 0, bits = 0, minBits = 0, minRate = 0, maxRate = 0;
    ASSERT_EQ(f.GetStreamCaps(0, &channels, &minBits, &bits, &minRate, &maxRate), STATUS_SUCCESS);
    EXPECT_EQ(channels, 2u) << "not the 255 channels no packet holds";
    EXPECT_EQ(minBits, 16u);
    EXPECT_EQ(bits, 24u);
    // The capabilities are the union over the alternates that carry something: 8000 comes from the
    // 24-bit alternate, and the 16-bit minimum above from the other one.
    EXPECT_EQ(minRate, 8000u);
    EXPECT_EQ(maxRate, 48000u);
    EXPECT_EQ(f.GetBestFormatForRate(0, 1, 96000, &channels, &bits), STATUS_NO_MATCH);
    ASSERT_EQ(f.GetBestFormatForRate(0, 1, 48000, &channels, &bits), STATUS_SUCCESS);
    // Both remaining alternates carry 48000 with two channels, so the wider one wins.
    EXPECT_EQ(bits, 24u);
}

TEST(TerminalTypeToNodeTypeTest, MapsTheSixGroupsAndNothingElse) {
    struct Case {
        ULONG type;
        const GUID* expected;
    } cases[] = {
        {0x0201, &KSNODETYPE_MICROPHONE},    {0x0206, &KSNODETYPE_PROCESSING_MICROPHONE_ARRAY},
        {0x0301, &KSNODETYPE_SPEAKER},       {0x0307, &KSNODETYPE_LOW_FREQUENCY_EFFECTS_SPEAKER},
        {0x0405, &KSNODETYPE_ECHO_CANCELING_SPEAKERPHONE}, {0x0503, &KSNODETYPE_DOWN_LINE_PHONE},
        {0x0603, &KSNODETYPE_LINE_CONNECTOR}, {0x0713, &KSNODETYPE_SYNTHESIZER},
        {0x0200, nullptr}, {0x0207, nullptr}, {0x0300, nullptr}, {0x0308, nullptr}, {0x0101, nullptr},
        {0x0714, nullptr}, {0x0800, nullptr}, {0xFFFF, nullptr},
    };
    // The null cases sit just outside the groups, such as 0x0200 and 0x0207 around the
    // microphones, so a range check that is off by one at either end shows up here.
    for (const Case& c : cases) {
        const GUID* g = CUSBAudioCL::TerminalTypeToNodeType(c.type);
        if (c.expected == nullptr) {
            EXPECT_EQ(g, nullptr) << std::hex << c.type;
        } else {
            ASSERT_NE(g, nullptr) << std::hex << c.type;
            // The GUIDs are compared by value, since the mapping may return the address of a
            // different object with the same contents.
            EXPECT_EQ(*g, *c.expected) << std::hex << c.type;
        }
    }
    EXPECT_EQ(std::string(FilterGuidName(CUSBAudioCL::TerminalTypeToNodeType(0x0302))), "HEADPHONES");
    EXPECT_EQ(std::string(FilterGuidName(&KSCATEGORY_AUDIO)), "USB streaming");
    EXPECT_EQ(std::string(FilterGuidName(&KSNODETYPE_VOLUME)), "VOLUME");
}

class FilterBuilderBeforeWin81Test : public FilterBuilderTest {
protected:
    platform::MachineOptions machineOptions() override {
        platform::MachineOptions o;
        // Windows 8.1 is 0x06030000, so this is the release just below the limit where the raw
        // mode list begins to appear.
        o.windowsVersion = 0x06020000;  // Windows 8
        return o;
    }
};

TEST_F(FilterBuilderBeforeWin81Test, RangesCarryNoAttributeList) {
    CUSBAudioCL& f = started(platform::usb::builtInUnit());
    ASSERT_EQ(f.renderInterface->dataRangeCount, 3u);
    // Flag and list have to disappear together. With the flag still set on the last range, a
    // reader would look for a list behind the end of the array.
    EXPECT_EQ(range(*f.renderInterface, 2).DataRange.Flags, 0u);
    BuiltFilter d;
    ASSERT_EQ(f.BuildFilter(&d.d), STATUS_SUCCESS);
    EXPECT_EQ(platform::describeFilterProblems(platform::validateFilterDescriptor(&d.d)), "");
}

}  // namespace
}  // namespace ua::test
