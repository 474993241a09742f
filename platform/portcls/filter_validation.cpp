/*
 * Walks a filter description and collects a problem for each rule it breaks, going on after a
 * fault wherever the rest can still be read. The filter's automation table comes first, then pins,
 * nodes, connections and categories. Whether the pin array can be walked is decided once and
 * handed on to the connection checks, which look up pin directions. The stepping helpers and the
 * data-range iterator at the end serve readers as well; they check far less and rely on a
 * description that has passed.
 */
#include "platform/portcls/filter_validation.h"

#include <cstdint>

namespace platform {

namespace {

// A null pointer counts as aligned, so callers test for null separately.
bool aligned(const void* p, size_t alignment) { return reinterpret_cast<uintptr_t>(p) % alignment == 0; }

std::string at(const char* kind, ULONG index) { return std::string(kind) + " " + std::to_string(index); }

// Good for one run: the problem list is moved out at the end. The descriptor is held by reference
// and must outlive the checker.
class Checker {
public:
    explicit Checker(const PCFILTER_DESCRIPTOR& d) : d_(d) {}

    std::vector<FilterProblem> run() {
        checkAutomationTable(d_.AutomationTable, "filter");
        bool pins = checkArray(d_.PinCount, d_.Pins, d_.PinSize, sizeof(PCPIN_DESCRIPTOR), alignof(PCPIN_DESCRIPTOR),
                               FilterFault::PinArrayMissing, FilterFault::PinStrideTooSmall,
                               FilterFault::PinStrideMisaligned, "pins");
        if (pins) {
            // The dereference holds because checkArray has passed and id is below PinCount, which
            // together mean that Pins is not null.
            for (ULONG id = 0; id < d_.PinCount; ++id) checkPin(id, *filterPin(d_, id));
        }
        bool nodes = checkArray(d_.NodeCount, d_.Nodes, d_.NodeSize, sizeof(PCNODE_DESCRIPTOR),
                                alignof(PCNODE_DESCRIPTOR), FilterFault::NodeArrayMissing,
                                FilterFault::NodeStrideTooSmall, FilterFault::NodeStrideMisaligned, "nodes");
        if (nodes) {
            for (ULONG id = 0; id < d_.NodeCount; ++id) checkNode(id, *filterNode(d_, id));
        }
        if (d_.ConnectionCount > 0 && d_.Connections == nullptr) {
            add(FilterFault::ConnectionArrayMissing, "connections");
        } else {
            // Runs even when the pin array is unusable; the flag then limits the checks to ids
            // against counts.
            for (ULONG i = 0; i < d_.ConnectionCount; ++i) checkConnection(i, d_.Connections[i], pins);
        }
        if (d_.CategoryCount > 0 && d_.Categories == nullptr) add(FilterFault::CategoryArrayMissing, "categories");
        return std::move(problems_);
    }

private:
    void add(FilterFault fault, std::string where) { problems_.push_back({fault, std::move(where)}); }

    // True when the array can be walked by its stride.
    bool checkArray(ULONG count, const void* array, ULONG stride, size_t minimum, size_t alignment,
                    FilterFault missing, FilterFault tooSmall, FilterFault misaligned, const char* what) {
        // With a count of zero neither the pointer nor the stride is ever used, so any values
        // pass.
        if (count == 0) return true;
        bool walkable = true;
        if (array == nullptr) {
            add(missing, what);
            walkable = false;
        }
        // The stride is judged even when the array is missing, so a null array with stride 0 gives
        // two problems. A stride that is too small is not also reported as misaligned.
        if (stride < minimum) {
            add(tooSmall, std::string(what) + " stride " + std::to_string(stride));
            walkable = false;
        } else if (stride % alignment != 0 || (array != nullptr && !aligned(array, alignment))) {
            add(misaligned, std::string(what) + " stride " + std::to_string(stride));
            walkable = false;
        }
        return walkable;
    }

    // Items may be followed by a driver's own fields, so the stride may exceed sizeof(Item). A
    // fault of the array as a whole gives one problem and ends the check, because no item could be
    // read reliably.
    template <class Item>
    void checkItems(ULONG count, const Item* items, ULONG stride, const std::string& where, const char* kind) {
        if (count == 0) return;
        if (items == nullptr || stride < sizeof(Item) || stride % alignof(Item) != 0 || !aligned(items, alignof(Item))) {
            add(FilterFault::AutomationTableBroken, where + " " + kind);
            return;
        }
        auto base = reinterpret_cast<const UCHAR*>(items);
        for (ULONG i = 0; i < count; ++i) {
            // Widened before multiplying: in 32 bits, item 0x10000 at stride 0x10000 would wrap to
            // offset 0.
            auto item = reinterpret_cast<const Item*>(base + static_cast<size_t>(i) * stride);
            if (item->Set == nullptr) add(FilterFault::AutomationTableBroken, where + " " + kind + " " + std::to_string(i));
        }
    }

    void checkAutomationTable(const PCAUTOMATION_TABLE* table, const std::string& owner) {
        // A table is optional, so null is no problem.
        if (table == nullptr) return;
        std::string where = owner + " automation table";
        checkItems(table->PropertyCount, table->Properties, table->PropertyItemSize, where, "property");
        checkItems(table->MethodCount, table->Methods, table->MethodItemSize, where, "method");
        checkItems(table->EventCount, table->Events, table->EventItemSize, where, "event");
    }

    void checkPin(ULONG id, const PCPIN_DESCRIPTOR& pin) {
        std::string where = at("pin", id);
        // Equal counts pass; only a minimum strictly above the maximum is reported.
        if (pin.MinFilterInstanceCount > pin.MaxFilterInstanceCount) add(FilterFault::InstanceCountsInverted, where);
        checkAutomationTable(pin.AutomationTable, where);
        const KSPIN_DESCRIPTOR& ks = pin.KsPinDescriptor;
        if (ks.InterfacesCount > 0 && ks.Interfaces == nullptr) add(FilterFault::InterfacesMissing, where);
        if (ks.MediumsCount > 0 && ks.Mediums == nullptr) add(FilterFault::MediumsMissing, where);
        if (ks.DataFlow != KSPIN_DATAFLOW_IN && ks.DataFlow != KSPIN_DATAFLOW_OUT) {
            add(FilterFault::DataFlowInvalid, where);
        }
        // A range test is enough because the enumerators run from 0 to 4 without a gap.
        if (ks.Communication < KSPIN_COMMUNICATION_NONE || ks.Communication > KSPIN_COMMUNICATION_BRIDGE) {
            add(FilterFault::CommunicationInvalid, where);
        }
        checkDataRanges(where, ks);
    }

    void checkDataRanges(const std::string& pinWhere, const KSPIN_DESCRIPTOR& ks) {
        if (ks.DataRangesCount == 0) return;
        if (ks.DataRanges == nullptr) {
            add(FilterFault::DataRangesMissing, pinWhere);
            return;
        }
        // One step may take two slots. With slots {flagged range, list, range}, slot 0 is checked
        // as a range, slot 1 as its list, and the loop goes on at slot 2.
        for (ULONG slot = 0; slot < ks.DataRangesCount; ++slot) {
            std::string where = pinWhere + " data range slot " + std::to_string(slot);
            const KSDATARANGE* range = ks.DataRanges[slot];
            if (range == nullptr) {
                add(FilterFault::DataRangeMissing, where);
                continue;
            }
            // Nothing past FormatSize is read before FormatSize says it is there.
            if (range->FormatSize < sizeof(KSDATARANGE)) {
                add(FilterFault::DataRangeTooSmall, where);
                continue;
            }
            // The GUIDs can be read here because FormatSize covers at least the common header.
            bool audioWaveRange = IsEqualGUIDAligned(range->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) &&
                                  IsEqualGUIDAligned(range->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
            // There is no continue after this fault: the header is intact, so the flag still tells
            // whether the next slot is a list.
            if (audioWaveRange && range->FormatSize < sizeof(KSDATARANGE_AUDIO)) {
                add(FilterFault::DataRangeTooSmall, where);
            }
            if ((range->Flags & KSDATARANGE_ATTRIBUTES) == 0) continue;
            // `where` was built before this step, so a missing list is reported at the slot of the
            // range that announced it.
            ++slot;  // the list's slot
            if (slot >= ks.DataRangesCount || ks.DataRanges[slot] == nullptr) {
                add(FilterFault::AttributeListMissing, where);
                continue;
            }
            // List slots share the array's pointer type with ranges; only the preceding range's
            // flag justifies this cast.
            checkAttributeList(pinWhere + " attribute list slot " + std::to_string(slot),
                               reinterpret_cast<const KSATTRIBUTE_LIST*>(ks.DataRanges[slot]));
        }
    }

    void checkAttributeList(const std::string& where, const KSATTRIBUTE_LIST* list) {
        if (list->Count == 0 || list->Attributes == nullptr) {
            add(FilterFault::AttributeListBroken, where);
            return;
        }
        for (ULONG i = 0; i < list->Count; ++i) {
            const KSATTRIBUTE* attribute = list->Attributes[i];
            // Size also counts the value after the header, so larger sizes pass and only a
            // truncated header is a fault.
            if (attribute == nullptr || attribute->Size < sizeof(KSATTRIBUTE)) {
                add(FilterFault::AttributeListBroken, where + " attribute " + std::to_string(i));
            }
        }
    }

    void checkNode(ULONG id, const PCNODE_DESCRIPTOR& node) {
        std::string where = at("node", id);
        if (node.Type == nullptr) add(FilterFault::NodeTypeMissing, where);
        checkAutomationTable(node.AutomationTable, where);
    }

    // `entering`: the endpoint is the connection's source, where data comes into the filter.
    void checkEndpoint(const std::string& where, ULONG node, ULONG pin, bool entering, bool pinsWalkable) {
        // For an endpoint at a node only the node id is checked, not the node's pin number. For
        // PCFILTER_NODE the pin number is an index into the filter's own pins.
        if (node != PCFILTER_NODE) {
            if (node >= d_.NodeCount) add(FilterFault::ConnectionNodeOutOfRange, where);
            return;
        }
        if (pin >= d_.PinCount) {
            add(FilterFault::ConnectionPinOutOfRange, where);
            return;
        }
        // Looking up the pin with a bad stride or a null array would read the wrong memory, so the
        // direction is left unchecked.
        if (!pinsWalkable) return;
        KSPIN_DATAFLOW flow = filterPin(d_, pin)->KsPinDescriptor.DataFlow;
        // Data enters the filter at an IN pin and leaves at an OUT pin. A connection from filter
        // pin 0 therefore needs pin 0 to be IN. Values that are neither are left to checkPin, so
        // they are not reported twice.
        if ((entering && flow == KSPIN_DATAFLOW_OUT) || (!entering && flow == KSPIN_DATAFLOW_IN)) {
            add(FilterFault::ConnectionAgainstDataFlow, where);
        }
    }

    void checkConnection(ULONG index, const PCCONNECTION_DESCRIPTOR& c, bool pinsWalkable) {
        std::string where = at("connection", index);
        checkEndpoint(where + " from", c.FromNode, c.FromNodePin, true, pinsWalkable);
        checkEndpoint(where + " to", c.ToNode, c.ToNodePin, false, pinsWalkable);
    }

    const PCFILTER_DESCRIPTOR& d_;
    std::vector<FilterProblem> problems_;
};

}  // namespace

std::vector<FilterProblem> validateFilterDescriptor(const PCFILTER_DESCRIPTOR* descriptor) {
    if (descriptor == nullptr) return {{FilterFault::NoDescriptor, "filter"}};
    return Checker(*descriptor).run();
}

const char* filterFaultName(FilterFault fault) {
    // Without a default case a compiler can warn when a new fault has no name here. The return
    // below the switch covers values outside the enumeration.
    switch (fault) {
        case FilterFault::NoDescriptor: return "NoDescriptor";
        case FilterFault::PinArrayMissing: return "PinArrayMissing";
        case FilterFault::PinStrideTooSmall: return "PinStrideTooSmall";
        case FilterFault::PinStrideMisaligned: return "PinStrideMisaligned";
        case FilterFault::NodeArrayMissing: return "NodeArrayMissing";
        case FilterFault::NodeStrideTooSmall: return "NodeStrideTooSmall";
        case FilterFault::NodeStrideMisaligned: return "NodeStrideMisaligned";
        case FilterFault::ConnectionArrayMissing: return "ConnectionArrayMissing";
        case FilterFault::CategoryArrayMissing: return "CategoryArrayMissing";
        case FilterFault::AutomationTableBroken: return "AutomationTableBroken";
        case FilterFault::InterfacesMissing: return "InterfacesMissing";
        case FilterFault::MediumsMissing: return "MediumsMissing";
        case FilterFault::DataRangesMissing: return "DataRangesMissing";
        case FilterFault::DataRangeMissing: return "DataRangeMissing";
        case FilterFault::DataRangeTooSmall: return "DataRangeTooSmall";
        case FilterFault::AttributeListMissing: return "AttributeListMissing";
        case FilterFault::AttributeListBroken: return "AttributeListBroken";
        case FilterFault::DataFlowInvalid: return "DataFlowInvalid";
        case FilterFault::CommunicationInvalid: return "CommunicationInvalid";
        case FilterFault::InstanceCountsInverted: return "InstanceCountsInverted";
        case FilterFault::NodeTypeMissing: return "NodeTypeMissing";
        case FilterFault::ConnectionPinOutOfRange: return "ConnectionPinOutOfRange";
        case FilterFault::ConnectionNodeOutOfRange: return "ConnectionNodeOutOfRange";
        case FilterFault::ConnectionAgainstDataFlow: return "ConnectionAgainstDataFlow";
    }
    return "Unknown";
}

// Each line, the last included, ends with a newline; no problems give an empty string.
std::string describeFilterProblems(const std::vector<FilterProblem>& problems) {
    std::string text;
    for (const FilterProblem& problem : problems) {
        text += filterFaultName(problem.fault);
        text += " at ";
        text += problem.where;
        text += '\n';
    }
    return text;
}

// Steps by PinSize, not by sizeof, because a driver may keep fields after each descriptor: with
// PinSize 160, pin 2 is at byte 320. The stride itself is not checked here, so an undersized one
// gives overlapping descriptors.
const PCPIN_DESCRIPTOR* filterPin(const PCFILTER_DESCRIPTOR& descriptor, ULONG pinId) {
    if (descriptor.Pins == nullptr || pinId >= descriptor.PinCount) return nullptr;
    auto base = reinterpret_cast<const UCHAR*>(descriptor.Pins);
    return reinterpret_cast<const PCPIN_DESCRIPTOR*>(base + static_cast<size_t>(pinId) * descriptor.PinSize);
}

// The same stepping as filterPin, with the node count and stride.
const PCNODE_DESCRIPTOR* filterNode(const PCFILTER_DESCRIPTOR& descriptor, ULONG nodeId) {
    if (descriptor.Nodes == nullptr || nodeId >= descriptor.NodeCount) return nullptr;
    auto base = reinterpret_cast<const UCHAR*>(descriptor.Nodes);
    return reinterpret_cast<const PCNODE_DESCRIPTOR*>(base + static_cast<size_t>(nodeId) * descriptor.NodeSize);
}

// Lands on the range in `slot` and works out where the next one starts. The slot must be one where
// a range belongs, as an attribute list would be read as a range.
void PinDataRanges::iterator::seek(ULONG slot) {
    ULONG count = pin_->DataRangesCount;
    if (slot >= count || pin_->DataRanges == nullptr || pin_->DataRanges[slot] == nullptr) {
        // Taking count as the slot makes this equal to end(), since iterators compare by slot
        // alone. A null slot therefore ends a loop early instead of being dereferenced.
        current_ = {nullptr, nullptr, count};
        next_ = count;
        return;
    }
    const KSDATARANGE* range = pin_->DataRanges[slot];
    // A flagged range in the last slot has no list to point at; it is returned without attributes
    // and the walk ends after it.
    bool listFollows = (range->Flags & KSDATARANGE_ATTRIBUTES) != 0 && slot + 1 < count;
    current_ = {range, listFollows ? reinterpret_cast<const KSATTRIBUTE_LIST*>(pin_->DataRanges[slot + 1]) : nullptr,
                slot};
    // For {flagged range, list, range} the walk gives slot 0 with its list, then slot 2, then the
    // end at 3.
    next_ = slot + (listFollows ? 2 : 1);
}

// Walks the slots each time, so the cost grows with the number of ranges. The three slots above
// count as 2.
ULONG PinDataRanges::count() const {
    ULONG n = 0;
    for (auto it = begin(); it != end(); ++it) ++n;
    return n;
}

}  // namespace platform
