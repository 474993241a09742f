// The watchdog for waits that never end (ke_watchdog.h). Its thread starts with
// the first blocking wait of the OS process (again in a forked child) and looks
// every 200 ms; the limit is UA_WAIT_WATCHDOG_SECONDS (default 60, 0: off) or
// what setWaitWatchdogLimit set.
#include "platform/km/ke_watchdog.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/km/ke_dispatcher.h"
#include "platform/km/ob.h"
#include "platform/km/thread_state.h"
#include "platform/km/verifier.h"

namespace platform {

namespace {

constexpr auto kLookEvery = std::chrono::milliseconds(200);
constexpr long long kDefaultLimitMs = 60'000;

// One wait in progress. The pointers are borrowed, not copied: `blocks` must stay readable until
// noteWaitResumedLocked removes the entry, because describeLocked reads the waited objects through
// it.
struct Blocked {
    PKTHREAD thread;
    Process* process;  // null: the system process
    ULONG count;
    PKWAIT_BLOCK blocks;
    WAIT_TYPE waitType;
    Ticks deadline;  // -1: none
};

// Under the dispatcher lock. Never destroyed: waits may block during static destruction.
struct Watchdog {
    std::vector<Blocked> blocked;
    // Goes up by one when a wait begins and again when one ends. A wait that ends and another that
    // begins between two looks therefore still show as progress, though the list has the same
    // length.
    uint64_t activity = 0;
    pid_t running = 0;  // the OS process whose watchdog thread runs
};

Watchdog& watchdog() {
    static auto* w = new Watchdog;
    return *w;
}

// Atomic because noteClockMoved takes no lock itself, while `activity` relies on the dispatcher
// lock.
std::atomic<uint64_t> g_clockMoves{0};
std::atomic<long long> g_limitMs{-1};  // -1: read the environment first

long long limitMs() {
    long long limit = g_limitMs.load(std::memory_order_relaxed);
    if (limit >= 0) return limit;
    limit = kDefaultLimitMs;
    // The variable is in seconds: "5" gives 5000 ms. Text that does not start with a number reads
    // as 0, which, like a negative value, turns the watchdog off.
    if (const char* text = std::getenv("UA_WAIT_WATCHDOG_SECONDS")) limit = std::atoll(text) * 1000;
    if (limit < 0) limit = 0;
    g_limitMs.store(limit, std::memory_order_relaxed);
    return limit;
}

const char* typeName(UCHAR type) {
    switch (type) {
        case EventNotificationObject: return "notification event";
        case EventSynchronizationObject: return "synchronization event";
        case MutantObject: return "mutex";
        case SemaphoreObject: return "semaphore";
        case ThreadObject: return "thread";
        case TimerNotificationObject: return "notification timer";
        case TimerSynchronizationObject: return "synchronization timer";
        default: return "object";
    }
}

std::string describeLocked(const Watchdog& w) {
    std::string text;
    char line[256];
    for (const Blocked& b : w.blocked) {
        // A thread can still be listed when it is no longer marked as waiting. It is left out here
        // just as watch ignores it when it decides whether anything is blocked.
        if (!b.thread->Control->waiting) continue;
        std::snprintf(line, sizeof(line), "  %s %u in ", b.thread->SystemThread ? "system thread" : "thread",
                      static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(b.thread->UniqueThread)));
        text += line;
        if (b.process != nullptr) {
            std::snprintf(line, sizeof(line), "process %u (%s)", static_cast<unsigned>(b.process->id()),
                          b.process->imageName().c_str());
            text += line;
        } else {
            text += "the system process";
        }
        text += b.waitType == WaitAll ? " waits for all of:" : " waits for any of:";
        for (ULONG i = 0; i < b.count; ++i) {
            auto* header = static_cast<DISPATCHER_HEADER*>(b.blocks[i].Object);
            std::snprintf(line, sizeof(line), " %s %p (state %ld)", typeName(header->Type), static_cast<void*>(header),
                          static_cast<long>(header->SignalState));
            text += line;
        }
        if (b.deadline < 0) {
            text += ", no timeout\n";
        } else {
            // Deadlines count units of 100 ns, so 25,000,000 prints as 2.5000 s.
            std::snprintf(line, sizeof(line), ", timeout at %.4f s of machine time\n",
                          static_cast<double>(b.deadline) / 1e7);
            text += line;
        }
    }
    return text;
}

void watch(pid_t me) {
    // The all-ones start values differ from the counters, so the first look just records them and
    // starts the quiet period.
    uint64_t lastActivity = ~uint64_t{0};
    uint64_t lastClock = ~uint64_t{0};
    auto quietSince = std::chrono::steady_clock::now();
    for (;;) {
        std::this_thread::sleep_for(kLookEvery);
        std::string report;
        long long limit = limitMs();
        {
            DispatcherGuard lock(dispatcherLock());
            Watchdog& w = watchdog();
            if (w.running != me) return;
            auto now = std::chrono::steady_clock::now();
            uint64_t clock = g_clockMoves.load(std::memory_order_relaxed);
            bool waiting = false;
            for (const Blocked& b : w.blocked) waiting = waiting || b.thread->Control->waiting;
            // Progress restarts the quiet period, and so does having no waiter or a limit of 0;
            // switching the limit back on thus gives blocked waits the full time again. With
            // 60,000 ms the stop comes at the first look that is at least 60 s after the last
            // restart.
            if (!waiting || limit == 0 || w.activity != lastActivity || clock != lastClock) {
                lastActivity = w.activity;
                lastClock = clock;
                quietSince = now;
                continue;
            }
            if (now - quietSince < std::chrono::milliseconds(limit)) continue;
            report = describeLocked(w);
        }
        // Reached with the guard's scope ended, so the dispatcher lock is not held; `report` is a
        // finished copy and needs none of the listed objects.
        bugCheck("WAITS_NEVER_END",
                 "for %lld ms of host time no wait began or ended and the clock did not move; blocked:\n%s", limit,
                 report.c_str());
    }
}

}  // namespace

void noteWaitBlockedLocked(PKTHREAD thread, ULONG count, PKWAIT_BLOCK blocks, WAIT_TYPE waitType, Ticks deadline) {
    Watchdog& w = watchdog();
    if (w.blocked.capacity() == 0) w.blocked.reserve(64);
    w.blocked.push_back(Blocked{thread, threadState().process, count, blocks, waitType, deadline});
    ++w.activity;
    pid_t me = getpid();
    // A fork copies `running` but not the thread, so in the child the stored pid differs and its
    // next blocking wait starts a thread there. `running` is set before that thread can compare
    // it, since the caller holds the dispatcher lock.
    if (w.running != me) {
        w.running = me;
        std::thread(watch, me).detach();
    }
}

void noteWaitResumedLocked(PKTHREAD thread) {
    Watchdog& w = watchdog();
    for (size_t i = 0; i < w.blocked.size(); ++i) {
        if (w.blocked[i].thread != thread) continue;
        // The last entry fills the gap, so the list keeps no order. A thread without an entry
        // changes nothing here but still counts as activity below.
        w.blocked[i] = w.blocked.back();
        w.blocked.pop_back();
        break;
    }
    ++w.activity;
}

void noteClockMoved() { g_clockMoves.fetch_add(1, std::memory_order_relaxed); }

// Takes effect at the next look, as watch reads the limit each time; 0 turns the watchdog off.
void setWaitWatchdogLimit(unsigned milliseconds) { g_limitMs.store(milliseconds, std::memory_order_relaxed); }

}  // namespace platform
