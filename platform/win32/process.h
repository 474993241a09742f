// User-mode processes of the machine and their sessions.
//
// A process is a context with its own handle table and image name
// (platform::Process, isSystem false) run on threads of the one OS process: code
// runs "in" it through run() or a platform::ProcessScope, or on threads it
// starts. Each process has a session (services in session 0, the interactive
// user in session 1) and an identity (the user and group SIDs its access is
// checked with). The system process is in session 0 as the local system account.
//
// Ending a process (end(), or destroying it) does what Windows does at process
// exit: its CreateThread threads are abandoned (see processthreadsapi.h) and
// waited for, the mutexes acquired in it and still owned are abandoned, every
// handle is closed (last handles send IRP_MJ_CLEANUP to drivers and make named
// objects vanish), its SetupAPI device information sets are freed and its
// process handles are signalled. Threads of startThread cannot be stopped from
// outside: they must have returned first.
// Processes still running when the machine shuts down are ended then.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/km/ob.h"
#include "platform/win32/windef.h"

namespace platform {

constexpr ULONG kServicesSession = 0;
constexpr ULONG kInteractiveSession = 1;

struct ProcessIdentity {
    std::u16string user;                // the token's user SID, "S-1-5-21-...-1001"
    std::vector<std::u16string> groups;  // group SIDs it is a member of
    // The machine's interactive user (registry.h's kInteractiveUserSid): Everyone,
    // Interactive, Authenticated Users, Users.
    static ProcessIdentity interactiveUser();
    // The local system account: Everyone, Authenticated Users, Administrators.
    static ProcessIdentity localSystem();
    // Another account (a service account, another user), member of Everyone and
    // Authenticated Users only.
    static ProcessIdentity account(std::u16string userSid);
};

class UserProcess {
public:
    // Session 1 runs as the interactive user, session 0 as the local system account.
    explicit UserProcess(std::string imageName, ULONG sessionId = kInteractiveSession);
    UserProcess(std::string imageName, ULONG sessionId, ProcessIdentity identity);
    ~UserProcess();  // ends the process when it still runs
    UserProcess(const UserProcess&) = delete;
    UserProcess& operator=(const UserProcess&) = delete;

    Process& process() { return *process_; }
    ULONG id() const { return process_->id(); }
    const std::string& imageName() const { return process_->imageName(); }
    ULONG sessionId() const { return sessionId_; }
    const ProcessIdentity& identity() const { return identity_; }
    bool hasEnded() const { return ended_.load(); }
    UINT exitCode() const { return exitCode_; }
    // The object behind the process's handles (OpenProcess); null once it ended.
    PVOID processObject() const { return processObject_; }

    // Runs `fn` on the calling thread inside the process and returns its result.
    template <class F>
    decltype(auto) run(F&& fn) {
        ProcessScope scope(*process_);
        return std::forward<F>(fn)();
    }
    // Starts an OS thread that runs `body` in the process. When the body returns,
    // the thread's kernel identity ends: the mutexes it still owns are abandoned.
    // The caller joins the thread.
    std::thread startThread(std::function<void()> body);
    // Ends the process (see above); a second call does nothing.
    void end(UINT exitCode = 0);

private:
    std::unique_ptr<Process> process_;
    ULONG sessionId_;
    ProcessIdentity identity_;
    std::atomic<bool> ended_{false};
    UINT exitCode_ = 0;
    PVOID processObject_ = nullptr;  // referenced until the end
};

// The calling thread's process as a user process; null in the system process.
UserProcess* currentUserProcess();
// The session of the calling thread's process (0 for the system process).
ULONG currentSessionId();
// The identity of the calling thread's process (local system for the system process).
const ProcessIdentity& currentIdentity();

}  // namespace platform
