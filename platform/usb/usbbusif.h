// The USB bus interface a client gets from the bus driver's physical device object
// with IRP_MN_QUERY_INTERFACE (InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID).
// Version 0 is 64 bytes, version 1 adds IsDeviceHighSpeed (72 bytes). The client
// calls InterfaceDereference(BusContext) once for every interface it was given.
#pragma once

#include "platform/km/io.h"
#include "platform/usb/usbdi.h"

// Our own identifier of the interface.
inline constexpr GUID USB_BUS_INTERFACE_USBDI_GUID = {
    0x6f1c52a3, 0x0b4e, 0x4d2a, {0x9e, 0x41, 0x57, 0x2c, 0xd8, 0x13, 0xa6, 0x0f}};

constexpr USHORT USB_BUSIF_USBDI_VERSION_0 = 0x0000;
constexpr USHORT USB_BUSIF_USBDI_VERSION_1 = 0x0001;

using PUSB_BUSIFFN_GETUSBDI_VERSION = VOID (*)(PVOID BusContext, PUSBD_VERSION_INFORMATION VersionInformation,
                                               PULONG HcdCapabilities);
// The current frame number in 1 ms frames (also on a high-speed bus).
using PUSB_BUSIFFN_QUERY_BUS_TIME = NTSTATUS (*)(PVOID BusContext, PULONG CurrentUsbFrame);
using PUSB_BUSIFFN_SUBMIT_ISO_OUT_URB = NTSTATUS (*)(PVOID BusContext, PURB Urb);
using PUSB_BUSIFFN_QUERY_BUS_INFORMATION = NTSTATUS (*)(PVOID BusContext, ULONG Level, PVOID BusInformationBuffer,
                                                        PULONG BusInformationBufferLength,
                                                        PULONG BusInformationActualLength);
using PUSB_BUSIFFN_IS_DEVICE_HIGH_SPEED = BOOLEAN (*)(PVOID BusContext);

struct USB_BUS_INTERFACE_USBDI_V0 {
    USHORT Size;
    USHORT Version;
    PVOID BusContext;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
    PUSB_BUSIFFN_GETUSBDI_VERSION GetUSBDIVersion;
    PUSB_BUSIFFN_QUERY_BUS_TIME QueryBusTime;
    PUSB_BUSIFFN_SUBMIT_ISO_OUT_URB SubmitIsoOutUrb;
    PUSB_BUSIFFN_QUERY_BUS_INFORMATION QueryBusInformation;
};
using PUSB_BUS_INTERFACE_USBDI_V0 = USB_BUS_INTERFACE_USBDI_V0*;
static_assert(sizeof(USB_BUS_INTERFACE_USBDI_V0) == 64);

struct USB_BUS_INTERFACE_USBDI_V1 {
    USHORT Size;
    USHORT Version;
    PVOID BusContext;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
    PUSB_BUSIFFN_GETUSBDI_VERSION GetUSBDIVersion;
    PUSB_BUSIFFN_QUERY_BUS_TIME QueryBusTime;
    PUSB_BUSIFFN_SUBMIT_ISO_OUT_URB SubmitIsoOutUrb;
    PUSB_BUSIFFN_QUERY_BUS_INFORMATION QueryBusInformation;
    PUSB_BUSIFFN_IS_DEVICE_HIGH_SPEED IsDeviceHighSpeed;
};
using PUSB_BUS_INTERFACE_USBDI_V1 = USB_BUS_INTERFACE_USBDI_V1*;
static_assert(sizeof(USB_BUS_INTERFACE_USBDI_V1) == 72);
static_assert(offsetof(USB_BUS_INTERFACE_USBDI_V1, BusContext) == offsetof(INTERFACE, Context),
              "the bus interface begins with the INTERFACE head");

// QueryBusInformation level 0.
struct USB_BUS_INFORMATION_LEVEL_0 {
    ULONG TotalBandwidth;     // bits per millisecond
    ULONG ConsumedBandwidth;  // bits per millisecond
};
using PUSB_BUS_INFORMATION_LEVEL_0 = USB_BUS_INFORMATION_LEVEL_0*;

// GetUSBDIVersion's HcdCapabilities.
constexpr ULONG USB_HCD_CAPS_SUPPORTS_RT_THREADS = 0x00000001;
