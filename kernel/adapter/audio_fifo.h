// CAudioFifo: the byte ring between the private ASIO interface and the USB
// streaming engine, one per direction. The capture ring is filled by the capture
// path and emptied into READ requests; the playback ring is filled from WRITE
// requests and emptied by the output mixer. Each ring keeps a signed drift debt
// so that bytes one side could not deliver or accept are made up later (fill
// bytes handed out, incoming bytes dropped), keeping the latency between the two
// sides constant across underruns and overruns.
//
// Every operation holds the ring's spin lock for its whole duration and may run
// at PASSIVE_LEVEL or DISPATCH_LEVEL; only Allocate allocates. Callers take their
// own locks (mixer, request queue) before a ring's, and the capture ring's lock
// before the playback ring's.
#pragma once

#include "kernel/adapter/fifo_core.h"
#include "platform/km/ex.h"

class CAudioFifo {
public:
    // Embedded in its owner, constructed empty with its direction
    // (usbaudio::kFifoCapture or usbaudio::kFifoPlayback), which never changes.
    explicit CAudioFifo(ULONG direction);
    ~CAudioFifo();
    CAudioFifo(const CAudioFifo&) = delete;
    CAudioFifo& operator=(const CAudioFifo&) = delete;

    // Storage for `frames` frames of `frameBytes` bytes, filled with `fillByte`
    // (0x96 in a DSD session, 0x00 otherwise). STATUS_INVALID_PARAMETER for an
    // empty or oversized request, STATUS_UNSUCCESSFUL when the ring already has
    // storage, STATUS_INSUFFICIENT_RESOURCES when the pool is exhausted; the ring
    // is unchanged on failure.
    NTSTATUS Allocate(ULONG frameBytes, ULONG frames, UCHAR fillByte);
    // Releases the storage and clears the ring, gate included; nothing without storage.
    VOID Free();
    // Holds `prefill` bytes of idle data (cut to the capacity) that the consumer
    // hands out before any real data; gate closed, debt cleared.
    VOID Reset(ULONG prefill);
    // Back to the state the last Reset (or Allocate, prefill 0) made.
    VOID Rewind();
    // Opens the gate of the device-facing end.
    VOID Start();

    // Bytes placed in the destination (owed fill bytes, then data); bytes beyond
    // them are left untouched. allowShort FALSE books a shortfall as debt.
    ULONG Read(PVOID destination, ULONG length, BOOLEAN allowShort);
    // Bytes taken from the source's length (dropped to pay debt, plus stored).
    // allowShort FALSE books an overflow as debt.
    ULONG Write(PCVOID source, ULONG length, BOOLEAN allowShort);

    // Moves drift debt between the two rings; the caller holds both locks.
    static VOID Rebalance(CAudioFifo& capture, CAudioFifo& playback);
    // Takes the capture ring's lock, then the playback ring's, and rebalances.
    static VOID RebalanceLocked(CAudioFifo& capture, CAudioFifo& playback);

    // A ring exists while its size is not 0.
    ULONG Size();
    BOOLEAN IsStarted();
    UCHAR FillByte();
    ULONG Direction() const { return direction_; }
    // A consistent copy of the ring's fields (the buffer pointer included).
    usbaudio::FifoState Snapshot();

private:
    class Guard;
    const char* tag() const { return direction_ == usbaudio::kFifoCapture ? "i" : "o"; }
    void traceTransfer(const char* operation, ULONG length, const usbaudio::FifoTransfer& t, LONG debt) const;

    KSPIN_LOCK lock_;
    usbaudio::FifoState state_;
    const ULONG direction_;
};
