// The road from user mode: the unit's wave interface under KSCATEGORY_AUDIO,
// its path cut at "\wave" with "\asio" appended as the device access library
// builds it, and Win32 files on that path (synchronous queries, one owner,
// an overlapped session's reads) reaching the adapter's private interface.
#include <string>

#include "platform/win32/errhandlingapi.h"
#include "platform/win32/fileapi.h"
#include "platform/win32/handleapi.h"
#include "platform/win32/process.h"
#include "platform/win32/synchapi.h"
#include "platform/win32/winerror.h"
#include "tests/adapter/private_interface_test_support.h"
#include "user/devlib/device_list.h"

namespace {

class AsioRouteTest : public ua::test::PrivateInterfaceTest {
protected:
    void SetUp() override {
        PrivateInterfaceTest::SetUp();
        app_ = std::make_unique<platform::UserProcess>("host.exe");
    }
    void TearDown() override {
        app_.reset();
        PrivateInterfaceTest::TearDown();
    }
    // The library's path for the unit's wave interface.
    std::u16string libraryPath() {
        WCHAR path[kDevicePathChars];
        const std::u16string interfacePath = wave_->interfacePath();
        if (!MakeAsioPath(interfacePath.c_str(), path, kDevicePathChars)) return {};
        return path;
    }
    template <class F>
    decltype(auto) inApp(F&& fn) {
        return app_->run(std::forward<F>(fn));
    }
    HANDLE open(const std::u16string& path, DWORD flags = 0) {
        return inApp([&] {
            return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, flags, nullptr);
        });
    }
    // A control code from the app, the clock moving meanwhile; FALSE and the
    // last error as Win32 gives them.
    BOOL control(HANDLE file, ULONG code, const void* in, DWORD inLength, void* out, DWORD outLength,
                 DWORD* returned, DWORD* error) {
        BOOL ok = FALSE;
        drive([&] {
            inApp([&] {
                // The kernel completes every code before returning, so even on
                // an overlapped handle the call never pends.
                OVERLAPPED overlapped{};
                overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
                ok = DeviceIoControl(file, code, const_cast<void*>(in), inLength, out, outLength, returned,
                                     &overlapped);
                *error = ok ? 0 : GetLastError();
                CloseHandle(overlapped.hEvent);
            });
            return STATUS_SUCCESS;
        });
        return ok;
    }
    void close(HANDLE file) {
        drive([&] {
            inApp([&] { CloseHandle(file); });
            return STATUS_SUCCESS;
        });
    }

    std::unique_ptr<platform::UserProcess> app_;
};

TEST_F(AsioRouteTest, TheWaveInterfaceNamesTheRateAndItsAsioPathReachesTheAdapter) {
    CUSBAudioAdapter* a = bringUpRouted(platform::usb::builtInUnit());
    const std::u16string interfacePath = wave_->interfacePath();
    ASSERT_FALSE(interfacePath.empty());
    EXPECT_EQ(interfacePath.substr(interfacePath.rfind(u'\\')), u"\\wave_44100");
    const std::u16string path = libraryPath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.substr(path.size() - 5), u"\\asio");

    HANDLE first = open(path);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    ULONG rate = 0;
    DWORD returned = 0, error = 0;
    EXPECT_TRUE(control(first, IOCTL_ASIO_GET_SAMPLE_RATE, nullptr, 0, &rate, sizeof(rate), &returned, &error));
    EXPECT_EQ(rate, a->currentRate);
    EXPECT_EQ(returned, 4u);
    // A refused code is a failed call with the status's Win32 error.
    EXPECT_FALSE(control(first, 0x222014, nullptr, 0, nullptr, 0, &returned, &error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_FUNCTION));

    // One owner: the second handle's acquire fails as busy until the first closes.
    HANDLE second = open(path);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(control(first, IOCTL_ASIO_ACQUIRE, nullptr, 0, nullptr, 0, &returned, &error));
    EXPECT_FALSE(control(second, IOCTL_ASIO_ACQUIRE, nullptr, 0, nullptr, 0, &returned, &error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_BUSY));
    close(first);
    EXPECT_TRUE(control(second, IOCTL_ASIO_ACQUIRE, nullptr, 0, nullptr, 0, &returned, &error));
    close(second);
    // Registered again under another rate's name, the wave interface moves and
    // its "\asio" path still reaches the adapter.
    ASSERT_EQ(wave_->RegisterWave(352800), STATUS_SUCCESS);
    const std::u16string moved = wave_->interfacePath();
    EXPECT_EQ(moved.substr(moved.rfind(u'\\')), u"\\wave_352800");
    HANDLE third = open(libraryPath());
    ASSERT_NE(third, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(control(third, IOCTL_ASIO_GET_SAMPLE_RATE, nullptr, 0, &rate, sizeof(rate), &returned, &error));
    close(third);
    // Another name under the device is not the interface's.
    const std::u16string other = path.substr(0, path.size() - 5) + u"\\other";
    EXPECT_EQ(open(other), INVALID_HANDLE_VALUE);
}

TEST_F(AsioRouteTest, AnOverlappedSessionReadsWholeBuffers) {
    CUSBAudioAdapter* a = bringUpRouted(platform::usb::builtInUnit());
    HANDLE session = open(libraryPath(), FILE_FLAG_OVERLAPPED);
    ASSERT_NE(session, INVALID_HANDLE_VALUE);
    DWORD returned = 0, error = 0;
    ASSERT_TRUE(control(session, IOCTL_ASIO_ACQUIRE, nullptr, 0, nullptr, 0, &returned, &error));
    const AsioCreateBuffersRequest buffers{128, 1, 1, 0, 0};
    ASSERT_TRUE(
        control(session, IOCTL_ASIO_CREATE_BUFFERS, &buffers, sizeof(buffers), nullptr, 0, &returned, &error));
    ASSERT_TRUE(control(session, IOCTL_ASIO_START, nullptr, 0, nullptr, 0, &returned, &error));
    constexpr ULONG kFrameBytes = 8;  // 2 x 32 bits
    std::vector<UCHAR> data(128 * kFrameBytes);
    OVERLAPPED overlapped{};
    overlapped.hEvent = inApp([] { return CreateEventW(nullptr, TRUE, FALSE, nullptr); });
    const BOOL immediate =
        inApp([&] { return ReadFile(session, data.data(), static_cast<DWORD>(data.size()), nullptr, &overlapped); });
    EXPECT_FALSE(immediate);
    EXPECT_EQ(inApp([] { return GetLastError(); }), static_cast<DWORD>(ERROR_IO_PENDING));
    DWORD got = 0;
    BOOL done = FALSE;
    for (int ms = 0; ms < 2000 && !done; ++ms) {
        step();
        done = inApp([&] { return GetOverlappedResult(session, &overlapped, &got, FALSE); });
    }
    EXPECT_TRUE(done);
    EXPECT_EQ(got, data.size());
    // A read left outstanding (too long to fill meanwhile) ends with the handle's close.
    data.resize(data.size() * 64);
    EXPECT_FALSE(inApp([&] {
        ResetEvent(overlapped.hEvent);
        return ReadFile(session, data.data(), static_cast<DWORD>(data.size()), nullptr, &overlapped);
    }));
    close(session);
    EXPECT_EQ(inApp([&] { return WaitForSingleObject(overlapped.hEvent, 0); }), WAIT_OBJECT_0);
    EXPECT_EQ(static_cast<NTSTATUS>(overlapped.Internal), STATUS_CANCELLED);
    EXPECT_EQ(overlapped.InternalHigh, 0u);
    inApp([&] { CloseHandle(overlapped.hEvent); });
    EXPECT_EQ(a->asioTransport.ownerFlag, 0);
    EXPECT_EQ(a->asioTransport.captureRing.Size(), 0u);
}

TEST_F(AsioRouteTest, TheDeviceLibraryFindsTheUnit) {
    CUSBAudioAdapter* a = bringUpRouted(platform::usb::builtInUnit());
    RateRange range{};
    ASSERT_EQ(a->GetSampleRateRange(&range.minRate, &range.maxRate), STATUS_SUCCESS);
    CDeviceList list;
    BOOL listed = FALSE;
    drive([&] {
        listed = inApp([&] { return list.EnumerateDevices(); });
        return STATUS_SUCCESS;
    });
    ASSERT_TRUE(listed);
    ASSERT_EQ(list.GetCount(), 1);
    const CDeviceRecord& record = *list.At(0);
    EXPECT_EQ(std::u16string(record.GetAsioPath()), libraryPath());
    EXPECT_EQ(record.GetRateRange().minRate, range.minRate);
    EXPECT_EQ(record.GetRateRange().maxRate, range.maxRate);
    EXPECT_EQ(record.IsDsdSupported(), a->dsdNativeSupported != 0);
    EXPECT_FALSE(record.GetRateEntries().empty());
}

// A rate change through the library's path moves the wave interface with the
// filter: the library finds the unit again under the new rate's name, and the
// new "\asio" path reaches the adapter at the new rate.
TEST_F(AsioRouteTest, AfterARateChangeTheLibraryFindsTheUnitUnderTheNewName) {
    platform::usb::UnitDescription unit = platform::usb::builtInUnit();
    auto& ranges = unit.behaviour.clocks[41].ranges;  // the built-in unit's clock
    ranges.push_back({8000, 8000, 0});
    ranges.push_back({352800, 352800, 0});
    CUSBAudioAdapter* a = bringUpRouted(std::move(unit));
    std::u16string path = libraryPath();
    for (const auto& [rate, name] : {std::pair<ULONG, std::u16string>{8000, u"wave_8000"}, {352800, u"wave_352800"}}) {
        SCOPED_TRACE(rate);
        HANDLE file = open(path);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        ULONG reconfigured = 1;
        DWORD returned = 0, error = 0;
        EXPECT_TRUE(control(file, IOCTL_ASIO_SET_SAMPLE_RATE, &rate, sizeof(rate), &reconfigured,
                            sizeof(reconfigured), &returned, &error))
            << error;
        close(file);
        ASSERT_EQ(source_->filter().name, name);
        ASSERT_EQ(a->currentRate, rate);

        CDeviceList list;
        BOOL listed = FALSE;
        drive([&] {
            listed = inApp([&] { return list.EnumerateDevices(); });
            return STATUS_SUCCESS;
        });
        ASSERT_TRUE(listed);
        ASSERT_EQ(list.GetCount(), 1);
        const CDeviceRecord& record = *list.At(0);
        const std::u16string interfacePath = wave_->interfacePath();
        EXPECT_EQ(interfacePath.substr(interfacePath.rfind(u'\\') + 1), name);
        path = record.GetAsioPath();
        EXPECT_EQ(path, libraryPath());

        file = open(path);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        ULONG reported = 0;
        EXPECT_TRUE(control(file, IOCTL_ASIO_GET_SAMPLE_RATE, nullptr, 0, &reported, sizeof(reported), &returned,
                            &error));
        EXPECT_EQ(reported, rate);
        close(file);
    }
}

}  // namespace
