// The kernel driver's trace provider. The driver entry binds it to the driver
// object; until then (tests, tools) whoever runs the driver's code registers it.
#pragma once

#include "platform/trace/wpp.h"

extern platform::TraceProvider g_usbAudioTrace;  // "vkm90audio"
