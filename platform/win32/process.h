// User-mode processes of the machine and their sessions.
//
// A process is a context with its own handle table and image name
// (platform::Process, isSystem false) run on threads of the one OS process: code
// runs "in" it on its own thread through run(), on threads it starts, or
// through a platform::ProcessScope. Each process has a session (services in session 0, the interactive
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
#include <mutex>
#include <optional>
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

    // Runs `fn` on the process's own thread and returns its result (exceptions
    // pass to the caller). Each process has one such thread, started on first
    // use and ended with the process, so two processes never share a thread's
    // identity: its mutex ownership, its APCs, its last error. Called on that
    // thread itself, it runs `fn` at once.
    template <class F>
    auto run(F&& fn) {
        using Result = std::invoke_result_t<F&>;
        static_assert(!std::is_reference_v<Result>, "run() returns values");
        if constexpr (std::is_void_v<Result>) {
            runOnOwnThread([&] { fn(); });
        } else {
            std::optional<Result> result;
            runOnOwnThread([&] { result.emplace(fn()); });
            return std::move(*result);
        }
    }
    // True on the process's own thread (the one run() uses).
    bool onOwnThread() const;
    // Starts an OS thread that runs `body` in the process. When the body returns,
    // the thread's kernel identity ends: the mutexes it still owns are abandoned.
    // The caller joins the thread.
    std::thread startThread(std::function<void()> body);
    // Ends the process (see above); a second call does nothing.
    void end(UINT exitCode = 0);

private:
    struct OwnThread;
    void runOnOwnThread(const std::function<void()>& task);
    void stopOwnThread();

    std::unique_ptr<Process> process_;
    mutable std::mutex ownStart_;  // guards own_
    std::unique_ptr<OwnThread> own_;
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
