// Teardown reports kernel handles left open and object references never
// dropped the way it reports pool, naming each object's type and what made it.
// Handles a user process leaves are closed by its end and are no leak.
#include <gtest/gtest.h>

#include "platform/km/ke.h"
#include "platform/km/ob.h"
#include "platform/km/zw.h"
#include "platform/win32/process.h"
#include "tests/support/machine_fixture.h"

namespace {

class ObjectLeakTest : public ua::test::MachineTest {};

VOID endsAtOnce(PVOID) {}

// The caller owns the returned handle. The first leak case simply drops it, and the expected
// report finds this file's name in the start routine's symbol.
HANDLE startThread() {
    HANDLE handle = nullptr;
    EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, endsAtOnce, nullptr),
              STATUS_SUCCESS);
    return handle;
}

HANDLE createKey(const char16_t* path, ULONG attributes) {
    std::u16string_view text(path);
    // Lengths count bytes without a terminator: \Registry\Machine\SOFTWARE\Held has 31 characters,
    // giving 62. The string borrows the caller's buffer, which must outlast the create call.
    UNICODE_STRING name{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2),
                        const_cast<PWSTR>(text.data())};
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | attributes, nullptr, nullptr);
    HANDLE key = nullptr;
    EXPECT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &oa, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr), STATUS_SUCCESS);
    return key;
}

TEST_F(ObjectLeakTest, TeardownNamesWhatWasLeftOpenOrReferenced) {
    struct Case {
        const char* name;
        void (*leak)();
        const char* stop;
    };
    // Each stop is a regular expression; the dots around Registry and Machine stand in for
    // backslashes.
    const Case cases[] = {
        {"a thread handle never closed", [] { startThread(); },
         "KERNEL_HANDLE_LEAKED: 1 kernel handle.*Thread \\(system thread, start routine .*ob_leak_test.*\\) x1"},
        {"a key handle never closed", [] { createKey(u"\\Registry\\Machine\\SOFTWARE\\Leaked", OBJ_KERNEL_HANDLE); },
         "KERNEL_HANDLE_LEAKED: 1 kernel handle.*Key \\(.Registry.Machine.SOFTWARE.Leaked\\) x1"},
        {"a thread reference never dropped",
         [] {
             HANDLE handle = startThread();
             PVOID thread = nullptr;
             ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr);
             ZwClose(handle);
             // Waiting for the end leaves the reference as the only leak; a thread still running
             // could be reported as that instead.
             KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
         },
         "OBJECT_REFERENCE_LEAKED: 1 object.*Thread \\(system thread, start routine"},
        {"two references to one key object",
         [] {
             HANDLE key = createKey(u"\\Registry\\Machine\\SOFTWARE\\Held", OBJ_KERNEL_HANDLE);
             PVOID object = nullptr;
             ObReferenceObjectByHandle(key, 0, *CmKeyObjectType, KernelMode, &object, nullptr);
             // The lookup took one reference and this adds another. Closing the handle removes
             // neither, so the report reads 1 object with 2 references.
             ObReferenceObject(object);
             ZwClose(key);
         },
         "OBJECT_REFERENCE_LEAKED: 1 object.*\\(2 reference.*Key \\(.Registry.Machine.SOFTWARE.Held\\)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The leak is made in the child process, so the parent's machine stays free of it for the
        // next case.
        EXPECT_DEATH(
            {
                c.leak();
                shutdownMachine();
            },
            c.stop);
    }
}

TEST_F(ObjectLeakTest, AUserProcessClosesWhatItLeftOpenWhenItEnds) {
    {
        platform::UserProcess host("host.exe", 1);
        platform::ProcessScope scope(host.process());
        // With attributes 0 this is no kernel handle but one of the host process. The scope and
        // then the process end at the brace, before shutdownMachine() looks for leaks.
        createKey(u"\\Registry\\Machine\\SOFTWARE\\UserKey", 0);
    }
    shutdownMachine();  // no leak to report
}

}  // namespace
