// The streaming engine's start, stop and thread side: one system thread per
// direction keeps the tuned number of transfers in flight; starts nest, and on
// a unit with both directions every start and stop moves both. The transfer
// processing (transfer_processing.cpp) refills and resubmits from completions
// within the units of the slot semaphores these threads take.
//
// Members of CUSBAudioAdapter in spirit; kept as functions over the adapter so
// the object's declaration stays as it is.
#pragma once

#include "kernel/adapter/usb_audio_adapter.h"

namespace usbaudio {

constexpr LONG kFeedbackReadLimit = 8;
constexpr LONGLONG kStartWaitTimeout = 10LL * 10'000'000;  // 10 s in 100 ns units
constexpr LONGLONG kClockStableTimeout = 100LL * 10'000;   // 100 ms
constexpr LONGLONG kHaltDrainTimeout = 1LL * 10'000'000;   // 1 s
constexpr LONGLONG kRenderRecoveryPause = 25LL * 10'000;   // 25 ms
// The longest pause of a recovery after transfers that could not be submitted.
constexpr LONGLONG kRecoveryBackOffLimit = 1LL * 10'000'000;  // 1 s

// The pause of a direction's recovery. Transfers that failed on the bus get the
// direction's fixed pause. A transfer that could not be submitted at all (no
// memory, refused by the stack) would fail again at once, so those recoveries
// back off, from 25 ms doubling up to kRecoveryBackOffLimit, until a transfer
// of the direction completes again.
class RecoveryBackOff {
public:
    // `localFailure`: this recovery follows a refused submission; `completed`:
    // a transfer completed since the last restart. 100 ns units, 0 for none.
    LONGLONG Next(bool localFailure, bool completed, LONGLONG fixedPause);

private:
    LONGLONG pause_ = kRenderRecoveryPause;
};

// Start and stop, streamMutex held by the caller of the *Locked pieces.
NTSTATUS StartDuplex(CUSBAudioAdapter& a);
NTSTATUS StopDuplex(CUSBAudioAdapter& a);
VOID ResetSemaphores(CUSBAudioAdapter& a);
NTSTATUS StartStreamThread(CUSBAudioAdapter& a, Direction direction);
VOID StopStreamThread(CUSBAudioAdapter& a, Direction direction);
VOID GoStream(CUSBAudioAdapter& a, Direction direction);
VOID HaltStream(CUSBAudioAdapter& a, Direction direction);
// timeout: relative 100 ns units, or null to wait without a limit.
NTSTATUS WaitStreamStarted(CUSBAudioAdapter& a, Direction direction, const LONGLONG* timeout);
// Ends the direction's thread at its next wait; the count stays (orphaned).
VOID SignalStreamError(CUSBAudioAdapter& a, Direction direction);

// The render-rate measurement of linked directions.
VOID MeasureRate(CUSBAudioAdapter& a);
// Bytes of one completed capture read; DISPATCH_LEVEL or below.
VOID CountPacket(CUSBAudioAdapter& a, ULONG bytes);

// The thread routines and their parts.
KSTART_ROUTINE RenderThreadEntry;
KSTART_ROUTINE CaptureThreadEntry;
// The contexts made; fewer than param2 when memory is short.
ULONG PrepareRenderContexts(CUSBAudioAdapter& a);
VOID FreeRenderContexts(CUSBAudioAdapter& a);
VOID RenderThreadLoop(CUSBAudioAdapter& a, ULONG contexts);
VOID CaptureThreadLoop(CUSBAudioAdapter& a);

// ---- The transfer processing the threads call (transfer_processing.cpp) ----
// The thread's priming of one render transfer from renderContexts: it pulls
// nothing from the stream and goes out as silence unless data is queued.
VOID PrimeRenderUrb(CUSBAudioAdapter& a);
// The refill of a completed render transfer within its slot: the context goes
// back to renderContexts and the next transfer carries the stream's next data
// (and an output-only session's mix). A null context returns none.
VOID RefillRenderUrb(CUSBAudioAdapter& a, StreamTransferContext* completed);
VOID SubmitFeedbackRead(CUSBAudioAdapter& a, PUCHAR buffer, StreamTransferContext* context);
VOID SubmitCaptureUrb(CUSBAudioAdapter& a, PUCHAR buffer, StreamTransferContext* context);
// Raise/lower a direction's in-flight count; the drained event follows 0.
VOID RaiseInFlight(PKSPIN_LOCK lock, ULONG* count, PRKEVENT drained);
VOID LowerInFlight(PKSPIN_LOCK lock, ULONG* count, PRKEVENT drained);

}  // namespace usbaudio
