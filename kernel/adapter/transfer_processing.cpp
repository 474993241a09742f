// The smallest transfer processing the streaming threads need: render
// transfers go out as silence, capture data is counted for the rate
// measurement and dropped, feedback reads release the render side. It keeps
// the slot and in-flight rules the threads rely on; the full processing (stream
// data, conversion, rings, mixer) replaces this file.
#include "kernel/adapter/streaming_threads.h"
#include "kernel/usbaudio/driver_trace.h"

using namespace usbaudio;

namespace {

constexpr ULONG kBufferTag = UA_POOL_TAG("USBA");

ULONG BusFrame(CUSBAudioAdapter& a) {
    ULONG frame = 0;
    const auto& bus = a.audioFunction.busInterface;
    if (bus.QueryBusTime != nullptr) bus.QueryBusTime(bus.BusContext, &frame);
    return frame;
}

bool IsSet(PRKEVENT event) { return KeReadStateEvent(event) != 0; }

// Appends a completed context and queues the direction's DPC on the list's rise.
void QueueCompletion(PKSPIN_LOCK lock, PLIST_ENTRY list, PKDPC dpc, StreamTransferContext* context) {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(lock, &handle);
    const bool wasEmpty = IsListEmpty(list) != FALSE;
    InsertTailList(list, &context->link);
    KeReleaseInStackQueuedSpinLock(&handle);
    if (wasEmpty) KeInsertQueueDpc(dpc, nullptr, nullptr);
}

StreamTransferContext* TakeCompletion(PKSPIN_LOCK lock, PLIST_ENTRY list) {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(lock, &handle);
    PLIST_ENTRY entry = IsListEmpty(list) ? nullptr : RemoveHeadList(list);
    KeReleaseInStackQueuedSpinLock(&handle);
    return entry != nullptr ? CONTAINING_RECORD(entry, StreamTransferContext, link) : nullptr;
}

CUSBAudioAdapter* OwnerOf(PVOID context) {
    auto* c = static_cast<StreamTransferContext*>(context);
    if (c == nullptr || c->owner == nullptr) {
        UA_TRACE_ERROR(g_usbAudioTrace, "completion without a context or owner");
        return nullptr;
    }
    return static_cast<CUSBAudioAdapter*>(c->owner);
}

bool DeviceGone(NTSTATUS status) {
    return status == STATUS_NO_SUCH_DEVICE || status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_DELETE_PENDING;
}

VOID RenderUrbComplete(NTSTATUS status, ULONG bytes, ULONG startFrame, PVOID context, ULONG durationMs) {
    CUSBAudioAdapter* a = OwnerOf(context);
    if (a == nullptr) return;
    auto* c = static_cast<StreamTransferContext*>(context);
    c->busFrame = BusFrame(*a);
    c->status = status;
    c->bytesDone = bytes;
    c->startFrame = startFrame;
    c->durationMs = durationMs;
    QueueCompletion(&a->renderCompletionLock, &a->renderCompletionList, &a->renderCompletionDpc, c);
}

VOID CaptureUrbComplete(NTSTATUS status, ULONG bytes, ULONG startFrame, PVOID context, ULONG durationMs) {
    CUSBAudioAdapter* a = OwnerOf(context);
    if (a == nullptr) return;
    auto* c = static_cast<StreamTransferContext*>(context);
    c->busFrame = BusFrame(*a);
    c->status = status;
    c->bytesDone = bytes;
    c->startFrame = startFrame;
    c->durationMs = durationMs;
    QueueCompletion(&a->captureCompletionLock, &a->captureCompletionList, &a->captureCompletionDpc, c);
}

VOID FeedbackReadComplete(NTSTATUS status, ULONG feedback, ULONG /*startFrame*/, PVOID context, ULONG) {
    CUSBAudioAdapter* a = OwnerOf(context);
    if (a == nullptr) return;
    auto* c = static_cast<StreamTransferContext*>(context);
    if (!NT_SUCCESS(status)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "feedback read failed 0x%08X", static_cast<unsigned>(status));
        if (DeviceGone(status)) SignalStreamError(*a, FALSE);
        KeSetEvent(&a->renderErrorEvent, IO_NO_INCREMENT, FALSE);
    } else {
        AudioStreamingInterface* render = a->audioFunction.renderInterface;
        if (render != nullptr) {
            KLOCK_QUEUE_HANDLE handle;
            KeAcquireInStackQueuedSpinLock(&render->feedbackLock, &handle);
            render->latestFeedback = feedback;
            KeReleaseInStackQueuedSpinLock(&handle);
        }
        // Feedback completions overlap on several processors: one claim of the
        // 0 -> 1 transition, so the render units are released exactly once.
        if (InterlockedCompareExchange(reinterpret_cast<LONG volatile*>(&a->feedbackValid), 1, 0) == 0) {
            KeReleaseSemaphore(&a->renderTransferSlots, IO_NO_INCREMENT, static_cast<LONG>(a->tuning.param2), FALSE);
        }
    }
    SubmitFeedbackRead(*a, c->buffer, c);
}

// The restart flag is read by the preparation under renderLock, so it is set under it too.
void MarkRenderRestart(CUSBAudioAdapter& a) {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&a.renderLock, &handle);
    a.renderRestart = 1;
    KeReleaseInStackQueuedSpinLock(&handle);
}

void ProcessRenderCompletion(CUSBAudioAdapter& a, StreamTransferContext* c) {
    if (!IsSet(&a.renderStartedEvent)) KeSetEvent(&a.renderStartedEvent, IO_NO_INCREMENT, FALSE);
    a.renderLastFrame = c->busFrame;
    if (!NT_SUCCESS(c->status)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "render transfer failed 0x%08X", static_cast<unsigned>(c->status));
        if (DeviceGone(c->status)) SignalStreamError(a, FALSE);
        MarkRenderRestart(a);
        KeSetEvent(&a.renderErrorEvent, IO_NO_INCREMENT, FALSE);
    } else if (c->bytesDone != c->byteCount) {
        UA_TRACE_WARNING(g_usbAudioTrace, "short render transfer %u of %u", c->bytesDone, c->byteCount);
        MarkRenderRestart(a);
        KeSetEvent(&a.renderErrorEvent, IO_NO_INCREMENT, FALSE);
    }
    // After a failure the preparation finds the error event set and hands the
    // context and its unit back.
    PrepareRenderUrb(a, c);
}

void ProcessCaptureCompletion(CUSBAudioAdapter& a, StreamTransferContext* c) {
    if (!IsSet(&a.captureStartedEvent)) KeSetEvent(&a.captureStartedEvent, IO_NO_INCREMENT, FALSE);
    a.captureLastFrame = c->busFrame;
    if (!NT_SUCCESS(c->status)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "capture read failed 0x%08X", static_cast<unsigned>(c->status));
        if (DeviceGone(c->status)) SignalStreamError(a, TRUE);
        KeSetEvent(&a.captureErrorEvent, IO_NO_INCREMENT, FALSE);
    } else {
        CountPacket(a, c->bytesDone);  // the data itself is dropped here
    }
    SubmitCaptureUrb(a, c->buffer, c);
}

void RefuseCapture(CUSBAudioAdapter& a, PUCHAR buffer, StreamTransferContext* context) {
    KeReleaseSemaphore(&a.captureTransferSlots, IO_NO_INCREMENT, 1, FALSE);
    if (context != nullptr) ExFreeToNPagedLookasideList(&a.contextPool, context);
    if (buffer != nullptr) ExFreePoolWithTag(buffer, kBufferTag);
    LowerInFlight(&a.captureInFlightLock, &a.captureInFlight, &a.captureDrainedEvent);
}

void RefuseFeedback(CUSBAudioAdapter& a, PUCHAR buffer, StreamTransferContext* context) {
    KeReleaseSemaphore(&a.feedbackReadSlots, IO_NO_INCREMENT, 1, FALSE);
    if (context != nullptr) ExFreeToNPagedLookasideList(&a.contextPool, context);
    if (buffer != nullptr) ExFreePoolWithTag(buffer, kBufferTag);
    LowerInFlight(&a.feedbackInFlightLock, &a.feedbackInFlight, &a.feedbackDrainedEvent);
}

// Takes a zeroed context and a buffer; null (nothing held) when either is short.
StreamTransferContext* MakeContext(CUSBAudioAdapter& a, PUCHAR* buffer, ULONG bytes) {
    if (*buffer == nullptr) {
        *buffer = bytes != 0 ? static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kBufferTag)) : nullptr;
        if (*buffer == nullptr) return nullptr;
    }
    auto* context = static_cast<StreamTransferContext*>(ExAllocateFromNPagedLookasideList(&a.contextPool));
    if (context != nullptr) RtlZeroMemory(context, sizeof(*context));
    return context;
}

}  // namespace

VOID RenderCompletionDpcRoutine(PKDPC, PVOID deferredContext, PVOID, PVOID) {
    auto* a = static_cast<CUSBAudioAdapter*>(deferredContext);
    if (a == nullptr) return;
    while (StreamTransferContext* c = TakeCompletion(&a->renderCompletionLock, &a->renderCompletionList)) {
        ProcessRenderCompletion(*a, c);
    }
}

VOID CaptureCompletionDpcRoutine(PKDPC, PVOID deferredContext, PVOID, PVOID) {
    auto* a = static_cast<CUSBAudioAdapter*>(deferredContext);
    if (a == nullptr) return;
    while (StreamTransferContext* c = TakeCompletion(&a->captureCompletionLock, &a->captureCompletionList)) {
        ProcessCaptureCompletion(*a, c);
    }
}

namespace usbaudio {

VOID PrepareRenderUrb(CUSBAudioAdapter& a, StreamTransferContext* given) {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&a.renderLock, &handle);
    if (given != nullptr) {
        if (!a.AreDirectionsLinked() || IsSet(&a.renderStartedEvent)) given->byteCount = 0;
        InsertTailList(&a.renderContexts, &given->link);
    }
    bool submitted = false;
    const bool refused = !IsSet(&a.renderGoEvent) ||
                         (IsSet(&a.renderStopEvent) && IsListEmpty(&a.renderBlockList)) ||
                         IsSet(&a.renderErrorEvent) || IsListEmpty(&a.renderContexts);
    if (!refused) {
        PLIST_ENTRY entry = RemoveHeadList(&a.renderContexts);
        auto* c = CONTAINING_RECORD(entry, StreamTransferContext, link);
        const StreamFormat& device = a.DeviceFormat(FALSE);
        LONG bytes = 0;
        if (a.AreDirectionsLinked()) {
            if (IsSet(&a.renderStartedEvent)) {
                bytes = static_cast<LONG>(a.renderNominalBytes);
                if (bytes != 0) {
                    KLOCK_QUEUE_HANDLE deviation;
                    KeAcquireInStackQueuedSpinLock(&a.deviationLock, &deviation);
                    const LONG d = a.measuredDeviation;
                    const LONG extra = d < a.renderShortFrames ? a.renderShortFrames
                                                               : (d < a.renderExtraFrames ? d : a.renderExtraFrames);
                    a.measuredDeviation = d - extra;
                    KeReleaseInStackQueuedSpinLock(&deviation);
                    bytes += extra * static_cast<LONG>(device.blockAlign);
                }
            } else {
                bytes = static_cast<LONG>(c->byteCount);
            }
        } else {
            ULONG value = 0;
            AudioStreamingInterface* render = a.audioFunction.renderInterface;
            if (render != nullptr && render->feedbackPipe != nullptr) {
                KLOCK_QUEUE_HANDLE fb;
                KeAcquireInStackQueuedSpinLock(&render->feedbackLock, &fb);
                render->feedbackInUse = render->latestFeedback;
                value = render->feedbackInUse;
                KeReleaseInStackQueuedSpinLock(&fb);
            }
            bytes = static_cast<LONG>(a.audioFunction.GetNextTransferBytes(a.tuning.param1, value));
        }
        if (bytes <= 0 || static_cast<ULONG>(bytes) > a.renderTransferBytes) {
            // An impossible size goes through recovery, which pauses: refusing
            // quietly would hand the unit straight back to the thread.
            UA_TRACE_ERROR(g_usbAudioTrace, "render transfer of %d bytes refused (buffer %u)", bytes,
                           a.renderTransferBytes);
            KeSetEvent(&a.renderErrorEvent, IO_NO_INCREMENT, FALSE);
        } else {
            c->byteCount = static_cast<ULONG>(bytes);
            // Silence: unsigned 8-bit PCM rests at mid scale.
            RtlFillMemory(c->buffer, c->byteCount, device.bitsPerSample == 8 ? 0x80 : 0x00);
            c->owner = &a;
            NTSTATUS status;
            if (a.duplexUnit != 0) {
                const ULONG frame = BusFrame(a);
                if (a.renderRestart != 0) {
                    a.renderRestart = 0;
                    a.renderNextFrame = frame + 1;
                } else {
                    a.renderNextFrame += a.tuning.param1;
                }
                status = a.audioFunction.SendIsoOutAtFrame(c->mdl, c->byteCount, a.tuning.param1, RenderUrbComplete,
                                                           c, a.renderNextFrame);
            } else {
                status = a.audioFunction.SendIsoOut(c->mdl, c->byteCount, a.tuning.param1, RenderUrbComplete, c);
            }
            if (NT_SUCCESS(status)) {
                submitted = true;
            } else {
                UA_TRACE_ERROR(g_usbAudioTrace, "render submission failed 0x%08X", static_cast<unsigned>(status));
                KeSetEvent(&a.renderErrorEvent, IO_NO_INCREMENT, FALSE);
            }
        }
        if (!submitted) InsertHeadList(&a.renderContexts, &c->link);
    }
    if (submitted) {
        KeReleaseInStackQueuedSpinLock(&handle);
        return;
    }
    // The unit goes back before the count falls: a thread that sees drained
    // finds every unit returned.
    KeReleaseSemaphore(&a.renderTransferSlots, IO_NO_INCREMENT, 1, FALSE);
    KeReleaseInStackQueuedSpinLock(&handle);
    LowerInFlight(&a.renderInFlightLock, &a.renderInFlight, &a.renderDrainedEvent);
}

VOID SubmitFeedbackRead(CUSBAudioAdapter& a, PUCHAR buffer, StreamTransferContext* context) {
    if (!IsSet(&a.feedbackEnabledEvent) || IsSet(&a.renderErrorEvent)) {
        RefuseFeedback(a, buffer, context);
        return;
    }
    const ULONG bytes = a.audioFunction.GetFeedbackBufferSize();
    if (context == nullptr) {
        context = MakeContext(a, &buffer, bytes);
        if (context == nullptr) {
            UA_TRACE_ERROR(g_usbAudioTrace, "no memory for a feedback read");
            KeSetEvent(&a.renderErrorEvent, IO_NO_INCREMENT, FALSE);
            RefuseFeedback(a, buffer, nullptr);
            return;
        }
    }
    context->buffer = buffer;
    context->owner = &a;
    context->byteCount = bytes;
    const NTSTATUS status = a.audioFunction.RecvFeedback(buffer, bytes, FeedbackReadComplete, context);
    if (!NT_SUCCESS(status)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "feedback read not submitted 0x%08X", static_cast<unsigned>(status));
        KeSetEvent(&a.renderErrorEvent, IO_NO_INCREMENT, FALSE);
        RefuseFeedback(a, buffer, context);
    }
}

VOID SubmitCaptureUrb(CUSBAudioAdapter& a, PUCHAR buffer, StreamTransferContext* context) {
    if (IsSet(&a.captureStopEvent) || (!a.AreDirectionsLinked() && !IsSet(&a.captureGoEvent)) ||
        IsSet(&a.captureErrorEvent)) {
        RefuseCapture(a, buffer, context);
        return;
    }
    if (context == nullptr) {
        context = MakeContext(a, &buffer, a.captureTransferBytes);
        if (context == nullptr) {
            UA_TRACE_ERROR(g_usbAudioTrace, "no memory for a capture read of %u bytes", a.captureTransferBytes);
            KeSetEvent(&a.captureErrorEvent, IO_NO_INCREMENT, FALSE);
            RefuseCapture(a, buffer, nullptr);
            return;
        }
    }
    context->buffer = buffer;
    context->owner = &a;
    context->byteCount = a.captureTransferBytes;
    const ULONG frame = BusFrame(a);
    if (a.captureRestart != 0) {
        a.captureRestart = 0;
        a.captureNextFrame = frame + 7;
    } else {
        const ULONG candidate = a.captureNextFrame + a.tuning.param3;
        if (candidate < frame && a.captureNextFrame < candidate) {
            UA_TRACE_ERROR(g_usbAudioTrace, "capture schedule fell behind the bus");
            a.captureNextFrame = frame + 7;
        } else {
            a.captureNextFrame = candidate;
        }
    }
    const NTSTATUS status = a.audioFunction.ReceiveIsoIn(buffer, a.captureTransferBytes, a.tuning.param3,
                                                         CaptureUrbComplete, context, a.captureNextFrame);
    if (!NT_SUCCESS(status)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "capture read not submitted 0x%08X", static_cast<unsigned>(status));
        KeSetEvent(&a.captureErrorEvent, IO_NO_INCREMENT, FALSE);
        RefuseCapture(a, buffer, context);
    }
}

}  // namespace usbaudio
