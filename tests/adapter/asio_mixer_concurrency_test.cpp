// The mixer started and stopped by a session while render DPCs mix into their
// transfers and the render thread recomputes the offset: the kernel and the
// scratch buffer are seen together or not at all.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/adapter/adapter_test_support.h"

namespace ua::test {
namespace {

class AsioMixerConcurrencyTest : public AdapterTest {};

TEST_F(AsioMixerConcurrencyTest, StartAndStopRaceTheRenderPath) {
    CUSBAudioAdapter* a = start(platform::usb::builtInUnit());
    constexpr ULONG kFrameBytes = 4;
    a->DeviceFormat(Direction::Render) = {WAVE_FORMAT_PCM, 2, 16, 48000, kFrameBytes};
    a->renderTransferBytes = 384;
    a->tuning = {8, 8, 1, 8};
    CAudioFifo& ring = a->asioTransport.playbackRing;
    ASSERT_EQ(ring.Allocate(kFrameBytes, 1024, 0), STATUS_SUCCESS);
    ring.Start();

    std::atomic<bool> done{false};
    std::atomic<ULONG> mixes{0};
    std::thread dpc([&] {
        std::vector<UCHAR> transfer(384, 0x10);
        const std::vector<UCHAR> data(384, 0x01);
        while (!done.load()) {
            ring.Write(data.data(), static_cast<ULONG>(data.size()), TRUE);
            a->asioMixer.MixIntoBuffer(static_cast<ULONG>(transfer.size()), transfer.data());
            mixes.fetch_add(1);
        }
    });
    std::thread renderThread([&] {
        while (!done.load()) a->asioMixer.ComputeOffset();
    });
    for (int round = 0; round < 300; ++round) {
        ASSERT_EQ(a->asioMixer.Start(), STATUS_SUCCESS);
        // Let the other side mix at least once while started, every few rounds.
        if (round % 50 == 0) {
            const ULONG seen = mixes.load();
            while (mixes.load() < seen + 2) std::this_thread::yield();
        }
        a->asioMixer.Stop();
    }
    done = true;
    dpc.join();
    renderThread.join();
    EXPECT_EQ(a->asioMixer.scratch, nullptr);
    ring.Free();
}

}  // namespace
}  // namespace ua::test
