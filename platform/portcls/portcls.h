// The port-class audio framework as an adapter driver sees it: the filter
// description records, property requests, the port, miniport, stream, DMA
// channel, service, power and subdevice interfaces with their identifiers, and
// the Pc* services.
//
// The services are implemented in adapter_driver.cpp (driver and device set-up,
// dispatch, subdevice registration), port_wavecyclic.cpp (the WaveCyclic port),
// service_group.cpp and adapter_power.cpp. PcNewMiniport has no built-in
// miniports to offer and answers STATUS_NOT_SUPPORTED.
#pragma once

#include "platform/com/com.h"
#include "platform/km/ex.h"
#include "platform/km/io.h"
#include "platform/km/ntstatus.h"
#include "platform/km/types.h"
#include "platform/km/zw.h"
#include "platform/portcls/ks.h"
#include "platform/portcls/ksmedia.h"
#include "platform/portcls/mmreg.h"

// Bytes at the start of a device extension that belong to the framework; the
// adapter driver's own part follows.
constexpr ULONG PORT_CLASS_DEVICE_EXTENSION_SIZE = 64 * sizeof(ULONG_PTR);

// ---- Resources and DMA --------------------------------------------------------------

using PLONGLONG = LONGLONG*;

using PHYSICAL_ADDRESS = LARGE_INTEGER;
using PPHYSICAL_ADDRESS = PHYSICAL_ADDRESS*;

using CM_RESOURCE_TYPE = UCHAR;
constexpr CM_RESOURCE_TYPE CmResourceTypeNull = 0;
constexpr CM_RESOURCE_TYPE CmResourceTypePort = 1;
constexpr CM_RESOURCE_TYPE CmResourceTypeInterrupt = 2;
constexpr CM_RESOURCE_TYPE CmResourceTypeMemory = 3;
constexpr CM_RESOURCE_TYPE CmResourceTypeDma = 4;
constexpr CM_RESOURCE_TYPE CmResourceTypeDeviceSpecific = 5;
constexpr CM_RESOURCE_TYPE CmResourceTypeBusNumber = 6;

enum INTERFACE_TYPE : INT { InterfaceTypeUndefined = -1, Internal = 0, PCIBus = 5, PNPBus = 15 };

#pragma pack(push, 4)
struct CM_PARTIAL_RESOURCE_DESCRIPTOR {
    UCHAR Type;  // a CmResourceType value
    UCHAR ShareDisposition;
    USHORT Flags;
    union {
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Generic, Port, Memory;
        struct {
            ULONG Level;
            ULONG Vector;
            KAFFINITY Affinity;
        } Interrupt;
        struct {
            ULONG Channel;
            ULONG Port;
            ULONG Reserved1;
        } Dma;
        struct {
            ULONG Data[3];
        } DevicePrivate;
        struct {
            ULONG Start;
            ULONG Length;
            ULONG Reserved;
        } BusNumber;
        struct {
            ULONG DataSize;
            ULONG Reserved1;
            ULONG Reserved2;
        } DeviceSpecificData;
    } u;
};
#pragma pack(pop)
using PCM_PARTIAL_RESOURCE_DESCRIPTOR = CM_PARTIAL_RESOURCE_DESCRIPTOR*;
static_assert(sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR) == 20);

struct CM_PARTIAL_RESOURCE_LIST {
    USHORT Version;
    USHORT Revision;
    ULONG Count;
    CM_PARTIAL_RESOURCE_DESCRIPTOR PartialDescriptors[1];
};
using PCM_PARTIAL_RESOURCE_LIST = CM_PARTIAL_RESOURCE_LIST*;

struct CM_FULL_RESOURCE_DESCRIPTOR {
    INTERFACE_TYPE InterfaceType;
    ULONG BusNumber;
    CM_PARTIAL_RESOURCE_LIST PartialResourceList;
};
using PCM_FULL_RESOURCE_DESCRIPTOR = CM_FULL_RESOURCE_DESCRIPTOR*;

struct CM_RESOURCE_LIST {
    ULONG Count;
    CM_FULL_RESOURCE_DESCRIPTOR List[1];
};

struct DMA_ADAPTER;  // the machine has no DMA hardware; streams hand out none
using PDMA_ADAPTER = DMA_ADAPTER*;
using PADAPTER_OBJECT = PDMA_ADAPTER;

enum DMA_WIDTH : INT { Width8Bits, Width16Bits, Width32Bits, Width64Bits, MaximumDmaWidth };
enum DMA_SPEED : INT { Compatible, TypeA, TypeB, TypeC, TypeF, MaximumDmaSpeed };

// IPort::GetDeviceProperty asks for one of these, as IoGetDeviceProperty does.
enum DEVICE_REGISTRY_PROPERTY : INT {
    DevicePropertyDeviceDescription = 0,
    DevicePropertyHardwareID = 1,
    DevicePropertyCompatibleIDs = 2,
    DevicePropertyBootConfiguration = 3,
    DevicePropertyBootConfigurationTranslated = 4,
    DevicePropertyClassName = 5,
    DevicePropertyClassGuid = 6,
    DevicePropertyDriverKeyName = 7,
    DevicePropertyManufacturer = 8,
    DevicePropertyFriendlyName = 9,
    DevicePropertyLocationInformation = 10,
    DevicePropertyPhysicalDeviceObjectName = 11,
    DevicePropertyBusTypeGuid = 12,
    DevicePropertyLegacyBusType = 13,
    DevicePropertyBusNumber = 14,
    DevicePropertyEnumeratorName = 15,
    DevicePropertyAddress = 16,
    DevicePropertyUINumber = 17,
    DevicePropertyInstallState = 18,
    DevicePropertyRemovalPolicy = 19,
    DevicePropertyResourceRequirements = 20,
    DevicePropertyAllocatedResources = 21,
    DevicePropertyContainerID = 22,
};

// Keys IPort::NewRegistryKey opens.
enum PORTCLASS_REGISTRY_KEY_TYPE : ULONG {
    GeneralRegistryKey = 0,
    DeviceRegistryKey = 1,
    DriverRegistryKey = 2,
    HwProfileRegistryKey = 3,
    DeviceInterfaceRegistryKey = 4,
};

// ---- Automation tables and requests ---------------------------------------------

struct PCPROPERTY_REQUEST;
using PPCPROPERTY_REQUEST = PCPROPERTY_REQUEST*;
struct PCMETHOD_REQUEST;
using PPCMETHOD_REQUEST = PCMETHOD_REQUEST*;
struct PCEVENT_REQUEST;
using PPCEVENT_REQUEST = PCEVENT_REQUEST*;

using PCPFNPROPERTY_HANDLER = NTSTATUS (*)(PPCPROPERTY_REQUEST PropertyRequest);
using PCPFNMETHOD_HANDLER = NTSTATUS (*)(PPCMETHOD_REQUEST MethodRequest);
using PCPFNEVENT_HANDLER = NTSTATUS (*)(PPCEVENT_REQUEST EventRequest);

// The verbs a property item accepts; the request's Verb carries the same bits.
constexpr ULONG PCPROPERTY_ITEM_FLAG_GET = KSPROPERTY_TYPE_GET;
constexpr ULONG PCPROPERTY_ITEM_FLAG_SET = KSPROPERTY_TYPE_SET;
constexpr ULONG PCPROPERTY_ITEM_FLAG_BASICSUPPORT = KSPROPERTY_TYPE_BASICSUPPORT;
constexpr ULONG PCPROPERTY_ITEM_FLAG_RELATIONS = KSPROPERTY_TYPE_RELATIONS;
constexpr ULONG PCPROPERTY_ITEM_FLAG_SERIALIZERAW = KSPROPERTY_TYPE_SERIALIZERAW;
constexpr ULONG PCPROPERTY_ITEM_FLAG_UNSERIALIZERAW = KSPROPERTY_TYPE_UNSERIALIZERAW;
constexpr ULONG PCPROPERTY_ITEM_FLAG_SERIALIZESIZE = KSPROPERTY_TYPE_SERIALIZESIZE;
constexpr ULONG PCPROPERTY_ITEM_FLAG_DEFAULTVALUES = KSPROPERTY_TYPE_DEFAULTVALUES;

struct PCPROPERTY_ITEM {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNPROPERTY_HANDLER Handler;
};
using PPCPROPERTY_ITEM = PCPROPERTY_ITEM*;
static_assert(sizeof(PCPROPERTY_ITEM) == 24);

constexpr ULONG PCMETHOD_ITEM_FLAG_NONE = KSMETHOD_TYPE_NONE;
constexpr ULONG PCMETHOD_ITEM_FLAG_READ = KSMETHOD_TYPE_READ;
constexpr ULONG PCMETHOD_ITEM_FLAG_WRITE = KSMETHOD_TYPE_WRITE;
constexpr ULONG PCMETHOD_ITEM_FLAG_MODIFY = KSMETHOD_TYPE_MODIFY;
constexpr ULONG PCMETHOD_ITEM_FLAG_SOURCE = KSMETHOD_TYPE_SOURCE;
constexpr ULONG PCMETHOD_ITEM_FLAG_BASICSUPPORT = KSMETHOD_TYPE_BASICSUPPORT;

struct PCMETHOD_ITEM {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNMETHOD_HANDLER Handler;
};
using PPCMETHOD_ITEM = PCMETHOD_ITEM*;

constexpr ULONG PCEVENT_ITEM_FLAG_ENABLE = KSEVENT_TYPE_ENABLE;
constexpr ULONG PCEVENT_ITEM_FLAG_ONESHOT = KSEVENT_TYPE_ONESHOT;
constexpr ULONG PCEVENT_ITEM_FLAG_BASICSUPPORT = KSEVENT_TYPE_BASICSUPPORT;

struct PCEVENT_ITEM {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNEVENT_HANDLER Handler;
};
using PPCEVENT_ITEM = PCEVENT_ITEM*;

struct PCAUTOMATION_TABLE {
    ULONG PropertyItemSize;  // the stride of Properties, at least sizeof(PCPROPERTY_ITEM)
    ULONG PropertyCount;
    const PCPROPERTY_ITEM* Properties;
    ULONG MethodItemSize;
    ULONG MethodCount;
    const PCMETHOD_ITEM* Methods;
    ULONG EventItemSize;
    ULONG EventCount;
    const PCEVENT_ITEM* Events;
    ULONG Reserved;
};
using PPCAUTOMATION_TABLE = PCAUTOMATION_TABLE*;

// A table of the properties of one array, no methods and no events.
#define DEFINE_PCAUTOMATION_TABLE_PROP(AutomationTable, PropertyTable)                                  \
    const PCAUTOMATION_TABLE AutomationTable = {sizeof((PropertyTable)[0]),                             \
                                                static_cast<ULONG>(ARRAYSIZE(PropertyTable)),           \
                                                static_cast<const PCPROPERTY_ITEM*>(PropertyTable),     \
                                                0,                                                      \
                                                0,                                                      \
                                                nullptr,                                                \
                                                0,                                                      \
                                                0,                                                      \
                                                nullptr,                                                \
                                                0}

struct PCPROPERTY_REQUEST {
    PUNKNOWN MajorTarget;  // the miniport
    PUNKNOWN MinorTarget;  // the stream, for a pin property on an open pin
    ULONG Node;            // PCFILTER_NODE (0xFFFFFFFF) for a filter or pin property
    const PCPROPERTY_ITEM* PropertyItem;
    ULONG Verb;  // KSPROPERTY_TYPE_* bits
    ULONG InstanceSize;
    PVOID Instance;
    ULONG ValueSize;  // in: bytes of Value; out: bytes written or needed
    PVOID Value;
    PIRP Irp;
};

struct PCMETHOD_REQUEST {
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    ULONG Node;
    const PCMETHOD_ITEM* MethodItem;
    ULONG Verb;
};

struct KSEVENT_ENTRY;  // the framework's record of an enabled event
using PKSEVENT_ENTRY = KSEVENT_ENTRY*;

constexpr ULONG PCEVENT_VERB_NONE = 0;
constexpr ULONG PCEVENT_VERB_ADD = 1;
constexpr ULONG PCEVENT_VERB_REMOVE = 2;
constexpr ULONG PCEVENT_VERB_SUPPORT = 4;

struct PCEVENT_REQUEST {
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    ULONG Node;
    const PCEVENT_ITEM* EventItem;
    PKSEVENT_ENTRY EventEntry;
    ULONG Verb;
    PIRP Irp;
};

// ---- Filter description -----------------------------------------------------------

// The filter as a connection endpoint: the pin field then names a filter pin.
constexpr ULONG PCFILTER_NODE = KSFILTER_NODE;

struct PCPIN_DESCRIPTOR {
    ULONG MaxGlobalInstanceCount;
    ULONG MaxFilterInstanceCount;
    ULONG MinFilterInstanceCount;
    const PCAUTOMATION_TABLE* AutomationTable;
    KSPIN_DESCRIPTOR KsPinDescriptor;
};
using PPCPIN_DESCRIPTOR = PCPIN_DESCRIPTOR*;
static_assert(sizeof(PCPIN_DESCRIPTOR) == 112 && offsetof(PCPIN_DESCRIPTOR, KsPinDescriptor) == 24);

struct PCNODE_DESCRIPTOR {
    ULONG Flags;
    const PCAUTOMATION_TABLE* AutomationTable;
    const GUID* Type;
    const GUID* Name;
};
using PPCNODE_DESCRIPTOR = PCNODE_DESCRIPTOR*;
static_assert(sizeof(PCNODE_DESCRIPTOR) == 32);

struct PCCONNECTION_DESCRIPTOR {
    ULONG FromNode;  // a node id, or PCFILTER_NODE
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
};
using PPCCONNECTION_DESCRIPTOR = PCCONNECTION_DESCRIPTOR*;
static_assert(sizeof(PCCONNECTION_DESCRIPTOR) == 16);

constexpr ULONG PCFILTER_VERSION = 0;

// Pins and nodes are arrays of PinSize and NodeSize strides, so that a driver
// may keep its own fields after each published descriptor.
struct PCFILTER_DESCRIPTOR {
    ULONG Version;
    const PCAUTOMATION_TABLE* AutomationTable;
    ULONG PinSize;
    ULONG PinCount;
    const PCPIN_DESCRIPTOR* Pins;
    ULONG NodeSize;
    ULONG NodeCount;
    const PCNODE_DESCRIPTOR* Nodes;
    ULONG ConnectionCount;
    const PCCONNECTION_DESCRIPTOR* Connections;
    ULONG CategoryCount;
    const GUID* Categories;
};
using PPCFILTER_DESCRIPTOR = PCFILTER_DESCRIPTOR*;
static_assert(sizeof(PCFILTER_DESCRIPTOR) == 80);

// ---- Interfaces ---------------------------------------------------------------------

struct IResourceList;
using PRESOURCELIST = IResourceList*;
struct IRegistryKey;
using PREGISTRYKEY = IRegistryKey*;
struct IPort;
using PPORT = IPort*;
struct IPortWaveCyclic;
using PPORTWAVECYCLIC = IPortWaveCyclic*;
struct IMiniport;
using PMINIPORT = IMiniport*;
struct IMiniportWaveCyclic;
using PMINIPORTWAVECYCLIC = IMiniportWaveCyclic*;
struct IMiniportWaveCyclicStream;
using PMINIPORTWAVECYCLICSTREAM = IMiniportWaveCyclicStream*;
struct IDmaChannel;
using PDMACHANNEL = IDmaChannel*;
struct IDmaChannelSlave;
using PDMACHANNELSLAVE = IDmaChannelSlave*;
struct IServiceSink;
using PSERVICESINK = IServiceSink*;
struct IServiceGroup;
using PSERVICEGROUP = IServiceGroup*;
struct IAdapterPowerManagement;
using PADAPTERPOWERMANAGEMENT = IAdapterPowerManagement*;
struct IPowerNotify;
using PPOWERNOTIFY = IPowerNotify*;
struct IUnregisterSubdevice;
using PUNREGISTERSUBDEVICE = IUnregisterSubdevice*;
struct IPinCount;
using PPINCOUNT = IPinCount*;
struct IMiniportAudioSignalProcessing;
using PMINIPORTAUDIOSIGNALPROCESSING = IMiniportAudioSignalProcessing*;

// Interface and class identifiers. The published values were not at hand, so
// these are the machine's own; nothing outside the machine compares them, and
// every module of a process sees these same definitions.
inline constexpr IID IID_IResourceList = platform::guidFromText("50430001-7063-4C53-8D6F-706F7274636C");
inline constexpr IID IID_IRegistryKey = platform::guidFromText("50430002-7063-4C53-8D6F-706F7274636C");
inline constexpr IID IID_IPort = platform::guidFromText("50430003-7063-4C53-8D6F-706F7274636C");
inline constexpr IID IID_IPortWaveCyclic = platform::guidFromText("50430004-7063-4C53-8D6F-706F7274636C");
inline constexpr IID IID_IMiniport = platform::guidFromText("50430005-7063-4C53-8D6F-706F7274636C");
inline constexpr IID IID_IMiniportWaveCyclic = platform::guidFromText("50430006-7063-4C53-8D6F-706F7274636C");
inline constexpr IID IID_IMiniportWaveCyclicStream = platform::guidFromText("50430007-7063-4C53-8D6F-706F7274636C");
inline constexpr IID IID_IDmaChannel = platform::guidFromText("50430008-7063-4C53-8D6F-706F7274636C");
inline constexpr IID IID_IDmaChannelSlave = platform::guidFromText("50430009-7063-4C53-8D6F-706F7274636C");
inline constexpr IID IID_IServiceSink = platform::guidFromText("5043000A-7063-4C53-8D6F-706F7274636C");
inline constexpr IID IID_IServiceGroup = platform::guidFromText("5043000B-7063-4C53-8D6F-706F7274636C");
inline constexpr IID IID_IAdapterPowerManagement = platform::guidFromText("5043000C-7063-4C53-8D6F-706F7274636C");
inline constexpr IID IID_IPowerNotify = platform::guidFromText("5043000D-7063-4C53-8D6F-706F7274636C");
inline constexpr IID IID_IUnregisterSubdevice = platform::guidFromText("5043000E-7063-4C53-8D6F-706F7274636C");
inline constexpr IID IID_IPinCount = platform::guidFromText("5043000F-7063-4C53-8D6F-706F7274636C");
inline constexpr IID IID_IMiniportAudioSignalProcessing =
    platform::guidFromText("50430010-7063-4C53-8D6F-706F7274636C");
inline constexpr CLSID CLSID_PortWaveCyclic = platform::guidFromText("50430101-7063-4C53-8D6F-706F7274636C");

// Methods stand in the published slot order after the three IUnknown methods.

struct IResourceList : IUnknown {
    virtual ULONG NumberOfEntries() = 0;
    virtual ULONG NumberOfEntriesOfType(CM_RESOURCE_TYPE Type) = 0;
    virtual PCM_PARTIAL_RESOURCE_DESCRIPTOR FindTranslatedEntry(CM_RESOURCE_TYPE Type, ULONG Index) = 0;
    virtual PCM_PARTIAL_RESOURCE_DESCRIPTOR FindUntranslatedEntry(CM_RESOURCE_TYPE Type, ULONG Index) = 0;
    virtual NTSTATUS AddEntry(PCM_PARTIAL_RESOURCE_DESCRIPTOR Translated,
                              PCM_PARTIAL_RESOURCE_DESCRIPTOR Untranslated) = 0;
    virtual NTSTATUS AddEntryFromParent(PRESOURCELIST Parent, CM_RESOURCE_TYPE Type, ULONG Index) = 0;
    virtual PCM_RESOURCE_LIST TranslatedList() = 0;
    virtual PCM_RESOURCE_LIST UntranslatedList() = 0;
};

struct IRegistryKey : IUnknown {
    virtual NTSTATUS QueryKey(KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation, ULONG Length,
                              PULONG ResultLength) = 0;
    virtual NTSTATUS EnumerateKey(ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                                  ULONG Length, PULONG ResultLength) = 0;
    virtual NTSTATUS QueryValueKey(PUNICODE_STRING ValueName, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                   PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) = 0;
    virtual NTSTATUS EnumerateValueKey(ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                       PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) = 0;
    virtual NTSTATUS SetValueKey(PUNICODE_STRING ValueName, ULONG Type, PVOID Data, ULONG DataSize) = 0;
    virtual NTSTATUS QueryRegistryValues(PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context) = 0;
    virtual NTSTATUS NewSubKey(PREGISTRYKEY* RegistrySubKey, PUNKNOWN OuterUnknown, ACCESS_MASK DesiredAccess,
                               PUNICODE_STRING SubKeyName, ULONG CreateOptions, PULONG Disposition) = 0;
    virtual NTSTATUS DeleteKey() = 0;
};

struct IPort : IUnknown {
    // Binds the port to its device and miniport; calls the miniport's Init with the port.
    virtual NTSTATUS Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                          PRESOURCELIST ResourceList) = 0;
    virtual NTSTATUS GetDeviceProperty(DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                                       PVOID PropertyBuffer, PULONG ResultLength) = 0;
    virtual NTSTATUS NewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN OuterUnknown, ULONG RegistryKeyType,
                                    ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                                    ULONG CreateOptions, PULONG Disposition) = 0;
};

struct IPortWaveCyclic : IPort {
    // The miniport's stream asks for service: the port's service routine runs
    // through the service group (copying client data, reading the position).
    virtual void Notify(PSERVICEGROUP ServiceGroup) = 0;
    virtual NTSTATUS NewSlaveDmaChannel(PDMACHANNELSLAVE* DmaChannel, PUNKNOWN OuterUnknown,
                                        PRESOURCELIST ResourceList, ULONG DmaIndex, ULONG MaximumLength,
                                        BOOLEAN DemandMode, DMA_SPEED DmaSpeed) = 0;
    virtual NTSTATUS NewMasterDmaChannel(PDMACHANNEL* DmaChannel, PUNKNOWN OuterUnknown, PRESOURCELIST ResourceList,
                                         ULONG MaximumLength, BOOLEAN Dma32BitAddresses, BOOLEAN Dma64BitAddresses,
                                         DMA_WIDTH DmaWidth, DMA_SPEED DmaSpeed) = 0;
};

struct IUnregisterSubdevice : IUnknown {
    virtual NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) = 0;
};

struct IMiniport : IUnknown {
    virtual NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* Description) = 0;
    // STATUS_NOT_IMPLEMENTED lets the port intersect by itself.
    virtual NTSTATUS DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                                           ULONG OutputBufferLength, PVOID ResultantFormat,
                                           PULONG ResultantFormatLength) = 0;
};

struct IMiniportWaveCyclic : IMiniport {
    virtual NTSTATUS Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVECYCLIC Port) = 0;
    virtual NTSTATUS NewStream(PMINIPORTWAVECYCLICSTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                               ULONG Pin, BOOLEAN Capture, PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannel,
                               PSERVICEGROUP* ServiceGroup) = 0;
};

struct IMiniportWaveCyclicStream : IUnknown {
    virtual NTSTATUS SetFormat(PKSDATAFORMAT DataFormat) = 0;
    virtual ULONG SetNotificationFreq(ULONG Interval, PULONG FramingSize) = 0;
    virtual NTSTATUS SetState(KSSTATE State) = 0;
    virtual NTSTATUS GetPosition(PULONG Position) = 0;
    virtual NTSTATUS NormalizePhysicalPosition(PLONGLONG PhysicalPosition) = 0;
    virtual void Silence(PVOID Buffer, ULONG ByteCount) = 0;
};

struct IDmaChannel : IUnknown {
    virtual NTSTATUS AllocateBuffer(ULONG BufferSize, PPHYSICAL_ADDRESS PhysicalAddressConstraint) = 0;
    virtual void FreeBuffer() = 0;
    virtual ULONG TransferCount() = 0;
    virtual ULONG MaximumBufferSize() = 0;
    virtual ULONG AllocatedBufferSize() = 0;
    virtual ULONG BufferSize() = 0;
    virtual void SetBufferSize(ULONG BufferSize) = 0;
    virtual PVOID SystemAddress() = 0;
    virtual PHYSICAL_ADDRESS PhysicalAddress(PPHYSICAL_ADDRESS PhysicalAddress) = 0;
    virtual PADAPTER_OBJECT GetAdapterObject() = 0;
    // The port's copies into (render) and out of (capture) the cyclic buffer.
    virtual void CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) = 0;
    virtual void CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) = 0;
};

struct IDmaChannelSlave : IDmaChannel {
    virtual NTSTATUS Start(ULONG MapSize, BOOLEAN WriteToDevice) = 0;
    virtual NTSTATUS Stop() = 0;
    virtual ULONG ReadCounter() = 0;
    virtual NTSTATUS WaitForTC(ULONG Timeout) = 0;
};

struct IServiceSink : IUnknown {
    // Called at DISPATCH_LEVEL when the sink's group is asked for service.
    virtual void RequestService() = 0;
};

struct IServiceGroup : IServiceSink {
    virtual NTSTATUS AddMember(PSERVICESINK ServiceSink) = 0;
    virtual void RemoveMember(PSERVICESINK ServiceSink) = 0;
    virtual void SupportDelayedService() = 0;
    // Due time in 100 ns units as KeSetTimer takes it: negative is relative to now.
    virtual void RequestDelayedService(ULONGLONG ullDelay) = 0;
    virtual void CancelDelayedService() = 0;
};

struct IAdapterPowerManagement : IUnknown {
    virtual void PowerChangeState(POWER_STATE NewState) = 0;
    virtual NTSTATUS QueryPowerChangeState(POWER_STATE NewStateQuery) = 0;
    virtual NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) = 0;
};

struct IPowerNotify : IUnknown {
    virtual void PowerChangeNotify(POWER_STATE PowerState) = 0;
};

struct IPinCount : IUnknown {
    virtual void PinCount(ULONG PinId, PULONG FilterNecessary, PULONG FilterCurrent, PULONG FilterPossible,
                          PULONG GlobalCurrent, PULONG GlobalPossible) = 0;
};

struct IMiniportAudioSignalProcessing : IUnknown {
    // Count in: room in SignalProcessingMode (which may be null); out: the pin's modes.
    virtual NTSTATUS GetModes(ULONG Pin, GUID* SignalProcessingMode, ULONG* NumSignalProcessingModes) = 0;
};

// ---- Services -------------------------------------------------------------------------

// The adapter driver's start routine, called once per IRP_MN_START_DEVICE at PASSIVE_LEVEL.
using PCPFNSTARTDEVICE = NTSTATUS (*)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList);

NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                   PDRIVER_ADD_DEVICE AddDevice);
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize);
NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId);
NTSTATUS PcNewMiniport(PMINIPORT* OutMiniPort, REFCLSID ClassId);
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown);

// Registers the adapter's IAdapterPowerManagement (queried from Unknown) for
// the functional device object DeviceObject; the framework keeps a reference
// until the device is removed. PASSIVE_LEVEL. A failed query's status is
// returned and nothing is registered; registering again for the same device
// replaces (and releases) the earlier registration.
NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID DeviceObject);

// A new service group with one reference. Its RequestService calls each
// member's RequestService at DISPATCH_LEVEL. Members are held with a reference
// from AddMember to RemoveMember or the group's end. Nonpaged; PASSIVE_LEVEL.
// Groups are not aggregated here: an OuterUnknown gives STATUS_INVALID_PARAMETER.
NTSTATUS PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown);
