/*
 * Defines the library's trace provider under the profile's provider name, with an identifier
 * chosen at compile time by UA_MODEL_PROFILE_M90.
 */
#include "user/devlib/devlib_trace.h"

UA_PROFILE_NAMESPACE_BEGIN

#if defined(UA_MODEL_PROFILE_M90)
platform::TraceProvider DevlibTrace{
    kModelProfile.traceProviderName,
    {0xBB2FB9B4, 0x6C63, 0x48C0, {0x98, 0x48, 0xBA, 0x47, 0xB0, 0x22, 0xCF, 0x27}}};
#else
platform::TraceProvider DevlibTrace{
    kModelProfile.traceProviderName,
    {0x24BD4F07, 0x8136, 0x4660, {0x93, 0x16, 0x4F, 0x7F, 0x6D, 0x68, 0x52, 0x97}}};
#endif

UA_PROFILE_NAMESPACE_END
