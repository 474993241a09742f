/*
 * Allocates and frees pool blocks through the Ex calls and compares the tracker's counts, per tag
 * and in total, with what was asked for. Misuse is checked with death tests: the statement runs in
 * a child process, so its blocks and IRQL changes never reach the tracker of the test itself. The
 * later tests set faults on the tracker first and then expect chosen allocations to return null.
 * Blocks allocated outside the death tests are freed with the tag they were made with, because a
 * wrong tag or a block left at shutdown stops the machine.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/km/ex.h"
#include "platform/km/pool.h"
#include "tests/support/machine_fixture.h"

namespace {

constexpr ULONG kTagA = UA_POOL_TAG("TstA");
constexpr ULONG kTagB = UA_POOL_TAG("TstB");

class PoolTest : public ua::test::MachineTest {
protected:
    platform::PoolTracker& pool() { return machine().pool(); }
};

TEST_F(PoolTest, AccountsBlocksAndBytesPerTag) {
    // The totals are compared with this baseline, so blocks that are already live do not disturb
    // them. The per-tag checks are absolute and rely on nothing else using these two tags.
    size_t baseCount = pool().outstandingCount();
    size_t baseBytes = pool().outstandingBytes();

    void* a1 = ExAllocatePoolWithTag(NonPagedPoolNx, 100, kTagA);
    void* a2 = ExAllocatePoolWithTag(NonPagedPool, 28, kTagA);
    void* b = ExAllocatePoolWithTag(PagedPool, 7, kTagB);
    ASSERT_TRUE(a1 && a2 && b);
    EXPECT_EQ(pool().outstandingCount(kTagA), 2u);
    // Bytes are the sizes requested, 100 + 28, with no rounding or header, and two pool types add
    // up under one tag.
    EXPECT_EQ(pool().outstandingBytes(kTagA), 128u);
    EXPECT_EQ(pool().outstandingCount(kTagB), 1u);
    EXPECT_EQ(pool().outstandingBytes(kTagB), 7u);
    EXPECT_EQ(pool().outstandingCount(), baseCount + 3);
    EXPECT_EQ(pool().outstandingBytes(), baseBytes + 135);

    ExFreePoolWithTag(a1, kTagA);
    EXPECT_EQ(pool().outstandingCount(kTagA), 1u);
    EXPECT_EQ(pool().outstandingBytes(kTagA), 28u);
    EXPECT_EQ(pool().allocationCount(kTagA), 2u);  // a count of allocations made, not of live ones

    // No tag is passed here, so the tracker has to find the tag from the block itself to bring
    // both counts down.
    ExFreePool(a2);
    ExFreePool(b);
    EXPECT_EQ(pool().outstandingCount(kTagA) + pool().outstandingCount(kTagB), 0u);
    EXPECT_EQ(pool().outstandingBytes(), baseBytes);
}

TEST_F(PoolTest, FreshBlocksAreNotZeroed) {
    auto* p = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 64, kTagA));
    ASSERT_NE(p, nullptr);
    size_t zeros = 0;
    // A single zero byte among the 64 fails the test, so the fill of a new block must not contain
    // one.
    for (int i = 0; i < 64; ++i) zeros += p[i] == 0;
    EXPECT_EQ(zeros, 0u) << "a driver that forgets to initialise pool must not get zeros by luck";
    ExFreePoolWithTag(p, kTagA);
}

TEST_F(PoolTest, ZeroByteRequestsGetDistinctTrackedBlocks) {
    void* p = ExAllocatePoolWithTag(NonPagedPool, 0, kTagA);
    void* q = ExAllocatePoolWithTag(NonPagedPool, 0, kTagA);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(q, nullptr);
    EXPECT_NE(p, q);
    // An empty block still counts as a block but adds no bytes, so only the count can show that
    // one is live.
    EXPECT_EQ(pool().outstandingCount(kTagA), 2u);
    EXPECT_EQ(pool().outstandingBytes(kTagA), 0u);
    ExFreePoolWithTag(p, kTagA);
    ExFreePoolWithTag(q, kTagA);
    EXPECT_EQ(pool().outstandingCount(kTagA), 0u);
}

TEST_F(PoolTest, UntaggedAllocationsCarryTheNoneTag) {
    constexpr ULONG kNone = UA_POOL_TAG("None");
    void* p = ExAllocatePool(NonPagedPool, 16);
    EXPECT_EQ(pool().outstandingCount(kNone), 1u);
    // The free must name the tag the block was filed under; any other would stop the machine as a
    // mismatch.
    ExFreePoolWithTag(p, kNone);
    EXPECT_EQ(pool().outstandingCount(kNone), 0u);
}

TEST_F(PoolTest, NonPagedPoolIsUsableAtDispatchLevel) {
    // The raised level lasts to the end of the test, so the free is checked at DISPATCH_LEVEL as
    // well.
    platform::ScopedIrql dispatch(DISPATCH_LEVEL);
    void* p = ExAllocatePoolWithTag(NonPagedPoolNx, 32, kTagA);
    ASSERT_NE(p, nullptr);
    ExFreePoolWithTag(p, kTagA);
}

TEST_F(PoolTest, BadFreesStopTheMachine) {
    EXPECT_DEATH(
        {
            int local = 0;
            ExFreePool(&local);
        },
        "BAD_POOL_CALLER.*not an allocated pool block");
    // The message still names the tag after the first free, so the tracker must remember blocks
    // that are gone.
    EXPECT_DEATH(
        {
            void* p = ExAllocatePoolWithTag(NonPagedPool, 8, kTagA);
            ExFreePoolWithTag(p, kTagA);
            ExFreePoolWithTag(p, kTagA);
        },
        "BAD_POOL_CALLER.*already freed.*'TstA'");
    // The tag given to the free comes first in the message, the tag of the allocation second.
    EXPECT_DEATH(
        {
            void* p = ExAllocatePoolWithTag(NonPagedPool, 8, kTagA);
            ExFreePoolWithTag(p, kTagB);
        },
        "BAD_POOL_CALLER.*'TstB'.*'TstA'");
}

TEST_F(PoolTest, PoolAboveItsIrqlStopsTheMachine) {
    EXPECT_DEATH(
        {
            platform::ScopedIrql dispatch(DISPATCH_LEVEL);
            ExAllocatePoolWithTag(PagedPool, 8, kTagA);
        },
        "IRQL_NOT_LESS_OR_EQUAL");
    // Nonpaged pool has a ceiling too: DISPATCH_LEVEL works, HIGH_LEVEL does not.
    EXPECT_DEATH(
        {
            platform::ScopedIrql high(HIGH_LEVEL);
            ExAllocatePoolWithTag(NonPagedPool, 8, kTagA);
        },
        "IRQL_NOT_LESS_OR_EQUAL");
    // The block is allocated before the IRQL goes up, so only the free can cause the stop.
    EXPECT_DEATH(
        {
            void* p = ExAllocatePoolWithTag(PagedPool, 8, kTagA);
            platform::ScopedIrql dispatch(DISPATCH_LEVEL);
            ExFreePoolWithTag(p, kTagA);
        },
        "IRQL_NOT_LESS_OR_EQUAL");
}

// Windows 7 has no no-execute pool: the pool type, or a lookaside list made
// with POOL_NX_ALLOCATION, stops the machine; the classic pool types work.
class Windows7PoolTest : public PoolTest {
protected:
    platform::MachineOptions machineOptions() override {
        platform::MachineOptions options;
        options.windowsVersion = NTDDI_WIN7;
        return options;
    }
};

TEST_F(Windows7PoolTest, NoExecutePoolStopsTheMachine) {
    void* p = ExAllocatePoolWithTag(NonPagedPool, 8, kTagA);
    ASSERT_NE(p, nullptr);
    ExFreePoolWithTag(p, kTagA);
    EXPECT_DEATH(ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTagA), "BAD_POOL_CALLER.*no-execute");
    // Either list call may be the one that stops; the test accepts both.
    EXPECT_DEATH(
        {
            NPAGED_LOOKASIDE_LIST list;
            ExInitializeNPagedLookasideList(&list, nullptr, nullptr, POOL_NX_ALLOCATION, 16, kTagA, 0);
            ExAllocateFromNPagedLookasideList(&list);
        },
        "BAD_POOL_CALLER.*no-execute");
}

TEST_F(PoolTest, LeakAtShutdownNamesTagSizeAndCount) {
    // Leaks are grouped by tag and size, and the size is that of one block: two of 48 bytes read
    // "48 bytes x2", not 96.
    EXPECT_DEATH(
        {
            ExAllocatePoolWithTag(NonPagedPool, 48, kTagA);
            ExAllocatePoolWithTag(NonPagedPool, 48, kTagA);
            ExAllocatePoolWithTag(NonPagedPool, 5, kTagB);
            shutdownMachine();
        },
        "DRIVER_LEAKED_POOL.*'TstA' 48 bytes x2.*'TstB' 5 bytes x1");
}

// ---- Fault injection ---------------------------------------------------------------

struct FaultCase {
    // Becomes part of the test name, so it must be unique and made of letters and digits.
    const char* name;
    // Counted from 1; 0 sets no such fault.
    uint64_t nth;
    // With a tag, only attempts with that tag are counted; 0 counts them all.
    ULONG nthTag;
    ULONG failingTag;  // 0: none
    std::vector<ULONG> attempts;
    const char* expected;  // '+' succeeds, '-' fails, per attempt
};

class PoolFaultTest : public PoolTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(PoolFaultTest, FailsExactlyTheChosenAttempts) {
    const FaultCase& c = GetParam();
    if (c.nth != 0) pool().failNthAllocation(c.nth, c.nthTag);
    if (c.failingTag != 0) pool().failAllocationsWithTag(c.failingTag);

    std::string outcome;
    std::vector<std::pair<void*, ULONG>> live;
    for (ULONG tag : c.attempts) {
        void* p = ExAllocatePoolWithTag(NonPagedPool, 16, tag);
        outcome += p != nullptr ? '+' : '-';
        // The tag is kept beside the pointer because the free has to pass the same one.
        if (p != nullptr) live.emplace_back(p, tag);
    }
    EXPECT_EQ(outcome, c.expected);
    size_t failures = std::count(outcome.begin(), outcome.end(), '-');
    EXPECT_EQ(pool().injectedFailures(), failures);
    // A failed attempt is not counted as an allocation, so the counts match the live blocks.
    EXPECT_EQ(pool().allocationCount(kTagA) + pool().allocationCount(kTagB), live.size());
    for (auto [p, tag] : live) ExFreePoolWithTag(p, tag);
}

// The nth fault fires once: in SecondOfTagB the second kTagB request is the fifth attempt and
// fails, while the third succeeds. In NthAndTagTogether both kTagB attempts fail by tag and the
// second kTagA fails by number, which gives "-+--+".
INSTANTIATE_TEST_SUITE_P(
    Cases, PoolFaultTest,
    ::testing::Values(FaultCase{"ThirdOfAny", 3, 0, 0, {kTagA, kTagB, kTagA, kTagA, kTagB}, "++-++"},
                      FaultCase{"FirstIsOne", 1, 0, 0, {kTagA, kTagA}, "-+"},
                      FaultCase{"SecondOfTagB", 2, kTagB, 0, {kTagA, kTagB, kTagA, kTagA, kTagB, kTagB}, "++++-+"},
                      FaultCase{"EveryTagB", 0, 0, kTagB, {kTagA, kTagB, kTagB, kTagA}, "+--+"},
                      FaultCase{"NthAndTagTogether", 2, kTagA, kTagB, {kTagB, kTagA, kTagA, kTagB, kTagA}, "-+--+"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PoolTest, TagFaultsCanBeLiftedAndCleared) {
    pool().failAllocationsWithTag(kTagA);
    pool().failAllocationsWithTag(kTagB);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 4, kTagA), nullptr);
    // Lifts the fault for this tag alone; kTagB keeps failing below.
    pool().failAllocationsWithTag(kTagA, false);
    void* a = ExAllocatePoolWithTag(NonPagedPool, 4, kTagA);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 4, kTagB), nullptr);

    pool().failNthAllocation(1);
    // Has to drop the tag fault on kTagB as well as the numbered one just set, or the next
    // allocation would return null.
    pool().clearFaults();
    void* b = ExAllocatePoolWithTag(NonPagedPool, 4, kTagB);
    EXPECT_NE(b, nullptr);
    ExFreePoolWithTag(a, kTagA);
    ExFreePoolWithTag(b, kTagB);
}

}  // namespace
