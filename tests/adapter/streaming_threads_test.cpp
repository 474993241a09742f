// The streaming threads under the manual clock: nested and duplex starts and
// stops, transfers kept in flight, explicit-feedback gating (a failing first
// read must not hang the stop), recovery after failed transfers, and starts
// that fail part way (nothing may be left selected or running). Every test
// ends with the machine's leak checks (pool, lookasides, threads).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "kernel/adapter/streaming_threads.h"
#include "platform/km/ke.h"
#include "platform/usb/iso_engine.h"
#include "tests/adapter/streaming_test_support.h"

namespace {

using platform::usb::FaultRule;
using platform::usb::IsoFault;
using platform::usb::UnitDescription;
using ua::test::requestOf;
namespace uac = platform::uac;

class StreamingTest : public ua::test::StreamingTest {
protected:
    // What a stopped direction must look like.
    void expectStopped(CUSBAudioAdapter* a) {
        ua::test::StreamingTest::expectStopped(a);
        for (AudioStreamingInterface* s : {a->audioFunction.renderInterface, a->audioFunction.captureInterface}) {
            if (s != nullptr) {
                EXPECT_EQ(s->currentAlternate, 0u);
            }
        }
    }
    // After a failed start or the last stop: no count, the stop events set,
    // and on the unit's side every streaming interface at alternate 0 with no
    // stream open.
    void expectIdle(CUSBAudioAdapter* a, ULONG port) {
        EXPECT_EQ(a->renderStartCount, 0u);
        EXPECT_EQ(a->captureStartCount, 0u);
        expectStopped(a);
        EXPECT_NE(KeReadStateEvent(&a->renderStopEvent), 0);
        EXPECT_NE(KeReadStateEvent(&a->captureStopEvent), 0);
        for (AudioStreamingInterface* s : {a->audioFunction.renderInterface, a->audioFunction.captureInterface}) {
            if (s != nullptr) {
                EXPECT_EQ(unit(port).alternateSetting(s->interfaceNumber), 0u) << "interface " << +s->interfaceNumber;
            }
        }
        EXPECT_TRUE(unit(port).iso().openSlots().empty());
    }
    // With the fault gone the same adapter starts and stops as usual.
    void expectStartsAgain(CUSBAudioAdapter* a, ULONG port, BOOLEAN capture) {
        unit(port).clearFaults();
        unit(port).iso().clearFaults();
        pool().clearFaults();
        ASSERT_EQ(startStream(a, capture), STATUS_SUCCESS);
        EXPECT_EQ(capture ? a->captureStartCount : a->renderStartCount, 1u);
        EXPECT_NE(capture ? a->captureThread : a->renderThread, nullptr);
        EXPECT_NE(a->InterfaceOf(DirectionOf(capture))->currentAlternate, 0u);
        EXPECT_EQ(stopStream(a, capture), STATUS_SUCCESS);
        expectIdle(a, port);
    }
    // A fault armed on a fresh unit and adapter before a start; `status` 0
    // takes any failure, `trace` names the step that failed.
    struct StartFault {
        const char* name;
        std::function<void(ULONG port, CUSBAudioAdapter*)> arm;
        NTSTATUS status;
        const char* trace;
        std::function<void(ULONG port, CUSBAudioAdapter*)> check = nullptr;
    };
    void expectStartFails(UnitDescription description, BOOLEAN capture, const StartFault& fault) {
        const ULONG port = plug(std::move(description));
        CUSBAudioAdapter* a = create();
        ASSERT_EQ(a->Init(pdo(port), pdo(port)), STATUS_SUCCESS);
        unit(port).clearWireLog();
        fault.arm(port, a);
        const NTSTATUS status = startStream(a, capture);
        EXPECT_FALSE(NT_SUCCESS(status)) << std::hex << status;
        if (fault.status != 0) {
            EXPECT_EQ(status, fault.status) << std::hex << status;
        }
        EXPECT_TRUE(traces().contains(fault.trace)) << traces().text();
        expectIdle(a, port);
        if (fault.check) fault.check(port, a);
        expectStartsAgain(a, port, capture);
        release();
        traces().clear();
    }
    // The driver-tagged pool allocations one format selection makes.
    uint64_t selectionAllocations(CUSBAudioAdapter* a, BOOLEAN capture) {
        const uint64_t before = pool().allocationCount(USBAUDIO_POOL_TAG);
        EXPECT_EQ(a->SelectStreamFormat(DirectionOf(capture)), STATUS_SUCCESS);
        const uint64_t made = pool().allocationCount(USBAUDIO_POOL_TAG) - before;
        EXPECT_EQ(a->ClearStreamFormat(DirectionOf(capture)), STATUS_SUCCESS);
        return made;
    }
    // SET_INTERFACE for one interface, any alternate.
    static FaultRule refuseSetInterface(UCHAR interfaceNumber) {
        return FaultRule::stall(requestOf(0x01, USB_REQUEST_SET_INTERFACE, std::nullopt, interfaceNumber));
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

// The thread routines end through PsTerminateSystemThread, which stops on any
// lock, mutex or raised IRQL left at the call; without an adapter they end at once.
TEST_F(StreamingTest, ThreadRoutinesWithoutAnAdapterEndAtOnce) {
    for (PKSTART_ROUTINE entry : {usbaudio::RenderThreadEntry, usbaudio::CaptureThreadEntry}) {
        HANDLE handle = nullptr;
        ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, entry, nullptr),
                  STATUS_SUCCESS);
        PVOID thread = nullptr;
        ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr),
                  STATUS_SUCCESS);
        ZwClose(handle);
        EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
        EXPECT_EQ(static_cast<PKTHREAD>(thread)->ExitStatus, STATUS_INVALID_PARAMETER);
        ObDereferenceObject(thread);
    }
    EXPECT_TRUE(traces().contains("render thread without an adapter"));
    EXPECT_TRUE(traces().contains("capture thread without an adapter"));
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

// The units with one direction, for the start-failure cases.
struct OneDirectionUnit {
    const char* name;
    UnitDescription (*describe)();
    BOOLEAN capture;
};
const OneDirectionUnit kOneDirectionUnits[] = {{"render", platform::usb::uac2RenderOnly, FALSE},
                                               {"capture", platform::usb::uac2CaptureOnly, TRUE}};

TEST_F(StreamingTest, FailedStartOfOneDirectionLeavesItStoppedAndTheNextStartWorks) {
    for (const OneDirectionUnit& u : kOneDirectionUnits) {
        const StartFault faults[] = {
            {"alternate refused",
             [this, &u](ULONG port, CUSBAudioAdapter* a) {
                 unit(port).addFault(refuseSetInterface(a->InterfaceOf(DirectionOf(u.capture))->interfaceNumber));
             },
             0, "format selection failed"},
            {"thread not created", [](ULONG, CUSBAudioAdapter*) { platform::failNextSystemThreadCreations(1); },
             STATUS_INSUFFICIENT_RESOURCES, "thread not created"},
        };
        for (const StartFault& f : faults) {
            SCOPED_TRACE(::testing::Message() << u.name << ", " << f.name);
            expectStartFails(u.describe(), u.capture, f);
        }
    }
}

// Each driver allocation of the format selection fails in turn, the last one
// after the unit has taken the new alternate.
TEST_F(StreamingTest, EveryFailedAllocationOfTheFormatSelectionLeavesTheDirectionStopped) {
    for (const OneDirectionUnit& u : kOneDirectionUnits) {
        uint64_t allocations = 0;
        {
            const ULONG port = plug(u.describe());
            CUSBAudioAdapter* a = create();
            ASSERT_EQ(a->Init(pdo(port), pdo(port)), STATUS_SUCCESS);
            allocations = selectionAllocations(a, u.capture);
            release();
        }
        ASSERT_GT(allocations, 0u);
        for (uint64_t n = 1; n <= allocations; ++n) {
            SCOPED_TRACE(::testing::Message() << u.name << ", allocation " << n << " of " << allocations);
            uint64_t injected = 0;
            const StartFault fault{"allocation fails",
                                   [&](ULONG, CUSBAudioAdapter*) {
                                       injected = pool().injectedFailures();
                                       pool().failNthAllocation(n, USBAUDIO_POOL_TAG);
                                   },
                                   0, "start failed",
                                   [&](ULONG, CUSBAudioAdapter*) {
                                       EXPECT_EQ(pool().injectedFailures(), injected + 1);
                                   }};
            expectStartFails(u.describe(), u.capture, fault);
        }
    }
}

TEST_F(StreamingTest, FailedSecondDirectionOfADuplexStartUndoesTheFirst) {
    // Capture is selected, then render; capture's thread starts, then render's.
    // Each fault lets capture get that far.
    const auto captureWasSelected = [this](ULONG port, CUSBAudioAdapter* a) {
        bool selected = false;
        for (const auto& r : unit(port).setups(requestOf(0x01, USB_REQUEST_SET_INTERFACE, std::nullopt,
                                                         a->audioFunction.captureInterface->interfaceNumber))) {
            selected = selected || r.setup.wValue != 0;
        }
        EXPECT_TRUE(selected);
    };
    const StartFault faults[] = {
        {"render alternate refused",
         [this](ULONG port, CUSBAudioAdapter* a) {
             unit(port).addFault(refuseSetInterface(a->audioFunction.renderInterface->interfaceNumber));
         },
         0, "render format selection failed", captureWasSelected},
        // The first validity read (capture's thread start) passes, render's never do.
        {"render clock never valid",
         [this](ULONG port, CUSBAudioAdapter*) {
             const auto validity = requestOf(uac::kRequestTypeClassInterfaceIn, uac::kRequestCur,
                                             static_cast<USHORT>(uac::kCsClockValid << 8));
             unit(port).addFault(FaultRule::replyWith(validity, ua::test::Bytes{0}).after(1));
         },
         STATUS_UNSUCCESSFUL, "render clock not valid", captureWasSelected},
        {"capture thread not created", [](ULONG, CUSBAudioAdapter*) { platform::failNextSystemThreadCreations(1); },
         STATUS_INSUFFICIENT_RESOURCES, "capture thread not created", captureWasSelected},
    };
    for (const StartFault& f : faults) {
        SCOPED_TRACE(f.name);
        expectStartFails(platform::usb::builtInUnit(), FALSE, f);
    }
}

// No render transfer is ever sent, so render never completes one: with
// explicit feedback every feedback read fails; linked to capture, every capture
// read fails and the render-rate measurement never ends. The start wait runs
// its 10 s and the start counts as done.
TEST_F(StreamingTest, StartWaitRunsOutAfterTenSecondsAndCountsAsStarted) {
    struct Case {
        const char* name;
        UnitDescription (*describe)();
        UCHAR failing;
    };
    for (const Case& c : {Case{"explicit feedback", platform::usb::uac2RenderOnly, 0x81},
                          Case{"linked duplex", platform::usb::builtInUnit, 0x82}}) {
        SCOPED_TRACE(c.name);
        const ULONG port = plug(c.describe());
        CUSBAudioAdapter* a = create();
        ASSERT_EQ(a->Init(pdo(port), pdo(port)), STATUS_SUCCESS);
        unit(port).iso().addFault(IsoFault::failTransfer(c.failing));
        const platform::Ticks begin = machine().clock().now();
        EXPECT_EQ(startStream(a, FALSE), STATUS_TIMEOUT);
        const platform::Ticks elapsed = machine().clock().now() - begin;
        EXPECT_GE(elapsed, usbaudio::kStartWaitTimeout);
        EXPECT_LT(elapsed, usbaudio::kStartWaitTimeout + 5 * platform::kTicksPerSecond);
        EXPECT_TRUE(traces().contains("render start wait ended"));
        EXPECT_EQ(a->renderStartCount, 1u);
        EXPECT_NE(a->renderThread, nullptr);
        EXPECT_EQ(a->renderInFlight, 0u);
        if (a->audioFunction.captureInterface != nullptr) {
            EXPECT_EQ(a->captureStartCount, 1u);
            EXPECT_NE(a->captureThread, nullptr);
        }
        EXPECT_EQ(stopStream(a, FALSE), STATUS_SUCCESS);
        expectIdle(a, port);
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
    a->DeviceFormat(Direction::Capture).blockAlign = 6;
    a->DeviceFormat(Direction::Render).blockAlign = 8;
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
