// The registry store: keys, values, enumeration, deletion and change watches.
#include <gtest/gtest.h>

#include "platform/km/registry.h"
#include "tests/support/machine_fixture.h"

namespace {

using platform::Registry;
using platform::RegistryValue;

// Exercises the registry store directly, without handles. A test takes the registry from its
// machine, prepares keys and values through path helpers or Key references, then checks both the
// returned status and the state read back. Two styles of call are mixed: path calls such as
// setDword, which create the key they write to, and reference calls such as setValue, which need a
// key opened first. The watch tests add a key of their own and a list that callbacks append to, so
// that list has to be emptied before each case that reuses it.
constexpr std::u16string_view kSoftware = u"\\Registry\\Machine\\SOFTWARE";

class RegistryStoreTest : public ua::test::MachineTest {
protected:
    Registry& reg() { return machine().registry(); }

    // Uses EXPECT because ASSERT can't return from a non-void function. A failed open is recorded,
    // the test goes on, and the caller gets the key in whatever state openKey left it. The path is
    // narrowed one unit at a time for the message, which suits the ASCII paths passed here.
    Registry::Key open(std::u16string_view path) {
        Registry::Key key;
        EXPECT_EQ(reg().openKey(nullptr, path, &key), STATUS_SUCCESS) << std::string(path.begin(), path.end());
        return key;
    }

    // Copies the text as it lies in memory, two bytes per unit, and adds no terminator: "Hi" gives
    // 48 00 69 00 on a little-endian machine. A view made from a bare literal ends at the first
    // null, so callers that want nulls in the result pass an explicit length.
    static std::vector<UCHAR> bytes(std::u16string_view text) {
        const auto* p = reinterpret_cast<const UCHAR*>(text.data());
        return {p, p + text.size() * sizeof(char16_t)};
    }
};

TEST_F(RegistryStoreTest, BootsWithTheStandardKeys) {
    // The whole vector is compared, so an extra root or a different order fails too.
    EXPECT_EQ(reg().rootKeys(), (std::vector<std::u16string>{u"\\Registry\\Machine", u"\\Registry\\User"}));
    for (std::u16string_view path : {u"\\Registry\\Machine\\SOFTWARE", u"\\Registry\\Machine\\HARDWARE",
                                     u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services",
                                     u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum",
                                     u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class",
                                     u"\\Registry\\User\\.DEFAULT",
                                     u"\\Registry\\User\\S-1-5-21-1004336348-1177238915-682003330-1001\\SOFTWARE"}) {
        EXPECT_TRUE(reg().keyExists(path)) << std::string(path.begin(), path.end());
    }
    // The same user's SOFTWARE key is in the list above, so this path has to agree with a key that
    // exists from boot.
    EXPECT_EQ(platform::currentUserKeyPath(), u"\\Registry\\User\\S-1-5-21-1004336348-1177238915-682003330-1001");
}

TEST_F(RegistryStoreTest, CreateReportsDispositionAndNeedsTheParentUnlessAsked) {
    Registry::Key software = open(kSoftware);
    Registry::Key key;
    ULONG disposition = 0;
    // The fourth argument says whether missing parents may be created. It makes no difference
    // here, since only the last component is new.
    ASSERT_EQ(reg().createKey(software, u"Vendor", 0, false, &key, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    // Differs from the first name only in case, so it opens the same key. Both calls succeed, and
    // the disposition is the only thing that tells a new key from an old one.
    ASSERT_EQ(reg().createKey(software, u"VENDOR", 0, false, &key, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);

    EXPECT_EQ(reg().createKey(software, u"A\\B\\C", 0, false, &key, &disposition), STATUS_OBJECT_NAME_NOT_FOUND);
    // The refused call must leave nothing half built: A was missing, and it is still missing
    // afterwards.
    EXPECT_FALSE(reg().keyExists(u"\\Registry\\Machine\\SOFTWARE\\A"));
    // Same path with the flag set: A and B are created on the way to C.
    ASSERT_EQ(reg().createKey(software, u"A\\B\\C", 0, true, &key, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    EXPECT_EQ(reg().keyPath(key), u"\\Registry\\Machine\\SOFTWARE\\A\\B\\C");
}

TEST_F(RegistryStoreTest, PathErrors) {
    Registry::Key software = open(kSoftware);
    Registry::Key key;
    struct Case {
        // Chooses the base: the SOFTWARE key when true, null when false. A path without a base
        // must start with a backslash, and a path with a base must not.
        bool relative;
        std::u16string_view path;
        NTSTATUS status;
    } cases[] = {
        {false, u"\\Registry\\Machine\\SOFTWARE\\Missing", STATUS_OBJECT_NAME_NOT_FOUND},
        {false, u"\\Elsewhere\\Machine", STATUS_OBJECT_NAME_NOT_FOUND},
        {false, u"Registry\\Machine", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {false, u"\\Registry\\Machine\\\\SOFTWARE", STATUS_OBJECT_NAME_INVALID},
        {false, u"\\Registry\\Machine\\", STATUS_OBJECT_NAME_INVALID},
        {true, u"\\Registry\\Machine", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {true, u"", STATUS_SUCCESS},  // the base key itself
    };
    // The two name errors come from empty components: a doubled backslash leaves one in the
    // middle, and a trailing backslash leaves one at the end. An unknown root such as Elsewhere
    // counts as a name not found, not as bad syntax.
    for (const auto& c : cases) {
        EXPECT_EQ(reg().openKey(c.relative ? software : nullptr, c.path, &key), c.status)
            << std::string(c.path.begin(), c.path.end());
    }
    // One character over the limit for a single component. Dropping one with substr(1) gives 255,
    // which is accepted, so the pair pins the boundary from both sides.
    std::u16string tooLong(256, u'x');
    EXPECT_EQ(reg().createKey(software, tooLong, 0, false, &key, nullptr), STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(reg().createKey(software, tooLong.substr(1), 0, false, &key, nullptr), STATUS_SUCCESS);
}

TEST_F(RegistryStoreTest, NamesCompareWithoutCaseAndKeepTheirCase) {
    ASSERT_EQ(reg().createKeyPath(u"\\Registry\\Machine\\SOFTWARE\\KIV\\Sample Device"), STATUS_SUCCESS);
    Registry::Key key = open(u"\\registry\\MACHINE\\software\\kiv\\SAMPLE DEVICE");
    // The path is built from the spelling stored at creation, not from the one used to open the
    // key.
    EXPECT_EQ(reg().keyPath(key), u"\\Registry\\Machine\\SOFTWARE\\KIV\\Sample Device");

    DWORD one = 1;
    ASSERT_EQ(reg().setValue(key, u"SampleRate", REG_DWORD, &one, sizeof(one)), STATUS_SUCCESS);
    DWORD two = 2;
    // Replaces the first value and adds no second one: index 1 below is already past the end, and
    // the data read back is 2.
    ASSERT_EQ(reg().setValue(key, u"SAMPLERATE", REG_DWORD, &two, sizeof(two)), STATUS_SUCCESS);
    platform::RegistryValueEntry entry;
    ASSERT_EQ(reg().enumerateValue(key, 0, &entry), STATUS_SUCCESS);
    EXPECT_EQ(entry.name, u"SampleRate");  // the first spelling stays
    EXPECT_EQ(reg().enumerateValue(key, 1, &entry), STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(reg().queryDword(u"\\Registry\\Machine\\SOFTWARE\\KIV\\Sample Device", u"samplerate"), 2u);

    // Letters beyond ASCII fold too.
    ASSERT_EQ(reg().createKeyPath(u"\\Registry\\Machine\\SOFTWARE\\Gr\u00e4te"), STATUS_SUCCESS);
    EXPECT_TRUE(reg().keyExists(u"\\Registry\\Machine\\SOFTWARE\\GR\u00c4TE"));
}

TEST_F(RegistryStoreTest, ValuesKeepTheirTypeAndRawBytes) {
    // No call creates this key beforehand. The first setString does, so the order of the setters
    // matters only in that one of them has to come before the reads.
    const std::u16string path = u"\\Registry\\Machine\\SOFTWARE\\Types";
    ASSERT_EQ(reg().setString(path, u"WithNull", u"Hi"), STATUS_SUCCESS);
    // The fourth argument controls the terminating null. Without it "Hi" is stored as 4 bytes,
    // with it as 6.
    ASSERT_EQ(reg().setString(path, u"NoNull", u"Hi", false), STATUS_SUCCESS);
    ASSERT_EQ(reg().setString(path, u"Expand", u"%SystemRoot%", true, REG_EXPAND_SZ), STATUS_SUCCESS);
    ASSERT_EQ(reg().setMultiString(path, u"Multi", {u"a", u"bc"}), STATUS_SUCCESS);
    ASSERT_EQ(reg().setDword(path, u"Dword", 0x12345678), STATUS_SUCCESS);
    ASSERT_EQ(reg().setQword(path, u"Qword", 0x1122334455667788ull), STATUS_SUCCESS);
    ASSERT_EQ(reg().setBinary(path, u"Binary", {}), STATUS_SUCCESS);
    // Two bytes under REG_DWORD: the store doesn't check the length against the type, it keeps
    // both as given.
    const UCHAR shortDword[2] = {1, 2};
    ASSERT_EQ(reg().setRaw(path, u"ShortDword", REG_DWORD, shortDword, 2), STATUS_SUCCESS);

    // The expected bytes. Strings with nulls carry explicit lengths: 12 characters of %SystemRoot%
    // plus a null make 13, and "a", null, "bc", null and the closing null make 6. The numbers are
    // little-endian, so 0x12345678 begins with 0x78.
    struct Case {
        std::u16string_view name;
        ULONG type;
        std::vector<UCHAR> data;
    } cases[] = {
        {u"WithNull", REG_SZ, bytes(std::u16string_view(u"Hi\0", 3))},
        {u"NoNull", REG_SZ, bytes(u"Hi")},
        {u"Expand", REG_EXPAND_SZ, bytes(std::u16string_view(u"%SystemRoot%\0", 13))},
        {u"Multi", REG_MULTI_SZ, bytes(std::u16string_view(u"a\0bc\0\0", 6))},
        {u"Dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
        {u"Qword", REG_QWORD, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
        {u"Binary", REG_BINARY, {}},
        {u"ShortDword", REG_DWORD, {1, 2}},
    };
    for (const auto& c : cases) {
        auto value = reg().queryValue(path, c.name);
        // ASSERT, because the next line dereferences the optional.
        ASSERT_TRUE(value.has_value()) << std::string(c.name.begin(), c.name.end());
        EXPECT_EQ(*value, (RegistryValue{c.type, c.data})) << std::string(c.name.begin(), c.name.end());
    }
    // The typed readers interpret what the raw reader returns as is: a string needs no terminator,
    // while a DWORD that isn't four bytes long yields no value instead of a padded one.
    EXPECT_EQ(reg().queryString(path, u"NoNull"), u"Hi");
    EXPECT_EQ(reg().queryDword(path, u"ShortDword"), std::nullopt);
    EXPECT_EQ(reg().queryValue(path, u"Missing"), std::nullopt);
}

TEST_F(RegistryStoreTest, SubkeysEnumerateInNameOrderValuesInSetOrder) {
    const std::u16string path = u"\\Registry\\Machine\\SOFTWARE\\Order";
    // Created out of order on purpose, so that sorted subkeys can be told from creation order.
    for (auto name : {u"beta", u"Alpha", u"gamma"}) ASSERT_EQ(reg().createKeyPath(path + u"\\" + name), STATUS_SUCCESS);
    for (auto name : {u"z", u"a", u"m"}) ASSERT_EQ(reg().setDword(path, name, 0), STATUS_SUCCESS);
    Registry::Key key = open(path);

    std::vector<std::u16string> subkeys;
    std::u16string name;
    ULONG index = 0;
    // The loop ends on any failure, so the check after it at index 3 confirms that the end of the
    // list was the reason.
    while (reg().enumerateSubkey(key, index, &name) == STATUS_SUCCESS) {
        subkeys.push_back(name);
        ++index;
    }
    EXPECT_EQ(subkeys, (std::vector<std::u16string>{u"Alpha", u"beta", u"gamma"}));
    EXPECT_EQ(reg().enumerateSubkey(key, 3, &name), STATUS_NO_MORE_ENTRIES);

    std::vector<std::u16string> values;
    platform::RegistryValueEntry entry;
    for (index = 0; reg().enumerateValue(key, index, &entry) == STATUS_SUCCESS; ++index) values.push_back(entry.name);
    // Same order as the setDword calls above; values are not sorted.
    EXPECT_EQ(values, (std::vector<std::u16string>{u"z", u"a", u"m"}));

    platform::RegistryKeyInfo info;
    ASSERT_EQ(reg().queryKey(key, &info), STATUS_SUCCESS);
    EXPECT_EQ(info.subkeys, 3u);
    EXPECT_EQ(info.values, 3u);
    // Counted in characters ("Alpha" and "gamma"), whereas the data length below is in bytes, the
    // size of one DWORD.
    EXPECT_EQ(info.maxSubkeyNameLength, 5u);
    EXPECT_EQ(info.maxValueDataLength, 4u);
}

TEST_F(RegistryStoreTest, DeleteRules) {
    const std::u16string path = u"\\Registry\\Machine\\SOFTWARE\\Doomed";
    ASSERT_EQ(reg().createKeyPath(path + u"\\Child"), STATUS_SUCCESS);
    Registry::Key key = open(path);
    Registry::Key child = open(path + u"\\Child");

    EXPECT_EQ(reg().deleteKey(key), STATUS_CANNOT_DELETE);  // has a subkey
    // Keys that exist from boot refuse as well, both for a single delete and for deleteTree.
    EXPECT_EQ(reg().deleteKey(open(kSoftware)), STATUS_CANNOT_DELETE);
    EXPECT_EQ(reg().deleteKey(open(u"\\Registry\\Machine")), STATUS_CANNOT_DELETE);
    EXPECT_EQ(reg().deleteTree(open(u"\\Registry\\User\\.DEFAULT")), STATUS_CANNOT_DELETE);

    // The child has to go first: the parent's delete two lines down succeeds only once no subkey
    // is left. Deleting through the same reference again reports the deletion, not a missing name.
    ASSERT_EQ(reg().deleteKey(child), STATUS_SUCCESS);
    EXPECT_EQ(reg().deleteKey(child), STATUS_KEY_DELETED);
    ASSERT_EQ(reg().deleteKey(key), STATUS_SUCCESS);

    // A reference to a deleted key fails every operation; the name is free again.
    DWORD value = 1;
    RegistryValue out;
    Registry::Key sub;
    EXPECT_TRUE(reg().isDeleted(key));
    EXPECT_EQ(reg().setValue(key, u"x", REG_DWORD, &value, 4), STATUS_KEY_DELETED);
    EXPECT_EQ(reg().queryValue(key, u"x", &out), STATUS_KEY_DELETED);
    EXPECT_EQ(reg().createKey(key, u"sub", 0, false, &sub, nullptr), STATUS_KEY_DELETED);
    EXPECT_FALSE(reg().keyExists(path));
    ULONG disposition = 0;
    // A null base with the full path. The disposition proves that a new key was made and the
    // deleted one wasn't reopened.
    ASSERT_EQ(reg().createKey(nullptr, path, 0, false, &sub, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);

    ASSERT_EQ(reg().createKeyPath(path + u"\\A\\B"), STATUS_SUCCESS);
    // With true the subkeys go too. The key now holds A\B, which would make a plain delete fail.
    EXPECT_EQ(reg().deleteKeyPath(path, true), STATUS_SUCCESS);
    EXPECT_FALSE(reg().keyExists(path + u"\\A\\B"));

    // The key was just deleted, so this write creates it again before open looks for it.
    ASSERT_EQ(reg().setDword(path, u"v", 1), STATUS_SUCCESS);
    Registry::Key again = open(path);
    // Deletes "v" by another spelling; the second call shows it was really removed.
    EXPECT_EQ(reg().deleteValue(again, u"V"), STATUS_SUCCESS);
    EXPECT_EQ(reg().deleteValue(again, u"V"), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RegistryStoreTest, VolatileKeysTakeOnlyVolatileChildren) {
    Registry::Key software = open(kSoftware);
    Registry::Key key;
    ASSERT_EQ(reg().createKey(software, u"Session", REG_OPTION_VOLATILE, false, &key, nullptr), STATUS_SUCCESS);
    Registry::Key child;
    // The parent's own options decide. A stored key may have a volatile child, as SOFTWARE does
    // here, but not the other way round. An option of 0, as in the HARDWARE case below, means
    // non-volatile.
    EXPECT_EQ(reg().createKey(key, u"Stored", REG_OPTION_NON_VOLATILE, false, &child, nullptr),
              STATUS_CHILD_MUST_BE_VOLATILE);
    EXPECT_EQ(reg().createKey(key, u"Passing", REG_OPTION_VOLATILE, false, &child, nullptr), STATUS_SUCCESS);
    // HARDWARE is rebuilt at every boot.
    EXPECT_EQ(reg().createKey(nullptr, u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\Audio", 0, false, &child, nullptr),
              STATUS_CHILD_MUST_BE_VOLATILE);
}

// ---- Change watches -----------------------------------------------------------

class RegistryWatchTest : public RegistryStoreTest {
protected:
    // The base set-up runs before reg() is used. Creating the child makes the watched key as well,
    // and it happens before any watch exists, so nothing is recorded for it.
    void SetUp() override {
        RegistryStoreTest::SetUp();
        ASSERT_EQ(reg().createKeyPath(std::u16string(kWatched) + u"\\Child"), STATUS_SUCCESS);
    }

    // Registers a watch that records the changes it reports.
    Registry::WatchId watch(std::u16string_view path, bool subtree, ULONG filter) {
        Registry::WatchId id = 0;
        // The key from open is a temporary, so the watch has to keep working after that reference
        // is gone.
        EXPECT_EQ(reg().watchKey(open(path), subtree, filter, [this](ULONG change) { fired.push_back(change); }, &id),
                  STATUS_SUCCESS);
        return id;
    }

    static constexpr std::u16string_view kWatched = u"\\Registry\\User\\.DEFAULT\\Watched";
    const std::u16string child = std::u16string(kWatched) + u"\\Child";
    // Changes in the order they were reported. An entry is the change that happened, not the
    // filter that was asked for.
    std::vector<ULONG> fired;
};

TEST_F(RegistryWatchTest, FiresOnceForTheChangesItWatches) {
    using Step = std::function<void()>;
    // Stands in for an absent step. The loop calls before without testing it, and calling an empty
    // std::function throws.
    const Step nothing = [] {};
    // The rows run in order on the same keys, so state carries over: "v" exists from the first row
    // on, and a row that expects a creation needs a name no earlier row used.
    struct Case {
        const char* what;
        bool subtree;
        ULONG filter;
        Step before;  // runs before the watch is registered
        Step change;
        std::vector<ULONG> expected;
    } cases[] = {
        {"value set", false, REG_NOTIFY_CHANGE_LAST_SET, nothing,
         [this] { reg().setDword(kWatched, u"v", 1); }, {REG_NOTIFY_CHANGE_LAST_SET}},
        {"value deleted", false, REG_NOTIFY_CHANGE_LAST_SET,
         [this] { reg().setDword(kWatched, u"gone", 1); },
         [this] { reg().deleteValue(open(kWatched), u"gone"); }, {REG_NOTIFY_CHANGE_LAST_SET}},
        {"subkey created", false, REG_NOTIFY_CHANGE_NAME, nothing,
         [this] { reg().createKeyPath(std::u16string(kWatched) + u"\\New"); },
         {REG_NOTIFY_CHANGE_NAME}},
        {"value set, name filter", false, REG_NOTIFY_CHANGE_NAME, nothing,
         [this] { reg().setDword(kWatched, u"v", 2); }, {}},
        {"value below, no subtree", false, REG_NOTIFY_CHANGE_LAST_SET, nothing,
         [this] { reg().setDword(child, u"v", 1); }, {}},
        {"value below, subtree", true, REG_NOTIFY_CHANGE_LAST_SET, nothing,
         [this] { reg().setDword(child, u"v", 2); }, {REG_NOTIFY_CHANGE_LAST_SET}},
        {"subkey below, subtree", true, REG_NOTIFY_CHANGE_NAME, nothing,
         [this] { reg().createKeyPath(child + u"\\Deeper"); }, {REG_NOTIFY_CHANGE_NAME}},
        {"two changes", false, REG_LEGAL_CHANGE_FILTER, nothing,
         [this] {
             // The first write uses up the watch, so the second one goes unreported and a single
             // entry is expected.
             reg().setDword(kWatched, u"a", 1);
             reg().setDword(kWatched, u"b", 1);
         },
         {REG_NOTIFY_CHANGE_LAST_SET}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Preparation comes before the watch is registered. Otherwise writing "gone" would itself
        // fire the watch, and the deletion would go unseen.
        c.before();
        fired.clear();
        Registry::WatchId id = watch(kWatched, c.subtree, c.filter);
        c.change();
        EXPECT_EQ(fired, c.expected);
        // cancelWatch returns true only when the watch was still pending. With the name filter and
        // a value write, nothing fires and the cancel succeeds; after a plain value write it
        // returns false.
        EXPECT_EQ(reg().cancelWatch(id), c.expected.empty());  // a fired watch is gone
    }
    EXPECT_EQ(reg().pendingWatchCount(), 0u);
}

TEST_F(RegistryWatchTest, DeletingTheWatchedKeyFiresWhateverTheFilter) {
    // This filter leaves name changes out, yet the deletion of the key itself is reported as one.
    watch(child, false, REG_NOTIFY_CHANGE_LAST_SET);
    watch(kWatched, false, REG_NOTIFY_CHANGE_NAME);  // the parent sees a name change
    ASSERT_EQ(reg().deleteKeyPath(child), STATUS_SUCCESS);
    EXPECT_EQ(fired, (std::vector<ULONG>{REG_NOTIFY_CHANGE_NAME, REG_NOTIFY_CHANGE_NAME}));
    EXPECT_EQ(reg().pendingWatchCount(), 0u);
}

TEST_F(RegistryWatchTest, CallbackMayUseTheRegistryAndRewatch) {
    Registry::Key key = open(kWatched);
    int calls = 0;
    // Held in a named std::function so that the lambda can capture it by reference and register
    // itself again. The value it reads equals the call count only if the write is already visible
    // and the callback runs before the next write.
    std::function<void(ULONG)> callback = [&](ULONG) {
        ++calls;
        EXPECT_EQ(reg().queryDword(kWatched, u"v"), static_cast<DWORD>(calls));
        // A watch fires once, so without this call the second write would go unnoticed and calls
        // would stay at 1.
        reg().watchKey(key, false, REG_NOTIFY_CHANGE_LAST_SET, callback, nullptr);
    };
    ASSERT_EQ(reg().watchKey(key, false, REG_NOTIFY_CHANGE_LAST_SET, callback, nullptr), STATUS_SUCCESS);
    reg().setDword(kWatched, u"v", 1);
    reg().setDword(kWatched, u"v", 2);
    EXPECT_EQ(calls, 2);
}

TEST_F(RegistryWatchTest, RefusesBadFiltersAndDeletedKeys) {
    Registry::Key key = open(child);
    auto ignore = [](ULONG) {};
    EXPECT_EQ(reg().watchKey(key, false, 0, ignore, nullptr), STATUS_INVALID_PARAMETER);
    // A filter needs at least one bit, and no bit outside REG_LEGAL_CHANGE_FILTER, which covers
    // 0x0F.
    EXPECT_EQ(reg().watchKey(key, false, 0x10, ignore, nullptr), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(reg().deleteKey(key), STATUS_SUCCESS);
    // The filter is valid this time, which leaves the deleted key as the only reason to refuse.
    EXPECT_EQ(reg().watchKey(key, false, REG_NOTIFY_CHANGE_NAME, ignore, nullptr), STATUS_KEY_DELETED);
}

}  // namespace
