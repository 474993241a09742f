/*
 * Measures, compares, searches and copies null-terminated UTF-16 texts with index loops that
 * allocate nothing.
 */
#include "user/devlib/wide_text.h"

UA_PROFILE_NAMESPACE_BEGIN

size_t WideLength(const WCHAR* text) {
    size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

size_t WideLengthWithin(const WCHAR* text, size_t limit) {
    size_t n = 0;
    while (n < limit && text[n] != 0) ++n;
    return n;
}

WCHAR WideToLower(WCHAR c) { return (c >= u'A' && c <= u'Z') ? static_cast<WCHAR>(c - u'A' + u'a') : c; }

bool WideEquals(const WCHAR* a, const WCHAR* b) {
    size_t i = 0;
    for (; a[i] != 0 && b[i] != 0; ++i) {
        if (a[i] != b[i]) return false;
    }
    return a[i] == b[i];
}

bool WideEqualsIgnoreCase(const WCHAR* a, const WCHAR* b) {
    size_t i = 0;
    for (; a[i] != 0 && b[i] != 0; ++i) {
        if (WideToLower(a[i]) != WideToLower(b[i])) return false;
    }
    // At least one side is null here, so no folding is needed: "ab" against "ABC" compares 0 with
    // 'C' and fails.
    return a[i] == b[i];
}

ptrdiff_t WideFind(const WCHAR* text, const WCHAR* part) {
    const size_t partLength = WideLength(part);
    for (size_t start = 0; text[start] != 0; ++start) {
        // part[i] is not null below partLength, so the null of text ends the match before the scan
        // can pass it.
        size_t i = 0;
        while (i < partLength && text[start + i] == part[i]) ++i;
        if (i == partLength) return static_cast<ptrdiff_t>(start);
    }
    // An empty part gets here only when text is empty too.
    return partLength == 0 ? 0 : -1;
}

bool WideCopy(WCHAR* destination, size_t capacity, const WCHAR* source) {
    if (capacity == 0) return false;
    const size_t length = WideLengthWithin(source, capacity);
    // Length equal to capacity leaves no room for the null: with capacity 4, "abc" fits and "abcd"
    // fails.
    if (length >= capacity) {
        destination[0] = 0;
        return false;
    }
    for (size_t i = 0; i < length; ++i) destination[i] = source[i];
    destination[length] = 0;
    return true;
}

UA_PROFILE_NAMESPACE_END
