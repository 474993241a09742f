// Threaded IRPs the I/O manager builds: device controls by method, reads and
// writes by device I/O flag, and their final completion (copy-back rules, the
// status block, the event, the IRP freed).
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "platform/km/io.h"
#include "platform/km/io_manager.h"
#include "tests/platform/io_test_driver.h"

namespace {

using iotest::complete;

constexpr ULONG kBufferedCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);

// The IRPs built here carry pointers to the event and the status block, and the I/O manager writes
// both at final completion. Keeping them as fixture members lets them outlive requests that
// complete late, and a new fixture for every test starts them clear and zeroed.
class IoRequestTest : public iotest::IoTest {
protected:
    void SetUp() override {
        IoTest::SetUp();
        // A KEVENT has no constructor, so it must be initialised before a request can signal it.
        KeInitializeEvent(&event, NotificationEvent, FALSE);
    }

    KEVENT event;
    IO_STATUS_BLOCK status{};
};

// One way for a driver to finish a buffered control: the status and byte count it reports, and
// whether output should reach the caller.
struct CopyBackCase {
    const char* name;
    NTSTATUS status;
    ULONG_PTR information;
    bool copied;
};

class BufferedCopyBackTest : public IoRequestTest, public ::testing::WithParamInterface<CopyBackCase> {};

// Runs one buffered control through the driver and compares the output byte by byte with what the
// status and Information allow to be copied.
TEST_P(BufferedCopyBackTest, OutputComesBackUnlessTheStatusIsAnError) {
    const CopyBackCase& c = GetParam();
    std::array<UCHAR, 4> input{1, 2, 3, 4};
    // Zero-filled, because the driver's pattern 0xA0 to 0xA7 contains no zero, so a byte that was
    // not copied can be told from one that was.
    std::array<UCHAR, 8> output{};
    PDEVICE_OBJECT device = addDevice([&](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        EXPECT_EQ(IRP_MJ_DEVICE_CONTROL, stack->MajorFunction);
        EXPECT_EQ(kBufferedCode, stack->Parameters.DeviceIoControl.IoControlCode);
        EXPECT_EQ(4u, stack->Parameters.DeviceIoControl.InputBufferLength);
        EXPECT_EQ(8u, stack->Parameters.DeviceIoControl.OutputBufferLength);
        auto* system = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
        // With METHOD_BUFFERED the driver works on a system copy holding the input bytes, not on
        // the caller's memory.
        EXPECT_NE(input.data(), system);
        EXPECT_EQ(0, std::memcmp(system, input.data(), 4));
        // Input and output share this one buffer, so the reply overwrites the input. All eight
        // bytes are filled whatever Information will say, so that a copy-back that is too long
        // shows up in the output.
        for (int i = 0; i < 8; ++i) system[i] = static_cast<UCHAR>(0xA0 + i);
        return complete(irp, c.status, c.information);
    });
    PIRP irp = IoBuildDeviceIoControlRequest(kBufferedCode, device, input.data(), 4, output.data(), 8, FALSE, &event,
                                             &status);
    ASSERT_NE(nullptr, irp);
    EXPECT_EQ(c.status, IoCallDriver(device, irp));
    // The driver completed the IRP inside its dispatch routine, so the event and status block are
    // already final when IoCallDriver returns and no wait is needed.
    EXPECT_EQ(1, KeReadStateEvent(&event));
    EXPECT_EQ(c.status, status.Status);
    EXPECT_EQ(c.information, status.Information);
    for (ULONG_PTR i = 0; i < 8; ++i) {
        // Information limits the copy. SuccessShort reports 3, so bytes 0 to 2 must be 0xA0, 0xA1
        // and 0xA2 and bytes 3 to 7 must still be 0. In the Error case the count is 8 but copied
        // is false, so the whole output stays 0.
        UCHAR expected = c.copied && i < c.information ? static_cast<UCHAR>(0xA0 + i) : 0;
        EXPECT_EQ(expected, output[i]) << "byte " << i;
    }
    // Final completion frees a threaded IRP, so the builder must not free it or touch it after
    // this point.
    EXPECT_EQ(0u, io().outstandingIrps());
}

// STATUS_BUFFER_OVERFLOW has warning severity and still delivers its data, while
// STATUS_BUFFER_TOO_SMALL and STATUS_INVALID_PARAMETER are errors. The Error case claims 8 bytes
// on purpose, to prove that the status and not a zero count suppresses the copy.
INSTANTIATE_TEST_SUITE_P(Statuses, BufferedCopyBackTest,
                         ::testing::Values(CopyBackCase{"Success", STATUS_SUCCESS, 8, true},
                                           CopyBackCase{"SuccessShort", STATUS_SUCCESS, 3, true},
                                           CopyBackCase{"Warning", STATUS_BUFFER_OVERFLOW, 8, true},
                                           CopyBackCase{"Error", STATUS_INVALID_PARAMETER, 8, false},
                                           CopyBackCase{"ErrorTooSmall", STATUS_BUFFER_TOO_SMALL, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Where a driver should find its buffers for one transfer method: the input in the system buffer
// or at the caller's own address, the output behind an MDL or at the raw user pointer.
struct MethodCase {
    const char* name;
    ULONG method;
    bool inputInSystemBuffer;
    bool outputInMdl;
};

class ControlMethodTest : public IoRequestTest, public ::testing::WithParamInterface<MethodCase> {};

TEST_P(ControlMethodTest, BuffersFollowTheMethodInTheCode) {
    const MethodCase& c = GetParam();
    // The transfer method occupies the two lowest bits of a control code, so one function number
    // gives a different code for each method.
    ULONG code = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, c.method, FILE_ANY_ACCESS);
    std::array<UCHAR, 3> input{7, 8, 9};
    std::array<UCHAR, 6> output{};
    PDEVICE_OBJECT device = addDevice([&](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        // The TRUE passed to the builder below selects the internal major function instead of
        // IRP_MJ_DEVICE_CONTROL.
        EXPECT_EQ(IRP_MJ_INTERNAL_DEVICE_CONTROL, stack->MajorFunction);
        auto* in = static_cast<UCHAR*>(c.inputInSystemBuffer ? irp->AssociatedIrp.SystemBuffer
                                                             : stack->Parameters.DeviceIoControl.Type3InputBuffer);
        // Checks both directions at once: the direct methods must hand over a copy at another
        // address, and METHOD_NEITHER must hand over exactly the caller's pointer.
        EXPECT_EQ(c.inputInSystemBuffer, in != input.data());
        EXPECT_EQ(0, std::memcmp(in, input.data(), 3));
        UCHAR* out;
        if (c.outputInMdl) {
            // The MDL has to describe the caller's own output, with the same start address and the
            // full 6 bytes.
            EXPECT_EQ(output.data(), MmGetMdlVirtualAddress(irp->MdlAddress));
            EXPECT_EQ(6u, MmGetMdlByteCount(irp->MdlAddress));
            out = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
        } else {
            EXPECT_EQ(nullptr, irp->MdlAddress);
            out = static_cast<UCHAR*>(irp->UserBuffer);
        }
        // Neither path has a copy-back step, so this write to the last byte must land in the
        // caller's output directly, through the mapping or the user pointer.
        out[5] = 0x55;
        return complete(irp, STATUS_SUCCESS, 6);
    });
    PIRP irp =
        IoBuildDeviceIoControlRequest(code, device, input.data(), 3, output.data(), 6, TRUE, &event, &status);
    EXPECT_EQ(STATUS_SUCCESS, IoCallDriver(device, irp));
    EXPECT_EQ(0x55, output[5]);
    EXPECT_EQ(0u, io().outstandingIrps());
    // The MDL built for a direct method is released along with the IRP at final completion.
    EXPECT_EQ(0u, io().outstandingMdls());
}

INSTANTIATE_TEST_SUITE_P(Methods, ControlMethodTest,
                         ::testing::Values(MethodCase{"InDirect", METHOD_IN_DIRECT, true, true},
                                           MethodCase{"OutDirect", METHOD_OUT_DIRECT, true, true},
                                           MethodCase{"Neither", METHOD_NEITHER, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Argument1 and the DeviceIoControl parameters are members of the same union, so storing a
// pointer-sized argument must not spill into IoControlCode.
TEST_F(IoRequestTest, UrbInArgumentOneLeavesTheControlCodeIntact) {
    constexpr ULONG kSubmitUrb = CTL_CODE(FILE_DEVICE_USB, 0, METHOD_NEITHER, FILE_ANY_ACCESS);
    // CTL_CODE puts the device type in bits 16 and up and the method in the low two bits: 0x22
    // shifted left by 16, with access and function 0, plus METHOD_NEITHER, which is 3, gives
    // 0x220003.
    static_assert(kSubmitUrb == 0x220003);
    int urb = 0;
    PDEVICE_OBJECT device = addDevice([&](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        EXPECT_EQ(kSubmitUrb, stack->Parameters.DeviceIoControl.IoControlCode);
        EXPECT_EQ(&urb, stack->Parameters.Others.Argument1);
        return complete(irp, STATUS_SUCCESS);
    });
    PIRP irp = IoBuildDeviceIoControlRequest(kSubmitUrb, device, nullptr, 0, nullptr, 0, TRUE, &event, &status);
    // Before the call the driver's stack location is still the next one, and IoCallDriver makes it
    // current. The argument must therefore be stored here, after the build and before the call.
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &urb;
    EXPECT_EQ(STATUS_SUCCESS, IoCallDriver(device, irp));
}

// Completion arrives long after dispatch has returned, and until then the caller's event, status
// block and output must stay untouched.
TEST_F(IoRequestTest, PendedRequestReportsOnlyWhenItCompletes) {
    PIRP held = nullptr;
    PDEVICE_OBJECT device = addDevice([&](PDEVICE_OBJECT, PIRP irp) {
        // Marking the IRP pending and returning STATUS_PENDING belong together; a driver that does
        // one must do the other.
        IoMarkIrpPending(irp);
        held = irp;
        return STATUS_PENDING;
    });
    ULONG output = 0;
    PIRP irp = IoBuildDeviceIoControlRequest(kBufferedCode, device, nullptr, 0, &output, 4, FALSE, &event, &status);
    // A marker that neither the pending return nor the later success would produce, so any early
    // write to the status block is noticed.
    status.Status = STATUS_NOT_SUPPORTED;
    ASSERT_EQ(STATUS_PENDING, IoCallDriver(device, irp));
    EXPECT_EQ(0, KeReadStateEvent(&event));
    EXPECT_EQ(STATUS_NOT_SUPPORTED, status.Status);
    EXPECT_EQ(1u, io().outstandingIrps());

    *static_cast<ULONG*>(held->AssociatedIrp.SystemBuffer) = 0xCAFE;
    // Information of 4 covers the whole ULONG. Copy-back, status, event and the freeing of the IRP
    // happen inside this call, so the checks can follow at once.
    complete(held, STATUS_SUCCESS, 4);
    EXPECT_EQ(1, KeReadStateEvent(&event));
    EXPECT_EQ(STATUS_SUCCESS, status.Status);
    EXPECT_EQ(0xCAFEu, output);
    EXPECT_EQ(0u, io().outstandingIrps());
}

// A completion routine set by the builder of the IRP can halt completion before the I/O manager's
// final step. The IRP then belongs to the test again, which must complete it a second time or it
// would stay outstanding.
TEST_F(IoRequestTest, TopLevelRoutineThatStopsCompletionDefersTheReportUntilCompletedAgain) {
    PDEVICE_OBJECT device = addDevice([](PDEVICE_OBJECT, PIRP irp) { return complete(irp, STATUS_SUCCESS, 0); });
    PIRP irp = IoBuildDeviceIoControlRequest(kBufferedCode, device, nullptr, 0, nullptr, 0, FALSE, &event, &status);
    int stops = 0;
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT, PIRP, PVOID context) -> NTSTATUS {
            ++*static_cast<int*>(context);
            // Stops the walk up the stack, so no event is set, no status is reported and the IRP
            // is not freed.
            return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &stops, TRUE, TRUE, TRUE);
    IoCallDriver(device, irp);
    EXPECT_EQ(1, stops);
    EXPECT_EQ(0, KeReadStateEvent(&event));
    EXPECT_EQ(1u, io().outstandingIrps());
    IoCompleteRequest(irp, IO_NO_INCREMENT);  // hands it back to the I/O manager
    EXPECT_EQ(1, KeReadStateEvent(&event));
    EXPECT_EQ(0u, io().outstandingIrps());
}

// The device flag decides how data is passed; 0 means neither buffered nor direct, which leaves
// the driver with the caller's raw pointer.
struct TransferCase {
    const char* name;
    ULONG deviceFlags;
    UCHAR major;
};

class SynchronousFsdTest : public IoRequestTest, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(SynchronousFsdTest, DataTravelsThroughTheBufferTheDeviceAskedFor) {
    const TransferCase& c = GetParam();
    bool read = c.major == IRP_MJ_READ;
    std::array<UCHAR, 5> buffer{};
    // A write ends in the value 1, which the driver checks at index 4 to see that the data arrived
    // up to its last byte.
    if (!read) buffer = {5, 4, 3, 2, 1};
    PDEVICE_OBJECT device = addDevice(
        [&](PDEVICE_OBJECT, PIRP irp) {
            PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
            EXPECT_EQ(c.major, stack->MajorFunction);
            // Parameters.Read is read for writes too, because the Read and Write members of the
            // union have the same layout.
            EXPECT_EQ(5u, stack->Parameters.Read.Length);
            EXPECT_EQ(4096, stack->Parameters.Read.ByteOffset.QuadPart);
            UCHAR* data;
            if ((c.deviceFlags & DO_BUFFERED_IO) != 0) {
                data = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
                EXPECT_NE(buffer.data(), data);
            } else if ((c.deviceFlags & DO_DIRECT_IO) != 0) {
                data = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
            } else {
                data = static_cast<UCHAR*>(irp->UserBuffer);
            }
            if (read) {
                // For a buffered device these values reach the caller through the copy at
                // completion, limited by Information; for the other two the store goes straight to
                // the caller's memory.
                for (int i = 0; i < 5; ++i) data[i] = static_cast<UCHAR>(10 + i);
            } else {
                EXPECT_EQ(1, data[4]);
            }
            return complete(irp, STATUS_SUCCESS, 5);
        },
        nullptr, {}, c.deviceFlags);
    LARGE_INTEGER offset;
    offset.QuadPart = 4096;
    PIRP irp = IoBuildSynchronousFsdRequest(c.major, device, buffer.data(), 5, &offset, &event, &status);
    ASSERT_NE(nullptr, irp);
    EXPECT_EQ(STATUS_SUCCESS, IoCallDriver(device, irp));
    EXPECT_EQ(5u, status.Information);
    if (read) {
        EXPECT_EQ((std::array<UCHAR, 5>{10, 11, 12, 13, 14}), buffer);
    }
    EXPECT_EQ(0u, io().outstandingIrps());
}

INSTANTIATE_TEST_SUITE_P(Devices, SynchronousFsdTest,
                         ::testing::Values(TransferCase{"BufferedRead", DO_BUFFERED_IO, IRP_MJ_READ},
                                           TransferCase{"BufferedWrite", DO_BUFFERED_IO, IRP_MJ_WRITE},
                                           TransferCase{"DirectRead", DO_DIRECT_IO, IRP_MJ_READ},
                                           TransferCase{"DirectWrite", DO_DIRECT_IO, IRP_MJ_WRITE},
                                           TransferCase{"NeitherRead", 0, IRP_MJ_READ},
                                           TransferCase{"NeitherWrite", 0, IRP_MJ_WRITE}),
                         [](const auto& info) { return std::string(info.param.name); });

// This builder rejects a device control by returning null, so there is no IRP to send or free.
TEST_F(IoRequestTest, SynchronousFsdRequestRefusesOtherMajorFunctions) {
    PDEVICE_OBJECT device = addDevice();
    EXPECT_EQ(nullptr, IoBuildSynchronousFsdRequest(IRP_MJ_DEVICE_CONTROL, device, nullptr, 0, nullptr, &event,
                                                    &status));
}

TEST_F(IoRequestTest, RequestsCannotBeBuiltWhenAllocationFails) {
    PDEVICE_OBJECT device = addDevice();
    // Arms a single failure, which the next build uses up. The builder must report it as null and
    // leave no IRP counted.
    io().failNextIrpAllocations(1);
    EXPECT_EQ(nullptr,
              IoBuildDeviceIoControlRequest(kBufferedCode, device, nullptr, 0, nullptr, 0, FALSE, &event, &status));
    EXPECT_EQ(0u, io().outstandingIrps());
}

using IoRequestDeathTest = IoRequestTest;

// Nine reported bytes against an 8-byte output would make the copy-back run past the buffer, so
// the machine stops instead of copying.
TEST_F(IoRequestDeathTest, InformationBeyondTheOutputBufferStops) {
    PDEVICE_OBJECT device = addDevice([](PDEVICE_OBJECT, PIRP irp) { return complete(irp, STATUS_SUCCESS, 9); });
    std::array<UCHAR, 8> output{};
    // The statement runs in a child process, so the IRP it builds does not exist in the parent and
    // needs no cleanup there.
    EXPECT_DEATH(IoCallDriver(device, IoBuildDeviceIoControlRequest(kBufferedCode, device, nullptr, 0, output.data(),
                                                                    8, FALSE, &event, &status)),
                 "IRP_INFORMATION_OVERRUN");
}

// Building a threaded request is refused at DISPATCH_LEVEL. The raised level stays in the child
// process and is therefore not lowered again.
TEST_F(IoRequestDeathTest, BuildingAtDispatchLevelStops) {
    PDEVICE_OBJECT device = addDevice();
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            IoBuildDeviceIoControlRequest(kBufferedCode, device, nullptr, 0, nullptr, 0, FALSE, &event, &status);
        },
        "IRQL_NOT_LESS_OR_EQUAL");
}

}  // namespace
