// The transfer processing with its parts on several processors at once: the
// render and capture completion DPCs each on a processor of its own beside the
// bus's completion DPC (where feedback reads complete), the streaming threads
// priming, work items refilling after failures, start and stop on a thread of
// their own, and a test thread reading the stream source's statistics all the
// while. The bytes are checked as the streaming tests check them; the build
// under ThreadSanitizer checks the rest.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include "kernel/adapter/streaming_threads.h"
#include "tests/adapter/streaming_test_support.h"

namespace {

using platform::usb::IsoFault;
using platform::usb::Recording;
using platform::usb::SampleFormat;
using platform::usb::UnitDescription;
using ua::stream::CaptureStats;
using ua::stream::PlayedCheck;
using ua::stream::RenderStats;
using ua::stream::TestStreamSource;
using ua::test::kCaptureClientBits;
using ua::test::kChannels;
using ua::test::kRenderClientBits;
using ua::test::kRenderEndpoint;

constexpr UCHAR kBuiltInCaptureEndpoint = 0x82;

// Reads the source's statistics on a thread of its own until stopped. Every
// snapshot keeps the bookkeeping's order (nothing silenced or reported played
// before it was queued, nothing consumed before it was delivered), and no
// count goes back between snapshots.
class StatsReader {
public:
    explicit StatsReader(const TestStreamSource& source) : source_(source), thread_([this] { loop(); }) {}
    ~StatsReader() { stop(); }
    StatsReader(const StatsReader&) = delete;
    StatsReader& operator=(const StatsReader&) = delete;

    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // After stop.
    ULONG64 snapshots() const { return snapshots_; }
    const std::string& fault() const { return fault_; }

private:
    void loop() {
        RenderStats lastRender{};
        CaptureStats lastCapture{};
        while (!stopping_.load()) {
            const RenderStats r = source_.renderStats();
            const CaptureStats c = source_.captureStats();
            ++snapshots_;
            if (fault_.empty()) fault_ = check(r, lastRender, c, lastCapture);
            lastRender = r;
            lastCapture = c;
            // Pacing only: leaves the processors to the streaming.
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    std::string check(const RenderStats& r, const RenderStats& lr, const CaptureStats& c, const CaptureStats& lc) {
        const auto at = [&](const char* what) { return std::string(what) + " at snapshot " + std::to_string(snapshots_); };
        if (r.bytesSilenced > r.bytesQueued) return at("render silenced beyond what was queued");
        if (r.position > r.bytesSilenced) return at("render position beyond what was consumed");
        if (r.silenceOutside != 0) return at("render silence outside the buffer");
        if (r.pulls < lr.pulls || r.bytesQueued < lr.bytesQueued || r.framesQueued < lr.framesQueued ||
            r.bytesSilenced < lr.bytesSilenced || r.position < lr.position || r.notifications < lr.notifications) {
            return at("a render count went back");
        }
        if (c.bytesConsumed > c.bytesDelivered) return at("capture consumed beyond what was delivered");
        if (c.overruns != 0) return at("capture delivered beyond the free room");
        if (c.exact && c.corrupt != 0) return at("a captured frame's channels disagree");
        if (c.bytesDelivered < lc.bytesDelivered || c.bytesConsumed < lc.bytesConsumed ||
            c.framesScanned < lc.framesScanned || c.breaks < lc.breaks || c.rearms < lc.rearms ||
            c.notifications < lc.notifications) {
            return at("a capture count went back");
        }
        return {};
    }

    const TestStreamSource& source_;
    std::atomic<bool> stopping_{false};
    ULONG64 snapshots_ = 0;
    std::string fault_;
    std::thread thread_;  // last: starts once the rest is made
};

void expectReaderClean(StatsReader& reader) {
    reader.stop();
    EXPECT_GT(reader.snapshots(), 0u);
    EXPECT_EQ(reader.fault(), "");
}

class TransferConcurrencyTest : public ua::test::StreamingTest {
protected:
    platform::MachineOptions machineOptions() override {
        platform::MachineOptions options;
        options.processors = 4;
        options.threadedDpcs = true;
        options.scatteredUsbCompletions = true;  // a pipe's completions on several processors, out of order
        return options;
    }

    // The bus completes every transfer from one DPC on the processor that moves
    // the clock, and the adapter's DPCs queued from there would run there too:
    // targeted elsewhere, render refills, capture processing and the feedback
    // completions run at the same time, as completions on several processors do.
    CUSBAudioAdapter* bringUpSpread(UnitDescription unit) {
        CUSBAudioAdapter* a = bringUp(std::move(unit));
        KeSetTargetProcessorDpc(&a->renderCompletionDpc, 1);
        KeSetTargetProcessorDpc(&a->captureCompletionDpc, 2);
        return a;
    }
    ULONG renderInFlight(CUSBAudioAdapter* a) { return lockedRead(a->renderInFlightLock, a->renderInFlight); }
    ULONG captureInFlight(CUSBAudioAdapter* a) { return lockedRead(a->captureInFlightLock, a->captureInFlight); }
    ULONG feedbackInFlight(CUSBAudioAdapter* a) { return lockedRead(a->feedbackInFlightLock, a->feedbackInFlight); }

    size_t playedBytes(const SampleFormat& f) {
        return unit(port_).iso().recording(kRenderEndpoint).bytes.size() / f.frameBytes() * f.frameBytes();
    }
    // A stretch of streaming from `from` (whole frames played) and `fromFrame`
    // (the bus frame then) on: every frame in order, the unit never dry, and
    // nearly the stretch's worth of frames played.
    void expectRenderStretch(const SampleFormat& f, size_t from, ULONG fromFrame, ULONG ms) {
        const Recording rec = unit(port_).iso().recording(kRenderEndpoint);
        const platform::usb::Bytes after(rec.bytes.begin() + static_cast<ptrdiff_t>(from), rec.bytes.end());
        const PlayedCheck p = ua::stream::checkPlayed(after, f, {kChannels, kRenderClientBits});
        EXPECT_GT(p.frames, framesIn(paced_->currentRate, ms) * 9 / 10);
        EXPECT_EQ(p.breaks, 0u);
        EXPECT_EQ(p.corrupt, 0u);
        EXPECT_EQ(p.underruns, 0u) << p.underrunFrames << " silent frames inside the stretch";
        for (const platform::usb::FifoEvent& u : rec.underruns) {
            EXPECT_LT(u.frame, fromFrame) << "the unit ran dry in the stretch";
        }
    }
};

// ---- Duplex, render slaved to capture -------------------------------------------

TEST_F(TransferConcurrencyTest, DuplexStreamPlaysAndCapturesEveryFrameInOrder) {
    UnitDescription d = platform::usb::builtInUnit();
    d.behaviour.driftPpm = 500;
    const ULONG fifoMs = d.behaviour.streams.fifo.capacityMs;
    CUSBAudioAdapter* a = bringUpSpread(std::move(d));
    openStreams(a);
    if (HasFatalFailure()) return;
    const ULONG rate = a->currentRate;
    StatsReader reader(*source_);

    ASSERT_EQ(startStream(a, FALSE), STATUS_SUCCESS);
    ASSERT_TRUE(a->AreDirectionsLinked());
    const SampleFormat renderFormat = streamedFormat(a, FALSE);
    constexpr ULONG kStreamMs = 2000;
    run(kStreamMs);
    const ULONG stopFrame = hc().currentFrame();
    EXPECT_EQ(stopStream(a, FALSE), STATUS_SUCCESS);
    expectReaderClean(reader);
    expectStopped(a);
    closeStreams();

    {
        SCOPED_TRACE("render");
        const Recording rec = unit(port_).iso().recording(kRenderEndpoint);
        const RenderStats rs = source_->renderStats();
        const PlayedCheck p = ua::stream::checkPlayed(rec.bytes, renderFormat, {kChannels, kRenderClientBits});
        ASSERT_TRUE(p.started) << "nothing but silence played";
        EXPECT_TRUE(p.exact);
        EXPECT_EQ(p.firstCount, 1u) << "the stream's first frames were not played";
        EXPECT_EQ(p.breaks, 0u);
        EXPECT_EQ(p.corrupt, 0u);
        EXPECT_EQ(p.underruns, 0u) << p.underrunFrames << " silent frames inside the stream";
        EXPECT_EQ(p.lastCount - p.firstCount + 1, p.frames);
        for (const platform::usb::FifoEvent& u : rec.underruns) {
            EXPECT_GE(u.frame, stopFrame) << "the unit ran dry while streaming";
        }
        EXPECT_TRUE(rec.overruns.empty());
        EXPECT_GT(p.frames, framesIn(rate, kStreamMs) * 9 / 10);
        EXPECT_LE(p.frames, rs.framesQueued);
        EXPECT_LE(rs.framesQueued - p.frames, framesIn(rate, fifoMs + a->tuning.param1));
        EXPECT_EQ(rs.bytesSilenced, rs.bytesQueued);
        EXPECT_EQ(rs.position, rs.bytesQueued);
    }
    {
        SCOPED_TRACE("capture");
        const CaptureStats cs = source_->captureStats();
        const ULONG64 sent = unit(port_).iso().framesSent(kBuiltInCaptureEndpoint);
        EXPECT_TRUE(cs.exact);
        EXPECT_GT(cs.framesScanned, framesIn(rate, kStreamMs) * 9 / 10);
        EXPECT_EQ(cs.breaks, 0u);
        EXPECT_EQ(cs.corrupt, 0u);
        EXPECT_EQ(cs.rearms, 0u);
        EXPECT_EQ(cs.bytesConsumed, cs.bytesDelivered);
        EXPECT_EQ(cs.bytesDelivered, cs.framesScanned * kChannels * kCaptureClientBits / 8);
        EXPECT_LE(cs.framesScanned, sent);
        EXPECT_LE(sent - cs.framesScanned, framesIn(rate, a->tuning.param4 * a->tuning.param3 + 4));
    }
}

// ---- Explicit feedback: eight reads in flight, failures among them --------------

TEST_F(TransferConcurrencyTest, FailedFeedbackReadsAndRenderTransfersRecoverWithEveryReadOut) {
    CUSBAudioAdapter* a = bringUpSpread(platform::usb::uac2RenderOnly());
    openStreams(a);
    if (HasFatalFailure()) return;
    StatsReader reader(*source_);

    ASSERT_EQ(startStream(a, FALSE), STATUS_SUCCESS);
    ASSERT_TRUE(a->HasExplicitRenderFeedback());
    const UCHAR feedbackEndpoint = a->audioFunction.renderInterface->feedbackPipe->EndpointAddress;
    const SampleFormat renderFormat = streamedFormat(a, FALSE);
    run(300);
    EXPECT_EQ(renderInFlight(a), a->tuning.param2);
    EXPECT_EQ(feedbackInFlight(a), static_cast<ULONG>(usbaudio::kFeedbackReadLimit));

    struct Phase {
        const char* name;
        IsoFault fault;
        const char* failure;
    };
    const Phase phases[] = {
        {"feedback reads fail", IsoFault::failTransfer(feedbackEndpoint).after(50).only(2), "feedback read failed"},
        {"render transfers fail", IsoFault::failTransfer(kRenderEndpoint).after(20).only(2), "render transfer failed"},
    };
    for (const Phase& phase : phases) {
        SCOPED_TRACE(phase.name);
        traces().clear();
        unit(port_).iso().addFault(phase.fault);
        run(400);
        EXPECT_TRUE(traces().contains(phase.failure));
        EXPECT_TRUE(traces().contains("render recovery"));
        EXPECT_EQ(renderInFlight(a), a->tuning.param2);
        EXPECT_EQ(feedbackInFlight(a), static_cast<ULONG>(usbaudio::kFeedbackReadLimit));

        const size_t from = playedBytes(renderFormat);
        const ULONG fromFrame = hc().currentFrame();
        const ULONG64 queuedBefore = source_->renderStats().framesQueued;
        run(300);
        EXPECT_GT(source_->renderStats().framesQueued - queuedBefore, framesIn(a->currentRate, 270));
        expectRenderStretch(renderFormat, from, fromFrame, 300);
    }

    EXPECT_EQ(stopStream(a, FALSE), STATUS_SUCCESS);
    expectReaderClean(reader);
    expectStopped(a);
    closeStreams();
}

// ---- Start and stop again and again while transfers complete --------------------

TEST_F(TransferConcurrencyTest, StartStopCyclesStreamAgainEachTimeAndDrainCompletely) {
    CUSBAudioAdapter* a = bringUpSpread(platform::usb::builtInUnit());
    openStreams(a);
    if (HasFatalFailure()) return;
    StatsReader reader(*source_);
    SampleFormat renderFormat{};
    for (int cycle = 0; cycle < 4; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        // Either direction's start and stop move both.
        const BOOLEAN direction = cycle % 2 == 0 ? FALSE : TRUE;
        ASSERT_EQ(startStream(a, direction), STATUS_SUCCESS);
        renderFormat = streamedFormat(a, FALSE);
        // What the last stop left in the unit's FIFO plays out, capture re-arms.
        run(100);
        EXPECT_EQ(renderInFlight(a), a->tuning.param2);
        EXPECT_EQ(captureInFlight(a), a->tuning.param4);

        const size_t from = playedBytes(renderFormat);
        const ULONG fromFrame = hc().currentFrame();
        const CaptureStats captureBefore = source_->captureStats();
        run(300);
        expectRenderStretch(renderFormat, from, fromFrame, 300);
        const CaptureStats cs = source_->captureStats();
        EXPECT_GT(cs.framesScanned - captureBefore.framesScanned, framesIn(a->currentRate, 270));
        EXPECT_EQ(cs.breaks, captureBefore.breaks) << "capture frames lost while streaming";
        EXPECT_EQ(cs.corrupt, 0u);

        EXPECT_EQ(stopStream(a, direction), STATUS_SUCCESS);
        expectStopped(a);
    }
    expectReaderClean(reader);
    closeStreams();
}

}  // namespace
