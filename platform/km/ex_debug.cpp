// Debugger output: each call becomes one entry of the machine's debug output.
#include <cstdio>
#include <cstdlib>

#include "platform/km/ex.h"
#include "platform/machine.h"

namespace {

// The kernel debugger takes at most 512 bytes per call, null included.
constexpr size_t kMaxDebugMessage = 512;

}  // namespace

ULONG vDbgPrintEx(ULONG componentId, ULONG level, PCSTR format, va_list args) {
    char text[kMaxDebugMessage];
    int n = vsnprintf(text, sizeof(text), format, args);
    if (n < 0) text[0] = '\0';
    if (std::getenv("UA_DEBUG_ECHO") != nullptr) {
        fputs(text, stderr);
        fflush(stderr);
    }
    platform::Machine::current().appendDebugOutput(text);
    return STATUS_SUCCESS;
}

ULONG DbgPrintEx(ULONG componentId, ULONG level, PCSTR format, ...) {
    va_list args;
    va_start(args, format);
    ULONG status = vDbgPrintEx(componentId, level, format, args);
    va_end(args);
    return status;
}

ULONG DbgPrint(PCSTR format, ...) {
    va_list args;
    va_start(args, format);
    ULONG status = vDbgPrintEx(DPFLTR_DEFAULT_ID, DPFLTR_INFO_LEVEL, format, args);
    va_end(args);
    return status;
}
