// Libraries: module files backed by host shared objects, loaded per process.
#include <dlfcn.h>

#include <algorithm>

#include "platform/km/ob.h"
#include "platform/win32/errhandlingapi.h"
#include "platform/win32/libloaderapi.h"
#include "platform/win32/win32_internal.h"
#include "platform/win32/winerror.h"

using namespace platform;
using namespace platform::win32;

namespace {

HMODULE const kProgramModule = reinterpret_cast<HMODULE>(static_cast<ULONG_PTR>(0x00400000));

std::u16string folded(std::u16string_view text) {
    std::u16string out(text);
    for (char16_t& c : out) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    }
    return out;
}

std::u16string_view fileNameOf(std::u16string_view path) {
    size_t cut = path.find_last_of(u"\\/");
    return cut == std::u16string_view::npos ? path : path.substr(cut + 1);
}

// The record of a handle of the calling process; null when it names none.
LoadedLibrary* findLibrary(Win32State& s, HMODULE module) {
    ULONG process = currentProcess().id();
    for (auto& library : s.libraries) {
        if (reinterpret_cast<HMODULE>(library.get()) == module && library->processId == process) return library.get();
    }
    return nullptr;
}

}  // namespace

HMODULE LoadLibraryW(LPCWSTR lpLibFileName) {
    if (lpLibFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Win32State& s = state();
    std::lock_guard guard(s.moduleMutex);
    std::u16string wanted = folded(lpLibFileName);
    bool bareName = wanted.find_first_of(u"\\/") == std::u16string::npos;
    auto file = s.moduleFiles.find(wanted);
    if (file == s.moduleFiles.end() && bareName) {
        file = std::find_if(s.moduleFiles.begin(), s.moduleFiles.end(),
                            [&](const auto& entry) { return fileNameOf(entry.first) == wanted; });
    }
    if (file == s.moduleFiles.end()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    ULONG process = currentProcess().id();
    for (auto& library : s.libraries) {
        if (library->processId == process && library->folded == file->first) {
            ++library->loads;
            return reinterpret_cast<HMODULE>(library.get());
        }
    }
    // Local: each module keeps its own symbols, as a Windows module does.
    void* host = dlopen(file->second.host.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (host == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    auto library = std::make_unique<LoadedLibrary>();
    library->processId = process;
    library->path = file->second.path;  // the full path, also for a module found by its name
    library->folded = file->first;
    library->host = host;
    library->loads = 1;
    HMODULE handle = reinterpret_cast<HMODULE>(library.get());
    s.libraries.push_back(std::move(library));
    return handle;
}

BOOL FreeLibrary(HMODULE hLibModule) {
    Win32State& s = state();
    void* host = nullptr;
    {
        std::lock_guard guard(s.moduleMutex);
        LoadedLibrary* library = findLibrary(s, hLibModule);
        if (library == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if (--library->loads != 0) return TRUE;
        host = library->host;
        std::erase_if(s.libraries, [&](const auto& entry) { return entry.get() == library; });
    }
    dlclose(host);
    return TRUE;
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    Win32State& s = state();
    std::lock_guard guard(s.moduleMutex);
    LoadedLibrary* library = findLibrary(s, hModule);
    if (library == nullptr || lpProcName == nullptr) {
        SetLastError(library == nullptr ? ERROR_INVALID_HANDLE : ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    void* symbol = dlsym(library->host, lpProcName);
    if (symbol == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

HMODULE GetModuleHandleW(LPCWSTR lpModuleName) {
    // The program itself.
    if (lpModuleName == nullptr) return kProgramModule;
    Win32State& s = state();
    std::lock_guard guard(s.moduleMutex);
    std::u16string wanted = folded(lpModuleName);
    bool bareName = wanted.find_first_of(u"\\/") == std::u16string::npos;
    ULONG process = currentProcess().id();
    for (auto& library : s.libraries) {
        if (library->processId != process) continue;
        if (library->folded == wanted || (bareName && fileNameOf(library->folded) == wanted)) {
            return reinterpret_cast<HMODULE>(library.get());
        }
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    Win32State& s = state();
    std::lock_guard guard(s.moduleMutex);
    LoadedLibrary* library = findLibrary(s, hModule);
    if (library == nullptr || lpFilename == nullptr || nSize == 0) {
        SetLastError(library == nullptr ? ERROR_MOD_NOT_FOUND : ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    const std::u16string& path = library->path;
    if (path.size() >= nSize) {
        std::copy_n(path.begin(), nSize - 1, lpFilename);
        lpFilename[nSize - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    std::copy(path.begin(), path.end(), lpFilename);
    lpFilename[path.size()] = 0;
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(path.size());
}

namespace platform {

void installModuleFile(const std::u16string& windowsPath, const std::string& hostFile) {
    Win32State& s = state();
    std::lock_guard guard(s.moduleMutex);
    s.moduleFiles[folded(windowsPath)] = Win32State::ModuleFile{windowsPath, hostFile};
}

}  // namespace platform

namespace platform::win32 {

void unloadLibrariesOf(Win32State& s, ULONG processId) {
    std::vector<void*> hosts;
    {
        std::lock_guard guard(s.moduleMutex);
        std::erase_if(s.libraries, [&](const auto& library) {
            if (processId != kAllProcesses && library->processId != processId) return false;
            hosts.push_back(library->host);
            return true;
        });
    }
    {
        std::lock_guard guard(s.comMutex);
        if (processId == kAllProcesses) {
            s.comServers.clear();
        } else {
            s.comServers.erase(processId);
        }
    }
    for (void* host : hosts) dlclose(host);
}

}  // namespace platform::win32
