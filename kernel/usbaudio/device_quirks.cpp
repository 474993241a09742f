/*
 * Finds a device's quirks by scanning a constant table: the first row whose vendor and product ids
 * both match is returned by value, and without a match every flag is false.
 */
#include "kernel/usbaudio/device_quirks.h"

namespace {

struct QuirkEntry {
    USHORT idVendor;
    USHORT idProduct;
    DeviceQuirks quirks;
};

constexpr QuirkEntry kQuirkTable[] = {
    // vendor  product  class 0xFF  all interfaces  OUT length header
    {0x5E3D, 0x0B72, {true, true, true}},
    {0x0499, 0x1504, {true, true, false}},
    {0x20B1, 0x0002, {false, true, false}},
};

}  // namespace

DeviceQuirks LookUpDeviceQuirks(USHORT idVendor, USHORT idProduct) {
    for (const QuirkEntry& entry : kQuirkTable) {
        if (entry.idVendor == idVendor && entry.idProduct == idProduct) return entry.quirks;
    }
    return {};
}
