// Units that need to be treated apart, keyed by idVendor and idProduct (both
// must match; every other device gets no quirk).
#pragma once

#include "platform/km/types.h"

struct DeviceQuirks {
    bool vendorClassInterfaces;   // audio interfaces carry bInterfaceClass 0xFF instead of 0x01
    bool configureAllInterfaces;  // the configuration request lists every interface
    bool lengthHeaderOnOutPackets;  // a 32-bit payload length before each isochronous OUT packet
};

// The bytes of that length, in the same packet as its payload.
constexpr ULONG kOutPacketLengthHeaderBytes = 4;

DeviceQuirks LookUpDeviceQuirks(USHORT idVendor, USHORT idProduct);
