// The render, capture and feedback transfers of CUSBAudioCL (declared with the
// class): how a render transfer is sized from the function's state, and the IRP
// completion routine of feedback reads.
#pragma once

#include "kernel/usbaudio/audio_function.h"
#include "kernel/usbaudio/render_layout.h"

// The render figures and sizing mode as the next transfer sees them. feedback
// is the 16.16 value to size explicit-feedback transfers with.
RenderFigures CurrentRenderFigures(const CUSBAudioCL& function, ULONG feedback);
// Render is paced by capture (sized from what capture received, whatever
// feedback endpoint it has) when the directions share a clock or capture's
// alternate 1 is an implicit feedback data endpoint.
bool IsRenderPacedByCapture(const CUSBAudioCL& function);
// Slaved when render is paced by capture; explicit feedback with a render
// feedback pipe; else the rate pattern.
RenderSizing CurrentRenderSizing(const CUSBAudioCL& function);

// Pool tag of the bounce buffers of units that want a payload length before
// every render packet (DeviceQuirks::lengthHeaderOnOutPackets).
constexpr ULONG kBounceTag = UA_POOL_TAG("BPMT");

IO_COMPLETION_ROUTINE FeedbackIrpComplete;
