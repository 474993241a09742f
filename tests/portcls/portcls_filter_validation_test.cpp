// The filter-description checks on a sound description and on one broken
// description per fault, the strides, and the walk over a pin's data ranges.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/portcls/filter_entries.h"
#include "platform/portcls/filter_validation.h"

namespace {

using platform::FilterFault;

// Builds one complete filter description in memory, expects the validator to accept it, then
// damages a fresh copy in one way per case and expects the matching fault to be reported first and
// at the right place. SampleFilter owns the arrays, tables and ranges that its filter member
// points to, so each test can edit one field and pass the same descriptor on. The later tests use
// the same sample to check lookup of pins and nodes by stride and the pairing of data ranges with
// attribute lists. Nothing here calls the property handler; it only gives the items a non-null
// function pointer.
NTSTATUS NoHandler(PPCPROPERTY_REQUEST) { return STATUS_SUCCESS; }

// A driver's own fields after each descriptor, as a filter builder keeps them.
struct EntryFields {
    PVOID entity;
    ULONG index;
    UCHAR kind;
    LIST_ENTRY link;
};
using PinEntry = platform::PcPinEntry<EntryFields>;
using NodeEntry = platform::PcNodeEntry<EntryFields>;

// The shape of a small duplex unit: render streaming pin 0 -> volume -> mute ->
// DAC -> speaker pin 1; microphone pin 2 -> ADC -> volume -> mute -> capture
// streaming pin 3. Pins 0 and 3 carry a PCM range and a flagged range followed
// by its raw-mode attribute list.
struct SampleFilter {
    // A valid item needs a set and at least one entry in its table. The broken cases clear Set
    // here, or clear the table's pointer to this array while its count stays 1.
    PCPROPERTY_ITEM volumeItems[1] = {
        {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
         PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, NoHandler}};
    PCPROPERTY_ITEM filterItems[1] = {{&KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID,
                                       PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, NoHandler}};
    // The first three values are the property stride, count and array. The method and event groups
    // have zero strides, zero counts and null arrays, which is acceptable because nothing is
    // counted in them.
    PCAUTOMATION_TABLE volumeTable{sizeof(PCPROPERTY_ITEM), 1, volumeItems, 0, 0, nullptr, 0, 0, nullptr, 0};
    PCAUTOMATION_TABLE filterTable{sizeof(PCPROPERTY_ITEM), 1, filterItems, 0, 0, nullptr, 0, 0, nullptr, 0};

    KSPIN_INTERFACE streaming{};
    KSDATARANGE_AUDIO pcm16{};
    KSDATARANGE_AUDIO pcm24{};
    KSDATARANGE analog{};
    KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE rawMode{};
    // An attribute list is reached through two pointers: the list points to this array, and each
    // slot points to the header at the start of a larger attribute structure.
    PKSATTRIBUTE rawModeAttributes[1] = {};
    KSATTRIBUTE_LIST rawModeList{};
    // Three slots hold only two ranges: slot 0 is pcm16, slot 1 is pcm24, and slot 2 is the
    // attribute list that belongs to slot 1.
    PKSDATARANGE streamRanges[3] = {};
    // Pins 1 and 2 share this array, and pins 0 and 3 share streamRanges. Damage to a shared range
    // therefore affects two pins, and the cases expect the lower pin number to be reported first.
    PKSDATARANGE bridgeRanges[1] = {};

    PinEntry pins[4] = {};
    NodeEntry nodes[6] = {};
    PCCONNECTION_DESCRIPTOR connections[8] = {};
    PCFILTER_DESCRIPTOR filter{};

    // Fills the ranges first, then pins, nodes and connections, and finally the filter that refers
    // to them. Members not set here stay zero from their initializers, so optional parts such as
    // mediums and categories have a count of zero and a null array.
    SampleFilter() {
        streaming.Set = KSINTERFACESETID_Standard;
        streaming.Id = KSINTERFACE_STANDARD_STREAMING;
        for (KSDATARANGE_AUDIO* range : {&pcm16, &pcm24}) {
            // An audio range must declare the size of the whole audio structure. With the size of
            // a bare KSDATARANGE, the channel, bit and frequency limits would lie outside the
            // declared range, which one of the broken cases relies on.
            range->DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
            range->DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
            range->DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
            range->DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
            range->MaximumChannels = 2;
            range->MinimumSampleFrequency = 44100;
            range->MaximumSampleFrequency = 192000;
        }
        pcm16.MinimumBitsPerSample = pcm16.MaximumBitsPerSample = 16;
        pcm24.MinimumBitsPerSample = pcm24.MaximumBitsPerSample = 24;
        // This flag is the only sign that the next slot holds an attribute list and not another
        // range. It must agree with the order of streamRanges and with the pin's DataRangesCount.
        pcm24.DataRange.Flags = KSDATARANGE_ATTRIBUTES;
        analog.FormatSize = sizeof(KSDATARANGE);
        analog.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        analog.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
        analog.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
        rawMode.AttributeHeader.Size = sizeof(KSATTRIBUTE);
        rawMode.AttributeHeader.Attribute = KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE;
        rawMode.SignalProcessingMode = AUDIO_SIGNALPROCESSINGMODE_RAW;
        rawModeAttributes[0] = &rawMode.AttributeHeader;
        rawModeList = {1, rawModeAttributes};
        streamRanges[0] = &pcm16.DataRange;
        streamRanges[1] = &pcm24.DataRange;
        // The slot type is a range pointer, so the list has to be cast. If the flag on slot 1 is
        // missing, the list's Count of 1 is read as FormatSize, and a range of 1 byte is reported
        // as too small.
        streamRanges[2] = reinterpret_cast<PKSDATARANGE>(&rawModeList);
        bridgeRanges[0] = &analog;

        // The flow is seen from the filter: IN means that data enters it, so the render stream and
        // the microphone are both IN, while the speaker and the capture stream are both OUT.
        const struct {
            KSPIN_DATAFLOW flow;
            bool bridge;
            const GUID* category;
        } pinShapes[4] = {{KSPIN_DATAFLOW_IN, false, &KSCATEGORY_AUDIO},
                          {KSPIN_DATAFLOW_OUT, true, &KSNODETYPE_SPEAKER},
                          {KSPIN_DATAFLOW_IN, true, &KSNODETYPE_MICROPHONE},
                          {KSPIN_DATAFLOW_OUT, false, &KSCATEGORY_AUDIO}};
        for (ULONG id = 0; id < 4; ++id) {
            PCPIN_DESCRIPTOR& pin = pins[id].Descriptor;
            bool bridge = pinShapes[id].bridge;
            // Bridge pins stand for fixed wiring and are not instantiated, hence 0. Streaming pins
            // allow one instance, so a minimum of 2 on pin 3 contradicts the maximum.
            pin.MaxGlobalInstanceCount = pin.MaxFilterInstanceCount = bridge ? 0 : 1;
            KSPIN_DESCRIPTOR& ks = pin.KsPinDescriptor;
            ks.InterfacesCount = 1;
            ks.Interfaces = &streaming;
            // The count is in slots, not ranges, so a streaming pin has 3: two ranges and one
            // attribute list. Counting 2 would leave the flagged range in slot 1 without its list.
            ks.DataRangesCount = bridge ? 1 : 3;
            ks.DataRanges = bridge ? bridgeRanges : streamRanges;
            ks.DataFlow = pinShapes[id].flow;
            ks.Communication = bridge ? KSPIN_COMMUNICATION_BRIDGE : KSPIN_COMMUNICATION_SINK;
            ks.Category = pinShapes[id].category;
            pins[id].Own.index = id;
            pins[id].Own.kind = 1;
        }
        // Node ids do not follow the signal order. Render runs through nodes 3, 2, 1 and capture
        // through 0, 5, 4, so the connections must name the ids explicitly.
        const GUID* nodeTypes[6] = {&KSNODETYPE_ADC,  &KSNODETYPE_DAC,    &KSNODETYPE_MUTE,
                                    &KSNODETYPE_VOLUME, &KSNODETYPE_MUTE, &KSNODETYPE_VOLUME};
        for (ULONG id = 0; id < 6; ++id) {
            nodes[id].Descriptor.Type = nodeTypes[id];
            // Comparing addresses is enough because the array above holds the address of the same
            // GUID object. Nodes 3 and 5 share one table, so a fault in it is expected at node 3
            // first.
            if (nodeTypes[id] == &KSNODETYPE_VOLUME) nodes[id].Descriptor.AutomationTable = &volumeTable;
            nodes[id].Own.index = id;
        }
        // Each entry reads from node, from pin, to node, to pin. When the node is PCFILTER_NODE,
        // the pin number is a filter pin id. The first four entries are the capture path from pin
        // 2 to pin 3, the last four the render path from pin 0 to pin 1.
        const PCCONNECTION_DESCRIPTOR chain[8] = {
            {PCFILTER_NODE, 2, 0, KSNODEPIN_STANDARD_IN},  {0, KSNODEPIN_STANDARD_OUT, 5, KSNODEPIN_STANDARD_IN},
            {5, KSNODEPIN_STANDARD_OUT, 4, KSNODEPIN_STANDARD_IN}, {4, KSNODEPIN_STANDARD_OUT, PCFILTER_NODE, 3},
            {PCFILTER_NODE, 0, 3, KSNODEPIN_STANDARD_IN},  {3, KSNODEPIN_STANDARD_OUT, 2, KSNODEPIN_STANDARD_IN},
            {2, KSNODEPIN_STANDARD_OUT, 1, KSNODEPIN_STANDARD_IN}, {1, KSNODEPIN_STANDARD_OUT, PCFILTER_NODE, 1},
        };
        for (ULONG i = 0; i < 8; ++i) connections[i] = chain[i];

        filter.AutomationTable = &filterTable;
        // The stride is the size of the whole entry, including the fields after the descriptor.
        // With the bare descriptor size, the second step would land inside the first entry instead
        // of on the next one.
        filter.PinSize = sizeof(PinEntry);
        filter.PinCount = 4;
        filter.Pins = &pins[0].Descriptor;
        filter.NodeSize = sizeof(NodeEntry);
        filter.NodeCount = 6;
        filter.Nodes = &nodes[0].Descriptor;
        filter.ConnectionCount = 8;
        filter.Connections = connections;
    }
    SampleFilter(const SampleFilter&) = delete;  // the description points into the object

    // Gives the cases short access to the kernel streaming part of a pin. It returns a reference,
    // so a change made through it reaches the description that is validated.
    KSPIN_DESCRIPTOR& ks(ULONG pin) { return pins[pin].Descriptor.KsPinDescriptor; }
};

std::string names(const std::vector<platform::FilterProblem>& problems) {
    return platform::describeFilterProblems(problems);
}

TEST(FilterValidation, ASoundDescriptionPassesAndAnEmptyOneToo) {
    SampleFilter sample;
    auto problems = platform::validateFilterDescriptor(&sample.filter);
    EXPECT_TRUE(problems.empty()) << names(problems);

    // All counts are zero here, so the null arrays are not missing: an array is required only when
    // something is counted in it.
    PCFILTER_DESCRIPTOR empty{};  // a function without terminals
    EXPECT_TRUE(platform::validateFilterDescriptor(&empty).empty());
    // A null descriptor is reported as a single problem, so callers need no null check of their
    // own before validating.
    ASSERT_EQ(platform::validateFilterDescriptor(nullptr).size(), 1u);
    EXPECT_EQ(platform::validateFilterDescriptor(nullptr)[0].fault, FilterFault::NoDescriptor);
}

struct BrokenCase {
    const char* name;
    std::function<void(SampleFilter&)> breakIt;
    FilterFault expected;
    // The start of the expected location text, not all of it, so a case can leave out detail that
    // follows, such as the stride value after "pins stride".
    const char* where;
};

TEST(FilterValidation, EachBrokenDescriptionNamesItsFault) {
    // Expected places follow from the sample. Connection 7 ends at filter pin 1: pin 4 is out of
    // range because the ids stop at 3, while pin 0 exists but takes data in, so leaving there goes
    // against its flow. The pin stride of 104 is the 112-byte descriptor of a 64-bit build less 8.
    // The bare node stride reads a null type for node 1 because everything behind node 0's
    // descriptor is zero.
    const BrokenCase cases[] = {
        {"no pin array", [](SampleFilter& s) { s.filter.Pins = nullptr; }, FilterFault::PinArrayMissing, "pins"},
        {"pin stride below the descriptor",
         [](SampleFilter& s) { s.filter.PinSize = sizeof(PCPIN_DESCRIPTOR) - 8; }, FilterFault::PinStrideTooSmall,
         "pins stride 104"},
        {"pin stride off alignment", [](SampleFilter& s) { s.filter.PinSize = sizeof(PinEntry) + 4; },
         FilterFault::PinStrideMisaligned, "pins stride"},
        {"no node array", [](SampleFilter& s) { s.filter.Nodes = nullptr; }, FilterFault::NodeArrayMissing, "nodes"},
        {"node stride below the descriptor", [](SampleFilter& s) { s.filter.NodeSize = 16; },
         FilterFault::NodeStrideTooSmall, "nodes stride 16"},
        // Stepping by the bare descriptor over padded entries lands in node 0's padding.
        {"node stride of the bare descriptor", [](SampleFilter& s) { s.filter.NodeSize = sizeof(PCNODE_DESCRIPTOR); },
         FilterFault::NodeTypeMissing, "node 1"},
        {"no connection array", [](SampleFilter& s) { s.filter.Connections = nullptr; },
         FilterFault::ConnectionArrayMissing, "connections"},
        {"no category array", [](SampleFilter& s) { s.filter.CategoryCount = 1; }, FilterFault::CategoryArrayMissing,
         "categories"},
        {"connection from a node that is not there", [](SampleFilter& s) { s.connections[1].FromNode = 6; },
         FilterFault::ConnectionNodeOutOfRange, "connection 1 from"},
        {"connection to a pin that is not there", [](SampleFilter& s) { s.connections[7].ToNodePin = 4; },
         FilterFault::ConnectionPinOutOfRange, "connection 7 to"},
        {"connection entering at the capture pin", [](SampleFilter& s) { s.connections[0].FromNodePin = 3; },
         FilterFault::ConnectionAgainstDataFlow, "connection 0 from"},
        {"connection leaving at the render pin", [](SampleFilter& s) { s.connections[7].ToNodePin = 0; },
         FilterFault::ConnectionAgainstDataFlow, "connection 7 to"},
        {"data flow neither in nor out", [](SampleFilter& s) { s.ks(1).DataFlow = KSPIN_DATAFLOW(0); },
         FilterFault::DataFlowInvalid, "pin 1"},
        {"communication out of range", [](SampleFilter& s) { s.ks(0).Communication = KSPIN_COMMUNICATION(5); },
         FilterFault::CommunicationInvalid, "pin 0"},
        {"more instances needed than allowed",
         [](SampleFilter& s) { s.pins[3].Descriptor.MinFilterInstanceCount = 2; }, FilterFault::InstanceCountsInverted,
         "pin 3"},
        {"interfaces counted, none given", [](SampleFilter& s) { s.ks(2).Interfaces = nullptr; },
         FilterFault::InterfacesMissing, "pin 2"},
        {"mediums counted, none given", [](SampleFilter& s) { s.ks(2).MediumsCount = 1; }, FilterFault::MediumsMissing,
         "pin 2"},
        {"ranges counted, none given", [](SampleFilter& s) { s.ks(1).DataRanges = nullptr; },
         FilterFault::DataRangesMissing, "pin 1"},
        {"a null range slot", [](SampleFilter& s) { s.bridgeRanges[0] = nullptr; }, FilterFault::DataRangeMissing,
         "pin 1 data range slot 0"},
        {"an audio range the size of a bare range",
         [](SampleFilter& s) { s.pcm16.DataRange.FormatSize = sizeof(KSDATARANGE); }, FilterFault::DataRangeTooSmall,
         "pin 0 data range slot 0"},
        // The count leaves out the attribute list's slot while the last range is flagged.
        {"attribute slot not counted", [](SampleFilter& s) { s.ks(0).DataRangesCount = 2; },
         FilterFault::AttributeListMissing, "pin 0 data range slot 1"},
        // The flag is missing: the list is read as a range.
        {"attribute list without the flag", [](SampleFilter& s) { s.pcm24.DataRange.Flags = 0; },
         FilterFault::DataRangeTooSmall, "pin 0 data range slot 2"},
        {"attribute list without attributes", [](SampleFilter& s) { s.rawModeList.Count = 0; },
         FilterFault::AttributeListBroken, "pin 0 attribute list slot 2"},
        {"attribute shorter than its header", [](SampleFilter& s) { s.rawMode.AttributeHeader.Size = 16; },
         FilterFault::AttributeListBroken, "pin 0 attribute list slot 2 attribute 0"},
        {"node without a type", [](SampleFilter& s) { s.nodes[4].Descriptor.Type = nullptr; },
         FilterFault::NodeTypeMissing, "node 4"},
        {"property stride below an item", [](SampleFilter& s) { s.filterTable.PropertyItemSize = 16; },
         FilterFault::AutomationTableBroken, "filter automation table property"},
        {"property without a set", [](SampleFilter& s) { s.volumeItems[0].Set = nullptr; },
         FilterFault::AutomationTableBroken, "node 3 automation table property 0"},
        {"properties counted, none given", [](SampleFilter& s) { s.volumeTable.Properties = nullptr; },
         FilterFault::AutomationTableBroken, "node 3 automation table property"},
    };
    for (const BrokenCase& c : cases) {
        // A new sample for each case keeps one case's damage out of the next.
        SampleFilter sample;
        c.breakIt(sample);
        auto problems = platform::validateFilterDescriptor(&sample.filter);
        // This has to stop the test on failure, since the next lines index element 0.
        ASSERT_FALSE(problems.empty()) << c.name;
        // Only the first problem is compared. One change can lead to several reports, so the order
        // in which the validator checks things is part of what this test fixes.
        EXPECT_EQ(problems[0].fault, c.expected) << c.name << ":\n" << names(problems);
        // A reverse search limited to position 0 can match only at the start, so a result of 0
        // means that the location begins with the expected text.
        EXPECT_EQ(problems[0].where.rfind(c.where, 0), 0u) << c.name << ": " << problems[0].where;
    }
}

TEST(FilterValidation, PinsAndNodesAreReachedByTheirStrides) {
    SampleFilter sample;
    // Comparing addresses shows that the lookup steps by PinSize: pin 3 must be three whole
    // entries after the first, not three bare descriptors.
    EXPECT_EQ(platform::filterPin(sample.filter, 3), &sample.pins[3].Descriptor);
    EXPECT_EQ(platform::filterNode(sample.filter, 5), &sample.nodes[5].Descriptor);
    // An id equal to the count is the first invalid one and gives null, not a pointer past the
    // array.
    EXPECT_EQ(platform::filterPin(sample.filter, 4), nullptr);
    EXPECT_EQ(platform::filterNode(sample.filter, 6), nullptr);
}

TEST(FilterValidation, TheRangeWalkSkipsAttributeListsAndPairsThemWithTheirRange) {
    SampleFilter sample;
    platform::PinDataRanges ranges(sample.ks(0));
    EXPECT_EQ(ranges.count(), 2u);
    auto it = ranges.begin();
    EXPECT_EQ(it->range, &sample.pcm16.DataRange);
    EXPECT_EQ(it->attributes, nullptr);
    // The walk stands on slot 1, which is flagged, so this step also has to pass slot 2. From
    // there the walk reaches the end of the three slots.
    ++it;
    EXPECT_EQ(it->range, &sample.pcm24.DataRange);
    EXPECT_EQ(it->attributes, &sample.rawModeList);
    // The slot is the index in the pin's raw array, so problems can be located there even when
    // earlier attribute lists make it differ from the range's ordinal number.
    EXPECT_EQ(it->slot, 1u);
    ++it;
    EXPECT_TRUE(it == ranges.end());

    EXPECT_EQ(platform::PinDataRanges(sample.ks(1)).count(), 1u);
    // The array pointer stays set, so this shows that the count alone ends the walk.
    sample.ks(1).DataRangesCount = 0;
    EXPECT_EQ(platform::PinDataRanges(sample.ks(1)).count(), 0u);
}

}  // namespace
