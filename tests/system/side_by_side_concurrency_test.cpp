// A Windows stream and a session on the private interface side by side: the
// session's writes are added into what the Windows render stream plays, and a
// sum beyond the sample's range saturates instead of wrapping.
#include <mutex>

#include "tests/system/system_test_support.h"

namespace ua::test {
namespace {

constexpr LONG kWindows = 0x60000000;  // each alone fits; together they pass the 32-bit range
constexpr LONG kSession = 0x60000000;
constexpr ULONG kSessionFrames = 256;

TEST_F(WindowsPathTest, TheSessionsWritesAreMixedIntoWindowsRenderWithSaturation) {
    CUSBAudioAdapter* a = plugUnit(platform::usb::builtInUnit());
    ASSERT_NE(a, nullptr);

    // What the unit plays, frame by frame: channel 0 carries +, channel 1 - both streams' values.
    struct Counts {
        ULONG64 frames = 0, windowsOnly = 0, saturated = 0, wrapped = 0, other = 0;
    };
    struct Played : Counts {
        std::mutex mutex;
    } played;
    hc().unit(port_).iso().setPlayedSink([&played](const platform::usb::StreamEndpoint& ep, const UCHAR* data,
                                                    ULONG length) {
        if (ep.format.subslotBytes != 4 || ep.format.channels != 2) return;
        std::lock_guard guard(played.mutex);
        for (ULONG at = 0; at + 8 <= length; at += 8) {
            LONG left, right;
            std::memcpy(&left, data + at, 4);
            std::memcpy(&right, data + at + 4, 4);
            ++played.frames;
            if (left == 0 && right == 0) continue;  // the start's silence
            if (left == kWindows && right == -kWindows) ++played.windowsOnly;
            else if (left == 0x7FFFFFFF && right == static_cast<LONG>(0x80000000)) ++played.saturated;
            else if (left < 0 || right > 0) ++played.wrapped;
            else ++played.other;
        }
    });

    platform::AudioEngineClient::Options options;
    options.capture = false;
    options.scanCapture = false;
    options.fillRender = [](UCHAR* out, ULONG frames) {
        for (ULONG i = 0; i < frames; ++i) {
            const LONG frame[2] = {kWindows, -kWindows};
            std::memcpy(out + i * 8, frame, 8);
        }
    };
    ASSERT_EQ(openClient(options), STATUS_SUCCESS);
    ASSERT_EQ(startClient(), STATUS_SUCCESS);
    ASSERT_EQ(client_.report().render.format.bits, 32u);
    ASSERT_EQ(client_.report().render.format.channels, 2u);
    runClient(100);

    // A session that plays without recording, two writes kept outstanding.
    HANDLE asio = openAsio();
    ASSERT_NE(asio, nullptr);
    RateEntry entry{a->currentRate, 0, 0, 0, 0};
    ASSERT_EQ(control(asio, IOCTL_ASIO_GET_STREAM_FORMAT, &entry, sizeof(entry), &entry, sizeof(entry)),
              STATUS_SUCCESS);
    ASSERT_EQ(entry.playbackChannels, 2u);
    ASSERT_EQ(entry.playbackBits, 32u);
    ASSERT_EQ(control(asio, IOCTL_ASIO_ACQUIRE), STATUS_SUCCESS);
    ASSERT_EQ(createBuffers(asio, kSessionFrames, 0, 1), STATUS_SUCCESS);
    ASSERT_EQ(control(asio, IOCTL_ASIO_START), STATUS_SUCCESS);
    PFILE_OBJECT file = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(asio, 0, *IoFileObjectType, KernelMode, reinterpret_cast<PVOID*>(&file),
                                        nullptr),
              STATUS_SUCCESS);
    std::vector<UCHAR> buffer(kSessionFrames * 8);
    for (ULONG i = 0; i < kSessionFrames; ++i) {
        const LONG frame[2] = {kSession, -kSession};
        std::memcpy(buffer.data() + i * 8, frame, 8);
    }
    struct Write {
        KEVENT done;
        IO_STATUS_BLOCK status{};
        bool busy = false;
    } writes[2];
    for (Write& w : writes) KeInitializeEvent(&w.done, NotificationEvent, FALSE);
    ULONG64 written = 0;
    auto keepWriting = [&] {
        for (Write& w : writes) {
            if (w.busy && KeReadStateEvent(&w.done) == 0) continue;
            if (w.busy) {
                EXPECT_TRUE(NT_SUCCESS(w.status.Status));
                ++written;
            }
            KeClearEvent(&w.done);  // the completion that set it may still be leaving KeSetEvent
            platform::FileRequest request;
            request.majorFunction = IRP_MJ_WRITE;
            request.input = buffer.data();
            request.inputLength = static_cast<ULONG>(buffer.size());
            request.ioStatus = &w.status;
            request.event = &w.done;
            w.busy = true;
            const NTSTATUS sent = machine().io().sendFileRequest(file, request);
            ASSERT_TRUE(NT_SUCCESS(sent)) << std::hex << sent;
        }
    };
    {
        std::lock_guard guard(played.mutex);
        static_cast<Counts&>(played) = {};
    }
    for (int ms = 0; ms < 500; ++ms) {
        keepWriting();
        step();
        if (ms % 10 == 0) client_.period();
    }
    EXPECT_GT(written, 500u * 44 / kSessionFrames);  // the session kept pace with the unit
    {
        std::lock_guard guard(played.mutex);
        EXPECT_EQ(played.wrapped, 0u) << "a sum wrapped around instead of saturating";
        EXPECT_EQ(played.other, 0u);
        // Once the session's first writes reach the render transfers, every frame carries both.
        EXPECT_GT(played.saturated, played.frames * 3 / 4) << played.windowsOnly << " of " << played.frames;
    }
    ASSERT_EQ(control(asio, IOCTL_ASIO_STOP), STATUS_SUCCESS);
    for (Write& w : writes) {
        for (int ms = 0; ms < 1000 && w.busy && KeReadStateEvent(&w.done) == 0; ++ms) step();
    }
    ObDereferenceObject(file);
    hc().unit(port_).iso().setPlayedSink({});
}

}  // namespace
}  // namespace ua::test
