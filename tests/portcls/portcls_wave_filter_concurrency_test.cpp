// Pin creates and closes of one filter are serialised: racing creates of a
// pin with one instance give one pin, and the miniport's NewStream is never
// entered twice at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/portcls/wave_filter.h"
#include "tests/portcls/portcls_fakes.h"

namespace {

using pctest::g_counts;

// Four threads at once create pins on one wave filter, then race to close the ones they got, for
// 50 rounds on the same file object. Each round must end with one render and one capture pin open
// and the other creates refused as busy. The next round depends on those closes having freed both
// instances. The shared counters are read after the last round.
class WaveFilterConcurrencyTest : public pctest::AdapterDriverTest {};

TEST_F(WaveFilterConcurrencyTest, RacingCreatesOfOnePinGiveOneStream) {
    PDEVICE_OBJECT fdo = addAdapterDevice();
    ASSERT_EQ(STATUS_SUCCESS, start(fdo));
    ASSERT_EQ(STATUS_SUCCESS, install(fdo, u"wave_48000"));
    HANDLE handle = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, io().openFile(fdo, u"\\wave_48000", FILE_ALL_ACCESS, &handle));
    PFILE_OBJECT filter = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, ObReferenceObjectByHandle(handle, 0, *IoFileObjectType, KernelMode,
                                                        reinterpret_cast<PVOID*>(&filter), nullptr));
    const KSDATAFORMAT_WAVEFORMATEX format = pctest::pcmFormat(2, 16, 48000);

    constexpr int kThreads = 4;
    constexpr int kRounds = 50;
    for (int round = 0; round < kRounds; ++round) {
        // Each thread writes its own slot, so the vectors need no lock; the joins come before the
        // reads.
        std::vector<platform::PortClassPin*> pins(kThreads, nullptr);
        std::vector<NTSTATUS> results(kThreads, STATUS_UNSUCCESSFUL);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                ready.fetch_add(1);
                // Holds each thread until all four have started, so that the creates overlap.
                // Threads 0 and 2 then ask for pin 0, threads 1 and 3 for pin 1: one winner and
                // one refusal per pin.
                while (ready.load() < kThreads) {
                }
                // Render and capture pins of the same filter race too.
                results[t] = platform::createPin(filter, t % 2, &format.DataFormat, &pins[t]);
            });
        }
        for (std::thread& thread : threads) thread.join();
        int opened[2] = {0, 0};
        for (int t = 0; t < kThreads; ++t) {
            if (NT_SUCCESS(results[t])) {
                ++opened[t % 2];
            } else {
                EXPECT_EQ(STATUS_DEVICE_BUSY, results[t]);
            }
        }
        EXPECT_EQ(1, opened[0]);
        EXPECT_EQ(1, opened[1]);
        // Closes race too.
        threads.clear();
        for (int t = 0; t < kThreads; ++t) {
            if (pins[t] != nullptr) threads.emplace_back([pin = pins[t]] { platform::closePin(pin); });
        }
        for (std::thread& thread : threads) thread.join();
    }
    EXPECT_FALSE(g_counts.overlappingNewStream);
    // Two streams in each of 50 rounds make 100; a refused create that still reached NewStream
    // would raise the count.
    EXPECT_EQ(2 * kRounds, g_counts.newStreams);
    EXPECT_EQ(2 * kRounds, g_counts.streamsDestroyed);
    ObDereferenceObject(filter);
    ZwClose(handle);
}

}  // namespace
