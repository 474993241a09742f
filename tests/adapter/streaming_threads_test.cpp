// The streaming threads under the manual clock: nested and duplex starts and
// stops, transfers kept in flight, explicit-feedback gating (a failing first
// read must not hang the stop), and recovery after failed transfers. Every
// test ends with the machine's leak checks (pool, lookasides, threads).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "kernel/adapter/streaming_threads.h"
#include "platform/usb/iso_engine.h"
#include "tests/adapter/adapter_test_support.h"

namespace {

using platform::usb::IsoFault;
using ua::test::AdapterTest;

class StreamingTest : public AdapterTest {
protected:
    // Runs op on a thread of its own while this one moves the clock a
    // millisecond at a time; the step is paced so the threads keep up.
    NTSTATUS drive(const std::function<NTSTATUS()>& op, int64_t limitMs = 60'000) {
        std::atomic<bool> done{false};
        NTSTATUS result = STATUS_UNSUCCESSFUL;
        std::thread worker([&] {
            result = op();
            done = true;
        });
        int64_t ms = 0;
        while (!done) {
            if (ms++ > limitMs) {
                std::fprintf(stderr, "operation still blocked after %lld ms of machine time\n",
                             static_cast<long long>(limitMs));
                std::abort();
            }
            step();
        }
        worker.join();
        return result;
    }
    void run(int64_t ms) {
        for (int64_t i = 0; i < ms; ++i) step();
    }
    void step() {
        machine().clock().advanceMs(1);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    NTSTATUS startStream(CUSBAudioAdapter* a, BOOLEAN capture) {
        return drive([=] { return a->StartStream(capture); });
    }
    NTSTATUS stopStream(CUSBAudioAdapter* a, BOOLEAN capture) {
        return drive([=] { return a->StopStream(capture); });
    }
    // What a stopped direction must look like.
    void expectStopped(CUSBAudioAdapter* a) {
        EXPECT_EQ(a->renderThread, nullptr);
        EXPECT_EQ(a->captureThread, nullptr);
        EXPECT_EQ(a->renderInFlight, 0u);
        EXPECT_EQ(a->captureInFlight, 0u);
        EXPECT_EQ(a->feedbackInFlight, 0u);
        EXPECT_NE(KeReadStateEvent(&a->renderDrainedEvent), 0);
        EXPECT_NE(KeReadStateEvent(&a->captureDrainedEvent), 0);
        EXPECT_NE(KeReadStateEvent(&a->feedbackDrainedEvent), 0);
        EXPECT_TRUE(IsListEmpty(&a->renderContexts));
        for (AudioStreamingInterface* s : {a->audioFunction.renderInterface, a->audioFunction.captureInterface}) {
            if (s != nullptr) {
                EXPECT_EQ(s->currentAlternate, 0u);
            }
        }
    }
};

TEST_F(StreamingTest, DuplexStartsMoveBothDirectionsAndKeepTransfersInFlight) {
    CUSBAudioAdapter* a = start(platform::usb::builtInUnit());
    ASSERT_TRUE(NT_SUCCESS(startStream(a, FALSE)));
    EXPECT_EQ(a->renderStartCount, 1u);
    EXPECT_EQ(a->captureStartCount, 1u);
    EXPECT_NE(a->renderThread, nullptr);
    EXPECT_NE(a->captureThread, nullptr);

    // A few seconds of frames: every slot stays busy, refilled by completions.
    run(3000);
    EXPECT_EQ(a->renderInFlight, a->tuning.param2);
    EXPECT_EQ(a->captureInFlight, a->tuning.param4);
    EXPECT_NE(KeReadStateEvent(&a->renderStartedEvent), 0);
    EXPECT_NE(KeReadStateEvent(&a->captureStartedEvent), 0);

    // The second stream raises both counts; its stop stops nothing.
    PKTHREAD render = a->renderThread;
    ASSERT_TRUE(NT_SUCCESS(startStream(a, TRUE)));
    EXPECT_EQ(a->renderStartCount, 2u);
    EXPECT_EQ(a->captureStartCount, 2u);
    EXPECT_EQ(stopStream(a, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(a->renderStartCount, 1u);
    EXPECT_EQ(a->captureStartCount, 1u);
    EXPECT_EQ(a->renderThread, render);
    run(200);
    EXPECT_EQ(a->renderInFlight, a->tuning.param2);

    EXPECT_EQ(stopStream(a, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(a->renderStartCount, 0u);
    EXPECT_EQ(a->captureStartCount, 0u);
    expectStopped(a);

    // Started again after a full stop.
    ASSERT_TRUE(NT_SUCCESS(startStream(a, TRUE)));
    run(500);
    EXPECT_EQ(a->captureInFlight, a->tuning.param4);
    EXPECT_EQ(stopStream(a, TRUE), STATUS_SUCCESS);
    expectStopped(a);
}

TEST_F(StreamingTest, StopWithoutStartAndStartAfterRemoval) {
    CUSBAudioAdapter* a = start(platform::usb::builtInUnit());
    EXPECT_EQ(stopStream(a, FALSE), STATUS_SUCCESS);
    EXPECT_TRUE(traces().contains("stop without a start"));
    EXPECT_EQ(a->renderStartCount, 0u);

    a->Shutdown();
    EXPECT_EQ(startStream(a, FALSE), STATUS_DELETE_PENDING);
    EXPECT_EQ(a->renderStartCount, 0u);
    expectStopped(a);
}

TEST_F(StreamingTest, DuplexCountsThatDifferRefuseStartAndStop) {
    CUSBAudioAdapter* a = start(platform::usb::builtInUnit());
    a->renderStartCount = 1;
    EXPECT_EQ(startStream(a, TRUE), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(stopStream(a, TRUE), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(a->renderStartCount, 1u);
    a->renderStartCount = 0;
    expectStopped(a);
}

TEST_F(StreamingTest, ShutdownStopsEveryCountedStart) {
    CUSBAudioAdapter* a = start(platform::usb::builtInUnit());
    ASSERT_TRUE(NT_SUCCESS(startStream(a, FALSE)));
    ASSERT_TRUE(NT_SUCCESS(startStream(a, TRUE)));
    run(200);
    drive([=] {
        a->Shutdown();
        return STATUS_SUCCESS;
    });
    EXPECT_EQ(a->renderStartCount, 0u);
    EXPECT_EQ(a->captureStartCount, 0u);
    expectStopped(a);
}

TEST_F(StreamingTest, ExplicitFeedbackReleasesRenderOnlyAfterAGoodRead) {
    const ULONG port = plug(platform::usb::uac2RenderOnly());
    CUSBAudioAdapter* a = create();
    ASSERT_EQ(a->Init(pdo(port), pdo(port)), STATUS_SUCCESS);

    // Feedback reads that always fail: no render transfer is ever sent, the
    // start wait runs out (counted as started) and the stop still returns.
    unit(port).iso().addFault(IsoFault::failTransfer(0x81));
    EXPECT_EQ(startStream(a, FALSE), STATUS_TIMEOUT);
    EXPECT_TRUE(a->HasExplicitRenderFeedback());  // its pipe exists once the alternate is selected
    EXPECT_EQ(a->renderStartCount, 1u);
    EXPECT_EQ(a->feedbackValid, 0u);
    EXPECT_EQ(a->renderInFlight, 0u);
    EXPECT_TRUE(traces().contains("render recovery"));
    EXPECT_EQ(stopStream(a, FALSE), STATUS_SUCCESS);
    expectStopped(a);

    // Good reads: the first releases the render units, once.
    unit(port).iso().clearFaults();
    ASSERT_EQ(startStream(a, FALSE), STATUS_SUCCESS);
    run(1000);
    EXPECT_EQ(a->feedbackValid, 1u);
    EXPECT_EQ(a->renderInFlight, a->tuning.param2);
    EXPECT_GT(a->feedbackInFlight, 0u);
    EXPECT_EQ(stopStream(a, FALSE), STATUS_SUCCESS);
    expectStopped(a);
}

TEST_F(StreamingTest, FailedTransfersRecoverAndStreamingGoesOn) {
    struct Case {
        const char* name;
        UCHAR endpoint;
        const char* trace;
    };
    for (const Case& c : {Case{"render", 0x01, "render recovery"}, Case{"capture", 0x82, "capture recovery"}}) {
        SCOPED_TRACE(c.name);
        const ULONG port = plug(platform::usb::builtInUnit());
        CUSBAudioAdapter* a = create();
        ASSERT_EQ(a->Init(pdo(port), pdo(port)), STATUS_SUCCESS);
        ASSERT_TRUE(NT_SUCCESS(startStream(a, FALSE)));
        run(500);
        unit(port).iso().addFault(IsoFault::failTransfer(c.endpoint).only(2));
        run(2000);
        EXPECT_TRUE(traces().contains(c.trace));
        // Linked directions: a capture failure puts render into recovery too.
        EXPECT_TRUE(traces().contains("render recovery"));
        EXPECT_EQ(a->renderInFlight, a->tuning.param2);
        EXPECT_EQ(a->captureInFlight, a->tuning.param4);
        EXPECT_EQ(stopStream(a, FALSE), STATUS_SUCCESS);
        expectStopped(a);
        release();
        traces().clear();
    }
}

TEST_F(StreamingTest, RateMeasurementGivesSignedDeviation) {
    CUSBAudioAdapter* a = start(platform::usb::builtInUnit());
    // Two contexts, two capture reads each; capture 2x3 bytes, render 2x4.
    a->tuning.param1 = 2;
    a->tuning.param2 = 2;
    a->tuning.param3 = 1;
    a->DeviceFormat(TRUE).blockAlign = 6;
    a->DeviceFormat(FALSE).blockAlign = 8;
    a->renderNominalBytes = 8 * 100;
    StreamTransferContext contexts[2]{};
    for (auto& c : contexts) InsertTailList(&a->renderContexts, &c.link);
    a->measuring = 1;
    for (ULONG bytes : {6u * 50, 6u * 50, 6u * 49, 6u * 48}) usbaudio::CountPacket(*a, bytes);
    EXPECT_EQ(contexts[0].byteCount, 8u * 100);
    EXPECT_EQ(contexts[1].byteCount, 8u * 97);
    EXPECT_EQ(a->measuredDeviation, -3);
    EXPECT_EQ(a->measuring, 0u);
    EXPECT_NE(KeReadStateEvent(&a->measurementDoneEvent), 0);
    InitializeListHead(&a->renderContexts);

    // An empty list ends the measurement at once.
    a->measuring = 1;
    KeClearEvent(&a->measurementDoneEvent);
    usbaudio::CountPacket(*a, 6);
    EXPECT_EQ(a->measuring, 0u);
    EXPECT_NE(KeReadStateEvent(&a->measurementDoneEvent), 0);
}

}  // namespace
