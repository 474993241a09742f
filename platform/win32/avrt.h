// The multimedia class scheduler: a thread joins a task ("Pro Audio", ...) and
// runs at the task's priority until it reverts.
//
// A registration belongs to the thread that made it. A thread that ends without
// reverting keeps its registration counted (platform::mmcssRegistrations), so
// tests see the leak.
#pragma once

#include <optional>
#include <string>

#include "platform/win32/windef.h"

enum AVRT_PRIORITY {
    AVRT_PRIORITY_VERYLOW = -2,
    AVRT_PRIORITY_LOW = -1,
    AVRT_PRIORITY_NORMAL = 0,
    AVRT_PRIORITY_HIGH = 1,
    AVRT_PRIORITY_CRITICAL = 2,
};

// Null with ERROR_INVALID_TASK_NAME for a task the machine does not have
// ("Audio", "Capture", "Distribution", "Games", "Playback", "Pro Audio",
// "Window Manager"), ERROR_INVALID_PARAMETER without TaskIndex. *TaskIndex 0
// asks for a new index, which is written back.
HANDLE AvSetMmThreadCharacteristicsW(LPCWSTR TaskName, LPDWORD TaskIndex);
// FALSE with ERROR_INVALID_HANDLE for a handle that is not a live registration
// of the calling thread, ERROR_INVALID_PARAMETER for a priority out of range.
BOOL AvSetMmThreadPriority(HANDLE AvrtHandle, AVRT_PRIORITY Priority);
BOOL AvRevertMmThreadCharacteristics(HANDLE AvrtHandle);

namespace platform {
struct MmcssRegistration {
    std::u16string task;
    DWORD taskIndex = 0;
    AVRT_PRIORITY priority = AVRT_PRIORITY_NORMAL;
};
// The calling thread's registration, when it has one.
std::optional<MmcssRegistration> mmcssRegistrationOfCurrentThread();
// Registrations not yet reverted, machine-wide.
unsigned mmcssRegistrations();
}  // namespace platform
