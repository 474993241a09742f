// CreateFileW on device paths and the buffer rules of DeviceIoControl, ReadFile
// and WriteFile, synchronous and overlapped, against a scripted test unit.
#include <gtest/gtest.h>

#include "platform/win32/faults.h"
#include "platform/win32/process.h"
#include "platform/win32/windows.h"
#include "tests/win32/win32_fixture.h"

namespace ua::test {
namespace {

using platform::UserProcess;

// Drives the emulated Win32 file calls (open, control, read, write, cancel, completion routine,
// power query) against a test unit whose replies are scripted, and checks both sides of each call.
// A test scripts a reply, opens the unit through its interface path and issues the request. It
// then compares the return value, last error, byte count and buffer with what the unit recorded.
// Requests scripted as pended stay open until the test completes or cancels them, so the state in
// between can be checked without a second thread.
constexpr char16_t kInstance[] = u"USB\\VID_5E3D&PID_0A41&MI_00\\6&1A2B3C&0&0000";
// The path is the instance ID in lower case with each backslash turned into #, then the interface
// class GUID, then a tail. The two strings have to stay in step, or the opens fail with
// ERROR_FILE_NOT_FOUND.
constexpr char16_t kAsioPath[] =
    u"\\\\?\\usb#vid_5e3d&pid_0a41&mi_00#6&1a2b3c&0&0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\asio";
// CTL_CODE packs this to 0x222000. The function number starts at bit 2, so kCode + 4 is function
// 0x801 with the same method and access.
constexpr ULONG kCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);

// Gives each test one unit with one audio interface. The unit records the requests that reach it,
// so counts such as one create hold only because the fixture itself opens nothing.
class FilesTest : public Win32Test {
protected:
    void SetUp() override {
        Win32Test::SetUp();
        unit_ = &addUnit(u"TestUnit", kInstance);
        // The interface is registered with the tail wave_48000 while the tests open it with \asio:
        // finding the device does not depend on the tail, which is passed on to the create
        // request.
        unit_->addInterface(KSCATEGORY_AUDIO, u"wave_48000");
    }
    // With flags 0 the handle is synchronous and calls return finished; tests of pending requests
    // pass FILE_FLAG_OVERLAPPED.
    HANDLE open(DWORD flags = 0) {
        return CreateFileW(kAsioPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, flags, nullptr);
    }
    TestUnit* unit_ = nullptr;
};

TEST_F(FilesTest, InterfacePathReachesTheDevicesCreateWithTheTailAsFileName) {
    UserProcess process("host.exe");
    // Opened inside run() so that the handle belongs to this process. That is why its handle count
    // is 1 below, and why the close has to run there too.
    HANDLE file = process.run([&] { return open(); });
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    auto requests = unit_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].major, IRP_MJ_CREATE);
    EXPECT_EQ(requests[0].fileName, u"\\asio");
    EXPECT_EQ(process.process().handleCount(), 1u);
    EXPECT_TRUE(process.run([&] { return CloseHandle(file); }));
    // Closing the only handle, with no request outstanding, sends cleanup and close once each.
    EXPECT_EQ(unit_->count(IRP_MJ_CLEANUP), 1u);
    EXPECT_EQ(unit_->count(IRP_MJ_CLOSE), 1u);
}

TEST_F(FilesTest, OpenFailuresMapToWin32Errors) {
    struct Case {
        const char16_t* path;
        DWORD error;
    } cases[] = {
        {u"\\\\?\\usb#vid_0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\asio", ERROR_FILE_NOT_FOUND},
        {u"\\\\.\\NoSuchDevice", ERROR_FILE_NOT_FOUND},
        {u"C:\\Windows\\notepad.exe", ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        // Clears the last error so that a value left by the previous case cannot satisfy the
        // check.
        SetLastError(0);
        EXPECT_EQ(CreateFileW(c.path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
    }
    unit_->failCreates(STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(open(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    // The forced create status is lifted before the unit is removed, so the next failure can come
    // only from the missing interface.
    unit_->failCreates(STATUS_SUCCESS);
    unit_->remove();  // unplugged: the interface is gone
    EXPECT_EQ(open(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// The severity of the status decides what the caller gets back. Success and warnings store a byte
// count and copy the output; an error leaves both the count and the buffer as they were. The
// overflow case offers 6 bytes to a 4-byte buffer: the call returns FALSE with ERROR_MORE_DATA,
// yet "ABCD" and a count of 4 arrive.
TEST_F(FilesTest, DeviceIoControlCopiesOutputBackOnSuccessAndWarningsOnly) {
    struct Case {
        const char* name;
        TestUnit::Reply reply;
        DWORD outputSize;
        BOOL result;
        DWORD error;
        DWORD bytes;            // 0xEEEEEEEE: left alone
        std::string expected;  // the output buffer afterwards
    } cases[] = {
        {"success", {STATUS_SUCCESS, {'A', 'B', 'C', 'D'}}, 8, TRUE, 0, 4, "ABCD...."},
        {"overflow warning", {STATUS_BUFFER_OVERFLOW, {'A', 'B', 'C', 'D', 'E', 'F'}}, 4, FALSE, ERROR_MORE_DATA, 4, "ABCD"},
        {"busy warning", {STATUS_DEVICE_BUSY, {}}, 4, FALSE, ERROR_BUSY, 0, "...."},
        {"error", {STATUS_INVALID_PARAMETER, {'W', 'X', 'Y', 'Z'}}, 4, FALSE, ERROR_INVALID_PARAMETER, 0xEEEEEEEE, "...."},
        {"small buffer", TestUnit::Reply(STATUS_SUCCESS, {'A', 'B', 'C', 'D'}).needing(8), 4, FALSE, ERROR_INSUFFICIENT_BUFFER,
         0xEEEEEEEE, "...."},
    };
    HANDLE file = open();
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unit_->script(kCode, c.reply);
        // The dots and the 0xEEEEEEEE count are fill patterns that make an untouched buffer or
        // count visible. In the success case 4 bytes go into 8, leaving "ABCD....".
        std::string output(c.outputSize, '.');
        DWORD input = 0x12345678, bytes = 0xEEEEEEEE;
        SetLastError(0);
        EXPECT_EQ(DeviceIoControl(file, kCode, &input, sizeof(input), output.data(), c.outputSize, &bytes, nullptr),
                  c.result);
        if (!c.result) {
            EXPECT_EQ(GetLastError(), c.error);
        }
        EXPECT_EQ(bytes, c.bytes);
        EXPECT_EQ(output, c.expected);
        auto last = unit_->requests().back();
        EXPECT_EQ(last.code, kCode);
        // The DWORD 0x12345678 is stored little-endian, so the unit sees 78 56 34 12. Input and
        // full output length are checked in the failing cases too, since the request still reaches
        // the unit.
        EXPECT_EQ(last.input, (std::vector<UCHAR>{0x78, 0x56, 0x34, 0x12}));
        EXPECT_EQ(last.outputLength, c.outputSize);
    }
    CloseHandle(file);
}

TEST_F(FilesTest, InvalidHandlesAndInjectedFailures) {
    DWORD bytes = 0;
    // A byte count pointer is passed even here, because DeviceIoControl requires one when there is
    // no OVERLAPPED.
    EXPECT_FALSE(DeviceIoControl(INVALID_HANDLE_VALUE, kCode, nullptr, 0, nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(DeviceIoControl(event, kCode, nullptr, 0, nullptr, 0, &bytes, nullptr));  // not a file
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(event);

    // With these arguments one CreateFile call goes through and the next one fails, as the two
    // opens below show.
    platform::failWin32Call(platform::Win32Call::CreateFile, ERROR_NO_SYSTEM_RESOURCES, 1, 1);
    HANDLE first = open();
    EXPECT_NE(first, INVALID_HANDLE_VALUE);
    EXPECT_EQ(open(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_NO_SYSTEM_RESOURCES);
    EXPECT_EQ(unit_->count(IRP_MJ_CREATE), 1u);  // the failed call did nothing
    CloseHandle(first);
}

TEST_F(FilesTest, SynchronousReadsAndWrites) {
    HANDLE file = open();
    // One scripted reply serves one read. The second read finds nothing scripted, which counts as
    // end of file.
    unit_->scriptRead({STATUS_SUCCESS, {1, 2, 3}});
    UCHAR buffer[8] = {};
    // Starts at a value that neither read returns, so the 3 and then the 0 must have been written
    // by the calls.
    DWORD bytes = 99;
    EXPECT_TRUE(ReadFile(file, buffer, sizeof(buffer), &bytes, nullptr));
    EXPECT_EQ(bytes, 3u);
    EXPECT_EQ(buffer[2], 3);
    // At the end: TRUE with nothing read, as Windows reports a synchronous read at end of file.
    EXPECT_TRUE(ReadFile(file, buffer, sizeof(buffer), &bytes, nullptr));
    EXPECT_EQ(bytes, 0u);
    const UCHAR data[] = {9, 8, 7, 6};
    EXPECT_TRUE(WriteFile(file, data, sizeof(data), &bytes, nullptr));
    EXPECT_EQ(bytes, 4u);
    EXPECT_EQ(unit_->requests().back().input, (std::vector<UCHAR>{9, 8, 7, 6}));
    CloseHandle(file);
}

// Follows one request through its states. While it is pending, the event is clear and
// GetOverlappedResult without waiting reports ERROR_IO_INCOMPLETE; after completion the event is
// set and the 3 bytes are in the caller's buffer. The OVERLAPPED and the output buffer must
// outlive the request, as both are written at completion.
TEST_F(FilesTest, OverlappedRequestPendsAndCompletesThroughItsEvent) {
    HANDLE file = open(FILE_FLAG_OVERLAPPED);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    unit_->script(kCode, TestUnit::Reply().pended());
    OVERLAPPED overlapped{};
    // Created already signalled, so the WAIT_TIMEOUT below proves that starting the request reset
    // it. It is manual-reset, so a satisfied wait does not clear it again.
    overlapped.hEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);  // cleared when the request starts
    UCHAR output[4] = {};
    DWORD bytes = 0;
    EXPECT_FALSE(DeviceIoControl(file, kCode, nullptr, 0, output, sizeof(output), &bytes, &overlapped));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_FALSE(HasOverlappedIoCompleted(&overlapped));
    EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), WAIT_TIMEOUT);
    EXPECT_FALSE(GetOverlappedResult(file, &overlapped, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);

    unit_->completePending(STATUS_SUCCESS, {5, 6, 7});
    EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(GetOverlappedResult(file, &overlapped, &bytes, TRUE));
    EXPECT_EQ(bytes, 3u);
    EXPECT_EQ(output[2], 7);
    CloseHandle(overlapped.hEvent);
    CloseHandle(file);
}

// With hEvent null the file handle itself is what gets signalled. That identifies a request only
// while a single one is outstanding on the handle, as here.
TEST_F(FilesTest, OverlappedReadWithoutEventSignalsTheFile) {
    HANDLE file = open(FILE_FLAG_OVERLAPPED);
    unit_->scriptRead(TestUnit::Reply().pended());
    OVERLAPPED overlapped{};
    UCHAR buffer[4];
    // The byte count pointer may be null because an OVERLAPPED is given; the count is fetched
    // later with GetOverlappedResult.
    EXPECT_FALSE(ReadFile(file, buffer, sizeof(buffer), nullptr, &overlapped));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(WaitForSingleObject(file, 0), WAIT_TIMEOUT);
    unit_->completePending(STATUS_SUCCESS, {1, 2});
    EXPECT_EQ(WaitForSingleObject(file, 0), WAIT_OBJECT_0);
    DWORD bytes = 0;
    EXPECT_TRUE(GetOverlappedResult(file, &overlapped, &bytes, FALSE));
    EXPECT_EQ(bytes, 2u);
    CloseHandle(file);
}

TEST_F(FilesTest, CancelIoEndsTheThreadsRequestsAborted) {
    HANDLE file = open(FILE_FLAG_OVERLAPPED);
    // Scripted once but used by both requests: a control reply stays in force for its code, unlike
    // a read reply, which is used up.
    unit_->script(kCode, TestUnit::Reply().pended());
    OVERLAPPED first{}, second{};
    first.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    second.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(DeviceIoControl(file, kCode, nullptr, 0, nullptr, 0, nullptr, &first));
    EXPECT_FALSE(DeviceIoControl(file, kCode, nullptr, 0, nullptr, 0, nullptr, &second));
    // Naming an OVERLAPPED cancels that request alone, so the pending count goes from 2 to 1.
    // CancelIo then ends what this thread still has outstanding on the file.
    EXPECT_TRUE(CancelIoEx(file, &first));
    DWORD bytes;
    // Waiting with TRUE is possible because a cancelled request does complete, with the aborted
    // status; otherwise this call would never return.
    EXPECT_FALSE(GetOverlappedResult(file, &first, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(unit_->pendingCount(), 1u);
    EXPECT_TRUE(CancelIo(file));
    EXPECT_FALSE(GetOverlappedResult(file, &second, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    // A null OVERLAPPED means every request on the file. Nothing is left by now, hence
    // ERROR_NOT_FOUND.
    EXPECT_FALSE(CancelIoEx(file, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    CloseHandle(first.hEvent);
    CloseHandle(second.hEvent);
    CloseHandle(file);
}

TEST_F(FilesTest, CompletionRoutineRunsInTheIssuersAlertableWait) {
    HANDLE file = open(FILE_FLAG_OVERLAPPED);
    unit_->scriptRead(TestUnit::Reply().pended());
    // Static because the completion routine is a plain function pointer: a lambda converts to one
    // only without captures, and statics need none. They are set again on each run, and s_error
    // starts at 1 so that ERROR_SUCCESS must have been written by the routine.
    static DWORD s_bytes, s_error;
    static LPOVERLAPPED s_overlapped;
    s_bytes = 0;
    s_error = 1;
    s_overlapped = nullptr;
    OVERLAPPED overlapped{};
    UCHAR buffer[8];
    ASSERT_TRUE(ReadFileEx(file, buffer, sizeof(buffer), &overlapped, [](DWORD error, DWORD bytes, LPOVERLAPPED ov) {
        s_error = error;
        s_bytes = bytes;
        s_overlapped = ov;
    }));
    unit_->completePending(STATUS_SUCCESS, {1, 2, 3, 4, 5});
    EXPECT_EQ(s_overlapped, nullptr);  // not before an alertable wait
    // A zero timeout is enough: the alertable flag lets the queued routine run, and the return
    // value says that one did.
    EXPECT_EQ(SleepEx(0, TRUE), WAIT_IO_COMPLETION);
    EXPECT_EQ(s_overlapped, &overlapped);
    EXPECT_EQ(s_error, ERROR_SUCCESS);
    EXPECT_EQ(s_bytes, 5u);
    CloseHandle(file);
}

// A request that fails before the driver pends it completes nothing on an
// overlapped handle: a caller that then waits on the event would hang on Windows.
TEST_F(FilesTest, OverlappedRequestFailingAtOnceCompletesNothing) {
    HANDLE file = open(FILE_FLAG_OVERLAPPED);
    // Scripts only the neighbouring code. kCode itself has to stay unscripted until the loop is
    // done, since the first case relies on it.
    unit_->script(kCode + 4, TestUnit::Reply(STATUS_SUCCESS, {1, 2, 3, 4}).needing(8));
    struct Case {
        const char* name;
        bool read;
        ULONG code;
        DWORD error;
    } cases[] = {
        {"unscripted control", false, kCode, ERROR_INVALID_FUNCTION},
        {"buffer too small", false, kCode + 4, ERROR_INSUFFICIENT_BUFFER},
        {"read at the end", true, 0, ERROR_HANDLE_EOF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OVERLAPPED overlapped{};
        overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        UCHAR output[4] = {};
        SetLastError(0);
        BOOL result = c.read ? ReadFile(file, output, sizeof(output), nullptr, &overlapped)
                             : DeviceIoControl(file, c.code, nullptr, 0, output, sizeof(output), nullptr, &overlapped);
        EXPECT_FALSE(result);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), WAIT_TIMEOUT);
        // Internal is pointer-sized and NTSTATUS is signed, so both sides are cut to 32 bits
        // before comparing. This matters for the warning below, whose top bit is set.
        EXPECT_EQ(static_cast<ULONG>(overlapped.Internal), static_cast<ULONG>(STATUS_PENDING));  // as the call left it
        EXPECT_EQ(overlapped.InternalHigh, 0u);
        CloseHandle(overlapped.hEvent);
    }
    // A warning is a completion: the event is set and the status block filled.
    unit_->script(kCode, {STATUS_BUFFER_OVERFLOW, {1, 2, 3, 4, 5, 6}});
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    UCHAR output[4] = {};
    DWORD bytes = 0;
    EXPECT_FALSE(DeviceIoControl(file, kCode, nullptr, 0, output, sizeof(output), &bytes, &overlapped));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(static_cast<ULONG>(overlapped.Internal), static_cast<ULONG>(STATUS_BUFFER_OVERFLOW));
    // Of the 6 bytes offered 4 fit, and InternalHigh holds the number copied.
    EXPECT_EQ(overlapped.InternalHigh, 4u);
    CloseHandle(overlapped.hEvent);
    CloseHandle(file);
}

// ReadFileEx that fails queues no routine; one that completes at once with a
// warning still runs it.
TEST_F(FilesTest, CompletionRoutineOnlyForRequestsThatDidNotFail) {
    HANDLE file = open(FILE_FLAG_OVERLAPPED);
    static int s_calls;
    static DWORD s_error;
    s_calls = 0;
    s_error = 0;
    auto routine = [](DWORD error, DWORD, LPOVERLAPPED) {
        ++s_calls;
        s_error = error;
    };
    OVERLAPPED overlapped{};
    UCHAR buffer[4];
    EXPECT_FALSE(ReadFileEx(file, buffer, sizeof(buffer), &overlapped, routine));  // nothing scripted: the end
    EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
    // Returning 0 means the timeout ran out with no routine queued, so the failed read left
    // nothing behind to run later.
    EXPECT_EQ(SleepEx(0, TRUE), 0u);
    EXPECT_EQ(s_calls, 0);

    unit_->scriptRead({STATUS_BUFFER_OVERFLOW, {1, 2, 3, 4, 5, 6}});
    // ReadFileEx returns TRUE although the request ended with a warning. The caller learns of
    // ERROR_MORE_DATA through the routine's error argument.
    EXPECT_TRUE(ReadFileEx(file, buffer, sizeof(buffer), &overlapped, routine));
    EXPECT_EQ(SleepEx(0, TRUE), WAIT_IO_COMPLETION);
    EXPECT_EQ(s_calls, 1);
    EXPECT_EQ(s_error, ERROR_MORE_DATA);
    CloseHandle(file);
}

TEST_F(FilesTest, ProcessEndClosesItsFileHandles) {
    UserProcess process("host.exe");
    // The two handles are dropped on purpose: only the end of the process can close them, and each
    // must then give the unit its own cleanup and close.
    process.run([&] {
        open();
        open();
    });
    EXPECT_EQ(unit_->count(IRP_MJ_CREATE), 2u);
    process.end();
    EXPECT_EQ(unit_->count(IRP_MJ_CLEANUP), 2u);
    EXPECT_EQ(unit_->count(IRP_MJ_CLOSE), 2u);
}

}  // namespace
}  // namespace ua::test

namespace ua::test {
namespace {

TEST_F(FilesTest, DevicePowerStateFollowsTheBottomOfTheStack) {
    UserProcess process("host.exe");
    // The lambda returns nothing, which the ASSERT inside it requires; a failed ASSERT leaves the
    // lambda only, not the whole test.
    process.run([&] {
        HANDLE file = open(FILE_FLAG_OVERLAPPED);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        BOOL on = FALSE;
        EXPECT_TRUE(GetDevicePowerState(file, &on));
        EXPECT_TRUE(on);
        // Power is switched on the unit's PDO, the bottom of the stack, while the file stays open.
        // The query itself keeps succeeding and only the reported state changes.
        platform::setDevicePowered(unit_->pdo(), false);
        EXPECT_TRUE(GetDevicePowerState(file, &on));
        EXPECT_FALSE(on);
        platform::setDevicePowered(unit_->pdo(), true);
        EXPECT_TRUE(GetDevicePowerState(file, &on));
        EXPECT_TRUE(on);

        EXPECT_FALSE(GetDevicePowerState(file, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        EXPECT_FALSE(GetDevicePowerState(event, &on)) << "not a file";
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        CloseHandle(event);
        CloseHandle(file);
    });
}

}  // namespace
}  // namespace ua::test
