// The Windows path end to end: Plug and Play loads the driver, the driver
// registers its wave filter under the rate's name, and the audio-engine client
// finds it, streams it, and finds it again after a rate change; a DSD session
// on the private interface is refused while a Windows stream is open.
#include "tests/system/system_test_support.h"

namespace ua::test {
namespace {

TEST_F(WindowsPathTest, ARateChangeReRegistersTheFilterUnderItsNewNameAndTheClientFindsItThere) {
    CUSBAudioAdapter* a = plugUnit(platform::usb::builtInUnit());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(waveFilters(), std::vector<std::u16string>{u"wave_44100"});
    ASSERT_EQ(openClient(), STATUS_SUCCESS);
    EXPECT_NE(client_.report().devicePath.find(u"\\wave_44100"), std::u16string::npos);
    closeClient();

    // No stream runs: the rate change goes through and the filter moves.
    HANDLE asio = openAsio();
    ASSERT_NE(asio, nullptr);
    ULONG rate = 48000, reconfigured = 7;
    ASSERT_EQ(control(asio, IOCTL_ASIO_SET_SAMPLE_RATE, &rate, sizeof(rate), &reconfigured, sizeof(reconfigured)),
              STATUS_SUCCESS);
    EXPECT_EQ(reconfigured, 0u);
    closeAsio(asio);
    EXPECT_EQ(waveFilters(), std::vector<std::u16string>{u"wave_48000"});

    ASSERT_EQ(openClient(), STATUS_SUCCESS);
    EXPECT_NE(client_.report().devicePath.find(u"\\wave_48000"), std::u16string::npos);
    ASSERT_EQ(startClient(), STATUS_SUCCESS);
    EXPECT_EQ(client_.report().render.format.rate, 48000u);
    EXPECT_EQ(client_.report().capture.format.rate, 48000u);
    runClient(300);
    const platform::EngineReport& r = client_.report();
    EXPECT_GT(r.render.frames, 9600u);
    EXPECT_GT(r.capture.frames, 9600u);
    EXPECT_EQ(r.capture.lostFrames + r.capture.repeatedFrames, 0u);
    EXPECT_EQ(r.render.positionBackwards + r.capture.positionBackwards, 0u);

    // While the stream runs the rate stays, and so does the filter.
    asio = openAsio();
    rate = 96000;
    EXPECT_EQ(control(asio, IOCTL_ASIO_SET_SAMPLE_RATE, &rate, sizeof(rate), &reconfigured, sizeof(reconfigured)),
              STATUS_DEVICE_BUSY);
    EXPECT_EQ(waveFilters(), std::vector<std::u16string>{u"wave_48000"});
}

TEST_F(WindowsPathTest, ADsdSessionIsRefusedWhileAWindowsStreamIsOpen) {
    // Native DSD runs at the DSD rates only: the unit starts at 88200 Hz.
    CUSBAudioAdapter* a = plugUnit(platform::usb::builtInUnit(), 88200);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->dsdNativeSupported, 1u);
    platform::AudioEngineClient::Options options;
    options.capture = false;  // one open Windows stream is enough
    ASSERT_EQ(openClient(options), STATUS_SUCCESS);
    ASSERT_EQ(startClient(), STATUS_SUCCESS);
    runClient(50);

    HANDLE asio = openAsio();
    ASSERT_NE(asio, nullptr);
    ASSERT_EQ(control(asio, IOCTL_ASIO_ACQUIRE), STATUS_SUCCESS);
    EXPECT_EQ(createBuffers(asio, 64, 1, 1, 1), STATUS_DEVICE_BUSY);
    EXPECT_EQ(a->exclusiveReservation, 0u);
    // A PCM session may share the unit with the Windows stream.
    ASSERT_EQ(createBuffers(asio, 256, 1, 1, 0), STATUS_SUCCESS);
    ASSERT_EQ(control(asio, IOCTL_ASIO_DISPOSE_BUFFERS), STATUS_SUCCESS);

    // Once the Windows stream is closed the unit is the session's alone.
    closeClient();
    EXPECT_EQ(createBuffers(asio, 64, 1, 1, 1), STATUS_SUCCESS);
    EXPECT_EQ(a->exclusiveReservation, 1u);
    // ...and a Windows stream cannot open meanwhile.
    ASSERT_EQ(openClient(options), STATUS_SUCCESS);
    EXPECT_FALSE(NT_SUCCESS(startClient()));
    EXPECT_EQ(control(asio, IOCTL_ASIO_DISPOSE_BUFFERS), STATUS_SUCCESS);
}

}  // namespace
}  // namespace ua::test
