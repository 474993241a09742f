// The device access library's trace provider. It carries the profile's trace
// application name, so a consumer that enables the deliverable (the ASIO driver
// or the control panel) by name also gets the library's records. The deliverable
// registers it beside its own provider at start and unregisters it at exit.
#pragma once

#include "platform/trace/wpp.h"
#include "shared/model_profile.h"

UA_PROFILE_NAMESPACE_BEGIN

extern platform::TraceProvider DevlibTrace;

UA_PROFILE_NAMESPACE_END
