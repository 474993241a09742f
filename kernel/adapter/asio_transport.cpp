/*
 * Moves the data of READ and WRITE requests between the client's buffers and two rings, one for
 * capture and one for playback. Queued requests wait in one list under requestLock; the head is
 * filled or drained piece by piece and completed once its whole length has moved. Each queued
 * request carries a cancel routine, and whichever side takes that routine away completes the
 * request, so it is completed once. Without a capture ring a writer thread serves the queued
 * WRITEs. The rings must therefore be allocated before StartWriterThread, which decides by the
 * capture ring's size.
 */
#include "kernel/adapter/asio_transport.h"

#include "kernel/adapter/lock_ranks.h"
#include "kernel/usbaudio/allocation_settings.h"
#include "kernel/usbaudio/driver_trace.h"
#include "platform/km/ob.h"
#include "shared/asio_interface.h"

namespace {

PLIST_ENTRY LinkOf(PIRP irp) { return &irp->Tail.Overlay.ListEntry; }
PIRP IrpOf(PLIST_ENTRY link) { return CONTAINING_RECORD(link, IRP, Tail.Overlay.ListEntry); }

// A request taken out of the queue by its cancel routine's competitor links to
// itself, so that the routine's unlink does nothing.
void Detach(PIRP irp) {
    RemoveEntryList(LinkOf(irp));
    InitializeListHead(LinkOf(irp));
}

// Runs with the cancel spin lock held, which it drops first; the queue lock
// travels in the request, so the routine needs nothing else of the transport.
VOID CancelQueuedRequest(PDEVICE_OBJECT /*device*/, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto* lock = static_cast<PKSPIN_LOCK>(irp->Tail.Overlay.DriverContext[0]);
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(lock, &handle);
    Detach(irp);
    KeReleaseInStackQueuedSpinLock(&handle);
    irp->IoStatus.Status = STATUS_CANCELLED;
    // Progress kept here by a partly served request is wiped, so a cancelled request reports 0
    // bytes.
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// The oldest request whose cancellation has not begun; the ones that have are
// left to their cancel routines. Queue lock held.
PIRP QueueHead(PLIST_ENTRY queue) {
    while (!IsListEmpty(queue)) {
        PIRP irp = IrpOf(queue->Flink);
        // A null routine on a listed request means IoCancelIrp has already taken it. Its cancel
        // routine must get the queue lock before it completes the request, so the request is still
        // valid to unlink here.
        if (__atomic_load_n(&irp->CancelRoutine, __ATOMIC_SEQ_CST) != nullptr) return irp;
        Detach(irp);
    }
    return nullptr;
}

// Takes the head request out of the queue to complete it; false when its
// cancel routine already has it. Queue lock held.
bool Claim(PIRP irp) {
    // The exchange decides the race with IoCancelIrp. On null the request stays linked, and the
    // cancel routine unlinks and completes it once the lock is free.
    if (IoSetCancelRoutine(irp, nullptr) == nullptr) return false;
    Detach(irp);
    return true;
}

// Leaves IoStatus.Information alone, so callers set the byte count first. Call it without the
// queue lock, since completion can run other drivers' code, which may come back into this queue.
void Complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

ULONG RequestLength(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    return stack->MajorFunction == IRP_MJ_READ ? stack->Parameters.Read.Length : stack->Parameters.Write.Length;
}

VOID WriterThreadEntry(PVOID context) {
    auto* transport = static_cast<CAsioTransport*>(context);
    if (transport == nullptr) {
        UA_TRACE_ERROR(g_usbAudioTrace, "writer thread without a transport");
    } else {
        transport->WriterThreadLoop();
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

}  // namespace

// On STATUS_CANCELLED the request is off the list and not completed, so the caller still has to
// complete it. On STATUS_SUCCESS it belongs to the queue and may already be complete when this
// returns, so the caller must not touch it again.
NTSTATUS IrpQueueAppend(PLIST_ENTRY queue, PIRP irp, PKSPIN_LOCK lock) {
    if (irp == nullptr) {
        UA_TRACE_ERROR(g_usbAudioTrace, "no request to queue");
        return STATUS_INVALID_PARAMETER;
    }
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(lock, &handle);
    // Information doubles as the progress counter of a queued request, so it has to start at 0.
    irp->IoStatus.Information = 0;
    // Stored before the cancel routine is set, because that routine reads the lock from here and
    // may run at once.
    irp->Tail.Overlay.DriverContext[0] = lock;
    InsertTailList(queue, LinkOf(irp));
    IoSetCancelRoutine(irp, CancelQueuedRequest);
    NTSTATUS status = STATUS_SUCCESS;
    // Cancelled before the routine was in place: IoCancelIrp found none to call.
    if (__atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        Detach(irp);
        status = STATUS_CANCELLED;
    }
    KeReleaseInStackQueuedSpinLock(&handle);
    return status;
}

// ---- CAsioTransport ------------------------------------------------------------------

CAsioTransport::CAsioTransport() : captureRing(usbaudio::kFifoCapture), playbackRing(usbaudio::kFifoPlayback) {
    KeInitializeSpinLock(&requestLock);
    usbaudio::RankDriverLock(&requestLock, usbaudio::DriverLock::RequestQueueLock);
    KeInitializeSpinLock(&runningLock);
    usbaudio::RankDriverLock(&runningLock, usbaudio::DriverLock::RunningFlagLock);
    InitializeListHead(&requestList);
    // A notification event stays set until StartWriterThread clears it, while the work event below
    // resets itself when a wait takes it.
    KeInitializeEvent(&stopEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&workEvent, SynchronizationEvent, FALSE);
}

CAsioTransport::~CAsioTransport() {
    // The thread uses the locks and rings, so it has to be gone before they are torn down.
    StopWriterThread();
    usbaudio::UnrankDriverLock(&requestLock);
    usbaudio::UnrankDriverLock(&runningLock);
}

VOID CAsioTransport::Init(CUSBAudioAdapter* owner, PDEVICE_OBJECT device) {
    adapter = owner;
    deviceObject = device;
}

// Gives the request's data address and its usable length, cut to the MDL's byte count if that is
// smaller. Returns null without an MDL or when the mapping fails, and callers must test for it.
PUCHAR CAsioTransport::RequestBuffer(PIRP irp, ULONG* length) {
    *length = RequestLength(irp);
    if (deviceObject != nullptr && (deviceObject->Flags & DO_BUFFERED_IO) != 0) {
        return static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    }
    PMDL mdl = irp->MdlAddress;
    if (mdl == nullptr) return nullptr;
    if (MmGetMdlByteCount(mdl) < *length) *length = MmGetMdlByteCount(mdl);
    return static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, g_driverAllocation.pagePriority));
}

NTSTATUS CAsioTransport::AllocateFifoPair(ULONG captureFrameBytes, ULONG captureFrames, ULONG playbackFrameBytes,
                                          ULONG playbackFrames, USHORT mode) {
    // A frame count of 0 means the session lacks that direction, and its ring is not allocated. At
    // least one must be present.
    if (captureFrames == 0 && playbackFrames == 0) return STATUS_INVALID_PARAMETER;
    dsdMode = mode;
    const UCHAR idle = mode == 1 ? kDsdIdleByte : 0x00;
    NTSTATUS status = STATUS_SUCCESS;
    bool madeCapture = false;
    if (captureFrames != 0) {
        status = captureRing.Allocate(captureFrameBytes, captureFrames, idle);
        madeCapture = NT_SUCCESS(status);
    }
    if (NT_SUCCESS(status) && playbackFrames != 0) status = playbackRing.Allocate(playbackFrameBytes, playbackFrames, idle);
    if (!NT_SUCCESS(status)) {
        // Only what this call made: rings of a live session stay.
        if (madeCapture) captureRing.Free();
        UA_TRACE_ERROR(g_usbAudioTrace, "session rings not allocated 0x%08X", static_cast<unsigned>(status));
    }
    return status;
}

// Empties the queue in two steps: requests are claimed under the lock into a local list, then
// completed after it is released. A request whose cancel routine has already been taken is only
// unlinked, and that routine completes it.
VOID CAsioTransport::CancelQueuedIrps() {
    LIST_ENTRY cancelled;
    InitializeListHead(&cancelled);
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&requestLock, &handle);
    while (!IsListEmpty(&requestList)) {
        PIRP irp = IrpOf(requestList.Flink);
        Detach(irp);
        if (IoSetCancelRoutine(irp, nullptr) != nullptr) InsertTailList(&cancelled, LinkOf(irp));
    }
    readStarved = 0;
    KeReleaseInStackQueuedSpinLock(&handle);
    while (!IsListEmpty(&cancelled)) {
        PIRP irp = IrpOf(RemoveHeadList(&cancelled));
        irp->IoStatus.Information = 0;
        Complete(irp, STATUS_CANCELLED);
    }
}

// In a session with both rings, the first completed READ is what lets playback begin.
VOID CAsioTransport::OnReadCompleted(ULONG completed) {
    if (completed != 0 && playbackRing.Size() != 0 && !playbackRing.IsStarted()) playbackRing.Start();
}

// Copies a WRITE straight into the ring without queueing it. The caller completes the request. A
// full ring gives a short count, not an error: if 300 of 512 bytes fit, Information is 300 and the
// status is success.
NTSTATUS CAsioTransport::WriteToOutputFifo(PIRP irp) {
    if (irp == nullptr) return STATUS_UNSUCCESSFUL;
    irp->IoStatus.Information = 0;
    ULONG length = 0;
    PUCHAR buffer = RequestBuffer(irp, &length);
    if (buffer == nullptr) {
        UA_TRACE_ERROR(g_usbAudioTrace, "WRITE of %u bytes without a buffer", length);
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG taken = playbackRing.Write(buffer, length, FALSE);
    if (taken < length) UA_TRACE_ERROR(g_usbAudioTrace, "WRITE took %u of %u bytes", taken, length);
    irp->IoStatus.Information = taken;
    return STATUS_SUCCESS;
}

// Serves the head READ and returns 1 only if it completed successfully, so a caller can repeat
// until 0.
ULONG CAsioTransport::CompleteQueuedRead() {
    PIRP done = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    KLOCK_QUEUE_HANDLE handle;
    // Held across the copy as well: the cancel routine needs this lock before it completes the
    // request, so the buffer cannot vanish while it is being filled.
    KeAcquireInStackQueuedSpinLock(&requestLock, &handle);
    PIRP irp = QueueHead(&requestList);
    if (irp != nullptr) {
        if (!captureRing.IsStarted()) {
            // Tells the mixer, through IsReadStarved, that a READ is waiting. The mixer then
            // starts the capture ring, and a later call fills the request.
            readStarved = 1;
        } else {
            ULONG length = 0;
            PUCHAR buffer = RequestBuffer(irp, &length);
            if (buffer == nullptr) {
                irp->IoStatus.Information = 0;
                status = STATUS_UNSUCCESSFUL;
            } else {
                const ULONG filled = static_cast<ULONG>(irp->IoStatus.Information);
                const ULONG remaining = filled < length ? length - filled : 0;
                const ULONG got = remaining != 0 ? captureRing.Read(buffer + filled, remaining, TRUE) : 0;
                // A READ of 512 bytes that gets 192 stores 192 here. The next call asks for the
                // other 320 at buffer + 192.
                irp->IoStatus.Information = filled + got;
                if (got != remaining) irp = nullptr;  // stays at the head, partly filled
            }
            if (irp != nullptr && Claim(irp)) done = irp;
        }
    }
    KeReleaseInStackQueuedSpinLock(&handle);
    if (done == nullptr) return 0;
    Complete(done, status);
    if (!NT_SUCCESS(status)) return 0;
    OnReadCompleted(1);
    return 1;
}

// The WRITE counterpart of CompleteQueuedRead, with the same lock and progress rules. A request
// with nothing remaining, such as one of zero length, completes at once.
ULONG CAsioTransport::CompleteQueuedWrite() {
    PIRP done = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&requestLock, &handle);
    PIRP irp = QueueHead(&requestList);
    if (irp != nullptr) {
        ULONG length = 0;
        PUCHAR buffer = RequestBuffer(irp, &length);
        if (buffer == nullptr) {
            irp->IoStatus.Information = 0;
            status = STATUS_UNSUCCESSFUL;
            if (Claim(irp)) done = irp;
        } else {
            const ULONG filled = static_cast<ULONG>(irp->IoStatus.Information);
            const ULONG remaining = filled < length ? length - filled : 0;
            // Bytes taken: those dropped to pay drift debt count as moved.
            const ULONG taken = remaining != 0 ? playbackRing.Write(buffer + filled, remaining, TRUE) : 0;
            irp->IoStatus.Information = filled + taken;
            if (taken == remaining) {
                if (Claim(irp)) done = irp;
            } else if (!playbackRing.IsStarted()) {
                // The ring is full: the mixer may begin to take from it.
                playbackRing.Start();
            }
        }
    }
    KeReleaseInStackQueuedSpinLock(&handle);
    if (done == nullptr) return 0;
    Complete(done, status);
    return NT_SUCCESS(status) ? 1 : 0;
}

NTSTATUS CAsioTransport::StartWriterThread() {
    if (captureRing.Size() != 0) return STATUS_SUCCESS;  // duplex WRITEs are copied at once
    if (writerThread != nullptr) return STATUS_SUCCESS;
    // Still set from an earlier StopWriterThread, it would end the new thread at its first idle
    // wait.
    KeClearEvent(&stopEvent);
    // A kernel handle: START runs in the client's process, whose handle table
    // the client controls.
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE handle = nullptr;
    NTSTATUS status =
        PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr, WriterThreadEntry, this);
    if (!NT_SUCCESS(status)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "writer thread not created 0x%08X", static_cast<unsigned>(status));
        return status;
    }
    PVOID thread = nullptr;
    // The referenced object, unlike the handle, can be waited on from any process and stays valid
    // after the thread has ended.
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr);
    ZwClose(handle);
    if (!NT_SUCCESS(status)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "writer thread not referenced 0x%08X", static_cast<unsigned>(status));
        // With writerThread still null StopWriterThread would do nothing, so the thread is told to
        // end here.
        KeSetEvent(&stopEvent, IO_NO_INCREMENT, FALSE);
        return status;
    }
    writerThread = static_cast<PKTHREAD>(thread);
    return STATUS_SUCCESS;
}

VOID CAsioTransport::StopWriterThread() {
    PKTHREAD thread = writerThread;
    if (thread == nullptr) return;
    KeSetEvent(&stopEvent, IO_NO_INCREMENT, FALSE);
    // Waits without a time-out for the thread to leave its loop, so the caller must be able to
    // block and must not be the writer thread itself.
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
    writerThread = nullptr;
}

VOID CAsioTransport::WriterThreadLoop() {
    PVOID objects[2] = {&workEvent, &stopEvent};  // work first: it wins when both are set
    for (;;) {
        const NTSTATUS wait =
            KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
        if (wait == STATUS_WAIT_0) {
            // Several signals can merge into one wake-up, so it serves requests until one cannot
            // be completed. A WRITE left partly taken resumes at the next signal, such as the one
            // MixIntoBuffer sends after freeing ring space.
            while (CompleteQueuedWrite() != 0) {
            }
        } else if (wait == STATUS_WAIT_0 + 1) {
            return;
        } else {
            UA_TRACE_ERROR(g_usbAudioTrace, "writer thread wait returned 0x%08X", static_cast<unsigned>(wait));
        }
    }
}

// The mixer calls this with its own lock held, so code holding requestLock must never take the
// mixer's lock.
BOOLEAN CAsioTransport::IsReadStarved() {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&requestLock, &handle);
    const BOOLEAN starved = readStarved != 0;
    KeReleaseInStackQueuedSpinLock(&handle);
    return starved;
}
