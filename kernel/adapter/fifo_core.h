// The arithmetic of the ring FIFO without its lock and its memory management:
// the state record and the operations on it. CAudioFifo holds one of these under
// its spin lock; tests drive it against a reference model.
#pragma once

#include "platform/km/types.h"

namespace usbaudio {

constexpr ULONG kFifoPlayback = 0;  // device-facing end: the consumer (mixer)
constexpr ULONG kFifoCapture = 1;   // device-facing end: the producer (capture path)

struct FifoState {
    ULONG size = 0;         // capacity in bytes; 0 while no storage
    ULONG level = 0;        // bytes held, 0..size
    ULONG frameBytes = 0;   // used only by the rebalancing
    LONG debt = 0;          // > 0: fill bytes owed to the consumer; < 0: bytes the producer must drop
    ULONG writeOffset = 0;  // 0..size; size means "at the end", the next copy wraps
    ULONG readOffset = 0;
    PUCHAR buffer = nullptr;
    ULONG prefill = 0;  // the level a rewind restores
    ULONG started = 0;  // gate of the device-facing end
    UCHAR fillByte = 0;
    ULONG direction = kFifoPlayback;
};

// What one Read or Write did, for the caller's traces.
struct FifoTransfer {
    ULONG count = 0;      // Read: bytes placed (fill + data); Write: bytes taken (dropped + stored)
    ULONG debtPaid = 0;   // Read: fill bytes handed out; Write: bytes dropped
    ULONG moved = 0;      // data bytes copied out of or into the ring
    ULONG shortfall = 0;  // Read: requested bytes the ring lacked; Write: offered bytes that did not fit
    bool gateClosed = false;
};

// The device-facing end works only once started; the user-facing end always.
inline bool FifoReadGateOpen(const FifoState& s) { return s.direction == kFifoCapture || s.started != 0; }
inline bool FifoWriteGateOpen(const FifoState& s) { return s.direction == kFifoPlayback || s.started != 0; }

// The capacity and allocation size for `frames` frames of `frameBytes` bytes:
// false when the capacity is 0 or it, or the allocation rounded up to a
// multiple of 4, does not fit in 32 bits.
bool FifoStorageSize(ULONG frameBytes, ULONG frames, ULONG* size, ULONG* allocationBytes);

// Hands out owed fill bytes, then up to `length` bytes of data from the ring.
// With allowShort false a shortfall becomes negative debt. Bytes of the
// destination beyond the returned count are left untouched.
FifoTransfer FifoRead(FifoState& s, PUCHAR destination, ULONG length, bool allowShort);

// Drops owed bytes from the end of the offered data, then stores as much of
// its start as fits. With allowShort false an overflow becomes positive debt.
FifoTransfer FifoWrite(FifoState& s, const UCHAR* source, ULONG length, bool allowShort);

// Back to `prefill` bytes of idle data (prefill <= size): offsets, debt and the
// gate cleared, the whole storage filled with the fill byte.
void FifoRestore(FifoState& s, ULONG prefill);

// Cancels opposite debts of the two rings once one of them owes more than its
// ring holds, converting whole frames of the smaller debt into the other ring's
// units; the remainder below one frame is discarded.
void FifoRebalance(FifoState& capture, FifoState& playback);

// Adds to a debt, saturating at the range of LONG.
LONG FifoAddDebt(LONG debt, LONGLONG delta);

}  // namespace usbaudio
