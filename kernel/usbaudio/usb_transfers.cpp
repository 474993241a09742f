// CUSBCL asynchronous transfers: the record, URB and IRP pools, submission, the
// IRP completion routine with its compaction of IN data, and transfer durations.
// The steady state allocates nothing: records and isochronous URBs cycle through
// lookaside lists and IRPs through freeIrps.
#include "kernel/usbaudio/allocation_settings.h"
#include "kernel/usbaudio/driver_trace.h"
#include "kernel/usbaudio/packet_figures.h"
#include "kernel/usbaudio/usb_device.h"
#include "platform/usb/usbdlib.h"

namespace {

constexpr ULONG kBulkFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP;
// Interval exponents beyond this would shift past 32 bits; the pipes' intervals
// are corrected long before, this only keeps the arithmetic defined.

bool IsIsochronous(const USBD_PIPE_INFORMATION* pipe) { return pipe->PipeType == UsbdPipeTypeIsochronous; }

// Packets of an isochronous transfer of `length` bytes: whole packets of the
// pipe, on high speed rounded up to whole 1 ms frames of the pipe's interval.
ULONG64 IsoPacketCount(bool highSpeed, const USBD_PIPE_INFORMATION& pipe, ULONG length) {
    if (length == 0) {
        UA_TRACE_WARNING(g_usbAudioTrace, "SubmitTransfer: zero-length transfer on pipe 0x%02X", pipe.EndpointAddress);
    }
    // Rounds up, in 64 bits so that a length near the 32-bit limit cannot wrap. The caller has
    // already ruled out a packet size of 0. For 1000 bytes in 192-byte packets: 1191 / 192 = 6
    // packets.
    ULONG64 packets = (static_cast<ULONG64>(length) + pipe.MaximumPacketSize - 1) / pipe.MaximumPacketSize;
    const UCHAR interval = pipe.Interval == 0 ? 1 : pipe.Interval;
    if (highSpeed && interval <= 4) {
        // On high speed the interval is an exponent: the pipe is served every 2^(interval-1)
        // microframes, eight of which make a 1 ms frame. Intervals 1 to 4 thus mean 8, 4, 2 or 1
        // packets per frame. At interval 1 the 6 packets become 8; at interval 3, 5 packets become
        // 6.
        const ULONG perFrame = 8u >> (interval - 1);
        packets = (packets + perFrame - 1) / perFrame * perFrame;
    } else if (highSpeed || interval >= 16) {
        UA_TRACE_WARNING(g_usbAudioTrace, "SubmitTransfer: pipe 0x%02X with interval %u on a %s-speed bus",
                         pipe.EndpointAddress, pipe.Interval, highSpeed ? "high" : "full");
    }
    return packets;
}

VOID TraceFailedIsoUrb(const _URB_ISOCH_TRANSFER& iso) {
    UA_TRACE_ERROR(g_usbAudioTrace, "iso URB: flags 0x%X, length %u, start frame %u, %u packets, %u errors",
                   iso.TransferFlags, iso.TransferBufferLength, iso.StartFrame, iso.NumberOfPackets, iso.ErrorCount);
    const USBD_ISO_PACKET_DESCRIPTOR* packets = &iso.IsoPacket[0];
    for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
        UA_TRACE_ERROR(g_usbAudioTrace, "  packet %u: offset %u, length %u, status 0x%08X", i, packets[i].Offset,
                       packets[i].Length, static_cast<unsigned>(packets[i].Status));
    }
}

}  // namespace

// A packet shorter than its slot leaves a gap before the next one, and this closes the gaps. With
// slots at 0, 192 and 384 holding 192, 180 and 192 bytes, the third packet moves to 372 and the
// result is 564.
ULONG CompactIsoInPackets(_URB_ISOCH_TRANSFER& iso, PUCHAR buffer, ULONG bufferLength) {
    ULONG bytes = 0;
    const ULONG total = bufferLength;
    // The packet table runs on past the struct's one declared entry.
    const USBD_ISO_PACKET_DESCRIPTOR* packets = &iso.IsoPacket[0];
    for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
        const ULONG offset = packets[i].Offset;
        const ULONG length = packets[i].Length;
        // The order of the tests matters: offset > total is ruled out before total - offset is
        // formed, so the unsigned subtraction cannot wrap.
        if (offset < bytes || offset > total || length > total - offset) {
            UA_TRACE_ERROR(g_usbAudioTrace, "IN packet %u at %u with %u bytes lies outside the %u-byte buffer", i,
                           offset, length, total);
            break;
        }
        // Source and target may overlap, as when 192 bytes move from 384 to 372, so this has to be
        // a move and not a plain copy.
        if (offset != bytes && length != 0) RtlMoveMemory(buffer + bytes, buffer + offset, length);
        bytes += length;
    }
    return bytes;
}

USBTransferRecord* CUSBCL::AllocateTransferRecord() {
    auto* record = static_cast<USBTransferRecord*>(ExAllocateFromNPagedLookasideList(&recordPool));
    // Lookaside blocks come back with old contents. Completion acts on ownedBuffer and headerBytes
    // when they are non-zero, so leftovers there would free a foreign buffer or falsify the byte
    // count.
    if (record != nullptr) RtlZeroMemory(record, sizeof(*record));
    return record;
}

VOID CUSBCL::FreeTransferRecord(USBTransferRecord* record) { ExFreeToNPagedLookasideList(&recordPool, record); }

// The block is not cleared here; SubmitTransfer zeroes the part it uses.
PURB CUSBCL::AllocateIsoUrb() { return static_cast<PURB>(ExAllocateFromNPagedLookasideList(&urbPool)); }

VOID CUSBCL::FreeIsoUrb(PURB urb) { ExFreeToNPagedLookasideList(&urbPool, urb); }

PIRP CUSBCL::TakeIrp() {
    PIRP irp = nullptr;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&irpLock, &lock);
    if (!IsListEmpty(&freeIrps)) {
        irp = CONTAINING_RECORD(RemoveHeadList(&freeIrps), IRP, Tail.Overlay.ListEntry);
        // Resets the IRP so that nothing of its previous transfer carries over into the next.
        IoReuseIrp(irp, STATUS_SUCCESS);
    }
    KeReleaseInStackQueuedSpinLock(&lock);
    // An exhausted pool grows by one; the IRP stays in it from then on.
    if (irp == nullptr) irp = IoAllocateIrp(lowerDeviceObject->StackSize, FALSE);
    return irp;
}

// The list link lies inside the IRP itself, so an IRP may come here only once the USB stack is
// done with it.
VOID CUSBCL::ReturnIrp(PIRP irp) {
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&irpLock, &lock);
    InsertTailList(&freeIrps, &irp->Tail.Overlay.ListEntry);
    KeReleaseInStackQueuedSpinLock(&lock);
}

// An error return means nothing was sent and the callback will not run. After STATUS_SUCCESS the
// outcome arrives through the callback, possibly before this method returns, and the buffer must
// stay valid until then.
NTSTATUS CUSBCL::SubmitTransfer(PUSBD_PIPE_INFORMATION pipe, PVOID buffer, ULONG length, ULONG transferFlags,
                                TransferCompleteCallback callback, PVOID context, ULONG startFrame) {
    if (pipe == nullptr) return STATUS_INVALID_PARAMETER;
    USBTransferRecord* record = AllocateTransferRecord();
    if (record == nullptr) {
        UA_TRACE_ERROR(g_usbAudioTrace, "SubmitTransfer: no transfer record");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    record->pipe = pipe;
    record->callback = callback;
    record->context = context;
    record->owner = this;
    record->bufferLength = length;

    PURB urb = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    const bool iso = IsIsochronous(pipe);
    if (iso) {
        const ULONG maxPacket = pipe->MaximumPacketSize;
        ULONG64 packets = 0;
        // IsoPacketCount divides by the packet size, so 0 has to be refused before the call.
        if (maxPacket == 0) {
            UA_TRACE_ERROR(g_usbAudioTrace, "SubmitTransfer: pipe 0x%02X has no packet size", pipe->EndpointAddress);
            status = STATUS_INVALID_PARAMETER;
        } else {
            packets = IsoPacketCount(highSpeed != FALSE, *pipe, length);
        }
        // The URB block has room for so many packets and no more.
        if (NT_SUCCESS(status) && packets > USBCL_MAX_ISO_PACKETS) {
            UA_TRACE_ERROR(g_usbAudioTrace, "SubmitTransfer: %llu packets exceed the URB's %u",
                           static_cast<unsigned long long>(packets), USBCL_MAX_ISO_PACKETS);
            status = STATUS_INVALID_PARAMETER;
        }
        if (NT_SUCCESS(status)) {
            urb = AllocateIsoUrb();
            if (urb == nullptr) status = STATUS_INSUFFICIENT_RESOURCES;
        }
        if (NT_SUCCESS(status)) {
            const auto count = static_cast<ULONG>(packets);
            // Clears the header and the packets in use, not the whole block: 152 + 12 * 8 = 248
            // bytes for 8 packets. The limit of 64 packets gives 920 bytes, which also fits the
            // 16-bit Hdr.Length.
            RtlZeroMemory(urb, USBCL_ISO_URB_SIZE(count));
            _URB_ISOCH_TRANSFER& t = urb->UrbIsochronousTransfer;
            t.Hdr.Length = static_cast<USHORT>(USBCL_ISO_URB_SIZE(count));
            t.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
            t.PipeHandle = pipe->PipeHandle;
            t.TransferFlags = transferFlags;
            t.TransferBuffer = buffer;
            t.TransferBufferLength = length;
            t.StartFrame = startFrame;
            t.NumberOfPackets = count;
            // Packets added by the rounding get empty slots at the buffer's end
            // rather than slots past it.
            PUSBD_ISO_PACKET_DESCRIPTOR table = &t.IsoPacket[0];
            for (ULONG i = 0; i < count; ++i) {
                // For 1000 bytes, 192-byte packets and a count of 8 the offsets are 0, 192, 384,
                // 576, 768, 960, 1000, 1000: the sixth packet has the last 40 bytes and the final
                // two are empty.
                const ULONG64 offset = static_cast<ULONG64>(i) * maxPacket;
                table[i].Offset = offset < length ? static_cast<ULONG>(offset) : length;
            }
        }
    } else {
        // This URB comes from ordinary pool, not from urbPool, so it must be released with
        // ExFreePool here and on completion.
        urb = static_cast<PURB>(AllocateDriverPool(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER)));
        if (urb == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            UsbBuildInterruptOrBulkTransferRequest(urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipe->PipeHandle,
                                                   buffer, nullptr, length, kBulkFlags, nullptr);
        }
    }

    if (NT_SUCCESS(status)) {
        // Must be set before sending: the transfer can complete before SendUrbAsync returns, and
        // TransferComplete finds the URB through the record.
        record->urb = urb;
        status = SendUrbAsync(urb, record);
    }
    // A failure here means that no IRP went out, so the URB and the record still belong to this
    // method. After a success neither may be touched, as completion may already have released
    // both.
    if (!NT_SUCCESS(status)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "SubmitTransfer on pipe 0x%02X failed 0x%08X", pipe->EndpointAddress,
                       static_cast<unsigned>(status));
        if (urb != nullptr) {
            if (iso) FreeIsoUrb(urb);
            else ExFreePool(urb);
        }
        if (record->ownedBuffer != nullptr) ExFreePool(record->ownedBuffer);
        FreeTransferRecord(record);
    }
    return status;
}

NTSTATUS CUSBCL::SendUrbAsync(PURB urb, USBTransferRecord* record) {
    PIRP irp = TakeIrp();
    if (irp == nullptr) {
        UA_TRACE_ERROR(g_usbAudioTrace, "SendUrbAsync: no IRP");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    stack->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    stack->Parameters.Others.Argument1 = urb;
    // Asks for the completion routine on success, error and cancellation alike, since it is what
    // releases the URB and the record and returns the IRP.
    IoSetCompletionRoutine(irp, TransferComplete, record, TRUE, TRUE, TRUE);
    // The returned status is dropped on purpose: a failed request still reaches TransferComplete,
    // and reporting it here too would make SubmitTransfer free the URB and record a second time.
    IofCallDriver(lowerDeviceObject, irp);
    return STATUS_SUCCESS;
}

NTSTATUS CUSBCL::TransferComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* record = static_cast<USBTransferRecord*>(context);
    if (record == nullptr || record->urb == nullptr || record->owner == nullptr) {
        UA_TRACE_ERROR(g_usbAudioTrace, "transfer completion without record, URB or owner");
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    PURB urb = record->urb;
    CUSBCL* owner = record->owner;
    const bool iso = urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER;
    const NTSTATUS irpStatus = irp->IoStatus.Status;
    ULONG bytes = 0;
    ULONG startFrame = 0;

    if (NT_SUCCESS(irpStatus)) {
        if (iso) {
            _URB_ISOCH_TRANSFER& t = urb->UrbIsochronousTransfer;
            startFrame = t.StartFrame;
            if (USBD_TRANSFER_DIRECTION_FLAG_IN(t.TransferFlags)) {
                auto* buffer = static_cast<PUCHAR>(t.TransferBuffer);
                // The data may be described by an MDL alone. Mapping it can fail when system
                // resources are short; the transfer then reports 0 bytes.
                if (buffer == nullptr && t.TransferBufferMDL != nullptr) {
                    buffer = static_cast<PUCHAR>(
                        MmGetSystemAddressForMdlSafe(t.TransferBufferMDL, g_driverAllocation.pagePriority));
                }
                bytes = buffer != nullptr ? CompactIsoInPackets(t, buffer, record->bufferLength) : 0;
            } else {
                // With 16 header bytes, 1016 bytes moved are reported as 1000. A transfer that
                // moved no more than its headers reports 0 instead of wrapping.
                const ULONG headers = record->headerBytes;
                bytes = t.TransferBufferLength > headers ? t.TransferBufferLength - headers : 0;
            }
        } else {
            bytes = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
        }
    } else {
        UA_TRACE_ERROR(g_usbAudioTrace, "transfer failed 0x%08X, USBD status 0x%08X", static_cast<unsigned>(irpStatus),
                       static_cast<unsigned>(urb->UrbHeader.Status));
        if (iso) {
            TraceFailedIsoUrb(urb->UrbIsochronousTransfer);
            // Tracing the current bus frame beside the rejected one shows how far off the
            // requested start was. The query is skipped if the bus interface offers no such
            // function.
            if (urb->UrbHeader.Status == USBD_STATUS_BAD_START_FRAME && owner->busInterface.QueryBusTime != nullptr) {
                ULONG frame = 0;
                owner->busInterface.QueryBusTime(owner->busInterface.BusContext, &frame);
                UA_TRACE_ERROR(g_usbAudioTrace, "bad start frame %u, bus frame now %u",
                               urb->UrbIsochronousTransfer.StartFrame, frame);
            }
        }
    }

    // Runs while the URB still exists, because the derived class receives it. The status it
    // returns, not the IRP's, is what the callback sees.
    const NTSTATUS status = owner->OnTransferComplete(irpStatus, urb, record);
    // Worked out before the URB is freed, as the packet count is read from it.
    const ULONG duration = iso ? owner->TransferDurationMs(urb->UrbIsochronousTransfer.NumberOfPackets, record->pipe) : 0;
    if (iso) owner->FreeIsoUrb(urb);
    else ExFreePool(urb);
    record->urb = nullptr;
    // The owned buffer is freed right after this call, so the callback must finish with its data
    // before returning. The IRP is not back in the pool yet: a callback that submits the next
    // transfer takes a different one.
    if (record->callback != nullptr) record->callback(status, bytes, startFrame, record->context, duration);
    if (record->ownedBuffer != nullptr) ExFreePool(record->ownedBuffer);
    owner->FreeTransferRecord(record);
    owner->ReturnIrp(irp);
    // Keeps the I/O manager from completing the IRP any further; it belongs to the pool and will
    // be used again.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

ULONG CUSBCL::TransferDurationMs(ULONG packets, const USBD_PIPE_INFORMATION* pipe) const {
    if (pipe == nullptr) {
        UA_TRACE_ERROR(g_usbAudioTrace, "TransferDurationMs without a pipe");
        return 0;
    }
    ULONG interval = 0;
    if (!IsIsochronous(pipe)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "TransferDurationMs of non-isochronous pipe 0x%02X", pipe->EndpointAddress);
    } else {
        // One frame per packet on full speed whatever the pipe says: the stack polls so.
        interval = EndpointIntervalUnits(highSpeed, pipe->Interval);
    }
    // High speed counts in microframes, eight to the millisecond, rounded up: 5 packets at 2 units
    // each are 10 units, and 17 >> 3 gives 2 ms. A pipe that is not isochronous keeps interval 0
    // and so yields 0.
    const ULONG units = packets * interval;
    return highSpeed ? (units + 7) >> 3 : units;
}
