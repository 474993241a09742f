// Files on devices over the I/O manager: opening by path, and reads, writes and
// device controls, synchronous or overlapped.
#include <atomic>
#include <mutex>
#include <new>
#include <set>

#include "platform/km/io_manager.h"
#include "platform/km/machine_local.h"
#include "platform/km/pnp_interfaces.h"
#include "platform/km/verifier.h"
#include "platform/machine.h"
#include "platform/win32/errhandlingapi.h"
#include "platform/win32/faults.h"
#include "platform/win32/fileapi.h"
#include "platform/win32/synchapi.h"
#include "platform/win32/win32_internal.h"

using namespace platform;
using namespace platform::win32;

namespace {

// Both prefixes are four characters long, and CreateFileW relies on that when it strips either one
// with the length of this one.
constexpr std::u16string_view kUserPrefix = u"\\\\?\\";
constexpr std::u16string_view kDotPrefix = u"\\\\.\\";

// On success the caller owns a reference and must drop it with ObDereferenceObject. On nullptr the
// last error is already set, so callers just return their failure value.
PFILE_OBJECT referenceFile(HANDLE handle) {
    unwindIfTerminated();
    PVOID body = nullptr;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
        !NT_SUCCESS(currentProcess().referenceByHandle(handle, *IoFileObjectType, &body))) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return static_cast<PFILE_OBJECT>(body);
}

bool synchronous(PFILE_OBJECT file) { return (file->Flags & FO_SYNCHRONOUS_IO) != 0; }

// Internal can change on another thread while it is polled, hence the atomic load. The value is
// cut to 32 bits before it is read as a signed status.
NTSTATUS overlappedStatus(const OVERLAPPED* overlapped) {
    return static_cast<NTSTATUS>(static_cast<ULONG>(__atomic_load_n(&overlapped->Internal, __ATOMIC_ACQUIRE)));
}

// Win32's reading of a final status: TRUE for success; a warning still reports
// the bytes; an error reports none.
BOOL finish(NTSTATUS status, ULONG_PTR information, LPDWORD bytes, bool syncReadAtEnd) {
    // Only a synchronous read turns the end of the file into success. Overlapped results pass
    // false here and report it as an error.
    if (syncReadAtEnd && status == STATUS_END_OF_FILE) {
        if (bytes != nullptr) *bytes = 0;
        return TRUE;
    }
    if (NT_SUCCESS(status)) {
        if (bytes != nullptr) *bytes = static_cast<DWORD>(information);
        return TRUE;
    }
    // STATUS_BUFFER_OVERFLOW (0x80000005) is neither success nor error, so its byte count is
    // stored although the result is FALSE. For an error the caller's count stays untouched.
    if (!NT_ERROR(status) && bytes != nullptr) *bytes = static_cast<DWORD>(information);
    setLastErrorFromStatus(status);
    return FALSE;
}

// A request the I/O manager could not build never reaches completion.
bool neverIssued(NTSTATUS status, PKEVENT event) {
    // The event starts out clear, so a signalled event proves that the request completed. A status
    // other than pending with a clear event is accepted only for lack of resources.
    if (status == STATUS_PENDING || KeReadStateEvent(event) != 0) return false;
    if (status != STATUS_INSUFFICIENT_RESOURCES) {
        bugCheck("IRP_RETURNED_WITHOUT_COMPLETION",
                 "a driver returned 0x%08X for a file request without completing it or returning STATUS_PENDING",
                 static_cast<unsigned>(status));
    }
    return true;
}

// What an overlapped request keeps until its completion. Held by the issuer
// until it has read the outcome and by the request until its completion.
struct Completion {
    // One hold for the issuer and one for the request. Either side may finish first, and the last
    // one out frees the record.
    std::atomic<int> holds{2};
    // Lets the issuer tell a request that completed during the call from one that was never built.
    std::atomic<bool> completed{false};
    // The reference keeps the event alive if the caller closes its handle while the request is in
    // flight.
    SyncObject* event = nullptr;  // referenced
    PKTHREAD thread = nullptr;    // referenced when a routine is to run
    LPOVERLAPPED_COMPLETION_ROUTINE routine = nullptr;
    LPOVERLAPPED overlapped = nullptr;
};

void releaseCompletion(Completion* completion) {
    // fetch_sub returns the value before the subtraction, so 1 marks the last hold. The
    // acquire-release order makes the other side's writes visible before the delete.
    if (completion->holds.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (completion->event != nullptr) ObDereferenceObject(completion->event);
    if (completion->thread != nullptr) ObDereferenceObject(completion->thread);
    delete completion;
}

// Called through request.onComplete, possibly before sendFileRequest has returned to the issuer.
// It gives up the request's hold, so it must run at most once for each request.
void completeOverlapped(void* context, const IO_STATUS_BLOCK& status, bool reported) {
    auto* completion = static_cast<Completion*>(context);
    // A request that failed at once runs no routine: the call itself reported the failure.
    if (reported && completion->routine != nullptr) {
        // Copied into locals because the APC runs later, when the completion record may be gone.
        auto routine = completion->routine;
        LPOVERLAPPED overlapped = completion->overlapped;
        DWORD error = RtlNtStatusToDosError(status.Status);
        auto bytes = static_cast<DWORD>(status.Information);
        // Queued before the hold is released, since releasing it may drop the last reference this
        // record has on the thread.
        queueUserApc(completion->thread, [routine, error, bytes, overlapped] { routine(error, bytes, overlapped); });
    }
    // Must come before the release: once this hold is gone the issuer may free the record, and the
    // store would hit freed memory.
    completion->completed.store(true, std::memory_order_release);
    releaseCompletion(completion);
}

// Issues a request on the file and reports as Win32 does for its kind of handle.
BOOL issue(HANDLE handle, FileRequest request, LPDWORD bytes, LPOVERLAPPED overlapped,
           LPOVERLAPPED_COMPLETION_ROUTINE routine, bool isRead) {
    PFILE_OBJECT file = referenceFile(handle);
    if (file == nullptr) return FALSE;
    IoManager& io = Machine::current().io();
    if (overlapped != nullptr && request.majorFunction != IRP_MJ_DEVICE_CONTROL) {
        // OffsetHigh 1 with Offset 0x10 gives byte offset 0x100000010. Device controls have no
        // file position, so they skip this.
        request.byteOffset = static_cast<LONGLONG>(overlapped->Offset) | static_cast<LONGLONG>(overlapped->OffsetHigh) << 32;
    }

    if (synchronous(file)) {
        // A completion routine needs a handle opened for overlapped I/O. The file reference is
        // dropped here as on every other way out.
        if (routine != nullptr) {
            ObDereferenceObject(file);
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        // The event and the status block live in this stack frame, so the function must not return
        // while the request is in flight. That is why the wait below has no timeout and is not
        // alertable.
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK ioStatus{};
        request.event = &done;
        request.ioStatus = &ioStatus;
        NTSTATUS status = io.sendFileRequest(file, request);
        if (!neverIssued(status, &done)) {
            // Also reached when the request completed at once; the event is then already set and
            // the wait ends immediately.
            KeWaitForSingleObject(&done, UserRequest, UserMode, FALSE, nullptr);
            // After a pending return the final status is in the block. Otherwise the returned
            // status is already final.
            if (status == STATUS_PENDING) status = ioStatus.Status;
        } else {
            // Nothing completed, so the byte count reported below must be 0.
            ioStatus = IO_STATUS_BLOCK{};
        }
        ObDereferenceObject(file);
        if (overlapped != nullptr) {
            overlapped->Internal = static_cast<ULONG>(status);
            overlapped->InternalHigh = ioStatus.Information;
            // The low bit of hEvent is a flag and not part of the handle: 0x45 names handle 0x44.
            // The event is set after both result fields are written, so a woken waiter finds the
            // outcome.
            if (HANDLE event = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(overlapped->hEvent) & ~ULONG_PTR{1})) {
                SetEvent(event);
            }
        }
        return finish(status, ioStatus.Information, bytes, isRead);
    }

    if (overlapped == nullptr) {
        // Windows would fail in the kernel here: an overlapped handle needs an OVERLAPPED.
        ObDereferenceObject(file);
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // From here until the request is sent, an early return has to free this record as well as drop
    // the file reference.
    auto* completion = new Completion;
    // The file's own event is the default. hEvent takes its place only when no routine is given,
    // so the Ex calls ignore hEvent.
    PKEVENT event = &file->Event;
    HANDLE eventHandle = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(overlapped->hEvent) & ~ULONG_PTR{1});
    if (routine == nullptr && eventHandle != nullptr) {
        completion->event = referenceSync(eventHandle, SyncKind::Event);
        if (completion->event == nullptr) {
            // Deleted directly because the request was never sent, so no second hold exists to be
            // released.
            delete completion;
            ObDereferenceObject(file);
            return FALSE;
        }
        event = &completion->event->event;
    }
    if (routine != nullptr) {
        completion->routine = routine;
        completion->overlapped = overlapped;
        completion->thread = KeGetCurrentThread();
        // Keeps the issuing thread's object valid until completion, when the APC is queued to it.
        ObReferenceObject(completion->thread);
    }
    // The event is reset and the status marked pending when the request starts.
    KeClearEvent(event);
    // Must precede sendFileRequest. The request may complete before that call returns, and a later
    // store would overwrite the final status with STATUS_PENDING, leaving pollers waiting forever.
    overlapped->Internal = static_cast<ULONG>(STATUS_PENDING);
    overlapped->InternalHigh = 0;
    request.event = event;
    // Internal and InternalHigh, the first two fields, serve as the IO_STATUS_BLOCK. Completion
    // writes into the caller's memory, so the OVERLAPPED must stay valid and in place until then.
    request.ioStatus = reinterpret_cast<PIO_STATUS_BLOCK>(overlapped);
    request.onComplete = completeOverlapped;
    request.context = completion;
    request.overlapped = true;
    NTSTATUS status = io.sendFileRequest(file, request);
    ObDereferenceObject(file);
    // From here on the request may complete at any moment on another thread, so the OVERLAPPED is
    // not read on this path. The Ex calls report a pending request as TRUE, the plain calls as
    // FALSE with ERROR_IO_PENDING.
    if (status == STATUS_PENDING) {
        releaseCompletion(completion);
        SetLastError(routine != nullptr ? ERROR_SUCCESS : ERROR_IO_PENDING);
        return routine != nullptr ? TRUE : FALSE;
    }
    if (!completion->completed.load(std::memory_order_acquire)) {
        // Not pending and not completed: only a request the I/O manager could not build.
        if (status != STATUS_INSUFFICIENT_RESOURCES) {
            bugCheck("IRP_RETURNED_WITHOUT_COMPLETION",
                     "a driver returned 0x%08X for a file request without completing it or returning STATUS_PENDING",
                     static_cast<unsigned>(status));
        }
        releaseCompletion(completion);  // the request's hold: it never ran
    }
    // The issuer's hold goes last, after completed has been read. The record must not be touched
    // below this line.
    releaseCompletion(completion);
    // A failure at once completed nothing: the status block, the event and the routine are untouched.
    if (NT_ERROR(status)) {
        // Internal still reads STATUS_PENDING here, so a caller must go by this FALSE and its
        // error and not wait on the OVERLAPPED.
        setLastErrorFromStatus(status);
        return FALSE;
    }
    if (routine != nullptr) {
        // Completed at once with success or a warning: the routine runs in the next alertable wait.
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    // Completed during the call: the outcome is taken from the OVERLAPPED. A warning gives FALSE,
    // but with the byte count.
    return finish(overlappedStatus(overlapped), overlapped->InternalHigh, bytes, false);
}

// A read fills `buffer`; a write sends it.
FileRequest readRequest(LPVOID buffer, DWORD length) {
    // Only the fields that depend on the direction are set. The offset, event and status block are
    // filled in by issue.
    FileRequest request;
    request.majorFunction = IRP_MJ_READ;
    request.output = buffer;
    request.outputLength = length;
    return request;
}

FileRequest writeRequest(LPCVOID buffer, DWORD length) {
    FileRequest request;
    request.majorFunction = IRP_MJ_WRITE;
    request.input = buffer;
    request.inputLength = length;
    return request;
}

}  // namespace

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD, LPSECURITY_ATTRIBUTES, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE) {
    DWORD error;
    // Asked before any other work, so an injected failure has no side effects. The last error is
    // already set, which is why the local value goes unused.
    if (takeWin32Fault(Win32Call::CreateFile, &error)) return INVALID_HANDLE_VALUE;
    // The disposition is only checked to lie between 1 and 5; the five values are otherwise
    // treated alike.
    if (lpFileName == nullptr || dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string_view path = textOf(lpFileName);
    // substr clips to the length of the text, so a path shorter than four characters simply
    // compares unequal.
    bool devicePath = path.substr(0, kUserPrefix.size()) == kUserPrefix || path.substr(0, kDotPrefix.size()) == kDotPrefix;
    if (!devicePath) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    IoManager& io = Machine::current().io();
    std::u16string remainder;
    // Interface links are tried first, and only then the I/O manager's names. Either way remainder
    // receives the rest of the path, which becomes the create's file name.
    PDEVICE_OBJECT device = resolveDeviceInterfacePath(path, &remainder);
    if (device == nullptr) {
        std::u16string kernelPath = u"\\??\\" + std::u16string(path.substr(kUserPrefix.size()));
        device = io.resolvePath(kernelPath, &remainder);
    }
    if (device == nullptr) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = nullptr;
    // The flag is inverted: without FILE_FLAG_OVERLAPPED the file is marked synchronous, which
    // later selects the waiting path in issue.
    ULONG flags = (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0 ? 0 : FO_SYNCHRONOUS_IO;
    NTSTATUS status = io.openFile(device, remainder, dwDesiredAccess, &handle, flags);
    // Drops the resolver's reference before the status is looked at, so success and failure both
    // release it.
    ObDereferenceObject(device);
    if (!NT_SUCCESS(status)) {
        setLastErrorFromStatus(status);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped) {
    DWORD error;
    if (takeWin32Fault(Win32Call::DeviceIoControl, &error)) return FALSE;
    FileRequest request;
    request.majorFunction = IRP_MJ_DEVICE_CONTROL;
    request.ioControlCode = dwIoControlCode;
    request.input = lpInBuffer;
    // A null buffer forces its length to 0, whatever size the caller passed.
    request.inputLength = lpInBuffer != nullptr ? nInBufferSize : 0;
    request.output = lpOutBuffer;
    request.outputLength = lpOutBuffer != nullptr ? nOutBufferSize : 0;
    return issue(hDevice, request, lpBytesReturned, lpOverlapped, nullptr, false);
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped) {
    DWORD error;
    if (takeWin32Fault(Win32Call::ReadFile, &error)) return FALSE;
    // finish leaves the count alone on an error, so clearing it first makes a failed plain read
    // report 0 bytes. With an OVERLAPPED the caller's variable is not cleared.
    if (lpNumberOfBytesRead != nullptr && lpOverlapped == nullptr) *lpNumberOfBytesRead = 0;
    return issue(hFile, readRequest(lpBuffer, nNumberOfBytesToRead), lpNumberOfBytesRead, lpOverlapped, nullptr, true);
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped) {
    DWORD error;
    if (takeWin32Fault(Win32Call::WriteFile, &error)) return FALSE;
    if (lpNumberOfBytesWritten != nullptr && lpOverlapped == nullptr) *lpNumberOfBytesWritten = 0;
    return issue(hFile, writeRequest(lpBuffer, nNumberOfBytesToWrite), lpNumberOfBytesWritten, lpOverlapped, nullptr,
                 false);
}

BOOL ReadFileEx(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPOVERLAPPED lpOverlapped,
                LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
    // Checked before the fault injection, so a malformed call does not reach it. Past this point
    // the call shares its injected faults with ReadFile.
    if (lpOverlapped == nullptr || lpCompletionRoutine == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD error;
    if (takeWin32Fault(Win32Call::ReadFile, &error)) return FALSE;
    return issue(hFile, readRequest(lpBuffer, nNumberOfBytesToRead), nullptr, lpOverlapped, lpCompletionRoutine, false);
}

BOOL WriteFileEx(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPOVERLAPPED lpOverlapped,
                 LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
    if (lpOverlapped == nullptr || lpCompletionRoutine == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD error;
    if (takeWin32Fault(Win32Call::WriteFile, &error)) return FALSE;
    return issue(hFile, writeRequest(lpBuffer, nNumberOfBytesToWrite), nullptr, lpOverlapped, lpCompletionRoutine,
                 false);
}

BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred, BOOL bWait) {
    if (lpOverlapped == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The OVERLAPPED alone decides whether to wait; the file handle is used only when there is no
    // event to wait on.
    if (overlappedStatus(lpOverlapped) == STATUS_PENDING) {
        if (!bWait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        HANDLE event = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(lpOverlapped->hEvent) & ~ULONG_PTR{1});
        if (WaitForSingleObject(event != nullptr ? event : hFile, INFINITE) == WAIT_FAILED) return FALSE;
    }
    // Read again after the wait. The file's own event is shared by its requests, so another one
    // may have ended the wait while this one is still pending.
    NTSTATUS status = overlappedStatus(lpOverlapped);
    if (status == STATUS_PENDING) {
        SetLastError(ERROR_IO_INCOMPLETE);
        return FALSE;
    }
    return finish(status, lpOverlapped->InternalHigh, lpNumberOfBytesTransferred, false);
}

BOOL CancelIo(HANDLE hFile) {
    PFILE_OBJECT file = referenceFile(hFile);
    if (file == nullptr) return FALSE;
    // Limited to requests issued by the calling thread. The result is TRUE even if there were
    // none.
    Machine::current().io().cancelFileRequests(file, KeGetCurrentThread());
    ObDereferenceObject(file);
    return TRUE;
}

BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
    PFILE_OBJECT file = referenceFile(hFile);
    if (file == nullptr) return FALSE;
    // A null thread means requests of any thread. The OVERLAPPED's address identifies a request
    // because issue passed that same address as its status block.
    size_t cancelled = Machine::current().io().cancelFileRequests(file, nullptr,
                                                                  reinterpret_cast<PIO_STATUS_BLOCK>(lpOverlapped));
    ObDereferenceObject(file);
    if (cancelled == 0) {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}

namespace {
// Holds only the exceptions, so a device that was never mentioned counts as working.
struct DevicePower {
    std::mutex mutex;
    std::set<PDEVICE_OBJECT> off;  // bottoms of stacks not in their working state
};
platform::MachineLocal<DevicePower> g_devicePower;
}  // namespace

BOOL GetDevicePowerState(HANDLE hDevice, BOOL* pfOn) {
    if (pfOn == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    PFILE_OBJECT file = referenceFile(hDevice);
    if (file == nullptr) return FALSE;
    PDEVICE_OBJECT device = file->DeviceObject;
    bool removing = false;
    // Walks down the attachments and stops with device at the bottom of the stack. A pending
    // delete on any layer passed on the way marks the whole stack as being removed.
    while (device != nullptr) {
        PDEVOBJ_EXTENSION extension = device->DeviceObjectExtension;
        if (extension != nullptr && (extension->ExtensionFlags & DOE_DELETE_PENDING) != 0) removing = true;
        if (extension == nullptr || extension->AttachedTo == nullptr) break;
        device = extension->AttachedTo;
    }
    BOOL on = TRUE;
    {
        DevicePower& power = g_devicePower.get();
        std::lock_guard guard(power.mutex);
        // Looked up by the bottom device only, so setDevicePowered has an effect only when given
        // that one.
        if (power.off.contains(device)) on = FALSE;
    }
    ObDereferenceObject(file);
    // Removal outranks the power state, and *pfOn is left unwritten.
    if (removing) {
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        return FALSE;
    }
    *pfOn = on;
    return TRUE;
}

namespace platform {
// Repeating a call with the same state changes nothing, since the set holds each device at most
// once.
void setDevicePowered(DEVICE_OBJECT* physicalDevice, bool working) {
    DevicePower& power = g_devicePower.get();
    std::lock_guard guard(power.mutex);
    if (working) {
        power.off.erase(physicalDevice);
    } else {
        power.off.insert(physicalDevice);
    }
}
}  // namespace platform
