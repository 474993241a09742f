// Bounded string routines with the safe-string contract: a destination of zero
// or more than NTSTRSAFE_MAX_CCH characters is refused; the result is always
// null-terminated; a cut result is reported as STATUS_BUFFER_OVERFLOW.
#include <cstdio>

#include "platform/km/ex.h"

namespace {

// Zero is refused because even an empty result needs one character for its terminator.
bool validCount(SIZE_T cch) { return cch != 0 && cch <= NTSTRSAFE_MAX_CCH; }

NTSTATUS vprintfChars(PSTR destination, SIZE_T cch, PCSTR format, va_list args) {
    if (destination == nullptr) return STATUS_INVALID_PARAMETER;
    if (!validCount(cch)) {
        // An oversized count still leaves an empty string behind. A zero count means there is no
        // character to write to, so the destination stays untouched.
        if (cch != 0) destination[0] = '\0';
        return STATUS_INVALID_PARAMETER;
    }
    if (format == nullptr) {
        destination[0] = '\0';
        return STATUS_INVALID_PARAMETER;
    }
    // vsnprintf writes at most cch characters including the terminator, and returns the length the
    // full text would have had.
    int n = vsnprintf(destination, cch, format, args);
    if (n < 0) {
        destination[0] = '\0';
        return STATUS_INVALID_PARAMETER;
    }
    // The terminator is not counted in n, so n equal to cch is already a cut. With cch 4, "abc"
    // gives 3 and succeeds; "abcd" gives 4, stores "abc" and reports overflow.
    return static_cast<SIZE_T>(n) >= cch ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

template <typename Char>
NTSTATUS copyChars(Char* destination, SIZE_T cch, const Char* source) {
    if (destination == nullptr) return STATUS_INVALID_PARAMETER;
    if (!validCount(cch)) {
        if (cch != 0) destination[0] = Char{};
        return STATUS_INVALID_PARAMETER;
    }
    if (source == nullptr) {
        destination[0] = Char{};
        return STATUS_INVALID_PARAMETER;
    }
    SIZE_T i = 0;
    // Stopping at i + 1 < cch reserves the last slot for the terminator. With cch 1 nothing is
    // copied and the result is empty.
    for (; i + 1 < cch && source[i] != Char{}; ++i) destination[i] = source[i];
    destination[i] = Char{};
    // The character at which the loop stopped tells a full copy from a cut one. For cch 4 and
    // "abcd", i is 3 and source[3] is 'd', so the result is an overflow.
    return source[i] == Char{} ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

}  // namespace

NTSTATUS RtlStringCbVPrintfA(PSTR destination, SIZE_T cbDest, PCSTR format, va_list args) {
    return vprintfChars(destination, cbDest, format, args);
}

NTSTATUS RtlStringCchVPrintfA(PSTR destination, SIZE_T cchDest, PCSTR format, va_list args) {
    return vprintfChars(destination, cchDest, format, args);
}

NTSTATUS RtlStringCbPrintfA(PSTR destination, SIZE_T cbDest, PCSTR format, ...) {
    va_list args;
    va_start(args, format);
    NTSTATUS status = vprintfChars(destination, cbDest, format, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCchPrintfA(PSTR destination, SIZE_T cchDest, PCSTR format, ...) {
    va_list args;
    va_start(args, format);
    NTSTATUS status = vprintfChars(destination, cchDest, format, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCbCopyA(PSTR destination, SIZE_T cbDest, PCSTR source) {
    return copyChars(destination, cbDest, source);
}

NTSTATUS RtlStringCbCopyW(PWSTR destination, SIZE_T cbDest, PCWSTR source) {
    // The division drops an odd trailing byte: 7 bytes hold 3 characters. A size of 1 becomes 0
    // characters and is refused without a write.
    return copyChars(destination, cbDest / sizeof(WCHAR), source);
}

NTSTATUS RtlStringCchCopyW(PWSTR destination, SIZE_T cchDest, PCWSTR source) {
    return copyChars(destination, cchDest, source);
}

NTSTATUS RtlStringCbLengthW(PCWSTR s, SIZE_T cbMax, SIZE_T* length) {
    SIZE_T cchMax = cbMax / sizeof(WCHAR);
    // Cleared first, so each failure path leaves a length of 0.
    if (length != nullptr) *length = 0;
    if (s == nullptr || cchMax > NTSTRSAFE_MAX_CCH) return STATUS_INVALID_PARAMETER;
    for (SIZE_T i = 0; i < cchMax; ++i) {
        if (s[i] == u'\0') {
            // The length is given in bytes without the terminator: three characters give 6.
            if (length != nullptr) *length = i * sizeof(WCHAR);
            return STATUS_SUCCESS;
        }
    }
    return STATUS_INVALID_PARAMETER;  // no terminator within cbMax
}
