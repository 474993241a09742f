// The unit that takes every render packet as a 32-bit payload length followed
// by the payload, streamed through the adapter: what reaches the unit must be
// well-formed headers whose payloads, put together, are the render stream byte
// for byte; the bounce buffers go back with their transfers (the machine's leak
// checks follow every test).
#include <vector>

#include "kernel/usbaudio/device_quirks.h"
#include "tests/adapter/streaming_test_support.h"

namespace {

using platform::usb::Bytes;
using platform::usb::UnitDescription;
using platform::usb::WireRecord;
using ua::test::kChannels;
using ua::test::kRenderClientBits;
using ua::test::kRenderEndpoint;

class LengthHeaderStreamingTest : public ua::test::StreamingTest {};

TEST_F(LengthHeaderStreamingTest, EveryRenderPacketCarriesItsPayloadLengthAndThePayloadsPlayTheStream) {
    ASSERT_TRUE(LookUpDeviceQuirks(ua::test::kLengthHeaderVendor, ua::test::kLengthHeaderProduct)
                    .lengthHeaderOnOutPackets);
    UnitDescription u = ua::test::lengthHeaderUnit();
    // The headers add bytes the unit's clock does not drain: room for the run.
    u.behaviour.streams.fifo.capacityMs = 2000;
    CUSBAudioAdapter* a = bringUp(std::move(u));
    ASSERT_TRUE(hasRender(a));
    ASSERT_FALSE(hasCapture(a));
    ASSERT_FALSE(a->HasExplicitRenderFeedback());
    openStreams(a);
    if (HasFatalFailure()) return;
    ASSERT_EQ(startStream(a, FALSE), STATUS_SUCCESS);
    const platform::usb::SampleFormat format = streamedFormat(a, FALSE);
    run(500);
    EXPECT_EQ(stopStream(a, FALSE), STATUS_SUCCESS);
    expectStopped(a);
    closeStreams();

    // Each transfer is its packets' headers plus whole frames.
    ULONG transfers = 0;
    for (const WireRecord& r : unit(port_).wireLog()) {
        if (r.kind != WireRecord::Kind::Isochronous || r.endpoint != kRenderEndpoint) continue;
        ++transfers;
        ASSERT_GE(r.length, 4 * r.packets);
        EXPECT_EQ((r.length - 4 * r.packets) % format.frameBytes(), 0u) << "transfer " << transfers;
    }
    EXPECT_GT(transfers, 0u);

    // What the unit played is header, payload, header, payload, ... up to the
    // stop (the last packet may be cut off by it).
    const platform::usb::Recording rec = unit(port_).iso().recording(kRenderEndpoint);
    ASSERT_TRUE(rec.overruns.empty());
    Bytes payloads;
    size_t at = 0;
    ULONG packets = 0;
    while (rec.bytes.size() - at >= 4) {
        const ULONG length = rec.bytes[at] | rec.bytes[at + 1] << 8 | rec.bytes[at + 2] << 16 |
                             static_cast<ULONG>(rec.bytes[at + 3]) << 24;
        at += 4;
        ASSERT_EQ(length % format.frameBytes(), 0u) << "packet " << packets;
        // At most one frame more than a microframe's share of the fastest rate.
        ASSERT_LE(length, (192000 / 8 + 1) * format.frameBytes()) << "packet " << packets;
        const size_t take = length < rec.bytes.size() - at ? length : rec.bytes.size() - at;
        payloads.insert(payloads.end(), rec.bytes.begin() + at, rec.bytes.begin() + at + take);
        at += take;
        ++packets;
    }
    const ua::stream::PlayedCheck p = ua::stream::checkPlayed(payloads, format, {kChannels, kRenderClientBits});
    ASSERT_TRUE(p.started) << "nothing but silence played";
    EXPECT_EQ(p.firstCount, 1u);
    EXPECT_EQ(p.breaks, 0u);
    EXPECT_EQ(p.corrupt, 0u);
    EXPECT_EQ(p.underruns, 0u);
    EXPECT_GT(p.frames, framesIn(a->currentRate, 400));
    EXPECT_EQ(p.lastCount - p.firstCount + 1, p.frames);
}

}  // namespace
