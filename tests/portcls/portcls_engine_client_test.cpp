// The audio-engine client against the fake miniport: it finds the filter by its
// interface, opens a pin per direction at the rate the miniport intersects,
// keeps render fed ahead of the position with the counter pattern and reads
// capture as the position moves, counting what the counter shows.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/km/irql.h"
#include "platform/portcls/audio_engine_client.h"
#include "tests/portcls/portcls_fakes.h"

namespace {

using platform::AudioEngineClient;

class EngineClientTest : public pctest::AdapterDriverTest {
protected:
    void SetUp() override {
        AdapterDriverTest::SetUp();
        fdo = addAdapterDevice();
        ASSERT_EQ(STATUS_SUCCESS, start(fdo));
        ASSERT_EQ(STATUS_SUCCESS, install(fdo, u"wave_48000", nullptr, &miniport));
    }
    void TearDown() override {
        client.close();
        if (miniport != nullptr) pctest::miniportUnknown(miniport)->Release();
        AdapterDriverTest::TearDown();
    }
    pctest::CFakeStream* stream(bool capture) { return miniport->streams[capture ? 1 : 0]; }
    // The device moves `bytes` on and the stream notifies, as the driver's does.
    void advance(bool capture, ULONG bytes) {
        pctest::CFakeStream* s = stream(capture);
        s->position = (s->position + bytes) % s->size;
        platform::ScopedIrql dispatch(DISPATCH_LEVEL);
        s->notify();
    }
    // The unit's counter from `count` on, `frames` of it, into the capture buffer at the position.
    void record(ULONGLONG count, ULONG frames) {
        pctest::CFakeStream* s = stream(true);
        UCHAR frame[4];
        for (ULONG i = 0; i < frames; ++i) {
            platform::engineCounterFrame(count + i, 2, 16, frame);
            for (ULONG b = 0; b < 4; ++b) s->buffer[(s->position + i * 4 + b) % s->size] = frame[b];
        }
        advance(true, frames * 4);
    }

    PDEVICE_OBJECT fdo = nullptr;
    pctest::CFakeMiniport* miniport = nullptr;
    AudioEngineClient client;
};

TEST_F(EngineClientTest, OpensBothPinsAtTheIntersectedRateAndRunsThem) {
    AudioEngineClient::Options options;
    options.preferredRate = 44100;  // refused by the miniport: the client goes on to the unit's rate
    ASSERT_EQ(STATUS_SUCCESS, client.open(options));
    ASSERT_EQ(2u, client.pins().size());
    EXPECT_EQ(KSPIN_DATAFLOW_IN, client.pins()[0].dataFlow);
    ASSERT_EQ(1u, client.pins()[0].ranges.size());
    ASSERT_EQ(STATUS_SUCCESS, client.start());
    const platform::EngineReport& report = client.report();
    EXPECT_NE(std::u16string::npos, report.devicePath.find(u"\\wave_48000"));
    for (const platform::EngineDirectionReport* r : {&report.render, &report.capture}) {
        EXPECT_TRUE(r->open);
        EXPECT_EQ(48000u, r->format.rate);
        EXPECT_EQ(2u, r->format.channels);
        EXPECT_EQ(16u, r->format.bits);
    }
    EXPECT_EQ(0u, report.render.pinId);
    EXPECT_EQ(1u, report.capture.pinId);
    for (bool capture : {false, true})
        EXPECT_EQ((std::vector<KSSTATE>{KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}), stream(capture)->states);
    client.close();
    EXPECT_EQ(2, pctest::g_counts.streamsDestroyed);
}

TEST_F(EngineClientTest, RenderStaysTheLeadAheadOfThePositionWithTheCounterPattern) {
    AudioEngineClient::Options options;
    options.capture = false;
    options.periodMs = 10;
    options.leadPeriods = 3;  // 30 ms, more than the 10 ms queue takes: the client keeps it full
    ASSERT_EQ(STATUS_SUCCESS, client.open(options));
    ASSERT_EQ(STATUS_SUCCESS, client.start());
    pctest::CFakeStream* s = stream(false);
    constexpr ULONG size = pctest::kStreamBufferSize;
    // The packets before RUN filled the buffer: frames 1 to 480 in order.
    UCHAR frame[4];
    for (ULONG k = 1; k <= size / 4; ++k) {
        platform::engineCounterFrame(k, 2, 16, frame);
        ASSERT_EQ(0, std::memcmp(frame, s->buffer.data() + (k - 1) * 4, 4)) << k;
    }
    // Period by period the device plays 400 bytes and the client writes behind it.
    for (int i = 0; i < 20; ++i) {
        advance(false, 400);
        client.period();
    }
    const platform::EngineDirectionReport& r = client.report().render;
    EXPECT_EQ(0u, r.starvedFrames);
    EXPECT_EQ(0u, r.positionBackwards);
    EXPECT_EQ(20u * 400, r.lastPosition - r.firstPosition);
    // What stands in the buffer just ahead of the position continues the count.
    ULONG at = s->position.load();
    ULONGLONG played = r.lastPosition / 4;
    platform::engineCounterFrame(played + 1, 2, 16, frame);
    EXPECT_EQ(0, std::memcmp(frame, s->buffer.data() + at, 4));
    EXPECT_GE(r.frames, played + size / 4 - 1);
}

TEST_F(EngineClientTest, CaptureCountsLostAndRepeatedFramesOfTheUnitsCounter) {
    AudioEngineClient::Options options;
    options.render = false;
    std::vector<UCHAR> heard;
    options.onCapture = [&](const UCHAR* data, ULONG bytes) { heard.insert(heard.end(), data, data + bytes); };
    ASSERT_EQ(STATUS_SUCCESS, client.open(options));
    ASSERT_EQ(STATUS_SUCCESS, client.start());
    EXPECT_FALSE(client.report().render.open);

    record(100, 200);
    client.period();
    record(400, 100);  // 100 frames lost
    client.period();
    record(490, 50);  // 10 frames repeated
    client.period();
    const platform::EngineDirectionReport& r = client.report().capture;
    EXPECT_EQ(350u, r.frames);
    EXPECT_EQ(350u * 4, heard.size());
    EXPECT_EQ(100u, r.lostFrames);
    EXPECT_EQ(10u, r.repeatedFrames);
    EXPECT_EQ(0u, r.positionBackwards);
    EXPECT_EQ(350u * 4, r.lastPosition);
}

TEST_F(EngineClientTest, FindsNoFilterUnderAnotherNameAndNoRateTheMiniportRefuses) {
    AudioEngineClient::Options options;
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, client.open(options, u"topology"));
    EXPECT_FALSE(client.isOpen());
    ASSERT_EQ(STATUS_SUCCESS, client.open(options));
    miniport->intersectionStatus = STATUS_NO_MATCH;
    EXPECT_EQ(STATUS_NO_MATCH, client.start());
    EXPECT_EQ(0, pctest::g_counts.newStreams);
}

}  // namespace
