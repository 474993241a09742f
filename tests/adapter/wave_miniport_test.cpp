// The wave miniport on the built-in unit: its interfaces, format intersection
// and refusal, one stream per direction, the callbacks once a stream is gone,
// power, the component id, the timing callback and the unregistration a rate
// change asks for.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kernel/usbaudio/allocation_settings.h"
#include "kernel/usbaudio/filter_tables.h"
#include "platform/km/pool.h"
#include "tests/adapter/wave_test_support.h"

namespace {

using platform::PortClassPin;
using ua::test::WaveFormat;

class WaveMiniportTest : public ua::test::WaveTest {
protected:
    void SetUp() override {
        WaveTest::SetUp();
        a = bringUpWave(platform::usb::builtInUnit());
        m = miniport(a);
        ASSERT_NE(m, nullptr);
        rate = a->currentRate;
    }
    KSDATARANGE_AUDIO clientRange(ULONG channels, ULONG minBits, ULONG maxBits, ULONG minRate, ULONG maxRate) {
        KSDATARANGE_AUDIO r{};
        r.DataRange.FormatSize = sizeof(r);
        r.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        r.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        r.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        r.MaximumChannels = channels;
        r.MinimumBitsPerSample = minBits;
        r.MaximumBitsPerSample = maxBits;
        r.MinimumSampleFrequency = minRate;
        r.MaximumSampleFrequency = maxRate;
        return r;
    }
    // The miniport's own NewStream, past the port's instance limit.
    NTSTATUS newStream(bool capture, ULONG streamRate, PMINIPORTWAVECYCLICSTREAM* stream, PDMACHANNEL* dma,
                       PSERVICEGROUP* group) {
        KSDATAFORMAT_WAVEFORMATEX f = WaveFormat(2, 16, streamRate);
        return m->NewStream(stream, nullptr, NonPagedPool, streamPin(a, capture).id, capture, &f.DataFormat, dma,
                            group);
    }
    PCPROPERTY_REQUEST componentIdRequest(ULONG verb, void* value, ULONG size, ULONG id = 0) {
        item_ = {&KSPROPSETID_General, id, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, nullptr};
        PCPROPERTY_REQUEST r{};
        r.MajorTarget = static_cast<PUNKNOWN>(static_cast<PMINIPORTWAVECYCLIC>(m));
        r.Node = PCFILTER_NODE;
        r.PropertyItem = &item_;
        r.Verb = verb;
        r.ValueSize = size;
        r.Value = value;
        return r;
    }

    CUSBAudioAdapter* a = nullptr;
    CUSBAudioWaveMiniport* m = nullptr;
    ULONG rate = 0;
    PCPROPERTY_ITEM item_{};
};

TEST_F(WaveMiniportTest, InterfacesAnswerAsOneObject) {
    struct Case {
        const IID* id;
        PVOID expected;
    } cases[] = {
        {&IID_IUnknown, static_cast<PUSBAUDIOMINIPORTCALLBACK>(m)},
        {&IID_IUSBAudioMiniportCallback, static_cast<PUSBAUDIOMINIPORTCALLBACK>(m)},
        {&IID_IMiniport, static_cast<PMINIPORTWAVECYCLIC>(m)},
        {&IID_IMiniportWaveCyclic, static_cast<PMINIPORTWAVECYCLIC>(m)},
        {&IID_IPowerNotify, static_cast<PPOWERNOTIFY>(m)},
        {&IID_IMiniportAudioSignalProcessing, static_cast<PMINIPORTAUDIOSIGNALPROCESSING>(m)},
        {&IID_IPinCount, nullptr},
        {&IID_IPort, nullptr},
    };
    for (const Case& c : cases) {
        PVOID out = reinterpret_cast<PVOID>(1);
        const NTSTATUS status = m->NonDelegatingQueryInterface(*c.id, &out);
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(status, c.expected != nullptr ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
        if (out != nullptr) static_cast<PUNKNOWN>(static_cast<PUSBAUDIOMINIPORTCALLBACK>(m))->Release();
    }
    PPCFILTER_DESCRIPTOR description = nullptr;
    EXPECT_EQ(m->GetDescription(&description), STATUS_SUCCESS);
    EXPECT_EQ(description, &a->filterDescriptor);
}

TEST_F(WaveMiniportTest, IntersectionAnswersOrRefuses) {
    const ua::test::StreamPin pin = streamPin(a, false);
    ASSERT_TRUE(pin.found);
    KSDATARANGE_AUDIO matching = pin.range;
    std::vector<UCHAR> out(200);
    struct Case {
        const char* name;
        KSDATARANGE_AUDIO client;
        ULONG length;
        bool buffer;
        NTSTATUS expected;
        ULONG resultLength;
    };
    KSDATARANGE_AUDIO dsound = clientRange(8, 8, 32, 8000, 192000);
    dsound.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_DSOUND;
    const Case cases[] = {
        {"DirectSound before the size query", dsound, 0, true, STATUS_NOT_SUPPORTED, 0},
        {"size query", clientRange(8, 8, 32, 8000, 192000), 0, true, STATUS_BUFFER_OVERFLOW, 104},
        {"no buffer", clientRange(8, 8, 32, 8000, 192000), 200, false, STATUS_BUFFER_OVERFLOW, 104},
        {"one byte short", clientRange(8, 8, 32, 8000, 192000), 103, true, STATUS_BUFFER_TOO_SMALL, 0},
        {"one channel", clientRange(1, 8, 32, 8000, 192000), 104, true, STATUS_NO_MATCH, 0},
        {"another rate", clientRange(8, 8, 32, 8000, rate - 1), 104, true, STATUS_NO_MATCH, 0},
        {"no common width", clientRange(8, 64, 64, 8000, 192000), 104, true, STATUS_NO_MATCH, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KSDATARANGE_AUDIO client = c.client;
        ULONG resultLength = 0;
        EXPECT_EQ(m->DataRangeIntersection(pin.id, &client.DataRange, &matching.DataRange, c.length,
                                           c.buffer ? out.data() : nullptr, &resultLength),
                  c.expected);
        EXPECT_EQ(resultLength, c.resultLength);
    }

    // The unit's format at its rate, as the result table fills it.
    KSDATARANGE_AUDIO client = clientRange(8, 8, 32, rate, rate);
    ULONG resultLength = 0;
    ASSERT_EQ(m->DataRangeIntersection(pin.id, &client.DataRange, &matching.DataRange, 200, out.data(), &resultLength),
              STATUS_SUCCESS);
    ASSERT_EQ(resultLength, 104u);
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE r;
    std::memcpy(&r, out.data(), sizeof(r));
    const WAVEFORMATEX& f = r.WaveFormatExt.Format;
    EXPECT_EQ(r.DataFormat.FormatSize, 104u);
    EXPECT_TRUE(IsEqualGUIDAligned(r.DataFormat.MajorFormat, matching.DataRange.MajorFormat));
    EXPECT_TRUE(IsEqualGUIDAligned(r.DataFormat.Specifier, matching.DataRange.Specifier));
    EXPECT_EQ(f.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(f.nChannels, 2u);
    EXPECT_EQ(f.nSamplesPerSec, rate);
    EXPECT_EQ(f.wBitsPerSample, matching.MaximumBitsPerSample);
    EXPECT_EQ(f.nBlockAlign, 2 * f.wBitsPerSample / 8);
    EXPECT_EQ(f.nAvgBytesPerSec, f.nBlockAlign * rate);
    EXPECT_EQ(f.cbSize, 22u);
    EXPECT_EQ(r.WaveFormatExt.Samples.wValidBitsPerSample, f.wBitsPerSample);
    EXPECT_EQ(r.WaveFormatExt.dwChannelMask, 3u);
    EXPECT_EQ(r.DataFormat.SampleSize, f.nBlockAlign);
    EXPECT_TRUE(IsEqualGUIDAligned(r.WaveFormatExt.SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
}

// Ranges without the audio fields are not read as audio ranges: a client's
// plain KSDATARANGE, and the bridge pins' analog range.
TEST_F(WaveMiniportTest, IntersectionReadsNoRangePastItsSize) {
    const ua::test::StreamPin pin = streamPin(a, false);
    KSDATARANGE_AUDIO matching = pin.range;
    std::vector<UCHAR> out(104);
    ULONG resultLength = 0;
    auto plain = std::make_unique<KSDATARANGE>(clientRange(8, 8, 32, 8000, 192000).DataRange);
    plain->FormatSize = sizeof(KSDATARANGE);
    EXPECT_EQ(m->DataRangeIntersection(pin.id, plain.get(), &matching.DataRange, 104, out.data(), &resultLength),
              STATUS_NO_MATCH);
    KSDATARANGE_AUDIO client = clientRange(8, 8, 32, 8000, 192000);
    EXPECT_EQ(m->DataRangeIntersection(pin.id, &client.DataRange, const_cast<PKSDATARANGE>(&g_analogBridgeRange), 104,
                                       out.data(), &resultLength),
              STATUS_NOT_IMPLEMENTED);
}

// Through the port: a client range away from the unit's rate finds no format,
// and a pin at another rate is refused.
TEST_F(WaveMiniportTest, FormatsAtAnotherRateAreRefused) {
    const ua::test::StreamPin pin = streamPin(a, false);
    const ULONG other = rate == 48000 ? 44100 : 48000;
    struct {
        KSP_PIN pin;
        KSMULTIPLE_ITEM header;
        KSDATARANGE_AUDIO range;
    } request{};
    request.pin.Property.Set = KSPROPSETID_Pin;
    request.pin.Property.Id = KSPROPERTY_PIN_DATAINTERSECTION;
    request.pin.Property.Flags = KSPROPERTY_TYPE_GET;
    request.pin.PinId = pin.id;
    request.header = {sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE_AUDIO), 1};
    request.range = clientRange(2, 16, 32, other, other);
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE result{};
    ULONG length = sizeof(result);
    EXPECT_EQ(filterProperty(&request, sizeof(request), &result, &length), STATUS_NO_MATCH);
    request.range = clientRange(2, 16, 32, rate, rate);
    length = sizeof(result);
    EXPECT_EQ(filterProperty(&request, sizeof(request), &result, &length), STATUS_SUCCESS);
    EXPECT_EQ(result.WaveFormatExt.Format.nSamplesPerSec, rate);

    PortClassPin* p = nullptr;
    EXPECT_NE(openPin(pin.id, WaveFormat(2, 16, other), &p), STATUS_SUCCESS);
    EXPECT_EQ(m->renderStream, nullptr);
    EXPECT_EQ(a->renderUsers, 0u) << "the refused stream's reservation was released";
    EXPECT_EQ(openPin(pin.id, WaveFormat(2, 16, rate), &p), STATUS_SUCCESS);
}

TEST_F(WaveMiniportTest, OneStreamPerDirection) {
    PMINIPORTWAVECYCLICSTREAM render = nullptr, second = nullptr, capture = nullptr;
    PDMACHANNEL renderDma = nullptr, secondDma = nullptr, captureDma = nullptr;
    PSERVICEGROUP renderGroup = nullptr, secondGroup = nullptr, captureGroup = nullptr;
    ASSERT_EQ(newStream(false, rate, &render, &renderDma, &renderGroup), STATUS_SUCCESS);
    EXPECT_EQ(static_cast<PVOID>(m->renderStream), static_cast<PVOID>(static_cast<CUSBAudioWaveStream*>(render)));
    EXPECT_EQ(newStream(false, rate, &second, &secondDma, &secondGroup), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(a->renderUsers, 1u);
    ASSERT_EQ(newStream(true, rate, &capture, &captureDma, &captureGroup), STATUS_SUCCESS);

    // The stream lives by the two interfaces handed out; the miniport holds none.
    const UCHAR directions[] = {0, 1};
    PMINIPORTWAVECYCLICSTREAM streams[] = {render, capture};
    PDMACHANNEL dmas[] = {renderDma, captureDma};
    PSERVICEGROUP groups[] = {renderGroup, captureGroup};
    for (int i = 0; i < 2; ++i) {
        const UCHAR d = directions[i];
        SCOPED_TRACE(d ? "capture" : "render");
        streams[i]->Release();
        EXPECT_NE(d ? m->captureStream : m->renderStream, nullptr);
        dmas[i]->Release();  // the last: the stream goes
        groups[i]->Release();
        EXPECT_EQ(d ? m->captureStream : m->renderStream, nullptr);
        EXPECT_EQ(d ? a->captureUsers : a->renderUsers, 0u);
        // Nothing reaches a stream that is gone.
        EXPECT_FALSE(m->TryEnterStream(d));
        UCHAR byte = 0x55;
        m->SilenceStream(d, &byte, 1);
        EXPECT_EQ(byte, 0x55);
        m->NotifyStream(d);
        m->UpdatePosition(d, 100, 1);
        m->PullRenderData(d, 100, 1);
        m->RearmCapture(d);
        m->LeaveStream(d);
        EXPECT_EQ(m->ReferenceStream(d), nullptr);
    }
    EXPECT_TRUE(IsListEmpty(&a->renderBlockList));
    EXPECT_TRUE(IsListEmpty(&a->captureRegionList));
}

TEST_F(WaveMiniportTest, AFailedStreamReleasesItsReservation) {
    PMINIPORTWAVECYCLICSTREAM stream = nullptr;
    PDMACHANNEL dma = nullptr;
    PSERVICEGROUP group = nullptr;
    // The adapter refuses the format (another rate): the stream's Init fails.
    EXPECT_EQ(newStream(false, rate == 48000 ? 44100 : 48000, &stream, &dma, &group), STATUS_NO_MATCH);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(group, nullptr);
    EXPECT_EQ(a->renderUsers, 0u);
    EXPECT_EQ(m->renderStream, nullptr);
    // No memory for the stream object.
    machine().pool().failNthAllocation(1, USBAUDIO_POOL_TAG);
    EXPECT_EQ(newStream(false, rate, &stream, &dma, &group), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(a->renderUsers, 0u);
    // The direction is free for the next one.
    ASSERT_EQ(newStream(false, rate, &stream, &dma, &group), STATUS_SUCCESS);
    stream->Release();
    dma->Release();
    group->Release();
}

TEST_F(WaveMiniportTest, PowerStatesOutsideD0ToD3AreIgnored) {
    EXPECT_EQ(m->PowerState(), static_cast<ULONG>(PowerDeviceD0));
    struct Case {
        ULONG state;
        ULONG after;
    } cases[] = {{PowerDeviceD0, PowerDeviceD0}, {0, PowerDeviceD0}, {5, PowerDeviceD0}, {PowerDeviceD3, PowerDeviceD3},
                 {PowerDeviceD1, PowerDeviceD1}};
    for (const Case& c : cases) {
        POWER_STATE s{};
        s.DeviceState = static_cast<DEVICE_POWER_STATE>(c.state);
        m->PowerChangeNotify(s);
        EXPECT_EQ(m->PowerState(), c.after) << "state " << c.state;
    }
}

TEST_F(WaveMiniportTest, ComponentId) {
    std::vector<UCHAR> value(100, 0xEE);
    struct Case {
        const char* name;
        ULONG verb;
        ULONG size;
        ULONG id;
        NTSTATUS expected;
        ULONG sizeAfter;
    } cases[] = {
        {"another property", KSPROPERTY_TYPE_GET, 72, 1, STATUS_INVALID_DEVICE_REQUEST, 72},
        {"basic support, whole", KSPROPERTY_TYPE_BASICSUPPORT, 40, 0, STATUS_SUCCESS, 40},
        {"basic support, flags", KSPROPERTY_TYPE_BASICSUPPORT, 4, 0, STATUS_SUCCESS, 4},
        {"basic support, too small", KSPROPERTY_TYPE_BASICSUPPORT, 3, 0, STATUS_BUFFER_TOO_SMALL, 0},
        {"size query", KSPROPERTY_TYPE_GET, 0, 0, STATUS_INVALID_PARAMETER, 72},
        {"one byte short", KSPROPERTY_TYPE_GET, 71, 0, STATUS_INVALID_PARAMETER, 0},
        {"one byte more", KSPROPERTY_TYPE_GET, 73, 0, STATUS_INVALID_PARAMETER, 0},
        {"set", KSPROPERTY_TYPE_SET, 72, 0, STATUS_SUCCESS, 72},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::fill(value.begin(), value.end(), 0xEE);
        PCPROPERTY_REQUEST r = componentIdRequest(c.verb, c.size != 0 ? value.data() : nullptr, c.size, c.id);
        EXPECT_EQ(ComponentIdPropertyHandler(&r), c.expected);
        EXPECT_EQ(r.ValueSize, c.sizeAfter);
        if (c.verb == KSPROPERTY_TYPE_SET) {
            EXPECT_EQ(value[0], 0xEE) << "a set writes nothing";
        }
    }

    // A get through the filter: the reply as the table gives it.
    KSPROPERTY property{};
    property.Set = KSPROPSETID_General;
    property.Id = KSPROPERTY_GENERAL_COMPONENTID;
    property.Flags = KSPROPERTY_TYPE_GET;
    KSCOMPONENTID id{};
    ULONG length = sizeof(id);
    ASSERT_EQ(filterProperty(&property, sizeof(property), &id, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 72u);
    EXPECT_TRUE(IsEqualGUIDAligned(id.Manufacturer, platform::guidFromText("D5A47FA8-6D98-11D1-A21A-00A0C9223196")));
    EXPECT_TRUE(IsEqualGUIDAligned(id.Component, GUID_NULL));
    EXPECT_FALSE(IsEqualGUIDAligned(id.Product, GUID_NULL));
    EXPECT_FALSE(IsEqualGUIDAligned(id.Name, GUID_NULL));
    EXPECT_EQ(id.Version, 1u);
    EXPECT_EQ(id.Revision, 0u);
}

TEST_F(WaveMiniportTest, TimingCallbackIsInstalledOnceForRenderOnly) {
    PortClassPin* render = nullptr;
    PortClassPin* capture = nullptr;
    ASSERT_EQ(openPin(streamPin(a, false).id, WaveFormat(2, 16, rate), &render), STATUS_SUCCESS);
    ASSERT_EQ(openPin(streamPin(a, true).id, WaveFormat(2, 16, rate), &capture), STATUS_SUCCESS);
    const LONG before = a->GetReferenceCount();
    m->AttachTimingCallback(1);
    EXPECT_FALSE(m->captureStream->Clock().HasTimingCallback());
    m->AttachTimingCallback(0);
    m->AttachTimingCallback(0);
    EXPECT_TRUE(m->renderStream->Clock().HasTimingCallback());
    EXPECT_EQ(a->GetReferenceCount(), before + 1) << "the earlier one was released";
    EXPECT_EQ(m->renderStream->Clock().Snapshot().rebase, 1u);
    closePin(render);
    EXPECT_EQ(a->GetReferenceCount(), before);
}

// A rate change while no stream runs unregisters the filter; it comes back
// under the new rate's name with a new miniport.
TEST_F(WaveMiniportTest, RateChangeUnregistersTheFilter) {
    const ULONG other = rate == 48000 ? 44100 : 48000;
    closeFilter();
    EXPECT_EQ(registrations, 1u);
    BOOLEAN reconfigured = FALSE;
    ASSERT_EQ(a->SetSampleRate(other, &reconfigured), STATUS_SUCCESS);
    EXPECT_EQ(registrations, 2u);
    EXPECT_NE(openFilter(rate), STATUS_SUCCESS) << "the old name is gone";
    ASSERT_EQ(openFilter(other), STATUS_SUCCESS);
    PortClassPin* pin = nullptr;
    EXPECT_EQ(openPin(streamPin(a, false).id, WaveFormat(2, 16, other), &pin), STATUS_SUCCESS);
    EXPECT_NE(miniport(a)->renderStream, nullptr);
}

}  // namespace
