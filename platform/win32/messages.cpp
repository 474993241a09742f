// Registered window messages: one number per text for the whole machine.
#include "platform/win32/errhandlingapi.h"
#include "platform/win32/faults.h"
#include "platform/win32/win32_internal.h"
#include "platform/win32/winuser.h"

using namespace platform;
using namespace platform::win32;

// Numbers each distinct text from a machine-wide counter and remembers it, so a repeat gets the
// first number back. Texts are keyed by foldText(), and one lock covers lookup and insert so that
// two threads cannot number the same text twice. After 0xFFFF new texts fail, while known ones
// still resolve.
UINT RegisterWindowMessageW(LPCWSTR lpString) {
    DWORD error;
    if (takeWin32Fault(Win32Call::RegisterWindowMessage, &error)) return 0;
    std::u16string_view text = textOf(lpString);
    if (text.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Win32State& s = state();
    std::lock_guard guard(s.atomMutex);
    std::u16string key = foldText(text);
    if (auto it = s.messageAtoms.find(key); it != s.messageAtoms.end()) return it->second;
    if (s.nextMessage > 0xFFFF) {  // the atom table is full
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    UINT message = s.nextMessage++;
    s.messageAtoms.emplace(std::move(key), message);
    return message;
}
