// Counted UTF-16 strings. Lengths are in bytes; Buffer need not be terminated,
// and a routine terminates only when the buffer has room beyond Length.
#include <algorithm>

#include "platform/km/ex.h"

namespace {

// Adding the two bytes of the null gives 0xFFFE, which still fits in a USHORT.
constexpr USHORT kMaxUnicodeLength = 0xFFFC;  // the largest even length with room for a null
// This limit includes the null, so the longest text is 0xFFFD bytes.
constexpr USHORT kMaxAnsiLength = 0xFFFE;

size_t charCount(PCUNICODE_STRING s) { return s->Length / sizeof(WCHAR); }

void terminateIfRoom(PUNICODE_STRING s) {
    // With Length 6 and MaximumLength 8 the null goes to Buffer[3]. With MaximumLength 7 it would
    // not fit and the text stays unterminated.
    if (s->Length + sizeof(WCHAR) <= s->MaximumLength) s->Buffer[charCount(s)] = u'\0';
}

size_t wideLength(PCWSTR s) {
    size_t n = 0;
    while (s[n] != u'\0') ++n;
    return n;
}

NTSTATUS appendChars(PUNICODE_STRING destination, PCWSTR source, size_t bytes) {
    // The sum is formed in size_t, so it cannot wrap at 16 bits. An append that does not fit is
    // refused whole and leaves the destination unchanged.
    if (destination->Length + bytes > destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    // Length counts bytes, hence the char pointer. memmove allows the source to overlap the
    // destination, as when a string is appended to itself.
    std::memmove(reinterpret_cast<char*>(destination->Buffer) + destination->Length, source, bytes);
    destination->Length = static_cast<USHORT>(destination->Length + bytes);
    terminateIfRoom(destination);
    return STATUS_SUCCESS;
}

// Letters beyond F also get values, such as 16 for 'G'. These and the 99 are not below any
// accepted base, so the caller's one comparison rejects them.
int digitValue(WCHAR c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'z') return c - u'a' + 10;
    if (c >= u'A' && c <= u'Z') return c - u'A' + 10;
    return 99;
}

}  // namespace

VOID RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
    if (source == nullptr) {
        destination->Length = destination->MaximumLength = 0;
        destination->Buffer = nullptr;
        return;
    }
    size_t bytes = wideLength(source) * sizeof(WCHAR);
    // A longer source is cut without an error. MaximumLength then becomes 0xFFFE, although the
    // character after the cut is not a null.
    if (bytes > kMaxUnicodeLength) bytes = kMaxUnicodeLength;
    destination->Length = static_cast<USHORT>(bytes);
    destination->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    // Nothing is copied: the string borrows the source, which has to outlive it. The const_cast
    // does not make a literal writable.
    destination->Buffer = const_cast<PWSTR>(source);
}

VOID RtlInitAnsiString(PANSI_STRING destination, PCSTR source) {
    if (source == nullptr) {
        destination->Length = destination->MaximumLength = 0;
        destination->Buffer = nullptr;
        return;
    }
    size_t bytes = std::strlen(source);
    if (bytes > kMaxAnsiLength - 1) bytes = kMaxAnsiLength - 1;
    destination->Length = static_cast<USHORT>(bytes);
    destination->MaximumLength = static_cast<USHORT>(bytes + 1);
    destination->Buffer = const_cast<PCHAR>(source);
}

LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
    size_t n = std::min(charCount(a), charCount(b));
    for (size_t i = 0; i < n; ++i) {
        WCHAR ca = a->Buffer[i];
        WCHAR cb = b->Buffer[i];
        if (caseInsensitive) {
            ca = RtlUpcaseUnicodeChar(ca);
            cb = RtlUpcaseUnicodeChar(cb);
        }
        // The result is the distance between the first differing characters, after upper-casing if
        // that was asked for. Only its sign matters for ordering.
        if (ca != cb) return static_cast<LONG>(ca) - static_cast<LONG>(cb);
    }
    // With equal common parts the shorter string sorts first: "ab" against "abc" gives 4 - 6 = -2.
    return static_cast<LONG>(a->Length) - static_cast<LONG>(b->Length);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
    // Different lengths settle the answer without looking at a character.
    if (a->Length != b->Length) return FALSE;
    return RtlCompareUnicodeString(a, b, caseInsensitive) == 0 ? TRUE : FALSE;
}

BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING prefix, PCUNICODE_STRING s, BOOLEAN caseInsensitive) {
    if (prefix->Length > s->Length) return FALSE;
    // A view of the first prefix->Length bytes of s, with no copy. The check above keeps it inside
    // s, and an empty prefix matches any string.
    UNICODE_STRING head{prefix->Length, prefix->Length, s->Buffer};
    return RtlCompareUnicodeString(prefix, &head, caseInsensitive) == 0 ? TRUE : FALSE;
}

VOID RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
    if (source == nullptr || source->Buffer == nullptr) {
        destination->Length = 0;
        return;
    }
    // Cut to what fits, on a character boundary.
    USHORT bytes = std::min(source->Length, destination->MaximumLength) & static_cast<USHORT>(~1u);
    // For a source of 8 bytes and a MaximumLength of 7, bytes is 6: three characters are copied,
    // with no room for a null. The cut is not reported.
    std::memmove(destination->Buffer, source->Buffer, bytes);
    destination->Length = bytes;
    terminateIfRoom(destination);
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
    if (source == nullptr || source->Length == 0) return STATUS_SUCCESS;
    return appendChars(destination, source->Buffer, source->Length);
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source) {
    if (source == nullptr) return STATUS_SUCCESS;
    return appendChars(destination, source, wideLength(source) * sizeof(WCHAR));
}

// Bases 2, 8, 10 and 16 (0 means 10); hexadecimal digits are upper case. The
// digits must fit in MaximumLength; the null is added when there is room.
NTSTATUS RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING string) {
    if (base == 0) base = 10;
    if (base != 2 && base != 8 && base != 10 && base != 16) return STATUS_INVALID_PARAMETER;
    // Sized for the longest case, a 32-bit value in base 2.
    WCHAR digits[32];
    size_t n = 0;
    // The body runs at least once, so 0 yields the digit "0". Digits come out lowest first: 26 in
    // base 16 gives 'A', then '1'.
    do {
        ULONG d = value % base;
        digits[n++] = static_cast<WCHAR>(d < 10 ? u'0' + d : u'A' + (d - 10));
        value /= base;
    } while (value != 0);
    // Tested before the first write, so a failure leaves the string as it was.
    if (n * sizeof(WCHAR) > string->MaximumLength) return STATUS_BUFFER_OVERFLOW;
    for (size_t i = 0; i < n; ++i) string->Buffer[i] = digits[n - 1 - i];
    string->Length = static_cast<USHORT>(n * sizeof(WCHAR));
    terminateIfRoom(string);
    return STATUS_SUCCESS;
}

// Leading blanks and a sign are skipped; with base 0 a "0x", "0o" or "0b"
// prefix picks the base, else 10. Parsing stops at the first character that is
// not a digit of the base; a string with no digits gives 0.
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING string, ULONG base, PULONG value) {
    if (base != 0 && base != 2 && base != 8 && base != 10 && base != 16) return STATUS_INVALID_PARAMETER;
    size_t n = charCount(string);
    size_t i = 0;
    while (i < n && string->Buffer[i] <= u' ') ++i;
    bool negative = false;
    if (i < n && (string->Buffer[i] == u'-' || string->Buffer[i] == u'+')) {
        negative = string->Buffer[i] == u'-';
        ++i;
    }
    if (base == 0) {
        base = 10;
        // Both prefix characters must lie inside the string. With an explicit base no prefix is
        // skipped: "0x1F" in base 16 stops at 'x' and gives 0.
        if (i + 1 < n && string->Buffer[i] == u'0') {
            switch (string->Buffer[i + 1]) {
                case u'x': base = 16; i += 2; break;
                case u'o': base = 8; i += 2; break;
                case u'b': base = 2; i += 2; break;
                default: break;
            }
        }
    }
    ULONG result = 0;
    for (; i < n; ++i) {
        int d = digitValue(string->Buffer[i]);
        if (d >= static_cast<int>(base)) break;
        // Values beyond 32 bits wrap without an error. A minus sign negates modulo 2^32, so "-5"
        // gives 0xFFFFFFFB.
        result = result * base + static_cast<ULONG>(d);
    }
    *value = negative ? 0u - result : result;
    return STATUS_SUCCESS;
}

VOID RtlFreeUnicodeString(PUNICODE_STRING string) {
    if (string == nullptr || string->Buffer == nullptr) return;
    ExFreePool(string->Buffer);
    // Clearing the pointer turns a second call on the same string into a no-op.
    string->Buffer = nullptr;
    string->Length = string->MaximumLength = 0;
}
