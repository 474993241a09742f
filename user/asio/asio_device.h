// The driver's one session handle on the kernel driver's private "\asio"
// interface: control requests on one shared OVERLAPPED, overlapped reads and
// writes of the four transfer slots, the streaming thread's waits and cancels.
#pragma once

#include "platform/win32/fileapi.h"
#include "platform/win32/handleapi.h"
#include "platform/win32/synchapi.h"
#include "shared/asio_interface.h"
#include "shared/model_profile.h"

UA_PROFILE_NAMESPACE_BEGIN

// One transfer slot: a half of one direction, all of its device channels interleaved.
struct AsioIoRequest {
    ULONG length;       // bytes to read or write
    UCHAR* buffer;      // owned by the driver object
    OVERLAPPED overlapped;  // its event is set only on the slots the streaming thread waits on
    ULONG transferred;  // bytes moved, as reported at completion
};

// What WaitTransfer returns besides the wait's own values.
constexpr LONG kTransferDone = 0;
constexpr LONG kTransferStopped = 1;
constexpr LONG kTransferFailed = -1;

class CAsioDevice {
public:
    CAsioDevice();
    ~CAsioDevice();
    CAsioDevice(const CAsioDevice&) = delete;
    CAsioDevice& operator=(const CAsioDevice&) = delete;

    // Closes any earlier handle first.
    BOOL Open(const WCHAR* path);
    BOOL IsOpen() const { return fileHandle_ != INVALID_HANDLE_VALUE; }
    // FALSE when not open.
    BOOL Close();
    // Whether the unit is in its working state; FALSE when it cannot be asked.
    BOOL GetPowerState(BOOL* powered) const;

    BOOL Ioctl(ULONG code, const void* input, ULONG inputLength, void* output, ULONG outputLength,
               ULONG* bytesReturned = nullptr);
    BOOL SetSampleRate(ULONG rate, ULONG* reconfigured = nullptr);
    BOOL Acquire();
    BOOL CreateBuffers(ULONG bufferFrames, ULONG captureEnabled, ULONG playbackEnabled, ULONG marginPercent,
                       USHORT dsdMode);
    BOOL Start();
    BOOL Stop();
    BOOL DisposeBuffers();
    BOOL GetCaptureTransferMs(ULONG* milliseconds);

    // FALSE with ERROR_IO_PENDING: under way.
    BOOL Read(AsioIoRequest& request);
    // WriteFile when the slot has an event, else WriteFileEx with an empty routine.
    BOOL Write(AsioIoRequest& request);
    // kTransferDone, kTransferStopped (the stop event), kTransferFailed, or
    // WAIT_IO_COMPLETION when a write's completion routine ran meanwhile.
    LONG WaitTransfer(AsioIoRequest& request, HANDLE stopEvent);
    // The calling thread's reads and writes on the handle.
    BOOL CancelTransfers();

    HANDLE FileHandle() const { return fileHandle_; }

private:
    HANDLE fileHandle_;
    CRITICAL_SECTION controlLock_;
    OVERLAPPED controlOverlapped_;
};

UA_PROFILE_NAMESPACE_END
