// Files opened on devices: the create, cleanup and close a driver sees, the
// references that keep a file object alive, requests on an open file and
// their cancellation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/km/io.h"
#include "platform/km/io_manager.h"
#include "tests/platform/io_test_driver.h"

namespace {

using iotest::complete;

// The buffered method makes input and output share one system buffer, which is why serve reads its
// input before it writes any output.
constexpr ULONG kQuery = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);

// One entry for each IRP that reaches serve, in arrival order, kept after the IRP and its file
// object are gone. The pointers here are therefore for comparing addresses, not for reading
// through after a close.
struct Seen {
    UCHAR major;
    PFILE_OBJECT file;
    PDEVICE_OBJECT device;
    KPROCESSOR_MODE mode;
};

// A named lower device (as a PDO would be) with the serving device attached above it.
class FileTest : public iotest::IoTest {
protected:
    // The base set-up must come first, because it loads the driver that addDevice creates devices
    // for. The lower device gets an empty handler, which completes whatever reaches it with
    // success and records nothing, so an entry in seen proves the request entered at the upper
    // device.
    void SetUp() override {
        IoTest::SetUp();
        pdo = addDevice({}, nullptr, u"\\Device\\UnitPdo");
        fdo = addDevice([this](PDEVICE_OBJECT device, PIRP irp) { return serve(device, irp); }, pdo);
    }

    // Acts as the driver under test. Creates and controls finish at once with the status the test
    // has chosen, reads stay queued until a test completes or cancels them, and anything else,
    // cleanup included, succeeds.
    NTSTATUS serve(PDEVICE_OBJECT device, PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        // Recorded before the switch because completing the IRP gives it back to the I/O manager,
        // and its stack location must not be read after that. Failed creates are therefore
        // recorded too.
        seen.push_back({stack->MajorFunction, stack->FileObject, device, irp->RequestorMode});
        switch (stack->MajorFunction) {
            case IRP_MJ_CREATE:
                createdName = iotest::text(&stack->FileObject->FileName);
                createAccess = stack->Parameters.Create.SecurityContext->DesiredAccess;
                // The context is set just for a create that succeeds. The close case expects to
                // find it again, which checks that the close carries a file object this driver
                // accepted.
                if (NT_SUCCESS(createStatus)) stack->FileObject->FsContext = this;
                return complete(irp, createStatus);
            case IRP_MJ_CLOSE:
                EXPECT_EQ(this, stack->FileObject->FsContext);
                return complete(irp, STATUS_SUCCESS);
            case IRP_MJ_READ:
                // The IRP is marked pending before it is queued, and STATUS_PENDING is returned to
                // match; the two must go together.
                IoMarkIrpPending(irp);
                // A cancel routine is entered with the cancel spin lock held, so it first releases
                // it at the IRQL saved in the IRP. It then unlinks the IRP, so that
                // completeOldestRead cannot find it again, and completes it last. The lambda
                // captures nothing because it must convert to a plain function pointer; the IRP's
                // own list entry is all it needs.
                IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP cancelled) {
                    IoReleaseCancelSpinLock(cancelled->CancelIrql);
                    RemoveEntryList(&cancelled->Tail.Overlay.ListEntry);
                    complete(cancelled, STATUS_CANCELLED);
                });
                InsertTailList(&pendingReads, &irp->Tail.Overlay.ListEntry);
                return STATUS_PENDING;
            case IRP_MJ_DEVICE_CONTROL: {
                EXPECT_EQ(kQuery, stack->Parameters.DeviceIoControl.IoControlCode);
                auto* buffer = static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer);
                // Saved first because buffer[0] is both the input and the first output. An input
                // of 21 gives 42 and 63.
                ULONG value = buffer[0];
                buffer[0] = value * 2;
                buffer[1] = value * 3;
                // Reports 8 bytes, two ULONGs, even when controlStatus is an error, so a test can
                // tell the returned count apart from the data copied.
                return complete(irp, controlStatus, 8);
            }
            default:
                return complete(irp, STATUS_SUCCESS);
        }
    }

    // Takes the oldest queued read back from cancellation and completes it.
    void completeOldestRead(NTSTATUS status, ULONG_PTR information) {
        // At least one read must be queued: on an empty list RemoveHeadList returns the list head
        // itself, which is not part of any IRP.
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(&pendingReads), IRP, Tail.Overlay.ListEntry);
        // Clearing the routine returns the previous one. A null result would mean cancellation had
        // already claimed the IRP, and completing it here would complete it twice.
        ASSERT_NE(nullptr, IoSetCancelRoutine(irp, nullptr));
        complete(irp, status, information);
    }

    std::vector<UCHAR> majors() const {
        std::vector<UCHAR> list;
        for (const Seen& s : seen) list.push_back(s.major);
        return list;
    }

    // Returns the file object with a reference added, which the caller must drop with
    // ObDereferenceObject; while it is held, no close is sent.
    PFILE_OBJECT fileOf(HANDLE handle) {
        PVOID object = nullptr;
        EXPECT_EQ(STATUS_SUCCESS,
                  ObReferenceObjectByHandle(handle, 0, *IoFileObjectType, KernelMode, &object, nullptr));
        return static_cast<PFILE_OBJECT>(object);
    }

    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    std::vector<Seen> seen;
    std::u16string createdName;
    ACCESS_MASK createAccess = 0;
    NTSTATUS createStatus = STATUS_SUCCESS;
    NTSTATUS controlStatus = STATUS_SUCCESS;
    // A list head that points to itself is an empty list.
    LIST_ENTRY pendingReads{&pendingReads, &pendingReads};
};

TEST_F(FileTest, CreateReachesTheTopOfTheStackWithTheFileNameAndCloseEndsIt) {
    HANDLE handle = nullptr;
    // The open names the lower device, yet the create is expected at the upper one. The file
    // object keeps pointing to the device that was named, and the reference is counted there.
    ASSERT_EQ(STATUS_SUCCESS, io().openFile(io().findDevice(u"\\Device\\UnitPdo"), u"\\asio",
                                            GENERIC_READ | GENERIC_WRITE, &handle));
    ASSERT_NE(nullptr, handle);
    EXPECT_TRUE(platform::isKernelHandle(handle));  // opened from the system process
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(IRP_MJ_CREATE, seen[0].major);
    EXPECT_EQ(fdo, seen[0].device);
    EXPECT_EQ(KernelMode, seen[0].mode);
    EXPECT_EQ(u"\\asio", createdName);
    EXPECT_EQ(GENERIC_READ | GENERIC_WRITE, createAccess);
    PFILE_OBJECT file = fileOf(handle);
    EXPECT_EQ(file, seen[0].file);
    EXPECT_EQ(pdo, file->DeviceObject);
    EXPECT_EQ(this, file->FsContext);
    EXPECT_EQ(1, pdo->ReferenceCount);
    // Dropped before the handle is closed, so that ZwClose releases the last reference and the
    // close has arrived by the time it returns.
    ObDereferenceObject(file);

    EXPECT_EQ(STATUS_SUCCESS, ZwClose(handle));
    EXPECT_EQ((std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}), majors());
    // Compares addresses only, since the file object has ended by now.
    EXPECT_EQ(seen[0].file, seen[2].file);
    EXPECT_EQ(0, pdo->ReferenceCount);
    EXPECT_EQ(0u, io().openFileObjects());
    EXPECT_EQ(0u, io().outstandingIrps());
}

TEST_F(FileTest, LastHandleSendsCleanupAndLastReferenceSendsClose) {
    HANDLE first = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, io().openFile(pdo, u"\\asio", FILE_ALL_ACCESS, &first));
    PFILE_OBJECT file = fileOf(first);  // a reference of our own
    // A second handle to the same file object, not a second open, so the driver sees no further
    // create.
    HANDLE second = platform::currentProcess().insertHandle(file, FILE_ALL_ACCESS);

    // One handle is still open, so nothing is sent to the driver yet.
    ZwClose(first);
    EXPECT_EQ((std::vector<UCHAR>{IRP_MJ_CREATE}), majors());
    ZwClose(second);
    EXPECT_EQ((std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP}), majors());
    // The file object can still be read after its cleanup because the reference from fileOf keeps
    // it alive.
    EXPECT_NE(0u, file->Flags & FO_CLEANUP_COMPLETE);
    ObDereferenceObject(file);
    EXPECT_EQ((std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}), majors());
}

// Collects both ways a request reports its end: the status block and event filled in for the
// caller, and the values handed to the callback. It must outlive the request, which holds pointers
// into it.
struct Completion {
    IO_STATUS_BLOCK status{};
    KEVENT event;
    bool eventSetFirst = false;
    IO_STATUS_BLOCK reported{};
    int calls = 0;
};

void recordCompletion(void* context, const IO_STATUS_BLOCK& status, bool) {
    auto* c = static_cast<Completion*>(context);
    // True only if the event was signalled and the status block written before the callback ran,
    // which is the order a caller woken by the event relies on.
    c->eventSetFirst = KeReadStateEvent(&c->event) != 0 && c->status.Status == status.Status;
    c->reported = status;
    ++c->calls;
}

// Builds a read whose results go to the given Completion. The event is initialised here, so a
// Completion must pass through this function before its event is used.
platform::FileRequest readInto(void* buffer, ULONG length, Completion& completion) {
    KeInitializeEvent(&completion.event, NotificationEvent, FALSE);
    platform::FileRequest request;
    request.majorFunction = IRP_MJ_READ;
    request.output = buffer;
    request.outputLength = length;
    request.ioStatus = &completion.status;
    request.event = &completion.event;
    request.onComplete = recordCompletion;
    request.context = &completion;
    return request;
}

// The parameter is the IRQL at which the driver completes the read.
class PendingCloseTest : public FileTest, public ::testing::WithParamInterface<KIRQL> {};

TEST_P(PendingCloseTest, PendingRequestHoldsTheFileUntilItCompletes) {
    HANDLE handle = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, io().openFile(pdo, u"\\asio", FILE_ALL_ACCESS, &handle));
    PFILE_OBJECT file = fileOf(handle);
    Completion completion;
    UCHAR data[16] = {};
    EXPECT_EQ(STATUS_PENDING, io().sendFileRequest(file, readInto(data, sizeof(data), completion)));
    // With this reference and the handle both given up, the pending read is all that keeps the
    // file object alive.
    ObDereferenceObject(file);
    ZwClose(handle);
    // Cleanup follows the last handle even though the read is still queued; the close has to wait
    // for the read.
    EXPECT_EQ((std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_READ, IRP_MJ_CLEANUP}), majors());
    EXPECT_EQ(1u, io().openFileObjects());

    {
        // The raised level lasts to the end of this block, so the checks and settle below run at
        // the original IRQL.
        platform::ScopedIrql level(GetParam());
        completeOldestRead(STATUS_SUCCESS, 16);
    }
    EXPECT_EQ(1, completion.calls);
    EXPECT_TRUE(completion.eventSetFirst);
    EXPECT_EQ(16u, completion.reported.Information);
    machine().settle();  // completed at DISPATCH_LEVEL, the close comes from a worker
    EXPECT_EQ((std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_READ, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}), majors());
    EXPECT_EQ(PASSIVE_LEVEL, KeGetCurrentIrql());
    EXPECT_EQ(0u, io().openFileObjects());
}

INSTANTIATE_TEST_SUITE_P(CompletedAt, PendingCloseTest, ::testing::Values(PASSIVE_LEVEL, DISPATCH_LEVEL));

TEST_F(FileTest, FailedCreateOwesNoCleanupOrClose) {
    createStatus = STATUS_DEVICE_BUSY;  // a warning fails the open as well
    // Starts non-null so that the check below shows a failed open writes null to the handle.
    HANDLE handle = reinterpret_cast<HANDLE>(1);
    EXPECT_EQ(STATUS_DEVICE_BUSY, io().openFile(pdo, u"\\asio", FILE_ALL_ACCESS, &handle));
    EXPECT_EQ(nullptr, handle);
    createStatus = STATUS_ACCESS_DENIED;
    EXPECT_EQ(STATUS_ACCESS_DENIED, io().openFile(pdo, u"\\asio", FILE_ALL_ACCESS, &handle));
    // Two creates and nothing else: a file the driver refused gets neither cleanup nor close.
    EXPECT_EQ((std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CREATE}), majors());
    EXPECT_EQ(0, pdo->ReferenceCount);
    EXPECT_EQ(0u, io().openFileObjects());
}

// A status for the driver to return, and whether the output should reach the caller's buffer under
// it.
struct ControlCase {
    NTSTATUS status;
    bool copied;
};

class DeviceControlTest : public FileTest, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(DeviceControlTest, BufferedControlReturnsItsOutputAndInformation) {
    controlStatus = GetParam().status;
    HANDLE handle = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, io().openFile(pdo, u"\\asio", FILE_ALL_ACCESS, &handle));
    ULONG in = 21;
    ULONG out[2] = {0, 0};
    // Starts at a value the driver does not return, so finding 8 proves it was written.
    ULONG_PTR information = 99;
    EXPECT_EQ(GetParam().status, io().deviceControl(handle, kQuery, &in, sizeof(in), out, sizeof(out), &information));
    EXPECT_EQ(8u, information);
    EXPECT_EQ(GetParam().copied ? 42u : 0u, out[0]);
    EXPECT_EQ(GetParam().copied ? 63u : 0u, out[1]);
    EXPECT_EQ(seen[1].file, seen[0].file);
    ZwClose(handle);
}

// The overflow status is a warning and still delivers its data. The invalid state status is an
// error, so the output stays zero although the byte count is still returned.
INSTANTIATE_TEST_SUITE_P(Statuses, DeviceControlTest,
                         ::testing::Values(ControlCase{STATUS_SUCCESS, true}, ControlCase{STATUS_BUFFER_OVERFLOW, true},
                                           ControlCase{STATUS_INVALID_DEVICE_STATE, false}));

TEST_F(FileTest, DeviceControlOnABadHandleFails) {
    // Non-zero at first, to show that the failing call resets it.
    ULONG_PTR information = 5;
    EXPECT_EQ(STATUS_INVALID_HANDLE, io().deviceControl(reinterpret_cast<HANDLE>(0x80000010), kQuery, nullptr, 0,
                                                        nullptr, 0, &information));
    EXPECT_EQ(0u, information);
}

// A buffer that is absent but has a length fails the request before the driver
// sees it, whichever buffer it is and however the request is sent.
TEST_F(FileTest, AnAbsentBufferWithALengthFailsBeforeTheDriver) {
    HANDLE handle = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, io().openFile(pdo, u"\\asio", FILE_ALL_ACCESS, &handle));
    // The create is already recorded, so the later checks compare against this count rather than
    // zero.
    const size_t before = seen.size();
    ULONG word = 1;
    ULONG_PTR information = 5;
    EXPECT_EQ(STATUS_ACCESS_VIOLATION, io().deviceControl(handle, kQuery, &word, 4, nullptr, 8, &information));
    EXPECT_EQ(0u, information);
    EXPECT_EQ(STATUS_ACCESS_VIOLATION, io().deviceControl(handle, kQuery, nullptr, 4, &word, 4, &information));
    PVOID object = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, ObReferenceObjectByHandle(handle, 0, *IoFileObjectType, KernelMode, &object, nullptr));
    // Just the length that belongs to each direction is set, and no buffer is given for it.
    for (UCHAR major : {UCHAR{IRP_MJ_READ}, UCHAR{IRP_MJ_WRITE}}) {
        platform::FileRequest request;
        request.majorFunction = major;
        request.inputLength = major == IRP_MJ_WRITE ? 16 : 0;
        request.outputLength = major == IRP_MJ_READ ? 16 : 0;
        EXPECT_EQ(STATUS_ACCESS_VIOLATION, io().sendFileRequest(static_cast<PFILE_OBJECT>(object), request));
    }
    ObDereferenceObject(object);
    EXPECT_EQ(before, seen.size());

    // Absent with no length is a request like any other.
    ULONG pair[2] = {1, 0};
    // The input is 8 bytes long on purpose: with no output buffer, the input length sizes the
    // system buffer, and serve writes two ULONGs into it.
    EXPECT_EQ(STATUS_SUCCESS, io().deviceControl(handle, kQuery, pair, sizeof(pair), nullptr, 0, nullptr));
    EXPECT_EQ(before + 1, seen.size());
    ZwClose(handle);
}

TEST_F(FileTest, UserProcessHandleIssuesUserModeRequests) {
    platform::Process host("host.exe", false);
    HANDLE handle = nullptr;
    {
        // While this scope lasts the test thread acts for the host process, so the handle goes
        // into that process's table and the requests carry UserMode.
        platform::ProcessScope scope(host);
        ASSERT_EQ(STATUS_SUCCESS, io().openFile(pdo, u"\\asio", FILE_ALL_ACCESS, &handle));
        EXPECT_FALSE(platform::isKernelHandle(handle));
        ULONG buffer[2] = {1, 0};
        // One array serves as input and output: 4 bytes go in with value 1, and 8 bytes come back
        // with 2 in front.
        EXPECT_EQ(STATUS_SUCCESS, io().deviceControl(handle, kQuery, buffer, 4, buffer, 8, nullptr));
        EXPECT_EQ(2u, buffer[0]);
    }
    EXPECT_EQ(UserMode, seen[0].mode);
    EXPECT_EQ(UserMode, seen[1].mode);
    EXPECT_EQ(1u, host.handleCount());
    // Closes the handle from outside the process scope; the driver must still see the file through
    // to its close.
    host.closeAllHandles();
    EXPECT_EQ(IRP_MJ_CLOSE, seen.back().major);
}

TEST_F(FileTest, OpenIsRefusedOnAnExclusiveDeviceInUseAndOnAnInitializingOne) {
    PDEVICE_OBJECT exclusive = addDevice({}, nullptr, u"\\Device\\Exclusive", DO_EXCLUSIVE);
    HANDLE handle = nullptr, second = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, io().openFile(exclusive, u"", FILE_ALL_ACCESS, &handle));
    // Refused while the first handle is open. Once that is closed the device can be opened again,
    // so the exclusion ends with the file.
    EXPECT_EQ(STATUS_ACCESS_DENIED, io().openFile(exclusive, u"", FILE_ALL_ACCESS, &second));
    ZwClose(handle);
    EXPECT_EQ(STATUS_SUCCESS, io().openFile(exclusive, u"", FILE_ALL_ACCESS, &second));
    ZwClose(second);

    // The flag is set on the upper device while the open names the lower one, so the check has to
    // look at the top of the stack.
    fdo->Flags |= DO_DEVICE_INITIALIZING;  // AddDevice forgot to clear it
    EXPECT_EQ(STATUS_NO_SUCH_DEVICE, io().openFile(pdo, u"\\asio", FILE_ALL_ACCESS, &handle));
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
}

TEST_F(FileTest, CancellingFileRequestsPicksThemByThreadAndStatusBlock) {
    HANDLE handle = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, io().openFile(pdo, u"\\asio", FILE_ALL_ACCESS, &handle));
    PFILE_OBJECT file = fileOf(handle);
    Completion a, b;
    UCHAR bufferA[4], bufferB[4];
    ASSERT_EQ(STATUS_PENDING, io().sendFileRequest(file, readInto(bufferA, 4, a)));
    ASSERT_EQ(STATUS_PENDING, io().sendFileRequest(file, readInto(bufferB, 4, b)));

    // The status block's address tells two reads of the same thread and file apart: the second is
    // cancelled and the first stays queued.
    EXPECT_EQ(1u, io().cancelFileRequests(file, KeGetCurrentThread(), &b.status));
    EXPECT_EQ(0, a.calls);
    EXPECT_EQ(STATUS_CANCELLED, b.status.Status);
    // The address of a is just a value that differs from the current thread; it is not meant to be
    // used as a thread.
    EXPECT_EQ(0u, io().cancelFileRequests(file, reinterpret_cast<PKTHREAD>(&a), nullptr));  // another thread's
    // With neither a thread nor a status block given, whatever is left on the file matches, here
    // the first read.
    EXPECT_EQ(1u, io().cancelFileRequests(file, nullptr));
    EXPECT_EQ(STATUS_CANCELLED, a.status.Status);
    EXPECT_EQ(1, a.calls);
    EXPECT_EQ(0u, io().cancelFileRequests(file, nullptr));
    ObDereferenceObject(file);
    ZwClose(handle);
}

using FileDeathTest = FileTest;

TEST_F(FileDeathTest, FileLeftOpenAtShutdownStops) {
    // The statement runs in a child process, so the file left open there does not reach this
    // fixture's own machine.
    EXPECT_DEATH(
        {
            HANDLE handle;
            io().openFile(pdo, u"\\asio", FILE_ALL_ACCESS, &handle);
            shutdownMachine();
        },
        "FILE_OBJECT_LEAKED");
}

TEST_F(FileDeathTest, DriverReturningWithoutCompletingOrPendingStops) {
    EXPECT_DEATH(
        {
            PDEVICE_OBJECT careless = addDevice([](PDEVICE_OBJECT, PIRP) { return STATUS_SUCCESS; });
            HANDLE handle;
            io().openFile(careless, u"", FILE_ALL_ACCESS, &handle);
        },
        "IRP_RETURNED_WITHOUT_COMPLETION");
}

}  // namespace
