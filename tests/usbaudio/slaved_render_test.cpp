// Render slaved to capture against units whose render follows capture's clock:
// every render transfer carries the sample frames the matching capture transfer
// brought in, for seconds of frames at drifting clocks. The FIFO neither runs
// dry nor overflows, and the unit plays every byte as it was laid out.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <vector>

#include "kernel/usbaudio/iso_transfers.h"
#include "platform/km/clock.h"
#include "tests/usbaudio/usbaudio_test_support.h"

namespace ua::test {
namespace {

// Within a 512-byte block, the odd factor 131 gives 256 different values in a row. The term k >> 9
// then moves the pattern on by one, so a slip of 256 bytes shows in the comparison. Byte 0 is 0,
// byte 1 is 131, byte 2 is 262 - 256 = 6, and byte 512 is 1 where the product alone would give 0
// again.
UCHAR streamByte(ULONG64 k) { return static_cast<UCHAR>(k * 131 + (k >> 9)); }

struct SlavedCase {
    const char* name;
    UnitDescription (*unit)();
    ULONG bits;           // the one format both directions run
    UCHAR renderEndpoint;
    LONG driftPpm;
};

class SlavedRenderTest : public UsbAudioTest, public ::testing::WithParamInterface<SlavedCase> {
protected:
    static constexpr ULONG kPeriodMs = 2;
    static constexpr ULONG kCaptureReads = 4;
    static constexpr ULONG kRenderSlots = 8;

    struct CaptureSlot {
        SlavedRenderTest* test = nullptr;
        std::vector<UCHAR> buffer;
        std::atomic<bool> busy{false};
        std::atomic<bool> done{false};
        std::atomic<ULONG> bytes{0};
    };
    struct RenderSlot {
        SlavedRenderTest* test = nullptr;
        std::vector<UCHAR> buffer;
        PMDL mdl = nullptr;
        std::atomic<bool> busy{false};
    };

    // The MDLs describe the slots' vectors and are freed by hand before the base class tears down.
    // A slot still holds null if the test stopped before reaching its allocation.
    void TearDown() override {
        for (RenderSlot& s : render_) {
            if (s.mdl != nullptr) IoFreeMdl(s.mdl);
        }
        UsbAudioTest::TearDown();
    }

    // The byte count is stored before done is raised, because service() reads them in the opposite
    // order. A failed read still counts as finished, with zero bytes, and its failure is tallied
    // for the check at the end.
    static VOID CaptureDone(NTSTATUS status, ULONG bytes, ULONG, PVOID context, ULONG) {
        auto* slot = static_cast<CaptureSlot*>(context);
        if (!NT_SUCCESS(status)) slot->test->captureFailures_.fetch_add(1);
        slot->bytes.store(NT_SUCCESS(status) ? bytes : 0);
        slot->done.store(true);
        slot->busy.store(false);
    }

    static VOID RenderDone(NTSTATUS status, ULONG, ULONG, PVOID context, ULONG) {
        auto* slot = static_cast<RenderSlot*>(context);
        if (!NT_SUCCESS(status)) slot->test->renderFailures_.fetch_add(1);
        slot->busy.store(false);
    }

    void submitCapture(CaptureSlot& s) {
        // Both flags are set before the call because CaptureDone may run as soon as the driver has
        // the transfer. Setting them afterwards could wipe out a completion.
        s.done.store(false);
        s.busy.store(true);
        ASSERT_EQ(fn_->ReceiveIsoIn(s.buffer.data(), static_cast<ULONG>(s.buffer.size()), kPeriodMs, CaptureDone, &s, 0),
                  STATUS_SUCCESS);
    }

    // What the capture transfer brought in, as render bytes of as many frames.
    void submitRender(ULONG captureBytes) {
        ASSERT_EQ(captureBytes % captureFrame_, 0u);
        // The sizes match in frames and not in bytes, since the two directions may differ in frame
        // size. With 4-byte frames on both sides, 384 captured bytes are 96 frames and become 384
        // render bytes.
        const ULONG bytes = captureBytes / captureFrame_ * renderFrame_;
        auto free = std::find_if(render_.begin(), render_.end(), [](const RenderSlot& s) { return !s.busy.load(); });
        ASSERT_NE(free, render_.end()) << "every render transfer still in flight";
        ASSERT_LE(bytes, free->buffer.size());
        // The length of sent_ is the position in the whole stream, so the pattern runs on across
        // transfers whichever slot carries them. sent_ later serves as the expected playback.
        for (ULONG b = 0; b < bytes; ++b) {
            free->buffer[b] = streamByte(sent_.size());
            sent_.push_back(free->buffer[b]);
        }
        free->busy.store(true);
        ASSERT_EQ(fn_->SendIsoOut(free->mdl, bytes, kPeriodMs, RenderDone, &*free), STATUS_SUCCESS);
        ++renders_;
    }

    // Each finished capture read becomes one render transfer and is read again.
    void service() {
        // Slots are taken in index order, not in order of completion. That is enough here because
        // only the size of a read is passed on, not its data.
        for (CaptureSlot& s : capture_) {
            if (!s.done.load()) continue;
            // The byte count has to be used before the slot is submitted again, since the next
            // completion overwrites it.
            submitRender(s.bytes.load());
            submitCapture(s);
        }
    }

    CUSBAudioCL* fn_ = nullptr;
    ULONG captureFrame_ = 0;
    ULONG renderFrame_ = 0;
    std::array<CaptureSlot, kCaptureReads> capture_;
    std::array<RenderSlot, kRenderSlots> render_;
    std::vector<UCHAR> sent_;
    ULONG renders_ = 0;
    std::atomic<int> captureFailures_{0};
    std::atomic<int> renderFailures_{0};
};

// Six seconds of 2 ms transfers; render is sized only from what capture received.
TEST_P(SlavedRenderTest, RenderFollowsCaptureAndPlaysEveryByte) {
    const SlavedCase& c = GetParam();
    UnitDescription d = c.unit();
    d.behaviour.driftPpm = c.driftPpm;
    const ULONG port = plug(d);
    CUSBAudioCL& fn = make();
    fn_ = &fn;
    ASSERT_EQ(start(fn, port), STATUS_SUCCESS);
    // The rest of the test rests on this mode, so any other sizing ends it here.
    ASSERT_EQ(CurrentRenderSizing(fn), RenderSizing::Slaved);

    ULONG channels = 0, bits = 0, renderMax = 0, captureMax = 0;
    ASSERT_EQ(fn.SelectStreamingFormat(1, 1, 2, c.bits, 48000, kPeriodMs, &channels, &bits, &captureMax),
              STATUS_SUCCESS);
    ASSERT_EQ(fn.SelectStreamingFormat(0, 1, 2, c.bits, 48000, kPeriodMs, &channels, &bits, &renderMax),
              STATUS_SUCCESS);
    captureFrame_ = fn.captureInterface->frameBytes;
    renderFrame_ = fn.renderInterface->frameBytes;
    ASSERT_GT(captureFrame_, 0u);
    ASSERT_GT(renderFrame_, 0u);
    ASSERT_NE(fn.captureInterface->dataPipe, nullptr);
    // Eight packets per millisecond over 2 ms make 16 full packets. At 184 bytes a packet that is
    // 2944 bytes.
    const ULONG readBytes = 8 * kPeriodMs * fn.captureInterface->dataPipe->MaximumPacketSize;

    for (CaptureSlot& s : capture_) {
        s.test = this;
        s.buffer.assign(readBytes, 0);
    }
    for (RenderSlot& s : render_) {
        s.test = this;
        // A unit running 1000 ppm fast delivers 96.096 frames per 2 ms on average, so some
        // transfers carry 97. The eight extra frames leave room above the size reported for the
        // format.
        s.buffer.assign(renderMax + 8 * renderFrame_, 0);
        // The MDL is built once over the vector's storage and reused for each transfer of the
        // slot, so the buffer must not be resized from here on.
        s.mdl = IoAllocateMdl(s.buffer.data(), static_cast<ULONG>(s.buffer.size()), FALSE, FALSE, nullptr);
        ASSERT_NE(s.mdl, nullptr);
        MmBuildMdlForNonPagedPool(s.mdl);
    }
    // At 8 bytes a frame, six seconds at 48 kHz come to 2,304,000 bytes, which fits in the
    // 4,194,304 reserved without regrowth.
    sent_.reserve(4u << 20);

    for (CaptureSlot& s : capture_) submitCapture(s);
    constexpr int kMs = 6000;
    for (int ms = 0; ms < kMs; ++ms) {
        service();
        // A failed ASSERT inside submitCapture() or submitRender() only leaves that helper, so the
        // loop has to look for it here.
        if (HasFatalFailure()) return;
        machine().clock().advanceMs(1);
    }
    // The recording is copied before the closing 100 ms, in which nothing new is submitted and the
    // unit would run dry.
    const platform::usb::Recording during = unit(port).iso().recording(c.renderEndpoint);
    EXPECT_EQ(captureFailures_.load(), 0);
    EXPECT_EQ(renderFailures_.load(), 0);
    // 6000 / 2 gives 3000 periods, less 8 for starting up and for reads still in flight, so more
    // than 2992 renders are required.
    EXPECT_GT(renders_, static_cast<ULONG>(kMs / kPeriodMs) - 2 * kCaptureReads);
    EXPECT_TRUE(during.playing);
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(during.underruns.empty()) << during.underruns.size() << " underruns, first at frame "
                                          << during.underruns.front().frame;
    EXPECT_TRUE(during.overruns.empty()) << during.overruns.size() << " overruns, first at frame "
                                         << during.overruns.front().frame;
    // Capture and render run on the unit's one clock: render plays at its rate.
    const double played = static_cast<double>(during.totalBytes) / renderFrame_;
    // The allowed band is 47.52 to 48.48 frames per millisecond. A drift of 1000 ppm moves the
    // rate by only 0.048, and the rest covers the start-up gap.
    EXPECT_NEAR(played / kMs, 48.0, 48.0 * 0.01);
    ASSERT_GT(during.bytes.size(), 0u);
    // The tail of sent_ may still be queued, so the recording is compared with its beginning. This
    // check also keeps std::equal from reading past the end of sent_.
    ASSERT_LE(during.bytes.size(), sent_.size());
    EXPECT_TRUE(std::equal(during.bytes.begin(), during.bytes.end(), sent_.begin()));

    for (int ms = 0; ms < 100; ++ms) machine().clock().advanceMs(1);  // everything in flight completes
    for (const RenderSlot& s : render_) EXPECT_FALSE(s.busy.load());
    for (const CaptureSlot& s : capture_) EXPECT_FALSE(s.busy.load());
}

std::vector<SlavedCase> slavedCases() {
    struct Unit {
        const char* name;
        UnitDescription (*unit)();
        ULONG bits;
        UCHAR renderEndpoint;
        bool drifts;
    };
    // The one-clock duplex unit runs only undrifted: the virtual unit clocks its
    // synchronous render endpoint from the bus and its asynchronous capture from
    // the crystal, although both name clock source 10, so the two part ways.
    const Unit units[] = {
        {"implicitFeedback", platform::usb::uac2ImplicitFeedback, 24, 0x01, true},
        {"duplexOneClock", platform::usb::uac2DuplexOneClock, 24, 0x01, false},
        {"builtIn", platform::usb::builtInUnit, 16, 0x01, true},
    };
    std::vector<SlavedCase> cases;
    for (const Unit& u : units) {
        // Two units run at five drifts and the one-clock unit only at 0 ppm, which makes 11 cases.
        for (LONG ppm : {-1000, -500, 0, 500, 1000}) {
            if (u.drifts || ppm == 0) cases.push_back({u.name, u.unit, u.bits, u.renderEndpoint, ppm});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(UnitsAndDrifts, SlavedRenderTest, ::testing::ValuesIn(slavedCases()),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // sign is spelled out: -500 on builtIn becomes builtIn_minus500.
                             const LONG ppm = info.param.driftPpm;
                             return std::string(info.param.name) +
                                    (ppm < 0    ? "_minus" + std::to_string(-ppm)
                                     : ppm == 0 ? std::string("_zero")
                                                : "_plus" + std::to_string(ppm));
                         });

}  // namespace
}  // namespace ua::test
