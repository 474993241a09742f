// The adapter's operations whose engines come later (node properties). Each
// refuses cleanly until its engine replaces it here, so that the interface is
// whole and a caller never reaches a half-made path.
#include "kernel/adapter/usb_audio_adapter.h"
#include "kernel/usbaudio/driver_trace.h"

NTSTATUS CUSBAudioAdapter::NodePropertyHandler(PPCPROPERTY_REQUEST /*request*/) { return STATUS_UNSUCCESSFUL; }

NTSTATUS CUSBAudioAdapter::JackPropertyHandler(PPCPROPERTY_REQUEST /*request*/) { return STATUS_NOT_SUPPORTED; }


