// Interrupt request level, kept per thread. Spin locks raise to DISPATCH_LEVEL;
// DPCs, timer DPCs and completion routines run there; system threads and work
// items run at PASSIVE_LEVEL.
#pragma once

#include "platform/km/types.h"

constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL LOW_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;
constexpr KIRQL HIGH_LEVEL = 15;

KIRQL KeGetCurrentIrql();
VOID KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql);
VOID KeLowerIrql(KIRQL newIrql);
KIRQL KeRaiseIrqlToDpcLevel();

namespace platform {

// Stops the machine with IRQL_NOT_LESS_OR_EQUAL when the caller runs above `maximum`.
void requireIrqlAtMost(KIRQL maximum, const char* routine);

// Runs a scope at a raised IRQL, as the machine does for DPCs and completions.
class ScopedIrql {
public:
    explicit ScopedIrql(KIRQL level) { KeRaiseIrql(level, &old_); }
    ~ScopedIrql() { KeLowerIrql(old_); }
    ScopedIrql(const ScopedIrql&) = delete;
    ScopedIrql& operator=(const ScopedIrql&) = delete;

private:
    KIRQL old_ = PASSIVE_LEVEL;
};

}  // namespace platform
