// The transfer processing's arithmetic and its two per-transfer data loops,
// apart from the completion machinery so that tests and benchmarks reach them
// directly. Frame numbers are the bus's 1 ms frames, unsigned 32-bit with
// wrap-around.
#pragma once

#include "kernel/adapter/usb_audio_adapter.h"

namespace usbaudio {

// What a render transfer of linked directions draws from the measured
// deviation: extra frames, within [shortFrames, extraFrames], and what is left.
struct DeviationDraw {
    LONG extra;
    LONG left;
};
DeviationDraw DrawDeviation(LONG deviation, LONG shortFrames, LONG extraFrames);

// The gap between two completions of a direction with `inFlight` transfers of
// `periodMs` each: above one period is late, a whole chain's worth is a failure.
enum class FrameGap { Normal, Late, Failed };
FrameGap CheckFrameGap(ULONG lastFrame, ULONG busFrame, ULONG periodMs, ULONG inFlight);

// A feedback value more than one sample from nominal, below one sample, or 0
// gives the nominal value.
ULONG CheckFeedbackValue(ULONG value, ULONG nominal);

// The next capture read's start frame; a schedule that fell behind the bus
// (without wrapping) jumps ahead like a restart and sets *fellBehind.
constexpr ULONG kCaptureLeadFrames = 7;
ULONG NextCaptureFrame(ULONG nextFrame, ULONG busFrame, ULONG periodMs, bool restart, bool* fellBehind);

// The deviation in frames of one capture transfer from its nominal size; false
// (nothing counts) outside [shortFrames, extraFrames] or without a block align.
bool CaptureDeviation(ULONG bytes, ULONG nominalBytes, ULONG blockAlign, LONG shortFrames, LONG extraFrames,
                      LONG* frames);

// Whole frames of `fromFrameBytes` expressed in frames of `toFrameBytes`; 0
// when the source frame size is 0.
constexpr ULONG ScaleFrames(ULONG bytes, ULONG fromFrameBytes, ULONG toFrameBytes) {
    return fromFrameBytes != 0 ? bytes / fromFrameBytes * toFrameBytes : 0;
}

// The byte a render transfer is filled with before data: a DSD session's
// idle byte, else PCM silence of the device format (0x80 for 8 bits, else 0).
UCHAR RenderSilence(CUSBAudioAdapter& a, const StreamFormat& device);

// Moves up to `clientBytes` of queued render data, oldest block first, into
// `buffer` (room for renderTransferBytes) converted to the render device
// layout; each consumed range is silenced in the stream (`stream` may be null)
// and spent blocks go back to the block pool. Returns the client bytes moved.
// renderLock held.
ULONG FillRenderTransfer(CUSBAudioAdapter& a, PUCHAR buffer, ULONG clientBytes, IUSBAudioMiniportCallback* stream);

// Delivers `deviceBytes` of captured data, converted to the client layout, into
// the queued capture regions, oldest first; filled regions go back to the
// block pool. Returns the client bytes delivered. captureRegionLock held.
ULONG DeliverCaptureRegions(CUSBAudioAdapter& a, const UCHAR* data, ULONG deviceBytes);

}  // namespace usbaudio
