// The USB driver interface: URBs, pipe and interface information, function codes,
// transfer flags, USBD statuses and the internal control codes that carry URBs to
// the bus driver. Layouts are those of 64-bit Windows (natural alignment, 8-byte
// pointers); every record that crosses to the bus driver has its size asserted.
#pragma once

#include <cstddef>

#include "platform/km/io.h"
#include "platform/km/types.h"
#include "platform/usb/usb.h"

// ---- Internal control codes of the USB bus driver (FILE_DEVICE_USB, METHOD_NEITHER) ----

constexpr ULONG USB_SUBMIT_URB = 0;
// The four function numbers are inputs to CTL_CODE only; a request carries the finished
// IOCTL_INTERNAL_USB_* value, never these.
constexpr ULONG USB_RESET_PORT = 1;
constexpr ULONG USB_GET_PORT_STATUS = 4;
// Cycling makes the bus driver treat the device as unplugged and plugged in again, so its driver
// stack is torn down and rebuilt. A port reset keeps the stack in place.
constexpr ULONG USB_CYCLE_PORT = 7;

// Argument1 of the next stack location is the URB.
constexpr ULONG IOCTL_INTERNAL_USB_SUBMIT_URB = CTL_CODE(FILE_DEVICE_USB, USB_SUBMIT_URB, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_INTERNAL_USB_RESET_PORT = CTL_CODE(FILE_DEVICE_USB, USB_RESET_PORT, METHOD_NEITHER, FILE_ANY_ACCESS);
// Argument1 points to a ULONG that receives USBD_PORT_ENABLED / USBD_PORT_CONNECTED.
constexpr ULONG IOCTL_INTERNAL_USB_GET_PORT_STATUS =
    CTL_CODE(FILE_DEVICE_USB, USB_GET_PORT_STATUS, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_INTERNAL_USB_CYCLE_PORT = CTL_CODE(FILE_DEVICE_USB, USB_CYCLE_PORT, METHOD_NEITHER, FILE_ANY_ACCESS);
// CTL_CODE packs the device type at bit 16, access at bit 14, the function at bit 2 and the method
// in bits 0-1. With device type 0x22 and METHOD_NEITHER (3), function 0 gives 0x220003 and
// function 7 gives 0x220000 + 0x1C + 3 = 0x22001F. The bus driver compares the whole number, so a
// change to any part makes the request unknown to it.
static_assert(IOCTL_INTERNAL_USB_SUBMIT_URB == 0x220003);
static_assert(IOCTL_INTERNAL_USB_CYCLE_PORT == 0x22001F);

// Independent bits of one ULONG, to be tested with a mask: 3 is connected and enabled, 2 alone is
// a device still attached to a disabled port.
constexpr ULONG USBD_PORT_ENABLED = 0x00000001;
constexpr ULONG USBD_PORT_CONNECTED = 0x00000002;

// ---- USBD statuses ------------------------------------------------------------------
// Bits 30-31: 00 success, 01 pending, 10 error with the endpoint still running,
// 11 error that halted the endpoint.

using USBD_STATUS = LONG;
using PUSBD_STATUS = USBD_STATUS*;

constexpr bool USBD_SUCCESS(USBD_STATUS s) { return s >= 0; }
constexpr bool USBD_PENDING(USBD_STATUS s) { return (static_cast<ULONG>(s) >> 30) == 1; }
constexpr bool USBD_ERROR(USBD_STATUS s) { return s < 0; }
constexpr bool USBD_HALTED(USBD_STATUS s) { return (static_cast<ULONG>(s) >> 30) == 3; }

#define UA_USBD_STATUS(name, value) constexpr USBD_STATUS name = static_cast<USBD_STATUS>(value##u)
UA_USBD_STATUS(USBD_STATUS_SUCCESS, 0x00000000);
UA_USBD_STATUS(USBD_STATUS_PENDING, 0x40000000);
// Host controller and transaction errors (the endpoint halts).
UA_USBD_STATUS(USBD_STATUS_CRC, 0xC0000001);
UA_USBD_STATUS(USBD_STATUS_BTSTUFF, 0xC0000002);
UA_USBD_STATUS(USBD_STATUS_DATA_TOGGLE_MISMATCH, 0xC0000003);
UA_USBD_STATUS(USBD_STATUS_STALL_PID, 0xC0000004);
UA_USBD_STATUS(USBD_STATUS_DEV_NOT_RESPONDING, 0xC0000005);
UA_USBD_STATUS(USBD_STATUS_PID_CHECK_FAILURE, 0xC0000006);
UA_USBD_STATUS(USBD_STATUS_UNEXPECTED_PID, 0xC0000007);
UA_USBD_STATUS(USBD_STATUS_DATA_OVERRUN, 0xC0000008);
UA_USBD_STATUS(USBD_STATUS_DATA_UNDERRUN, 0xC0000009);
UA_USBD_STATUS(USBD_STATUS_BUFFER_OVERRUN, 0xC000000C);
UA_USBD_STATUS(USBD_STATUS_BUFFER_UNDERRUN, 0xC000000D);
UA_USBD_STATUS(USBD_STATUS_NOT_ACCESSED, 0xC000000F);
UA_USBD_STATUS(USBD_STATUS_FIFO, 0xC0000010);
UA_USBD_STATUS(USBD_STATUS_XACT_ERROR, 0xC0000011);
UA_USBD_STATUS(USBD_STATUS_BABBLE_DETECTED, 0xC0000012);
UA_USBD_STATUS(USBD_STATUS_DATA_BUFFER_ERROR, 0xC0000013);
UA_USBD_STATUS(USBD_STATUS_ENDPOINT_HALTED, 0xC0000030);
// Software errors of the request.
UA_USBD_STATUS(USBD_STATUS_INVALID_URB_FUNCTION, 0x80000200);
UA_USBD_STATUS(USBD_STATUS_INVALID_PARAMETER, 0x80000300);
UA_USBD_STATUS(USBD_STATUS_ERROR_BUSY, 0x80000400);
UA_USBD_STATUS(USBD_STATUS_INVALID_PIPE_HANDLE, 0x80000600);
UA_USBD_STATUS(USBD_STATUS_NO_BANDWIDTH, 0x80000700);
UA_USBD_STATUS(USBD_STATUS_INTERNAL_HC_ERROR, 0x80000800);
UA_USBD_STATUS(USBD_STATUS_ERROR_SHORT_TRANSFER, 0x80000900);
UA_USBD_STATUS(USBD_STATUS_BAD_START_FRAME, 0xC0000A00);
UA_USBD_STATUS(USBD_STATUS_ISOCH_REQUEST_FAILED, 0xC0000B00);
UA_USBD_STATUS(USBD_STATUS_FRAME_CONTROL_OWNED, 0xC0000C00);
UA_USBD_STATUS(USBD_STATUS_FRAME_CONTROL_NOT_OWNED, 0xC0000D00);
UA_USBD_STATUS(USBD_STATUS_NOT_SUPPORTED, 0xC0000E00);
UA_USBD_STATUS(USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR, 0xC0000F00);  // sic, as published
UA_USBD_STATUS(USBD_STATUS_INSUFFICIENT_RESOURCES, 0xC0001000);
UA_USBD_STATUS(USBD_STATUS_SET_CONFIG_FAILED, 0xC0002000);
UA_USBD_STATUS(USBD_STATUS_BUFFER_TOO_SMALL, 0xC0003000);
UA_USBD_STATUS(USBD_STATUS_INTERFACE_NOT_FOUND, 0xC0004000);
UA_USBD_STATUS(USBD_STATUS_INAVLID_PIPE_FLAGS, 0xC0005000);
UA_USBD_STATUS(USBD_STATUS_TIMEOUT, 0xC0006000);
UA_USBD_STATUS(USBD_STATUS_DEVICE_GONE, 0xC0007000);
UA_USBD_STATUS(USBD_STATUS_STATUS_NOT_MAPPED, 0xC0008000);
UA_USBD_STATUS(USBD_STATUS_CANCELED, 0xC0010000);
// Per-packet statuses of isochronous transfers.
UA_USBD_STATUS(USBD_STATUS_ISO_NOT_ACCESSED_BY_HW, 0xC0020000);
UA_USBD_STATUS(USBD_STATUS_ISO_TD_ERROR, 0xC0030000);
UA_USBD_STATUS(USBD_STATUS_ISO_NA_LATE_USBPORT, 0xC0040000);
UA_USBD_STATUS(USBD_STATUS_ISO_NOT_ACCESSED_LATE, 0xC0050000);

// An explicit start frame must lie closer than this to the current frame, ahead or behind.
constexpr ULONG USBD_ISO_START_FRAME_RANGE = 1024;
UA_USBD_STATUS(USBD_STATUS_BAD_DESCRIPTOR, 0xC0100000);
#undef UA_USBD_STATUS

// ---- Handles, pipes and interfaces ------------------------------------------------------

using USBD_PIPE_HANDLE = PVOID;
using USBD_CONFIGURATION_HANDLE = PVOID;
using USBD_INTERFACE_HANDLE = PVOID;

// The values equal the transfer type in bits 0-1 of an endpoint descriptor's bmAttributes. The
// fixed LONG base keeps the field at 4 bytes, which the 24-byte pipe record depends on.
enum USBD_PIPE_TYPE : LONG {
    UsbdPipeTypeControl = 0,
    UsbdPipeTypeIsochronous = 1,
    UsbdPipeTypeBulk = 2,
    UsbdPipeTypeInterrupt = 3,
};

// USBD_CreateConfigurationRequestEx presets this for each pipe; a client that wants another limit
// overwrites it before it submits the URB.
constexpr ULONG USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE = PAGE_SIZE;

// USBD_PIPE_INFORMATION.PipeFlags
constexpr ULONG USBD_PF_CHANGE_MAX_PACKET = 0x00000001;

// One endpoint of a configured interface. The fields fill 24 bytes without padding, with the
// handle at 8 and MaximumTransferSize at 16, so records in an array follow each other directly.
struct USBD_PIPE_INFORMATION {
    // Filled by the bus driver at configuration. MaximumPacketSize includes the
    // high-bandwidth multiplier; Interval is the raw bInterval.
    USHORT MaximumPacketSize;
    // Bit 7 gives the direction, set for IN, and bits 0-3 the endpoint number: 0x81 is IN endpoint
    // 1.
    UCHAR EndpointAddress;
    UCHAR Interval;
    USBD_PIPE_TYPE PipeType;
    // Opaque to the client, which copies it into the PipeHandle of later transfer and pipe
    // requests. It belongs to the current configuration and alternate setting; selecting another
    // makes it stale.
    USBD_PIPE_HANDLE PipeHandle;
    // Set by the client before configuration.
    ULONG MaximumTransferSize;
    ULONG PipeFlags;
};
using PUSBD_PIPE_INFORMATION = USBD_PIPE_INFORMATION*;
static_assert(sizeof(USBD_PIPE_INFORMATION) == 24);

// A variable-length record: a 24-byte head followed by NumberOfPipes pipe records. sizeof counts
// one pipe, so it is right for neither allocation nor stepping; use GET_USBD_INTERFACE_SIZE or
// Length.
struct USBD_INTERFACE_INFORMATION {
    // Also the step to the next record in a select-configuration URB. A wrong value would make the
    // reader take pipe data for an interface head.
    USHORT Length;  // bytes of this record with its pipes
    // Set by the client.
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    // Filled by the bus driver.
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    // USBD_CreateConfigurationRequestEx presets it from bNumEndpoints. Four bytes of padding
    // follow, which put Pipes at 24.
    ULONG NumberOfPipes;
    USBD_PIPE_INFORMATION Pipes[1];  // NumberOfPipes of them
};
using PUSBD_INTERFACE_INFORMATION = USBD_INTERFACE_INFORMATION*;
static_assert(sizeof(USBD_INTERFACE_INFORMATION) == 48);
static_assert(offsetof(USBD_INTERFACE_INFORMATION, Pipes) == 24);

// Bytes of an interface record with `endpoints` pipes.
constexpr ULONG GET_USBD_INTERFACE_SIZE(ULONG endpoints) {
    // Counted from the offset of Pipes because the struct already declares one: 0 endpoints give
    // 24 bytes, 2 give 72. Even 255 endpoints give 6144, which fits the 16-bit Length.
    return static_cast<ULONG>(offsetof(USBD_INTERFACE_INFORMATION, Pipes) + endpoints * sizeof(USBD_PIPE_INFORMATION));
}

// Element of the array handed to USBD_CreateConfigurationRequestEx. A null InterfaceDescriptor
// marks the end, so two interfaces need an array of three entries.
struct USBD_INTERFACE_LIST_ENTRY {
    PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
    // Points into the URB, not to a block of its own, so it is valid only as long as the URB is.
    // Copy the handles out before freeing it.
    PUSBD_INTERFACE_INFORMATION Interface;  // set by USBD_CreateConfigurationRequestEx
};
using PUSBD_INTERFACE_LIST_ENTRY = USBD_INTERFACE_LIST_ENTRY*;
static_assert(sizeof(USBD_INTERFACE_LIST_ENTRY) == 16);

// One packet of an isochronous URB. The client gives only the start; a packet reaches to the
// Offset of the next one, and the last to the end of the buffer. Packets succeed or fail singly,
// so look at each Status even when the URB itself succeeded.
struct USBD_ISO_PACKET_DESCRIPTOR {
    ULONG Offset;  // set by the client: start of the packet in the transfer buffer
    ULONG Length;  // returned for IN packets: bytes received
    USBD_STATUS Status;
};
using PUSBD_ISO_PACKET_DESCRIPTOR = USBD_ISO_PACKET_DESCRIPTOR*;
static_assert(sizeof(USBD_ISO_PACKET_DESCRIPTOR) == 12);

struct USBD_VERSION_INFORMATION {
    // USBD_GetUSBDIVersion fills both fields with constants: 0x0600 here and 0x0200, USB 2.0,
    // below.
    ULONG USBDI_Version;
    ULONG Supported_USB_Version;  // BCD
};
using PUSBD_VERSION_INFORMATION = USBD_VERSION_INFORMATION*;

// ---- URB function codes --------------------------------------------------------------------

constexpr USHORT URB_FUNCTION_SELECT_CONFIGURATION = 0x0000;
// Function tells the bus driver which member of _URB to read, so code and record must agree. This
// one goes with _URB_SELECT_INTERFACE.
constexpr USHORT URB_FUNCTION_SELECT_INTERFACE = 0x0001;
constexpr USHORT URB_FUNCTION_ABORT_PIPE = 0x0002;
constexpr USHORT URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL = 0x0003;
constexpr USHORT URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL = 0x0004;
constexpr USHORT URB_FUNCTION_GET_FRAME_LENGTH = 0x0005;
constexpr USHORT URB_FUNCTION_SET_FRAME_LENGTH = 0x0006;
constexpr USHORT URB_FUNCTION_GET_CURRENT_FRAME_NUMBER = 0x0007;
constexpr USHORT URB_FUNCTION_CONTROL_TRANSFER = 0x0008;
constexpr USHORT URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER = 0x0009;
constexpr USHORT URB_FUNCTION_ISOCH_TRANSFER = 0x000A;
constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE = 0x000B;
constexpr USHORT URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE = 0x000C;
constexpr USHORT URB_FUNCTION_SET_FEATURE_TO_DEVICE = 0x000D;
constexpr USHORT URB_FUNCTION_SET_FEATURE_TO_INTERFACE = 0x000E;
constexpr USHORT URB_FUNCTION_SET_FEATURE_TO_ENDPOINT = 0x000F;
constexpr USHORT URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE = 0x0010;
constexpr USHORT URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE = 0x0011;
constexpr USHORT URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT = 0x0012;
constexpr USHORT URB_FUNCTION_GET_STATUS_FROM_DEVICE = 0x0013;
constexpr USHORT URB_FUNCTION_GET_STATUS_FROM_INTERFACE = 0x0014;
constexpr USHORT URB_FUNCTION_GET_STATUS_FROM_ENDPOINT = 0x0015;
// The numbers have gaps, such as 0x0016 and 0x001D. They are fixed by the interface to the bus
// driver, so the list must not be renumbered.
constexpr USHORT URB_FUNCTION_VENDOR_DEVICE = 0x0017;
constexpr USHORT URB_FUNCTION_VENDOR_INTERFACE = 0x0018;
constexpr USHORT URB_FUNCTION_VENDOR_ENDPOINT = 0x0019;
constexpr USHORT URB_FUNCTION_CLASS_DEVICE = 0x001A;
constexpr USHORT URB_FUNCTION_CLASS_INTERFACE = 0x001B;
constexpr USHORT URB_FUNCTION_CLASS_ENDPOINT = 0x001C;
// Does both halves of the recovery: resets the host's side of the pipe and clears the halt on the
// device. SYNC_RESET_PIPE (0x0030) does only the first and SYNC_CLEAR_STALL (0x0031) only the
// second.
constexpr USHORT URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL = 0x001E;
constexpr USHORT URB_FUNCTION_CLASS_OTHER = 0x001F;
constexpr USHORT URB_FUNCTION_VENDOR_OTHER = 0x0020;
constexpr USHORT URB_FUNCTION_GET_STATUS_FROM_OTHER = 0x0021;
constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT = 0x0024;
constexpr USHORT URB_FUNCTION_GET_CONFIGURATION = 0x0026;
constexpr USHORT URB_FUNCTION_GET_INTERFACE = 0x0027;
constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE = 0x0028;
constexpr USHORT URB_FUNCTION_SYNC_RESET_PIPE = 0x0030;
constexpr USHORT URB_FUNCTION_SYNC_CLEAR_STALL = 0x0031;

// Older name of SYNC_RESET_PIPE_AND_CLEAR_STALL.
constexpr USHORT URB_FUNCTION_RESET_PIPE = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;

// ---- Transfer flags -----------------------------------------------------------------------

constexpr ULONG USBD_TRANSFER_DIRECTION_OUT = 0;
constexpr ULONG USBD_TRANSFER_DIRECTION_IN = 1;
constexpr ULONG USBD_TRANSFER_DIRECTION = 1;  // the bit
// Lets an IN transfer that returns less than was asked for end as a success; the count is then in
// TransferBufferLength.
constexpr ULONG USBD_SHORT_TRANSFER_OK = 2;
constexpr ULONG USBD_START_ISO_TRANSFER_ASAP = 4;
// Sends a control transfer to endpoint 0, for which the client holds no pipe handle.
constexpr ULONG USBD_DEFAULT_PIPE_TRANSFER = 8;

// Masks the one bit, since other flags share the word: 3 (IN with short transfers allowed) is
// true, 2 is false.
constexpr bool USBD_TRANSFER_DIRECTION_FLAG_IN(ULONG flags) { return (flags & USBD_TRANSFER_DIRECTION) != 0; }

// ---- URBs -------------------------------------------------------------------------------

struct _URB;

// Common start of each URB record, which lets any of them be read through UrbHeader before its
// kind is known. The last 4 of the 24 bytes are padding, so the record's own fields start at 24.
struct _URB_HEADER {
    // Being 16 bits wide, it limits a URB to 65535 bytes, however many pipes or packets it holds.
    USHORT Length;    // bytes of the whole URB
    USHORT Function;  // URB_FUNCTION_*
    USBD_STATUS Status;
    PVOID UsbdDeviceHandle;  // the bus driver's, not the client's
    ULONG UsbdFlags;
};
static_assert(sizeof(_URB_HEADER) == 24);

// Space the host controller driver may use while it owns the URB.
struct _URB_HCD_AREA {
    // Eight pointers of 8 bytes. Clients zero the area when they build a URB and leave it alone
    // until the request completes.
    PVOID Reserved8[8];
};
static_assert(sizeof(_URB_HCD_AREA) == 64);

// Switches one interface to another alternate setting. The length of the embedded record follows
// from the URB's: with two pipes the URB has 104 bytes and Interface.Length is 104 - 32 = 72.
struct _URB_SELECT_INTERFACE {
    _URB_HEADER Hdr;
    // The value a successful select-configuration returned, so the client has to keep it from
    // there.
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;  // with its pipes
};
static_assert(offsetof(_URB_SELECT_INTERFACE, Interface) == 32, "Interface.Length is the URB length minus 32");

// Variable in length at the end: the records start at 40 and each is found by adding the Length of
// the one before. Only the first has a name here.
struct _URB_SELECT_CONFIGURATION {
    _URB_HEADER Hdr;
    // Null unconfigures the device.
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;  // returned
    USBD_INTERFACE_INFORMATION Interface;           // first of the interface records, back to back
};
static_assert(offsetof(_URB_SELECT_CONFIGURATION, Interface) == 40);

// Carries the requests that act on a pipe as a whole, such as abort and reset, and so has no
// buffer.
struct _URB_PIPE_REQUEST {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG Reserved;
};
static_assert(sizeof(_URB_PIPE_REQUEST) == 40);

// Taking and releasing frame length control need no parameters, so the function code in the header
// says it all.
struct _URB_FRAME_LENGTH_CONTROL {
    _URB_HEADER Hdr;
};

struct _URB_GET_CURRENT_FRAME_NUMBER {
    _URB_HEADER Hdr;
    ULONG FrameNumber;  // returned
};

// The transfer and control request records share one layout from 24 on: pipe or reserved at 24,
// flags 32, length 36, buffer 40, MDL 48, link 56, hca 64, and their own fields from 128. Moving a
// field in one of them would break code that handles them alike.
struct _URB_CONTROL_TRANSFER {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;  // null with USBD_DEFAULT_PIPE_TRANSFER
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    // The data is described either by this address or by the MDL that follows; the one not used
    // stays null.
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    _URB* UrbLink;
    _URB_HCD_AREA hca;
    // The setup stage as it goes over the bus: bmRequestType, bRequest, wValue, wIndex and
    // wLength, the last three little-endian. It starts at 128, where the other control records
    // keep their request fields.
    UCHAR SetupPacket[8];
};
static_assert(sizeof(_URB_CONTROL_TRANSFER) == 136);

// The common part alone, ending with hca at 128. One record serves both types because the pipe
// handle already tells which it is.
struct _URB_BULK_OR_INTERRUPT_TRANSFER {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    // Overwritten on completion, so a URB that is submitted again needs its length set anew.
    ULONG TransferBufferLength;  // in: the buffer; out: bytes transferred
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    _URB* UrbLink;
    _URB_HCD_AREA hca;
};
static_assert(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER) == 128);

// Ends in NumberOfPackets packet records starting at 140. That offset is a multiple of 4 but not
// of 8, which is enough because a packet record holds only 4-byte fields.
struct _URB_ISOCH_TRANSFER {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    _URB* UrbLink;
    _URB_HCD_AREA hca;
    ULONG StartFrame;       // in without USBD_START_ISO_TRANSFER_ASAP; returned always
    ULONG NumberOfPackets;  // in
    ULONG ErrorCount;       // returned: packets that failed
    USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];
};
static_assert(sizeof(_URB_ISOCH_TRANSFER) == 152);
static_assert(offsetof(_URB_ISOCH_TRANSFER, IsoPacket) == 140);

// Index (130) and DescriptorType (131) lie where the setup packet has the low and high byte of
// wValue, and LanguageId (132) where it has wIndex. Their order therefore matters.
struct _URB_CONTROL_DESCRIPTOR_REQUEST {
    _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;  // in: bytes asked for; out: bytes returned
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    _URB* UrbLink;
    _URB_HCD_AREA hca;
    USHORT Reserved1;
    UCHAR Index;
    UCHAR DescriptorType;
    USHORT LanguageId;
    USHORT Reserved2;
};
static_assert(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST) == 136);

// Serves the vendor and class functions for device, interface, endpoint and other; the function
// code chooses type and recipient. The fields from 128 on lie where a setup packet has
// bmRequestType, bRequest, wValue and wIndex.
struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
    _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG TransferFlags;  // USBD_TRANSFER_DIRECTION_IN reads
    ULONG TransferBufferLength;  // wLength in; bytes transferred out
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    _URB* UrbLink;
    _URB_HCD_AREA hca;
    UCHAR RequestTypeReservedBits;  // or'ed into bmRequestType
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Reserved1;
};
static_assert(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 136);

// Set and clear feature have no data stage, so the places of flags, length, buffer and MDL are
// reserved. FeatureSelector lies at the place of wValue, Index at that of wIndex.
struct _URB_CONTROL_FEATURE_REQUEST {
    _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved2;
    ULONG Reserved3;
    PVOID Reserved4;
    PMDL Reserved5;
    _URB* UrbLink;
    _URB_HCD_AREA hca;
    USHORT Reserved0;
    USHORT FeatureSelector;
    USHORT Index;
    USHORT Reserved1;
};
static_assert(sizeof(_URB_CONTROL_FEATURE_REQUEST) == 136);

struct _URB_CONTROL_GET_STATUS_REQUEST {
    _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    // A status is one 16-bit word for device, interface and endpoint alike.
    ULONG TransferBufferLength;  // 2
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    _URB* UrbLink;
    _URB_HCD_AREA hca;
    UCHAR Reserved1[4];
    USHORT Index;
    USHORT Reserved2;
};
static_assert(sizeof(_URB_CONTROL_GET_STATUS_REQUEST) == 136);

// Its size is that of the largest member, 152 bytes, but clients allocate by request: a pipe
// request has 40, a URB with many packets far more. Copy or clear a URB by its header Length, not
// by sizeof(URB), which could run past a short block.
struct _URB {
    union {
        _URB_HEADER UrbHeader;
        _URB_SELECT_INTERFACE UrbSelectInterface;
        _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
        _URB_PIPE_REQUEST UrbPipeRequest;
        _URB_FRAME_LENGTH_CONTROL UrbFrameLengthControl;
        _URB_GET_CURRENT_FRAME_NUMBER UrbGetCurrentFrameNumber;
        _URB_CONTROL_TRANSFER UrbControlTransfer;
        _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
        _URB_ISOCH_TRANSFER UrbIsochronousTransfer;
        _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
        _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
        _URB_CONTROL_FEATURE_REQUEST UrbControlFeatureRequest;
        _URB_CONTROL_GET_STATUS_REQUEST UrbControlGetStatusRequest;
    };
};
using URB = _URB;
using PURB = URB*;

// Sizes the clients allocate.
constexpr ULONG GET_ISO_URB_SIZE(ULONG packets) {
    // 140 + 12 per packet, so 8 packets take 236 bytes. The result must fit the header's 16-bit
    // Length, which allows at most 5449 packets.
    return static_cast<ULONG>(offsetof(_URB_ISOCH_TRANSFER, IsoPacket) + packets * sizeof(USBD_ISO_PACKET_DESCRIPTOR));
}
constexpr ULONG GET_SELECT_INTERFACE_REQUEST_SIZE(ULONG pipes) {
    // 32 bytes before the record, 24 for its head and 24 per pipe. Without pipes that is 56, less
    // than the 80 of the struct, so the declared pipe may lie outside the block.
    return static_cast<ULONG>(offsetof(_URB_SELECT_INTERFACE, Interface)) + GET_USBD_INTERFACE_SIZE(pipes);
}
constexpr ULONG GET_SELECT_CONFIGURATION_REQUEST_SIZE(ULONG interfaces, ULONG pipes) {
    // `pipes` is the total over all interfaces, not the number for each: two interfaces with three
    // pipes between them take 40 + 2 * 24 + 3 * 24 = 160 bytes.
    return static_cast<ULONG>(offsetof(_URB_SELECT_CONFIGURATION, Interface)) +
           interfaces * GET_USBD_INTERFACE_SIZE(0) + pipes * static_cast<ULONG>(sizeof(USBD_PIPE_INFORMATION));
}
static_assert(GET_SELECT_INTERFACE_REQUEST_SIZE(2) == 56 + 24 * 2);
// The declared packet is already in the 152, so this way of sizing leaves one packet record to
// spare; GET_ISO_URB_SIZE gives the exact size.
static_assert(GET_ISO_URB_SIZE(1) <= 152 + 12 * 1, "a URB of 152 + 12 n bytes holds n packets");
