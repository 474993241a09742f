// File objects: opening a file on a device (IRP_MJ_CREATE), IRP_MJ_CLEANUP when
// the last handle closes, IRP_MJ_CLOSE when the last reference goes, and the
// requests issued on an open file.
#include "platform/km/io.h"
#include "platform/km/io_internal.h"
#include "platform/km/pnp_manager.h"
#include "platform/km/verifier.h"

namespace platform {
namespace {

// Declared ahead because g_fileType, which stores both procedures, comes before their definitions.
void closeFileProcedure(PVOID body, ULONG remainingHandles);
void deleteFileProcedure(PVOID body);

OBJECT_TYPE g_fileType{"File", deleteFileProcedure, closeFileProcedure};

// The cast holds only for files laid out as a FileBody with its FILE_OBJECT at the start, which is
// how openFile allocates them.
FilePrivate& filePrivate(PFILE_OBJECT file) { return reinterpret_cast<FileBody*>(file)->priv; }

KPROCESSOR_MODE callerMode() { return currentProcess().isSystem() ? KernelMode : UserMode; }

// Sends CLEANUP or CLOSE for `file` to the top of its stack and waits for it.
void sendFileLifetimeIrp(PFILE_OBJECT file, UCHAR majorFunction, const char* what) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(file->DeviceObject);
    // The event and status block live on this stack frame, so the function must not return before
    // the IRP has completed.
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus{};
    ThreadedRequest request;
    request.majorFunction = majorFunction;
    request.file = file;
    request.event = &event;
    request.ioStatus = &ioStatus;
    request.mayFail = false;
    PIRP irp = buildThreadedIrp(top, request);
    // Neither caller can report an error, since both are void object procedures, so a missing IRP
    // stops the machine instead of silently skipping a CLEANUP or CLOSE.
    if (irp == nullptr) bugCheck("INSUFFICIENT_RESOURCES", "no memory for the %s IRP of file %p", what, file);
    irp->Flags |= IRP_SYNCHRONOUS_API | (majorFunction == IRP_MJ_CLOSE ? IRP_CLOSE_OPERATION : 0);
    callAndWait(top, irp, &event, &ioStatus, what);
    ObDereferenceObject(top);
}

void closeFileProcedure(PVOID body, ULONG remainingHandles) {
    auto* file = static_cast<PFILE_OBJECT>(body);
    // Closing one of two handles arrives here with 1 remaining and does nothing; closing the
    // second arrives with 0 and sends the CLEANUP.
    if (remainingHandles != 0 || !filePrivate(file).opened) return;
    sendFileLifetimeIrp(file, IRP_MJ_CLEANUP, "IRP_MJ_CLEANUP");
    file->Flags |= FO_CLEANUP_COMPLETE;
}

// The object is already at zero references: the CLOSE IRP must not take one.
void deleteFileProcedure(PVOID body) {
    auto* file = static_cast<PFILE_OBJECT>(body);
    PDEVICE_OBJECT device = file->DeviceObject;
    if (filePrivate(file).opened) {
        sendFileLifetimeIrp(file, IRP_MJ_CLOSE, "IRP_MJ_CLOSE");
        __atomic_sub_fetch(&device->ReferenceCount, 1, __ATOMIC_SEQ_CST);
    }
    ObDereferenceObject(device);
    if (file->RelatedFileObject != nullptr) ObDereferenceObject(file->RelatedFileObject);
    if (Machine* machine = Machine::tryCurrent()) {
        machine->io().fileDeleted();
        machine->pnp().fileClosed();
    }
}

// Builds the IRP of `request` on `file`, sent to the top of the file's stack
// (*top, referenced). The IRP holds a reference on the file until it completes.
PIRP buildFileIrp(PFILE_OBJECT file, const FileRequest& request, PDEVICE_OBJECT* top) {
    *top = IoGetAttachedDeviceReference(file->DeviceObject);
    ThreadedRequest threaded;
    threaded.majorFunction = request.majorFunction;
    threaded.ioControlCode = request.ioControlCode;
    threaded.input = const_cast<void*>(request.input);
    threaded.inputLength = request.inputLength;
    threaded.output = request.output;
    threaded.outputLength = request.outputLength;
    threaded.byteOffset = request.byteOffset;
    threaded.event = request.event;
    threaded.ioStatus = request.ioStatus;
    threaded.file = file;
    threaded.mode = callerMode();
    threaded.onComplete = request.onComplete;
    threaded.context = request.context;
    threaded.quietImmediateFailure = request.overlapped;
    PIRP irp = buildThreadedIrp(*top, threaded);
    if (irp == nullptr) {
        ObDereferenceObject(*top);
        *top = nullptr;
        return nullptr;
    }
    ObReferenceObject(file);
    irpAllocation(irp)->fileReferenced = true;
    return irp;
}

// CREATE, CLEANUP and CLOSE are refused because openFile and the type procedures issue them in
// step with the opened flag and the device's ReferenceCount.
bool isFileRequest(UCHAR major) {
    return major == IRP_MJ_READ || major == IRP_MJ_WRITE || major == IRP_MJ_DEVICE_CONTROL ||
           major == IRP_MJ_INTERNAL_DEVICE_CONTROL || major == IRP_MJ_FLUSH_BUFFERS;
}

}  // namespace

bool IoManager::beginStackRemoval(PDEVICE_OBJECT pdo, bool evenIfOpen) {
    std::lock_guard guard(databaseMutex_);
    if (!evenIfOpen) {
        for (PDEVICE_OBJECT d = pdo; d != nullptr; d = d->AttachedDevice) {
            if (__atomic_load_n(&d->ReferenceCount, __ATOMIC_SEQ_CST) > 0) return false;
        }
    }
    for (PDEVICE_OBJECT d = pdo; d != nullptr; d = d->AttachedDevice) {
        d->DeviceObjectExtension->ExtensionFlags |= DOE_REMOVE_PENDING;
    }
    return true;
}

NTSTATUS IoManager::openFile(PDEVICE_OBJECT device, const std::u16string& fileName, ACCESS_MASK access,
                             HANDLE* handle, ULONG fileFlags, PFILE_OBJECT relatedFile) {
    requireIrqlAtMost(PASSIVE_LEVEL, "IoManager::openFile");
    if (device == nullptr || handle == nullptr) return STATUS_INVALID_PARAMETER;
    *handle = nullptr;
    PDEVICE_OBJECT top;
    {
        std::lock_guard guard(databaseMutex_);
        top = topOfStackLocked(device);
        bool deleted = (device->DeviceObjectExtension->ExtensionFlags & DOE_DELETE_PENDING) != 0;
        if (deleted || ((device->Flags | top->Flags) & DO_DEVICE_INITIALIZING) != 0) return STATUS_NO_SUCH_DEVICE;
        if ((device->DeviceObjectExtension->ExtensionFlags & DOE_REMOVE_PENDING) != 0) return STATUS_DELETE_PENDING;
        if ((device->Flags & DO_EXCLUSIVE) != 0 && __atomic_load_n(&device->ReferenceCount, __ATOMIC_SEQ_CST) > 0) {
            return STATUS_ACCESS_DENIED;
        }
        __atomic_add_fetch(&device->ReferenceCount, 1, __ATOMIC_SEQ_CST);
        ObReferenceObject(top);
    }

    size_t nameBytes = fileName.size() * sizeof(WCHAR);
    auto* body = static_cast<FileBody*>(createObject(*IoFileObjectType, sizeof(FileBody) + nameBytes + sizeof(WCHAR)));
    fileCreated();
    PFILE_OBJECT file = &body->file;
    file->Type = IO_TYPE_FILE;
    file->Size = sizeof(FILE_OBJECT);
    file->DeviceObject = device;
    ObReferenceObject(device);  // released when the file object goes
    auto* name = reinterpret_cast<PWSTR>(body + 1);
    std::memcpy(name, fileName.data(), nameBytes);
    file->FileName = UNICODE_STRING{static_cast<USHORT>(nameBytes), static_cast<USHORT>(nameBytes + sizeof(WCHAR)),
                                    name};
    file->Flags = fileFlags;
    file->RelatedFileObject = relatedFile;
    if (relatedFile != nullptr) ObReferenceObject(relatedFile);  // held for the new file's life
    setObjectOrigin(file, "\"" + narrow(fileName) + "\" on " + narrow(devicePrivate(device)->name));
    file->ReadAccess = (access & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) != 0;
    file->WriteAccess = (access & (FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL)) != 0;
    KeInitializeEvent(&file->Lock, SynchronizationEvent, FALSE);
    KeInitializeEvent(&file->Event, NotificationEvent, FALSE);

    IO_SECURITY_CONTEXT security{nullptr, nullptr, access, FILE_NON_DIRECTORY_FILE};
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus{};
    ThreadedRequest request;
    request.majorFunction = IRP_MJ_CREATE;
    request.file = file;
    request.event = &event;
    request.ioStatus = &ioStatus;
    request.mode = callerMode();
    PIRP irp = buildThreadedIrp(top, request);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (irp != nullptr) {
        irp->Flags |= IRP_CREATE_OPERATION | IRP_SYNCHRONOUS_API;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->Parameters.Create.SecurityContext = &security;
        next->Parameters.Create.Options = (FILE_OPEN << 24) | FILE_NON_DIRECTORY_FILE;
        next->Parameters.Create.ShareAccess = FILE_SHARE_READ | FILE_SHARE_WRITE;
        status = callAndWait(top, irp, &event, &ioStatus, "IRP_MJ_CREATE");
    }
    ObDereferenceObject(top);
    if (!NT_SUCCESS(status)) {
        // A failed create owes no CLEANUP or CLOSE.
        __atomic_sub_fetch(&device->ReferenceCount, 1, __ATOMIC_SEQ_CST);
        ObDereferenceObject(file);
        return status;
    }
    filePrivate(file).opened = true;
    file->Flags |= FO_FILE_OPEN | FO_HANDLE_CREATED;
    *handle = currentProcess().insertHandle(file, access);
    ObDereferenceObject(file);  // the handle holds it now
    return status;
}

namespace {

// The caller's buffers are probed before anything is built, as the system
// service does: a buffer that is absent but has a length is not the caller's
// memory, and the request fails at once without reaching the driver.
bool BuffersProbe(const FileRequest& request) {
    return (request.input != nullptr || request.inputLength == 0) &&
           (request.output != nullptr || request.outputLength == 0);
}

}  // namespace

NTSTATUS IoManager::sendFileRequest(PFILE_OBJECT file, const FileRequest& request) {
    requireIrqlAtMost(PASSIVE_LEVEL, "IoManager::sendFileRequest");
    if (file == nullptr || !isFileRequest(request.majorFunction)) return STATUS_INVALID_PARAMETER;
    if (!BuffersProbe(request)) return STATUS_ACCESS_VIOLATION;
    PDEVICE_OBJECT top;
    PIRP irp = buildFileIrp(file, request, &top);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = IoCallDriver(top, irp);
    ObDereferenceObject(top);
    return status;
}

NTSTATUS IoManager::deviceControl(HANDLE handle, ULONG code, const void* in, ULONG inLength, void* out,
                                  ULONG outLength, ULONG_PTR* information) {
    requireIrqlAtMost(PASSIVE_LEVEL, "IoManager::deviceControl");
    if (information != nullptr) *information = 0;
    PVOID object;
    NTSTATUS status = ObReferenceObjectByHandle(handle, 0, *IoFileObjectType, KernelMode, &object, nullptr);
    if (!NT_SUCCESS(status)) return status;
    auto* file = static_cast<PFILE_OBJECT>(object);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus{};
    FileRequest request;
    request.majorFunction = IRP_MJ_DEVICE_CONTROL;
    request.ioControlCode = code;
    request.input = in;
    request.inputLength = inLength;
    request.output = out;
    request.outputLength = outLength;
    request.event = &event;
    request.ioStatus = &ioStatus;
    if (!BuffersProbe(request)) {
        ObDereferenceObject(file);
        return STATUS_ACCESS_VIOLATION;
    }
    PDEVICE_OBJECT top;
    PIRP irp = buildFileIrp(file, request, &top);
    if (irp == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        status = callAndWait(top, irp, &event, &ioStatus, "IoManager::deviceControl");
        ObDereferenceObject(top);
        if (information != nullptr) *information = ioStatus.Information;
    }
    ObDereferenceObject(file);
    return status;
}

// A null thread or ioStatus matches any IRP. If a file has three IRPs, two of them from one
// thread, passing that thread and a null ioStatus picks two. The result counts the IRPs picked,
// including those that complete normally before the cancel reaches them.
size_t IoManager::cancelFileRequests(PFILE_OBJECT file, PKTHREAD thread, PIO_STATUS_BLOCK ioStatus) {
    requireIrqlAtMost(DISPATCH_LEVEL, "IoManager::cancelFileRequests");
    // Hold each IRP so that it stays allocated while it is cancelled, even if it completes meanwhile.
    std::vector<PIRP> victims;
    {
        std::lock_guard guard(irpMutex_);
        for (PLIST_ENTRY e = threadedIrps_.Flink; e != &threadedIrps_; e = e->Flink) {
            PIRP irp = CONTAINING_RECORD(e, IRP, ThreadListEntry);
            if (irp->Tail.Overlay.OriginalFileObject != file) continue;
            if (thread != nullptr && irp->Tail.Overlay.Thread != thread) continue;
            if (ioStatus != nullptr && irp->UserIosb != ioStatus) continue;
            // The hold must be taken under irpMutex_, while the IRP is still on the list; after
            // unlocking, it could complete and be freed before the second loop reaches it.
            irpAllocation(irp)->holds.fetch_add(1);
            victims.push_back(irp);
        }
    }
    // Runs without irpMutex_ because IoCancelIrp calls the driver's cancel routine, which may
    // complete the IRP on the spot.
    for (PIRP irp : victims) {
        IoCancelIrp(irp);
        // The IRP may be freed by this release, so nothing may touch it afterwards.
        releaseIrpHold(irpAllocation(irp));
    }
    return victims.size();
}

}  // namespace platform

// IoFileObjectType is a pointer to a type pointer, so users pass *IoFileObjectType, as openFile
// and deviceControl do. This variable supplies the middle level.
POBJECT_TYPE g_ioFileTypePointer = &platform::g_fileType;
POBJECT_TYPE* IoFileObjectType = &g_ioFileTypePointer;
