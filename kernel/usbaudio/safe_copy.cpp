/*
 * Checks the destination size before touching either buffer and moves the bytes with
 * RtlMoveMemory, so the two ranges may overlap.
 */
#include "kernel/usbaudio/safe_copy.h"

#include "kernel/usbaudio/driver_trace.h"
#include "platform/km/ex.h"

VOID SafeCopy(PVOID destination, SIZE_T destinationSize, PCVOID source, SIZE_T length) {
    if (destinationSize < length) {
        UA_TRACE_ERROR(g_usbAudioTrace, "SafeCopy refused %zu bytes into %zu", length, destinationSize);
        return;
    }
    if (length != 0) RtlMoveMemory(destination, source, length);
}
