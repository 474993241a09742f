// Handles of the calling process: object manager handles in the current
// process's table (platform::currentProcess()).
#pragma once

#include "platform/win32/windef.h"

// FALSE with ERROR_INVALID_HANDLE for a null, pseudo or unknown handle.
BOOL CloseHandle(HANDLE hObject);

// The calling process and thread as pseudo-handles (not in the handle table).
HANDLE GetCurrentProcess();
HANDLE GetCurrentThread();
