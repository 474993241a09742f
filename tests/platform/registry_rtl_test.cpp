// RtlQueryRegistryValues (direct entries, defaults, type checks, query routines,
// subkeys) and the other Rtl registry helpers.
#include <gtest/gtest.h>

#include "platform/km/ex.h"
#include "platform/km/zw.h"
#include "tests/support/machine_fixture.h"

namespace {

using platform::Registry;

constexpr std::u16string_view kServices = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services";
constexpr std::u16string_view kTuning = u"\\Registry\\Machine\\SOFTWARE\\KIV\\Sample Device Performance";

// The query table wants a non-const PWSTR. The cast lets literals be used and holds only as long
// as nobody writes through the pointer.
PWSTR w(const char16_t* text) { return const_cast<PWSTR>(text); }

// Builds an entry that stores the value straight into target, without a query routine. With
// REG_NONE as the default type there is no default, and a missing value leaves target alone.
RTL_QUERY_REGISTRY_TABLE direct(const char16_t* name, PVOID target, ULONG flags = 0, ULONG defaultType = REG_NONE,
                                PVOID defaultData = nullptr, ULONG defaultLength = 0) {
    return {nullptr, RTL_QUERY_REGISTRY_DIRECT | flags, w(name), target, defaultType, defaultData, defaultLength};
}

// What a query routine was called with.
struct Call {
    std::u16string name;
    ULONG type;
    std::vector<UCHAR> data;
};

// A query routine that logs its call. The context is the vector of calls, passed as the Context
// argument of RtlQueryRegistryValues. The bytes are copied, a null name is logged as "<null>", and
// length 0 gives an empty vector.
NTSTATUS record(PWSTR valueName, ULONG valueType, PVOID valueData, ULONG valueLength, PVOID context, PVOID) {
    auto* calls = static_cast<std::vector<Call>*>(context);
    const auto* bytes = static_cast<const UCHAR*>(valueData);
    calls->push_back({valueName ? valueName : u"<null>", valueType, {bytes, bytes + valueLength}});
    return STATUS_SUCCESS;
}

// A query routine that always fails, with a status that a missing key or value would not give, so
// it can be recognized when it comes back.
NTSTATUS refuse(PWSTR, ULONG, PVOID, ULONG, PVOID, PVOID) { return STATUS_INVALID_DEVICE_STATE; }

// The expected bytes of a REG_SZ: the text plus two zero bytes, which are one UTF-16 null. "bc"
// gives 62 00 63 00 00 00.
std::vector<UCHAR> sz(std::u16string_view text) {
    std::vector<UCHAR> out(reinterpret_cast<const UCHAR*>(text.data()),
                           reinterpret_cast<const UCHAR*>(text.data() + text.size()));
    out.push_back(0);
    out.push_back(0);
    return out;
}

class RegistryRtlTest : public ua::test::MachineTest {
protected:
    Registry& reg() { return machine().registry(); }
    std::u16string tuning() const { return std::u16string(kTuning); }
};

TEST_F(RegistryRtlTest, DirectDwordWithDefaults) {
    ASSERT_EQ(reg().setDword(kTuning, u"param1", 7), STATUS_SUCCESS);
    ULONG fallback = 99;
    // The second row looks for "PARAM1" and finds "param1", since value names ignore case. The
    // last row offers a default as well, but REQUIRED wins: the query fails and the target keeps
    // its start value.
    struct Case {
        const char16_t* name;
        ULONG flags;
        ULONG defaultType;
        NTSTATUS status;
        ULONG result;  // starts as 0x5555
    } cases[] = {
        {u"param1", 0, REG_DWORD, STATUS_SUCCESS, 7},
        {u"PARAM1", RTL_QUERY_REGISTRY_REQUIRED, REG_NONE, STATUS_SUCCESS, 7},
        {u"param2", 0, REG_DWORD, STATUS_SUCCESS, 99},           // missing: the default
        {u"param2", 0, REG_NONE, STATUS_SUCCESS, 0x5555},         // missing, no default: untouched
        {u"param2", RTL_QUERY_REGISTRY_REQUIRED, REG_DWORD, STATUS_OBJECT_NAME_NOT_FOUND, 0x5555},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags << " default type " << c.defaultType);
        ULONG result = 0x5555;
        // The empty second entry ends the table; without it the query would read past the array.
        RTL_QUERY_REGISTRY_TABLE table[2] = {direct(c.name, &result, c.flags, c.defaultType, &fallback, 4), {}};
        // The string from tuning() is a temporary, but it lives until the whole call has returned.
        EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, tuning().c_str(), table, nullptr, nullptr), c.status);
        EXPECT_EQ(result, c.result);
    }
}

TEST_F(RegistryRtlTest, TypeCheckRefusesAMismatch) {
    ASSERT_EQ(reg().setString(kTuning, u"text", u"48000"), STATUS_SUCCESS);
    ASSERT_EQ(reg().setDword(kTuning, u"number", 48000), STATUS_SUCCESS);
    const UCHAR blob[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(reg().setBinary(kTuning, u"blob", {blob, blob + 8}), STATUS_SUCCESS);
    // The expected type goes in the top byte of the default type and the type of the default in
    // the low bits. REG_DWORD is 4, so checkDword is 0x04000004; checkBinary expects type 3 and
    // has no default.
    constexpr ULONG checkDword = REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT | REG_DWORD;
    constexpr ULONG checkBinary = REG_BINARY << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT | REG_NONE;

    ULONG number = 0;
    RTL_QUERY_REGISTRY_TABLE table[2] = {direct(u"text", &number, RTL_QUERY_REGISTRY_TYPECHECK, checkDword), {}};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, tuning().c_str(), table, nullptr, nullptr),
              STATUS_OBJECT_TYPE_MISMATCH);
    // The text value was refused before anything was written to the target.
    EXPECT_EQ(number, 0u);
    table[0].Name = w(u"number");
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, tuning().c_str(), table, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(number, 48000u);

    // Typed larger data follows the sized-buffer convention: a negative size asks for the bare data,
    // a positive one for length and type ahead of it.
    LONG bare[3] = {-8, 0, 0x5555};
    table[0] = direct(u"blob", bare, RTL_QUERY_REGISTRY_TYPECHECK, checkBinary);
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, tuning().c_str(), table, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(bare, blob, 8), 0);
    EXPECT_EQ(bare[2], 0x5555);
    // 16 bytes are 4 for the length, 4 for the type and 8 for the data. The size on input is
    // replaced by the data length, 8, on output.
    ULONG sized[4] = {16, 0, 0, 0};
    table[0].EntryContext = sized;
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, tuning().c_str(), table, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(sized[0], 8u);
    EXPECT_EQ(sized[1], REG_BINARY);
    EXPECT_EQ(std::memcmp(&sized[2], blob, 8), 0);
    // Room for 4 bytes cannot take the 8 bytes of the blob, so the query fails instead of cutting
    // the data short.
    LONG small[2] = {-4, 0};
    table[0].EntryContext = small;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, tuning().c_str(), table, nullptr, nullptr),
              STATUS_BUFFER_TOO_SMALL);
}

TEST_F(RegistryRtlTest, UntypedDirectQueryOfOtherDataStops) {
    const UCHAR blob[16] = {};
    ASSERT_EQ(reg().setBinary(kTuning, u"param1", {blob, blob + 16}), STATUS_SUCCESS);
    ULONG value = 0;
    RTL_QUERY_REGISTRY_TABLE table[2] = {direct(u"param1", &value), {}};
    // The entry names no expected type and the value is 16 bytes of binary data, while the target
    // is a 4-byte ULONG. The query has no way to know that size, so it stops the machine. The
    // death test runs this in a child process, and the fixture's machine lives on.
    EXPECT_DEATH(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, tuning().c_str(), table, nullptr, nullptr),
                 "REGISTRY_DIRECT_QUERY_UNTYPED");
}

TEST_F(RegistryRtlTest, DirectStringsFillTheUnicodeString) {
    ASSERT_EQ(reg().setString(kTuning, u"withNull", u"abc"), STATUS_SUCCESS);
    ASSERT_EQ(reg().setString(kTuning, u"noNull", u"abcd", false), STATUS_SUCCESS);
    ASSERT_EQ(reg().setString(kTuning, u"expand", u"%Root%\\x", true, REG_EXPAND_SZ), STATUS_SUCCESS);
    // An environment block: name=value strings, each ended by a null, and an empty string at the
    // end. The literal's own terminator supplies that last null.
    const char16_t environment[] = u"Other=1\0Root=C:\\W\0";
    // The capacity must cover the terminator, even where the stored value has none: "abc" needs 3
    // * 2 + 2 = 8 bytes and "abcd" needs 10. When the buffer is too small, Length stays 0, so the
    // expected text is empty.
    struct Case {
        const char16_t* name;
        ULONG flags;
        USHORT capacity;  // bytes of the caller's buffer
        NTSTATUS status;
        std::u16string_view text;
    } cases[] = {
        {u"withNull", 0, 8, STATUS_SUCCESS, u"abc"},
        {u"withNull", 0, 6, STATUS_BUFFER_TOO_SMALL, u""},  // no room for the terminator
        {u"noNull", 0, 10, STATUS_SUCCESS, u"abcd"},
        {u"expand", 0, 64, STATUS_SUCCESS, u"C:\\W\\x"},
        {u"expand", RTL_QUERY_REGISTRY_NOEXPAND, 64, STATUS_SUCCESS, u"%Root%\\x"},
        {u"missing", 0, 64, STATUS_SUCCESS, u"fallback"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::string(c.name, c.name + std::u16string_view(c.name).size()));
        // 32 characters are 64 bytes, the largest capacity in the cases.
        WCHAR storage[32] = {};
        UNICODE_STRING text{0, c.capacity, storage};
        // The default length is left at 0, which for a string default means that it is measured up
        // to its null.
        RTL_QUERY_REGISTRY_TABLE table[2] = {direct(c.name, &text, c.flags, REG_SZ, w(u"fallback")), {}};
        ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, tuning().c_str(), table, nullptr,
                                         const_cast<char16_t*>(environment)),
                  c.status);
        EXPECT_EQ(std::u16string_view(text.Buffer, text.Length / 2), c.text);
        if (c.status == STATUS_SUCCESS) {
            // The terminator is written but not counted in Length.
            EXPECT_EQ(storage[text.Length / 2], u'\0');
        }
    }

    // A null Buffer gets one from paged pool, which the caller frees.
    UNICODE_STRING allocated{0, 0, nullptr};
    RTL_QUERY_REGISTRY_TABLE table[2] = {direct(u"noNull", &allocated), {}};
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, tuning().c_str(), table, nullptr, nullptr), STATUS_SUCCESS);
    ASSERT_NE(allocated.Buffer, nullptr);
    EXPECT_EQ(std::u16string_view(allocated.Buffer, allocated.Length / 2), u"abcd");
    // Four characters and the added terminator, two bytes each.
    EXPECT_EQ(allocated.MaximumLength, 10);
    ExFreePool(allocated.Buffer);
}

TEST_F(RegistryRtlTest, MissingKeyAndRelativeRoots) {
    ULONG value = 0;
    // The same table serves all the queries below; only the root and the path change.
    RTL_QUERY_REGISTRY_TABLE table[2] = {direct(u"Start", &value), {}};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"vkm90audio", table, nullptr, nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // OPTIONAL turns the missing key into success; the target is simply not filled.
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES | RTL_REGISTRY_OPTIONAL, u"vkm90audio", table, nullptr,
                                     nullptr),
              STATUS_SUCCESS);

    const std::u16string user = platform::currentUserKeyPath() + u"\\SOFTWARE\\KIV";
    // The same value name gets a different number under each key, so the number read back tells
    // which key was opened.
    ASSERT_EQ(reg().setDword(std::u16string(kServices) + u"\\vkm90audio", u"Start", 3), STATUS_SUCCESS);
    ASSERT_EQ(reg().setDword(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Audio", u"Start", 4),
              STATUS_SUCCESS);
    ASSERT_EQ(reg().setDword(user, u"Start", 5), STATUS_SUCCESS);
    ASSERT_EQ(reg().setDword(kTuning, u"Start", 6), STATUS_SUCCESS);
    HANDLE handle = nullptr;
    UNICODE_STRING name{static_cast<USHORT>(kTuning.size() * 2), static_cast<USHORT>(kTuning.size() * 2),
                        const_cast<PWSTR>(kTuning.data())};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    ASSERT_EQ(ZwOpenKey(&handle, KEY_READ, &attributes), STATUS_SUCCESS);

    // For RTL_REGISTRY_HANDLE the path parameter carries the key handle itself, hence the cast.
    // The last row can pass the view's data as a path because it points to a literal, which ends
    // in a null.
    struct Case {
        ULONG relativeTo;
        PCWSTR path;
        ULONG expected;
    } cases[] = {
        {RTL_REGISTRY_SERVICES, u"vkm90audio", 3},
        {RTL_REGISTRY_CONTROL, u"Audio", 4},
        {RTL_REGISTRY_USER, u"SOFTWARE\\KIV", 5},
        {RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(handle), 6},
        {RTL_REGISTRY_SERVICES, kTuning.data(), 6},  // a full path wins over RelativeTo
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relativeTo);
        // Reset for each case, or a query that wrote nothing could pass with the number of the
        // case before.
        value = 0;
        EXPECT_EQ(RtlQueryRegistryValues(c.relativeTo, c.path, table, nullptr, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(value, c.expected);
    }
    // 9 is not one of the defined roots, and "x" is not a full path that could stand without one.
    EXPECT_EQ(RtlQueryRegistryValues(9, u"x", table, nullptr, nullptr), STATUS_INVALID_PARAMETER);
    ZwClose(handle);
}

TEST_F(RegistryRtlTest, QueryRoutinesSeeValuesSplitAndDefaulted) {
    ASSERT_EQ(reg().setDword(kTuning, u"param1", 1), STATUS_SUCCESS);
    ASSERT_EQ(reg().setMultiString(kTuning, u"list", {u"a", u"bc"}), STATUS_SUCCESS);
    ASSERT_EQ(reg().setString(kTuning, u"bare", u"xy", false), STATUS_SUCCESS);
    const ULONG one = 1;
    const std::vector<UCHAR> dword{1, 0, 0, 0};
    // An entry without a name visits all values of the key, in the order they were written. A
    // multi string becomes one REG_SZ call per string, and "bare" gains the terminator it was
    // stored without. With NOEXPAND the list arrives whole: 4 bytes for "a", 6 for "bc" and 2 for
    // the closing null, 12 in all.
    struct Case {
        const char* what;
        RTL_QUERY_REGISTRY_TABLE entry;
        std::vector<Call> calls;
    } cases[] = {
        {"every value",
         {record, 0, nullptr, nullptr, REG_NONE, nullptr, 0},
         {{u"param1", REG_DWORD, dword}, {u"list", REG_SZ, sz(u"a")}, {u"list", REG_SZ, sz(u"bc")},
          {u"bare", REG_SZ, sz(u"xy")}}},
        {"multi string unsplit",
         {record, RTL_QUERY_REGISTRY_NOEXPAND, w(u"list"), nullptr, REG_NONE, nullptr, 0},
         {{u"list", REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0, 'c', 0, 0, 0, 0, 0}}}},
        {"default", {record, 0, w(u"absent"), nullptr, REG_DWORD, const_cast<ULONG*>(&one), 4},
         {{u"absent", REG_DWORD, dword}}},
        {"no default", {record, 0, w(u"absent"), nullptr, REG_NONE, nullptr, 0}, {}},
        {"no value", {record, RTL_QUERY_REGISTRY_NOVALUE, nullptr, nullptr, REG_NONE, nullptr, 0},
         {{u"<null>", REG_NONE, {}}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Call> calls;
        RTL_QUERY_REGISTRY_TABLE table[2] = {c.entry, {}};
        // The address of calls is the Context argument, which reaches record as its context
        // parameter.
        ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, tuning().c_str(), table, &calls, nullptr),
                  STATUS_SUCCESS);
        // An ASSERT, because the loop below indexes both lists by the same counter.
        ASSERT_EQ(calls.size(), c.calls.size());
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].name, c.calls[i].name) << i;
            EXPECT_EQ(calls[i].type, c.calls[i].type) << i;
            EXPECT_EQ(calls[i].data, c.calls[i].data) << i;
        }
    }

    // A routine's failure ends the query with its status.
    RTL_QUERY_REGISTRY_TABLE failing[3] = {{refuse, 0, w(u"param1"), nullptr, REG_NONE, nullptr, 0},
                                           {record, 0, w(u"param1"), nullptr, REG_NONE, nullptr, 0}, {}};
    std::vector<Call> calls;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, tuning().c_str(), failing, &calls, nullptr),
              STATUS_INVALID_DEVICE_STATE);
    // The second entry would have logged a call, so an empty list shows that the query ended at
    // the first.
    EXPECT_TRUE(calls.empty());
}

TEST_F(RegistryRtlTest, SubkeyAndTopkeyMoveTheFocusAndDeleteRemoves) {
    ASSERT_EQ(reg().setDword(kTuning, u"v", 1), STATUS_SUCCESS);
    ASSERT_EQ(reg().setDword(tuning() + u"\\Child", u"v", 2), STATUS_SUCCESS);
    ULONG top = 0, child = 0, again = 0;
    // The focus starts at the tuning key and moves to Child, where v is read as 2 and deleted.
    // TOPKEY goes back to the start, where v is 1. The second visit to Child finds no v; the entry
    // has no default and is not required, so the query still succeeds and "again" keeps its 0.
    RTL_QUERY_REGISTRY_TABLE table[] = {
        {nullptr, RTL_QUERY_REGISTRY_SUBKEY, w(u"Child"), nullptr, REG_NONE, nullptr, 0},
        direct(u"v", &child, RTL_QUERY_REGISTRY_DELETE),
        direct(u"v", &top, RTL_QUERY_REGISTRY_TOPKEY),
        {nullptr, RTL_QUERY_REGISTRY_SUBKEY, w(u"Child"), nullptr, REG_NONE, nullptr, 0},
        direct(u"v", &again),
        {},
    };
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, tuning().c_str(), table, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(child, 2u);
    EXPECT_EQ(top, 1u);
    EXPECT_EQ(again, 0u);  // deleted by the first query
    EXPECT_EQ(reg().queryValue(tuning() + u"\\Child", u"v"), std::nullopt);

    // A missing value may be passed over, but a missing subkey ends the query with an error.
    table[0].Name = w(u"Absent");
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, tuning().c_str(), table, nullptr, nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RegistryRtlTest, WriteCheckCreateAndDelete) {
    const std::u16string parent = std::u16string(kServices) + u"\\vkm90audio";
    ULONG rate = 44100;
    // The services root has no such key yet, and checking must not create it.
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_SERVICES, u"vkm90audio"), STATUS_OBJECT_NAME_NOT_FOUND);
    // Write and create make the last key only.
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, u"vkm90audio\\Parameters", u"SampleRate", REG_DWORD, &rate,
                                    4),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // Creating the parent is what lets the same write succeed the second time; the write then
    // makes "Parameters" itself.
    EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, u"vkm90audio"), STATUS_SUCCESS);
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_SERVICES, u"vkm90audio"), STATUS_SUCCESS);
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, u"vkm90audio\\Parameters", u"SampleRate", REG_DWORD, &rate,
                                    4),
              STATUS_SUCCESS);
    EXPECT_EQ(reg().queryDword(parent + u"\\Parameters", u"SampleRate"), 44100u);
    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_SERVICES, u"vkm90audio\\Parameters", u"SampleRate"), STATUS_SUCCESS);
    // Deleting a value that is already gone is reported as an error, so callers that only want it
    // absent must accept this status.
    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_SERVICES, u"vkm90audio\\Parameters", u"SampleRate"),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RegistryRtlTest, InjectedFailure) {
    ASSERT_EQ(reg().setDword(kTuning, u"param1", 7), STATUS_SUCCESS);
    ULONG value = 0;
    RTL_QUERY_REGISTRY_TABLE table[2] = {direct(u"param1", &value), {}};
    // One registry operation will fail. The first query has to return that status with the target
    // untouched, and the second, with the same table, must work again.
    reg().failNextOperations(STATUS_INSUFFICIENT_RESOURCES, 1);
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, tuning().c_str(), table, nullptr, nullptr),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, tuning().c_str(), table, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(value, 7u);
}

}  // namespace
