// The Win32 registry functions over the machine's store: roots, dispositions,
// the value query rules, access of handles, enumeration, deletion,
// notifications and injected failures.
#include <gtest/gtest.h>

#include "platform/km/registry.h"
#include "platform/win32/process.h"
#include "platform/win32/windows.h"
#include "tests/support/machine_fixture.h"

namespace ua::test {
namespace {

using platform::UserProcess;

// Calls the Win32 registry functions and compares what they return with the machine's store. The
// fixture enters a process of the interactive user for the whole test body, so HKEY_CURRENT_USER
// resolves to that user's hive. Tests seed or inspect the store directly under the path built by
// userKey and reach the same key through the API, which ties the two sides together. Two tests
// start further processes to see the hive from elsewhere.
constexpr char16_t kSettings[] = u"SOFTWARE\\VELK\\M-90 Driver";

// The test body runs in a process of the interactive user, whose hive is HKEY_CURRENT_USER.
class RegistryApiTest : public MachineTest {
protected:
    void SetUp() override {
        // The order matters: the machine, then the process on it, then the scope that makes the
        // process current for the test's thread.
        MachineTest::SetUp();
        user_ = std::make_unique<UserProcess>("user.exe");
        scope_ = std::make_unique<platform::ProcessScope>(user_->process());
    }
    void TearDown() override {
        // Undone in reverse, so the scope is gone before the process it was made from, and the
        // process before the machine.
        scope_.reset();
        user_.reset();
        MachineTest::TearDown();
    }
    // Gives the store's absolute path for a subkey of the user's hive, for use with the Registry
    // object, which takes full paths where the API takes a root and a subkey.
    std::u16string userKey(std::u16string_view sub) {
        return platform::currentUserKeyPath() + u"\\" + std::u16string(sub);
    }

    // Declared before the scope, so that member destruction, which runs backwards, also drops the
    // scope first.
    std::unique_ptr<UserProcess> user_;
    std::unique_ptr<platform::ProcessScope> scope_;
};

TEST_F(RegistryApiTest, CreateReportsItsDispositionAndMakesTheWayThere) {
    UserProcess panel("panel.exe");
    panel.run([] {
        HKEY key = nullptr;
        DWORD disposition = 0;
        // None of the keys on this path were made by the test, so one call has to create the
        // parents along with the last key.
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kSettings, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, &disposition),
                  ERROR_SUCCESS);
        EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
        EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
        // The same call again now finds the key, and only the disposition tells the two outcomes
        // apart.
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kSettings, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, &disposition),
                  ERROR_SUCCESS);
        EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
        EXPECT_EQ(platform::registryPathOfKey(key),
                  std::u16string(u"\\Registry\\User\\") + std::u16string(platform::kInteractiveUserSid) +
                      u"\\SOFTWARE\\VELK\\M-90 Driver");
        RegCloseKey(key);
        // The handle was closed just above, so its value no longer names a key.
        EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
    });
    // The key outlives its handles. The path is built in the fixture's process, which shows that
    // both processes of this user see one hive.
    EXPECT_TRUE(machine().registry().keyExists(userKey(kSettings)));
}

TEST_F(RegistryApiTest, RootsMapToTheStore) {
    UserProcess service("service.exe", platform::kServicesSession), user("user.exe");
    auto path = [](UserProcess& p, HKEY root) {
        return p.run([root] {
            HKEY key;
            // An empty subkey opens the root itself, which turns a predefined root into an
            // ordinary handle whose store path can be asked for.
            EXPECT_EQ(RegOpenKeyExW(root, u"", 0, KEY_READ, &key), ERROR_SUCCESS);
            return platform::registryPathOfKey(key);
        });
    };
    EXPECT_EQ(path(user, HKEY_LOCAL_MACHINE), u"\\Registry\\Machine");
    EXPECT_EQ(path(user, HKEY_USERS), u"\\Registry\\User");
    EXPECT_EQ(path(user, HKEY_CURRENT_USER), platform::currentUserKeyPath());
    // A process in the services session has no interactive user's hive and gets the .DEFAULT one.
    EXPECT_EQ(path(service, HKEY_CURRENT_USER), u"\\Registry\\User\\.DEFAULT");
    EXPECT_EQ(path(user, HKEY_CLASSES_ROOT), u"\\Registry\\Machine\\SOFTWARE\\Classes");
}

TEST_F(RegistryApiTest, OpenOfAMissingKeyAndBadArguments) {
    // Starts as a non-null value, so the null seen after the failed open must have been written by
    // the call.
    HKEY key = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Nothing", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(RegOpenKeyExW(reinterpret_cast<HKEY>(0x1234), u"x", 0, KEY_READ, &key), ERROR_INVALID_HANDLE);
    // The two view flags contradict each other, and the call refuses them even though the key name
    // is an ordinary one.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ | KEY_WOW64_32KEY | KEY_WOW64_64KEY, &key),
              ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryApiTest, ValueQueryRules) {
    platform::Registry& registry = machine().registry();
    std::u16string path = userKey(kSettings);
    registry.setDword(path, u"buffer_size_index", 14);
    // Five characters of two bytes each and no terminator make 10 bytes, the size expected in the
    // table below.
    registry.setString(path, u"selected", u"USB\\X", /*withNull=*/false);
    // The empty name is the key's default value, queried below with a null name. Seven characters
    // and the terminator make 16 bytes.
    registry.setString(path, u"", u"default");
    HKEY key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kSettings, 0, KEY_READ | KEY_WOW64_64KEY, &key), ERROR_SUCCESS);
    // Each row gives the size passed in and the size expected back. On success and on
    // ERROR_MORE_DATA the call reports the stored size: 8 offered for a DWORD comes back as 4, and
    // so does 3, which is too small. For a missing value, type and size must stay as they were.
    struct Case {
        const char16_t* name;
        bool withBuffer;
        DWORD size;
        LSTATUS result;
        DWORD type;
        DWORD sizeAfter;
    } cases[] = {
        {u"buffer_size_index", true, 4, ERROR_SUCCESS, REG_DWORD, 4},
        {u"buffer_size_index", true, 8, ERROR_SUCCESS, REG_DWORD, 4},
        {u"buffer_size_index", true, 3, ERROR_MORE_DATA, REG_DWORD, 4},
        {u"buffer_size_index", false, 0, ERROR_SUCCESS, REG_DWORD, 4},  // the size query
        {u"selected", true, 128, ERROR_SUCCESS, REG_SZ, 10},           // stored without its null: 10 bytes
        {nullptr, true, 64, ERROR_SUCCESS, REG_SZ, 16},                // the default value
        {u"missing", true, 4, ERROR_FILE_NOT_FOUND, 0xEEEE, 4},
    };
    for (const Case& c : cases) {
        BYTE buffer[128];
        // The fill pattern shows whether the call wrote to the buffer when it reported that the
        // data did not fit.
        std::memset(buffer, 0xCC, sizeof(buffer));
        // 0xEEEE is a marker for an untouched type, which the row for the missing value expects to
        // find again.
        DWORD type = 0xEEEE, size = c.size;
        EXPECT_EQ(RegQueryValueExW(key, c.name, nullptr, &type, c.withBuffer ? buffer : nullptr, &size), c.result);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(size, c.sizeAfter);
        if (c.result == ERROR_MORE_DATA) {
            EXPECT_EQ(buffer[0], 0xCC);  // nothing copied
        }
    }
    DWORD value = 0, size = sizeof(value);
    EXPECT_EQ(RegQueryValueExW(key, u"buffer_size_index", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(value, 14u);
    // A data buffer without a size pointer is refused, since the call could not know how much room
    // there is.
    EXPECT_EQ(RegQueryValueExW(key, u"buffer_size_index", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), nullptr),
              ERROR_INVALID_PARAMETER);
    RegCloseKey(key);
}

TEST_F(RegistryApiTest, HandlesAllowOnlyWhatTheyWereOpenedFor) {
    machine().registry().createKeyPath(userKey(kSettings));
    HKEY reader, writer;
    // Two handles to one key with different rights: the checks below depend on the handle used and
    // not on the key.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kSettings, 0, KEY_READ, &reader), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kSettings, 0, KEY_WRITE, &writer), ERROR_SUCCESS);
    DWORD value = 44100;
    auto* bytes = reinterpret_cast<const BYTE*>(&value);
    EXPECT_EQ(RegSetValueExW(reader, u"sampling_rate", 0, REG_DWORD, bytes, 4), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegSetValueExW(writer, u"sampling_rate", 0, REG_DWORD, bytes, 4), ERROR_SUCCESS);
    DWORD size = 4;
    // KEY_WRITE does not include the right to query, so even the handle that wrote the value
    // cannot read it back.
    EXPECT_EQ(RegQueryValueExW(writer, u"sampling_rate", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegQueryValueExW(reader, u"sampling_rate", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS);
    // The value exists at this point, so the refusal comes from the handle's rights. The writer
    // then deletes it, and a second delete finds nothing.
    EXPECT_EQ(RegDeleteValueW(reader, u"sampling_rate"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueW(writer, u"sampling_rate"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(writer, u"sampling_rate"), ERROR_FILE_NOT_FOUND);
    RegCloseKey(reader);
    RegCloseKey(writer);
}

TEST_F(RegistryApiTest, EnumerationAndDeletion) {
    platform::Registry& registry = machine().registry();
    registry.createKeyPath(u"\\Registry\\Machine\\SOFTWARE\\VELK\\M-70 Driver Setup");
    registry.createKeyPath(u"\\Registry\\Machine\\SOFTWARE\\VELK\\M-90 Driver\\Sub");
    HKEY velk;
    // The handle is opened with KEY_READ only, and the deletions of subkeys through it below still
    // succeed.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\VELK", 0, KEY_READ, &velk), ERROR_SUCCESS);
    WCHAR name[64];
    // On input the length is the room in characters including the terminator, on output the
    // characters without it: 64 goes in and 17 comes back for the first name.
    DWORD length = 64;
    EXPECT_EQ(RegEnumKeyExW(velk, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"M-70 Driver Setup");
    EXPECT_EQ(length, 17u);
    // The second name has 11 characters and needs room for 12, so 5 is too little.
    length = 5;
    EXPECT_EQ(RegEnumKeyExW(velk, 1, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    // The length is both input and output, so it is set afresh before the next call.
    length = 64;
    EXPECT_EQ(RegEnumKeyExW(velk, 2, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(RegDeleteKeyW(velk, u"M-90 Driver"), ERROR_ACCESS_DENIED);  // it has a subkey
    // Takes the key together with its subkey, where RegDeleteKeyW just refused.
    EXPECT_EQ(RegDeleteTreeW(velk, u"M-90 Driver"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(velk, u"M-70 Driver Setup"), ERROR_SUCCESS);
    // Starts at 9, so the zero below must come from the call.
    DWORD subkeys = 9;
    EXPECT_EQ(RegQueryInfoKeyW(velk, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subkeys, 0u);
    RegCloseKey(velk);
}

TEST_F(RegistryApiTest, The32BitViewOfMachineSoftwareIsItsWow6432Node) {
    // The key exists only under the 32-bit node, so the 64-bit view must miss it and the 32-bit
    // view must find it under the same name.
    machine().registry().createKeyPath(u"\\Registry\\Machine\\SOFTWARE\\WOW6432Node\\ASIO");
    HKEY key;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO", 0, KEY_READ | KEY_WOW64_64KEY, &key),
              ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO", 0, KEY_READ | KEY_WOW64_32KEY, &key), ERROR_SUCCESS);
    // The handle reports where the key really lies, not the path that was asked for.
    EXPECT_EQ(platform::registryPathOfKey(key), u"\\Registry\\Machine\\SOFTWARE\\WOW6432Node\\ASIO");
    RegCloseKey(key);
}

TEST_F(RegistryApiTest, AsynchronousNotificationSignalsAtTheChangeOrAtClose) {
    machine().registry().createKeyPath(userKey(kSettings));
    HKEY key;
    // Registration needs KEY_NOTIFY and the writes below need KEY_SET_VALUE, so this one handle
    // carries both.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kSettings, 0, KEY_NOTIFY | KEY_SET_VALUE, &key), ERROR_SUCCESS);
    // An auto-reset event: a successful wait clears it, so a later timeout proves that no second
    // signal came.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // A filter that selects nothing is refused, and so is an asynchronous request without an event
    // to signal.
    EXPECT_EQ(RegNotifyChangeKeyValue(key, TRUE, 0, event, TRUE), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, TRUE), ERROR_INVALID_PARAMETER);
    ASSERT_EQ(RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    DWORD value = 1;
    RegSetValueExW(key, u"lock", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    // The registration was used up by the first write, so this one signals nothing until the
    // caller registers again.
    RegSetValueExW(key, u"lock", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);  // once per registration

    // Nothing below adds or removes a subkey, so only the closing of the handle can end this
    // watch. A waiter must therefore not take the signal as proof of a change.
    ASSERT_EQ(RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_NAME, event, TRUE), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    HKEY reader;
    // KEY_READ includes KEY_NOTIFY, so the bit is masked out to get a handle that can read but not
    // watch.
    RegOpenKeyExW(HKEY_CURRENT_USER, kSettings, 0, KEY_READ & ~KEY_NOTIFY, &reader);
    EXPECT_EQ(RegNotifyChangeKeyValue(reader, FALSE, REG_NOTIFY_CHANGE_NAME, event, TRUE), ERROR_ACCESS_DENIED);
    RegCloseKey(reader);
    CloseHandle(event);
}

TEST_F(RegistryApiTest, InjectedFailuresReachTheWin32Calls) {
    // Exactly one operation is made to fail: the first create returns the Win32 form of the status
    // and leaves no key behind, and the second goes through.
    machine().registry().failNextOperations(STATUS_INSUFFICIENT_RESOURCES, 1);
    HKEY key;
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kSettings, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              static_cast<LSTATUS>(ERROR_NO_SYSTEM_RESOURCES));
    EXPECT_FALSE(machine().registry().keyExists(userKey(kSettings)));
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kSettings, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

}  // namespace
}  // namespace ua::test
