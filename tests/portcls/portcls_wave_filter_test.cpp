// The WaveCyclic port serving the wave filter: pin properties and
// intersection, pin creation through NewStream with the instance limit, the
// stream's states, client data through the cyclic buffer after each Notify,
// property routing through the automation tables, and the miniport kept alive
// while a stream lives.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "platform/km/irql.h"
#include "platform/portcls/wave_filter.h"
#include "tests/portcls/portcls_fakes.h"

namespace {

using pctest::g_counts;
using platform::PortClassPin;

// Drives one wave filter through the platform's calls and checks the outcome on a fake miniport
// and its fake streams. Property requests go through filterProperty, or arrive as device controls
// in the last test. The data tests open a pin, move it through its states, set the fake stream's
// position and call notify, which makes the port move bytes between the client's queue and the
// stream's cyclic buffer. The stream is destroyed when its pin closes, so a test reads it before
// closePin. g_counts records what reached the miniport.
constexpr ULONG kRenderPin = 0;
constexpr ULONG kCapturePin = 1;

class WaveFilterTest : public pctest::OpenFilterTest {
protected:
    PortClassPin* open(ULONG pinId, NTSTATUS expected = STATUS_SUCCESS) {
        KSDATAFORMAT_WAVEFORMATEX format = pctest::pcmFormat(2, 16, 48000);
        PortClassPin* pin = nullptr;
        EXPECT_EQ(expected, platform::createPin(filter, pinId, &format.DataFormat, &pin));
        return pin;
    }
    // The miniport keeps the render stream at index 0 and the capture stream at index 1, matching
    // the pin ids; an entry is filled once the pin's create has gone through NewStream.
    pctest::CFakeStream* stream(bool capture) { return miniport->streams[capture ? 1 : 0]; }

    NTSTATUS property(const void* request, ULONG length, void* value, ULONG* valueLength) {
        return platform::filterProperty(filter, request, length, value, valueLength);
    }
    static KSP_PIN pinRequest(ULONG id, ULONG pinId) {
        KSP_PIN request{};
        request.Property.Set = KSPROPSETID_Pin;
        request.Property.Id = id;
        request.Property.Flags = KSPROPERTY_TYPE_GET;
        request.PinId = pinId;
        return request;
    }

};

TEST_F(WaveFilterTest, PinPropertiesComeFromTheDescription) {
    ULONG value = 0, length = sizeof(value);
    KSP_PIN request = pinRequest(KSPROPERTY_PIN_CTYPES, 0);
    EXPECT_EQ(STATUS_SUCCESS, property(&request.Property, sizeof(KSPROPERTY), &value, &length));
    EXPECT_EQ(2u, value);
    request = pinRequest(KSPROPERTY_PIN_DATAFLOW, kCapturePin);
    EXPECT_EQ(STATUS_SUCCESS, property(&request, sizeof(request), &value, &length));
    EXPECT_EQ(static_cast<ULONG>(KSPIN_DATAFLOW_OUT), value);
    // The count above is 2, so the valid ids are 0 and 1, and 2 is the first one past the end.
    request = pinRequest(KSPROPERTY_PIN_DATAFLOW, 2);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, property(&request, sizeof(request), &value, &length));

    // Data ranges: a size query, then the ranges behind a KSMULTIPLE_ITEM.
    request = pinRequest(KSPROPERTY_PIN_DATARANGES, kRenderPin);
    length = 0;
    // A zero length is a size query and answers STATUS_BUFFER_OVERFLOW with the size needed. A
    // buffer that is present but one byte short is refused with STATUS_BUFFER_TOO_SMALL instead.
    EXPECT_EQ(STATUS_BUFFER_OVERFLOW, property(&request, sizeof(request), nullptr, &length));
    ASSERT_EQ(sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE_AUDIO), length);
    std::vector<UCHAR> ranges(length);
    ULONG small = length - 1;
    EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, property(&request, sizeof(request), ranges.data(), &small));
    EXPECT_EQ(STATUS_SUCCESS, property(&request, sizeof(request), ranges.data(), &length));
    KSMULTIPLE_ITEM header;
    std::memcpy(&header, ranges.data(), sizeof(header));
    EXPECT_EQ(1u, header.Count);
    KSDATARANGE_AUDIO range;
    std::memcpy(&range, ranges.data() + sizeof(header), sizeof(range));
    EXPECT_EQ(48000u, range.MaximumSampleFrequency);
    EXPECT_EQ(2u, range.MaximumChannels);
}

TEST_F(WaveFilterTest, IntersectionAsksTheMiniportWithTheClientsRanges) {
    // The request as the port reads it: the pin request, then directly behind it the item header
    // and the client's ranges that the header counts.
    struct {
        KSP_PIN pin;
        KSMULTIPLE_ITEM header;
        KSDATARANGE_AUDIO range;
    } request{};
    request.pin = pinRequest(KSPROPERTY_PIN_DATAINTERSECTION, kRenderPin);
    request.header = {sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE_AUDIO), 1};
    request.range.DataRange = pctest::pcmFormat(2, 16, 48000).DataFormat;
    request.range.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    request.range.MaximumChannels = 8;
    request.range.MinimumBitsPerSample = 8;
    request.range.MaximumBitsPerSample = 32;
    request.range.MinimumSampleFrequency = 8000;
    request.range.MaximumSampleFrequency = 192000;

    ULONG length = 0;
    EXPECT_EQ(STATUS_BUFFER_OVERFLOW, property(&request, sizeof(request), nullptr, &length));
    EXPECT_EQ(sizeof(KSDATAFORMAT_WAVEFORMATEX), length);
    KSDATAFORMAT_WAVEFORMATEX result{};
    EXPECT_EQ(STATUS_SUCCESS, property(&request, sizeof(request), &result, &length));
    EXPECT_EQ(48000u, result.WaveFormatEx.nSamplesPerSec);

    request.range.MaximumSampleFrequency = 44100;  // the miniport refuses
    EXPECT_EQ(STATUS_NO_MATCH, property(&request, sizeof(request), &result, &length));
    request.range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_WILDCARD;
    request.range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;  // matches no range: not asked
    int asked = g_counts.intersections;
    EXPECT_EQ(STATUS_NO_MATCH, property(&request, sizeof(request), &result, &length));
    // The unchanged count is what shows that the port settled this itself; the status alone is the
    // same as for the miniport's refusal above.
    EXPECT_EQ(asked, g_counts.intersections);

    // Size counts from the header onwards. sizeof(request) also takes in the KSP_PIN in front of
    // it, so the claim runs past the end of the request.
    request.header.Size = sizeof(request);  // claims more than was sent
    EXPECT_EQ(STATUS_INVALID_PARAMETER, property(&request, sizeof(request), &result, &length));
}

TEST_F(WaveFilterTest, PinCreationMakesTheStreamAndKeepsToTheInstanceLimit) {
    PortClassPin* render = open(kRenderPin);
    ASSERT_NE(nullptr, render);
    EXPECT_EQ(1, g_counts.newStreams);
    EXPECT_NE(nullptr, stream(false));
    EXPECT_EQ(KSSTATE_STOP, platform::pinState(render));
    open(kRenderPin, STATUS_DEVICE_BUSY);  // MaxFilterInstanceCount 1
    // Still 1: the instance limit was applied before the miniport was asked for a stream.
    EXPECT_EQ(1, g_counts.newStreams);
    PortClassPin* capture = open(kCapturePin);
    ASSERT_NE(nullptr, capture);
    EXPECT_NE(nullptr, stream(true));

    KSP_PIN request = pinRequest(KSPROPERTY_PIN_CINSTANCES, kRenderPin);
    KSPIN_CINSTANCES instances{};
    ULONG length = sizeof(instances);
    EXPECT_EQ(STATUS_SUCCESS, property(&request, sizeof(request), &instances, &length));
    EXPECT_EQ(1u, instances.PossibleCount);
    EXPECT_EQ(1u, instances.CurrentCount);

    platform::closePin(render);
    EXPECT_EQ(1, g_counts.streamsDestroyed);
    render = open(kRenderPin);  // the instance is free again
    EXPECT_NE(nullptr, render);
    platform::closePin(render);
    platform::closePin(capture);
}

TEST_F(WaveFilterTest, PinCreationRefusals) {
    struct Case {
        ULONG pin;
        KSDATAFORMAT_WAVEFORMATEX format;
        NTSTATUS expected;
    };
    KSDATAFORMAT_WAVEFORMATEX tooSmall = pctest::pcmFormat(2, 16, 48000);
    // One byte less than the header is a malformed format. A size of exactly the header, as in the
    // next case, is well formed but describes no wave format, so that one gets STATUS_NO_MATCH.
    tooSmall.DataFormat.FormatSize = sizeof(KSDATAFORMAT) - 1;
    KSDATAFORMAT_WAVEFORMATEX noWave = pctest::pcmFormat(2, 16, 48000);
    noWave.DataFormat.FormatSize = sizeof(KSDATAFORMAT);
    KSDATAFORMAT_WAVEFORMATEX video = pctest::pcmFormat(2, 16, 48000);
    video.DataFormat.MajorFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
    const Case cases[] = {
        {2, pctest::pcmFormat(2, 16, 48000), STATUS_INVALID_PARAMETER},  // no such pin
        {kRenderPin, tooSmall, STATUS_INVALID_PARAMETER},
        {kRenderPin, noWave, STATUS_NO_MATCH},                           // no WAVEFORMATEX behind the header
        {kRenderPin, video, STATUS_NO_MATCH},
        {kRenderPin, pctest::pcmFormat(2, 16, 44100), STATUS_NO_MATCH},  // rate outside the range
        {kRenderPin, pctest::pcmFormat(4, 16, 48000), STATUS_NO_MATCH},  // channels
        {kRenderPin, pctest::pcmFormat(2, 32, 48000), STATUS_NO_MATCH},  // bits
    };
    for (const Case& c : cases) {
        PortClassPin* pin = nullptr;
        EXPECT_EQ(c.expected, platform::createPin(filter, c.pin, &c.format.DataFormat, &pin));
        EXPECT_EQ(nullptr, pin);
    }
    EXPECT_EQ(0, g_counts.newStreams);

    miniport->newStreamStatus = STATUS_INSUFFICIENT_RESOURCES;  // the miniport's refusal comes back
    open(kRenderPin, STATUS_INSUFFICIENT_RESOURCES);
    miniport->newStreamStatus = STATUS_SUCCESS;
    // With a limit of one instance, this create can work only if the failed NewStream did not use
    // the instance up.
    platform::closePin(open(kRenderPin));
}

TEST_F(WaveFilterTest, StatesAreWalkedOneStepAtATime) {
    PortClassPin* pin = open(kRenderPin);
    pctest::CFakeStream* s = stream(false);
    EXPECT_EQ(STATUS_SUCCESS, platform::setPinState(pin, KSSTATE_RUN));
    // A single call from STOP to RUN passes through both states in between, in order, and the
    // stream sees each step.
    EXPECT_EQ((std::vector<KSSTATE>{KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}), s->states);
    EXPECT_EQ(STATUS_SUCCESS, platform::setPinState(pin, KSSTATE_ACQUIRE));
    EXPECT_EQ(KSSTATE_ACQUIRE, platform::pinState(pin));

    // A refused step stops the walk where it was.
    s->failAt = KSSTATE_PAUSE;
    s->failState = STATUS_DEVICE_NOT_READY;
    EXPECT_EQ(STATUS_DEVICE_NOT_READY, platform::setPinState(pin, KSSTATE_RUN));
    // The pin reports the last state its stream accepted, not the one asked for, so a later call
    // walks on from there.
    EXPECT_EQ(KSSTATE_ACQUIRE, platform::pinState(pin));
    s->failState = STATUS_SUCCESS;

    EXPECT_EQ(STATUS_SUCCESS, platform::setPinState(pin, KSSTATE_RUN));
    s->states.clear();
    platform::closePin(pin);  // a running pin goes down to STOP before its stream is released
    EXPECT_EQ(1, g_counts.streamsDestroyed);
}

TEST_F(WaveFilterTest, RenderDataGoesIntoTheBufferAheadOfThePositionAfterEachNotify) {
    PortClassPin* pin = open(kRenderPin);
    pctest::CFakeStream* s = stream(false);
    constexpr ULONG size = pctest::kStreamBufferSize;
    std::vector<UCHAR> data(size * 3);
    // Byte i holds i mod 256. The buffer is 1920 bytes, which is 128 mod 256, so the second
    // buffer's worth differs from the first at each offset and stale data cannot pass the compares
    // below.
    std::iota(data.begin(), data.end(), 0);
    ULONG written = platform::writePin(pin, data.data(), static_cast<ULONG>(data.size()));
    EXPECT_EQ(size, written);  // the queue holds one buffer's worth

    ASSERT_EQ(STATUS_SUCCESS, platform::setPinState(pin, KSSTATE_RUN));
    // Entering PAUSE filled the buffer from the client's first bytes.
    EXPECT_EQ(0, std::memcmp(s->buffer.data(), data.data(), size));
    // Entering PAUSE moved the queued bytes into the buffer and left the queue empty, so a second
    // full buffer's worth is taken whole.
    EXPECT_EQ(size, platform::writePin(pin, data.data() + size, size));

    // The device plays 600 bytes; the service puts the next 600 where they were.
    s->position = 600;
    {
        // Notify is called at DISPATCH_LEVEL, the level a driver's DPC runs at. The braces bring
        // the level down again before the checks and the next platform calls.
        platform::ScopedIrql dispatch(DISPATCH_LEVEL);
        s->notify();
    }
    EXPECT_EQ(0, std::memcmp(s->buffer.data(), data.data() + size, 600));
    EXPECT_EQ(0, std::memcmp(s->buffer.data() + 600, data.data() + 600, size - 600));
    platform::PinProgress progress = platform::pinProgress(pin);
    EXPECT_EQ(600u, progress.deviceBytes);
    // Client bytes count when they enter the buffer: 1920 at PAUSE and 600 now make 2520, with
    // 1320 still queued.
    EXPECT_EQ(size + 600, progress.clientBytes);
    EXPECT_EQ(0u, progress.starvedBytes);

    // The position wraps: 1800 more bytes played, with only 1320 queued behind them.
    s->position = (600 + 1800) % size;
    {
        platform::ScopedIrql dispatch(DISPATCH_LEVEL);
        s->notify();
    }
    // From 600 to 480 is a move of 480 - 600 + 1920 = 1800, which brings the device to 2400. The
    // service puts in the 1320 bytes left, for 3840 client bytes in all.
    progress = platform::pinProgress(pin);
    EXPECT_EQ(2400u, progress.deviceBytes);
    EXPECT_EQ(2u * size, progress.clientBytes);
    // The queue ran out, yet nothing is starved: 3840 client bytes went in and 2400 were played,
    // so 1440 still lie ahead of the position. Starvation counts what the device has played, not
    // what the service could not fill.
    EXPECT_EQ(0u, progress.starvedBytes);
    platform::closePin(pin);
}

TEST_F(WaveFilterTest, ARenderStreamThatRunsDryPlaysSilenceAndCountsIt) {
    PortClassPin* pin = open(kRenderPin);
    pctest::CFakeStream* s = stream(false);
    std::vector<UCHAR> data(400, 0x5A);
    platform::writePin(pin, data.data(), 400);
    ASSERT_EQ(STATUS_SUCCESS, platform::setPinState(pin, KSSTATE_RUN));
    EXPECT_EQ(0x5A, s->buffer[399]);
    EXPECT_EQ(0x00, s->buffer[400]);  // the rest of the buffer is silence, not stale bytes
    EXPECT_EQ(0x00, s->buffer[pctest::kStreamBufferSize - 1]);
    s->position = 1000;
    {
        platform::ScopedIrql dispatch(DISPATCH_LEVEL);
        s->notify();
    }
    // The device played 1000 bytes, of which 400 were the client's: 1000 - 400 = 600.
    EXPECT_EQ(600u, platform::pinProgress(pin).starvedBytes);
    // New client bytes go in at the position, not behind it.
    platform::writePin(pin, data.data(), 100);
    {
        platform::ScopedIrql dispatch(DISPATCH_LEVEL);
        // The position has not moved since the last service. This one still takes the new client
        // bytes and places them at 1000 to 1099.
        s->notify();
    }
    EXPECT_EQ(0x5A, s->buffer[1000]);
    EXPECT_EQ(0x5A, s->buffer[1099]);
    EXPECT_EQ(0x00, s->buffer[1100]);
    platform::closePin(pin);
}

TEST_F(WaveFilterTest, CaptureDataLeavesTheBufferThroughCopyFromUpToThePosition) {
    PortClassPin* pin = open(kCapturePin);
    pctest::CFakeStream* s = stream(true);
    constexpr ULONG size = pctest::kStreamBufferSize;
    std::iota(s->buffer.begin(), s->buffer.end(), 0);
    ASSERT_EQ(STATUS_SUCCESS, platform::setPinState(pin, KSSTATE_RUN));
    s->position = 700;
    {
        platform::ScopedIrql dispatch(DISPATCH_LEVEL);
        s->notify();
    }
    std::vector<UCHAR> got(size);
    EXPECT_EQ(700u, platform::readPin(pin, got.data(), size));
    EXPECT_EQ(0, std::memcmp(got.data(), s->buffer.data(), 700));
    EXPECT_EQ(700u, s->copiedFrom);

    // Around the end: the bytes from 700 to the end, then from the start up to 100.
    s->position = 100;
    {
        platform::ScopedIrql dispatch(DISPATCH_LEVEL);
        s->notify();
    }
    // From 700 round to 100 is 100 - 700 + 1920 = 1320 bytes, read in two pieces: 1220 up to the
    // end and 100 from the start.
    EXPECT_EQ(size - 600, platform::readPin(pin, got.data(), size));
    EXPECT_EQ(0, std::memcmp(got.data(), s->buffer.data() + 700, size - 700));
    EXPECT_EQ(0, std::memcmp(got.data() + size - 700, s->buffer.data(), 100));

    // A client that does not read loses what does not fit, and the buffer is still read out.
    for (ULONG position : {1000u, 0u, 1000u}) {
        // The moves are 900, then 920 to the end, then 1000: 2820 bytes with no read in between.
        // Each step gets its own notify, because a position alone cannot tell a full turn of the
        // buffer from no move.
        s->position = position;
        platform::ScopedIrql dispatch(DISPATCH_LEVEL);
        s->notify();
    }
    platform::PinProgress progress = platform::pinProgress(pin);
    // Bytes count as the client's once they are queued, read or not: 4840 recorded are 3940 queued
    // and 900 dropped. The queue was empty before the loop and holds 1920, so 2820 - 1920 = 900
    // are lost.
    EXPECT_EQ(progress.deviceBytes, progress.clientBytes + progress.droppedBytes);
    EXPECT_EQ(size + 100 + 900 + 920 + 1000, s->copiedFrom);  // each service read what the device moved past
    EXPECT_EQ(900u + 920 + 1000 - size, progress.droppedBytes);
    platform::closePin(pin);
}

TEST_F(WaveFilterTest, NoServiceOutsidePauseAndRun) {
    PortClassPin* pin = open(kCapturePin);
    pctest::CFakeStream* s = stream(true);
    // The pin is still in STOP, where a notify must neither read the buffer nor count the device's
    // move.
    s->position = 500;
    {
        platform::ScopedIrql dispatch(DISPATCH_LEVEL);
        s->notify();
    }
    EXPECT_EQ(0u, s->copiedFrom);
    EXPECT_EQ(0u, platform::pinProgress(pin).deviceBytes);
    platform::closePin(pin);
}

TEST_F(WaveFilterTest, PropertiesGoThroughTheNodeOrFilterTableWithTheVerbChecks) {
    KSP_NODE node{};
    node.Property.Set = KSPROPSETID_Audio;
    node.Property.Id = KSPROPERTY_AUDIO_VOLUMELEVEL;
    node.Property.Flags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY;
    node.NodeId = pctest::kVolumeNode;
    // Bytes behind the KSP_NODE reach the handler as its instance data, here a channel number.
    struct {
        KSP_NODE node;
        LONG channel;
    } withChannel{node, 1};
    LONG value = 0;
    ULONG length = sizeof(value);
    // The length is added up by hand: sizeof(withChannel) may include padding at the end, which
    // would make the instance larger than the single LONG checked below.
    ASSERT_EQ(STATUS_SUCCESS, property(&withChannel, sizeof(KSP_NODE) + sizeof(LONG), &value, &length));
    EXPECT_EQ(42, value);
    EXPECT_EQ(PASSIVE_LEVEL, g_counts.propertyIrql);
    // A reference, so it follows g_counts.lastRequest; these checks have to come before the loop
    // below sends more requests.
    const PCPROPERTY_REQUEST& seen = g_counts.lastRequest;
    EXPECT_EQ(static_cast<PUNKNOWN>(static_cast<PMINIPORTWAVECYCLIC>(miniport)), seen.MajorTarget);
    EXPECT_EQ(pctest::kVolumeNode, seen.Node);
    EXPECT_EQ(KSPROPERTY_TYPE_GET, seen.Verb);  // the topology bit is KS's, not the handler's
    ASSERT_EQ(sizeof(LONG), seen.InstanceSize);
    EXPECT_EQ(1, *static_cast<LONG*>(seen.Instance));

    struct Case {
        GUID set;
        ULONG id;
        ULONG flags;
        ULONG nodeId;
        NTSTATUS expected;
    };
    const Case cases[] = {
        // The filter table has the component id, with get and basic support.
        {KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, KSPROPERTY_TYPE_GET, 0, STATUS_SUCCESS},
        {KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, KSPROPERTY_TYPE_BASICSUPPORT, 0, STATUS_SUCCESS},
        {KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, KSPROPERTY_TYPE_SET, 0, STATUS_INVALID_DEVICE_REQUEST},
        // A node's property is not the filter's, nor another id's.
        {KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, 0, STATUS_NOT_FOUND},
        {KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY, 0, STATUS_NOT_FOUND},
        {KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_TOPOLOGY, 0,
         STATUS_INVALID_DEVICE_REQUEST},
        {KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY, 1,
         STATUS_INVALID_PARAMETER},  // no node 1
        // No verb, or two at once.
        {KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, 0, 0, STATUS_INVALID_PARAMETER},
        {KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET, 0,
         STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        int calls = g_counts.propertyCalls;
        KSP_NODE request{};
        request.Property.Set = c.set;
        request.Property.Id = c.id;
        request.Property.Flags = c.flags;
        request.NodeId = c.nodeId;
        ULONG requestLength = (c.flags & KSPROPERTY_TYPE_TOPOLOGY) ? sizeof(KSP_NODE) : sizeof(KSPROPERTY);
        length = sizeof(value);
        EXPECT_EQ(c.expected, property(&request, requestLength, &value, &length)) << c.id << " " << c.flags;
        // A refused request must not reach a handler at all, so the count moves by one on success
        // and stays put otherwise.
        EXPECT_EQ(calls + (NT_SUCCESS(c.expected) ? 1 : 0), g_counts.propertyCalls);
        if (NT_SUCCESS(c.expected)) {
            EXPECT_EQ(PCFILTER_NODE, g_counts.lastRequest.Node);
            EXPECT_EQ(nullptr, g_counts.lastRequest.Instance);
        }
    }
    // A topology request too short to name its node.
    length = sizeof(value);
    // The topology flag promises a node id, but the stated length ends at the KSPROPERTY. The
    // structure does hold a node id behind it; the length decides what counts as sent.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, property(&node, sizeof(KSPROPERTY), &value, &length));
}

TEST_F(WaveFilterTest, TheMiniportOutlivesItsStreamsThroughRemoval) {
    PortClassPin* pin = open(kRenderPin);
    ASSERT_EQ(STATUS_SUCCESS, platform::setPinState(pin, KSSTATE_RUN));
    pctest::miniportUnknown(miniport)->Release();  // the test's reference
    // Kept without a reference. It stays valid while the pin's stream holds the miniport, so
    // liveStreams is read before closePin.
    pctest::CFakeMiniport* raw = miniport;
    miniport = nullptr;
    ObDereferenceObject(filter);
    filter = nullptr;
    ZwClose(filterHandle);
    filterHandle = nullptr;

    // The test has given up its own references to the miniport and the file and closed the handle,
    // so what keeps the miniport alive past the removal is the open pin.
    ASSERT_EQ(STATUS_SUCCESS, remove(fdo));
    EXPECT_EQ(0, g_counts.miniportsDestroyed);  // the pin's stream still needs it
    EXPECT_EQ(1, raw->liveStreams);
    platform::closePin(pin);
    EXPECT_EQ(1, g_counts.streamsDestroyed);
    EXPECT_EQ(1, g_counts.miniportsDestroyed);
}

}  // namespace

namespace {

TEST_F(WaveFilterTest, PropertiesArriveAsDeviceControlsOnTheFiltersFile) {
    KSP_PIN request{};
    request.Property.Set = KSPROPSETID_Pin;
    request.Property.Id = KSPROPERTY_PIN_DATARANGES;
    request.Property.Flags = KSPROPERTY_TYPE_GET;
    request.PinId = 0;
    ULONG_PTR information = 0;
    EXPECT_EQ(STATUS_BUFFER_OVERFLOW,
              io().deviceControl(filterHandle, IOCTL_KS_PROPERTY, &request, sizeof(request), nullptr, 0, &information));
    EXPECT_EQ(sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE_AUDIO), information);
    std::vector<UCHAR> ranges(information);
    EXPECT_EQ(STATUS_SUCCESS, io().deviceControl(filterHandle, IOCTL_KS_PROPERTY, &request, sizeof(request),
                                                 ranges.data(), static_cast<ULONG>(ranges.size()), &information));
    EXPECT_EQ(ranges.size(), information);
    // Too short to be a property; another control code.
    EXPECT_EQ(STATUS_INVALID_PARAMETER,
              io().deviceControl(filterHandle, IOCTL_KS_PROPERTY, &request, 8, ranges.data(), 8, &information));
    // The function number sits just above the two method bits of a control code, so adding 4 gives
    // the next function with the same method and access.
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST,
              io().deviceControl(filterHandle, IOCTL_KS_PROPERTY + 4, &request, sizeof(request), nullptr, 0,
                                 &information));
}

}  // namespace
