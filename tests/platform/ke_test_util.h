// Helpers for the kernel-core tests: a system thread running a lambda, and a
// bounded spin on a condition (never a sleep) for "the thread is now waiting".
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/km/ke.h"
#include "platform/km/ob.h"

namespace ua::test {

class SystemThread {
public:
    explicit SystemThread(std::function<void()> body) : body_(std::move(body)) {
        NTSTATUS status = PsCreateSystemThread(&handle_, THREAD_ALL_ACCESS, nullptr, nullptr, &clientId_,
                                               &SystemThread::start, this);
        EXPECT_EQ(status, STATUS_SUCCESS);
        PVOID object = nullptr;
        EXPECT_EQ(ObReferenceObjectByHandle(handle_, SYNCHRONIZE, *PsThreadType, KernelMode, &object, nullptr),
                  STATUS_SUCCESS);
        thread_ = static_cast<PKTHREAD>(object);
    }
    ~SystemThread() { join(); }
    SystemThread(const SystemThread&) = delete;
    SystemThread& operator=(const SystemThread&) = delete;

    // Waits for the thread's end; returns its exit status.
    NTSTATUS join() {
        if (thread_ != nullptr) {
            EXPECT_EQ(KeWaitForSingleObject(thread_, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
            exitStatus_ = thread_->ExitStatus;
            ObDereferenceObject(thread_);
            thread_ = nullptr;
            ZwClose(handle_);
        }
        return exitStatus_;
    }

    PKTHREAD object() const { return thread_; }
    HANDLE handle() const { return handle_; }
    const CLIENT_ID& clientId() const { return clientId_; }

private:
    static VOID start(PVOID self) { static_cast<SystemThread*>(self)->body_(); }

    std::function<void()> body_;
    HANDLE handle_ = nullptr;
    CLIENT_ID clientId_{};
    PKTHREAD thread_ = nullptr;
    NTSTATUS exitStatus_ = STATUS_PENDING;
};

// Spins (yielding) until `condition` holds; fails the test after a generous bound
// instead of hanging.
inline bool eventually(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "condition not reached";
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

inline bool waitersReach(PVOID object, size_t count) {
    return eventually([&] { return platform::waitingThreadCount(object) == count; });
}

inline LARGE_INTEGER relativeMs(int64_t ms) {
    LARGE_INTEGER value;
    value.QuadPart = -ms * 10'000;
    return value;
}

inline NTSTATUS poll(PVOID object) {
    LARGE_INTEGER zero{};
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &zero);
}

inline NTSTATUS waitForever(PVOID object) {
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
}

}  // namespace ua::test
