// Threads of user mode: CreateThread and its handle, TerminateThread's abandon
// form, user APCs, handle duplication and process handles.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/km/ke.h"
#include "platform/km/registry.h"
#include "platform/win32/faults.h"
#include "platform/win32/process.h"
#include "platform/win32/windows.h"
#include "tests/support/machine_fixture.h"

namespace ua::test {
namespace {

using platform::UserProcess;

// Follows user threads through their life: creation, exit codes, termination in mid-wait, and what
// happens to the mutexes, handles and registry watches they leave behind. Thread bodies are plain
// functions that get a pointer or handle as their parameter and report back through shared
// structs, events or global counters. A terminated thread is marked ended at once, while its OS
// thread unwinds later, at its next platform call or in its current wait; ending the process waits
// for that. Data that a body may still touch therefore has to outlive the process end.
class ThreadsTest : public MachineTest {};

// What a thread body saw; the tests own it, the threads only touch it while the
// test waits for them.
struct Probe {
    HANDLE event = nullptr;   // in the process's table
    HANDLE mutex = nullptr;
    HANDLE started = nullptr;
    HANDLE release = nullptr;
    // Atomic because the thread bodies write the counters while the test reads them.
    std::atomic<int> ran{0};
    std::atomic<int> pastWait{0};
};

DWORD setEventAndReturn42(LPVOID parameter) {
    auto* probe = static_cast<Probe*>(parameter);
    ++probe->ran;
    // The handle has meaning only in the creator's handle table, so the event gets set only if the
    // thread runs in that process.
    SetEvent(probe->event);
    return 42;
}

TEST_F(ThreadsTest, SuspendedThreadRunsAfterResumeInItsCreatorsProcessAndSignalsItsHandleWithTheExitCode) {
    UserProcess process("host.exe");
    Probe probe;
    process.run([&] {
        probe.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // a handle only this process has
        DWORD id = 0;
        // While suspended the thread has an id and a handle but has run nothing: the exit code is
        // STILL_ACTIVE and the handle is not signalled.
        HANDLE thread = CreateThread(nullptr, 0, setEventAndReturn42, &probe, CREATE_SUSPENDED, &id);
        ASSERT_NE(thread, nullptr);
        EXPECT_EQ(GetThreadId(thread), id);
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeThread(thread, &code));
        EXPECT_EQ(code, STILL_ACTIVE);
        EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
        EXPECT_EQ(probe.ran.load(), 0);

        // The return value is the suspend count before the call, so 1 means that this call let the
        // thread run. After the thread has ended the same call returns 0.
        EXPECT_EQ(ResumeThread(thread), 1u);
        EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(probe.ran.load(), 1);
        EXPECT_EQ(WaitForSingleObject(probe.event, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(GetExitCodeThread(thread, &code));
        EXPECT_EQ(code, 42u);
        EXPECT_EQ(ResumeThread(thread), 0u);
        EXPECT_TRUE(CloseHandle(thread));
        CloseHandle(probe.event);
    });
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The failure is injected at a call that would otherwise succeed, so no thread starts and the
    // closed event in the probe is not used.
    platform::failWin32Call(platform::Win32Call::CreateThread, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(CreateThread(nullptr, 0, setEventAndReturn42, &probe, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}

DWORD takeMutexAndReturn(LPVOID parameter) {
    auto* probe = static_cast<Probe*>(parameter);
    // Returning without a release is the point: the mutex is left owned by a thread that no longer
    // exists.
    WaitForSingleObject(probe->mutex, INFINITE);
    return 0;
}

TEST_F(ThreadsTest, MutexOwnedAtTheThreadsReturnIsAbandoned) {
    UserProcess process("host.exe");
    process.run([&] {
        Probe probe;
        probe.mutex = CreateMutexW(nullptr, FALSE, nullptr);
        HANDLE thread = CreateThread(nullptr, 0, takeMutexAndReturn, &probe, 0, nullptr);
        EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        // An abandoned mutex is still handed to the waiter, so this thread now owns it and must
        // release it.
        EXPECT_EQ(WaitForSingleObject(probe.mutex, 0), WAIT_ABANDONED);
        EXPECT_TRUE(ReleaseMutex(probe.mutex));
        CloseHandle(thread);
        CloseHandle(probe.mutex);
    });
}

// Takes the mutex, says so, and waits for a release that never comes.
DWORD takeMutexAndWait(LPVOID parameter) {
    auto* probe = static_cast<Probe*>(parameter);
    // Copied before the started event is set. From then on the test may terminate this thread and
    // free the probe, so reading the handle from it at the wait would touch freed memory.
    HANDLE release = probe->release;
    WaitForSingleObject(probe->mutex, INFINITE);
    SetEvent(probe->started);
    WaitForSingleObject(release, INFINITE);
    ++probe->pastWait;  // never: the probe may be gone by now
    return 0;
}

// The thread is abandoned while it waits: its handle is signalled and its mutex
// abandoned at once, and it unwinds without touching the probe the test frees
// (shown under AddressSanitizer).
TEST_F(ThreadsTest, TerminateThreadAbandonsAWaitingThread) {
    UserProcess process("host.exe");
    process.run([&] {
        // On the heap, so that it can be freed while the OS thread may still be unwinding; a late
        // access would then be detected.
        auto* probe = new Probe;
        probe->mutex = CreateMutexW(nullptr, FALSE, nullptr);
        probe->started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        probe->release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE thread = CreateThread(nullptr, 0, takeMutexAndWait, probe, 0, nullptr);
        // Terminating any earlier could catch the thread before it owns the mutex, and there would
        // be nothing to abandon.
        ASSERT_EQ(WaitForSingleObject(probe->started, INFINITE), WAIT_OBJECT_0);
        EXPECT_TRUE(TerminateThread(thread, 7));
        EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeThread(thread, &code));
        EXPECT_EQ(code, 7u);
        HANDLE mutex = probe->mutex;
        EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_ABANDONED);
        ReleaseMutex(mutex);
        // A repeated termination reports success but does not replace the first exit code.
        EXPECT_TRUE(TerminateThread(thread, 8));  // already ended: nothing changes
        EXPECT_TRUE(GetExitCodeThread(thread, &code));
        EXPECT_EQ(code, 7u);
        for (HANDLE h : {probe->mutex, probe->started, probe->release, thread}) CloseHandle(h);
        // Comes before the process end on purpose, since that is the call that waits for the OS
        // thread.
        delete probe;
    });
    process.end();  // waits for the OS thread
}

// A thread inside a driver: it holds a kernel mutex while it waits in the kernel.
struct InTheKernel {
    KMUTEX mutex;
    KEVENT holding;   // set once the mutex is held
    KEVENT leave;     // lets the driver go on
    KEVENT released;  // set once the driver released the mutex
};

DWORD holdKernelMutexInTheKernel(LPVOID parameter) {
    auto* k = static_cast<InTheKernel*>(parameter);
    // The body signals each stage so that the test can act at a known point: the mutex is held,
    // then the wait for leave, then the mutex is released.
    KeWaitForSingleObject(&k->mutex, Executive, KernelMode, FALSE, nullptr);
    KeSetEvent(&k->holding, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&k->leave, Executive, KernelMode, FALSE, nullptr);
    KeReleaseMutex(&k->mutex, FALSE);
    // This still uses the caller's struct after the thread was terminated, so the struct has to
    // live until the process end has waited for it.
    KeSetEvent(&k->released, IO_NO_INCREMENT, FALSE);
    return 0;
}

// Terminating a thread ends what it runs in user mode; the kernel mutex a driver
// holds in its context stays the driver's until the driver releases it.
TEST_F(ThreadsTest, TerminateThreadLeavesTheKernelMutexesADriverHoldsInItsContext) {
    UserProcess process("host.exe");
    InTheKernel k;
    KeInitializeMutex(&k.mutex, 0);
    // Notification events stay set once signalled, so neither side can miss a stage that the other
    // has already passed.
    for (KEVENT* e : {&k.holding, &k.leave, &k.released}) KeInitializeEvent(e, NotificationEvent, FALSE);
    process.run([&] {
        HANDLE thread = CreateThread(nullptr, 0, holdKernelMutexInTheKernel, &k, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        // Makes sure the driver's code holds the mutex before the thread is terminated.
        KeWaitForSingleObject(&k.holding, Executive, KernelMode, FALSE, nullptr);
        EXPECT_TRUE(TerminateThread(thread, 7));
        // A zero timeout polls. Passing a null pointer instead would wait forever on the held
        // mutex.
        LARGE_INTEGER poll{};
        EXPECT_EQ(KeWaitForSingleObject(&k.mutex, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT)
            << "still the driver's";
        // The terminated thread is still inside its kernel wait, and only this event lets it go on
        // to its own release.
        KeSetEvent(&k.leave, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&k.released, Executive, KernelMode, FALSE, nullptr);
        // STATUS_SUCCESS, and not an abandoned status, shows that the driver's release freed the
        // mutex and not the termination.
        EXPECT_EQ(KeWaitForSingleObject(&k.mutex, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
        KeReleaseMutex(&k.mutex, FALSE);
        CloseHandle(thread);
    });
    // The struct is declared after the process and so is destroyed before it; relying on the
    // destructor to wait would come too late.
    process.end();  // waits for the OS thread
}

// Globals, because the bodies using them get a handle or another struct as their parameter. The
// tests reset those they check, since values survive from one test to the next.
std::atomic<bool> g_go{false};
std::atomic<bool> g_spinning{false};
std::atomic<int> g_afterCall{0};
std::atomic<int> g_unwound{0};

struct CountsUnwinding {
    // Runs only if the stack is really unwound, so the count tells an orderly end from a thread
    // that just vanished.
    ~CountsUnwinding() { ++g_unwound; }
};

// Runs outside the platform until told, then makes a platform call.
DWORD spinThenSetEvent(LPVOID parameter) {
    CountsUnwinding guard;
    HANDLE event = static_cast<HANDLE>(parameter);
    g_spinning = true;
    // No platform call is made in the loop, so a terminated thread keeps spinning here until it is
    // told to go on.
    while (!g_go.load()) {
    }
    SetEvent(event);
    ++g_afterCall;
    return 0;
}

TEST_F(ThreadsTest, AbandonedThreadStopsAtItsNextPlatformCall) {
    g_go = false;
    g_spinning = false;
    g_afterCall = 0;
    g_unwound = 0;
    UserProcess process("host.exe");
    process.run([&] {
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE thread = CreateThread(nullptr, 0, spinThenSetEvent, event, 0, nullptr);
        // Ensures the termination hits a running thread; one that had not started would not create
        // its guard, and the unwinding count would stay 0.
        while (!g_spinning.load()) {
        }
        EXPECT_TRUE(TerminateThread(thread, 3));
        // Signalled already, although the OS thread is still in its loop.
        EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
        CloseHandle(thread);
        // Set only after the termination, so that SetEvent is the first platform call the
        // abandoned thread makes. Without it the process end would wait for a loop that never
        // finishes.
        g_go = true;
    });
    process.end();  // waits for the OS thread
    EXPECT_EQ(g_afterCall.load(), 0);  // SetEvent did not return to it
    EXPECT_EQ(g_unwound.load(), 1);  // its stack unwound

    // Terminated before it started: the routine never runs.
    UserProcess other("host.exe");
    Probe probe;
    other.run([&] {
        HANDLE thread = CreateThread(nullptr, 0, setEventAndReturn42, &probe, CREATE_SUSPENDED, nullptr);
        EXPECT_TRUE(TerminateThread(thread, 5));
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeThread(thread, &code));
        EXPECT_EQ(code, 5u);
        // Termination leaves the suspend count at 1. The resume succeeds, but the routine is not
        // entered.
        EXPECT_EQ(ResumeThread(thread), 1u);
        CloseHandle(thread);
    });
    // Read the counter only after the end has waited for the thread, otherwise 0 could just mean
    // "not yet".
    other.end();
    EXPECT_EQ(probe.ran.load(), 0);
}

TEST_F(ThreadsTest, ProcessEndUnwindsItsBlockedThreads) {
    g_unwound = 0;
    UserProcess process("host.exe");
    Probe probe;
    process.run([&] {
        probe.mutex = CreateMutexW(nullptr, FALSE, nullptr);
        // A semaphore and not an event: two threads post to it, and two sets of one event could
        // merge into a single wake-up.
        probe.started = CreateSemaphoreW(nullptr, 0, 2, nullptr);
        probe.release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        for (int i = 0; i < 2; ++i) {
            // Closing the handle at once does not stop the thread; it runs on without one.
            CloseHandle(CreateThread(
                nullptr, 0,
                [](LPVOID p) -> DWORD {
                    // Constructed before the semaphore is posted, so when both posts have been
                    // seen there are two guards waiting to be unwound.
                    CountsUnwinding guard;
                    auto* probe = static_cast<Probe*>(p);
                    HANDLE wait[] = {probe->release};
                    ReleaseSemaphore(probe->started, 1, nullptr);
                    SleepEx(INFINITE, FALSE);  // a sleep ends at the abandonment too
                    WaitForMultipleObjects(1, wait, FALSE, INFINITE);
                    return 0;
                },
                &probe, 0, nullptr));
        }
        // One wait per thread. Ending the process earlier could catch a thread before its guard
        // exists.
        for (int i = 0; i < 2; ++i) WaitForSingleObject(probe.started, INFINITE);
    });
    process.end(9);
    EXPECT_EQ(g_unwound.load(), 2);
}

TEST_F(ThreadsTest, QueuedUserApcRunsInTheThreadsAlertableWait) {
    UserProcess process("host.exe");
    process.run([&] {
        // Static, because a callback passed as a plain function pointer cannot capture a local
        // variable.
        static std::atomic<ULONG_PTR> s_data;
        s_data = 0;
        HANDLE thread = CreateThread(
            nullptr, 0,
            [](LPVOID) -> DWORD { return SleepEx(INFINITE, TRUE) == WAIT_IO_COMPLETION ? 1 : 0; }, nullptr, 0,
            nullptr);
        EXPECT_NE(QueueUserAPC([](ULONG_PTR data) { s_data = data; }, thread, 0x5A), 0u);
        EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        DWORD code = 0;
        GetExitCodeThread(thread, &code);
        EXPECT_EQ(code, 1u);
        EXPECT_EQ(s_data.load(), 0x5Au);
        CloseHandle(thread);
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // An event handle is valid but names no thread; failure is a return of 0.
        EXPECT_EQ(QueueUserAPC([](ULONG_PTR) {}, event, 0), 0u);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        CloseHandle(event);
    });
}

TEST_F(ThreadsTest, DuplicateHandleWithinAndAcrossProcesses) {
    UserProcess host("host.exe");
    UserProcess panel("panel.exe");
    // Receives a handle value from the panel's table. The host fills it in but cannot use it
    // itself.
    HANDLE inPanel = nullptr;
    HANDLE event = host.run([&] {
        HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE target = OpenProcess(PROCESS_DUP_HANDLE, FALSE, panel.id());
        EXPECT_NE(target, nullptr);
        // With DUPLICATE_SAME_ACCESS the access argument of 0 is ignored and the source's rights
        // are carried over.
        EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), e, target, &inPanel, 0, FALSE, DUPLICATE_SAME_ACCESS));
        // The process handle was only needed for the copy; the duplicate stays in the panel's
        // table.
        CloseHandle(target);
        return e;
    });
    panel.run([&] { EXPECT_TRUE(SetEvent(inPanel)); });
    host.run([&] {
        // The set made through the panel's handle is visible here, so both handles refer to one
        // event.
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
        // A duplicate with less access is refused what it was not given.
        HANDLE waitOnly = nullptr;
        EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &waitOnly, SYNCHRONIZE, FALSE, 0));
        EXPECT_EQ(WaitForSingleObject(waitOnly, 0), WAIT_OBJECT_0);
        // Waiting worked with SYNCHRONIZE alone, but setting needs the right to modify the event,
        // which this handle was not given.
        EXPECT_FALSE(SetEvent(waitOnly));
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        // Closing the source: the old handle is gone, the new one works.
        HANDLE moved = nullptr;
        EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &moved, 0, FALSE,
                                    DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
        EXPECT_FALSE(CloseHandle(event));
        // The reset succeeds, so the moved handle kept the modify right of its source.
        EXPECT_TRUE(ResetEvent(moved));
        // The current thread's pseudo-handle becomes a real one another thread can use.
        HANDLE self = nullptr;
        EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                                    DUPLICATE_SAME_ACCESS));
        // A copied pseudo-handle would mean whichever thread uses it; the duplicate names this
        // thread for good.
        EXPECT_EQ(GetThreadId(self), GetCurrentThreadId());
        HANDLE out = nullptr;
        EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), nullptr, GetCurrentProcess(), &out, 0, FALSE,
                                     DUPLICATE_SAME_ACCESS));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        // The original event handle is missing from the list because the move above already closed
        // it.
        for (HANDLE h : {waitOnly, moved, self}) CloseHandle(h);
    });
    panel.run([&] { CloseHandle(inPanel); });
}

TEST_F(ThreadsTest, ProcessHandleIsSignalledWithTheExitCodeWhenTheProcessEnds) {
    UserProcess panel("panel.exe");
    // Held by pointer so that the host object can be destroyed in mid-test, while the panel's
    // handle to it stays open.
    auto host = std::make_unique<UserProcess>("host.exe");
    ULONG hostId = host->id();
    HANDLE handle = panel.run([&] { return OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, hostId); });
    ASSERT_NE(handle, nullptr);
    panel.run([&] {
        EXPECT_EQ(GetProcessId(handle), hostId);
        EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_TIMEOUT);
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeProcess(handle, &code));
        EXPECT_EQ(code, STILL_ACTIVE);
    });
    // A thread of the panel waits for the host to end.
    HANDLE waiter = panel.run([&] {
        // The wait result becomes the thread's exit code, which lets the test read it after the
        // thread has ended.
        return CreateThread(
            nullptr, 0, [](LPVOID h) -> DWORD { return WaitForSingleObject(static_cast<HANDLE>(h), INFINITE); },
            handle, 0, nullptr);
    });
    host->end(3);
    host.reset();
    panel.run([&] {
        EXPECT_EQ(WaitForSingleObject(waiter, INFINITE), WAIT_OBJECT_0);
        // Starts at 99 because the expected WAIT_OBJECT_0 is 0, and a variable that was never
        // written must not pass.
        DWORD code = 99;
        EXPECT_TRUE(GetExitCodeThread(waiter, &code));
        EXPECT_EQ(code, WAIT_OBJECT_0);
        EXPECT_TRUE(GetExitCodeProcess(handle, &code));
        EXPECT_EQ(code, 3u);
        // The open handle keeps the exit code readable, but the id can no longer be opened once
        // the process has ended.
        EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, hostId), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        CloseHandle(waiter);
        CloseHandle(handle);
    });
}

struct Registration {
    HKEY key = nullptr;
    HANDLE event = nullptr;
    DWORD filter = 0;
};

DWORD registerAndReturn(LPVOID parameter) {
    auto* r = static_cast<Registration*>(parameter);
    // The last argument makes the call asynchronous: it returns at once, and the thread then ends
    // with the registration still pending. The status goes out as the exit code.
    return static_cast<DWORD>(RegNotifyChangeKeyValue(r->key, FALSE, r->filter, r->event, TRUE));
}

// A registration belongs to the registering thread unless it is thread-agnostic:
// that thread's end ends it, signalling its event.
TEST_F(ThreadsTest, RegistryNotificationEndsWithItsThreadUnlessThreadAgnostic) {
    UserProcess process("panel.exe");
    process.run([&] {
        struct Case {
            DWORD filter;
            bool signalledAtThreadEnd;
        } cases[] = {
            {REG_NOTIFY_CHANGE_LAST_SET, true},
            {REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_THREAD_AGNOSTIC, false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.filter);
            Registration r;
            ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Watched", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                      &r.key, nullptr),
                      ERROR_SUCCESS);
            r.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            r.filter = c.filter;
            HANDLE thread = CreateThread(nullptr, 0, registerAndReturn, &r, 0, nullptr);
            // The thread must have ended before the event is probed, because its end is what is
            // being tested.
            ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
            DWORD code = 1;
            GetExitCodeThread(thread, &code);
            EXPECT_EQ(code, static_cast<DWORD>(ERROR_SUCCESS));
            EXPECT_EQ(WaitForSingleObject(r.event, 0) == WAIT_OBJECT_0, c.signalledAtThreadEnd);
            EXPECT_EQ(machine().registry().pendingWatchCount(), c.signalledAtThreadEnd ? 0u : 1u);
            DWORD value = 1;
            // In the second row this write is what signals the event. In the first the event is
            // already set and, being manual-reset, stays so. The value is 1 in both rounds, so
            // writing an equal value counts as a change.
            RegSetValueExW(r.key, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4);
            EXPECT_EQ(WaitForSingleObject(r.event, 0), WAIT_OBJECT_0);
            CloseHandle(thread);
            CloseHandle(r.event);
            RegCloseKey(r.key);
        }
    });
}

}  // namespace
}  // namespace ua::test
