// The streaming threads on the real-time clock: starts and stops from two
// threads at once on the built-in unit while completions, DPCs and the threads
// run on their own; every start is balanced by a stop and nothing leaks.
#include <thread>

#include "kernel/adapter/streaming_threads.h"
#include "tests/adapter/adapter_test_support.h"

namespace {

class StreamingConcurrencyTest : public ua::test::AdapterTest {
protected:
    platform::MachineOptions machineOptions() override {
        platform::MachineOptions options;
        options.clock = platform::ClockDrive::RealTime;
        options.scatteredUsbCompletions = true;
        return options;
    }
};

TEST_F(StreamingConcurrencyTest, StartsAndStopsFromTwoThreadsStayBalanced) {
    CUSBAudioAdapter* a = start(platform::usb::builtInUnit());
    auto cycle = [a](BOOLEAN capture) {
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(NT_SUCCESS(a->StartStream(capture)));
            EXPECT_EQ(a->StopStream(capture), STATUS_SUCCESS);
        }
    };
    std::thread render(cycle, FALSE), capture(cycle, TRUE);
    render.join();
    capture.join();
    EXPECT_EQ(a->renderStartCount, 0u);
    EXPECT_EQ(a->captureStartCount, 0u);
    EXPECT_EQ(a->renderThread, nullptr);
    EXPECT_EQ(a->captureThread, nullptr);
    EXPECT_EQ(a->renderInFlight, 0u);
    EXPECT_EQ(a->captureInFlight, 0u);
}

}  // namespace
