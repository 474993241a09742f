// Format and rate selection on the catalogue units and the real units' fixtures:
// the alternate chosen, the packet figures stored, and what went over the wire
// for the release 2.0 clock and the release 1.0 endpoint rate.
#include <filesystem>

#include "kernel/usbaudio/sample_rate_pattern.h"
#include "tests/usbaudio/usbaudio_test_support.h"

namespace ua::test {
namespace {

constexpr UCHAR kSetInterface = 0x0B;
// The wave format tag of PCM, as in WAVE_FORMAT_PCM.
constexpr ULONG kPcm = 1;

class FormatSelectionTest : public UsbAudioTest {
protected:
    // Keeps the port in port_ so that a test can read back what the simulated unit received. A
    // second call overwrites it, and port_ then names the unit plugged in last.
    CUSBAudioCL& started(UnitDescription u) {
        port_ = plug(std::move(u));
        CUSBAudioCL& f = make();
        EXPECT_EQ(start(f, port_), STATUS_SUCCESS) << traces().text();
        return f;
    }
    ULONG port_ = 0;
};

TEST_F(FormatSelectionTest, BuiltInRenderAt48kSetsClockAlternateFiguresAndNominalFeedback) {
    CUSBAudioCL& f = started(platform::usb::builtInUnit());
    const size_t before = setups(port_).size();
    ULONG channels = 0, bits = 0, maxBytes = 0;
    // The request names 24 valid bits. Alternate 2 carries them in 32-bit containers, which is why
    // the bits handed back are 32 and a frame is 2 times 4, or 8 bytes.
    ASSERT_EQ(f.SelectStreamingFormat(0, kPcm, 2, 24, 48000, 10, &channels, &bits, &maxBytes), STATUS_SUCCESS);
    EXPECT_EQ(channels, 2u);
    EXPECT_EQ(bits, 32u) << "container bits, never the resolution";
    const AudioStreamingInterface& r = *f.renderInterface;
    EXPECT_EQ(r.currentAlternate, 2u);
    EXPECT_EQ(r.frameBytes, 8u);
    // High speed has 8000 microframes a second, so 48000 Hz gives 6 frames or 48 bytes a packet.
    // The limits are one frame less and one more: 5 frames are 40 bytes and 7 are 56.
    EXPECT_EQ(r.nominalPacketBytes, 48u);
    EXPECT_EQ(r.minPacketBytes, 40u);
    EXPECT_EQ(r.maxPacketBytes, 56u);
    // True because 48000 divides evenly by 8000, leaving no fraction to spread over the packets.
    EXPECT_TRUE(r.exactRate);
    EXPECT_EQ(r.sampleRate, 48000u);
    // Feedback is held as a 16.16 fixed-point count of frames per microframe, so 6 frames are 6
    // shifted left by 16. The nominal value serves until the unit has reported its own.
    EXPECT_EQ(r.latestFeedback, 0x00060000u);
    EXPECT_EQ(f.patternRow, FindSampleRatePattern(48000));
    EXPECT_EQ(f.renderInterval, 1u);
    EXPECT_NE(r.dataPipe, nullptr);
    const USHORT mps = r.alternates[2].dataEndpoint->wMaxPacketSize;
    // The size asked for is 10 milliseconds of 8 packets each. The low 11 bits of wMaxPacketSize
    // are the bytes of one transaction and bits 11 and 12 the extra transactions per microframe,
    // so both must enter the product.
    EXPECT_EQ(maxBytes, 10u * 8 * (mps & 0x7FF) * (((mps >> 11) & 3) + 1));
    EXPECT_EQ(unit(port_).clockRate(41), 48000u);
    const auto wire = setups(port_);
    ASSERT_GT(wire.size(), before);
    // A class request to the interface that sets the current value of control 1 on entity 41; the
    // entity number goes in the high byte of wIndex. Release 2.0 clocks take the rate as 4 bytes.
    auto clockSet = setups(port_, requestOf(0x21, 0x01, 0x0100, 41 << 8, 4));
    ASSERT_FALSE(clockSet.empty());
    // 48000 is 0xBB80, sent with the low byte first.
    EXPECT_EQ(clockSet.back().data, (Bytes{0x80, 0xBB, 0x00, 0x00}));
    EXPECT_EQ(setups(port_, requestOf(0x01, kSetInterface, 2, 1)).size(), 1u);

    // The same format again sends no SELECT_INTERFACE but the rate again.
    const size_t clockSets = clockSet.size();
    // The outputs may be null when the caller already knows the format. The rate is sent again
    // although the alternate stays the same.
    ASSERT_EQ(f.SelectStreamingFormat(0, kPcm, 2, 24, 48000, 10, nullptr, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(setups(port_, requestOf(0x01, kSetInterface, 2, 1)).size(), 1u);
    EXPECT_EQ(setups(port_, requestOf(0x21, 0x01, 0x0100, 41 << 8, 4)).size(), clockSets + 1);

    // The clear: alternate 0, every figure 0, the pattern row kept.
    ASSERT_EQ(f.SelectStreamingFormat(0, 0, 0, 0, 0, 10, &channels, &bits, &maxBytes), STATUS_SUCCESS);
    EXPECT_EQ(r.currentAlternate, 0u);
    // The figures are unsigned, so a sum of zero stands for all four being cleared.
    EXPECT_EQ(r.nominalPacketBytes + r.minPacketBytes + r.maxPacketBytes + r.frameBytes, 0u);
    EXPECT_EQ(maxBytes, 0u);
    EXPECT_EQ(f.patternRow, FindSampleRatePattern(48000));
    EXPECT_EQ(r.dataPipe, nullptr);
}

TEST_F(FormatSelectionTest, AlternateChoiceRefusesAnythingButPcmAndZeroFormats) {
    CUSBAudioCL& f = started(platform::usb::builtInUnit());
    // Format tag 3 is IEEE float. The width and rate would suit the unit, so the tag alone causes
    // the refusal.
    EXPECT_EQ(f.QueryAlternate(0, 3, 2, 32, 48000), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(f.QueryAlternate(0, kPcm, 0, 16, 48000), STATUS_NOT_SUPPORTED) << "a zero format opens no stream";
    EXPECT_EQ(f.QueryAlternate(0, kPcm, 2, 16, 0), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(f.QueryAlternate(0, kPcm, 2, 16, 48000), STATUS_SUCCESS);
    EXPECT_EQ(f.QueryAlternate(0, kPcm, 2, 16, 64000), STATUS_NOT_SUPPORTED) << "the clock refuses the rate";
    // Direction 0 is render and 1 is capture. Any other value is an invalid parameter, distinct
    // from a format that is merely not supported.
    EXPECT_EQ(f.QueryAlternate(2, kPcm, 2, 16, 48000), STATUS_INVALID_PARAMETER);
    ULONG channels = 0, bits = 0, alt = 0;
    // No exact 20-bit alternate: the widest candidate, the later on a tie.
    ASSERT_EQ(f.FindAlternate(f.renderInterface, kPcm, 2, 20, 48000, &channels, &bits, &alt), STATUS_SUCCESS);
    // Alternates 2 and 3 both use 32-bit containers and so tie as the widest. The later one is
    // taken, which makes the result depend on the order of the alternates in the descriptors.
    EXPECT_EQ(alt, 3u);
    EXPECT_EQ(bits, 32u);
    EXPECT_EQ(f.GetBestFormatForRate(0, 3, 48000, &channels, &bits), STATUS_NOT_SUPPORTED);
    ASSERT_EQ(f.GetBestFormatForRate(0, kPcm, 48000, &channels, &bits), STATUS_SUCCESS);
    EXPECT_EQ(bits, 32u);
    // The status tells the causes apart: a wrong format tag is not supported, while a rate that no
    // alternate offers is no match.
    EXPECT_EQ(f.GetBestFormatForRate(0, kPcm, 8000, &channels, &bits), STATUS_NO_MATCH);
    ULONG maxChannels = 0, minBits = 0, maxBits = 0, minRate = 0, maxRate = 0;
    ASSERT_EQ(f.GetStreamCaps(1, &maxChannels, &minBits, &maxBits, &minRate, &maxRate), STATUS_SUCCESS);
    EXPECT_EQ(maxChannels, 2u);
    EXPECT_EQ(minBits, 16u);
    EXPECT_EQ(maxBits, 32u);
    EXPECT_EQ(minRate, 44100u);
    EXPECT_EQ(maxRate, 192000u);
}

TEST_F(FormatSelectionTest, RatesOutsideThePatternTableOnlyPlaySlaved) {
    CUSBAudioCL& f = started(platform::usb::uac2DuplexOneClock());
    // 88200 to 96000 in steps of 7800: 96000 is in the table, 88200 too; 64000 is not offered at all.
    EXPECT_EQ(f.SelectStreamingFormat(0, kPcm, 2, 24, 64000, 4, nullptr, nullptr, nullptr), STATUS_NOT_SUPPORTED);
    ULONG nominal = 0, plus = 0, maxBytes = 0;
    // Signed, unlike the other figures, because it holds the deviation downwards as a negative
    // count of frames.
    LONG minus = 0;
    ASSERT_EQ(f.SelectStreamingFormat(0, kPcm, 2, 24, 96000, 4, nullptr, nullptr, &nominal, &minus, &plus, &maxBytes),
              STATUS_SUCCESS);
    const AudioStreamingInterface& r = *f.renderInterface;
    // 4 milliseconds of 8 packets make 32 packets. Each may be one frame short or one frame long,
    // so the deviations are -32 and 32, counted in frames while the nominal figure is in bytes.
    EXPECT_EQ(nominal, 32u * r.nominalPacketBytes);
    EXPECT_EQ(minus, -32);
    EXPECT_EQ(plus, 32u);
    EXPECT_EQ(r.sampleRate, 0u) << "the slaved selection records no rate";
    // The slaved clear still selects alternate 0 but has no frame to count deviations in.
    EXPECT_EQ(f.SelectStreamingFormat(0, 0, 0, 0, 0, 4, nullptr, nullptr, &nominal, &minus, &plus, &maxBytes),
              STATUS_INVALID_PARAMETER);
    // The error status does not mean that nothing happened: the interface has been switched before
    // the deviation figures are refused.
    EXPECT_EQ(r.currentAlternate, 0u);
}

TEST_F(FormatSelectionTest, ReleaseTwoRateOnBothClocksAndFormatNegotiation) {
    CUSBAudioCL& f = started(platform::usb::builtInUnit());
    // The driver also sets the clock while starting, so the test compares with the count so far
    // instead of expecting a fixed total.
    const size_t before = setups(port_, requestOf(0x21, 0x01, 0x0100, 41 << 8, 4)).size();
    EXPECT_EQ(f.SetSampleRate(96000), STATUS_SUCCESS);
    EXPECT_EQ(setups(port_, requestOf(0x21, 0x01, 0x0100, 41 << 8, 4)).size(), before + 2) << "one clock, asked twice";
    EXPECT_EQ(unit(port_).clockRate(41), 96000u);
    EXPECT_EQ(f.IsSampleRateSupported(96000), STATUS_SUCCESS);
    EXPECT_EQ(f.IsSampleRateSupported(12345), STATUS_INVALID_PARAMETER);
    // The window goes in and comes back through the same two variables, so both have to be set
    // before a call.
    ULONG lo = 48000, hi = 48000;
    EXPECT_EQ(f.IsFormatSupported(0, 2, 16, 16, &lo, &hi), STATUS_SUCCESS);
    EXPECT_EQ(lo, 48000u);
    EXPECT_EQ(hi, 48000u);
    lo = 8000;
    hi = 100000;
    // 8000 lies below the 44100 at which the unit's ranges begin. A window that sticks out at the
    // bottom is refused here, not narrowed.
    EXPECT_EQ(f.IsFormatSupported(0, 2, 24, 24, &lo, &hi), STATUS_NO_MATCH) << "outside the range's frequencies";
    lo = 44100;
    hi = 100000;
    EXPECT_EQ(f.IsFormatSupported(0, 2, 24, 24, &lo, &hi), STATUS_SUCCESS);
    EXPECT_EQ(lo, 44100u);
    // The upper end falls from 100000 to 96000, the highest rate the clock offers inside the
    // window.
    EXPECT_EQ(hi, 96000u);
    EXPECT_EQ(f.IsFormatSupported(0, 6, 16, 16, &lo, &hi), STATUS_NO_MATCH);
    EXPECT_EQ(f.IsFormatSupported(0, 2, 16, 16, nullptr, &hi), STATUS_INVALID_PARAMETER);
}

// A continuous subrange wider than the window is clipped to it, never inverted.
TEST_F(FormatSelectionTest, NegotiationClipsAContinuousSubrangeToTheWindow) {
    UnitDescription u = platform::usb::builtInUnit();
    // Minimum, maximum and step of the clock's only range. They have to be replaced before the
    // unit is plugged in, since the description is moved into the port.
    u.behaviour.clocks[41].ranges = {{8000, 192000, 1}};
    CUSBAudioCL& f = started(std::move(u));
    struct Case {
        // Every window lies inside 8000 to 192000 and the step is 1, so each must come back
        // unchanged. The windows with equal ends would be the first to show a low end above the
        // high one.
        ULONG lo, hi;
    } cases[] = {{48000, 48000}, {44100, 48000}, {44100, 96000}, {8000, 192000}, {8000, 8000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.lo << ".." << c.hi);
        ULONG lo = c.lo, hi = c.hi;
        EXPECT_EQ(f.IsFormatSupported(0, 2, 16, 16, &lo, &hi), STATUS_SUCCESS);
        EXPECT_EQ(lo, c.lo);
        EXPECT_EQ(hi, c.hi);
    }
}

TEST_F(FormatSelectionTest, ReleaseOneRateGoesToTheEndpointAndNotToAClock) {
    CUSBAudioCL& f = started(platform::usb::uac1FullSpeedDuplex());
    const size_t before = setups(port_).size();
    // Release 1.0 has no clock entity: the rate belongs to the endpoint of the selected alternate.
    // Without a selection there is nothing to address, so the call fails before it sends anything.
    EXPECT_EQ(f.SetSampleRate(48000), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(setups(port_).size(), before) << "nothing sent";

    ULONG channels = 0, bits = 0;
    ASSERT_EQ(f.SelectStreamingFormat(0, kPcm, 2, 16, 48000, 10, &channels, &bits, nullptr), STATUS_SUCCESS);
    // Type 0x22 addresses an endpoint, so wIndex is the endpoint address 0x01 itself. Release 1.0
    // rates are 3 bytes long, against 4 for a release 2.0 clock.
    auto set = setups(port_, requestOf(0x22, 0x01, 0x0100, 0x01, 3));
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].data, (Bytes{0x80, 0xBB, 0x00}));
    EXPECT_EQ(unit(port_).endpointRate(0x01), 48000u);
    const AudioStreamingInterface& r = *f.renderInterface;
    // At full speed a packet covers one millisecond: 48 frames of 4 bytes are 192 bytes, and one
    // frame less is 188.
    EXPECT_EQ(r.nominalPacketBytes, 192u);
    EXPECT_EQ(r.minPacketBytes, 188u);
    EXPECT_EQ(r.latestFeedback, 48u << 16) << "full speed: samples per frame";

    EXPECT_EQ(f.IsSampleRateSupported(44100), STATUS_SUCCESS);
    EXPECT_EQ(f.IsSampleRateSupported(32000), STATUS_INVALID_PARAMETER);
    // The window narrows to the offered rates; one that offers none is no match.
    struct Case {
        ULONG lo, hi;
        NTSTATUS status;
        // The expected window after the call. On a match it holds the lowest and highest offered
        // rates inside the request, so 44100 to 45000 shrinks to 44100 at both ends; without a
        // match it comes back untouched.
        ULONG outLo, outHi;
    } cases[] = {
        {8000, 192000, STATUS_SUCCESS, 44100, 48000},
        {48000, 48000, STATUS_SUCCESS, 48000, 48000},
        {45000, 47000, STATUS_NO_MATCH, 45000, 47000},
        {44100, 45000, STATUS_SUCCESS, 44100, 44100},
    };
    for (const Case& c : cases) {
        ULONG lo = c.lo, hi = c.hi;
        EXPECT_EQ(f.NarrowRateWindow(f.renderInterface, &lo, &hi), c.status) << c.lo << ".." << c.hi;
        EXPECT_EQ(lo, c.outLo);
        EXPECT_EQ(hi, c.outHi);
    }
    ASSERT_EQ(f.GetBestFormatForRate(0, kPcm, 44100, &channels, &bits), STATUS_SUCCESS);
    // The 16-bit format selected above does not bind this query, which returns the widest format
    // the unit has for the rate.
    EXPECT_EQ(bits, 24u);
    EXPECT_EQ(f.GetBestFormatForRate(0, kPcm, 32000, &channels, &bits), STATUS_NO_MATCH);
}

TEST_F(FormatSelectionTest, ReleaseOneContinuousRangeIsClippedToTheWindow) {
    DescriptorBuilder b;
    platform::usb::DeviceLayout device;
    b.device(device).configuration();
    b.audioControl(uac::Version::v1, 0).collection({1});
    b.inputTerminal(1, uac::kTerminalUsbStreaming, 0, 2).outputTerminal(3, 0x0301, 1, 0);
    b.streamingInterface(1, 0);
    b.streamingInterface(1, 1).asGeneral1(1).formatType1Continuous(2, 2, 16, 8000, 96000);
    // 400 bytes hold 100 frames of 4 bytes, enough for 96000 Hz. The packets therefore limit
    // nothing here, and only the window can narrow the range.
    b.endpoint(EndpointLayout::isoData(0x01, platform::usb::kSyncAdaptive, 400, 1)).classEndpoint(1);
    CUSBAudioCL& f = started(describeUnit(b, Speed::Full));
    ULONG lo = 44100, hi = 48000;
    EXPECT_EQ(f.NarrowRateWindow(f.renderInterface, &lo, &hi), STATUS_SUCCESS);
    EXPECT_EQ(lo, 44100u);
    EXPECT_EQ(hi, 48000u);
    lo = 44100;
    hi = 44100;
    EXPECT_EQ(f.IsFormatSupported(0, 2, 16, 16, &lo, &hi), STATUS_SUCCESS);
    EXPECT_EQ(lo, 44100u);
}

// A release 1.0 capture alternate with two rates and no rate control: the probe
// asks the unit, and never switches an interface that is in use.
TEST_F(FormatSelectionTest, CaptureProbeOnlyWhileTheInterfaceIsIdle) {
    DescriptorBuilder b;
    platform::usb::DeviceLayout device;
    b.device(device).configuration();
    b.audioControl(uac::Version::v1, 0).collection({1});
    b.inputTerminal(4, 0x0201, 0, 2).outputTerminal(6, uac::kTerminalUsbStreaming, 4, 0);
    b.streamingInterface(1, 0);
    b.streamingInterface(1, 1).asGeneral1(6).formatType1(2, 2, 16, {44100, 48000});
    // The argument 0 leaves out the rate control, so the descriptors list two rates without giving
    // the driver a way to set either of them on this alternate.
    b.endpoint(EndpointLayout::isoData(0x82, platform::usb::kSyncAsynchronous, 200, 1)).classEndpoint(0);
    // Alternate 2 has the control, so the unit can answer for the endpoint.
    b.streamingInterface(1, 2).asGeneral1(6).formatType1(2, 3, 24, {44100, 48000});
    b.endpoint(EndpointLayout::isoData(0x82, platform::usb::kSyncAsynchronous, 300, 1)).classEndpoint(1);
    CUSBAudioCL& f = started(describeUnit(b, Speed::Full));
    const std::optional<ULONG> running = unit(port_).endpointRate(0x82);
    ASSERT_TRUE(running.has_value());
    // The test asks the unit which rate it runs at and takes the other one, so it does not depend
    // on the rate the simulated unit starts with.
    const ULONG other = *running == 44100 ? 48000 : 44100;
    EXPECT_EQ(f.QueryAlternate(1, kPcm, 2, 16, *running), STATUS_SUCCESS);
    ULONG probedAlt = 0;
    ASSERT_EQ(f.FindAlternate(f.captureInterface, kPcm, 2, 16, other, nullptr, nullptr, &probedAlt), STATUS_SUCCESS);
    EXPECT_EQ(probedAlt, 2u) << "alternate 1 does not run at " << other;
    // 0xA2 with request 0x81 reads the current rate back from endpoint 0x82 in 3 bytes. This shows
    // that the answer came from the unit and not from the descriptors.
    EXPECT_FALSE(setups(port_, requestOf(0xA2, 0x81, 0x0100, 0x82, 3)).empty());
    EXPECT_EQ(f.captureInterface->currentAlternate, 0u);
    // The probe had to switch the interface in order to ask. The last switch on the wire must lead
    // back to alternate 0, or the idle interface would go on holding bandwidth.
    EXPECT_EQ(setups(port_, requestOf(0x01, kSetInterface)).back().setup.wValue, 0) << "back at alternate 0";

    ASSERT_EQ(f.SelectStreamingFormat(1, kPcm, 2, 24, other, 10, nullptr, nullptr, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(f.captureInterface->currentAlternate, 2u);
    // Counted after the stream has been selected, so that any further switch can come only from
    // the query below. Such a switch would cut off the running stream.
    const size_t selects = setups(port_, requestOf(0x01, kSetInterface)).size();
    // Alternate 1 is not probed while alternate 2 streams: the request falls to alternate 2.
    ULONG bits = 0, alt = 0;
    EXPECT_EQ(f.FindAlternate(f.captureInterface, kPcm, 2, 16, other, nullptr, &bits, &alt), STATUS_SUCCESS);
    EXPECT_EQ(alt, 2u);
    EXPECT_EQ(setups(port_, requestOf(0x01, kSetInterface)).size(), selects) << "no switch while selected";
}

// Every real unit: the widest PCM format at a rate it offers selects, sizes its
// packets from its own frame, and clears again.
// 8 channels of 32 bits in 224 bytes (7 frames a packet: up to 56000 Hz) and,
// with `narrow`, 2 channels in 200 bytes (25 frames: every rate of the clock).
UnitDescription WideAndNarrowUnit(bool narrow) {
    DescriptorBuilder w;
    uac2Device(w);
    w.interfaceAssociation(0, 2).audioControl(uac::Version::v2, 0);
    w.clockSource(10).inputTerminal(1, uac::kTerminalUsbStreaming, 10, 8);
    w.outputTerminal(3, uac::kTerminalSpeaker, 1, 10);
    w.streamingInterface(1, 0);
    w.streamingInterface(1, 1).asGeneral2(1, 8).formatType1(4, 32);
    w.endpoint(EndpointLayout::isoData(0x01, platform::usb::kSyncAdaptive, 224, 1)).classEndpoint();
    // Without the second alternate no format carries the clock's higher rates; with it they are
    // available, but only in two channels.
    if (narrow) {
        w.streamingInterface(1, 2).asGeneral2(1, 2).formatType1(4, 32);
        w.endpoint(EndpointLayout::isoData(0x01, platform::usb::kSyncAdaptive, 200, 1)).classEndpoint();
    }
    return describeUnit(w, Speed::High);
}

// Without an alternate that carries them, the clock's higher rates are not
// offered: neither in the capabilities nor by the selection.
TEST_F(FormatSelectionTest, RatesNoAlternateCarriesAreNotOffered) {
    CUSBAudioCL& f = started(WideAndNarrowUnit(false));
    ULONG channels = 0, minBits = 0, maxBits = 0, minRate = 0, maxRate = 0;
    ASSERT_EQ(f.GetStreamCaps(0, &channels, &minBits, &maxBits, &minRate, &maxRate), STATUS_SUCCESS);
    EXPECT_EQ(channels, 8u);
    // 44100 Hz averages 5.5 frames a microframe and so needs packets of up to 6 frames, or 192 of
    // the 224 bytes.
    EXPECT_EQ(minRate, 44100u);
    EXPECT_EQ(maxRate, 48000u) << "the clock's highest rate up to 56000 Hz";
    EXPECT_EQ(f.SelectStreamingFormat(0, kPcm, 8, 32, 48000, 10, nullptr, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(f.SelectStreamingFormat(0, kPcm, 8, 32, 96000, 10, nullptr, nullptr, nullptr), STATUS_NOT_SUPPORTED);
    // 88200 Hz needs up to 12 frames a packet. At 32 bytes each that is 384 bytes, far above 224,
    // although the clock itself accepts the rate.
    EXPECT_EQ(f.QueryAlternate(0, kPcm, 8, 32, 88200), STATUS_NOT_SUPPORTED);
}

// A wide alternate whose packets hold only the lower rates: above them the
// selection takes the narrower alternate that carries the rate.
TEST_F(FormatSelectionTest, AboveWhatTheWideAlternateCarriesTheNarrowOneIsChosen) {
    CUSBAudioCL& f = started(WideAndNarrowUnit(true));
    ULONG maxRate = 0;
    ASSERT_EQ(f.GetStreamCaps(0, nullptr, nullptr, nullptr, nullptr, &maxRate), STATUS_SUCCESS);
    // This maximum comes from the narrow alternate and the highest channel count from the wide
    // one, so the capabilities do not promise that both go together.
    EXPECT_EQ(maxRate, 192000u);
    struct Case {
        ULONG rate;
        ULONG alternate;
        ULONG channels;
    } cases[] = {{48000, 1, 8}, {96000, 2, 2}, {192000, 2, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        ULONG channels = 0, bits = 0, maxBytes = 0;
        // Eight channels are requested at every rate, yet the call succeeds with two above 48000.
        // A caller has to use the channels and bits handed back, not the ones it asked for.
        ASSERT_EQ(f.SelectStreamingFormat(0, kPcm, 8, 32, c.rate, 10, &channels, &bits, &maxBytes), STATUS_SUCCESS);
        EXPECT_EQ(f.renderInterface->currentAlternate, c.alternate);
        EXPECT_EQ(channels, c.channels);
        // The best format for the rate has to name the same channel count as the selection, or a
        // client would be offered a format that it does not then get.
        ASSERT_EQ(f.GetBestFormatForRate(0, kPcm, c.rate, &channels, &bits), STATUS_SUCCESS);
        EXPECT_EQ(channels, c.channels);
    }
}

// The length-header unit with one 24-in-32 stereo alternate in 192-byte
// packets: 24 frames a microframe hold the payload of 192000 Hz, but not with
// its 4-byte length before it.
UnitDescription LengthHeaderUnitIn192BytePackets() {
    DescriptorBuilder b;
    // Vendor and product identify the unit as one that takes a length header; the descriptors
    // below say nothing about it.
    uac2Device(b, kLengthHeaderVendor, kLengthHeaderProduct);
    b.interfaceAssociation(0, 2).audioControl(uac::Version::v2, 0, USB_DEVICE_CLASS_VENDOR_SPECIFIC);
    b.clockSource(10)
        .inputTerminal(1, uac::kTerminalUsbStreaming, 10, 2)
        .outputTerminal(3, uac::kTerminalHeadphones, 1, 10);
    b.streamingInterface(1, 0, USB_DEVICE_CLASS_VENDOR_SPECIFIC);
    b.streamingInterface(1, 1, USB_DEVICE_CLASS_VENDOR_SPECIFIC).asGeneral2(1, 2).formatType1(4, 24);
    b.endpoint(EndpointLayout::isoData(0x01, platform::usb::kSyncAdaptive, 192, 1)).classEndpoint();
    return describeUnit(b, Speed::High, "length-header");
}

// A unit that takes a length before every render packet: the packet holds the
// header and the payload, so a rate is carried only when both fit.
TEST_F(FormatSelectionTest, ALengthHeaderUnitCarriesOnlyRatesWhosePacketsHoldTheHeaderToo) {
    CUSBAudioCL& f = started(LengthHeaderUnitIn192BytePackets());
    ULONG maxRate = 0;
    ASSERT_EQ(f.GetStreamCaps(0, nullptr, nullptr, nullptr, nullptr, &maxRate), STATUS_SUCCESS);
    // 176400 Hz averages 22.05 frames a microframe, so some packets carry 23. They need 23 times 8
    // plus 4, or 188 bytes, and fit into 192.
    EXPECT_EQ(maxRate, 176400u) << "23 frames and the header in 188 bytes";
    EXPECT_EQ(f.QueryAlternate(0, kPcm, 2, 24, 176400), STATUS_SUCCESS);
    // 192000 Hz needs 24 frames, and 24 times 8 is exactly 192 bytes. Only the 4 bytes of the
    // header push it over the limit.
    EXPECT_EQ(f.QueryAlternate(0, kPcm, 2, 24, 192000), STATUS_NOT_SUPPORTED) << "196 bytes in 192-byte packets";
    ULONG channels = 0, bits = 0;
    EXPECT_EQ(f.GetBestFormatForRate(0, kPcm, 192000, &channels, &bits), STATUS_NO_MATCH);
}

TEST_F(FormatSelectionTest, RealUnitsSelectTheirWidestFormat) {
    namespace fs = std::filesystem;
    const fs::path root = fs::path(UA_SHARED_FIXTURES) / "descriptors";
    size_t selected = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
        if (!entry.is_directory()) continue;
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        auto file = platform::usb::loadUnitFile((entry.path() / (name + ".bin")).string());
        ASSERT_TRUE(file.has_value());
        CUSBAudioCL& f = started(std::move(*file));
        for (ULONG direction : {0u, 1u}) {
            ULONG maxChannels = 0, minBits = 0, maxBits = 0, minRate = 0, maxRate = 0;
            // A unit may have only one direction, and the missing one reports no capabilities.
            // That is skipped, not counted as a failure.
            if (f.GetStreamCaps(direction, &maxChannels, &minBits, &maxBits, &minRate, &maxRate) != STATUS_SUCCESS) {
                continue;
            }
            ULONG rate = 0;
            // The two common rates are tried first and the unit's lowest last. A rate must be
            // accepted by the unit and also have a row in the pattern table, which a selection
            // that is not slaved depends on.
            for (ULONG candidate : {48000u, 44100u, minRate}) {
                if (f.IsSampleRateSupported(candidate) == STATUS_SUCCESS && FindSampleRatePattern(candidate)) {
                    rate = candidate;
                    break;
                }
            }
            if (rate == 0) continue;
            ULONG channels = 0, bits = 0;
            if (f.GetBestFormatForRate(direction, kPcm, rate, &channels, &bits) != STATUS_SUCCESS) continue;
            AudioStreamingInterface* s = direction == 0 ? f.renderInterface : f.captureInterface;
            ULONG outChannels = 0, outBits = 0, maxBytes = 0;
            NTSTATUS status = f.SelectStreamingFormat(direction, kPcm, channels, bits, rate, 10, &outChannels,
                                                      &outBits, &maxBytes);
            ASSERT_EQ(status, STATUS_SUCCESS) << direction << " " << channels << "x" << bits << " @" << rate;
            EXPECT_EQ(outBits, bits) << "the format reported is the format streamed";
            // Ties the stored frame to the format reported: 2 channels of 32 bits must give 8
            // bytes.
            EXPECT_EQ(s->frameBytes, outChannels * outBits / 8);
            EXPECT_GT(s->nominalPacketBytes, 0u);
            // A weak lower bound that holds at both speeds: 10 milliseconds are at least 10
            // packets at full speed and more with microframes.
            EXPECT_GE(maxBytes, 10 * s->nominalPacketBytes);
            // Cleared before the next round, so that the other direction does not start with this
            // stream still selected.
            EXPECT_EQ(f.SelectStreamingFormat(direction, 0, 0, 0, 0, 10, nullptr, nullptr, nullptr), STATUS_SUCCESS);
            EXPECT_EQ(s->currentAlternate, 0u);
            ++selected;
        }
        // The function of this unit goes before the next one is plugged in. The references f and s
        // must not be used after this point.
        destroyFunctions();
    }
    // The loop skips directions and rates that do not fit, so without this count it could pass
    // without having selected anything.
    EXPECT_GE(selected, 12u);
}

}  // namespace
}  // namespace ua::test
