// The audio entities: which class each descriptor becomes and how they link,
// clock rates, ranges, support and validity, clock selectors, terminal controls
// and connectors, names, and feature-unit channels, controls and requests, with
// the requests checked on the wire.
#include <functional>
#include <string>
#include <vector>

#include "kernel/usbaudio/uac_descriptors.h"
#include "tests/usbaudio/usbaudio_test_support.h"

namespace ua::test {
namespace {

using platform::usb::ClockBehaviour;
using platform::usb::RateRange;
using platform::usb::SetupPacket;

// The buffer starts as zeros, so the returned string ends properly even if GetName writes nothing.
// Its status is dropped here; the bounded-name test calls GetName directly because there the
// status matters.
std::string nameOf(CUSBAudioEntity* e) {
    char text[32] = {};
    e->GetName(text, sizeof(text));
    return text;
}

// A release 2.0 function whose entities `write` puts after the header; its
// render interface links to input terminal 1.
UnitDescription uac2With(const std::function<void(DescriptorBuilder&)>& write) {
    // Descriptor order carries meaning: class descriptors belong to the interface descriptor
    // before them. `write` therefore runs right after the audio-control header, and the streaming
    // interface, which would end the control interface's extent, comes last.
    DescriptorBuilder b;
    uac2Device(b);
    b.interfaceAssociation(0, 2).audioControl(uac::Version::v2, 0);
    write(b);
    uac2RenderStreaming(b);
    return describeUnit(b, Speed::High);
}

// The release 1.0 counterpart, at full speed. `write` must supply input terminal 1, because the
// streaming interface below links to it. The packet size follows from the format: 48 frames per
// millisecond of 2 channels at 2 bytes make 192 bytes, so 196 leaves room for one frame more.
UnitDescription uac1With(const std::function<void(DescriptorBuilder&)>& write) {
    DescriptorBuilder b;
    uac2Device(b, 0x1234, 0x0001, 0x0110);
    b.audioControl(uac::Version::v1, 0);
    write(b);
    b.streamingInterface(1, 0);
    b.streamingInterface(1, 1).asGeneral1(1).formatType1(2, 2, 16, {48000});
    b.endpoint(EndpointLayout::isoData(0x01, platform::usb::kSyncAdaptive, 196, 1));
    return describeUnit(b, Speed::Full);
}

// Clock source 10 with the plain terminals around it.
void plainClockPath(DescriptorBuilder& b, UCHAR clockControls = 0x07) {
    // The control byte holds two bits per control: bits 0-1 for the frequency, bits 2-3 for
    // validity. The default 0x07 is binary 01 11, a read-write frequency and a read-only validity;
    // 0x01 would leave validity unreadable.
    b.clockSource(10, uac::kClockInternalProgrammable, clockControls)
        .inputTerminal(1, uac::kTerminalUsbStreaming, 10, 2)
        .outputTerminal(3, uac::kTerminalSpeaker, 1, 10);
}

// The description comes in by value, so a caller's own copy stays as it was unless it is moved in.
// The whole behaviour record of that clock is replaced, not just its ranges, so behaviour set
// earlier for the same clock is lost.
UnitDescription withClockRanges(UnitDescription u, UCHAR clock, std::vector<RateRange> ranges) {
    ClockBehaviour behaviour;
    behaviour.ranges = std::move(ranges);
    u.behaviour.clocks[clock] = behaviour;
    return u;
}

// Starts a unit and then watches only what the test itself causes. The helpers refer to the unit
// started last: a test that starts several must finish looking at one unit's wire log before
// starting the next.
class AudioEntitiesTest : public UsbAudioTest {
protected:
    // Also used for starts that are expected to be refused; the function object is returned either
    // way. The log is cleared after the start, so descriptor reads, the configuration and the
    // start's own clock requests do not appear in sent().
    CUSBAudioCL& started(UnitDescription unit, NTSTATUS expected = STATUS_SUCCESS) {
        port_ = plug(std::move(unit));
        CUSBAudioCL& f = make();
        EXPECT_EQ(start(f, port_), expected);
        // The parameter hides the fixture's method of the same name, hence `this->`. The lookup
        // needs port_, so it must follow the plug.
        unit_ = &this->unit(port_);
        unit_->clearWireLog();
        return f;
    }
    template <typename T>
    T* entity(CUSBAudioCL& f, UCHAR id) {
        // The cast is unchecked: the caller has to know which class the descriptor with this id
        // became. A null result of FindEntity stays null, so a missing entity shows up as a null
        // pointer.
        return static_cast<T*>(f.FindEntity(id));
    }
    // Copies just the setup packets, in the order they were logged since the last clear. It
    // dereferences unit_, so started() must have run first.
    std::vector<SetupPacket> sent() {
        std::vector<SetupPacket> out;
        for (const WireRecord& r : unit_->setups()) out.push_back(r.setup);
        return out;
    }
    ULONG port_ = 0;
    platform::usb::VirtualUnit* unit_ = nullptr;
};

// ---- Creation and links -------------------------------------------------------------------

TEST_F(AudioEntitiesTest, EachDescriptorBecomesItsClassInOrderAndLinksById) {
    // The ids are deliberately out of numerical order, and input terminal 1 comes last, to tell
    // descriptor order from id order. The expected list is 10, 2, 6, 3, 12, 1, exactly as written
    // here.
    CUSBAudioCL& f = started(uac2With([](DescriptorBuilder& b) {
        b.clockSource(10)
            .inputTerminal(2, uac::kTerminalUsbStreaming, 10, 2)
            .featureUnit(6, 2, {kFuMuteVolumeRw, 0, 0})
            .outputTerminal(3, uac::kTerminalSpeaker, 6, 10)
            .clockMultiplier(12, 10)
            .inputTerminal(1, uac::kTerminalUsbStreaming, 10, 2);
    }));
    std::vector<std::string> names;
    for (CUSBAudioEntity* e = f.entities; e != nullptr; e = e->next) names.push_back(nameOf(e));
    EXPECT_EQ(names, (std::vector<std::string>{"ClockSource(10)", "IT(2)", "Feature(6)", "OT(3)", "Dummy(12)", "IT(1)"}));
    // The signal path is 2 -> 6 -> 3. The links are pointers to the very objects FindEntity
    // returns, so comparing addresses proves each id was resolved to the right entity.
    auto* input = entity<CUSBAudioInputTerminal>(f, 2);
    auto* feature = entity<CUSBAudioFeatureUnit>(f, 6);
    auto* output = entity<CUSBAudioOutputTerminal>(f, 3);
    EXPECT_EQ(input->clock, f.FindEntity(10));
    EXPECT_EQ(feature->source, input);
    EXPECT_EQ(output->source, feature);
    EXPECT_EQ(output->clock, f.FindEntity(10));
    EXPECT_EQ(output->GetSourceID(0), 6u);
    EXPECT_EQ(f.FindEntity(12)->GetSourceID(0), kNoEntityId);
    EXPECT_EQ(f.FindEntity(99), nullptr);
}

TEST_F(AudioEntitiesTest, Uac1ProcessingAndExtensionUnitsDoNotStopTheStart) {
    // bLength, CS_INTERFACE, subtype, id, then the unit's body (not read).
    const Bytes processing = {13, 0x24, uac::kAc1ProcessingUnit, 7, 0x01, 0x00, 1, 1, 2, 0x03, 0x00, 0, 0};
    // Both arrays hold 13 bytes, the number in their first byte. Descriptors are stepped over by
    // that length, so a change to a body has to change the length too, or the next step lands
    // inside a descriptor.
    const Bytes extension = {13, 0x24, uac::kAc1ExtensionUnit, 8, 0x34, 0x12, 1, 7, 2, 0x03, 0x00, 0, 0};
    CUSBAudioCL& f = started(uac1With([&](DescriptorBuilder& b) {
        // The raw units sit between the two terminals in the descriptor order, so reaching output
        // terminal 3 shows that the walk got past both of them.
        b.inputTerminal(1, uac::kTerminalUsbStreaming, 0, 2).raw(processing).raw(extension);
        b.outputTerminal(3, uac::kTerminalSpeaker, 8, 0);
    }));
    EXPECT_EQ(nameOf(f.FindEntity(7)), "Processing(7)");
    // The start has already returned success, so this status from a link is one that the start
    // lets pass. Other link failures, such as a clock id that names nothing, do refuse the unit.
    EXPECT_EQ(f.FindEntity(7)->Link(), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(nameOf(f.FindEntity(8)), "Dummy(8)");
    // An entity that is not driven can still be the source of another one, which keeps the output
    // terminal's path linked.
    EXPECT_EQ(entity<CUSBAudioOutputTerminal>(f, 3)->source, f.FindEntity(8));
    EXPECT_TRUE(traces().contains(TRACE_LEVEL_WARNING, "not driven"));
}

TEST_F(AudioEntitiesTest, AnUnknownSubtypeEndsTheWalk) {
    CUSBAudioCL& f = started(uac2With([](DescriptorBuilder& b) {
        plainClockPath(b);
        // Subtype 14 is the unknown one, with id 50. Clock source 11 behind it is well formed, so
        // its absence below shows that the walk stops at the unknown subtype and does not skip
        // over it; what came before is kept and the start succeeds.
        b.raw({6, 0x24, 14, 50, 0, 0}).clockSource(11);
    }));
    EXPECT_NE(f.FindEntity(3), nullptr);
    EXPECT_EQ(f.FindEntity(50), nullptr);
    EXPECT_EQ(f.FindEntity(11), nullptr);
}

TEST_F(AudioEntitiesTest, ClockLinksMustNameAClockEntity) {
    struct Case {
        const char* name;
        std::function<void(DescriptorBuilder&)> write;
    } cases[] = {
        {"output terminal clocked by a terminal",
         [](DescriptorBuilder& b) {
             b.clockSource(10).inputTerminal(1, uac::kTerminalUsbStreaming, 10, 2);
             // The last argument is the clock id. Entity 1 exists but is the input terminal, so
             // finding an entity by that id is not enough: it must be a clock.
             b.outputTerminal(3, uac::kTerminalSpeaker, 1, 1);
         }},
        {"selector input naming nothing",
         [](DescriptorBuilder& b) {
             // The first pin names a real clock and the second names nothing. One bad input
             // refuses the unit, even though the selector could still have used pin 1.
             b.clockSource(10).clockSelector(40, {10, 99}).inputTerminal(1, uac::kTerminalUsbStreaming, 40, 2);
         }},
    };
    for (const Case& c : cases) {
        // Without this, an error traced by the previous case would satisfy the count for the
        // current one.
        traces().clear();
        started(uac2With(c.write), STATUS_NOT_SUPPORTED);
        EXPECT_GT(traces().count(TRACE_LEVEL_ERROR), 0u) << c.name;
    }
}

// A multiplier is a valid clock whose output rate (a ratio of its input's) the
// driver does not follow: no terminal on it refuses the unit, an analog one
// never asks its clock, and a streaming one leaves its direction without
// formats while the other direction streams.
TEST_F(AudioEntitiesTest, AClockMultiplierRefusesNoUnitAndLeavesItsStreamingDirectionWithoutFormats) {
    {
        SCOPED_TRACE("speaker on the multiplier");
        CUSBAudioCL& f = started(uac2With([](DescriptorBuilder& b) {
            b.clockSource(10).clockMultiplier(12, 10).inputTerminal(1, uac::kTerminalUsbStreaming, 10, 2);
            b.outputTerminal(3, uac::kTerminalSpeaker, 1, 12);
        }));
        // The pointer is null because the multiplier is not followed, while the id from the
        // descriptor, 12, is still reported. A null clock therefore does not mean that the
        // descriptor named none.
        EXPECT_EQ(entity<CUSBAudioOutputTerminal>(f, 3)->clock, nullptr);
        EXPECT_EQ(entity<CUSBAudioOutputTerminal>(f, 3)->GetClockSourceID(), 12u);
        EXPECT_EQ(f.renderInterface->terminal->clock, f.FindEntity(10));
        // The format request depends on the streaming terminal's clock, source 10 here. The
        // speaker's unfollowed clock has no part in it, so the format is accepted.
        EXPECT_EQ(f.SelectStreamingFormat(0, 1, 2, 24, 48000, 10, nullptr, nullptr, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(traces().count(TRACE_LEVEL_ERROR), 0u) << traces().text();
    }
    SCOPED_TRACE("render streaming terminal on the multiplier, capture on the source");
    traces().clear();
    DescriptorBuilder b;
    uac2Device(b);
    // Three interfaces now, control, render and capture, so the streaming half is written out by
    // hand. Terminals 1 and 6 are the streaming ends; 3 and 4 are the analog ones, and their
    // clocks do not decide whether a format is offered.
    b.interfaceAssociation(0, 3).audioControl(uac::Version::v2, 0);
    b.clockSource(10).clockMultiplier(12, 10);
    b.inputTerminal(1, uac::kTerminalUsbStreaming, 12, 2).outputTerminal(3, uac::kTerminalSpeaker, 1, 10);
    b.inputTerminal(4, uac::kTerminalMicrophone, 10, 2).outputTerminal(6, uac::kTerminalUsbStreaming, 4, 10);
    uac2RenderStreaming(b);
    b.streamingInterface(2, 0);
    b.streamingInterface(2, 1).asGeneral2(6, 2).formatType1(4, 24);
    b.endpoint(EndpointLayout::isoData(0x82, platform::usb::kSyncAsynchronous, 392, 1)).classEndpoint();
    CUSBAudioCL& f = started(describeUnit(b, Speed::High));
    ASSERT_NE(f.renderInterface, nullptr);
    ASSERT_NE(f.captureInterface, nullptr);
    // The interface keeps its terminal although that terminal has no clock. The direction exists
    // in the model and lacks only its formats, so code that uses terminal->clock has to check for
    // null.
    EXPECT_EQ(f.renderInterface->terminal, f.FindEntity(1));
    EXPECT_EQ(f.renderInterface->terminal->clock, nullptr);
    // Both paths lead back to source 10, render through the multiplier, but a direction without a
    // followed clock does not count as sharing one.
    EXPECT_FALSE(f.sameClock);
    // Selecting, querying and range matching must agree that render offers nothing. The first two
    // answer STATUS_NOT_SUPPORTED, the range match STATUS_NO_MATCH.
    EXPECT_EQ(f.SelectStreamingFormat(0, 1, 2, 24, 48000, 10, nullptr, nullptr, nullptr), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(f.QueryAlternate(0, 1, 2, 24, 48000), STATUS_NOT_SUPPORTED);
    ULONG lo = 48000, hi = 48000;
    EXPECT_EQ(f.IsFormatSupported(0, 2, 24, 24, &lo, &hi), STATUS_NO_MATCH);
    EXPECT_TRUE(traces().contains(TRACE_LEVEL_WARNING, "multiplier"));
    // The match is a class request to the device that sets the current value of control 1, with
    // the entity id in the high byte of wIndex: 12 << 8 is 0x0C00.
    EXPECT_TRUE(unit_->setups(requestOf(0x21, 0x01, 0x0100, 12 << 8)).empty()) << "nothing sent to the multiplier";
    EXPECT_EQ(f.SelectStreamingFormat(1, 1, 2, 24, 48000, 10, nullptr, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(f.captureInterface->currentAlternate, 1u);
}

// ---- Clock sources ------------------------------------------------------------------------

TEST_F(AudioEntitiesTest, RateSupportFollowsTheSubrangesAndTheirResolution) {
    // A rate is supported when it lies on a step counted from the subrange's minimum. 88200 + 8000
    // = 96200 passes, and 96000 fails although it lies inside. A resolution of 0 gives no steps,
    // so 44100..48000 supports neither end, while a subrange whose minimum equals its maximum
    // supports that one rate.
    struct Case {
        std::vector<RateRange> ranges;
        ULONG rate;
        bool supported;
    } cases[] = {
        {{{44100, 48000, 0}, {88200, 192000, 8000}}, 44100, false},
        {{{44100, 48000, 0}, {88200, 192000, 8000}}, 48000, false},
        {{{44100, 48000, 0}, {88200, 192000, 8000}}, 88200, true},
        {{{44100, 48000, 0}, {88200, 192000, 8000}}, 96200, true},
        {{{44100, 48000, 0}, {88200, 192000, 8000}}, 96000, false},
        {{{44100, 44100, 0}, {48000, 48000, 0}}, 44100, true},
        {{{44100, 44100, 0}, {48000, 48000, 0}}, 48000, true},
        {{{44100, 44100, 0}, {48000, 48000, 0}}, 96000, false},
    };
    for (const Case& c : cases) {
        CUSBAudioCL& f = started(withClockRanges(uac2With([](DescriptorBuilder& b) { plainClockPath(b); }), 10, c.ranges));
        auto* clock = entity<CUSBAudioClockSource>(f, 10);
        EXPECT_EQ(clock->IsSampleRateSupported(c.rate), c.supported ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED)
            << c.rate;
        const std::vector<SetupPacket> requests = sent();
        // The range is read in two requests: a fixed 16-byte probe for the count, then the exact
        // length. That is 2 bytes of count plus 12 per subrange, so two subranges make 26 bytes.
        // The index 0x0A00 is clock 10 on interface 0.
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0], (SetupPacket{0xA1, 2, 0x0100, 0x0A00, 16}));
        EXPECT_EQ(requests[1], (SetupPacket{0xA1, 2, 0x0100, 0x0A00, USHORT(2 + 12 * c.ranges.size())}));
    }
}

TEST_F(AudioEntitiesTest, RangesNarrowToTheirBoundsAndCurTravelsFourBytes) {
    CUSBAudioCL& f = started(withClockRanges(uac2With([](DescriptorBuilder& b) { plainClockPath(b); }), 10,
                                             {{44100, 48000, 0}, {88200, 192000, 8000}}));
    auto* clock = entity<CUSBAudioClockSource>(f, 10);
    ULONG low = 1;
    ULONG high = 1;
    // The widest window cuts nothing, so the answer runs from the lowest minimum to the highest
    // maximum. 44100 appears here although IsSampleRateSupported refuses it for these same ranges:
    // the two calls answer different questions.
    EXPECT_EQ(clock->GetSampleRateRange(&low, &high, 0, 0xFFFFFFFF), STATUS_SUCCESS);
    EXPECT_EQ(low, 44100u);
    EXPECT_EQ(high, 192000u);
    // Each subrange is clipped to the window; a cut bound moves onto the
    // subrange's steps, and a window between the steps holds nothing (0 and 0).
    struct Case {
        // For 100000 and up, the lower bound moves to 88200 + 2 * 8000 = 104200, while 192000
        // stays because the window does not cut it, even though it is not on a step. For
        // 190000..200000 the next step would be 192200, above the maximum, so nothing is left.
        ULONG lower, upper, low, high;
    } cases[] = {
        {96200, 96200, 96200, 96200},
        {96000, 96000, 0, 0},  // between 88200 and 96200
        {40000, 100000, 44100, 96200},
        {45000, 46000, 45000, 46000},  // no steps: the window's own bounds
        {50000, 80000, 0, 0},
        {100000, 0xFFFFFFFF, 104200, 192000},
        {190000, 200000, 0, 0},  // past the last step, 184200
        {0, 44100, 44100, 44100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.lower << ".." << c.upper);
        // Starting from 1 makes a written 0 visible. An empty window is reported as success with
        // both bounds 0, so callers must look at the values and not just at the status.
        low = high = 1;
        EXPECT_EQ(clock->GetSampleRateRange(&low, &high, c.lower, c.upper), STATUS_SUCCESS);
        EXPECT_EQ(low, c.low);
        EXPECT_EQ(high, c.high);
    }

    unit_->clearWireLog();
    // The rate is checked in three places: as read back by the driver, as held by the unit, and as
    // the two 4-byte requests on the wire, 0x21 for the write and 0xA1 for the read.
    EXPECT_EQ(clock->SetSampleRate(88200), STATUS_SUCCESS);
    ULONG rate = 0;
    EXPECT_EQ(clock->GetSampleRate(&rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 88200u);
    EXPECT_EQ(unit_->clockRate(10), 88200u);
    EXPECT_EQ(sent(), (std::vector<SetupPacket>{{0x21, 1, 0x0100, 0x0A00, 4}, {0xA1, 1, 0x0100, 0x0A00, 4}}));
}

TEST_F(AudioEntitiesTest, RangeRepliesAreNotTrusted) {
    // The two matchers differ only in length, which is how a test can answer the 16-byte probe and
    // the exact read separately.
    auto rangeProbe = requestOf(0xA1, 2, 0x0100, 0x0A00, 16);
    auto rangeRead = [](USHORT length) { return requestOf(0xA1, 2, 0x0100, 0x0A00, length); };
    // One subrange announced first, three in the full reply, which has room for
    // one: only that one is read.
    Bytes one = {1, 0};
    Bytes three = {3, 0};
    for (ULONG v : {48000u, 48000u, 0u}) {
        // Values travel with the low byte first: 48000 is 0xBB80 and becomes 80 BB 00 00. Minimum,
        // maximum and resolution add 12 bytes to the count, 14 in all, although the count claims
        // three subranges.
        for (int i = 0; i < 4; ++i) three.push_back(static_cast<UCHAR>(v >> (8 * i)));
    }
    CUSBAudioCL& f = started(uac2With([](DescriptorBuilder& b) { plainClockPath(b); }));
    auto* clock = entity<CUSBAudioClockSource>(f, 10);
    // The probe says one subrange, so the second read asks for 14 bytes. Following the later count
    // of three would need 2 + 36 = 38 bytes and run past the reply. With just the first subrange
    // read, 48000 is supported and 96000 is not.
    for (ULONG rate : {48000u, 96000u}) {
        unit_->addFault(FaultRule::replyWith(rangeProbe, one).only(1));
        unit_->addFault(FaultRule::replyWith(rangeRead(14), three).only(1));
        EXPECT_EQ(clock->IsSampleRateSupported(rate), rate == 48000 ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED);
        unit_->clearFaults();
    }

    // A probe announcing more subranges than a request can carry is cut to what fits.
    unit_->clearFaults();
    unit_->clearWireLog();
    // 0xFFFF subranges would need far more than the 65535 bytes a 16-bit length can carry. (65535
    // - 2) / 12 gives 5461 whole subranges, so the second request asks for 65534 bytes; the unit
    // answers that one with its real ranges.
    unit_->addFault(FaultRule::replyWith(rangeProbe, Bytes{0xFF, 0xFF}).only(1));
    EXPECT_EQ(clock->IsSampleRateSupported(44100), STATUS_SUCCESS);
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(sent()[1].wLength, 2 + 12 * 5461);

    // A reply without subranges offers nothing.
    unit_->clearFaults();
    unit_->addFault(FaultRule::replyWith(rangeProbe, Bytes{0, 0}).only(1));
    unit_->addFault(FaultRule::replyWith(rangeRead(2), Bytes{0, 0}).only(1));
    // A value other than 0 beforehand shows that an empty reply writes both outputs and does not
    // leave them as they were.
    ULONG low = 7;
    ULONG high = 7;
    EXPECT_EQ(clock->GetSampleRateRange(&low, &high, 0, 0xFFFFFFFF), STATUS_SUCCESS);
    EXPECT_EQ(low, 0u);
    EXPECT_EQ(high, 0u);

    // Failed reads and a failed allocation leave the outputs alone.
    unit_->clearFaults();
    unit_->addFault(FaultRule::stall(rangeProbe).only(1));
    EXPECT_EQ(clock->GetSampleRateRange(&low, &high, 0, 0xFFFFFFFF), STATUS_UNSUCCESSFUL);
    // The open length matches both range requests; after(1) lets the probe through, so the stall
    // hits the second, full read.
    unit_->addFault(FaultRule::stall(requestOf(0xA1, 2, 0x0100, 0x0A00, std::nullopt)).after(1).only(1));
    EXPECT_EQ(clock->IsSampleRateSupported(44100), STATUS_UNSUCCESSFUL);
    // Failing the first allocation with the driver's tag makes the call return
    // STATUS_INSUFFICIENT_RESOURCES, so callers can tell a lack of memory from a unit that does
    // not answer.
    pool().failNthAllocation(1, USBAUDIO_POOL_TAG);
    EXPECT_EQ(clock->GetSampleRateRange(&low, &high, 0, 0xFFFFFFFF), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(low, 0u);
}

TEST_F(AudioEntitiesTest, ValidityIsAskedOnlyWhenItIsReadable) {
    // In 0x01 the validity bits are 0, so there is nothing to ask: the clock counts as valid and
    // no request goes out.
    CUSBAudioCL& fixed = started(uac2With([](DescriptorBuilder& b) { plainClockPath(b, 0x01); }));
    EXPECT_TRUE(entity<CUSBAudioClockSource>(fixed, 10)->IsValid());
    EXPECT_TRUE(sent().empty());

    // 0x05 is binary 01 01, so validity is readable and costs a one-byte request for control 2 on
    // each call. The answer is not kept, as the changed state of the unit shows in the next check.
    CUSBAudioCL& f = started(uac2With([](DescriptorBuilder& b) { plainClockPath(b, 0x05); }));
    auto* clock = entity<CUSBAudioClockSource>(f, 10);
    EXPECT_TRUE(clock->IsValid());
    EXPECT_EQ(sent(), (std::vector<SetupPacket>{{0xA1, 1, 0x0200, 0x0A00, 1}}));
    unit_->setClockValid(10, false);
    EXPECT_FALSE(clock->IsValid());
    unit_->setClockValid(10, true);
    // The unit's clock is set valid again first, so the false result can only come from the
    // stalled read. A failed read counts as invalid, unlike a control that cannot be read at all.
    unit_->addFault(FaultRule::stall(requestOf(0xA1, 1, 0x0200)));
    EXPECT_FALSE(clock->IsValid());
    EXPECT_TRUE(traces().contains(TRACE_LEVEL_ERROR, "validity read failed"));
}

// ---- Clock selectors -------------------------------------------------------------------------

UnitDescription selectorUnit() {
    // Each source has a single rate and the two differ, so the rate alone tells which input
    // answered. The entries are attached after the description is built, keyed by clock id.
    UnitDescription u = uac2With([](DescriptorBuilder& b) {
        b.clockSource(11).clockSource(12).clockSelector(40, {11, 12});
        b.inputTerminal(1, uac::kTerminalUsbStreaming, 40, 2).outputTerminal(3, uac::kTerminalSpeaker, 1, 40);
    });
    u = withClockRanges(std::move(u), 11, {{44100, 44100, 0}});
    return withClockRanges(std::move(u), 12, {{96000, 96000, 0}});
}

TEST_F(AudioEntitiesTest, ASelectorAnswersThroughTheInputItSelects) {
    CUSBAudioCL& f = started(selectorUnit());
    auto* selector = entity<CUSBAudioClockSelector>(f, 40);
    // Source indexes start at 0, so index 1 is the second input, 12. Pins on the wire start at 1,
    // which makes the same input pin 2.
    EXPECT_EQ(selector->GetSourceID(1), 12u);
    EXPECT_EQ(selector->GetSourceID(2), kNoEntityId);
    const RequestMatch pinRead = requestOf(0xA1, 1, 0x0100, 0x2800, 1);
    struct Case {
        UCHAR pin;
        NTSTATUS rateStatus;
        ULONG rate;
        bool valid;
    } cases[] = {{1, STATUS_SUCCESS, 44100, true}, {2, STATUS_SUCCESS, 96000, true},
                 {0, STATUS_NOT_SUPPORTED, 0, false}, {3, STATUS_NOT_SUPPORTED, 0, false}};
    // With two inputs, pins 1 and 2 are valid. 0 and 3 are rejected before any source is asked, so
    // the rate keeps its initial 0 and the clock counts as invalid.
    for (const Case& c : cases) {
        unit_->clearFaults();
        // The forced reply has no use limit, so the rate query and the validity query see the same
        // pin.
        unit_->addFault(FaultRule::replyWith(pinRead, Bytes{c.pin}));
        ULONG rate = 0;
        EXPECT_EQ(selector->GetSampleRate(&rate), c.rateStatus) << int(c.pin);
        EXPECT_EQ(rate, c.rate) << int(c.pin);
        EXPECT_EQ(bool(selector->IsValid()), c.valid) << int(c.pin);
    }
    unit_->clearFaults();
    ULONG low = 0;
    ULONG high = 0;
    // Ranges are merged over all inputs, whichever one is selected. The result 44100..96000 can
    // therefore contain rates that neither source has, such as 48000, and the support check below
    // is what settles a single rate.
    EXPECT_EQ(selector->GetSampleRateRange(&low, &high, 0, 0xFFFFFFFF), STATUS_SUCCESS);
    EXPECT_EQ(low, 44100u);
    EXPECT_EQ(high, 96000u);
    EXPECT_EQ(selector->IsSampleRateSupported(96000), STATUS_SUCCESS);
    EXPECT_EQ(selector->IsSampleRateSupported(48000), STATUS_NOT_SUPPORTED);
}

TEST_F(AudioEntitiesTest, SettingARateSetsTheFirstCapableSourceThenSwitchesTheSelector) {
    CUSBAudioCL& f = started(selectorUnit());
    EXPECT_EQ(entity<CUSBAudioClockSelector>(f, 40)->SetSampleRate(96000), STATUS_SUCCESS);
    // Inputs are tried in order, each with a probe and a read of 2 + 12 = 14 bytes. Because the
    // rate is written before the pin, source 12 already runs at 96000 when the selector moves to
    // it.
    const std::vector<SetupPacket> expected = {
        {0xA1, 2, 0x0100, 0x0B00, 16}, {0xA1, 2, 0x0100, 0x0B00, 14},  // source 11 cannot
        {0xA1, 2, 0x0100, 0x0C00, 16}, {0xA1, 2, 0x0100, 0x0C00, 14},  // source 12 can
        {0x21, 1, 0x0100, 0x0C00, 4},                                   // its rate first
        {0x21, 1, 0x0100, 0x2800, 1},                                   // then pin 2
    };
    EXPECT_EQ(sent(), expected);
    EXPECT_EQ(unit_->selectorPin(40), 2);
    EXPECT_EQ(unit_->clockRate(12), 96000u);
    EXPECT_EQ(entity<CUSBAudioClockSelector>(f, 40)->SetSampleRate(48000), STATUS_NOT_SUPPORTED);
}

TEST_F(AudioEntitiesTest, OneInputNeedsNoSelectorRequest) {
    CUSBAudioCL& f = started(*platform::usb::findUnit("built-in"));
    // The start value 7 shows that the index is really written. The answer is the zero-based
    // input, not the one-based pin.
    ULONG index = 7;
    EXPECT_EQ(entity<CUSBAudioClockSelector>(f, 40)->GetSelector(&index), STATUS_SUCCESS);
    EXPECT_EQ(index, 0u);
    EXPECT_TRUE(sent().empty());
}

TEST_F(AudioEntitiesTest, SelectorsInALoopEndWithAnError) {
    // Both ids name clock entities, so the links are accepted and the start succeeds. The loop has
    // to be caught when a query follows the inputs, or the two selectors would call each other
    // without end.
    CUSBAudioCL& f = started(uac2With([](DescriptorBuilder& b) {
        b.clockSelector(40, {41}).clockSelector(41, {40});
        b.inputTerminal(1, uac::kTerminalUsbStreaming, 40, 2).outputTerminal(3, uac::kTerminalSpeaker, 1, 40);
    }));
    auto* selector = entity<CUSBAudioClockSelector>(f, 40);
    ULONG rate = 0;
    EXPECT_EQ(selector->GetSampleRate(&rate), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(selector->SetSampleRate(48000), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(selector->IsSampleRateSupported(48000), STATUS_NOT_SUPPORTED);
    ULONG low = 0;
    ULONG high = 0;
    EXPECT_EQ(selector->GetSampleRateRange(&low, &high, 0, 0xFFFFFFFF), STATUS_NOT_SUPPORTED);
    EXPECT_FALSE(selector->IsValid());
    EXPECT_TRUE(traces().contains(TRACE_LEVEL_ERROR, "selectors nest"));
}

// ---- Terminals -----------------------------------------------------------------------------

TEST_F(AudioEntitiesTest, TerminalControlsReadTheirTwoBitFields) {
    // Control n occupies bits 2n and 2n+1. 0x0004 gives control 1 the value 1 and 0x000C gives 3,
    // both readable; 0x0008 gives 2, which is not a defined value, so it is traced and treated as
    // unreadable. Control 6 is past the six an input terminal has, even with all bits set.
    struct Case {
        USHORT controls;
        ULONG control;
        bool readable;
    } cases[] = {{0x0000, 1, false}, {0x0004, 1, true}, {0x0008, 1, false}, {0x000C, 1, true},
                 {0x0001, 0, true},  {0xFFFF, 6, false}};
    for (const Case& c : cases) {
        CUSBAudioCL& f = started(uac2With([&](DescriptorBuilder& b) {
            b.clockSource(10).inputTerminal(1, uac::kTerminalUsbStreaming, 10, 2, 0x3, c.controls);
            b.outputTerminal(3, uac::kTerminalSpeaker, 1, 10, 0xFFFF);
        }));
        EXPECT_EQ(bool(entity<CUSBAudioTerminal>(f, 1)->IsControlReadable(c.control)), c.readable)
            << std::hex << c.controls << " control " << c.control;
        EXPECT_EQ(entity<CUSBAudioTerminal>(f, 1)->GetControls(), c.controls);
        // An output terminal has one control fewer than an input terminal, so its last is 4 and
        // control 5 is refused although 0xFFFF sets its bits.
        EXPECT_FALSE(entity<CUSBAudioTerminal>(f, 3)->IsControlReadable(5));
    }
    EXPECT_TRUE(traces().contains(TRACE_LEVEL_ERROR, "invalid field value 2"));
}

TEST_F(AudioEntitiesTest, ConnectorStateComesFromTheClusterReply) {
    CUSBAudioCL& f = started(uac2With([](DescriptorBuilder& b) {
        // Three connector cases: terminal 1 has a readable connector and two channels, terminal 4
        // a readable connector and no channels, and terminal 5 channels but no readable connector.
        b.clockSource(10)
            .inputTerminal(1, uac::kTerminalUsbStreaming, 10, 2, 0x3, 0x0004)
            .inputTerminal(4, uac::kTerminalMicrophone, 10, 0, 0x0, 0x0004)
            .inputTerminal(5, uac::kTerminalMicrophone, 10, 2, 0x3, 0x0000)
            .outputTerminal(3, uac::kTerminalSpeaker, 1, 10);
    }));
    EXPECT_EQ(entity<CUSBAudioTerminal>(f, 1)->IsConnected(), 1u);
    // The connector reply is a 6-byte channel cluster. Its channel count decides: 2 channels mean
    // connected, 0 mean that nothing is plugged in.
    EXPECT_EQ(sent(), (std::vector<SetupPacket>{{0xA1, 1, 0x0200, 0x0100, 6}}));
    EXPECT_EQ(entity<CUSBAudioTerminal>(f, 4)->IsConnected(), 0u);
    unit_->clearWireLog();
    EXPECT_EQ(entity<CUSBAudioTerminal>(f, 5)->IsConnected(), kConnectionUnknown);
    EXPECT_TRUE(sent().empty());
    // The same terminal answered 1 before. A failed read turns into unknown, not into
    // disconnected, so a passing error cannot pass for a pulled plug.
    unit_->addFault(FaultRule::stall(requestOf(0xA1, 1, 0x0200)));
    EXPECT_EQ(entity<CUSBAudioTerminal>(f, 1)->IsConnected(), kConnectionUnknown);

    auto* input = entity<CUSBAudioTerminal>(f, 1);
    EXPECT_EQ(input->GetClockSourceID(), 10u);
    EXPECT_EQ(input->GetTerminalType(), uac::kTerminalUsbStreaming);
    EXPECT_EQ(entity<CUSBAudioTerminal>(f, 3)->GetClockSourceID(), 10u);
}

TEST_F(AudioEntitiesTest, Uac1TerminalsHaveNoClockAndNoReadableControls) {
    CUSBAudioCL& f = started(uac1With([](DescriptorBuilder& b) {
        b.inputTerminal(1, uac::kTerminalUsbStreaming, 0, 2).outputTerminal(3, uac::kTerminalSpeaker, 1, 0);
    }));
    // Release 1.0 descriptors carry neither a clock id nor terminal control bits, so the getters
    // return their "none" values without asking the unit.
    auto* output = entity<CUSBAudioTerminal>(f, 3);
    EXPECT_EQ(output->clock, nullptr);
    EXPECT_EQ(output->GetClockSourceID(), kNoEntityId);
    EXPECT_EQ(output->GetControls(), 0);
    EXPECT_EQ(output->IsConnected(), kConnectionUnknown);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(f.sameClock == FALSE);  // one direction only
}

TEST_F(AudioEntitiesTest, NamesAreBoundedAndAlwaysTerminated) {
    CUSBAudioCL& f = started(uac2With([](DescriptorBuilder& b) {
        b.clockSource(10).inputTerminal(5, uac::kTerminalUsbStreaming, 10, 2).inputTerminal(1, uac::kTerminalUsbStreaming, 10, 2);
        b.outputTerminal(3, uac::kTerminalSpeaker, 5, 10);
    }));
    CUSBAudioEntity* input = f.FindEntity(5);
    char text[16];
    // "IT(5)" takes 6 bytes with its terminator. Size 4 keeps three characters and reports an
    // overflow; size 0 has no room for a terminator. The huge size exceeds the real 16-byte
    // buffer, so it has to be refused before anything is written.
    struct Case {
        SIZE_T size;
        NTSTATUS status;
        const char* text;
    } cases[] = {{16, STATUS_SUCCESS, "IT(5)"}, {4, STATUS_BUFFER_OVERFLOW, "IT("}, {0, STATUS_INVALID_PARAMETER, nullptr},
                 {SIZE_T{1} << 31, STATUS_INVALID_PARAMETER, nullptr}};
    for (const Case& c : cases) {
        // The fill leaves no zero byte behind, so the string comparison depends on the terminator
        // that GetName writes.
        std::memset(text, 'x', sizeof(text));
        EXPECT_EQ(input->GetName(text, c.size), c.status) << c.size;
        if (c.text != nullptr) {
            EXPECT_STREQ(text, c.text);
        }
    }
}

// ---- Feature units -------------------------------------------------------------------------

TEST_F(AudioEntitiesTest, Uac2FeatureUnitChannelsAndControlBits) {
    const ULONG volumeReadable = uac::controlBits(uac::kControlReadOnly, uac::kCsVolume);
    CUSBAudioCL& f = started(uac2With([&](DescriptorBuilder& b) {
        plainClockPath(b);
        // The first entry is the master channel with mute, the second is channel 1 with a
        // read-only volume, and the third is channel 2 with both controls read-write.
        b.featureUnit(6, 1, {uac::controlBits(uac::kControlReadWrite, uac::kCsMute), volumeReadable, kFuMuteVolumeRw});
    }));
    auto* unit = entity<CUSBAudioFeatureUnit>(f, 6);
    // The count includes the master channel: two logical channels plus channel 0 make 3, so
    // channel 3 below is already out of range.
    EXPECT_EQ(unit->GetChannelCount(), 3u);
    // Controls are numbered from 0, so 1 is volume. The last argument is the access wanted, 1 for
    // reading and 2 for writing; a read-only control passes the first and fails the second. An
    // out-of-range channel or control answers false.
    EXPECT_TRUE(unit->GetChannelControls(1, 1, 1));
    EXPECT_FALSE(unit->GetChannelControls(1, 1, 2));
    EXPECT_TRUE(unit->GetChannelControls(2, 1, 2));
    EXPECT_FALSE(unit->GetChannelControls(3, 1, 1));
    EXPECT_FALSE(unit->GetChannelControls(0, 20, 1));
    // HasControl looks across the channels: volume is missing on the master but present on
    // channels 1 and 2, so it counts.
    EXPECT_TRUE(unit->HasControl(0));
    EXPECT_TRUE(unit->HasControl(1));
    EXPECT_FALSE(unit->HasControl(2));

    UCHAR value[8] = {};
    // The zero-based control goes out plus one in the high byte of wValue, with the channel in the
    // low byte: channel 2, control 1 becomes 0x0202. wIndex carries unit 6 in its high byte, and
    // the code, 1 for CUR or 2 for RANGE, goes out unchanged.
    struct Request {
        ULONG channel;
        ULONG control;
        UCHAR direction;
        UCHAR code;
        USHORT length;
        std::optional<SetupPacket> wire;  // none: refused, nothing sent
    } requests[] = {
        {0, 0, 0x80, 1, 1, SetupPacket{0xA1, 1, 0x0100, 0x0600, 1}},
        {2, 1, 0x00, 1, 2, SetupPacket{0x21, 1, 0x0202, 0x0600, 2}},
        {1, 1, 0x80, 2, 8, SetupPacket{0xA1, 2, 0x0201, 0x0600, 8}},
        {1, 1, 0x80, 2, 2, std::nullopt},  // RANGE needs its 8 bytes
        {1, 1, 0x00, 1, 2, std::nullopt},  // not writable on channel 1
        {1, 0, 0x80, 1, 1, std::nullopt},  // no mute on channel 1
        {0, 0, 0x40, 1, 1, std::nullopt},  // no such direction
        {0, 3, 0x80, 1, 1, std::nullopt},  // a control the driver does not send
    };
    for (const Request& r : requests) {
        unit_->clearWireLog();
        const NTSTATUS status = unit->ControlRequest(r.channel, r.control, r.direction, r.code, value, r.length);
        if (r.wire) {
            EXPECT_EQ(sent(), std::vector<SetupPacket>{*r.wire});
        } else {
            EXPECT_EQ(status, STATUS_NOT_SUPPORTED);
            EXPECT_TRUE(sent().empty());
        }
    }
}

TEST_F(AudioEntitiesTest, Uac1FeatureUnitChannelsAndRequests) {
    // bControlSize 2: mute bit 0 and volume bit 1 of the first byte, loudness bit 1 of the second.
    const ULONG mute = 1u << 0;
    const ULONG volume = 1u << 1;
    // Release 1.0 uses one bit per control, where release 2.0 uses two. Bit 1 of the second byte
    // is bit 8 + 1 = 9 of the combined value, so loudness is control 9 below.
    const ULONG loudness = 1u << 9;
    CUSBAudioCL& f = started(uac1With([&](DescriptorBuilder& b) {
        b.inputTerminal(1, uac::kTerminalUsbStreaming, 0, 2);
        b.featureUnit(2, 1, {mute | loudness, volume, volume}, 2);
        b.outputTerminal(3, uac::kTerminalSpeaker, 2, 0);
    }));
    auto* unit = entity<CUSBAudioFeatureUnit>(f, 2);
    EXPECT_EQ(unit->GetChannelCount(), 3u);
    EXPECT_TRUE(unit->GetChannelControls(0, 9, 1));
    EXPECT_FALSE(unit->GetChannelControls(1, 9, 1));
    // Two control bytes hold bits 0 to 15, so 16 is the first control out of range.
    EXPECT_FALSE(unit->GetChannelControls(0, 16, 1));
    UCHAR value[2] = {};
    const UCHAR codes[] = {1, 2, 3, 4};
    // Release 1.0 has no RANGE request; minimum, maximum and resolution have codes of their own.
    // For a read, the top bit is added to the code, so 1 to 4 go out as 0x81 to 0x84.
    for (UCHAR code : codes) {
        unit_->clearWireLog();
        EXPECT_EQ(sent().size(), 0u);
        unit->ControlRequest(1, 1, 0x80, code, value, 2);
        ASSERT_EQ(sent().size(), 1u);
        EXPECT_EQ(sent()[0], (SetupPacket{0xA1, UCHAR(0x80 | code), 0x0201, 0x0200, 2}));
    }
    unit_->clearWireLog();
    unit->ControlRequest(0, 0, 0x00, 1, value, 1);
    EXPECT_EQ(sent(), (std::vector<SetupPacket>{{0x21, 0x01, 0x0100, 0x0200, 1}}));
    unit_->clearWireLog();
    // Code 5 is past the four that are passed on, so it is refused before reaching the wire,
    // although channel 1 does have the volume control.
    EXPECT_EQ(unit->ControlRequest(1, 1, 0x80, 5, value, 2), STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace ua::test
