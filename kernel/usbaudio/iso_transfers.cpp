// Render transfers laid out in packets and submitted, capture and feedback
// reads, the feedback completion, and the figures the adapter sizes its
// transfers and buffers by.
#include "kernel/usbaudio/iso_transfers.h"

#include "kernel/usbaudio/allocation_settings.h"
#include "kernel/usbaudio/device_quirks.h"
#include "kernel/usbaudio/driver_trace.h"
#include "kernel/usbaudio/feedback_parsing.h"
#include "kernel/usbaudio/sample_rate_pattern.h"
#include "kernel/usbaudio/uac_descriptors.h"

namespace {

// The direction flag is absent, which marks an OUT transfer. With the ASAP flag the bus driver
// picks the start frame, so the 0 that SendIsoOut passes has no effect; SendIsoOutAtFrame leaves
// the flag out so that its own frame counts.
constexpr ULONG kRenderAsapFlags = USBD_START_ISO_TRANSFER_ASAP;
constexpr ULONG kInAsapFlags = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;

bool HasLengthHeaders(const CUSBCL& function) {
    return LookUpDeviceQuirks(function.deviceDescriptor.idVendor, function.deviceDescriptor.idProduct)
        .lengthHeaderOnOutPackets;
}

// Copies feedbackInUse under feedbackLock and releases the lock before any planning starts, so a
// whole transfer is sized from one value. Holding the lock raises the processor to dispatch level
// until the release.
ULONG ReadFeedbackInUse(AudioStreamingInterface* render) {
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&render->feedbackLock, &lock);
    const ULONG value = render->feedbackInUse;
    KeReleaseInStackQueuedSpinLock(&lock);
    return value;
}

// Clears the URB and fills the fields that render and feedback transfers share; the caller adds
// the buffer and the packet entries afterwards, because the clearing would wipe them. The memory
// behind urb must have room for the given packets. With 0 packets one entry is still cleared,
// while the header length states the size for none.
VOID BuildIsoUrb(PURB urb, ULONG packets, USBD_PIPE_HANDLE pipe, ULONG flags, ULONG startFrame) {
    RtlZeroMemory(urb, USBCL_ISO_URB_SIZE(packets > 0 ? packets : 1));
    urb->UrbHeader.Length = static_cast<USHORT>(USBCL_ISO_URB_SIZE(packets));
    urb->UrbHeader.Function = URB_FUNCTION_ISOCH_TRANSFER;
    _URB_ISOCH_TRANSFER& t = urb->UrbIsochronousTransfer;
    t.PipeHandle = pipe;
    t.TransferFlags = flags;
    t.StartFrame = startFrame;
    t.NumberOfPackets = packets;
}

}  // namespace

bool IsRenderPacedByCapture(const CUSBAudioCL& function) {
    if (function.sameClock) return true;
    const AudioStreamingInterface* capture = function.captureInterface;
    // Alternate 1 is read below, so the array must hold at least two entries. Without them there
    // is no endpoint to inspect and render is not paced by capture.
    if (capture == nullptr || capture->alternateCount < 2 || capture->alternates == nullptr) return false;
    const PUSB_ENDPOINT_DESCRIPTOR endpoint = capture->alternates[1].dataEndpoint;
    return endpoint != nullptr &&
           ((endpoint->bmAttributes >> usbaudio::kEndpointUsageShift) & 3) == usbaudio::kUsageImplicitFeedbackData;
}

RenderSizing CurrentRenderSizing(const CUSBAudioCL& function) {
    if (IsRenderPacedByCapture(function)) return RenderSizing::Slaved;
    const AudioStreamingInterface* render = function.renderInterface;
    if (render != nullptr && render->feedbackPipe != nullptr) return RenderSizing::ExplicitFeedback;
    return RenderSizing::Pattern;
}

// Gathers the planner's inputs from the function's current state. A missing pattern row or render
// interface leaves the matching fields at the defaults of RenderFigures; CheckRenderFigures later
// decides whether the chosen mode can work with them.
RenderFigures CurrentRenderFigures(const CUSBAudioCL& function, ULONG feedback) {
    RenderFigures f;
    f.mode = CurrentRenderSizing(function);
    f.highSpeed = function.highSpeed != FALSE;
    f.renderInterval = function.renderInterval;
    f.feedback = feedback;
    if (const auto* row = static_cast<const SampleRatePatternRow*>(function.patternRow)) {
        // Pattern entries are samples per frame or microframe, so the bus speeds need separate
        // sequences: 48000 Hz is 48 samples in a 1 ms frame but 6 in a 125 us microframe.
        f.pattern = f.highSpeed ? RenderPattern{row->highSpeed, row->highSpeedCount}
                                : RenderPattern{row->fullSpeed, row->fullSpeedCount};
    }
    if (const AudioStreamingInterface* render = function.renderInterface) {
        f.frameBytes = render->frameBytes;
        f.nominalPacketBytes = render->nominalPacketBytes;
        f.exactRate = render->exactRate != FALSE;
    }
    return f;
}

// Predicts the size of the next render transfer without advancing anything. With 4-byte frames on
// high speed, interval 1, a feedback of 0x60000 and an empty accumulator, 1 ms is 8 packets of 6
// samples: 48 samples, so 192 bytes. Figures that fail the check give 0.
ULONG CUSBAudioCL::GetNextTransferBytes(ULONG periodMs, ULONG feedback) {
    if (renderInterface == nullptr) return 0;
    RenderFigures f = CurrentRenderFigures(*this, feedback);
    // The mode is chosen again here because NextRenderTransferSamples answers 0 for Slaved; render
    // paced by capture thus still gets a figure from its feedback pipe or its pattern.
    f.mode = renderInterface->feedbackPipe != nullptr ? RenderSizing::ExplicitFeedback : RenderSizing::Pattern;
    const RenderCursor cursor{patternIndex, renderInterface->feedbackAccumulator};
    return NextRenderTransferSamples(f, cursor, periodMs) * f.frameBytes;
}

// Common path of both render entry points: take a record, plan the packets, copy into a bounce
// buffer if the unit wants length headers, build the URB and send it. On failure everything taken
// here is released and the callback is not called from here. After a successful send, the record,
// URB and bounce buffer belong to the transfer and must not be touched.
NTSTATUS CUSBAudioCL::SubmitRender(PMDL stream, ULONG length, ULONG periodMs, TransferCompleteCallback callback,
                                   PVOID context, ULONG flags, ULONG startFrame) {
    AudioStreamingInterface* render = renderInterface;
    if (render == nullptr || render->dataPipe == nullptr) return STATUS_NOT_SUPPORTED;

    USBTransferRecord* record = AllocateTransferRecord();
    if (record == nullptr) {
        UA_TRACE_ERROR(g_usbAudioTrace, "render transfer: no transfer record");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    record->owner = this;
    record->callback = callback;
    record->context = context;
    // These fields are set before the first use of fail, which reads ownedBuffer to decide whether
    // there is a buffer to free.
    record->ownedBuffer = nullptr;
    record->ownedBufferSize = 0;
    record->headerBytes = 0;
    record->urb = nullptr;
    if (length == 0) UA_TRACE_WARNING(g_usbAudioTrace, "render transfer of 0 bytes");

    // Single exit for failures after the record exists. The URB is passed in because most failures
    // happen before there is one; the record goes last since it holds the bounce buffer pointer.
    auto fail = [&](NTSTATUS status, PURB urb) {
        if (urb != nullptr) FreeIsoUrb(urb);
        if (record->ownedBuffer != nullptr) ExFreePool(record->ownedBuffer);
        FreeTransferRecord(record);
        UA_TRACE_ERROR(g_usbAudioTrace, "render transfer of %u bytes failed 0x%08X", length,
                       static_cast<unsigned>(status));
        return status;
    };

    const RenderSizing mode = CurrentRenderSizing(*this);
    const bool headers = HasLengthHeaders(*this);
    // The length-header unit is only laid out from its pattern.
    if (headers && mode != RenderSizing::Pattern) return fail(STATUS_UNSUCCESSFUL, nullptr);

    // The feedback value is read, and its lock taken, only when packets are sized from it; the
    // other modes pass 0, which their checks ignore.
    const RenderFigures figures =
        CurrentRenderFigures(*this, mode == RenderSizing::ExplicitFeedback ? ReadFeedbackInUse(render) : 0);
    // Planning works on a copy of the position, so a refused plan leaves the members as they were.
    // The untouched copy serves to undo the advance when the send fails.
    const RenderCursor before{patternIndex, render->feedbackAccumulator};
    RenderCursor cursor = before;
    RenderPlan plan;
    NTSTATUS status = PlanRenderTransfer(figures, length, periodMs, cursor, plan);
    if (!NT_SUCCESS(status)) return fail(status, nullptr);

    PVOID buffer = nullptr;
    PMDL mdl = stream;
    if (headers) {
        // Each packet grows by a 4-byte length: 8 packets with 192 bytes of audio need 192 + 32 =
        // 224 bytes.
        const ULONG bounceLength = plan.transferLength + 4 * plan.packetCount;
        // A plan without packets needs no bounce buffer, so the pool is not asked for 0 bytes and
        // the URB goes out with neither buffer nor MDL.
        if (bounceLength != 0) {
            record->ownedBuffer = ExAllocatePoolWithTag(g_driverAllocation.poolType, bounceLength, kBounceTag);
            if (record->ownedBuffer == nullptr) return fail(STATUS_INSUFFICIENT_RESOURCES, nullptr);
            record->ownedBufferSize = bounceLength;
            record->headerBytes = 4 * plan.packetCount;
            // The processor copies the audio itself, so the MDL's pages need a system address. The
            // mapping can fail when resources are short, and the bounce buffer is then released
            // through fail.
            const auto* source =
                static_cast<const UCHAR*>(MmGetSystemAddressForMdlSafe(stream, g_driverAllocation.pagePriority));
            if (source == nullptr) return fail(STATUS_INSUFFICIENT_RESOURCES, nullptr);
            // Rewrites the plan's offsets, lengths and total to positions in the bounce buffer. It
            // must run before the URB is filled from the plan below.
            LayOutLengthHeaders(plan, source, length, static_cast<UCHAR*>(record->ownedBuffer), bounceLength);
        }
        // The URB describes its data by address or by MDL: the bounce buffer goes by address,
        // while the caller's stream keeps its MDL and is sent without a copy.
        buffer = record->ownedBuffer;
        mdl = nullptr;
    }

    PURB urb = AllocateIsoUrb();
    if (urb == nullptr) return fail(STATUS_INSUFFICIENT_RESOURCES, nullptr);
    BuildIsoUrb(urb, plan.packetCount, render->dataPipe->PipeHandle, flags, startFrame);
    _URB_ISOCH_TRANSFER& t = urb->UrbIsochronousTransfer;
    t.TransferBuffer = buffer;
    t.TransferBufferMDL = mdl;
    t.TransferBufferLength = plan.transferLength;
    for (ULONG i = 0; i < plan.packetCount; ++i) {
        t.IsoPacket[i].Offset = plan.packets[i].offset;
        t.IsoPacket[i].Length = plan.packets[i].length;
    }

    // The next build sees the advanced state even when this one completes at once.
    patternIndex = cursor.patternIndex;
    render->feedbackAccumulator = cursor.feedbackAccumulator;
    record->urb = urb;
    record->pipe = render->dataPipe;
    // A pending result also passes NT_SUCCESS, so the advanced position is kept for a transfer
    // still under way.
    status = SendUrbAsync(urb, record);
    if (!NT_SUCCESS(status)) {
        // Nothing went out: the next transfer carries these frames.
        patternIndex = before.patternIndex;
        render->feedbackAccumulator = before.feedbackAccumulator;
        return fail(status, urb);
    }
    return status;
}

NTSTATUS CUSBAudioCL::SendIsoOut(PMDL stream, ULONG length, ULONG periodMs, TransferCompleteCallback callback,
                                 PVOID context) {
    return SubmitRender(stream, length, periodMs, callback, context, kRenderAsapFlags, 0);
}

NTSTATUS CUSBAudioCL::SendIsoOutAtFrame(PMDL stream, ULONG length, ULONG periodMs, TransferCompleteCallback callback,
                                        PVOID context, ULONG startFrame) {
    return SubmitRender(stream, length, periodMs, callback, context, 0, startFrame);
}

// The period is ignored because the length alone sizes a capture read. A missing capture interface
// and a capture interface without a data pipe are reported with different statuses.
NTSTATUS CUSBAudioCL::ReceiveIsoIn(PVOID buffer, ULONG length, ULONG, TransferCompleteCallback callback,
                                   PVOID context, ULONG startFrame) {
    if (captureInterface == nullptr) return STATUS_INVALID_PARAMETER;
    if (captureInterface->dataPipe == nullptr) return STATUS_NOT_SUPPORTED;
    return SubmitTransfer(captureInterface->dataPipe, buffer, length, kInAsapFlags, callback, context, startFrame);
}

// Starts one asynchronous feedback read with its own IRP and completion routine. A failure status
// means nothing was sent and the callback will not run. Once the IRP is handed down the result is
// success, even if the transfer fails later, so the caller learns the outcome from the callback
// and must keep the buffer valid until then.
NTSTATUS CUSBAudioCL::RecvFeedback(PVOID buffer, ULONG length, FeedbackCompleteCallback callback, PVOID context) {
    PUSBD_PIPE_INFORMATION pipe = renderInterface != nullptr ? renderInterface->feedbackPipe : nullptr;
    if (pipe == nullptr || pipe->PipeType != UsbdPipeTypeIsochronous) {
        UA_TRACE_ERROR(g_usbAudioTrace, "feedback read without an isochronous feedback pipe");
        return STATUS_INVALID_PARAMETER;
    }
    USBTransferRecord* record = AllocateTransferRecord();
    if (record == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    record->owner = this;
    record->feedbackCallback = callback;
    record->context = context;
    record->ownedBuffer = nullptr;
    record->ownedBufferSize = 0;
    record->pipe = pipe;
    record->urb = nullptr;

    const ULONG maxPacket = pipe->MaximumPacketSize;
    ULONG packets = 1;
    // The test for 0 protects the division below; a zero packet size is refused further down.
    if (maxPacket != 0 && length > maxPacket) {
        UA_TRACE_WARNING(g_usbAudioTrace, "feedback read of %u bytes beyond packet size %u", length, maxPacket);
        // Rounds up so that the tail gets a packet of its own: 10 bytes with a packet size of 4
        // give (10 + 3) / 4 = 3 packets.
        packets = (length + maxPacket - 1) / maxPacket;
    }
    // A pooled URB holds 64 packets; more would be written past its end.
    if (maxPacket == 0 || packets > USBCL_MAX_ISO_PACKETS) {
        UA_TRACE_ERROR(g_usbAudioTrace, "feedback read of %u bytes with packet size %u refused", length, maxPacket);
        FreeTransferRecord(record);
        return STATUS_INVALID_PARAMETER;
    }
    PURB urb = AllocateIsoUrb();
    if (urb == nullptr) {
        FreeTransferRecord(record);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    BuildIsoUrb(urb, packets, pipe->PipeHandle, kInAsapFlags, 0);
    _URB_ISOCH_TRANSFER& t = urb->UrbIsochronousTransfer;
    t.TransferBuffer = buffer;
    t.TransferBufferLength = length;
    // Only offsets are set, one full packet size apart. On an IN transfer the USB stack fills in
    // each packet's length and status.
    for (ULONG i = 0; i < packets; ++i) t.IsoPacket[i].Offset = i * maxPacket;
    record->urb = urb;
    // The packets are checked against the buffer on completion.
    record->bufferLength = length;

    PIRP irp = TakeIrp();
    if (irp == nullptr) {
        FreeIsoUrb(urb);
        FreeTransferRecord(record);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    stack->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    // The submit request takes its URB pointer from Argument1 of the stack location, not from an
    // input buffer.
    stack->Parameters.Others.Argument1 = urb;
    // The three TRUE flags call the routine on success, error and cancellation alike; otherwise
    // the record, URB and IRP would leak on the paths left out.
    IoSetCompletionRoutine(irp, FeedbackIrpComplete, record, TRUE, TRUE, TRUE);
    // The outcome always arrives through the completion routine.
    IofCallDriver(lowerDeviceObject, irp);
    return STATUS_SUCCESS;
}

// Plain function for the I/O manager that finds the object through the record's owner and passes
// control to its method.
NTSTATUS FeedbackIrpComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    auto* record = static_cast<USBTransferRecord*>(context);
    return static_cast<CUSBAudioCL*>(record->owner)->_RecvFeedbackCompletionRoutine(device, irp, record);
}

// Turns a finished feedback read into one value, reports it, then releases URB, record and IRP. It
// may run at dispatch level, so neither it nor the callback may wait or touch pageable memory.
NTSTATUS CUSBAudioCL::_RecvFeedbackCompletionRoutine(PDEVICE_OBJECT, PIRP irp, USBTransferRecord* record) {
    PURB urb = record->urb;
    _URB_ISOCH_TRANSFER& t = urb->UrbIsochronousTransfer;
    const NTSTATUS status = irp->IoStatus.Status;
    AudioStreamingInterface* render = renderInterface;
    // Several reads complete at once on different processors.
    ULONG* lastSample = &render->lastFeedbackSample;
    // Both values stay 0 when the read failed, so the callback must look at the status before
    // using them. An unmapped buffer also gives feedback 0, but with a success status and the real
    // start frame.
    ULONG feedback = 0;
    ULONG startFrame = 0;
    if (!NT_SUCCESS(status)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "feedback read failed 0x%08X, USBD 0x%08X, %u packets",
                       static_cast<unsigned>(status), static_cast<unsigned>(urb->UrbHeader.Status),
                       t.NumberOfPackets);
        for (ULONG i = 0; i < t.NumberOfPackets; ++i) {
            UA_TRACE_ERROR(g_usbAudioTrace, "  packet %u: offset %u length %u status 0x%08X", i, t.IsoPacket[i].Offset,
                           t.IsoPacket[i].Length, static_cast<unsigned>(t.IsoPacket[i].Status));
        }
    } else if (t.TransferBufferLength == 0) {
        // A read that brought no bytes repeats the last known sample instead of reporting a rate
        // of 0.
        feedback = __atomic_load_n(lastSample, __ATOMIC_RELAXED);
        startFrame = t.StartFrame;
    } else {
        startFrame = t.StartFrame;
        auto* data = static_cast<const UCHAR*>(t.TransferBuffer);
        if (data == nullptr && t.TransferBufferMDL != nullptr) {
            data = static_cast<const UCHAR*>(
                MmGetSystemAddressForMdlSafe(t.TransferBufferMDL, g_driverAllocation.pagePriority));
        }
        if (data == nullptr) {
            UA_TRACE_ERROR(g_usbAudioTrace, "feedback read: buffer not mapped");
        } else {
            // The packet count is capped at what a pooled URB holds, and bufferLength bounds the
            // reads from the data. The last sample goes in as the reference for this average.
            const FeedbackAverage average =
                AverageFeedbackPackets(data, record->bufferLength, &t.IsoPacket[0],
                                       t.NumberOfPackets < USBCL_MAX_ISO_PACKETS ? t.NumberOfPackets
                                                                                  : USBCL_MAX_ISO_PACKETS,
                                       __atomic_load_n(lastSample, __ATOMIC_RELAXED));
            feedback = average.value;
            // The remembered sample changes only when at least one packet counted, so a read full
            // of unusable packets keeps the earlier value for the next one.
            if (average.counted != 0) __atomic_store_n(lastSample, average.lastSample, __ATOMIC_RELAXED);
        }
    }
    // The callback runs while the record is still held, because its context is read from there.
    if (record->feedbackCallback != nullptr) record->feedbackCallback(status, feedback, startFrame, record->context, 0);
    FreeIsoUrb(urb);
    record->urb = nullptr;
    FreeTransferRecord(record);
    ReturnIrp(irp);
    // The IRP has already gone back to the driver's own store, so this status stops the I/O
    // manager from completing it any further. Any other result would let it touch an IRP that may
    // be in use again.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Gives room for 4 ms of feedback at intervals up to 1 ms. With 4-byte packets, full speed takes 4
// packets or 16 bytes; high speed at interval 1 takes 16 << 3 = 128 bytes, which is 32 packets of
// 125 us. Returns 0 without a feedback pipe.
ULONG CUSBAudioCL::GetFeedbackBufferSize() {
    PUSBD_PIPE_INFORMATION pipe = renderInterface != nullptr ? renderInterface->feedbackPipe : nullptr;
    if (pipe == nullptr) {
        UA_TRACE_ERROR(g_usbAudioTrace, "GetFeedbackBufferSize without a feedback pipe");
        return 0;
    }
    ULONG size = pipe->MaximumPacketSize * 4;
    if (highSpeed) {
        // Clamping to 1 through 4 keeps the shift between 0 and 3. Longer intervals still get four
        // packets.
        const UCHAR interval = pipe->Interval < 1 ? 1 : pipe->Interval > 4 ? 4 : pipe->Interval;
        size <<= 4 - interval;
    }
    if (size == 0) UA_TRACE_ERROR(g_usbAudioTrace, "feedback buffer size 0");
    return size;
}

ULONG CUSBAudioCL::GetTransferDuration(ULONG periodMs) {
    const AudioStreamingInterface* render = renderInterface;
    // The alternate index is checked against the count before use, so an interface without a
    // selected format yields a null endpoint and the result 0.
    const PUSB_ENDPOINT_DESCRIPTOR endpoint =
        render != nullptr && render->alternates != nullptr && render->currentAlternate < render->alternateCount
            ? render->alternates[render->currentAlternate].dataEndpoint
            : nullptr;
    const UCHAR b = endpoint != nullptr ? endpoint->bInterval : 0;
    if (b == 0 || b > 16) {
        UA_TRACE_ERROR(g_usbAudioTrace, "GetTransferDuration: no render data endpoint interval");
        return 0;
    }
    // A transfer's packets make up periodMs milliseconds: on high speed by their
    // count, on full speed because the stack polls every frame whatever b says.
    return periodMs;
}
