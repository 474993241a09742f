// MDLs: the range a descriptor records, chaining on an IRP, mapping to system
// space and its injected failure.
#include <gtest/gtest.h>

#include <vector>

#include "platform/km/io.h"
#include "platform/km/io_manager.h"
#include "tests/platform/io_test_driver.h"

namespace {

// These tests take MDLs through their life: allocate, build for nonpaged pool or lock the pages,
// map, then free. Each RangeCase gives a start offset and length along with the page count
// expected from them. The machine's I/O manager counts outstanding MDLs and can be told to fail
// mappings. Mapping before the build or lock step, or shutting down with an MDL still allocated,
// is a stop.
struct RangeCase {
    ULONG offset;  // from a page boundary
    ULONG length;
    ULONG pages;
};

class MdlRangeTest : public ua::test::MachineTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(MdlRangeTest, DescriptorRecordsTheRangeAndItsPages) {
    const RangeCase& c = GetParam();
    // Page alignment makes each offset count from a page boundary. The furthest case ends at 4097
    // + 8192 = 12289 bytes, within the four pages.
    alignas(4096) static UCHAR memory[4 * 4096];
    PUCHAR start = memory + c.offset;
    PMDL mdl = IoAllocateMdl(start, c.length, FALSE, FALSE, nullptr);
    ASSERT_NE(nullptr, mdl);
    // StartVa is rounded down to the page: offset 4097 gives memory + 4096, with a byte offset of
    // 1.
    EXPECT_EQ(memory + (c.offset & ~(PAGE_SIZE - 1)), mdl->StartVa);
    EXPECT_EQ(c.offset % PAGE_SIZE, MmGetMdlByteOffset(mdl));
    EXPECT_EQ(c.length, MmGetMdlByteCount(mdl));
    EXPECT_EQ(start, MmGetMdlVirtualAddress(mdl));
    // One page frame number for each page touched follows the header.
    EXPECT_EQ(sizeof(MDL) + c.pages * sizeof(PFN_NUMBER), static_cast<size_t>(mdl->Size));
    MmBuildMdlForNonPagedPool(mdl);
    EXPECT_NE(0, mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL);
    // Frame numbers here are the virtual page numbers, so they run consecutively from StartVa.
    PFN_NUMBER first = reinterpret_cast<ULONG_PTR>(mdl->StartVa) >> PAGE_SHIFT;
    for (ULONG i = 0; i < c.pages; ++i) EXPECT_EQ(first + i, MmGetMdlPfnArray(mdl)[i]);
    EXPECT_EQ(start, MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority | MdlMappingNoExecute));
    IoFreeMdl(mdl);
    EXPECT_EQ(0u, machine().io().outstandingMdls());
}

// Pages depend on the offset as well as the length: 200 bytes at 4000 end at 4200, past the 4096
// boundary, and so need two. An empty range needs none.
INSTANTIATE_TEST_SUITE_P(Ranges, MdlRangeTest,
                         ::testing::Values(RangeCase{0, 4096, 1}, RangeCase{100, 200, 1}, RangeCase{4000, 200, 2},
                                           RangeCase{4096 + 1, 2 * 4096, 3}, RangeCase{0, 0, 0}));

using MdlTest = ua::test::MachineTest;

TEST_F(MdlTest, MdlsChainOnTheIrpAsPrimaryOrSecondary) {
    PIRP irp = IoAllocateIrp(1, FALSE);
    UCHAR a[8], b[8], c[8];
    // FALSE makes the MDL the IRP's primary one; TRUE, used below, appends to the end of the
    // chain.
    PMDL first = IoAllocateMdl(a, 8, FALSE, FALSE, irp);
    PMDL second = IoAllocateMdl(b, 8, TRUE, FALSE, irp);
    PMDL third = IoAllocateMdl(c, 8, TRUE, FALSE, irp);
    EXPECT_EQ(first, irp->MdlAddress);
    EXPECT_EQ(second, first->Next);
    EXPECT_EQ(third, second->Next);
    EXPECT_EQ(nullptr, third->Next);
    // Freeing the IRP does not free its MDLs, so each is released separately.
    for (PMDL mdl : {first, second, third}) IoFreeMdl(mdl);
    IoFreeIrp(irp);
}

TEST_F(MdlTest, MappingFailsAsOftenAsInjectedThenSucceeds) {
    std::vector<UCHAR> buffer(64);
    PMDL mdl = IoAllocateMdl(buffer.data(), 64, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    // Each failed mapping uses up one injected failure and leaves the MDL usable, so the third
    // attempt succeeds.
    machine().io().failNextMdlMappings(2);
    EXPECT_EQ(nullptr, MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    EXPECT_EQ(nullptr, MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    EXPECT_EQ(buffer.data(), MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    IoFreeMdl(mdl);
}

TEST_F(MdlTest, LockedPagesMapAndUnlock) {
    std::vector<UCHAR> buffer(64);
    PMDL mdl = IoAllocateMdl(buffer.data(), 64, FALSE, FALSE, nullptr);
    MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
    EXPECT_NE(0, mdl->MdlFlags & MDL_WRITE_OPERATION);
    EXPECT_EQ(buffer.data(), MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    EXPECT_NE(0, mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA);
    // Unlocking also undoes the mapping, so both flags must be gone.
    MmUnlockPages(mdl);
    EXPECT_EQ(0, mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA));
    IoFreeMdl(mdl);
}

using MdlDeathTest = MdlTest;

TEST_F(MdlDeathTest, MappingAnUnlockedMdlStops) {
    UCHAR buffer[16];
    // The MDL is allocated inside the death statement, so only the child process ever holds it.
    EXPECT_DEATH(MmGetSystemAddressForMdlSafe(IoAllocateMdl(buffer, 16, FALSE, FALSE, nullptr), NormalPagePriority),
                 "MDL_PAGES_NOT_LOCKED");
}

TEST_F(MdlDeathTest, MdlLeftAllocatedAtShutdownStops) {
    UCHAR buffer[16];
    EXPECT_DEATH(
        {
            IoAllocateMdl(buffer, 16, FALSE, FALSE, nullptr);
            shutdownMachine();
        },
        "MDL_LEAKED");
}

}  // namespace
