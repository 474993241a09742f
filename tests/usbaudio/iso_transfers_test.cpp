// Render transfers against the virtual unit's isochronous engine: seconds of
// frames sized from the unit's explicit feedback at drifting clocks and data
// endpoint intervals, the FIFO neither running dry nor overflowing, and what the
// unit played byte for byte.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "kernel/usbaudio/iso_transfers.h"
#include "platform/km/clock.h"
#include "tests/usbaudio/usbaudio_test_support.h"

namespace ua::test {
namespace {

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
    for (size_t at = 0; at + 7 <= c.size() && c[at] >= 2; at += c[at]) {
        if (c[at + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE && c[at + 2] == 0x01) c[at + 6] = bInterval;
    }
    return u;
}

class RenderStreamTest : public UsbAudioTest, public ::testing::WithParamInterface<RenderStreamCase> {
protected:
    static constexpr ULONG kPeriodMs = 2;
    static constexpr ULONG kInFlight = 4;
    static constexpr ULONG kFeedbackReads = 2;

    struct Slot {
        RenderStreamTest* test = nullptr;
        std::vector<UCHAR> buffer;
        PMDL mdl = nullptr;
        std::atomic<bool> busy{false};
    };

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

    static VOID RenderDone(NTSTATUS status, ULONG, ULONG, PVOID context, ULONG) {
        auto* slot = static_cast<Slot*>(context);
        if (!NT_SUCCESS(status)) slot->test->renderFailures_.fetch_add(1);
        slot->busy.store(false);
    }

    static VOID FeedbackDone(NTSTATUS status, ULONG feedback, ULONG, PVOID context, ULONG) {
        auto* slot = static_cast<Slot*>(context);
        RenderStreamTest& t = *slot->test;
        if (NT_SUCCESS(status) && feedback != 0) {
            // The adapter keeps readings within a sample of the selection's nominal value.
            const ULONG nominal = t.nominal_;
            if (feedback + 0x10000 >= nominal && feedback <= nominal + 0x10000) {
                AudioStreamingInterface* render = t.fn_->renderInterface;
                KLOCK_QUEUE_HANDLE lock;
                KeAcquireInStackQueuedSpinLock(&render->feedbackLock, &lock);
                render->feedbackInUse = feedback;
                KeReleaseInStackQueuedSpinLock(&lock);
                t.feedbackSeen_.fetch_add(1);
            }
        }
        slot->busy.store(false);
    }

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
            s.busy.store(true);
            ASSERT_EQ(fn_->RecvFeedback(s.buffer.data(), static_cast<ULONG>(s.buffer.size()), FeedbackDone, &s),
                      STATUS_SUCCESS);
        }
    }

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
            const ULONG bytes = fn_->GetNextTransferBytes(kPeriodMs, feedbackInUse());
            ASSERT_GT(bytes, 0u);
            ASSERT_LE(bytes, s.buffer.size());
            for (ULONG b = 0; b < bytes; ++b) {
                s.buffer[b] = streamByte(sent_.size());
                sent_.push_back(s.buffer[b]);
            }
            s.busy.store(true);
            ASSERT_EQ(fn_->SendIsoOut(s.mdl, bytes, kPeriodMs, RenderDone, &s), STATUS_SUCCESS);
        }
    }

    CUSBAudioCL* fn_ = nullptr;
    ULONG nominal_ = 0;
    std::array<Slot, kInFlight> slots_;
    std::array<Slot, kFeedbackReads> feedbackSlots_;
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
    ASSERT_EQ(fn.renderInterval, 1u << (GetParam().bInterval - 1));
    // Per microframe, as the unit reports it, at any interval.
    nominal_ = fn.renderInterface->latestFeedback;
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
    for (Slot& s : slots_) prepare(s, maxBytes + 64);
    sent_.reserve(8u << 20);

    topUpFeedback();
    for (int ms = 0; ms < 20 && feedbackSeen_.load() == 0; ++ms) advance(1);
    ASSERT_GT(feedbackSeen_.load(), 0);

    constexpr int kMs = 6000;
    for (int ms = 0; ms < kMs; ++ms) {
        topUpFeedback();
        topUpRender();
        advance(1);
    }
    const platform::usb::Recording during = unit(port).iso().recording(0x01);
    EXPECT_EQ(renderFailures_.load(), 0);
    EXPECT_TRUE(during.playing);
    EXPECT_TRUE(during.underruns.empty()) << during.underruns.size() << " underruns, first at frame "
                                          << during.underruns.front().frame;
    EXPECT_TRUE(during.overruns.empty()) << during.overruns.size() << " overruns";
    // The unit played in step with its own clock, and every byte as laid out.
    const double played = static_cast<double>(during.totalBytes) / 4;
    EXPECT_NEAR(played / kMs, 48.0, 48.0 * 0.01);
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
                             const LONG ppm = info.param.driftPpm;
                             return std::string(ppm < 0 ? "minus500" : ppm == 0 ? "zero" : "plus500") + "_bInterval" +
                                    std::to_string(info.param.bInterval);
                         });

}  // namespace
}  // namespace ua::test
