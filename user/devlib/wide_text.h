// Small helpers over null-terminated UTF-16 texts. Letter case is folded for
// ASCII letters only: the texts compared here (instance ids, interface paths)
// are ASCII.
#pragma once

#include <cstddef>

#include "platform/win32/windef.h"
#include "shared/model_profile.h"

UA_PROFILE_NAMESPACE_BEGIN

size_t WideLength(const WCHAR* text);
// Length of the text within the first `limit` characters (no null needed there).
size_t WideLengthWithin(const WCHAR* text, size_t limit);
WCHAR WideToLower(WCHAR c);
bool WideEquals(const WCHAR* a, const WCHAR* b);
bool WideEqualsIgnoreCase(const WCHAR* a, const WCHAR* b);
// Position of the first occurrence of `part` in `text`, or -1; letter case counts.
ptrdiff_t WideFind(const WCHAR* text, const WCHAR* part);
// Copies `source` with its null when it fits `capacity` characters; false (and
// `destination` left empty) when it does not.
bool WideCopy(WCHAR* destination, size_t capacity, const WCHAR* source);

UA_PROFILE_NAMESPACE_END
