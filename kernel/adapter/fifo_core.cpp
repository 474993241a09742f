#include "kernel/adapter/fifo_core.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace usbaudio {

namespace {

constexpr LONGLONG kDebtMin = std::numeric_limits<LONG>::min();
constexpr LONGLONG kDebtMax = std::numeric_limits<LONG>::max();

LONGLONG magnitude(LONGLONG v) { return v < 0 ? -v : v; }

// Copies out of the ring at readOffset in at most two pieces, wrapping at the end.
void copyOut(FifoState& s, PUCHAR destination, ULONG count) {
    const ULONG first = std::min(s.size - s.readOffset, count);
    if (first != 0) std::memcpy(destination, s.buffer + s.readOffset, first);
    if (first < count) {
        const ULONG second = count - first;
        std::memcpy(destination + first, s.buffer, second);
        s.readOffset = second;
    } else {
        s.readOffset += first;
    }
}

void copyIn(FifoState& s, const UCHAR* source, ULONG count) {
    const ULONG first = std::min(s.size - s.writeOffset, count);
    if (first != 0) std::memcpy(s.buffer + s.writeOffset, source, first);
    if (first < count) {
        const ULONG second = count - first;
        std::memcpy(s.buffer, source + first, second);
        s.writeOffset = second;
    } else {
        s.writeOffset += first;
    }
}

}  // namespace

LONG FifoAddDebt(LONG debt, LONGLONG delta) {
    // A length near 4 GiB from a caller would carry a 32-bit debt past its range.
    return static_cast<LONG>(std::clamp(static_cast<LONGLONG>(debt) + delta, kDebtMin, kDebtMax));
}

bool FifoStorageSize(ULONG frameBytes, ULONG frames, ULONG* size, ULONG* allocationBytes) {
    const ULONGLONG bytes = static_cast<ULONGLONG>(frameBytes) * frames;
    // Rounded in 64 bits: a capacity just below 4 GiB must not wrap to a tiny block.
    const ULONGLONG rounded = (bytes + 3) & ~ULONGLONG{3};
    if (bytes == 0 || rounded > std::numeric_limits<ULONG>::max()) return false;
    *size = static_cast<ULONG>(bytes);
    *allocationBytes = static_cast<ULONG>(rounded);
    return true;
}

FifoTransfer FifoRead(FifoState& s, PUCHAR destination, ULONG length, bool allowShort) {
    FifoTransfer t;
    if (!FifoReadGateOpen(s)) {
        t.gateClosed = true;
        return t;
    }
    if (s.debt > 0) {
        const ULONG fill = std::min(static_cast<ULONG>(s.debt), length);
        if (fill != 0) std::memset(destination, s.fillByte, fill);
        destination += fill;
        length -= fill;
        s.debt -= static_cast<LONG>(fill);
        t.debtPaid = fill;
    }
    const ULONG take = std::min(s.level, length);
    t.shortfall = length - take;
    if (!allowShort && t.shortfall != 0) s.debt = FifoAddDebt(s.debt, -static_cast<LONGLONG>(t.shortfall));
    copyOut(s, destination, take);
    s.level -= take;
    t.moved = take;
    t.count = t.debtPaid + take;
    return t;
}

FifoTransfer FifoWrite(FifoState& s, const UCHAR* source, ULONG length, bool allowShort) {
    FifoTransfer t;
    if (!FifoWriteGateOpen(s)) {
        t.gateClosed = true;
        return t;
    }
    if (s.debt < 0) {
        // The stored bytes always come from the start of the offered data.
        const ULONG drop = static_cast<ULONG>(std::min(magnitude(s.debt), static_cast<LONGLONG>(length)));
        length -= drop;
        s.debt += static_cast<LONG>(drop);
        t.debtPaid = drop;
    }
    const ULONG stored = std::min(length, s.size - s.level);
    t.shortfall = length - stored;
    if (!allowShort && t.shortfall != 0) s.debt = FifoAddDebt(s.debt, t.shortfall);
    copyIn(s, source, stored);
    s.level += stored;
    t.moved = stored;
    t.count = t.debtPaid + stored;
    return t;
}

void FifoRestore(FifoState& s, ULONG prefill) {
    s.prefill = prefill;
    s.writeOffset = prefill;
    s.level = prefill;
    s.readOffset = 0;
    s.debt = 0;
    s.started = 0;
    if (s.buffer != nullptr) std::memset(s.buffer, s.fillByte, s.size);
}

void FifoRebalance(FifoState& capture, FifoState& playback) {
    if (capture.size == 0 || playback.size == 0) return;
    const LONGLONG dc = capture.debt;
    const LONGLONG dp = playback.debt;
    if ((dc < 0) == (dp < 0)) return;  // same sign; zero counts as not negative
    if (magnitude(dc) <= capture.size && magnitude(dp) <= playback.size) return;

    // Signed 64-bit division truncates toward zero, as the conversion wants; in
    // 32 bits `debt / frameBytes` would be an unsigned division.
    const LONGLONG fc = capture.frameBytes;
    const LONGLONG fp = playback.frameBytes;
    if (magnitude(dc) / fc < magnitude(dp) / fp) {
        playback.debt = FifoAddDebt(playback.debt, dc / fc * fp);
        capture.debt = 0;
    } else {
        capture.debt = FifoAddDebt(capture.debt, dp / fp * fc);
        playback.debt = 0;
    }
}

}  // namespace usbaudio
