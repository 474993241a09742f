/*
 * Keeps the constant data that wave filter descriptors point into, and translates between terminal
 * types, GUIDs and names. The terminal groups drive the GUID array, the lookup by type and the
 * lookup by GUID, and all three count slots in the same group order. The automation tables name
 * two fixed handlers, which forward each request through atomic pointers set by
 * SetFilterPropertyHandlers, so the tables stay constant while the real handlers arrive later.
 */
#include "kernel/usbaudio/filter_tables.h"

#include <atomic>

namespace {

std::atomic<PCPFNPROPERTY_HANDLER> g_componentIdHandler{nullptr};
std::atomic<PCPFNPROPERTY_HANDLER> g_nodePropertyHandler{nullptr};

// The pointer is loaded once into a local, so the null test and the call use the same value even
// if another thread stores a new one in between. The acquire load pairs with the release stores in
// SetFilterPropertyHandlers.
NTSTATUS Forward(const std::atomic<PCPFNPROPERTY_HANDLER>& handler, PPCPROPERTY_REQUEST request) {
    PCPFNPROPERTY_HANDLER h = handler.load(std::memory_order_acquire);
    return h != nullptr ? h(request) : STATUS_INVALID_DEVICE_REQUEST;
}

KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE MakeRawModeAttribute() {
    KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE a{};
    a.AttributeHeader.Size = sizeof(KSATTRIBUTE);  // the bare header, as the framework reads it
    a.AttributeHeader.Flags = 0;
    a.AttributeHeader.Attribute = KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE;
    a.SignalProcessingMode = AUDIO_SIGNALPROCESSINGMODE_RAW;
    return a;
}

// Neither this object nor the array below is const, because KSATTRIBUTE_LIST holds plain pointers
// to its attributes.
KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE g_rawModeAttribute = MakeRawModeAttribute();
PKSATTRIBUTE g_rawModeAttributes[1] = {&g_rawModeAttribute.AttributeHeader};

KSDATARANGE MakeAnalogBridgeRange() {
    KSDATARANGE r{};
    // The size covers the bare KSDATARANGE, since no channel, bit or rate limits follow it.
    r.FormatSize = sizeof(KSDATARANGE);
    r.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    r.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
    r.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    return r;
}

KSPIN_INTERFACE MakePinInterface() {
    KSPIN_INTERFACE i{};
    i.Set = KSINTERFACESETID_Standard;
    i.Id = KSINTERFACE_STANDARD_STREAMING;
    i.Flags = 0;
    return i;
}

const PCPROPERTY_ITEM g_filterProperties[] = {
    {&KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, FilterComponentIdProperty},
};
// Mute and volume share one handler, which has to tell them apart by the property item in the
// request.
const PCPROPERTY_ITEM g_muteProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, FilterNodeProperty},
};
const PCPROPERTY_ITEM g_volumeProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, FilterNodeProperty},
};

// A run of consecutive terminal types. names[i] belongs to type first + i, so count must equal the
// length of names.
struct TerminalGroup {
    ULONG first;  // the group's first defined type
    ULONG count;
    const char* const* names;
};

const char* const kInputNames[] = {"MICROPHONE", "DESKTOP_MICROPHONE", "PERSONAL_MICROPHONE",
                                   "OMNI_DIRECTIONAL_MICROPHONE", "MICROPHONE_ARRAY", "PROCESSING_MICROPHONE_ARRAY"};
const char* const kOutputNames[] = {"SPEAKER",        "HEADPHONES",           "HEAD_MOUNTED_DISPLAY_AUDIO",
                                    "DESKTOP_SPEAKER", "ROOM_SPEAKER",        "COMMUNICATION_SPEAKER",
                                    "LOW_FREQUENCY_EFFECTS_SPEAKER"};
const char* const kBidirectionalNames[] = {"HANDSET", "HEADSET", "SPEAKERPHONE_NO_ECHO_REDUCTION",
                                           "ECHO_SUPPRESSING_SPEAKERPHONE", "ECHO_CANCELING_SPEAKERPHONE"};
const char* const kTelephonyNames[] = {"PHONE_LINE", "TELEPHONE", "DOWN_LINE_PHONE"};
const char* const kExternalNames[] = {"ANALOG_CONNECTOR", "DIGITAL_AUDIO_INTERFACE", "LINE_CONNECTOR",
                                      "LEGACY_AUDIO_CONNECTOR", "SPDIF_INTERFACE", "1394_DA_STREAM",
                                      "1394_DV_STREAM_SOUNDTRACK"};
const char* const kEmbeddedNames[] = {"LEVEL_CALIBRATION_NOISE_SOURCE", "EQUALIZATION_NOISE",
                                      "CD_PLAYER", "DAT_IO_DIGITAL_AUDIO_TAPE",
                                      "DCC_IO_DIGITAL_COMPACT_CASSETTE", "MINIDISK",
                                      "ANALOG_TAPE", "PHONOGRAPH",
                                      "VCR_AUDIO", "VIDEO_DISC_AUDIO",
                                      "DVD_AUDIO", "TV_TUNER_AUDIO",
                                      "SATELLITE_RECEIVER_AUDIO", "CABLE_TUNER_AUDIO",
                                      "DSS_AUDIO", "RADIO_RECEIVER",
                                      "RADIO_TRANSMITTER", "MULTITRACK_RECORDER",
                                      "SYNTHESIZER"};

// The order fixes the slots: input types take 0 to 5, output 6 to 12, bidirectional 13 to 17,
// telephony 18 to 20, external 21 to 27 and embedded 28 to 46. A longer or additional group also
// needs a larger kTerminalTypeSlots, or the constructor below would write past its array.
const TerminalGroup kTerminalGroups[] = {
    {0x0201, 6, kInputNames},  {0x0301, 7, kOutputNames},   {0x0401, 5, kBidirectionalNames},
    {0x0501, 3, kTelephonyNames}, {0x0601, 7, kExternalNames}, {0x0701, 19, kEmbeddedNames},
};

// One static GUID per defined terminal type, so that a pin's Category can point at it.
constexpr ULONG kTerminalTypeSlots = 6 + 7 + 5 + 3 + 7 + 19;
struct TerminalNodeTypes {
    GUID guids[kTerminalTypeSlots];
    TerminalNodeTypes() {
        ULONG slot = 0;
        for (const TerminalGroup& g : kTerminalGroups) {
            for (ULONG i = 0; i < g.count; ++i) guids[slot++] = platform::usbTerminalNodeType(g.first + i);
        }
    }
};
// TerminalTypeNodeType hands out pointers into this object, so it must outlive the descriptors
// that hold them.
const TerminalNodeTypes g_terminalNodeTypes;

struct NamedGuid {
    const GUID* guid;
    const char* name;
};
const NamedGuid kNodeNames[] = {
    {&KSNODETYPE_ADC, "ADC"},           {&KSNODETYPE_DAC, "DAC"},       {&KSNODETYPE_MUTE, "MUTE"},
    {&KSNODETYPE_VOLUME, "VOLUME"},     {&KSNODETYPE_TONE, "TONE"},     {&KSNODETYPE_EQUALIZER, "EQUALIZER"},
    {&KSNODETYPE_AGC, "AGC"},           {&KSNODETYPE_DELAY, "DELAY"},   {&KSNODETYPE_LOUDNESS, "LOUDNESS"},
    {&KSNODETYPE_DEV_SPECIFIC, "DEV_SPECIFIC"},
};

}  // namespace

const KSPIN_INTERFACE g_filterPinInterface = MakePinInterface();
const KSDATARANGE g_analogBridgeRange = MakeAnalogBridgeRange();
const KSATTRIBUTE_LIST g_rawModeAttributeList = {1, g_rawModeAttributes};

// The macro takes the item count from the array's size, so it needs the array itself and not a
// pointer.
DEFINE_PCAUTOMATION_TABLE_PROP(g_filterAutomationTable, g_filterProperties);
DEFINE_PCAUTOMATION_TABLE_PROP(g_muteNodeAutomationTable, g_muteProperties);
DEFINE_PCAUTOMATION_TABLE_PROP(g_volumeNodeAutomationTable, g_volumeProperties);

// Each control from 0 to 14 sits in exactly one row, so none yields two nodes. A unit offering
// controls 2 and 8 has mask 0x104, which meets the tone row's 0x11C and gives one tone node.
const FeatureNodeRow g_featureNodeRows[kFeatureNodeRowCount] = {
    {1u << 0, &KSNODETYPE_MUTE, &g_muteNodeAutomationTable},
    {1u << 1, &KSNODETYPE_VOLUME, &g_volumeNodeAutomationTable},
    {(1u << 2) | (1u << 3) | (1u << 4) | (1u << 8), &KSNODETYPE_TONE, nullptr},
    {1u << 5, &KSNODETYPE_EQUALIZER, nullptr},
    {1u << 6, &KSNODETYPE_AGC, nullptr},
    {1u << 7, &KSNODETYPE_DELAY, nullptr},
    {1u << 9, &KSNODETYPE_LOUDNESS, nullptr},
    {1u << 10, &KSNODETYPE_DEV_SPECIFIC, nullptr},
    {1u << 11, &KSNODETYPE_DEV_SPECIFIC, nullptr},
    {1u << 12, &KSNODETYPE_DEV_SPECIFIC, nullptr},
    {1u << 13, &KSNODETYPE_DEV_SPECIFIC, nullptr},
    {1u << 14, &KSNODETYPE_DEV_SPECIFIC, nullptr},
};

NTSTATUS FilterComponentIdProperty(PPCPROPERTY_REQUEST request) { return Forward(g_componentIdHandler, request); }
NTSTATUS FilterNodeProperty(PPCPROPERTY_REQUEST request) { return Forward(g_nodePropertyHandler, request); }

// The two stores are separate, and a null argument brings back the failure status. A request that
// has already loaded an old pointer still calls it, so a replaced handler must stay callable until
// such requests end.
VOID SetFilterPropertyHandlers(PCPFNPROPERTY_HANDLER componentId, PCPFNPROPERTY_HANDLER nodeProperty) {
    g_componentIdHandler.store(componentId, std::memory_order_release);
    g_nodePropertyHandler.store(nodeProperty, std::memory_order_release);
}

// Adds up the sizes of the groups passed over, then the offset within the matching one. Type
// 0x0302 passes the 6 input types and lands in slot 6 + 1 = 7, the headphones GUID.
const GUID* TerminalTypeNodeType(ULONG terminalType) {
    ULONG slot = 0;
    for (const TerminalGroup& g : kTerminalGroups) {
        if (terminalType >= g.first && terminalType < g.first + g.count) {
            return &g_terminalNodeTypes.guids[slot + terminalType - g.first];
        }
        slot += g.count;
    }
    return nullptr;
}

const char* FilterGuidName(const GUID* guid) {
    if (guid == nullptr) return "Unknown";
    if (*guid == KSCATEGORY_AUDIO) return "USB streaming";
    ULONG slot = 0;
    for (const TerminalGroup& g : kTerminalGroups) {
        // The slot runs on across groups while i restarts, so the slot picks the GUID and i the
        // name within its group.
        for (ULONG i = 0; i < g.count; ++i, ++slot) {
            if (*guid == g_terminalNodeTypes.guids[slot]) return g.names[i];
        }
    }
    for (const NamedGuid& n : kNodeNames) {
        if (*guid == *n.guid) return n.name;
    }
    return "Unknown";
}
