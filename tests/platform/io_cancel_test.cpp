// Cancelling IRPs: the cancel routine runs under the cancel spin lock and must
// release it; without a routine IoCancelIrp only marks the IRP.
#include <gtest/gtest.h>

#include "platform/km/io.h"
#include "platform/km/io_manager.h"
#include "tests/platform/io_test_driver.h"

namespace {

using iotest::complete;

struct Observed {
    KIRQL irql = 0xFF;
    PDEVICE_OBJECT device = nullptr;
    bool cancelFlag = false;
    bool routineCleared = false;
};

Observed g_observed;

// A driver that queues IRPs cancellably and completes them STATUS_CANCELLED when cancelled.
class CancelTest : public iotest::IoTest {
protected:
    void SetUp() override {
        IoTest::SetUp();
        g_observed = {};
        device = addDevice([this](PDEVICE_OBJECT, PIRP irp) {
            IoMarkIrpPending(irp);
            IoSetCancelRoutine(irp, releasingRoutine);
            // Cancelled before the routine was set: take it back and finish here.
            if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
                complete(irp, STATUS_CANCELLED);
                return STATUS_PENDING;
            }
            queued = irp;
            return STATUS_PENDING;
        });
    }

    static VOID releasingRoutine(PDEVICE_OBJECT device, PIRP irp) {
        g_observed = {KeGetCurrentIrql(), device, irp->Cancel != 0, irp->CancelRoutine == nullptr};
        IoReleaseCancelSpinLock(irp->CancelIrql);
        complete(irp, STATUS_CANCELLED);
    }

    static NTSTATUS recordOutcome(PDEVICE_OBJECT, PIRP irp, PVOID context) {
        *static_cast<NTSTATUS*>(context) = irp->IoStatus.Status;
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    PIRP sendCancellable() {
        PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
        IoSetCompletionRoutine(irp, recordOutcome, &outcome, FALSE, FALSE, TRUE);
        return irp;
    }

    PDEVICE_OBJECT device = nullptr;
    PIRP queued = nullptr;
    NTSTATUS outcome = STATUS_UNSUCCESSFUL;
};

TEST_F(CancelTest, RoutineRunsUnderTheCancelLockAndTheIrpCompletesCancelled) {
    PIRP irp = sendCancellable();
    ASSERT_EQ(STATUS_PENDING, IoCallDriver(device, irp));
    ASSERT_EQ(irp, queued);

    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_EQ(DISPATCH_LEVEL, g_observed.irql);
    EXPECT_EQ(device, g_observed.device);
    EXPECT_TRUE(g_observed.cancelFlag);
    EXPECT_TRUE(g_observed.routineCleared);
    EXPECT_EQ(STATUS_CANCELLED, outcome);  // through the invoke-on-cancel routine
    EXPECT_EQ(PASSIVE_LEVEL, KeGetCurrentIrql());

    // The lock is free again, and a cancelled IRP with no routine left reports no routine ran.
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    IoReleaseCancelSpinLock(irql);
    EXPECT_FALSE(IoCancelIrp(irp));
    IoFreeIrp(irp);
}

TEST_F(CancelTest, CancelAtDispatchLevelRestoresThatLevel) {
    PIRP irp = sendCancellable();
    IoCallDriver(device, irp);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_EQ(DISPATCH_LEVEL, KeGetCurrentIrql());
    KeLowerIrql(old);
    EXPECT_EQ(STATUS_CANCELLED, outcome);
    IoFreeIrp(irp);
}

TEST_F(CancelTest, WithoutARoutineCancelOnlyMarksTheIrpForTheDriverToSee) {
    PIRP irp = sendCancellable();
    EXPECT_FALSE(IoCancelIrp(irp));
    EXPECT_TRUE(irp->Cancel);
    IoCallDriver(device, irp);  // the driver notices and completes it at once
    EXPECT_EQ(nullptr, queued);
    EXPECT_EQ(STATUS_CANCELLED, outcome);
    EXPECT_EQ(0xFF, g_observed.irql);  // its cancel routine never ran
    IoFreeIrp(irp);
}

using CancelDeathTest = CancelTest;

TEST_F(CancelDeathTest, RoutineThatKeepsTheCancelLockStops) {
    EXPECT_DEATH(
        {
            PIRP irp = sendCancellable();
            IoCallDriver(device, irp);
            IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP) {});
            IoCancelIrp(irp);
        },
        "CANCEL_SPIN_LOCK_NOT_RELEASED");
}

}  // namespace
