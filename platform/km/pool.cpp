/*
 * Backs the Windows pool routines with host malloc and a table of live blocks keyed by address. An
 * allocation passes an IRQL and pool-type check, then fault injection, then allocateBlock, which
 * fills the memory and records it. A free looks the address up, checks the call against that
 * record, overwrites the memory and returns it to the host. One mutex in State guards the table,
 * the per-tag counts, the fault settings and the ring of recent frees. Misuse ends in bugCheck,
 * which aborts the process, so nothing after a failed check runs.
 */
#include "platform/km/pool.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory_resource>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/km/irql.h"
#include "platform/km/verifier.h"
#include "platform/machine.h"

namespace platform {

namespace {

// Fresh blocks are not zeroed (Windows does not zero pool either); freed ones are
// overwritten so that a stale reader sees garbage even without ASan.
constexpr unsigned char kFreshFill = 0xA5;
constexpr unsigned char kFreedFill = 0xDF;

constexpr ULONG kNoneTag = UA_POOL_TAG("None");

// Paged types are the odd values of POOL_TYPE, so bit 0 decides: PagedPool (1) gives true,
// NonPagedPool (0) and NonPagedPoolNx (512) give false.
bool isPagedPool(POOL_TYPE type) { return (static_cast<ULONG>(type) & 1) != 0; }

// The no-execute pool types (NonPagedPoolNx and its variants) exist from
// Windows 8 on; an earlier system stops on them as on any unknown pool type.
void requirePoolTypeExists(POOL_TYPE type, const char* routine) {
    const ULONG version = Machine::current().options().windowsVersion;
    if ((static_cast<ULONG>(type) & NonPagedPoolNx) != 0 && version < NTDDI_WIN8) {
        bugCheck("BAD_POOL_CALLER", "%s: pool type %lu (no-execute) does not exist on Windows version 0x%08lX",
                 routine, static_cast<unsigned long>(type), static_cast<unsigned long>(version));
    }
}

// A counter rather than a flag, so that leaving an inner scope does not end an outer one on the
// same thread.
thread_local unsigned t_admittedAttempts = 0;

}  // namespace

PoolTagText poolTagText(ULONG tag) {
    PoolTagText out{};
    for (int i = 0; i < 4; ++i) {
        // The first character sits in the lowest byte: 0x31676154 yields 0x54, 0x61, 0x67, 0x31
        // and so prints as Tag1.
        unsigned char c = static_cast<unsigned char>(tag >> (8 * i));
        out.text[i] = (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
    }
    out.text[4] = '\0';
    return out;
}

AdmittedAttemptScope::AdmittedAttemptScope() { ++t_admittedAttempts; }
AdmittedAttemptScope::~AdmittedAttemptScope() { --t_admittedAttempts; }
bool AdmittedAttemptScope::active() { return t_admittedAttempts != 0; }

struct PoolTracker::State {
    struct Block {
        ULONG tag;
        POOL_TYPE type;
        SIZE_T size;
    };
    struct TagStats {
        size_t count = 0;
        size_t bytes = 0;
        uint64_t allocations = 0;
    };
    struct Freed {
        const void* block = nullptr;
        ULONG tag = 0;
        SIZE_T size = 0;
    };

    mutable std::mutex mutex;
    // Block records are recycled by the pool resource, so a steady state of
    // allocations and frees makes no host allocation for the bookkeeping.
    std::pmr::unsynchronized_pool_resource nodes;
    // Declared after `nodes` because members are destroyed in reverse order and the map must hand
    // its nodes back to a live resource. That resource does no locking of its own, so threads
    // sharing the map need the mutex.
    std::pmr::unordered_map<const void*, Block> blocks{&nodes};
    // An entry stays after its last block is freed, which keeps `allocations` for the tag; count
    // and bytes return to 0.
    std::unordered_map<ULONG, TagStats> tags;
    TagStats total;

    // Fault injection; `armed` lets the common case skip the mutex.
    std::atomic<bool> armed{false};
    uint64_t nthRemaining = 0;
    ULONG nthTag = 0;
    std::vector<ULONG> failingTags;
    uint64_t injected = 0;

    // Recently freed blocks, to tell a double free from a wild pointer.
    std::array<Freed, 256> freed{};
    size_t freedNext = 0;

    // Call with the mutex held after changing either fault setting; with a stale false,
    // admitAttempt would take its early exit and ignore the fault.
    void updateArmed() { armed.store(nthRemaining != 0 || !failingTags.empty(), std::memory_order_release); }

    const Freed* findFreed(const void* block) const {
        for (const Freed& f : freed) {
            if (f.block == block) return &f;
        }
        return nullptr;
    }
};

PoolTracker::PoolTracker(Machine&) : state_(std::make_unique<State>()) {
    state_->blocks.reserve(1024);
}

PoolTracker::~PoolTracker() {
    // checkLeaks has stopped the machine if anything was left; whatever remains
    // here was never checked, so hand it back to the host quietly.
    for (auto& [block, info] : state_->blocks) std::free(const_cast<void*>(block));
}

void PoolTracker::checkLeaks() {
    std::lock_guard guard(state_->mutex);
    if (state_->blocks.empty()) return;

    std::map<std::pair<ULONG, SIZE_T>, size_t> groups;  // (tag, size) -> blocks
    // Equal leaks are merged to keep the message short: three 64-byte blocks tagged Abcd become
    // the single item 'Abcd' 64 bytes x3. The ordered map also makes the report independent of
    // hash order.
    for (const auto& [block, info] : state_->blocks) ++groups[{info.tag, info.size}];

    std::string list;
    size_t shown = 0;
    for (const auto& [key, count] : groups) {
        if (shown == 16) {
            list += " ...";
            break;
        }
        char item[80];
        snprintf(item, sizeof(item), "%s'%s' %zu bytes x%zu", shown ? ", " : "", poolTagText(key.first).text, key.second,
                 count);
        list += item;
        ++shown;
    }
    bugCheck("DRIVER_LEAKED_POOL", "%zu blocks (%zu bytes) still allocated at shutdown: %s", state_->total.count,
             state_->total.bytes, list.c_str());
}

size_t PoolTracker::outstandingCount(ULONG tag) const {
    std::lock_guard guard(state_->mutex);
    if (tag == 0) return state_->total.count;
    auto it = state_->tags.find(tag);
    return it == state_->tags.end() ? 0 : it->second.count;
}

size_t PoolTracker::outstandingBytes(ULONG tag) const {
    std::lock_guard guard(state_->mutex);
    if (tag == 0) return state_->total.bytes;
    auto it = state_->tags.find(tag);
    return it == state_->tags.end() ? 0 : it->second.bytes;
}

uint64_t PoolTracker::allocationCount(ULONG tag) const {
    std::lock_guard guard(state_->mutex);
    if (tag == 0) return state_->total.allocations;
    auto it = state_->tags.find(tag);
    return it == state_->tags.end() ? 0 : it->second.allocations;
}

uint64_t PoolTracker::injectedFailures() const {
    std::lock_guard guard(state_->mutex);
    return state_->injected;
}

void PoolTracker::failNthAllocation(uint64_t n, ULONG tag) {
    std::lock_guard guard(state_->mutex);
    state_->nthRemaining = n;
    state_->nthTag = tag;
    state_->updateArmed();
}

void PoolTracker::failAllocationsWithTag(ULONG tag, bool fail) {
    std::lock_guard guard(state_->mutex);
    auto& tags = state_->failingTags;
    auto it = std::find(tags.begin(), tags.end(), tag);
    // The list holds a tag at most once, so one erase clears it however often it was set.
    if (fail && it == tags.end()) tags.push_back(tag);
    if (!fail && it != tags.end()) tags.erase(it);
    state_->updateArmed();
}

void PoolTracker::clearFaults() {
    std::lock_guard guard(state_->mutex);
    state_->nthRemaining = 0;
    state_->nthTag = 0;
    state_->failingTags.clear();
    state_->updateArmed();
}

bool PoolTracker::admitAttempt(ULONG tag) {
    if (!state_->armed.load(std::memory_order_acquire)) return true;
    std::lock_guard guard(state_->mutex);
    bool fail = std::find(state_->failingTags.begin(), state_->failingTags.end(), tag) != state_->failingTags.end();
    // With n = 2 and tag 0, the first attempt lowers the count to 1 and passes, the second lowers
    // it to 0 and fails. At 0 the block is skipped, so the fault does not repeat and the count
    // cannot wrap.
    if (state_->nthRemaining != 0 && (state_->nthTag == 0 || state_->nthTag == tag)) {
        // The n-th attempt is counted even when a tag fault already fails it.
        if (--state_->nthRemaining == 0) fail = true;
    }
    state_->updateArmed();
    if (fail) ++state_->injected;
    return !fail;
}

void* PoolTracker::allocateBlock(POOL_TYPE type, SIZE_T size, ULONG tag) {
    // Exact size, so that ASan reports the first byte past the block. A zero-byte
    // request still gets a distinct block, as on Windows.
    void* block = std::malloc(size);
    if (block == nullptr && size == 0) block = std::malloc(1);
    if (block == nullptr) return nullptr;
    std::memset(block, kFreshFill, size);

    std::lock_guard guard(state_->mutex);
    state_->blocks.emplace(block, State::Block{tag, type, size});
    auto& stats = state_->tags[tag];
    ++stats.count;
    stats.bytes += size;
    ++stats.allocations;
    ++state_->total.count;
    state_->total.bytes += size;
    ++state_->total.allocations;
    return block;
}

void PoolTracker::freeBlock(void* block, ULONG tag, const char* routine) {
    State::Block info{};
    {
        std::lock_guard guard(state_->mutex);
        auto it = state_->blocks.find(block);
        if (it == state_->blocks.end()) {
            // The ring is consulted only after the live table misses, since malloc may have reused
            // a freed address for a new block.
            if (const State::Freed* f = state_->findFreed(block)) {
                bugCheck("BAD_POOL_CALLER", "%s(%p, '%s'): the block was already freed (it had tag '%s', %zu bytes)",
                         routine, block, poolTagText(tag).text, poolTagText(f->tag).text, f->size);
            }
            bugCheck("BAD_POOL_CALLER", "%s(%p, '%s'): the address is not an allocated pool block", routine, block,
                     poolTagText(tag).text);
        }
        info = it->second;
        if (tag != 0 && tag != info.tag) {
            bugCheck("BAD_POOL_CALLER", "%s(%p): freed with tag '%s' but allocated with tag '%s' (%zu bytes)", routine,
                     block, poolTagText(tag).text, poolTagText(info.tag).text, info.size);
        }
        // The pool type is known only from the record, so the stricter limit for paged blocks is
        // checked here; the Ex routines have let DISPATCH_LEVEL through by then.
        if (isPagedPool(info.type)) requireIrqlAtMost(APC_LEVEL, routine);

        // The record must go before std::free. Otherwise another thread could get the same address
        // from malloc, and its emplace would find the old entry and insert nothing.
        state_->blocks.erase(it);
        auto& stats = state_->tags[info.tag];
        --stats.count;
        stats.bytes -= info.size;
        --state_->total.count;
        state_->total.bytes -= info.size;
        // Overwrites the oldest entry once 256 frees are recorded, the index wrapping from 255 to
        // 0. A double free whose entry is gone is reported as an unknown address instead.
        state_->freed[state_->freedNext] = State::Freed{block, info.tag, info.size};
        state_->freedNext = (state_->freedNext + 1) % state_->freed.size();
    }
    std::memset(block, kFreedFill, info.size);
    std::free(block);
}

}  // namespace platform

PVOID ExAllocatePoolWithTag(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag) {
    // These checks precede fault injection, so a call at too high an IRQL or with a nonexistent
    // type stops even when the attempt was due to fail.
    platform::requireIrqlAtMost(platform::isPagedPool(poolType) ? APC_LEVEL : DISPATCH_LEVEL, "ExAllocatePoolWithTag");
    platform::requirePoolTypeExists(poolType, "ExAllocatePoolWithTag");
    auto& pool = platform::Machine::current().pool();
    // Inside a lookaside list's allocate function the list's attempt has been counted already.
    if (!platform::AdmittedAttemptScope::active() && !pool.admitAttempt(tag)) return nullptr;
    return pool.allocateBlock(poolType, numberOfBytes, tag);
}

PVOID ExAllocatePool(POOL_TYPE poolType, SIZE_T numberOfBytes) {
    // Goes through the tagged routine, so the block is counted under kNoneTag and a failed check
    // names ExAllocatePoolWithTag.
    return ExAllocatePoolWithTag(poolType, numberOfBytes, platform::kNoneTag);
}

VOID ExFreePoolWithTag(PVOID p, ULONG tag) {
    platform::requireIrqlAtMost(DISPATCH_LEVEL, "ExFreePoolWithTag");
    platform::Machine::current().pool().freeBlock(p, tag, "ExFreePoolWithTag");
}

VOID ExFreePool(PVOID p) {
    platform::requireIrqlAtMost(DISPATCH_LEVEL, "ExFreePool");
    platform::Machine::current().pool().freeBlock(p, 0, "ExFreePool");
}
