// The virtual unit's control side as pure logic: standard requests from its
// descriptors, the class requests of its entities, the vendor native-mode
// request, injected faults and the wire log.
#include <gtest/gtest.h>

#include "platform/usb/unit_catalogue.h"
#include "platform/usb/virtual_unit.h"

namespace {

using namespace platform::usb;
namespace uac = platform::uac;

struct Answer {
    Outcome outcome;
    Bytes data;  // the reply of an IN request
};

// One request; `out` is the OUT data stage.
Answer ask(VirtualUnit& unit, UCHAR type, UCHAR request, USHORT value, USHORT index, USHORT length,
           Bytes out = {}) {
    // One buffer serves both directions. It is resized to wLength but never to 0, so the unit gets
    // a real pointer even for a request without a data stage.
    Bytes buffer = out;
    buffer.resize(std::max<size_t>(length, 1));
    const ControlResult r = unit.control({type, request, value, index, length}, buffer.data());
    // Only an acknowledged IN request has a reply, cut here to the length the unit reports. OUT
    // requests, stalls and errors leave the data empty, so a comparison with expected bytes also
    // fails when the request did.
    buffer.resize((type & 0x80) && r.outcome == Outcome::Ack ? r.length : 0);
    return {r.outcome, buffer};
}

Bytes le32(ULONG v) { return {UCHAR(v), UCHAR(v >> 8), UCHAR(v >> 16), UCHAR(v >> 24)}; }
Bytes le16(USHORT v) { return {UCHAR(v), UCHAR(v >> 8)}; }
// at() throws when the reply is too short, so a cut reply fails the test instead of being read
// past its end.
ULONG readLe(const Bytes& b, size_t at, unsigned n) {
    ULONG v = 0;
    for (unsigned i = 0; i < n; ++i) v |= static_cast<ULONG>(b.at(at + i)) << (8 * i);
    return v;
}

// wValue and wIndex of an entity request.
constexpr USHORT cs(UCHAR selector, UCHAR channel = 0) { return static_cast<USHORT>(selector << 8 | channel); }
// The entity id goes into the high byte and the interface into the low one: entity(41) is 0x2900
// and entity(41, 1) is 0x2901.
constexpr USHORT entity(UCHAR id, UCHAR interfaceNumber = 0) { return static_cast<USHORT>(id << 8 | interfaceNumber); }

TEST(VirtualUnitStandard, AnswersDescriptorsFromItsBytes) {
    VirtualUnit unit(builtInUnit());
    const UnitDescription& d = unit.description();
    EXPECT_EQ(ask(unit, 0x80, 6, 0x0100, 0, 18).data, d.device);
    // wLength caps the reply, and a shorter read returns a prefix. Hosts depend on this when they
    // read the head of a descriptor to learn its full length.
    EXPECT_EQ(ask(unit, 0x80, 6, 0x0100, 0, 8).data, Bytes(d.device.begin(), d.device.begin() + 8));
    const Bytes& c = d.configurations[0];
    EXPECT_EQ(ask(unit, 0x80, 6, 0x0200, 0, 9).data, Bytes(c.begin(), c.begin() + 9));
    EXPECT_EQ(ask(unit, 0x80, 6, 0x0200, 0, 0xFFFF).data, c);  // no more than it has
    EXPECT_EQ(ask(unit, 0x80, 6, 0x0201, 0, 9).outcome, Outcome::Stall);  // one configuration
    // String 0 is the language list: length 4, type 3, then 0x0409 with its low byte first. Names
    // are UTF-16, so three letters take 2 + 3 * 2 = 8 bytes.
    EXPECT_EQ(ask(unit, 0x80, 6, 0x0300, 0, 255).data, (Bytes{4, 3, 0x09, 0x04}));
    EXPECT_EQ(ask(unit, 0x80, 6, 0x0301, 0x0409, 255).data, (Bytes{8, 3, 'K', 0, 'I', 0, 'V', 0}));
    EXPECT_EQ(ask(unit, 0x80, 6, 0x0307, 0x0409, 255).outcome, Outcome::Stall);
    EXPECT_EQ(ask(unit, 0x80, 6, 0x0600, 0, 10).data.size(), 10u);  // device qualifier
    EXPECT_EQ(ask(unit, 0x80, 6, 0x0F00, 0, 5).outcome, Outcome::Stall);

    UnitDescription silent = builtInUnit();
    // Without languages string 0 stalls, and a host has to cope with a unit that has no strings.
    silent.languages.clear();
    VirtualUnit withoutStrings(silent);
    EXPECT_EQ(ask(withoutStrings, 0x80, 6, 0x0300, 0, 4).outcome, Outcome::Stall);
}

TEST(VirtualUnitStandard, TracksConfigurationAndAlternates) {
    VirtualUnit unit(builtInUnit());
    // For SET_INTERFACE the alternate is in wValue and the interface in wIndex. It stalls until a
    // configuration is set, so the order of these requests matters.
    EXPECT_EQ(ask(unit, 0x01, 0x0B, 1, 1, 0).outcome, Outcome::Stall);  // not configured yet
    EXPECT_EQ(ask(unit, 0x00, 9, 2, 0, 0).outcome, Outcome::Stall);     // no configuration 2
    EXPECT_EQ(ask(unit, 0x00, 9, 1, 0, 0).outcome, Outcome::Ack);
    EXPECT_EQ(unit.configurationValue(), 1);
    EXPECT_EQ(ask(unit, 0x01, 0x0B, 3, 1, 0).outcome, Outcome::Ack);
    EXPECT_EQ(unit.alternateSetting(1), 3);
    EXPECT_EQ(ask(unit, 0x01, 0x0B, 4, 1, 0).outcome, Outcome::Stall);  // alternates 0..3
    // The refused alternate 4 left interface 1 at 3, and GET_INTERFACE reports the same value as
    // the accessor.
    EXPECT_EQ(ask(unit, 0x81, 0x0A, 0, 1, 1).data, Bytes{3});
    EXPECT_EQ(ask(unit, 0x80, 8, 0, 0, 1).data, Bytes{1});
    EXPECT_EQ(ask(unit, 0x02, 1, 0, 0x81, 0).outcome, Outcome::Ack);  // CLEAR_FEATURE(ENDPOINT_HALT)
}

TEST(VirtualUnitClock, SamplingFrequencyCurAndRange) {
    VirtualUnit unit(builtInUnit());
    const USHORT freq = cs(uac::kCsSamFreq);
    EXPECT_EQ(ask(unit, 0xA1, 1, freq, entity(41), 4).data, le32(44100));
    // RANGE with 16 bytes: wNumSubRanges and the first subrange.
    const Bytes head = ask(unit, 0xA1, 2, freq, entity(41), 16).data;
    ASSERT_EQ(head.size(), 16u);
    // The count tells how many subranges exist, not how many the cut reply holds. Here 16 bytes
    // carry the 2-byte count, one 12-byte subrange and 2 bytes of the next, and the count is still
    // 6. A driver sizes its second read from it.
    EXPECT_EQ(readLe(head, 0, 2), 6u);
    const Bytes all = ask(unit, 0xA1, 2, freq, entity(41), 2 + 12 * 6).data;
    ASSERT_EQ(all.size(), 2u + 12 * 6);
    const ULONG expected[] = {44100, 48000, 88200, 96000, 176400, 192000};
    for (int i = 0; i < 6; ++i) {
        // Each 12-byte subrange is minimum, maximum and resolution. A single rate has equal bounds
        // and resolution 0.
        EXPECT_EQ(readLe(all, 2 + 12 * i, 4), expected[i]);
        EXPECT_EQ(readLe(all, 2 + 12 * i + 4, 4), expected[i]);
        EXPECT_EQ(readLe(all, 2 + 12 * i + 8, 4), 0u);
    }

    struct Case {
        const char* name;
        UCHAR type;
        UCHAR request;
        USHORT value;
        USHORT index;
        Bytes data;
        Outcome outcome;
        // The cases share one unit and run in order, so this is the rate left by the last accepted
        // request. After a stall it must still be the earlier value.
        ULONG rateAfter;
    };
    const Case cases[] = {
        {"set an offered rate", 0x21, 1, freq, entity(41), le32(96000), Outcome::Ack, 96000},
        {"set a rate not offered", 0x21, 1, freq, entity(41), le32(22050), Outcome::Stall, 96000},
        {"set with 3 bytes", 0x21, 1, freq, entity(41), {0x44, 0xAC, 0}, Outcome::Stall, 96000},
        {"set RANGE", 0x21, 2, freq, entity(41), le32(48000), Outcome::Stall, 96000},
        {"channel other than 0", 0x21, 1, cs(uac::kCsSamFreq, 1), entity(41), le32(48000), Outcome::Stall, 96000},
        {"the selector is not a clock source", 0x21, 1, freq, entity(40), le32(48000), Outcome::Stall, 96000},
        {"no such entity", 0x21, 1, freq, entity(42), le32(48000), Outcome::Stall, 96000},
        {"the streaming interface is not the control interface", 0x21, 1, freq, entity(41, 1), le32(48000),
         Outcome::Stall, 96000},
        {"set another offered rate", 0x21, 1, freq, entity(41), le32(192000), Outcome::Ack, 192000},
    };
    for (const Case& k : cases) {
        // wLength follows the data size, so the 3-byte case also announces 3. Its bytes spell
        // 44100, an offered rate: it is the length that is refused.
        EXPECT_EQ(ask(unit, k.type, k.request, k.value, k.index, static_cast<USHORT>(k.data.size()), k.data).outcome,
                  k.outcome)
            << k.name;
        EXPECT_EQ(unit.clockRate(41), k.rateAfter) << k.name;
    }
}

TEST(VirtualUnitClock, ValidityAndSelector) {
    UnitDescription d = builtInUnit();
    // After a rate change the clock answers two validity reads with 0 and the third with 1, as a
    // PLL does that needs time to lock. A driver that reads validity once would give up too early.
    d.behaviour.clocks[41].invalidReadsAfterRateChange = 2;
    VirtualUnit unit(d);
    const USHORT valid = cs(uac::kCsClockValid);
    EXPECT_EQ(ask(unit, 0xA1, 1, valid, entity(41), 1).data, Bytes{1});
    unit.setClockValid(41, false);
    EXPECT_EQ(ask(unit, 0xA1, 1, valid, entity(41), 1).data, Bytes{0});
    unit.setClockValid(41, true);
    // A rate change: the clock takes two reads to lock again.
    EXPECT_EQ(ask(unit, 0x21, 1, cs(uac::kCsSamFreq), entity(41), 4, le32(48000)).outcome, Outcome::Ack);
    EXPECT_EQ(ask(unit, 0xA1, 1, valid, entity(41), 1).data, Bytes{0});
    EXPECT_EQ(ask(unit, 0xA1, 1, valid, entity(41), 1).data, Bytes{0});
    EXPECT_EQ(ask(unit, 0xA1, 1, valid, entity(41), 1).data, Bytes{1});
    EXPECT_EQ(ask(unit, 0x21, 1, valid, entity(41), 1, {1}).outcome, Outcome::Stall);  // read-only

    // Pins count from 1. This selector has one input, so 1 is accepted while 0 and 2 stall, and
    // the refused writes leave the pin at 1.
    const USHORT selector = cs(uac::kCsClockSelector);
    EXPECT_EQ(ask(unit, 0xA1, 1, selector, entity(40), 1).data, Bytes{1});
    EXPECT_EQ(ask(unit, 0x21, 1, selector, entity(40), 1, {1}).outcome, Outcome::Ack);
    EXPECT_EQ(ask(unit, 0x21, 1, selector, entity(40), 1, {2}).outcome, Outcome::Stall);  // one input pin
    EXPECT_EQ(ask(unit, 0x21, 1, selector, entity(40), 1, {0}).outcome, Outcome::Stall);
    EXPECT_EQ(unit.selectorPin(40), 1);
}

TEST(VirtualUnitFeature, Uac2VolumeAndMute) {
    VirtualUnit unit(builtInUnit());
    const USHORT volume1 = cs(uac::kCsVolume, 1);
    // The range as the driver reads it: 01 00 | 00 C4 | 00 00 | 00 01.
    EXPECT_EQ(ask(unit, 0xA1, 2, volume1, entity(2), 8).data, (Bytes{1, 0, 0x00, 0xC4, 0, 0, 0x00, 0x01}));
    EXPECT_EQ(ask(unit, 0x21, 1, volume1, entity(2), 2, le16(static_cast<USHORT>(-0x0A00))).outcome, Outcome::Ack);
    EXPECT_EQ(unit.volume(2, 1), -0x0A00);
    // Channels hold separate volumes: setting channel 1 to -10 dB leaves channel 2 at 0.
    EXPECT_EQ(unit.volume(2, 2), 0);
    EXPECT_EQ(ask(unit, 0xA1, 1, volume1, entity(2), 2).data, le16(static_cast<USHORT>(-0x0A00)));
    // Beyond the range the unit takes its limit.
    EXPECT_EQ(ask(unit, 0x21, 1, volume1, entity(2), 2, le16(0x0600)).outcome, Outcome::Ack);
    // The request for +6 dB was acknowledged and stored as 0, the maximum. A clock rate that is
    // not offered stalls instead, so a driver that wants the volume in force has to read it back.
    EXPECT_EQ(unit.volume(2, 1), 0);

    const USHORT mute0 = cs(uac::kCsMute, 0);
    EXPECT_EQ(ask(unit, 0x21, 1, mute0, entity(2), 1, {1}).outcome, Outcome::Ack);
    EXPECT_EQ(unit.mute(2, 0), 1);
    EXPECT_EQ(ask(unit, 0xA1, 1, mute0, entity(2), 1).data, Bytes{1});

    const Outcome stall = Outcome::Stall;
    // The controls are checked per channel: mute exists on channel 0 here but not on channel 1, so
    // the same selector stalls when only the channel differs.
    EXPECT_EQ(ask(unit, 0x21, 1, cs(uac::kCsMute, 1), entity(2), 1, {1}).outcome, stall);  // no mute on channel 1
    EXPECT_EQ(ask(unit, 0xA1, 2, volume1, entity(2), 2).outcome, Outcome::Ack);            // RANGE cut to 2 bytes
    EXPECT_EQ(ask(unit, 0x21, 1, volume1, entity(2), 1, {1}).outcome, stall);              // volume is 2 bytes
    EXPECT_EQ(ask(unit, 0xA1, 2, mute0, entity(2), 8).outcome, stall);                     // mute has no range
    EXPECT_EQ(ask(unit, 0xA1, 1, cs(uac::kCsVolume, 3), entity(2), 2).outcome, stall);     // channels 0..2
    EXPECT_EQ(ask(unit, 0xA1, 1, cs(3, 0), entity(2), 1).outcome, stall);                  // bass
}

TEST(VirtualUnitFeature, Uac1VolumeMuteAndEndpointRate) {
    VirtualUnit unit(uac1FullSpeedDuplex());
    const USHORT volume1 = cs(uac::kCsVolume, 1);
    // Release 1.0 has no RANGE block. Minimum, maximum and resolution are separate requests with 2
    // bytes each, and together they give the same range as in the test above.
    EXPECT_EQ(ask(unit, 0xA1, uac::kGetMin, volume1, entity(2), 2).data, le16(static_cast<USHORT>(-0x3C00)));
    EXPECT_EQ(ask(unit, 0xA1, uac::kGetMax, volume1, entity(2), 2).data, le16(0));
    EXPECT_EQ(ask(unit, 0xA1, uac::kGetRes, volume1, entity(2), 2).data, le16(0x0100));
    EXPECT_EQ(ask(unit, 0x21, uac::kSetCur, volume1, entity(2), 2, le16(static_cast<USHORT>(-0x0100))).outcome,
              Outcome::Ack);
    EXPECT_EQ(ask(unit, 0xA1, uac::kGetCur, volume1, entity(2), 2).data, le16(static_cast<USHORT>(-0x0100)));
    EXPECT_EQ(ask(unit, 0x21, uac::kSetCur, cs(uac::kCsMute, 0), entity(2), 1, {1}).outcome, Outcome::Ack);
    EXPECT_EQ(unit.mute(2, 0), 1);
    EXPECT_EQ(ask(unit, 0x21, uac::kSetMin, volume1, entity(2), 2, le16(0)).outcome, Outcome::Stall);
    // Channel 0 has no volume on this unit. A driver has to set the volume on each channel that
    // has the control.
    EXPECT_EQ(ask(unit, 0xA1, uac::kGetCur, cs(uac::kCsVolume, 0), entity(2), 2).outcome, Outcome::Stall);
    EXPECT_EQ(ask(unit, 0xA1, uac::kSetCur, volume1, entity(2), 2).outcome, Outcome::Stall);  // GET needs 0x8x

    // The endpoint's sampling frequency: 3 bytes, on the data endpoint.
    const USHORT freq = cs(uac::kCsEpSamplingFreq);
    EXPECT_EQ(unit.endpointRate(0x01), 44100u);
    // 0x22 addresses a class request to an endpoint, so wIndex is the endpoint address with no
    // entity id. The bytes 80 BB 00 are 0x00BB80, or 48000.
    EXPECT_EQ(ask(unit, 0x22, uac::kSetCur, freq, 0x01, 3, {0x80, 0xBB, 0x00}).outcome, Outcome::Ack);
    EXPECT_EQ(unit.endpointRate(0x01), 48000u);
    EXPECT_EQ(ask(unit, 0xA2, uac::kGetCur, freq, 0x01, 3).data, (Bytes{0x80, 0xBB, 0x00}));
    EXPECT_EQ(ask(unit, 0x22, uac::kSetCur, freq, 0x01, 3, {0x00, 0x7D, 0x00}).outcome, Outcome::Stall);  // 32000
    EXPECT_EQ(ask(unit, 0x22, uac::kSetCur, freq, 0x01, 4, {0x80, 0xBB, 0, 0}).outcome, Outcome::Stall);
    // The synch endpoint carries no audio and has no rate to set. The data endpoint 0x82 below
    // accepts the same kind of request.
    EXPECT_EQ(ask(unit, 0x22, uac::kSetCur, freq, 0x81, 3, {0x80, 0xBB, 0}).outcome, Outcome::Stall);  // synch EP
    EXPECT_EQ(ask(unit, 0x22, uac::kSetCur, freq, 0x82, 3, {0x44, 0xAC, 0}).outcome, Outcome::Ack);
    EXPECT_EQ(unit.endpointRate(0x82), 44100u);
}

TEST(VirtualUnitVendor, NativeModeSwitchesTheClockRanges) {
    VirtualUnit unit(builtInUnit());
    EXPECT_EQ(ask(unit, 0x41, 0, 0, 1, 0).outcome, Outcome::Ack);
    // The mode is in wValue and the interface in wIndex, and each interface keeps its own:
    // interface 2 is now native while interface 1 is not.
    EXPECT_EQ(ask(unit, 0x41, 0, 1, 2, 0).outcome, Outcome::Ack);
    EXPECT_EQ(unit.nativeMode(1), 0);
    EXPECT_EQ(unit.nativeMode(2), 1);
    // One interface in native mode is enough to change what the shared clock offers. The list
    // shrinks from six subranges to three, and the third, at offset 2 + 2 * 12 = 26, is 352800. A
    // driver must not keep ranges it read before the switch.
    const Bytes range = ask(unit, 0xA1, 2, cs(uac::kCsSamFreq), entity(41), 2 + 12 * 3).data;
    EXPECT_EQ(readLe(range, 0, 2), 3u);
    EXPECT_EQ(readLe(range, 2 + 24, 4), 352800u);
    EXPECT_EQ(ask(unit, 0x21, 1, cs(uac::kCsSamFreq), entity(41), 4, le32(352800)).outcome, Outcome::Ack);

    EXPECT_EQ(ask(unit, 0x41, 0, 2, 1, 0).outcome, Outcome::Stall);  // a mode the unit does not know
    EXPECT_EQ(ask(unit, 0x41, 0, 1, 0, 0).outcome, Outcome::Stall);  // the control interface
    EXPECT_EQ(ask(unit, 0x41, 1, 1, 1, 0).outcome, Outcome::Stall);  // another vendor request
    // A unit without this vendor request stalls even mode 0, so a stall here means that native
    // mode is not supported.
    VirtualUnit plain(uac2DuplexOneClock());
    EXPECT_EQ(ask(plain, 0x41, 0, 0, 1, 0).outcome, Outcome::Stall);
}

TEST(VirtualUnitFaults, StallFailReplyAndNoAnswerOnMatchingRequests) {
    VirtualUnit unit(builtInUnit());
    // Fields left unset match anything: this rule names no bRequest and still catches the
    // GET_DESCRIPTOR below.
    RequestMatch stringZero;
    stringZero.bmRequestType = 0x80;
    stringZero.wValue = 0x0300;
    unit.addFault(FaultRule::stall(stringZero));
    RequestMatch deviceDescriptor;
    deviceDescriptor.wValue = 0x0100;
    // The reply is 17 bytes, one short of a device descriptor. The rule matches on wValue 0x0100
    // alone, which the sampling frequency and mute requests below carry too, so the descriptor
    // must be asked for first to use up its single hit.
    unit.addFault(FaultRule::replyWith(deviceDescriptor, Bytes(17, 0x12)).only(1));
    RequestMatch clockCur;
    clockCur.bRequest = 1;
    clockCur.wIndex = entity(41);
    // The rule lets one match pass, fails the next two and is then spent. The four clock reads
    // below therefore give Ack, Error, Error, Ack.
    unit.addFault(FaultRule::fail(clockCur, USBD_STATUS_DEV_NOT_RESPONDING).after(1).only(2));
    RequestMatch mute;
    mute.wValue = cs(uac::kCsMute);
    mute.wIndex = entity(2);
    unit.addFault(FaultRule::noAnswer(mute));

    EXPECT_EQ(ask(unit, 0x80, 6, 0x0300, 0, 4).outcome, Outcome::Stall);
    EXPECT_EQ(ask(unit, 0x80, 6, 0x0100, 0, 18).data, Bytes(17, 0x12));
    EXPECT_EQ(ask(unit, 0x80, 6, 0x0100, 0, 18).data.size(), 18u);  // once only
    const USHORT freq = cs(uac::kCsSamFreq);
    EXPECT_EQ(ask(unit, 0xA1, 1, freq, entity(41), 4).outcome, Outcome::Ack);  // the first passes
    // This call goes to the unit directly, because ask() drops the status. The temporary buffer
    // lives until the end of the full expression, which is long enough for the call.
    const ControlResult failed = unit.control({0xA1, 1, freq, entity(41), 4}, Bytes(4).data());
    EXPECT_EQ(failed.outcome, Outcome::Error);
    EXPECT_EQ(failed.status, USBD_STATUS_DEV_NOT_RESPONDING);
    EXPECT_EQ(ask(unit, 0xA1, 1, freq, entity(41), 4).outcome, Outcome::Error);
    EXPECT_EQ(ask(unit, 0xA1, 1, freq, entity(41), 4).outcome, Outcome::Ack);
    EXPECT_EQ(ask(unit, 0x21, 1, cs(uac::kCsMute), entity(2), 1, {1}).outcome, Outcome::NoAnswer);
    EXPECT_EQ(unit.mute(2, 0), 0);  // an unanswered request changes nothing

    unit.clearFaults();
    EXPECT_EQ(ask(unit, 0x80, 6, 0x0300, 0, 4).outcome, Outcome::Ack);
}

TEST(VirtualUnitWireLog, RecordsEverySetupWithItsDataAndOutcome) {
    VirtualUnit unit(builtInUnit());
    ask(unit, 0x21, 1, cs(uac::kCsSamFreq), entity(41), 4, le32(48000));
    ask(unit, 0xA1, 1, cs(uac::kCsSamFreq), entity(41), 4);
    ask(unit, 0x21, 1, cs(uac::kCsSamFreq), entity(41), 4, le32(1));
    // The last argument is the frame number to record, which ask() does not pass on.
    unit.control({0x80, 6, 0x0100, 0, 2}, Bytes(2).data(), 77);
    const std::vector<WireRecord> log = unit.wireLog();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].setup, (SetupPacket{0x21, 1, 0x0100, 0x2900, 4}));
    EXPECT_EQ(log[0].data, le32(48000));
    EXPECT_EQ(log[0].outcome, Outcome::Ack);
    EXPECT_EQ(log[1].data, le32(48000));  // the reply
    // The rate 1 is not offered. A refused request is logged too, with the status a driver would
    // see.
    EXPECT_EQ(log[2].outcome, Outcome::Stall);
    EXPECT_EQ(log[2].status, USBD_STATUS_STALL_PID);
    EXPECT_EQ(log[3].frame, 77u);
    EXPECT_EQ(log[3].data, Bytes(unit.description().device.begin(), unit.description().device.begin() + 2));
    RequestMatch sets;
    sets.bmRequestType = 0x21;
    // Both SETs count, the stalled one as well: the log tells what was sent, not what took effect.
    EXPECT_EQ(unit.setups(sets).size(), 2u);
    unit.clearWireLog();
    EXPECT_TRUE(unit.wireLog().empty());
}

// Every unit, broken ones too, answers a sweep of class requests without a fault:
// short entity descriptors are unknown entities, whose requests stall.
TEST(VirtualUnitRobustness, SweepsOfClassRequestsOnEveryUnit) {
    std::vector<UnitDescription> units = catalogue();
    for (UnitDescription& u : brokenUnits()) units.push_back(std::move(u));
    UnitDescription tiny;
    // The device descriptor has 5 of its 18 bytes. The configuration announces 40 bytes but holds
    // 22, and ends in a 4-byte feature unit that stops after its id, so code that relies on
    // wTotalLength or on the usual length of a unit would read past the end.
    tiny.device = Bytes(5, 0);
    tiny.configurations = {{9, 2, 40, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 1, 1, 0, 0, 4, 0x24, 6, 1}};
    units.push_back(tiny);
    for (const UnitDescription& d : units) {
        VirtualUnit unit(d);
        size_t acks = 0;
        for (UCHAR type : {UCHAR{0x21}, UCHAR{0xA1}, UCHAR{0x22}, UCHAR{0xA2}}) {
            for (UCHAR request : {UCHAR{1}, UCHAR{2}, UCHAR{0x81}, UCHAR{0x82}, UCHAR{0x84}}) {
                for (UCHAR id = 0; id < 64; ++id) {
                    for (UCHAR selector = 0; selector < 4; ++selector) {
                        // Length 0 tries requests without data, 1, 2 and 4 fit the usual controls,
                        // and 300 exceeds them. With the outer loops this makes 4 * 5 * 64 * 4 * 5
                        // = 25600 requests per unit.
                        for (USHORT length : {USHORT{0}, USHORT{1}, USHORT{2}, USHORT{4}, USHORT{300}}) {
                            Bytes out(length, 0x01);
                            // Ids below 48 use the control interface. The rest spread over
                            // interfaces 0 to 2, so that requests to the wrong interface are tried
                            // as well.
                            const UCHAR interfaceNumber = id < 48 ? 0 : id % 3;
                            const Answer a = ask(unit, type, request, cs(selector, id % 4), entity(id, interfaceNumber),
                                                 length, out);
                            if (a.outcome == Outcome::Ack) ++acks;
                        }
                    }
                }
            }
        }
        if (d.name == "built-in") {
            // This guards the sweep itself: if every request stalled, for instance because the
            // encoding was wrong, the loops would pass without having reached any control.
            EXPECT_GT(acks, 20u);
        }
    }
}

}  // namespace
