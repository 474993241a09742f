// CAsioMixer: adds an ASIO session's playback into the render transfers that
// the Windows path submits anyway. Embedded in the adapter. Its transfer list
// mirrors the submitted render transfers in submission order whether or not a
// session runs, so that a session can find the transfer a capture packet's
// frames belong in. Stopped (no kernel, no scratch buffer, not in step, not
// armed) it mixes nothing; the session's start gives it its kernel and scratch.
//
// A session that also records works in step with capture: each capture packet
// moves as many frames out of the playback ring into transfers already
// submitted, `offset` bytes past the start of the oldest listed one, which keeps
// the round trip fixed. An output-only session mixes into each render transfer
// while it is prepared. A DSD session's data replaces the render data.
//
// The lock guards every field but `adapter`; it is taken after the adapter's
// renderLock and before the request-queue and ring locks.
#pragma once

#include "kernel/adapter/asio_transport.h"
#include "kernel/adapter/mix_kernels.h"
#include "platform/km/ke.h"

struct StreamTransferContext;
class CUSBAudioAdapter;

class CAsioMixer {
public:
    CAsioMixer();
    CAsioMixer(const CAsioMixer&) = delete;
    CAsioMixer& operator=(const CAsioMixer&) = delete;

    // The session starts: its kernel and scratch buffer, and in a session that
    // records the offset and the step with capture. Nothing without a playback
    // ring. STATUS_NOT_SUPPORTED for a render width without a kernel (8 bits,
    // any but 16, 24 and 32; DSD words not 32 bits), STATUS_INSUFFICIENT_RESOURCES
    // without memory; the mixer stays stopped on failure. PASSIVE_LEVEL.
    NTSTATUS Start();
    // Back to the stopped state.
    VOID Stop();
    // Where in the in-flight render data the next ASIO data goes, from the
    // session's margin; disarms. At the start and on each render restart (with
    // renderLock held).
    VOID ComputeOffset();

    // A render transfer about to be submitted joins the list; one whose
    // submission failed leaves it again.
    VOID AppendTransfer(StreamTransferContext* context);
    VOID RemoveTransfer(StreamTransferContext* context);
    // A render transfer completed: it leaves the list (its bytes leave the
    // offset while armed) and, in step with a READ waiting, the mixer arms at
    // the end frame of the transfer.
    VOID OnRenderCompletion(StreamTransferContext* context, ULONG endFrame, CAsioTransport& transport);
    // Output-only session: the ring's data into a transfer of `bytes` being
    // prepared; wakes the transport's writer thread, as ring space was freed.
    VOID MixIntoBuffer(ULONG bytes, PUCHAR buffer);
    // The session's margin (0..100, larger values count as 100), from its buffers.
    VOID SetMarginPercent(ULONG percent);
    // Every successful capture transfer, before its data enters the capture ring.
    VOID OnCapturePacket(ULONG captureBytes, ULONG endFrame, CAsioTransport& transport);
    // In step: `bytes` (render layout) of the playback ring into the listed
    // transfers at the offset. Lock held.
    VOID MixIntoQueuedOutput(ULONG bytes, ULONG endFrame);

    BOOLEAN IsTransferListEmpty();

    MixKernel kernel = nullptr;
    CUSBAudioAdapter* adapter = nullptr;  // set by the adapter's Init
    KSPIN_LOCK lock{};
    LIST_ENTRY transferList{};
    LONG offset = 0;
    PUCHAR scratch = nullptr;
    ULONG scratchBytes = 0;
    ULONG inStep = 0;
    ULONG armed = 0;
    ULONG marginPercent = 0;  // 0..100, from the session's buffers
    ULONG armFrame = 0;
    ULONG aligned = 0;
    // Render frame bytes and channels while started, for the mixing loops.
    ULONG frameBytes = 0;
    ULONG channels = 0;

private:
    VOID ComputeOffsetLocked();
    // How many frames the unit's read position may run ahead of an even spread
    // of the render rate within one render transfer, from its packet layout.
    ULONG RenderLayoutLeadFrames() const;
    // The kernel over the whole frames of `bytes` of scratch, from its start.
    VOID MixFrames(PUCHAR destination, const UCHAR* source, ULONG bytes);
};
