// Windows, their classes, the threads' message queues and timers, and the
// power broadcast, on the machine clock.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/km/ke.h"
#include "platform/km/machine_local.h"
#include "platform/km/ob.h"
#include "platform/win32/errhandlingapi.h"
#include "platform/win32/faults.h"
#include "platform/win32/win32_internal.h"
#include "platform/win32/winerror.h"
#include "platform/win32/winuser.h"

using namespace platform;
using namespace platform::win32;

namespace {

// Keeps windows, classes, message queues and timers in one WindowState under one mutex. Posting or
// sending adds an entry to the queue of the window's thread and sets its wake event; GetMessageW
// takes entries through takeMessage and waits on that event when there are none. Timers are not
// queued: takeMessage builds WM_TIMER from the timer list once one is due. Window procedures run
// with the mutex released, as they may call back into these functions. The end of a thread or
// process removes its records without sending destroy messages.
constexpr UINT kMinimumTimerPeriod = 10;  // USER_TIMER_MINIMUM

// A message sent from another thread. Sender and receiver share it, and done is set under the
// state's mutex after result is written, so a sender that sees done can read the result.
struct Sent {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    LRESULT result = 0;
    bool done = false;
};

struct Queue {
    // A synchronization event stays set until one wait consumes it, so a post made just before the
    // owner starts waiting is not lost.
    Queue() { KeInitializeEvent(&wake, SynchronizationEvent, FALSE); }
    DWORD threadId = 0;
    ULONG processId = 0;
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<Sent>> sent;
    // Quit is a flag rather than a posted message, which lets takeMessage hold it back until no
    // matching posted message is left.
    bool quit = false;
    int quitCode = 0;
    KEVENT wake;  // set at every post, send and timer change
};

struct Window {
    std::u16string className;  // folded
    std::u16string name;
    WNDPROC proc = nullptr;
    HINSTANCE instance = nullptr;
    ULONG processId = 0;
    // The creating thread: its queue receives the window's messages, and it alone may destroy the
    // window.
    PKTHREAD thread = nullptr;
    bool messageOnly = false;
    LONG_PTR userData = 0;
};

struct WindowClass {
    ULONG processId = 0;
    std::u16string name;  // folded
    HINSTANCE instance = nullptr;
    WNDPROC proc = nullptr;
};

struct Timer {
    HWND hwnd = nullptr;
    PKTHREAD thread = nullptr;  // the thread whose queue gets it
    ULONG processId = 0;
    UINT_PTR id = 0;
    UINT period = 0;
    ULONGLONG due = 0;  // ms of interrupt time
    TIMERPROC proc = nullptr;
};

struct WindowState {
    std::mutex mutex;
    // Shared by the senders of all threads, so it is notified with notify_all and each sender
    // checks its own done flag.
    std::condition_variable sentDone;
    std::map<HWND, Window> windows;
    std::vector<WindowClass> classes;
    // Queues are held by pointer and dropped at their thread's end, so the address of a wake event
    // stays valid while its own thread waits on it.
    std::map<PKTHREAD, std::unique_ptr<Queue>> queues;
    std::vector<Timer> timers;
    // Handles grow by 4 and are not reused: 0x10010, then 0x10014.
    ULONG_PTR nextWindow = 0x10010;
    ATOM nextAtom = 0xC100;
    UINT_PTR nextThreadTimer = 0x7FF0;
};
MachineLocal<WindowState> g_windows;

// Interrupt time counts 100 ns units, so 25,000 units give 2 ms.
ULONGLONG nowMs() { return KeQueryInterruptTime() / 10'000; }

ULONG processNow() { return currentProcess().id(); }

// Creates the queue on first use. The caller holds the mutex, here and in the helpers below that
// take a WindowState.
Queue& queueOf(WindowState& w, PKTHREAD thread) {
    auto& slot = w.queues[thread];
    if (!slot) {
        slot = std::make_unique<Queue>();
        slot->threadId = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(thread->UniqueThread));
        slot->processId = processNow();
    }
    return *slot;
}

// Does nothing for a thread without a queue: it cannot be waiting in GetMessageW, which creates
// the queue before it waits.
void wakeQueue(WindowState& w, PKTHREAD thread) {
    auto it = w.queues.find(thread);
    if (it != w.queues.end()) KeSetEvent(&it->second->wake, 0, FALSE);
}

// The pointer is good only while the mutex is held or the window's record is known to stay.
Window* findWindow(WindowState& w, HWND hwnd) {
    auto it = w.windows.find(hwnd);
    return it == w.windows.end() ? nullptr : &it->second;
}

// A null hwnd accepts everything, while a given one also shuts out thread messages, whose hwnd is
// null. Low and high both 0 mean no range; otherwise both ends are included.
bool matches(const MSG& msg, HWND hwnd, UINT low, UINT high) {
    if (hwnd != nullptr && msg.hwnd != hwnd) return false;
    if (low == 0 && high == 0) return true;
    return msg.message >= low && msg.message <= high;
}

// Removes a window's records; the caller has run its destroy messages.
void forgetWindow(WindowState& w, HWND hwnd) {
    // Sent messages stay in the queue. When takeMessage reaches them, callWindow finds no window
    // and yields 0, so their senders still return.
    Window* window = findWindow(w, hwnd);
    if (window == nullptr) return;
    std::erase_if(w.timers, [&](const Timer& t) { return t.hwnd == hwnd; });
    if (auto q = w.queues.find(window->thread); q != w.queues.end()) {
        std::erase_if(q->second->posted, [&](const MSG& m) { return m.hwnd == hwnd; });
    }
    w.windows.erase(hwnd);
}

// Ends a queue: its waiting senders return.
void dropQueue(WindowState& w, PKTHREAD thread) {
    auto it = w.queues.find(thread);
    if (it == w.queues.end()) return;
    // The messages were not run, so these senders get the initial result of 0. The flags must be
    // set before the erase, which drops the queue's share of them.
    for (auto& sent : it->second->sent) sent->done = true;
    w.queues.erase(it);
    w.sentDone.notify_all();
}

// Copies the procedure under the mutex and calls it after release: the mutex is not recursive, and
// a procedure may create, destroy or post. A window that is gone gives 0.
LRESULT callWindow(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    WNDPROC proc = nullptr;
    {
        WindowState& w = g_windows.get();
        std::lock_guard guard(w.mutex);
        if (Window* window = findWindow(w, hwnd)) proc = window->proc;
    }
    return proc != nullptr ? proc(hwnd, message, wParam, lParam) : 0;
}

// One message of the calling thread's queue: sent messages run at once;
// true with *msg when a posted message, a quit or a due timer was taken.
enum class Take { Message, None, Invalid };
Take takeMessage(LPMSG msg, HWND hwnd, UINT low, UINT high, bool remove, ULONGLONG* nextDue) {
    WindowState& w = g_windows.get();
    PKTHREAD self = KeGetCurrentThread();
    for (;;) {
        // The lock is taken anew on each pass, and the window is checked again, because a sent
        // message's procedure may have destroyed it.
        std::unique_lock lock(w.mutex);
        if (hwnd != nullptr) {
            Window* window = findWindow(w, hwnd);
            if (window == nullptr || window->thread != self) {
                SetLastError(ERROR_INVALID_WINDOW_HANDLE);
                return Take::Invalid;
            }
        }
        Queue& q = queueOf(w, self);
        // Sent messages go first and ignore the filter, since another thread is blocked on each of
        // them.
        if (!q.sent.empty()) {
            std::shared_ptr<Sent> sent = q.sent.front();
            q.sent.pop_front();
            // The entry is already off the queue, so a procedure that asks for messages itself
            // will not run it a second time.
            lock.unlock();
            sent->result = callWindow(sent->hwnd, sent->message, sent->wParam, sent->lParam);
            lock.lock();
            sent->done = true;
            w.sentDone.notify_all();
            continue;
        }
        for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
            if (!matches(*it, hwnd, low, high)) continue;
            *msg = *it;
            if (remove) q.posted.erase(it);
            return Take::Message;
        }
        // Reached only when no posted message matches. The filter is not applied to WM_QUIT, and a
        // call that does not remove leaves the flag set for the next one.
        if (q.quit) {
            *msg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q.quitCode), 0, static_cast<DWORD>(nowMs()), {}};
            if (remove) q.quit = false;
            return Take::Message;
        }
        ULONGLONG now = nowMs();
        *nextDue = ~0ull;
        // Timers come last, so posted messages hold them back. For those not yet due, the earliest
        // due time goes to nextDue, from which GetMessageW computes its timeout.
        for (Timer& t : w.timers) {
            if (t.thread != self) continue;
            MSG timer{t.hwnd, WM_TIMER, t.id, reinterpret_cast<LPARAM>(t.proc), static_cast<DWORD>(now), {}};
            if (!matches(timer, hwnd, low, high)) continue;
            if (t.due <= now) {
                *msg = timer;
                // One WM_TIMER however late: the period starts again now.
                if (remove) t.due = now + t.period;
                return Take::Message;
            }
            *nextDue = std::min(*nextDue, t.due);
        }
        return Take::None;
    }
}

}  // namespace

ATOM RegisterClassExW(const WNDCLASSEXW* lpwcx) {
    if (lpwcx == nullptr || lpwcx->lpfnWndProc == nullptr || textOf(lpwcx->lpszClassName).empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    DWORD error;
    if (takeWin32Fault(Win32Call::RegisterClassEx, &error)) return 0;
    WindowState& w = g_windows.get();
    std::lock_guard guard(w.mutex);
    std::u16string name = foldText(textOf(lpwcx->lpszClassName));
    ULONG process = processNow();
    // The key is process, folded name and instance, so one process may register a name again under
    // another instance.
    for (const WindowClass& c : w.classes) {
        if (c.processId == process && c.name == name && c.instance == lpwcx->hInstance) {
            SetLastError(ERROR_CLASS_ALREADY_EXISTS);
            return 0;
        }
    }
    w.classes.push_back(WindowClass{process, name, lpwcx->hInstance, lpwcx->lpfnWndProc});
    // The atom comes from a counter and is not stored with the class; windows are created by
    // looking up the name.
    return w.nextAtom++;
}

BOOL UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance) {
    WindowState& w = g_windows.get();
    std::lock_guard guard(w.mutex);
    std::u16string name = foldText(textOf(lpClassName));
    ULONG process = processNow();
    auto it = std::find_if(w.classes.begin(), w.classes.end(), [&](const WindowClass& c) {
        return c.processId == process && c.name == name && c.instance == hInstance;
    });
    if (it == w.classes.end()) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    // Windows are matched by process and class name without the instance, so any window of that
    // name in the process keeps the class registered.
    for (const auto& [hwnd, window] : w.windows) {
        if (window.processId == process && window.className == name) {
            SetLastError(ERROR_CLASS_HAS_WINDOWS);
            return FALSE;
        }
    }
    w.classes.erase(it);
    return TRUE;
}

HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                     int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam) {
    unwindIfTerminated();
    DWORD error;
    if (takeWin32Fault(Win32Call::CreateWindowEx, &error)) return nullptr;
    WindowState& w = g_windows.get();
    HWND hwnd = nullptr;
    {
        std::lock_guard guard(w.mutex);
        std::u16string name = foldText(textOf(lpClassName));
        ULONG process = processNow();
        const WindowClass* found = nullptr;
        for (const WindowClass& c : w.classes) {
            // There is no early exit, so among classes of one name the last registered wins; the
            // instance plays no part in the lookup.
            if (c.processId == process && c.name == name) found = &c;
        }
        if (found == nullptr) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        hwnd = reinterpret_cast<HWND>(w.nextWindow);
        w.nextWindow += 4;
        Window window;
        window.className = name;
        window.name = std::u16string(textOf(lpWindowName));
        window.proc = found->proc;
        window.instance = hInstance;
        window.processId = process;
        window.thread = KeGetCurrentThread();
        window.messageOnly = hWndParent == HWND_MESSAGE;
        // The window has to be in the map before WM_NCCREATE, because callWindow finds the
        // procedure there.
        w.windows.emplace(hwnd, std::move(window));
        // Gives the creating thread its queue now, so that posts, sends and PostThreadMessageW
        // find it.
        queueOf(w, KeGetCurrentThread());
    }
    // The structure lives on this stack, so the pointer passed in lParam is valid only during the
    // two creation messages.
    CREATESTRUCTW create{lpParam,  hInstance, hMenu,      hWndParent,  nHeight,          nWidth,
                         Y,        X,         static_cast<LONG>(dwStyle), lpWindowName, lpClassName, dwExStyle};
    auto parameter = reinterpret_cast<LPARAM>(&create);
    // A refusal here is undone with WM_NCDESTROY alone; WM_DESTROY is sent only for a window that
    // got as far as WM_CREATE.
    if (callWindow(hwnd, WM_NCCREATE, 0, parameter) == 0) {
        callWindow(hwnd, WM_NCDESTROY, 0, 0);
        std::lock_guard guard(w.mutex);
        forgetWindow(w, hwnd);
        return nullptr;
    }
    if (callWindow(hwnd, WM_CREATE, 0, parameter) == -1) {
        DestroyWindow(hwnd);
        return nullptr;
    }
    return hwnd;
}

BOOL DestroyWindow(HWND hWnd) {
    WindowState& w = g_windows.get();
    {
        std::lock_guard guard(w.mutex);
        Window* window = findWindow(w, hWnd);
        if (window == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        // The destroy messages run on the calling thread, so another thread, even one of the same
        // process, is refused.
        if (window->thread != KeGetCurrentThread()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
    }
    // The record stays until both messages have run, so the procedure can still use the handle and
    // its user data.
    callWindow(hWnd, WM_DESTROY, 0, 0);
    callWindow(hWnd, WM_NCDESTROY, 0, 0);
    std::lock_guard guard(w.mutex);
    forgetWindow(w, hWnd);
    return TRUE;
}

BOOL IsWindow(HWND hWnd) {
    WindowState& w = g_windows.get();
    std::lock_guard guard(w.mutex);
    return findWindow(w, hWnd) != nullptr;
}

HWND FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName) {
    WindowState& w = g_windows.get();
    std::lock_guard guard(w.mutex);
    std::u16string name = foldText(textOf(lpClassName));
    // The map is ordered by handle and handles only grow, so the oldest match is returned. A null
    // class or window name matches any.
    for (const auto& [hwnd, window] : w.windows) {
        if (window.messageOnly) continue;
        if (lpClassName != nullptr && window.className != name) continue;
        if (lpWindowName != nullptr && window.name != textOf(lpWindowName)) continue;
        return hwnd;
    }
    return nullptr;
}

DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
    WindowState& w = g_windows.get();
    std::lock_guard guard(w.mutex);
    Window* window = findWindow(w, hWnd);
    if (window == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // The process id is written only on success; for an unknown window the caller's variable stays
    // as it was.
    if (lpdwProcessId != nullptr) *lpdwProcessId = window->processId;
    return static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(window->thread->UniqueThread));
}

LONG_PTR SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
    WindowState& w = g_windows.get();
    std::lock_guard guard(w.mutex);
    Window* window = findWindow(w, hWnd);
    if (window == nullptr || nIndex != GWLP_USERDATA) {
        SetLastError(window == nullptr ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The previous value starts out as 0, so a first store returns 0 as well, the same value as a
    // failure.
    LONG_PTR previous = window->userData;
    window->userData = dwNewLong;
    return previous;
}

LONG_PTR GetWindowLongPtrW(HWND hWnd, int nIndex) {
    WindowState& w = g_windows.get();
    std::lock_guard guard(w.mutex);
    Window* window = findWindow(w, hWnd);
    if (window == nullptr || nIndex != GWLP_USERDATA) {
        SetLastError(window == nullptr ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
        return 0;
    }
    return window->userData;
}

LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM, LPARAM) {
    switch (Msg) {
        // A nonzero answer lets CreateWindowExW go on; the default 0 for WM_CREATE also accepts
        // the window.
        case WM_NCCREATE: return TRUE;
        case WM_CLOSE: DestroyWindow(hWnd); return 0;
        default: return 0;
    }
}

// Returns 1 for a message, 0 for WM_QUIT and -1 for a null message pointer or a window that is not
// the calling thread's, so a loop has to tell -1 from true.
BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
    if (lpMsg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    WindowState& w = g_windows.get();
    for (;;) {
        unwindIfTerminated();
        ULONGLONG nextDue = ~0ull;
        Take taken = takeMessage(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true, &nextDue);
        if (taken == Take::Invalid) return -1;
        if (taken == Take::Message) return lpMsg->message == WM_QUIT ? FALSE : TRUE;
        PKEVENT wake = nullptr;
        {
            std::lock_guard guard(w.mutex);
            wake = &queueOf(w, KeGetCurrentThread()).wake;
        }
        LARGE_INTEGER timeout;
        PLARGE_INTEGER wait = nullptr;
        if (nextDue != ~0ull) {
            ULONGLONG now = nowMs();
            // Milliseconds become a relative timeout: due at 1250 with now at 1000 gives
            // -2,500,000. A timer that came due in the meantime gives 0, and the wait returns at
            // once.
            timeout.QuadPart = -static_cast<LONGLONG>(nextDue > now ? nextDue - now : 0) * 10'000;
            wait = &timeout;
        }
        PVOID objects[2] = {wake, terminationEventOfCurrentThread()};
        ULONG count = objects[1] != nullptr ? 2 : 1;
        // A wake-up only means that something may have changed; the loop asks takeMessage again,
        // and a message outside the filter leads back to waiting. Two objects fit the thread's
        // built-in wait blocks, so none are passed.
        NTSTATUS status = KeWaitForMultipleObjects(count, objects, WaitAny, UserRequest, UserMode, FALSE, wait, nullptr);
        if (count == 2 && status == STATUS_WAIT_0 + 1) throw ThreadUnwind{};
    }
}

BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
    if (lpMsg == nullptr) return FALSE;
    ULONGLONG nextDue = 0;
    // Peeking also runs pending sent messages. An invalid window reads as FALSE, like an empty
    // queue, and the due time is dropped because nothing waits here.
    return takeMessage(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0, &nextDue) ==
           Take::Message;
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageW(const MSG* lpMsg) {
    if (lpMsg == nullptr) return 0;
    // takeMessage puts the timer's callback in lParam. When there is one it runs instead of the
    // window procedure, which is how timers without a window are served.
    if (lpMsg->message == WM_TIMER && lpMsg->lParam != 0) {
        reinterpret_cast<TIMERPROC>(lpMsg->lParam)(lpMsg->hwnd, WM_TIMER, lpMsg->wParam, lpMsg->time);
        return 0;
    }
    if (lpMsg->hwnd == nullptr) return 0;
    return callWindow(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    WindowState& w = g_windows.get();
    std::lock_guard guard(w.mutex);
    Window* window = findWindow(w, hWnd);
    if (window == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // The message goes to the thread that owns the window, whichever thread posts it.
    Queue& q = queueOf(w, window->thread);
    q.posted.push_back(MSG{hWnd, Msg, wParam, lParam, static_cast<DWORD>(nowMs()), {}});
    KeSetEvent(&q.wake, 0, FALSE);
    return TRUE;
}

BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
    WindowState& w = g_windows.get();
    std::lock_guard guard(w.mutex);
    for (auto& [thread, q] : w.queues) {
        // Only threads that already have a queue can be found; for others the call fails with
        // ERROR_INVALID_THREAD_ID.
        if (q->threadId != idThread) continue;
        q->posted.push_back(MSG{nullptr, Msg, wParam, lParam, static_cast<DWORD>(nowMs()), {}});
        KeSetEvent(&q->wake, 0, FALSE);
        return TRUE;
    }
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
}

VOID PostQuitMessage(int nExitCode) {
    WindowState& w = g_windows.get();
    std::lock_guard guard(w.mutex);
    Queue& q = queueOf(w, KeGetCurrentThread());
    q.quit = true;
    q.quitCode = nExitCode;
    KeSetEvent(&q.wake, 0, FALSE);
}

LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    WindowState& w = g_windows.get();
    auto sent = std::make_shared<Sent>(Sent{hWnd, Msg, wParam, lParam});
    {
        std::unique_lock lock(w.mutex);
        Window* window = findWindow(w, hWnd);
        if (window == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        if (window->thread != KeGetCurrentThread()) {
            Queue& q = queueOf(w, window->thread);
            q.sent.push_back(sent);
            KeSetEvent(&q.wake, 0, FALSE);
            // The wait releases the mutex, which the receiving thread needs to take the message.
            // It ends when the procedure has run or when dropQueue gives the message up at the
            // receiver's end.
            w.sentDone.wait(lock, [&] { return sent->done; });
            return sent->result;
        }
    }
    // For a window of the calling thread the procedure runs directly, ahead of anything in the
    // queue.
    return callWindow(hWnd, Msg, wParam, lParam);
}

UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc) {
    DWORD error;
    if (takeWin32Fault(Win32Call::SetTimer, &error)) return 0;
    WindowState& w = g_windows.get();
    std::lock_guard guard(w.mutex);
    PKTHREAD thread = KeGetCurrentThread();
    ULONG process = processNow();
    if (hWnd != nullptr) {
        Window* window = findWindow(w, hWnd);
        // Any thread of the window's process may set the timer, but WM_TIMER goes to the window's
        // own thread.
        if (window == nullptr || window->processId != process) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        thread = window->thread;
    } else {
        // Without a window the caller's id is ignored and a fresh one is returned, which KillTimer
        // then needs.
        nIDEvent = w.nextThreadTimer++;
    }
    // Shorter periods are raised: 1 ms becomes 10 ms.
    UINT period = std::max(uElapse, kMinimumTimerPeriod);
    // Setting a window's timer again under the same id replaces it and restarts its period.
    std::erase_if(w.timers, [&](const Timer& t) { return t.hwnd != nullptr && t.hwnd == hWnd && t.id == nIDEvent; });
    w.timers.push_back(Timer{hWnd, thread, process, nIDEvent, period, nowMs() + period, lpTimerFunc});
    // A thread already waiting has computed its timeout without this timer, so it must wake and
    // compute it again.
    wakeQueue(w, thread);
    queueOf(w, thread);
    return nIDEvent;
}

BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent) {
    WindowState& w = g_windows.get();
    std::lock_guard guard(w.mutex);
    ULONG process = processNow();
    size_t removed = std::erase_if(w.timers, [&](const Timer& t) {
        // A timer without a window can be ended only by the thread that set it; a window's timer
        // by any thread of its process.
        return t.hwnd == hWnd && t.id == uIDEvent && t.processId == process &&
               (hWnd != nullptr || t.thread == KeGetCurrentThread());
    });
    if (removed == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

HCURSOR LoadCursorW(HINSTANCE, LPCWSTR lpCursorName) {
    // The system cursors exist; a program's own cursor resources do not.
    auto id = reinterpret_cast<ULONG_PTR>(lpCursorName);
    // Values below 0x10000 are resource ids, not string pointers. Adding 0x10000 makes a nonnull
    // handle: id 0x7F00 gives 0x17F00.
    return id < 0x10000 ? reinterpret_cast<HCURSOR>(0x00010000 + id) : nullptr;
}

LPWSTR CharLowerW(LPWSTR lpsz) {
    auto value = reinterpret_cast<ULONG_PTR>(lpsz);
    // A value below 0x10000 is a single character in place of a pointer: 0x41 comes back as 0x61,
    // and null comes back as null.
    if (value < 0x10000) {
        auto c = static_cast<char16_t>(value);
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        return reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(c));
    }
    // Strings are changed in place up to the terminator, and only the letters A to Z are folded.
    for (WCHAR* p = lpsz; *p != 0; ++p) {
        if (*p >= u'A' && *p <= u'Z') *p = static_cast<WCHAR>(*p - u'A' + u'a');
    }
    return lpsz;
}

namespace platform {

void broadcastPowerEvent(WPARAM event) {
    // The handles are collected first because SendMessageW takes the same mutex. A window
    // destroyed before its turn just makes that send return 0.
    std::vector<HWND> targets;
    {
        WindowState& w = g_windows.get();
        std::lock_guard guard(w.mutex);
        for (const auto& [hwnd, window] : w.windows) {
            if (!window.messageOnly) targets.push_back(hwnd);
        }
    }
    for (HWND hwnd : targets) SendMessageW(hwnd, WM_POWERBROADCAST, event, 0);
}

unsigned windowTimers() {
    WindowState& w = g_windows.get();
    std::lock_guard guard(w.mutex);
    return static_cast<unsigned>(w.timers.size());
}

}  // namespace platform

namespace platform::win32 {

void endWindowsOfCurrentThread() {
    // With no window state on this machine there is nothing to end.
    WindowState* w = g_windows.tryGet();
    if (w == nullptr) return;
    PKTHREAD self = KeGetCurrentThread();
    std::lock_guard guard(w->mutex);
    // Collected before removal, since forgetWindow erases from the map being walked.
    std::vector<HWND> owned;
    for (const auto& [hwnd, window] : w->windows) {
        if (window.thread == self) owned.push_back(hwnd);
    }
    for (HWND hwnd : owned) forgetWindow(*w, hwnd);
    // forgetWindow took the windows' timers; this removes the thread's timers that have no window.
    std::erase_if(w->timers, [&](const Timer& t) { return t.thread == self; });
    // Dropping the queue last releases the senders still blocked on this thread.
    dropQueue(*w, self);
}

// Queues are left alone here; each goes with its own thread in endWindowsOfCurrentThread.
void endWindowsOfProcess(ULONG processId) {
    WindowState* w = g_windows.tryGet();
    if (w == nullptr) return;
    std::lock_guard guard(w->mutex);
    std::vector<HWND> owned;
    for (const auto& [hwnd, window] : w->windows) {
        if (window.processId == processId) owned.push_back(hwnd);
    }
    for (HWND hwnd : owned) forgetWindow(*w, hwnd);
    std::erase_if(w->timers, [&](const Timer& t) { return t.processId == processId; });
    // Classes belong to the process, so they go here and not at a thread's end.
    std::erase_if(w->classes, [&](const WindowClass& c) { return c.processId == processId; });
}

}  // namespace platform::win32
