// --asio-host SECONDS of the main job (asio_host.cpp).
#pragma once

#include <cstdio>
#include <functional>

#include "platform/km/types.h"
#include "platform/usb/virtual_unit.h"

namespace ua::machine {
// Streams the loopback unit through the vkm70asio driver as a host does; prints
// the report to `out`. 0, 1 when a step failed, 3 when a switch was missed or a
// frame lost or repeated.
int runAsioHost(ULONG seconds, const std::function<void(platform::usb::UnitDescription*)>& adjustUnit, FILE* out);
}  // namespace ua::machine
