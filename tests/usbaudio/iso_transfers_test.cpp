// Render transfers against the virtual unit's isochronous engine: seconds of
// frames sized from the unit's explicit feedback at drifting clocks and data
// endpoint intervals, the FIFO neither running dry nor overflowing, and what the
// unit played byte for byte. Then the submissions' refusals, a render transfer
// at a frame, the transfer duration, and feedback reads that fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "kernel/usbaudio/iso_transfers.h"
#include "platform/km/clock.h"
#include "tests/usbaudio/usbaudio_test_support.h"

namespace ua::test {
namespace {

// Streams to and reads from a virtual unit on a machine whose clock the tests advance by hand,
// then judges the driver by its statuses, callbacks and what the unit recorded. The streaming
// fixture loops: feedback completions publish a reading in feedbackInUse under feedbackLock, and
// the next render transfers are sized from it. The other fixture makes single submissions, mostly
// with one failure armed. Slots, Done records and buffers are passed by address, so they must
// outlive their transfers. Stream bytes depend only on position; the k >> 9 term shifts the
// 256-byte pattern every 512 bytes, so a displaced block shows.
UCHAR streamByte(ULONG64 k) { return static_cast<UCHAR>(k * 131 + (k >> 9)); }

struct RenderStreamCase {
    LONG driftPpm;
    UCHAR bInterval;  // of the render data endpoint
};

void PrintTo(const RenderStreamCase& c, std::ostream* os) {
    *os << c.driftPpm << " ppm, bInterval " << int(c.bInterval);
}

// The unit with its render data endpoint polled every 2^(bInterval-1) microframes.
UnitDescription WithRenderInterval(UnitDescription u, UCHAR bInterval) {
    Bytes& c = u.configurations.at(0);
    // Steps by each descriptor's own length byte. A length below 2 ends the walk, since 0 would
    // loop forever, and at + 7 keeps the interval byte at offset 6 inside the buffer.
    for (size_t at = 0; at + 7 <= c.size() && c[at] >= 2; at += c[at]) {
        // The walk goes on after a match, so each alternate setting's endpoint 0x01 gets the
        // interval, while the feedback endpoint 0x81 keeps its own.
        if (c[at + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE && c[at + 2] == 0x01) c[at + 6] = bInterval;
    }
    return u;
}

// Holds the state of one continuous stream. The test body submits, and the static completion
// callbacks find their way back through the Slot given as context.
class RenderStreamTest : public UsbAudioTest, public ::testing::WithParamInterface<RenderStreamCase> {
protected:
    static constexpr ULONG kPeriodMs = 2;
    // Four transfers of 2 ms keep up to 8 ms of audio queued, which is the margin the 1 ms top-up
    // loop works within.
    static constexpr ULONG kInFlight = 4;
    static constexpr ULONG kFeedbackReads = 2;

    // The slot's address is the completion context and the MDL describes the buffer's storage, so
    // neither may move or be resized once prepared. While busy is true the transfer owns the
    // buffer; the callback hands it back.
    struct Slot {
        RenderStreamTest* test = nullptr;
        std::vector<UCHAR> buffer;
        PMDL mdl = nullptr;
        std::atomic<bool> busy{false};
    };

    // A failed assertion can end the test before all slots are prepared, hence the null checks.
    void TearDown() override {
        for (Slot& s : slots_) {
            if (s.mdl != nullptr) IoFreeMdl(s.mdl);
        }
        for (Slot& s : feedbackSlots_) {
            if (s.mdl != nullptr) IoFreeMdl(s.mdl);
        }
        UsbAudioTest::TearDown();
    }

    void advance(int ms) { machine().clock().advanceMs(ms); }

    // Counts a failure instead of asserting, so the stream runs on and the test reports the total.
    // Clearing busy comes last, because from then on topUpRender may refill the buffer.
    static VOID RenderDone(NTSTATUS status, ULONG, ULONG, PVOID context, ULONG) {
        auto* slot = static_cast<Slot*>(context);
        if (!NT_SUCCESS(status)) slot->test->renderFailures_.fetch_add(1);
        slot->busy.store(false);
    }

    static VOID FeedbackDone(NTSTATUS status, ULONG feedback, ULONG, PVOID context, ULONG) {
        auto* slot = static_cast<Slot*>(context);
        RenderStreamTest& t = *slot->test;
        // A successful read can still carry no reading; feedback 0 then leaves the value in use as
        // it was.
        if (NT_SUCCESS(status) && feedback != 0) {
            // The adapter keeps readings within a sample of the selection's nominal value.
            const ULONG nominal = t.nominal_;
            // Values are 16.16 fixed point, so 0x10000 is one sample. At 48 kHz nominal is 6.0
            // samples per microframe (393216), and 5.0 to 7.0 is accepted. Adding on the left
            // instead of subtracting from nominal avoids unsigned wrap-around.
            if (feedback + 0x10000 >= nominal && feedback <= nominal + 0x10000) {
                AudioStreamingInterface* render = t.fn_->renderInterface;
                KLOCK_QUEUE_HANDLE lock;
                KeAcquireInStackQueuedSpinLock(&render->feedbackLock, &lock);
                render->feedbackInUse = feedback;
                KeReleaseInStackQueuedSpinLock(&lock);
                t.feedbackSeen_.fetch_add(1);
            }
        }
        // Runs on each path, including failed and rejected readings; otherwise the slot would
        // never be submitted again.
        slot->busy.store(false);
    }

    // The buffer gets its final size before the MDL is built over it. A failed assertion here
    // returns only from this helper, leaving mdl null.
    void prepare(Slot& slot, ULONG bytes) {
        slot.test = this;
        slot.buffer.assign(bytes, 0);
        slot.mdl = IoAllocateMdl(slot.buffer.data(), bytes, FALSE, FALSE, nullptr);
        ASSERT_NE(slot.mdl, nullptr);
        MmBuildMdlForNonPagedPool(slot.mdl);
    }

    void topUpFeedback() {
        for (Slot& s : feedbackSlots_) {
            if (s.busy.load()) continue;
            // Set before the call, because the completion may clear it before RecvFeedback
            // returns; setting it afterwards could leave the slot busy for good.
            s.busy.store(true);
            ASSERT_EQ(fn_->RecvFeedback(s.buffer.data(), static_cast<ULONG>(s.buffer.size()), FeedbackDone, &s),
                      STATUS_SUCCESS);
        }
    }

    // Takes the same lock as FeedbackDone's write, so the sizing reads a value that is not being
    // changed.
    ULONG feedbackInUse() {
        KLOCK_QUEUE_HANDLE lock;
        KeAcquireInStackQueuedSpinLock(&fn_->renderInterface->feedbackLock, &lock);
        const ULONG v = fn_->renderInterface->feedbackInUse;
        KeReleaseInStackQueuedSpinLock(&lock);
        return v;
    }

    void topUpRender() {
        for (Slot& s : slots_) {
            if (s.busy.load()) continue;
            // Each transfer is sized just before its own submission, so it follows the latest
            // reading and the position the previous submission left behind.
            const ULONG bytes = fn_->GetNextTransferBytes(kPeriodMs, feedbackInUse());
            ASSERT_GT(bytes, 0u);
            ASSERT_LE(bytes, s.buffer.size());
            for (ULONG b = 0; b < bytes; ++b) {
                // The length of sent_ is the stream position of the next byte, so the pattern runs
                // on across slot boundaries. It has to be read before the push_back below.
                s.buffer[b] = streamByte(sent_.size());
                sent_.push_back(s.buffer[b]);
            }
            s.busy.store(true);
            ASSERT_EQ(fn_->SendIsoOut(s.mdl, bytes, kPeriodMs, RenderDone, &s), STATUS_SUCCESS);
        }
    }

    CUSBAudioCL* fn_ = nullptr;
    // Samples per microframe in 16.16, the centre of the range FeedbackDone accepts. It must be
    // set before the first feedback read completes.
    ULONG nominal_ = 0;
    std::array<Slot, kInFlight> slots_;
    std::array<Slot, kFeedbackReads> feedbackSlots_;
    // All bytes submitted so far in order, the reference for what the unit recorded.
    std::vector<UCHAR> sent_;
    std::atomic<int> renderFailures_{0};
    std::atomic<int> feedbackSeen_{0};
};

// Six seconds of 2 ms transfers, four in flight, sized from the unit's feedback.
TEST_P(RenderStreamTest, ExplicitFeedbackKeepsTheFifoAndPlaysEveryByte) {
    // No capture: sized from feedback.
    UnitDescription d = WithRenderInterval(platform::usb::uac2RenderOnly(), GetParam().bInterval);
    d.behaviour.driftPpm = GetParam().driftPpm;
    const ULONG port = plug(d);
    CUSBAudioCL& fn = make();
    fn_ = &fn;
    ASSERT_EQ(start(fn, port), STATUS_SUCCESS);
    ULONG channels = 0, bits = 0, maxBytes = 0;
    ASSERT_EQ(fn.SelectStreamingFormat(0, 1, 2, 16, 48000, kPeriodMs, &channels, &bits, &maxBytes), STATUS_SUCCESS);
    ASSERT_NE(fn.renderInterface->feedbackPipe, nullptr);
    // bInterval is an exponent: 1, 2 and 3 give a packet every 1, 2 and 4 microframes.
    ASSERT_EQ(fn.renderInterval, 1u << (GetParam().bInterval - 1));
    // Per microframe, as the unit reports it, at any interval.
    nominal_ = fn.renderInterface->latestFeedback;
    // 48000 << 16 is 3145728000, which still fits 32 unsigned bits; divided by 8000 microframes a
    // second it gives 393216, or 6.0 samples.
    EXPECT_EQ(nominal_, (48000u << 16) / 8000);
    {
        KLOCK_QUEUE_HANDLE lock;
        KeAcquireInStackQueuedSpinLock(&fn.renderInterface->feedbackLock, &lock);
        fn.renderInterface->feedbackInUse = nominal_;
        KeReleaseInStackQueuedSpinLock(&lock);
    }
    const ULONG feedbackBytes = fn.GetFeedbackBufferSize();
    ASSERT_GT(feedbackBytes, 0u);
    for (Slot& s : feedbackSlots_) prepare(s, feedbackBytes);
    // The 64 spare bytes are 16 stereo 16-bit frames above the reported maximum; topUpRender
    // asserts that a transfer stays within the buffer.
    for (Slot& s : slots_) prepare(s, maxBytes + 64);
    // Six seconds at 192 bytes per ms is about 1.15 million bytes, so the vector does not
    // reallocate while streaming.
    sent_.reserve(8u << 20);

    topUpFeedback();
    // Rendering waits for one accepted reading. The 20 ms bound turns missing feedback into a
    // failure instead of an endless loop.
    for (int ms = 0; ms < 20 && feedbackSeen_.load() == 0; ++ms) advance(1);
    ASSERT_GT(feedbackSeen_.load(), 0);

    constexpr int kMs = 6000;
    // One step is half a transfer long, so a slot that completes is refilled while the other three
    // still hold data.
    for (int ms = 0; ms < kMs; ++ms) {
        topUpFeedback();
        topUpRender();
        advance(1);
    }
    // Taken before the queue drains below: once submissions stop, the FIFO must run dry, and that
    // would count as an underrun.
    const platform::usb::Recording during = unit(port).iso().recording(0x01);
    EXPECT_EQ(renderFailures_.load(), 0);
    EXPECT_TRUE(during.playing);
    EXPECT_TRUE(during.underruns.empty()) << during.underruns.size() << " underruns, first at frame "
                                          << during.underruns.front().frame;
    EXPECT_TRUE(during.overruns.empty()) << during.overruns.size() << " overruns";
    // The unit played in step with its own clock, and every byte as laid out.
    const double played = static_cast<double>(during.totalBytes) / 4;
    // A frame is 4 bytes, so 48 frames per ms is expected. The 1% tolerance (0.48) leaves room for
    // the start of the stream as well as the 500 ppm drift, which is only 0.024.
    EXPECT_NEAR(played / kMs, 48.0, 48.0 * 0.01);
    // The recording must be a prefix of what was sent. This bound keeps std::equal inside sent_,
    // and the check for more than 0 bytes stops an empty recording from passing.
    ASSERT_LE(during.bytes.size(), sent_.size());
    ASSERT_GT(during.bytes.size(), 0u);
    EXPECT_TRUE(std::equal(during.bytes.begin(), during.bytes.end(), sent_.begin()));

    for (int ms = 0; ms < 100; ++ms) advance(1);  // everything in flight completes
    for (const Slot& s : slots_) EXPECT_FALSE(s.busy.load());
}

INSTANTIATE_TEST_SUITE_P(DriftAndInterval, RenderStreamTest,
                         ::testing::Values(RenderStreamCase{-500, 1}, RenderStreamCase{0, 1}, RenderStreamCase{500, 1},
                                           RenderStreamCase{500, 2}, RenderStreamCase{-500, 3}),
                         [](const auto& info) {
                             // Test names may not contain a minus sign, so the drift is spelled
                             // out: {500, 2} becomes plus500_bInterval2. Only the sign is looked
                             // at, so a drift of another size needs its own name here.
                             const LONG ppm = info.param.driftPpm;
                             return std::string(ppm < 0 ? "minus500" : ppm == 0 ? "zero" : "plus500") + "_bInterval" +
                                    std::to_string(info.param.bInterval);
                         });

// ---- Refusals, start frames, durations ----------------------------------------------------

struct Done {
    int calls = 0;
    // Starts as a status no finished transfer reports, so a callback that never ran is told apart
    // from one that succeeded.
    NTSTATUS status = STATUS_PENDING;
    ULONG value = 0;  // bytes, or the feedback value
    ULONG startFrame = 0;
    // Starts nonzero so that a test can see the callback deliver 0.
    ULONG reserved = 0xFFFFFFFF;
};

VOID TransferDone(NTSTATUS status, ULONG bytes, ULONG startFrame, PVOID context, ULONG) {
    auto* d = static_cast<Done*>(context);
    ++d->calls;
    d->status = status;
    d->value = bytes;
    d->startFrame = startFrame;
}

VOID FeedbackReadDone(NTSTATUS status, ULONG feedback, ULONG startFrame, PVOID context, ULONG reserved) {
    auto* d = static_cast<Done*>(context);
    ++d->calls;
    d->status = status;
    d->value = feedback;
    d->startFrame = startFrame;
    d->reserved = reserved;
}

class IsoSubmissionTest : public UsbAudioTest {
protected:
    // Frees the MDL a test left in mdl_. A test that frees it itself must set mdl_ to null, or it
    // would be freed twice.
    void TearDown() override {
        if (mdl_ != nullptr) IoFreeMdl(mdl_);
        UsbAudioTest::TearDown();
    }
    // Started with `irps` IRPs in the pool (0: every submission allocates one).
    CUSBAudioCL& started(UnitDescription u, ULONG irps = 16) {
        port_ = plug(std::move(u));
        CUSBAudioCL& f = make();
        // Initialize is asked for one IRP and that single allocation fails, which leaves the pool
        // empty while Initialize still succeeds.
        if (irps == 0) machine().io().failNextIrpAllocations(1);
        EXPECT_EQ(f.Initialize(pdo(port_), irps == 0 ? 1 : irps), STATUS_SUCCESS);
        EXPECT_EQ(f.Configure(), STATUS_SUCCESS);
        return f;
    }
    // The assertion returns only from this helper, so a caller that must not go on without a
    // format checks HasFatalFailure.
    void selectRender(CUSBAudioCL& f, ULONG bits = 16, ULONG rate = 44100) {
        ASSERT_EQ(f.SelectStreamingFormat(0, 1, 2, bits, rate, kPeriodMs, nullptr, nullptr, nullptr), STATUS_SUCCESS);
    }
    // There is one buffer and one MDL at a time. A caller frees mdl_ before calling again, since
    // both are replaced here.
    PMDL stream(ULONG bytes) {
        buffer_.assign(bytes, 0x5A);
        mdl_ = IoAllocateMdl(buffer_.data(), bytes, FALSE, FALSE, nullptr);
        MmBuildMdlForNonPagedPool(mdl_);
        return mdl_;
    }
    size_t isoTransfers(UCHAR endpoint) {
        size_t n = 0;
        for (const WireRecord& r : unit(port_).wireLog()) {
            // The comparison adds 1 or 0, counting only isochronous transfers on the given
            // endpoint address.
            n += r.kind == WireRecord::Kind::Isochronous && r.endpoint == endpoint;
        }
        return n;
    }
    static constexpr ULONG kPeriodMs = 2;
    ULONG port_ = 0;
    std::vector<UCHAR> buffer_;
    PMDL mdl_ = nullptr;
};

// Each refusal returns its status, sends nothing, calls nothing back, leaves
// the pattern where it was and frees what it took (the machine's leak checks).
TEST_F(IsoSubmissionTest, RenderRefusalsSendNothingAndKeepThePattern) {
    struct Case {
        const char* name;
        UnitDescription (*unit)();
        bool select;  // a render format, 16-bit stereo at 44100 Hz
        // A std::function because some entries capture the fixture; unit stays a plain function
        // pointer, to which capture-free lambdas convert.
        std::function<void()> arm;
        NTSTATUS expected;
        const char* trace;  // the error trace that says why; null for none
        // The no-IRP cases use 0, because a pooled IRP would serve the submission and the armed
        // allocation failure would never be reached.
        ULONG irps = 16;
    } cases[] = {
        {"no render interface", platform::usb::uac2CaptureOnly, false, [] {},
         STATUS_NOT_SUPPORTED, nullptr},
        {"no data pipe at alternate 0", platform::usb::uac2RenderOnly, false, [] {},
         STATUS_NOT_SUPPORTED, nullptr},
        {"no record", [] { return lengthHeaderUnit(); }, true,
         [this] { pool().failNthAllocation(1, USBAUDIO_POOL_TAG); }, STATUS_INSUFFICIENT_RESOURCES,
         "no transfer record"},
        {"no URB", [] { return lengthHeaderUnit(); }, true,
         [this] { pool().failNthAllocation(2, USBAUDIO_POOL_TAG); }, STATUS_INSUFFICIENT_RESOURCES,
         "failed 0xC000009A"},
        {"no bounce buffer", [] { return lengthHeaderUnit(); }, true,
         [this] { pool().failAllocationsWithTag(UA_POOL_TAG("BPMT")); }, STATUS_INSUFFICIENT_RESOURCES,
         "failed 0xC000009A"},
        {"no IRP", [] { return lengthHeaderUnit(); }, true,
         [this] { machine().io().failNextIrpAllocations(1); }, STATUS_INSUFFICIENT_RESOURCES,
         "no IRP", 0},
        {"no IRP, plain unit", platform::usb::uac2DuplexOneClock, true,
         [this] { machine().io().failNextIrpAllocations(1); }, STATUS_INSUFFICIENT_RESOURCES,
         "no IRP", 0},
        {"length-header unit in feedback mode", [] { return lengthHeaderUnit(true); }, true,
         [] {}, STATUS_UNSUCCESSFUL, "failed 0xC0000001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CUSBAudioCL& f = started(c.unit(), c.irps);
        traces().clear();
        if (c.select) selectRender(f);
        if (HasFatalFailure()) return;
        // Neither 0 nor a multiple of 8, so both a reset and an advance by whole frames would
        // show.
        f.patternIndex = 7;
        // The capture-only unit has no render interface, so the pointer is tested here and again
        // after the submission.
        const ULONG accumulator = f.renderInterface != nullptr ? f.renderInterface->feedbackAccumulator : 0;
        const ULONG bytes = 44 * 4 * kPeriodMs;
        PMDL mdl = stream(bytes);
        Done done;
        // Armed last, so that the first or second allocation counted is the submission's own and
        // not one made during setup.
        c.arm();
        EXPECT_EQ(f.SendIsoOut(mdl, bytes, kPeriodMs, TransferDone, &done), c.expected);
        // Faults are cleared before time moves on, so they hit neither later work nor the next
        // case.
        pool().clearFaults();
        machine().io().failNextIrpAllocations(0);
        // Gives a transfer that was queued despite the refusal time to reach the wire log or call
        // back before the checks below.
        machine().clock().advanceMs(10);
        machine().settle();
        if (c.trace != nullptr) {
            EXPECT_TRUE(traces().contains(TRACE_LEVEL_ERROR, c.trace)) << traces().text();
        }
        EXPECT_EQ(done.calls, 0);
        EXPECT_EQ(isoTransfers(0x01), 0u);
        EXPECT_EQ(f.patternIndex, 7u);
        if (f.renderInterface != nullptr) {
            EXPECT_EQ(f.renderInterface->feedbackAccumulator, accumulator);
        }
        IoFreeMdl(mdl_);
        mdl_ = nullptr;
        // Each case plugs in its own unit and makes a new function, so the previous one goes
        // first.
        destroyFunctions();
    }
}

// The same submission that a refusal left alone goes out and moves the pattern on.
TEST_F(IsoSubmissionTest, ARenderTransferAtAFrameGoesOutThenAndMovesThePatternOn) {
    CUSBAudioCL& f = started(lengthHeaderUnit());
    selectRender(f);
    // Feedback 0 sizes the transfer from the sample-rate pattern instead of a reading.
    const ULONG samples = f.GetNextTransferBytes(kPeriodMs, 0) / 4;
    ASSERT_EQ(samples, 89u);  // 44100 Hz over 2 ms from entry 0: 45 + 44
    PMDL mdl = stream(samples * 4);
    // Five frames ahead, so the frame is still to come at submission, and the 10 ms advance below
    // passes it.
    const ULONG frame = hc().currentFrame() + 5;
    Done done;
    ASSERT_EQ(f.SendIsoOutAtFrame(mdl, samples * 4, kPeriodMs, TransferDone, &done, frame), STATUS_SUCCESS);
    EXPECT_EQ(f.patternIndex, 16u) << "16 microframes of 2 ms";
    machine().clock().advanceMs(10);
    machine().settle();
    ASSERT_EQ(done.calls, 1);
    EXPECT_EQ(done.status, STATUS_SUCCESS);
    EXPECT_EQ(done.startFrame, frame);
    EXPECT_EQ(done.value, samples * 4) << "the stream's bytes, not the headers";
    // Held in a local so that the iterator found below and log.end() belong to the same container.
    const auto log = unit(port_).wireLog();
    const auto out = std::find_if(log.begin(), log.end(), [](const WireRecord& r) {
        return r.kind == WireRecord::Kind::Isochronous && r.endpoint == 0x01;
    });
    ASSERT_NE(out, log.end());
    EXPECT_EQ(out->transferFlags, 0u) << "no ASAP flag with a start frame";
    EXPECT_EQ(out->startFrame, frame);
    EXPECT_EQ(out->packets, 16u);
    // 89 samples of 4 bytes are 356, and a 4-byte header on each of the 16 packets adds 64, giving
    // 420 bytes on the wire.
    EXPECT_EQ(out->length, samples * 4 + 4 * 16);
}

TEST_F(IsoSubmissionTest, TransferDurationFollowsTheRenderEndpointsInterval) {
    struct Case {
        const char* name;
        UnitDescription (*unit)();
        bool select;
        ULONG expected;
    } cases[] = {
        {"full speed, bInterval 1", platform::usb::uac1FullSpeedDuplex, true, 8},
        {"full speed, bInterval 4: polled every frame", platform::usb::uac1FullSpeedLongInterval, true, 8},
        {"high speed, bInterval 1", platform::usb::uac2RenderOnly, true, 8},
        {"alternate 0 has no data endpoint", platform::usb::uac2RenderOnly, false, 0},
        {"no render interface", platform::usb::uac2CaptureOnly, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CUSBAudioCL& f = started(c.unit());
        if (c.select) {
            ASSERT_EQ(f.SelectStreamingFormat(0, 1, 2, 16, 48000, 8, nullptr, nullptr, nullptr), STATUS_SUCCESS);
        }
        // The 8 ms asked for come back unchanged where a data endpoint is selected; 0 is the
        // answer when there is none to take an interval from.
        EXPECT_EQ(f.GetTransferDuration(8), c.expected);
        destroyFunctions();
    }
}

TEST_F(IsoSubmissionTest, FeedbackReadRefusalsSendNothing) {
    struct Case {
        const char* name;
        bool select;
        // Bytes offered for the read. 65 * 4 is 65 packets of 4 bytes, one more than the 64 the
        // case is about.
        ULONG length;
        // Receives the function object because one case alters its feedback pipe, which exists
        // only after the format is selected.
        std::function<void(CUSBAudioCL&)> arm;
        NTSTATUS expected;
        ULONG irps = 16;
    } cases[] = {
        {"no feedback pipe at alternate 0", false, 16, [](CUSBAudioCL&) {},
         STATUS_INVALID_PARAMETER},
        {"packet size 0", true, 16,
         [](CUSBAudioCL& f) { f.renderInterface->feedbackPipe->MaximumPacketSize = 0; },
         STATUS_INVALID_PARAMETER},
        {"more packets than a URB holds", true, 65 * 4, [](CUSBAudioCL&) {},
         STATUS_INVALID_PARAMETER},
        {"no record", true, 16,
         [this](CUSBAudioCL&) { pool().failNthAllocation(1, USBAUDIO_POOL_TAG); },
         STATUS_INSUFFICIENT_RESOURCES},
        {"no URB", true, 16,
         [this](CUSBAudioCL&) { pool().failNthAllocation(2, USBAUDIO_POOL_TAG); },
         STATUS_INSUFFICIENT_RESOURCES},
        {"no IRP", true, 16,
         [this](CUSBAudioCL&) { machine().io().failNextIrpAllocations(1); },
         STATUS_INSUFFICIENT_RESOURCES, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CUSBAudioCL& f = started(platform::usb::uac2RenderOnly(), c.irps);
        if (c.select) selectRender(f, 16, 48000);
        std::vector<UCHAR> buffer(c.length);
        Done done;
        // Runs after the format is selected and directly before the read, so counted allocation
        // failures fall on the read itself.
        c.arm(f);
        EXPECT_EQ(f.RecvFeedback(buffer.data(), c.length, FeedbackReadDone, &done), c.expected);
        pool().clearFaults();
        machine().io().failNextIrpAllocations(0);
        machine().clock().advanceMs(10);
        machine().settle();
        EXPECT_EQ(done.calls, 0);
        EXPECT_EQ(isoTransfers(0x81), 0u);
        // Comes before the loop body ends, while the buffer and Done record given to RecvFeedback
        // still exist.
        destroyFunctions();
    }
}

// A read the stack fails reports its status, feedback 0 and start frame 0; the
// value before it stays the one empty reads fall back on.
TEST_F(IsoSubmissionTest, AFailedFeedbackReadReportsItsStatusAndNoValue) {
    CUSBAudioCL& f = started(platform::usb::uac2RenderOnly());
    selectRender(f, 16, 48000);
    std::vector<UCHAR> buffer(f.GetFeedbackBufferSize());
    // A successful read comes first, so there is a nonzero last value that the failed read could
    // wrongly overwrite.
    Done good;
    ASSERT_EQ(f.RecvFeedback(buffer.data(), static_cast<ULONG>(buffer.size()), FeedbackReadDone, &good),
              STATUS_SUCCESS);
    machine().clock().advanceMs(10);
    machine().settle();
    ASSERT_EQ(good.calls, 1);
    ASSERT_EQ(good.status, STATUS_SUCCESS);
    EXPECT_NE(good.value, 0u);
    const ULONG last = f.renderInterface->lastFeedbackSample;
    EXPECT_NE(last, 0u);

    // Added only after the good read has completed, so the fault falls on the second one.
    unit(port_).iso().addFault(platform::usb::IsoFault::failTransfer(0x81));
    Done failed;
    // Submission still succeeds; the failure arrives through the callback, unlike the refusals
    // above, which never call back.
    ASSERT_EQ(f.RecvFeedback(buffer.data(), static_cast<ULONG>(buffer.size()), FeedbackReadDone, &failed),
              STATUS_SUCCESS);
    machine().clock().advanceMs(10);
    machine().settle();
    ASSERT_EQ(failed.calls, 1);
    EXPECT_FALSE(NT_SUCCESS(failed.status));
    EXPECT_EQ(failed.value, 0u);
    EXPECT_EQ(failed.startFrame, 0u);
    EXPECT_EQ(failed.reserved, 0u);
    EXPECT_EQ(f.renderInterface->lastFeedbackSample, last);
    EXPECT_TRUE(traces().contains(TRACE_LEVEL_ERROR, "feedback read failed"));
}

}  // namespace
}  // namespace ua::test
