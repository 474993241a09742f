// CAsioTransport: the private ASIO interface's side of the streaming engine,
// embedded in the adapter. It owns the two rings between the session and the
// USB transfers, the queue of READ requests (and the WRITEs of an output-only
// session) waiting for data or room, the session's owner and running flags and
// the writer thread that feeds queued WRITEs into the playback ring. Until a
// session allocates them the rings have size 0, which the transfer processing
// reads as "no ring".
//
// Queued requests carry a cancel routine: the I/O manager's cancellation
// (CancelIo, a thread's rundown) completes them at once with STATUS_CANCELLED.
// Locks: running-flag lock, then request-queue lock, then a ring's lock.
// Requests are completed only after the request-queue lock is released.
#pragma once

#include "kernel/adapter/audio_fifo.h"
#include "platform/km/io.h"
#include "platform/km/ke.h"

class CUSBAudioAdapter;

// The request queue, linked through each IRP's Tail.Overlay.ListEntry. Append
// takes `lock` itself and installs the cancel routine; it returns
// STATUS_CANCELLED, queueing nothing, for a request already cancelled (the
// caller completes it once its own locks are released). A partly filled
// request stays where it is, at the head, until it is full.
NTSTATUS IrpQueueAppend(PLIST_ENTRY queue, PIRP irp, PKSPIN_LOCK lock);

class CAsioTransport {
public:
    CAsioTransport();
    ~CAsioTransport();
    CAsioTransport(const CAsioTransport&) = delete;
    CAsioTransport& operator=(const CAsioTransport&) = delete;

    // The owning adapter and the device object whose DO_BUFFERED_IO flag says
    // where request buffers are; set once by the adapter's Init.
    VOID Init(CUSBAudioAdapter* owner, PDEVICE_OBJECT device);

    // Rings of the given sizes (0 frames: no ring of that direction), filled
    // with the session's idle byte. Frees only what this call allocated.
    NTSTATUS AllocateFifoPair(ULONG captureFrameBytes, ULONG captureFrames, ULONG playbackFrameBytes,
                              ULONG playbackFrames, USHORT mode);
    // Completes every queued request with STATUS_CANCELLED, in queue order.
    VOID CancelQueuedIrps();
    // A READ completed: the first one lets the mixer take playback data.
    VOID OnReadCompleted(ULONG completed);
    // Duplex WRITE: its data into the playback ring at once (running-flag lock
    // held); information counts the bytes taken, overflow is booked as debt.
    NTSTATUS WriteToOutputFifo(PIRP irp);
    // Fills the oldest queued READ from the capture ring; 1 when a READ was
    // completed with success, else 0. The capture path calls it until 0.
    // DISPATCH_LEVEL or below.
    ULONG CompleteQueuedRead();
    // Output-only WRITE: the oldest queued WRITE into the playback ring; 1 when
    // one was completed with success. The writer thread calls it.
    ULONG CompleteQueuedWrite();
    // The writer thread of an output-only session; nothing with a capture ring.
    NTSTATUS StartWriterThread();
    VOID StopWriterThread();
    VOID WriterThreadLoop();
    // A READ has waited for data since the session started; read under requestLock.
    BOOLEAN IsReadStarved();

    // The request's data buffer: the system buffer under buffered I/O, else the
    // system address of its MDL; null when there is none or it cannot be mapped.
    // *length: the request's length, bounded by what the buffer holds.
    PUCHAR RequestBuffer(PIRP irp, ULONG* length);

    CAudioFifo captureRing;
    CAudioFifo playbackRing;
    CUSBAudioAdapter* adapter = nullptr;
    PDEVICE_OBJECT deviceObject = nullptr;
    // 1 while some handle owns the session; changed only by compare-exchange.
    volatile LONG ownerFlag = 0;
    KSPIN_LOCK requestLock{};
    LIST_ENTRY requestList{};
    ULONG readStarved = 0;
    USHORT dsdMode = 0;
    PKTHREAD writerThread = nullptr;
    KEVENT stopEvent{};
    KEVENT workEvent{};
    KSPIN_LOCK runningLock{};
    ULONG running = 0;
};
