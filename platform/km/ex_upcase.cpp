// Upper-casing of UTF-16 code units for case-insensitive comparisons: the
// simple mappings of the scripts a device or registry name can carry (Latin,
// Greek, Cyrillic, Armenian, full-width Latin). Anything else maps to itself.
#include "platform/km/ex.h"

namespace {

// A run of code points whose lower-case form is `delta` above the upper-case one.
struct OffsetRange {
    char16_t first;
    char16_t last;
    char16_t delta;
};

// Runs of alternating upper (even or odd start) and lower case letters.
struct PairRange {
    char16_t first;  // the first upper-case letter
    char16_t last;   // the last lower-case letter
};

constexpr OffsetRange kOffsets[] = {
    {0x0061, 0x007A, 0x20},  // a-z
    {0x00E0, 0x00F6, 0x20},  // Latin-1 letters (0xF7 is the division sign)
    {0x00F8, 0x00FE, 0x20},
    {0x03B1, 0x03C1, 0x20},  // Greek
    {0x03C3, 0x03CB, 0x20},
    {0x03AD, 0x03AF, 0x25},
    {0x03CD, 0x03CE, 0x3F},
    {0x0430, 0x044F, 0x20},  // Cyrillic
    {0x0450, 0x045F, 0x50},
    {0x0561, 0x0586, 0x30},  // Armenian
    {0xFF41, 0xFF5A, 0x20},  // full-width a-z
};

constexpr PairRange kPairs[] = {
    {0x0100, 0x012F}, {0x0132, 0x0137}, {0x0139, 0x0148}, {0x014A, 0x0177}, {0x0179, 0x017E},  // Latin Extended-A
    {0x01DE, 0x01EF}, {0x01F8, 0x021F}, {0x0222, 0x0233},                                        // Latin Extended-B
    {0x03D8, 0x03EF},                                                                            // Greek archaic
    {0x0460, 0x0481}, {0x048A, 0x04BF}, {0x04C1, 0x04CE}, {0x04D0, 0x052F},                      // Cyrillic
    {0x1E00, 0x1E95}, {0x1EA0, 0x1EFF},                                                          // Latin Additional
};

struct Single {
    char16_t lower;
    char16_t upper;
};
constexpr Single kSingles[] = {
    {0x00FF, 0x0178}, {0x0131, 0x0049}, {0x03AC, 0x0386}, {0x03C2, 0x03A3}, {0x03CC, 0x038C}, {0x04CF, 0x04C0},
};

}  // namespace

WCHAR RtlUpcaseUnicodeChar(WCHAR c) {
    if (c < 0x61) return c;
    for (const auto& r : kOffsets) {
        if (c >= r.first && c <= r.last) return static_cast<WCHAR>(c - r.delta);
    }
    for (const auto& p : kPairs) {
        // Within a run the upper-case letter has the parity of the run's first one.
        if (c >= p.first && c <= p.last) return ((c - p.first) & 1) != 0 ? static_cast<WCHAR>(c - 1) : c;
    }
    for (const auto& s : kSingles) {
        if (c == s.lower) return s.upper;
    }
    return c;
}
