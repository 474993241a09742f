// The polling interval of a resolved pipe: isochronous pipes run every
// (micro)frame on full speed and at 1 to 4 on high speed; anything else is
// corrected in place.
#include "kernel/usbaudio/audio_function.h"
#include "kernel/usbaudio/driver_trace.h"

NTSTATUS CUSBAudioCL::ValidateEndpointInterval(PUSBD_PIPE_INFORMATION pipe) {
    if (pipe == nullptr || pipe->PipeType != UsbdPipeTypeIsochronous) return STATUS_SUCCESS;
    UCHAR corrected = pipe->Interval;
    if (highSpeed) {
        if (corrected == 0) corrected = 1;
        if (corrected > 4) corrected = 4;
    } else {
        corrected = 1;
    }
    if (corrected == pipe->Interval) return STATUS_SUCCESS;
    UA_TRACE_ERROR(g_usbAudioTrace, "pipe 0x%02X: interval %u corrected to %u", pipe->EndpointAddress, pipe->Interval,
                   corrected);
    pipe->Interval = corrected;
    return STATUS_UNSUCCESSFUL;
}
