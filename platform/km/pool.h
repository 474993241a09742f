// The machine's pool: every block is tracked by address with its tag, size and
// pool type, so that frees are checked, leaks are reported at teardown and
// allocations can be made to fail on purpose.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/km/ex.h"
#include "platform/km/types.h"

namespace platform {

class Machine;

class PoolTracker {
public:
    explicit PoolTracker(Machine& machine);
    ~PoolTracker();
    PoolTracker(const PoolTracker&) = delete;
    PoolTracker& operator=(const PoolTracker&) = delete;

    // Machine teardown: stops with DRIVER_LEAKED_POOL when any block is still allocated.
    void checkLeaks();

    // `tag` 0 means every tag.
    size_t outstandingCount(ULONG tag = 0) const;
    size_t outstandingBytes(ULONG tag = 0) const;
    // Successful pool allocations so far; a lookaside cache hit is none.
    uint64_t allocationCount(ULONG tag = 0) const;
    // Allocation attempts that fault injection turned into failures.
    uint64_t injectedFailures() const;

    // The n-th allocation attempt from now (1-based) fails; counting only attempts
    // with `tag` when it is non-zero. A later call replaces an armed one; n = 0 disarms.
    void failNthAllocation(uint64_t n, ULONG tag = 0);
    // Every attempt with `tag` fails while set.
    void failAllocationsWithTag(ULONG tag, bool fail = true);
    void clearFaults();

    // ---- used by the Ex routines --------------------------------------------------

    // One allocation attempt as fault injection sees it: false when it must fail.
    bool admitAttempt(ULONG tag);
    // Allocates and tracks a block; no fault injection (the caller already admitted it).
    void* allocateBlock(POOL_TYPE type, SIZE_T size, ULONG tag);
    // Checks and releases a block; `tag` 0 skips the tag check.
    void freeBlock(void* block, ULONG tag, const char* routine);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Marks the calling thread as running the allocate function of a lookaside list
// whose attempt fault injection has admitted: pool allocations made inside it
// are part of that one attempt.
class AdmittedAttemptScope {
public:
    AdmittedAttemptScope();
    ~AdmittedAttemptScope();
    AdmittedAttemptScope(const AdmittedAttemptScope&) = delete;
    AdmittedAttemptScope& operator=(const AdmittedAttemptScope&) = delete;
    static bool active();
};

// Renders a pool tag as its four characters, '.' for unprintable ones.
struct PoolTagText {
    char text[5];
};
PoolTagText poolTagText(ULONG tag);

}  // namespace platform
