// The adapter's callbacks racing the framework's close of the streams: while
// both directions stream, another thread keeps calling the miniport's
// callbacks as a DPC would, and the pins are closed under it. The closes must
// return, nothing may touch a stream once it is gone, and afterwards every
// callback finds no stream.
#include <atomic>
#include <thread>

#include "tests/adapter/wave_test_support.h"

namespace {

using platform::PortClassPin;
using ua::test::WaveFormat;

class WaveMiniportConcurrencyTest : public ua::test::WaveTest {};

TEST_F(WaveMiniportConcurrencyTest, CallbacksRacingTheClosesNeverReachAStreamThatIsGone) {
    CUSBAudioAdapter* a = bringUpWave(platform::usb::builtInUnit());
    CUSBAudioWaveMiniport* m = miniport(a);
    ASSERT_NE(m, nullptr);
    const ULONG rate = a->currentRate;
    PortClassPin* render = nullptr;
    PortClassPin* capture = nullptr;
    ASSERT_EQ(openPin(streamPin(a, false).id, WaveFormat(2, 16, rate), &render), STATUS_SUCCESS);
    ASSERT_EQ(openPin(streamPin(a, true).id, WaveFormat(2, 16, rate), &capture), STATUS_SUCCESS);
    ASSERT_EQ(setState(render, KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(setState(capture, KSSTATE_RUN), STATUS_SUCCESS);

    std::atomic<bool> stop{false};
    std::atomic<ULONG64> entered{0};
    std::thread dpc([&] {
        while (!stop.load()) {
            for (UCHAR d : {UCHAR{0}, UCHAR{1}}) {
                m->NotifyStream(d);
                m->UpdatePosition(d, 0, 1);
                m->SilenceStream(d, nullptr, 0);
                if (m->TryEnterStream(d)) {
                    ++entered;
                    m->LeaveStream(d);
                }
            }
        }
    });
    run(200);
    closePin(render);
    run(20);
    closePin(capture);
    run(20);
    stop = true;
    dpc.join();

    EXPECT_GT(entered.load(), 0u) << "the callbacks never met a running stream";
    for (UCHAR d : {UCHAR{0}, UCHAR{1}}) {
        EXPECT_FALSE(m->TryEnterStream(d));
        EXPECT_EQ(m->ReferenceStream(d), nullptr);
    }
    EXPECT_EQ(m->renderStream, nullptr);
    EXPECT_EQ(m->captureStream, nullptr);
    EXPECT_EQ(a->renderUsers + a->captureUsers, 0u);
}

}  // namespace
