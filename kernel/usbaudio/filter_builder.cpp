// CUSBAudioCL::BuildFilter: the wave filter description of the audio function.
// One pin per terminal, one node per converter and per unit (a feature unit one
// per control group it offers), strung into a capture chain (input bridge pin,
// ADC, units, capture streaming pin) and a render chain (render streaming pin,
// units, DAC, output bridge pin) whose neighbours become the connections.
#include "kernel/usbaudio/filter_builder.h"

#include <cstdint>

#include "kernel/usbaudio/allocation_settings.h"
#include "kernel/usbaudio/audio_function.h"
#include "kernel/usbaudio/driver_trace.h"
#include "kernel/usbaudio/filter_tables.h"
#include "kernel/usbaudio/uac_descriptors.h"
#include "kernel/usbaudio/uac_requests.h"
#include "platform/portcls/ksmedia.h"

using namespace usbaudio;

namespace {

// Zeroed pool for `count` elements; a byte size that overflows asks for the
// largest size, which the pool refuses.
PVOID AllocateArray(ULONG count, SIZE_T elementSize) {
    SIZE_T bytes = static_cast<SIZE_T>(count) * elementSize;
    // Dividing back exposes a wrapped product: where SIZE_T has 32 bits, 0x10000000 elements of 32
    // bytes multiply to 0, and 0 / 32 is not the count.
    if (elementSize != 0 && bytes / elementSize != count) bytes = SIZE_MAX;
    PVOID p = ExAllocatePoolWithTag(g_driverAllocation.poolType, bytes, USBAUDIO_POOL_TAG);
    if (p != nullptr) RtlZeroMemory(p, bytes);
    return p;
}

bool IsFeatureUnit(const CUSBAudioEntity* e) { return e->GetSubtype() == kAcFeatureUnit; }

// Bit r is set when the unit offers at least one control of table row r, so a row with several
// controls still yields one node. BuildFilter calls this once to size the node array and again to
// fill it; both calls must give the same mask.
ULONG FeatureNodeMask(CUSBAudioEntity* e) {
    auto* unit = static_cast<CUSBAudioFeatureUnit*>(e);
    ULONG offered = 0;
    for (ULONG c = 0; c < kFeatureControlCount; ++c) {
        if (unit->HasControl(c)) offered |= 1u << c;
    }
    ULONG rows = 0;
    for (ULONG r = 0; r < kFeatureNodeRowCount; ++r) {
        if (offered & g_featureNodeRows[r].controlMask) rows |= 1u << r;
    }
    return rows;
}

ULONG BitCount(ULONG v) {
    ULONG n = 0;
    for (; v != 0; v &= v - 1) ++n;
    return n;
}

// The link must belong to a pin or node entry; a list head has no entry around it. The result is
// null for an ADC or DAC node.
CUSBAudioEntity* EntityOf(PLIST_ENTRY link) { return FilterEntryOfLink(link)->entity; }

// Inserts `entry` directly after `where`.
void InsertAfter(PLIST_ENTRY where, PLIST_ENTRY entry) {
    // The entry takes its neighbours from where before where->Flink is overwritten, and must not
    // be in a chain already, as its old links are not undone. A list head is a valid where and
    // puts the entry first.
    entry->Flink = where->Flink;
    entry->Blink = where;
    where->Flink->Blink = entry;
    where->Flink = entry;
}

ULONG ChainLength(PLIST_ENTRY head) {
    ULONG n = 0;
    for (PLIST_ENTRY e = head->Flink; e != head; e = e->Flink) ++n;
    return n;
}

// The connection endpoint of a chain element, as source or as target.
void Endpoint(PLIST_ENTRY link, bool source, ULONG* node, ULONG* pin) {
    // A pin is addressed as a pin of the filter itself, with its pin id. A node is addressed by
    // its node id and its standard output or input, so pin 0 feeding node 0 reads as
    // PCFILTER_NODE/0 to 0/KSNODEPIN_STANDARD_IN.
    FilterEntryOwn* own = FilterEntryOfLink(link);
    if (own->kind == kFilterEntryPin) {
        *node = PCFILTER_NODE;
        *pin = own->index;
    } else {
        *node = own->index;
        *pin = source ? KSNODEPIN_STANDARD_OUT : KSNODEPIN_STANDARD_IN;
    }
}

void TraceChain(const char* name, PLIST_ENTRY head) {
    for (PLIST_ENTRY e = head->Flink; e != head; e = e->Flink) {
        FilterEntryOwn* own = FilterEntryOfLink(e);
        UA_TRACE_VERBOSE(g_usbAudioTrace, "%s chain: %s %u", name, own->kind == kFilterEntryPin ? "pin" : "node",
                         own->index);
    }
}

const char* NodeName(FilterNodeEntry& n) {
    if (n.Own.entity == nullptr && n.Descriptor.Type != nullptr) {
        if (*n.Descriptor.Type == KSNODETYPE_ADC) return "ADC";
        if (*n.Descriptor.Type == KSNODETYPE_DAC) return "DAC";
        return "Unknown";
    }
    return FilterGuidName(n.Descriptor.Type);
}

}  // namespace

bool CUSBAudioEntityIterator::Keeps(const CUSBAudioEntity* entity) const {
    const UCHAR subtype = entity->GetSubtype();
    const bool terminal = subtype == kAcInputTerminal || subtype == kAcOutputTerminal;
    if (predicate_ == Predicate::Terminals) return terminal;
    if (terminal) return false;
    // Clock entities carry no audio, so they get no node. In release 1.0 these subtype values are
    // not clocks, and every entity that is not a terminal is kept.
    return !uac2_ || (subtype != kAc2ClockSource && subtype != kAc2ClockSelector && subtype != kAc2ClockMultiplier);
}

CUSBAudioEntity* CUSBAudioEntityIterator::Next() {
    while (position_ != nullptr) {
        CUSBAudioEntity* e = position_;
        // The position moves on before the test, so the next call resumes behind the returned
        // entity. After the end the iterator keeps returning null.
        position_ = e->next;
        if (Keeps(e)) return e;
    }
    return nullptr;
}

const GUID* CUSBAudioCL::TerminalTypeToNodeType(ULONG terminalType) { return TerminalTypeNodeType(terminalType); }

// Also takes a half-built description, as null arrays are skipped, and a second call finds nothing
// left to free.
VOID FreeFilterDescription(PCFILTER_DESCRIPTOR* d) {
    // Pins and Nodes hold the address of the first entry's Descriptor and are freed as the block
    // itself, which works only while Descriptor is the first member of both entry types. Data
    // ranges stay untouched, as they belong to the streaming interface record.
    if (d->Pins != nullptr) ExFreePool(const_cast<PCPIN_DESCRIPTOR*>(d->Pins));
    if (d->Nodes != nullptr) ExFreePool(const_cast<PCNODE_DESCRIPTOR*>(d->Nodes));
    if (d->Connections != nullptr) ExFreePool(const_cast<PCCONNECTION_DESCRIPTOR*>(d->Connections));
    d->Pins = nullptr;
    d->Nodes = nullptr;
    d->Connections = nullptr;
    d->PinCount = 0;
    d->NodeCount = 0;
    d->ConnectionCount = 0;
}

// Needs the entity list and the data ranges of both interfaces in place. The description should
// come in zeroed: without terminals Pins and Nodes are left as passed, and after a failed pin
// allocation the cleanup reads Nodes. A function without terminals is traced as an error but
// returns success.
NTSTATUS CUSBAudioCL::BuildFilter(PCFILTER_DESCRIPTOR* d) {
    NTSTATUS result = STATUS_SUCCESS;
    const bool uac2 = isUac2 != FALSE;
    LIST_ENTRY capture;
    LIST_ENTRY render;
    InitializeListHead(&capture);
    InitializeListHead(&render);
    d->Version = PCFILTER_VERSION;
    d->CategoryCount = 0;
    d->Categories = nullptr;

    ULONG terminals = 0;
    {
        CUSBAudioEntityIterator it(CUSBAudioEntityIterator::Predicate::Terminals, entities, uac2);
        while (it.Next() != nullptr) ++terminals;
    }
    FilterPinEntry* pins = nullptr;
    FilterNodeEntry* nodes = nullptr;
    if (terminals == 0) {
        UA_TRACE_ERROR(g_usbAudioTrace, "BuildFilter: the function has no terminals");
    } else {
        d->AutomationTable = &g_filterAutomationTable;
        // The port class driver steps through the array by this size, so the Own part behind each
        // descriptor is passed over.
        d->PinSize = sizeof(FilterPinEntry);
        d->PinCount = terminals;
        pins = static_cast<FilterPinEntry*>(AllocateArray(terminals, sizeof(FilterPinEntry)));
        if (pins == nullptr) {
            d->PinCount = 0;
            result = STATUS_INSUFFICIENT_RESOURCES;
            UA_TRACE_ERROR(g_usbAudioTrace, "BuildFilter: no memory for %u pins", terminals);
        }
        d->Pins = pins != nullptr ? &pins[0].Descriptor : nullptr;
    }

    if (pins != nullptr) {
        // Pins. One converter can stand at one place in a chain, and two pins of
        // one direction side by side would connect against their data flow: only
        // the first streaming and the first bridge pin of each direction join a
        // chain, further ones stand alone without connections.
        bool joined[2][2] = {};  // [bridge][output]
        CUSBAudioEntityIterator it(CUSBAudioEntityIterator::Predicate::Terminals, entities, uac2);
        ULONG id = 0;
        for (CUSBAudioEntity* e = it.Next(); e != nullptr; e = it.Next(), ++id) {
            auto* terminal = static_cast<CUSBAudioTerminal*>(e);
            FilterPinEntry& p = pins[id];
            const bool output = e->GetSubtype() == kAcOutputTerminal;
            const bool streaming = terminal->GetTerminalType() == kTerminalUsbStreaming;
            p.Own.entity = e;
            p.Own.index = id;
            p.Own.kind = kFilterEntryPin;
            // A link that points at itself marks an entry outside any chain; IsListEmpty on the
            // link is the test used further down.
            InitializeListHead(&p.Own.link);
            PCPIN_DESCRIPTOR& pd = p.Descriptor;
            KSPIN_DESCRIPTOR& ks = pd.KsPinDescriptor;
            ks.InterfacesCount = 1;
            ks.Interfaces = &g_filterPinInterface;
            ks.DataFlow = output ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN;
            if (streaming) {
                pd.MaxGlobalInstanceCount = 1;
                pd.MaxFilterInstanceCount = 1;
                // An output terminal of streaming type sends audio to the host, so it takes the
                // ranges of the capture interface; an input terminal takes those of render.
                AudioStreamingInterface* record = output ? captureInterface : renderInterface;
                // A streaming terminal without an interface of its direction offers no ranges.
                if (record != nullptr && record->dataRanges != nullptr) {
                    ks.DataRangesCount = record->dataRangeCount;
                    ks.DataRanges = static_cast<const PKSDATARANGE*>(record->dataRanges);
                }
                ks.Communication = KSPIN_COMMUNICATION_SINK;
                ks.Category = &KSCATEGORY_AUDIO;
            } else {
                static const PKSDATARANGE kBridgeRanges[1] = {const_cast<PKSDATARANGE>(&g_analogBridgeRange)};
                ks.DataRangesCount = 1;
                ks.DataRanges = kBridgeRanges;
                ks.Communication = KSPIN_COMMUNICATION_BRIDGE;
                ks.Category = TerminalTypeToNodeType(terminal->GetTerminalType());
            }
            bool& seen = joined[streaming ? 0 : 1][output ? 1 : 0];
            // The loop's increment still runs, so a pin left out of the chains keeps its own id.
            if (seen) continue;
            seen = true;
            if (streaming) {
                // Output pins go to the tail and input pins to the head, so both chains run in the
                // direction of the data whichever terminal is listed first.
                if (output) InsertTailList(&capture, &p.Own.link);
                else InsertHeadList(&render, &p.Own.link);
            } else {
                if (output) InsertTailList(&render, &p.Own.link);
                else InsertHeadList(&capture, &p.Own.link);
            }
        }

        // Node count: the converters of non-empty chains, then the units.
        const bool adc = !IsListEmpty(&capture);
        const bool dac = !IsListEmpty(&render);
        ULONG nodeCount = (adc ? 1 : 0) + (dac ? 1 : 0);
        CUSBAudioEntityIterator units(CUSBAudioEntityIterator::Predicate::Units, entities, uac2);
        for (CUSBAudioEntity* e = units.Next(); e != nullptr; e = units.Next()) {
            // This total must match the addNode calls below, which do not check the bound. Two
            // non-empty chains, a feature unit with two rows and one mixer give 2 + 2 + 1 = 5.
            nodeCount += IsFeatureUnit(e) ? BitCount(FeatureNodeMask(e)) : 1;
        }
        if (nodeCount != 0) {
            d->NodeSize = sizeof(FilterNodeEntry);
            d->NodeCount = nodeCount;
            nodes = static_cast<FilterNodeEntry*>(AllocateArray(nodeCount, sizeof(FilterNodeEntry)));
            if (nodes == nullptr) {
                d->NodeCount = 0;
                result = STATUS_INSUFFICIENT_RESOURCES;
                UA_TRACE_ERROR(g_usbAudioTrace, "BuildFilter: no memory for %u nodes", nodeCount);
            }
            d->Nodes = nodes != nullptr ? &nodes[0].Descriptor : nullptr;
        }
        if (nodes != nullptr) {
            ULONG n = 0;
            auto addNode = [&](CUSBAudioEntity* entity, const GUID* type, const PCAUTOMATION_TABLE* automation) {
                FilterNodeEntry& node = nodes[n];
                node.Descriptor.Flags = 0;
                node.Descriptor.AutomationTable = automation;
                node.Descriptor.Type = type;
                node.Descriptor.Name = nullptr;
                node.Own.entity = entity;
                node.Own.index = n;
                node.Own.kind = kFilterEntryNode;
                InitializeListHead(&node.Own.link);
                ++n;
            };
            // The order fixes the node ids: with both chains in use the ADC is node 0, the DAC is
            // node 1 and the units start at 2.
            if (adc) addNode(nullptr, &KSNODETYPE_ADC, nullptr);
            if (dac) addNode(nullptr, &KSNODETYPE_DAC, nullptr);
            CUSBAudioEntityIterator again(CUSBAudioEntityIterator::Predicate::Units, entities, uac2);
            for (CUSBAudioEntity* e = again.Next(); e != nullptr; e = again.Next()) {
                if (!IsFeatureUnit(e)) {
                    addNode(e, &KSNODETYPE_DEV_SPECIFIC, nullptr);
                    continue;
                }
                const ULONG rows = FeatureNodeMask(e);
                for (ULONG r = 0; r < kFeatureNodeRowCount; ++r) {
                    if (rows & (1u << r)) addNode(e, g_featureNodeRows[r].type, g_featureNodeRows[r].automation);
                }
            }

            // Unit nodes after their source, in node id order; the chains' last
            // elements never get a successor.
            for (ULONG i = 0; i < nodeCount; ++i) {
                if (nodes[i].Own.entity == nullptr) continue;
                const ULONG source = nodes[i].Own.entity->GetSourceID(0);
                bool placed = false;
                for (PLIST_ENTRY head : {&capture, &render}) {
                    // Stopping before the last element keeps nodes from landing behind the final
                    // pin. A unit joins only if its source 0 is already in a chain at its turn;
                    // otherwise its node stays without connections.
                    for (PLIST_ENTRY e = head->Flink; e != head && e->Flink != head && !placed; e = e->Flink) {
                        CUSBAudioEntity* entity = EntityOf(e);
                        if (entity != nullptr && entity->GetID() == source) {
                            InsertAfter(e, &nodes[i].Own.link);
                            placed = true;
                        }
                    }
                    if (placed) break;
                }
            }

            // Converters next to the bridge pin of their chain.
            for (ULONG i = 0; i < terminals; ++i) {
                // Converters go in after the units. Were the ADC placed first, a unit whose source
                // is the input terminal would be inserted between the pin and the ADC.
                KSPIN_DESCRIPTOR& ks = pins[i].Descriptor.KsPinDescriptor;
                PLIST_ENTRY pinLink = &pins[i].Own.link;
                if (ks.Communication != KSPIN_COMMUNICATION_BRIDGE || IsListEmpty(pinLink)) continue;
                const GUID& type = ks.DataFlow == KSPIN_DATAFLOW_IN ? KSNODETYPE_ADC : KSNODETYPE_DAC;
                for (ULONG k = 0; k < nodeCount; ++k) {
                    if (nodes[k].Own.entity != nullptr || *nodes[k].Descriptor.Type != type) continue;
                    if (!IsListEmpty(&nodes[k].Own.link)) break;
                    // The ADC goes behind the input bridge pin, the DAC in front of the output
                    // bridge pin, which may mean directly after the list head.
                    if (ks.DataFlow == KSPIN_DATAFLOW_IN) InsertAfter(pinLink, &nodes[k].Own.link);
                    else InsertAfter(pinLink->Blink, &nodes[k].Own.link);
                    break;
                }
            }
        }
    }

    TraceChain("capture", &capture);
    TraceChain("render", &render);

    const ULONG captureLength = ChainLength(&capture);
    const ULONG renderLength = ChainLength(&render);
    // A chain of m elements has m - 1 connections: pin, ADC, volume node, pin gives 3, and pin,
    // DAC, pin gives 2, so 5 in all. An empty chain is handled apart because 0 - 1 would wrap.
    const ULONG connections = (captureLength != 0 ? captureLength - 1 : 0) + (renderLength != 0 ? renderLength - 1 : 0);
    d->ConnectionCount = connections;
    d->Connections = nullptr;
    if (connections != 0) {
        auto* c = static_cast<PCCONNECTION_DESCRIPTOR*>(AllocateArray(connections, sizeof(PCCONNECTION_DESCRIPTOR)));
        if (c == nullptr) {
            result = STATUS_INSUFFICIENT_RESOURCES;
            UA_TRACE_ERROR(g_usbAudioTrace, "BuildFilter: no memory for %u connections", connections);
        } else {
            ULONG k = 0;
            for (PLIST_ENTRY head : {&capture, &render}) {
                for (PLIST_ENTRY e = head->Flink; e != head && e->Flink != head; e = e->Flink) {
                    Endpoint(e, true, &c[k].FromNode, &c[k].FromNodePin);
                    Endpoint(e->Flink, false, &c[k].ToNode, &c[k].ToNodePin);
                    UA_TRACE_VERBOSE(g_usbAudioTrace, "connection %u: %d/%u -> %d/%u", k,
                                     static_cast<int>(c[k].FromNode), c[k].FromNodePin,
                                     static_cast<int>(c[k].ToNode), c[k].ToNodePin);
                    ++k;
                }
            }
            d->Connections = c;
        }
    }
    for (ULONG i = 0; pins != nullptr && i < d->PinCount; ++i) {
        UA_TRACE_VERBOSE(g_usbAudioTrace, "pin %u: %s", i, FilterGuidName(pins[i].Descriptor.KsPinDescriptor.Category));
    }
    for (ULONG i = 0; nodes != nullptr && i < d->NodeCount; ++i) {
        UA_TRACE_VERBOSE(g_usbAudioTrace, "node %u: %s", i, NodeName(nodes[i]));
    }

    // Each chain stays a closed ring of its elements.
    RemoveEntryList(&capture);
    // The heads are locals of this function; left in the rings, they would have the entries point
    // into a dead stack frame after the return.
    RemoveEntryList(&render);
    // One failed allocation discards all three arrays, so a failing status leaves the caller
    // nothing to free.
    if (!NT_SUCCESS(result)) FreeFilterDescription(d);
    return result;
}
