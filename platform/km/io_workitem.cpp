// Work items: a routine run once per queuing at PASSIVE_LEVEL on a system worker,
// with the item's device referenced from the queuing until the routine returns,
// so the driver cannot go away under it.
#include <atomic>

#include "platform/km/io.h"
#include "platform/km/io_internal.h"
#include "platform/km/kernel_core.h"
#include "platform/km/verifier.h"

struct IO_WORKITEM {
    PDEVICE_OBJECT device;
    PIO_WORKITEM_ROUTINE routine;
    PVOID context;
    std::atomic<bool> queued;
};

namespace platform {
namespace {

void runWorkItem(PIO_WORKITEM item) {
    PDEVICE_OBJECT device = item->device;
    PIO_WORKITEM_ROUTINE routine = item->routine;
    PVOID context = item->context;
    // Dequeued before it runs: the routine may queue the item again or free it.
    item->queued.store(false);
    routine(device, context);
    if (KeGetCurrentIrql() != PASSIVE_LEVEL || heldLockCount() != 0) {
        bugCheck("WORK_ITEM_RETURNED_AT_BAD_IRQL",
                 "work item routine %p of device %p returned at IRQL %u holding %u lock(s)",
                 reinterpret_cast<void*>(routine), static_cast<void*>(device), KeGetCurrentIrql(), heldLockCount());
    }
    ObDereferenceObject(device);
}

}  // namespace
}  // namespace platform

using namespace platform;

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT deviceObject) {
    requireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateWorkItem");
    IoManager& io = ioManager();
    if (io.shouldFailWorkItem()) return nullptr;
    auto* item = new (std::nothrow) IO_WORKITEM{deviceObject, nullptr, nullptr, {false}};
    if (item == nullptr) return nullptr;
    io.workItemAllocated();
    return item;
}

VOID IoFreeWorkItem(PIO_WORKITEM ioWorkItem) {
    requireIrqlAtMost(DISPATCH_LEVEL, "IoFreeWorkItem");
    if (ioWorkItem->queued.load()) {
        bugCheck("WORK_ITEM_FREED_WHILE_QUEUED", "work item %p of device %p freed while queued",
                 static_cast<void*>(ioWorkItem), static_cast<void*>(ioWorkItem->device));
    }
    delete ioWorkItem;
    ioManager().workItemFreed();
}

VOID IoQueueWorkItem(PIO_WORKITEM ioWorkItem, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE, PVOID context) {
    requireIrqlAtMost(DISPATCH_LEVEL, "IoQueueWorkItem");
    if (ioWorkItem->queued.exchange(true)) {
        bugCheck("WORK_ITEM_ALREADY_QUEUED", "work item %p of device %p queued again before its routine ran",
                 static_cast<void*>(ioWorkItem), static_cast<void*>(ioWorkItem->device));
    }
    ioWorkItem->routine = routine;
    ioWorkItem->context = context;
    ObReferenceObject(ioWorkItem->device);
    Machine::current().kernel().queueWork([ioWorkItem] { runWorkItem(ioWorkItem); });
}
