// User-mode processes: a handle table, a session and an identity per process.
#include "platform/win32/process.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include "platform/km/ke.h"
#include "platform/km/verifier.h"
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

// Every session number other than 0, not just 1, gets the interactive user's identity.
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

struct UserProcess::OwnThread {
    std::mutex mutex;
    std::condition_variable changed;
    const std::function<void()>* task = nullptr;  // the one being run, while a caller waits
    bool done = false;
    bool stop = false;
    std::exception_ptr error;
    std::thread::id id;
    std::thread thread;
};

bool UserProcess::onOwnThread() const {
    std::lock_guard start(ownStart_);
    return own_ != nullptr && own_->id == std::this_thread::get_id();
}

void UserProcess::runOnOwnThread(const std::function<void()>& task) {
    if (onOwnThread()) {
        task();
        return;
    }
    if (ended_.load()) {
        bugCheck("PROCESS_ENDED", "run() in process %u (%s) after its end", static_cast<unsigned>(id()),
                 imageName().c_str());
    }
    std::unique_lock start(ownStart_);
    if (own_ == nullptr) {
        own_ = std::make_unique<OwnThread>();
        OwnThread* own = own_.get();
        Process* process = process_.get();
        std::unique_lock lock(own->mutex);
        own->thread = std::thread([own, process] {
            {
                ProcessScope scope(*process);
                std::unique_lock lock(own->mutex);
                for (;;) {
                    own->changed.wait(lock, [&] { return (own->task != nullptr && !own->done) || own->stop; });
                    if (own->task == nullptr || own->done) break;  // stopped
                    lock.unlock();
                    try {
                        (*own->task)();
                    } catch (...) {
                        own->error = std::current_exception();
                    }
                    lock.lock();
                    own->done = true;
                    own->changed.notify_all();
                }
            }
            win32::endWin32Thread(STATUS_SUCCESS);
        });
        own->id = own->thread.get_id();
    }
    OwnThread* own = own_.get();
    start.unlock();
    std::unique_lock lock(own->mutex);
    own->changed.wait(lock, [&] { return own->task == nullptr; });  // one caller at a time
    own->task = &task;
    own->done = false;
    own->changed.notify_all();
    own->changed.wait(lock, [&] { return own->done; });
    own->task = nullptr;
    std::exception_ptr error = std::exchange(own->error, nullptr);
    own->changed.notify_all();
    lock.unlock();
    if (error) std::rethrow_exception(error);
}

void UserProcess::stopOwnThread() {
    if (onOwnThread()) {
        bugCheck("PROCESS_ENDED_FROM_ITSELF", "process %u (%s) ended from inside its own run()",
                 static_cast<unsigned>(id()), imageName().c_str());
    }
    OwnThread* own;
    {
        std::lock_guard start(ownStart_);
        own = own_.get();
    }
    if (own == nullptr) return;
    {
        std::lock_guard guard(own->mutex);
        own->stop = true;
        own->changed.notify_all();
    }
    own->thread.join();
    std::lock_guard start(ownStart_);
    own_.reset();
}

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
    if (win32::Win32State* s = win32::tryState()) win32::endThreadsOf(*s, process_->id(), exitCode);
    stopOwnThread();
    if (win32::Win32State* s = win32::tryState()) {
        {
            std::lock_guard guard(s->processMutex);
            s->processes.erase(process_.get());
        }
        win32::abandonMutexesOf(process_->id());
        win32::freeDeviceInfoSetsOf(process_->id());
        win32::endWindowsOfProcess(process_->id());
        win32::unloadLibrariesOf(*s, process_->id());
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
    // Reached only when the win32 state exists, since the map and its mutex live there.
    Process* process = &currentProcess();
    std::lock_guard guard(s->processMutex);
    auto it = s->processes.find(process);
    return it == s->processes.end() ? nullptr : it->second;
}

ULONG currentSessionId() {
    UserProcess* process = currentUserProcess();
    return process != nullptr ? process->sessionId() : kServicesSession;
}

// The reference points into the UserProcess, so it is valid only while that object lives. The
// fallback is a static and stays valid.
const ProcessIdentity& currentIdentity() {
    static const ProcessIdentity system = ProcessIdentity::localSystem();
    UserProcess* process = currentUserProcess();
    return process != nullptr ? process->identity() : system;
}

}  // namespace platform
