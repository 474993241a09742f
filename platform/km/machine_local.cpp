#include "platform/km/machine_local.h"

#include "platform/km/kernel_core.h"
#include "platform/km/ob.h"
#include "platform/machine.h"

namespace platform::detail {

namespace {

// The anchor is an object whose only handle sits in the system process; the
// machine closes that handle at teardown, and its close procedure destroys the value.
struct Anchor {
    MachineLocalSlot* slot;
};

void closeAnchor(PVOID body, ULONG remainingHandles) {
    if (remainingHandles != 0) return;
    MachineLocalSlot* slot = static_cast<Anchor*>(body)->slot;
    void* value;
    {
        std::lock_guard guard(slot->mutex);
        value = slot->value;
        slot->value = nullptr;
        slot->machine = nullptr;
    }
    if (value != nullptr) slot->destroy(value);
}

OBJECT_TYPE g_anchorType{"MachineLocal", nullptr, closeAnchor};

bool currentFor(const MachineLocalSlot& slot, Machine& machine) {
    return slot.value != nullptr && slot.machine == &machine && slot.generation == machine.kernel().generation();
}

}  // namespace

void* machineLocalGet(MachineLocalSlot& slot) {
    Machine& machine = Machine::current();
    {
        std::lock_guard guard(slot.mutex);
        if (currentFor(slot, machine)) return slot.value;
        // A value left by a machine that ended without closing its handles is not ours to touch.
        slot.value = slot.create();
        slot.machine = &machine;
        slot.generation = machine.kernel().generation();
    }
    auto* anchor = static_cast<Anchor*>(createObject(&g_anchorType, sizeof(Anchor)));
    anchor->slot = &slot;
    machine.systemProcess().insertMachineHandle(anchor);
    ObDereferenceObject(anchor);  // the handle keeps it
    std::lock_guard guard(slot.mutex);
    return slot.value;
}

void* machineLocalTryGet(MachineLocalSlot& slot) {
    Machine* machine = Machine::tryCurrent();
    if (machine == nullptr) return nullptr;
    std::lock_guard guard(slot.mutex);
    return currentFor(slot, *machine) ? slot.value : nullptr;
}

}  // namespace platform::detail
