/*
 * Checks the kernel runtime routines for counted strings, number conversion, memory comparison,
 * bounded string output, version queries and debugger output. Most tests walk a table of inputs
 * with the expected status and result. Buffers and outputs are often preset to a marker, so a
 * value left alone can be told from one that was written. The string and memory tests need no
 * machine; the version and debugger tests use the fixture, since their answers come from the
 * machine it sets up.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/km/ex.h"
#include "tests/support/machine_fixture.h"

namespace {

// A counted view of a literal; the buffer is not written through.
UNICODE_STRING counted(std::u16string_view s) {
    // Lengths are in bytes and held in 16 bits. The maximum equals the length, so the string
    // claims no terminator; the characters must outlive the result, as literals do.
    auto bytes = static_cast<USHORT>(s.size() * sizeof(WCHAR));
    return UNICODE_STRING{bytes, bytes, const_cast<PWSTR>(s.data())};
}

// Takes exactly Length bytes, so it also works on strings that have no terminator.
std::u16string text(const UNICODE_STRING& s) { return std::u16string(s.Buffer, s.Length / sizeof(WCHAR)); }

// Reduces a comparison result to -1, 0 or 1, because the tests rely on its sign and not its size.
int sign(LONG v) { return (v > 0) - (v < 0); }

// ---- Unicode strings -----------------------------------------------------------------

struct CompareCase {
    std::u16string_view a, b;
    bool caseInsensitive;
    int sign;
};

TEST(RtlUnicodeString, CompareOrdersByUpcasedCharactersThenLength) {
    // Without case folding "abc" sorts after "ABC", as 'a' is 0x61 and 'A' is 0x41. A string that
    // is a prefix of the other sorts first.
    const CompareCase cases[] = {
        {u"abc", u"abc", false, 0},
        {u"abc", u"ABC", false, 1},
        {u"abc", u"ABC", true, 0},
        {u"ab", u"abc", true, -1},
        {u"abd", u"ABC", true, 1},
        {u"", u"", true, 0},
        {u"Ärger", u"äRGER", true, 0},
        {u"ΩμέγΑς", u"ΩΜΈΓΑΣ", true, 0},
        {u"привет", u"ПРИВЕТ", true, 0},
        {u"ŁÓDŹ", u"łódź", true, 0},
        {u"\\Device\\USBAudio0", u"\\device\\usbaudio0", true, 0},
        {u"wave_44100", u"wave_48000", true, -1},
    };
    for (const auto& c : cases) {
        UNICODE_STRING a = counted(c.a), b = counted(c.b);
        EXPECT_EQ(sign(RtlCompareUnicodeString(&a, &b, c.caseInsensitive)), c.sign)
            << std::string(c.a.begin(), c.a.end()) << " vs " << std::string(c.b.begin(), c.b.end());
        // Equality must agree with a comparison result of 0 for the same pair.
        EXPECT_EQ(RtlEqualUnicodeString(&a, &b, c.caseInsensitive), c.sign == 0);
    }
}

TEST(RtlUnicodeString, UpcaseMapsLettersOfTheCommonScripts) {
    // A fixed offset is not enough for these: 'ÿ' maps out of Latin-1 to 0x0178, '÷' sits among
    // the lower-case letters but is none, and 'ß' stays because it has no single-character upper
    // case here. In the pair 0x0101 the capital is the even code, in 0x013A the odd one.
    const std::pair<char16_t, char16_t> cases[] = {
        {u'a', u'A'},     {u'z', u'Z'},     {u'{', u'{'},     {u'5', u'5'},     {u'é', u'É'},
        {u'÷', u'÷'},     {u'ÿ', 0x0178},   {0x0101, 0x0100}, {0x0100, 0x0100}, {0x013A, 0x0139},
        {0x0131, u'I'},   {u'ω', u'Ω'},     {u'ς', u'Σ'},     {u'ά', u'Ά'},     {u'я', u'Я'},
        {u'ё', u'Ё'},     {0x0463, 0x0462}, {u'ա', u'Ա'},     {0x1EA1, 0x1EA0}, {0xFF41, 0xFF21},
        {u'ß', u'ß'},     {0x4E2D, 0x4E2D},
    };
    for (auto [in, out] : cases) EXPECT_EQ(RtlUpcaseUnicodeChar(in), out) << std::hex << unsigned(in);
}

TEST(RtlUnicodeString, PrefixIsCheckedOverThePrefixLength) {
    UNICODE_STRING path = counted(u"\\??\\USB#VID_1234&PID_5678\\wave_44100");
    // The last string is the whole path plus one character, so it must be refused by length and
    // not by reading past the end of the path.
    UNICODE_STRING yes = counted(u"\\??\\usb#"), no = counted(u"\\??\\HID#"), longer = counted(u"\\??\\USB#VID_1234&PID_5678\\wave_44100x");
    EXPECT_TRUE(RtlPrefixUnicodeString(&yes, &path, TRUE));
    EXPECT_FALSE(RtlPrefixUnicodeString(&yes, &path, FALSE));
    EXPECT_FALSE(RtlPrefixUnicodeString(&no, &path, TRUE));
    EXPECT_FALSE(RtlPrefixUnicodeString(&longer, &path, TRUE));
}

TEST(RtlUnicodeString, InitCountsBytesWithoutTheNull) {
    UNICODE_STRING s;
    // Ten characters make 20 bytes; the maximum adds 2 for the terminator.
    RtlInitUnicodeString(&s, u"SampleRate");
    EXPECT_EQ(s.Length, 20);
    EXPECT_EQ(s.MaximumLength, 22);
    // A null source is accepted and resets the string filled just before.
    RtlInitUnicodeString(&s, nullptr);
    EXPECT_EQ(s.Length, 0);
    EXPECT_EQ(s.MaximumLength, 0);
    EXPECT_EQ(s.Buffer, nullptr);

    ANSI_STRING a;
    RtlInitAnsiString(&a, "abc");
    EXPECT_EQ(a.Length, 3);
    EXPECT_EQ(a.MaximumLength, 4);
}

TEST(RtlUnicodeString, CopyCutsToTheDestinationAndTerminatesWhenThereIsRoom) {
    WCHAR buffer[8];
    UNICODE_STRING source = counted(u"abcdef");
    // The maximum is in bytes. 16 holds six characters and a terminator, 12 exactly the six, and 9
    // only four whole characters, with the odd byte unused.
    struct {
        USHORT maximum;
        std::u16string_view expected;
        bool terminated;
    } cases[] = {{16, u"abcdef", true}, {12, u"abcdef", false}, {9, u"abcd", false}, {0, u"", false}};
    for (const auto& c : cases) {
        // The marker makes a terminator visible: a position that was not written still holds '#'.
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        UNICODE_STRING d{0, c.maximum, buffer};
        RtlCopyUnicodeString(&d, &source);
        EXPECT_EQ(text(d), c.expected) << c.maximum;
        EXPECT_EQ(buffer[c.expected.size()] == u'\0', c.terminated) << c.maximum;
    }
}

TEST(RtlUnicodeString, AppendRefusesWhatDoesNotFit) {
    WCHAR buffer[10];
    UNICODE_STRING d{0, sizeof(buffer), buffer};
    EXPECT_EQ(RtlAppendUnicodeToString(&d, u"wave_"), STATUS_SUCCESS);
    UNICODE_STRING rate = counted(u"44100");
    EXPECT_EQ(RtlAppendUnicodeStringToString(&d, &rate), STATUS_SUCCESS);
    EXPECT_EQ(text(d), u"wave_44100");  // exactly full: no room for a null, none needed
    // The string already fills its 20 bytes. An append that does not fit is refused whole, so the
    // text stays as it was.
    EXPECT_EQ(RtlAppendUnicodeToString(&d, u"x"), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(text(d), u"wave_44100");
}

struct ToStringCase {
    ULONG value, base;
    USHORT maximum;
    NTSTATUS status;
    std::u16string_view expected;
};

TEST(RtlUnicodeString, IntegerToStringInTheSupportedBases) {
    // Base 0 means decimal here. Room for the terminator is not required: "123" fits into 6 bytes,
    // while 4 bytes hold just two characters and give an overflow.
    const ToStringCase cases[] = {
        {0, 10, 32, STATUS_SUCCESS, u"0"},
        {44100, 10, 32, STATUS_SUCCESS, u"44100"},
        {4294967295u, 0, 32, STATUS_SUCCESS, u"4294967295"},
        {48000, 16, 32, STATUS_SUCCESS, u"BB80"},
        {5, 2, 32, STATUS_SUCCESS, u"101"},
        {8, 8, 32, STATUS_SUCCESS, u"10"},
        {123, 10, 6, STATUS_SUCCESS, u"123"},  // fits without the null
        {123, 10, 4, STATUS_BUFFER_OVERFLOW, u""},
        {123, 7, 32, STATUS_INVALID_PARAMETER, u""},
    };
    for (const auto& c : cases) {
        // 16 characters match the largest maximum in the table, 32 bytes.
        WCHAR buffer[16] = {};
        UNICODE_STRING s{0, c.maximum, buffer};
        EXPECT_EQ(RtlIntegerToUnicodeString(c.value, c.base, &s), c.status) << c.value << " base " << c.base;
        EXPECT_EQ(text(s), c.expected) << c.value << " base " << c.base;
    }
}

struct ToIntegerCase {
    std::u16string_view text;
    ULONG base;
    NTSTATUS status;
    ULONG value;
};

TEST(RtlUnicodeString, StringToIntegerParsesUpToTheFirstNonDigit) {
    // Base 0 reads the base from a 0x, 0o or 0b prefix and falls back to decimal. With an explicit
    // base the prefix is not skipped, so "0x1F" in base 16 stops at 'x' and yields 0. A minus sign
    // wraps the value: -1 becomes 0xFFFFFFFF.
    const ToIntegerCase cases[] = {
        {u"44100", 10, STATUS_SUCCESS, 44100}, {u"  42", 0, STATUS_SUCCESS, 42},
        {u"-1", 10, STATUS_SUCCESS, 0xFFFFFFFF}, {u"+7", 10, STATUS_SUCCESS, 7},
        {u"0x1F", 0, STATUS_SUCCESS, 31},     {u"1f", 16, STATUS_SUCCESS, 31},
        {u"0x1F", 16, STATUS_SUCCESS, 0},     {u"0b101", 0, STATUS_SUCCESS, 5},
        {u"0o17", 0, STATUS_SUCCESS, 15},     {u"12ab", 10, STATUS_SUCCESS, 12},
        {u"", 10, STATUS_SUCCESS, 0},          {u"12", 3, STATUS_INVALID_PARAMETER, 77},
    };
    for (const auto& c : cases) {
        UNICODE_STRING s = counted(c.text);
        // An unsupported base must leave the output alone, which the last case sees as 77 still in
        // place.
        ULONG value = 77;
        EXPECT_EQ(RtlUnicodeStringToInteger(&s, c.base, &value), c.status) << std::string(c.text.begin(), c.text.end());
        EXPECT_EQ(value, c.value) << std::string(c.text.begin(), c.text.end());
    }
}

// ---- Memory and safe strings ------------------------------------------------------------

TEST(RtlMemory, CompareCountsTheEqualLeadingBytes) {
    // The two words share "descri", so the count stops at 6 although 8 bytes are compared.
    const char a[] = "descriptor", b[] = "describe";
    EXPECT_EQ(RtlCompareMemory(a, b, 8), 6u);
    EXPECT_EQ(RtlCompareMemory(a, a, sizeof(a)), sizeof(a));
    EXPECT_EQ(RtlCompareMemory(a, b, 0), 0u);
}

struct PrintfCase {
    SIZE_T size;
    NTSTATUS status;
    const char* expected;  // null: the destination is left alone
};

TEST(RtlSafeString, PrintfIsBoundedAndAlwaysTerminated) {
    // The text has ten characters, so 11 bytes are the least that hold it whole; with 10 the last
    // digit gives way to the terminator. A size of 0 has no room even for that, so nothing is
    // written.
    const PrintfCase cases[] = {
        {32, STATUS_SUCCESS, "wave_44100"},
        {11, STATUS_SUCCESS, "wave_44100"},
        {10, STATUS_BUFFER_OVERFLOW, "wave_4410"},
        {1, STATUS_BUFFER_OVERFLOW, ""},
        {0, STATUS_INVALID_PARAMETER, nullptr},
        {NTSTRSAFE_MAX_CCH + 1, STATUS_INVALID_PARAMETER, ""},
    };
    for (const auto& c : cases) {
        char buffer[32];
        std::memset(buffer, '#', sizeof(buffer));
        // The size is what the routine is told; for the oversized case only byte 0 may be written.
        EXPECT_EQ(RtlStringCbPrintfA(buffer, c.size, "wave_%u", 44100u), c.status) << c.size;
        if (c.expected != nullptr) {
            EXPECT_STREQ(buffer, c.expected) << c.size;
        } else {
            EXPECT_EQ(buffer[0], '#');
        }
        // The buffer is refilled before the second variant. A char is one byte, so sizes in
        // characters and in bytes must give the same status.
        std::memset(buffer, '#', sizeof(buffer));
        EXPECT_EQ(RtlStringCchPrintfA(buffer, c.size, "wave_%u", 44100u), c.status) << c.size;
    }
}

TEST(RtlSafeString, CopyIsBoundedAndAlwaysTerminated) {
    // Sizes are in bytes and rounded down to whole characters: "asio" with its terminator needs
    // 10. A single byte holds no character at all, so the call is refused and the markers remain.
    struct {
        SIZE_T bytes;
        NTSTATUS status;
        std::u16string_view expected;
    } cases[] = {
        {32, STATUS_SUCCESS, u"asio"},
        {10, STATUS_SUCCESS, u"asio"},
        {9, STATUS_BUFFER_OVERFLOW, u"asi"},  // 4 characters of room, one for the null
        {2, STATUS_BUFFER_OVERFLOW, u""},
        {1, STATUS_INVALID_PARAMETER, u"####"},
    };
    for (const auto& c : cases) {
        WCHAR buffer[16];
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        EXPECT_EQ(RtlStringCbCopyW(buffer, c.bytes, u"asio"), c.status) << c.bytes;
        EXPECT_EQ(std::u16string_view(buffer, c.expected.size()), c.expected) << c.bytes;
        // A refused call writes no terminator, so the check covers only the calls that wrote
        // something.
        if (c.status != STATUS_INVALID_PARAMETER) {
            EXPECT_EQ(buffer[c.expected.size()], u'\0') << c.bytes;
        }
    }
    WCHAR w[3];
    // This variant counts characters: 3 leave room for two and the terminator, and the view on the
    // next line depends on that terminator to find its end.
    EXPECT_EQ(RtlStringCchCopyW(w, 3, u"abc"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string_view(w), u"ab");
    char a[4];
    EXPECT_EQ(RtlStringCbCopyA(a, sizeof(a), "abc"), STATUS_SUCCESS);
    EXPECT_STREQ(a, "abc");
}

TEST(RtlSafeString, LengthNeedsATerminatorWithinTheLimit) {
    SIZE_T length = 99;
    // The limit of 10 bytes includes the terminator, the returned 8 do not. With a limit of 8 the
    // terminator lies outside, so the call fails and sets the length to 0.
    EXPECT_EQ(RtlStringCbLengthW(u"wave", 10, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(RtlStringCbLengthW(u"wave", 8, &length), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(RtlStringCbLengthW(nullptr, 8, &length), STATUS_INVALID_PARAMETER);
}

// ---- Version and debugger output -------------------------------------------------------

class RtlVersionTest : public ua::test::MachineTest {
protected:
    // Starts from the default options and changes the version alone, so the machine is otherwise
    // like that of the other tests.
    platform::MachineOptions machineOptions() override {
        platform::MachineOptions options;
        options.windowsVersion = NTDDI_WIN8;
        return options;
    }
};

TEST_F(RtlVersionTest, ComparesWithTheMachinesWindowsVersion) {
    // A version counts as available when it is no newer than the machine's own, so Windows 8
    // itself is included.
    EXPECT_TRUE(RtlIsNtDdiVersionAvailable(NTDDI_WIN7));
    EXPECT_TRUE(RtlIsNtDdiVersionAvailable(NTDDI_WIN8));
    EXPECT_FALSE(RtlIsNtDdiVersionAvailable(NTDDI_WINBLUE));
    EXPECT_FALSE(RtlIsNtDdiVersionAvailable(NTDDI_WIN10));
}

using RtlDefaultVersionTest = ua::test::MachineTest;

TEST_F(RtlDefaultVersionTest, DefaultMachineIsWindows10) {
    EXPECT_TRUE(RtlIsNtDdiVersionAvailable(NTDDI_WINBLUE));
    EXPECT_TRUE(RtlIsNtDdiVersionAvailable(NTDDI_WIN10));
    // One above the default version is already refused, which pins the boundary exactly.
    EXPECT_FALSE(RtlIsNtDdiVersionAvailable(NTDDI_WIN10 + 1));
}

using DbgPrintTest = ua::test::MachineTest;

TEST_F(DbgPrintTest, EveryCallIsCapturedInOrderAtEveryLevel) {
    // Clearing first makes the indexes below start at this test's own messages.
    machine().clearDebugOutput();
    DbgPrint("UsbAudio!DriverEntry\n");
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "rate %u failed 0x%08X\n", 96000u, 0xC000009Au);
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_INFO_LEVEL, "%s", "verbose");
    // The double parentheses are needed because the macro takes the whole argument list as one
    // argument.
    KdPrint(("UsbAudio!DriverUnload\n"));
    auto lines = machine().debugOutput();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "UsbAudio!DriverEntry\n");
    EXPECT_EQ(lines[1], "rate 96000 failed 0xC000009A\n");
    EXPECT_EQ(lines[2], "verbose");
    // The messages are joined as they are: "verbose" had no newline, so the next message follows
    // it directly.
    EXPECT_EQ(machine().debugOutputText(),
              "UsbAudio!DriverEntry\nrate 96000 failed 0xC000009A\nverboseUsbAudio!DriverUnload\n");
}

TEST_F(DbgPrintTest, LongMessagesAreCutAtTheDebuggerLimit) {
    machine().clearDebugOutput();
    // Far longer than the limit: the first 511 characters are kept in a single entry, and the rest
    // is dropped instead of starting another.
    std::string longText(2000, 'x');
    DbgPrint("%s", longText.c_str());
    auto lines = machine().debugOutput();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string(511, 'x'));
}

}  // namespace
