// Streams through the adapter's transfer processing on the catalogue units with
// a stand-in miniport (TestStreamSource): the render stream's counter pattern
// must come out of the unit byte for byte in the unit's format, and capture
// must bring every frame the unit produced, for seconds of frames at drifting
// clocks. Then faults: failed transfers recover and streaming goes on, and a
// unit unplugged mid-stream lets stop, close and Shutdown return. Every test
// ends with the machine's leak checks.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <ostream>
#include <string>
#include <vector>

#include "tests/adapter/streaming_test_support.h"

namespace {

using platform::usb::IsoFault;
using platform::usb::Recording;
using platform::usb::SampleFormat;
using platform::usb::UnitDescription;
using ua::stream::CaptureStats;
using ua::stream::PlayedCheck;
using ua::stream::RenderStats;
using ua::test::kCaptureClientBits;
using ua::test::kChannels;
using ua::test::kRenderClientBits;
using ua::test::kRenderEndpoint;

// Adds nothing to StreamingTest. It gives the plain tests below a suite of their own and serves as
// the base of the parameterised fixture.
class TransferStreamingTest : public ua::test::StreamingTest {};

// ---- Every frame, in order, on every unit ---------------------------------------

struct StreamCase {
    // Points at a string literal, so the copies streamCases returns stay valid after its local
    // table is gone.
    const char* name;
    // A factory rather than a finished description: every case builds its own copy, which the test
    // may change and then move into bringUp.
    UnitDescription (*unit)();
    UCHAR captureEndpoint;  // 0: none
    LONG driftPpm;
};

// GoogleTest finds this by argument-dependent lookup and prints the case with it. Without it a
// failure would show the struct's raw bytes.
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name << " at " << c.driftPpm << " ppm"; }

class UnitStreamingTest : public TransferStreamingTest, public ::testing::WithParamInterface<StreamCase> {};

// One start, ten seconds of streaming and one stop. Nearly all checks run after the streams are
// closed, when the recording and the source's counters can be compared as final totals.
TEST_P(UnitStreamingTest, RenderPlaysWhatWasQueuedAndCaptureDeliversEveryFrame) {
    const StreamCase& c = GetParam();
    UnitDescription d = c.unit();
    d.behaviour.driftPpm = c.driftPpm;
    // Taken here because the next statement moves the description away. The render check needs it
    // later to bound what the FIFO could still hold.
    const ULONG fifoMs = d.behaviour.streams.fifo.capacityMs;
    CUSBAudioAdapter* a = bringUp(std::move(d));
    const bool render = hasRender(a);
    const bool capture = hasCapture(a);
    // Ties the table to the unit: a wrong endpoint entry would otherwise skip the capture checks
    // or count frames on an endpoint that sends none.
    ASSERT_EQ(capture, c.captureEndpoint != 0);
    openStreams(a);
    // A fatal assertion inside a helper returns only from that helper, so the test has to look for
    // it and leave by itself.
    if (HasFatalFailure()) return;
    const ULONG rate = a->currentRate;

    const BOOLEAN direction = startDirection(a);
    ASSERT_EQ(startStream(a, direction), STATUS_SUCCESS);
    // Without render the empty format is just a placeholder; every use of it sits behind the
    // render flag.
    const SampleFormat renderFormat = render ? streamedFormat(a, FALSE) : SampleFormat{};
    const bool explicitFeedback = a->HasExplicitRenderFeedback();
    // The feedback pipe is followed only when the adapter reports explicit feedback; otherwise 0
    // is stored and not used.
    const UCHAR feedbackEndpoint =
        explicitFeedback ? a->audioFunction.renderInterface->feedbackPipe->EndpointAddress : 0;

    // The FIFO level after it settled and just before the stop: a render rate
    // that does not follow the unit's clock moves it by milliseconds over the run.
    constexpr ULONG kSettleMs = 1000;
    constexpr ULONG kStreamMs = 10000;
    run(kSettleMs);
    const ULONG settledLevel = render ? unit(port_).iso().recording(kRenderEndpoint).fifoBytes : 0;
    // The settling time counts towards the total: 1000 ms and then 9000 ms make the 10000 ms that
    // the frame bounds below are worked out from.
    run(kStreamMs - kSettleMs);
    const ULONG finalLevel = render ? unit(port_).iso().recording(kRenderEndpoint).fifoBytes : 0;
    // Read before the stop is asked for, so an underrun while the streams wind down has this frame
    // or a later one and is accepted below.
    const ULONG stopFrame = hc().currentFrame();
    EXPECT_EQ(stopStream(a, direction), STATUS_SUCCESS);
    expectStopped(a);
    closeStreams();

    if (render) {
        SCOPED_TRACE("render");
        const Recording rec = unit(port_).iso().recording(kRenderEndpoint);
        const RenderStats rs = source_->renderStats();
        const PlayedCheck p = ua::stream::checkPlayed(rec.bytes, renderFormat, {kChannels, kRenderClientBits});
        // Fatal, unlike the checks after it: without a first counted frame, the first and last
        // counts would mean nothing.
        ASSERT_TRUE(p.started) << "nothing but silence played";
        EXPECT_TRUE(p.exact);
        // Comparing the two totals shows that the recording kept every byte. If it had dropped
        // some, the pattern check would have seen only part of the stream.
        EXPECT_EQ(rec.totalBytes, rec.bytes.size()) << "the recorder overflowed";
        EXPECT_EQ(p.firstCount, 1u) << "the stream's first frames were not played";
        EXPECT_EQ(p.breaks, 0u);
        EXPECT_EQ(p.corrupt, 0u);
        EXPECT_EQ(p.noisyExtraChannels, 0u);
        EXPECT_EQ(p.underruns, 0u) << p.underrunFrames << " silent frames inside the stream";
        EXPECT_EQ(p.partialBytes, 0u);
        for (const platform::usb::FifoEvent& u : rec.underruns) {
            EXPECT_GE(u.frame, stopFrame) << "the unit ran dry while streaming";
        }
        // The message is evaluated only when the expectation fails, so front() is reached only
        // with at least one overrun in the list.
        EXPECT_TRUE(rec.overruns.empty()) << rec.overruns.size() << " overruns, first at frame "
                                          << rec.overruns.front().frame;
        // Everything queued was played, but for what the FIFO and the last
        // transfer held when the stop closed the stream.
        EXPECT_GT(p.frames, framesIn(rate, kStreamMs) * 9 / 10);
        EXPECT_LE(p.frames, rs.framesQueued);
        // The difference is unsigned: had more frames been played than queued, it would wrap to a
        // huge value and fail here as well as in the check above.
        EXPECT_LE(rs.framesQueued - p.frames, framesIn(rate, fifoMs + a->tuning.param1));
        // The counts must span exactly the frames played. First count 1 and last count 480 call
        // for 480 frames; a skipped or repeated one would make the two sides differ.
        EXPECT_EQ(p.lastCount - p.firstCount + 1, p.frames);
        // The stream's bookkeeping: each queued range consumed, silenced and counted once.
        EXPECT_EQ(rs.silenceOutside, 0u);
        // Equality is right only after the stop, when nothing queued may be left unconsumed. While
        // streaming, both figures may trail what was queued.
        EXPECT_EQ(rs.bytesSilenced, rs.bytesQueued);
        EXPECT_EQ(rs.position, rs.bytesQueued);
        // Two milliseconds of audio in the unit's own frame size: 96 frames of 4 bytes, for
        // example, allow the level to move by 384 bytes.
        const ULONG levelSlack = static_cast<ULONG>(framesIn(rate, 2)) * renderFormat.frameBytes();
        // The levels are unsigned and either may be the larger, so the smaller is taken from the
        // larger; a plain difference could wrap.
        EXPECT_LE(std::max(settledLevel, finalLevel) - std::min(settledLevel, finalLevel), levelSlack)
            << "FIFO level " << settledLevel << " after settling, " << finalLevel << " at the stop";
        if (explicitFeedback) {
            // Render waits for the first feedback read to complete.
            const auto log = unit(port_).wireLog();
            // Returns an iterator into the log copied above, or its end if the endpoint carried no
            // isochronous transfer. The log must therefore outlive both results.
            auto firstOn = [&](UCHAR endpoint) {
                return std::find_if(log.begin(), log.end(), [&](const platform::usb::WireRecord& r) {
                    return r.kind == platform::usb::WireRecord::Kind::Isochronous && r.endpoint == endpoint;
                });
            };
            const auto feedback = firstOn(feedbackEndpoint);
            const auto data = firstOn(kRenderEndpoint);
            // Both searches must have found something before the comparison below dereferences
            // them, hence the fatal assertions.
            ASSERT_NE(feedback, log.end());
            ASSERT_NE(data, log.end());
            EXPECT_GT(data->frame, feedback->frame) << "a render transfer went out before any feedback arrived";
        }
    }
    if (capture) {
        SCOPED_TRACE("capture");
        const CaptureStats cs = source_->captureStats();
        const ULONG64 sent = unit(port_).iso().framesSent(c.captureEndpoint);
        EXPECT_TRUE(cs.exact);
        EXPECT_GT(cs.framesScanned, framesIn(rate, kStreamMs) * 9 / 10);
        EXPECT_EQ(cs.breaks, 0u);
        EXPECT_EQ(cs.corrupt, 0u);
        EXPECT_EQ(cs.rearms, 0u);
        EXPECT_EQ(cs.overruns, 0u);
        EXPECT_EQ(cs.bytesConsumed, cs.bytesDelivered);
        // Ties bytes to frames in the client's format. With 2 channels of 16 bits, 480 frames
        // would be 480 * 2 * 16 / 8 = 1920 bytes; multiplying first keeps the division exact.
        EXPECT_EQ(cs.bytesDelivered, cs.framesScanned * kChannels * kCaptureClientBits / 8);
        // What the unit sent and the stream did not get: the reads in flight at the stop.
        EXPECT_LE(cs.framesScanned, sent);
        // Room for each read in flight, plus 4 ms. With 4 reads of 10 ms, up to 44 ms of frames
        // may have been sent but not delivered.
        EXPECT_LE(sent - cs.framesScanned, framesIn(rate, a->tuning.param4 * a->tuning.param3 + 4));
    }
}

std::vector<StreamCase> streamCases() {
    struct Unit {
        const char* name;
        UnitDescription (*unit)();
        UCHAR captureEndpoint;
        bool drifts;
    };
    // The one-clock unit runs only undrifted: the virtual unit clocks its
    // synchronous render endpoint from the bus and its asynchronous capture
    // from the crystal although both name one clock source, so the two part ways.
    const Unit units[] = {
        {"builtIn", platform::usb::builtInUnit, 0x82, true},
        {"uac1FullSpeedDuplex", platform::usb::uac1FullSpeedDuplex, 0x82, true},
        {"fullSpeedLongInterval", platform::usb::uac1FullSpeedLongInterval, 0x82, false},
        {"duplexOneClock", platform::usb::uac2DuplexOneClock, 0x82, false},
        {"implicitFeedback", platform::usb::uac2ImplicitFeedback, 0x81, true},
        {"captureOnly", platform::usb::uac2CaptureOnly, 0x81, true},
        {"renderOnly", platform::usb::uac2RenderOnly, 0, true},
    };
    std::vector<StreamCase> cases;
    for (const Unit& u : units) {
        for (LONG ppm : {-1000, -500, 0, 500, 1000}) {
            if (u.drifts || ppm == 0) cases.push_back({u.name, u.unit, u.captureEndpoint, ppm});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(UnitsAndDrifts, UnitStreamingTest, ::testing::ValuesIn(streamCases()),
                         [](const auto& info) {
                             const LONG ppm = info.param.driftPpm;
                             return std::string(info.param.name) +
                                    (ppm < 0    ? "_minus" + std::to_string(-ppm)
                                     : ppm == 0 ? std::string("_zero")
                                                : "_plus" + std::to_string(ppm));
                         });

// ---- Recovery from failed transfers -------------------------------------------

// A fault of the unit, or completions held back for `behindMs` while the bus
// runs on (a latency spike): the resubmissions then find the pipes' tracked
// frames passed, and their late packets never go out.
TEST_F(TransferStreamingTest, FailedTransfersRecoverAndDataKeepsFlowing) {
    struct Case {
        const char* name;
        UnitDescription (*unit)();
        IsoFault fault;
        const char* trace;
        ULONG behindMs = 0;
    };
    const IsoFault none = IsoFault::packetError(0x0F);
    const Case cases[] = {
        {"linked render fails", platform::usb::builtInUnit, IsoFault::failTransfer(0x01).after(20).only(2),
         "render recovery"},
        {"linked render packets lost", platform::usb::builtInUnit, IsoFault::packetError(0x01).after(20).only(2),
         "render recovery"},
        {"linked capture fails", platform::usb::builtInUnit, IsoFault::failTransfer(0x82).after(100).only(2),
         "capture recovery"},
        {"linked capture packets lost", platform::usb::builtInUnit, IsoFault::packetError(0x82).after(100).only(2),
         "capture recovery"},
        {"explicit-feedback render fails", platform::usb::uac2RenderOnly,
         IsoFault::failTransfer(0x01).after(20).only(2), "render recovery"},
        {"feedback read fails", platform::usb::uac2RenderOnly, IsoFault::failTransfer(0x81).after(50).only(2),
         "render recovery"},
        {"capture-only read fails", platform::usb::uac2CaptureOnly, IsoFault::failTransfer(0x81).after(100).only(2),
         "capture recovery"},
        {"linked duplex falls behind", platform::usb::builtInUnit, none, "capture recovery", 40},
        {"explicit-feedback render falls behind", platform::usb::uac2RenderOnly, none, "render recovery", 40},
        {"capture-only falls behind", platform::usb::uac2CaptureOnly, none, "capture recovery", 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CUSBAudioAdapter* a = bringUp(c.unit());
        const bool render = hasRender(a);
        const bool capture = hasCapture(a);
        openStreams(a);
        if (HasFatalFailure()) return;
        const ULONG rate = a->currentRate;
        const BOOLEAN direction = startDirection(a);
        ASSERT_EQ(startStream(a, direction), STATUS_SUCCESS);
        const SampleFormat renderFormat = render ? streamedFormat(a, FALSE) : SampleFormat{};
        run(500);
        if (c.behindMs != 0) {
            hc().holdCompletions(port_, true);
            machine().clock().advanceMs(c.behindMs);
            hc().holdCompletions(port_, false);
            machine().settle();
        } else {
            unit(port_).iso().addFault(c.fault);
        }
        run(1500);
        EXPECT_TRUE(traces().contains(c.trace));
        EXPECT_FALSE(traces().contains("pipe reset failed"));  // a recovery resets only idle pipes

        // Recovered: every slot busy again, and a second of frames moves on both
        // roads without a break.
        if (render) {
            EXPECT_EQ(a->renderInFlight, a->tuning.param2);
        }
        if (capture) {
            EXPECT_EQ(a->captureInFlight, a->tuning.param4);
        }
        const RenderStats renderBefore = source_->renderStats();
        const CaptureStats captureBefore = source_->captureStats();
        const size_t playedBefore =
            render ? unit(port_).iso().recording(kRenderEndpoint).bytes.size() / renderFormat.frameBytes() *
                         renderFormat.frameBytes()
                   : 0;
        run(1000);
        const ULONG stopFrame = hc().currentFrame();
        if (render) {
            const Recording rec = unit(port_).iso().recording(kRenderEndpoint);
            const platform::usb::Bytes after(rec.bytes.begin() + static_cast<ptrdiff_t>(playedBefore), rec.bytes.end());
            const PlayedCheck p = ua::stream::checkPlayed(after, renderFormat, {kChannels, kRenderClientBits});
            EXPECT_GT(source_->renderStats().framesQueued - renderBefore.framesQueued, framesIn(rate, 900));
            EXPECT_GT(p.frames, framesIn(rate, 900));
            EXPECT_EQ(p.breaks, 0u);
            EXPECT_EQ(p.underruns, 0u);
            for (const platform::usb::FifoEvent& u : rec.underruns) {
                EXPECT_LT(u.frame, stopFrame - 1000) << "the unit ran dry after the recovery";
            }
        }
        if (capture) {
            const CaptureStats cs = source_->captureStats();
            EXPECT_GT(cs.framesScanned - captureBefore.framesScanned, framesIn(rate, 900));
            EXPECT_EQ(cs.breaks, captureBefore.breaks) << "frames lost after the recovery";
            EXPECT_EQ(cs.corrupt, 0u);
        }

        EXPECT_EQ(stopStream(a, direction), STATUS_SUCCESS);
        expectStopped(a);
        closeStreams();
        releaseAll();
        traces().clear();
    }
}

// ---- Transfers that cannot be submitted ------------------------------------------

// Every driver allocation fails while streaming: completed transfers cannot be
// resubmitted (the stack has no transfer record for them) and the threads'
// primings find no buffer or context. Each refusal returns its slot, count,
// buffer and context; the recoveries they lead to back off, so a unit out of
// memory costs next to nothing, a stop in the middle of a pause is prompt, and
// once memory returns every slot is busy again and data flows.
TEST_F(TransferStreamingTest, SubmissionsRefusedForWantOfMemoryBackOffAndStreamingResumes) {
    struct Case {
        const char* name;
        UnitDescription (*unit)();
        const char* recovery;
        std::vector<const char*> refusals;  // each one traced while memory is gone
    };
    const Case cases[] = {
        {"capture only", platform::usb::uac2CaptureOnly, "capture recovery",
         {"capture read not submitted", "no memory for a capture read"}},
        {"linked duplex", platform::usb::builtInUnit, "capture recovery",
         {"capture read not submitted", "no memory for a capture read", "render submission failed"}},
        // Whether a feedback read is also refused by the stack for want of a
        // transfer record depends on whether it completes before the render
        // error stops the reads; only the failed allocation is certain.
        {"explicit feedback", platform::usb::uac2RenderOnly, "render recovery", {"no memory for a feedback read"}},
    };
    constexpr ULONG kOutOfMemoryMs = 1000;
    // The back-off doubles from 25 ms: six pauses fill a second.
    constexpr size_t kMostRecoveries = 8;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CUSBAudioAdapter* a = bringUp(c.unit());
        const bool render = hasRender(a);
        const bool capture = hasCapture(a);
        openStreams(a);
        if (HasFatalFailure()) return;
        const BOOLEAN direction = startDirection(a);
        ASSERT_EQ(startStream(a, direction), STATUS_SUCCESS);
        run(300);

        traces().clear();
        pool().failAllocationsWithTag(USBAUDIO_POOL_TAG);
        run(kOutOfMemoryMs);
        for (const char* refusal : c.refusals) EXPECT_TRUE(traces().contains(refusal)) << refusal;
        EXPECT_GE(traces().count(c.recovery), 1u);
        EXPECT_LE(traces().count("capture recovery"), kMostRecoveries);
        EXPECT_LE(traces().count("render recovery"), kMostRecoveries);

        // Memory returns: within the longest pause every slot is busy again.
        pool().failAllocationsWithTag(USBAUDIO_POOL_TAG, false);
        run(1500);
        if (render) {
            EXPECT_EQ(a->renderInFlight, a->tuning.param2);
        }
        if (capture) {
            EXPECT_EQ(a->captureInFlight, a->tuning.param4);
        }
        const RenderStats renderBefore = source_->renderStats();
        const CaptureStats captureBefore = source_->captureStats();
        run(500);
        if (render) {
            EXPECT_GT(source_->renderStats().framesQueued, renderBefore.framesQueued);
        }
        if (capture) {
            EXPECT_GT(source_->captureStats().framesScanned, captureBefore.framesScanned);
        }

        // Out of memory again until the pauses are long. Nothing is in flight
        // then, so the stop needs no machine time: it completes with the clock
        // held still, which it could not if it waited out a pause.
        pool().failAllocationsWithTag(USBAUDIO_POOL_TAG);
        run(1500);
        std::atomic<bool> stopped{false};
        NTSTATUS stopStatus = STATUS_UNSUCCESSFUL;
        std::thread stopper([&] {
            stopStatus = a->StopStream(direction);
            stopped = true;
        });
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!stopped && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(stopped) << "the stop waited for machine time";
        while (!stopped) step();
        stopper.join();
        EXPECT_EQ(stopStatus, STATUS_SUCCESS);
        pool().failAllocationsWithTag(USBAUDIO_POOL_TAG, false);
        expectStopped(a);
        closeStreams();
        releaseAll();
        traces().clear();
    }
}

// The render thread makes its contexts first; when memory runs short it runs
// with those it has, never with more transfers than contexts, and plays every
// frame all the same. The fault is found by failing each driver allocation of
// the start in turn until the thread's first context is the one that fails.
TEST_F(TransferStreamingTest, RenderRunsWithTheContextsItCouldMake) {
    bool found = false;
    for (uint64_t attempt = 1; attempt < 100 && !found; ++attempt) {
        CUSBAudioAdapter* a = bringUp(platform::usb::uac2RenderOnly());
        openStreams(a);
        if (HasFatalFailure()) return;
        traces().clear();
        pool().failNthAllocation(attempt, USBAUDIO_POOL_TAG);
        const NTSTATUS started = startStream(a, FALSE);
        pool().clearFaults();
        found = traces().contains("render runs with");
        if (found) {
            SCOPED_TRACE(::testing::Message() << "allocation " << attempt << " of the start failed");
            EXPECT_TRUE(traces().contains("render runs with 7 of 8 transfer contexts")) << traces().text();
            ASSERT_EQ(started, STATUS_SUCCESS);
            const SampleFormat format = streamedFormat(a, FALSE);
            run(2000);
            EXPECT_EQ(a->renderInFlight, a->tuning.param2 - 1);
            EXPECT_FALSE(traces().contains("render recovery"));
            const RenderStats rs = source_->renderStats();
            const PlayedCheck p = ua::stream::checkPlayed(unit(port_).iso().recording(kRenderEndpoint).bytes,
                                                          format, {kChannels, kRenderClientBits});
            EXPECT_GT(p.frames, framesIn(a->currentRate, 1800));
            EXPECT_EQ(p.breaks, 0u);
            EXPECT_EQ(p.underruns, 0u);
            EXPECT_LE(p.frames, rs.framesQueued);
        }
        if (NT_SUCCESS(started)) {
            EXPECT_EQ(stopStream(a, FALSE), STATUS_SUCCESS);
        }
        expectStopped(a);
        closeStreams();
        releaseAll();
    }
    EXPECT_TRUE(found) << "no failed allocation of the start reached the render thread's contexts";
}

// ---- The pool of the running Windows version -----------------------------------

// Windows 7 has no no-execute pool: every buffer the streaming engine takes
// (render contexts, capture reads, feedback reads) follows the driver's
// allocation settings, which the device start chose for the version.
class Windows7StreamingTest : public TransferStreamingTest {
protected:
    platform::MachineOptions machineOptions() override {
        platform::MachineOptions options;
        options.windowsVersion = NTDDI_WIN7;
        return options;
    }
};

TEST_F(Windows7StreamingTest, StreamsWithTheClassicPool) {
    ASSERT_EQ(g_driverAllocation.poolType, NonPagedPool);
    for (UnitDescription (*describe)() : {platform::usb::builtInUnit, platform::usb::uac2RenderOnly}) {
        CUSBAudioAdapter* a = bringUp(describe());
        SCOPED_TRACE(a->HasExplicitRenderFeedback() ? "explicit feedback" : "linked duplex");
        openStreams(a);
        if (HasFatalFailure()) return;
        const BOOLEAN direction = startDirection(a);
        ASSERT_EQ(startStream(a, direction), STATUS_SUCCESS);
        run(300);
        EXPECT_EQ(a->renderInFlight, a->tuning.param2);
        if (hasCapture(a)) {
            EXPECT_EQ(a->captureInFlight, a->tuning.param4);
        } else {
            EXPECT_GT(a->feedbackInFlight, 0u);
        }
        EXPECT_EQ(stopStream(a, direction), STATUS_SUCCESS);
        expectStopped(a);
        closeStreams();
        releaseAll();
    }
}

// ---- The unit unplugged while streaming ------------------------------------------

TEST_F(TransferStreamingTest, UnplugEndsTheStreamsAndStopCloseShutdownReturn) {
    struct Case {
        const char* name;
        UnitDescription (*unit)();
        bool stopBeforeShutdown;  // else Shutdown stops what is still counted
    };
    const Case cases[] = {
        {"duplex, stopped by the stream", platform::usb::builtInUnit, true},
        {"duplex, stopped by Shutdown", platform::usb::builtInUnit, false},
        {"explicit feedback, stopped by the stream", platform::usb::uac2RenderOnly, true},
        {"capture only, stopped by Shutdown", platform::usb::uac2CaptureOnly, false},
    };
    PDRIVER_OBJECT driver = nullptr;
    // The entry routine does nothing but succeed: the driver is needed only as the owner of the
    // device objects created in the loop.
    ASSERT_EQ(machine().io().loadDriver(u"usbaudiotestfdo", [](PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; },
                                        &driver),
              STATUS_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PDEVICE_OBJECT fdo = nullptr;
        ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo), STATUS_SUCCESS);
        CUSBAudioAdapter* a = bringUp(c.unit(), fdo);
        openStreams(a);
        if (HasFatalFailure()) return;
        const BOOLEAN direction = startDirection(a);
        ASSERT_EQ(startStream(a, direction), STATUS_SUCCESS);
        run(300);
        // Both snapshots come before the unplug, so the differences below include whatever still
        // completed afterwards.
        const RenderStats renderBefore = source_->renderStats();
        const CaptureStats captureBefore = source_->captureStats();
        hc().unplug(port_);
        run(500);
        // Nothing moves once the unit is gone, but what was in flight.
        const ULONG64 renderMoved = source_->renderStats().framesQueued - renderBefore.framesQueued;
        const ULONG64 captureMoved = source_->captureStats().framesScanned - captureBefore.framesScanned;
        // Allows every transfer in flight and one more: with 4 transfers of 10 ms, at most 50 ms
        // of frames. A direction the unit lacks moves nothing and passes too.
        EXPECT_LE(renderMoved, framesIn(a->currentRate, a->tuning.param1 * (a->tuning.param2 + 1)));
        EXPECT_LE(captureMoved, framesIn(a->currentRate, a->tuning.param3 * (a->tuning.param4 + 1)));
        // Zero here, before any stop, means that every outstanding transfer has completed and none
        // was sent again to the missing unit.
        EXPECT_EQ(a->renderInFlight, 0u);
        EXPECT_EQ(a->captureInFlight, 0u);

        auto shutdown = [&] {
            drive([=] {
                a->Shutdown();
                return STATUS_SUCCESS;
            });
        };
        // The two orders differ in who finds the streams running: either they are stopped and
        // closed before Shutdown, or Shutdown meets them still started and closing has to work
        // afterwards.
        if (c.stopBeforeShutdown) {
            EXPECT_EQ(stopStream(a, direction), STATUS_SUCCESS);
            closeStreams();
            shutdown();
        } else {
            shutdown();
            closeStreams();
        }
        // Reads the adapter's state, so it comes before releaseAll.
        expectStopped(a);
        releaseAll();
        machine().settle();  // work items still holding the device object
        // The device is taken off the unit's stack before it is deleted, and reap follows once
        // nothing is attached above the unit any more.
        IoDetachDevice(pdo(port_));
        IoDeleteDevice(fdo);
        hc().reap();
        traces().clear();
    }
    // Once, after the loop: by now each case has deleted the device object it created from this
    // driver.
    machine().io().unloadDriver(driver);
}

}  // namespace
