// Memory descriptor lists. The machine's memory is one flat address space that
// never pages, so a "page frame" is the virtual page number and mapping an MDL
// to system space returns the address it describes; what stays real is the
// bookkeeping drivers depend on (flags, offsets, the chain on an IRP) and the
// mapping failure a driver must handle.
#include "platform/km/io.h"
#include "platform/km/io_internal.h"
#include "platform/km/verifier.h"

namespace platform {
namespace {

void fillPageArray(PMDL mdl) {
    ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(mdl), mdl->ByteCount);
    PFN_NUMBER first = reinterpret_cast<ULONG_PTR>(mdl->StartVa) >> PAGE_SHIFT;
    PPFN_NUMBER array = MmGetMdlPfnArray(mdl);
    for (ULONG i = 0; i < pages; ++i) array[i] = first + i;
}

}  // namespace
}  // namespace platform

using namespace platform;

PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN chargeQuota, PIRP irp) {
    requireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateMdl");
    size_t size = sizeof(MDL) + ADDRESS_AND_SIZE_TO_SPAN_PAGES(virtualAddress, length) * sizeof(PFN_NUMBER);
    if (size > 0x7FFF) return nullptr;  // MDL.Size is a CSHORT
    auto* mdl = static_cast<PMDL>(::operator new(size, std::nothrow));
    if (mdl == nullptr) return nullptr;
    std::memset(static_cast<void*>(mdl), 0, size);
    auto address = reinterpret_cast<ULONG_PTR>(virtualAddress);
    mdl->Size = static_cast<CSHORT>(size);
    mdl->StartVa = reinterpret_cast<PVOID>(address & ~static_cast<ULONG_PTR>(PAGE_SIZE - 1));
    mdl->ByteOffset = static_cast<ULONG>(address & (PAGE_SIZE - 1));
    mdl->ByteCount = length;
    if (irp != nullptr) {
        if (secondaryBuffer) {
            PMDL* tail = &irp->MdlAddress;
            while (*tail != nullptr) tail = &(*tail)->Next;
            *tail = mdl;
        } else {
            irp->MdlAddress = mdl;
        }
    }
    ioManager().mdlAllocated();
    return mdl;
}

VOID IoFreeMdl(PMDL mdl) {
    requireIrqlAtMost(DISPATCH_LEVEL, "IoFreeMdl");
    if (mdl == nullptr) return;
    mdl->MdlFlags = 0;
    ::operator delete(mdl);
    ioManager().mdlFreed();
}

VOID MmBuildMdlForNonPagedPool(PMDL mdl) {
    requireIrqlAtMost(DISPATCH_LEVEL, "MmBuildMdlForNonPagedPool");
    fillPageArray(mdl);
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

VOID MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE, LOCK_OPERATION operation) {
    requireIrqlAtMost(DISPATCH_LEVEL, "MmProbeAndLockPages");
    fillPageArray(mdl);
    mdl->MdlFlags |= MDL_PAGES_LOCKED;
    if (operation != IoReadAccess) mdl->MdlFlags |= MDL_WRITE_OPERATION;
}

VOID MmUnlockPages(PMDL mdl) {
    requireIrqlAtMost(DISPATCH_LEVEL, "MmUnlockPages");
    if ((mdl->MdlFlags & MDL_PAGES_LOCKED) == 0) {
        bugCheck("MDL_PAGES_NOT_LOCKED", "MmUnlockPages of MDL %p, whose pages are not locked",
                 static_cast<void*>(mdl));
    }
    mdl->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA | MDL_WRITE_OPERATION);
    mdl->MappedSystemVa = nullptr;
}

PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG priority) {
    requireIrqlAtMost(DISPATCH_LEVEL, "MmGetSystemAddressForMdlSafe");
    // Injected failures hit every mapping, so that a driver's failure path can be reached.
    if (ioManager().shouldFailMdlMapping()) return nullptr;
    if ((mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) != 0) return mdl->MappedSystemVa;
    if ((mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_PARTIAL | MDL_IO_SPACE)) == 0) {
        bugCheck("MDL_PAGES_NOT_LOCKED",
                 "MmGetSystemAddressForMdlSafe of MDL %p, which is neither locked nor built for nonpaged pool",
                 static_cast<void*>(mdl));
    }
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    return mdl->MappedSystemVa;
}
