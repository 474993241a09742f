// Kernel Streaming records and identifiers: property, method and event
// identifiers, data formats and ranges with their attributes, pin descriptors,
// property descriptions, stream states and the general property sets.
//
// Layouts are the published 64-bit ones. Records that Windows declares as a
// union with a LONGLONG Alignment member are 8-byte aligned here too, so a
// KSDATARANGE_AUDIO is 84 bytes of fields in an 88-byte record.
#pragma once

#include <cstddef>

#include "platform/com/com.h"
#include "platform/km/types.h"

// ---- Identifiers ------------------------------------------------------------------

union KSIDENTIFIER {
    // The fields alone would be aligned to 4 bytes; overlaying them on Alignment raises that to 8
    // without adding to the 24 bytes.
    struct {
        GUID Set;
        ULONG Id;
        ULONG Flags;
    };
    LONGLONG Alignment;
};
using PKSIDENTIFIER = KSIDENTIFIER*;
// The property, method, event, interface and medium names are all aliases of this one type, so a
// change here moves every record that embeds one.
static_assert(sizeof(KSIDENTIFIER) == 24 && alignof(KSIDENTIFIER) == 8);

using KSPROPERTY = KSIDENTIFIER;
using PKSPROPERTY = KSPROPERTY*;
using KSMETHOD = KSIDENTIFIER;
using PKSMETHOD = KSMETHOD*;
using KSEVENT = KSIDENTIFIER;
using PKSEVENT = KSEVENT*;
using KSPIN_INTERFACE = KSIDENTIFIER;
using PKSPIN_INTERFACE = KSPIN_INTERFACE*;
using KSPIN_MEDIUM = KSIDENTIFIER;
using PKSPIN_MEDIUM = KSPIN_MEDIUM*;

// A property addressed to a node of a filter, or to a pin.
struct KSP_NODE {
    KSPROPERTY Property;
    ULONG NodeId;
    ULONG Reserved;
};
using PKSP_NODE = KSP_NODE*;
static_assert(sizeof(KSP_NODE) == 32);

// Laid out like KSP_NODE, with the id at byte 24. Nothing in the bytes tells the two apart; the
// property addressed decides which one is meant.
struct KSP_PIN {
    KSPROPERTY Property;
    ULONG PinId;
    // Two names for the same four bytes, so writing one changes the other.
    union {
        ULONG Reserved;
        ULONG Flags;
    };
};
using PKSP_PIN = KSP_PIN*;
static_assert(sizeof(KSP_PIN) == 32);

// A property request on a KS file: the KSPROPERTY (and instance data) in, the
// value out; METHOD_NEITHER on FILE_DEVICE_KS, function 0, any access.
constexpr ULONG IOCTL_KS_PROPERTY = 0x002F0003;

// Stream packets on a pin: KSSTREAM_HEADERs in the output buffer; METHOD_NEITHER.
constexpr ULONG IOCTL_KS_WRITE_STREAM = 0x002F8013;
constexpr ULONG IOCTL_KS_READ_STREAM = 0x002F4017;

// Property request verbs (KSIDENTIFIER.Flags of a property), tested as bits.
constexpr ULONG KSPROPERTY_TYPE_GET = 0x00000001;
// Verbs are separate bits and can be combined: GET with BASICSUPPORT is 0x201. Test with a mask,
// not for equality.
constexpr ULONG KSPROPERTY_TYPE_SET = 0x00000002;
constexpr ULONG KSPROPERTY_TYPE_SETSUPPORT = 0x00000100;
constexpr ULONG KSPROPERTY_TYPE_BASICSUPPORT = 0x00000200;
constexpr ULONG KSPROPERTY_TYPE_RELATIONS = 0x00000400;
constexpr ULONG KSPROPERTY_TYPE_SERIALIZESET = 0x00000800;
constexpr ULONG KSPROPERTY_TYPE_UNSERIALIZESET = 0x00001000;
constexpr ULONG KSPROPERTY_TYPE_SERIALIZERAW = 0x00002000;
constexpr ULONG KSPROPERTY_TYPE_UNSERIALIZERAW = 0x00004000;
constexpr ULONG KSPROPERTY_TYPE_SERIALIZESIZE = 0x00008000;
constexpr ULONG KSPROPERTY_TYPE_DEFAULTVALUES = 0x00010000;
// A modifier that marks a request to a topology node and accompanies a verb: a GET from a node
// carries 0x10000001.
constexpr ULONG KSPROPERTY_TYPE_TOPOLOGY = 0x10000000;

constexpr ULONG KSMETHOD_TYPE_NONE = 0x00000000;
constexpr ULONG KSMETHOD_TYPE_READ = 0x00000001;
constexpr ULONG KSMETHOD_TYPE_WRITE = 0x00000002;
// READ and WRITE together, 1 | 2.
constexpr ULONG KSMETHOD_TYPE_MODIFY = 0x00000003;
constexpr ULONG KSMETHOD_TYPE_SOURCE = 0x00000004;
// Has the same value as READ, so the flag alone cannot tell the two apart.
constexpr ULONG KSMETHOD_TYPE_SEND = 0x00000001;
constexpr ULONG KSMETHOD_TYPE_BASICSUPPORT = 0x00000200;

constexpr ULONG KSEVENT_TYPE_ENABLE = 0x00000001;
constexpr ULONG KSEVENT_TYPE_ONESHOT = 0x00000002;
constexpr ULONG KSEVENT_TYPE_ENABLEBUFFERED = 0x00000004;
// The two support queries have the same values as their property counterparts.
constexpr ULONG KSEVENT_TYPE_SETSUPPORT = 0x00000100;
constexpr ULONG KSEVENT_TYPE_BASICSUPPORT = 0x00000200;
constexpr ULONG KSEVENT_TYPE_QUERYBUFFER = 0x00000400;
constexpr ULONG KSEVENT_TYPE_TOPOLOGY = 0x10000000;

// ---- Property descriptions (basic-support replies) ----------------------------------

struct KSMULTIPLE_ITEM {
    // For a reply holding two 88-byte audio ranges, Size is 8 + 2 * 88 = 184 and Count is 2.
    ULONG Size;  // bytes, this header included
    ULONG Count;
};
using PKSMULTIPLE_ITEM = KSMULTIPLE_ITEM*;
static_assert(sizeof(KSMULTIPLE_ITEM) == 8);

// Heads a basic-support reply, with the member lists after it. DescriptionSize covers them all:
// one list with a single stepped range takes 40 + 16 + 16 = 72 bytes.
struct KSPROPERTY_DESCRIPTION {
    ULONG AccessFlags;
    ULONG DescriptionSize;
    KSIDENTIFIER PropTypeSet;
    ULONG MembersListCount;
    ULONG Reserved;
};
using PKSPROPERTY_DESCRIPTION = KSPROPERTY_DESCRIPTION*;
static_assert(sizeof(KSPROPERTY_DESCRIPTION) == 40);
// PropTypeSet needs 8-byte alignment and gets it from the two ULONGs before it, so there is no
// hidden padding.
static_assert(offsetof(KSPROPERTY_DESCRIPTION, PropTypeSet) == 8 &&
              offsetof(KSPROPERTY_DESCRIPTION, MembersListCount) == 32);

// Stands before each member list; MembersFlags selects the form of the members that follow.
struct KSPROPERTY_MEMBERSHEADER {
    ULONG MembersFlags;
    ULONG MembersSize;
    ULONG MembersCount;
    ULONG Flags;
};
using PKSPROPERTY_MEMBERSHEADER = KSPROPERTY_MEMBERSHEADER*;
static_assert(sizeof(KSPROPERTY_MEMBERSHEADER) == 16);

// These three are alternatives, not bits: VALUES is 3, which a mask test would take for RANGES and
// STEPPEDRANGES together. Compare for equality.
constexpr ULONG KSPROPERTY_MEMBER_RANGES = 0x00000001;
constexpr ULONG KSPROPERTY_MEMBER_STEPPEDRANGES = 0x00000002;
constexpr ULONG KSPROPERTY_MEMBER_VALUES = 0x00000003;

// Unlike the member kinds above, these are bits for the header's Flags and can be combined.
constexpr ULONG KSPROPERTY_MEMBER_FLAG_DEFAULT = 0x00000001;
constexpr ULONG KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL = 0x00000002;
constexpr ULONG KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_UNIFORM = 0x00000004;

// Signed and unsigned views of the same eight bytes. The property's value type decides which to
// read: a signed minimum of -1 reads as 0xFFFFFFFF through the unsigned view.
union KSPROPERTY_BOUNDS_LONG {
    struct {
        LONG SignedMinimum;
        LONG SignedMaximum;
    };
    struct {
        ULONG UnsignedMinimum;
        ULONG UnsignedMaximum;
    };
};
using PKSPROPERTY_BOUNDS_LONG = KSPROPERTY_BOUNDS_LONG*;
static_assert(sizeof(KSPROPERTY_BOUNDS_LONG) == 8);

// Bounds with the distance between permitted values: -10 to 10 with a delta of 5 allows -10, -5,
// 0, 5 and 10.
struct KSPROPERTY_STEPPING_LONG {
    ULONG SteppingDelta;
    ULONG Reserved;
    KSPROPERTY_BOUNDS_LONG Bounds;
};
using PKSPROPERTY_STEPPING_LONG = KSPROPERTY_STEPPING_LONG*;
static_assert(sizeof(KSPROPERTY_STEPPING_LONG) == 16);

// ---- Data formats, ranges and attributes -----------------------------------------

union KSDATAFORMAT {
    // A header of four ULONGs and three GUIDs, 16 + 48 = 64 bytes. Longer formats and ranges begin
    // with it, so check FormatSize before reading past these fields.
    struct {
        ULONG FormatSize;  // bytes of the whole format, the specifier's structure included
        ULONG Flags;
        ULONG SampleSize;
        ULONG Reserved;
        GUID MajorFormat;
        GUID SubFormat;
        GUID Specifier;
    };
    LONGLONG Alignment;
};
using PKSDATAFORMAT = KSDATAFORMAT*;
using KSDATARANGE = KSDATAFORMAT;
using PKSDATARANGE = KSDATARANGE*;
static_assert(sizeof(KSDATAFORMAT) == 64 && alignof(KSDATAFORMAT) == 8);
// Pins the GUID offsets, since records of this layout are exchanged as raw bytes.
static_assert(offsetof(KSDATAFORMAT, MajorFormat) == 16 && offsetof(KSDATAFORMAT, SubFormat) == 32 &&
              offsetof(KSDATAFORMAT, Specifier) == 48);

constexpr ULONG KSDATAFORMAT_BIT_TEMPORAL_COMPRESSION = 0;
constexpr ULONG KSDATAFORMAT_TEMPORAL_COMPRESSION = 1u << KSDATAFORMAT_BIT_TEMPORAL_COMPRESSION;
constexpr ULONG KSDATAFORMAT_BIT_ATTRIBUTES = 1;
// The same bit, 2, as KSDATARANGE_ATTRIBUTES, but set on a format instead of a range.
constexpr ULONG KSDATAFORMAT_ATTRIBUTES = 1u << KSDATAFORMAT_BIT_ATTRIBUTES;

// KSDATARANGE_ATTRIBUTES in a range's Flags: the next slot of the pin's range
// array holds the range's KSATTRIBUTE_LIST, not another range.
constexpr ULONG KSDATARANGE_BIT_ATTRIBUTES = 1;
constexpr ULONG KSDATARANGE_ATTRIBUTES = 1u << KSDATARANGE_BIT_ATTRIBUTES;
constexpr ULONG KSDATARANGE_BIT_REQUIRED_ATTRIBUTES = 2;
// Has the value 4, so a range with both attribute flags carries 6. The slot walks test only
// KSDATARANGE_ATTRIBUTES; this bit alone announces no list slot.
constexpr ULONG KSDATARANGE_REQUIRED_ATTRIBUTES = 1u << KSDATARANGE_BIT_REQUIRED_ATTRIBUTES;

// A 24-byte header with the value directly after it: an attribute with a 4-byte value has Size 28.
union KSATTRIBUTE {
    struct {
        ULONG Size;  // bytes, the attribute's value that follows included
        ULONG Flags;
        GUID Attribute;
    };
    LONGLONG Alignment;
};
using PKSATTRIBUTE = KSATTRIBUTE*;
static_assert(sizeof(KSATTRIBUTE) == 24);

constexpr ULONG KSATTRIBUTE_REQUIRED = 0x00000001;

// Points to its attributes one by one because their sizes may differ. In a pin's range array it
// stands in a slot typed as a range and carries no mark of its own.
struct KSATTRIBUTE_LIST {
    ULONG Count;
    PKSATTRIBUTE* Attributes;
};
using PKSATTRIBUTE_LIST = KSATTRIBUTE_LIST*;
static_assert(sizeof(KSATTRIBUTE_LIST) == 16 && offsetof(KSATTRIBUTE_LIST, Attributes) == 8);

// ---- Pins, topology and states ----------------------------------------------------

enum KSPIN_DATAFLOW : INT { KSPIN_DATAFLOW_IN = 1, KSPIN_DATAFLOW_OUT = 2 };
using PKSPIN_DATAFLOW = KSPIN_DATAFLOW*;

// The descriptor check accepts everything from NONE to BRIDGE, so it depends on these values
// staying contiguous with those two at the ends.
enum KSPIN_COMMUNICATION : INT {
    KSPIN_COMMUNICATION_NONE = 0,
    KSPIN_COMMUNICATION_SINK = 1,
    KSPIN_COMMUNICATION_SOURCE = 2,
    KSPIN_COMMUNICATION_BOTH = 3,
    KSPIN_COMMUNICATION_BRIDGE = 4,
};
using PKSPIN_COMMUNICATION = KSPIN_COMMUNICATION*;

// Ids of KSINTERFACESETID_Standard.
enum KSINTERFACE_STANDARD : ULONG {
    KSINTERFACE_STANDARD_STREAMING = 0,
    KSINTERFACE_STANDARD_LOOPED_STREAMING = 1,
    KSINTERFACE_STANDARD_CONTROL = 2,
};
// Id of KSMEDIUMSETID_Standard.
constexpr ULONG KSMEDIUM_TYPE_ANYINSTANCE = 0;

// Each count before a pointer is followed by four bytes of padding, which puts the three arrays at
// offsets 8, 24 and 40.
struct KSPIN_DESCRIPTOR {
    ULONG InterfacesCount;
    const KSPIN_INTERFACE* Interfaces;
    ULONG MediumsCount;
    const KSPIN_MEDIUM* Mediums;
    ULONG DataRangesCount;  // slots of DataRanges, attribute lists included
    // The const covers the slots, not the ranges they point to.
    const PKSDATARANGE* DataRanges;
    // Neither direction is 0, so a descriptor that was only zeroed does not pass as having one; a
    // zero Communication is the valid NONE.
    KSPIN_DATAFLOW DataFlow;
    KSPIN_COMMUNICATION Communication;
    const GUID* Category;
    const GUID* Name;
    // Reserved overlays the count and its padding but not the pointer at byte 8 of the union, so
    // clearing Reserved leaves ConstrainedDataRanges as it was.
    union {
        LONGLONG Reserved;
        struct {
            ULONG ConstrainedDataRangesCount;
            PKSDATARANGE* ConstrainedDataRanges;
        };
    };
};
using PKSPIN_DESCRIPTOR = KSPIN_DESCRIPTOR*;
static_assert(sizeof(KSPIN_DESCRIPTOR) == 88);
static_assert(offsetof(KSPIN_DESCRIPTOR, DataRanges) == 40 && offsetof(KSPIN_DESCRIPTOR, DataFlow) == 48 &&
              offsetof(KSPIN_DESCRIPTOR, Category) == 56);

struct KSPIN_CINSTANCES {
    ULONG PossibleCount;
    ULONG CurrentCount;
};
using PKSPIN_CINSTANCES = KSPIN_CINSTANCES*;

// The filter itself as a connection endpoint: the pin number then names a filter pin.
constexpr ULONG KSFILTER_NODE = 0xFFFFFFFF;

// Data runs from the first pair to the second. {KSFILTER_NODE, 0, 0, 1} leads from filter pin 0 to
// pin 1 of node 0.
struct KSTOPOLOGY_CONNECTION {
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
};
using PKSTOPOLOGY_CONNECTION = KSTOPOLOGY_CONNECTION*;
static_assert(sizeof(KSTOPOLOGY_CONNECTION) == 16);

// The order matters: a stream moves between STOP and RUN through ACQUIRE and PAUSE, one step at a
// time.
enum KSSTATE : INT { KSSTATE_STOP = 0, KSSTATE_ACQUIRE = 1, KSSTATE_PAUSE = 2, KSSTATE_RUN = 3 };
using PKSSTATE = KSSTATE*;

struct KSCOMPONENTID {
    GUID Manufacturer;
    GUID Product;
    GUID Component;
    GUID Name;
    ULONG Version;
    ULONG Revision;
};
using PKSCOMPONENTID = KSCOMPONENTID*;
static_assert(sizeof(KSCOMPONENTID) == 72);

// ---- Pin creation and stream packets ------------------------------------------------

struct KSPRIORITY {
    ULONG PriorityClass;
    ULONG PrioritySubClass;
};
constexpr ULONG KSPRIORITY_NORMAL = 0x40000000;

// A pin is created as a file relative to its filter's file, named by
// KSSTRING_Pin and a backslash, followed by the KSPIN_CONNECT and the
// connection's KSDATAFORMAT as binary data.
struct KSPIN_CONNECT {
    KSPIN_INTERFACE Interface;
    KSPIN_MEDIUM Medium;
    ULONG PinId;
    HANDLE PinToHandle;  // null: the pin connects to the client, not to another filter's pin
    KSPRIORITY Priority;
};
using PKSPIN_CONNECT = KSPIN_CONNECT*;
static_assert(sizeof(KSPIN_CONNECT) == 72 && offsetof(KSPIN_CONNECT, PinId) == 48);
inline constexpr char16_t KSSTRING_Pin[] = u"{146F1A80-4791-11D0-A5D6-28DB04C10000}";

struct KSTIME {
    LONGLONG Time;
    ULONG Numerator;
    ULONG Denominator;
};

struct KSSTREAM_HEADER {
    ULONG Size;  // bytes of this header
    ULONG TypeSpecificFlags;
    KSTIME PresentationTime;
    LONGLONG Duration;
    ULONG FrameExtent;  // bytes of Data
    ULONG DataUsed;     // bytes of Data that hold data: written by the client (render) or by the pin (capture)
    PVOID Data;
    ULONG OptionsFlags;
    ULONG Reserved;
};
using PKSSTREAM_HEADER = KSSTREAM_HEADER*;
static_assert(sizeof(KSSTREAM_HEADER) == 56 && offsetof(KSSTREAM_HEADER, Data) == 40);

// ---- Property ids -------------------------------------------------------------------

enum KSPROPERTY_GENERAL : ULONG { KSPROPERTY_GENERAL_COMPONENTID = 0 };

// Ids are unique only within their set: 0 is CINSTANCES here and CATEGORIES in the topology set.
// Compare Set before Id.
enum KSPROPERTY_PIN : ULONG {
    KSPROPERTY_PIN_CINSTANCES = 0,
    KSPROPERTY_PIN_CTYPES = 1,
    KSPROPERTY_PIN_DATAFLOW = 2,
    KSPROPERTY_PIN_DATARANGES = 3,
    KSPROPERTY_PIN_DATAINTERSECTION = 4,
    KSPROPERTY_PIN_INTERFACES = 5,
    KSPROPERTY_PIN_MEDIUMS = 6,
    KSPROPERTY_PIN_COMMUNICATION = 7,
    KSPROPERTY_PIN_GLOBALCINSTANCES = 8,
    KSPROPERTY_PIN_NECESSARYINSTANCES = 9,
    KSPROPERTY_PIN_PHYSICALCONNECTION = 10,
    KSPROPERTY_PIN_CATEGORY = 11,
    KSPROPERTY_PIN_NAME = 12,
    KSPROPERTY_PIN_CONSTRAINEDDATARANGES = 13,
    KSPROPERTY_PIN_PROPOSEDATAFORMAT = 14,
    KSPROPERTY_PIN_PROPOSEDATAFORMAT2 = 15,
};

enum KSPROPERTY_TOPOLOGY : ULONG {
    KSPROPERTY_TOPOLOGY_CATEGORIES = 0,
    KSPROPERTY_TOPOLOGY_NODES = 1,
    KSPROPERTY_TOPOLOGY_CONNECTIONS = 2,
    KSPROPERTY_TOPOLOGY_NAME = 3,
};

enum KSPROPERTY_CONNECTION : ULONG {
    KSPROPERTY_CONNECTION_STATE = 0,
    KSPROPERTY_CONNECTION_PRIORITY = 1,
    KSPROPERTY_CONNECTION_DATAFORMAT = 2,
    KSPROPERTY_CONNECTION_ALLOCATORFRAMING = 3,
    KSPROPERTY_CONNECTION_PROPOSEDATAFORMAT = 4,
    KSPROPERTY_CONNECTION_ACQUIREORDERING = 5,
    KSPROPERTY_CONNECTION_ALLOCATORFRAMING_EX = 6,
    KSPROPERTY_CONNECTION_STARTAT = 7,
};

// ---- Identifiers of the general sets (published values) -------------------------

inline constexpr GUID KSPROPSETID_General = platform::guidFromText("1464EDA5-6A8F-11D1-9AA7-00A0C9223196");
// constexpr has the text parsed while compiling, and inline gives all sources that include this
// header one shared object.
inline constexpr GUID KSPROPSETID_Pin = platform::guidFromText("8C134960-51AD-11CF-878A-94F801C10000");
inline constexpr GUID KSPROPSETID_Topology = platform::guidFromText("720D4AC0-7533-11D0-A5D6-28DB04C10000");
inline constexpr GUID KSPROPSETID_Connection = platform::guidFromText("1D58C920-AC9B-11CF-A5D6-28DB04C10000");
// Names a set of value types for PropTypeSet in a property description, not a set of properties to
// request.
inline constexpr GUID KSPROPTYPESETID_General = platform::guidFromText("97E99BA0-BDEA-11CF-A5D6-28DB04C10000");
inline constexpr GUID KSINTERFACESETID_Standard = platform::guidFromText("1A8766A0-62CE-11CF-A5D6-28DB04C10000");
inline constexpr GUID KSMEDIUMSETID_Standard = platform::guidFromText("4747B320-62CE-11CF-A5D6-28DB04C10000");

// A wildcard matches any GUID in an intersection.
inline constexpr GUID KSDATAFORMAT_TYPE_WILDCARD = GUID_NULL;
// The three wildcards are the same GUID, so only the field it stands in tells which is meant.
inline constexpr GUID KSDATAFORMAT_SUBTYPE_WILDCARD = GUID_NULL;
inline constexpr GUID KSDATAFORMAT_SPECIFIER_WILDCARD = GUID_NULL;
// Not a wildcard: it states that no specifier structure follows the header.
inline constexpr GUID KSDATAFORMAT_SPECIFIER_NONE = platform::guidFromText("0F6417D6-C318-11D0-A43F-00A0C9223196");
