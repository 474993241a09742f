// CUSBCL: the driver's generic layer over one USB device function. It reads the
// device, configuration and language descriptors, learns the bus speed, keeps the
// bus interface, configures the device and keeps its table of interfaces and
// pipes, selects alternate settings and issues every request to the USB stack:
// synchronous URBs, asynchronous transfers on pooled IRPs, URBs and transfer
// records, class and vendor control requests, pipe resets and port cycling.
// It knows nothing of audio; CUSBAudioCL derives from it.
//
// Synchronous operations run at PASSIVE_LEVEL; SubmitTransfer, SendUrbAsync and
// the pool operations up to DISPATCH_LEVEL; completions arrive in the USB stack's
// completion context (up to DISPATCH_LEVEL). The owner stops every transfer
// before it destroys the object.
#pragma once

#include "platform/km/ex.h"
#include "platform/km/io.h"
#include "platform/km/ke.h"
#include "platform/usb/usbbusif.h"
#include "platform/usb/usbdi.h"

class CUSBCL;

// Called once per asynchronous transfer in the completion context; must not block.
// bytes: IN data received (compacted to the start of the buffer) or OUT bytes
// sent, 0 after a failure; startFrame: the URB's start frame, 0 for other URBs
// or after a failure; durationMs: the milliseconds the transfer's packets span.
using TransferCompleteCallback = VOID (*)(NTSTATUS status, ULONG bytes, ULONG startFrame, PVOID context,
                                          ULONG durationMs);
// The feedback reads' own callback: the averaged 16.16 value in place of bytes.
using FeedbackCompleteCallback = VOID (*)(NTSTATUS status, ULONG feedback, ULONG startFrame, PVOID context,
                                          ULONG reserved);

// One asynchronous transfer, from recordPool; back there after its callback.
struct USBTransferRecord {
    PURB urb;
    PUSBD_PIPE_INFORMATION pipe;  // inside the interface table
    union {
        TransferCompleteCallback callback;
        FeedbackCompleteCallback feedbackCallback;
    };
    PVOID context;
    CUSBCL* owner;
    PVOID ownedBuffer;  // freed after the callback when set
    ULONG ownedBufferSize;
    // Bytes of the buffer the driver submitted. The stack rewrites the URB's
    // TransferBufferLength with the bytes moved, so IN packets are bounded by this.
    ULONG bufferLength;
    // OUT: bytes the URB carries besides the caller's data (the length headers
    // of units that want them); what the callback reports as sent leaves them out.
    ULONG headerBytes;
};

// An isochronous URB block of urbPool holds this many packets.
constexpr ULONG USBCL_MAX_ISO_PACKETS = 64;
// Bytes the interface quotes for an isochronous URB of n packets.
constexpr ULONG USBCL_ISO_URB_SIZE(ULONG packets) { return 152 + 12 * packets; }
static_assert(USBCL_ISO_URB_SIZE(1) >= GET_ISO_URB_SIZE(1));

// Moves the packets of a completed IN transfer back to back to the start of the
// buffer of `bufferLength` bytes (as submitted: the URB's TransferBufferLength
// holds the bytes moved after completion), in packet order; returns the bytes
// kept. A packet that lies outside the buffer, or overlaps the data before it,
// ends the walk: what follows it is not trusted.
ULONG CompactIsoInPackets(_URB_ISOCH_TRANSFER& urb, PUCHAR buffer, ULONG bufferLength);

class CUSBCL {
public:
    CUSBCL();
    virtual ~CUSBCL();
    CUSBCL(const CUSBCL&) = delete;
    CUSBCL& operator=(const CUSBCL&) = delete;

    // Hands the outcome of a finished transfer to the derived class, which
    // returns the status its callback receives.
    virtual NTSTATUS OnTransferComplete(NTSTATUS status, PURB urb, USBTransferRecord* record) = 0;

    // Reads descriptors, bus interface and speed, and fills the IRP pool
    // (irpCount 0 means 10).
    NTSTATUS Init(PDEVICE_OBJECT lowerDevice, ULONG irpCount);
    // Alternate 0 of every interface of the configuration, ended by an all-null
    // entry; null when memory is short. The caller frees it with ExFreePool.
    PUSBD_INTERFACE_LIST_ENTRY CreateInterfaceList(ULONG* count);
    NTSTATUS ConfigurationRequest(PUSBD_INTERFACE_LIST_ENTRY list, ULONG count);
    // Invalidates pipe pointers taken from the interface's old entry.
    NTSTATUS SelectAlternate(UCHAR interfaceNumber, UCHAR alternate);
    PUSBD_PIPE_INFORMATION FindPipe(UCHAR endpointAddress);

    NTSTATUS SubmitUrbSync(PURB urb);
    NTSTATUS SubmitTransfer(PUSBD_PIPE_INFORMATION pipe, PVOID buffer, ULONG length, ULONG transferFlags,
                            TransferCompleteCallback callback, PVOID context, ULONG startFrame);
    // Always STATUS_SUCCESS once an IRP was found: the outcome comes through the
    // callback. STATUS_INSUFFICIENT_RESOURCES (nothing sent) when no IRP is left.
    NTSTATUS SendUrbAsync(PURB urb, USBTransferRecord* record);
    NTSTATUS ControlRequest(UCHAR bmRequestType, UCHAR bRequest, USHORT wValue, USHORT wIndex, USHORT wLength,
                            PVOID buffer);
    NTSTATUS ResetPipe(PUSBD_PIPE_INFORMATION pipe);
    NTSTATUS CyclePort();
    ULONG TransferDurationMs(ULONG packets, const USBD_PIPE_INFORMATION* pipe) const;

    // ---- State the derived class and the adapter read ----
    BOOLEAN highSpeed = FALSE;
    USB_DEVICE_DESCRIPTOR deviceDescriptor{};
    PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor = nullptr;
    PDEVICE_OBJECT lowerDeviceObject = nullptr;
    USBD_CONFIGURATION_HANDLE configurationHandle = nullptr;
    LONG interfaceCount = 0;
    PUSBD_INTERFACE_INFORMATION* interfaceTable = nullptr;
    KMUTEX interfaceMutex;
    PUSB_STRING_DESCRIPTOR languageIds = nullptr;
    USB_BUS_INTERFACE_USBDI_V1 busInterface{};

protected:
    USBTransferRecord* AllocateTransferRecord();
    VOID FreeTransferRecord(USBTransferRecord* record);
    PURB AllocateIsoUrb();
    VOID FreeIsoUrb(PURB urb);
    PIRP TakeIrp();
    VOID ReturnIrp(PIRP irp);

    NPAGED_LOOKASIDE_LIST recordPool;
    NPAGED_LOOKASIDE_LIST urbPool;
    KSPIN_LOCK irpLock;
    LIST_ENTRY freeIrps;

private:
    NTSTATUS QueryBusInterface(USB_BUS_INTERFACE_USBDI_V1* busInterfaceOut);
    NTSTATUS GetDescriptor(PURB urb, UCHAR type, PVOID buffer, ULONG length, ULONG* transferred);
    NTSTATUS ReadDescriptors();
    NTSTATUS StoreInterfaceInfo(ULONG index, const USBD_INTERFACE_INFORMATION* info);
    VOID FreeInterfaceTableLocked();
    NTSTATUS SendSynchronousControl(ULONG ioControlCode, PURB urb, bool* built);
    static NTSTATUS TransferComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context);

    bool busInterfaceHeld_ = false;
};
