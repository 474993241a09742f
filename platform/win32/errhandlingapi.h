// The calling thread's last error, and the mapping from kernel statuses to the
// Win32 errors the functions of this layer report.
#pragma once

#include "platform/km/ntstatus.h"
#include "platform/win32/windef.h"
#include "platform/win32/winerror.h"

DWORD GetLastError();
VOID SetLastError(DWORD errorCode);
// ERROR_MR_MID_NOT_FOUND for a status without a mapping, as Windows does.
ULONG RtlNtStatusToDosError(NTSTATUS status);

namespace platform {
// SetLastError(RtlNtStatusToDosError(status)); returns the error.
DWORD setLastErrorFromStatus(NTSTATUS status);
}  // namespace platform
