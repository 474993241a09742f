// The audio function model against the catalogue's units and units written for
// the test: release, streaming interfaces and alternates, endpoint choice,
// roles and clocks, quirks, configuration and pipes, the requests Initialize and
// Configure send, and their failures (refused descriptors, failing requests,
// pool exhaustion) without leaks.
#include <map>
#include <string>
#include <vector>

#include "kernel/usbaudio/uac_descriptors.h"
#include "platform/usb/usbdlib.h"
#include "tests/usbaudio/usbaudio_test_support.h"

namespace ua::test {
namespace {

using platform::usb::kSyncAsynchronous;
using platform::usb::kSyncNone;
using platform::usb::SetupPacket;

// Maps a missing endpoint to 0. Address 0 belongs to the control pipe and cannot be a streaming
// endpoint, so the tables below can use it for "none".
UCHAR address(PUSB_ENDPOINT_DESCRIPTOR e) { return e == nullptr ? 0 : e->bEndpointAddress; }

// A release 2.0 function on clock 10 (IT 1 -> OT 3 render, IT 4 -> OT 6 capture)
// whose streaming interfaces the caller writes.
DescriptorBuilder uac2Topology() {
    // The builder is returned unfinished, right after the last control-interface descriptor. The
    // caller has to add the streaming interfaces next, linking render to terminal 1 and capture to
    // terminal 6.
    DescriptorBuilder b;
    uac2Device(b);
    b.interfaceAssociation(0, 3).audioControl(uac::Version::v2, 0);
    b.clockSource(10)
        .inputTerminal(1, uac::kTerminalUsbStreaming, 10, 2)
        .outputTerminal(3, uac::kTerminalSpeaker, 1, 10)
        .inputTerminal(4, uac::kTerminalMicrophone, 10, 2)
        .outputTerminal(6, uac::kTerminalUsbStreaming, 4, 10);
    return b;
}

// One alternate of a release 2.0 streaming interface with the given endpoints.
void uac2Alternate(DescriptorBuilder& b, UCHAR number, UCHAR alternate, UCHAR terminal,
                   std::vector<EndpointLayout> endpoints) {
    // The class descriptors come directly after their interface descriptor, ahead of the
    // endpoints. The format has 3-byte slots with 24 bits used, for two channels.
    b.streamingInterface(number, alternate).asGeneral2(terminal, 2).formatType1(3, 24);
    for (const EndpointLayout& e : endpoints) {
        b.endpoint(e);
        // Bits 4 and 5 of the attributes are the usage type. An explicit feedback endpoint carries
        // no audio and gets no class endpoint descriptor; data endpoints, including implicit
        // feedback data, do.
        if ((e.attributes & 0x30) != platform::usb::kUsageFeedback) b.classEndpoint();
    }
}

// The interval is the raw bInterval value. At high speed it is an exponent, so 1 means every
// microframe and 4 means every eighth, or one per millisecond.
EndpointLayout isoOut(UCHAR interval = 1, UCHAR usage = platform::usb::kUsageData) {
    return EndpointLayout::isoData(0x01, kSyncAsynchronous, 200, interval, usage);
}
// Bit 7 of the address marks the direction towards the host, so 0x82 is endpoint 2 IN.
EndpointLayout isoIn(UCHAR address = 0x82, UCHAR usage = platform::usb::kUsageData) {
    return EndpointLayout::isoData(address, kSyncAsynchronous, 200, 1, usage);
}

// A release 1.0 render function: IT 1 -> OT 3, streaming interface 1 whose
// alternate 1 has the given endpoints.
UnitDescription uac1Render(std::vector<EndpointLayout> endpoints) {
    // The description has one direction only. Alternate 0 has no endpoints, as the zero-bandwidth
    // setting, and the tests vary just the endpoints of alternate 1.
    DescriptorBuilder b;
    uac2Device(b, 0x1234, 0x0001, 0x0110);
    b.audioControl(uac::Version::v1, 0)
        .inputTerminal(1, uac::kTerminalUsbStreaming, 0, 2)
        .outputTerminal(3, uac::kTerminalSpeaker, 1, 0);
    b.streamingInterface(1, 0);
    b.streamingInterface(1, 1).asGeneral1(1).formatType1(2, 2, 16, {44100, 48000});
    for (const EndpointLayout& e : endpoints) b.endpoint(e);
    return describeUnit(b, Speed::Full);
}

// Unlike the entity tests' fixture, the wire log is kept after the start, because the requests of
// the start itself are what several tests compare. port_ names the unit started last.
class AudioFunctionTest : public UsbAudioTest {
protected:
    // Starts `unit` on a fresh port; the function stays with the test.
    CUSBAudioCL& started(UnitDescription unit, NTSTATUS expected = STATUS_SUCCESS) {
        port_ = plug(std::move(unit));
        CUSBAudioCL& f = make();
        EXPECT_EQ(start(f, port_), expected);
        return f;
    }
    ULONG port_ = 0;
};

// ---- The catalogue ---------------------------------------------------------------------

TEST_F(AudioFunctionTest, TheBuiltInUnitIsModelledCompletely) {
    CUSBAudioCL& f = started(platform::usb::builtInUnit());
    EXPECT_TRUE(f.isUac2);
    EXPECT_EQ(f.controlInterface->bInterfaceNumber, 0);
    ASSERT_EQ(f.streamingInterfaceCount, 2u);
    AudioStreamingInterface* render = f.renderInterface;
    AudioStreamingInterface* capture = f.captureInterface;
    ASSERT_NE(render, nullptr);
    ASSERT_NE(capture, nullptr);
    // The role pointers point into the streaming-interface list itself, not to copies, so a change
    // made through either route is seen by the other. The list follows the interface numbers.
    EXPECT_EQ(render, f.streamingInterfaces);
    EXPECT_EQ(capture, render->next);
    EXPECT_EQ(render->interfaceNumber, 1);
    EXPECT_EQ(capture->interfaceNumber, 2);
    EXPECT_EQ(capture->direction, 1);
    EXPECT_EQ(render->alternateCount, 4u);
    EXPECT_EQ(capture->alternateCount, 4u);
    // Alternates are indexed by their number, so entry 0 is the zero-bandwidth setting: it has an
    // interface descriptor but no endpoints and no class descriptors.
    const AlternateSettingInfo& zero = render->alternates[0];
    EXPECT_NE(zero.interfaceDescriptor, nullptr);
    EXPECT_EQ(zero.dataEndpoint, nullptr);
    EXPECT_EQ(zero.generalDescriptor, nullptr);
    // The index must equal bAlternateSetting, since other code picks an alternate by index. Render
    // carries an explicit feedback endpoint on 0x81; capture needs none, because the host just
    // receives what arrives.
    for (ULONG a = 1; a < 4; ++a) {
        const AlternateSettingInfo& r = render->alternates[a];
        EXPECT_EQ(r.interfaceDescriptor->bAlternateSetting, a);
        EXPECT_EQ(address(r.dataEndpoint), 0x01);
        EXPECT_EQ(address(r.feedbackEndpoint), 0x81);
        EXPECT_NE(r.generalDescriptor, nullptr);
        EXPECT_NE(r.formatDescriptor, nullptr);
        EXPECT_NE(r.classEndpoint, nullptr);
        EXPECT_EQ(address(capture->alternates[a].dataEndpoint), 0x82);
        EXPECT_EQ(capture->alternates[a].feedbackEndpoint, nullptr);
    }
    // These are the streaming terminals named by each interface's link, one feeding the speaker
    // path and one fed by the microphone path, not the analog terminals at the other ends.
    EXPECT_EQ(render->terminal->GetID(), 1);
    EXPECT_EQ(capture->terminal->GetID(), 6);
    EXPECT_TRUE(f.sameClock);
    // Configured: every interface on its zero-bandwidth alternate, no pipes.
    for (AudioStreamingInterface* s = f.streamingInterfaces; s != nullptr; s = s->next) {
        EXPECT_EQ(s->currentAlternate, 0u);
        EXPECT_EQ(s->dataPipe, nullptr);
        EXPECT_EQ(s->feedbackPipe, nullptr);
        EXPECT_EQ(s->nativeMode, 0);
    }
    // The count covers the control interface as well as the two streaming ones, so it is one more
    // than streamingInterfaceCount.
    EXPECT_EQ(f.interfaceCount, 3);
}

TEST_F(AudioFunctionTest, StartSendsDescriptorReadsThenTheConfiguration) {
    CUSBAudioCL& f = started(platform::usb::builtInUnit());
    // The third request's length comes from the unit itself: the 9-byte read before it fetches
    // just the configuration header, whose wTotalLength sizes the full read.
    const auto total = static_cast<USHORT>(f.configurationDescriptor->wTotalLength);
    // String descriptor 0 is asked for twice with identical packets, which any fault aimed at the
    // second one has to allow for. After the configuration, SET_INTERFACE puts interfaces 1 and 2
    // on alternate 0. The RANGE reads of 74 bytes are 2 + 12 * 6, so the clock announces six
    // subranges.
    const std::vector<SetupPacket> expected = {
        {0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0100, 0, 18}, {0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0200, 0, 9},
        {0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0200, 0, total}, {0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0300, 0, 4},
        {0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0300, 0, 4}, {0x00, USB_REQUEST_SET_CONFIGURATION, 1, 0, 0},
        {0x01, USB_REQUEST_SET_INTERFACE, 0, 1, 0},         {0x01, USB_REQUEST_SET_INTERFACE, 0, 2, 0},
        // The data ranges of each streaming interface ask the clock (41) for its RANGE: the count, then all of it.
        {0xA1, 0x02, 0x0100, 0x2900, 16}, {0xA1, 0x02, 0x0100, 0x2900, 74},
        {0xA1, 0x02, 0x0100, 0x2900, 16}, {0xA1, 0x02, 0x0100, 0x2900, 74},
    };
    const std::vector<WireRecord> log = setups(port_);
    // The sizes are asserted first, since the loop indexes the log by the expected length and a
    // shorter log would be read past its end.
    ASSERT_EQ(log.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(log[i].setup, expected[i]) << i;
}

TEST_F(AudioFunctionTest, EveryCatalogueUnitStartsWithItsRoles) {
    // For a unit with one direction, the missing interface is -1 and sameClock is false: sharing a
    // clock takes two directions.
    struct Expect {
        bool uac2;
        int render;   // interface number, -1 none
        int capture;
        bool sameClock;
        UCHAR renderFeedback;
    };
    const std::map<std::string, Expect> expected = {
        {"built-in", {true, 1, 2, true, 0x81}},
        {"uac1-fs-duplex", {false, 1, 2, true, 0x81}},
        {"uac1-fs-interval4", {false, 1, 2, true, 0x81}},
        {"uac2-duplex-one-clock", {true, 1, 2, true, 0}},
        {"uac2-implicit-feedback", {true, 1, 2, true, 0}},
        {"uac2-capture-only", {true, -1, 1, false, 0}},
        {"uac2-render-only", {true, 1, -1, false, 0x81}},
    };
    for (UnitDescription& u : platform::usb::catalogue()) {
        // The name is copied out here because `u` is moved into started() below, and the failure
        // messages still need it afterwards.
        const std::string name = u.name;
        // A unit that joins the catalogue without a row in the table stops here with its name,
        // before expected.at() could throw.
        ASSERT_EQ(expected.count(name), 1u) << name;
        const Expect& e = expected.at(name);
        CUSBAudioCL& f = started(std::move(u));
        EXPECT_EQ(bool(f.isUac2), e.uac2) << name;
        EXPECT_EQ(f.renderInterface ? f.renderInterface->interfaceNumber : -1, e.render) << name;
        EXPECT_EQ(f.captureInterface ? f.captureInterface->interfaceNumber : -1, e.capture) << name;
        EXPECT_EQ(bool(f.sameClock), e.sameClock) << name;
        if (f.renderInterface != nullptr) {
            EXPECT_EQ(address(f.renderInterface->alternates[1].feedbackEndpoint), e.renderFeedback) << name;
        }
        // The traces are not cleared between units, so the count covers all the units started so
        // far. The first failing name is the one to look at.
        EXPECT_EQ(traces().count(TRACE_LEVEL_ERROR), 0u) << name << "\n" << traces().text();
    }
}

// ---- Broken descriptor sets ---------------------------------------------------------------

TEST_F(AudioFunctionTest, BrokenSetsAreRefusedWithAnErrorTrace) {
    const std::map<std::string, NTSTATUS> expected = {
        {"broken-zero-length", STATUS_NOT_SUPPORTED},       {"broken-short-endpoint", STATUS_NOT_SUPPORTED},
        {"broken-total-too-small", STATUS_NOT_SUPPORTED},   {"broken-total-too-large", STATUS_NOT_SUPPORTED},
        {"broken-dangling-source", STATUS_NOT_SUPPORTED},   {"broken-dangling-link", STATUS_NOT_SUPPORTED},
        {"broken-selector-self-loop", STATUS_NOT_SUPPORTED}, {"broken-runs-past-end", STATUS_NOT_SUPPORTED},
        {"broken-no-header", STATUS_NOT_SUPPORTED},
    };
    for (UnitDescription& u : platform::usb::brokenUnits()) {
        const std::string name = u.name;
        // This one starts successfully despite its faulty header, so it has no refusal to expect.
        // Its behaviour is covered by the next test.
        if (name == "broken-header-past-interface") continue;
        ASSERT_EQ(expected.count(name), 1u) << name;
        // Clearing per unit ties the error count to this refusal; otherwise the first error would
        // satisfy the check for the units after it.
        traces().clear();
        started(std::move(u), expected.at(name));
        EXPECT_GT(traces().count(TRACE_LEVEL_ERROR), 0u) << name;
    }
}

TEST_F(AudioFunctionTest, AHeaderThatOverstatesItsTotalIsBoundedByItsInterface) {
    // The intact unit gives the reference list. With an overstated header total, the same ids must
    // come out in the same order: the walk ends with the control interface and does not take the
    // streaming descriptors after it for entities.
    CUSBAudioCL& good = started(platform::usb::builtInUnit());
    std::vector<UCHAR> ids;
    for (CUSBAudioEntity* e = good.entities; e != nullptr; e = e->next) ids.push_back(e->GetID());
    CUSBAudioCL& f = started(*platform::usb::findUnit("broken-header-past-interface"));
    std::vector<UCHAR> found;
    for (CUSBAudioEntity* e = f.entities; e != nullptr; e = e->next) found.push_back(e->GetID());
    EXPECT_EQ(found, ids);
    EXPECT_TRUE(traces().contains(TRACE_LEVEL_WARNING, "header total"));
}

TEST_F(AudioFunctionTest, NoDisturbedLengthReadsOutOfBounds) {
    // Every descriptor of the built-in unit in turn gets a bLength that is too
    // short or too long by a little: each start either refuses or succeeds.
    const UnitDescription base = platform::usb::builtInUnit();
    const Bytes& config = base.configurations[0];
    std::vector<size_t> starts;
    // Collects the offset of each descriptor by stepping over bLength. The lower limit of 2 keeps
    // a zero length from looping forever, and p + 2 keeps the length and type bytes inside the
    // data.
    for (size_t p = 0; p + 2 <= config.size() && config[p] >= 2; p += config[p]) starts.push_back(p);
    for (size_t p : starts) {
        for (int delta : {-2, -1, 1, 2}) {
            // A new copy for each attempt, so exactly one byte differs from the working unit and a
            // failure can be traced to a single descriptor and delta.
            UnitDescription u = base;
            u.configurations[0][p] = static_cast<UCHAR>(config[p] + delta);
            const ULONG port = plug(std::move(u));
            CUSBAudioCL& f = make();
            const NTSTATUS status = start(f, port);
            if (!NT_SUCCESS(status)) {
                EXPECT_GT(traces().count(TRACE_LEVEL_ERROR), 0u);
            }
            // The function goes first, while its device is still there, and then the port is
            // freed. Without this, each pass would leave a function and a plugged unit behind.
            destroyFunctions();
            hc().unplug(port);
        }
    }
    // Checked once at the end over all passes: refused and successful starts alike must have given
    // back their pool memory by the time the function is destroyed.
    EXPECT_EQ(pool().outstandingCount(USBAUDIO_POOL_TAG), 0u);
}

// ---- Release, interfaces and alternates ------------------------------------------------

TEST_F(AudioFunctionTest, TheReleaseIsTwoOnlyForBcdAdc0200) {
    // The body has to suit the release the header claims, because the two releases lay out their
    // descriptors differently. Values other than 0x0200, even 0x0201 and 0, are read as release
    // 1.0, so those cases use the release 1.0 body.
    struct Case {
        bool writeUac2;
        USHORT bcdAdc;
        bool uac2;
    } cases[] = {{true, 0x0200, true}, {false, 0x0100, false}, {false, 0x0201, false}, {false, 0x0000, false}};
    for (const Case& c : cases) {
        UnitDescription u = c.writeUac2 ? platform::usb::uac2RenderOnly() : uac1Render({isoOut()});
        // The header follows the audio-control interface descriptor.
        Bytes& config = u.configurations[0];
        // The search accepts any interface number, alternate 0, class 1 and subclass 1, which is
        // audio control. It returns a pointer into `config`, so the bytes written below change the
        // description that is about to be plugged in.
        auto* ac = USBD_ParseConfigurationDescriptorEx(reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data()),
                                                       config.data(), -1, 0, 1, 1, -1);
        ASSERT_NE(ac, nullptr);
        UCHAR* header = reinterpret_cast<UCHAR*>(ac) + ac->bLength;
        // bcdADC sits at offsets 3 and 4 of the header with the low byte first, so 0x0201 is
        // stored as 01 02.
        header[3] = static_cast<UCHAR>(c.bcdAdc);
        header[4] = static_cast<UCHAR>(c.bcdAdc >> 8);
        CUSBAudioCL& f = started(std::move(u));
        EXPECT_EQ(bool(f.isUac2), c.uac2) << std::hex << c.bcdAdc;
    }
}

TEST_F(AudioFunctionTest, StreamingInterfacesEndAtTheFirstGapAndAlternatesAtTheirs) {
    // Interface 1 has alternates 0, 1, 2 and 4, so counting stops at the missing 3 and gives
    // three. Interface 3 is missing as well, so interface 4 is not modelled although it is
    // complete. Neither gap is an error.
    DescriptorBuilder b = uac2Topology();
    b.streamingInterface(1, 0);
    uac2Alternate(b, 1, 1, 1, {isoOut()});
    uac2Alternate(b, 1, 2, 1, {isoOut()});
    uac2Alternate(b, 1, 4, 1, {isoOut()});
    b.streamingInterface(2, 0);
    uac2Alternate(b, 2, 1, 6, {isoIn()});
    b.streamingInterface(4, 0);
    uac2Alternate(b, 4, 1, 6, {isoIn(0x84)});
    CUSBAudioCL& f = started(describeUnit(b, Speed::High));
    ASSERT_EQ(f.streamingInterfaceCount, 2u);
    EXPECT_EQ(f.streamingInterfaces->alternateCount, 3u);
    EXPECT_EQ(f.streamingInterfaces->next->interfaceNumber, 2);
    EXPECT_EQ(f.streamingInterfaces->next->next, nullptr);
}

TEST_F(AudioFunctionTest, AllTwoHundredFiftySixAlternatesAreCounted) {
    DescriptorBuilder b = uac2Topology();
    b.streamingInterface(1, 0);
    // The counter is a ULONG because a UCHAR could never exceed 255 and the loop would not end.
    // With alternate 0 there are 256 settings, a count that would wrap to 0 in a byte. Alternates
    // 2 and up carry no class descriptors and are still counted.
    for (ULONG a = 1; a <= 255; ++a) {
        b.streamingInterface(1, static_cast<UCHAR>(a));
        if (a == 1) b.asGeneral2(1, 2).formatType1(3, 24);
        b.endpoint(isoOut());
    }
    CUSBAudioCL& f = started(describeUnit(b, Speed::High));
    ASSERT_NE(f.renderInterface, nullptr);
    EXPECT_EQ(f.renderInterface->alternateCount, 256u);
}

TEST_F(AudioFunctionTest, StreamingInterfacesWithoutWhatTheModelNeedsAreRefused) {
    // What a streaming interface must have: an alternate 1 with an endpoint and an AS_GENERAL
    // descriptor, and a link that names a terminal. Id 77 names nothing, while 10 exists but is a
    // clock. Each row breaks one of these rules and leaves the control interface intact.
    struct Case {
        const char* name;
        void (*write)(DescriptorBuilder&);
    } cases[] = {
        {"no alternate 1", [](DescriptorBuilder& b) { b.streamingInterface(1, 0); uac2Alternate(b, 1, 2, 1, {isoOut()}); }},
        {"alternate 1 without endpoints",
         [](DescriptorBuilder& b) { b.streamingInterface(1, 0).streamingInterface(1, 1).asGeneral2(1, 2); }},
        {"alternate 1 without AS_GENERAL",
         [](DescriptorBuilder& b) { b.streamingInterface(1, 0).streamingInterface(1, 1).endpoint(isoOut()); }},
        {"terminal link to nothing", [](DescriptorBuilder& b) { b.streamingInterface(1, 0); uac2Alternate(b, 1, 1, 77, {isoOut()}); }},
        {"terminal link to a clock", [](DescriptorBuilder& b) { b.streamingInterface(1, 0); uac2Alternate(b, 1, 1, 10, {isoOut()}); }},
        {"endpoint count beyond the alternate's endpoints",
         [](DescriptorBuilder& b) {
             // numEndpoints(2) overrides the count in the descriptor. Alternate 1 has no endpoint
             // descriptor of its own; the one that follows belongs to alternate 2 and must not be
             // taken to make up the number.
             b.streamingInterface(1, 0).streamingInterface(1, 1).asGeneral2(1, 2).numEndpoints(2);
             b.streamingInterface(1, 2).asGeneral2(1, 2).endpoint(isoOut());
         }},
    };
    for (const Case& c : cases) {
        // The topology is built anew for each case, since the builder collects descriptors and a
        // reused one would still hold the previous case's interface.
        DescriptorBuilder b = uac2Topology();
        c.write(b);
        traces().clear();
        started(describeUnit(b, Speed::High), STATUS_NOT_SUPPORTED);
        EXPECT_GT(traces().count(TRACE_LEVEL_ERROR), 0u) << c.name;
    }
}

// ---- Endpoints ---------------------------------------------------------------------------

TEST_F(AudioFunctionTest, Uac2EndpointsAreChosenByUsageAndIntervalBounds) {
    // An isochronous data endpoint may have an interval up to 4 at high speed and up to 15 at full
    // speed; one step more and it is not chosen. For bulk the interval is ignored, so 200 passes.
    // An endpoint that is not chosen leaves a 0 in the model and does not refuse the unit.
    struct Case {
        const char* name;
        Speed speed;
        std::vector<EndpointLayout> endpoints;
        UCHAR data;
        UCHAR feedback;
    } cases[] = {
        {"high speed interval 4", Speed::High, {isoOut(4)}, 0x01, 0},
        {"high speed interval 5", Speed::High, {isoOut(5)}, 0, 0},
        {"full speed interval 15", Speed::Full, {isoOut(15)}, 0x01, 0},
        {"full speed interval 16", Speed::Full, {isoOut(16)}, 0, 0},
        {"bulk with any interval", Speed::High, {EndpointLayout::bulk(0x01, 512, 200)}, 0x01, 0},
        {"implicit feedback data", Speed::High, {isoOut(1, platform::usb::kUsageImplicitFeedbackData)}, 0x01, 0},
        {"explicit feedback", Speed::High, {isoOut(), EndpointLayout::isoFeedback(0x81, 4, 4)}, 0x01, 0x81},
        {"feedback out of bounds", Speed::High, {isoOut(), EndpointLayout::isoFeedback(0x81, 4, 8)}, 0x01, 0},
    };
    for (const Case& c : cases) {
        DescriptorBuilder b = uac2Topology();
        b.streamingInterface(1, 0);
        uac2Alternate(b, 1, 1, 1, c.endpoints);
        CUSBAudioCL& f = started(describeUnit(b, c.speed));
        ASSERT_NE(f.renderInterface, nullptr) << c.name;
        EXPECT_EQ(address(f.renderInterface->alternates[1].dataEndpoint), c.data) << c.name;
        // In the last row, feedback interval 8 is rejected while the data endpoint stays: the two
        // choices are made separately.
        EXPECT_EQ(address(f.renderInterface->alternates[1].feedbackEndpoint), c.feedback) << c.name;
    }
}

TEST_F(AudioFunctionTest, Uac1SynchEndpointsAreFoundOnlyThroughBSynchAddress) {
    // A release 1.0 endpoint descriptor has 9 bytes, the last being bSynchAddress. The optional
    // length cuts it to 7, so that field is no longer part of the descriptor and must not be read,
    // even though an address was given.
    auto data = [](UCHAR synch, std::optional<UCHAR> length = std::nullopt) {
        EndpointLayout e = EndpointLayout::isoData(0x01, kSyncAsynchronous, 196, 1);
        e.synchAddress = synch;
        e.length = length;
        return e;
    };
    const EndpointLayout synch = EndpointLayout::isoSynch(0x81, 3, 1, 5);
    struct Case {
        const char* name;
        std::vector<EndpointLayout> endpoints;
        UCHAR expected;
    } cases[] = {
        {"address matches", {data(0x81), synch}, 0x81},
        {"address differs", {data(0x82), synch}, 0},
        {"7-byte data endpoint", {data(0x81, 7), synch}, 0},
    };
    // The data endpoint is found in all three cases; just the feedback endpoint depends on the
    // link. A synch endpoint that no data endpoint names is left alone.
    for (const Case& c : cases) {
        CUSBAudioCL& f = started(uac1Render(c.endpoints));
        ASSERT_NE(f.renderInterface, nullptr) << c.name;
        EXPECT_FALSE(f.isUac2);
        EXPECT_EQ(address(f.renderInterface->alternates[1].dataEndpoint), 0x01) << c.name;
        EXPECT_EQ(address(f.renderInterface->alternates[1].feedbackEndpoint), c.expected) << c.name;
    }
}

TEST_F(AudioFunctionTest, ClassDescriptorsBelongToTheAlternateWhoseExtentHoldsThem) {
    DescriptorBuilder b = uac2Topology();
    b.streamingInterface(1, 0);
    b.streamingInterface(1, 1).asGeneral2(1, 2).endpoint(isoOut());  // no FORMAT_TYPE, no EP_GENERAL
    uac2Alternate(b, 1, 2, 1, {isoOut()});
    CUSBAudioCL& f = started(describeUnit(b, Speed::High));
    // Alternate 1 comes directly before one that has both descriptors. A search running on past
    // the end of its own alternate would hand those of alternate 2 to alternate 1, so null is the
    // proof that it stops.
    const AlternateSettingInfo& one = f.renderInterface->alternates[1];
    const AlternateSettingInfo& two = f.renderInterface->alternates[2];
    EXPECT_EQ(one.formatDescriptor, nullptr);
    EXPECT_EQ(one.classEndpoint, nullptr);
    EXPECT_NE(two.formatDescriptor, nullptr);
    EXPECT_NE(two.classEndpoint, nullptr);
}

// ---- Roles and clocks -----------------------------------------------------------------------

TEST_F(AudioFunctionTest, DirectionsOnTwoClocksAreNotOneClock) {
    DescriptorBuilder b;
    uac2Device(b);
    b.interfaceAssociation(0, 3).audioControl(uac::Version::v2, 0);
    // Both sources are written with the same settings, so the directions differ in nothing but the
    // clock entity they hang on. That alone makes sameClock false.
    b.clockSource(10).clockSource(11)
        .inputTerminal(1, uac::kTerminalUsbStreaming, 10, 2)
        .outputTerminal(3, uac::kTerminalSpeaker, 1, 10)
        .inputTerminal(4, uac::kTerminalMicrophone, 11, 2)
        .outputTerminal(6, uac::kTerminalUsbStreaming, 4, 11);
    b.streamingInterface(1, 0);
    uac2Alternate(b, 1, 1, 1, {isoOut()});
    b.streamingInterface(2, 0);
    uac2Alternate(b, 2, 1, 6, {isoIn()});
    CUSBAudioCL& f = started(describeUnit(b, Speed::High));
    ASSERT_NE(f.renderInterface, nullptr);
    ASSERT_NE(f.captureInterface, nullptr);
    EXPECT_FALSE(f.sameClock);
}

// ---- Quirks --------------------------------------------------------------------------------

TEST_F(AudioFunctionTest, QuirksChangeTheInterfaceClassAndTheConfigurationList) {
    // The class is applied to both the control and the streaming interfaces. Interface 2 is a HID
    // interface, neither control nor streaming, and serves to show whether the configuration takes
    // in more than the audio interfaces.
    auto unitWith = [](USHORT vendor, USHORT product, UCHAR interfaceClass) {
        DescriptorBuilder b;
        uac2Device(b, vendor, product);
        b.audioControl(uac::Version::v2, 0, interfaceClass);
        b.clockSource(10).inputTerminal(1, uac::kTerminalUsbStreaming, 10, 2).outputTerminal(3, uac::kTerminalSpeaker, 1, 10);
        b.streamingInterface(1, 0, interfaceClass);
        b.streamingInterface(1, 1, interfaceClass).asGeneral2(1, 2).formatType1(3, 24).endpoint(isoOut()).classEndpoint();
        b.interface(2, 0, USB_DEVICE_CLASS_HUMAN_INTERFACE, 0, 0).endpoint(EndpointLayout::interrupt(0x84, 16, 4));
        return describeUnit(b, Speed::High);
    };
    // With class 0xFF, two listed id pairs are accepted as audio, while a product id one higher is
    // refused and nothing gets configured. With the ordinary class 1, product 0x0002 configures
    // all three interfaces and 0x0003 just the two audio ones, leaving out HID.
    struct Case {
        USHORT vendor;
        USHORT product;
        UCHAR interfaceClass;
        NTSTATUS status;
        LONG configured;
    } cases[] = {
        {0x0499, 0x1504, 0xFF, STATUS_SUCCESS, 3},
        {0x5E3D, 0x0B72, 0xFF, STATUS_SUCCESS, 3},
        {0x0499, 0x1505, 0xFF, STATUS_NOT_SUPPORTED, 0},
        {0x20B1, 0x0002, 0x01, STATUS_SUCCESS, 3},
        {0x20B1, 0x0003, 0x01, STATUS_SUCCESS, 2},
    };
    for (const Case& c : cases) {
        CUSBAudioCL& f = started(unitWith(c.vendor, c.product, c.interfaceClass), c.status);
        EXPECT_EQ(f.interfaceCount, c.configured) << std::hex << c.vendor << ":" << c.product;
    }
}

// ---- Pipes ---------------------------------------------------------------------------------

TEST_F(AudioFunctionTest, PipesFollowTheCurrentAlternate) {
    CUSBAudioCL& f = started(platform::usb::builtInUnit());
    AudioStreamingInterface* render = f.renderInterface;
    AudioStreamingInterface* capture = f.captureInterface;
    // SelectAlternate switches the device but leaves the record to its caller, so currentAlternate
    // is set by hand. ResolvePipes goes by the record, and the two have to agree for a pipe to be
    // found.
    ASSERT_EQ(f.SelectAlternate(2, 1), STATUS_SUCCESS);
    capture->currentAlternate = 1;
    // The render alternate is changed in the record only: its endpoint has no pipe.
    render->currentAlternate = 1;
    // Render comes first in the list and fails, yet capture still gets its pipe. The failure is
    // reported after the other interfaces have been handled, so an error status does not mean that
    // no pipes were resolved.
    EXPECT_EQ(f.ResolvePipes(), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(render->dataPipe, nullptr);
    ASSERT_NE(capture->dataPipe, nullptr);
    EXPECT_EQ(capture->dataPipe->EndpointAddress, 0x82);
    EXPECT_TRUE(traces().contains(TRACE_LEVEL_ERROR, "no pipe for data endpoint 0x01"));

    // With device and record both on alternate 2, the same call succeeds and also fills in the
    // feedback pipe, whose interval of 4 lies within the high-speed bound.
    ASSERT_EQ(f.SelectAlternate(1, 2), STATUS_SUCCESS);
    render->currentAlternate = 2;
    EXPECT_EQ(f.ResolvePipes(), STATUS_SUCCESS);
    ASSERT_NE(render->dataPipe, nullptr);
    ASSERT_NE(render->feedbackPipe, nullptr);
    EXPECT_EQ(render->feedbackPipe->EndpointAddress, 0x81);
    EXPECT_EQ(render->feedbackPipe->Interval, 4);
}

TEST_F(AudioFunctionTest, EndpointIntervalsAreCorrectedInPlace) {
    // The function is not started, since the check needs just highSpeed and the pipe record, which
    // the loop sets directly.
    CUSBAudioCL& f = make();
    struct Case {
        bool high;
        USBD_PIPE_TYPE type;
        UCHAR interval;
        UCHAR expected;
        NTSTATUS status;
    } cases[] = {
        {true, UsbdPipeTypeIsochronous, 0, 1, STATUS_UNSUCCESSFUL}, {true, UsbdPipeTypeIsochronous, 4, 4, STATUS_SUCCESS},
        {true, UsbdPipeTypeIsochronous, 5, 4, STATUS_UNSUCCESSFUL}, {false, UsbdPipeTypeIsochronous, 1, 1, STATUS_SUCCESS},
        {false, UsbdPipeTypeIsochronous, 4, 1, STATUS_UNSUCCESSFUL}, {false, UsbdPipeTypeBulk, 9, 9, STATUS_SUCCESS},
    };
    // A value out of bounds is moved to the nearest allowed one and still reported as
    // STATUS_UNSUCCESSFUL, so the caller can tell that it was changed. Isochronous pipes allow 1
    // to 4 at high speed and exactly 1 at full speed: 5 becomes 4, and 4 at full speed becomes 1.
    // Bulk is left as it is.
    for (const Case& c : cases) {
        f.highSpeed = c.high;
        USBD_PIPE_INFORMATION pipe{};
        pipe.PipeType = c.type;
        pipe.Interval = c.interval;
        EXPECT_EQ(f.ValidateEndpointInterval(&pipe), c.status) << int(c.interval);
        EXPECT_EQ(pipe.Interval, c.expected) << int(c.interval);
    }
}

// A completion callback that stores the status through its context pointer. The caller's variable
// must therefore stay alive until the transfer has completed.
VOID RecordStatus(NTSTATUS status, ULONG, ULONG, PVOID context, ULONG) { *static_cast<NTSTATUS*>(context) = status; }

TEST_F(AudioFunctionTest, CapturePacketsOutsideTheExpectedSizesFailTheTransfer) {
    CUSBAudioCL& f = started(platform::usb::builtInUnit());
    ASSERT_EQ(f.SelectAlternate(2, 1), STATUS_SUCCESS);
    f.captureInterface->currentAlternate = 1;
    ASSERT_EQ(f.ResolvePipes(), STATUS_SUCCESS);
    // Room for eight packets of 184 bytes, 1472 in all, which is the length passed to the
    // transfer.
    std::vector<UCHAR> buffer(8 * 184);
    // Every packet of the unit lies within its endpoint's packet size.
    struct Case {
        // Bounds on the bytes a capture packet may carry. With 0..184 every packet fits; with
        // 185..400 even a full 184-byte packet is too small, and that fails the transfer as a
        // whole, not just the packet.
        ULONG low;
        ULONG high;
        NTSTATUS expected;
    } cases[] = {{0, 184, STATUS_SUCCESS}, {185, 400, STATUS_UNEXPECTED_IO_ERROR}};
    for (const Case& c : cases) {
        // Overrides the stored bounds directly, so the unit's data stays the same in both cases
        // and only the expectation changes.
        f.captureInterface->minPacketBytes = c.low;
        f.captureInterface->maxPacketBytes = c.high;
        NTSTATUS status = STATUS_PENDING;
        ASSERT_EQ(f.ResetPipe(f.captureInterface->dataPipe), STATUS_SUCCESS);  // start afresh, not at a passed frame
        ASSERT_EQ(f.SubmitTransfer(f.captureInterface->dataPipe, buffer.data(), static_cast<ULONG>(buffer.size()),
                                   USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP, RecordStatus, &status, 0),
                  STATUS_SUCCESS);
        // Time here is the machine's own clock, so the transfer progresses when it is advanced.
        // settle() has to run before the status is read; a transfer that had not completed would
        // still show STATUS_PENDING.
        machine().clock().advanceMs(3);
        machine().settle();
        EXPECT_EQ(status, c.expected) << c.low;
    }
}

// ---- Failures while starting ------------------------------------------------------------

TEST_F(AudioFunctionTest, EveryFailingRequestOfTheStartFailsItWithItsStatus) {
    // An undisturbed start supplies the list of requests to break, so the test follows the
    // driver's real sequence and keeps no second copy of it.
    started(platform::usb::builtInUnit());
    // The descriptor reads and the configuration; the clock RANGE reads that follow
    // them only feed the data ranges.
    const std::vector<WireRecord> clean = setups(port_);
    // Five descriptor reads, one SET_CONFIGURATION and two SET_INTERFACE requests make eight. A
    // failing range read after them does not fail the start, so those requests are left out.
    constexpr size_t kStartRequests = 8;
    ASSERT_GE(clean.size(), kStartRequests);
    for (size_t i = 0; i < kStartRequests; ++i) {
        const SetupPacket& s = clean[i].setup;
        unsigned earlier = 0;
        // Counts identical packets sent before this one. The second read of string descriptor 0
        // has one such predecessor, so its fault uses after(1); without that, the fault would hit
        // the first read and request i would go untested.
        for (size_t j = 0; j < i; ++j) earlier += clean[j].setup == s;
        // The two kinds of failure must stay distinguishable: a stall ends in STATUS_UNSUCCESSFUL,
        // while a bus error for lack of resources keeps that meaning in the returned status.
        for (bool stall : {true, false}) {
            const RequestMatch match = requestOf(s.bmRequestType, s.bRequest, s.wValue, s.wIndex, s.wLength);
            const ULONG port = plug(platform::usb::builtInUnit());
            unit(port).addFault((stall ? FaultRule::stall(match)
                                       : FaultRule::fail(match, USBD_STATUS_INSUFFICIENT_RESOURCES))
                                    .after(earlier)
                                    .only(1));
            CUSBAudioCL& f = make();
            EXPECT_EQ(start(f, port), stall ? STATUS_UNSUCCESSFUL : STATUS_INSUFFICIENT_RESOURCES) << "request " << i;
            destroyFunctions();
        }
    }
    EXPECT_EQ(pool().outstandingCount(USBAUDIO_POOL_TAG), 0u);
}

TEST_F(AudioFunctionTest, EveryPoolFailureOfTheStartIsReportedAndLeaksNothing) {
    for (ULONG tag : {USBAUDIO_POOL_TAG, USBD_POOL_TAG}) {
        unsigned failures = 0;
        // Fails the first allocation, then the second, and so on, with a new unit each time, until
        // a start gets through because it makes fewer than n allocations with this tag. The limit
        // of 200 just keeps the loop finite.
        for (uint64_t n = 1; n < 200; ++n) {
            const ULONG port = plug(platform::usb::builtInUnit());
            CUSBAudioCL& f = make();
            pool().failNthAllocation(n, tag);
            const NTSTATUS status = start(f, port);
            // The fault is lifted before teardown, so an allocation made while destroying or in
            // the next round cannot be the one that fails.
            pool().clearFaults();
            destroyFunctions();
            hc().unplug(port);
            // Checked ahead of the break, so the final, successful start is also held to returning
            // its memory.
            EXPECT_EQ(pool().outstandingCount(tag), 0u) << n;
            if (NT_SUCCESS(status)) break;
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << "allocation " << n;
            ++failures;
        }
        // Descriptors, entities, records, alternates, list, table, copies and URBs;
        // the bus library allocates the configuration URB alone.
        if (tag == USBD_POOL_TAG) {
            // With the bus library's tag, n = 1 fails and n = 2 already succeeds, which gives
            // exactly one failure.
            EXPECT_EQ(failures, 1u);
        } else {
            // A lower bound, not an exact count, so that the driver may gain or lose an
            // allocation. It still catches a loop that ended early because failures went
            // unreported.
            EXPECT_GT(failures, 15u);
        }
    }
}

}  // namespace
}  // namespace ua::test
