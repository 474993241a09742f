// Threaded IRPs: requests the I/O manager builds on behalf of a caller
// (IoBuildDeviceIoControlRequest, IoBuildSynchronousFsdRequest, file requests),
// their buffers by I/O method, and their final completion, which copies buffered
// output back, fills the caller's status block, sets its event and frees the IRP.
#include <algorithm>
#include <cstdlib>

#include "platform/km/io.h"
#include "platform/km/io_internal.h"
#include "platform/km/kernel_core.h"
#include "platform/km/verifier.h"

namespace platform {

namespace {

// Gives the IRP a zeroed system buffer of systemLength bytes with the input at its front. The
// caller must pass systemLength no smaller than inputLength, since the copy isn't bounded here.
// With 8 bytes of input and a systemLength of 64, the last 56 bytes read as zero, so no stale heap
// contents can reach the caller through the copy-back.
bool bufferInput(PIRP irp, const void* input, ULONG inputLength, ULONG systemLength) {
    // Nothing to carry: IRP_BUFFERED_IO stays clear, so completion neither copies nor frees a
    // system buffer.
    if (systemLength == 0) return true;
    void* buffer = std::calloc(1, systemLength);
    if (buffer == nullptr) return false;
    if (inputLength != 0) std::memcpy(buffer, input, inputLength);
    irp->AssociatedIrp.SystemBuffer = buffer;
    irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
    return true;
}

// The MDL hangs on irp->MdlAddress as soon as it is allocated, so freeIrpMdls finds it on the
// failure path as well as at completion. A zero length leaves MdlAddress null.
bool describeDirect(PIRP irp, void* buffer, ULONG length, LOCK_OPERATION operation) {
    if (length == 0) return true;
    PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
    if (mdl == nullptr) return false;
    MmProbeAndLockPages(mdl, irp->RequestorMode, operation);
    return true;
}

// Buffers of a device control by the method in its code, as the system services set them up.
bool setUpControlBuffers(PIRP irp, IrpAllocation* allocation, const ThreadedRequest& request) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.DeviceIoControl.IoControlCode = request.ioControlCode;
    next->Parameters.DeviceIoControl.InputBufferLength = request.inputLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = request.outputLength;
    // Copy-back target for METHOD_BUFFERED, and the driver's own output pointer for
    // METHOD_NEITHER.
    irp->UserBuffer = request.output;
    switch (METHOD_FROM_CTL_CODE(request.ioControlCode)) {
        case METHOD_BUFFERED: {
            // One buffer serves both directions, so it takes the larger length: 16 bytes in and 4
            // out gives 16.
            ULONG length = std::max(request.inputLength, request.outputLength);
            if (!bufferInput(irp, request.input, request.inputLength, length)) return false;
            // Completion copies back only when this flag is set, up to the outputLength recorded
            // here.
            if (request.outputLength != 0) irp->Flags |= IRP_INPUT_OPERATION;
            allocation->outputLength = request.outputLength;
            return true;
        }
        case METHOD_IN_DIRECT:
        case METHOD_OUT_DIRECT: {
            // Only the input goes through the system buffer; the second buffer is described by an
            // MDL. If that MDL can't be allocated, the system buffer stays on the IRP for
            // discardThreadedIrp to free.
            if (!bufferInput(irp, request.input, request.inputLength, request.inputLength)) return false;
            // The access is the device's view of the memory: with METHOD_IN_DIRECT it reads the
            // second buffer, with METHOD_OUT_DIRECT it writes it.
            LOCK_OPERATION operation =
                METHOD_FROM_CTL_CODE(request.ioControlCode) == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess;
            return describeDirect(irp, request.output, request.outputLength, operation);
        }
        default:  // METHOD_NEITHER: the driver gets the caller's pointers
            next->Parameters.DeviceIoControl.Type3InputBuffer = request.input;
            return true;
    }
}

// Buffers of a read or write by the flags of the device it goes to.
bool setUpTransferBuffers(PDEVICE_OBJECT target, PIRP irp, IrpAllocation* allocation,
                          const ThreadedRequest& request) {
    bool read = request.majorFunction == IRP_MJ_READ;
    void* buffer = read ? request.output : request.input;
    ULONG length = read ? request.outputLength : request.inputLength;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.Read.Length = length;  // Write has the same layout
    next->Parameters.Read.ByteOffset.QuadPart = request.byteOffset;
    irp->Flags |= read ? IRP_READ_OPERATION : IRP_WRITE_OPERATION;
    irp->UserBuffer = buffer;
    // Buffered I/O wins when a device sets both flags. The flags tested are those of the target
    // passed in, the device whose stack the IRP was sized for.
    if ((target->Flags & DO_BUFFERED_IO) != 0) {
        // A write copies its data in now; a read starts with a zeroed buffer that is copied out at
        // completion.
        if (!bufferInput(irp, read ? nullptr : buffer, read ? 0 : length, length)) return false;
        if (read && length != 0) irp->Flags |= IRP_INPUT_OPERATION;
        // Zero for a write, whose Information counts bytes consumed and must not cause a
        // copy-back.
        allocation->outputLength = read ? length : 0;
        return true;
    }
    if ((target->Flags & DO_DIRECT_IO) != 0) {
        // A read from the device writes into the caller's memory, hence IoWriteAccess, and a write
        // does the reverse.
        return describeDirect(irp, buffer, length, read ? IoWriteAccess : IoReadAccess);
    }
    return true;  // neither: UserBuffer
}

// Undoes a partly built IRP. It is only for one not yet on the threaded list, because it doesn't
// unlink ThreadListEntry.
void discardThreadedIrp(PIRP irp) {
    if ((irp->Flags & IRP_DEALLOCATE_BUFFER) != 0) std::free(irp->AssociatedIrp.SystemBuffer);
    freeIrpMdls(irp);
    releaseIrpHold(irpAllocation(irp));
}

}  // namespace

void freeIrpMdls(PIRP irp) {
    for (PMDL mdl = irp->MdlAddress; mdl != nullptr;) {
        // Read before IoFreeMdl, which frees the memory holding the link.
        PMDL next = mdl->Next;
        // The flag is tested because MmUnlockPages bug checks on an MDL that isn't locked, such as
        // one built for nonpaged pool.
        if ((mdl->MdlFlags & MDL_PAGES_LOCKED) != 0) MmUnlockPages(mdl);
        IoFreeMdl(mdl);
        mdl = next;
    }
    irp->MdlAddress = nullptr;
}

// The file pointer is stored without taking a reference; completion drops one only if
// fileReferenced is set on the allocation.
PIRP buildThreadedIrp(PDEVICE_OBJECT target, const ThreadedRequest& request) {
    PIRP irp = allocateIrp(target->StackSize, request.mayFail);
    if (irp == nullptr) return nullptr;
    IrpAllocation* allocation = irpAllocation(irp);
    allocation->threaded = true;
    allocation->onComplete = request.onComplete;
    allocation->context = request.context;
    allocation->quietImmediateFailure = request.quietImmediateFailure;
    irp->RequestorMode = request.mode;
    irp->UserIosb = request.ioStatus;
    irp->UserEvent = request.event;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    irp->Tail.Overlay.OriginalFileObject = request.file;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = request.majorFunction;
    next->MinorFunction = request.minorFunction;
    next->FileObject = request.file;
    bool ready = true;
    switch (request.majorFunction) {
        case IRP_MJ_DEVICE_CONTROL:
        case IRP_MJ_INTERNAL_DEVICE_CONTROL:
            ready = setUpControlBuffers(irp, allocation, request);
            break;
        case IRP_MJ_READ:
        case IRP_MJ_WRITE:
            ready = setUpTransferBuffers(target, irp, allocation, request);
            break;
        default:
            break;
    }
    if (!ready) {
        discardThreadedIrp(irp);
        return nullptr;
    }
    // Linked last, so the list holds only fully built IRPs and the failure path above has nothing
    // to unlink.
    IoManager& io = ioManager();
    std::lock_guard guard(io.irpMutex());
    InsertTailList(&io.threadedIrpsLocked(), &irp->ThreadListEntry);
    return irp;
}

void completeThreadedIrp(PIRP irp, IrpAllocation* allocation, CCHAR boost) {
    // Copied out because the status is still needed after the IRP's buffers are gone.
    IO_STATUS_BLOCK status = irp->IoStatus;
    if ((irp->Flags & IRP_BUFFERED_IO) != 0) {
        // NT_ERROR is true only for error severity, so a warning such as STATUS_BUFFER_OVERFLOW
        // still delivers its partial data. With a 64-byte output buffer, Information of 16 copies
        // 16 bytes and 65 stops the machine.
        if ((irp->Flags & IRP_INPUT_OPERATION) != 0 && !NT_ERROR(status.Status) && status.Information != 0) {
            if (status.Information > allocation->outputLength) {
                bugCheck("IRP_INFORMATION_OVERRUN",
                         "IRP %p completed with Information %zu, beyond its %u-byte output buffer",
                         static_cast<void*>(irp), static_cast<size_t>(status.Information), allocation->outputLength);
            }
            std::memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, status.Information);
        }
        if ((irp->Flags & IRP_DEALLOCATE_BUFFER) != 0) {
            std::free(irp->AssociatedIrp.SystemBuffer);
            irp->AssociatedIrp.SystemBuffer = nullptr;
        }
    }
    // Buffers are copied back and unlocked before the event is set, as a woken waiter may free or
    // reuse its memory at once.
    freeIrpMdls(irp);
    {
        IoManager& io = ioManager();
        std::lock_guard guard(io.irpMutex());
        RemoveEntryList(&irp->ThreadListEntry);
        InitializeListHead(&irp->ThreadListEntry);
    }
    irp->LifeState = kIrpCompleted;
    // Everything needed later is read into locals here, since the IRP and its allocation may be
    // gone once the hold is released.
    PFILE_OBJECT file = allocation->fileReferenced ? irp->Tail.Overlay.OriginalFileObject : nullptr;
    PKEVENT event = irp->UserEvent;
    auto onComplete = allocation->onComplete;
    void* context = allocation->context;
    // An overlapped request that failed before it was pended completes nothing for its caller.
    bool reported = !(allocation->quietImmediateFailure && NT_ERROR(status.Status) && !irp->PendingReturned);
    // The status block and the event may belong to a waiter that leaves once the event is set.
    if (reported && irp->UserIosb != nullptr) *irp->UserIosb = status;
    if (reported && event != nullptr) KeSetEvent(event, boost, FALSE);
    // Called even when nothing was reported, so the context's owner still learns that the request
    // has ended.
    if (onComplete != nullptr) onComplete(context, status, reported);
    releaseIrpHold(allocation);
    // Last, because dropping the final reference sends IRP_MJ_CLOSE.
    if (file != nullptr) dereferenceFileAtPassive(file);
}

// The IRP must have been built with this same event and status block, and the event must start
// unsignalled. A request with quietImmediateFailure doesn't fit: failing at once, it sets no event
// and would reach the bug check below. The IRP isn't touched after IoCallDriver, as completion may
// already have freed it.
NTSTATUS callAndWait(PDEVICE_OBJECT target, PIRP irp, PKEVENT event, PIO_STATUS_BLOCK ioStatus, const char* what) {
    NTSTATUS status = IoCallDriver(target, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
        // The driver's return value said only STATUS_PENDING; the final status is in the block,
        // written before the event was set.
        return ioStatus->Status;
    }
    // Without STATUS_PENDING the IRP must have completed before the driver returned.
    if (KeReadStateEvent(event) == 0) {
        bugCheck("IRP_RETURNED_WITHOUT_COMPLETION",
                 "%s: device %p returned 0x%08X neither completing its IRP nor returning STATUS_PENDING", what,
                 static_cast<void*>(target), static_cast<unsigned>(status));
    }
    return status;
}

void dereferenceFileAtPassive(PFILE_OBJECT file) {
    // In the queued case the reference passes to the work item and keeps the file alive until the
    // worker runs.
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
        ObDereferenceObject(file);
        return;
    }
    // The last reference sends IRP_MJ_CLOSE, which belongs at PASSIVE_LEVEL.
    Machine::current().kernel().queueWork([file] { ObDereferenceObject(file); });
}

}  // namespace platform

using namespace platform;

// The request keeps its defaults of KernelMode and no file, so the first stack location has a null
// FileObject. Final completion releases the returned IRP, and the event and status block must stay
// valid until then.
PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT deviceObject, PVOID inputBuffer,
                                   ULONG inputBufferLength, PVOID outputBuffer, ULONG outputBufferLength,
                                   BOOLEAN internalDeviceIoControl, PKEVENT event, PIO_STATUS_BLOCK ioStatusBlock) {
    requireIrqlAtMost(PASSIVE_LEVEL, "IoBuildDeviceIoControlRequest");
    ThreadedRequest request;
    request.majorFunction = internalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    request.ioControlCode = ioControlCode;
    request.input = inputBuffer;
    request.inputLength = inputBufferLength;
    request.output = outputBuffer;
    request.outputLength = outputBufferLength;
    request.event = event;
    request.ioStatus = ioStatusBlock;
    return buildThreadedIrp(deviceObject, request);
}

PIRP IoBuildSynchronousFsdRequest(ULONG majorFunction, PDEVICE_OBJECT deviceObject, PVOID buffer, ULONG length,
                                  PLARGE_INTEGER startingOffset, PKEVENT event, PIO_STATUS_BLOCK ioStatusBlock) {
    requireIrqlAtMost(PASSIVE_LEVEL, "IoBuildSynchronousFsdRequest");
    // Checked at full ULONG width before the cast below, which would turn 0x103 into 0x03,
    // IRP_MJ_READ.
    if (majorFunction != IRP_MJ_READ && majorFunction != IRP_MJ_WRITE && majorFunction != IRP_MJ_FLUSH_BUFFERS &&
        majorFunction != IRP_MJ_SHUTDOWN) {
        return nullptr;
    }
    ThreadedRequest request;
    request.majorFunction = static_cast<UCHAR>(majorFunction);
    if (majorFunction == IRP_MJ_READ) {
        request.output = buffer;
        request.outputLength = length;
    } else {
        // Flush and shutdown also land here, but buildThreadedIrp sets up no buffers for them, so
        // these values go unused.
        request.input = buffer;
        request.inputLength = length;
    }
    request.byteOffset = startingOffset != nullptr ? startingOffset->QuadPart : 0;
    request.event = event;
    request.ioStatus = ioStatusBlock;
    PIRP irp = buildThreadedIrp(deviceObject, request);
    if (irp != nullptr) irp->Flags |= IRP_SYNCHRONOUS_API;
    return irp;
}
