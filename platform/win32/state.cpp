// The Win32 stand-in's machine-wide state and its fault injection.
#include <vector>

#include "platform/km/verifier.h"
#include "platform/win32/errhandlingapi.h"
#include "platform/win32/win32_internal.h"

namespace platform::win32 {

namespace {
// Holds the one Win32State, reached through state() or, where it may be missing, through
// tryState(), whose null callers take as nothing to do. The destructor ends the remaining
// processes before it frees the device information sets, since ending a process may still use the
// state. Fault injection is a table with one slot per Win32Call: failWin32Call arms a slot,
// takeWin32Fault uses it up call by call, and faultMutex guards both.
MachineLocal<Win32State> g_state;
}

void destroyDeviceInfoSet(DeviceInfoSet* set);  // setupapi.cpp

Win32State::Win32State() = default;

// The machine is shutting down: processes still running end now, while the
// machine can still take their handles; sets the system process kept are leaks.
Win32State::~Win32State() {
    // The pointers are copied out and the map cleared under the lock, so that end() runs with
    // processMutex released.
    std::vector<UserProcess*> running;
    {
        std::lock_guard guard(processMutex);
        for (auto& [process, user] : processes) running.push_back(user);
        processes.clear();
    }
    endThreadsOf(*this, kAllProcesses, 0);
    for (UserProcess* process : running) process->end();
    unloadLibrariesOf(*this, kAllProcesses);
    std::vector<std::pair<DeviceInfoSet*, ULONG>> sets;
    {
        std::lock_guard guard(setMutex);
        sets.assign(deviceInfoSets.begin(), deviceInfoSets.end());
        deviceInfoSets.clear();
    }
    size_t leaked = 0;
    for (auto& [set, owner] : sets) {
        // Each remaining set is freed, but only those of the system process count towards the bug
        // check.
        if (owner == platform::systemProcess().id()) ++leaked;
        destroyDeviceInfoSet(set);
    }
    if (leaked != 0) {
        bugCheck("DEVICE_INFO_SET_LEAKED", "%zu device information set(s) never destroyed with SetupDiDestroyDeviceInfoList",
                 leaked);
    }
}

Win32State& state() { return g_state.get(); }
Win32State* tryState() { return g_state.tryGet(); }

}  // namespace platform::win32

namespace platform {

using win32::Win32State;

void failWin32Call(Win32Call call, DWORD error, unsigned count, unsigned skip) {
    Win32State& s = win32::state();
    std::lock_guard guard(s.faultMutex);
    s.faults[static_cast<size_t>(call)] = Win32State::Fault{error, skip, count};
}

void clearWin32Faults() {
    Win32State* s = win32::tryState();
    if (s == nullptr) return;
    std::lock_guard guard(s->faultMutex);
    for (auto& fault : s->faults) fault = Win32State::Fault{};
}

bool takeWin32Fault(Win32Call call, DWORD* error) {
    Win32State* s = win32::tryState();
    if (s == nullptr) return false;
    std::lock_guard guard(s->faultMutex);
    Win32State::Fault& fault = s->faults[static_cast<size_t>(call)];
    if (fault.count == 0) return false;
    // Skipped calls are used up before failing ones: with skip 2 and count 1, two calls pass, the
    // third fails and the fourth passes again.
    if (fault.skip > 0) {
        --fault.skip;
        return false;
    }
    --fault.count;
    if (error != nullptr) *error = fault.error;
    SetLastError(fault.error);
    return true;
}

}  // namespace platform
