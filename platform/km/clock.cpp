#include "platform/km/clock.h"

#include <algorithm>
#include <limits>

#include "platform/km/irql.h"
#include "platform/km/ke_watchdog.h"
#include "platform/km/kernel_core.h"
#include "platform/km/verifier.h"

namespace platform {

namespace {

// An event id is a serial number shifted left by 20 bits, with the slot index in the low 20. The
// first event, serial 1 in slot 0, gets id 1048576; serial 2 in slot 1 gets 2097153.
constexpr unsigned kSlotBits = 20;
constexpr Clock::EventId kSlotMask = (Clock::EventId{1} << kSlotBits) - 1;
// Stands for "no event" in nextDue_ and firingDue_, and is neutral in the std::min calls that
// combine them.
constexpr Ticks kNever = std::numeric_limits<Ticks>::max();
// Manual drive boots at a fixed date so that unit tests see the same system time
// on every run: 2024-01-01 00:00:00 UTC.
constexpr LONGLONG kManualBootSystemTime = 133'485'408'000'000'000;
constexpr LONGLONG kUnixEpochSystemTime = 116'444'736'000'000'000;
// The pump never sleeps longer than this, so events scheduled while it sleeps are
// at most this late.
constexpr Ticks kPumpStep = kTicksPerMillisecond;

// Per thread, so only the thread running a callback is refused by advance and advanceTo; another
// thread simply waits on advanceMutex_.
thread_local bool t_inClockEvent = false;

// Min-heap order for std::push_heap and friends.
struct Later {
    template <class P>
    bool operator()(const P& a, const P& b) const {
        // The comparison is reversed because the standard heap functions keep the greatest element
        // in front. Serials are unique, so the slot bits never decide between equal due times.
        return a.due != b.due ? a.due > b.due : a.id > b.id;
    }
};

}  // namespace

Clock::Clock(Machine& machine)
    : machine_(machine),
      drive_(machine.options().clock),
      frequency_(machine.options().performanceFrequency),
      nextDue_(kNever),
      firingDue_(kNever),
      hostStart_(std::chrono::steady_clock::now()) {
    if (frequency_ <= 0) bugCheck("INVALID_PERFORMANCE_FREQUENCY", "performance frequency %lld", (long long)frequency_);
    if (drive_ == ClockDrive::Manual) {
        systemTimeAtBoot_ = kManualBootSystemTime;
    } else {
        auto sinceUnixEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now().time_since_epoch());
        // Nanoseconds divided by 100 give ticks, added to the offset between the 1601 and 1970
        // epochs.
        systemTimeAtBoot_ = kUnixEpochSystemTime + sinceUnixEpoch.count() / 100;
    }
}

Clock::~Clock() { stop(); }

void Clock::start() {
    if (drive_ != ClockDrive::RealTime || pumpThread_.joinable()) return;
    pumping_.store(true);
    pumpThread_ = std::thread([this] { pump(); });
}

void Clock::stop() {
    {
        // The flag changes under pumpMutex_ so that the pump cannot test it, miss the notification
        // and then go to sleep.
        std::lock_guard guard(pumpMutex_);
        pumpStopping_ = true;
    }
    pumpWake_.notify_all();
    if (pumpThread_.joinable()) pumpThread_.join();
    pumping_.store(false);
}

// Uses the steady clock, so changes to the host's wall clock do not move machine time. The
// division truncates: 2,550 ns is 25 ticks.
Ticks Clock::hostElapsed() const {
    auto elapsed = std::chrono::steady_clock::now() - hostStart_;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 100;
}

// Raises now_ to at least the given time. A failed exchange reloads current, so the loop ends once
// this thread stores its value or another has stored one as late; an earlier target changes
// nothing.
void Clock::raiseNow(Ticks to) const {
    Ticks current = now_.load(std::memory_order_acquire);
    while (to > current && !now_.compare_exchange_weak(current, to, std::memory_order_acq_rel)) {
    }
}

// While the pump runs, a read moves time itself. With the host at 500 ticks and an event pending
// at 300, it returns 300 until that event has fired, unless now_ was already later.
Ticks Clock::now() const {
    if (pumping_.load(std::memory_order_acquire)) {
        // Between pump steps time follows the host, but never runs past an event
        // that has not fired yet.
        raiseNow(std::min(hostElapsed(), nextDue_.load(std::memory_order_acquire)));
    }
    return now_.load(std::memory_order_acquire);
}

int64_t Clock::performanceCounter() const {
    // The product needs 128 bits: at a frequency of 10 MHz it would overflow 64 bits after about
    // 25.6 hours.
    return static_cast<int64_t>(static_cast<__int128>(now()) * frequency_ / kTicksPerSecond);
}

Clock::EventId Clock::schedule(Ticks due, std::function<void()> fn) {
    std::lock_guard guard(mutex_);
    uint32_t slot;
    if (!freeSlots_.empty()) {
        slot = freeSlots_.back();
        freeSlots_.pop_back();
    } else {
        // Slot indexes must fit in 20 bits, so the table stops growing at 1,048,576 slots.
        if (slots_.size() > kSlotMask) bugCheck("CLOCK_EVENT_TABLE_FULL", "%zu clock events pending", live_);
        slot = static_cast<uint32_t>(slots_.size());
        slots_.emplace_back();
    }
    EventId id = (nextSerial_++ << kSlotBits) | slot;
    slots_[slot].id = id;
    slots_[slot].fn = std::move(fn);
    heap_.push_back(Pending{due, id});
    std::push_heap(heap_.begin(), heap_.end(), Later{});
    ++live_;
    publishNextDue();
    return id;
}

bool Clock::cancel(EventId id) {
    std::function<void()> dropped;  // destroyed outside the lock
    std::lock_guard guard(mutex_);
    size_t slot = id & kSlotMask;
    // The full id is compared, so an id whose event has fired or been cancelled stays invalid even
    // after its slot is reused under a new serial.
    if (id == 0 || slot >= slots_.size() || slots_[slot].id != id) return false;
    dropped = std::move(slots_[slot].fn);
    slots_[slot].fn = nullptr;
    slots_[slot].id = 0;
    freeSlots_.push_back(static_cast<uint32_t>(slot));
    --live_;
    // Cancelled entries stay in the heap until they surface; compact when they
    // outnumber the live ones, as a timer re-armed over and over would make them.
    if (heap_.size() > 2 * live_ + 64) {
        std::erase_if(heap_, [&](const Pending& p) { return slots_[p.id & kSlotMask].id != p.id; });
        std::make_heap(heap_.begin(), heap_.end(), Later{});
    }
    // Without this, a cancelled event at the top would go on holding back now() through nextDue_.
    dropStaleTop();
    publishNextDue();
    return true;
}

size_t Clock::pendingEvents() const {
    std::lock_guard guard(mutex_);
    return live_;
}

// An entry is stale when its slot no longer carries its id, either cleared to 0 or taken by a
// newer event. The caller holds mutex_.
void Clock::dropStaleTop() {
    while (!heap_.empty() && slots_[heap_.front().id & kSlotMask].id != heap_.front().id) {
        std::pop_heap(heap_.begin(), heap_.end(), Later{});
        heap_.pop_back();
    }
}

// Readers of a real-time clock never see time past this: the next pending event,
// or the one whose callback is running.
void Clock::publishNextDue() {
    Ticks next = heap_.empty() ? kNever : heap_.front().due;
    nextDue_.store(std::min(next, firingDue_), std::memory_order_release);
}

bool Clock::popDue(Ticks limit, Ticks* due, std::function<void()>* fn) {
    std::lock_guard guard(mutex_);
    dropStaleTop();
    if (heap_.empty() || heap_.front().due > limit) {
        // Time reaches the limit under the lock that scheduling takes: an event
        // scheduled from now on either is due later or sees that it is late.
        raiseNow(limit);
        return false;
    }
    Pending top = heap_.front();
    std::pop_heap(heap_.begin(), heap_.end(), Later{});
    heap_.pop_back();
    size_t slot = top.id & kSlotMask;
    *due = top.due;
    *fn = std::move(slots_[slot].fn);
    slots_[slot].fn = nullptr;
    slots_[slot].id = 0;
    freeSlots_.push_back(static_cast<uint32_t>(slot));
    --live_;
    firingDue_ = top.due;
    dropStaleTop();
    publishNextDue();
    return true;
}

void Clock::fire(Ticks due, std::function<void()>& fn) {
    // Does nothing for an event that is already overdue; its callback then sees the later current
    // time.
    raiseNow(due);
    t_inClockEvent = true;
    {
        ScopedIrql dispatch(DISPATCH_LEVEL);
        fn();
        // Checked before the scope ends, since restoring the previous IRQL would hide a callback
        // that left it changed.
        if (KeGetCurrentIrql() != DISPATCH_LEVEL) {
            bugCheck("IRQL_UNEXPECTED_VALUE", "a clock event due at %lld returned at IRQL %u", (long long)due,
                     KeGetCurrentIrql());
        }
    }
    t_inClockEvent = false;
    // Destroys the captures while mutex_ is not held, so their destructors may call schedule or
    // cancel.
    fn = nullptr;
    std::lock_guard guard(mutex_);
    // Only now may time move past this event's due time.
    firingDue_ = kNever;
    publishNextDue();
}

void Clock::advance(Ticks delta) {
    // Tested before locking, because the thread already holds advanceMutex_ during a callback and
    // would deadlock on it.
    if (t_inClockEvent) bugCheck("CLOCK_ADVANCE_REENTERED", "a clock event callback moved the clock");
    if (delta < 0) bugCheck("CLOCK_MOVED_BACKWARDS", "advance by %lld ticks", (long long)delta);
    if (drive_ != ClockDrive::Manual) bugCheck("CLOCK_NOT_MANUAL", "advance on a real-time clock");
    std::lock_guard guard(advanceMutex_);
    // now_ is read under advanceMutex_, so two concurrent advances of 100 ticks add up to 200.
    advanceLocked(now_.load() + delta);
}

void Clock::advanceTo(Ticks when) {
    if (t_inClockEvent) bugCheck("CLOCK_ADVANCE_REENTERED", "a clock event callback moved the clock");
    if (drive_ != ClockDrive::Manual) bugCheck("CLOCK_NOT_MANUAL", "advanceTo on a real-time clock");
    std::lock_guard guard(advanceMutex_);
    advanceLocked(when);
}

void Clock::advanceLocked(Ticks when) {
    requireIrqlAtMost(APC_LEVEL, "Clock::advance");
    bool settleDpcs = machine_.options().threadedDpcs;
    Ticks due;
    std::function<void()> fn;
    while (popDue(when, &due, &fn)) {
        fire(due, fn);
        if (settleDpcs) machine_.kernel().waitDpcsIdle();
    }
    raiseNow(when);
    noteClockMoved();
}

void Clock::pump() {
    for (;;) {
        {
            std::lock_guard guard(pumpMutex_);
            if (pumpStopping_) return;
        }
        // A late pump processes every event that fell due, in order.
        Ticks target = std::max(hostElapsed(), now_.load(std::memory_order_acquire));
        Ticks due;
        std::function<void()> fn;
        while (popDue(target, &due, &fn)) fire(due, fn);
        raiseNow(target);
        noteClockMoved();

        Ticks wake = std::min(nextDue_.load(std::memory_order_acquire), target + kPumpStep);
        std::unique_lock lock(pumpMutex_);
        pumpWake_.wait_until(lock, hostStart_ + std::chrono::nanoseconds(wake * 100), [&] { return pumpStopping_; });
    }
}

}  // namespace platform
