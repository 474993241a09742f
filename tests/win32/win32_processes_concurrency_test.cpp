// Processes whose threads meet through named objects, timed waits ended by the
// machine clock, and a synchronous registry notification.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "platform/km/clock.h"
#include "platform/km/registry.h"
#include "platform/win32/process.h"
#include "platform/win32/windows.h"
#include "tests/support/machine_fixture.h"

namespace ua::test {
namespace {

using platform::UserProcess;

// Runs threads of simulated processes against each other and checks ownership, wake-ups and time.
// Code runs either through run(), which uses a process's own thread, or through startThread(),
// which adds another; mutex ownership follows the thread, so the choice decides the outcome. Where
// a wait depends on the machine clock or a registry change, the test first lets the other thread
// block and only then advances the clock or makes the change. Results written by threads are read
// after join().
class ProcessesConcurrencyTest : public MachineTest {
protected:
    // Waits until some thread has armed a timed wait on the clock.
    void awaitTimedWait() {
        while (machine().clock().pendingEvents() == 0) std::this_thread::yield();
    }
};

TEST_F(ProcessesConcurrencyTest, ThreadsOfTwoProcessesTakeTurnsUnderANamedMutex) {
    UserProcess panel("panel.exe"), host("host.exe");
    constexpr int kRounds = 500;
    int counter = 0;  // guarded by the mutex only
    auto worker = [&counter] {
        HANDLE mutex = CreateMutexW(nullptr, FALSE, u"Global\\State");
        ASSERT_NE(mutex, nullptr);
        for (int i = 0; i < kRounds; ++i) {
            ASSERT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);
            ASSERT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);  // recursion
            ++counter;
            // The two waits raised the depth to 2, so both releases are needed; after one, the
            // other threads would still be shut out.
            ASSERT_TRUE(ReleaseMutex(mutex));
            ASSERT_TRUE(ReleaseMutex(mutex));
        }
        CloseHandle(mutex);
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.push_back(panel.startThread(worker));
        threads.push_back(host.startThread(worker));
    }
    for (auto& t : threads) t.join();
    // Two threads in each of two processes, 500 rounds each: 2000. A lost increment would mean
    // that two threads were inside at once.
    EXPECT_EQ(counter, 4 * kRounds);
    EXPECT_FALSE(panel.run([] { return platform::namedObjectExists(u"Global\\State"); }));
}

TEST_F(ProcessesConcurrencyTest, AMutexWhoseOwnerThreadEndsIsAbandoned) {
    UserProcess panel("panel.exe"), host("host.exe");
    HANDLE inHost = host.run([] { return CreateMutexW(nullptr, FALSE, u"Global\\State"); });
    panel.startThread([] {
                HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\State");
                ASSERT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);
                // Closing the handle does not release the mutex, and inHost keeps the object
                // alive, so the thread's end leaves it abandoned.
                CloseHandle(mutex);  // the thread ends owning it
            })
        .join();
    DWORD result = 0;
    host.startThread([&] {
            result = WaitForSingleObject(inHost, INFINITE);
            ReleaseMutex(inHost);
        })
        .join();
    EXPECT_EQ(result, WAIT_ABANDONED);
}

TEST_F(ProcessesConcurrencyTest, OnlyTheOwnerThreadReleases) {
    UserProcess p("p.exe");
    // run() takes ownership on the process's own thread. The last run() uses that same thread and
    // can release, while startThread() in between gets a different one.
    HANDLE mutex = p.run([] { return CreateMutexW(nullptr, TRUE, nullptr); });
    DWORD error = 0;
    BOOL released = TRUE;
    DWORD waited = 0;
    p.startThread([&] {
         released = ReleaseMutex(mutex);
         error = GetLastError();
         waited = WaitForSingleObject(mutex, 0);
     }).join();
    EXPECT_FALSE(released);
    EXPECT_EQ(error, ERROR_NOT_OWNER);
    EXPECT_EQ(waited, WAIT_TIMEOUT);  // still the creator's
    p.run([&] { EXPECT_TRUE(ReleaseMutex(mutex)); });
}

// Each process runs on a thread of its own: a mutex one process holds is not
// another's to take again or to release, whichever host thread calls run().
TEST_F(ProcessesConcurrencyTest, ProcessesDrivenFromOneTestThreadDoNotShareAThread) {
    UserProcess host("host.exe"), other("host.exe");
    // Separate threads matter here: if both processes ran on the test thread, the zero-timeout
    // wait in other would count as recursion and succeed.
    EXPECT_EQ(host.run([] { return WaitForSingleObject(CreateMutexW(nullptr, FALSE, u"Global\\Host"), 0); }),
              WAIT_OBJECT_0);
    other.run([] {
        HANDLE mutex = CreateMutexW(nullptr, FALSE, u"Global\\Host");
        EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
        EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT);
        EXPECT_FALSE(ReleaseMutex(mutex));
        EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    });
    EXPECT_NE(host.run([] { return GetCurrentThreadId(); }), other.run([] { return GetCurrentThreadId(); }));
    EXPECT_EQ(host.run([] { return GetCurrentThreadId(); }), host.run([] { return GetCurrentThreadId(); }));
    EXPECT_FALSE(host.onOwnThread());
    // A nested run() must execute directly, since waiting for its own busy thread would never
    // finish.
    EXPECT_TRUE(host.run([&] { return host.onOwnThread() && host.run([] { return true; }); }));  // nested: at once
    // Its thread ends with the process: the mutex it held is abandoned.
    host.end();
    // other never closed its handle from above, so the mutex outlives host and can report the
    // abandonment.
    EXPECT_EQ(other.run([] { return WaitForSingleObject(OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\Host"), 0); }),
              WAIT_ABANDONED);
    // An exception leaves run() on the caller's side.
    EXPECT_THROW(other.run([] { throw std::runtime_error("in the process"); }), std::runtime_error);
}

using ProcessesDeathTest = ProcessesConcurrencyTest;

TEST_F(ProcessesDeathTest, ARunAfterTheEndOrAnEndFromInsideStops) {
    // EXPECT_DEATH runs the block in a child process and matches the text against its error
    // output, so the test itself carries on.
    EXPECT_DEATH(
        {
            UserProcess p("p.exe");
            p.end();
            p.run([] {});
        },
        "PROCESS_ENDED");
    EXPECT_DEATH(
        {
            UserProcess p("p.exe");
            p.run([&] { p.end(); });
        },
        "PROCESS_ENDED_FROM_ITSELF");
}

TEST_F(ProcessesConcurrencyTest, EventsCarryAPingPongBetweenProcesses) {
    UserProcess panel("panel.exe"), host("host.exe");
    constexpr int kRounds = 200;
    std::atomic<int> pongs{0};
    // Both events are auto-reset, so each SetEvent lets one wait through. They exist before either
    // thread starts, so the responder's opens by name succeed, and a ping sent before it waits
    // stays signalled.
    HANDLE ready = panel.run([] { return CreateEventW(nullptr, FALSE, FALSE, u"Ping"); });
    HANDLE answer = panel.run([] { return CreateEventW(nullptr, FALSE, FALSE, u"Pong"); });
    std::thread responder = host.startThread([&] {
        HANDLE ping = OpenEventW(SYNCHRONIZE, FALSE, u"Ping");
        HANDLE pong = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"Pong");
        for (int i = 0; i < kRounds; ++i) {
            ASSERT_EQ(WaitForSingleObject(ping, INFINITE), WAIT_OBJECT_0);
            // Counted before pong is set: the caller wakes to find exactly i + 1, for example 1
            // after the first ping.
            ++pongs;
            SetEvent(pong);
        }
        CloseHandle(ping);
        CloseHandle(pong);
    });
    std::thread caller = panel.startThread([&] {
        for (int i = 0; i < kRounds; ++i) {
            SetEvent(ready);
            ASSERT_EQ(WaitForSingleObject(answer, INFINITE), WAIT_OBJECT_0);
            ASSERT_EQ(pongs.load(), i + 1);
        }
    });
    caller.join();
    responder.join();
}

TEST_F(ProcessesConcurrencyTest, TimedWaitsAndSleepsEndWithTheMachineClock) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD result = 0;
    std::thread waiter([&] { result = WaitForSingleObject(event, 100); });
    // Advancing before the wait is armed would leave its deadline counted from the later time, and
    // nothing would move the clock again to end it.
    awaitTimedWait();
    machine().clock().advanceMs(99);
    machine().clock().advanceMs(1);
    waiter.join();
    EXPECT_EQ(result, WAIT_TIMEOUT);

    DWORD before = timeGetTime(), after = 0;
    std::thread sleeper([&] {
        Sleep(50);
        after = timeGetTime();
    });
    awaitTimedWait();
    machine().clock().advanceMs(50);
    sleeper.join();
    EXPECT_EQ(after - before, 50u);
    CloseHandle(event);
}

TEST_F(ProcessesConcurrencyTest, SynchronousRegistryNotificationReturnsAtTheChange) {
    UserProcess p("panel.exe");
    const std::u16string path = platform::currentUserKeyPath() + u"\\SOFTWARE\\VELK";
    // The key has to exist first, or the watcher's open fails and no watch is ever armed for the
    // loop below.
    machine().registry().createKeyPath(path);
    LSTATUS result = -1;
    std::thread watcher = p.startThread([&] {
        HKEY key;
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\VELK", 0, KEY_NOTIFY, &key), ERROR_SUCCESS);
        result = RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, FALSE);
        RegCloseKey(key);
    });
    while (machine().registry().pendingWatchCount() == 0) std::this_thread::yield();
    // Written only once a watch is pending; an earlier write would go unnoticed and leave the
    // watcher blocked.
    machine().registry().setDword(path, u"buffer_size_index", 20);
    watcher.join();
    EXPECT_EQ(result, ERROR_SUCCESS);
}

}  // namespace
}  // namespace ua::test
