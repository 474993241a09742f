// Window messages: registered message numbers, machine-wide.
#pragma once

#include "platform/win32/windef.h"
#include "platform/win32/winerror.h"

constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

// The same text (compared without regard to case) gives the same number in
// every process of the machine, from 0xC000 up; 0 with ERROR_INVALID_PARAMETER
// for a null or empty text.
UINT RegisterWindowMessageW(LPCWSTR lpString);

// ---- Windows, message queues and timers --------------------------------------------
//
// A window belongs to the thread that created it; that thread's queue gets the
// window's posted messages and timers, and its GetMessageW runs the messages
// other threads send (the power broadcast). Timers run on the machine clock:
// GetMessageW hands out WM_TIMER when one is due, at most one per timer and
// period, after the posted messages. A thread's windows go when the thread
// ends, a process's classes and windows when the process ends.

struct HICON__;
using HICON = HICON__*;
using HCURSOR = HICON;
struct HBRUSH__;
using HBRUSH = HBRUSH__*;
struct HMENU__;
using HMENU = HMENU__*;

struct POINT {
    LONG x;
    LONG y;
};

using WNDPROC = LRESULT (*)(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
using TIMERPROC = VOID (*)(HWND hWnd, UINT uMsg, UINT_PTR idEvent, DWORD dwTime);

struct WNDCLASSEXW {
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
    HICON hIconSm;
};

struct CREATESTRUCTW {
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCWSTR lpszName;
    LPCWSTR lpszClass;
    DWORD dwExStyle;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};
using LPMSG = MSG*;

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_NCCREATE = 0x0081;
constexpr UINT WM_NCDESTROY = 0x0082;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_POWERBROADCAST = 0x0218;
constexpr UINT WM_DEVICECHANGE = 0x0219;

constexpr WPARAM PBT_APMSUSPEND = 0x0004;
constexpr WPARAM PBT_APMRESUMESUSPEND = 0x0007;
constexpr WPARAM PBT_APMRESUMEAUTOMATIC = 0x0012;
constexpr WPARAM PBT_POWERSETTINGCHANGE = 0x8013;

constexpr DWORD WS_OVERLAPPED = 0x00000000;
constexpr DWORD WS_POPUP = 0x80000000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_OVERLAPPEDWINDOW = 0x00CF0000;
constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000);
// The parent of a message-only window: it gets no broadcasts.
inline HWND const HWND_MESSAGE = reinterpret_cast<HWND>(static_cast<LONG_PTR>(-3));

constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;

constexpr int GWLP_USERDATA = -21;

inline LPCWSTR const IDC_ARROW = reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(32512));

// 0 with ERROR_CLASS_ALREADY_EXISTS for a name the process registered with the
// same instance, ERROR_INVALID_PARAMETER without a procedure or name.
ATOM RegisterClassExW(const WNDCLASSEXW* lpwcx);
// ERROR_CLASS_DOES_NOT_EXIST, ERROR_CLASS_HAS_WINDOWS while windows of it exist.
BOOL UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance);
// Runs WM_NCCREATE and WM_CREATE with the creation parameters; -1 from WM_CREATE
// (or FALSE from WM_NCCREATE) destroys the window and gives null.
// ERROR_CANNOT_FIND_WND_CLASS for an unknown class.
HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                     int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam);
// Only the owning thread (ERROR_ACCESS_DENIED otherwise); WM_DESTROY and
// WM_NCDESTROY, then the window's timers and queued messages go.
BOOL DestroyWindow(HWND hWnd);
BOOL IsWindow(HWND hWnd);
HWND FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName);
DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId);
LONG_PTR SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong);
LONG_PTR GetWindowLongPtrW(HWND hWnd, int nIndex);
LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

// Waits for a message of the calling thread's queue (hWnd null: any of its
// windows or the thread itself); 0 for WM_QUIT, -1 for a window that is not
// the thread's.
BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
BOOL TranslateMessage(const MSG* lpMsg);
LRESULT DispatchMessageW(const MSG* lpMsg);
// Queues to the window's thread; ERROR_INVALID_WINDOW_HANDLE for a window that
// does not exist.
BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
VOID PostQuitMessage(int nExitCode);
// Runs the window procedure at once on its own thread, or on the window's
// thread (in its GetMessageW) while the caller waits.
LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

// A timer of a window of the calling process: WM_TIMER every uElapse ms
// (at least 10) on the window's thread; the same id replaces the timer. The id,
// or 0 for a window that does not exist.
UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc);
// From any thread of the process. FALSE for a timer that does not exist.
BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent);

HCURSOR LoadCursorW(HINSTANCE hInstance, LPCWSTR lpCursorName);
// ASCII letters in place (the text, or a single character in the low word).
LPWSTR CharLowerW(LPWSTR lpsz);

namespace platform {
// The system's power broadcast: WM_POWERBROADCAST with `event` sent to every
// top-level window of the machine (message-only windows excluded), each run on
// its own thread; returns once all have run (or their threads ended).
void broadcastPowerEvent(WPARAM event);
// Timers that exist, machine-wide (for leak checks in tests).
unsigned windowTimers();
}  // namespace platform
