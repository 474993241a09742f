/*
 * Runs system threads, an ordinary std::thread and the test's own thread against the kernel-core
 * calls and checks how a thread starts, is referenced, becomes signalled and ends. The usual path
 * is to create a thread, take an object reference through its handle, wait on the object, and only
 * then read ExitStatus or the locals the body wrote. That wait orders the body's writes before the
 * test's reads. Endings the verifier stops run in death tests, whose child process takes the
 * failure while the parent's machine stays usable.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/km/ex.h"
#include "platform/km/kernel_core.h"
#include "platform/km/ke.h"
#include "platform/km/ob.h"
#include "platform/km/verifier.h"
#include "platform/machine.h"
#include "tests/platform/ke_test_util.h"
#include "tests/support/machine_fixture.h"

namespace {

using ua::test::poll;
using ua::test::SystemThread;
using ua::test::waitForever;

class ThreadTest : public ua::test::MachineTest {};

TEST_F(ThreadTest, SystemThreadRunsAtPassiveInTheSystemProcessAsItsOwnObject) {
    // Each starting value is one the body has to overwrite: if it never ran, HIGH_LEVEL, false and
    // the two nulls would fail the checks after the join.
    KIRQL irql = HIGH_LEVEL;
    bool inSystem = false;
    PKTHREAD self = nullptr;
    HANDLE id = nullptr;
    SystemThread thread([&] {
        irql = KeGetCurrentIrql();
        inSystem = platform::currentProcess().isSystem();
        self = KeGetCurrentThread();
        id = PsGetCurrentThreadId();
    });
    EXPECT_TRUE(platform::isKernelHandle(thread.handle()));
    EXPECT_EQ(thread.clientId().UniqueProcess, reinterpret_cast<HANDLE>(ULONG_PTR{platform::systemProcess().id()}));
    // Taken before join(), which drops the reference and nulls the helper's pointer. Afterwards
    // only the address is compared; the object is not touched.
    PKTHREAD object = thread.object();
    EXPECT_EQ(thread.join(), STATUS_SUCCESS);
    EXPECT_EQ(irql, PASSIVE_LEVEL);
    EXPECT_TRUE(inSystem);
    EXPECT_EQ(self, object);
    EXPECT_EQ(id, thread.clientId().UniqueThread);
    EXPECT_NE(self, KeGetCurrentThread());
    // The running count falls only after the object is signalled; the machine's
    // teardown checks that it reaches 0.
}

TEST_F(ThreadTest, ThreadObjectIsSignalledOnlyWhenTheThreadEnds) {
    // Declared before the thread so that it is destroyed after it: the helper's destructor joins,
    // and the body may wait on this event until then.
    KEVENT go;
    KeInitializeEvent(&go, NotificationEvent, FALSE);
    SystemThread thread([&] { waitForever(&go); });
    // A zero timeout makes this a query. It times out whether the body has reached its wait or has
    // not yet been scheduled, so no handshake is needed first.
    EXPECT_EQ(poll(thread.object()), STATUS_TIMEOUT);
    EXPECT_EQ(machine().kernel().runningSystemThreads(), 1u);
    KeSetEvent(&go, 0, FALSE);
    EXPECT_EQ(waitForever(thread.object()), STATUS_WAIT_0);
    EXPECT_EQ(poll(thread.object()), STATUS_WAIT_0);  // stays signalled
}

VOID terminatesEarly(PVOID context) {
    PsTerminateSystemThread(STATUS_CANCELLED);
    *static_cast<bool*>(context) = true;  // never reached
}

TEST_F(ThreadTest, PsTerminateSystemThreadEndsTheThreadWithItsStatus) {
    bool pastTerminate = false;
    HANDLE handle;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, terminatesEarly,
                                   &pastTerminate),
              STATUS_SUCCESS);
    PVOID object = nullptr;
    // The open handle keeps the object reachable even if the thread has already ended, so this
    // must come before ZwClose.
    ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &object, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);  // the object lives on through the reference
    EXPECT_EQ(waitForever(object), STATUS_WAIT_0);
    // Read only after the wait, once the status is final. A body that simply returns gives
    // STATUS_SUCCESS, so this value can only come from the terminate call.
    EXPECT_EQ(static_cast<PKTHREAD>(object)->ExitStatus, STATUS_CANCELLED);
    EXPECT_FALSE(pastTerminate);
    ObDereferenceObject(object);
}

TEST_F(ThreadTest, HandleChecksTheObjectType) {
    SystemThread thread([] {});
    PVOID object = nullptr;
    // A failed lookup leaves the output null and takes no reference, so there is nothing to drop
    // here.
    EXPECT_EQ(ObReferenceObjectByHandle(thread.handle(), SYNCHRONIZE, *ExEventObjectType, KernelMode, &object, nullptr),
              STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(platform::objectType(thread.object()), *PsThreadType);
}

VOID closesNothing(PVOID) {}

TEST_F(ThreadTest, ClosingTheOnlyHandleEarlyLeavesTheThreadRunningToItsEnd) {
    HANDLE handle;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, closesNothing, nullptr),
              STATUS_SUCCESS);
    // Nothing waits for the thread, so the close may come before its routine starts, while it runs
    // or after it has ended; all three must work.
    ZwClose(handle);
    // Teardown finds no thread running and no leaked object.
}

TEST_F(ThreadTest, CreationFailsOnDemand) {
    // The count of 1 is used up by the next creation, so the SystemThread made further down has to
    // succeed.
    platform::failNextSystemThreadCreations(1);
    HANDLE handle = nullptr;
    EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, closesNothing, nullptr),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(handle, nullptr);
    SystemThread thread([] {});
    EXPECT_EQ(thread.join(), STATUS_SUCCESS);
}

TEST_F(ThreadTest, PriorityIsKeptPerThread) {
    PKTHREAD me = KeGetCurrentThread();
    KPRIORITY initial = KeQueryPriorityThread(me);
    EXPECT_EQ(KeSetPriorityThread(me, LOW_REALTIME_PRIORITY), initial);
    EXPECT_EQ(KeQueryPriorityThread(me), LOW_REALTIME_PRIORITY);
}

TEST_F(ThreadTest, AnOsThreadGetsAThreadObjectThatEndsWithIt) {
    // Acquired by the OS thread and never released by it, so its state later shows whether the
    // thread's end gave up what it owned.
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    PKTHREAD object = nullptr;
    // A two-way handshake: `referenced` says that the object pointer is set, referenced and the
    // mutex owned; `go` keeps the thread alive while the main thread polls it.
    KEVENT referenced, go;
    KeInitializeEvent(&referenced, NotificationEvent, FALSE);
    KeInitializeEvent(&go, NotificationEvent, FALSE);
    std::thread os([&] {
        object = KeGetCurrentThread();
        EXPECT_EQ(KeGetCurrentThread(), object);
        EXPECT_FALSE(object->SystemThread);
        // Without this reference the object could go with its thread, and the polls after
        // os.join() would read freed memory.
        ObReferenceObject(object);
        waitForever(&mutex);
        KeSetEvent(&referenced, 0, FALSE);
        waitForever(&go);
    });
    waitForever(&referenced);
    EXPECT_EQ(poll(object), STATUS_TIMEOUT);
    KeSetEvent(&go, 0, FALSE);
    os.join();
    EXPECT_EQ(poll(object), STATUS_WAIT_0);
    // An abandoned wait still grants ownership, which is why a release follows.
    EXPECT_EQ(poll(&mutex), STATUS_ABANDONED_WAIT_0);
    KeReleaseMutex(&mutex, FALSE);
    ObDereferenceObject(object);
}

TEST_F(ThreadTest, EachMachineGivesTheMainThreadAFreshThreadObject) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    HANDLE first = PsGetCurrentThreadId();
    waitForever(&mutex);  // still owned when the machine goes
    shutdownMachine();
    EXPECT_EQ(platform::heldLockCount(), 0u);
    platform::Machine next;
    EXPECT_NE(PsGetCurrentThreadId(), first);
    // If the main thread still counted as the owner, this would be a recursive acquire returning
    // STATUS_WAIT_0. The abandoned status shows that ownership ended with the first machine's
    // thread object.
    EXPECT_EQ(poll(&mutex), STATUS_ABANDONED_WAIT_0);
    KeReleaseMutex(&mutex, FALSE);
}

// A lock held for a scope, as drivers write it: an unwinding would give it back.
class HeldSpinLock {
public:
    explicit HeldSpinLock(PKSPIN_LOCK lock) { KeAcquireInStackQueuedSpinLock(lock, &handle_); }
    ~HeldSpinLock() { KeReleaseInStackQueuedSpinLock(&handle_); }

private:
    // The release takes this handle and not the lock, so it has to live as long as the lock is
    // held.
    KLOCK_QUEUE_HANDLE handle_{};
};

// Whatever a thread holds when it ends is checked where it ends, at the call
// (nothing unwinds first) or at the start routine's return.
TEST_F(ThreadTest, VerifierStopsBadThreadEndings) {
    EXPECT_DEATH(PsTerminateSystemThread(STATUS_SUCCESS), "PS_TERMINATE_NOT_SYSTEM_THREAD");
    // Static because PKSTART_ROUTINE is a plain function pointer: only a lambda without captures
    // converts to it, and such a lambda can still name statics.
    static KSPIN_LOCK spinLock;
    static KMUTEX mutex;
    KeInitializeSpinLock(&spinLock);
    KeInitializeMutex(&mutex, 0);
    struct Case {
        const char* name;
        PKSTART_ROUTINE routine;
        const char* stop;
    };
    const Case cases[] = {
        {"terminates holding a scoped queued lock",
         [](PVOID) {
             // Were the stack unwound, this destructor would release the lock before the check and
             // the expected stop would not appear.
             HeldSpinLock held(&spinLock);
             PsTerminateSystemThread(STATUS_SUCCESS);
         },
         "SYSTEM_THREAD_EXIT_HOLDING_LOCK: PsTerminateSystemThread: .* holding lock"},
        {"terminates holding a spin lock",
         [](PVOID) {
             KIRQL old;
             // Acquiring also raises to DISPATCH_LEVEL, so the case fixes an order too: the held
             // lock is reported ahead of the raised IRQL.
             KeAcquireSpinLock(&spinLock, &old);
             PsTerminateSystemThread(STATUS_SUCCESS);
         },
         "SYSTEM_THREAD_EXIT_HOLDING_LOCK: PsTerminateSystemThread"},
        {"terminates owning a mutex",
         [](PVOID) {
             KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
             PsTerminateSystemThread(STATUS_SUCCESS);
         },
         "THREAD_TERMINATE_HELD_MUTEX: PsTerminateSystemThread: .* owning 1 kernel mutex"},
        {"returns owning a mutex",
         [](PVOID) { KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr); },
         "THREAD_TERMINATE_HELD_MUTEX: the start routine's return"},
        {"terminates at DISPATCH_LEVEL",
         [](PVOID) {
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             PsTerminateSystemThread(STATUS_SUCCESS);
         },
         "IRQL_NOT_LESS_OR_EQUAL: PsTerminateSystemThread called at IRQL 2"},
        {"terminates at APC_LEVEL",
         [](PVOID) {
             KIRQL old;
             KeRaiseIrql(APC_LEVEL, &old);
             PsTerminateSystemThread(STATUS_SUCCESS);
         },
         "IRQL_NOT_LESS_OR_EQUAL: PsTerminateSystemThread called at IRQL 1"},
        {"returns at DISPATCH_LEVEL",
         [](PVOID) {
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
         },
         "SYSTEM_THREAD_EXIT_AT_RAISED_IRQL"},
        {"returns holding a lock", [](PVOID) { platform::noteLockAcquired(&spinLock); },
         "SYSTEM_THREAD_EXIT_HOLDING_LOCK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The stop comes from the created thread while the statement goes on to shutdown(). The
        // message must match as well, so a death for another reason fails the case.
        EXPECT_DEATH(
            {
                HANDLE handle;
                PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, c.routine, nullptr);
                machine().kernel().shutdown();
            },
            c.stop);
    }
}

// The call never returns and nothing of the thread's unwinds: no catch sees
// it and no destructor runs, as on Windows, where the thread's stack just goes.
struct Traces {
    // All three must stay false. A terminate call that threw would set all of them, as control
    // runs on past the handler; one that merely returned would set `destroyed` and
    // `pastTerminate`.
    bool caught = false;
    bool destroyed = false;
    bool pastTerminate = false;
};

struct NotesDestruction {
    Traces* traces;
    ~NotesDestruction() { traces->destroyed = true; }
};

VOID terminatesInsideACatchAll(PVOID context) {
    auto* traces = static_cast<Traces*>(context);
    try {
        NotesDestruction scoped{traces};
        PsTerminateSystemThread(STATUS_CANCELLED);
    } catch (...) {
        traces->caught = true;
    }
    traces->pastTerminate = true;
}

TEST_F(ThreadTest, TerminationCannotBeCaughtAndUnwindsNothing) {
    // Lives on the test's stack, so it can still be read after the terminated thread's own stack
    // is gone.
    Traces traces;
    SystemThread thread([&] { terminatesInsideACatchAll(&traces); });
    EXPECT_EQ(thread.join(), STATUS_CANCELLED);
    EXPECT_FALSE(traces.caught);
    EXPECT_FALSE(traces.destroyed);
    EXPECT_FALSE(traces.pastTerminate);
}

TEST_F(ThreadTest, ThreadStillRunningAtTeardownIsALeak) {
    static KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    // The stop has to come inside shutdownMachine(): if that returned, the helper's destructor
    // would join a thread whose event is never set and hang.
    EXPECT_DEATH(
        {
            SystemThread thread([] { waitForever(&never); });
            shutdownMachine();
        },
        "SYSTEM_THREAD_LEAKED");
    KeSetEvent(&never, 0, FALSE);
}

}  // namespace
