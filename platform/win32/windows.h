// The Win32 surface of the machine for user-mode code: include this (and
// setupapi.h, mmdeviceapi.h, objbase.h or process.h where needed).
#pragma once

#include "platform/win32/errhandlingapi.h"
#include "platform/win32/fileapi.h"
#include "platform/win32/handleapi.h"
#include "platform/win32/heapapi.h"
#include "platform/win32/libloaderapi.h"
#include "platform/win32/processthreadsapi.h"
#include "platform/win32/securitybaseapi.h"
#include "platform/win32/synchapi.h"
#include "platform/win32/sysinfoapi.h"
#include "platform/win32/windef.h"
#include "platform/win32/winerror.h"
#include "platform/win32/winreg.h"
#include "platform/win32/winuser.h"
