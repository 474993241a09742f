// CUSBAudioPositionClock: the byte position of a wave stream in its cyclic
// buffer, moving smoothly between the transfers that the USB engine completes.
// Each update records the bytes the position will have reached when the next
// transfer is expected to complete; a query interpolates toward that target by
// the performance counter.
//
// The arithmetic is the free functions on PositionClockState; the class adds
// the counter, the spin lock and the optional timing callback. Updates and
// queries run at up to DISPATCH_LEVEL.
#pragma once

#include "kernel/adapter/usb_audio_adapter.h"

// The clock's counters. Times are performance-counter values.
struct PositionClockState {
    ULONG bufferSize = 0;   // bytes of the cyclic buffer; 0 until a buffer exists
    LONGLONG frequency = 0; // counter ticks per second
    ULONG baseBytes = 0;    // the last position reported (or the one at the re-base)
    ULONG totalBytes = 0;   // the position the counted transfers will have reached
    LONGLONG baseTime = 0;  // counter value that belongs to baseBytes
    LONGLONG nextTime = 0;  // when totalBytes is expected to be reached
    LONGLONG rebaseTime = 0;
    ULONG durationMs = 0;   // one transfer's duration, taken at the re-base
    ULONG rebase = 0;       // 1: the next update re-bases
    ULONG blockAlign = 0;   // answers are whole frames of this many bytes (0: any byte)
};

// Counters back to 0 with a re-base pending; rebaseTime is kept.
void PositionClockReset(PositionClockState& s, ULONG bufferSize, LONGLONG frequency, ULONG blockAlign = 0);
// A transfer of `bytes` lasting `ms`, counted at `now`.
void PositionClockUpdate(PositionClockState& s, LONGLONG now, ULONG bytes, ULONG ms);
// The position at `now`, a byte offset in the buffer (0 without a buffer),
// rounded down to a whole frame: the port moves data up to it, and a capture
// region that ends inside a frame would split the frame's conversion. It never
// lies behind the one reported before, short of a wrap of the buffer, until
// the counters are reset.
ULONG PositionClockRead(PositionClockState& s, LONGLONG now);

class CUSBAudioPositionClockBase {
public:
    virtual ~CUSBAudioPositionClockBase() = default;
    virtual VOID OnElapsed(LONGLONG /*elapsedTicks*/, ULONG /*position*/) {}
};

class CUSBAudioPositionClock : public CUSBAudioPositionClockBase {
public:
    CUSBAudioPositionClock();
    ~CUSBAudioPositionClock() override;
    CUSBAudioPositionClock(const CUSBAudioPositionClock&) = delete;
    CUSBAudioPositionClock& operator=(const CUSBAudioPositionClock&) = delete;

    // The direction and block align are not needed by the arithmetic.
    VOID Init(BOOLEAN capture, ULONG bufferSize, ULONG blockAlign);
    VOID Start();
    VOID Update(ULONG bytes, ULONG durationMs);
    ULONG GetPosition();
    // Reports the milliseconds since the last re-base to the timing callback;
    // one that answers FALSE is released.
    VOID OnElapsed(LONGLONG elapsedTicks, ULONG position) override;

    // Installs `callback` with a reference of its own, releasing any earlier one;
    // null only releases.
    VOID SetTimingCallback(IUSBAudioTimingCallback* callback);
    VOID ReleaseTimingCallback() { SetTimingCallback(nullptr); }
    bool HasTimingCallback();

    // A copy of the counters, for traces and tests.
    PositionClockState Snapshot();

private:
    PositionClockState state_{};
    KSPIN_LOCK lock_{};
    IUSBAudioTimingCallback* timingCallback_ = nullptr;
};
