// Modules: loading a library by its Windows path, its exports, the handle of
// a loaded module by its name, and its file path.
//
// A module file of the machine is a Windows path that stands for a host shared
// object; the package's install step puts its modules there
// (platform::installModuleFile). A library is loaded once per process and
// counted; the last FreeLibrary unloads it.
#pragma once

#include <string>

#include "platform/win32/windef.h"

using FARPROC = void (*)();

// Null with ERROR_MOD_NOT_FOUND for a path that names no module file (or one the
// host cannot load). A bare file name is looked up among the module files.
HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
BOOL FreeLibrary(HMODULE hLibModule);
// Null with ERROR_PROC_NOT_FOUND for a name the module does not export.
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
// A module the calling process has loaded, by its file name or full path
// (letter case aside); null with ERROR_MOD_NOT_FOUND otherwise. No name: the
// program's own module.
HMODULE GetModuleHandleW(LPCWSTR lpModuleName);
// The module's path as loaded, cut to nSize - 1 characters with ERROR_INSUFFICIENT_BUFFER
// when longer; the characters written (0 on failure).
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);

namespace platform {
// Makes `windowsPath` (for instance u"C:\\Windows\\System32\\vkm70asio.dll") a
// module file backed by the host shared object `hostFile`. Machine-wide, reset
// with the machine.
void installModuleFile(const std::u16string& windowsPath, const std::string& hostFile);
}  // namespace platform
