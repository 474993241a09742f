// Windows and message queues: a hidden window on its own thread as a driver
// runs one, timers on the machine clock, the power broadcast, and refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/km/clock.h"
#include "platform/win32/faults.h"
#include "platform/win32/process.h"
#include "platform/win32/windows.h"
#include "tests/support/machine_fixture.h"

namespace ua::test {
namespace {

using platform::UserProcess;

constexpr UINT kMarker = WM_APP + 1;  // posted by the test; the window answers by setting `marked`

// What the window thread shares with the test.
struct Shared {
    // Manual reset, so it stays signalled once set. The thread stores the window before setting
    // it, so a test that has waited on it may read window and createParameter without a lock.
    HANDLE ready = nullptr;   // the window exists (or failed)
    HANDLE marked = nullptr;  // a kMarker was handled (auto reset)
    HANDLE ticked = nullptr;  // a WM_TIMER was handled (auto reset)
    HWND window = nullptr;
    bool messageOnly = false;
    // Atomic because the test reads the counts and the power values while the window thread is
    // still running.
    std::atomic<int> ticks{0};
    std::atomic<DWORD> powerThread{0};
    std::atomic<WPARAM> powerEvent{0};
    std::vector<UINT> lifecycle;  // WM_CREATE, WM_DESTROY, WM_NCDESTROY in order (window thread only)
    void* createParameter = nullptr;
    DWORD loopEnd = 0;  // GetMessageW's result that ended the loop
};
// SetUp points it at the fixture's state. The window procedure dereferences it unchecked, so it
// must stay set for as long as a test window can receive messages.
Shared* g_shared = nullptr;  // the window procedure's way to the test's state

// Runs on the window's own thread. WM_CREATE arrives inside CreateWindowExW, before the caller has
// stored the handle, so the procedure works from g_shared and not from Shared::window. Returning 0
// there lets the creation go on; -1 would abort it.
LRESULT testWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CREATE:
            g_shared->lifecycle.push_back(message);
            g_shared->createParameter = reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams;
            return 0;
        case WM_DESTROY:
        case WM_NCDESTROY: g_shared->lifecycle.push_back(message); return 0;
        case WM_TIMER:
            // Count first, then signal: a test woken by ticked must already see the new number.
            ++g_shared->ticks;
            SetEvent(g_shared->ticked);
            return 0;
        case WM_POWERBROADCAST:
            g_shared->powerEvent = wParam;
            g_shared->powerThread = GetCurrentThreadId();
            return TRUE;
        case kMarker: SetEvent(g_shared->marked); return 0;
        default: return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

DWORD windowThread(LPVOID parameter) {
    auto* shared = static_cast<Shared*>(parameter);
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = testWindowProc;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.lpszClassName = u"TestHiddenWindow";
    if (RegisterClassExW(&windowClass) == 0) return 1;
    // The last argument comes back in WM_CREATE as lpCreateParams, which the first test compares
    // with the address of shared_. HWND_MESSAGE as parent makes a message-only window, one that
    // broadcasts do not reach.
    shared->window = CreateWindowExW(0, u"TestHiddenWindow", u"hidden", WS_OVERLAPPED, 0, 0, 0, 0,
                                     shared->messageOnly ? HWND_MESSAGE : nullptr, nullptr, instance, shared);
    // Set even when creation failed, so the waiting test wakes and finds a null window instead of
    // hanging.
    SetEvent(shared->ready);
    if (shared->window == nullptr) return 1;
    MSG msg;
    BOOL result;
    // GetMessageW returns 0 for WM_QUIT and -1 for an error, so a plain truth test would keep
    // looping on errors. loopEnd keeps the two apart: 0 after a quit, 0xFFFFFFFF after an error.
    while ((result = GetMessageW(&msg, nullptr, 0, 0)) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    shared->loopEnd = static_cast<DWORD>(result);
    // Destruction has to happen on this thread, which owns the window, and it sends WM_DESTROY and
    // WM_NCDESTROY directly, with no loop needed. The class can go only after its window; removing
    // it lets a later thread in the same process register the name again. The stale handle stays
    // in shared->window for the tests to probe.
    DestroyWindow(shared->window);
    UnregisterClassW(u"TestHiddenWindow", instance);
    return 0;
}

class WindowsTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        g_shared = &shared_;
        process_ = std::make_unique<UserProcess>("host.exe");
    }
    void TearDown() override {
        // The process goes before g_shared is cleared, because the window procedure would
        // otherwise dereference null if a message still reached it.
        process_.reset();
        g_shared = nullptr;
        MachineTest::TearDown();
    }
    // Starts the window thread and waits for its window.
    HANDLE startWindowThread() {
        shared_.ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // Auto reset: each successful wait consumes the signal, so the next roundTrip or tick has
        // to wait for a new one.
        shared_.marked = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        shared_.ticked = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        HANDLE thread = CreateThread(nullptr, 0, windowThread, &shared_, 0, nullptr);
        EXPECT_EQ(WaitForSingleObject(shared_.ready, INFINITE), WAIT_OBJECT_0);
        return thread;
    }
    // Every message posted before this returns has been handled.
    void roundTrip() {
        // Posted messages are handled in order, so once the marker has been answered, those posted
        // ahead of it are done. WM_TIMER is no posted message and gets no such promise.
        ASSERT_TRUE(PostMessageW(shared_.window, kMarker, 0, 0));
        ASSERT_EQ(WaitForSingleObject(shared_.marked, INFINITE), WAIT_OBJECT_0);
    }
    void endWindowThread(HANDLE thread) {
        // PostQuitMessage would put the quit into the calling thread's own queue, so WM_QUIT is
        // posted to the window to reach the other thread. The events are closed only after that
        // thread has ended, since it may signal them until then.
        EXPECT_TRUE(PostMessageW(shared_.window, WM_QUIT, 0, 0));
        EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        CloseHandle(thread);
        CloseHandle(shared_.ready);
        CloseHandle(shared_.marked);
        CloseHandle(shared_.ticked);
    }

    Shared shared_;
    std::unique_ptr<UserProcess> process_;
};

TEST_F(WindowsTest, HiddenWindowLivesOnItsThreadUntilAPostedQuit) {
    process_->run([&] {
        HANDLE thread = startWindowThread();
        ASSERT_NE(shared_.window, nullptr);
        EXPECT_EQ(shared_.createParameter, &shared_) << "WM_CREATE carries the creation parameter";
        DWORD process = 0;
        EXPECT_EQ(GetWindowThreadProcessId(shared_.window, &process), GetThreadId(thread));
        EXPECT_EQ(process, GetCurrentProcessId());
        // Class names compare without regard to case, so the lower-case spelling finds
        // TestHiddenWindow.
        EXPECT_EQ(FindWindowW(u"testhiddenwindow", nullptr), shared_.window);
        roundTrip();
        endWindowThread(thread);
        EXPECT_EQ(shared_.loopEnd, 0u) << "WM_QUIT ends GetMessageW with 0";
        // Reading the plain vector is fine here because endWindowThread has waited for the thread
        // that fills it.
        EXPECT_EQ(shared_.lifecycle, (std::vector<UINT>{WM_CREATE, WM_DESTROY, WM_NCDESTROY}));
        EXPECT_FALSE(IsWindow(shared_.window));
        EXPECT_FALSE(PostMessageW(shared_.window, kMarker, 0, 0));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    });
}

TEST_F(WindowsTest, TimersFollowTheMachineClockAndStopWhenKilledFromAnotherThread) {
    process_->run([&] {
        HANDLE thread = startWindowThread();
        // The period of 11 ms lies above the 10 ms minimum of SetTimer, so the first step of 11 ms
        // below makes the timer due exactly once.
        ASSERT_EQ(SetTimer(shared_.window, 2, 11, nullptr), 2u);
        roundTrip();
        EXPECT_EQ(shared_.ticks.load(), 0) << "no time has passed";

        machine().clock().advanceMs(11);
        ASSERT_EQ(WaitForSingleObject(shared_.ticked, INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(shared_.ticks.load(), 1);
        // A late queue gets one WM_TIMER, not one per period missed.
        machine().clock().advanceMs(50);
        // Counted from SetTimer, the clock went from 11 to 61 ms, past the due times 22, 33, 44
        // and 55, yet the count may rise only from 1 to 2.
        ASSERT_EQ(WaitForSingleObject(shared_.ticked, INFINITE), WAIT_OBJECT_0);
        // WM_TIMER is delivered only when no posted message is waiting, so a marker can overtake
        // it. The second round trip gives a surplus tick another turn to show up before the count
        // is read.
        roundTrip();
        roundTrip();
        EXPECT_EQ(shared_.ticks.load(), 2);

        EXPECT_TRUE(KillTimer(shared_.window, 2));
        EXPECT_FALSE(KillTimer(shared_.window, 2)) << "killed already";
        EXPECT_EQ(platform::windowTimers(), 0u);
        // Another 50 ms would cover several periods of a live timer; the count has to stay at 2.
        machine().clock().advanceMs(50);
        roundTrip();
        roundTrip();
        EXPECT_EQ(shared_.ticks.load(), 2);
        endWindowThread(thread);
    });
}

TEST_F(WindowsTest, PowerBroadcastRunsOnTheWindowsThreadAndSkipsMessageOnlyWindows) {
    process_->run([&] {
        HANDLE thread = startWindowThread();
        platform::broadcastPowerEvent(PBT_APMSUSPEND);
        EXPECT_EQ(shared_.powerEvent.load(), PBT_APMSUSPEND) << "handled before the broadcast returned";
        EXPECT_EQ(shared_.powerThread.load(), GetThreadId(thread));
        endWindowThread(thread);
    });
    process_->run([&] {
        shared_.messageOnly = true;
        // The first run left PBT_APMSUSPEND here. Zero is neither of the two events used, so it
        // can stand for "nothing arrived".
        shared_.powerEvent = 0;
        HANDLE thread = startWindowThread();
        platform::broadcastPowerEvent(PBT_APMRESUMEAUTOMATIC);
        // If the broadcast had been posted to the window instead of skipped, it would be handled
        // before this marker, and the check below would catch it.
        roundTrip();
        EXPECT_EQ(shared_.powerEvent.load(), 0u);
        endWindowThread(thread);
    });
}

TEST_F(WindowsTest, RefusalsSayWhy) {
    process_->run([&] {
        EXPECT_EQ(CreateWindowExW(0, u"NoSuchClass", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr),
                  nullptr);
        EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);

        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = DefWindowProcW;
        windowClass.lpszClassName = u"Plain";
        ASSERT_NE(RegisterClassExW(&windowClass), 0);
        EXPECT_EQ(RegisterClassExW(&windowClass), 0);
        EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);

        // The injected error is used up by one call: the next CreateWindowExW fails with it and
        // the identical call after that succeeds.
        platform::failWin32Call(platform::Win32Call::CreateWindowEx, ERROR_NOT_ENOUGH_MEMORY);
        EXPECT_EQ(CreateWindowExW(0, u"Plain", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
        HWND window = CreateWindowExW(0, u"Plain", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(window, nullptr);
        EXPECT_FALSE(UnregisterClassW(u"Plain", nullptr));
        EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);

        // Only the owner thread destroys; any thread of the process posts and kills timers.
        struct Other {
            HWND window;
            // Both results start as the opposite of what is expected, so a thread that never ran
            // cannot pass the checks.
            BOOL destroyed, posted;
            DWORD error;
        } other{window, TRUE, FALSE, 0};
        HANDLE thread = CreateThread(
            nullptr, 0,
            [](LPVOID p) -> DWORD {
                auto* o = static_cast<Other*>(p);
                o->destroyed = DestroyWindow(o->window);
                // Read at once, because the last error belongs to this thread and the following
                // PostMessageW could overwrite it.
                o->error = GetLastError();
                o->posted = PostMessageW(o->window, WM_NULL, 0, 0);
                return 0;
            },
            &other, 0, nullptr);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        EXPECT_FALSE(other.destroyed);
        EXPECT_EQ(other.error, ERROR_ACCESS_DENIED);
        EXPECT_TRUE(other.posted);
        MSG msg;
        // This thread runs no message loop, so the WM_NULL posted by the other thread is still in
        // its queue. PeekMessageW fetches it without blocking.
        EXPECT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(msg.hwnd, window);
        // The bad handle makes GetMessageW return -1 at once instead of waiting for a message.
        EXPECT_EQ(GetMessageW(&msg, reinterpret_cast<HWND>(0x1234), 0, 0), -1) << "not a window of this thread";

        EXPECT_TRUE(DestroyWindow(window));
        EXPECT_TRUE(UnregisterClassW(u"Plain", nullptr));
        EXPECT_FALSE(UnregisterClassW(u"Plain", nullptr));
        EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);
        EXPECT_EQ(SetTimer(window, 1, 100, nullptr), 0u) << "a destroyed window";
    });
}

}  // namespace
}  // namespace ua::test
