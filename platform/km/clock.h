// The machine clock: interrupt time in 100 ns ticks since boot. It feeds the
// performance counter, interrupt and system time, the tick count, kernel timers,
// timed waits and delays, and the USB frame number. Other code schedules one-shot
// events on it; they fire in due order (FIFO among equal due times) at
// DISPATCH_LEVEL on the thread that moves time, and must not block.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/km/types.h"
#include "platform/machine.h"

namespace platform {

using Ticks = int64_t;  // 100 ns units
constexpr Ticks kTicksPerMicrosecond = 10, kTicksPerMillisecond = 10'000, kTicksPerSecond = 10'000'000;

class Clock {
public:
    explicit Clock(Machine& machine);
    ~Clock();
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;

    // Real-time drive: starts the pump thread. Manual drive: nothing.
    void start();
    // Stops the pump; idempotent. Pending events stay pending and never fire.
    void stop();

    ClockDrive drive() const { return drive_; }
    Ticks now() const;

    // Manual drive only. Moves time forward, firing every event that falls due on
    // the way, each with now() at its due time; with threaded DPCs it waits after
    // each event until the DPC queues are idle, so the outcome is deterministic.
    void advance(Ticks delta);
    void advanceTo(Ticks when);
    void advanceMs(int64_t ms) { advance(ms * kTicksPerMillisecond); }

    using EventId = uint64_t;  // 0 is never a valid id
    // One-shot; an event due at or before now() fires on the next advance or pump step.
    EventId schedule(Ticks due, std::function<void()> fn);
    // True when the event was still pending (it will not fire).
    bool cancel(EventId id);
    size_t pendingEvents() const;

    int64_t performanceFrequency() const { return frequency_; }
    int64_t performanceCounter() const;
    // System time (100 ns since 1601, UTC) at interrupt time 0.
    LONGLONG systemTimeAtBoot() const { return systemTimeAtBoot_; }

private:
    struct Pending {
        Ticks due;
        EventId id;  // serial in the high bits keeps equal due times in FIFO order
    };
    struct Slot {
        EventId id = 0;
        std::function<void()> fn;
    };

    // Takes the earliest live event due at or before `limit`.
    bool popDue(Ticks limit, Ticks* due, std::function<void()>* fn);
    void dropStaleTop();
    void publishNextDue();
    void fire(Ticks due, std::function<void()>& fn);
    void advanceLocked(Ticks when);
    void raiseNow(Ticks to) const;
    void pump();
    Ticks hostElapsed() const;

    Machine& machine_;
    ClockDrive drive_;
    int64_t frequency_;
    LONGLONG systemTimeAtBoot_;

    mutable std::atomic<Ticks> now_{0};
    std::atomic<Ticks> nextDue_;

    mutable std::mutex mutex_;  // guards the queue below
    std::vector<Pending> heap_;
    std::vector<Slot> slots_;
    std::vector<uint32_t> freeSlots_;
    uint64_t nextSerial_ = 1;
    size_t live_ = 0;
    Ticks firingDue_;  // due time of the event whose callback runs, else never

    std::mutex advanceMutex_;  // one thread moves time at a time

    std::chrono::steady_clock::time_point hostStart_;
    std::atomic<bool> pumping_{false};
    std::mutex pumpMutex_;
    std::condition_variable pumpWake_;
    bool pumpStopping_ = false;
    std::thread pumpThread_;
};

}  // namespace platform
