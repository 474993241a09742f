// The framework's inner view of a port that can be registered as a subdevice,
// shared by the adapter-device side (registration, create dispatch, removal) and
// the ports. Reached by querying a port for IID_IPortClassSubdevice, which no
// driver knows.
#pragma once

#include "platform/portcls/portcls.h"

namespace platform {

inline constexpr IID IID_IPortClassSubdevice = guidFromText("504300F0-7063-4C53-8D6F-706F7274636C");

struct IPortClassSubdevice : IUnknown {
    // The description the miniport gave at port Init; null before.
    virtual const PCFILTER_DESCRIPTOR* FilterDescriptor() = 0;
    // The device the port was initialised on; null before.
    virtual PDEVICE_OBJECT DeviceObject() = 0;
    // The device is going: the port lets its miniport go (now, or when its last
    // pin closes), which breaks the port-miniport reference cycle. PASSIVE_LEVEL.
    virtual void ReleaseChildren() = 0;
    // The device is going (surprise removal): no pin is created or started any
    // more, stream packets fail; open pins can still be stopped and closed.
    virtual void DeviceGone() = 0;
    // Pins open on the port's filter now.
    virtual ULONG OpenPins() = 0;
    // IRP_MJ_CREATE of the filter, with the rest of the path after the
    // subdevice's name (empty for the filter itself); or, when the file is
    // created relative to one of the port's files, its whole name (a pin
    // create). Completes the IRP.
    virtual NTSTATUS DispatchCreate(PIRP Irp, PIO_STACK_LOCATION Stack, const char16_t* Rest, USHORT RestLength) = 0;
    // Requests on a file this port opened (FsContext is the file's record).
    virtual NTSTATUS DispatchFileRequest(PIRP Irp, PIO_STACK_LOCATION Stack) = 0;
};

// The registry of subdevices (adapter_driver.cpp).
NTSTATUS unregisterSubdevice(PDEVICE_OBJECT deviceObject, IPortClassSubdevice* subdevice);

// Files the framework opened carry this record first in FsContext, so the
// dispatch finds the port; the port's own record follows.
struct PortClassFileHeader {
    ULONG signature;  // kPortClassFileSignature
    IPortClassSubdevice* owner;
};
constexpr ULONG kPortClassFileSignature = 0x46636350;  // "PccF"

}  // namespace platform
