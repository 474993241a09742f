// Checks of a PCFILTER_DESCRIPTOR as the framework reads it, and the stepping
// and data-range walks every reader of a description shares.
//
// The port checks the description a miniport hands it before it serves the
// filter; tests of a filter builder check what the builder made. A description
// passes when every array that a count announces is there, pins and nodes step
// by PinSize and NodeSize over at least the published descriptors, every
// connection names pins and nodes that exist and enters and leaves the filter in
// the direction of the pin's data flow, and each pin's data-range slots hold
// ranges, with an attribute list in the slot after each range flagged
// KSDATARANGE_ATTRIBUTES.
#pragma once

#include <iterator>
#include <string>
#include <vector>

#include "platform/portcls/portcls.h"

namespace platform {

enum class FilterFault {
    NoDescriptor,
    PinArrayMissing,          // PinCount without Pins
    PinStrideTooSmall,        // PinSize below sizeof(PCPIN_DESCRIPTOR)
    PinStrideMisaligned,      // PinSize or Pins off the descriptor's alignment
    NodeArrayMissing,
    NodeStrideTooSmall,
    NodeStrideMisaligned,
    ConnectionArrayMissing,
    CategoryArrayMissing,
    AutomationTableBroken,    // an item array missing, an item stride too small or misaligned, an item without a set
    InterfacesMissing,        // InterfacesCount without Interfaces
    MediumsMissing,
    DataRangesMissing,        // DataRangesCount without DataRanges
    DataRangeMissing,         // a null slot where a range belongs
    DataRangeTooSmall,        // FormatSize below KSDATARANGE, or below KSDATARANGE_AUDIO for a WAVEFORMATEX audio range
    AttributeListMissing,     // a range flagged KSDATARANGE_ATTRIBUTES without a list in the next slot
    AttributeListBroken,      // a list without attributes, or an attribute shorter than KSATTRIBUTE
    DataFlowInvalid,
    CommunicationInvalid,
    InstanceCountsInverted,   // MinFilterInstanceCount above MaxFilterInstanceCount
    NodeTypeMissing,
    ConnectionPinOutOfRange,  // a PCFILTER_NODE endpoint names no pin
    ConnectionNodeOutOfRange, // a node endpoint names no node
    ConnectionAgainstDataFlow,  // enters the filter at a pin whose data leaves, or leaves at one whose data enters
};

struct FilterProblem {
    FilterFault fault;
    std::string where;  // "pin 2 data range slot 1", "connection 3", ...
};

// Every problem found, in description order; empty when the description passes.
std::vector<FilterProblem> validateFilterDescriptor(const PCFILTER_DESCRIPTOR* descriptor);
const char* filterFaultName(FilterFault fault);
// One line per problem: "<fault name> at <where>".
std::string describeFilterProblems(const std::vector<FilterProblem>& problems);

// The descriptor of a pin or node by id, stepping by PinSize or NodeSize; null
// for an id outside the array.
const PCPIN_DESCRIPTOR* filterPin(const PCFILTER_DESCRIPTOR& descriptor, ULONG pinId);
const PCNODE_DESCRIPTOR* filterNode(const PCFILTER_DESCRIPTOR& descriptor, ULONG nodeId);

// The data ranges of a pin without the attribute-list slots: each range with
// the list that follows it when it is flagged KSDATARANGE_ATTRIBUTES.
// A valid description is assumed; a null slot ends the walk.
struct PinDataRange {
    const KSDATARANGE* range;
    const KSATTRIBUTE_LIST* attributes;  // null when the range has none
    ULONG slot;                          // index in DataRanges
};

class PinDataRanges {
public:
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = PinDataRange;
        using difference_type = std::ptrdiff_t;
        using pointer = const PinDataRange*;
        using reference = const PinDataRange&;

        iterator() = default;
        iterator(const KSPIN_DESCRIPTOR* pin, ULONG slot) : pin_(pin) { seek(slot); }
        reference operator*() const { return current_; }
        pointer operator->() const { return &current_; }
        iterator& operator++() {
            seek(next_);
            return *this;
        }
        iterator operator++(int) {
            iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const iterator& a, const iterator& b) { return a.current_.slot == b.current_.slot; }

    private:
        void seek(ULONG slot);
        const KSPIN_DESCRIPTOR* pin_ = nullptr;
        PinDataRange current_{nullptr, nullptr, 0};
        ULONG next_ = 0;
    };

    explicit PinDataRanges(const KSPIN_DESCRIPTOR& pin) : pin_(&pin) {}
    iterator begin() const { return iterator(pin_, 0); }
    iterator end() const { return iterator(pin_, pin_->DataRangesCount); }
    // The number of ranges, attribute lists not counted.
    ULONG count() const;

private:
    const KSPIN_DESCRIPTOR* pin_;
};

}  // namespace platform
