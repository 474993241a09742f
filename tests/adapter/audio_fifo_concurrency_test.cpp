// A capture ring shared by a producer at DISPATCH_LEVEL (the capture path), a
// consumer at PASSIVE_LEVEL (READ completion) and a thread that rebalances it
// against the playback ring, all at once: no race, no lost or reordered data,
// and every offered byte accounted for at the end.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "kernel/adapter/audio_fifo.h"
#include "kernel/usbaudio/allocation_settings.h"
#include "tests/support/machine_fixture.h"

namespace {

using usbaudio::kFifoCapture;
using usbaudio::kFifoPlayback;

class AudioFifoConcurrencyTest : public ua::test::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        SelectDriverAllocationSettings();
    }
};

TEST_F(AudioFifoConcurrencyTest, ProducerAndConsumerKeepTheDataInOrder) {
    constexpr ULONG kWordBytes = 4;
    constexpr ULONG kWords = 200000;
    CAudioFifo capture(kFifoCapture);
    CAudioFifo playback(kFifoPlayback);
    ASSERT_EQ(capture.Allocate(kWordBytes, 64, 0), STATUS_SUCCESS);
    ASSERT_EQ(playback.Allocate(kWordBytes, 64, 0), STATUS_SUCCESS);
    capture.Start();

    std::atomic<bool> produced{false};
    std::atomic<bool> consumed{false};
    unsigned long long offeredBytes = 0;

    std::thread producer([&] {
        platform::ScopedIrql dpc(DISPATCH_LEVEL);
        std::mt19937 random(1);
        std::vector<ULONG> chunk(16);
        ULONG next = 1;
        while (next <= kWords) {
            const ULONG words = std::min<ULONG>(1 + random() % 16, kWords - next + 1);
            for (ULONG i = 0; i < words; ++i) chunk[i] = next++;
            // Whatever does not fit is booked as debt: the words are lost and
            // the consumer gets as many fill words later.
            EXPECT_LE(capture.Write(chunk.data(), words * kWordBytes, FALSE), words * kWordBytes);
            offeredBytes += words * kWordBytes;
        }
        produced.store(true);
    });

    unsigned long long readBytes = 0;
    ULONG dataWords = 0;
    ULONG fillWords = 0;
    std::thread consumer([&] {
        std::mt19937 random(2);
        std::vector<ULONG> out(16);
        ULONG last = 0;
        for (;;) {
            const bool finished = produced.load();
            const ULONG words = 1 + random() % 16;
            const ULONG got = capture.Read(out.data(), words * kWordBytes, TRUE);
            EXPECT_EQ(got % kWordBytes, 0u);
            for (ULONG i = 0; i < got / kWordBytes; ++i) {
                if (out[i] == 0) {
                    ++fillWords;
                } else {
                    EXPECT_GT(out[i], last) << "data out of order";
                    last = out[i];
                    ++dataWords;
                }
            }
            readBytes += got;
            if (finished && got == 0) break;
        }
        consumed.store(true);
    });

    std::thread rebalancer([&] {
        while (!consumed.load()) CAudioFifo::RebalanceLocked(capture, playback);
    });

    producer.join();
    consumer.join();
    rebalancer.join();

    const usbaudio::FifoState end = capture.Snapshot();
    EXPECT_EQ(end.level, 0u);
    EXPECT_EQ(end.debt, 0);
    // Every offered byte was either delivered or paid back as a fill byte.
    EXPECT_EQ(readBytes, offeredBytes);
    EXPECT_EQ(dataWords + fillWords, kWords);
    EXPECT_GT(dataWords, 0u);
    capture.Free();
    playback.Free();
}

}  // namespace
