// Driver-wide allocation settings: the non-paged pool type, the flags of
// non-paged lookaside lists and the page priority of memory-descriptor mappings.
// No-execute pool exists from Windows 8 on; each device start picks the settings
// for the running version, and until the first start the classic pool is used.
#pragma once

#include "platform/km/ex.h"
#include "platform/km/io.h"

constexpr ULONG USBAUDIO_POOL_TAG = UA_POOL_TAG("USBA");

struct DriverAllocationSettings {
    POOL_TYPE poolType = NonPagedPool;
    ULONG lookasideFlags = 0;
    ULONG pagePriority = NormalPagePriority;
};

extern DriverAllocationSettings g_driverAllocation;

// Chooses the settings for the machine's Windows version. PASSIVE_LEVEL.
VOID SelectDriverAllocationSettings();

// Zero-filled non-paged memory of the driver's pool type with the driver's tag.
PVOID AllocateDriverPool(SIZE_T size);
