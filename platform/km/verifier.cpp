#include "platform/km/verifier.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "platform/km/thread_state.h"

namespace platform {

void bugCheck(const char* rule, const char* format, ...) {
    char message[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    fprintf(stderr, "*** STOP: %s: %s\n", rule, message);
    fflush(stderr);
    std::abort();
}

namespace {

struct LockRank {
    unsigned rank;
    std::string name;
};

struct RankTable {
    std::shared_mutex mutex;
    std::unordered_map<const void*, LockRank> ranks;
    std::atomic<size_t> count{0};
};

RankTable& rankTable() {
    static RankTable table;
    return table;
}

const LockRank* findRank(RankTable& table, const void* lock) {
    auto it = table.ranks.find(lock);
    return it == table.ranks.end() ? nullptr : &it->second;
}

}  // namespace

void setLockRank(const void* lock, unsigned rank, const char* name) {
    auto& table = rankTable();
    std::unique_lock guard(table.mutex);
    table.ranks[lock] = LockRank{rank, name};
    table.count.store(table.ranks.size(), std::memory_order_release);
}

void clearLockRank(const void* lock) {
    auto& table = rankTable();
    std::unique_lock guard(table.mutex);
    table.ranks.erase(lock);
    table.count.store(table.ranks.size(), std::memory_order_release);
}

void noteLockAcquired(const void* lock) {
    auto& held = threadState().heldLocks;
    unsigned rank = 0;
    auto& table = rankTable();
    if (table.count.load(std::memory_order_acquire) != 0) {
        std::shared_lock guard(table.mutex);
        if (const LockRank* mine = findRank(table, lock)) {
            rank = mine->rank;
            bool recursive = std::any_of(held.begin(), held.end(), [&](const HeldLock& h) { return h.lock == lock; });
            if (!recursive) {
                for (const HeldLock& h : held) {
                    if (h.rank != 0 && h.rank >= rank) {
                        const LockRank* other = findRank(table, h.lock);
                        bugCheck("LOCK_ORDER_VIOLATION", "taking %s (%p, rank %u) while holding %s (%p, rank %u)",
                                 mine->name.c_str(), lock, rank, other ? other->name.c_str() : "?", h.lock, h.rank);
                    }
                }
            }
        }
    }
    held.push_back(HeldLock{lock, rank});
}

void noteLockReleased(const void* lock) {
    auto& held = threadState().heldLocks;
    // Release order is free; drop the most recent acquisition of this lock.
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        if (it->lock == lock) {
            held.erase(std::next(it).base());
            return;
        }
    }
}

unsigned heldLockCount() { return static_cast<unsigned>(threadState().heldLocks.size()); }

}  // namespace platform

VOID KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4) {
    platform::bugCheck("KeBugCheckEx", "code 0x%08X (%#zx, %#zx, %#zx, %#zx)", code, static_cast<size_t>(p1),
                       static_cast<size_t>(p2), static_cast<size_t>(p3), static_cast<size_t>(p4));
}

VOID KeBugCheck(ULONG code) { KeBugCheckEx(code, 0, 0, 0, 0); }
