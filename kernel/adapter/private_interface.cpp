// The adapter's side of the private "\asio" interface: the request guard, the
// per-handle session states, the control codes and the session's buffers,
// start and stop, reads and writes. Everything the client sends is outside
// input: every length and handle state is checked before a byte is touched.
#include <atomic>
#include <cstring>

#include "kernel/adapter/usb_audio_adapter.h"
#include "kernel/usbaudio/driver_trace.h"

namespace {

constexpr ULONG kFormatTagPcm = 1;
constexpr ULONG kRingBuffers = 3;  // ring frames per ASIO buffer
// The largest byte count a ULONG holds. AsioCreateBuffers compares its 64-bit products with this
// before it narrows the frame counts for AllocateFifoPair.
constexpr ULONGLONG kMaxRingBytes = 0xFFFFFFFFull;

// A handle's state is written by its control codes (session mutex) and read by
// its reads and writes (running-flag lock), which may run at the same time.
AsioHandleState StateOf(AsioFileContext* context) {
    // The field itself is a plain enum, so atomic_ref supplies the ordering. This acquire pairs
    // with the release in SetState: a reader that sees a new state also sees what was written
    // before it.
    return std::atomic_ref<AsioHandleState>(context->state).load(std::memory_order_acquire);
}
void SetState(AsioFileContext* context, AsioHandleState state) {
    std::atomic_ref<AsioHandleState>(context->state).store(state, std::memory_order_release);
}

// Null is ruled out before the tag is read. Each entry point makes this test before it enters the
// guard, so a refused context never changes the request count.
bool IsAsioContext(AsioFileContext* context) { return context != nullptr && context->tag == kAsioFileContextTag; }

// Trace every failure at error level with its status.
NTSTATUS Traced(const char* what, NTSTATUS status) {
    // The status is handed back unchanged, so a caller can trace and return in one statement, or
    // trace a failure it chooses to ignore, as the STOP code does.
    if (!NT_SUCCESS(status)) UA_TRACE_ERROR(g_usbAudioTrace, "%s failed 0x%08X", what, static_cast<unsigned>(status));
    return status;
}

}  // namespace

// ---- The guard -------------------------------------------------------------------------

BOOLEAN CUSBAudioAdapter::EnterPrivateRequest() {
    // Testing closing and raising count under one lock leaves no gap between them: a request is
    // either counted or refused. Each TRUE must be matched by one LeavePrivateRequest; a FALSE
    // must not be, or the count would drop below the requests really inside.
    KIRQL irql;
    KeAcquireSpinLock(&PrivateRequestGuard.lock, &irql);
    const bool closing = PrivateRequestGuard.closing != 0;
    if (!closing) {
        ++PrivateRequestGuard.count;
        // The idle event is signalled only while no request is inside. Clearing it again for a
        // second or third request changes nothing.
        KeClearEvent(&PrivateRequestGuard.idle);
    }
    KeReleaseSpinLock(&PrivateRequestGuard.lock, irql);
    return closing ? FALSE : TRUE;
}

VOID CUSBAudioAdapter::LeavePrivateRequest() {
    KIRQL irql;
    KeAcquireSpinLock(&PrivateRequestGuard.lock, &irql);
    // Only the last request out signals idle. The event is set under the lock, since a request
    // entering between the decrement and the set would otherwise be inside while the event says
    // idle.
    if (--PrivateRequestGuard.count == 0) KeSetEvent(&PrivateRequestGuard.idle, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&PrivateRequestGuard.lock, irql);
}

// ---- Open, close, cleanup --------------------------------------------------------------

NTSTATUS CUSBAudioAdapter::AsioOpen(AsioFileContext* context, PDEVICE_OBJECT, PIRP) {
    // Opening claims nothing: several handles may be Opened at once, and the session goes to the
    // one whose IOCTL_ASIO_ACQUIRE succeeds.
    if (!IsAsioContext(context)) return STATUS_INVALID_PARAMETER;
    if (!EnterPrivateRequest()) return STATUS_DELETE_PENDING;
    SetState(context, AsioHandleState::Opened);
    LeavePrivateRequest();
    return STATUS_SUCCESS;
}

// Only marks the handle. Stopping the session and freeing its buffers is the work of AsioCleanup,
// which the I/O manager sends before the close.
NTSTATUS CUSBAudioAdapter::AsioClose(AsioFileContext* context, PDEVICE_OBJECT, PIRP) {
    if (!IsAsioContext(context)) return STATUS_INVALID_PARAMETER;
    if (!EnterPrivateRequest()) return STATUS_DELETE_PENDING;
    SetState(context, AsioHandleState::Closed);
    LeavePrivateRequest();
    return STATUS_SUCCESS;
}

// Takes the handle down the same ladder its control codes climbed. Each step tests the state the
// previous one stored, so a Running handle passes through BuffersCreated and Owner to Opened in
// one call, while a handle that was only Opened changes nothing.
NTSTATUS CUSBAudioAdapter::AsioCleanup(AsioFileContext* context, PDEVICE_OBJECT, PIRP) {
    if (!IsAsioContext(context)) return STATUS_INVALID_PARAMETER;
    // Once removal began it has stopped and freed the session itself.
    if (!EnterPrivateRequest()) return STATUS_DELETE_PENDING;
    // Waits for a control code in progress, so the teardown never overlaps a start or a buffer
    // creation. The guard is entered first and the mutex taken second, here as for the control
    // codes.
    KeWaitForSingleObject(&AsioSessionMutex, Executive, KernelMode, FALSE, nullptr);
    if (StateOf(context) == AsioHandleState::Running) {
        AsioStop();
        SetState(context, AsioHandleState::BuffersCreated);
    }
    if (StateOf(context) == AsioHandleState::BuffersCreated) {
        AsioDisposeBuffers();
        SetState(context, AsioHandleState::Owner);
    }
    if (StateOf(context) == AsioHandleState::Owner) {
        // The exchange returns the flag's earlier value, so 1 means that ownership was really
        // given up here. The handle drops to Opened in either case.
        if (InterlockedCompareExchange(&asioTransport.ownerFlag, 0, 1) != 1) {
            UA_TRACE_ERROR(g_usbAudioTrace, "cleanup of an owner while the session had none");
        }
        SetState(context, AsioHandleState::Opened);
    }
    KeReleaseMutex(&AsioSessionMutex, FALSE);
    LeavePrivateRequest();
    return STATUS_SUCCESS;
}

// ---- Reads and writes --------------------------------------------------------------------

NTSTATUS CUSBAudioAdapter::AsioRead(AsioFileContext* context, PDEVICE_OBJECT, PIRP irp) {
    return AsioTransfer(context, irp, Direction::Capture);
}

NTSTATUS CUSBAudioAdapter::AsioWrite(AsioFileContext* context, PDEVICE_OBJECT, PIRP irp) {
    return AsioTransfer(context, irp, Direction::Render);
}

// A READ (capture) or a WRITE (render) of a running session whose direction has
// a ring. A duplex WRITE is copied into the playback ring at once; everything
// else waits in the request queue, pending before it is queued, since the
// capture path or the writer thread (which an output-only WRITE wakes) may
// complete it at once.
NTSTATUS CUSBAudioAdapter::AsioTransfer(AsioFileContext* context, PIRP irp, Direction d) {
    if (!IsAsioContext(context) || irp == nullptr) return STATUS_INVALID_PARAMETER;
    if (!EnterPrivateRequest()) return STATUS_DELETE_PENDING;
    CAsioTransport& t = asioTransport;
    const bool read = d == Direction::Capture;
    NTSTATUS status;
    bool cancelled = false;
    {
        // The lock is held from the test of running until the IRP is queued. AsioStop clears
        // running under the same lock, so a request is either refused or already in the queue when
        // CancelQueuedIrps empties it.
        KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLock(&t.runningLock, &handle);
        // Both tests are needed: running belongs to the session as a whole, while the state shows
        // that this handle is the one that started it. Another open handle is refused even while
        // audio runs.
        if (t.running == 0 || StateOf(context) != AsioHandleState::Running) {
            status = STATUS_UNSUCCESSFUL;
        } else if ((read ? t.captureRing : t.playbackRing).Size() == 0) {
            // A ring of size 0 means that the session was created without this direction.
            status = STATUS_INVALID_DEVICE_REQUEST;
        } else if (!read && t.captureRing.Size() != 0) {
            status = t.WriteToOutputFifo(irp);  // duplex: never waits
        } else {
            IoMarkIrpPending(irp);
            // An append answered with STATUS_CANCELLED leaves the IRP to this routine, which
            // completes it below. After any other answer the queue has it, and it may be completed
            // by another thread at once, so it is not touched again here.
            cancelled = IrpQueueAppend(&t.requestList, irp, &t.requestLock) == STATUS_CANCELLED;
            if (!read && !cancelled) KeSetEvent(&t.workEvent, IO_NO_INCREMENT, FALSE);
            // Returned for a cancelled IRP too: once IoMarkIrpPending has been called, the
            // dispatch result must be STATUS_PENDING, whatever status the IRP is completed with.
            status = STATUS_PENDING;
        }
        KeReleaseInStackQueuedSpinLock(&handle);
    }
    // Completed only after the spin lock is released, because IoCompleteRequest may run completion
    // routines of other drivers. The IRP must not be used after this.
    if (cancelled) {
        irp->IoStatus.Status = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    LeavePrivateRequest();
    return status;
}

// ---- Control codes ---------------------------------------------------------------------

NTSTATUS CUSBAudioAdapter::AsioDeviceControl(AsioFileContext* context, PDEVICE_OBJECT device, PIRP irp) {
    if (!IsAsioContext(context) || irp == nullptr) return STATUS_INVALID_PARAMETER;
    if (!EnterPrivateRequest()) return STATUS_DELETE_PENDING;
    const NTSTATUS status = AsioIoControl(context, device, irp);
    LeavePrivateRequest();
    return status;
}

NTSTATUS CUSBAudioAdapter::AsioIoControl(AsioFileContext* context, PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    // The buffered system buffer holds max(in, out) bytes; a request claiming
    // lengths without one is refused like a short buffer.
    auto fits = [&](ULONG needIn, ULONG needOut) {
        // With needs of 0 and 4, an output length of 3 fails and so does a null buffer. With both
        // needs 0 a null buffer passes, as nothing will be copied.
        return in >= needIn && out >= needOut && (needIn + needOut == 0 || buffer != nullptr);
    };
    auto answer = [&](const void* value, ULONG bytes) {
        // Makes no length test of its own, so fits or an explicit test of out must come first.
        // Input and output share this buffer, which is why the cases copy their input to a local
        // before they answer.
        std::memcpy(buffer, value, bytes);
        irp->IoStatus.Information = bytes;
    };
    irp->IoStatus.Information = 0;

    // One mutex serves all handles and is held through the whole switch. The state read below
    // therefore stays valid while a case acts on it, and two handles cannot change the session at
    // the same time.
    KeWaitForSingleObject(&AsioSessionMutex, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = STATUS_SUCCESS;
    const AsioHandleState state = StateOf(context);
    switch (code) {
        case IOCTL_ASIO_GET_RATE_RANGE: {
            if (!fits(0, sizeof(RateRange))) {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            RateRange range{};
            status = GetSampleRateRange(&range.minRate, &range.maxRate);
            if (NT_SUCCESS(status)) answer(&range, sizeof(range));
            break;
        }
        case IOCTL_ASIO_GET_STREAM_FORMAT: {
            if (!fits(sizeof(RateEntry), sizeof(RateEntry))) {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            RateEntry entry{};
            std::memcpy(&entry, buffer, sizeof(entry));
            // The rate is checked before formats are looked up for it. The entry goes back with
            // the client's rate and the channels and bits filled in, and only if both calls
            // succeed.
            status = audioFunction.IsSampleRateSupported(entry.sampleRate);
            if (NT_SUCCESS(status)) status = QueryRateEntry(&entry);
            if (NT_SUCCESS(status)) answer(&entry, sizeof(entry));
            break;
        }
        case IOCTL_ASIO_GET_SAMPLE_RATE:
            if (!fits(0, sizeof(ULONG))) {
                status = STATUS_INVALID_PARAMETER;
            } else {
                answer(&currentRate, sizeof(ULONG));
            }
            break;
        case IOCTL_ASIO_SET_SAMPLE_RATE: {
            if (!fits(sizeof(ULONG), 0)) {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            ULONG rate = 0;
            std::memcpy(&rate, buffer, sizeof(rate));
            ULONG reconfigured = 0;
            // With a current rate the whole change runs, including the new registration of the
            // wave filter. Without one the rate is only checked and kept in pendingRate, which
            // AsioCreateBuffers uses for as long as currentRate is 0.
            if (currentRate != 0) {
                BOOLEAN changed = FALSE;
                status = SetSampleRate(rate, &changed);
                reconfigured = changed ? 1 : 0;
            } else {
                AsioStop();  // the owning handle keeps its state
                status = audioFunction.IsSampleRateSupported(rate);
                if (NT_SUCCESS(status)) pendingRate = rate;
            }
            // The answer is optional: a client that gives less than four bytes of output still
            // gets its rate change, with Information left at 0. The earlier fits call has already
            // shown that the buffer exists.
            if (out >= sizeof(ULONG)) answer(&reconfigured, sizeof(ULONG));
            break;
        }
        case IOCTL_ASIO_GET_DSD_SUPPORT:
            if (!fits(0, sizeof(ULONG))) {
                status = STATUS_INVALID_PARAMETER;
            } else {
                answer(&dsdNativeSupported, sizeof(ULONG));
            }
            break;
        case IOCTL_ASIO_ACQUIRE:
            // The exchange of ownerFlag from 0 to 1 lets one handle through; another Opened handle
            // gets STATUS_DEVICE_BUSY. As the later states are reached only from Owner, no other
            // handle can create, start or stop.
            if (state != AsioHandleState::Opened) {
                status = STATUS_UNSUCCESSFUL;
            } else if (InterlockedCompareExchange(&asioTransport.ownerFlag, 1, 0) != 0) {
                status = STATUS_DEVICE_BUSY;
            } else {
                SetState(context, AsioHandleState::Owner);
            }
            break;
        case IOCTL_ASIO_CREATE_BUFFERS: {
            if (state != AsioHandleState::Owner) {
                status = STATUS_UNSUCCESSFUL;
                break;
            }
            if (!fits(sizeof(AsioCreateBuffersRequest), 0)) {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            AsioCreateBuffersRequest r{};
            std::memcpy(&r, buffer, sizeof(r));
            status = AsioCreateBuffers(r.bufferFrames, r.captureEnabled, r.playbackEnabled, r.marginPercent, r.dsdMode);
            // A failed creation has undone its own reservations, so the handle stays Owner and may
            // try again with other parameters.
            if (NT_SUCCESS(status)) SetState(context, AsioHandleState::BuffersCreated);
            break;
        }
        case IOCTL_ASIO_START:
            if (state != AsioHandleState::BuffersCreated) {
                status = STATUS_UNSUCCESSFUL;
            } else {
                status = AsioStart();
                if (NT_SUCCESS(status)) SetState(context, AsioHandleState::Running);
            }
            break;
        case IOCTL_ASIO_STOP:
            if (state != AsioHandleState::Running) {
                status = STATUS_UNSUCCESSFUL;
            } else {
                // A failure is traced but not reported, and the state moves on regardless, so that
                // the client can always go on to dispose of the buffers and release the session.
                Traced("session stop", AsioStop());
                SetState(context, AsioHandleState::BuffersCreated);
            }
            break;
        case IOCTL_ASIO_DISPOSE_BUFFERS:
            if (state != AsioHandleState::BuffersCreated) {
                status = STATUS_UNSUCCESSFUL;
            } else {
                Traced("buffer disposal", AsioDisposeBuffers());
                SetState(context, AsioHandleState::Owner);
            }
            break;
        case IOCTL_ASIO_RELEASE:
            // Refused while buffers exist: a client leaves by STOP, DISPOSE_BUFFERS and RELEASE in
            // that order. AsioCleanup does the same for a handle that is closed without them.
            if (state != AsioHandleState::Owner) {
                status = STATUS_UNSUCCESSFUL;
            } else {
                if (InterlockedCompareExchange(&asioTransport.ownerFlag, 0, 1) != 1) {
                    UA_TRACE_ERROR(g_usbAudioTrace, "release while the session had no owner");
                }
                SetState(context, AsioHandleState::Opened);
            }
            break;
        case IOCTL_ASIO_GET_CAPTURE_TRANSFER_MS:
            if (!fits(0, sizeof(ULONG))) {
                status = STATUS_INVALID_PARAMETER;
            } else {
                answer(&tuning.param3, sizeof(ULONG));
            }
            break;
        default:
            status = STATUS_INVALID_DEVICE_REQUEST;
            break;
    }
    KeReleaseMutex(&AsioSessionMutex, FALSE);
    // Information is 0 on every failure but the rate change's, which answers anyway.
    if (!NT_SUCCESS(status) && code != IOCTL_ASIO_SET_SAMPLE_RATE) irp->IoStatus.Information = 0;
    if (!NT_SUCCESS(status)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "control code 0x%06X failed 0x%08X", code, static_cast<unsigned>(status));
    }
    return status;
}

// ---- The session ---------------------------------------------------------------------

NTSTATUS CUSBAudioAdapter::QueryRateEntry(RateEntry* entry) {
    if (entry == nullptr) return STATUS_INVALID_PARAMETER;
    struct Side {
        AudioStreamingInterface* present;
        ULONG direction;
        ULONG* channels;
        ULONG* bits;
    };
    const Side sides[] = {
        {audioFunction.renderInterface, 0, &entry->playbackChannels, &entry->playbackBits},
        {audioFunction.captureInterface, 1, &entry->captureChannels, &entry->captureBits},
    };
    // Both fields are cleared before the lookup, so a direction the unit lacks reports 0 channels
    // and 0 bits and is no error. A failed lookup ends the loop at once, leaving a later side's
    // fields as they were.
    for (const Side& side : sides) {
        *side.channels = 0;
        *side.bits = 0;
        if (side.present == nullptr) continue;
        const NTSTATUS status = audioFunction.GetBestFormatForRate(side.direction, kFormatTagPcm, entry->sampleRate,
                                                                   side.channels, side.bits);
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioAdapter::AsioCreateBuffers(ULONG bufferFrames, ULONG captureEnabled, ULONG playbackEnabled,
                                             ULONG marginPercent, USHORT dsdMode) {
    const BOOL capture = captureEnabled != 0 ? TRUE : FALSE;
    const BOOL playback = playbackEnabled != 0 ? TRUE : FALSE;
    // Everything that can be refused from the arguments and the unit's interfaces alone is refused
    // before ReserveStreams, while there is nothing to undo.
    if (bufferFrames == 0 || (!capture && !playback) || dsdMode > 1) return Traced("buffers", STATUS_INVALID_PARAMETER);
    if ((capture && audioFunction.captureInterface == nullptr) ||
        (playback && audioFunction.renderInterface == nullptr) || (dsdMode == 1 && dsdNativeSupported == 0)) {
        return Traced("buffers", STATUS_INVALID_DEVICE_REQUEST);
    }
    NTSTATUS status = ReserveStreams(capture, playback, dsdMode == 1 ? TRUE : FALSE);
    if (!NT_SUCCESS(status)) return Traced("buffers: reservation", status);
    status = SetNativeMode(dsdMode);
    // Only the reservation is undone here. Failures further down also set the native mode back to
    // 0.
    if (!NT_SUCCESS(status)) {
        ReleaseStreams(capture, playback);
        return Traced("buffers: native mode", status);
    }

    RateEntry entry{};
    entry.sampleRate = currentRate != 0 ? currentRate : pendingRate;
    status = QueryRateEntry(&entry);
    // Bytes of one frame over all channels: 24 bits and 2 channels give 24 / 8 * 2 = 6. A
    // direction that was not asked for gets 0, and so gets no ring.
    const ULONG captureFrameBytes = capture ? entry.captureBits / 8 * entry.captureChannels : 0;
    const ULONG playbackFrameBytes = playback ? entry.playbackBits / 8 * entry.playbackChannels : 0;
    // An enabled direction must not end up with a ring of size 0, since AsioStart and AsioTransfer
    // take that size to mean that the direction is absent.
    if (NT_SUCCESS(status) && ((capture && captureFrameBytes == 0) || (playback && playbackFrameBytes == 0))) {
        status = STATUS_INVALID_DEVICE_REQUEST;
    }
    // Ring sizes in 64 bits: a request the rings cannot hold is refused rather
    // than wrapped into a ring too small to be of use.
    ULONGLONG captureFrames = 0, playbackFrames = 0;
    if (NT_SUCCESS(status)) {
        if (capture) {
            captureFrames = kRingBuffers * ULONGLONG{bufferFrames};
            if (playback) playbackFrames = kRingBuffers * ULONGLONG{bufferFrames};
        } else {
            // Frames per millisecond, rounded up: 44100 Hz gives 45. With param1 at 10 a transfer
            // is 450 frames, so a 256-frame buffer gets a ring of 1350 frames, while a 512-frame
            // buffer is the larger of the two and gets 1536.
            const ULONGLONG perMs = (ULONGLONG{entry.sampleRate} + 999) / 1000;
            const ULONGLONG transfer = perMs * tuning.param1;
            playbackFrames = kRingBuffers * (bufferFrames > transfer ? ULONGLONG{bufferFrames} : transfer);
        }
        // With 6-byte frames, a buffer of 300,000,000 frames would need 5,400,000,000 bytes and is
        // refused. Passing this test also means that the casts to ULONG below lose nothing, as an
        // enabled direction has at least one byte per frame.
        if (captureFrames * captureFrameBytes > kMaxRingBytes || playbackFrames * playbackFrameBytes > kMaxRingBytes) {
            status = STATUS_INVALID_PARAMETER;
        }
    }
    if (NT_SUCCESS(status)) {
        status = asioTransport.AllocateFifoPair(captureFrameBytes, static_cast<ULONG>(captureFrames),
                                                playbackFrameBytes, static_cast<ULONG>(playbackFrames), dsdMode);
    }
    // The common way out for a failed format lookup, an oversized ring and a failed allocation.
    // The native mode is reset while the streams are still reserved, the same order as in
    // AsioDisposeBuffers.
    if (!NT_SUCCESS(status)) {
        SetNativeMode(0);
        ReleaseStreams(capture, playback);
        return Traced("buffers", status);
    }
    // For duplex only. With 6-byte frames and a 256-frame buffer the idle data is 1536 bytes of a
    // 4608-byte ring.
    if (capture && playback) {
        // One buffer of idle data ahead of the client's first WRITE; fits, as the ring holds three.
        asioTransport.playbackRing.Reset(playbackFrameBytes * bufferFrames);
        asioMixer.SetMarginPercent(marginPercent);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioAdapter::AsioStart() {
    CAsioTransport& t = asioTransport;
    // Starting a running session succeeds without touching its streams.
    if (t.running != 0) return STATUS_SUCCESS;
    const bool hasCapture = t.captureRing.Size() != 0;
    const bool hasPlayback = t.playbackRing.Size() != 0;
    if (!hasCapture && !hasPlayback) return Traced("session start", STATUS_INVALID_DEVICE_REQUEST);
    // These record which streams really started, so that the failure path stops those and no
    // others.
    bool captureStarted = false, renderStarted = false;
    // Capture always starts before render.
    NTSTATUS status = t.StartWriterThread();
    if (NT_SUCCESS(status) && hasCapture) {
        status = StartStream(TRUE);
        captureStarted = NT_SUCCESS(status);
    }
    if (NT_SUCCESS(status) && hasPlayback) {
        status = StartStream(FALSE);
        renderStarted = NT_SUCCESS(status);
        // The mixer starts only once the render stream runs; its failure takes the same way back
        // as a stream's.
        if (NT_SUCCESS(status)) status = asioMixer.Start();
    }
    if (!NT_SUCCESS(status)) {
        // Reached from any failed step, so the mixer and the writer thread are told to stop even
        // if they had not been started. The streams go in reverse order, render before capture.
        asioMixer.Stop();
        if (renderStarted) StopStream(FALSE);
        if (captureStarted) StopStream(TRUE);
        t.StopWriterThread();
        return Traced("session start", status);
    }
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&t.runningLock, &handle);
    // Set last, so AsioTransfer lets no request in until the writer thread, the streams and the
    // mixer are up.
    t.running = 1;
    KeReleaseInStackQueuedSpinLock(&handle);
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioAdapter::AsioStop() {
    CAsioTransport& t = asioTransport;
    // A stopped session makes this a quick success, so the rate change can call it without knowing
    // whether audio runs.
    if (t.running == 0) return STATUS_SUCCESS;
    {
        // From here on READ and WRITE are refused, so nothing joins the queue
        // after it is cancelled.
        KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLock(&t.runningLock, &handle);
        t.running = 0;
        KeReleaseInStackQueuedSpinLock(&handle);
    }
    // The writer thread goes first, so it is no longer taking requests from the queue while the
    // rest are cancelled.
    t.StopWriterThread();
    t.CancelQueuedIrps();
    asioMixer.Stop();
    // Each ring is rewound only after its stream has stopped using it. The rings stay allocated,
    // as the handle returns to BuffersCreated and may be started again.
    if (t.captureRing.Size() != 0) {
        StopStream(TRUE);
        t.captureRing.Rewind();
    }
    if (t.playbackRing.Size() != 0) {
        StopStream(FALSE);
        t.playbackRing.Rewind();
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioAdapter::AsioDisposeBuffers() {
    CAsioTransport& t = asioTransport;
    // Noted before the rings are freed, because their sizes are the only record here of which
    // directions were reserved.
    const BOOL hadCapture = t.captureRing.Size() != 0 ? TRUE : FALSE;
    const BOOL hadPlayback = t.playbackRing.Size() != 0 ? TRUE : FALSE;
    // No thread may still be using the rings when they are freed.
    t.StopWriterThread();
    t.playbackRing.Free();
    t.captureRing.Free();
    t.dsdMode = 0;
    // Without a ring there is no reservation to give back, so a repeated disposal leaves the
    // streams and the native mode alone.
    if (hadCapture || hadPlayback) {
        Traced("native mode reset", SetNativeMode(0));
        ReleaseStreams(hadCapture, hadPlayback);
    }
    return STATUS_SUCCESS;
}
