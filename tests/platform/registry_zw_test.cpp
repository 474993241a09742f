// The kernel key routines: handles, dispositions, information records and their
// buffer statuses, enumeration, access, IRQL and fault injection.
#include <gtest/gtest.h>

#include "platform/km/irql.h"
#include "platform/km/zw.h"
#include "tests/support/machine_fixture.h"

namespace {

using platform::Registry;

// Tests the Zw key routines through handles, while the store behind them is used to prepare state
// and to confirm results. A name travels from unicode into object attributes, then into
// ZwCreateKey or ZwOpenKey, and the handle that comes back is what the other routines take.
// unicode copies nothing: the UNICODE_STRING points at the caller's text, which must outlive it,
// and its lengths are in bytes without a terminator, so "Level" gives 10. Records come back in
// caller-supplied buffers and are read by casting, so a later query into the same buffer replaces
// the earlier record.
UNICODE_STRING unicode(std::u16string_view text) {
    return {static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2),
            const_cast<PWSTR>(text.data())};
}

class RegistryZwTest : public ua::test::MachineTest {
protected:
    Registry& reg() { return machine().registry(); }

    // Returns the status unchecked so that tests can ask for failures. The name and the attributes
    // live on this stack frame, for the length of the call. A null root means that the name is a
    // full path.
    NTSTATUS create(std::u16string_view name, HANDLE root, ULONG* disposition, HANDLE* handle,
                    ULONG options = REG_OPTION_NON_VOLATILE, ACCESS_MASK access = KEY_ALL_ACCESS) {
        UNICODE_STRING us = unicode(name);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &us, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
        return ZwCreateKey(handle, access, &attributes, 0, nullptr, options, disposition);
    }

    // Unlike create, it leaves OBJ_CASE_INSENSITIVE out of the attributes.
    NTSTATUS open(std::u16string_view name, ACCESS_MASK access, HANDLE* handle, HANDLE root = nullptr) {
        UNICODE_STRING us = unicode(name);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &us, OBJ_KERNEL_HANDLE, root, nullptr);
        return ZwOpenKey(handle, access, &attributes);
    }

    // For set-up steps that should succeed. It can't use ASSERT since it returns a value; the
    // handle starts as null, so that a failed open doesn't hand back an uninitialized one.
    HANDLE openOrFail(std::u16string_view name, ACCESS_MASK access = KEY_ALL_ACCESS) {
        HANDLE handle = nullptr;
        EXPECT_EQ(open(name, access, &handle), STATUS_SUCCESS);
        return handle;
    }

    // Neither KIV nor Device exists at boot, so a test has to create them before it opens this
    // path.
    static constexpr std::u16string_view kDevice = u"\\Registry\\Machine\\SOFTWARE\\KIV\\Device";
};

TEST_F(RegistryZwTest, CreateOpenAndClose) {
    // Taken before the first handle is opened and compared after the last close, so a key object
    // leaked by a successful or a failed call shows up at the end.
    size_t objects = platform::liveObjectCount();
    HANDLE kiv = nullptr;
    ULONG disposition = 0;
    ASSERT_EQ(create(u"\\Registry\\Machine\\SOFTWARE\\KIV", nullptr, &disposition, &kiv), STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    EXPECT_TRUE(platform::isKernelHandle(kiv));

    // Relative to a root key, and a second create opens the existing key.
    HANDLE device = nullptr;
    ASSERT_EQ(create(u"Device", kiv, &disposition, &device), STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    // Closed here because the next create reuses the variable; the lost handle would otherwise
    // keep an object alive and break the final count.
    EXPECT_EQ(ZwClose(device), STATUS_SUCCESS);
    // Names the same key by its full path in another case, where the first create used a short
    // name relative to kiv.
    ASSERT_EQ(create(u"\\REGISTRY\\MACHINE\\software\\kiv\\DEVICE", nullptr, &disposition, &device), STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);

    // The parent must exist.
    HANDLE deep = nullptr;
    // ZwCreateKey makes only the last component, so a missing A fails the call and the output
    // handle stays null.
    EXPECT_EQ(create(u"A\\B", kiv, &disposition, &deep), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(deep, nullptr);
    EXPECT_EQ(open(u"\\Registry\\Machine\\SOFTWARE\\KIV\\Missing", KEY_READ, &deep), STATUS_OBJECT_NAME_NOT_FOUND);
    // A full path together with a root handle is a syntax error, even though the key exists.
    EXPECT_EQ(open(u"\\Registry\\Machine\\SOFTWARE\\KIV", KEY_READ, &deep, kiv), STATUS_OBJECT_PATH_SYNTAX_BAD);
    EXPECT_EQ(create(u"Linked", kiv, &disposition, &deep, REG_OPTION_CREATE_LINK), STATUS_NOT_SUPPORTED);

    EXPECT_EQ(ZwClose(device), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(kiv), STATUS_SUCCESS);
    // The first close ended the handle, so its value is refused from then on.
    EXPECT_EQ(ZwClose(kiv), STATUS_INVALID_HANDLE);
    EXPECT_EQ(platform::liveObjectCount(), objects);
}

TEST_F(RegistryZwTest, ValuesThroughHandles) {
    ASSERT_EQ(reg().createKeyPath(kDevice), STATUS_SUCCESS);
    HANDLE key = openOrFail(kDevice);
    UNICODE_STRING name = unicode(u"SampleRate");
    ULONG rate = 48000;
    ASSERT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &rate, sizeof(rate)), STATUS_SUCCESS);
    // Read back through the store, in another case, to show that handles and direct calls work on
    // the same data.
    EXPECT_EQ(reg().queryDword(kDevice, u"samplerate"), 48000u);

    UCHAR buffer[64];
    ULONG length = 0;
    UNICODE_STRING missing = unicode(u"Missing");
    EXPECT_EQ(ZwQueryValueKey(key, &missing, KeyValuePartialInformation, buffer, sizeof(buffer), &length),
              STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &length),
              STATUS_SUCCESS);
    // Points into the buffer, so after the query for Label below it shows that record without a
    // new cast.
    auto* partial = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
    EXPECT_EQ(partial->Type, REG_DWORD);
    ASSERT_EQ(partial->DataLength, 4u);
    EXPECT_EQ(*reinterpret_cast<ULONG*>(partial->Data), 48000u);

    // A REG_SZ written without its null comes back without it.
    UNICODE_STRING text = unicode(u"Label");
    // Four bytes are the two characters only; the literal's own null is left out.
    ASSERT_EQ(ZwSetValueKey(key, &text, 0, REG_SZ, const_cast<char16_t*>(u"ab"), 4), STATUS_SUCCESS);
    ASSERT_EQ(ZwQueryValueKey(key, &text, KeyValuePartialInformation, buffer, sizeof(buffer), &length),
              STATUS_SUCCESS);
    EXPECT_EQ(partial->DataLength, 4u);
    // 12 bytes of fixed fields plus 4 of data.
    EXPECT_EQ(length, 16u);

    EXPECT_EQ(ZwDeleteValueKey(key, &name), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteValueKey(key, &name), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ZwFlushKey(key), STATUS_SUCCESS);
    ZwClose(key);
}

// ZwQueryValueKey with a buffer too small for the fixed part, big enough for the
// fixed part only, and big enough for all, for each information class.
TEST_F(RegistryZwTest, QueryValueBufferStatuses) {
    const UCHAR data[4] = {1, 2, 3, 4};
    // Also creates the key, as no call before this does.
    ASSERT_EQ(reg().setRaw(kDevice, u"Level", REG_BINARY, data, sizeof(data)), STATUS_SUCCESS);
    HANDLE key = openOrFail(kDevice, KEY_READ);
    UNICODE_STRING name = unicode(u"Level");  // 10 bytes of name: the full record aligns its data to 32

    struct Case {
        KEY_VALUE_INFORMATION_CLASS informationClass;
        // The size passed for the buffer. The rows sit on the boundaries: one byte below the fixed
        // part, exactly the fixed part, one byte short of the record, and the whole record.
        ULONG length;
        NTSTATUS status;
    };
    // Size of the complete record for each class. Basic is 12 fixed bytes plus the name, 22. Full
    // is 20 fixed bytes plus the name, 30, rounded up to 32 for the data, then 4 more, 36. Partial
    // holds no name: 12 plus 4, 16.
    constexpr ULONG basic = 12 + 10, full = 32 + 4, partial = 12 + 4;
    const Case cases[] = {
        {KeyValueBasicInformation, 0, STATUS_BUFFER_TOO_SMALL},
        {KeyValueBasicInformation, 11, STATUS_BUFFER_TOO_SMALL},
        {KeyValueBasicInformation, 12, STATUS_BUFFER_OVERFLOW},
        {KeyValueBasicInformation, basic - 1, STATUS_BUFFER_OVERFLOW},
        {KeyValueBasicInformation, basic, STATUS_SUCCESS},
        {KeyValueFullInformation, 19, STATUS_BUFFER_TOO_SMALL},
        {KeyValueFullInformation, 20, STATUS_BUFFER_OVERFLOW},
        {KeyValueFullInformation, 32, STATUS_BUFFER_OVERFLOW},
        {KeyValueFullInformation, full - 1, STATUS_BUFFER_OVERFLOW},
        {KeyValueFullInformation, full, STATUS_SUCCESS},
        {KeyValuePartialInformation, 11, STATUS_BUFFER_TOO_SMALL},
        {KeyValuePartialInformation, 12, STATUS_BUFFER_OVERFLOW},
        {KeyValuePartialInformation, partial - 1, STATUS_BUFFER_OVERFLOW},
        {KeyValuePartialInformation, partial, STATUS_SUCCESS},
        {KeyValuePartialInformation, partial + 20, STATUS_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "class " << c.informationClass << " length " << c.length);
        alignas(8) UCHAR buffer[64];
        // A known pattern, so that the check of the type below can't pass on bytes left from an
        // earlier case.
        std::memset(buffer, 0xCC, sizeof(buffer));
        ULONG result = 0;
        // With a length of 0 the buffer is null, which still has to give a status and the needed
        // size.
        EXPECT_EQ(ZwQueryValueKey(key, &name, c.informationClass, c.length ? buffer : nullptr, c.length, &result),
                  c.status);
        // The needed size is reported whatever the status, so a caller can allocate that much and
        // ask again.
        EXPECT_EQ(result, c.informationClass == KeyValueBasicInformation  ? basic
                          : c.informationClass == KeyValueFullInformation ? full
                                                                          : partial);
        if (c.status == STATUS_BUFFER_TOO_SMALL) continue;
        // The second ULONG is the type in all three record layouts, which lets one check serve
        // each class.
        EXPECT_EQ(reinterpret_cast<ULONG*>(buffer)[1], REG_BINARY);  // the fixed part is always filled
        // On overflow the name or the data may be cut short, so only the fixed part is checked.
        if (c.status == STATUS_BUFFER_OVERFLOW) continue;
        if (c.informationClass == KeyValueFullInformation) {
            auto* info = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(buffer);
            // Counted from the start of the record. Name lengths are in bytes, hence the division
            // by two below.
            EXPECT_EQ(info->DataOffset, 32u);
            EXPECT_EQ(info->DataLength, 4u);
            EXPECT_EQ(std::u16string_view(info->Name, info->NameLength / 2), u"Level");
            EXPECT_EQ(std::memcmp(buffer + info->DataOffset, data, 4), 0);
        } else if (c.informationClass == KeyValueBasicInformation) {
            auto* info = reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(buffer);
            EXPECT_EQ(std::u16string_view(info->Name, info->NameLength / 2), u"Level");
        } else {
            EXPECT_EQ(std::memcmp(reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer)->Data, data, 4), 0);
        }
    }
    ULONG result = 0;
    UCHAR buffer[64];
    // No such class exists. The buffer is large enough, so the refusal isn't about its size.
    EXPECT_EQ(ZwQueryValueKey(key, &name, static_cast<KEY_VALUE_INFORMATION_CLASS>(9), buffer, 64, &result),
              STATUS_INVALID_PARAMETER);
    ZwClose(key);
}

TEST_F(RegistryZwTest, EnumerationEndsWithNoMoreEntries) {
    // Mixed case on purpose. Ordered by raw character codes "Beta" would come first, as capitals
    // sort before small letters; the expected order below shows that case is ignored.
    for (auto sub : {u"\\Beta", u"\\alpha"}) ASSERT_EQ(reg().createKeyPath(std::u16string(kDevice) + sub), STATUS_SUCCESS);
    ASSERT_EQ(reg().setDword(kDevice, u"One", 1), STATUS_SUCCESS);
    ASSERT_EQ(reg().setString(kDevice, u"Two", u"2"), STATUS_SUCCESS);
    HANDLE key = openOrFail(kDevice, KEY_READ);

    // Large enough for the longest record read here: the path of kDevice has 37 characters, 74
    // bytes, plus 4 for its length field.
    alignas(8) UCHAR buffer[128];
    ULONG length = 0;
    std::vector<std::u16string> names;
    ULONG index = 0;
    for (; ZwEnumerateKey(key, index, KeyBasicInformation, buffer, sizeof(buffer), &length) == STATUS_SUCCESS; ++index) {
        auto* info = reinterpret_cast<KEY_BASIC_INFORMATION*>(buffer);
        names.emplace_back(info->Name, info->NameLength / 2);
        // The fixed part is an 8-byte time and two ULONGs, 16 bytes, so "alpha" reports 26.
        EXPECT_EQ(length, 16 + info->NameLength);
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{u"alpha", u"Beta"}));
    // The loop left index at 2, the number of subkeys. This call tells the end of the list from
    // any other failure that would also have stopped the loop.
    EXPECT_EQ(ZwEnumerateKey(key, index, KeyBasicInformation, buffer, sizeof(buffer), &length), STATUS_NO_MORE_ENTRIES);

    names.clear();
    for (index = 0;
         ZwEnumerateValueKey(key, index, KeyValueBasicInformation, buffer, sizeof(buffer), &length) == STATUS_SUCCESS;
         ++index) {
        auto* info = reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(buffer);
        names.emplace_back(info->Name, info->NameLength / 2);
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{u"One", u"Two"}));
    EXPECT_EQ(ZwEnumerateValueKey(key, 2, KeyValueFullInformation, buffer, sizeof(buffer), &length),
              STATUS_NO_MORE_ENTRIES);

    ASSERT_EQ(ZwQueryKey(key, KeyFullInformation, buffer, sizeof(buffer), &length), STATUS_SUCCESS);
    // Its fields have to be checked before the name query below, which overwrites the same buffer.
    auto* full = reinterpret_cast<KEY_FULL_INFORMATION*>(buffer);
    EXPECT_EQ(full->SubKeys, 2u);
    EXPECT_EQ(full->Values, 2u);
    EXPECT_EQ(full->MaxNameLen, 10u);       // "alpha", in bytes
    EXPECT_EQ(full->MaxValueDataLen, 4u);   // the DWORD and "2\0"
    ASSERT_EQ(ZwQueryKey(key, KeyNameInformation, buffer, sizeof(buffer), &length), STATUS_SUCCESS);
    auto* path = reinterpret_cast<KEY_NAME_INFORMATION*>(buffer);
    EXPECT_EQ(std::u16string_view(path->Name, path->NameLength / 2), kDevice);
    ZwClose(key);
}

TEST_F(RegistryZwTest, AccessIsCheckedPerHandle) {
    // The subkey gives enumeration an entry at index 0. Without it, a handle that may enumerate
    // would get STATUS_NO_MORE_ENTRIES and not the success the read rows expect.
    ASSERT_EQ(reg().createKeyPath(std::u16string(kDevice) + u"\\Child"), STATUS_SUCCESS);
    UNICODE_STRING name = unicode(u"v");
    ULONG value = 1, length = 0;
    UCHAR buffer[64];
    // Read-only handles come first, so the value is still missing when they query it.
    struct Case {
        ACCESS_MASK access;
        // Expected results in the order the loop makes the calls. Delete is refused in each row,
        // since none of the masks includes DELETE.
        NTSTATUS set, query, enumerate, remove;
    } cases[] = {
        {KEY_READ, STATUS_ACCESS_DENIED, STATUS_OBJECT_NAME_NOT_FOUND, STATUS_SUCCESS, STATUS_ACCESS_DENIED},
        {GENERIC_READ, STATUS_ACCESS_DENIED, STATUS_OBJECT_NAME_NOT_FOUND, STATUS_SUCCESS, STATUS_ACCESS_DENIED},
        {KEY_WRITE, STATUS_SUCCESS, STATUS_ACCESS_DENIED, STATUS_ACCESS_DENIED, STATUS_ACCESS_DENIED},
        {KEY_SET_VALUE | KEY_WOW64_64KEY, STATUS_SUCCESS, STATUS_ACCESS_DENIED, STATUS_ACCESS_DENIED,
         STATUS_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.access);
        // The rights asked for here stay with the handle and decide each call below. GENERIC_READ
        // behaves as KEY_READ, and the WOW64 flag picks a view and adds no rights.
        HANDLE key = openOrFail(kDevice, c.access);
        EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &value, 4), c.set);
        EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &length), c.query);
        EXPECT_EQ(ZwEnumerateKey(key, 0, KeyBasicInformation, buffer, sizeof(buffer), &length), c.enumerate);
        EXPECT_EQ(ZwDeleteKey(key), c.remove);
        ZwClose(key);
    }
}

TEST_F(RegistryZwTest, DeleteKeyNeedsNoSubkeysAndLeavesDeadHandles) {
    ASSERT_EQ(reg().createKeyPath(std::u16string(kDevice) + u"\\Child"), STATUS_SUCCESS);
    HANDLE parent = openOrFail(kDevice);
    HANDLE child = openOrFail(std::u16string(kDevice) + u"\\Child");
    // A second handle to the same key. The delete goes through the first one, and this one then
    // shows that the key itself is dead, not just the handle used.
    HANDLE second = openOrFail(std::u16string(kDevice) + u"\\Child");
    EXPECT_EQ(ZwDeleteKey(parent), STATUS_CANNOT_DELETE);
    ASSERT_EQ(ZwDeleteKey(child), STATUS_SUCCESS);

    UNICODE_STRING name = unicode(u"v");
    ULONG value = 1, length = 0;
    UCHAR buffer[32];
    EXPECT_EQ(ZwSetValueKey(second, &name, 0, REG_DWORD, &value, 4), STATUS_KEY_DELETED);
    EXPECT_EQ(ZwEnumerateKey(second, 0, KeyBasicInformation, buffer, sizeof(buffer), &length), STATUS_KEY_DELETED);
    EXPECT_EQ(ZwFlushKey(second), STATUS_KEY_DELETED);
    HANDLE again = nullptr;
    ULONG disposition = 0;
    // A deleted key can't serve as a root either, even for a name that would be new.
    EXPECT_EQ(create(u"Child", second, &disposition, &again), STATUS_KEY_DELETED);
    // Succeeds although two handles to the deleted child are still open: only existing subkeys
    // hold a parent back.
    EXPECT_EQ(ZwDeleteKey(parent), STATUS_SUCCESS);
    // Handles to deleted keys remain valid handles and still have to be closed.
    for (HANDLE h : {parent, child, second}) EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    EXPECT_FALSE(reg().keyExists(kDevice));
}

TEST_F(RegistryZwTest, InjectedFailuresFailTheNextRoutinesOnly) {
    ASSERT_EQ(reg().createKeyPath(kDevice), STATUS_SUCCESS);
    HANDLE key = openOrFail(kDevice);
    // Armed after the key is opened, as that open would use up one of the two failures. The set
    // and the open below take them, and the same set then succeeds.
    reg().failNextOperations(STATUS_INSUFFICIENT_RESOURCES, 2);
    UNICODE_STRING name = unicode(u"v");
    ULONG value = 7;
    EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &value, 4), STATUS_INSUFFICIENT_RESOURCES);
    HANDLE other = nullptr;
    EXPECT_EQ(open(kDevice, KEY_READ, &other), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(reg().queryValue(kDevice, u"v"), std::nullopt);  // the failed call changed nothing
    EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &value, 4), STATUS_SUCCESS);
    EXPECT_EQ(reg().queryDword(kDevice, u"v"), 7u);

    reg().failNextOperations(STATUS_UNSUCCESSFUL, 1);
    // The close doesn't use up the pending failure either: the open after it is the call that gets
    // it.
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);  // closing is never failed
    HANDLE again = nullptr;
    EXPECT_EQ(open(kDevice, KEY_READ, &again), STATUS_UNSUCCESSFUL);
}

TEST_F(RegistryZwTest, RoutinesArePassiveLevelOnly) {
    ASSERT_EQ(reg().createKeyPath(kDevice), STATUS_SUCCESS);
    // Opened before the level is raised, so the set in the block is the only routine called at
    // DISPATCH_LEVEL.
    HANDLE key = openOrFail(kDevice);
    // The block runs in a child process that must die with this text on its error output. The
    // raised level and the crash stay there, so the handle is still good for the close that
    // follows.
    EXPECT_DEATH(
        {
            platform::ScopedIrql raised(DISPATCH_LEVEL);
            UNICODE_STRING name = unicode(u"v");
            ULONG value = 1;
            ZwSetValueKey(key, &name, 0, REG_DWORD, &value, 4);
        },
        "IRQL_NOT_LESS_OR_EQUAL");
    ZwClose(key);
}

}  // namespace
