#include "kernel/adapter/audio_fifo.h"

#include "kernel/adapter/lock_ranks.h"
#include "kernel/adapter/queued_lock.h"
#include "kernel/usbaudio/allocation_settings.h"
#include "kernel/usbaudio/driver_trace.h"

using usbaudio::FifoState;
using usbaudio::FifoTransfer;

// Holds one ring's lock until the enclosing block ends, so the early returns in Allocate and Free
// release it too.
class CAudioFifo::Guard : public usbaudio::QueuedLock {
public:
    explicit Guard(CAudioFifo& fifo) : QueuedLock(&fifo.lock_) {}
};

CAudioFifo::CAudioFifo(ULONG direction) : direction_(direction) {
    KeInitializeSpinLock(&lock_);
    state_.direction = direction;
    if (direction == usbaudio::kFifoCapture) {
        usbaudio::RankDriverLock(&lock_, usbaudio::DriverLock::CaptureRingLock);
    } else {
        usbaudio::RankDriverLock(&lock_, usbaudio::DriverLock::PlaybackRingLock);
    }
}

CAudioFifo::~CAudioFifo() {
    // An owner torn down without DISPOSE_BUFFERS still returns the storage.
    if (state_.buffer != nullptr) Free();
    usbaudio::UnrankDriverLock(&lock_);
}

NTSTATUS CAudioFifo::Allocate(ULONG frameBytes, ULONG frames, UCHAR fillByte) {
    ULONG size = 0;
    ULONG allocationBytes = 0;
    if (!usbaudio::FifoStorageSize(frameBytes, frames, &size, &allocationBytes)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "CAudioFifo(%s)::Allocate %u frames of %u bytes refused 0x%08X", tag(), frames,
                       frameBytes, static_cast<unsigned>(STATUS_INVALID_PARAMETER));
        return STATUS_INVALID_PARAMETER;
    }
    {
        Guard guard(*this);
        // An early refusal that saves the allocation. The lock is dropped right after, so the
        // answer can go stale and is checked again before publishing.
        if (state_.buffer != nullptr) {
            UA_TRACE_ERROR(g_usbAudioTrace, "CAudioFifo(%s)::Allocate on an allocated ring 0x%08X", tag(),
                           static_cast<unsigned>(STATUS_UNSUCCESSFUL));
            return STATUS_UNSUCCESSFUL;
        }
    }
    // Allocated and filled outside the spin lock: zeroing megabytes at
    // DISPATCH_LEVEL would stall the other side for nothing.
    auto* storage = static_cast<PUCHAR>(
        ExAllocatePoolWithTag(g_driverAllocation.poolType, allocationBytes, USBAUDIO_POOL_TAG));
    if (storage == nullptr) {
        UA_TRACE_ERROR(g_usbAudioTrace, "CAudioFifo(%s)::Allocate of %u bytes failed 0x%08X", tag(), allocationBytes,
                       static_cast<unsigned>(STATUS_INSUFFICIENT_RESOURCES));
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(storage, allocationBytes);
    // Only the first size bytes take the fill value; whatever allocationBytes adds beyond them
    // stays 0.
    RtlFillMemory(storage, size, fillByte);

    bool lost = false;
    {
        Guard guard(*this);
        if (state_.buffer != nullptr) {
            lost = true;  // a concurrent Allocate published first
        } else {
            // Buffer and size appear under one lock hold, so no other caller sees one without the
            // other. The remaining fields keep the values they had.
            state_.buffer = storage;
            state_.size = size;
            state_.frameBytes = frameBytes;
            state_.fillByte = fillByte;
        }
    }
    if (lost) {
        ExFreePoolWithTag(storage, USBAUDIO_POOL_TAG);
        UA_TRACE_ERROR(g_usbAudioTrace, "CAudioFifo(%s)::Allocate on an allocated ring 0x%08X", tag(),
                       static_cast<unsigned>(STATUS_UNSUCCESSFUL));
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

VOID CAudioFifo::Free() {
    PUCHAR storage = nullptr;
    {
        Guard guard(*this);
        storage = state_.buffer;
        if (storage == nullptr) return;
        // The gate closes too: a later Allocate starts from a closed gate.
        state_ = FifoState{};
        // The cleared state has lost its direction, which is put back from the constant member.
        state_.direction = direction_;
    }
    // The pointer was detached under the lock, so later callers find no buffer and a second Free
    // returns early.
    ExFreePoolWithTag(storage, USBAUDIO_POOL_TAG);
}

VOID CAudioFifo::Reset(ULONG prefill) {
    ULONG size = 0;
    {
        Guard guard(*this);
        size = state_.size;
        // With a size of 4096, a prefill of 5000 becomes 4096 and is traced below; without storage
        // the size is 0 and so is the prefill.
        usbaudio::FifoRestore(state_, prefill < size ? prefill : size);
    }
    if (prefill > size) {
        UA_TRACE_WARNING(g_usbAudioTrace, "CAudioFifo(%s)::Reset prefill %u cut to the capacity %u", tag(), prefill,
                         size);
    }
}

VOID CAudioFifo::Rewind() {
    Guard guard(*this);
    usbaudio::FifoRestore(state_, state_.prefill);
}

VOID CAudioFifo::Start() {
    Guard guard(*this);
    state_.started = 1;
}

ULONG CAudioFifo::Read(PVOID destination, ULONG length, BOOLEAN allowShort) {
    FifoTransfer t;
    LONG debt = 0;
    {
        Guard guard(*this);
        t = usbaudio::FifoRead(state_, static_cast<PUCHAR>(destination), length, allowShort != FALSE);
        // Copied under the same lock hold, so the trace shows the debt this transfer left and not
        // that of a later one.
        debt = state_.debt;
    }
    if (t.shortfall != 0) traceTransfer("underrun", length, t, debt);
    return t.count;
}

ULONG CAudioFifo::Write(PCVOID source, ULONG length, BOOLEAN allowShort) {
    FifoTransfer t;
    LONG debt = 0;
    {
        Guard guard(*this);
        t = usbaudio::FifoWrite(state_, static_cast<const UCHAR*>(source), length, allowShort != FALSE);
        debt = state_.debt;
    }
    if (t.shortfall != 0) traceTransfer("overrun", length, t, debt);
    return t.count;
}

VOID CAudioFifo::Rebalance(CAudioFifo& capture, CAudioFifo& playback) {
    // Takes no lock itself: spin locks are not recursive, so locking here would deadlock under
    // RebalanceLocked.
    usbaudio::FifoRebalance(capture.state_, playback.state_);
}

VOID CAudioFifo::RebalanceLocked(CAudioFifo& capture, CAudioFifo& playback) {
    // Capture before playback, as everywhere: two threads taking the pair in opposite orders could
    // wait on each other forever.
    Guard first(capture);
    Guard second(playback);
    Rebalance(capture, playback);
}

ULONG CAudioFifo::Size() {
    Guard guard(*this);
    return state_.size;
}

BOOLEAN CAudioFifo::IsStarted() {
    Guard guard(*this);
    return state_.started != 0 ? TRUE : FALSE;
}

UCHAR CAudioFifo::FillByte() {
    Guard guard(*this);
    return state_.fillByte;
}

FifoState CAudioFifo::Snapshot() {
    Guard guard(*this);
    // The copied buffer pointer is good only until the ring is freed.
    return state_;
}

void CAudioFifo::traceTransfer(const char* operation, ULONG length, const FifoTransfer& t, LONG debt) const {
    UA_TRACE_WARNING(g_usbAudioTrace, "CAudioFifo(%s) %s: %u of %u bytes, %u short, debt %d", tag(), operation,
                     t.count, length, t.shortfall, debt);
}
