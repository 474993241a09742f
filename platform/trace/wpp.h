// Trace macros for modules. A module defines its provider once:
//
//   platform::TraceProvider g_trace{"vkm90audio", {0x1234..., 0x..., 0x..., {...}}};
//
// binds it in its entry and unload routines:
//
//   WPP_INIT_TRACING(&g_trace, DriverObject);   ...   WPP_CLEANUP(&g_trace, DriverObject);
//
// and traces with printf-style messages:
//
//   UA_TRACE_ERROR(g_trace, "SelectStreamingFormat failed 0x%08X", status);
//   UA_TRACE(g_trace, TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, "rate %u", rate);
//   UA_TRACE_DUMP(g_trace, TRACE_FLAG_DATA_DUMP, descriptor, length);
//
// When the provider is not enabled for the level and flags, the arguments are not
// evaluated. Each call site gets its own message number, counted per source file
// from 10 up. A call site in a header is numbered per file that includes it, so
// keep traces out of inline functions in headers.
#pragma once

#include "platform/trace/trace.h"

#define UA_TRACE_SITE_(name)                                                                                    \
    static constexpr ::platform::TraceSite name {                                                               \
        ::platform::traceFileName(__FILE__), static_cast<ULONG>(__LINE__), static_cast<ULONG>(__COUNTER__ + 10) \
    }

#define UA_TRACE(provider, level, flags, ...)                                                        \
    do {                                                                                             \
        const ::platform::TraceProvider& uaTraceProvider_ = (provider);                              \
        if (uaTraceProvider_.isEnabled((level), (flags))) {                                          \
            UA_TRACE_SITE_(uaTraceSite_);                                                            \
            ::platform::traceMessage(uaTraceProvider_, (level), (flags), uaTraceSite_, __VA_ARGS__); \
        }                                                                                            \
    } while (0)

#define UA_TRACE_CRITICAL(provider, ...) UA_TRACE(provider, TRACE_LEVEL_CRITICAL, TRACE_FLAG_GENERAL, __VA_ARGS__)
#define UA_TRACE_ERROR(provider, ...) UA_TRACE(provider, TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, __VA_ARGS__)
#define UA_TRACE_WARNING(provider, ...) UA_TRACE(provider, TRACE_LEVEL_WARNING, TRACE_FLAG_GENERAL, __VA_ARGS__)
#define UA_TRACE_INFO(provider, ...) UA_TRACE(provider, TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, __VA_ARGS__)
#define UA_TRACE_VERBOSE(provider, ...) UA_TRACE(provider, TRACE_LEVEL_VERBOSE, TRACE_FLAG_GENERAL, __VA_ARGS__)

// Entry and exit of a routine, at verbose level.
#define UA_TRACE_ENTRY(provider) UA_TRACE_VERBOSE(provider, "--> %s", __func__)
#define UA_TRACE_EXIT(provider) UA_TRACE_VERBOSE(provider, "<-- %s", __func__)
#define UA_TRACE_EXIT_STATUS(provider, status) \
    UA_TRACE_VERBOSE(provider, "<-- %s 0x%08X", __func__, static_cast<unsigned>(status))

// Bytes as "0x%02x," sequences, 16 to a record, at verbose level.
#define UA_TRACE_DUMP(provider, flags, data, length)                                             \
    do {                                                                                         \
        const ::platform::TraceProvider& uaTraceProvider_ = (provider);                          \
        if (uaTraceProvider_.isEnabled(TRACE_LEVEL_VERBOSE, (flags))) {                          \
            UA_TRACE_SITE_(uaTraceSite_);                                                        \
            ::platform::traceDump(uaTraceProvider_, (flags), uaTraceSite_, (data), (length));    \
        }                                                                                        \
    } while (0)

// Binding to the owner (the driver object in a kernel driver, any stable pointer
// in a user-mode module): every init needs its cleanup before the machine shuts down.
#define WPP_INIT_TRACING(provider, owner) ::platform::traceInit(*(provider), (owner))
#define WPP_CLEANUP(provider, owner) ::platform::traceCleanup(*(provider), (owner))
