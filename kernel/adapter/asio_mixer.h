// CAsioMixer: adds an ASIO session's playback into the render transfers that
// the Windows path submits anyway. Embedded in the adapter. Its transfer list
// mirrors the submitted render transfers in submission order whether or not a
// session runs, so that a session can find the transfer a capture packet's
// frames belong in. Stopped (no scratch buffer, not in step, not armed) it
// mixes nothing; the session's start gives it its kernel and scratch buffer.
//
// The lock is taken after the adapter's renderLock and before the request-queue
// and ring locks.
#pragma once

#include "kernel/adapter/asio_transport.h"
#include "platform/km/ke.h"

struct StreamTransferContext;

class CAsioMixer {
public:
    CAsioMixer();
    CAsioMixer(const CAsioMixer&) = delete;
    CAsioMixer& operator=(const CAsioMixer&) = delete;

    // A render transfer about to be submitted joins the list; one whose
    // submission failed leaves it again.
    VOID AppendTransfer(StreamTransferContext* context);
    VOID RemoveTransfer(StreamTransferContext* context);
    // A render transfer completed: it leaves the list (its bytes leave the
    // offset while armed) and, in step with a READ waiting, the mixer arms at
    // the end frame of the transfer.
    VOID OnRenderCompletion(StreamTransferContext* context, ULONG endFrame, CAsioTransport& transport);
    // Output-only session: the ring's data into a transfer being prepared.
    VOID MixIntoBuffer(ULONG bytes, PUCHAR buffer);
    // Every successful capture transfer, before its data enters the capture ring.
    VOID OnCapturePacket(ULONG captureBytes, ULONG endFrame, CAsioTransport& transport);
    // Back to the stopped state.
    VOID Stop();

    BOOLEAN IsTransferListEmpty();

    KSPIN_LOCK lock{};
    LIST_ENTRY transferList{};
    LONG offset = 0;
    ULONG inStep = 0;
    ULONG armed = 0;
    ULONG armFrame = 0;
    ULONG aligned = 0;
    PUCHAR scratch = nullptr;
    ULONG scratchBytes = 0;
};
