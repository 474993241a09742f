// The multimedia class scheduler: task registrations per thread.
#include <array>
#include <atomic>
#include <map>
#include <mutex>

#include "platform/km/machine_local.h"
#include "platform/win32/avrt.h"
#include "platform/win32/errhandlingapi.h"
#include "platform/win32/faults.h"
#include "platform/win32/win32_internal.h"
#include "platform/win32/winerror.h"

using namespace platform;
using namespace platform::win32;

namespace {

constexpr std::array<std::u16string_view, 7> kTasks = {u"Audio", u"Capture", u"Distribution", u"Games",
                                                       u"Playback", u"Pro Audio", u"Window Manager"};

struct Registration {
    PKTHREAD thread = nullptr;
    platform::MmcssRegistration what;
};

struct MmcssState {
    std::mutex mutex;
    std::map<ULONG_PTR, Registration> live;  // by handle value
    ULONG_PTR nextHandle = 0x4000;
    DWORD nextTaskIndex = 1;
};
MachineLocal<MmcssState> g_mmcss;

bool knownTask(std::u16string_view name) {
    std::u16string wanted = foldText(name);
    for (std::u16string_view task : kTasks) {
        if (foldText(task) == wanted) return true;
    }
    return false;
}

}  // namespace

HANDLE AvSetMmThreadCharacteristicsW(LPCWSTR TaskName, LPDWORD TaskIndex) {
    if (TaskName == nullptr || TaskIndex == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    DWORD error;
    if (takeWin32Fault(Win32Call::AvSetMmThreadCharacteristics, &error)) return nullptr;
    std::u16string_view name = textOf(TaskName);
    if (!knownTask(name)) {
        SetLastError(ERROR_INVALID_TASK_NAME);
        return nullptr;
    }
    MmcssState& m = g_mmcss.get();
    std::lock_guard guard(m.mutex);
    if (*TaskIndex == 0) *TaskIndex = m.nextTaskIndex++;
    ULONG_PTR handle = m.nextHandle;
    m.nextHandle += 4;
    m.live.emplace(handle, Registration{KeGetCurrentThread(), {std::u16string(name), *TaskIndex, AVRT_PRIORITY_NORMAL}});
    return reinterpret_cast<HANDLE>(handle);
}

BOOL AvSetMmThreadPriority(HANDLE AvrtHandle, AVRT_PRIORITY Priority) {
    DWORD error;
    if (takeWin32Fault(Win32Call::AvSetMmThreadPriority, &error)) return FALSE;
    if (Priority < AVRT_PRIORITY_VERYLOW || Priority > AVRT_PRIORITY_CRITICAL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    MmcssState& m = g_mmcss.get();
    std::lock_guard guard(m.mutex);
    auto it = m.live.find(reinterpret_cast<ULONG_PTR>(AvrtHandle));
    if (it == m.live.end() || it->second.thread != KeGetCurrentThread()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    it->second.what.priority = Priority;
    return TRUE;
}

BOOL AvRevertMmThreadCharacteristics(HANDLE AvrtHandle) {
    MmcssState& m = g_mmcss.get();
    std::lock_guard guard(m.mutex);
    auto it = m.live.find(reinterpret_cast<ULONG_PTR>(AvrtHandle));
    if (it == m.live.end() || it->second.thread != KeGetCurrentThread()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    m.live.erase(it);
    return TRUE;
}

namespace platform {

std::optional<MmcssRegistration> mmcssRegistrationOfCurrentThread() {
    MmcssState& m = g_mmcss.get();
    std::lock_guard guard(m.mutex);
    for (const auto& [handle, registration] : m.live) {
        if (registration.thread == KeGetCurrentThread()) return registration.what;
    }
    return std::nullopt;
}

unsigned mmcssRegistrations() {
    MmcssState& m = g_mmcss.get();
    std::lock_guard guard(m.mutex);
    return static_cast<unsigned>(m.live.size());
}

}  // namespace platform
