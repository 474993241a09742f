#include "platform/usb/host_port.h"

#include <algorithm>

#include "platform/usb/usbdlib.h"

namespace platform::usb {

using namespace hcd;

namespace {

// Frames a pipe may stay idle before the next ASAP transfer no longer continues its stream.
constexpr ULONG64 kTrackingIdleFrames = 1024;

// The host controller reads OUT packets while the client may still write other
// parts of an in-flight buffer (an audio engine mixes ahead into its transfers):
// that sharing is by design, so the read is hidden from ThreadSanitizer.
#if defined(__SANITIZE_THREAD__)
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
struct IgnoreClientReads {
    IgnoreClientReads() { AnnotateIgnoreReadsBegin(__FILE__, __LINE__); }
    ~IgnoreClientReads() { AnnotateIgnoreReadsEnd(__FILE__, __LINE__); }
};
#else
struct IgnoreClientReads {};
#endif

// What the controller reports in TransferBufferLength at completion: the bytes
// that went over the wire, those of the packets that succeeded (IN: their
// lengths; OUT: their slots). Read before the field is overwritten: the last
// OUT slot ends at the submitted length.
ULONG bytesMoved(const _URB_ISOCH_TRANSFER& u, bool in) {
    const USBD_ISO_PACKET_DESCRIPTOR* table = &u.IsoPacket[0];
    ULONG total = 0;
    for (ULONG i = 0; i < u.NumberOfPackets; ++i) {
        if (!USBD_SUCCESS(table[i].Status)) continue;
        const ULONG stop = i + 1 < u.NumberOfPackets ? table[i + 1].Offset : u.TransferBufferLength;
        total += in ? table[i].Length : stop - table[i].Offset;
    }
    return total;
}

}  // namespace

// ---- Transfers ------------------------------------------------------------------------

void Port::recordTransfer(PURB urb, const Pipe& pipe, ULONG startFrame, ULONG frame) {
    if (!unit->recordTransfers()) return;
    WireRecord r;
    r.frame = frame;
    r.endpoint = pipe.endpoint;
    if (urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER) {
        r.kind = WireRecord::Kind::Isochronous;
        r.transferFlags = urb->UrbIsochronousTransfer.TransferFlags;
        r.startFrame = startFrame;
        r.packets = urb->UrbIsochronousTransfer.NumberOfPackets;
        r.length = urb->UrbIsochronousTransfer.TransferBufferLength;
    } else {
        r.kind = WireRecord::Kind::Bulk;
        r.transferFlags = urb->UrbBulkOrInterruptTransfer.TransferFlags;
        r.length = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    }
    unit->record(std::move(r));
}

NTSTATUS Port::submitTransfer(PIRP irp, PURB urb) {
    const bool iso = urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER;
    auto fail = [&](USBD_STATUS s) {
        finishUnrun(irp, ntStatusOf(s), s);
        return ntStatusOf(s);
    };
    if (iso ? urb->UrbHeader.Length < GET_ISO_URB_SIZE(0) : urb->UrbHeader.Length < sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER)) {
        return fail(USBD_STATUS_INVALID_PARAMETER);
    }
    // Both URBs share the layout up to the HCD area.
    _URB_BULK_OR_INTERRUPT_TRANSFER& t = urb->UrbBulkOrInterruptTransfer;
    const ULONG packets = iso ? urb->UrbIsochronousTransfer.NumberOfPackets : 0;
    if (iso && (packets == 0 || packets > hc->maxIsoPackets() || urb->UrbHeader.Length < GET_ISO_URB_SIZE(packets))) {
        return fail(USBD_STATUS_INVALID_PARAMETER);
    }
    USBD_STATUS error;
    UCHAR* buffer = bufferOf(t.TransferBuffer, t.TransferBufferMDL, t.TransferBufferLength, &error);
    if (error != USBD_STATUS_SUCCESS) return fail(error);

    std::unique_lock guard(lock);
    if (!connected.load()) {
        guard.unlock();
        return fail(USBD_STATUS_DEVICE_GONE);
    }
    Pipe* pipe = findPipeLocked(t.PipeHandle);
    if (pipe == nullptr) {
        guard.unlock();
        return fail(USBD_STATUS_INVALID_PIPE_HANDLE);
    }
    const bool typeMatches = iso ? pipe->type == UsbdPipeTypeIsochronous
                                 : pipe->type == UsbdPipeTypeBulk || pipe->type == UsbdPipeTypeInterrupt;
    if (!typeMatches || USBD_TRANSFER_DIRECTION_FLAG_IN(t.TransferFlags) != pipe->in()) {
        guard.unlock();
        return fail(USBD_STATUS_INVALID_PARAMETER);
    }

    const ULONG64 now = hc->absoluteFrame();
    ULONG64 due;
    ULONG busStart = 0;
    ULONG64 start = 0;
    if (iso) {
        _URB_ISOCH_TRANSFER& u = urb->UrbIsochronousTransfer;
        const bool high = unit->highSpeed();
        const UCHAR interval = std::clamp<UCHAR>(pipe->interval, 1, 16);
        // Service period in microframes: 2^(bInterval-1) of them at high speed;
        // at full speed one frame whatever bInterval says, as the stack polls.
        const ULONG64 period = high ? 1ull << (interval - 1) : ULONG64{kMicroframesPerFrame};
        const ULONG perFrame = period < kMicroframesPerFrame ? static_cast<ULONG>(kMicroframesPerFrame / period) : 1;
        bool valid = packets % perFrame == 0;
        // Packet i's slot runs from its offset to the next packet's, the last to the buffer's end.
        const USBD_ISO_PACKET_DESCRIPTOR* table = &u.IsoPacket[0];
        for (ULONG i = 0; valid && i < packets; ++i) {
            const ULONG begin = table[i].Offset;
            const ULONG stop = i + 1 < packets ? table[i + 1].Offset : u.TransferBufferLength;
            valid = begin <= stop && stop <= u.TransferBufferLength && (pipe->in() || stop - begin <= pipe->maxPacket);
        }
        if (!valid) {
            guard.unlock();
            return fail(USBD_STATUS_INVALID_PARAMETER);
        }
        const ULONG span = static_cast<ULONG>((packets * period + kMicroframesPerFrame - 1) / kMicroframesPerFrame);
        auto badStart = [&] {
            const ULONG frame = hc->toBusFrame(now);
            guard.unlock();
            u.StartFrame = frame;
            return fail(USBD_STATUS_BAD_START_FRAME);
        };
        if ((u.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) != 0) {
            // The pipe's stream continues at its tracked frame, even one already
            // passed (those packets are late); tracking starts afresh at the next
            // frame on a new or reset pipe and after a long idle spell.
            const bool fresh =
                !pipe->tracking || (IsListEmpty(&pipe->queue) && now >= pipe->nextFrame + kTrackingIdleFrames);
            start = fresh ? now + 1 : pipe->nextFrame;
        } else {
            // The frame must lie within the range, ahead or behind (a passed frame's
            // packets are late), and clear of the frames transfers already queued
            // on the pipe occupy.
            const LONG ahead = static_cast<LONG>(u.StartFrame - hc->toBusFrame(now));
            constexpr LONG range = static_cast<LONG>(USBD_ISO_START_FRAME_RANGE);
            if (ahead >= range || ahead <= -range || static_cast<LONG64>(now) + ahead < 0) return badStart();
            start = static_cast<ULONG64>(static_cast<LONG64>(now) + ahead);
            for (PLIST_ENTRY e = pipe->queue.Flink; e != &pipe->queue; e = e->Flink) {
                const IsoState& other = isoState(urbOf(irpOf(e)));
                if (start < other.startFrame + other.span && other.startFrame < start + span) return badStart();
            }
        }
        IsoState& state = *new (&u.hca) IsoState{};
        state.buffer = buffer;
        state.startFrame = start;
        state.firstMicroframe = start * kMicroframesPerFrame;
        state.span = span;
        state.period = static_cast<ULONG>(period);
        // Due the frame after the one of its last packet.
        due = (state.firstMicroframe + (packets - 1) * period) / kMicroframesPerFrame + 1;
        pipe->nextFrame = pipe->tracking ? std::max(pipe->nextFrame, start + span) : start + span;
        pipe->tracking = true;
        // Packets of frames already begun or passed are late: never sent.
        while (state.nextPacket < packets &&
               (state.firstMicroframe + static_cast<ULONG64>(state.nextPacket) * period) / kMicroframesPerFrame <= now) {
            packetLocked(*pipe, urb, state, 0, true);
        }
        busStart = hc->toBusFrame(start);
        u.StartFrame = busStart;
        u.ErrorCount = 0;
    } else {
        due = pipe->in() ? kNever : now + 1;
    }
    recordTransfer(urb, *pipe, busStart, hc->toBusFrame(now));
    IoMarkIrpPending(irp);
    if (!enqueueLocked(irp, &pipe->queue, kQueueTransfer, pipe, due)) {
        guard.unlock();
        finishUnrun(irp, STATUS_CANCELLED, USBD_STATUS_CANCELED);
        return STATUS_PENDING;
    }
    if (iso) {
        // Keep the queue in start-frame order: an explicit start frame may come
        // before transfers queued earlier.
        PLIST_ENTRY link = linkOf(irp);
        PLIST_ENTRY before = &pipe->queue;
        for (PLIST_ENTRY e = pipe->queue.Flink; e != link; e = e->Flink) {
            if (isoState(urbOf(irpOf(e))).startFrame > start) {
                before = e;
                break;
            }
        }
        if (before != &pipe->queue) {
            RemoveEntryList(link);
            InsertTailList(before, link);  // inserts ahead of `before`
        }
        armLocked(start);
    } else if (due != kNever) {
        armLocked(due);
    }
    return STATUS_PENDING;
}

void Port::armLocked(ULONG64 frame) {
    if (stopping.load()) return;
    for (const auto& [id, at] : events) {
        if (at <= frame) return;  // an event fires by then and arms the next
    }
    armedEvents.fetch_add(1);
    Port* self = this;
    const Clock::EventId id =
        hc->machine().clock().schedule(static_cast<Ticks>(frame) * kTicksPerMillisecond, [self] { self->onFrame(); });
    events.emplace_back(id, frame);
}

// One packet on the wire at `microframe`: OUT bytes are read from the buffer now,
// IN bytes are what the unit produces now.
void Port::packetLocked(Pipe& pipe, PURB urb, IsoState& state, ULONG64 microframe, bool late) {
    _URB_ISOCH_TRANSFER& u = urb->UrbIsochronousTransfer;
    PUSBD_ISO_PACKET_DESCRIPTOR table = &u.IsoPacket[0];
    const ULONG i = state.nextPacket++;
    const ULONG begin = table[i].Offset;
    const ULONG stop = i + 1 < u.NumberOfPackets ? table[i + 1].Offset : u.TransferBufferLength;
    IsoEngine& engine = unit->iso();
    const bool streamed = pipe.stream != IsoEngine::kNoStream;
    if (!state.begun) {
        state.begun = true;
        if (streamed) {
            const IsoEngine::TransferStart begun = engine.beginTransfer(pipe.stream);
            state.ordinal = begun.ordinal;
            if (begun.failure != USBD_STATUS_SUCCESS) state.urbStatus = begun.failure;
        }
    }
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    ULONG length = 0;
    if (late) {
        status = USBD_STATUS_ISO_NOT_ACCESSED_LATE;
    } else if (state.urbStatus != USBD_STATUS_SUCCESS) {
        status = state.urbStatus;  // the unit failed the whole transfer
    } else if (!streamed) {
        // An isochronous endpoint the unit does not stream on: accepted, and silent.
    } else if (pipe.in()) {
        status = engine.inPacket(pipe.stream, state.ordinal, i, microframe,
                                 state.buffer == nullptr ? nullptr : state.buffer + begin, stop - begin, &length);
    } else {
        const ULONG frame = hc->toBusFrame(microframe / kMicroframesPerFrame);
        [[maybe_unused]] IgnoreClientReads ignore;
        status = engine.outPacket(pipe.stream, state.ordinal, i, microframe, frame,
                                  state.buffer == nullptr ? nullptr : state.buffer + begin, stop - begin);
    }
    table[i].Status = status;
    if (pipe.in()) table[i].Length = USBD_SUCCESS(status) ? length : 0;
    if (!USBD_SUCCESS(status)) ++state.errors;
}

void Port::processFrameLocked(ULONG64 frame) {
    const ULONG busFrame = hc->toBusFrame(frame);
    for (ULONG m = 0; m < kMicroframesPerFrame; ++m) {
        const ULONG64 microframe = frame * kMicroframesPerFrame + m;
        for (Pipe* pipe : pipes) {
            if (pipe->type != UsbdPipeTypeIsochronous) continue;
            // Transfers on a pipe never overlap, so the first unfinished one holds
            // the packet of this microframe if any does.
            for (PLIST_ENTRY e = pipe->queue.Flink; e != &pipe->queue; e = e->Flink) {
                PURB urb = urbOf(irpOf(e));
                IsoState& state = isoState(urb);
                const ULONG packets = urb->UrbIsochronousTransfer.NumberOfPackets;
                if (state.nextPacket == packets) continue;
                ULONG64 at = state.firstMicroframe + static_cast<ULONG64>(state.nextPacket) * state.period;
                while (at < microframe && state.nextPacket < packets) {  // a frame the schedule missed
                    packetLocked(*pipe, urb, state, at, true);
                    at += state.period;
                }
                if (at == microframe && state.nextPacket < packets) packetLocked(*pipe, urb, state, microframe, false);
                break;
            }
        }
        unit->iso().endMicroframe(microframe, busFrame);
    }
}

// Moves the transfers due by `frame` to the completion list, their URBs filled.
bool Port::completeDueLocked(ULONG64 frame) {
    bool any = false;
    for (Pipe* pipe : pipes) {
        for (PLIST_ENTRY e = pipe->queue.Flink; e != &pipe->queue;) {
            PLIST_ENTRY following = e->Flink;
            PIRP irp = irpOf(e);
            const auto due = reinterpret_cast<ULONG_PTR>(irp->Tail.Overlay.DriverContext[1]);
            if (due > frame || IoSetCancelRoutine(irp, nullptr) == nullptr) {
                e = following;
                continue;
            }
            RemoveEntryList(e);
            --queuedTransfers;
            if (completedCount == 0) completedSince = frame;
            PURB urb = urbOf(irp);
            USBD_STATUS status = USBD_STATUS_SUCCESS;
            if (urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER) {
                _URB_ISOCH_TRANSFER& u = urb->UrbIsochronousTransfer;
                IsoState& state = isoState(urb);
                while (state.nextPacket < u.NumberOfPackets) packetLocked(*pipe, urb, state, 0, true);
                u.ErrorCount = state.errors;
                u.TransferBufferLength = bytesMoved(u, pipe->in());
                // Isochronous transfers have no handshake: nothing halts the endpoint,
                // and the URB fails only when every packet did.
                status = state.errors == u.NumberOfPackets ? USBD_STATUS_ISOCH_REQUEST_FAILED : USBD_STATUS_SUCCESS;
            }
            urb->UrbHeader.Status = status;
            // Scattered completions go newest first: a pipe's transfers then end
            // out of submission order whenever two are due together.
            if (scatterCount != 0) {
                InsertHeadList(&completed, e);
            } else {
                InsertTailList(&completed, e);
            }
            ++completedCount;
            any = true;
            e = following;
        }
    }
    return any;
}

// The first frame from `frame` on with a packet to send or a FIFO to drain, or kNever.
ULONG64 Port::firstWorkLocked(ULONG64 frame) const {
    if (unit->iso().needsFrames()) return frame;
    ULONG64 first = kNever;
    for (const Pipe* pipe : pipes) {
        for (PLIST_ENTRY e = pipe->queue.Flink; e != &pipe->queue; e = e->Flink) {
            PURB urb = urbOf(irpOf(e));
            if (urb->UrbHeader.Function != URB_FUNCTION_ISOCH_TRANSFER) continue;
            const IsoState& state = isoState(urb);
            if (state.nextPacket == urb->UrbIsochronousTransfer.NumberOfPackets) continue;
            first = std::min(first, (state.firstMicroframe + static_cast<ULONG64>(state.nextPacket) * state.period) /
                                        kMicroframesPerFrame);
            break;  // the queue is in start-frame order
        }
    }
    return first == kNever ? kNever : std::max(first, frame);
}

// The next frame the schedule has work in after `frame`, or kNever.
ULONG64 Port::nextWorkLocked(ULONG64 frame) const {
    if (unit->iso().needsFrames()) return frame + 1;
    ULONG64 next = kNever;
    for (const Pipe* pipe : pipes) {
        for (PLIST_ENTRY e = pipe->queue.Flink; e != &pipe->queue; e = e->Flink) {
            PIRP irp = irpOf(e);
            PURB urb = urbOf(irp);
            ULONG64 at = reinterpret_cast<ULONG_PTR>(irp->Tail.Overlay.DriverContext[1]);
            if (urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER) {
                const IsoState& state = isoState(urb);
                if (state.nextPacket < urb->UrbIsochronousTransfer.NumberOfPackets) {
                    at = (state.firstMicroframe + static_cast<ULONG64>(state.nextPacket) * state.period) /
                         kMicroframesPerFrame;
                }
            }
            next = std::min(next, at);
        }
    }
    return next == kNever ? kNever : std::max(next, frame + 1);
}

void Port::onFrame() {
    bool completions = false;
    {
        std::lock_guard guard(lock);
        if (!stopping.load()) {
            const ULONG64 now = hc->absoluteFrame();
            std::erase_if(events, [now](const auto& e) { return e.second <= now; });
            // Every frame with work since the last one run, in order: the clock may
            // have passed a transfer's first frame before its event was armed (time
            // does not wait for the port lock), or a late pump fire several at once.
            for (ULONG64 f = processedAny ? processedFrame + 1 : 0; f <= now; ++f) {
                f = std::max(f, firstWorkLocked(f));
                if (f > now) break;
                processFrameLocked(f);
            }
            processedFrame = now;
            processedAny = true;
            completions = completeDueLocked(now);
            ULONG64 next = nextWorkLocked(now);
            if (scatterCount != 0 && completedCount != 0) {
                // Scattered: a lone completion waits a frame for company, so that
                // two of a pipe's transfers can complete at once in either order.
                completions = completedCount >= 2 || now > completedSince;
                if (!completions) next = std::min(next, now + 1);
            }
            if (next != kNever) armLocked(next);
        }
    }
    if (completions && !completionsHeld.load()) queueCompletions();
    armedEvents.fetch_sub(1);
}

void Port::queueCompletions() {
    if (scatterCount == 0) {
        KeInsertQueueDpc(&completionDpc, nullptr, nullptr);
        return;
    }
    for (unsigned i = 0; i < scatterCount; ++i) {
        KeInsertQueueDpc(&scatterDpcs[i], reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(i + 1)), nullptr);
    }
}

// Completes the transfers the schedule finished. Lane 0, the ordered drainer,
// takes them in the order the schedule finished them; a DPC queued again while
// it runs may run on another processor, so one drains. Scattered lanes, one per
// processor, all drain at once.
void Port::runCompletions(ULONG_PTR lane) {
    const bool ordered = lane == 0;
    if (ordered) {
        std::lock_guard guard(lock);
        if (completing) return;
        completing = true;
    }
    for (;;) {
        PIRP irp;
        {
            std::lock_guard guard(lock);
            if (IsListEmpty(&completed)) {
                if (ordered) completing = false;
                return;
            }
            irp = irpOf(RemoveHeadList(&completed));
            --completedCount;
        }
        PURB urb = urbOf(irp);
        finish(irp, urb, ntStatusOf(urb->UrbHeader.Status), urb->UrbHeader.Status);
    }
}

}  // namespace platform::usb
