// The I/O manager's Windows surface: driver, device and file objects, IRPs and
// their stack locations, completion and cancel, MDLs and work items.
// Layouts are ours; the fields drivers touch carry their Windows names, and the
// parameter blocks keep the pointer-aligned slots that let Parameters.Others
// alias the typed views as on 64-bit Windows.
#pragma once

#include "platform/km/irql.h"
#include "platform/km/ke.h"
#include "platform/km/ntstatus.h"
#include "platform/km/ob.h"
#include "platform/km/types.h"

// Declares what a driver needs to receive, pass on and finish I/O requests. A request is an IRP
// carrying one stack location per driver layer; IoCallDriver hands it to the next lower device,
// whose driver is found through its device object, and IoCompleteRequest sends it back up through
// the completion routines. The inline helpers move between stack locations and must keep the IRP's
// counter and pointer in step. The structures point at one another, so their names are declared
// before their layouts.
struct IRP;
using PIRP = IRP*;
struct DEVICE_OBJECT;
using PDEVICE_OBJECT = DEVICE_OBJECT*;
struct DRIVER_OBJECT;
using PDRIVER_OBJECT = DRIVER_OBJECT*;
struct FILE_OBJECT;
using PFILE_OBJECT = FILE_OBJECT*;
struct MDL;
using PMDL = MDL*;
struct IO_STACK_LOCATION;
using PIO_STACK_LOCATION = IO_STACK_LOCATION*;
struct IO_WORKITEM;  // opaque
using PIO_WORKITEM = IO_WORKITEM*;
struct CM_RESOURCE_LIST;  // the port-class stand-in defines resources
using PCM_RESOURCE_LIST = CM_RESOURCE_LIST*;
using PEPROCESS = PVOID;

// ---- Object types and codes -----------------------------------------------------

constexpr CSHORT IO_TYPE_DRIVER = 4;
// Driver, device and file objects and IRPs each begin with a CSHORT Type, so on Windows these
// codes tell what a pointer refers to.
constexpr CSHORT IO_TYPE_DEVICE = 3;
constexpr CSHORT IO_TYPE_FILE = 5;
constexpr CSHORT IO_TYPE_IRP = 6;

// A pointer to the type pointer: it takes one dereference to get the POBJECT_TYPE.
extern POBJECT_TYPE* IoDriverObjectType;
extern POBJECT_TYPE* IoDeviceObjectType;

// The major code is the index into DRIVER_OBJECT.MajorFunction.
constexpr UCHAR IRP_MJ_CREATE = 0x00;
constexpr UCHAR IRP_MJ_CREATE_NAMED_PIPE = 0x01;
constexpr UCHAR IRP_MJ_CLOSE = 0x02;
constexpr UCHAR IRP_MJ_READ = 0x03;
constexpr UCHAR IRP_MJ_WRITE = 0x04;
constexpr UCHAR IRP_MJ_QUERY_INFORMATION = 0x05;
constexpr UCHAR IRP_MJ_SET_INFORMATION = 0x06;
constexpr UCHAR IRP_MJ_FLUSH_BUFFERS = 0x09;
constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0e;
constexpr UCHAR IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0f;
constexpr UCHAR IRP_MJ_SHUTDOWN = 0x10;
constexpr UCHAR IRP_MJ_CLEANUP = 0x12;
constexpr UCHAR IRP_MJ_POWER = 0x16;
constexpr UCHAR IRP_MJ_SYSTEM_CONTROL = 0x17;
constexpr UCHAR IRP_MJ_PNP = 0x1b;
// Equal to the highest code above and used to size the dispatch table: 0x1b + 1 gives 28 slots. A
// higher major code would need this raised with it.
constexpr UCHAR IRP_MJ_MAXIMUM_FUNCTION = 0x1b;

constexpr UCHAR IRP_MN_START_DEVICE = 0x00;
constexpr UCHAR IRP_MN_QUERY_REMOVE_DEVICE = 0x01;
constexpr UCHAR IRP_MN_REMOVE_DEVICE = 0x02;
constexpr UCHAR IRP_MN_CANCEL_REMOVE_DEVICE = 0x03;
constexpr UCHAR IRP_MN_STOP_DEVICE = 0x04;
constexpr UCHAR IRP_MN_QUERY_STOP_DEVICE = 0x05;
constexpr UCHAR IRP_MN_CANCEL_STOP_DEVICE = 0x06;
constexpr UCHAR IRP_MN_QUERY_DEVICE_RELATIONS = 0x07;
constexpr UCHAR IRP_MN_QUERY_INTERFACE = 0x08;
constexpr UCHAR IRP_MN_QUERY_CAPABILITIES = 0x09;
constexpr UCHAR IRP_MN_QUERY_RESOURCES = 0x0a;
constexpr UCHAR IRP_MN_QUERY_RESOURCE_REQUIREMENTS = 0x0b;
constexpr UCHAR IRP_MN_QUERY_DEVICE_TEXT = 0x0c;
constexpr UCHAR IRP_MN_FILTER_RESOURCE_REQUIREMENTS = 0x0d;
constexpr UCHAR IRP_MN_QUERY_ID = 0x13;
constexpr UCHAR IRP_MN_QUERY_PNP_DEVICE_STATE = 0x14;
constexpr UCHAR IRP_MN_QUERY_BUS_INFORMATION = 0x15;
constexpr UCHAR IRP_MN_DEVICE_USAGE_NOTIFICATION = 0x16;
constexpr UCHAR IRP_MN_SURPRISE_REMOVAL = 0x17;

// Minor codes are scoped by their major code: 0x02 is IRP_MN_REMOVE_DEVICE under IRP_MJ_PNP but
// IRP_MN_SET_POWER under IRP_MJ_POWER. Test the major code first.
constexpr UCHAR IRP_MN_WAIT_WAKE = 0x00;
constexpr UCHAR IRP_MN_POWER_SEQUENCE = 0x01;
constexpr UCHAR IRP_MN_SET_POWER = 0x02;
constexpr UCHAR IRP_MN_QUERY_POWER = 0x03;

// Priority boosts passed to IoCompleteRequest and KeSetEvent.
constexpr CCHAR IO_NO_INCREMENT = 0;
constexpr CCHAR IO_DISK_INCREMENT = 1;
constexpr CCHAR IO_SERIAL_INCREMENT = 2;
constexpr CCHAR IO_KEYBOARD_INCREMENT = 6;
constexpr CCHAR IO_SOUND_INCREMENT = 8;

// ---- Control codes ----------------------------------------------------------------

using DEVICE_TYPE = ULONG;

constexpr DEVICE_TYPE FILE_DEVICE_BEEP = 0x01;
constexpr DEVICE_TYPE FILE_DEVICE_CONTROLLER = 0x04;
constexpr DEVICE_TYPE FILE_DEVICE_DISK = 0x07;
constexpr DEVICE_TYPE FILE_DEVICE_NULL = 0x15;
constexpr DEVICE_TYPE FILE_DEVICE_SOUND = 0x1d;
constexpr DEVICE_TYPE FILE_DEVICE_UNKNOWN = 0x22;
constexpr DEVICE_TYPE FILE_DEVICE_BUS_EXTENDER = 0x2a;
constexpr DEVICE_TYPE FILE_DEVICE_KS = 0x2f;
// Same value as FILE_DEVICE_UNKNOWN, so the device type alone cannot tell the two apart.
constexpr DEVICE_TYPE FILE_DEVICE_USB = FILE_DEVICE_UNKNOWN;

// The method decides where a control request's buffers are found on Windows. Buffered uses
// AssociatedIrp.SystemBuffer for both directions; the direct methods keep the input there and
// describe the other buffer by MdlAddress; neither passes the caller's raw pointers in
// Type3InputBuffer and UserBuffer.
constexpr ULONG METHOD_BUFFERED = 0;
constexpr ULONG METHOD_IN_DIRECT = 1;
constexpr ULONG METHOD_OUT_DIRECT = 2;
constexpr ULONG METHOD_NEITHER = 3;

constexpr ULONG FILE_ANY_ACCESS = 0;
constexpr ULONG FILE_SPECIAL_ACCESS = FILE_ANY_ACCESS;
constexpr ULONG FILE_READ_ACCESS = 0x0001;
constexpr ULONG FILE_WRITE_ACCESS = 0x0002;

// Packs four fields without masking them, so a function above 0xfff would spill into the access
// bits. Device type 0x22, function 0x801, METHOD_NEITHER and read plus write access (3) give
// 0x220000 | 0xc000 | 0x2004 | 3 = 0x22e007.
constexpr ULONG CTL_CODE(ULONG deviceType, ULONG function, ULONG method, ULONG access) {
    return (deviceType << 16) | (access << 14) | (function << 2) | method;
}
// Inverse of the top field: 0x22e007 gives 0x22.
constexpr ULONG DEVICE_TYPE_FROM_CTL_CODE(ULONG code) { return (code & 0xffff0000u) >> 16; }
// The low two bits: 0x22e007 gives 3, METHOD_NEITHER.
constexpr ULONG METHOD_FROM_CTL_CODE(ULONG code) { return code & 3u; }

// File access rights (desired access on open).
constexpr ACCESS_MASK FILE_READ_DATA = 0x0001;
constexpr ACCESS_MASK FILE_WRITE_DATA = 0x0002;
constexpr ACCESS_MASK FILE_APPEND_DATA = 0x0004;
constexpr ACCESS_MASK FILE_READ_ATTRIBUTES = 0x0080;
constexpr ACCESS_MASK FILE_WRITE_ATTRIBUTES = 0x0100;
constexpr ACCESS_MASK FILE_ALL_ACCESS = 0x001F01FF;

constexpr ULONG FILE_SHARE_READ = 0x1;
constexpr ULONG FILE_SHARE_WRITE = 0x2;
constexpr ULONG FILE_SHARE_DELETE = 0x4;

// Create dispositions and options (Parameters.Create.Options: disposition in the top byte).
constexpr ULONG FILE_OPEN = 0x1;
// These go in the low 24 bits beside the disposition: FILE_OPEN with this and
// FILE_NON_DIRECTORY_FILE makes Options 0x01000060.
constexpr ULONG FILE_SYNCHRONOUS_IO_NONALERT = 0x20;
constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x40;

// ---- Driver and device objects ------------------------------------------------

using DRIVER_INITIALIZE = NTSTATUS(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
using PDRIVER_INITIALIZE = DRIVER_INITIALIZE*;
using DRIVER_ADD_DEVICE = NTSTATUS(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
using PDRIVER_ADD_DEVICE = DRIVER_ADD_DEVICE*;
using DRIVER_UNLOAD = VOID(PDRIVER_OBJECT DriverObject);
using PDRIVER_UNLOAD = DRIVER_UNLOAD*;
using DRIVER_DISPATCH = NTSTATUS(PDEVICE_OBJECT DeviceObject, PIRP Irp);
using PDRIVER_DISPATCH = DRIVER_DISPATCH*;
using DRIVER_STARTIO = VOID(PDEVICE_OBJECT DeviceObject, PIRP Irp);
using PDRIVER_STARTIO = DRIVER_STARTIO*;
using DRIVER_CANCEL = VOID(PDEVICE_OBJECT DeviceObject, PIRP Irp);
using PDRIVER_CANCEL = DRIVER_CANCEL*;
using IO_COMPLETION_ROUTINE = NTSTATUS(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
using PIO_COMPLETION_ROUTINE = IO_COMPLETION_ROUTINE*;

// A completion routine returns this (STATUS_SUCCESS) to let completion go on upward.
constexpr NTSTATUS STATUS_CONTINUE_COMPLETION = STATUS_SUCCESS;

struct DRIVER_EXTENSION {
    PDRIVER_OBJECT DriverObject;
    // Called on Windows when Plug and Play finds a device for the driver; the driver creates its
    // device object there and attaches it to the given physical device's stack.
    PDRIVER_ADD_DEVICE AddDevice;
    ULONG Count;
    UNICODE_STRING ServiceKeyName;
};
using PDRIVER_EXTENSION = DRIVER_EXTENSION*;

struct DRIVER_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;  // the driver's devices, newest first, linked by NextDevice
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    PVOID DriverSection;
    PDRIVER_EXTENSION DriverExtension;
    UNICODE_STRING DriverName;  // \Driver\<service>
    PUNICODE_STRING HardwareDatabase;
    PVOID FastIoDispatch;
    PDRIVER_INITIALIZE DriverInit;
    PDRIVER_STARTIO DriverStartIo;
    // On Windows a driver that leaves this null cannot be unloaded.
    PDRIVER_UNLOAD DriverUnload;
    // Indexed by major code. DriverEntry fills in the slots for the requests the driver serves.
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

// DEVICE_OBJECT.Flags
constexpr ULONG DO_VERIFY_VOLUME = 0x00000002;
// This flag and DO_DIRECT_IO choose how reads and writes carry their data on Windows: a system
// buffer, an MDL, or with neither flag the raw UserBuffer. Control requests follow the method bits
// of their code instead.
constexpr ULONG DO_BUFFERED_IO = 0x00000004;
constexpr ULONG DO_EXCLUSIVE = 0x00000008;
constexpr ULONG DO_DIRECT_IO = 0x00000010;
constexpr ULONG DO_MAP_IO_BUFFER = 0x00000020;
constexpr ULONG DO_DEVICE_HAS_NAME = 0x00000040;
// On Windows IoCreateDevice sets this, and a driver creating devices in AddDevice clears it once
// the device is ready for requests.
constexpr ULONG DO_DEVICE_INITIALIZING = 0x00000080;
constexpr ULONG DO_BUS_ENUMERATED_DEVICE = 0x00001000;
// Asks for power IRPs at PASSIVE_LEVEL on Windows, so it does not go together with
// DO_POWER_INRUSH.
constexpr ULONG DO_POWER_PAGABLE = 0x00002000;
constexpr ULONG DO_POWER_INRUSH = 0x00004000;

// DEVICE_OBJECT.Characteristics
constexpr ULONG FILE_REMOVABLE_MEDIA = 0x00000001;
constexpr ULONG FILE_READ_ONLY_DEVICE = 0x00000002;
constexpr ULONG FILE_AUTOGENERATED_DEVICE_NAME = 0x00000080;
constexpr ULONG FILE_DEVICE_SECURE_OPEN = 0x00000100;

// DEVOBJ_EXTENSION.ExtensionFlags
constexpr ULONG DOE_UNLOAD_PENDING = 0x00000001;
constexpr ULONG DOE_DELETE_PENDING = 0x00000002;
constexpr ULONG DOE_REMOVE_PENDING = 0x00000004;  // Plug and Play removes the stack: creates are refused

// Holds the downward half of a device stack. With a filter F attached to P, P's AttachedDevice is
// F and F's AttachedTo is P; both links have to change together.
struct DEVOBJ_EXTENSION {
    CSHORT Type;
    USHORT Size;
    PDEVICE_OBJECT DeviceObject;
    ULONG ExtensionFlags;
    PDEVICE_OBJECT AttachedTo;  // the device below this one in its stack
};
using PDEVOBJ_EXTENSION = DEVOBJ_EXTENSION*;

// A device sits in two independent chains: NextDevice joins the devices of one driver, while
// AttachedDevice climbs a stack whose layers usually belong to different drivers.
struct DEVICE_OBJECT {
    CSHORT Type;
    USHORT Size;
    LONG ReferenceCount;  // file objects open on this device
    PDRIVER_OBJECT DriverObject;
    PDEVICE_OBJECT NextDevice;      // next device of the same driver
    PDEVICE_OBJECT AttachedDevice;  // the device attached above this one
    PIRP CurrentIrp;
    ULONG Flags;
    ULONG Characteristics;
    // The driver's own per-device data, of the size passed to IoCreateDevice.
    PVOID DeviceExtension;
    DEVICE_TYPE DeviceType;
    // Stack locations an IRP sent to this device needs. On Windows attaching makes it one more
    // than that of the device below, so an IRP for the top of a stack is allocated with the top
    // device's value.
    CCHAR StackSize;
    ULONG AlignmentRequirement;
    USHORT SectorSize;
    PDEVOBJ_EXTENSION DeviceObjectExtension;
    PVOID Reserved;
};

// ---- File objects -----------------------------------------------------------------

// FILE_OBJECT.Flags
constexpr ULONG FO_FILE_OPEN = 0x00000001;
constexpr ULONG FO_SYNCHRONOUS_IO = 0x00000002;
constexpr ULONG FO_ALERTABLE_IO = 0x00000004;
constexpr ULONG FO_HANDLE_CREATED = 0x00040000;
constexpr ULONG FO_CLEANUP_COMPLETE = 0x00004000;

// The body of an object of type *IoFileObjectType.
struct FILE_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;  // the device the open was directed to
    PVOID Vpb;
    PVOID FsContext;   // free for the driver that serves the file
    PVOID FsContext2;  // likewise
    PVOID SectionObjectPointer;
    PVOID PrivateCacheMap;
    NTSTATUS FinalStatus;
    PFILE_OBJECT RelatedFileObject;
    BOOLEAN LockOperation;
    BOOLEAN DeletePending;
    BOOLEAN ReadAccess;
    BOOLEAN WriteAccess;
    BOOLEAN DeleteAccess;
    BOOLEAN SharedRead;
    BOOLEAN SharedWrite;
    BOOLEAN SharedDelete;
    ULONG Flags;
    UNICODE_STRING FileName;  // the path remainder after the device name, e.g. \asio
    LARGE_INTEGER CurrentByteOffset;
    ULONG Waiters;
    ULONG Busy;
    PVOID LastLock;
    KEVENT Lock;
    KEVENT Event;
};

// ---- MDLs -------------------------------------------------------------------------

constexpr ULONG PAGE_SIZE = 4096;
// Must match PAGE_SIZE: 1 << 12 is 4096.
constexpr ULONG PAGE_SHIFT = 12;
using PFN_NUMBER = ULONG_PTR;
using PPFN_NUMBER = PFN_NUMBER*;

// On Windows this flag or MDL_SOURCE_IS_NONPAGED_POOL means MappedSystemVa already holds a usable
// address and no new mapping is made.
constexpr CSHORT MDL_MAPPED_TO_SYSTEM_VA = 0x0001;
constexpr CSHORT MDL_PAGES_LOCKED = 0x0002;
constexpr CSHORT MDL_SOURCE_IS_NONPAGED_POOL = 0x0004;
constexpr CSHORT MDL_ALLOCATED_FIXED_SIZE = 0x0008;
constexpr CSHORT MDL_PARTIAL = 0x0010;
constexpr CSHORT MDL_PARTIAL_HAS_BEEN_MAPPED = 0x0020;
constexpr CSHORT MDL_IO_PAGE_READ = 0x0040;
constexpr CSHORT MDL_WRITE_OPERATION = 0x0080;
constexpr CSHORT MDL_IO_SPACE = 0x0800;
constexpr CSHORT MDL_MAPPING_CAN_FAIL = 0x2000;

// A memory descriptor list: a virtual range and the pages behind it (the page
// frame numbers follow the header; here they are the virtual page numbers).
struct MDL {
    // Links several MDLs into a chain, as when one IRP describes more than one buffer.
    PMDL Next;
    // On a 64-bit build the header is 48 bytes and a page number 8, so a range touching two pages
    // takes 48 + 16 = 64.
    CSHORT Size;  // header plus page array, bytes
    CSHORT MdlFlags;
    PEPROCESS Process;
    PVOID MappedSystemVa;
    // Together with ByteOffset this splits the address: a buffer at 0x12345 has StartVa 0x12000
    // and ByteOffset 0x345.
    PVOID StartVa;  // page-aligned start of the range
    ULONG ByteCount;
    ULONG ByteOffset;  // offset of the range in its first page
};

enum MM_PAGE_PRIORITY { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 };
// These two bits are combined with a page priority in the priority argument of
// MmGetSystemAddressForMdlSafe; the priority values stay well below them.
constexpr ULONG MdlMappingNoWrite = 0x80000000;
constexpr ULONG MdlMappingNoExecute = 0x40000000;

// Rebuilds the address the MDL was made for, not the system mapping. To touch the data a driver
// uses MmGetSystemAddressForMdlSafe.
inline PVOID MmGetMdlVirtualAddress(const MDL* mdl) { return static_cast<PCHAR>(mdl->StartVa) + mdl->ByteOffset; }
inline ULONG MmGetMdlByteCount(const MDL* mdl) { return mdl->ByteCount; }
inline ULONG MmGetMdlByteOffset(const MDL* mdl) { return mdl->ByteOffset; }
// The page array begins right behind the header, so an MDL has to be allocated with room for it
// and cannot be copied by plain structure assignment.
inline PPFN_NUMBER MmGetMdlPfnArray(PMDL mdl) { return reinterpret_cast<PPFN_NUMBER>(mdl + 1); }
// Counts pages touched, not pages' worth of bytes. Two bytes at 0x1fff give (4095 + 2 + 4095) >>
// 12 = 2 pages. A size of 0 gives 0 at a page boundary and 1 anywhere else.
inline ULONG ADDRESS_AND_SIZE_TO_SPAN_PAGES(PCVOID va, SIZE_T size) {
    ULONG_PTR offset = reinterpret_cast<ULONG_PTR>(va) & (PAGE_SIZE - 1);
    return static_cast<ULONG>((offset + size + PAGE_SIZE - 1) >> PAGE_SHIFT);
}

// On Windows this describes the range without filling in the page array, which
// MmBuildMdlForNonPagedPool or MmProbeAndLockPages does next. With an IRP given, the MDL becomes
// its MdlAddress, or is added at the end of that chain if secondaryBuffer is set.
PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN chargeQuota, PIRP irp);
// Releases the descriptor, not the buffer it describes. Pages locked through it must be unlocked
// first.
VOID IoFreeMdl(PMDL mdl);
VOID MmBuildMdlForNonPagedPool(PMDL mdl);
// Named for what is done to the memory, not for the request: a device read stores into the buffer
// and so locks it with IoWriteAccess.
enum LOCK_OPERATION { IoReadAccess = 0, IoWriteAccess = 1, IoModifyAccess = 2 };
// Memory here never pages out: these only record the lock (MDL_PAGES_LOCKED) and fill the page array.
VOID MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE accessMode, LOCK_OPERATION operation);
// Pairs with MmProbeAndLockPages; an MDL built by MmBuildMdlForNonPagedPool is not unlocked.
VOID MmUnlockPages(PMDL mdl);
// Null when the mapping fails (which IoManager::failNextMdlMappings makes happen).
PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG priority);

// ---- Power and Plug and Play parameter types ------------------------------------

enum SYSTEM_POWER_STATE {
    // Values run one above the usual sleep state numbers: the working state S0 is 1 and S3 is 4.
    PowerSystemUnspecified = 0,
    PowerSystemWorking = 1,
    PowerSystemSleeping1 = 2,
    PowerSystemSleeping2 = 3,
    PowerSystemSleeping3 = 4,
    PowerSystemHibernate = 5,
    PowerSystemShutdown = 6,
    // Sizes DEVICE_CAPABILITIES.DeviceState, giving one entry for each value from 0 to 6.
    PowerSystemMaximum = 7
};
enum DEVICE_POWER_STATE {
    // Larger values mean less power, so states can be compared, but this 0 is no state and sorts
    // below D0.
    PowerDeviceUnspecified = 0,
    PowerDeviceD0 = 1,
    PowerDeviceD1 = 2,
    PowerDeviceD2 = 3,
    PowerDeviceD3 = 4,
    PowerDeviceMaximum = 5
};
// The value does not say which member is meant: 4 is PowerSystemSleeping3 or PowerDeviceD3. The
// accompanying POWER_STATE_TYPE decides.
union POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
};
enum POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState = 1 };
enum POWER_ACTION {
    PowerActionNone = 0,
    PowerActionReserved,
    PowerActionSleep,
    PowerActionHibernate,
    PowerActionShutdown,
    PowerActionShutdownReset,
    PowerActionShutdownOff,
    PowerActionWarmEject
};

enum DEVICE_RELATION_TYPE {
    BusRelations = 0,
    EjectionRelations,
    PowerRelations,
    RemovalRelations,
    TargetDeviceRelation,
    SingleBusRelations,
    TransportRelations
};
// Variable length: Objects is declared with one element but holds Count. For three devices on a
// 64-bit build that is 16 + 2 * 8 = 32 bytes. On Windows the driver references each device it
// lists, and the receiver drops those references and frees the block.
struct DEVICE_RELATIONS {
    ULONG Count;
    PDEVICE_OBJECT Objects[1];
};
using PDEVICE_RELATIONS = DEVICE_RELATIONS*;

struct DEVICE_CAPABILITIES {
    USHORT Size;
    USHORT Version;
    ULONG DeviceD1 : 1;
    ULONG DeviceD2 : 1;
    ULONG LockSupported : 1;
    ULONG EjectSupported : 1;
    ULONG Removable : 1;
    ULONG DockDevice : 1;
    ULONG UniqueID : 1;
    ULONG SilentInstall : 1;
    ULONG RawDeviceOK : 1;
    ULONG SurpriseRemovalOK : 1;
    ULONG WakeFromD0 : 1;
    ULONG WakeFromD1 : 1;
    ULONG WakeFromD2 : 1;
    ULONG WakeFromD3 : 1;
    ULONG HardwareDisabled : 1;
    ULONG NonDynamic : 1;
    ULONG WarmEjectSupported : 1;
    ULONG NoDisplayInUI : 1;
    ULONG Reserved1 : 1;
    ULONG WakeFromInterrupt : 1;
    ULONG SecureDevice : 1;
    ULONG ChildOfVgaEnabledBridge : 1;
    ULONG DecodeIoOnBoot : 1;
    // Fills the 23 flags above up to 32 bits. A new flag must take its bit from here, or Address
    // and everything after it moves.
    ULONG Reserved : 9;
    ULONG Address;
    ULONG UINumber;
    // Indexed by system state: DeviceState[PowerSystemSleeping3] is the most powered state the
    // device can keep while the system is in S3. Entry 0 belongs to the unspecified state.
    DEVICE_POWER_STATE DeviceState[PowerSystemMaximum];
    SYSTEM_POWER_STATE SystemWake;
    DEVICE_POWER_STATE DeviceWake;
    ULONG D1Latency;
    ULONG D2Latency;
    ULONG D3Latency;
};
using PDEVICE_CAPABILITIES = DEVICE_CAPABILITIES*;

using PINTERFACE_REFERENCE = VOID (*)(PVOID Context);
using PINTERFACE_DEREFERENCE = VOID (*)(PVOID Context);

// The head every queried interface begins with.
struct INTERFACE {
    USHORT Size;
    USHORT Version;
    // Passed back to the interface's routines, including the two below. On Windows the provider
    // hands the interface out already referenced, and the user calls InterfaceDereference when
    // done.
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
};
using PINTERFACE = INTERFACE*;

struct IO_SECURITY_CONTEXT {
    PVOID SecurityQos;
    PVOID AccessState;
    ACCESS_MASK DesiredAccess;
    ULONG FullCreateOptions;
};
using PIO_SECURITY_CONTEXT = IO_SECURITY_CONTEXT*;

// ---- IRPs and stack locations ---------------------------------------------------

// IO_STACK_LOCATION.Control
constexpr UCHAR SL_PENDING_RETURNED = 0x01;
constexpr UCHAR SL_ERROR_RETURNED = 0x02;
// The three invoke bits say for which outcomes the CompletionRoutine in the same stack location is
// called; with none set, the routine and its Context are ignored.
constexpr UCHAR SL_INVOKE_ON_CANCEL = 0x20;
constexpr UCHAR SL_INVOKE_ON_SUCCESS = 0x40;
constexpr UCHAR SL_INVOKE_ON_ERROR = 0x80;

// One driver layer's share of a request. The driver above fills it in, while CompletionRoutine and
// Context belong to that upper driver and run when the request comes back up.
struct IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    // The views share the same 32 bytes. MajorFunction, and for Plug and Play and power also
    // MinorFunction, tells which one is valid.
    union {
        struct {
            PIO_SECURITY_CONTEXT SecurityContext;
            ULONG Options;
            // Starts the third 8-byte slot, with ShareAccess beside it in the same slot; EaLength
            // then starts the fourth.
            alignas(8) USHORT FileAttributes;
            USHORT ShareAccess;
            alignas(8) ULONG EaLength;
        } Create;
        struct {
            alignas(8) ULONG Length;
            alignas(8) ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            alignas(8) ULONG Length;
            alignas(8) ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            // The alignment puts the four members at offsets 0, 8, 16 and 24, level with Argument1
            // to Argument4. Without it the three lengths and codes would pack into 12 bytes and
            // the aliasing would break.
            alignas(8) ULONG OutputBufferLength;
            alignas(8) ULONG InputBufferLength;
            alignas(8) ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            const GUID* InterfaceType;
            USHORT Size;
            USHORT Version;
            PINTERFACE Interface;
            PVOID InterfaceSpecificData;
        } QueryInterface;
        struct {
            PDEVICE_CAPABILITIES Capabilities;
        } DeviceCapabilities;
        struct {
            DEVICE_RELATION_TYPE Type;
        } QueryDeviceRelations;
        struct {
            // On Windows the raw list has bus-relative resources; the translated one holds what
            // the driver maps and connects to.
            PCM_RESOURCE_LIST AllocatedResources;
            PCM_RESOURCE_LIST AllocatedResourcesTranslated;
        } StartDevice;
        struct {
            ULONG SystemContext;
            alignas(8) POWER_STATE_TYPE Type;
            POWER_STATE State;
            alignas(8) POWER_ACTION ShutdownType;
        } Power;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
};
// Four single bytes padded to 8, then 32 bytes of parameters and four pointers: 8 + 32 + 32 = 72.
static_assert(sizeof(IO_STACK_LOCATION) == 72, "IO_STACK_LOCATION has its 64-bit Windows size");
// Guards drivers that use Argument1 as scratch space or read the control code as Argument3.
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.IoControlCode) ==
                  offsetof(IO_STACK_LOCATION, Parameters.Others.Argument3),
              "Others.Argument1 aliases OutputBufferLength without touching the control code");

// IRP.Flags
constexpr ULONG IRP_NOCACHE = 0x00000001;
constexpr ULONG IRP_PAGING_IO = 0x00000002;
constexpr ULONG IRP_SYNCHRONOUS_API = 0x00000004;
constexpr ULONG IRP_ASSOCIATED_IRP = 0x00000008;
constexpr ULONG IRP_BUFFERED_IO = 0x00000010;
constexpr ULONG IRP_DEALLOCATE_BUFFER = 0x00000020;
constexpr ULONG IRP_INPUT_OPERATION = 0x00000040;
constexpr ULONG IRP_CREATE_OPERATION = 0x00000080;
constexpr ULONG IRP_READ_OPERATION = 0x00000100;
constexpr ULONG IRP_WRITE_OPERATION = 0x00000200;
constexpr ULONG IRP_CLOSE_OPERATION = 0x00000400;

// IRP.AllocationFlags
constexpr UCHAR IRP_QUOTA_CHARGED = 0x01;
constexpr UCHAR IRP_ALLOCATED_MUST_SUCCEED = 0x02;
constexpr UCHAR IRP_ALLOCATED_FIXED_SIZE = 0x04;
constexpr UCHAR IRP_LOOKASIDE_ALLOCATION = 0x08;

using PIO_APC_ROUTINE = VOID (*)(PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG Reserved);

// An I/O request packet. Its StackCount stack locations follow it in memory;
// CurrentLocation counts from StackCount + 1 (with its originator) down to 1.
struct IRP {
    CSHORT Type;
    USHORT Size;
    PMDL MdlAddress;
    ULONG Flags;
    // One member is valid at a time: SystemBuffer for buffered requests, MasterIrp in an
    // associated IRP and IrpCount in its master.
    union {
        PIRP MasterIrp;
        LONG IrpCount;
        PVOID SystemBuffer;
    } AssociatedIrp;
    LIST_ENTRY ThreadListEntry;
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    // On Windows completion sets this from SL_PENDING_RETURNED of the layer below before calling a
    // completion routine. A routine that lets completion go on calls IoMarkIrpPending when it is
    // set, so the mark reaches the top.
    BOOLEAN PendingReturned;
    CCHAR StackCount;
    CCHAR CurrentLocation;
    // On Windows IoCancelIrp sets this before it takes the cancel routine. A driver therefore
    // installs its routine first and tests Cancel afterwards; the other order could miss a cancel
    // in between.
    BOOLEAN Cancel;
    // What a cancel routine passes to IoReleaseCancelSpinLock, since it is entered with that lock
    // held.
    KIRQL CancelIrql;
    CCHAR ApcEnvironment;
    UCHAR AllocationFlags;
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    union {
        struct {
            PIO_APC_ROUTINE UserApcRoutine;
            PVOID UserApcContext;
        } AsynchronousParameters;
        LARGE_INTEGER AllocationSize;
    } Overlay;
    PDRIVER_CANCEL CancelRoutine;  // exchanged atomically (IoSetCancelRoutine)
    PVOID UserBuffer;
    struct {
        struct {
            PVOID DriverContext[4];  // free for the driver that holds the IRP
            PETHREAD Thread;         // the thread a threaded IRP was issued on
            PCHAR AuxiliaryBuffer;
            LIST_ENTRY ListEntry;    // free for the driver that holds the IRP
            // The pointer form of CurrentLocation. The two must move together, as the inline
            // helpers below do.
            PIO_STACK_LOCATION CurrentStackLocation;
            PFILE_OBJECT OriginalFileObject;
        } Overlay;
    } Tail;
    // Ours: where the IRP is in its life, as the verifier sees it (see io_irp.cpp).
    UCHAR LifeState;
};

// ---- Routines ---------------------------------------------------------------------

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driverObject, ULONG deviceExtensionSize, PUNICODE_STRING deviceName,
                        DEVICE_TYPE deviceType, ULONG deviceCharacteristics, BOOLEAN exclusive,
                        PDEVICE_OBJECT* deviceObject);
// A device attached to a stack is detached before it is deleted.
VOID IoDeleteDevice(PDEVICE_OBJECT deviceObject);
// Attaches `source` on top of the stack that `target` is in; returns the device it landed on.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target);
// Takes the lower device, the one IoAttachDeviceToDeviceStack returned, not the device being
// detached.
VOID IoDetachDevice(PDEVICE_OBJECT targetDevice);
// Follows AttachedDevice to the top of the stack, giving the device itself when nothing is
// attached. It takes no reference, unlike the next routine, whose caller must drop one.
PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT deviceObject);
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT deviceObject);
PDEVICE_OBJECT IoGetLowerDeviceObject(PDEVICE_OBJECT deviceObject);  // referenced, or null at the bottom
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING symbolicLinkName, PUNICODE_STRING deviceName);
NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING symbolicLinkName);
// The client address is the key under which IoGetDriverObjectExtension finds the block again. On
// Windows a second allocation with the same key fails, and the memory goes away with the driver
// object.
NTSTATUS IoAllocateDriverObjectExtension(PDRIVER_OBJECT driverObject, PVOID clientIdentificationAddress,
                                         ULONG driverObjectExtensionSize, PVOID* driverObjectExtension);
PVOID IoGetDriverObjectExtension(PDRIVER_OBJECT driverObject, PVOID clientIdentificationAddress);

// Header and stack locations together, as they form one block. It is the packetSize for
// IoInitializeIrp when the caller supplies the memory.
USHORT IoSizeOfIrp(CCHAR stackSize);
PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN chargeQuota);
VOID IoInitializeIrp(PIRP irp, USHORT packetSize, CCHAR stackSize);
// Prepares a finished IRP from IoAllocateIrp for another trip without reallocating it; on Windows
// `status` becomes its IoStatus.Status.
VOID IoReuseIrp(PIRP irp, NTSTATUS status);
// For IRPs the caller allocated itself. The threaded ones built below are freed by their final
// completion.
VOID IoFreeIrp(PIRP irp);

// On Windows this steps to the next stack location and calls the target driver's routine for its
// major code. The request may be complete and freed on return, so the caller must not touch it
// unless its completion routine kept it.
NTSTATUS IofCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp);
inline NTSTATUS IoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp) { return IofCallDriver(deviceObject, irp); }
// Walks back up from the current location, calling the completion routines whose invoke bits fit
// the outcome, until one returns STATUS_MORE_PROCESSING_REQUIRED or the top is reached.
VOID IofCompleteRequest(PIRP irp, CCHAR priorityBoost);
inline VOID IoCompleteRequest(PIRP irp, CCHAR priorityBoost) { IofCompleteRequest(irp, priorityBoost); }

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) { return irp->Tail.Overlay.CurrentStackLocation; }
// Locations are used from the highest address down, so the next one lies just below. In an IRP
// with 3 locations the originator is at CurrentLocation 4, past the last one, and its next
// location is 3.
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp) { return irp->Tail.Overlay.CurrentStackLocation - 1; }
// Cancels out the step down that IoCallDriver makes, so the lower driver sees this driver's own
// location: 2 becomes 3 here and 2 again in the call. Setting a completion routine after this
// would overwrite the one the driver above stored.
inline VOID IoSkipCurrentIrpStackLocation(PIRP irp) {
    irp->CurrentLocation++;
    irp->Tail.Overlay.CurrentStackLocation++;
}
// Gives an originator a location of its own to work with, so its IRP needs one more than the
// target device's StackSize.
inline VOID IoSetNextIrpStackLocation(PIRP irp) {
    irp->CurrentLocation--;
    irp->Tail.Overlay.CurrentStackLocation--;
}
inline VOID IoCopyCurrentIrpStackLocationToNext(PIRP irp) {
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    // The copy stops short of CompletionRoutine and Context, which belong to the driver above.
    // Copying them would run its routine twice.
    std::memcpy(next, current, offsetof(IO_STACK_LOCATION, CompletionRoutine));
    // Otherwise the lower location would inherit this layer's pending mark and invoke bits.
    next->Control = 0;
}
// Done before the IRP is queued or passed to anyone who could complete it. The dispatch routine
// then returns STATUS_PENDING.
inline VOID IoMarkIrpPending(PIRP irp) { IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED; }

inline VOID IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context, BOOLEAN invokeOnSuccess,
                                   BOOLEAN invokeOnError, BOOLEAN invokeOnCancel) {
    // The routine is stored in the lower driver's location, so the caller needs a location below
    // its own; the lowest driver has none.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->CompletionRoutine = routine;
    next->Context = context;
    // Replaces the whole byte. TRUE for all three outcomes gives 0x40 | 0x80 | 0x20 = 0xe0.
    // Copying the current location down after this would wipe the bits again, so the copy comes
    // first.
    next->Control = 0;
    if (invokeOnSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
    if (invokeOnError) next->Control |= SL_INVOKE_ON_ERROR;
    if (invokeOnCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}
// Like IoSetCompletionRoutine, but keeps `deviceObject` referenced until the routine has run,
// so its driver cannot unload first. STATUS_INSUFFICIENT_RESOURCES when that cannot be arranged.
NTSTATUS IoSetCompletionRoutineEx(PDEVICE_OBJECT deviceObject, PIRP irp, PIO_COMPLETION_ROUTINE routine,
                                  PVOID context, BOOLEAN invokeOnSuccess, BOOLEAN invokeOnError,
                                  BOOLEAN invokeOnCancel);

// Returns the previous routine.
inline PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine) {
    // The exchange settles the race between a driver finishing the IRP and IoCancelIrp: just one
    // side receives the non-null routine. A driver that gets null back for its installed routine
    // leaves the IRP to the cancel routine.
    return __atomic_exchange_n(&irp->CancelRoutine, routine, __ATOMIC_SEQ_CST);
}
// On Windows returns TRUE if a cancel routine was found and called, which does not mean the IRP
// has completed.
BOOLEAN IoCancelIrp(PIRP irp);
VOID IoAcquireCancelSpinLock(PKIRQL irql);
VOID IoReleaseCancelSpinLock(KIRQL irql);

// A threaded device-control IRP: at its final completion the output is copied back (unless the status
// is an error), *ioStatusBlock is filled, `event` is set and the IRP is freed.
PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT deviceObject, PVOID inputBuffer,
                                   ULONG inputBufferLength, PVOID outputBuffer, ULONG outputBufferLength,
                                   BOOLEAN internalDeviceIoControl, PKEVENT event, PIO_STATUS_BLOCK ioStatusBlock);
// A threaded read or write (or flush or shutdown) IRP, completed like the one above.
PIRP IoBuildSynchronousFsdRequest(ULONG majorFunction, PDEVICE_OBJECT deviceObject, PVOID buffer, ULONG length,
                                  PLARGE_INTEGER startingOffset, PKEVENT event, PIO_STATUS_BLOCK ioStatusBlock);

// ---- Work items -------------------------------------------------------------------

enum WORK_QUEUE_TYPE { CriticalWorkQueue = 0, DelayedWorkQueue = 1, HyperCriticalWorkQueue = 2 };
using IO_WORKITEM_ROUTINE = VOID(PDEVICE_OBJECT DeviceObject, PVOID Context);
using PIO_WORKITEM_ROUTINE = IO_WORKITEM_ROUTINE*;

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT deviceObject);
// On Windows an item must not be freed while it is still queued; its own routine may free it.
VOID IoFreeWorkItem(PIO_WORKITEM ioWorkItem);
// Runs `routine` at PASSIVE_LEVEL on a system worker; the device stays referenced until it returns.
VOID IoQueueWorkItem(PIO_WORKITEM ioWorkItem, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE queueType, PVOID context);
