// The settings store over the machine registry, run in a process of the
// interactive user so that HKEY_CURRENT_USER is that user's hive.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/km/registry.h"
#include "platform/win32/process.h"
#include "tests/support/machine_fixture.h"
#include "user/devlib/settings_store.h"

namespace {

using platform::Registry;
using platform::RegistryValue;

std::vector<UCHAR> bytesOf(const void* data, size_t size) {
    const auto* p = static_cast<const UCHAR*>(data);
    return {p, p + size};
}

// Gives the bytes a REG_SZ value holds for the text. The null is one WCHAR, so two zero bytes are
// added, not one.
std::vector<UCHAR> textBytes(const std::u16string& text, bool withNull) {
    std::vector<UCHAR> bytes = bytesOf(text.data(), text.size() * sizeof(WCHAR));
    if (withNull) bytes.insert(bytes.end(), sizeof(WCHAR), 0);
    return bytes;
}

// Runs the store inside a simulated user process and inspects the result from outside, through the
// machine's registry. The process is started once the machine is up and ended before the machine
// is torn down.
class SettingsStoreTest : public ua::test::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        process_.emplace("vkm90audiocp.exe");
    }
    void TearDown() override {
        process_.reset();
        MachineTest::TearDown();
    }

    // Hands back whatever the callable returns, so a test can check a store result directly even
    // though the call ran in the process.
    template <class F>
    decltype(auto) inProcess(F&& fn) {
        return process_->run(std::forward<F>(fn));
    }
    // Each call builds a new store, so nothing carries over between two reads or writes except
    // what is in the registry.
    LONG read(LONG id, void* buffer, ULONG size, SettingsArgumentChecks checks = SettingsArgumentChecks::Full) {
        return inProcess([&] { return CSettingsStore(checks).ReadSetting(id, buffer, size); });
    }
    LONG write(LONG id, const void* data, ULONG size, SettingsArgumentChecks checks = SettingsArgumentChecks::Full) {
        return inProcess([&] { return CSettingsStore(checks).WriteSetting(id, data, size); });
    }

    Registry& registry() { return machine().registry(); }
    // The full path of the key that the store reaches through HKEY_CURRENT_USER. It has to name
    // the same user's hive as the process, or the checks would look at a different key.
    std::u16string keyPath() const { return platform::currentUserKeyPath() + u"\\" + kModelProfile.settingsKey; }
    bool keyExists() { return registry().keyExists(keyPath()); }
    // Makes the key without any values. A test that calls this first keeps a read from creating
    // the key and filling it with defaults.
    void createKey() { ASSERT_TRUE(NT_SUCCESS(registry().createKeyPath(keyPath()))); }
    std::optional<RegistryValue> value(std::u16string_view name) { return registry().queryValue(keyPath(), name); }
    // Lists the names in enumeration order, which the tests compare exactly. A key that cannot be
    // opened also gives an empty list, so a test expecting no values creates the key first or
    // checks keyExists.
    std::vector<std::u16string> valueNames() {
        std::vector<std::u16string> names;
        Registry::Key key;
        if (!NT_SUCCESS(registry().openKey(nullptr, keyPath(), &key))) return names;
        platform::RegistryValueEntry entry;
        for (ULONG i = 0; NT_SUCCESS(registry().enumerateValue(key, i, &entry)); ++i) names.push_back(entry.name);
        return names;
    }

private:
    std::optional<platform::UserProcess> process_;
};

// The key is missing here, so the read creates it, writes the seven defaults and then answers from
// them. The 14 it returns is therefore the stored default, which at 44100 Hz means 64 + 32 * 14 =
// 512 frames.
TEST_F(SettingsStoreTest, FirstReadCreatesTheKeyWithItsDefaultsInOrder) {
    DWORD index = 0;
    EXPECT_EQ(read(SettingBufferSizeIndex, &index, sizeof(index)), kSettingsOk);
    EXPECT_EQ(index, 14u);

    EXPECT_EQ(valueNames(), (std::vector<std::u16string>{u"selected", u"buffer_size_index", u"sampling_rate",
                                                         u"bit_depth", u"format", u"lock", u"notify"}));
    // The default fills the whole slot with zeros instead of storing just a terminator.
    EXPECT_EQ(value(u"selected"), (RegistryValue{REG_SZ, std::vector<UCHAR>(kSelectedSettingBytes, 0)}));
    const DWORD rate = 44100, bits = 16;
    EXPECT_EQ(value(u"sampling_rate"), (RegistryValue{REG_DWORD, bytesOf(&rate, 4)}));
    EXPECT_EQ(value(u"bit_depth"), (RegistryValue{REG_DWORD, bytesOf(&bits, 4)}));
    for (const char16_t* name : {u"format", u"lock", u"notify"}) {
        EXPECT_EQ(value(name), (RegistryValue{REG_BINARY, {0}})) << std::string(name, name + 6);
    }
    EXPECT_FALSE(value(u"active").has_value());
    EXPECT_FALSE(value(u"").has_value());
}

// An existing key is left as it is, even when it has no values: the read reports the missing
// value, and a direct call to CreateDefaultSettings returns FALSE and writes nothing.
TEST_F(SettingsStoreTest, DefaultsBelongOnlyToAKeyCreatedNow) {
    createKey();
    DWORD rate = 0;
    EXPECT_EQ(read(SettingSamplingRate, &rate, sizeof(rate)), kSettingsReadFailed);
    EXPECT_EQ(inProcess([] { return CSettingsStore().CreateDefaultSettings(); }), FALSE);
    EXPECT_TRUE(valueNames().empty());
}

TEST_F(SettingsStoreTest, ReadsCheckSizeTypeAndLength) {
    createKey();
    const std::u16string id = u"USB\\VID_5E3D&PID_0A40&MI_00\\7&2F1C0A4B&0&0000";
    ASSERT_TRUE(NT_SUCCESS(registry().setString(keyPath(), u"selected", id)));
    ASSERT_TRUE(NT_SUCCESS(registry().setString(keyPath(), u"buffer_size_index", u"14")));

    // Eight characters more than the slot, all set to a non-zero pattern, so the text read back
    // ends only at a null that the store delivered.
    std::vector<WCHAR> text(kSelectedSettingBytes / sizeof(WCHAR) + 8, 0xFFFF);
    // A buffer smaller than the slot is a bad argument, even if the caller expects a short text.
    EXPECT_EQ(read(SettingSelected, text.data(), 64), kSettingsBadArgument);
    EXPECT_EQ(read(SettingSelected, text.data(), kSelectedSettingBytes), kSettingsOk);
    EXPECT_EQ(std::u16string(text.data()), id);

    DWORD index = 0;
    EXPECT_EQ(read(SettingBufferSizeIndex, &index, sizeof(index)), kSettingsReadFailed) << "REG_SZ for a DWORD slot";

    // Two bytes over the slot is one whole character too many. The type is right, so only the
    // length can make this read fail.
    ASSERT_TRUE(NT_SUCCESS(registry().setRaw(keyPath(), u"selected", REG_SZ,
                                             std::vector<UCHAR>(kSelectedSettingBytes + 2, 'a').data(),
                                             kSelectedSettingBytes + 2)));
    EXPECT_EQ(read(SettingSelected, text.data(), kSelectedSettingBytes), kSettingsReadFailed) << "longer than the slot";
}

// A text stored without its null ends where the stored bytes did, even in a
// buffer that held other bytes before.
TEST_F(SettingsStoreTest, TextWithoutNullEndsAtTheStoredBytes) {
    createKey();
    // The value holds 20 bytes, so the store has to supply the zeros after them; otherwise the
    // text would run on into the x characters.
    ASSERT_TRUE(NT_SUCCESS(registry().setString(keyPath(), u"selected", u"0123456789", /*withNull=*/false)));
    std::vector<WCHAR> text(kSelectedSettingBytes / sizeof(WCHAR), u'x');
    text.push_back(0);  // past the slot: only the store's zeros can end the text sooner
    EXPECT_EQ(read(SettingSelected, text.data(), kSelectedSettingBytes), kSettingsOk);
    EXPECT_EQ(std::u16string(text.data()), u"0123456789");
}

// These ids succeed without touching anything: the pattern in the buffer survives the read, and
// the write adds no value. The key exists beforehand because a read on a missing key could fill it
// with defaults and hide a stray write.
TEST_F(SettingsStoreTest, IdWithoutSlotDoesNothing) {
    createKey();
    UCHAR buffer[8];
    std::memset(buffer, 0xAB, sizeof(buffer));
    for (LONG id : {5, 10}) {
        EXPECT_EQ(read(id, buffer, sizeof(buffer)), kSettingsOk);
        EXPECT_EQ(write(id, buffer, sizeof(buffer)), kSettingsOk);
    }
    EXPECT_EQ(buffer[0], 0xAB);
    EXPECT_TRUE(valueNames().empty());
}

// A write, unlike a read, does not create a missing key. It reports that the key could not be
// opened and leaves the registry without one, so a program has to read once before its first write
// can land.
TEST_F(SettingsStoreTest, WritesGoToAnExistingKeyOnly) {
    const DWORD index = 20;
    EXPECT_EQ(write(SettingBufferSizeIndex, &index, sizeof(index)), kSettingsKeyNotOpened);
    EXPECT_FALSE(keyExists());

    createKey();
    EXPECT_EQ(write(SettingBufferSizeIndex, &index, sizeof(index)), kSettingsOk);
    EXPECT_EQ(value(u"buffer_size_index"), (RegistryValue{REG_DWORD, bytesOf(&index, 4)}));
    DWORD back = 0;
    EXPECT_EQ(read(SettingBufferSizeIndex, &back, sizeof(back)), kSettingsOk);
    EXPECT_EQ(back, 20u);
}

// Instance ids longer than 63 characters are common enough; the slot holds the
// whole id field, and what could never be read back is refused at the write.
TEST_F(SettingsStoreTest, SelectedHoldsALongInstanceId) {
    createKey();
    // The prefix has 28 characters, so the id has 178, and with its null it takes 358 bytes of the
    // slot.
    const std::u16string id = u"USB\\VID_5E3D&PID_0A40&MI_00\\" + std::u16string(150, u'7');
    const auto bytes = textBytes(id, true);
    EXPECT_EQ(write(SettingSelected, bytes.data(), static_cast<ULONG>(bytes.size())), kSettingsOk);
    std::vector<WCHAR> text(kSelectedSettingBytes / sizeof(WCHAR));
    EXPECT_EQ(read(SettingSelected, text.data(), kSelectedSettingBytes), kSettingsOk);
    EXPECT_EQ(std::u16string(text.data()), id);

    const std::vector<UCHAR> tooLong(kSelectedSettingBytes + 2, 'a');
    EXPECT_EQ(write(SettingSelected, tooLong.data(), static_cast<ULONG>(tooLong.size())), kSettingsBadArgument);
    // The refused write must leave the earlier value in place, not cut or clear it.
    EXPECT_EQ(value(u"selected")->data, bytes);
}

// The two builds check arguments differently; to every caller in the system
// they answer alike.
TEST_F(SettingsStoreTest, ArgumentChecksOfBothBuilds) {
    // One call with the code expected from each build. The builds differ for a negative id: the
    // full checks refuse it, while the panel build treats it like an id without a slot and reports
    // success.
    struct Case {
        bool isRead;
        LONG id;
        bool withBuffer;
        ULONG size;
        LONG full;
        LONG panel;
    };
    const Case cases[] = {
        {true, -1, true, 4, kSettingsBadArgument, kSettingsOk},
        {true, 1, false, 4, kSettingsBadArgument, kSettingsBadArgument},
        {true, 1, true, 0, kSettingsBadArgument, kSettingsBadArgument},
        {false, -1, true, 4, kSettingsBadArgument, kSettingsOk},
        {false, 1, false, 4, kSettingsBadArgument, kSettingsBadArgument},
        {false, 1, true, 0, kSettingsBadArgument, kSettingsBadArgument},
    };
    // With the key in place, no read in the table can trigger the defaults, so the empty list at
    // the end shows that none of the calls stored a value.
    createKey();
    DWORD buffer = 7;
    for (const Case& c : cases) {
        for (SettingsArgumentChecks checks : {SettingsArgumentChecks::Full, SettingsArgumentChecks::PanelBuild}) {
            void* p = c.withBuffer ? &buffer : nullptr;
            const LONG rc = c.isRead ? read(c.id, p, c.size, checks) : write(c.id, p, c.size, checks);
            EXPECT_EQ(rc, checks == SettingsArgumentChecks::Full ? c.full : c.panel)
                << (c.isRead ? "read" : "write") << " id " << c.id << " size " << c.size
                << (checks == SettingsArgumentChecks::Full ? " full" : " panel");
        }
    }
    EXPECT_TRUE(valueNames().empty());
}

// The control panel's build finds a zero size only at the slot, after the first
// read on the account has created the key; the ASIO driver's refuses it up front.
TEST_F(SettingsStoreTest, PanelBuildCreatesTheKeyBeforeRefusingASizeOfZero) {
    DWORD buffer = 0;
    // The full checks have to go first: the panel read creates the key, after which its absence
    // could no longer be shown.
    EXPECT_EQ(read(SettingBufferSizeIndex, &buffer, 0), kSettingsBadArgument);
    EXPECT_FALSE(keyExists());
    EXPECT_EQ(read(SettingBufferSizeIndex, &buffer, 0, SettingsArgumentChecks::PanelBuild), kSettingsBadArgument);
    EXPECT_TRUE(keyExists());
    EXPECT_TRUE(value(u"buffer_size_index").has_value());
}

TEST_F(SettingsStoreTest, RegistryFailuresGiveTheirCodes) {
    DWORD buffer = 0;
    // The fault hits the store's next registry operation, its open of the key. Access denied is
    // not taken for a missing key, so the store does not go on to create one.
    registry().failNextOperations(STATUS_ACCESS_DENIED, 1);
    EXPECT_EQ(read(SettingBufferSizeIndex, &buffer, sizeof(buffer)), kSettingsKeyNotOpened);

    // The key is missing, and creating it fails.
    registry().failNextOperations(STATUS_OBJECT_NAME_NOT_FOUND, 2);
    // The two faults are used up by the open and by the creation that follows it. The different
    // code tells a caller that setting up the defaults failed, not the open.
    EXPECT_EQ(read(SettingBufferSizeIndex, &buffer, sizeof(buffer)), kSettingsDefaultsFailed);
    EXPECT_FALSE(keyExists());

    createKey();
    registry().failNextOperations(STATUS_ACCESS_DENIED, 1);
    EXPECT_EQ(write(SettingBufferSizeIndex, &buffer, sizeof(buffer)), kSettingsKeyNotOpened);
}

// A default write that fails leaves the key partial, and it stays so: defaults
// belong to a key created now.
TEST_F(SettingsStoreTest, FailedDefaultLeavesAPartialKey) {
    // Fail the third value write (sampling_rate): a watch on the parent arms the
    // fault after the second write has landed.
    const std::u16string parent = platform::currentUserKeyPath() + u"\\SOFTWARE\\VELK";
    // The parent must exist before the store runs, since the watch needs an open key to sit on.
    ASSERT_TRUE(NT_SUCCESS(registry().createKeyPath(parent)));
    Registry::Key parentKey;
    ASSERT_TRUE(NT_SUCCESS(registry().openKey(nullptr, parent, &parentKey)));
    int writes = 0;
    // A watch reports one change and is then spent, so the callback sets it again after the first
    // write. The filter covers value writes only, which keeps the creation of the key itself out
    // of the count. The first call sees selected, the second sees buffer_size_index and arms the
    // fault, and sampling_rate is the write that fails.
    std::function<void(ULONG)> onChange = [&](ULONG) {
        if (++writes == 2) {
            registry().failNextOperations(STATUS_INSUFFICIENT_RESOURCES, 1);
        } else {
            Registry::WatchId id;
            registry().watchKey(parentKey, true, REG_NOTIFY_CHANGE_LAST_SET, onChange, &id);
        }
    };
    Registry::WatchId id;
    ASSERT_TRUE(NT_SUCCESS(registry().watchKey(parentKey, true, REG_NOTIFY_CHANGE_LAST_SET, onChange, &id)));

    DWORD buffer = 0;
    EXPECT_EQ(read(SettingBufferSizeIndex, &buffer, sizeof(buffer)), kSettingsDefaultsFailed);
    EXPECT_EQ(valueNames(), (std::vector<std::u16string>{u"selected", u"buffer_size_index"}));
    // The later reads find a key that exists, so they neither retry nor complete the defaults. The
    // value that never landed cannot be read, while the one written before the fault still can.
    EXPECT_EQ(read(SettingSamplingRate, &buffer, sizeof(buffer)), kSettingsReadFailed);
    EXPECT_EQ(read(SettingBufferSizeIndex, &buffer, sizeof(buffer)), kSettingsOk);
    EXPECT_EQ(buffer, 14u);
}

// Two programs on their first use: the one that finds the key missing and then
// sees it created by the other reads the other's key instead of failing.
TEST_F(SettingsStoreTest, KeyCreatedByAnotherProgramMeanwhileIsRead) {
    createKey();
    const DWORD rate = 96000;
    ASSERT_TRUE(NT_SUCCESS(registry().setDword(keyPath(), u"sampling_rate", rate)));
    // Only the open fails. The creation that follows reaches the real key, finds it already there
    // and must not write defaults into it. The stored 96000 differs from the default 44100, so
    // overwriting would show.
    registry().failNextOperations(STATUS_OBJECT_NAME_NOT_FOUND, 1);  // our open found nothing
    DWORD buffer = 0;
    EXPECT_EQ(read(SettingSamplingRate, &buffer, sizeof(buffer)), kSettingsOk);
    EXPECT_EQ(buffer, 96000u);
    EXPECT_EQ(valueNames(), std::vector<std::u16string>{u"sampling_rate"});
}

}  // namespace
