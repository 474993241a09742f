// The unit in loopback mode: what its capture endpoint sends is what it played,
// the declared number of frames later, in the capture endpoint's format.
#include <gtest/gtest.h>

#include <vector>

#include "platform/usb/iso_engine.h"
#include "platform/usb/unit_catalogue.h"

namespace {

using namespace platform::usb;

struct LoopbackCase {
    const char* name;
    SampleFormat out, in;
    ULONG delay;
};

// Every microframe one OUT packet of distinct frames, one IN packet and the
// unit's playing; then each captured frame at clock count n must be the frame
// played at n - L (its most significant bytes), or silence where nothing was
// played then: before the playback FIFO reached its start level, or for a
// channel playback does not have.
TEST(Loopback, CaptureCarriesWhatWasPlayedDelayedByTheDeclaredFrames) {
    const LoopbackCase cases[] = {
        {"same format", {2, 2, 16}, {2, 2, 16}, 48},
        {"no delay", {2, 2, 16}, {2, 2, 16}, 0},
        {"24-bit packed into 32-bit capture", {2, 3, 24}, {2, 4, 32}, 441},
        {"32-bit into 16-bit capture, more capture channels", {2, 4, 32}, {4, 2, 16}, 7},
    };
    const UnitClock clock{48000, 0};
    constexpr ULONG64 kFirst = 8 * 1000;  // a bus time well past 0
    constexpr ULONG kMicroframes = 8 * 60;
    for (const LoopbackCase& c : cases) {
        SCOPED_TRACE(c.name);
        IsoEngine engine(true);
        StreamOptions options;
        options.loopbackFrames = c.delay;
        StreamEndpoint out{.address = 0x01, .role = EndpointRole::DataOut, .maxPacket = 7 * c.out.frameBytes(),
                           .periodMicroframes = 1, .format = c.out};
        StreamEndpoint in{.address = 0x82, .role = EndpointRole::DataIn, .maxPacket = 7 * c.in.frameBytes(),
                          .periodMicroframes = 1, .format = c.in};
        const int o = engine.open(out, clock, options);
        const int i = engine.open(in, clock, options);

        std::vector<UCHAR> captured;
        ULONG64 playStart = 0;  // clock count of the first frame played
        bool playing = false;
        ULONG64 sent = 0;
        for (ULONG64 m = kFirst; m < kFirst + kMicroframes; ++m) {
            std::vector<UCHAR> packet;
            for (ULONG f = 0; f < clock.samplesBetween(m, m + 1); ++f, ++sent) {
                for (ULONG b = 0; b < c.out.frameBytes(); ++b) packet.push_back(static_cast<UCHAR>(sent * 7 + b * 31 + 1));
            }
            ASSERT_EQ(engine.outPacket(o, 0, 0, m, static_cast<ULONG>(m / 8), packet.data(),
                                       static_cast<ULONG>(packet.size())),
                      USBD_STATUS_SUCCESS);
            UCHAR buffer[64];
            ULONG length = 0;
            ASSERT_EQ(engine.inPacket(i, 0, 0, m, buffer, sizeof(buffer), &length), USBD_STATUS_SUCCESS);
            captured.insert(captured.end(), buffer, buffer + length);
            engine.endMicroframe(m, static_cast<ULONG>(m / 8));
            if (!playing && engine.recording(0x01).totalBytes > 0) {
                playing = true;
                playStart = clock.samplesBefore(m);
            }
        }
        ASSERT_TRUE(playing);
        const Recording played = engine.recording(0x01);
        EXPECT_TRUE(played.underruns.empty());
        const ULONG64 playedFrames = played.bytes.size() / c.out.frameBytes();

        // The first IN packet (at kFirst) carries the samples of the microframe before it.
        const ULONG64 firstCount = clock.samplesBefore(kFirst - 1);
        const ULONG inFrame = c.in.frameBytes();
        ASSERT_EQ(captured.size() % inFrame, 0u);
        ULONG64 matched = 0;
        for (ULONG64 j = 0; j < captured.size() / inFrame; ++j) {
            const ULONG64 n = firstCount + j;
            std::vector<UCHAR> want(inFrame, 0);
            if (n >= playStart + c.delay && n - c.delay - playStart < playedFrames) {
                const UCHAR* p = played.bytes.data() + (n - c.delay - playStart) * c.out.frameBytes();
                const ULONG common = std::min(c.in.subslotBytes, c.out.subslotBytes);
                for (ULONG ch = 0; ch < std::min(c.in.channels, c.out.channels); ++ch) {
                    for (ULONG b = 0; b < common; ++b) {
                        want[ch * c.in.subslotBytes + c.in.subslotBytes - 1 - b] =
                            p[ch * c.out.subslotBytes + c.out.subslotBytes - 1 - b];
                    }
                }
                ++matched;
            }
            ASSERT_EQ(std::vector<UCHAR>(captured.begin() + static_cast<std::ptrdiff_t>(j * inFrame),
                                         captured.begin() + static_cast<std::ptrdiff_t>((j + 1) * inFrame)),
                      want)
                << "captured frame " << j << " at count " << n;
        }
        // Most of the run came back, and the last frames captured were played L frames earlier.
        EXPECT_GT(matched, ULONG64{clock.rate} * kMicroframes / 8000 / 2);
    }
}

TEST(Loopback, AnyCatalogueUnitByName) {
    for (const UnitDescription& u : catalogue()) {
        const auto looped = findUnit(u.name + "+loopback");
        ASSERT_TRUE(looped.has_value()) << u.name;
        EXPECT_EQ(looped->name, u.name + "+loopback");
        EXPECT_EQ(looped->behaviour.streams.loopbackFrames, std::optional<ULONG>{kDefaultLoopbackFrames});
        EXPECT_EQ(looped->configurations, u.configurations);
    }
    EXPECT_FALSE(findUnit("no-such-unit+loopback").has_value());
    EXPECT_FALSE(findUnit("built-in").value().behaviour.streams.loopbackFrames.has_value());
}

}  // namespace
