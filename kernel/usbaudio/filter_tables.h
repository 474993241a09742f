// The static parts of the wave filter description: the pin interface, the analog
// bridge range, the raw-mode attribute list, the automation tables, the terminal
// type to pin category table and the feature-unit control to node table. The
// builder (filter_builder.cpp) only points at them.
#pragma once

#include "platform/portcls/ksmedia.h"
#include "platform/portcls/portcls.h"

// Every pin offers the standard streaming interface.
extern const KSPIN_INTERFACE g_filterPinInterface;
// The one range of every bridge pin.
extern const KSDATARANGE g_analogBridgeRange;
// Stands in the data-range slot after the last range on Windows 8.1 and later.
extern const KSATTRIBUTE_LIST g_rawModeAttributeList;

// Filter: KSPROPERTY_GENERAL_COMPONENTID; mute and volume nodes: their level.
extern const PCAUTOMATION_TABLE g_filterAutomationTable;
extern const PCAUTOMATION_TABLE g_muteNodeAutomationTable;
extern const PCAUTOMATION_TABLE g_volumeNodeAutomationTable;

// The tables name these handlers; they pass each request to the miniport's
// handlers, which the miniport installs before it hands the description out.
// Until then a request fails with STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS FilterComponentIdProperty(PPCPROPERTY_REQUEST request);
NTSTATUS FilterNodeProperty(PPCPROPERTY_REQUEST request);
VOID SetFilterPropertyHandlers(PCPFNPROPERTY_HANDLER componentId, PCPFNPROPERTY_HANDLER nodeProperty);

// The pin category of a USB terminal type: its published KSNODETYPE, null for a
// type outside the six groups (the groups' undefined types and vendor types too).
const GUID* TerminalTypeNodeType(ULONG terminalType);
// The node type's name without its KSNODETYPE_ prefix; "USB streaming" for
// KSCATEGORY_AUDIO, "Unknown" for anything else (null too).
const char* FilterGuidName(const GUID* guid);

// Feature-unit control numbers (control selector minus one).
constexpr ULONG kFeatureControlCount = 15;

// One node per row that applies, in row order; a row applies when any of its
// controls is offered.
struct FeatureNodeRow {
    ULONG controlMask;  // bit n: control n
    const GUID* type;
    const PCAUTOMATION_TABLE* automation;
};
constexpr ULONG kFeatureNodeRowCount = 12;
extern const FeatureNodeRow g_featureNodeRows[kFeatureNodeRowCount];
