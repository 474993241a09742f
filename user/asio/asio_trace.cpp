/*
 * Defines the driver's trace provider, with the GUID chosen by the model profile, and a
 * mutex-guarded user count that initialises both providers on the first registration and cleans
 * them up on the last.
 */
#include "user/asio/asio_trace.h"

#include <mutex>

#include "user/devlib/devlib_trace.h"

UA_PROFILE_NAMESPACE_BEGIN

#if defined(UA_MODEL_PROFILE_M90)
platform::TraceProvider AsioTrace{
    kModelProfile.traceProviderName,
    {0x5A0E3C71, 0x2B94, 0x4F6D, {0x8E, 0x13, 0xC7, 0x42, 0x9D, 0x06, 0xB5, 0x1A}}};
#else
platform::TraceProvider AsioTrace{
    kModelProfile.traceProviderName,
    {0x9C47D2E8, 0x61A3, 0x4B05, {0xA2, 0x7F, 0x3E, 0xD8, 0x14, 0x6B, 0x90, 0xC5}}};
#endif

namespace {
std::mutex traceMutex;
unsigned traceUsers = 0;
int traceOwner;  // a stable pointer to bind the providers to
}  // namespace

void RegisterDriverTracing() {
    std::lock_guard guard(traceMutex);
    if (traceUsers++ == 0) {
        WPP_INIT_TRACING(&AsioTrace, &traceOwner);
        WPP_INIT_TRACING(&DevlibTrace, &traceOwner);
    }
}

void UnregisterDriverTracing() {
    std::lock_guard guard(traceMutex);
    // An unmatched call is ignored; decrementing the unsigned count from 0 would wrap it and make
    // the next registration skip initialisation.
    if (traceUsers == 0) return;
    if (--traceUsers == 0) {
        WPP_CLEANUP(&DevlibTrace, &traceOwner);
        WPP_CLEANUP(&AsioTrace, &traceOwner);
    }
}

UA_PROFILE_NAMESPACE_END
