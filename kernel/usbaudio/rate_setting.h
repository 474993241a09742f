// The release 1.0 endpoint sampling-frequency requests (SET_CUR and GET_CUR of
// SAMPLING_FREQ_CONTROL on the data endpoint, 3 bytes little-endian).
#pragma once

#include "kernel/usbaudio/usb_device.h"

// Whether the alternate's class-specific endpoint announces the control.
bool EndpointHasSamplingFrequencyControl(const UCHAR* classEndpoint);

NTSTATUS SetEndpointSampleRate(CUSBCL& device, UCHAR endpointAddress, ULONG rate);
NTSTATUS GetEndpointSampleRate(CUSBCL& device, UCHAR endpointAddress, PULONG rate);
