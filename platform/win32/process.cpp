// User-mode processes: a handle table, a session and an identity per process.
#include "platform/win32/process.h"

#include "platform/km/ke.h"
#include "platform/km/registry.h"
#include "platform/machine.h"
#include "platform/win32/securitybaseapi.h"
#include "platform/win32/win32_internal.h"

namespace platform {

ProcessIdentity ProcessIdentity::interactiveUser() {
    return {std::u16string(kInteractiveUserSid),
            {kSidEveryone, kSidInteractive, kSidAuthenticatedUsers, kSidUsers}};
}

ProcessIdentity ProcessIdentity::localSystem() {
    return {kSidLocalSystem, {kSidEveryone, kSidAuthenticatedUsers, kSidAdministrators}};
}

ProcessIdentity ProcessIdentity::account(std::u16string userSid) {
    return {std::move(userSid), {kSidEveryone, kSidAuthenticatedUsers}};
}

UserProcess::UserProcess(std::string imageName, ULONG sessionId)
    : UserProcess(std::move(imageName), sessionId,
                  sessionId == kServicesSession ? ProcessIdentity::localSystem() : ProcessIdentity::interactiveUser()) {}

UserProcess::UserProcess(std::string imageName, ULONG sessionId, ProcessIdentity identity)
    : process_(std::make_unique<Process>(std::move(imageName), false)),
      sessionId_(sessionId),
      identity_(std::move(identity)) {
    win32::Win32State& s = win32::state();
    processObject_ = win32::createProcessObject(process_->id());
    std::lock_guard guard(s.processMutex);
    s.processes.emplace(process_.get(), this);
}

UserProcess::~UserProcess() { end(exitCode_); }

std::thread UserProcess::startThread(std::function<void()> body) {
    Process* process = process_.get();
    return std::thread([process, body = std::move(body)] {
        {
            ProcessScope scope(*process);
            body();
        }
        win32::endWin32Thread(STATUS_SUCCESS);
    });
}

void UserProcess::end(UINT exitCode) {
    if (ended_.exchange(true)) return;
    exitCode_ = exitCode;
    if (win32::Win32State* s = win32::tryState()) {
        win32::endThreadsOf(*s, process_->id(), exitCode);
        {
            std::lock_guard guard(s->processMutex);
            s->processes.erase(process_.get());
        }
        win32::abandonMutexesOf(process_->id());
        win32::freeDeviceInfoSetsOf(process_->id());
    }
    if (Machine::tryCurrent() != nullptr) {
        process_->closeAllHandles();
        if (processObject_ != nullptr) {
            auto* object = static_cast<win32::ProcessBody*>(processObject_);
            win32::signalProcessObject(object, exitCode);
            ObDereferenceObject(object);
        }
    }
    processObject_ = nullptr;
}

UserProcess* currentUserProcess() {
    win32::Win32State* s = win32::tryState();
    if (s == nullptr) return nullptr;
    Process* process = &currentProcess();
    std::lock_guard guard(s->processMutex);
    auto it = s->processes.find(process);
    return it == s->processes.end() ? nullptr : it->second;
}

ULONG currentSessionId() {
    UserProcess* process = currentUserProcess();
    return process != nullptr ? process->sessionId() : kServicesSession;
}

const ProcessIdentity& currentIdentity() {
    static const ProcessIdentity system = ProcessIdentity::localSystem();
    UserProcess* process = currentUserProcess();
    return process != nullptr ? process->identity() : system;
}

}  // namespace platform
