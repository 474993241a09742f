/*
 * One global holds the settings and is replaced whole, so memory allocated before a selection
 * keeps the pool type it was given and later allocations follow the new one.
 */
#include "kernel/usbaudio/allocation_settings.h"

DriverAllocationSettings g_driverAllocation;

VOID SelectDriverAllocationSettings() {
    if (RtlIsNtDdiVersionAvailable(NTDDI_WIN8)) {
        g_driverAllocation = {NonPagedPoolNx, POOL_NX_ALLOCATION, NormalPagePriority | MdlMappingNoExecute};
    } else {
        g_driverAllocation = {NonPagedPool, 0, NormalPagePriority};
    }
}

PVOID AllocateDriverPool(SIZE_T size) {
    PVOID p = ExAllocatePoolWithTag(g_driverAllocation.poolType, size, USBAUDIO_POOL_TAG);
    if (p != nullptr) RtlZeroMemory(p, size);
    return p;
}
