// The kernel driver's outer shell on the port-class framework: driver entry and
// unload, one device per audio function that Plug and Play adds, the device
// start that builds the adapter and registers its wave subdevice, and the
// routing of the private "\asio" file interface to the adapter. Every other
// request goes on to the framework.
#pragma once

#include "kernel/adapter/usb_audio_adapter.h"
#include "platform/portcls/portcls.h"

// The device extension AddDevice asks for: the framework's reserved area, which
// the driver never touches, then the driver's part.
struct DriverDevicePart {
    // Borrowed (no reference of its own); null until StartDevice has succeeded.
    PUSBAUDIOADAPTER adapter;
    // Serialises private-interface creates against the start of removal.
    KMUTEX extensionMutex;
    // Set by surprise removal or removal; never cleared.
    ULONG removing;
    // Set by a query-remove and cleared by its cancel: new private handles are
    // refused meanwhile, and the unit stays usable when the removal is vetoed.
    ULONG removalQueried;
    // The unit's physical device object, recorded when the device is added.
    PDEVICE_OBJECT physicalDeviceObject;
    // Non-zero once AddDevice has set up this part (the mutex above among it),
    // so that a removal before any start never waits on an unset mutex.
    ULONG initialised;
};

struct DriverDeviceExtension {
    UCHAR frameworkReserved[PORT_CLASS_DEVICE_EXTENSION_SIZE];
    DriverDevicePart driver;
};

// The driver's part of a functional device object's extension.
DriverDevicePart* DriverPartOf(PDEVICE_OBJECT deviceObject);

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
VOID DriverUnload(PDRIVER_OBJECT driverObject);
NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject);
NTSTATUS StartDevice(PDEVICE_OBJECT deviceObject, PIRP irp, PRESOURCELIST resourceList);

NTSTATUS DispatchCreate(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS DispatchClose(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS DispatchCleanup(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS DispatchRead(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS DispatchWrite(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS DispatchPnp(PDEVICE_OBJECT deviceObject, PIRP irp);

// An adapter member that serves a private request.
using AsioRequestMember = NTSTATUS (CUSBAudioAdapter::*)(AsioFileContext* context, PDEVICE_OBJECT deviceObject,
                                                         PIRP irp);
// Routes a request on a "\asio" handle to `member` of the handle's adapter and
// completes it unless the member pended it; any other file goes to the framework.
NTSTATUS DispatchPrivateIrp(AsioRequestMember member, PDEVICE_OBJECT deviceObject, PIRP irp);

// A new context for the create's file object, stored as its second context.
NTSTATUS CreateFileContext(AsioFileContext** context, PDEVICE_OBJECT deviceObject, PIRP irp);
// Stores `context` into an empty second-context slot, or clears an occupied one
// when `context` is null; anything else is traced and leaves the slot alone.
VOID SetFileContext(PIO_STACK_LOCATION stack, AsioFileContext* context);
