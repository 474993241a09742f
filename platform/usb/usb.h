// USB standard descriptors and requests as they travel on the wire: byte-packed,
// little-endian, with the sizes USB 2.0 gives them. The structs
// are views over descriptor bytes; a descriptor read from a unit may be shorter
// than its struct, so check bLength before reading a field past byte 1.
#pragma once

#include "platform/km/types.h"

// ---- Descriptor types -------------------------------------------------------------

constexpr UCHAR USB_DEVICE_DESCRIPTOR_TYPE = 0x01;
constexpr UCHAR USB_CONFIGURATION_DESCRIPTOR_TYPE = 0x02;
constexpr UCHAR USB_STRING_DESCRIPTOR_TYPE = 0x03;
constexpr UCHAR USB_INTERFACE_DESCRIPTOR_TYPE = 0x04;
constexpr UCHAR USB_ENDPOINT_DESCRIPTOR_TYPE = 0x05;
constexpr UCHAR USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE = 0x06;
constexpr UCHAR USB_OTHER_SPEED_CONFIGURATION_DESCRIPTOR_TYPE = 0x07;
constexpr UCHAR USB_INTERFACE_POWER_DESCRIPTOR_TYPE = 0x08;
constexpr UCHAR USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE = 0x0B;
constexpr UCHAR USB_BOS_DESCRIPTOR_TYPE = 0x0F;

// Class-specific descriptor types of the audio class (and every class that follows
// the common class convention).
constexpr UCHAR USB_CS_INTERFACE_DESCRIPTOR_TYPE = 0x24;
constexpr UCHAR USB_CS_ENDPOINT_DESCRIPTOR_TYPE = 0x25;

// ---- Device and interface classes -------------------------------------------------

constexpr UCHAR USB_DEVICE_CLASS_RESERVED = 0x00;
constexpr UCHAR USB_DEVICE_CLASS_AUDIO = 0x01;
constexpr UCHAR USB_DEVICE_CLASS_HUMAN_INTERFACE = 0x03;
constexpr UCHAR USB_DEVICE_CLASS_MISCELLANEOUS = 0xEF;
constexpr UCHAR USB_DEVICE_CLASS_VENDOR_SPECIFIC = 0xFF;

// ---- Endpoint attributes ------------------------------------------------------------

constexpr UCHAR USB_ENDPOINT_DIRECTION_MASK = 0x80;
constexpr UCHAR USB_ENDPOINT_ADDRESS_MASK = 0x0F;
constexpr inline bool USB_ENDPOINT_DIRECTION_IN(UCHAR address) { return (address & USB_ENDPOINT_DIRECTION_MASK) != 0; }
constexpr inline bool USB_ENDPOINT_DIRECTION_OUT(UCHAR address) { return (address & USB_ENDPOINT_DIRECTION_MASK) == 0; }

constexpr UCHAR USB_ENDPOINT_TYPE_MASK = 0x03;
constexpr UCHAR USB_ENDPOINT_TYPE_CONTROL = 0x00;
constexpr UCHAR USB_ENDPOINT_TYPE_ISOCHRONOUS = 0x01;
constexpr UCHAR USB_ENDPOINT_TYPE_BULK = 0x02;
constexpr UCHAR USB_ENDPOINT_TYPE_INTERRUPT = 0x03;

// Isochronous synchronisation type, bits 2-3 of bmAttributes.
constexpr UCHAR USB_ENDPOINT_TYPE_ISOCHRONOUS_SYNCHRONIZATION_MASK = 0x0C;
constexpr UCHAR USB_ENDPOINT_TYPE_ISOCHRONOUS_SYNCHRONIZATION_NO_SYNCHRONIZATION = 0x00;
constexpr UCHAR USB_ENDPOINT_TYPE_ISOCHRONOUS_SYNCHRONIZATION_ASYNCHRONOUS = 0x04;
constexpr UCHAR USB_ENDPOINT_TYPE_ISOCHRONOUS_SYNCHRONIZATION_ADAPTIVE = 0x08;
constexpr UCHAR USB_ENDPOINT_TYPE_ISOCHRONOUS_SYNCHRONIZATION_SYNCHRONOUS = 0x0C;

// Isochronous usage type, bits 4-5 of bmAttributes.
constexpr UCHAR USB_ENDPOINT_TYPE_ISOCHRONOUS_USAGE_MASK = 0x30;
constexpr UCHAR USB_ENDPOINT_TYPE_ISOCHRONOUS_USAGE_DATA_ENDOINT = 0x00;
constexpr UCHAR USB_ENDPOINT_TYPE_ISOCHRONOUS_USAGE_FEEDBACK_ENDPOINT = 0x10;
constexpr UCHAR USB_ENDPOINT_TYPE_ISOCHRONOUS_USAGE_IMPLICIT_FEEDBACK_DATA_ENDPOINT = 0x20;

// wMaxPacketSize: bits 0-10 the size, bits 11-12 the additional transactions per
// microframe of a high-bandwidth high-speed endpoint.
constexpr USHORT USB_ENDPOINT_MAX_PACKET_SIZE_MASK = 0x07FF;
constexpr inline ULONG USB_ENDPOINT_PACKETS_PER_MICROFRAME(USHORT wMaxPacketSize) {
    return ((wMaxPacketSize >> 11) & 3u) + 1u;
}

// ---- Standard requests ----------------------------------------------------------------

// bmRequestType fields.
constexpr UCHAR BMREQUEST_HOST_TO_DEVICE = 0;
constexpr UCHAR BMREQUEST_DEVICE_TO_HOST = 1;
constexpr UCHAR BMREQUEST_STANDARD = 0;
constexpr UCHAR BMREQUEST_CLASS = 1;
constexpr UCHAR BMREQUEST_VENDOR = 2;
constexpr UCHAR BMREQUEST_TO_DEVICE = 0;
constexpr UCHAR BMREQUEST_TO_INTERFACE = 1;
constexpr UCHAR BMREQUEST_TO_ENDPOINT = 2;
constexpr UCHAR BMREQUEST_TO_OTHER = 3;

constexpr UCHAR USB_REQUEST_GET_STATUS = 0x00;
constexpr UCHAR USB_REQUEST_CLEAR_FEATURE = 0x01;
constexpr UCHAR USB_REQUEST_SET_FEATURE = 0x03;
constexpr UCHAR USB_REQUEST_SET_ADDRESS = 0x05;
constexpr UCHAR USB_REQUEST_GET_DESCRIPTOR = 0x06;
constexpr UCHAR USB_REQUEST_SET_DESCRIPTOR = 0x07;
constexpr UCHAR USB_REQUEST_GET_CONFIGURATION = 0x08;
constexpr UCHAR USB_REQUEST_SET_CONFIGURATION = 0x09;
constexpr UCHAR USB_REQUEST_GET_INTERFACE = 0x0A;
constexpr UCHAR USB_REQUEST_SET_INTERFACE = 0x0B;
constexpr UCHAR USB_REQUEST_SYNC_FRAME = 0x0C;

constexpr USHORT USB_FEATURE_ENDPOINT_STALL = 0x0000;  // ENDPOINT_HALT
constexpr USHORT USB_FEATURE_REMOTE_WAKEUP = 0x0001;

#pragma pack(push, 1)

// The eight bytes of a control transfer's setup stage.
struct USB_DEFAULT_PIPE_SETUP_PACKET {
    UCHAR bmRequestType;
    UCHAR bRequest;
    USHORT wValue;
    USHORT wIndex;
    USHORT wLength;
};
using PUSB_DEFAULT_PIPE_SETUP_PACKET = USB_DEFAULT_PIPE_SETUP_PACKET*;

struct USB_COMMON_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
};
using PUSB_COMMON_DESCRIPTOR = USB_COMMON_DESCRIPTOR*;

struct USB_DEVICE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    UCHAR iManufacturer;
    UCHAR iProduct;
    UCHAR iSerialNumber;
    UCHAR bNumConfigurations;
};
using PUSB_DEVICE_DESCRIPTOR = USB_DEVICE_DESCRIPTOR*;

struct USB_CONFIGURATION_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT wTotalLength;
    UCHAR bNumInterfaces;
    UCHAR bConfigurationValue;
    UCHAR iConfiguration;
    UCHAR bmAttributes;
    UCHAR MaxPower;  // 2 mA units
};
using PUSB_CONFIGURATION_DESCRIPTOR = USB_CONFIGURATION_DESCRIPTOR*;

struct USB_INTERFACE_ASSOCIATION_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bFirstInterface;
    UCHAR bInterfaceCount;
    UCHAR bFunctionClass;
    UCHAR bFunctionSubClass;
    UCHAR bFunctionProtocol;
    UCHAR iFunction;
};
using PUSB_INTERFACE_ASSOCIATION_DESCRIPTOR = USB_INTERFACE_ASSOCIATION_DESCRIPTOR*;

struct USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    UCHAR bAlternateSetting;
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
};
using PUSB_INTERFACE_DESCRIPTOR = USB_INTERFACE_DESCRIPTOR*;

// The standard 7 bytes; an audio class 1.0 endpoint adds bRefresh and bSynchAddress.
struct USB_ENDPOINT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bEndpointAddress;
    UCHAR bmAttributes;
    USHORT wMaxPacketSize;
    UCHAR bInterval;
};
using PUSB_ENDPOINT_DESCRIPTOR = USB_ENDPOINT_DESCRIPTOR*;

struct USB_STRING_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    WCHAR bString[1];  // UTF-16LE, (bLength - 2) / 2 characters, not terminated
};
using PUSB_STRING_DESCRIPTOR = USB_STRING_DESCRIPTOR*;

struct USB_DEVICE_QUALIFIER_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    UCHAR bNumConfigurations;
    UCHAR bReserved;
};
using PUSB_DEVICE_QUALIFIER_DESCRIPTOR = USB_DEVICE_QUALIFIER_DESCRIPTOR*;

#pragma pack(pop)

static_assert(sizeof(USB_DEFAULT_PIPE_SETUP_PACKET) == 8);
static_assert(sizeof(USB_COMMON_DESCRIPTOR) == 2);
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);
static_assert(sizeof(USB_INTERFACE_ASSOCIATION_DESCRIPTOR) == 8);
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9);
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);
static_assert(sizeof(USB_STRING_DESCRIPTOR) == 4);
static_assert(sizeof(USB_DEVICE_QUALIFIER_DESCRIPTOR) == 10);

// Configuration bmAttributes.
constexpr UCHAR USB_CONFIG_BUS_POWERED = 0x80;
constexpr UCHAR USB_CONFIG_SELF_POWERED = 0x40;
constexpr UCHAR USB_CONFIG_REMOTE_WAKEUP = 0x20;

// Language id of US English, the one most units list in string descriptor 0.
constexpr USHORT USB_LANGUAGE_ENGLISH_US = 0x0409;
