// Scheduling of user threads: the multimedia class scheduler's task
// registrations and thread priorities.
#include <gtest/gtest.h>

#include "platform/win32/avrt.h"
#include "platform/win32/faults.h"
#include "platform/win32/process.h"
#include "platform/win32/windows.h"
#include "tests/support/machine_fixture.h"

namespace ua::test {
namespace {

using platform::UserProcess;

// Checks two ways of ranking a user thread: a named multimedia task that the thread registers for
// itself, and the plain priority set through a thread handle. Each test calls the Win32 functions
// and then reads the effect back, through GetLastError, GetThreadPriority or the platform's own
// view of the registrations. Calls that need a process context run inside a UserProcess, and
// injected failures stand in for system refusals.
class SchedulingTest : public MachineTest {};

TEST_F(SchedulingTest, ProAudioRegistrationBelongsToItsThreadUntilReverted) {
    UserProcess process("host.exe");
    process.run([&] {
        DWORD index = 0;
        HANDLE task = AvSetMmThreadCharacteristicsW(u"Pro Audio", &index);
        ASSERT_NE(task, nullptr);
        EXPECT_NE(index, 0u) << "index 0 asks for a new one";
        EXPECT_TRUE(AvSetMmThreadPriority(task, AVRT_PRIORITY_CRITICAL));
        auto registration = platform::mmcssRegistrationOfCurrentThread();
        ASSERT_TRUE(registration.has_value());
        EXPECT_EQ(registration->task, u"Pro Audio");
        EXPECT_EQ(registration->priority, AVRT_PRIORITY_CRITICAL);

        // Another thread cannot use or revert this thread's registration.
        struct Shared {
            HANDLE task;
            // Both start as TRUE, so the FALSE checked later can only come from the refused calls.
            BOOL setPriority, reverted;
            DWORD error;
        } shared{task, TRUE, TRUE, 0};
        // The thread lives in the same process, where the handle value is valid, so the refusal
        // comes from the registration belonging to a thread.
        HANDLE other = CreateThread(
            nullptr, 0,
            [](LPVOID p) -> DWORD {
                auto* s = static_cast<Shared*>(p);
                s->setPriority = AvSetMmThreadPriority(s->task, AVRT_PRIORITY_LOW);
                s->reverted = AvRevertMmThreadCharacteristics(s->task);
                // The last error is kept per thread, so it has to be read here, and it is the one
                // left by the revert.
                s->error = GetLastError();
                return 0;
            },
            &shared, 0, nullptr);
        // Wait before reading the results: the thread writes into a struct on this stack.
        ASSERT_EQ(WaitForSingleObject(other, INFINITE), WAIT_OBJECT_0);
        CloseHandle(other);
        EXPECT_FALSE(shared.setPriority);
        EXPECT_FALSE(shared.reverted);
        EXPECT_EQ(shared.error, ERROR_INVALID_HANDLE);

        // The refused attempts must have left the registration intact for its owner.
        EXPECT_TRUE(AvRevertMmThreadCharacteristics(task));
        EXPECT_FALSE(platform::mmcssRegistrationOfCurrentThread().has_value());
        EXPECT_EQ(platform::mmcssRegistrations(), 0u);
        EXPECT_FALSE(AvRevertMmThreadCharacteristics(task)) << "a second revert";
        EXPECT_FALSE(AvSetMmThreadPriority(task, AVRT_PRIORITY_HIGH)) << "a reverted handle";
    });
}

TEST_F(SchedulingTest, RefusedRegistrationsSayWhy) {
    DWORD index = 0;
    struct Case {
        const char* what;
        LPCWSTR task;
        LPDWORD index;
        DWORD error;
    };
    const Case cases[] = {
        {"unknown task", u"Pro Audio 2", &index, ERROR_INVALID_TASK_NAME},
        {"no task index", u"Pro Audio", nullptr, ERROR_INVALID_PARAMETER},
        {"no task name", nullptr, &index, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        // Clear the error left by the previous row, otherwise a call that sets none could pass on
        // a stale code.
        SetLastError(0);
        EXPECT_EQ(AvSetMmThreadCharacteristicsW(c.task, c.index), nullptr) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }

    // The injected error meets a call whose arguments are valid, so the code seen can only be the
    // injected one.
    platform::failWin32Call(platform::Win32Call::AvSetMmThreadCharacteristics, ERROR_NO_SYSTEM_RESOURCES);
    EXPECT_EQ(AvSetMmThreadCharacteristicsW(u"Pro Audio", &index), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NO_SYSTEM_RESOURCES);
    HANDLE task = AvSetMmThreadCharacteristicsW(u"pro audio", &index);
    ASSERT_NE(task, nullptr) << "one refusal only; the name's letter case does not matter";
    platform::failWin32Call(platform::Win32Call::AvSetMmThreadPriority, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(AvSetMmThreadPriority(task, AVRT_PRIORITY_CRITICAL));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // AVRT_PRIORITY_CRITICAL is 2, so 3 lies just above the highest level.
    EXPECT_FALSE(AvSetMmThreadPriority(task, static_cast<AVRT_PRIORITY>(3)));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(AvRevertMmThreadCharacteristics(task));
}

TEST_F(SchedulingTest, ThreadPrioritiesRoundTripAndRefuseOtherLevels) {
    UserProcess process("host.exe");
    process.run([&] {
        // Created suspended, the thread stays alive and idle while its priority is changed from
        // outside.
        HANDLE thread = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, CREATE_SUSPENDED, nullptr);
        ASSERT_NE(thread, nullptr);
        EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_NORMAL);
        // Normal comes last on purpose: the refused call after the loop must leave exactly this
        // level in place.
        for (int level : {THREAD_PRIORITY_IDLE, THREAD_PRIORITY_LOWEST, THREAD_PRIORITY_BELOW_NORMAL,
                          THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_TIME_CRITICAL,
                          THREAD_PRIORITY_NORMAL}) {
            EXPECT_TRUE(SetThreadPriority(thread, level)) << level;
            EXPECT_EQ(GetThreadPriority(thread), level);
        }
        // 3 falls in the gap between THREAD_PRIORITY_HIGHEST (2) and THREAD_PRIORITY_TIME_CRITICAL
        // (15).
        EXPECT_FALSE(SetThreadPriority(thread, 3));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_NORMAL);

        EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST));
        EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_HIGHEST);
        EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL));

        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // A valid handle of the wrong object type fails like a bad handle.
        EXPECT_FALSE(SetThreadPriority(event, THREAD_PRIORITY_HIGHEST));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(GetThreadPriority(event), THREAD_PRIORITY_ERROR_RETURN);
        CloseHandle(event);

        // Without the resume the infinite wait below would never end.
        ResumeThread(thread);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    });
}

}  // namespace
}  // namespace ua::test
