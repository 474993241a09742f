// Setting the unit's sampling rate: the release 2.0 clocks of both directions,
// and the release 1.0 endpoint requests the format selection sends.
#include "kernel/usbaudio/rate_setting.h"

#include "kernel/usbaudio/audio_function.h"
#include "kernel/usbaudio/driver_trace.h"
#include "kernel/usbaudio/format_rules.h"
#include "kernel/usbaudio/uac_descriptors.h"
#include "kernel/usbaudio/uac_requests.h"

using namespace usbaudio;

// A null descriptor counts as having no control, so callers can pass on an alternate's pointer
// unchecked.
bool EndpointHasSamplingFrequencyControl(const UCHAR* classEndpoint) {
    return classEndpoint != nullptr && (classEndpoint[kOffEndpointAttributes] & kEpSamplingFreqAttribute) != 0;
}

// Only the low 24 bits of the rate are sent: 48000 is 0x00BB80 and goes out as 80 BB 00.
NTSTATUS SetEndpointSampleRate(CUSBCL& device, UCHAR endpointAddress, ULONG rate) {
    UCHAR value[3] = {static_cast<UCHAR>(rate), static_cast<UCHAR>(rate >> 8), static_cast<UCHAR>(rate >> 16)};
    return device.ControlRequest(kClassEndpointOut, kSetCur1, kEpSamplingFreqControl, endpointAddress, sizeof(value),
                                 value);
}

NTSTATUS GetEndpointSampleRate(CUSBCL& device, UCHAR endpointAddress, PULONG rate) {
    UCHAR value[3] = {};
    NTSTATUS status = device.ControlRequest(kClassEndpointIn, kGetCur1, kEpSamplingFreqControl, endpointAddress,
                                            sizeof(value), value);
    // The caller's rate is written only on success and otherwise keeps its earlier value.
    if (NT_SUCCESS(status)) *rate = ReadU24(value, 0);
    return status;
}

// Tries both directions even when the first one fails, so one refusing clock does not keep the
// other from being set. The caller gets a single combined result, while the status of each
// interface goes to the trace. A function with neither interface succeeds.
NTSTATUS CUSBAudioCL::SetSampleRate(ULONG rate) {
    bool failed = false;
    for (AudioStreamingInterface* record : {renderInterface, captureInterface}) {
        if (record == nullptr) continue;
        NTSTATUS status = STATUS_NOT_IMPLEMENTED;  // release 1.0 rates go with the format selection
        if (isUac2) {
            CUSBAudioClock* clock = format_rules::InterfaceClock(record);
            // An interface that leads to no clock is reported as unsupported and makes the whole
            // call fail.
            status = clock != nullptr ? clock->SetSampleRate(rate) : STATUS_NOT_SUPPORTED;
        }
        if (!NT_SUCCESS(status)) {
            UA_TRACE_ERROR(g_usbAudioTrace, "SetSampleRate %u on interface %u: 0x%08X", rate, record->interfaceNumber,
                           static_cast<unsigned>(status));
            failed = true;
        }
    }
    return failed ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}
