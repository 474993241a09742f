// What the USB tests share: a machine (with its started host controller), and a
// driver-side harness that sends real IRPs to a unit's PDO the way a function
// driver does (IoBuildDeviceIoControlRequest or IoAllocateIrp, IofCallDriver,
// KeWaitForSingleObject when the request pends).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/km/ex.h"
#include "platform/km/io.h"
#include "platform/km/ke.h"
#include "platform/usb/host_controller.h"
#include "platform/usb/usbbusif.h"
#include "platform/usb/usbdlib.h"
#include "tests/support/machine_fixture.h"

namespace ua::test {

using platform::usb::Bytes;

// The machine's own host controller, started at boot.
class UsbTest : public MachineTest {
protected:
    platform::usb::HostController& hc() { return machine().usb(); }
};

struct Sent {
    NTSTATUS returned = 0;  // what IofCallDriver returned
    NTSTATUS status = 0;    // the final status
};

// An internal device control to `pdo`, waited for; Argument1 is `argument`.
inline Sent sendInternal(PDEVICE_OBJECT pdo, ULONG code, PVOID argument) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(code, pdo, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
    EXPECT_NE(irp, nullptr);
    if (irp == nullptr) return {STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES};
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = argument;
    Sent sent;
    sent.returned = IofCallDriver(pdo, irp);
    if (sent.returned == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    sent.status = sent.returned == STATUS_PENDING ? iosb.Status : sent.returned;
    return sent;
}

inline NTSTATUS submitUrb(PDEVICE_OBJECT pdo, PURB urb) {
    return sendInternal(pdo, IOCTL_INTERNAL_USB_SUBMIT_URB, urb).status;
}

inline NTSTATUS setEventAndKeep(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A PnP request on an IRP of our own, its status preset to STATUS_NOT_SUPPORTED.
// `fill` sets up the next stack location.
template <typename Fill>
NTSTATUS sendPnp(PDEVICE_OBJECT pdo, UCHAR minor, Fill fill, ULONG_PTR* information = nullptr) {
    PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
    EXPECT_NE(irp, nullptr);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = minor;
    fill(next);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, setEventAndKeep, &event, TRUE, TRUE, TRUE);
    if (IofCallDriver(pdo, irp) == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    const NTSTATUS status = irp->IoStatus.Status;
    if (information != nullptr) *information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    return status;
}

inline NTSTATUS queryBusInterface(PDEVICE_OBJECT pdo, USB_BUS_INTERFACE_USBDI_V1* bus, USHORT version = 1,
                                  USHORT size = sizeof(USB_BUS_INTERFACE_USBDI_V1),
                                  const GUID& type = USB_BUS_INTERFACE_USBDI_GUID) {
    return sendPnp(pdo, IRP_MN_QUERY_INTERFACE, [&](PIO_STACK_LOCATION s) {
        s->Parameters.QueryInterface.InterfaceType = &type;
        s->Parameters.QueryInterface.Size = size;
        s->Parameters.QueryInterface.Version = version;
        s->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(bus);
        s->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
    });
}

// GET_DESCRIPTOR through a 136-byte URB; *transferred gets the length returned.
inline NTSTATUS getDescriptor(PDEVICE_OBJECT pdo, UCHAR type, UCHAR index, USHORT language, void* buffer,
                              ULONG length, ULONG* transferred = nullptr, USBD_STATUS* usbd = nullptr) {
    URB urb;
    UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), type, index, language, buffer,
                                 nullptr, length, nullptr);
    const NTSTATUS status = submitUrb(pdo, &urb);
    if (transferred != nullptr) *transferred = urb.UrbControlDescriptorRequest.TransferBufferLength;
    if (usbd != nullptr) *usbd = urb.UrbHeader.Status;
    return status;
}

// A class or vendor request as the driver's ControlRequest builds it.
struct Control {
    NTSTATUS status = 0;
    USBD_STATUS usbd = 0;
    ULONG transferred = 0;
};
inline USHORT functionFor(UCHAR bmRequestType) {
    const UCHAR type = (bmRequestType >> 5) & 3;
    const UCHAR recipient = bmRequestType & 0x1F;
    static const USHORT classFunctions[] = {URB_FUNCTION_CLASS_DEVICE, URB_FUNCTION_CLASS_INTERFACE,
                                            URB_FUNCTION_CLASS_ENDPOINT, URB_FUNCTION_CLASS_OTHER};
    static const USHORT vendorFunctions[] = {URB_FUNCTION_VENDOR_DEVICE, URB_FUNCTION_VENDOR_INTERFACE,
                                             URB_FUNCTION_VENDOR_ENDPOINT, URB_FUNCTION_VENDOR_OTHER};
    return type == 1 ? classFunctions[recipient & 3] : vendorFunctions[recipient & 3];
}
inline Control controlRequest(PDEVICE_OBJECT pdo, UCHAR bmRequestType, UCHAR bRequest, USHORT wValue, USHORT wIndex,
                              USHORT wLength, void* buffer) {
    URB urb;
    UsbBuildVendorRequest(&urb, functionFor(bmRequestType), sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          (bmRequestType & 0x80) ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT, 0,
                          bRequest, wValue, wIndex, buffer, nullptr, wLength, nullptr);
    Control c;
    c.status = submitUrb(pdo, &urb);
    c.usbd = urb.UrbHeader.Status;
    c.transferred = urb.UrbControlVendorClassRequest.TransferBufferLength;
    return c;
}

// The device's configuration as a driver reads it: 9 bytes, then wTotalLength.
inline Bytes readConfiguration(PDEVICE_OBJECT pdo) {
    Bytes header(9);
    ULONG got = 0;
    if (!NT_SUCCESS(getDescriptor(pdo, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, header.data(), 9, &got)) || got != 9) {
        return {};
    }
    Bytes all(header[2] | header[3] << 8);
    if (!NT_SUCCESS(getDescriptor(pdo, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, all.data(),
                                  static_cast<ULONG>(all.size()), &got))) {
        return {};
    }
    all.resize(got);
    return all;
}

// A selected configuration: the URB from USBD_CreateConfigurationRequestEx, kept
// until the test is done with its interface records (freed with ExFreePool).
struct Configured {
    NTSTATUS status = 0;
    PURB urb = nullptr;
    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    USBD_CONFIGURATION_HANDLE handle = nullptr;

    Configured() = default;
    Configured(const Configured&) = delete;
    Configured& operator=(const Configured&) = delete;
    ~Configured() {
        if (urb != nullptr) ExFreePool(urb);
    }
    PUSBD_INTERFACE_INFORMATION interface(UCHAR number) const {
        for (const auto& e : list) {
            if (e.Interface != nullptr && e.Interface->InterfaceNumber == number) return e.Interface;
        }
        return nullptr;
    }
};

// Selects alternate 0 of every interface of `configuration` (its bytes must stay alive).
inline void configure(PDEVICE_OBJECT pdo, Bytes& configuration, Configured* out) {
    auto* c = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration.data());
    for (UCHAR n = 0; n < c->bNumInterfaces; ++n) {
        PUSB_INTERFACE_DESCRIPTOR d = USBD_ParseConfigurationDescriptorEx(c, c, n, 0, -1, -1, -1);
        if (d != nullptr) out->list.push_back({d, nullptr});
    }
    out->list.push_back({nullptr, nullptr});
    out->urb = USBD_CreateConfigurationRequestEx(c, out->list.data());
    ASSERT_NE(out->urb, nullptr);
    out->status = submitUrb(pdo, out->urb);
    out->handle = out->urb->UrbSelectConfiguration.ConfigurationHandle;
}

// SELECT_INTERFACE of 56 + 24 n bytes; the URB stays with the caller.
inline std::vector<UCHAR> selectInterfaceUrb(USBD_CONFIGURATION_HANDLE handle, UCHAR number, UCHAR alternate,
                                             ULONG pipes) {
    std::vector<UCHAR> memory(GET_SELECT_INTERFACE_REQUEST_SIZE(pipes) + 8, 0);
    UsbBuildSelectInterfaceRequest(reinterpret_cast<PURB>(memory.data()),
                                   static_cast<USHORT>(GET_SELECT_INTERFACE_REQUEST_SIZE(pipes)), handle, number,
                                   alternate);
    return memory;
}

}  // namespace ua::test
