// DPC objects and processor numbers; the queues and the processors that run
// them are the kernel core's.
#include "platform/km/ex.h"
#include "platform/km/kernel_core.h"
#include "platform/km/thread_state.h"
#include "platform/km/verifier.h"
#include "platform/machine.h"

namespace {

// Prepares and validates DPC objects, then passes them to the current machine's kernel core for
// queueing, removal and flushing. KeInitializeDpc stamps a type tag that the calls taking a DPC
// check first. Processor numbers come from per-thread state, assigned by the core on first use.
constexpr UCHAR kDpcObject = 0x13;
// Marks a DPC for which no target processor has been set; KeSetTargetProcessorDpc replaces it with
// a real number.
constexpr USHORT kQueuingProcessor = 0xFFFF;

// The tag check catches null and zeroed objects before the core sees them.
void requireDpc(PRKDPC dpc, const char* routine) {
    if (dpc == nullptr || dpc->Type != kDpcObject) {
        platform::bugCheck("INVALID_DPC", "%s on %p, which is not an initialised DPC", routine, (void*)dpc);
    }
}

}  // namespace

VOID KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context) {
    dpc->Type = kDpcObject;
    dpc->Importance = MediumImportance;
    dpc->Number = kQueuingProcessor;
    InitializeListHead(&dpc->DpcListEntry);
    dpc->DeferredRoutine = routine;
    dpc->DeferredContext = context;
    dpc->SystemArgument1 = nullptr;
    dpc->SystemArgument2 = nullptr;
    dpc->DpcData = nullptr;
}

BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID systemArgument1, PVOID systemArgument2) {
    requireDpc(dpc, "KeInsertQueueDpc");
    return platform::Machine::current().kernel().insertDpc(dpc, systemArgument1, systemArgument2);
}

BOOLEAN KeRemoveQueueDpc(PRKDPC dpc) {
    requireDpc(dpc, "KeRemoveQueueDpc");
    return platform::Machine::current().kernel().removeDpc(dpc);
}

VOID KeSetTargetProcessorDpc(PRKDPC dpc, CCHAR number) {
    requireDpc(dpc, "KeSetTargetProcessorDpc");
    unsigned count = platform::Machine::current().kernel().processorCount();
    // The sign is tested first, since the cast would turn a negative number into a huge one. With
    // 4 processors, 0 to 3 pass.
    if (number < 0 || static_cast<unsigned>(number) >= count) {
        platform::bugCheck("INVALID_PROCESSOR_NUMBER", "KeSetTargetProcessorDpc(%p) to processor %d of %u",
                           (void*)dpc, number, count);
    }
    dpc->Number = static_cast<USHORT>(number);
}

VOID KeSetImportanceDpc(PRKDPC dpc, KDPC_IMPORTANCE importance) {
    requireDpc(dpc, "KeSetImportanceDpc");
    dpc->Importance = static_cast<UCHAR>(importance);
}

VOID KeFlushQueuedDpcs() {
    platform::requireIrqlAtMost(PASSIVE_LEVEL, "KeFlushQueuedDpcs");
    platform::Machine::current().kernel().flushDpcs();
}

ULONG KeGetCurrentProcessorNumber() {
    auto& state = platform::threadState();
    // A thread acting as a processor for DPCs reports that processor's number and is never
    // reassigned.
    if (state.isDpcProcessor) return state.processor;
    platform::KernelCore& core = platform::Machine::current().kernel();
    // A thread keeps its processor, unless it came from a machine with more of them.
    if (!state.processorAssigned || state.processor >= core.processorCount()) {
        state.processor = core.assignProcessor();
        state.processorAssigned = true;
    }
    return state.processor;
}

ULONG KeQueryActiveProcessorCount(KAFFINITY* activeProcessors) {
    unsigned count = platform::Machine::current().kernel().processorCount();
    // One bit per processor: 4 gives 0xF. Shifting by the full width of the mask is undefined, so
    // that case takes all ones directly.
    if (activeProcessors != nullptr) {
        *activeProcessors = count >= sizeof(KAFFINITY) * 8 ? ~KAFFINITY{0} : (KAFFINITY{1} << count) - 1;
    }
    return count;
}
