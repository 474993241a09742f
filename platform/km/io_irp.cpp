// IRPs: allocation, IoCallDriver, IoCompleteRequest with its completion-routine
// unwind, and cancellation.
//
// The verifier follows each IRP through IRP.LifeState: IoCallDriver puts it in
// a driver; IoCompleteRequest unwinds it from the current location upward and,
// while a completion routine runs (and after one returns
// STATUS_MORE_PROCESSING_REQUIRED), the IRP belongs to that routine's driver,
// which may free, reuse, resend or complete it again. An IRP that completes to
// the top is done: a threaded IRP is reported and freed; any other may only be
// freed or reused, and completing it again is MULTIPLE_IRP_COMPLETE_REQUESTS.
#include "platform/km/io.h"
#include "platform/km/io_internal.h"
#include "platform/km/verifier.h"

namespace platform {
namespace {

// Follows the cancel spin lock per thread, so IoCancelIrp can tell whether the cancel routine it
// ran released the lock, even if another thread has taken it by then.
thread_local bool t_holdsCancelLock = false;

void checkIrp(PIRP irp, const char* routine) {
    if (irp == nullptr || irp->Type != IO_TYPE_IRP) {
        bugCheck("INVALID_IRP", "%s given %p, which is not a live IRP", routine, static_cast<void*>(irp));
    }
}

// Idle, returned and completed IRPs pass. A running completion routine sees its IRP as
// kIrpReturned, which is what lets it free or reuse the IRP.
void checkNotInDriver(PIRP irp, const char* routine) {
    if (irp->LifeState == kIrpInDriver || irp->LifeState == kIrpCompleting) {
        bugCheck("IRP_FREED_IN_DRIVER", "%s of IRP %p, which is still %s (location %d of %d)", routine,
                 static_cast<void*>(irp), irp->LifeState == kIrpInDriver ? "in a driver" : "being completed",
                 irp->CurrentLocation, irp->StackCount);
    }
}

// Header and IRP are one block, with the IRP starting right after the header. The entry is
// unlinked under irpMutex first, because IoManager::shutdown walks that list and must not reach
// freed memory.
void freeIrpMemory(IrpAllocation* allocation) {
    {
        std::lock_guard guard(ioManager().irpMutex());
        ioManager().irpFreedLocked(&allocation->link);
    }
    auto* irp = reinterpret_cast<PIRP>(allocation + 1);
    irp->Type = 0;
    allocation->magic = 0;
    allocation->~IrpAllocation();
    ::operator delete(allocation, std::align_val_t{alignof(IrpAllocation)});
}

// The three conditions are independent. A cancelled IRP that still completed with a success status
// runs a routine registered only with SL_INVOKE_ON_CANCEL, because the third test ignores the
// status.
bool shouldInvoke(UCHAR control, NTSTATUS status, bool cancelled) {
    return (NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS) != 0) ||
           (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR) != 0) ||
           (cancelled && (control & SL_INVOKE_ON_CANCEL) != 0);
}

bool irpCancelled(PIRP irp) { return __atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) != 0; }

// Control is cleared here, so a caller that still needs it must copy it first. The major function,
// device, completion routine and context are left as they were.
void zeroStackLocation(PIO_STACK_LOCATION stack) {
    stack->MinorFunction = 0;
    stack->Flags = 0;
    stack->Control = 0;
    stack->Parameters.Others = {};
    stack->FileObject = nullptr;
}

// Heap record passed as the completion context by IoSetCompletionRoutineEx and deleted by
// completionRoutineEx. `control` holds the conditions the driver asked for, since the registration
// on the stack location asks for all of them.
struct CompletionRoutineEx {
    PIO_COMPLETION_ROUTINE routine;
    PVOID context;
    PDEVICE_OBJECT device;
    UCHAR control;
};

// Always invoked, so that the device reference is dropped whatever the outcome;
// it decides itself whether the driver's routine would have run.
NTSTATUS completionRoutineEx(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context) {
    auto* ex = static_cast<CompletionRoutineEx*>(context);
    // Copied to the stack and deleted up front, so nothing later depends on the record, whichever
    // branch runs.
    CompletionRoutineEx copy = *ex;
    delete ex;
    NTSTATUS result;
    if (shouldInvoke(copy.control, irp->IoStatus.Status, irpCancelled(irp))) {
        result = copy.routine(deviceObject, irp, copy.context);
    } else {
        // IofCompleteRequest passes the pending mark upward only when it calls no routine. It did
        // call this one, so a skipped driver routine needs the mark passed on here. Past the last
        // location there is nothing left to mark.
        if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) IoMarkIrpPending(irp);
        result = STATUS_CONTINUE_COMPLETION;
    }
    // Pairs with the reference taken in IoSetCompletionRoutineEx. The device comes from the copy
    // because the routine may already have freed the IRP.
    ObDereferenceObject(copy.device);
    return result;
}

}  // namespace

IrpAllocation* irpAllocation(PIRP irp) {
    // The flag is tested before the magic, because only an IRP from allocateIrp has a header in
    // front of it; for others the preceding memory belongs to something else.
    if ((irp->AllocationFlags & IRP_ALLOCATED_FIXED_SIZE) == 0) return nullptr;
    auto* allocation = reinterpret_cast<IrpAllocation*>(irp) - 1;
    return allocation->magic == kIrpAllocationMagic ? allocation : nullptr;
}

// A negative stack size gives null. With `mayFail` false only the injected failures are skipped;
// running out of memory still returns null, so callers must check either way.
PIRP allocateIrp(CCHAR stackSize, bool mayFail) {
    if (stackSize < 0) return nullptr;
    IoManager& io = ioManager();
    if (mayFail && io.shouldFailIrp()) return nullptr;
    USHORT size = IoSizeOfIrp(stackSize);
    void* memory =
        ::operator new(sizeof(IrpAllocation) + size, std::align_val_t{alignof(IrpAllocation)}, std::nothrow);
    if (memory == nullptr) return nullptr;
    auto* allocation = new (memory) IrpAllocation{};
    allocation->magic = kIrpAllocationMagic;
    allocation->holds.store(1);
    auto* irp = reinterpret_cast<PIRP>(allocation + 1);
    IoInitializeIrp(irp, size, stackSize);
    // Set after IoInitializeIrp, which zeroes the whole packet including this flag. The IRP is
    // linked into the list last, when its header and body are complete.
    irp->AllocationFlags = IRP_ALLOCATED_FIXED_SIZE;
    std::lock_guard guard(io.irpMutex());
    io.irpAllocatedLocked(&allocation->link);
    return irp;
}

// fetch_sub returns the count before the subtraction, so exactly one caller sees 1 and frees. With
// two holds, the first release sees 2 and leaves the IRP alone, the second sees 1. The allocation
// must not be touched after giving up a hold.
void releaseIrpHold(IrpAllocation* allocation) {
    if (allocation->holds.fetch_sub(1) == 1) freeIrpMemory(allocation);
}

}  // namespace platform

using namespace platform;

// `stackSize` must not be negative: the conversion to size_t would turn it into a huge count.
// allocateIrp rejects such values before calling this.
USHORT IoSizeOfIrp(CCHAR stackSize) {
    return static_cast<USHORT>(sizeof(IRP) + static_cast<size_t>(stackSize) * sizeof(IO_STACK_LOCATION));
}

PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN chargeQuota) {
    requireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateIrp");
    return allocateIrp(stackSize, true);
}

// Zeroing the packet also sets LifeState to kIrpIdle, whose value is 0, and clears
// AllocationFlags. Callers working on an IRP with an allocation header must put the flags back.
VOID IoInitializeIrp(PIRP irp, USHORT packetSize, CCHAR stackSize) {
    std::memset(static_cast<void*>(irp), 0, packetSize);
    irp->Type = IO_TYPE_IRP;
    irp->Size = packetSize;
    irp->StackCount = stackSize;
    // The IRP starts one location above its stack. With a stack size of 3, CurrentLocation is 4
    // and the pointer is at index 3, just past the end; the first IofCallDriver moves them to
    // location 3 and index 2.
    irp->CurrentLocation = static_cast<CCHAR>(stackSize + 1);
    InitializeListHead(&irp->ThreadListEntry);
    irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stackSize;
}

VOID IoReuseIrp(PIRP irp, NTSTATUS status) {
    checkIrp(irp, "IoReuseIrp");
    checkNotInDriver(irp, "IoReuseIrp");
    if (IrpAllocation* allocation = irpAllocation(irp); allocation != nullptr && allocation->threaded) {
        bugCheck("INVALID_IRP", "IoReuseIrp of threaded IRP %p; only the I/O manager ends those",
                 static_cast<void*>(irp));
    }
    // Saved across the reinitialisation, which clears it. Without the flag irpAllocation would
    // return null and a later IoFreeIrp would stop on an IRP that was properly allocated.
    UCHAR allocationFlags = irp->AllocationFlags;
    IoInitializeIrp(irp, irp->Size, irp->StackCount);
    irp->AllocationFlags = allocationFlags;
    irp->IoStatus.Status = status;
}

// A completion routine may call this on its IRP, which is then kIrpReturned, but it must return
// STATUS_MORE_PROCESSING_REQUIRED afterwards so the unwind does not touch the freed memory.
VOID IoFreeIrp(PIRP irp) {
    requireIrqlAtMost(DISPATCH_LEVEL, "IoFreeIrp");
    checkIrp(irp, "IoFreeIrp");
    IrpAllocation* allocation = irpAllocation(irp);
    if (allocation == nullptr) {
        bugCheck("INVALID_IRP", "IoFreeIrp of IRP %p, which IoAllocateIrp did not allocate", static_cast<void*>(irp));
    }
    if (allocation->threaded) {
        bugCheck("INVALID_IRP", "IoFreeIrp of threaded IRP %p; complete it and the I/O manager frees it",
                 static_cast<void*>(irp));
    }
    checkNotInDriver(irp, "IoFreeIrp");
    freeIrpMemory(allocation);
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp) {
    KIRQL irql = KeGetCurrentIrql();
    requireIrqlAtMost(DISPATCH_LEVEL, "IoCallDriver");
    checkIrp(irp, "IoCallDriver");
    // Locations count down to 1. An IRP with one location goes from 2 to 1 on its first send;
    // forwarding it again without skipping a location gives 0 and stops below.
    irp->CurrentLocation--;
    if (irp->CurrentLocation <= 0) {
        bugCheck("NO_MORE_IRP_STACK_LOCATIONS", "IRP %p with %d stack location(s) sent to device %p with none left",
                 static_cast<void*>(irp), irp->StackCount, static_cast<void*>(deviceObject));
    }
    irp->Tail.Overlay.CurrentStackLocation--;
    PIO_STACK_LOCATION stack = irp->Tail.Overlay.CurrentStackLocation;
    // Recorded for later: the completion unwind and IoCancelIrp both read the device from the
    // current stack location.
    stack->DeviceObject = deviceObject;
    if (stack->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION) {
        bugCheck("INVALID_IRP", "IRP %p sent with major function 0x%02x", static_cast<void*>(irp),
                 stack->MajorFunction);
    }
    // Must precede the dispatch call. The driver may complete the IRP inside it, and a later write
    // would overwrite the new state or hit freed memory.
    irp->LifeState = kIrpInDriver;
    PDRIVER_DISPATCH dispatch = deviceObject->DriverObject->MajorFunction[stack->MajorFunction];
    // Kept in a local, like `dispatch`, so the IRQL message below can be built without reading the
    // IRP.
    UCHAR major = stack->MajorFunction;
    NTSTATUS status = dispatch(deviceObject, irp);  // the IRP may be gone from here on
    if (KeGetCurrentIrql() != irql) {
        bugCheck("DISPATCH_RETURNED_AT_BAD_IRQL",
                 "dispatch routine %p (major 0x%02x) of device %p returned at IRQL %u, entered at %u",
                 reinterpret_cast<void*>(dispatch), major, static_cast<void*>(deviceObject), KeGetCurrentIrql(), irql);
    }
    return status;
}

VOID IofCompleteRequest(PIRP irp, CCHAR priorityBoost) {
    requireIrqlAtMost(DISPATCH_LEVEL, "IoCompleteRequest");
    checkIrp(irp, "IoCompleteRequest");
    // kIrpReturned is accepted, which is how a driver resumes a completion it stopped. A finished
    // unwind leaves CurrentLocation at StackCount + 1, the same value an unsent IRP has, so
    // LifeState has to tell those two apart.
    if (irp->LifeState == kIrpCompleted || irp->LifeState == kIrpCompleting ||
        irp->CurrentLocation > irp->StackCount + 1) {
        bugCheck("MULTIPLE_IRP_COMPLETE_REQUESTS", "IRP %p completed again (location %d of %d, %s)",
                 static_cast<void*>(irp), irp->CurrentLocation, irp->StackCount,
                 irp->LifeState == kIrpCompleting ? "while it was being completed" : "after it completed");
    }
    if (irp->IoStatus.Status == STATUS_PENDING) {
        bugCheck("IRP_COMPLETED_PENDING", "IRP %p completed with STATUS_PENDING", static_cast<void*>(irp));
    }
    // The driver must take its cancel routine back with IoSetCancelRoutine before completing;
    // otherwise IoCancelIrp could still call it for an IRP that is finished.
    if (__atomic_load_n(&irp->CancelRoutine, __ATOMIC_SEQ_CST) != nullptr) {
        bugCheck("IRP_COMPLETED_WITH_CANCEL_ROUTINE", "IRP %p completed with its cancel routine %p still set",
                 static_cast<void*>(irp), reinterpret_cast<void*>(irp->CancelRoutine));
    }
    irp->LifeState = kIrpCompleting;
    // Starts at the current location, not the bottom, so a resumed completion continues where it
    // stopped. For an IRP with 3 locations completed at location 1, the passes handle locations 1,
    // 2 and 3 and leave CurrentLocation at 4.
    for (PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp); irp->CurrentLocation <= irp->StackCount;
         ++stack) {
        // Moved up before the routine runs, so the routine finds its own driver's location current
        // and can resend the IRP from there.
        irp->CurrentLocation++;
        irp->Tail.Overlay.CurrentStackLocation++;
        // These are read before zeroStackLocation clears Control, and held in locals because the
        // routine may free the IRP.
        UCHAR control = stack->Control;
        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        irp->PendingReturned = (control & SL_PENDING_RETURNED) != 0;
        zeroStackLocation(stack);
        if (routine != nullptr && shouldInvoke(control, irp->IoStatus.Status, irpCancelled(irp))) {
            // The routine gets the device of the driver that set it: the one at the location now current.
            PDEVICE_OBJECT device =
                irp->CurrentLocation > irp->StackCount ? nullptr : IoGetCurrentIrpStackLocation(irp)->DeviceObject;
            // Hands the IRP to the routine's driver: in this state the checks in IoFreeIrp,
            // IoReuseIrp and this function let it through.
            irp->LifeState = kIrpReturned;
            if (routine(device, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;  // may be freed
            // Any other return value lets the unwind continue, which is only valid if the routine
            // left the IRP alone. A changed state means that it was sent, reused or completed in
            // the meantime.
            if (irp->LifeState != kIrpReturned) {
                bugCheck("MULTIPLE_IRP_COMPLETE_REQUESTS",
                         "completion routine %p completed or resent IRP %p, then let its completion go on",
                         reinterpret_cast<void*>(routine), static_cast<void*>(irp));
            }
            irp->LifeState = kIrpCompleting;
        } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
            IoMarkIrpPending(irp);
        }
    }
    // Reached only when no completion routine kept the IRP. A threaded IRP is freed by its final
    // completion, so its state is not written afterwards.
    IrpAllocation* allocation = irpAllocation(irp);
    if (allocation != nullptr && allocation->threaded) {
        completeThreadedIrp(irp, allocation, priorityBoost);
    } else {
        irp->LifeState = kIrpCompleted;
    }
}

NTSTATUS IoSetCompletionRoutineEx(PDEVICE_OBJECT deviceObject, PIRP irp, PIO_COMPLETION_ROUTINE routine,
                                  PVOID context, BOOLEAN invokeOnSuccess, BOOLEAN invokeOnError,
                                  BOOLEAN invokeOnCancel) {
    auto* ex = new (std::nothrow) CompletionRoutineEx{routine, context, deviceObject, 0};
    // On failure nothing has been registered and no reference taken, so the caller still owns the
    // IRP unchanged.
    if (ex == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    if (invokeOnSuccess) ex->control |= SL_INVOKE_ON_SUCCESS;
    if (invokeOnError) ex->control |= SL_INVOKE_ON_ERROR;
    if (invokeOnCancel) ex->control |= SL_INVOKE_ON_CANCEL;
    ObReferenceObject(deviceObject);
    // Success and error together cover every status, so the wrapper is called on each unwind
    // through this location.
    IoSetCompletionRoutine(irp, completionRoutineEx, ex, TRUE, TRUE, TRUE);
    return STATUS_SUCCESS;
}

VOID IoAcquireCancelSpinLock(PKIRQL irql) {
    KeAcquireSpinLock(ioManager().cancelSpinLock(), irql);
    t_holdsCancelLock = true;
}

VOID IoReleaseCancelSpinLock(KIRQL irql) {
    t_holdsCancelLock = false;
    KeReleaseSpinLock(ioManager().cancelSpinLock(), irql);
}

BOOLEAN IoCancelIrp(PIRP irp) {
    requireIrqlAtMost(DISPATCH_LEVEL, "IoCancelIrp");
    checkIrp(irp, "IoCancelIrp");
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Set before the routine is taken. A driver that sets its cancel routine and then checks
    // Cancel either sees the flag or has its routine found here, so the cancellation is not lost
    // between the two.
    __atomic_store_n(&irp->Cancel, TRUE, __ATOMIC_SEQ_CST);
    PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
    // Either no routine was set or the driver has already taken it back. Cancel stays set, and the
    // driver has to notice it itself.
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    // Stored before the call because the routine needs this value to restore the IRQL when it
    // releases the lock.
    irp->CancelIrql = irql;
    PDEVICE_OBJECT device =
        irp->CurrentLocation > irp->StackCount ? nullptr : IoGetCurrentIrpStackLocation(irp)->DeviceObject;
    // The routine releases the cancel spin lock (IoReleaseCancelSpinLock(Irp->CancelIrql)).
    routine(device, irp);
    // Looks only at the thread's flag, since the routine may have completed the IRP and it may be
    // freed.
    if (t_holdsCancelLock) {
        bugCheck("CANCEL_SPIN_LOCK_NOT_RELEASED", "cancel routine %p returned holding the cancel spin lock (IRP %p)",
                 reinterpret_cast<void*>(routine), static_cast<void*>(irp));
    }
    return TRUE;
}
