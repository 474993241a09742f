// The driver's side of isochronous streaming, as a test plays it: a stream keeps
// `depth` transfers of `packets` packets in flight on one pipe and resubmits each
// (ASAP) from its completion routine at DISPATCH_LEVEL until stopped, the way a
// USB audio driver keeps its render, capture and feedback pipes busy. What goes
// into each transfer and what comes back is up to the test's two callbacks.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "tests/usb/usb_test_support.h"

namespace ua::test {

class IsoStream {
public:
    // Before each submission: lay out the transfer (packets' offsets and
    // TransferBufferLength; NumberOfPackets is preset) in the slot's buffer.
    using Layout = std::function<void(_URB_ISOCH_TRANSFER& urb, UCHAR* buffer)>;
    // After each completion, before the transfer goes out again.
    using Done = std::function<void(_URB_ISOCH_TRANSFER& urb, NTSTATUS status)>;

    IsoStream(PDEVICE_OBJECT pdo, USBD_PIPE_HANDLE pipe, bool in, ULONG packets, ULONG bufferBytes, int depth,
              Layout layout, Done done)
        : pdo_(pdo), pipe_(pipe), in_(in), packets_(packets), layout_(std::move(layout)), done_(std::move(done)) {
        for (int i = 0; i < depth; ++i) {
            auto slot = std::make_unique<Slot>();
            slot->owner = this;
            slot->urb.assign(GET_ISO_URB_SIZE(packets) + 16, 0);
            slot->buffer.assign(bufferBytes, 0);
            slot->irp = IoAllocateIrp(pdo->StackSize, FALSE);
            slots_.push_back(std::move(slot));
        }
    }
    ~IsoStream() {
        for (auto& s : slots_) IoFreeIrp(s->irp);
    }
    IsoStream(const IsoStream&) = delete;
    IsoStream& operator=(const IsoStream&) = delete;

    void start() {
        for (auto& s : slots_) {
            inFlight_.fetch_add(1);
            submit(*s);
        }
    }
    // No transfer goes out again; those in flight still complete.
    void stop() { stopped_.store(true); }
    bool idle() const { return inFlight_.load() == 0; }
    ULONG64 completions() const { return completions_.load(); }
    ULONG64 failures() const { return failures_.load(); }
    // Submissions IofCallDriver failed at once (the transfer then stays idle).
    ULONG64 refused() const { return refused_.load(); }
    // The IRQL completion routines ran at, if ever other than DISPATCH_LEVEL.
    bool completedAtDispatch() const { return !wrongIrql_.load(); }

private:
    struct Slot {
        IsoStream* owner = nullptr;
        std::vector<UCHAR> urb;
        std::vector<UCHAR> buffer;
        PIRP irp = nullptr;
        std::atomic<bool> submitting{false};
        _URB_ISOCH_TRANSFER& transfer() { return reinterpret_cast<PURB>(urb.data())->UrbIsochronousTransfer; }
    };

    void submit(Slot& s) {
        // Lay-out and submission in one step: the test thread's start and the
        // completions' resubmissions would otherwise reach the pipe in another
        // order than they laid out their data.
        std::lock_guard<std::recursive_mutex> hold(submitMutex_);
        std::fill(s.urb.begin(), s.urb.end(), 0);
        _URB_ISOCH_TRANSFER& t = s.transfer();
        t.Hdr.Length = static_cast<USHORT>(GET_ISO_URB_SIZE(packets_));
        t.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        t.PipeHandle = pipe_;
        t.TransferFlags = USBD_START_ISO_TRANSFER_ASAP | (in_ ? USBD_TRANSFER_DIRECTION_IN : 0);
        t.TransferBuffer = s.buffer.data();
        t.NumberOfPackets = packets_;
        layout_(t, s.buffer.data());
        IoReuseIrp(s.irp, STATUS_SUCCESS);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(s.irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = s.urb.data();
        IoSetCompletionRoutine(s.irp, onComplete, &s, TRUE, TRUE, TRUE);
        s.submitting.store(true);
        const NTSTATUS status = IofCallDriver(pdo_, s.irp);
        s.submitting.store(false);
        if (status != STATUS_PENDING) refused_.fetch_add(1);
    }

    static NTSTATUS onComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
        auto& s = *static_cast<Slot*>(context);
        IsoStream& self = *s.owner;
        if (KeGetCurrentIrql() != DISPATCH_LEVEL) self.wrongIrql_.store(true);
        const NTSTATUS status = irp->IoStatus.Status;
        self.completions_.fetch_add(1);
        if (!NT_SUCCESS(status)) self.failures_.fetch_add(1);
        self.done_(s.transfer(), status);
        // A refusal completes inside IofCallDriver: never resubmit from there. A
        // resubmitted transfer keeps its count in flight, so idle() cannot be seen
        // between this completion and the next submission.
        const bool refusedInline = s.submitting.load() && !NT_SUCCESS(status);
        if (!self.stopped_.load() && !refusedInline) {
            self.submit(s);
        } else {
            self.inFlight_.fetch_sub(1);
        }
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    PDEVICE_OBJECT pdo_;
    USBD_PIPE_HANDLE pipe_;
    bool in_;
    ULONG packets_;
    Layout layout_;
    Done done_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::recursive_mutex submitMutex_;
    std::atomic<bool> stopped_{false};
    std::atomic<int> inFlight_{0};
    std::atomic<ULONG64> completions_{0}, failures_{0}, refused_{0};
    std::atomic<bool> wrongIrql_{false};
};

// Packets laid out back to back: sizes[i] bytes for packet i.
inline void layoutPackets(_URB_ISOCH_TRANSFER& t, const ULONG* sizes) {
    ULONG offset = 0;
    for (ULONG i = 0; i < t.NumberOfPackets; ++i) {
        (&t.IsoPacket[0])[i].Offset = offset;
        (&t.IsoPacket[0])[i].Length = sizes[i];
        offset += sizes[i];
    }
    t.TransferBufferLength = offset;
}

// IN packets in slots of `room` bytes each.
inline void layoutSlots(_URB_ISOCH_TRANSFER& t, ULONG room) {
    for (ULONG i = 0; i < t.NumberOfPackets; ++i) (&t.IsoPacket[0])[i].Offset = i * room;
    t.TransferBufferLength = t.NumberOfPackets * room;
}

}  // namespace ua::test
