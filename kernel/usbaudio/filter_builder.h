// The wave filter description's pin and node entries and the entity filter the
// builder walks with. CUSBAudioCL::BuildFilter (filter_builder.cpp) fills a
// PCFILTER_DESCRIPTOR with one pin per terminal, one node per converter and per
// unit or feature-unit control, and the connections of the capture and render
// chains; CUSBAudioCL::BuildDataRanges (data_ranges.cpp) the ranges of a
// streaming interface.
#pragma once

#include <cstddef>

#include "kernel/usbaudio/audio_entity.h"
#include "platform/portcls/filter_entries.h"

constexpr UCHAR kFilterEntryNode = 0;
constexpr UCHAR kFilterEntryPin = 1;

// The driver's fields after each published descriptor, at one offset in both kinds.
struct FilterEntryOwn {
    CUSBAudioEntity* entity;  // the terminal of a pin; the unit of a node, null for ADC and DAC
    ULONG index;              // pin or node id
    UCHAR kind;               // kFilterEntryPin or kFilterEntryNode
    // After the build each chain is a closed ring of its entries in chain order;
    // an entry outside both chains links to itself.
    LIST_ENTRY link;
};

using FilterPinEntry = platform::PcPinEntry<FilterEntryOwn>;
using FilterNodeEntry = platform::PcNodeEntry<FilterEntryOwn>;
static_assert(sizeof(FilterPinEntry) == sizeof(FilterNodeEntry));
static_assert(offsetof(FilterPinEntry, Own) == platform::kFilterEntryExtensionOffset &&
              offsetof(FilterNodeEntry, Own) == platform::kFilterEntryExtensionOffset);

inline FilterEntryOwn* FilterEntryOfLink(PLIST_ENTRY link) { return CONTAINING_RECORD(link, FilterEntryOwn, link); }
inline FilterPinEntry* FilterPinOf(FilterEntryOwn* own) {
    return reinterpret_cast<FilterPinEntry*>(reinterpret_cast<UCHAR*>(own) - offsetof(FilterPinEntry, Own));
}
inline FilterNodeEntry* FilterNodeOf(FilterEntryOwn* own) {
    return reinterpret_cast<FilterNodeEntry*>(reinterpret_cast<UCHAR*>(own) - offsetof(FilterNodeEntry, Own));
}

// Walks the entity list in descriptor order, returning the entities the predicate keeps.
class CUSBAudioEntityIterator {
public:
    enum class Predicate { Terminals, Units };
    CUSBAudioEntityIterator(Predicate predicate, CUSBAudioEntity* first, bool uac2)
        : predicate_(predicate), position_(first), uac2_(uac2) {}
    CUSBAudioEntity* Next();

private:
    bool Keeps(const CUSBAudioEntity* entity) const;
    Predicate predicate_;
    CUSBAudioEntity* position_;
    bool uac2_;
};

// Frees the arrays BuildFilter allocated and clears their pointers and counts.
VOID FreeFilterDescription(PCFILTER_DESCRIPTOR* descriptor);
