/*
 * Keeps each OS thread's IRQL as a plain number in its thread-local state and checks the direction
 * of every move. A raise hands back the previous level, which the caller later passes to
 * KeLowerIrql. With verifierChecks() off, the level still moves but nothing is compared.
 */
#include "platform/km/irql.h"

#include "platform/km/thread_state.h"
#include "platform/km/verifier.h"

namespace platform {

ThreadState& threadState() {
    thread_local ThreadState state;
    return state;
}

void requireIrqlAtMost(KIRQL maximum, const char* routine) {
    if (!verifierChecks()) return;
    KIRQL irql = threadState().irql;
    if (irql > maximum) {
        bugCheck("IRQL_NOT_LESS_OR_EQUAL", "%s called at IRQL %u, above the allowed %u", routine, irql, maximum);
    }
}

}  // namespace platform

KIRQL KeGetCurrentIrql() { return platform::threadState().irql; }

VOID KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql) {
    auto& state = platform::threadState();
    // An equal level passes, so raises nest: from 2 to DISPATCH_LEVEL stores 2 in oldIrql and
    // stays at 2.
    if (newIrql < state.irql && platform::verifierChecks()) {
        platform::bugCheck("IRQL_NOT_GREATER_OR_EQUAL", "KeRaiseIrql to %u from the higher IRQL %u", newIrql, state.irql);
    }
    *oldIrql = state.irql;
    state.irql = newIrql;
}

VOID KeLowerIrql(KIRQL newIrql) {
    auto& state = platform::threadState();
    if (newIrql > state.irql && platform::verifierChecks()) {
        platform::bugCheck("IRQL_NOT_LESS_OR_EQUAL", "KeLowerIrql to %u from the lower IRQL %u", newIrql, state.irql);
    }
    state.irql = newIrql;
}

KIRQL KeRaiseIrqlToDpcLevel() {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}
