// Files on devices: CreateFileW over the I/O manager, and reads, writes and
// device controls that become IRPs with the buffer rules of the device's I/O
// method (METHOD_BUFFERED: the output is copied back on success and on warning
// statuses, never on errors).
//
// Paths: "\\?\<interface link>\<tail>" (a device interface, platform/km/pnp_interfaces.h)
// reaches the interface's device with <tail> as the create's file name, e.g.
// "\asio"; "\\.\<name>" and "\\?\<name>" otherwise follow the I/O manager's
// symbolic links ("\??\<name>"). Names compare without regard to case. There is
// no file system: other paths give ERROR_PATH_NOT_FOUND.
//
// Results: TRUE only for success statuses. A warning (e.g. STATUS_BUFFER_OVERFLOW
// → ERROR_MORE_DATA, STATUS_DEVICE_BUSY → ERROR_BUSY) gives FALSE with the bytes
// transferred reported; an error gives FALSE and leaves the byte count alone.
// A synchronous read at the end of the file gives TRUE with 0 bytes.
//
// Overlapped I/O (handles opened with FILE_FLAG_OVERLAPPED): a request that pends
// returns FALSE with ERROR_IO_PENDING; at completion the OVERLAPPED's Internal and
// InternalHigh hold the status and the byte count and hEvent (or, when null, the
// file's own event) is set. The call resets that event and sets Internal to
// STATUS_PENDING when it starts; a request that fails at once (FALSE with an
// error other than ERROR_IO_PENDING) completes nothing: the event stays reset,
// the OVERLAPPED is not written and no completion routine runs. On a handle
// opened without the flag an OVERLAPPED only receives the outcome: the call waits.
#pragma once

#include "platform/km/io.h"
#include "platform/win32/windef.h"
#include "platform/win32/winerror.h"

constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;

constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

// FILE_SHARE_*, FILE_READ_DATA ... and the CTL_CODE helpers are in platform/km/io.h
// (winioctl.h on Windows), included here for the callers of DeviceIoControl.

struct OVERLAPPED {
    ULONG_PTR Internal;      // the status (STATUS_PENDING while in flight)
    ULONG_PTR InternalHigh;  // bytes transferred
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;  // set at completion; the low bit may be set (it is ignored)
};
using LPOVERLAPPED = OVERLAPPED*;
static_assert(sizeof(OVERLAPPED) == 32);

// Runs as a user APC on the issuing thread in its next alertable wait.
using LPOVERLAPPED_COMPLETION_ROUTINE = VOID (*)(DWORD dwErrorCode, DWORD dwNumberOfBytesTransfered,
                                                 LPOVERLAPPED lpOverlapped);

// INVALID_HANDLE_VALUE on failure: ERROR_FILE_NOT_FOUND for a path that names no
// device (or a disabled interface), ERROR_PATH_NOT_FOUND for a file-system path,
// and the device's refusal of the create mapped from its status.
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped);
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped);
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped);
// Overlapped handles only; when the call returns TRUE the routine runs on this
// thread in an alertable wait once the request completes (also when it completed
// at once); when it returns FALSE nothing was queued.
BOOL ReadFileEx(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPOVERLAPPED lpOverlapped,
                LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);
BOOL WriteFileEx(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPOVERLAPPED lpOverlapped,
                 LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);

// FALSE with ERROR_IO_INCOMPLETE while the request is in flight and bWait is
// FALSE; with bWait it waits on hEvent (or the file) first.
BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred, BOOL bWait);

// Whether the device behind an open handle is in its working state. FALSE with
// ERROR_INVALID_HANDLE for a handle that is not a file, ERROR_DEVICE_NOT_CONNECTED
// once the device is being removed. A device is working unless a test says
// otherwise (platform::setDevicePowered on the bottom of its stack).
BOOL GetDevicePowerState(HANDLE hDevice, BOOL* pfOn);

struct DEVICE_OBJECT;
namespace platform {
// The power state GetDevicePowerState reports for handles on `physicalDevice`'s
// stack. Machine-wide, reset with the machine.
void setDevicePowered(DEVICE_OBJECT* physicalDevice, bool working);
}  // namespace platform
// Cancels the calling thread's requests on the file; they complete with
// ERROR_OPERATION_ABORTED.
BOOL CancelIo(HANDLE hFile);
// Cancels the file's requests of any thread, or only the one of lpOverlapped;
// FALSE with ERROR_NOT_FOUND when there was none.
BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped);

constexpr bool HasOverlappedIoCompleted(const OVERLAPPED* overlapped) {
    return static_cast<ULONG>(overlapped->Internal) != static_cast<ULONG>(STATUS_PENDING);
}
