// The mixing point of a duplex session against what the unit has read of the
// in-flight render data: render slaved to capture lays each transfer's long
// packets first, so its read position runs ahead of an even spread of the rate.
#include <gtest/gtest.h>

#include "kernel/usbaudio/render_layout.h"
#include "tests/adapter/adapter_test_support.h"

namespace ua::test {
namespace {

class AsioMixerLeadTest : public AdapterTest {};

// High speed, one packet per microframe, 8 ms render transfers, 2 x 32 bits.
TEST_F(AsioMixerLeadTest, SmallestMarginStaysAheadOfTheReadPosition) {
    struct Case {
        ULONG rate, nominalPacketFrames;
        bool exactRate;
    } cases[] = {{44100, 5, false}, {48000, 6, true}, {88200, 11, false}, {96000, 12, true}};
    CUSBAudioAdapter* a = start(platform::usb::builtInUnit());
    a->audioFunction.sameClock = true;
    ASSERT_TRUE(a->AreDirectionsLinked());
    constexpr ULONG kBa = 8, kTransferMs = 8, kPackets = 8 * kTransferMs;
    a->tuning = {kTransferMs, 8, 1, 8};
    for (const Case& c : cases) {
        a->DeviceFormat(Direction::Render) = {WAVE_FORMAT_PCM, 2, 32, c.rate, kBa};
        a->DeviceFormat(Direction::Capture) = {WAVE_FORMAT_PCM, 2, 32, c.rate, kBa};
        a->renderNominalBytes = c.nominalPacketFrames * kBa * kPackets;
        a->renderExtraFrames = kPackets;
        a->asioMixer.marginPercent = 0;
        a->asioMixer.ComputeOffset();
        const ULONG offsetFrames = static_cast<ULONG>(a->asioMixer.offset) / kBa;
        RenderFigures figures;
        figures.mode = RenderSizing::Slaved;
        figures.highSpeed = true;
        figures.frameBytes = kBa;
        figures.nominalPacketBytes = c.nominalPacketFrames * kBa;
        figures.exactRate = c.exactRate;
        // Transfers a frame either side of the rate's, as capture paces them.
        const ULONG frames = c.rate * kTransferMs / 1000;
        for (ULONG length : {frames - 1, frames, frames + 1}) {
            RenderCursor cursor;
            RenderPlan plan;
            ASSERT_EQ(PlanRenderTransfer(figures, length * kBa, kTransferMs, cursor, plan), STATUS_SUCCESS);
            ASSERT_EQ(plan.packetCount, kPackets);
            // The capture packet that completes after ms j of the transfer is
            // mixed at the offset plus the j packets before it, while the unit
            // may already hold all of ms j's render packets.
            for (ULONG j = 0; j < kTransferMs; ++j) {
                SCOPED_TRACE(testing::Message() << c.rate << " Hz, transfer of " << length << " frames, ms " << j);
                const ULONG end = j + 1 < kTransferMs ? plan.packets[8 * (j + 1)].offset : plan.transferLength;
                const ULONG mixedAt = offsetFrames + static_cast<ULONG>(uint64_t{c.rate} * j / 1000);
                EXPECT_GE(mixedAt, end / kBa);
            }
        }
    }
}

}  // namespace
}  // namespace ua::test
