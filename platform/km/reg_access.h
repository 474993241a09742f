// Shared by the kernel registry routines: entry checks and key handles.
#pragma once

#include "platform/km/zw.h"

namespace platform {

// The entry of every kernel registry routine: stops the machine above
// PASSIVE_LEVEL, and returns true with the status when an injected failure is due.
bool enterRegistryRoutine(const char* routine, NTSTATUS* injected);

// Opens a handle to `key` in the system process (kernel handle) or the calling
// thread's process, granting the mapped `desiredAccess`.
NTSTATUS insertKeyHandle(Registry::Key key, ACCESS_MASK desiredAccess, bool kernelHandle, PHANDLE handle);

}  // namespace platform
