// Rtl routines that are neither strings nor lists.
#include "platform/km/ex.h"
#include "platform/machine.h"

SIZE_T RtlCompareMemory(PCVOID a, PCVOID b, SIZE_T n) {
    auto* pa = static_cast<const UCHAR*>(a);
    auto* pb = static_cast<const UCHAR*>(b);
    SIZE_T i = 0;
    while (i < n && pa[i] == pb[i]) ++i;
    return i;
}

// NTDDI values order by version, service pack and sub-version, so a plain
// comparison answers "is the machine at least this version".
BOOLEAN RtlIsNtDdiVersionAvailable(ULONG version) {
    return platform::Machine::current().options().windowsVersion >= version ? TRUE : FALSE;
}
