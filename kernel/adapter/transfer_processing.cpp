// The transfer processing: every transfer the streaming threads prime is kept
// going by its own completion. A render completion is queued to the render DPC,
// which refills the same context from the stream's queued data and submits it
// at once; a capture completion is queued to the capture DPC, which hands the
// data to the rings and the stream's regions and resubmits the read; a feedback
// read updates the render rate in its completion routine and goes out again.
// The first refusal or failure of a chain returns its slot unit and its
// in-flight count, which is how the threads see a direction drain.
#include "kernel/adapter/transfer_processing.h"

#include <atomic>

#include "kernel/adapter/dump_selector.h"
#include "kernel/adapter/queued_lock.h"
#include "kernel/adapter/sample_layout.h"
#include "kernel/adapter/streaming_threads.h"
#include "kernel/usbaudio/allocation_settings.h"
#include "kernel/usbaudio/driver_trace.h"
#include "kernel/usbaudio/packet_figures.h"

using namespace usbaudio;

namespace {

constexpr ULONG kBufferTag = UA_POOL_TAG("USBA");

// The bus frame now; a bus interface without the query leaves `frame` as it is.
void ReadBusFrame(CUSBAudioAdapter& a, ULONG* frame) {
    const auto& bus = a.audioFunction.busInterface;
    if (bus.QueryBusTime != nullptr) bus.QueryBusTime(bus.BusContext, frame);
}

bool IsSet(PRKEVENT event) { return KeReadStateEvent(event) != 0; }
void Set(PRKEVENT event) { KeSetEvent(event, IO_NO_INCREMENT, FALSE); }

// A submission refused for a local reason: the recovery it leads to backs off.
void MarkSubmitFailure(LONG* flag) { InterlockedExchange(reinterpret_cast<LONG volatile*>(flag), 1); }

bool DeviceGone(NTSTATUS status) {
    return status == STATUS_NO_SUCH_DEVICE || status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_DELETE_PENDING;
}

// The stream side; null (no stream) while no miniport is registered.
IUSBAudioMiniportCallback* StreamOf(CUSBAudioAdapter& a) {
    return std::atomic_ref<PUSBAUDIOMINIPORTCALLBACK>(a.miniportCallback).load();
}

CUSBAudioAdapter* OwnerOf(PVOID context) {
    auto* c = static_cast<StreamTransferContext*>(context);
    if (c == nullptr || c->owner == nullptr) {
        UA_TRACE_ERROR(g_usbAudioTrace, "completion without a context or owner");
        return nullptr;
    }
    return static_cast<CUSBAudioAdapter*>(c->owner);
}

// What a render preparation puts into its transfer besides queued data.
enum class RenderFill {
    Prime,   // the thread's: silence unless data is already queued
    Refill,  // a completed transfer's: the stream's next data and the output mixer
};

// ---- What render and capture share -------------------------------------------------

// A direction's completions: their list, lock and DPC, the started event and
// last frame of the gap check, its period and the transfers in flight.
struct CompletionLane {
    PKSPIN_LOCK lock;
    PLIST_ENTRY list;
    UCHAR* draining;
    PKDPC dpc;
    PRKEVENT started;
    ULONG* lastFrame;
    ULONG periodMs;
    ULONG inFlight;
};

CompletionLane LaneOf(CUSBAudioAdapter& a, Direction d) {
    if (d == Direction::Capture) {
        return {&a.captureCompletionLock, &a.captureCompletionList, &a.captureDraining, &a.captureCompletionDpc,
                &a.captureStartedEvent,   &a.captureLastFrame,      a.tuning.param3,    a.tuning.param4};
    }
    return {&a.renderCompletionLock, &a.renderCompletionList, &a.renderDraining, &a.renderCompletionDpc,
            &a.renderStartedEvent,   &a.renderLastFrame,      a.tuning.param1,   a.tuning.param2};
}

// A chain of transfers of one kind runs on a unit of its slots and a count in flight.
struct TransferChain {
    PRKSEMAPHORE slots;
    PKSPIN_LOCK lock;
    ULONG* inFlight;
    PRKEVENT drained;
};

TransferChain RenderChain(CUSBAudioAdapter& a) {
    return {&a.renderTransferSlots, &a.renderInFlightLock, &a.renderInFlight, &a.renderDrainedEvent};
}
TransferChain CaptureChain(CUSBAudioAdapter& a) {
    return {&a.captureTransferSlots, &a.captureInFlightLock, &a.captureInFlight, &a.captureDrainedEvent};
}
TransferChain FeedbackChain(CUSBAudioAdapter& a) {
    return {&a.feedbackReadSlots, &a.feedbackInFlightLock, &a.feedbackInFlight, &a.feedbackDrainedEvent};
}

// A chain that submits nothing more gives its unit back, then its count: a
// thread that sees the direction drained finds every unit returned.
void ReturnUnit(const TransferChain& chain) { KeReleaseSemaphore(chain.slots, IO_NO_INCREMENT, 1, FALSE); }
void CountDown(const TransferChain& chain) { LowerInFlight(chain.lock, chain.inFlight, chain.drained); }

// Appends a completed context. The DPC is queued only when no run is queued or
// draining: one run takes every completion that arrives meanwhile, so a
// direction's completions are processed one at a time and in order.
void QueueCompletion(const CompletionLane& lane, StreamTransferContext* c) {
    bool queue;
    {
        QueuedLock held(lane.lock);
        queue = IsListEmpty(lane.list) != FALSE && *lane.draining == 0;
        InsertTailList(lane.list, &c->link);
        if (queue) *lane.draining = 1;
    }
    if (queue) KeInsertQueueDpc(lane.dpc, nullptr, nullptr);
}

// The next completion, or null, which ends the run.
StreamTransferContext* TakeCompletion(const CompletionLane& lane) {
    QueuedLock held(lane.lock);
    if (IsListEmpty(lane.list)) {
        *lane.draining = 0;
        return nullptr;
    }
    return CONTAINING_RECORD(RemoveHeadList(lane.list), StreamTransferContext, link);
}

// Moves the completed capture reads at the head of the submission order to the
// completion list; true when the DPC has to be queued for them. Lock held.
bool ReleaseCapturesInOrderLocked(CUSBAudioAdapter& a, const CompletionLane& lane) {
    const bool idle = IsListEmpty(lane.list) != FALSE && *lane.draining == 0;
    bool moved = false;
    while (IsListEmpty(&a.captureInSubmissionOrder) == FALSE) {
        auto* head = CONTAINING_RECORD(a.captureInSubmissionOrder.Flink, StreamTransferContext, orderLink);
        if (head->completed == 0) break;
        RemoveEntryList(&head->orderLink);
        InsertTailList(lane.list, &head->link);
        moved = true;
    }
    if (!idle || !moved) return false;
    *lane.draining = 1;
    return true;
}

// Capture reads join the submission order just before they go to the stack.
void EnterCaptureOrder(CUSBAudioAdapter& a, StreamTransferContext* c) {
    QueuedLock held(&a.captureCompletionLock);
    c->completed = 0;
    InsertTailList(&a.captureInSubmissionOrder, &c->orderLink);
}

// A read that completed, or one that never reached the stack (`submitted` 0),
// leaves its place; the reads after it that already completed follow it.
void LeaveCaptureOrder(CUSBAudioAdapter& a, StreamTransferContext* c, bool submitted) {
    const CompletionLane lane = LaneOf(a, Direction::Capture);
    bool queue;
    {
        QueuedLock held(lane.lock);
        if (submitted) {
            c->completed = 1;
        } else {
            RemoveEntryList(&c->orderLink);
        }
        queue = ReleaseCapturesInOrderLocked(a, lane);
    }
    if (queue) KeInsertQueueDpc(lane.dpc, nullptr, nullptr);
}

// The completion routine of both directions' transfers: the context records
// what completed and waits for its direction's DPC. Completions of one pipe may
// run on several processors at once and out of submission order: capture reads
// are processed in submission order all the same, so that their data reaches the
// stream in order.
void OnUrbComplete(Direction d, NTSTATUS status, ULONG bytes, ULONG startFrame, PVOID context, ULONG durationMs) {
    CUSBAudioAdapter* a = OwnerOf(context);
    if (a == nullptr) return;
    auto* c = static_cast<StreamTransferContext*>(context);
    ReadBusFrame(*a, &c->busFrame);
    c->status = status;
    c->bytesDone = bytes;
    c->startFrame = startFrame;
    c->durationMs = durationMs;
    if (d == Direction::Capture) {
        LeaveCaptureOrder(*a, c, true);
    } else {
        QueueCompletion(LaneOf(*a, d), c);
    }
}

// The gap check of a direction's completion; the first one after a (re)start
// only sets the started event.
NTSTATUS CheckGap(const CompletionLane& lane, StreamTransferContext* c, Direction d) {
    NTSTATUS status = c->status;
    if (!IsSet(lane.started)) {
        Set(lane.started);
    } else {
        switch (CheckFrameGap(*lane.lastFrame, c->busFrame, lane.periodMs, lane.inFlight)) {
            case FrameGap::Failed:
                UA_TRACE_ERROR(g_usbAudioTrace, "%s completions %u frames apart", DirectionName(d),
                               c->busFrame - *lane.lastFrame);
                if (NT_SUCCESS(status)) status = STATUS_UNEXPECTED_IO_ERROR;
                break;
            case FrameGap::Late:
                UA_TRACE_WARNING(g_usbAudioTrace, "%s completion %u frames after the last", DirectionName(d),
                                 c->busFrame - *lane.lastFrame);
                break;
            case FrameGap::Normal:
                break;
        }
    }
    *lane.lastFrame = c->busFrame;
    return status;
}

// A buffer of `bytes` unless one is given, and a zeroed context; false (with
// what was taken left in *buffer for the refusal to free) when either is short.
bool TakeContext(CUSBAudioAdapter& a, PUCHAR* buffer, ULONG bytes, StreamTransferContext** context) {
    if (*buffer == nullptr) {
        *buffer = bytes != 0 ? static_cast<PUCHAR>(ExAllocatePoolWithTag(g_driverAllocation.poolType, bytes, kBufferTag))
                             : nullptr;
        if (*buffer == nullptr) return false;
    }
    if (*context != nullptr) return true;
    *context = static_cast<StreamTransferContext*>(ExAllocateFromNPagedLookasideList(&a.contextPool));
    if (*context == nullptr) return false;
    RtlZeroMemory(*context, sizeof(**context));
    return true;
}

// A capture or feedback read that is not submitted (again) frees what it
// took, the caller's context and buffer too, and ends its chain.
void RefuseRead(CUSBAudioAdapter& a, const TransferChain& chain, PUCHAR buffer, StreamTransferContext* context) {
    if (context != nullptr) ExFreeToNPagedLookasideList(&a.contextPool, context);
    if (buffer != nullptr) ExFreePoolWithTag(buffer, kBufferTag);
    ReturnUnit(chain);
    CountDown(chain);
}

// ---- Render --------------------------------------------------------------------------

VOID RenderUrbComplete(NTSTATUS status, ULONG bytes, ULONG startFrame, PVOID context, ULONG durationMs) {
    OnUrbComplete(Direction::Render, status, bytes, startFrame, context, durationMs);
}

// The refill of a completed render transfer: in the DPC after a success, on a
// worker thread after a failure (where the preparation refuses and returns the
// context and its unit).
VOID RenderWorkItem(PDEVICE_OBJECT /*deviceObject*/, PVOID context) {
    auto* c = static_cast<StreamTransferContext*>(context);
    if (c == nullptr) return;
    if (c->workItem != nullptr) {
        IoFreeWorkItem(static_cast<PIO_WORKITEM>(c->workItem));
        c->workItem = nullptr;
    }
    auto* a = static_cast<CUSBAudioAdapter*>(c->owner);
    if (a == nullptr) return;
    if (IUSBAudioMiniportCallback* stream = StreamOf(*a)) {
        QueuedLock held(&a->renderLock);
        stream->NotifyStream(IsCapture(Direction::Render));
    }
    RefillRenderUrb(*a, c);
}

VOID RecycleRenderContext(CUSBAudioAdapter& a, StreamTransferContext* c) {
    if (c == nullptr) {
        UA_TRACE_ERROR(g_usbAudioTrace, "no render context to recycle");
        return;
    }
    {
        QueuedLock held(&a.renderLock);
        Set(&a.renderErrorEvent);
        InsertHeadList(&a.renderContexts, &c->link);
        ReturnUnit(RenderChain(a));
    }
    CountDown(RenderChain(a));
}

void ProcessRenderCompletion(CUSBAudioAdapter& a, StreamTransferContext* c) {
    const NTSTATUS status = CheckGap(LaneOf(a, Direction::Render), c, Direction::Render);
    a.asioMixer.OnRenderCompletion(c, c->startFrame + a.tuning.param1, a.asioTransport);
    // renderRestart is set anywhere and cleared only under renderLock.
    if (!NT_SUCCESS(status)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "render transfer failed 0x%08X", static_cast<unsigned>(status));
        if (DeviceGone(status)) SignalStreamError(a, Direction::Render);
        std::atomic_ref<UCHAR>(a.renderRestart).store(1);
        Set(&a.renderErrorEvent);
    } else if (c->bytesDone != c->byteCount) {
        UA_TRACE_WARNING(g_usbAudioTrace, "short render transfer %u of %u", c->bytesDone, c->byteCount);
        std::atomic_ref<UCHAR>(a.renderRestart).store(1);
        Set(&a.renderErrorEvent);
    }
    if (NT_SUCCESS(status)) {
        c->workItem = nullptr;
        RenderWorkItem(nullptr, c);
        return;
    }
    PIO_WORKITEM item = IoAllocateWorkItem(a.deviceObject);
    if (item == nullptr) {
        RecycleRenderContext(a, c);
        return;
    }
    c->workItem = item;
    IoQueueWorkItem(item, RenderWorkItem, DelayedWorkQueue, c);
}

// The size of the next render transfer in device bytes; negative or 0 when
// there is none to send.
LONG RenderTransferSize(CUSBAudioAdapter& a, StreamTransferContext* c, const StreamFormat& device) {
    if (a.AreDirectionsLinked()) {
        if (!IsSet(&a.renderStartedEvent)) return static_cast<LONG>(c->byteCount);  // the measured size
        LONG bytes = static_cast<LONG>(a.renderNominalBytes);
        if (bytes != 0) {
            QueuedLock held(&a.deviationLock);
            const DeviationDraw draw = DrawDeviation(a.measuredDeviation, a.renderShortFrames, a.renderExtraFrames);
            a.measuredDeviation = draw.left;
            bytes += draw.extra * static_cast<LONG>(device.blockAlign);
        }
        return bytes;
    }
    ULONG value = 0;
    AudioStreamingInterface* render = a.audioFunction.renderInterface;
    if (render != nullptr && render->feedbackPipe != nullptr) {
        QueuedLock held(&render->feedbackLock);
        render->feedbackInUse = render->latestFeedback;
        value = render->feedbackInUse;
    }
    return static_cast<LONG>(a.audioFunction.GetNextTransferBytes(a.tuning.param1, value));
}

// ---- Capture and feedback ------------------------------------------------------------

VOID CaptureUrbComplete(NTSTATUS status, ULONG bytes, ULONG startFrame, PVOID context, ULONG durationMs) {
    OnUrbComplete(Direction::Capture, status, bytes, startFrame, context, durationMs);
}

void DeliverToStream(CUSBAudioAdapter& a, StreamTransferContext* c) {
    IUSBAudioMiniportCallback* stream = StreamOf(a);
    if (stream == nullptr || !stream->TryEnterStream(IsCapture(Direction::Capture))) return;
    {
        OrdinarySpinLock held(&a.captureRegionLock);  // the interlocked list routines take it too
        if (IsListEmpty(&a.captureRegionList)) {
            // The stream queues its whole buffer again; this transfer's data is lost to it.
            stream->RearmCapture(IsCapture(Direction::Capture));
        } else {
            const ULONG delivered = DeliverCaptureRegions(a, c->buffer, c->bytesDone);
            stream->UpdatePosition(IsCapture(Direction::Capture), delivered, c->durationMs);
        }
    }
    // Outside the region lock: the port's service routine queues regions.
    stream->NotifyStream(IsCapture(Direction::Capture));
    stream->LeaveStream(IsCapture(Direction::Capture));
}

void ProcessCaptureCompletion(CUSBAudioAdapter& a, StreamTransferContext* c) {
    const NTSTATUS status = CheckGap(LaneOf(a, Direction::Capture), c, Direction::Capture);
    if (!NT_SUCCESS(status)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "capture read failed 0x%08X", static_cast<unsigned>(status));
        if (DeviceGone(status)) SignalStreamError(a, Direction::Capture);
        if (c->bytesDone == 0) UA_TRACE_WARNING(g_usbAudioTrace, "failed capture read carried no data");
        Set(&a.captureErrorEvent);
    } else {
        a.asioMixer.OnCapturePacket(c->bytesDone, c->startFrame + a.tuning.param3, a.asioTransport);
        CountPacket(a, c->bytesDone);
        LONG frames = 0;
        if (a.AreDirectionsLinked() && IsSet(&a.renderStartedEvent) &&
            CaptureDeviation(c->bytesDone, a.captureNominalBytes, a.DeviceFormat(Direction::Capture).blockAlign,
                             a.captureShortFrames, a.captureExtraFrames, &frames)) {
            QueuedLock held(&a.deviationLock);
            a.measuredDeviation += frames;
        }
        if (IsSet(&a.captureGoEvent)) {
            CAsioTransport& transport = a.asioTransport;
            transport.captureRing.Write(c->buffer, c->bytesDone, FALSE);
            if (transport.captureRing.Size() != 0) {
                while (transport.CompleteQueuedRead() != 0) {
                }
                if (transport.playbackRing.Size() != 0) {
                    CAudioFifo::RebalanceLocked(transport.captureRing, transport.playbackRing);
                }
            }
            DeliverToStream(a, c);
        }
    }
    // After a failure the error event makes the resubmission refuse, which
    // frees the context and its buffer and returns the unit.
    SubmitCaptureUrb(a, c->buffer, c);
}

VOID FeedbackRetryWorkItem(PDEVICE_OBJECT /*deviceObject*/, PVOID context) {
    auto* c = static_cast<StreamTransferContext*>(context);
    if (c == nullptr) return;
    if (c->workItem != nullptr) {
        IoFreeWorkItem(static_cast<PIO_WORKITEM>(c->workItem));
        c->workItem = nullptr;
    }
    // While the error event is set the submission refuses: a failed read ends
    // the loop until the render thread's recovery starts it again.
    if (c->owner != nullptr) SubmitFeedbackRead(*static_cast<CUSBAudioAdapter*>(c->owner), c->buffer, c);
}

VOID FeedbackReadComplete(NTSTATUS status, ULONG feedback, ULONG /*startFrame*/, PVOID context, ULONG) {
    CUSBAudioAdapter* a = OwnerOf(context);
    if (a == nullptr) return;
    auto* c = static_cast<StreamTransferContext*>(context);
    if (!NT_SUCCESS(status)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "feedback read failed 0x%08X", static_cast<unsigned>(status));
        if (DeviceGone(status)) UA_TRACE_ERROR(g_usbAudioTrace, "the unit is gone");
        Set(&a->renderErrorEvent);
        PIO_WORKITEM item = IoAllocateWorkItem(a->deviceObject);
        if (item == nullptr) {
            RefuseRead(*a, FeedbackChain(*a), c->buffer, c);
            return;
        }
        c->workItem = item;
        IoQueueWorkItem(item, FeedbackRetryWorkItem, DelayedWorkQueue, c);
        return;
    }
    AudioStreamingInterface* render = a->audioFunction.renderInterface;
    if (render != nullptr) {
        const ULONG nominal = NominalFeedback(a->audioFunction.highSpeed != FALSE, render->sampleRate);
        const ULONG value = CheckFeedbackValue(feedback, nominal);
        if (value != feedback) {
            UA_TRACE_WARNING(g_usbAudioTrace, "feedback 0x%X replaced by nominal 0x%X", feedback, nominal);
        }
        if (render->feedbackPipe != nullptr) {
            QueuedLock held(&render->feedbackLock);
            render->latestFeedback = value;
        }
    }
    // Feedback completions overlap on several processors: one claim of the
    // 0 -> 1 transition, so the render units are released exactly once.
    if (InterlockedCompareExchange(reinterpret_cast<LONG volatile*>(&a->feedbackValid), 1, 0) == 0) {
        KeReleaseSemaphore(&a->renderTransferSlots, IO_NO_INCREMENT, static_cast<LONG>(a->tuning.param2), FALSE);
    }
    c->workItem = nullptr;
    SubmitFeedbackRead(*a, c->buffer, c);
}

}  // namespace

namespace {

// One DPC run of a direction: every completion queued meanwhile, in order.
void DrainCompletions(PVOID deferredContext, Direction d) {
    auto* a = static_cast<CUSBAudioAdapter*>(deferredContext);
    if (a == nullptr) {
        UA_TRACE_ERROR(g_usbAudioTrace, "%s completion DPC without an adapter", DirectionName(d));
        return;
    }
    const CompletionLane lane = LaneOf(*a, d);
    while (StreamTransferContext* c = TakeCompletion(lane)) {
        if (d == Direction::Capture) {
            ProcessCaptureCompletion(*a, c);
        } else {
            ProcessRenderCompletion(*a, c);
        }
    }
}

}  // namespace

VOID RenderCompletionDpcRoutine(PKDPC, PVOID deferredContext, PVOID, PVOID) {
    DrainCompletions(deferredContext, Direction::Render);
}

VOID CaptureCompletionDpcRoutine(PKDPC, PVOID deferredContext, PVOID, PVOID) {
    DrainCompletions(deferredContext, Direction::Capture);
}

namespace usbaudio {

// ---- Arithmetic ----------------------------------------------------------------------

DeviationDraw DrawDeviation(LONG deviation, LONG shortFrames, LONG extraFrames) {
    const LONG extra = deviation < shortFrames ? shortFrames : (deviation < extraFrames ? deviation : extraFrames);
    return {extra, deviation - extra};
}

FrameGap CheckFrameGap(ULONG lastFrame, ULONG busFrame, ULONG periodMs, ULONG inFlight) {
    const ULONG gap = busFrame - lastFrame;
    if (gap >= periodMs * inFlight) return FrameGap::Failed;
    return gap > periodMs ? FrameGap::Late : FrameGap::Normal;
}

ULONG CheckFeedbackValue(ULONG value, ULONG nominal) {
    constexpr ULONG kOneSample = 0x10000;
    const ULONGLONG low = nominal > kOneSample ? nominal - kOneSample : 0;
    const ULONGLONG high = static_cast<ULONGLONG>(nominal) + kOneSample;
    if (value == 0 || value < kOneSample || value < low || value > high) return nominal;
    return value;
}

ULONG NextCaptureFrame(ULONG nextFrame, ULONG busFrame, ULONG periodMs, bool restart, bool* fellBehind) {
    *fellBehind = false;
    if (restart) return busFrame + kCaptureLeadFrames;
    const ULONG candidate = nextFrame + periodMs;
    if (candidate < busFrame && nextFrame < candidate) {
        *fellBehind = true;
        return busFrame + kCaptureLeadFrames;
    }
    return candidate;
}

bool CaptureDeviation(ULONG bytes, ULONG nominalBytes, ULONG blockAlign, LONG shortFrames, LONG extraFrames,
                      LONG* frames) {
    if (blockAlign == 0) return false;
    const LONGLONG x = (static_cast<LONGLONG>(bytes) - static_cast<LONGLONG>(nominalBytes)) / blockAlign;
    if (x < shortFrames || x > extraFrames) return false;
    *frames = static_cast<LONG>(x);
    return true;
}

// ---- The per-transfer data loops -----------------------------------------------------

UCHAR RenderSilence(CUSBAudioAdapter& a, const StreamFormat& device) {
    // Only a DSD session's ring idles at a byte of its own; PCM rings idle at 0,
    // which is not silence for unsigned 8-bit samples: they rest at mid scale.
    CAudioFifo& ring = a.asioTransport.playbackRing;
    if (ring.Size() != 0 && ring.FillByte() != 0) return ring.FillByte();
    return device.bitsPerSample == 8 ? 0x80 : 0x00;
}

ULONG FillRenderTransfer(CUSBAudioAdapter& a, PUCHAR buffer, ULONG clientBytes, IUSBAudioMiniportCallback* stream) {
    const StreamFormat& device = a.DeviceFormat(Direction::Render);
    const StreamFormat& client = a.ClientFormat(Direction::Render);
    const ULONG clientFrame = FrameBytes(client);
    const ULONG deviceFrame = FrameBytes(device);
    // A closed stream's format moves nothing.
    if (clientFrame == 0 || deviceFrame == 0) return 0;
    ULONG left = clientBytes;
    ULONG written = 0;
    while (left > 0) {
        DataBlockEntry* block;
        ULONG n;
        {
            // One acquisition per block: a block this transfer uses up leaves
            // the list here, one it leaves data in stays at the head.
            OrdinarySpinLock held(&a.renderBlockLock);  // the interlocked list routines take it too
            if (IsListEmpty(&a.renderBlockList)) break;
            block = CONTAINING_RECORD(a.renderBlockList.Flink, DataBlockEntry, links);
            n = block->remaining < left ? block->remaining : left;
            if (n == block->remaining) RemoveHeadList(&a.renderBlockList);
        }
        const ULONG room = a.renderTransferBytes > written ? a.renderTransferBytes - written : 0;
        ConvertSampleLayout(buffer + written, room, block->current, n, device.channels, device.bitsPerSample,
                            client.channels, client.bitsPerSample);
        written += ScaleFrames(n, clientFrame, deviceFrame);
        if (stream != nullptr) stream->SilenceStream(IsCapture(Direction::Render), block->current, n);
        block->current += n;
        block->remaining -= n;
        left -= n;
        if (block->remaining == 0) ExFreeToNPagedLookasideList(&a.blockPool, block);
    }
    return clientBytes - left;
}

ULONG DeliverCaptureRegions(CUSBAudioAdapter& a, const UCHAR* data, ULONG deviceBytes) {
    const StreamFormat& device = a.DeviceFormat(Direction::Capture);
    const StreamFormat& client = a.ClientFormat(Direction::Capture);
    const ULONG clientFrame = FrameBytes(client);
    const ULONG deviceFrame = FrameBytes(device);
    ULONG left = ScaleFrames(deviceBytes, deviceFrame, clientFrame);
    ULONG read = 0;
    ULONG delivered = 0;
    const bool dump = IsDumpSelected(DumpCaptureRegions);
    while (left > 0 && !IsListEmpty(&a.captureRegionList)) {
        auto* region = CONTAINING_RECORD(a.captureRegionList.Flink, DataBlockEntry, links);
        const ULONG n = region->remaining < left ? region->remaining : left;
        const ULONG source = ScaleFrames(n, clientFrame, deviceFrame);
        ConvertSampleLayout(region->current, region->remaining, data + read, source, client.channels,
                            client.bitsPerSample, device.channels, device.bitsPerSample);
        read += source;
        if (dump) DumpBytes(region->current, n);
        region->current += n;
        region->remaining -= n;
        left -= n;
        delivered += n;
        if (region->remaining == 0) {
            RemoveHeadList(&a.captureRegionList);
            ExFreeToNPagedLookasideList(&a.blockPool, region);
        }
    }
    return delivered;
}

// ---- Render preparation --------------------------------------------------------------

namespace {

// The submission of a filled render transfer: on the mixer's list first (the
// stack may complete it at once), then at the next frame of the schedule on a
// duplex unit, as soon as possible otherwise. renderLock held.
NTSTATUS SubmitRenderTransfer(CUSBAudioAdapter& a, StreamTransferContext* c) {
    a.asioMixer.AppendTransfer(c);
    NTSTATUS status;
    if (a.duplexUnit != 0) {
        ULONG frame = 0;
        ReadBusFrame(a, &frame);
        if (std::atomic_ref<UCHAR>(a.renderRestart).exchange(0) != 0) {
            a.renderNextFrame = frame + 1;
        } else {
            a.renderNextFrame += a.tuning.param1;
        }
        status = a.audioFunction.SendIsoOutAtFrame(c->mdl, c->byteCount, a.tuning.param1, RenderUrbComplete, c,
                                                   a.renderNextFrame);
    } else {
        status = a.audioFunction.SendIsoOut(c->mdl, c->byteCount, a.tuning.param1, RenderUrbComplete, c);
    }
    if (!NT_SUCCESS(status)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "render submission failed 0x%08X", static_cast<unsigned>(status));
        a.asioMixer.RemoveTransfer(c);
        MarkSubmitFailure(&a.renderSubmitFailed);
        Set(&a.renderErrorEvent);
    }
    return status;
}

// Sizes and fills context c (taken off renderContexts) and submits it; false
// when it was not submitted. A refill asks the stream for its next data and
// mixes an output-only session in; a priming sends what is queued, or
// silence. renderLock held.
bool SendRenderUrb(CUSBAudioAdapter& a, StreamTransferContext* c, RenderFill fill) {
    const StreamFormat& device = a.DeviceFormat(Direction::Render);
    const StreamFormat& client = a.ClientFormat(Direction::Render);
    const LONG bytes = RenderTransferSize(a, c, device);
    if (bytes <= 0 || static_cast<ULONG>(bytes) > a.renderTransferBytes) {
        // An impossible size goes through recovery, which pauses: refusing
        // quietly would hand the unit straight back to the thread.
        UA_TRACE_ERROR(g_usbAudioTrace, "render transfer of %d bytes refused (buffer %u)", bytes,
                       a.renderTransferBytes);
        Set(&a.renderErrorEvent);
        return false;
    }
    c->byteCount = static_cast<ULONG>(bytes);
    const ULONG clientBytes = ScaleFrames(c->byteCount, FrameBytes(device), FrameBytes(client));
    RtlFillMemory(c->buffer, c->byteCount, RenderSilence(a, device));
    IUSBAudioMiniportCallback* stream = StreamOf(a);
    const UCHAR render = IsCapture(Direction::Render);
    const ULONG duration = a.audioFunction.GetTransferDuration(a.tuning.param1);
    if (stream != nullptr && fill == RenderFill::Refill) stream->PullRenderData(render, clientBytes, duration);
    const bool entered = stream != nullptr && stream->TryEnterStream(render) != FALSE;
    const ULONG consumed = entered ? FillRenderTransfer(a, c->buffer, clientBytes, stream) : 0;
    if (fill == RenderFill::Refill && a.asioTransport.captureRing.Size() == 0 &&
        a.asioTransport.playbackRing.Size() != 0) {
        a.asioMixer.MixIntoBuffer(c->byteCount, c->buffer);
    }
    c->owner = &a;
    if (IsDumpSelected(DumpRenderTransfers)) DumpBytes(c->buffer, c->byteCount);
    const NTSTATUS status = SubmitRenderTransfer(a, c);
    if (entered) {
        if (consumed > 0) {
            stream->UpdatePosition(render, consumed, duration);
        } else {
            stream->NotifyStream(render);  // so that the port refills the stream
        }
        stream->LeaveStream(render);
    }
    return NT_SUCCESS(status);
}

// One render preparation under renderLock: a returned context joins the tail
// of renderContexts, the head goes out. A transfer that is not submitted puts
// its context back first and ends the chain; a submitted one keeps the unit
// and the count for the refill its completion starts.
VOID PrepareRenderUrb(CUSBAudioAdapter& a, RenderFill fill, StreamTransferContext* returned) {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&a.renderLock, &handle);
    if (returned != nullptr) {
        // A context the measurement sized keeps its size until render has started.
        if (!a.AreDirectionsLinked() || IsSet(&a.renderStartedEvent)) returned->byteCount = 0;
        InsertTailList(&a.renderContexts, &returned->link);
    }
    const bool refused = !IsSet(&a.renderGoEvent) ||
                         (IsSet(&a.renderStopEvent) && IsListEmpty(&a.renderBlockList)) ||
                         IsSet(&a.renderErrorEvent) || IsListEmpty(&a.renderContexts);
    if (!refused) {
        auto* c = CONTAINING_RECORD(RemoveHeadList(&a.renderContexts), StreamTransferContext, link);
        if (SendRenderUrb(a, c, fill)) {
            KeReleaseInStackQueuedSpinLock(&handle);
            return;
        }
        InsertHeadList(&a.renderContexts, &c->link);
    }
    ReturnUnit(RenderChain(a));
    KeReleaseInStackQueuedSpinLock(&handle);
    CountDown(RenderChain(a));
}

}  // namespace

VOID PrimeRenderUrb(CUSBAudioAdapter& a) { PrepareRenderUrb(a, RenderFill::Prime, nullptr); }

VOID RefillRenderUrb(CUSBAudioAdapter& a, StreamTransferContext* completed) {
    PrepareRenderUrb(a, RenderFill::Refill, completed);
}

// ---- Capture and feedback submission -------------------------------------------------

VOID SubmitCaptureUrb(CUSBAudioAdapter& a, PUCHAR buffer, StreamTransferContext* context) {
    // Linked directions keep their reads going without go: render is paced by them.
    if (IsSet(&a.captureStopEvent) || (!a.AreDirectionsLinked() && !IsSet(&a.captureGoEvent)) ||
        IsSet(&a.captureErrorEvent)) {
        RefuseRead(a, CaptureChain(a), buffer, context);
        return;
    }
    if (!TakeContext(a, &buffer, a.captureTransferBytes, &context)) {
        // Through recovery, which backs off, so that the thread does not take
        // the unit straight back.
        UA_TRACE_ERROR(g_usbAudioTrace, "no memory for a capture read of %u bytes", a.captureTransferBytes);
        MarkSubmitFailure(&a.captureSubmitFailed);
        Set(&a.captureErrorEvent);
        RefuseRead(a, CaptureChain(a), buffer, context);
        return;
    }
    context->buffer = buffer;
    context->owner = &a;
    context->byteCount = a.captureTransferBytes;
    ULONG frame = 0;
    ReadBusFrame(a, &frame);
    // The thread's priming and the DPC's resubmissions schedule side by side:
    // each read claims its own start frame.
    const bool restart = std::atomic_ref<UCHAR>(a.captureRestart).exchange(0) != 0;
    std::atomic_ref<ULONG> next(a.captureNextFrame);
    ULONG previous = next.load();
    ULONG start;
    bool fellBehind;
    do {
        start = NextCaptureFrame(previous, frame, a.tuning.param3, restart, &fellBehind);
    } while (!next.compare_exchange_weak(previous, start));
    if (fellBehind) UA_TRACE_ERROR(g_usbAudioTrace, "capture schedule fell behind the bus");
    EnterCaptureOrder(a, context);
    const NTSTATUS status = a.audioFunction.ReceiveIsoIn(buffer, a.captureTransferBytes, a.tuning.param3,
                                                         CaptureUrbComplete, context, start);
    if (!NT_SUCCESS(status)) {
        LeaveCaptureOrder(a, context, false);
        UA_TRACE_ERROR(g_usbAudioTrace, "capture read not submitted 0x%08X", static_cast<unsigned>(status));
        MarkSubmitFailure(&a.captureSubmitFailed);
        Set(&a.captureErrorEvent);
        RefuseRead(a, CaptureChain(a), buffer, context);
    }
}

VOID SubmitFeedbackRead(CUSBAudioAdapter& a, PUCHAR buffer, StreamTransferContext* context) {
    if (IsSet(&a.renderErrorEvent)) UA_TRACE_ERROR(g_usbAudioTrace, "feedback read refused after an error");
    if (IsSet(&a.renderErrorEvent) || !IsSet(&a.feedbackEnabledEvent)) {
        RefuseRead(a, FeedbackChain(a), buffer, context);
        return;
    }
    const ULONG bytes = a.audioFunction.GetFeedbackBufferSize();
    if (!TakeContext(a, &buffer, bytes, &context)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "no memory for a feedback read");
        MarkSubmitFailure(&a.renderSubmitFailed);
        Set(&a.renderErrorEvent);
        RefuseRead(a, FeedbackChain(a), buffer, context);
        return;
    }
    context->buffer = buffer;
    context->owner = &a;
    context->byteCount = bytes;
    const NTSTATUS status = a.audioFunction.RecvFeedback(buffer, bytes, FeedbackReadComplete, context);
    if (!NT_SUCCESS(status)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "feedback read not submitted 0x%08X", static_cast<unsigned>(status));
        // Through recovery, so that the thread does not retake the unit at once.
        MarkSubmitFailure(&a.renderSubmitFailed);
        Set(&a.renderErrorEvent);
        RefuseRead(a, FeedbackChain(a), buffer, context);
    }
}

}  // namespace usbaudio
