// The ASIO driver's own trace provider, named after the profile's trace
// application; the driver registers it, and the device access library's, while
// a driver object lives and around its registration entry points.
#pragma once

#include "platform/trace/wpp.h"
#include "shared/model_profile.h"

UA_PROFILE_NAMESPACE_BEGIN

extern platform::TraceProvider AsioTrace;

// Register and unregister both providers; counted, so nested owners are fine.
void RegisterDriverTracing();
void UnregisterDriverTracing();

UA_PROFILE_NAMESPACE_END
