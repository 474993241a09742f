// The driver streaming the loopback unit for seconds of machine time, as hosts
// set it up: both directions, outputs only, inputs only, with and without time
// info, with outputReady. Every input frame the unit produced reaches the host
// in order, every written output frame is heard, no switch is missed or
// doubled, and the steady switches allocate nothing.
#include "tests/asio_driver/driver_test_support.h"

namespace ua::test {
namespace {

constexpr int32_t kFrames = 256;
constexpr int64_t kStreamMs = 4000;
constexpr ULONG kRate = 44100;

enum class Channels { Both, OutputsOnly, InputsOnly };

struct StreamCase {
    const char* name;
    Channels channels;
    bool timeInfo;
    bool outputReady;
};

class DriverStreamingTest : public AsioDriverTest, public ::testing::WithParamInterface<StreamCase> {
protected:
    void watchPlayed() {
        hc().unit(port_).iso().setPlayedSink(
            [this](const platform::usb::StreamEndpoint& ep, const UCHAR* data, ULONG length) {
                played_.feed(ep, data, length);
            });
    }
    void TearDown() override {
        if (port_ != 0) hc().unit(port_).iso().setPlayedSink({});
        AsioDriverTest::TearDown();
    }
    PlayedCheck played_;
};

TEST_P(DriverStreamingTest, EveryFrameArrivesOnceInOrder) {
    const StreamCase& c = GetParam();
    bringUpLoopback();
    watchPlayed();
    IASIO* a = initDriver();
    host_.timeInfo = c.timeInfo;
    host_.callOutputReady = c.outputReady;
    switch (c.channels) {
        case Channels::Both: host_.want({{true, 0}, {true, 1}, {false, 0}, {false, 1}}); break;
        case Channels::OutputsOnly:
            host_.want({{false, 1}, {false, 0}});
            idleQueued_ = 1;
            break;
        case Channels::InputsOnly: host_.want({{true, 1}}); break;
    }
    ASSERT_EQ(createBuffersFor(kFrames), ASE_OK);
    ASSERT_EQ(inApp([a] { return a->start(); }), ASE_OK);
    stream(kStreamMs);
    const ULONG resetsWhileStreaming = host_.resets.load();
    EXPECT_EQ(inApp([a] { return a->stop(); }), ASE_OK);
    EXPECT_EQ(inApp([a] { return a->disposeBuffers(); }), ASE_OK);
    const ULONG switches = host_.switches.load();

    // One switch per buffer of the unit's clock (a few at the edges).
    const double expected = static_cast<double>(kStreamMs) * kRate / 1000 / kFrames;
    EXPECT_NEAR(switches, expected, 8) << "switches";
    EXPECT_EQ(host_.halfErrors.load(), 0u);
    // (A plain output-only host may be asked for a reset by the stop itself: a
    // write that completes as the stop begins makes its switch fail.)
    EXPECT_EQ(resetsWhileStreaming, 0u);
    EXPECT_EQ(host_.steadyAllocations.load(), 0u) << "heap allocations in steady switches";
    if (c.channels == Channels::Both) {
        EXPECT_EQ(host_.inputErrors.load(), 0u);
        EXPECT_GT(host_.inputFrames.load(), (switches - 8) * kFrames);
    }
    std::lock_guard guard(played_.mutex);
    EXPECT_EQ(played_.errors, 0u);
    if (c.channels == Channels::InputsOnly) {
        EXPECT_EQ(played_.frames, 0u) << "nothing is written without outputs";
    } else {
        EXPECT_GT(played_.frames, (switches - 8) * static_cast<uint64_t>(kFrames));
    }
    if (c.timeInfo) {
        EXPECT_EQ(host_.timeInfoCalls.load(), switches);
        EXPECT_EQ(host_.lastTimeInfoPosition.load(), switches * kFrames);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, DriverStreamingTest,
    ::testing::Values(StreamCase{"Duplex", Channels::Both, false, false},
                      StreamCase{"DuplexTimeInfo", Channels::Both, true, false},
                      StreamCase{"DuplexOutputReady", Channels::Both, false, true},
                      StreamCase{"OutputsOnly", Channels::OutputsOnly, false, false},
                      StreamCase{"OutputsOnlyTimeInfoOutputReady", Channels::OutputsOnly, true, true},
                      StreamCase{"InputsOnly", Channels::InputsOnly, false, false}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

// The round trip the host measures on the loopback unit against the input plus
// output latency the driver reports.
TEST_F(AsioDriverTest, ReportedLatencyCoversTheMeasuredRoundTrip) {
    bringUpLoopback();
    IASIO* a = initDriver();
    host_.want({{true, 0}, {false, 0}});
    ASSERT_EQ(createBuffersFor(kFrames), ASE_OK);
    int32_t in = 0, out = 0;
    ASSERT_EQ(inApp([&, a] { return a->getLatencies(&in, &out); }), ASE_OK);
    ASSERT_EQ(inApp([a] { return a->start(); }), ASE_OK);
    stream(1500);
    EXPECT_EQ(inApp([a] { return a->stop(); }), ASE_OK);
    const LONG measured = host_.roundTrip.load();
    std::printf("reported input %d + output %d = %d frames, measured round trip %ld frames\n", in, out, in + out,
                static_cast<long>(measured));
    ASSERT_GT(measured, 0);
    // A plain host's output is written one switch after it was filled: two
    // buffers plus the unit's and the kernel's delays.
    EXPECT_GE(measured, 2 * kFrames);
    EXPECT_LE(measured, in + out + kFrames);
}

// The unit goes while streaming: the host is asked for a reset, and stop,
// dispose and release all succeed without hanging.
TEST_F(AsioDriverTest, RemovalWhileStreamingAsksForAResetAndLetsTheHostCleanUp) {
    bringUpLoopback();
    IASIO* a = initDriver();
    host_.want({{true, 0}, {false, 0}, {false, 1}});
    ASSERT_EQ(createBuffersFor(kFrames), ASE_OK);
    ASSERT_EQ(inApp([a] { return a->start(); }), ASE_OK);
    stream(500);
    // The surprise removal ends the session; the removal waits for the driver's handle.
    drive([this] {
        hc().unplug(port_);
        return STATUS_SUCCESS;
    });
    wave_.reset();
    source_.reset();
    paced_ = nullptr;
    for (int ms = 0; ms < 2000 && host_.resets.load() == 0; ++ms) step();
    EXPECT_EQ(host_.resets.load(), 1u);
    EXPECT_EQ(driver::ResetPending(a), 1u);
    EXPECT_EQ(inApp([a] { return a->stop(); }), ASE_OK);
    EXPECT_EQ(driver::State(a), driver::kPrepared);
    EXPECT_EQ(inApp([a] { return a->start(); }), ASE_NotPresent) << "a pending reset blocks the start";
    EXPECT_EQ(inApp([a] { return a->disposeBuffers(); }), ASE_OK);
    releaseDriver();
    EXPECT_EQ(hc().pdo(port_), nullptr) << "the device was not removed once the driver's handle closed";
    fdo_ = nullptr;
}

}  // namespace
}  // namespace ua::test
