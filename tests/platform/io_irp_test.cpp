// IRPs through a stack of three drivers: the order of completion routines, the
// stop and resumption of the unwind, the invoke-on flags, pending propagation,
// reuse, and the verifier's stops.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/km/io.h"
#include "platform/km/io_manager.h"
#include "tests/platform/io_test_driver.h"

namespace {

using iotest::complete;
using iotest::extensionOf;

// Most tests here build a chain of devices whose handlers pass an IRP down, send one IRP, and
// compare what came back with expected values. In the stack tests, recordingRoutine serves as the
// completion routine of every level that sets one: it finds the fixture through DriverContext[0]
// and its level through the context pointer, and appends one Record for each call. The
// originator's routine stops the unwind, so the IRP still exists after the send and the test must
// free it. The death cases at the end work differently: each breaks one rule in a child process
// and matches the stop's name.
struct Record {
    std::string who;
    PDEVICE_OBJECT device;
    bool pendingReturned;
};

// A stack top -> middle -> bottom; the originator sends an IRP it allocated.
class IrpStackTest : public iotest::IoTest {
protected:
    // Context for recordingRoutine: the name to log and the status to return. The default lets the
    // unwind go on to the next routine up.
    struct Level {
        const char* name;
        NTSTATUS routineResult = STATUS_CONTINUE_COMPLETION;
    };

    // It is static because the completion callback is a plain function pointer. DriverContext[0]
    // must therefore hold the fixture before the IRP is sent.
    static NTSTATUS recordingRoutine(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
        auto* self = static_cast<IrpStackTest*>(irp->Tail.Overlay.DriverContext[0]);
        auto* level = static_cast<Level*>(context);
        self->records.push_back({level->name, device, irp->PendingReturned != 0});
        // In a three-location IRP the originator's routine runs with CurrentLocation 4 and
        // StackCount 3. Marking it pending there would write beyond the last stack location.
        bool isDriver = irp->CurrentLocation <= irp->StackCount;  // the originator has no location to mark
        // Once a level has a routine, passing the pending mark upward is that routine's job. With
        // propagatePending false the mark ends here, and the next routine up sees PendingReturned
        // as false.
        if (self->propagatePending && isDriver && irp->PendingReturned) IoMarkIrpPending(irp);
        if (level->routineResult == STATUS_MORE_PROCESSING_REQUIRED) self->stopped = irp;
        return level->routineResult;
    }

    // A level that passes the IRP down with a completion routine, or skips its location when `skip`.
    iotest::Handler forwarding(Level* level, bool skip = false) {
        // The level is captured by pointer, so a routineResult changed after build() but before
        // send() still takes effect.
        return [this, level, skip](PDEVICE_OBJECT device, PIRP irp) {
            if (skip) {
                // The driver below will run in this same location, along with the completion
                // routine the level above stored there. A skipping level therefore cannot set a
                // routine of its own.
                IoSkipCurrentIrpStackLocation(irp);
            } else {
                // Copy first, then set the routine: the copy clears the next location's control
                // flags, so the routine of the level above is not carried along and run twice.
                IoCopyCurrentIrpStackLocationToNext(irp);
                if (level != nullptr) IoSetCompletionRoutine(irp, recordingRoutine, level, TRUE, TRUE, TRUE);
            }
            return IoCallDriver(extensionOf(device)->lower, irp);
        };
    }

    // Builds from the bottom up because each device needs its lower one at creation. With
    // bottomPends the bottom only marks the IRP and keeps it in `pended`, and no completion
    // routine runs until the test completes that IRP.
    void build(bool middleSkips = false, bool bottomPends = false) {
        bottom = addDevice([this, bottomPends](PDEVICE_OBJECT, PIRP irp) {
            // bottomStatus is read when the request arrives, not when the stack is built.
            if (!bottomPends) return complete(irp, bottomStatus, 7);
            IoMarkIrpPending(irp);
            pended = irp;
            return STATUS_PENDING;
        });
        middle = addDevice(forwarding(middleSkips ? nullptr : &middleLevel, middleSkips), bottom);
        top = addDevice(forwarding(&topLevel), middle);
    }

    // Sends a fresh IRP with one location for each device in the stack. If the bottom completes
    // inline, all routines up to the first that stops the unwind have run by the time this
    // returns; if it pends, none have.
    PIRP send() {
        PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
        irp->Tail.Overlay.DriverContext[0] = this;
        // The originator has no location of its own, so it fills in the next one, which becomes
        // top's when IoCallDriver advances the IRP.
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        IoSetCompletionRoutine(irp, recordingRoutine, &originatorLevel, TRUE, TRUE, TRUE);
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        callResult = IoCallDriver(top, irp);
        return irp;
    }

    std::vector<std::string> order() const {
        std::vector<std::string> names;
        for (const auto& r : records) names.push_back(r.who);
        return names;
    }

    PDEVICE_OBJECT top = nullptr;
    PDEVICE_OBJECT middle = nullptr;
    PDEVICE_OBJECT bottom = nullptr;
    Level topLevel{"top"};
    Level middleLevel{"middle"};
    // STATUS_MORE_PROCESSING_REQUIRED ends the unwind at the originator, leaving the IRP in the
    // test's hands to inspect and free.
    Level originatorLevel{"originator", STATUS_MORE_PROCESSING_REQUIRED};
    NTSTATUS bottomStatus = STATUS_SUCCESS;
    NTSTATUS callResult = STATUS_UNSUCCESSFUL;
    // Applies to every level's routine, not just top's. A test that wants only top to drop the
    // mark must also keep middle from setting a routine.
    bool propagatePending = true;
    PIRP pended = nullptr;
    // Set by whichever routine last stopped the unwind, which includes the originator's.
    PIRP stopped = nullptr;
    std::vector<Record> records;
};

TEST_F(IrpStackTest, CompletionRoutinesRunFromTheBottomUpWithTheDeviceThatSetThem) {
    build();
    PIRP irp = send();
    EXPECT_EQ(STATUS_SUCCESS, callResult);
    ASSERT_EQ((std::vector<std::string>{"middle", "top", "originator"}), order());
    // Middle's routine is stored in bottom's location, yet it is called with middle: the device
    // passed is the one that set the routine, not the one that completed the IRP.
    EXPECT_EQ(middle, records[0].device);
    EXPECT_EQ(top, records[1].device);
    EXPECT_EQ(nullptr, records[2].device);  // the originator has no device
    EXPECT_EQ(7u, irp->IoStatus.Information);
    // The unwind has passed all three locations, so CurrentLocation is back at 4, where it stood
    // before the send.
    EXPECT_EQ(irp->StackCount + 1, irp->CurrentLocation);
    IoFreeIrp(irp);
    EXPECT_EQ(0u, io().outstandingIrps());
}

// `before` and `after` together make up the full order middle, top, originator, split just after
// the level that stops.
struct StopCase {
    const char* stopAt;
    std::vector<std::string> before;  // routines run by the bottom's completion
    std::vector<std::string> after;   // routines run by completing again from the stop
};

class IrpStopTest : public IrpStackTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(IrpStopTest, MoreProcessingRequiredStopsTheUnwindAndASecondCompletionContinuesIt) {
    const StopCase& c = GetParam();
    (std::string(c.stopAt) == "middle" ? middleLevel : topLevel).routineResult = STATUS_MORE_PROCESSING_REQUIRED;
    build();
    PIRP irp = send();
    // A routine that returns STATUS_MORE_PROCESSING_REQUIRED keeps those above it from running, so
    // stopping at middle leaves just "middle" in the log.
    EXPECT_EQ(c.before, order());
    // This has to be an assertion that ends the test: completing an IRP whose unwind had not
    // stopped would be a second completion, which the verifier treats as fatal.
    ASSERT_EQ(irp, stopped);
    records.clear();
    stopped = nullptr;
    // The stopping driver owns the IRP again and finishes it.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // The second completion resumes from the location the unwind had reached, so the routine that
    // stopped it is not called again.
    EXPECT_EQ(c.after, order());
    IoFreeIrp(irp);
}

INSTANTIATE_TEST_SUITE_P(Levels, IrpStopTest,
                         ::testing::Values(StopCase{"middle", {"middle"}, {"top", "originator"}},
                                           StopCase{"top", {"middle", "top"}, {"originator"}}));

// The three flags are those given to IoSetCompletionRoutine, `status` is what the driver completes
// with, and `cancelled` tells whether IoCancelIrp is called before the send.
struct InvokeCase {
    const char* name;
    BOOLEAN onSuccess, onError, onCancel;
    NTSTATUS status;
    bool cancelled;
    bool invoked;
};

class InvokeFlagsTest : public iotest::IoTest, public ::testing::WithParamInterface<InvokeCase> {};

TEST_P(InvokeFlagsTest, RoutineRunsOnlyWhenItsFlagMatchesTheOutcome) {
    const InvokeCase& c = GetParam();
    PDEVICE_OBJECT device = addDevice([&](PDEVICE_OBJECT, PIRP irp) { return complete(irp, c.status); });
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    bool invoked = false;
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT, PIRP, PVOID context) -> NTSTATUS {
            *static_cast<bool*>(context) = true;
            return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &invoked, c.onSuccess, c.onError, c.onCancel);
    // The cancel has to come before IoCallDriver, because the device completes the IRP inside that
    // call and the flags are evaluated then.
    if (c.cancelled) {
        EXPECT_FALSE(IoCancelIrp(irp));  // no cancel routine yet: only marks it
    }
    IoCallDriver(device, irp);
    EXPECT_EQ(c.invoked, invoked);
    IoFreeIrp(irp);  // run to the top or stopped: either way the originator may free it
}

// Success and error divide as NT_SUCCESS does: the informational STATUS_OBJECT_NAME_EXISTS counts
// as success, the warning STATUS_BUFFER_OVERFLOW as error. The cancel flag follows the IRP's
// Cancel mark and not the status, so completing with STATUS_CANCELLED without IoCancelIrp does not
// invoke the routine.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, InvokeFlagsTest,
    ::testing::Values(InvokeCase{"SuccessOnSuccess", TRUE, FALSE, FALSE, STATUS_SUCCESS, false, true},
                      InvokeCase{"SuccessOnInformational", TRUE, FALSE, FALSE, STATUS_OBJECT_NAME_EXISTS, false, true},
                      InvokeCase{"SuccessOnError", TRUE, FALSE, FALSE, STATUS_UNSUCCESSFUL, false, false},
                      InvokeCase{"ErrorOnError", FALSE, TRUE, FALSE, STATUS_UNSUCCESSFUL, false, true},
                      InvokeCase{"ErrorOnWarning", FALSE, TRUE, FALSE, STATUS_BUFFER_OVERFLOW, false, true},
                      InvokeCase{"ErrorOnSuccess", FALSE, TRUE, FALSE, STATUS_SUCCESS, false, false},
                      InvokeCase{"CancelWhenCancelled", FALSE, FALSE, TRUE, STATUS_SUCCESS, true, true},
                      InvokeCase{"CancelWhenNotCancelled", FALSE, FALSE, TRUE, STATUS_CANCELLED, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The first three flags shape the stack and its routines; topSees and originatorSees are the
// PendingReturned values those two routines should record.
struct PendingCase {
    const char* name;
    bool bottomPends;
    bool middleSkips;
    bool topPropagates;
    bool topSees;
    bool originatorSees;
};

class PendingReturnedTest : public IrpStackTest, public ::testing::WithParamInterface<PendingCase> {};

TEST_P(PendingReturnedTest, PendingReturnedReachesEachRoutineThroughTheLocationsBelowIt) {
    const PendingCase& c = GetParam();
    propagatePending = c.topPropagates;
    build(c.middleSkips, c.bottomPends);
    PIRP irp = send();
    if (c.bottomPends) {
        EXPECT_EQ(STATUS_PENDING, callResult);
        // Nothing may have run yet, since the bottom still holds the IRP; the unwind starts with
        // the complete() call that follows.
        ASSERT_TRUE(records.empty());
        complete(pended, STATUS_SUCCESS);
    }
    std::vector<std::string> expected = c.middleSkips ? std::vector<std::string>{"top", "originator"}
                                                      : std::vector<std::string>{"middle", "top", "originator"};
    ASSERT_EQ(expected, order());
    // Top is second from the end in both lists: index 1 of three records, or index 0 of two when
    // middle skips. The assertion on the order keeps this index valid.
    EXPECT_EQ(c.topSees, records[records.size() - 2].pendingReturned);
    EXPECT_EQ(c.originatorSees, records.back().pendingReturned);
    IoFreeIrp(irp);
}

// In PendedThroughRoutines, middle's routine sees bottom's mark and repeats it, then top's does
// the same, so both see true. With a skipped location, bottom marks the location that holds top's
// routine, so top sees the mark directly. In TopDoesNotPropagate top still sees it but does not
// repeat it, so the originator gets false.
INSTANTIATE_TEST_SUITE_P(
    Paths, PendingReturnedTest,
    ::testing::Values(PendingCase{"Inline", false, false, true, false, false},
                      PendingCase{"PendedThroughRoutines", true, false, true, true, true},
                      PendingCase{"PendedThroughASkippedLocation", true, true, true, true, true},
                      PendingCase{"TopDoesNotPropagate", true, true, false, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IrpStackTest, PendingIsMarkedOnTheUpperLocationWhenALevelHasNoRoutine) {
    // The middle copies its location without a routine: completion marks the top's location for it.
    bottom = addDevice([this](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        pended = irp;
        return STATUS_PENDING;
    });
    middle = addDevice(forwarding(nullptr), bottom);
    top = addDevice(forwarding(&topLevel), middle);
    PIRP irp = send();
    complete(pended, STATUS_SUCCESS);
    ASSERT_EQ((std::vector<std::string>{"top", "originator"}), order());
    // Middle has no routine that could call IoMarkIrpPending, so the mark can reach top only if
    // completion itself carries it up. records[0] is top for the same reason.
    EXPECT_TRUE(records[0].pendingReturned);
    IoFreeIrp(irp);
}

TEST_F(IrpStackTest, AllocatedIrpStartsAboveItsLocationsAndReuseResetsIt) {
    build();
    PIRP irp = IoAllocateIrp(3, FALSE);
    EXPECT_EQ(IoSizeOfIrp(3), irp->Size);
    EXPECT_EQ(3, irp->StackCount);
    EXPECT_EQ(4, irp->CurrentLocation);
    // The locations lie directly behind the IRP header. With CurrentLocation at 4 the next one is
    // number 3, at array index 2, so the stack is used from its high end downwards.
    EXPECT_EQ(reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + 2, IoGetNextIrpStackLocation(irp));

    irp->Tail.Overlay.DriverContext[0] = this;
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    IoSetCompletionRoutine(irp, recordingRoutine, &originatorLevel, TRUE, TRUE, TRUE);
    IoCallDriver(top, irp);
    ASSERT_EQ(3u, records.size());

    // Cancelling the finished IRP only sets its Cancel mark, which gives the reuse below something
    // to clear.
    IoCancelIrp(irp);
    IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(4, irp->CurrentLocation);
    EXPECT_EQ(STATUS_NOT_SUPPORTED, irp->IoStatus.Status);
    EXPECT_FALSE(irp->Cancel);
    // The reset wipes the fixture pointer too. It must be stored again before the next send, or
    // recordingRoutine would dereference null.
    EXPECT_EQ(nullptr, irp->Tail.Overlay.DriverContext[0]);

    // A reused IRP goes round again.
    records.clear();
    irp->Tail.Overlay.DriverContext[0] = this;
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    IoSetCompletionRoutine(irp, recordingRoutine, &originatorLevel, TRUE, TRUE, TRUE);
    IoCallDriver(top, irp);
    EXPECT_EQ(3u, records.size());
    IoFreeIrp(irp);
    EXPECT_EQ(0u, io().outstandingIrps());
}

TEST_F(IrpStackTest, CompletionRoutineExHoldsTheDeviceUntilItHasRun) {
    // The routine is registered for success only, so the second pass never calls it. The device
    // reference must be dropped in both passes, whether or not the routine ran.
    for (NTSTATUS status : {STATUS_SUCCESS, STATUS_UNSUCCESSFUL}) {
        SCOPED_TRACE(status);
        bool ran = false;
        PDEVICE_OBJECT device = addDevice();
        LONG_PTR before = platform::objectReferenceCount(device);
        PDEVICE_OBJECT lower = addDevice([&](PDEVICE_OBJECT, PIRP irp) { return complete(irp, status); });
        // One location for `device` and one for `lower`.
        PIRP irp = IoAllocateIrp(2, FALSE);
        IoSetNextIrpStackLocation(irp);  // the IRP now sits at `device`'s location
        // IoCallDriver normally fills this in, but here the IRP is placed at the device's location
        // without calling its dispatch routine.
        IoGetCurrentIrpStackLocation(irp)->DeviceObject = device;
        ASSERT_EQ(STATUS_SUCCESS,
                  IoSetCompletionRoutineEx(
                      device, irp,
                      [](PDEVICE_OBJECT, PIRP, PVOID context) -> NTSTATUS {
                          *static_cast<bool*>(context) = true;
                          return STATUS_MORE_PROCESSING_REQUIRED;
                      },
                      &ran, TRUE, FALSE, FALSE));
        // The reference is taken when the routine is set, before the IRP is sent.
        EXPECT_EQ(before + 1, platform::objectReferenceCount(device));
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
        IoCallDriver(lower, irp);
        EXPECT_EQ(NT_SUCCESS(status), ran);  // success only
        EXPECT_EQ(before, platform::objectReferenceCount(device));
        IoFreeIrp(irp);
    }
}

// The driver's entry routine fills in no dispatch functions, so the request meets the default one.
// The same status must come back as the return value and in IoStatus, which shows that the IRP was
// completed and not merely refused.
TEST_F(IrpStackTest, DefaultDispatchRefusesTheRequest) {
    PDRIVER_OBJECT bare = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, io().loadDriver(
                                  u"bare", [](PDRIVER_OBJECT, PUNICODE_STRING) -> NTSTATUS { return STATUS_SUCCESS; },
                                  &bare));
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, IoCreateDevice(bare, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device));
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_PNP;
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, IoCallDriver(device, irp));
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, irp->IoStatus.Status);
    IoFreeIrp(irp);
    // The device goes before its driver is unloaded.
    IoDeleteDevice(device);
    io().unloadDriver(bare);
}

TEST_F(IrpStackTest, AllocationCanBeMadeToFail) {
    // The injected count is used up by the first allocation, so the second succeeds.
    io().failNextIrpAllocations(1);
    EXPECT_EQ(nullptr, IoAllocateIrp(1, FALSE));
    PIRP irp = IoAllocateIrp(1, FALSE);
    ASSERT_NE(nullptr, irp);
    IoFreeIrp(irp);
}

// ---- The verifier's stops ---------------------------------------------------------

class IrpVerifierDeathTest;

// `run` is a plain function pointer, so the cases cannot capture anything and reach the devices
// through the fixture passed to them. `rule` is the pattern that the dying process's error output
// must match.
struct DeathCase {
    const char* name;
    const char* rule;
    void (*run)(IrpVerifierDeathTest& test);
};

// An upper device passing IRPs to a lower one that does what the case sets.
class IrpVerifierDeathTest : public iotest::IoTest, public ::testing::WithParamInterface<DeathCase> {
protected:
    void SetUp() override {
        IoTest::SetUp();
        // The handler looks up `behaviour` on every call, so a case can replace it after the
        // devices have been created.
        lower = addDevice([this](PDEVICE_OBJECT device, PIRP irp) { return behaviour(device, irp); });
        upper = addDevice(iotest::passDown, lower);
    }

public:
    void shutdownNow() { shutdownMachine(); }
    // Nothing completes the IRP afterwards, so it still belongs to the lower driver when sentIrp
    // returns.
    void pendInLower() {
        behaviour = [](PDEVICE_OBJECT, PIRP irp) {
            IoMarkIrpPending(irp);
            return STATUS_PENDING;
        };
    }

    iotest::Handler behaviour = [](PDEVICE_OBJECT, PIRP irp) { return complete(irp, STATUS_SUCCESS); };
    PDEVICE_OBJECT upper = nullptr;
    PDEVICE_OBJECT lower = nullptr;
};

// Sets no completion routine. With the default behaviour the returned IRP is already complete;
// after pendInLower it is still in use by the driver.
PIRP sentIrp(PDEVICE_OBJECT device, CCHAR locations) {
    PIRP irp = IoAllocateIrp(locations, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    IoCallDriver(device, irp);
    return irp;
}

// EXPECT_DEATH runs the case in a child process, so raised IRQLs, leaked IRPs and a stopped
// machine do not affect later tests.
TEST_P(IrpVerifierDeathTest, Stops) { EXPECT_DEATH(GetParam().run(*this), GetParam().rule); }

// The first case sends an IRP with a single location through two devices: upper takes it, and none
// is left when upper passes the IRP on.
INSTANTIATE_TEST_SUITE_P(
    Rules, IrpVerifierDeathTest,
    ::testing::Values(
        DeathCase{"OutOfStackLocations", "NO_MORE_IRP_STACK_LOCATIONS",
                  [](IrpVerifierDeathTest& t) { sentIrp(t.upper, 1); }},
        DeathCase{"CompletedTwice", "MULTIPLE_IRP_COMPLETE_REQUESTS",
                  [](IrpVerifierDeathTest& t) {
                      PIRP irp = sentIrp(t.lower, 1);
                      // The lower device already completed the IRP during sentIrp.
                      IoCompleteRequest(irp, IO_NO_INCREMENT);
                  }},
        DeathCase{"CompletedFromItsOwnCompletionRoutine", "MULTIPLE_IRP_COMPLETE_REQUESTS",
                  [](IrpVerifierDeathTest& t) {
                      PIRP irp = IoAllocateIrp(1, FALSE);
                      IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
                      IoSetCompletionRoutine(
                          irp,
                          [](PDEVICE_OBJECT, PIRP irp, PVOID) -> NTSTATUS {
                              // The unwind that called this routine is still in progress.
                              // Completing again is allowed only after a routine has stopped it
                              // with STATUS_MORE_PROCESSING_REQUIRED.
                              IoCompleteRequest(irp, IO_NO_INCREMENT);
                              return STATUS_SUCCESS;
                          },
                          nullptr, TRUE, TRUE, TRUE);
                      IoCallDriver(t.lower, irp);
                  }},
        DeathCase{"FreedWhilePending", "IRP_FREED_IN_DRIVER",
                  [](IrpVerifierDeathTest& t) {
                      t.pendInLower();
                      IoFreeIrp(sentIrp(t.lower, 1));
                  }},
        DeathCase{"ReusedWhilePending", "IRP_FREED_IN_DRIVER",
                  [](IrpVerifierDeathTest& t) {
                      t.pendInLower();
                      IoReuseIrp(sentIrp(t.lower, 1), STATUS_SUCCESS);
                  }},
        DeathCase{"CompletedWithPendingStatus", "IRP_COMPLETED_PENDING",
                  [](IrpVerifierDeathTest& t) {
                      // STATUS_PENDING says that a request is unfinished, so it cannot be a final
                      // status.
                      t.behaviour = [](PDEVICE_OBJECT, PIRP irp) { return complete(irp, STATUS_PENDING); };
                      sentIrp(t.lower, 1);
                  }},
        DeathCase{"CompletedWithCancelRoutineSet", "IRP_COMPLETED_WITH_CANCEL_ROUTINE",
                  [](IrpVerifierDeathTest& t) {
                      t.behaviour = [](PDEVICE_OBJECT, PIRP irp) {
                          // A driver has to clear its cancel routine before completing; this one
                          // leaves it set.
                          IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP) {});
                          return complete(irp, STATUS_SUCCESS);
                      };
                      sentIrp(t.lower, 1);
                  }},
        DeathCase{"DispatchReturnsAtRaisedIrql", "DISPATCH_RETURNED_AT_BAD_IRQL",
                  [](IrpVerifierDeathTest& t) {
                      t.behaviour = [](PDEVICE_OBJECT, PIRP irp) {
                          KIRQL old;
                          // Completing at DISPATCH_LEVEL is permitted, so what triggers the stop
                          // is returning without lowering the IRQL again.
                          KeRaiseIrql(DISPATCH_LEVEL, &old);
                          return complete(irp, STATUS_SUCCESS);
                      };
                      sentIrp(t.lower, 1);
                  }},
        DeathCase{"CallAboveDispatchLevel", "IRQL_NOT_LESS_OR_EQUAL",
                  [](IrpVerifierDeathTest& t) {
                      PIRP irp = IoAllocateIrp(1, FALSE);
                      KIRQL old;
                      // Raised only after the allocation, so that the call to the driver is what
                      // meets the bad IRQL.
                      KeRaiseIrql(HIGH_LEVEL, &old);
                      IoCallDriver(t.lower, irp);
                  }},
        DeathCase{"CompleteAboveDispatchLevel", "IRQL_NOT_LESS_OR_EQUAL",
                  [](IrpVerifierDeathTest&) {
                      PIRP irp = IoAllocateIrp(1, FALSE);
                      KIRQL old;
                      KeRaiseIrql(HIGH_LEVEL, &old);
                      IoCompleteRequest(irp, IO_NO_INCREMENT);
                  }},
        DeathCase{"FreeingAThreadedIrp", "INVALID_IRP",
                  [](IrpVerifierDeathTest& t) {
                      KEVENT event;
                      KeInitializeEvent(&event, NotificationEvent, FALSE);
                      IO_STATUS_BLOCK status;
                      // An IRP from this builder is tied to the requesting thread and is released
                      // by the I/O manager on completion, so IoFreeIrp must refuse it.
                      IoFreeIrp(IoBuildDeviceIoControlRequest(0x222000, t.lower, nullptr, 0, nullptr, 0, FALSE, &event,
                                                              &status));
                  }},
        DeathCase{"LeakedAtShutdown", "IRP_LEAKED",
                  [](IrpVerifierDeathTest& t) {
                      // The result is dropped on purpose: the IRP has to be outstanding when the
                      // machine shuts down.
                      IoAllocateIrp(2, FALSE);
                      t.shutdownNow();
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
