// Starting and stopping the directions: nested starts under streamMutex, the
// duplex rule (a unit with both directions moves both together), the thread
// start with its clock wait, the start wait for the first completion, and the
// removal that stops whatever is still started.
#include "kernel/adapter/streaming_threads.h"
#include "kernel/usbaudio/driver_trace.h"
#include "platform/km/ob.h"

using namespace usbaudio;

namespace {

// Decides which start and stop path is taken: with both interfaces present, StartStream and
// StopStream hand over to StartDuplex and StopDuplex, and their capture argument no longer
// matters.
bool HasBothDirections(CUSBAudioAdapter& a) {
    return a.audioFunction.renderInterface != nullptr && a.audioFunction.captureInterface != nullptr;
}

ULONG& StartCount(CUSBAudioAdapter& a, Direction d) {
    return d == Direction::Capture ? a.captureStartCount : a.renderStartCount;
}

PRKEVENT StopEvent(CUSBAudioAdapter& a, Direction d) {
    return d == Direction::Capture ? &a.captureStopEvent : &a.renderStopEvent;
}

// Waits without a timeout and may block, so callers must run below DISPATCH_LEVEL. A kernel mutex
// belongs to the thread that took it, so the same thread must call UnlockStreams on every way out.
void LockStreams(CUSBAudioAdapter& a) {
    KeWaitForSingleObject(&a.streamMutex, Executive, KernelMode, FALSE, nullptr);
}

void UnlockStreams(CUSBAudioAdapter& a) { KeReleaseMutex(&a.streamMutex, FALSE); }

void MarkRestart(CUSBAudioAdapter& a, Direction d) {
    if (d == Direction::Capture) {
        a.captureRestart = 1;
        a.captureNextFrame = 0;
    } else {
        a.renderRestart = 1;
        a.renderNextFrame = 0;
    }
}

NTSTATUS StartOneLocked(CUSBAudioAdapter& a, Direction d) {
    StopStreamThread(a, d);  // collects a thread that ended on its own
    if (KeReadStateEvent(&a.deviceRemovedEvent) != 0) return STATUS_DELETE_PENDING;
    MarkRestart(a, d);
    AudioStreamingInterface* streaming = a.InterfaceOf(d);
    if (streaming == nullptr || streaming->currentAlternate == 0) {
        NTSTATUS status = a.SelectStreamFormat(d);
        if (!NT_SUCCESS(status)) return status;
    }
    if (d == Direction::Render) ResetSemaphores(a);
    NTSTATUS status = StartStreamThread(a, d);
    if (!NT_SUCCESS(status)) return status;
    GoStream(a, d);
    const LONGLONG timeout = kStartWaitTimeout;
    return WaitStreamStarted(a, d, &timeout);
}

}  // namespace

NTSTATUS CUSBAudioAdapter::StartStream(BOOLEAN capture) {
    if (HasBothDirections(*this)) return StartDuplex(*this);
    const Direction d = DirectionOf(capture);
    LockStreams(*this);
    ULONG& count = StartCount(*this, d);
    NTSTATUS status = STATUS_SUCCESS;
    if (count > 0) {
        ++count;
    } else {
        status = StartOneLocked(*this, d);
        if (NT_SUCCESS(status)) {
            ++count;
        } else {
            UA_TRACE_ERROR(g_usbAudioTrace, "%s start failed 0x%08X", DirectionName(d), static_cast<unsigned>(status));
            StopStreamThread(*this, d);
            ClearStreamFormat(d);
        }
    }
    UnlockStreams(*this);
    return status;
}

NTSTATUS CUSBAudioAdapter::StopStream(BOOLEAN capture) {
    if (HasBothDirections(*this)) return StopDuplex(*this);
    const Direction d = DirectionOf(capture);
    LockStreams(*this);
    ULONG& count = StartCount(*this, d);
    if (count == 0) {
        UA_TRACE_WARNING(g_usbAudioTrace, "%s stop without a start", DirectionName(d));
    } else if (--count == 0) {
        StopStreamThread(*this, d);
        ClearStreamFormat(d);
        if (d == Direction::Capture) FlushCaptureBuffers(); else FlushRenderData();
    }
    UnlockStreams(*this);
    return STATUS_SUCCESS;
}

// Removal: every later stream, start and format query is refused; the private
// interface closes and its session ends, and every counted start is stopped
// (each thread drains before it ends).
VOID CUSBAudioAdapter::Shutdown() {
    KeSetEvent(&deviceRemovedEvent, IO_NO_INCREMENT, FALSE);
    KIRQL irql;
    KeAcquireSpinLock(&PrivateRequestGuard.lock, &irql);
    PrivateRequestGuard.closing = 1;
    KeReleaseSpinLock(&PrivateRequestGuard.lock, irql);
    // No private request is inside once the guard is idle: the session goes
    // (its queued requests cancelled) without touching the handles' states.
    KeWaitForSingleObject(&PrivateRequestGuard.idle, Executive, KernelMode, FALSE, nullptr);
    KeWaitForSingleObject(&AsioSessionMutex, Executive, KernelMode, FALSE, nullptr);
    AsioStop();
    AsioDisposeBuffers();
    KeReleaseMutex(&AsioSessionMutex, FALSE);
    // Stop every start still counted; each thread drains before it ends. A
    // refused duplex stop (unequal counts) would not move, so it ends the loop.
    while (renderStartCount > 0 || captureStartCount > 0) {
        const BOOLEAN capture = renderStartCount == 0;
        const ULONG before = renderStartCount + captureStartCount;
        if (!NT_SUCCESS(StopStream(capture)) || renderStartCount + captureStartCount >= before) break;
    }
}

namespace usbaudio {

NTSTATUS StartDuplex(CUSBAudioAdapter& a) {
    LockStreams(a);
    NTSTATUS status = STATUS_SUCCESS;
    if (a.captureStartCount != a.renderStartCount) {
        UA_TRACE_ERROR(g_usbAudioTrace, "duplex start with counts capture %u render %u", a.captureStartCount,
                       a.renderStartCount);
        status = STATUS_UNSUCCESSFUL;
    } else if (a.captureStartCount > 0) {
        ++a.captureStartCount;
        ++a.renderStartCount;
        UnlockStreams(a);
        return STATUS_SUCCESS;
    } else {
        StopStreamThread(a, Direction::Render);
        StopStreamThread(a, Direction::Capture);
        if (KeReadStateEvent(&a.deviceRemovedEvent) != 0) status = STATUS_DELETE_PENDING;
        if (NT_SUCCESS(status)) {
            MarkRestart(a, Direction::Capture);
            MarkRestart(a, Direction::Render);
            status = a.SelectStreamFormat(Direction::Capture);
            if (NT_SUCCESS(status)) status = a.SelectStreamFormat(Direction::Render);
        }
        if (NT_SUCCESS(status)) {
            ResetSemaphores(a);
            status = StartStreamThread(a, Direction::Capture);
            if (NT_SUCCESS(status)) status = StartStreamThread(a, Direction::Render);
        }
        const LONGLONG timeout = kStartWaitTimeout;
        if (NT_SUCCESS(status)) {
            GoStream(a, Direction::Capture);
            status = WaitStreamStarted(a, Direction::Capture, &timeout);
        }
        if (NT_SUCCESS(status)) {
            GoStream(a, Direction::Render);
            status = WaitStreamStarted(a, Direction::Render, &timeout);
        }
        if (NT_SUCCESS(status)) {
            ++a.captureStartCount;
            ++a.renderStartCount;
            UnlockStreams(a);
            return status;
        }
        UA_TRACE_ERROR(g_usbAudioTrace, "duplex start failed 0x%08X", static_cast<unsigned>(status));
    }
    StopStreamThread(a, Direction::Render);
    StopStreamThread(a, Direction::Capture);
    a.ClearStreamFormat(Direction::Render);
    a.ClearStreamFormat(Direction::Capture);
    UnlockStreams(a);
    return status;
}

NTSTATUS StopDuplex(CUSBAudioAdapter& a) {
    LockStreams(a);
    NTSTATUS status = STATUS_SUCCESS;
    bool last = false;
    if (a.captureStartCount != a.renderStartCount) {
        UA_TRACE_ERROR(g_usbAudioTrace, "duplex stop with counts capture %u render %u", a.captureStartCount,
                       a.renderStartCount);
        status = STATUS_UNSUCCESSFUL;
    } else if (a.captureStartCount == 0) {
        UA_TRACE_WARNING(g_usbAudioTrace, "duplex stop without a start");
    } else {
        --a.captureStartCount;
        last = --a.renderStartCount == 0;
    }
    if (last) {
        StopStreamThread(a, Direction::Render);
        StopStreamThread(a, Direction::Capture);
        a.ClearStreamFormat(Direction::Render);
        a.ClearStreamFormat(Direction::Capture);
        a.FlushCaptureBuffers();
        a.FlushRenderData();
    }
    UnlockStreams(a);
    return status;
}

// Sets the render thread's opening credit. With explicit feedback, all feedback reads are
// available and no transfer slot is, and feedbackValid stays 0; without it, the reverse. With
// param2 at 4, the transfer semaphore starts at 0 of 4 or at 4 of 4.
VOID ResetSemaphores(CUSBAudioAdapter& a) {
    const LONG slots = static_cast<LONG>(a.tuning.param2);
    if (a.HasExplicitRenderFeedback()) {
        KeInitializeSemaphore(&a.feedbackReadSlots, kFeedbackReadLimit, kFeedbackReadLimit);
        a.feedbackValid = 0;
        KeInitializeSemaphore(&a.renderTransferSlots, 0, slots);
    } else {
        KeInitializeSemaphore(&a.feedbackReadSlots, 0, kFeedbackReadLimit);
        a.feedbackValid = 1;
        KeInitializeSemaphore(&a.renderTransferSlots, slots, slots);
    }
}

NTSTATUS StartStreamThread(CUSBAudioAdapter& a, Direction d) {
    const bool capture = d == Direction::Capture;
    PRKEVENT stop = StopEvent(a, d);
    KeClearEvent(stop);
    if (!a.WaitClockStable(kClockStableTimeout, d)) {
        KeSetEvent(stop, IO_NO_INCREMENT, FALSE);
        return STATUS_UNSUCCESSFUL;
    }
    HANDLE handle = nullptr;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                           capture ? CaptureThreadEntry : RenderThreadEntry, &a);
    if (!NT_SUCCESS(status)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "%s thread not created 0x%08X", DirectionName(d),
                       static_cast<unsigned>(status));
        KeSetEvent(stop, IO_NO_INCREMENT, FALSE);
        return status;
    }
    PVOID thread = nullptr;
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr);
    ZwClose(handle);
    if (!NT_SUCCESS(status)) {
        // Cannot happen with a handle just made; the thread ends at the stop event.
        KeSetEvent(stop, IO_NO_INCREMENT, FALSE);
        return status;
    }
    (capture ? a.captureThread : a.renderThread) = static_cast<PKTHREAD>(thread);
    return STATUS_SUCCESS;
}

VOID StopStreamThread(CUSBAudioAdapter& a, Direction d) {
    const bool capture = d == Direction::Capture;
    PKTHREAD* slot = capture ? &a.captureThread : &a.renderThread;
    auto* thread = static_cast<PKTHREAD>(InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(slot), nullptr));
    if (thread == nullptr) return;
    KeSetEvent(StopEvent(a, d), IO_NO_INCREMENT, FALSE);
    HaltStream(a, d);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
    // The last completion lowers the count from inside its DPC, which may still
    // be running; the adapter may go away after the stop.
    KeFlushQueuedDpcs();
    KeClearEvent(capture ? &a.captureStartedEvent : &a.renderStartedEvent);
}

VOID GoStream(CUSBAudioAdapter& a, Direction d) {
    if (d == Direction::Capture) {
        KeClearEvent(&a.captureStartedEvent);
        a.captureRestart = 1;
        KeSetEvent(&a.captureGoEvent, IO_NO_INCREMENT, FALSE);
        return;
    }
    // The boosted render thread may prepare at once: restart flag and deviation first.
    KeClearEvent(&a.renderStartedEvent);
    a.renderRestart = 1;
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&a.deviationLock, &handle);
    a.measuredDeviation = 0;
    KeReleaseInStackQueuedSpinLock(&handle);
    KeSetEvent(&a.renderGoEvent, 8, FALSE);
}

VOID HaltStream(CUSBAudioAdapter& a, Direction d) {
    if (d == Direction::Capture) {
        KeClearEvent(&a.captureGoEvent);
        return;
    }
    KeClearEvent(&a.renderGoEvent);
    if (KeGetCurrentIrql() <= APC_LEVEL) {
        LARGE_INTEGER timeout;
        timeout.QuadPart = -kHaltDrainTimeout;
        KeWaitForSingleObject(&a.renderDrainedEvent, Executive, KernelMode, FALSE, &timeout);
    }
}

NTSTATUS WaitStreamStarted(CUSBAudioAdapter& a, Direction d, const LONGLONG* timeout) {
    PVOID objects[2] = {d == Direction::Capture ? &a.captureStartedEvent : &a.renderStartedEvent, StopEvent(a, d)};
    LARGE_INTEGER due;
    if (timeout != nullptr) due.QuadPart = *timeout > 0 ? -*timeout : *timeout;
    LARGE_INTEGER frequency;
    const LONGLONG begin = KeQueryPerformanceCounter(&frequency).QuadPart;
    NTSTATUS status = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE,
                                               timeout != nullptr ? &due : nullptr, nullptr);
    const LONGLONG elapsed = KeQueryPerformanceCounter(nullptr).QuadPart - begin;
    const unsigned ms = frequency.QuadPart > 0 ? static_cast<unsigned>(elapsed * 1000 / frequency.QuadPart) : 0;
    if (status == STATUS_WAIT_0) {
        UA_TRACE_VERBOSE(g_usbAudioTrace, "%s started after %u ms", DirectionName(d), ms);
        return STATUS_SUCCESS;
    }
    if (status == STATUS_WAIT_1) {
        UA_TRACE_WARNING(g_usbAudioTrace, "%s start cancelled after %u ms", DirectionName(d), ms);
        return STATUS_CANCELLED;
    }
    // STATUS_TIMEOUT is a success status: the start counts as done.
    UA_TRACE_WARNING(g_usbAudioTrace, "%s start wait ended 0x%08X after %u ms, no transfer completed",
                     DirectionName(d), static_cast<unsigned>(status), ms);
    return status;
}

VOID SignalStreamError(CUSBAudioAdapter& a, Direction d) {
    KeSetEvent(StopEvent(a, d), IO_NO_INCREMENT, FALSE);
}

}  // namespace usbaudio
