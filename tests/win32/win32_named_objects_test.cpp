// Machine-wide names: named events, mutexes and semaphores between processes
// and sessions, their lifetime, security and abandonment; registered messages.
#include <gtest/gtest.h>

#include "platform/km/registry.h"
#include "platform/win32/process.h"
#include "platform/win32/windows.h"
#include "tests/support/machine_fixture.h"

namespace ua::test {
namespace {

using platform::ProcessIdentity;
using platform::UserProcess;

// Checks how named kernel objects behave when several simulated processes use one name. The tests
// start UserProcess objects in chosen sessions and accounts, and run() executes a lambda as that
// process, which decides the namespace, the owner of the handles and the identity that is checked.
// Calls of run() on one process share its thread, so a later run() can read the last error of the
// earlier one, provided no other call comes between. Attributes supplies the descriptors for tests
// that need something other than the default security.
constexpr char16_t kOtherUser[] = u"S-1-5-21-1004336348-1177238915-682003330-1002";

// Security attributes from a descriptor string, freed with the object.
class Attributes {
public:
    // If the conversion fails, the expectation is recorded and descriptor_ stays null, which would
    // mean default security to the create calls.
    explicit Attributes(const char16_t* sddl) {
        EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor_, nullptr));
        attributes_ = {sizeof(SECURITY_ATTRIBUTES), descriptor_, FALSE};
    }
    ~Attributes() { LocalFree(descriptor_); }
    SECURITY_ATTRIBUTES* get() { return &attributes_; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

class NamedObjectsTest : public MachineTest {};

TEST_F(NamedObjectsTest, SecondCreatorOpensTheFirstObjectWithItsModeAndState) {
    UserProcess panel("panel.exe"), host("host.exe");
    HANDLE first = panel.run([] { return CreateEventW(nullptr, TRUE, FALSE, u"{Busy}"); });
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(panel.run([] { return GetLastError(); }), ERROR_SUCCESS);
    // Asks for auto-reset and signalled, the opposite of the first call on both counts. For an
    // existing name these arguments are ignored, and the last error tells opening from creating.
    HANDLE second = host.run([] { return CreateEventW(nullptr, FALSE, TRUE, u"{Busy}"); });
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(host.run([] { return GetLastError(); }), ERROR_ALREADY_EXISTS);
    // Still the manual-reset, non-signalled event of the first creator.
    EXPECT_EQ(host.run([&] { return WaitForSingleObject(second, 0); }), WAIT_TIMEOUT);
    host.run([&] { SetEvent(second); });
    EXPECT_EQ(panel.run([&] { return WaitForSingleObject(first, 0); }), WAIT_OBJECT_0);
    // The second wait shows the mode: an auto-reset event would have been consumed by the first
    // wait and would time out here.
    EXPECT_EQ(panel.run([&] { return WaitForSingleObject(first, 0); }), WAIT_OBJECT_0);
}

TEST_F(NamedObjectsTest, GlobalAndSessionNamespaces) {
    struct Case {
        ULONG creatorSession;
        const char16_t* created;
        ULONG openerSession;
        const char16_t* opened;
        bool shared;
    } cases[] = {
        {1, u"N", 1, u"N", true},
        {1, u"N", 2, u"N", false},                 // each session its own local names
        {1, u"Global\\N", 2, u"Global\\N", true},
        {1, u"Global\\N", 1, u"N", false},
        {1, u"Local\\N", 1, u"N", true},
        {0, u"N", 1, u"Global\\N", true},          // session 0's local names are the global ones
        {1, u"global\\N", 2, u"GLOBAL\\N", true},  // the prefix ignores case
        {1, u"N", 1, u"n", false},                 // the name does not
    };
    // A null DACL keeps access checks out of the result, so each row tests name resolution alone.
    Attributes open(u"D:NO_ACCESS_CONTROL");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.created, c.created + std::char_traits<char16_t>::length(c.created)));
        // Both processes are scoped to the loop body and go away with their row. Row 4 expects no
        // plain N in session 1, which holds only because the N of rows 1 and 2 is gone by then.
        UserProcess creator("creator.exe", c.creatorSession), opener("opener.exe", c.openerSession);
        HANDLE created = creator.run([&] { return CreateEventW(open.get(), TRUE, FALSE, c.created); });
        ASSERT_NE(created, nullptr);
        HANDLE opened = opener.run([&] { return OpenEventW(SYNCHRONIZE, FALSE, c.opened); });
        EXPECT_EQ(opened != nullptr, c.shared);
        if (!c.shared) {
            EXPECT_EQ(opener.run([] { return GetLastError(); }), ERROR_FILE_NOT_FOUND);
        }
    }
    UserProcess session2("x.exe", 2);
    // The path depends on the calling process: an unprefixed name goes to its session's directory,
    // here session 2, while the Global prefix is stripped and leads to the shared directory.
    EXPECT_EQ(session2.run([] { return platform::namedObjectPath(u"N"); }), u"\\Sessions\\2\\BaseNamedObjects\\N");
    EXPECT_EQ(session2.run([] { return platform::namedObjectPath(u"Global\\N"); }), u"\\BaseNamedObjects\\N");
}

TEST_F(NamedObjectsTest, AnObjectVanishesWithItsLastHandle) {
    UserProcess a("a.exe"), b("b.exe");
    HANDLE inA = a.run([] { return CreateEventW(nullptr, TRUE, TRUE, u"Listener"); });
    HANDLE inB = b.run([] { return OpenEventW(SYNCHRONIZE, FALSE, u"Listener"); });
    ASSERT_NE(inB, nullptr);
    a.run([&] { CloseHandle(inA); });
    EXPECT_TRUE(b.run([] { return platform::namedObjectExists(u"Listener"); }));
    b.run([&] { CloseHandle(inB); });
    EXPECT_FALSE(a.run([] { return platform::namedObjectExists(u"Listener"); }));
    EXPECT_EQ(a.run([] { return OpenEventW(SYNCHRONIZE, FALSE, u"Listener"); }), nullptr);
    EXPECT_EQ(a.run([] { return GetLastError(); }), ERROR_FILE_NOT_FOUND);
    // A new object of that name starts afresh.
    HANDLE again = a.run([] { return CreateEventW(nullptr, TRUE, FALSE, u"Listener"); });
    EXPECT_EQ(a.run([] { return GetLastError(); }), ERROR_SUCCESS);
    // The first Listener was created signalled, this one not, so a timeout shows that no state was
    // carried over.
    EXPECT_EQ(a.run([&] { return WaitForSingleObject(again, 0); }), WAIT_TIMEOUT);
    // Ending the process closes its handles.
    a.end();
    EXPECT_FALSE(b.run([] { return platform::namedObjectExists(u"Listener"); }));
}

TEST_F(NamedObjectsTest, ANameBelongsToOneTypeOfObject) {
    UserProcess p("p.exe");
    p.run([] {
        ASSERT_NE(CreateMutexW(nullptr, FALSE, u"Shared"), nullptr);
        // A name held by another type gives null and ERROR_INVALID_HANDLE, unlike a create of the
        // same type, which returns a handle with ERROR_ALREADY_EXISTS.
        EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, u"Shared"), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, u"Shared"), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_NE(OpenMutexW(SYNCHRONIZE, FALSE, u"Shared"), nullptr);
        EXPECT_EQ(CreateSemaphoreW(nullptr, 0, 1, u"Shared"), nullptr);
        // After the prefix the rest is a\b, and a backslash is not allowed inside the name proper.
        EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, u"Global\\a\\b"), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    });
}

TEST_F(NamedObjectsTest, OpensAreCheckedAgainstTheObjectsDacl) {
    // A service's object with the default DACL admits only its creator and the system.
    UserProcess service("service.exe", platform::kServicesSession), user("user.exe"),
        other("other.exe", 1, ProcessIdentity::account(kOtherUser));
    service.run([] { CreateMutexW(nullptr, FALSE, u"Global\\Default"); });
    EXPECT_EQ(user.run([] { return OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\Default"); }), nullptr);
    EXPECT_EQ(user.run([] { return GetLastError(); }), ERROR_ACCESS_DENIED);
    // Creating an existing name is an open with all access, so the DACL refuses it and
    // ERROR_ALREADY_EXISTS is not reported.
    EXPECT_EQ(user.run([] { return CreateMutexW(nullptr, FALSE, u"Global\\Default"); }), nullptr);
    EXPECT_EQ(user.run([] { return GetLastError(); }), ERROR_ACCESS_DENIED);

    // The safe form: the system with all access, interactive users with what they use.
    Attributes safe(u"D:(A;;GA;;;SY)(A;;0x00100001;;;IU)");
    service.run([&] { CreateMutexW(safe.get(), FALSE, u"Global\\State"); });
    // SYNCHRONIZE (0x00100000) plus MUTEX_MODIFY_STATE (0x00000001) is exactly the 0x00100001
    // granted to IU; a right outside that mask, such as WRITE_DAC below, makes the open fail.
    EXPECT_NE(user.run([] { return OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, u"Global\\State"); }), nullptr);
    EXPECT_EQ(user.run([] { return OpenMutexW(WRITE_DAC, FALSE, u"Global\\State"); }), nullptr);
    EXPECT_EQ(user.run([] { return GetLastError(); }), ERROR_ACCESS_DENIED);
    // This account matches neither SY nor IU, and a DACL without a matching entry grants nothing.
    EXPECT_EQ(other.run([] { return OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\State"); }), nullptr);

    // A null DACL admits every account with every right.
    Attributes open(u"D:NO_ACCESS_CONTROL");
    service.run([&] { CreateMutexW(open.get(), FALSE, u"Global\\Open"); });
    EXPECT_NE(other.run([] { return CreateMutexW(nullptr, FALSE, u"Global\\Open"); }), nullptr);
    EXPECT_EQ(other.run([] { return GetLastError(); }), ERROR_ALREADY_EXISTS);

    // A deny entry before an allow entry wins.
    Attributes deny(u"D:(D;;GA;;;IU)(A;;GA;;;WD)");
    service.run([&] { CreateEventW(deny.get(), TRUE, FALSE, u"Global\\Deny"); });
    // user matches both IU and WD, and entries are read in order, so the denial decides. other
    // matches WD only and gets in.
    EXPECT_EQ(user.run([] { return OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Deny"); }), nullptr);
    EXPECT_NE(other.run([] { return OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Deny"); }), nullptr);
}

TEST_F(NamedObjectsTest, HandlesCarryTheAccessTheyWereOpenedWith) {
    UserProcess p("p.exe");
    p.run([] {
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, u"Changed");
        HANDLE waitOnly = OpenEventW(SYNCHRONIZE, FALSE, u"Changed");
        HANDLE setOnly = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"Changed");
        // The rights are fixed at open time: the same process that created the event is refused
        // through a handle without EVENT_MODIFY_STATE.
        EXPECT_FALSE(SetEvent(waitOnly));
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        EXPECT_TRUE(SetEvent(setOnly));
        EXPECT_EQ(WaitForSingleObject(setOnly, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        EXPECT_EQ(WaitForSingleObject(waitOnly, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(SetEvent(event));
    });
}

TEST_F(NamedObjectsTest, TheCreatorsSecurityReadsBack) {
    UserProcess p("p.exe");
    Attributes safe(u"D:(A;;GA;;;SY)(A;;0x00100001;;;IU)");
    safe.get()->bInheritHandle = TRUE;
    HANDLE mutex = p.run([&] { return CreateMutexW(safe.get(), FALSE, u"Global\\State"); });
    platform::ObjectSecurity security;
    ASSERT_TRUE(p.run([&] { return platform::objectSecurity(mutex, &security); }));
    EXPECT_TRUE(security.daclPresent);
    EXPECT_FALSE(security.nullDacl);
    EXPECT_TRUE(security.inheritHandle);
    EXPECT_EQ(security.owner, platform::kInteractiveUserSid);
    // GA is stored as the rights it maps to for a mutex, MUTEX_ALL_ACCESS, whereas 0x00100001 has
    // no generic bits and reads back unchanged.
    EXPECT_EQ(security.dacl, (std::vector<platform::AceRecord>{{ACCESS_ALLOWED_ACE_TYPE, 0, MUTEX_ALL_ACCESS, u"S-1-5-18"},
                                                               {ACCESS_ALLOWED_ACE_TYPE, 0, 0x00100001, u"S-1-5-4"}}));
    // The same through the Win32 call, with its size query.
    DWORD needed = 0;
    // A null buffer of size 0 fails but stores the required size in needed, which sizes the second
    // call.
    EXPECT_FALSE(p.run([&] { return GetKernelObjectSecurity(mutex, DACL_SECURITY_INFORMATION, nullptr, 0, &needed); }));
    EXPECT_EQ(p.run([] { return GetLastError(); }), ERROR_INSUFFICIENT_BUFFER);
    std::vector<BYTE> buffer(needed);
    ASSERT_TRUE(p.run(
        [&] { return GetKernelObjectSecurity(mutex, DACL_SECURITY_INFORMATION, buffer.data(), needed, &needed); }));
    BOOL present = FALSE, defaulted = TRUE;
    PACL dacl = nullptr;
    // Works on the bytes alone, so it needs no process; dacl points into buffer, which must stay
    // alive and unresized while it is used.
    ASSERT_TRUE(GetSecurityDescriptorDacl(buffer.data(), &present, &dacl, &defaulted));
    EXPECT_TRUE(present);
    ASSERT_NE(dacl, nullptr);
    EXPECT_EQ(dacl->AceCount, 2);

    Attributes open(u"D:NO_ACCESS_CONTROL");
    HANDLE event = p.run([&] { return CreateEventW(open.get(), TRUE, FALSE, nullptr); });
    ASSERT_TRUE(p.run([&] { return platform::objectSecurity(event, &security); }));
    EXPECT_TRUE(security.nullDacl);
}

TEST_F(NamedObjectsTest, AMutexHeldAtProcessEndIsAbandoned) {
    UserProcess holder("panel.exe"), next("host.exe");
    holder.run([] {
        HANDLE mutex = CreateMutexW(nullptr, TRUE, u"Global\\State");
        WaitForSingleObject(mutex, INFINITE);  // owned twice
    });
    // Opened before holder ends: the object would otherwise vanish with its last handle and there
    // would be nothing to abandon.
    HANDLE mutex = next.run([] { return OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\State"); });
    ASSERT_NE(mutex, nullptr);
    holder.end();
    next.run([&] {
        // WAIT_ABANDONED still hands over ownership, so it must be paired with a release. The
        // handle has SYNCHRONIZE only, and that suffices for releasing.
        EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_ABANDONED);
        EXPECT_TRUE(ReleaseMutex(mutex));  // owned once, however deep the old owner went
        EXPECT_FALSE(ReleaseMutex(mutex));
        EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
        EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // no longer abandoned
        ReleaseMutex(mutex);
    });
}

TEST_F(NamedObjectsTest, RegisteredMessagesAreMachineWide) {
    UserProcess panel("panel.exe"), host("host.exe", 2);
    UINT first = panel.run([] { return RegisterWindowMessageW(u"VELK M-90 Control Panel"); });
    EXPECT_GE(first, 0xC000u);
    // The identifier is found without regard to case, and running in session 2 makes no
    // difference.
    EXPECT_EQ(host.run([] { return RegisterWindowMessageW(u"velk m-90 control panel"); }), first);
    UINT other = host.run([] { return RegisterWindowMessageW(u"VELK M-70 Control Panel"); });
    EXPECT_GE(other, 0xC000u);
    EXPECT_NE(other, first);
    EXPECT_EQ(RegisterWindowMessageW(u""), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace ua::test
