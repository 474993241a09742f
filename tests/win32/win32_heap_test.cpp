// Heaps: allocations are counted, and refused when a test says so, on the
// process heap, private heaps and global memory alike.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/win32/heapapi.h"
#include "platform/win32/process.h"
#include "platform/win32/windows.h"
#include "tests/support/machine_fixture.h"

namespace ua::test {
namespace {

// Exercises the heap counters and the fault switch through the Win32 allocation calls. One test
// takes a snapshot of the statistics, allocates by three routes and compares differences after the
// frees; the other arms refusals and follows which calls they hit. Heap and global allocations
// feed the same counters and the same armed refusals, so an extra allocation between the steps
// would shift the results.
class HeapTest : public MachineTest {};

TEST_F(HeapTest, CountsAllocationsAndFreesOfEveryHeap) {
    auto before = platform::heapStatistics();
    HANDLE heap = HeapCreate(0, 0, 0);
    ASSERT_NE(heap, nullptr);
    auto* zeroed = static_cast<unsigned char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 64));
    ASSERT_NE(zeroed, nullptr);
    EXPECT_EQ(std::memcmp(zeroed, std::string(64, '\0').data(), 64), 0);
    void* priv = HeapAlloc(heap, 0, 16);
    HGLOBAL global = GlobalAlloc(GPTR, 8);
    ASSERT_NE(priv, nullptr);
    ASSERT_NE(global, nullptr);
    EXPECT_EQ(static_cast<unsigned char*>(global)[7], 0);
    // One block each from the process heap, the private heap and global memory makes 3; creating
    // the heap itself adds nothing.
    EXPECT_EQ(platform::heapStatistics().live() - before.live(), 3);

    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, zeroed));
    EXPECT_TRUE(HeapFree(heap, 0, priv));
    EXPECT_EQ(GlobalFree(global), nullptr);
    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, nullptr));
    auto after = platform::heapStatistics();
    EXPECT_EQ(after.allocations - before.allocations, 3u);
    EXPECT_EQ(after.live(), before.live());

    EXPECT_TRUE(HeapDestroy(heap));
    EXPECT_FALSE(HeapDestroy(heap));
    EXPECT_EQ(HeapAlloc(heap, 0, 8), nullptr) << "a destroyed heap";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(HeapDestroy(GetProcessHeap()));
}

TEST_F(HeapTest, RefusesTheChosenAllocationsOnly) {
    // Skip 1, then refuse 2: call 1 succeeds, call 2 (HeapAlloc) and call 3 (GlobalAlloc) fail,
    // call 4 succeeds. Both allocators draw on the same count.
    platform::failHeapAllocations(2, 1);
    void* first = HeapAlloc(GetProcessHeap(), 0, 8);
    EXPECT_NE(first, nullptr) << "skipped";
    EXPECT_EQ(HeapAlloc(GetProcessHeap(), 0, 8), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(GlobalAlloc(GMEM_FIXED, 8), nullptr);
    void* fourth = HeapAlloc(GetProcessHeap(), 0, 8);
    EXPECT_NE(fourth, nullptr) << "the two refusals are used up";
    EXPECT_EQ(platform::heapStatistics().failures, 2u);
    HeapFree(GetProcessHeap(), 0, first);
    HeapFree(GetProcessHeap(), 0, fourth);

    // Aimed at one thread: another thread's allocations neither fail nor use up the refusal.
    platform::failHeapAllocations(1, 0, true);
    platform::UserProcess process("other.exe");
    // run() executes on the process's own thread, so this call passes while the refusal stays
    // armed for the test thread's next allocation.
    void* others = process.run([] { return HeapAlloc(GetProcessHeap(), 0, 8); });
    EXPECT_NE(others, nullptr);
    HeapFree(GetProcessHeap(), 0, others);
    EXPECT_EQ(HeapAlloc(GetProcessHeap(), 0, 8), nullptr);
    platform::clearHeapFaults();
}

}  // namespace
}  // namespace ua::test
