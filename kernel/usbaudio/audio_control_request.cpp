// Class requests to the function's entities: wValue carries the control selector
// and channel, wIndex the entity id and the audio-control interface.
#include "kernel/usbaudio/audio_function.h"
#include "kernel/usbaudio/driver_trace.h"

NTSTATUS CUSBAudioCL::AudioControlRequest(UCHAR bmRequestType, UCHAR bRequest, UCHAR controlSelector, UCHAR channel,
                                          UCHAR entityId, USHORT length, PVOID buffer) {
    const auto wValue = static_cast<USHORT>(controlSelector << 8 | channel);
    const auto wIndex = static_cast<USHORT>(entityId << 8 | controlInterface->bInterfaceNumber);
    NTSTATUS status = ControlRequest(bmRequestType, bRequest, wValue, wIndex, length, buffer);
    if (!NT_SUCCESS(status)) {
        UA_TRACE_ERROR(g_usbAudioTrace,
                       "class request 0x%02X/0x%02X wValue 0x%04X wIndex 0x%04X wLength %u failed 0x%08X",
                       bmRequestType, bRequest, wValue, wIndex, length, static_cast<unsigned>(status));
    }
    return status;
}
