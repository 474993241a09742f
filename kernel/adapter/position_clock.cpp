#include "kernel/adapter/position_clock.h"

#include <utility>

#include "kernel/adapter/queued_lock.h"

void PositionClockReset(PositionClockState& s, ULONG bufferSize, LONGLONG frequency, ULONG blockAlign) {
    s.bufferSize = bufferSize;
    s.blockAlign = blockAlign;
    s.frequency = frequency;
    s.baseBytes = s.totalBytes = 0;
    s.baseTime = s.nextTime = 0;
    s.durationMs = 0;
    s.rebase = 1;
}

void PositionClockUpdate(PositionClockState& s, LONGLONG now, ULONG bytes, ULONG ms) {
    if (s.rebase != 0) {
        s.rebase = 0;
        s.baseTime = now;
        s.baseBytes = s.totalBytes;
        s.rebaseTime = now;
        s.durationMs = ms;
    }
    // Every prediction uses the duration taken at the re-base.
    s.nextTime = now + static_cast<LONGLONG>(s.durationMs) * s.frequency / 1000;
    s.totalBytes += bytes;
}

ULONG PositionClockRead(PositionClockState& s, LONGLONG now) {
    if (s.bufferSize == 0) return 0;
    // Both counters fold back into the buffer together, so their distance stays.
    const ULONG folds = (s.baseBytes < s.totalBytes ? s.baseBytes : s.totalBytes) / s.bufferSize;
    s.baseBytes -= folds * s.bufferSize;
    s.totalBytes -= folds * s.bufferSize;

    ULONG position;
    if (now <= s.baseTime) {
        position = s.baseBytes;
    } else {
        if (now >= s.nextTime || s.baseTime >= s.nextTime) {
            position = s.totalBytes;
        } else {
            // baseBytes + the elapsed share of what the counted transfers add;
            // the same as weighting both ends by their distance from now, with
            // a product bounded by the bytes still to come.
            const LONGLONG ahead = static_cast<LONGLONG>(s.totalBytes - s.baseBytes);
            position = s.baseBytes +
                       static_cast<ULONG>(ahead * (now - s.baseTime) / (s.nextTime - s.baseTime));
        }
        // The next answer starts from this one in every branch: an answer taken
        // from the counted total must not be followed by an interpolation from
        // an older, smaller base once the next update moves nextTime on.
        s.baseTime = now;
        s.baseBytes = position;
    }
    position %= s.bufferSize;
    return s.blockAlign > 1 ? position - position % s.blockAlign : position;
}

CUSBAudioPositionClock::CUSBAudioPositionClock() { KeInitializeSpinLock(&lock_); }

CUSBAudioPositionClock::~CUSBAudioPositionClock() { ReleaseTimingCallback(); }

VOID CUSBAudioPositionClock::Init(BOOLEAN /*capture*/, ULONG bufferSize, ULONG blockAlign) {
    LARGE_INTEGER frequency{};
    KeQueryPerformanceCounter(&frequency);
    usbaudio::QueuedLock hold(&lock_);
    PositionClockReset(state_, bufferSize, frequency.QuadPart, blockAlign);
}

VOID CUSBAudioPositionClock::Start() {
    usbaudio::QueuedLock hold(&lock_);
    state_.rebase = 1;
}

VOID CUSBAudioPositionClock::Update(ULONG bytes, ULONG durationMs) {
    // Read before the lock: the time the transfer was counted, not when the lock came free.
    const LONGLONG now = KeQueryPerformanceCounter(nullptr).QuadPart;
    usbaudio::QueuedLock hold(&lock_);
    PositionClockUpdate(state_, now, bytes, durationMs);
}

ULONG CUSBAudioPositionClock::GetPosition() {
    LONGLONG now, elapsed;
    ULONG position;
    {
        usbaudio::QueuedLock hold(&lock_);
        now = KeQueryPerformanceCounter(nullptr).QuadPart;
        position = PositionClockRead(state_, now);
        elapsed = now - state_.rebaseTime;
    }
    OnElapsed(elapsed, position);
    return position;
}

VOID CUSBAudioPositionClock::OnElapsed(LONGLONG elapsedTicks, ULONG position) {
    IUSBAudioTimingCallback* callback;
    LONGLONG frequency;
    {
        // Taken with a reference under the lock: a concurrent query or release
        // may let the clock's own reference go meanwhile.
        usbaudio::QueuedLock hold(&lock_);
        callback = timingCallback_;
        frequency = state_.frequency;
        if (callback != nullptr) callback->AddRef();
    }
    if (callback == nullptr) return;
    const ULONG ms = frequency > 0 ? static_cast<ULONG>(elapsedTicks * 1000 / frequency) : 0;
    if (!callback->OnTimingUpdate(ms, position)) {
        IUSBAudioTimingCallback* dropped = nullptr;
        {
            usbaudio::QueuedLock hold(&lock_);
            if (timingCallback_ == callback) dropped = std::exchange(timingCallback_, nullptr);
        }
        if (dropped != nullptr) dropped->Release();
    }
    callback->Release();
}

VOID CUSBAudioPositionClock::SetTimingCallback(IUSBAudioTimingCallback* callback) {
    if (callback != nullptr) callback->AddRef();
    IUSBAudioTimingCallback* old;
    {
        usbaudio::QueuedLock hold(&lock_);
        old = std::exchange(timingCallback_, callback);
    }
    if (old != nullptr) old->Release();
}

bool CUSBAudioPositionClock::HasTimingCallback() {
    usbaudio::QueuedLock hold(&lock_);
    return timingCallback_ != nullptr;
}

PositionClockState CUSBAudioPositionClock::Snapshot() {
    usbaudio::QueuedLock hold(&lock_);
    return state_;
}
