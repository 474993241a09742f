/*
 * Carries the driver's requests to the kernel driver over one overlapped file handle. Control
 * codes go through Ioctl, which holds a lock and waits for the result, so they run one at a time
 * on a shared OVERLAPPED. Reads and writes bypass that lock and use the OVERLAPPED in each
 * request; they return at once, and WaitTransfer collects the result later. Open must succeed
 * before any of these calls.
 */
#include "user/asio/asio_device.h"

#include <cstring>

#include "platform/win32/errhandlingapi.h"
#include "user/asio/asio_trace.h"

UA_PROFILE_NAMESPACE_BEGIN

namespace {

// WriteFileEx requires a routine. It has nothing to do, but its running is what ends an alertable
// wait with WAIT_IO_COMPLETION.
VOID EmptyCompletionRoutine(DWORD, DWORD, LPOVERLAPPED) {}

}  // namespace

CAsioDevice::CAsioDevice() : fileHandle_(INVALID_HANDLE_VALUE) {
    InitializeCriticalSection(&controlLock_);
    std::memset(&controlOverlapped_, 0, sizeof(controlOverlapped_));
}

CAsioDevice::~CAsioDevice() {
    Close();
    DeleteCriticalSection(&controlLock_);
}

BOOL CAsioDevice::Open(const WCHAR* path) {
    Close();
    HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        UA_TRACE_ERROR(AsioTrace, "opening the session failed %lu", static_cast<unsigned long>(GetLastError()));
        return FALSE;
    }
    HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    if (event == nullptr) {
        UA_TRACE_ERROR(AsioTrace, "no control event %lu", static_cast<unsigned long>(GetLastError()));
        CloseHandle(file);
        return FALSE;
    }
    // The members are set only once both handles exist, so a failed Open leaves the object closed
    // and IsOpen can speak for the event as well.
    fileHandle_ = file;
    controlOverlapped_.hEvent = event;
    return TRUE;
}

BOOL CAsioDevice::Close() {
    if (!IsOpen()) return FALSE;
    CloseHandle(fileHandle_);
    fileHandle_ = INVALID_HANDLE_VALUE;
    // The result reports the closing of the event, not that of the file handle.
    const BOOL closed = CloseHandle(controlOverlapped_.hEvent);
    controlOverlapped_.hEvent = nullptr;
    return closed;
}

BOOL CAsioDevice::GetPowerState(BOOL* powered) const {
    // The unit's power state is read from the session: a closed session cannot
    // tell, an open one serves a unit that answers.
    if (!IsOpen()) return FALSE;
    *powered = TRUE;
    return TRUE;
}

BOOL CAsioDevice::Ioctl(ULONG code, const void* input, ULONG inputLength, void* output, ULONG outputLength,
                        ULONG* bytesReturned) {
    // Held until the result is in, since a second request on the same OVERLAPPED and event would
    // mix up the two completions.
    EnterCriticalSection(&controlLock_);
    DWORD local = 0;
    // GetOverlappedResult must have a place for the count, even when the caller wants none.
    DWORD* returned = bytesReturned != nullptr ? reinterpret_cast<DWORD*>(bytesReturned) : &local;
    BOOL ok = DeviceIoControl(fileHandle_, code, const_cast<void*>(input), inputLength, output, outputLength,
                              returned, &controlOverlapped_);
    if (ok) {
        ok = GetOverlappedResult(fileHandle_, &controlOverlapped_, returned, TRUE);
    } else if (GetLastError() == ERROR_IO_PENDING) {
        // The kernel completes every control code before it returns; a pending
        // one would still own the OVERLAPPED and the caller's output, so it is
        // waited for before the result (a failure) is reported.
        DWORD ignored = 0;
        GetOverlappedResult(fileHandle_, &controlOverlapped_, &ignored, TRUE);
        // The wait may have replaced the last error, so it is set again for the trace below.
        SetLastError(ERROR_IO_PENDING);
        ok = FALSE;
    }
    if (!ok) {
        UA_TRACE_ERROR(AsioTrace, "control code 0x%08X failed %lu", static_cast<unsigned>(code),
                       static_cast<unsigned long>(GetLastError()));
    }
    LeaveCriticalSection(&controlLock_);
    return ok;
}

// Without a place for the answer the output length is 0 too, so the kernel driver is not offered a
// buffer that does not exist.
BOOL CAsioDevice::SetSampleRate(ULONG rate, ULONG* reconfigured) {
    return Ioctl(IOCTL_ASIO_SET_SAMPLE_RATE, &rate, sizeof(rate), reconfigured,
                 reconfigured != nullptr ? sizeof(ULONG) : 0);
}

BOOL CAsioDevice::Acquire() { return Ioctl(IOCTL_ASIO_ACQUIRE, nullptr, 0, nullptr, 0); }

BOOL CAsioDevice::CreateBuffers(ULONG bufferFrames, ULONG captureEnabled, ULONG playbackEnabled,
                                ULONG marginPercent, USHORT dsdMode) {
    const AsioCreateBuffersRequest request{bufferFrames, captureEnabled, playbackEnabled, marginPercent, dsdMode};
    return Ioctl(IOCTL_ASIO_CREATE_BUFFERS, &request, sizeof(request), nullptr, 0);
}

BOOL CAsioDevice::Start() { return Ioctl(IOCTL_ASIO_START, nullptr, 0, nullptr, 0); }
BOOL CAsioDevice::Stop() { return Ioctl(IOCTL_ASIO_STOP, nullptr, 0, nullptr, 0); }
BOOL CAsioDevice::DisposeBuffers() { return Ioctl(IOCTL_ASIO_DISPOSE_BUFFERS, nullptr, 0, nullptr, 0); }

BOOL CAsioDevice::GetCaptureTransferMs(ULONG* milliseconds) {
    ULONG returned = 0;
    return Ioctl(IOCTL_ASIO_GET_CAPTURE_TRANSFER_MS, nullptr, 0, milliseconds, sizeof(ULONG), &returned);
}

// The request and its buffer must stay in place until the read completes, because the system
// writes to both after this call has returned.
BOOL CAsioDevice::Read(AsioIoRequest& request) {
    return ReadFile(fileHandle_, request.buffer, request.length, reinterpret_cast<DWORD*>(&request.transferred),
                    &request.overlapped);
}

BOOL CAsioDevice::Write(AsioIoRequest& request) {
    if (request.overlapped.hEvent != nullptr) {
        return WriteFile(fileHandle_, request.buffer, request.length, reinterpret_cast<DWORD*>(&request.transferred),
                         &request.overlapped);
    }
    // A slot without an event completes through the routine, on the issuing thread and only during
    // an alertable wait. Its transferred field is not filled in.
    return WriteFileEx(fileHandle_, request.buffer, request.length, &request.overlapped, EmptyCompletionRoutine);
}

LONG CAsioDevice::WaitTransfer(AsioIoRequest& request, HANDLE stopEvent) {
    // The order matters: when both are signalled the lower index is reported, so a finished
    // transfer is handled before a stop.
    const HANDLE handles[2] = {request.overlapped.hEvent, stopEvent};
    // The last TRUE makes the wait alertable; without it the completion routines of event-less
    // writes would not run here.
    const DWORD result = WaitForMultipleObjectsEx(2, handles, FALSE, INFINITE, TRUE);
    if (result == WAIT_OBJECT_0) {
        if (!GetOverlappedResult(fileHandle_, &request.overlapped, reinterpret_cast<DWORD*>(&request.transferred),
                                 TRUE)) {
            return kTransferFailed;
        }
        // A read completes only when full; anything shorter is a broken transfer.
        if (request.transferred != request.length) {
            UA_TRACE_ERROR(AsioTrace, "transfer of %lu bytes moved %lu", static_cast<unsigned long>(request.length),
                           static_cast<unsigned long>(request.transferred));
            return kTransferFailed;
        }
        return kTransferDone;
    }
    if (result == WAIT_FAILED) return kTransferFailed;
    // The stop event has index 1, which equals kTransferStopped. WAIT_IO_COMPLETION passes through
    // unchanged and means that this transfer is still open, so the caller has to wait again.
    return static_cast<LONG>(result);
}

// Cancelling only asks: each transfer still completes, and its OVERLAPPED and buffer must last
// until then.
BOOL CAsioDevice::CancelTransfers() { return CancelIo(fileHandle_); }

UA_PROFILE_NAMESPACE_END
