// The per-direction system threads: each takes a slot unit, waits for go (or
// stop, or error), and starts one transfer per unit; completions keep the
// transfers going. Errors lead through recovery (drain, pipe reset, restart)
// back to the loop; the stop event drains what is in flight and ends it.
#include "kernel/adapter/streaming_threads.h"
#include "kernel/usbaudio/allocation_settings.h"
#include "kernel/usbaudio/driver_trace.h"

using namespace usbaudio;

namespace {

// Two system threads, one for render and one for capture, only prime transfers here. Each takes a
// unit from a slot semaphore, raises the direction's in-flight count and hands both to a
// submission routine, which gives them back when its chain ends. The go, stop and error events
// steer the loops, and a drained event tells them that no transfer is left. Render contexts sit on
// a list under renderLock and are freed only after the loop has drained. With linked directions
// the render thread first waits in MeasureRate while capture completions, through CountPacket,
// size its transfers.
constexpr ULONG kRenderTag = UA_POOL_TAG("USBA");

// When several objects are signalled the lowest index is reported, so the order of the array is a
// priority. Without a wait block array, count may not exceed THREAD_WAIT_OBJECTS, which is 3.
NTSTATUS WaitForAny(ULONG count, PVOID* objects) {
    return KeWaitForMultipleObjects(count, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
}

void WaitFor(PVOID object) { KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr); }

// A missing pipe is traced like a failed reset. Neither stops the caller, which carries on with
// its stop or recovery.
void ResetPipeTraced(CUSBAudioAdapter& a, PUSBD_PIPE_INFORMATION pipe, const char* what) {
    const NTSTATUS status = pipe != nullptr ? a.audioFunction.ResetPipe(pipe) : STATUS_INVALID_PARAMETER;
    if (!NT_SUCCESS(status)) {
        UA_TRACE_WARNING(g_usbAudioTrace, "%s pipe reset failed 0x%08X", what, static_cast<unsigned>(status));
    }
}

// Disarming under measurementLock means a CountPacket already running finishes first, and later
// ones return before touching a context.
void ResetMeasurement(CUSBAudioAdapter& a) {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&a.measurementLock, &handle);
    a.measuring = 0;
    a.measureContext = 0;
    a.measureTransfers = 0;
    KeClearEvent(&a.measurementDoneEvent);
    KeReleaseInStackQueuedSpinLock(&handle);
}

// Stop draining common to stop and recovery: the units come back with the
// transfers, which end because go is clear (stop) or the error event is set.
void DrainRender(CUSBAudioAdapter& a, bool explicitFeedback) {
    WaitFor(&a.renderDrainedEvent);
    if (explicitFeedback) {
        // Feedback reads resubmit themselves while this event is set, so it must be cleared before
        // the wait. After a plain stop nothing else would make them refuse.
        KeClearEvent(&a.feedbackEnabledEvent);
        WaitFor(&a.feedbackDrainedEvent);
    }
}

// Waits out a recovery's pause; a stop ends it early.
void PauseUnlessStopped(PRKEVENT stop, LONGLONG pause) {
    if (pause <= 0) return;
    LARGE_INTEGER timeout;
    timeout.QuadPart = -pause;
    KeWaitForSingleObject(stop, Executive, KernelMode, FALSE, &timeout);
}

// Takes the direction's mark of a refused submission.
bool TakeSubmitFailure(LONG* flag) { return InterlockedExchange(reinterpret_cast<LONG volatile*>(flag), 0) != 0; }

// Linked directions take precedence over explicit feedback. That branch blocks until the
// measurement ends, while the other merely lets feedback reads be submitted.
void BeginRenderTiming(CUSBAudioAdapter& a, bool linked, bool explicitFeedback) {
    if (linked) {
        MeasureRate(a);
    } else if (explicitFeedback) {
        KeSetEvent(&a.feedbackEnabledEvent, IO_NO_INCREMENT, FALSE);
    }
}

}  // namespace

namespace usbaudio {

LONGLONG RecoveryBackOff::Next(bool localFailure, bool completed, LONGLONG fixedPause) {
    if (completed) pause_ = kRenderRecoveryPause;
    if (!localFailure) return fixedPause;
    const LONGLONG pause = pause_;
    pause_ = pause_ * 2 < kRecoveryBackOffLimit ? pause_ * 2 : kRecoveryBackOffLimit;
    return pause;
}

// Count and event change under one lock, so the event cannot stay set beside a nonzero count. Call
// it before submitting, because a refusal or a quick completion may lower the count before the
// submission returns.
VOID RaiseInFlight(PKSPIN_LOCK lock, ULONG* count, PRKEVENT drained) {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(lock, &handle);
    if ((*count)++ == 0) KeClearEvent(drained);
    KeReleaseInStackQueuedSpinLock(&handle);
}

VOID LowerInFlight(PKSPIN_LOCK lock, ULONG* count, PRKEVENT drained) {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(lock, &handle);
    // Decrementing 0 would wrap the unsigned count to 0xFFFFFFFF and the drained event would not
    // be set again.
    if (*count == 0) {
        UA_TRACE_ERROR(g_usbAudioTrace, "in-flight count lowered below 0");
    } else if (--*count == 0) {
        KeSetEvent(drained, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseInStackQueuedSpinLock(&handle);
}

ULONG PrepareRenderContexts(CUSBAudioAdapter& a) {
    ULONG made = 0;
    for (ULONG i = 0; i < a.tuning.param2; ++i) {
        auto* context = static_cast<StreamTransferContext*>(ExAllocateFromNPagedLookasideList(&a.contextPool));
        if (context == nullptr) continue;
        RtlZeroMemory(context, sizeof(*context));
        context->buffer = a.renderTransferBytes != 0
                              ? static_cast<PUCHAR>(ExAllocatePoolWithTag(g_driverAllocation.poolType, a.renderTransferBytes,
                                                                          kRenderTag))
                              : nullptr;
        context->mdl = context->buffer != nullptr
                           ? IoAllocateMdl(context->buffer, a.renderTransferBytes, FALSE, FALSE, nullptr)
                           : nullptr;
        if (context->mdl == nullptr) {
            if (context->buffer != nullptr) ExFreePoolWithTag(context->buffer, kRenderTag);
            ExFreeToNPagedLookasideList(&a.contextPool, context);
            continue;
        }
        MmBuildMdlForNonPagedPool(context->mdl);
        context->owner = &a;
        KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLock(&a.renderLock, &handle);
        InsertTailList(&a.renderContexts, &context->link);
        KeReleaseInStackQueuedSpinLock(&handle);
        ++made;
    }
    if (made < a.tuning.param2) {
        UA_TRACE_ERROR(g_usbAudioTrace, "render runs with %u of %u transfer contexts", made, a.tuning.param2);
    }
    return made;
}

// Finds only contexts that are on the list. A context in flight is off it, so this must run after
// RenderThreadLoop has returned drained.
VOID FreeRenderContexts(CUSBAudioAdapter& a) {
    for (;;) {
        KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLock(&a.renderLock, &handle);
        PLIST_ENTRY entry = IsListEmpty(&a.renderContexts) ? nullptr : RemoveHeadList(&a.renderContexts);
        KeReleaseInStackQueuedSpinLock(&handle);
        if (entry == nullptr) return;
        auto* context = CONTAINING_RECORD(entry, StreamTransferContext, link);
        IoFreeMdl(context->mdl);
        ExFreePoolWithTag(context->buffer, kRenderTag);
        ExFreeToNPagedLookasideList(&a.contextPool, context);
    }
}

VOID RenderThreadEntry(PVOID startContext) {
    auto* adapter = static_cast<CUSBAudioAdapter*>(startContext);
    if (adapter == nullptr) {
        UA_TRACE_ERROR(g_usbAudioTrace, "render thread without an adapter");
        // PsTerminateSystemThread does not return when it succeeds, so the null adapter is not
        // dereferenced below.
        PsTerminateSystemThread(STATUS_INVALID_PARAMETER);
    }
    const ULONG contexts = PrepareRenderContexts(*adapter);
    RenderThreadLoop(*adapter, contexts);
    FreeRenderContexts(*adapter);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Nothing is allocated up front: SubmitCaptureUrb takes a buffer and a context itself when it is
// given null for both.
VOID CaptureThreadEntry(PVOID startContext) {
    auto* adapter = static_cast<CUSBAudioAdapter*>(startContext);
    if (adapter == nullptr) {
        UA_TRACE_ERROR(g_usbAudioTrace, "capture thread without an adapter");
        PsTerminateSystemThread(STATUS_INVALID_PARAMETER);
    }
    CaptureThreadLoop(*adapter);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

VOID RenderThreadLoop(CUSBAudioAdapter& a, ULONG contexts) {
    const bool linked = a.AreDirectionsLinked();
    const bool explicitFeedback = a.HasExplicitRenderFeedback();
    const ULONG slots = a.tuning.param2;
    // Never more render transfers than contexts: the surplus units are held here
    // so that a refused priming never hands its unit straight back to this loop.
    const ULONG surplus = slots > contexts ? slots - contexts : 0;
    ULONG held = 0;
    RecoveryBackOff backOff;

    KeClearEvent(&a.renderErrorEvent);
    BeginRenderTiming(a, linked, explicitFeedback);
    for (;;) {
        // The stop event is in the list too: with explicit feedback no render
        // unit may exist yet, and a stop must never wait for one.
        PVOID units[3] = {&a.renderTransferSlots, &a.feedbackReadSlots, &a.renderStopEvent};
        const NTSTATUS taken = WaitForAny(3, units);
        if (taken == STATUS_WAIT_0 && held < surplus) {
            ++held;
            continue;
        }
        if (taken != STATUS_WAIT_0 && taken != STATUS_WAIT_1 && taken != STATUS_WAIT_2) {
            UA_TRACE_ERROR(g_usbAudioTrace, "render slot wait failed 0x%08X", static_cast<unsigned>(taken));
            continue;
        }
        PRKSEMAPHORE unit = taken == STATUS_WAIT_0 ? &a.renderTransferSlots
                            : taken == STATUS_WAIT_1 ? &a.feedbackReadSlots
                                                     : nullptr;

        PVOID events[3] = {&a.renderStopEvent, &a.renderErrorEvent, &a.renderGoEvent};
        const NTSTATUS woke = unit != nullptr ? WaitForAny(3, events) : STATUS_WAIT_0;
        if (woke == STATUS_WAIT_2) {
            if (unit == &a.renderTransferSlots) {
                RaiseInFlight(&a.renderInFlightLock, &a.renderInFlight, &a.renderDrainedEvent);
                PrimeRenderUrb(a);
            } else {
                RaiseInFlight(&a.feedbackInFlightLock, &a.feedbackInFlight, &a.feedbackDrainedEvent);
                SubmitFeedbackRead(a, nullptr, nullptr);
            }
            continue;
        }
        if (woke == STATUS_WAIT_0) {
            if (unit != nullptr) KeReleaseSemaphore(unit, IO_NO_INCREMENT, 1, FALSE);
            DrainRender(a, explicitFeedback);
            if (held > 0) KeReleaseSemaphore(&a.renderTransferSlots, IO_NO_INCREMENT, static_cast<LONG>(held), FALSE);
            return;
        }
        if (woke != STATUS_WAIT_1) {
            UA_TRACE_ERROR(g_usbAudioTrace, "render event wait ended 0x%08X", static_cast<unsigned>(woke));
            KeReleaseSemaphore(unit, IO_NO_INCREMENT, 1, FALSE);
            continue;
        }

        // Recovery.
        UA_TRACE_WARNING(g_usbAudioTrace, "render recovery");
        KeReleaseSemaphore(unit, IO_NO_INCREMENT, 1, FALSE);
        DrainRender(a, explicitFeedback);
        AudioStreamingInterface* render = a.audioFunction.renderInterface;
        ResetPipeTraced(a, render != nullptr ? render->dataPipe : nullptr, "render data");
        if (explicitFeedback) {
            ResetPipeTraced(a, render != nullptr ? render->feedbackPipe : nullptr, "render feedback");
            // Nothing is in flight: re-set the render units as a start does, so a
            // failure before the first good feedback read cannot leave this thread
            // waiting for units that were never released.
            KeInitializeSemaphore(&a.renderTransferSlots, 0, static_cast<LONG>(slots));
            held = 0;
            InterlockedExchange(reinterpret_cast<LONG volatile*>(&a.feedbackValid), 0);
        }
        const LONGLONG pause = backOff.Next(TakeSubmitFailure(&a.renderSubmitFailed),
                                            KeReadStateEvent(&a.renderStartedEvent) != 0, kRenderRecoveryPause);
        KeClearEvent(&a.renderErrorEvent);
        PauseUnlessStopped(&a.renderStopEvent, pause);
        {
            KLOCK_QUEUE_HANDLE handle;
            KeAcquireInStackQueuedSpinLock(&a.renderLock, &handle);
            a.renderRestart = 1;
            KeClearEvent(&a.renderStartedEvent);
            // The stream restarts with nothing in flight: the mixing point
            // moves back to its distance from the new first transfer.
            a.asioMixer.ComputeOffset();
            KeReleaseInStackQueuedSpinLock(&handle);
        }
        BeginRenderTiming(a, linked, explicitFeedback);
    }
}

VOID CaptureThreadLoop(CUSBAudioAdapter& a) {
    RecoveryBackOff backOff;
    KeClearEvent(&a.captureErrorEvent);
    for (;;) {
        PVOID units[2] = {&a.captureTransferSlots, &a.captureStopEvent};
        const NTSTATUS taken = WaitForAny(2, units);
        if (taken != STATUS_WAIT_0 && taken != STATUS_WAIT_1) {
            UA_TRACE_ERROR(g_usbAudioTrace, "capture slot wait failed 0x%08X", static_cast<unsigned>(taken));
            continue;
        }
        const bool haveUnit = taken == STATUS_WAIT_0;
        PVOID events[3] = {&a.captureStopEvent, &a.captureErrorEvent, &a.captureGoEvent};
        const NTSTATUS woke = haveUnit ? WaitForAny(3, events) : STATUS_WAIT_0;
        if (woke == STATUS_WAIT_2) {
            RaiseInFlight(&a.captureInFlightLock, &a.captureInFlight, &a.captureDrainedEvent);
            SubmitCaptureUrb(a, nullptr, nullptr);
            continue;
        }
        if (haveUnit) KeReleaseSemaphore(&a.captureTransferSlots, IO_NO_INCREMENT, 1, FALSE);
        AudioStreamingInterface* capture = a.audioFunction.captureInterface;
        PUSBD_PIPE_INFORMATION pipe = capture != nullptr ? capture->dataPipe : nullptr;
        if (woke == STATUS_WAIT_0) {
            WaitFor(&a.captureDrainedEvent);
            if (pipe != nullptr) ResetPipeTraced(a, pipe, "capture data");
            return;
        }
        if (woke != STATUS_WAIT_1) {
            UA_TRACE_ERROR(g_usbAudioTrace, "capture event wait ended 0x%08X", static_cast<unsigned>(woke));
            continue;
        }

        // Recovery: abort so the reads in flight end at once. A failed read
        // restarts without a pause; a read that could not be submitted backs off.
        UA_TRACE_WARNING(g_usbAudioTrace, "capture recovery");
        if (pipe != nullptr && pipe->PipeHandle != nullptr && KeGetCurrentIrql() == PASSIVE_LEVEL) {
            _URB_PIPE_REQUEST abort{};
            abort.Hdr.Length = sizeof(abort);
            abort.Hdr.Function = URB_FUNCTION_ABORT_PIPE;
            abort.PipeHandle = pipe->PipeHandle;
            const NTSTATUS status = a.audioFunction.SubmitUrbSync(reinterpret_cast<PURB>(&abort));
            if (!NT_SUCCESS(status)) {
                UA_TRACE_WARNING(g_usbAudioTrace, "capture abort failed 0x%08X", static_cast<unsigned>(status));
            }
        }
        WaitFor(&a.captureDrainedEvent);
        if (pipe != nullptr) ResetPipeTraced(a, pipe, "capture data");
        // With the error event still set, so that nothing is submitted meanwhile.
        PauseUnlessStopped(&a.captureStopEvent,
                           backOff.Next(TakeSubmitFailure(&a.captureSubmitFailed),
                                        KeReadStateEvent(&a.captureStartedEvent) != 0, 0));
        a.captureRestart = 1;
        KeClearEvent(&a.captureStartedEvent);
        KeClearEvent(&a.captureErrorEvent);
        // Render recovers too when it follows capture: linked, or mixed in step.
        bool inStep;
        {
            KLOCK_QUEUE_HANDLE handle;
            KeAcquireInStackQueuedSpinLock(&a.asioMixer.lock, &handle);
            inStep = a.asioMixer.inStep != 0;
            KeReleaseInStackQueuedSpinLock(&handle);
        }
        if (inStep || a.AreDirectionsLinked()) KeSetEvent(&a.renderErrorEvent, IO_NO_INCREMENT, FALSE);
    }
}

VOID MeasureRate(CUSBAudioAdapter& a) {
    {
        KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLock(&a.renderLock, &handle);
        for (PLIST_ENTRY e = a.renderContexts.Flink; e != &a.renderContexts; e = e->Flink) {
            CONTAINING_RECORD(e, StreamTransferContext, link)->byteCount = 0;
        }
        KeReleaseInStackQueuedSpinLock(&handle);
    }
    {
        KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLock(&a.measurementLock, &handle);
        a.measureContext = 0;
        a.measureTransfers = 0;
        a.measuring = 1;
        KeClearEvent(&a.measurementDoneEvent);
        KeReleaseInStackQueuedSpinLock(&handle);
    }
    PVOID objects[3] = {&a.measurementDoneEvent, &a.captureStopEvent, &a.renderStopEvent};
    const NTSTATUS woke = WaitForAny(3, objects);
    if (woke == STATUS_WAIT_0) return;
    if (woke == STATUS_WAIT_1) {
        UA_TRACE_WARNING(g_usbAudioTrace, "capture stopped during the render-rate measurement");
        SignalStreamError(a, Direction::Render);
    } else if (woke != STATUS_WAIT_2) {
        UA_TRACE_ERROR(g_usbAudioTrace, "measurement wait failed 0x%08X", static_cast<unsigned>(woke));
    }
    ResetMeasurement(a);
}

VOID CountPacket(CUSBAudioAdapter& a, ULONG bytes) {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&a.measurementLock, &handle);
    if (a.measuring != 1) {
        KeReleaseInStackQueuedSpinLock(&handle);
        return;
    }
    // The render contexts are walked without renderLock: while measuring the
    // render thread submits nothing, so the list holds still.
    StreamTransferContext* context = nullptr;
    bool last = false;
    ULONG index = 0;
    for (PLIST_ENTRY e = a.renderContexts.Flink; e != &a.renderContexts; e = e->Flink, ++index) {
        if (index == a.measureContext) {
            context = CONTAINING_RECORD(e, StreamTransferContext, link);
            last = e->Flink == &a.renderContexts;
            break;
        }
    }
    bool done = false;
    if (context == nullptr) {
        UA_TRACE_ERROR(g_usbAudioTrace, "measurement has no render context %u", a.measureContext);
        done = true;
    } else {
        const ULONG captureAlign = a.DeviceFormat(Direction::Capture).blockAlign;
        const ULONG renderAlign = a.DeviceFormat(Direction::Render).blockAlign;
        if (captureAlign != 0) context->byteCount += bytes / captureAlign * renderAlign;
        const ULONG perContext = a.tuning.param3 != 0 ? a.tuning.param1 / a.tuning.param3 : 1;
        if (++a.measureTransfers >= (perContext != 0 ? perContext : 1)) {
            a.measureTransfers = 0;
            ++a.measureContext;
            if (last) {
                // Signed: a unit running slow gives a negative deviation.
                const LONGLONG difference =
                    static_cast<LONGLONG>(context->byteCount) - static_cast<LONGLONG>(a.renderNominalBytes);
                const LONG frames = renderAlign != 0 ? static_cast<LONG>(difference / renderAlign) : 0;
                KLOCK_QUEUE_HANDLE deviation;
                KeAcquireInStackQueuedSpinLock(&a.deviationLock, &deviation);
                a.measuredDeviation = frames;
                KeReleaseInStackQueuedSpinLock(&deviation);
                done = true;
            }
        }
    }
    if (done) {
        a.measuring = 0;
        KeSetEvent(&a.measurementDoneEvent, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseInStackQueuedSpinLock(&handle);
}

}  // namespace usbaudio
