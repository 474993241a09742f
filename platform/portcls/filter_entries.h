// Pin and node entries of one size for a filter description whose driver keeps
// fields of its own after each published descriptor: the node descriptor is
// padded to the pin descriptor's size, so the driver's fields stand at the same
// offset in both kinds, one list can string pins and nodes together, and
// PinSize and NodeSize carry the same stride.
#pragma once

#include <cstddef>

#include "platform/portcls/portcls.h"

namespace platform {

template <class Extension>
struct PcPinEntry {
    PCPIN_DESCRIPTOR Descriptor;
    Extension Own;
};

template <class Extension>
struct PcNodeEntry {
    PCNODE_DESCRIPTOR Descriptor;
    UCHAR Padding[sizeof(PCPIN_DESCRIPTOR) - sizeof(PCNODE_DESCRIPTOR)];
    Extension Own;
};

// The driver's fields' offset in either kind of entry.
constexpr size_t kFilterEntryExtensionOffset = sizeof(PCPIN_DESCRIPTOR);

namespace detail {
struct SampleEntryExtension {
    PVOID entity;
    ULONG index;
    UCHAR kind;
    LIST_ENTRY link;
};
static_assert(sizeof(PcPinEntry<SampleEntryExtension>) == sizeof(PcNodeEntry<SampleEntryExtension>));
static_assert(offsetof(PcPinEntry<SampleEntryExtension>, Own) == kFilterEntryExtensionOffset &&
              offsetof(PcNodeEntry<SampleEntryExtension>, Own) == kFilterEntryExtensionOffset);
static_assert(offsetof(PcPinEntry<SampleEntryExtension>, Own.link) ==
              offsetof(PcNodeEntry<SampleEntryExtension>, Own.link));
}  // namespace detail

}  // namespace platform
