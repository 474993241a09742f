// Volume and mute node properties on a UAC 2.0 and a UAC 1.0 unit of the
// catalogue: what reaches the wire for each get and set (channel, request,
// value bytes), the rounding and clamping of a set, the conversions of a get,
// the basic-support replies byte for byte, and every malformed request refused
// with its status and nothing sent. The jack descriptions and the shared
// basic-support reply at the end.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <optional>
#include <tuple>
#include <vector>

#include "kernel/adapter/volume_mute.h"
#include "kernel/adapter/wave_miniport.h"
#include "kernel/adapter/wave_subdevice.h"
#include "kernel/usbaudio/filter_builder.h"
#include "platform/km/ob.h"
#include "platform/km/zw.h"
#include "platform/portcls/ksmedia.h"
#include "platform/portcls/wave_filter.h"
#include "tests/adapter/adapter_test_support.h"

namespace ua::test {
namespace {

// Feature unit IDs are chosen by the descriptors, not by the driver, so a catalogue unit with
// another topology would break the lookups and the wIndex checks built on this value.
constexpr UCHAR kRenderFeatureUnit = 2;  // IT 1 -> FU 2 -> OT 3 on every unit used here
// wIndex of a class request to an entity: the entity ID in the high byte and the interface number
// in the low byte, here 0x0200 for unit 2 on interface 0. The shift binds before the OR.
constexpr USHORT kFeatureIndex = kRenderFeatureUnit << 8 | 0;
constexpr ULONG kGet = KSPROPERTY_TYPE_GET;
constexpr ULONG kSet = KSPROPERTY_TYPE_SET;
constexpr ULONG kBasic = KSPROPERTY_TYPE_BASICSUPPORT;

struct UnitCase {
    const char* name;
    UnitDescription (*unit)();
    bool uac2;
};

// A request as the framework builds it for a node property: the item of the
// node's own automation table, the channel as the instance.
struct NodeRequest {
    // The defaults make a well-formed get on the first channel, so a malformed case names just the
    // member it spoils.
    ULONG node = 0;
    ULONG verb = kGet;
    LONG channel = 0;
    ULONG instanceSize = sizeof(LONG);
    bool instancePresent = true;
    // Null means the first item of the node's own automation table. A node index outside the table
    // needs an explicit item, because the lookup indexes the node array without a bounds check.
    const PCPROPERTY_ITEM* item = nullptr;
};

// What a caller sees after the handler returns: the status and the request's ValueSize, which the
// handler rewrites to the bytes written or needed.
struct Reply {
    NTSTATUS status;
    ULONG valueSize;
};

// Fixture for direct calls to NodePropertyHandler, run once per entry of UnitCase. A test calls
// startWith first, which sets port_ and adapter_; the node lookups, call, value and wire read
// those two. Sets and gets go through value, everything else through call.
class VolumeMuteTest : public AdapterTest, public ::testing::WithParamInterface<UnitCase> {
public:  // the case tables below reach the fixture through a reference
    // The catalogue unit with its volume range changed (1/256 dB).
    CUSBAudioAdapter* startWith(std::function<void(UnitDescription&)> tweak = {}) {
        // The parameter is a function, so each test gets its own description and a tweak cannot
        // leak into the next one.
        UnitDescription d = GetParam().unit();
        // A default-constructed std::function is empty and calling it would throw, hence the test
        // before the call.
        if (tweak) tweak(d);
        port_ = plug(std::move(d));
        adapter_ = create();
        // EXPECT rather than ASSERT, because an ASSERT returns without a value and this function
        // has to return a pointer.
        EXPECT_EQ(adapter_->Init(pdo(port_), pdo(port_)), STATUS_SUCCESS);
        // Drops the requests Init sent, so the counts in the tests cover their own requests alone.
        unit(port_).clearWireLog();
        return adapter_;
    }

    // The node of the feature unit with that type.
    ULONG nodeOf(const GUID& type, UCHAR unitId = kRenderFeatureUnit) {
        // The index in the descriptor's node array is the node ID a request carries. One feature
        // unit can own several nodes, so both the unit ID and the node type have to match.
        const PCFILTER_DESCRIPTOR& d = adapter_->filterDescriptor;
        const auto* nodes = reinterpret_cast<const FilterNodeEntry*>(d.Nodes);
        for (ULONG i = 0; i < d.NodeCount; ++i) {
            // The null test must stay first: converter nodes have no entity to ask for an ID.
            if (nodes[i].Own.entity != nullptr && nodes[i].Own.entity->GetID() == unitId &&
                *nodes[i].Descriptor.Type == type) {
                return i;
            }
        }
        // A failed lookup marks the test as failed and goes on with node 0, as an ASSERT cannot be
        // used in a function that returns a value.
        ADD_FAILURE() << "no such node";
        return 0;
    }
    // A node without an entity (the DAC of the render chain).
    ULONG converterNode() {
        const PCFILTER_DESCRIPTOR& d = adapter_->filterDescriptor;
        const auto* nodes = reinterpret_cast<const FilterNodeEntry*>(d.Nodes);
        for (ULONG i = 0; i < d.NodeCount; ++i) {
            // The missing entity is what identifies the node here, not its type, so the result is
            // the first node of the table that no unit entity backs.
            if (nodes[i].Own.entity == nullptr) return i;
        }
        ADD_FAILURE() << "no converter node";
        return 0;
    }
    ULONG volumeNode() { return nodeOf(KSNODETYPE_VOLUME); }
    ULONG muteNode() { return nodeOf(KSNODETYPE_MUTE); }
    const PCPROPERTY_ITEM* itemOf(ULONG node) {
        const auto* nodes = reinterpret_cast<const FilterNodeEntry*>(adapter_->filterDescriptor.Nodes);
        // Gives the first property item of the table. It does no range check, so the node must be
        // below NodeCount.
        return nodes[node].Descriptor.AutomationTable->Properties;
    }

    // Builds the request on the stack and calls the handler directly, without the port driver.
    // Checks that the framework would make beforehand are therefore not in the way, and malformed
    // requests reach the handler.
    Reply call(const NodeRequest& in, void* value, ULONG valueSize) {
        LONG instance = in.channel;
        PCPROPERTY_REQUEST r{};
        r.Node = in.node;
        // The item is looked up only when none was given, which lets a request carry a node index
        // that the lookup could not take.
        r.PropertyItem = in.item != nullptr ? in.item : itemOf(in.node);
        r.Verb = in.verb;
        r.InstanceSize = in.instanceSize;
        // The size and the pointer are set independently, so a request can claim an instance and
        // have none.
        r.Instance = in.instancePresent ? &instance : nullptr;
        r.ValueSize = valueSize;
        r.Value = value;
        const NTSTATUS status = adapter_->NodePropertyHandler(&r);
        // ValueSize is read after the call: it goes in as the buffer size and comes out as the
        // handler's answer.
        return {status, r.ValueSize};
    }
    // A get or set of one 32-bit value; `value` is written back by a set.
    Reply value(ULONG node, ULONG verb, LONG channel, LONG& value) {
        return call({.node = node, .verb = verb, .channel = channel}, &value, sizeof(value));
    }

    // UAC 2.0 uses CUR (0x01) for both directions and tells them apart by bmRequestType. UAC 1.0
    // has a separate GET_CUR, 0x81.
    UCHAR getCur() const { return GetParam().uac2 ? 0x01 : 0x81; }
    std::vector<WireRecord> wire() { return setups(port_); }
    // The class requests of one GetVolumeRange on USB channel `channel`.
    size_t rangeRequests() const { return GetParam().uac2 ? 1 : 3; }

    CUSBAudioAdapter* adapter_ = nullptr;
    ULONG port_ = 0;
};

// ---- Set: rounding to the step, clamping, truncation to 1/256 dB ----

struct SetCase {
    // The first two values are in 1/65536 dB, the property's unit. The last holds the raw 16 bits
    // on the wire in 1/256 dB, so -2 dB is -131072 and 0xFE00.
    LONG set;
    LONG writtenBack;
    USHORT sent;
};

TEST_P(VolumeMuteTest, VolumeSetIsSteppedClampedAndSentToTheLogicalChannel) {
    // -127 dB to 0 dB in 1 dB steps: 0x8100, 0x0000, 0x0100.
    startWith([](UnitDescription& d) {
        // -0x7F00 is -32512, and -32512 / 256 is -127 dB. In property units the minimum is -32512
        // * 256 = -8323072 and the step 0x0100 * 256 = 65536.
        d.behaviour.volumeMin = -0x7F00;
        d.behaviour.volumeRes = 0x0100;
    });
    // For -100000 the quotient by 65536 is about -1.53, so the nearest step is -2: -131072 is
    // written back and -131072 / 256 = -512 = 0xFE00 is sent. -30000 is about -0.46 steps and
    // becomes 0.
    const SetCase cases[] = {
        {-100000, -131072, 0xFE00},   // nearest step, -2 dB
        {-30000, 0, 0x0000},          // rounds up to 0
        {50000, 0, 0x0000},           // rounds to 65536, clamped to the maximum
        {-40000000, -8323072, 0x8100},  // clamped to the minimum
        {-32768, -65536, 0xFF00},     // half a step goes away from zero
        {INT_MAX, 0, 0x0000},         // the largest request is the maximum, never the minimum
        {INT_MIN, -8323072, 0x8100},  // the smallest is the minimum
        {-65536, -65536, 0xFF00},     // on the grid: unchanged
    };
    const ULONG node = volumeNode();
    // Property channels count from 0 and the unit's logical channels from 1, as the unit keeps 0
    // for the master.
    for (LONG channel : {0, 1}) {
        for (const SetCase& c : cases) {
            SCOPED_TRACE(testing::Message() << "channel " << channel << " set " << c.set);
            // Cleared for each case, since the expected count is that of a single set.
            unit(port_).clearWireLog();
            LONG v = c.set;
            const Reply r = value(node, kSet, channel, v);
            EXPECT_EQ(r.status, STATUS_SUCCESS);
            EXPECT_EQ(v, c.writtenBack);
            const std::vector<WireRecord> log = wire();
            // The range is asked for again on every set, so one set costs the range requests plus
            // the SET itself. The ASSERT also guards the log.back() below against an empty log.
            ASSERT_EQ(log.size(), rangeRequests() + 1);
            // The control selector is in the high byte (2 is volume) and the channel number in the
            // low byte: 0x0201 for property channel 0, 0x0202 for channel 1.
            const USHORT wValue = static_cast<USHORT>(0x0200 + channel + 1);
            for (size_t i = 0; i < rangeRequests(); ++i) EXPECT_EQ(log[i].setup.wValue, wValue);
            const WireRecord& set = log.back();
            // 0x21 is host to device, class request, interface recipient. The request code 0x01
            // below is the same in both class versions.
            EXPECT_EQ(set.setup.bmRequestType, 0x21);
            EXPECT_EQ(set.setup.bRequest, 0x01);
            EXPECT_EQ(set.setup.wValue, wValue);
            EXPECT_EQ(set.setup.wIndex, kFeatureIndex);
            // The value travels low byte first: 0xFE00 is sent as 00 FE.
            EXPECT_EQ(set.data, (Bytes{static_cast<UCHAR>(c.sent & 0xFF), static_cast<UCHAR>(c.sent >> 8)}));
            // Compares what the simulated unit stored, as a signed number: 0xFE00 must read as
            // -512.
            EXPECT_EQ(unit(port_).volume(kRenderFeatureUnit, static_cast<UCHAR>(channel + 1)),
                      static_cast<SHORT>(c.sent));
        }
    }
    // The master channel is never addressed by volume.
    EXPECT_EQ(unit(port_).volume(kRenderFeatureUnit, 0), SHORT{0});
}

TEST_P(VolumeMuteTest, VolumeSetAtTheEndsOfTheRangeWithAStepThatDoesNotDivideThem) {
    // d = 0x0180 x 256 = 98304 does not divide 2^31: the rounding of INT_MIN and
    // INT_MAX passes beyond 32 bits before the clamp.
    startWith([](UnitDescription& d) {
        // The range is -60 dB to +6 dB in steps of 1.5 dB. Both ends lie on the grid (-40 and +4
        // steps), so clamping yields values the unit can hold.
        d.behaviour.volumeMin = -0x3C00;
        d.behaviour.volumeMax = 0x0600;
        d.behaviour.volumeRes = 0x0180;
    });
    // Half a step is 49152, and INT_MAX plus 49152 is 2147532799, more than a LONG holds. A sum
    // that wrapped would turn negative and end at the minimum instead of 0x0600.
    const SetCase cases[] = {
        {INT_MIN, -0x3C00 * 256, 0xC400},
        {static_cast<LONG>(0x80000000u), -0x3C00 * 256, 0xC400},  // what a silent channel reads as
        {INT_MAX, 0x0600 * 256, 0x0600},
        {49152, 98304, 0x0180},  // exactly half a step
    };
    for (const SetCase& c : cases) {
        SCOPED_TRACE(c.set);
        unit(port_).clearWireLog();
        LONG v = c.set;
        EXPECT_EQ(value(volumeNode(), kSet, 0, v).status, STATUS_SUCCESS);
        EXPECT_EQ(v, c.writtenBack);
        // Property channel 0 is the unit's logical channel 1.
        EXPECT_EQ(unit(port_).volume(kRenderFeatureUnit, 1), static_cast<SHORT>(c.sent));
    }
}

TEST_P(VolumeMuteTest, VolumeSetWithoutAStepIsOnlyClamped) {
    // With a resolution of 0 there is no grid to round to, and a division by the step would be a
    // division by zero.
    startWith([](UnitDescription& d) { d.behaviour.volumeRes = 0; });
    // The first case shows that the value written back can be finer than the value sent: -1000
    // comes back as it was, although the unit gets -3, which is -768 in property units.
    for (const SetCase& c : {SetCase{-1000, -1000, 0xFFFD}, SetCase{1000, 0, 0x0000},
                             SetCase{INT_MIN, -0x3C00 * 256, 0xC400}}) {
        SCOPED_TRACE(c.set);
        LONG v = c.set;
        EXPECT_EQ(value(volumeNode(), kSet, 1, v).status, STATUS_SUCCESS);
        EXPECT_EQ(v, c.writtenBack);
        // -1000 / 256 truncates toward zero: -3 (0xFFFD).
        EXPECT_EQ(unit(port_).volume(kRenderFeatureUnit, 2), static_cast<SHORT>(c.sent));
    }
}

// ---- Get: the unit's value in 1/65536 dB ----

TEST_P(VolumeMuteTest, VolumeGetConvertsTheUnitsValue) {
    startWith();
    // The reply bytes are in wire order, low byte first. An ordinary value is multiplied by 256:
    // 0xFE00 is -512 and gives -131072. 0x8000 is the exception: the product would be -8388608,
    // but the class code for silence has to read as the smallest LONG.
    const struct {
        Bytes reply;
        LONG expected;
    } cases[] = {
        {{0x00, 0x80}, static_cast<LONG>(0x80000000u)},  // silence
        {{0x00, 0xFE}, -131072},
        {{0xFF, 0x7F}, 8388352},  // outside the range: returned as it is
        {{0x01, 0x00}, 256},
    };
    const ULONG node = volumeNode();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // Keeps the reply rule of the previous case from answering this one.
        unit(port_).clearFaults();
        unit(port_).clearWireLog();
        // 0xA1 is device to host, class request, interface recipient. Just the read of the current
        // value on logical channel 2 is replaced, so the range requests still get the unit's own
        // answers.
        unit(port_).addFault(FaultRule::replyWith(requestOf(0xA1, getCur(), 0x0202, kFeatureIndex, 2), c.reply));
        // A pattern that no case expects, so a handler that leaves the value alone cannot pass.
        LONG v = 0x5A5A5A5A;
        const Reply r = value(node, kGet, 1, v);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.valueSize, 4u);
        EXPECT_EQ(v, c.expected);
        const std::vector<WireRecord> log = wire();
        // A get also reads the range before the current value, though the value is not clamped to
        // it.
        ASSERT_EQ(log.size(), rangeRequests() + 1);
        EXPECT_EQ(log.back().setup.wValue, 0x0202);
    }
}

// ---- Basic support ----

// The bytes of a node's basic-support reply.
Bytes NodeReply(ULONG typeId, const std::vector<KSPROPERTY_STEPPING_LONG>& steps) {
    // The size is 40 bytes of description, 16 of members header and 16 for each channel's
    // stepping: 56 + 2 * 16 = 88 for the two channels used here.
    const ULONG size = NodeBasicSupportSize(static_cast<ULONG>(steps.size()));
    Bytes b(size);
    // Writes a ULONG at a byte offset through memcpy, which needs no alignment of the byte buffer.
    auto put = [&](size_t at, ULONG v) { std::memcpy(b.data() + at, &v, 4); };
    // The access flags: get (1), set (2) and basic support (0x200).
    put(0, 0x203);
    // The size of the full reply, not of the part returned. A client that passed a buffer for the
    // description alone learns from it how much to ask for.
    put(4, size);
    std::memcpy(b.data() + 8, &KSPROPTYPESETID_General, 16);
    put(24, typeId);
    put(28, 0);
    put(32, 1);
    put(36, 0);
    // The members header starts here: stepped ranges, 16 bytes per member, one member per channel,
    // and the flag that marks the members as per-channel values.
    put(40, 2);
    put(44, 16);
    put(48, static_cast<ULONG>(steps.size()));
    put(52, 2);
    for (size_t c = 0; c < steps.size(); ++c) {
        // Delta, a reserved zero, then the signed bounds: the layout of KSPROPERTY_STEPPING_LONG,
        // one after the other from offset 56.
        put(56 + 16 * c, steps[c].SteppingDelta);
        put(60 + 16 * c, 0);
        put(64 + 16 * c, static_cast<ULONG>(steps[c].Bounds.SignedMinimum));
        put(68 + 16 * c, static_cast<ULONG>(steps[c].Bounds.SignedMaximum));
    }
    return b;
}

// The zero initialisation matters for the reserved member. The bounds are set through their signed
// names, as volume minimums are negative.
KSPROPERTY_STEPPING_LONG Step(ULONG delta, LONG minimum, LONG maximum) {
    KSPROPERTY_STEPPING_LONG s{};
    s.SteppingDelta = delta;
    s.Bounds.SignedMinimum = minimum;
    s.Bounds.SignedMaximum = maximum;
    return s;
}

TEST_P(VolumeMuteTest, BasicSupportRepliesByteForByteAndByBufferSize) {
    // A resolution of 0xFFFF is read unsigned.
    startWith([](UnitDescription& d) {
        d.behaviour.volumeMin = -0x7F00;
        // Read unsigned, the step is 65535 * 256 = 16776960. Read as a signed -1 it would come out
        // as -256.
        d.behaviour.volumeRes = static_cast<SHORT>(0xFFFF);
    });
    const ULONG vol = volumeNode(), mute = muteNode();
    const Bytes volumeGolden = NodeReply(VT_I4, {Step(16776960, -8323072, 0), Step(16776960, -8323072, 0)});
    // Mute is described as a stepped range too: 0 to 1 in steps of 1 on each of the two channels.
    const Bytes muteGolden = NodeReply(VT_BOOL, {Step(1, 0, 1), Step(1, 0, 1)});
    ASSERT_EQ(volumeGolden.size(), 88u);

    for (ULONG node : {vol, mute}) {
        SCOPED_TRACE(node == vol ? "volume" : "mute");
        const Bytes& golden = node == vol ? volumeGolden : muteGolden;
        // Larger than the reply and filled with 0xEE, so that both the shortened ValueSize and a
        // write past byte 88 show.
        Bytes out(100, 0xEE);
        Reply r = call({.node = node, .verb = kBasic}, out.data(), static_cast<ULONG>(out.size()));
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.valueSize, 88u);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 88), golden);
        EXPECT_EQ(out[88], 0xEE);

        // 40 to 87 bytes: the description only.
        std::fill(out.begin(), out.end(), 0xEE);
        // One byte short of the full reply. There is no partial members list: the answer falls
        // back to the 40-byte description, whose size field still says 88.
        r = call({.node = node, .verb = kBasic}, out.data(), 87);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.valueSize, 40u);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 40), Bytes(golden.begin(), golden.begin() + 40));
        EXPECT_EQ(out[40], 0xEE);

        // 4 to 39: the access flags only.
        std::fill(out.begin(), out.end(), 0xEE);
        // One byte short of the description, so the answer falls back to the first ULONG, 0x203 as
        // 03 02 00 00.
        r = call({.node = node, .verb = kBasic}, out.data(), 39);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.valueSize, 4u);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), (Bytes{0x03, 0x02, 0x00, 0x00, 0xEE}));

        // Below 4 bytes not even the access flags fit. The zero case passes a null pointer as
        // well, so it also shows that the size is judged before the buffer is touched.
        for (ULONG small : {0u, 3u}) {
            r = call({.node = node, .verb = kBasic}, small > 0 ? out.data() : nullptr, small);
            EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
            EXPECT_EQ(r.valueSize, 0u);
        }
    }
    // Only the full volume reply asks the unit, one range per property channel.
    const std::vector<WireRecord> log = wire();
    // The log was not cleared between the calls, so this total covers both nodes and all buffer
    // sizes: two ranges for the 100-byte volume request, none for the shorter ones or for mute.
    ASSERT_EQ(log.size(), 2 * rangeRequests());
    EXPECT_EQ(log.front().setup.wValue, 0x0201);
    EXPECT_EQ(log.back().setup.wValue, 0x0202);
}

TEST_P(VolumeMuteTest, BasicSupportStopsAtTheFirstRangeThatFails) {
    startWith();
    // No request code is given, so the rule matches the range requests of either class version.
    // The wValue limits it to logical channel 2, property channel 1.
    unit(port_).addFault(FaultRule::stall(requestOf(0xA1, std::nullopt, 0x0202)));
    Bytes out(88, 0);
    const Reply r = call({.node = volumeNode(), .verb = kBasic}, out.data(), 88);
    EXPECT_FALSE(NT_SUCCESS(r.status));
    // ValueSize keeps the size that came in although the call failed, so a caller must go by the
    // status and not by the size.
    EXPECT_EQ(r.valueSize, 88u);
    // Channel 0's stepping was filled before channel 1's range failed.
    const Bytes golden = NodeReply(VT_I4, {Step(65536, -3932160, 0), Step(0, 0, 0)});
    // Compares 56 + 16 = 72 bytes, up to the end of the first stepping. What the second one holds
    // after the failure is left open.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 72), Bytes(golden.begin(), golden.begin() + 72));
}

// ---- Mute ----

TEST_P(VolumeMuteTest, MuteAlwaysAddressesTheMasterChannel) {
    startWith();
    const ULONG node = muteNode();
    // Each tuple is channel, value set and byte sent. Setting 5 must send 1: any nonzero value is
    // reduced to a single mute byte. The channels -1, 0 and 1 all end on the same control.
    for (const auto& [channel, set, sent] : {std::tuple{-1, 5, 1}, std::tuple{0, 1, 1}, std::tuple{1, 0, 0}}) {
        SCOPED_TRACE(channel);
        unit(port_).clearWireLog();
        LONG v = set;
        EXPECT_EQ(value(node, kSet, channel, v).status, STATUS_SUCCESS);
        const std::vector<WireRecord> log = wire();
        // Mute has no range to read, so a set is exactly one request.
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].setup.bmRequestType, 0x21);
        // Selector 1 (mute) in the high byte, channel 0 (the master) in the low byte, whatever the
        // property channel was.
        EXPECT_EQ(log[0].setup.wValue, 0x0100);
        EXPECT_EQ(log[0].setup.wIndex, kFeatureIndex);
        EXPECT_EQ(log[0].data, Bytes{static_cast<UCHAR>(sent)});
        EXPECT_EQ(unit(port_).mute(kRenderFeatureUnit, 0), static_cast<UCHAR>(sent));
    }
    // A device byte other than 0 and 1 reads as muted.
    unit(port_).clearWireLog();
    // A class BOOL should be 0 or 1. The 2 checks that the handler normalises the byte and does
    // not pass it on.
    unit(port_).addFault(FaultRule::replyWith(requestOf(0xA1, getCur(), 0x0100), Bytes{2}));
    // Neither 0 nor 1, nor the byte the unit returns, so the 1 expected below must have been
    // written by the handler.
    LONG v = 7;
    const Reply r = value(node, kGet, 1, v);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.valueSize, 4u);
    EXPECT_EQ(v, 1);
    ASSERT_EQ(wire().size(), 1u);
    EXPECT_EQ(wire()[0].setup.wValue, 0x0100);

    // A failed class request comes back unchanged.
    unit(port_).clearFaults();
    // Stalls the write to the master mute, whatever its request code.
    unit(port_).addFault(FaultRule::stall(requestOf(0x21, std::nullopt, 0x0100)));
    v = 1;
    EXPECT_FALSE(NT_SUCCESS(value(node, kSet, 0, v).status));
}

// ---- Malformed requests: a clear status, nothing sent ----

struct RefusalCase {
    const char* name;
    // A function and not a ready request, because the node indices and items exist only once
    // startWith has built the filter.
    std::function<NodeRequest(VolumeMuteTest&)> request;
    ULONG valueSize;
    bool valuePresent;
    NTSTATUS status;
    // Tells how far a request got: 0 after a size or instance failure or a refused basic support,
    // 4 after a size query or when a check behind the size checks failed.
    ULONG valueSizeAfter;
};

TEST_P(VolumeMuteTest, MalformedRequestsAreRefusedWithoutTouchingTheUnit) {
    startWith();
    // Static storage lets the captureless lambda in the table take its address. It shares the set
    // with the volume and mute properties and differs in the ID.
    static const PCPROPERTY_ITEM otherItem{&KSPROPSETID_Audio, 5, kGet, nullptr};
    const auto vol = [](ULONG verb, LONG channel = 0) {
        // Captures by value, since the returned lambda runs after the helper's parameters are
        // gone.
        return [=](VolumeMuteTest& t) { return NodeRequest{.node = t.volumeNode(), .verb = verb, .channel = channel}; };
    };
    const auto mute = [](ULONG verb, LONG channel = 0) {
        return [=](VolumeMuteTest& t) { return NodeRequest{.node = t.muteNode(), .verb = verb, .channel = channel}; };
    };
    // A size of 0 is a question and is answered with the 4 bytes needed, for a set as well as a
    // get. Other wrong sizes are errors in both directions: 3 is too small, and 8 is refused too,
    // not cut down to 4.
    const RefusalCase cases[] = {
        {"size query", vol(kGet), 0, false, STATUS_BUFFER_OVERFLOW, 4},
        {"mute size query", mute(kSet), 0, true, STATUS_BUFFER_OVERFLOW, 4},
        {"short value", vol(kSet), 3, true, STATUS_BUFFER_TOO_SMALL, 0},
        {"long value", vol(kGet), 8, true, STATUS_UNSUCCESSFUL, 0},
        {"absent value", mute(kGet), 4, false, STATUS_UNSUCCESSFUL, 0},
        {"no instance",
         [](VolumeMuteTest& t) { return NodeRequest{.node = t.volumeNode(), .verb = kGet, .instanceSize = 0}; }, 4,
         true, STATUS_BUFFER_TOO_SMALL, 0},
        {"short instance",
         [](VolumeMuteTest& t) { return NodeRequest{.node = t.muteNode(), .verb = kSet, .instanceSize = 3}; }, 4, true,
         STATUS_BUFFER_TOO_SMALL, 0},
        {"instance size without a buffer",
         [](VolumeMuteTest& t) {
             // The instance size stays at its default of 4 while the pointer is null, so a check
             // of the size alone would let this request through.
             return NodeRequest{.node = t.volumeNode(), .verb = kGet, .instancePresent = false};
         },
         4, true, STATUS_BUFFER_TOO_SMALL, 0},
        {"volume channel past the last", vol(kGet, 2), 4, true, STATUS_INVALID_PARAMETER, 4},
        {"volume master channel", vol(kSet, -1), 4, true, STATUS_INVALID_PARAMETER, 4},
        {"mute channel past the last", mute(kGet, 2), 4, true, STATUS_INVALID_PARAMETER, 4},
        {"mute channel below -1", mute(kSet, -2), 4, true, STATUS_INVALID_PARAMETER, 4},
        {"no node",
         [](VolumeMuteTest& t) { return NodeRequest{.node = PCFILTER_NODE, .item = t.itemOf(t.volumeNode())}; }, 4,
         true, STATUS_UNSUCCESSFUL, 4},
        {"other property",
         [](VolumeMuteTest& t) { return NodeRequest{.node = t.volumeNode(), .item = &otherItem}; }, 4, true,
         STATUS_UNSUCCESSFUL, 4},
        {"node past the last",
         [](VolumeMuteTest& t) {
             // NodeCount is the first index past the array, the value that an off-by-one
             // comparison would accept. The item comes from a real node so that the request fails
             // on the index alone.
             return NodeRequest{.node = t.adapter_->filterDescriptor.NodeCount, .item = t.itemOf(t.volumeNode())};
         },
         4, true, STATUS_INVALID_PARAMETER, 4},
        {"basic support of a node past the last",
         [](VolumeMuteTest& t) {
             return NodeRequest{
                 .node = 0x7FFFFFFF, .verb = kBasic, .item = t.itemOf(t.muteNode())};
         },
         88, true, STATUS_UNSUCCESSFUL, 0},
        {"converter node",
         [](VolumeMuteTest& t) { return NodeRequest{.node = t.converterNode(), .item = t.itemOf(t.muteNode())}; }, 4,
         true, STATUS_INVALID_PARAMETER, 4},
        {"basic support of a converter node",
         [](VolumeMuteTest& t) {
             // The converter has no entity behind it, so a valid index is not enough: the handler
             // has to refuse the node before it uses the entity.
             return NodeRequest{.node = t.converterNode(), .verb = kBasic, .item = t.itemOf(t.volumeNode())};
         },
         88, true, STATUS_UNSUCCESSFUL, 0},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        unit(port_).clearWireLog();
        // Exactly the bytes the request claims, so that AddressSanitizer sees any read or write past them.
        std::vector<UCHAR> buffer(c.valueSize, 0xA5);
        const NodeRequest request = c.request(*this);
        // A request of size 0 gets a null pointer even when the case says a value is present.
        const Reply r = call(request, c.valuePresent && c.valueSize > 0 ? buffer.data() : nullptr, c.valueSize);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.valueSize, c.valueSizeAfter);
        EXPECT_TRUE(wire().empty());
        // A refused request must leave the caller's bytes as they were, for gets as well as sets.
        EXPECT_EQ(buffer, std::vector<UCHAR>(c.valueSize, 0xA5));
    }
}

TEST_P(VolumeMuteTest, GetWinsOverSetWhenARequestCarriesBoth) {
    startWith();
    // One step below 0 dB on the unit's 1 dB grid, so it is stored unrounded and can be told from
    // the 0 put into v below.
    LONG v = -65536;
    ASSERT_EQ(value(volumeNode(), kSet, 0, v).status, STATUS_SUCCESS);
    unit(port_).clearWireLog();
    v = 0;
    // If the set ran, the unit would hold 0 afterwards and v would stay 0. Reading -65536 back
    // shows that the get ran alone.
    EXPECT_EQ(value(volumeNode(), kGet | kSet, 0, v).status, STATUS_SUCCESS);
    EXPECT_EQ(v, -65536);
    EXPECT_TRUE(setups(port_, requestOf(0x21, std::nullopt)).empty());
    // The unit is not muted, so the 1 passed in has to come back as 0, and the unit's mute has to
    // stay 0.
    v = 1;
    EXPECT_EQ(value(muteNode(), kGet | kSet, 0, v).status, STATUS_SUCCESS);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(unit(port_).mute(kRenderFeatureUnit, 0), UCHAR{0});
    // Neither verb: the checks pass and nothing is read or written.
    unit(port_).clearWireLog();
    // A verb of 0 goes through the same node, channel and size checks as a real request, which is
    // why it succeeds and keeps a ValueSize of 4.
    for (ULONG node : {volumeNode(), muteNode()}) {
        v = 0x1234;
        const Reply r = value(node, 0, 0, v);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.valueSize, 4u);
        EXPECT_EQ(v, 0x1234);
    }
    // These two filters look for writes and for reads of the current value. Range requests would
    // not fail the test.
    EXPECT_TRUE(setups(port_, requestOf(0x21, std::nullopt)).empty());
    EXPECT_TRUE(setups(port_, requestOf(std::nullopt, getCur())).empty());
}

// ---- Jack descriptions (no filter table names the handler) ----

TEST_P(VolumeMuteTest, JackDescriptionsOfBridgeAndStreamingPins) {
    startWith();
    const PCFILTER_DESCRIPTOR& d = adapter_->filterDescriptor;
    const auto* pins = reinterpret_cast<const FilterPinEntry*>(d.Pins);
    // Filled with the last pin of each kind that the loop meets. The ASSERT makes the dereferences
    // below valid.
    std::optional<ULONG> bridge, streaming;
    for (ULONG i = 0; i < d.PinCount; ++i) {
        (pins[i].Descriptor.KsPinDescriptor.Communication == KSPIN_COMMUNICATION_BRIDGE ? bridge : streaming) = i;
    }
    ASSERT_TRUE(bridge && streaming);

    // Calls JackPropertyHandler directly with an item made up for the call, since there is no
    // automation table to take one from.
    const auto jack = [&](ULONG id, ULONG verb, ULONG pin, ULONG instanceSize, void* value, ULONG size) {
        static PCPROPERTY_ITEM item{};
        item = {&KSPROPSETID_Jack, id, kGet | kBasic, nullptr};
        PCPROPERTY_REQUEST r{};
        // The property belongs to the filter, not to a node. The pin is named by the instance,
        // where a volume request has its channel.
        r.Node = PCFILTER_NODE;
        r.PropertyItem = &item;
        r.Verb = verb;
        r.InstanceSize = instanceSize;
        r.Instance = &pin;
        r.ValueSize = size;
        r.Value = value;
        const NTSTATUS status = adapter_->JackPropertyHandler(&r);
        return Reply{status, r.ValueSize};
    };
    UCHAR out[40];
    // An unknown property ID, a 3-byte instance and a pin index equal to PinCount give the same
    // status, so a caller cannot tell them apart by it.
    EXPECT_EQ(jack(3, kGet, *bridge, 4, out, 36).status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(jack(1, kGet, *bridge, 3, out, 36).status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(jack(1, kGet, d.PinCount, 4, out, 36).status, STATUS_INVALID_DEVICE_REQUEST);
    // The size must fit exactly: the second description takes 16 bytes, and 17 is refused.
    EXPECT_EQ(jack(2, kGet, *bridge, 4, out, 17).status, STATUS_UNSUCCESSFUL);
    Reply r = jack(1, kBasic, *bridge, 4, out, 40);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.valueSize, 40u);

    // The catalogue's terminals cannot report their connector: connected, no presence detection.
    std::memset(out, 0xEE, sizeof(out));
    r = jack(1, kGet, *bridge, 4, out, 36);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.valueSize, 36u);
    // A KSMULTIPLE_ITEM header (36 bytes in total, one item), then the 28 bytes of
    // KSJACK_DESCRIPTION. The 3 is the front left and right channel mapping and the last 1 says
    // connected.
    const ULONG description[] = {36, 1, 3, 0, 0, 2, 0, 0, 1};
    EXPECT_EQ(std::memcmp(out, description, sizeof(description)), 0);
    r = jack(2, kGet, *bridge, 4, out, 16);
    EXPECT_EQ(r.valueSize, 16u);
    // The same 8-byte header, then the two ULONGs of KSJACK_DESCRIPTION2. The zero capabilities
    // are what tells a client that there is no presence detection.
    const ULONG description2[] = {16, 1, 0, 0};
    EXPECT_EQ(std::memcmp(out, description2, sizeof(description2)), 0);

    std::memset(out, 0xEE, sizeof(out));
    // A streaming pin has no jack. The request still succeeds, but the buffer keeps its fill, so
    // success alone does not mean that a description was written.
    EXPECT_EQ(jack(1, kGet, *streaming, 4, out, 36).status, STATUS_SUCCESS);
    EXPECT_EQ(out[0], 0xEE);
}

// Runs every TEST_P of the fixture on both units. The name generator puts uac2 or uac1 into the
// test names in place of an index.
INSTANTIATE_TEST_SUITE_P(Units, VolumeMuteTest,
                         ::testing::Values(UnitCase{"uac2", platform::usb::builtInUnit, true},
                                           UnitCase{"uac1", platform::usb::uac1FullSpeedDuplex, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Controls the unit has only on the master, or only on the logical channels ----

// Feature units whose volume sits on the master channel alone (a common layout:
// the catalogue's UAC 1.0 capture unit and its UAC 2.0 capture-only unit) get a
// volume node; every property channel then addresses the master's volume.
TEST_F(AdapterTest, VolumeOnTheMasterChannelOnlyIsReachedThroughEveryPropertyChannel) {
    // The feature unit ID differs per unit, so it is part of the table and kRenderFeatureUnit is
    // not used here.
    const struct {
        const char* name;
        UnitDescription (*unit)();
        UCHAR featureUnit;
        size_t rangeRequests;
    } units[] = {{"uac1 capture", platform::usb::uac1FullSpeedDuplex, 5, 3},
                 {"uac2 capture only", platform::usb::uac2CaptureOnly, 2, 1}};
    for (const auto& u : units) {
        SCOPED_TRACE(u.name);
        const ULONG port = plug(u.unit());
        CUSBAudioAdapter* adapter = create();
        ASSERT_EQ(adapter->Init(pdo(port), pdo(port)), STATUS_SUCCESS);
        const auto* nodes = reinterpret_cast<const FilterNodeEntry*>(adapter->filterDescriptor.Nodes);
        std::optional<ULONG> node;
        for (ULONG i = 0; i < adapter->filterDescriptor.NodeCount; ++i) {
            if (nodes[i].Own.entity != nullptr && nodes[i].Own.entity->GetID() == u.featureUnit &&
                *nodes[i].Descriptor.Type == KSNODETYPE_VOLUME) {
                node = i;
            }
        }
        ASSERT_TRUE(node);
        unit(port).clearWireLog();

        PCPROPERTY_REQUEST r{};
        // The second property channel, because it could not reach the master by a plain index + 1
        // mapping: that would address channel 2.
        LONG channel = 1;
        Bytes out(88);
        r.Node = *node;
        r.PropertyItem = nodes[*node].Descriptor.AutomationTable->Properties;
        r.Verb = KSPROPERTY_TYPE_BASICSUPPORT;
        r.InstanceSize = sizeof(channel);
        r.Instance = &channel;
        r.ValueSize = 88;
        r.Value = out.data();
        ASSERT_EQ(adapter->NodePropertyHandler(&r), STATUS_SUCCESS);
        // Both steppings are equal because both come from the master's range: -60 dB to 0 dB in 1
        // dB steps.
        EXPECT_EQ(out, NodeReply(VT_I4, {Step(65536, -3932160, 0), Step(65536, -3932160, 0)}));

        LONG v = -100000;
        // The request is reused: node, item and instance stay, so the set and the get below run on
        // property channel 1 as well.
        r.Verb = KSPROPERTY_TYPE_SET;
        r.ValueSize = sizeof(v);
        r.Value = &v;
        ASSERT_EQ(adapter->NodePropertyHandler(&r), STATUS_SUCCESS);
        // -100000 rounds to -131072, which is -512 or -0x200 in the unit's 1/256 dB, and it lands
        // on channel 0.
        EXPECT_EQ(unit(port).volume(u.featureUnit, 0), SHORT{-0x200});
        v = 0;
        r.Verb = KSPROPERTY_TYPE_GET;
        ASSERT_EQ(adapter->NodePropertyHandler(&r), STATUS_SUCCESS);
        EXPECT_EQ(v, -131072);
        // Two ranges for the reply, then range and SET, range and GET: all on the master.
        const std::vector<WireRecord> log = setups(port);
        // For the UAC 1.0 unit 4 * 3 + 2 = 14 requests, for the UAC 2.0 unit 4 * 1 + 2 = 6.
        ASSERT_EQ(log.size(), 4 * u.rangeRequests + 2);
        for (const WireRecord& w : log) EXPECT_EQ(w.setup.wValue, 0x0200);
        // Lets go of this pass's adapter before the loop plugs the next unit and creates another.
        release();
    }
}

// A unit with mute on each logical channel and none on the master gets a mute
// node; each property channel mutes its own channel, -1 all of them.
TEST_F(AdapterTest, MuteOnTheLogicalChannelsOnlyIsReachedChannelByChannel) {
    // Read and write volume without any mute bits: the controls of the master channel in the unit
    // built below.
    constexpr ULONG kVolumeRw = uac::controlBits(uac::kControlReadWrite, uac::kCsVolume);
    DescriptorBuilder b;
    uac2Device(b);
    b.interfaceAssociation(0, 2).audioControl(uac::Version::v2, 0);
    b.clockSource(10)
        .inputTerminal(1, uac::kTerminalUsbStreaming, 10, 2)
        .featureUnit(2, 1, {kVolumeRw, kFuMuteVolumeRw, kFuMuteVolumeRw})
        .outputTerminal(3, uac::kTerminalSpeaker, 2, 10);
    uac2RenderStreaming(b);
    const ULONG port = plug(describeUnit(b, Speed::High));
    CUSBAudioAdapter* adapter = create();
    ASSERT_EQ(adapter->Init(pdo(port), pdo(port)), STATUS_SUCCESS);
    const auto* nodes = reinterpret_cast<const FilterNodeEntry*>(adapter->filterDescriptor.Nodes);
    std::optional<ULONG> node;
    for (ULONG i = 0; i < adapter->filterDescriptor.NodeCount; ++i) {
        if (*nodes[i].Descriptor.Type == KSNODETYPE_MUTE) node = i;
    }
    ASSERT_TRUE(node);

    // Same shape as the fixture's call, written out here because this test runs on the plain
    // AdapterTest.
    const auto mute = [&](ULONG verb, LONG channel, LONG& v) {
        PCPROPERTY_REQUEST r{};
        r.Node = *node;
        r.PropertyItem = nodes[*node].Descriptor.AutomationTable->Properties;
        r.Verb = verb;
        r.InstanceSize = sizeof(channel);
        r.Instance = &channel;
        r.ValueSize = sizeof(v);
        r.Value = &v;
        return adapter->NodePropertyHandler(&r);
    };
    const auto muted = [&](UCHAR channel) { return unit(port).mute(kRenderFeatureUnit, channel); };
    LONG v = 1;
    unit(port).clearWireLog();
    // Property channel 1 is logical channel 2, so the unit's channel 1 must stay unmuted and the
    // request carries 0x0102.
    ASSERT_EQ(mute(KSPROPERTY_TYPE_SET, 1, v), STATUS_SUCCESS);
    EXPECT_EQ(muted(1), UCHAR{0});
    EXPECT_EQ(muted(2), UCHAR{1});
    ASSERT_EQ(setups(port).size(), 1u);
    EXPECT_EQ(setups(port)[0].setup.wValue, 0x0102);
    v = 0;
    ASSERT_EQ(mute(KSPROPERTY_TYPE_GET, 1, v), STATUS_SUCCESS);
    EXPECT_EQ(v, 1);
    // v still holds the 1 from the previous get, so the 0 has to come from the handler.
    ASSERT_EQ(mute(KSPROPERTY_TYPE_GET, 0, v), STATUS_SUCCESS);
    EXPECT_EQ(v, 0);

    // -1 stands for the whole unit: every channel's mute, read back from the first.
    v = 1;
    ASSERT_EQ(mute(KSPROPERTY_TYPE_SET, -1, v), STATUS_SUCCESS);
    EXPECT_EQ(muted(1), UCHAR{1});
    EXPECT_EQ(muted(2), UCHAR{1});
    v = 0;
    ASSERT_EQ(mute(KSPROPERTY_TYPE_SET, -1, v), STATUS_SUCCESS);
    EXPECT_EQ(muted(1), UCHAR{0});
    EXPECT_EQ(muted(2), UCHAR{0});
    unit(port).clearWireLog();
    // The wire log is the real check, as v was already 0: a get with -1 sends one request, to
    // logical channel 1 (0x0101), and does not ask the second channel.
    ASSERT_EQ(mute(KSPROPERTY_TYPE_GET, -1, v), STATUS_SUCCESS);
    EXPECT_EQ(v, 0);
    ASSERT_EQ(setups(port).size(), 1u);
    EXPECT_EQ(setups(port)[0].setup.wValue, 0x0101);
    // The master channel itself is never asked: it has no mute.
    EXPECT_TRUE(setups(port, requestOf(std::nullopt, std::nullopt, 0x0100)).empty());
    release();
}

// ---- Through the framework: a client's property request on the wave filter ----

// The driver of these tests: the framework's adapter driver whose start builds
// the adapter on the unit and registers the wave miniport on a WaveCyclic port,
// as the device start does.
struct PortPath {
    // Shared through a global because the start routine gets no context argument. SetUp provides
    // unitPdo, PathStartDevice stores what it creates, and TearDown releases the adapter, port and
    // miniport references.
    PDEVICE_OBJECT unitPdo = nullptr;
    CUSBAudioAdapter* adapter = nullptr;
    PPORT port = nullptr;
    PUNKNOWN miniport = nullptr;
    WCHAR name[kWaveSubdeviceNameChars] = {};
};
// Reset before and after each test, so no pointer of an earlier test is released twice.
PortPath g_path;

// Builds the stack from the unit upwards: adapter, port, miniport, binding, name, registration.
// Each step runs only if the ones before it succeeded. Nothing is undone on failure, since
// whatever exists by then is in g_path and is released by TearDown.
NTSTATUS PathStartDevice(PDEVICE_OBJECT fdo, PIRP irp, PRESOURCELIST resources) {
    PUNKNOWN unknown = nullptr;
    NTSTATUS status = CreateUSBAudioAdapter(&unknown, IID_IUSBAudioAdapter, nullptr, NonPagedPool);
    if (!NT_SUCCESS(status)) return status;
    // Stored before Init, so that the reference is released even when Init fails. The cast goes
    // through the interface that was asked for, because unknown is typed as plain IUnknown.
    g_path.adapter = static_cast<CUSBAudioAdapter*>(static_cast<IUSBAudioAdapter*>(unknown));
    status = g_path.adapter->Init(g_path.unitPdo, fdo);
    if (NT_SUCCESS(status)) status = PcNewPort(&g_path.port, CLSID_PortWaveCyclic);
    if (NT_SUCCESS(status)) {
        status = CreateMiniportWaveCyclicUsb(&g_path.miniport, CLSID_PortWaveCyclic, nullptr, NonPagedPool);
    }
    // Hands the port its miniport and, as the adapter object, the IUnknown of the adapter that
    // also serves the node properties.
    if (NT_SUCCESS(status)) status = g_path.port->Init(fdo, irp, g_path.miniport, unknown, resources);
    // The name depends on the adapter's current rate, so this has to come after Init. It is kept
    // in g_path because SetUp opens the filter by the same name.
    if (NT_SUCCESS(status) && !GetWaveSubdeviceName(g_path.adapter->currentRate, g_path.name)) {
        status = STATUS_UNSUCCESSFUL;
    }
    // Comes last: registration makes the filter open to clients, and PortCls expects an
    // initialised port.
    if (NT_SUCCESS(status)) status = PcRegisterSubdevice(fdo, g_path.name, g_path.port);
    return status;
}
NTSTATUS PathAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    // Room for one subdevice, the wave filter, and a device extension size of 0, which lets
    // PortCls use its own size.
    return PcAddAdapterDevice(driver, pdo, PathStartDevice, 1, 0);
}
NTSTATUS PathDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    return PcInitializeAdapterDriver(driver, registryPath, PathAddDevice);
}
// Wakes the sender and stops completion there. Without STATUS_MORE_PROCESSING_REQUIRED the I/O
// manager would go on and free the IRP, whose status the sender still has to read.
NTSTATUS SignalCompletion(PDEVICE_OBJECT, PIRP, PVOID event) {
    KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Runs the same requests from the client's end: a loaded driver, a started device and an open file
// on the wave filter, with property requests passing through the port before they reach the
// handler.
class VolumeThroughFilterTest : public AdapterTest {
protected:
    void SetUp() override {
        AdapterTest::SetUp();
        g_path = {};
        port_ = plug(platform::usb::builtInUnit());
        // Has to be set before the start request, as PathStartDevice passes it to the adapter's
        // Init.
        g_path.unitPdo = pdo(port_);
        PDRIVER_OBJECT driver = nullptr;
        ASSERT_EQ(machine().io().loadDriver(u"volumetest", PathDriverEntry, &driver), STATUS_SUCCESS);
        // Does by hand what the PnP manager does for a new device. AddDevice attaches the
        // functional device over the PDO, which is where fdo_ is taken from next.
        ASSERT_EQ(driver->DriverExtension->AddDevice(driver, g_path.unitPdo), STATUS_SUCCESS);
        fdo_ = g_path.unitPdo->AttachedDevice;
        ASSERT_EQ(pnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
        // Opens the subdevice by a name relative to the functional device: a backslash and the
        // name that PathStartDevice registered.
        ASSERT_EQ(machine().io().openFile(fdo_, std::u16string(u"\\") + g_path.name, FILE_ALL_ACCESS, &handle_),
                  STATUS_SUCCESS);
        // The property calls work on the file object, not the handle, so a reference of its own is
        // taken, and TearDown gives it back.
        ASSERT_EQ(ObReferenceObjectByHandle(handle_, 0, *IoFileObjectType, KernelMode,
                                            reinterpret_cast<PVOID*>(&filter_), nullptr),
                  STATUS_SUCCESS);
        unit(port_).clearWireLog();
    }
    // Also runs after a SetUp that stopped at an ASSERT, hence the null checks. The filter is
    // closed first, then the device removed, and the test's own references go last.
    void TearDown() override {
        if (filter_ != nullptr) ObDereferenceObject(filter_);
        if (handle_ != nullptr) ZwClose(handle_);
        if (fdo_ != nullptr) {
            EXPECT_EQ(pnp(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
        }
        if (g_path.port != nullptr) g_path.port->Release();
        if (g_path.miniport != nullptr) g_path.miniport->Release();
        if (g_path.adapter != nullptr) static_cast<IUSBAudioAdapter*>(g_path.adapter)->Release();
        g_path = {};
        AdapterTest::TearDown();
    }

    // Sends a PnP request to the functional device and waits for it, so a start or a removal is
    // finished when this returns.
    NTSTATUS pnp(UCHAR minor) {
        PIRP irp = IoAllocateIrp(fdo_->StackSize, FALSE);
        // PnP requests must start out with STATUS_NOT_SUPPORTED, which is what remains if no
        // driver in the stack handles them.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
        stack->MajorFunction = IRP_MJ_PNP;
        stack->MinorFunction = minor;
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        // The three TRUE values have the routine called on success, error and cancellation. If one
        // outcome were left out, the wait below could last forever and the IRP would not stay with
        // this function.
        IoSetCompletionRoutine(irp, SignalCompletion, &event, TRUE, TRUE, TRUE);
        // The event lives on this stack frame, so a pending request must be waited for before
        // returning.
        if (IoCallDriver(fdo_, irp) == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        // Read from the IRP, because the return value of IoCallDriver can be just STATUS_PENDING.
        const NTSTATUS status = irp->IoStatus.Status;
        IoFreeIrp(irp);
        return status;
    }

    ULONG nodeOf(const GUID& type) {
        const PCFILTER_DESCRIPTOR& d = g_path.adapter->filterDescriptor;
        const auto* nodes = reinterpret_cast<const FilterNodeEntry*>(d.Nodes);
        for (ULONG i = 0; i < d.NodeCount; ++i) {
            if (nodes[i].Own.entity != nullptr && nodes[i].Own.entity->GetID() == kRenderFeatureUnit &&
                *nodes[i].Descriptor.Type == type) {
                return i;
            }
        }
        ADD_FAILURE() << "no such node";
        return 0;
    }

    // KSP_NODE, then the channel as the instance.
    struct NodeProperty {
        // The order of the members is the wire layout of the request: the framework takes what
        // follows KSP_NODE as the instance data.
        KSP_NODE node;
        LONG channel;
    };
    NTSTATUS property(ULONG node, ULONG id, ULONG verb, LONG channel, void* value, ULONG* valueLength) {
        NodeProperty request{};
        request.node.Property.Set = KSPROPSETID_Audio;
        request.node.Property.Id = id;
        // The topology flag marks the request as addressed to a node. Without it the node ID would
        // not be looked at.
        request.node.Property.Flags = verb | KSPROPERTY_TYPE_TOPOLOGY;
        request.node.NodeId = node;
        request.channel = channel;
        return platform::filterProperty(filter_, &request, sizeof(request), value, valueLength);
    }

    ULONG port_ = 0;
    PDEVICE_OBJECT fdo_ = nullptr;
    HANDLE handle_ = nullptr;
    PFILE_OBJECT filter_ = nullptr;
};

TEST_F(VolumeThroughFilterTest, VolumeAndMuteRequestsReachTheUnitThroughTheFramework) {
    const ULONG volume = nodeOf(KSNODETYPE_VOLUME), mute = nodeOf(KSNODETYPE_MUTE);
    // A size query through the port: the size of the value, nothing sent.
    LONG v = 0;
    // A null buffer of length 0 asks for the size. The handler's STATUS_BUFFER_OVERFLOW and the 4
    // bytes have to come back through the port unchanged.
    ULONG length = 0;
    EXPECT_EQ(property(volume, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, 0, nullptr, &length),
              STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(length, 4u);
    EXPECT_TRUE(setups(port_).empty());

    length = sizeof(v);
    v = -100000;
    ASSERT_EQ(property(volume, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_SET, 1, &v, &length), STATUS_SUCCESS);
    // The rounded value reaches the client's own buffer, so a set is also a way to learn which
    // level was applied.
    EXPECT_EQ(v, -131072);
    EXPECT_EQ(unit(port_).volume(kRenderFeatureUnit, 2), SHORT{-0x200});
    // Filtered to writes of the current value, because the set also puts its range requests into
    // the log.
    const std::vector<WireRecord> sets = setups(port_, requestOf(0x21, 0x01));
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].setup.wValue, 0x0202);
    EXPECT_EQ(sets[0].data, (Bytes{0x00, 0xFE}));

    v = 0;
    length = sizeof(v);
    ASSERT_EQ(property(volume, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, 1, &v, &length), STATUS_SUCCESS);
    EXPECT_EQ(v, -131072);
    EXPECT_EQ(length, 4u);

    Bytes reply(88);
    length = 88;
    ASSERT_EQ(property(volume, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_BASICSUPPORT, 0, reply.data(), &length),
              STATUS_SUCCESS);
    EXPECT_EQ(length, 88u);
    EXPECT_EQ(reply, NodeReply(VT_I4, {Step(65536, -3932160, 0), Step(65536, -3932160, 0)}));

    v = 1;
    length = sizeof(v);
    ASSERT_EQ(property(mute, KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_SET, 0, &v, &length), STATUS_SUCCESS);
    EXPECT_EQ(unit(port_).mute(kRenderFeatureUnit, 0), UCHAR{1});

    // The node's automation table keeps each property to its own node: a level
    // request on the mute node, or a mute on the volume node, never reaches the
    // handler nor the unit.
    unit(port_).clearWireLog();
    // The length is an in and out argument, so it is set again before each request.
    length = sizeof(v);
    EXPECT_EQ(property(mute, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, 0, &v, &length), STATUS_NOT_FOUND);
    length = sizeof(v);
    EXPECT_EQ(property(volume, KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_SET, 0, &v, &length), STATUS_NOT_FOUND);
    // Verbs the framework does not pass on: none, two at once, one the item does not take.
    for (ULONG verb : {0u, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET, KSPROPERTY_TYPE_SETSUPPORT}) {
        SCOPED_TRACE(verb);
        length = sizeof(v);
        EXPECT_EQ(property(volume, KSPROPERTY_AUDIO_VOLUMELEVEL, verb, 0, &v, &length), STATUS_INVALID_PARAMETER);
    }
    EXPECT_TRUE(setups(port_).empty());
}

// ---- The shared basic-support reply ----

TEST(PropertyBasicSupportReplyTest, ByBufferSize) {
    // The sizes lie on both sides of the two limits, 40 for the description and 4 for the access
    // flags, with 64 for a buffer larger than needed.
    const struct {
        ULONG size;
        NTSTATUS status;
        ULONG written;
    } cases[] = {{64, STATUS_SUCCESS, 40}, {40, STATUS_SUCCESS, 40}, {39, STATUS_SUCCESS, 4},
                 {4, STATUS_SUCCESS, 4},   {3, STATUS_BUFFER_TOO_SMALL, 0}, {0, STATUS_BUFFER_TOO_SMALL, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // Allocated to exactly the claimed size, with a fill that shows which bytes were left
        // alone.
        std::vector<UCHAR> out(c.size, 0xEE);
        PCPROPERTY_REQUEST r{};
        r.Verb = KSPROPERTY_TYPE_BASICSUPPORT;
        r.ValueSize = c.size;
        r.Value = c.size > 0 ? out.data() : nullptr;
        EXPECT_EQ(PropertyBasicSupportReply(&r), c.status);
        EXPECT_EQ(r.ValueSize, c.written);
        std::vector<UCHAR> expected(c.size, 0xEE);
        // 0x201 low byte first: get and basic support, without the set flag that the volume and
        // mute replies carry.
        if (c.written >= 4) std::memcpy(expected.data(), "\x01\x02\x00\x00", 4);
        if (c.written == 40) {
            const ULONG size = 40;
            std::memcpy(expected.data() + 4, &size, 4);
            // Apart from flags and size the description is zero: no value type and no members
            // list. The size field says 40, as nothing follows it.
            std::fill(expected.begin() + 8, expected.begin() + 40, 0);
        }
        // Comparing the whole buffer also checks that nothing is written past the reported size,
        // and nothing at all when the buffer is too small.
        EXPECT_EQ(out, expected);
    }
    // Both shared helpers take a null request as a parameter error and do not dereference it.
    EXPECT_EQ(PropertyBasicSupportReply(nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ValidatePropertyRequest(nullptr, 4, 4), STATUS_INVALID_PARAMETER);
}

}  // namespace
}  // namespace ua::test
