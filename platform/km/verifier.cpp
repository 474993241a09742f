/*
 * Stops the process on a broken rule and checks that ranked locks are taken in rising order.
 * setLockRank stores a lock's rank in a process-wide hash table, which writers change under one
 * mutex and readers probe without it. noteLockAcquired looks the rank up, compares it with the
 * locks on the thread's held list and adds the lock; noteLockReleased takes it off again. Both do
 * nothing while the checks are off, so switch them only where no locks are held.
 */
#include "platform/km/verifier.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_set>

#include "platform/km/thread_state.h"
#include "platform/machine.h"

namespace platform {

namespace detail {
std::atomic<bool> g_verifierChecks{true};
}

void setVerifierChecks(bool on) { detail::g_verifierChecks.store(on, std::memory_order_relaxed); }

void bugCheck(const char* rule, const char* format, ...) {
    char message[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    fprintf(stderr, "*** STOP: %s: %s\n", rule, message);
    fflush(stderr);
    // abort does not return, so callers may go on as if the checked condition holds. No
    // destructors run, hence the flush first.
    std::abort();
}

namespace {

// Lock ranks are looked up on every spin-lock and mutex acquisition, so the
// table is read without locks: open addressing over atomics, written under a
// mutex. A cleared slot becomes a tombstone that lookups probe past. Ranks
// belong to the live machine: its teardown empties the table, so a rank never
// attaches to a lock of a later machine that happens to share an address.
constexpr size_t kRankSlots = 4096;  // a power of two
// Must differ from null, which ends a probe, and from the address of any real lock.
const void* const kTombstone = reinterpret_cast<const void*>(uintptr_t{1});

struct RankSlot {
    std::atomic<const void*> key{nullptr};
    std::atomic<unsigned> rank{0};
    std::atomic<const char*> name{nullptr};
};

struct RankTable {
    std::mutex writer;
    std::unordered_set<std::string> names;  // interned; node addresses stay valid
    std::atomic<size_t> live{0};
    RankSlot slots[kRankSlots];
};

RankTable& rankTable() {
    static RankTable table;
    return table;
}

size_t rankHash(const void* lock) {
    auto value = reinterpret_cast<uintptr_t>(lock);
    value ^= value >> 17;
    value *= 0xED5AD4BBu;
    value ^= value >> 11;
    return static_cast<size_t>(value) & (kRankSlots - 1);
}

// Ends at the first null key, since insertion would have used that slot. The probe wraps from slot
// 4095 to 0 and visits each slot at most once, so it ends even when no key is null.
const RankSlot* findRank(const RankTable& table, const void* lock) {
    for (size_t i = 0, slot = rankHash(lock); i < kRankSlots; ++i, slot = (slot + 1) & (kRankSlots - 1)) {
        const void* key = table.slots[slot].key.load(std::memory_order_acquire);
        if (key == lock) return &table.slots[slot];
        if (key == nullptr) return nullptr;
    }
    return nullptr;
}

}  // namespace

void setLockRank(const void* lock, unsigned rank, const char* name) {
    Machine::current();  // a rank lives as long as the machine it was given in
    auto& table = rankTable();
    std::lock_guard guard(table.writer);
    const char* interned = table.names.emplace(name != nullptr ? name : "?").first->c_str();
    RankSlot* free = nullptr;
    for (size_t i = 0, slot = rankHash(lock); i < kRankSlots; ++i, slot = (slot + 1) & (kRankSlots - 1)) {
        RankSlot& candidate = table.slots[slot];
        const void* key = candidate.key.load(std::memory_order_relaxed);
        if (key == lock) {
            candidate.rank.store(rank, std::memory_order_relaxed);
            candidate.name.store(interned, std::memory_order_release);
            return;
        }
        // Remembers the first tombstone but keeps probing, as the lock may sit further on. If slot
        // 10 is a tombstone and the lock is in slot 11, slot 11 is updated; filling slot 10 at
        // once would store the lock twice.
        if (key == kTombstone && free == nullptr) free = &candidate;
        if (key == nullptr) {
            if (free == nullptr) free = &candidate;
            break;
        }
    }
    if (free == nullptr) bugCheck("LOCK_RANK_TABLE_FULL", "no room to rank lock %p (%s)", lock, interned);
    // The key is stored last with release order, so a reader that finds it with acquire also sees
    // this rank and name.
    free->rank.store(rank, std::memory_order_relaxed);
    free->name.store(interned, std::memory_order_relaxed);
    free->key.store(lock, std::memory_order_release);
    table.live.fetch_add(1, std::memory_order_release);
}

void clearLockRank(const void* lock) {
    auto& table = rankTable();
    std::lock_guard guard(table.writer);
    if (auto* slot = const_cast<RankSlot*>(findRank(table, lock))) {
        // Null here would cut the chain: a lock that hashed to this slot but was placed in the
        // next could no longer be found.
        slot->key.store(kTombstone, std::memory_order_release);
        // With no ranked lock left, drop the tombstones so probe chains stay short.
        if (table.live.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            for (RankSlot& each : table.slots) each.key.store(nullptr, std::memory_order_release);
        }
    }
}

void clearAllLockRanks() {
    auto& table = rankTable();
    std::lock_guard guard(table.writer);
    for (RankSlot& each : table.slots) each.key.store(nullptr, std::memory_order_release);
    table.live.store(0, std::memory_order_release);
}

void noteLockAcquired(const void* lock) { noteLockAcquired(threadState(), lock); }
void noteLockReleased(const void* lock) { noteLockReleased(threadState(), lock); }

void noteLockAcquired(ThreadState& state, const void* lock) {
    if (!verifierChecks()) return;
    auto& held = state.heldLocks;
    unsigned rank = 0;
    auto& table = rankTable();
    if (table.live.load(std::memory_order_acquire) != 0) {
        if (const RankSlot* mine = findRank(table, lock)) {
            rank = mine->rank.load(std::memory_order_relaxed);
            bool recursive = std::any_of(held.begin(), held.end(), [&](const HeldLock& h) { return h.lock == lock; });
            if (!recursive) {
                for (const HeldLock& h : held) {
                    // Ranks must strictly rise. Holding rank 20, a lock of rank 30 passes, while
                    // rank 10 or another lock of rank 20 stops. Held locks without a rank are
                    // ignored.
                    if (h.rank != 0 && h.rank >= rank) {
                        const RankSlot* other = findRank(table, h.lock);
                        bugCheck("LOCK_ORDER_VIOLATION", "taking %s (%p, rank %u) while holding %s (%p, rank %u)",
                                 mine->name.load(std::memory_order_acquire), lock, rank,
                                 other ? other->name.load(std::memory_order_acquire) : "?", h.lock, h.rank);
                    }
                }
            }
        }
    }
    // Unranked locks are listed too, with rank 0, and a recursive lock once per acquisition, so
    // that each release has its own entry to remove.
    held.push_back(HeldLock{lock, rank});
}

void noteLockReleased(ThreadState& state, const void* lock) {
    if (!verifierChecks()) return;
    auto& held = state.heldLocks;
    // Release order is free; drop the most recent acquisition of this lock.
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        if (it->lock == lock) {
            // erase needs a forward iterator; the base of the next reverse position is the very
            // element `it` refers to.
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
