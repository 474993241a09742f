// Saving the registry to a text file and loading it back, exactly; malformed
// files are refused without a change.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/km/registry.h"
#include "tests/support/machine_fixture.h"

namespace {

using platform::Registry;
using platform::RegistryValue;

constexpr std::u16string_view kKey = u"\\Registry\\Machine\\SOFTWARE\\KIV\\Sample Device Performance";

struct StoredValue {
    std::u16string key;
    std::u16string name;
    RegistryValue value;
};

// Gives the UTF-16 bytes of the text as they lie in memory and adds no terminator: u"Hi" becomes
// 48 00 69 00. Callers that want a null include it in the view.
std::vector<UCHAR> raw(std::u16string_view text) {
    const auto* p = reinterpret_cast<const UCHAR*>(text.data());
    return {p, p + text.size() * 2};
}

// One value of every type, names that need escaping, and data exactly as written.
std::vector<StoredValue> everyKind() {
    const std::u16string key(kKey);
    // The key name itself holds brackets, quotes, a percent sign and non-ASCII letters, which the
    // file uses as syntax or has to escape.
    const std::u16string odd = u"\\Registry\\User\\S-1-5-21-1004336348-1177238915-682003330-1001\\SOFTWARE\\"
                               u"Odd [name] 100% \"q\" \u00e9\u4e2d";
    // Views with an explicit length keep embedded nulls, where a plain literal would stop at the
    // first: u"Hello\0" with length 6 gives 12 bytes. The list also covers empty data, a type
    // number without a name, and the value with an empty name, which is a key's default value.
    return {
        {key, u"none", {REG_NONE, {}}},
        {key, u"sz", {REG_SZ, raw(std::u16string_view(u"Hello\0", 6))}},
        {key, u"sz without null", {REG_SZ, raw(u"Hi")}},
        {key, u"expand", {REG_EXPAND_SZ, raw(std::u16string_view(u"%SystemRoot%\\x\0", 15))}},
        {key, u"binary", {REG_BINARY, {0x00, 0xFF, 0x7F, 0x80}}},
        {key, u"empty binary", {REG_BINARY, {}}},
        {key, u"dword", {REG_DWORD, {0x44, 0xAC, 0x00, 0x00}}},
        {key, u"big endian", {REG_DWORD_BIG_ENDIAN, {0x00, 0x00, 0xAC, 0x44}}},
        {key, u"link", {REG_LINK, raw(u"\\Registry\\Machine\\SOFTWARE")}},
        {key, u"multi", {REG_MULTI_SZ, raw(std::u16string_view(u"a\0b c\0\0", 7))}},
        {key, u"qword", {REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}}},
        {key, u"odd type", {0x12345678, {9}}},
        {key, u"", {REG_SZ, raw(std::u16string_view(u"default\0", 8))}},
        {odd, u"name \"quoted\" 50% [x] ; = \\ \u00fc", {REG_DWORD, {1, 0, 0, 0}}},
        {odd, u"line\nbreak\ttab", {REG_SZ, raw(std::u16string_view(u"two\nlines\0", 10))}},
    };
}

class RegistryFileTest : public ua::test::MachineTest {
protected:
    void TearDown() override {
        std::remove(path_.c_str());
        MachineTest::TearDown();
    }

    Registry& reg() { return machine().registry(); }

    // Writes type and bytes unchanged, so strings without a terminator stay that way. A failed
    // ASSERT leaves this helper only; the calling test goes on.
    void store(const std::vector<StoredValue>& values) {
        for (const auto& v : values) {
            ASSERT_EQ(reg().setRaw(v.key, v.name, v.value.type, v.value.data.data(), v.value.data.size()),
                      STATUS_SUCCESS);
        }
    }

    void expectStored(const std::vector<StoredValue>& values) {
        for (const auto& v : values) {
            // The loop variable is a reference into the vector, so the pointer difference is the
            // value's index in the list.
            SCOPED_TRACE(testing::Message() << "value #" << (&v - values.data()));
            // The query gives an optional, so a missing value shows up as a plain mismatch. Type
            // and data are both compared.
            EXPECT_EQ(reg().queryValue(v.key, v.name), v.value);
        }
    }

    // Binary mode keeps the line ends and bytes as given. The temporary stream closes at the end
    // of the statement, so the file is complete before anything loads it.
    void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }

    // Returns the raw bytes of the file; a missing or empty file gives an empty string.
    std::string read() {
        std::stringstream text;
        text << std::ifstream(path_, std::ios::binary).rdbuf();
        return text.str();
    }

    // Process id and test name keep runs in parallel from sharing a file. The initializer needs a
    // current test, which exists by the time the fixture is constructed.
    const std::string path_ = testing::TempDir() + "registry_file_test_" + std::to_string(getpid()) + "_" +
                              testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
};

TEST_F(RegistryFileTest, RoundTripsEveryTypeExactly) {
    const auto values = everyKind();
    store(values);
    // A key without values has no value lines to carry it, so the file must record the key itself.
    ASSERT_EQ(reg().createKeyPath(u"\\Registry\\Machine\\SOFTWARE\\Empty\\Leaf"), STATUS_SUCCESS);
    ASSERT_EQ(reg().saveToFile(path_), STATUS_SUCCESS);

    // Change everything, then load the saved state back.
    ASSERT_EQ(reg().deleteKeyPath(u"\\Registry\\Machine\\SOFTWARE\\KIV", true), STATUS_SUCCESS);
    ASSERT_EQ(reg().deleteKeyPath(u"\\Registry\\Machine\\SOFTWARE\\Empty", true), STATUS_SUCCESS);
    // Created after the save, this key must be gone after the load: loading replaces the store and
    // does not merge into it.
    ASSERT_EQ(reg().setDword(u"\\Registry\\Machine\\SOFTWARE\\Later", u"x", 1), STATUS_SUCCESS);
    ASSERT_EQ(reg().loadFromFile(path_), STATUS_SUCCESS);

    expectStored(values);
    EXPECT_TRUE(reg().keyExists(u"\\Registry\\Machine\\SOFTWARE\\Empty\\Leaf"));
    EXPECT_FALSE(reg().keyExists(u"\\Registry\\Machine\\SOFTWARE\\Later"));
    EXPECT_TRUE(reg().keyExists(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services"));

    // Saving the loaded store gives the same file.
    std::string first = read();
    ASSERT_EQ(reg().saveToFile(path_), STATUS_SUCCESS);
    EXPECT_EQ(read(), first);
}

TEST_F(RegistryFileTest, TheFileIsReadable) {
    // 44100 is 0xAC44, stored low byte first as 44,ac,00,00. The decimal after the semicolon is a
    // comment for people.
    ASSERT_EQ(reg().setDword(kKey, u"param1", 44100), STATUS_SUCCESS);
    // setString adds a terminator, so "Hi" takes six bytes. It comes after param1 in the file, in
    // the order of writing and not of the alphabet.
    ASSERT_EQ(reg().setString(kKey, u"Name", u"Hi"), STATUS_SUCCESS);
    ASSERT_EQ(reg().saveToFile(path_), STATUS_SUCCESS);
    std::string text = read();
    EXPECT_NE(text.find("[\\Registry\\Machine\\SOFTWARE\\KIV\\Sample Device Performance]\n"
                        "\"param1\" = REG_DWORD hex:44,ac,00,00 ; 44100\n"
                        "\"Name\" = REG_SZ hex:48,00,69,00,00,00 ; \"Hi\"\n"),
              std::string::npos)
        << text;
}

TEST_F(RegistryFileTest, VolatileKeysAreNotSaved) {
    Registry::Key software, session;
    ASSERT_EQ(reg().openKey(nullptr, u"\\Registry\\Machine\\SOFTWARE", &software), STATUS_SUCCESS);
    // The volatile key sits below a key that is saved, so the save must skip it without dropping
    // its parent.
    ASSERT_EQ(reg().createKey(software, u"Session", REG_OPTION_VOLATILE, false, &session, nullptr), STATUS_SUCCESS);
    DWORD one = 1;
    ASSERT_EQ(reg().setValue(session, u"v", REG_DWORD, &one, 4), STATUS_SUCCESS);
    ASSERT_EQ(reg().saveToFile(path_), STATUS_SUCCESS);
    ASSERT_EQ(reg().loadFromFile(path_), STATUS_SUCCESS);
    EXPECT_FALSE(reg().keyExists(u"\\Registry\\Machine\\SOFTWARE\\Session"));
    EXPECT_TRUE(reg().keyExists(u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP"));
}

TEST_F(RegistryFileTest, LoadingRetiresTheOldKeys) {
    ASSERT_EQ(reg().setDword(kKey, u"param1", 1), STATUS_SUCCESS);
    ASSERT_EQ(reg().saveToFile(path_), STATUS_SUCCESS);
    Registry::Key old;
    // Holds on to the key as it was before the load, to see what becomes of open keys.
    ASSERT_EQ(reg().openKey(nullptr, kKey, &old), STATUS_SUCCESS);
    std::vector<ULONG> fired;
    ASSERT_EQ(reg().watchKey(old, false, REG_NOTIFY_CHANGE_LAST_SET, [&](ULONG c) { fired.push_back(c); }, nullptr),
              STATUS_SUCCESS);
    ASSERT_EQ(reg().loadFromFile(path_), STATUS_SUCCESS);
    // The watch asked for value changes only, yet it gets one name change: losing the key is
    // reported whatever the filter was. The callback has run by the time the load returns.
    EXPECT_EQ(fired, std::vector<ULONG>{REG_NOTIFY_CHANGE_NAME});
    // The path exists again with the same value, but as a new key. Whoever held the old one has to
    // open it again.
    EXPECT_TRUE(reg().isDeleted(old));
    EXPECT_EQ(reg().queryDword(kKey, u"param1"), 1u);
}

TEST_F(RegistryFileTest, MissingAndMalformedFilesChangeNothing) {
    EXPECT_EQ(reg().loadFromFile(path_ + ".missing"), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(reg().loadFromFile(testing::TempDir()), STATUS_OBJECT_NAME_NOT_FOUND);  // a directory
    // A load that went through would remove this value, since none of the files below contains it.
    // That makes it a witness that the store was not replaced.
    ASSERT_EQ(reg().setDword(kKey, u"sentinel", 5), STATUS_SUCCESS);

    const std::string header = "ua-registry 1\n";
    const std::string key = "[\\Registry\\Machine\\SOFTWARE\\X]\n";
    // Faults in the header and in the section lines. The value lines follow separately because
    // they all need a valid header and key in front.
    std::vector<std::string> files = {
        "",                                                        // empty
        "ua-registry 2\n",                                         // unknown version
        key,                                                       // no header
        header + "\"v\" = REG_DWORD hex:01,00,00,00\n",            // value before any key
        header + "[\\Registry\\Machine\\SOFTWARE\\X\n",            // unclosed section
        header + "[\\Registry\\Elsewhere\\X]\n",                   // outside the roots
        header + "[\\Registry]\n",                                 // the top itself
        header + "[\\Registry\\Machine\\\\X]\n",                   // empty component
        header + "[\\Registry\\Machine\\%00G1]\n",                 // bad escape
        header + "[\\Registry\\Machine\\caf\xc3\xa9]\n",           // raw non-ASCII
    };
    // These are appended to a valid header and section, so only the value part can be the reason
    // for refusal.
    const char* values[] = {
        "\"v\" = REG_DWORD hex:01,00,00\n extra",  // junk line after
        "\"v = REG_DWORD hex:01\n",                // unterminated name
        "\"v\" REG_DWORD hex:01\n",                // no '='
        "\"v\" = REG_WORD hex:01\n",               // unknown type name
        "\"v\" = 0x1234567890 hex:01\n",           // type too wide
        "\"v\" = REG_DWORD 01,00\n",               // no hex:
        "\"v\" = REG_DWORD hex:0\n",               // half a byte
        "\"v\" = REG_DWORD hex:01,,02\n",          // empty byte
        "\"v\" = REG_DWORD hex:01,\n",             // trailing comma
        "\"v\" = REG_DWORD hex:01 trailing\n",     // junk after the data
        "\"v\" = REG_DWORD hex:zz\n",              // not hex
    };
    for (const char* value : values) files.push_back(header + key + value);
    // Value names may have at most 16383 characters; this one has one more.
    files.push_back(header + key + "\"" + std::string(16384, 'n') + "\" = REG_NONE hex:\n");  // name too long

    // Many of the files have a good section for X before the bad line. X must not appear even
    // then, so the whole text has to be checked before the store changes.
    for (const auto& text : files) {
        // Cut to 80 characters because the file with the long name would flood the output.
        SCOPED_TRACE(text.substr(0, 80));
        write(text);
        EXPECT_EQ(reg().loadFromFile(path_), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(reg().queryDword(kKey, u"sentinel"), 5u);
        EXPECT_FALSE(reg().keyExists(u"\\Registry\\Machine\\SOFTWARE\\X"));
    }

    // Comments, blank lines and CRLF line ends are fine.
    write(header + "; a comment\r\n\r\n" + key + "\"v\" = REG_DWORD hex:01,00,00,00 ; 1\r\n");
    // The header line ends in LF and the others in CRLF, so both are accepted within one file.
    EXPECT_EQ(reg().loadFromFile(path_), STATUS_SUCCESS);
    EXPECT_EQ(reg().queryDword(u"\\Registry\\Machine\\SOFTWARE\\X", u"v"), 1u);
}

TEST_F(RegistryFileTest, AMachineBootsFromASavedRegistry) {
    const auto values = everyKind();
    store(values);
    ASSERT_EQ(reg().saveToFile(path_), STATUS_SUCCESS);
    // With the first machine gone, the values found below can only have come from the file.
    shutdownMachine();

    platform::MachineOptions options;
    options.registryFile = path_;
    // A local object, so it is destroyed at the end of the test body, before TearDown removes the
    // file.
    platform::Machine resumed(options);
    for (const auto& v : values) EXPECT_EQ(resumed.registry().queryValue(v.key, v.name), v.value);
}

}  // namespace
