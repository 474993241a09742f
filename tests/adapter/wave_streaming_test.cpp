// The Windows path end to end on the catalogue units: a client opens the wave
// filter's pins through the WaveCyclic port at the unit's rate, writes a
// counter pattern into the render pin and reads the capture pin, while the
// real miniport and stream hand the cyclic buffers to the adapter's transfers.
// What the unit played must be the client's frames byte for byte, what the
// client read every frame the unit sent, at drifting unit clocks; the streams'
// positions never run back and follow the clock within one transfer.
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "platform/usb/signal_generator.h"
#include "tests/adapter/wave_test_support.h"

namespace {

using platform::PortClassPin;
using platform::usb::SampleFormat;
using platform::usb::UnitDescription;

// Client frame k: channel c carries counterValue(k, c, bits), little-endian.
void CounterFrames(ULONG64 first, ULONG frames, ULONG channels, ULONG bits, std::vector<UCHAR>& out) {
    const ULONG bytes = bits / 8;
    out.resize(static_cast<size_t>(frames) * channels * bytes);
    UCHAR* p = out.data();
    for (ULONG f = 0; f < frames; ++f) {
        for (ULONG c = 0; c < channels; ++c) {
            const ULONG64 v = platform::usb::counterValue(first + f, c, bits);
            for (ULONG b = 0; b < bytes; ++b) *p++ = static_cast<UCHAR>(v >> (8 * b));
        }
    }
}

// A stream's position read each millisecond, unwrapped; a step back shows as
// almost a whole buffer, as the port would take it.
struct PositionTrace {
    ULONG last = 0;
    ULONG64 unwrapped = 0;
    ULONG largestStep = 0;
    std::vector<std::pair<LONGLONG, ULONG64>> samples;  // machine ms, bytes
    void sample(CUSBAudioWaveStream* stream, LONGLONG ms) {
        ULONG position = 0;
        stream->GetPosition(&position);
        const ULONG size = stream->BufferSize();
        const ULONG step = (position + size - last) % size;
        largestStep = std::max(largestStep, step);
        unwrapped += step;
        last = position;
        samples.push_back({ms, unwrapped});
    }
    // The spread of (frames reported - frames the clock ran) after `settleMs`.
    double spreadFrames(ULONG rate, ULONG blockAlign, LONGLONG settleMs) const {
        double lo = 1e18, hi = -1e18;
        for (const auto& [ms, bytes] : samples) {
            if (ms < samples.front().first + settleMs) continue;
            const double offset = static_cast<double>(bytes / blockAlign) - static_cast<double>(rate) * ms / 1000.0;
            lo = std::min(lo, offset);
            hi = std::max(hi, offset);
        }
        return hi - lo;
    }
};

struct WaveCase {
    const char* name;
    UnitDescription (*unit)();
    LONG driftPpm;
};

void PrintTo(const WaveCase& c, std::ostream* os) { *os << c.name << " at " << c.driftPpm << " ppm"; }

class WaveStreamingTest : public ua::test::WaveTest, public ::testing::WithParamInterface<WaveCase> {};

TEST_P(WaveStreamingTest, ClientFramesPlayAndEveryCapturedFrameArrives) {
    const WaveCase& c = GetParam();
    UnitDescription d = c.unit();
    d.behaviour.driftPpm = c.driftPpm;
    CUSBAudioAdapter* a = bringUpWave(std::move(d));
    const ULONG rate = a->currentRate;
    const bool render = hasRender(a), capture = hasCapture(a);

    PortClassPin* renderPin = nullptr;
    PortClassPin* capturePin = nullptr;
    ULONG renderChannels = 0, renderBits = 0, captureChannels = 0, captureBits = 0;
    if (render) {
        const ua::test::StreamPin pin = streamPin(a, false);
        ASSERT_TRUE(pin.found);
        renderChannels = std::min<ULONG>(pin.range.MaximumChannels, 2);
        renderBits = pin.range.MaximumBitsPerSample;
        ASSERT_EQ(openPin(pin.id, ua::test::WaveFormat(renderChannels, renderBits, rate), &renderPin), STATUS_SUCCESS);
    }
    if (capture) {
        const ua::test::StreamPin pin = streamPin(a, true);
        ASSERT_TRUE(pin.found);
        captureChannels = std::min<ULONG>(pin.range.MaximumChannels, 2);
        captureBits = pin.range.MaximumBitsPerSample;
        ASSERT_EQ(openPin(pin.id, ua::test::WaveFormat(captureChannels, captureBits, rate), &capturePin),
                  STATUS_SUCCESS);
    }
    CUSBAudioWaveMiniport* m = miniport(a);
    ASSERT_NE(m, nullptr);

    // The client keeps half a buffer ahead of what the port has moved to the
    // unit, as an audio engine writes a period or two ahead of the position.
    const ULONG renderFrame = renderChannels * renderBits / 8;
    ULONG64 nextFrame = 1, written = 0;
    std::vector<UCHAR> frames;
    auto feed = [&] {
        const ULONG64 played = platform::pinProgress(renderPin).deviceBytes;
        const ULONG64 target = played + m->renderStream->BufferSize() / 2;
        if (written >= target) return;
        const ULONG count = static_cast<ULONG>((target - written) / renderFrame);
        CounterFrames(nextFrame, count, renderChannels, renderBits, frames);
        const ULONG taken = platform::writePin(renderPin, frames.data(), static_cast<ULONG>(frames.size()));
        ASSERT_EQ(taken, frames.size());
        written += taken;
        nextFrame += count;
    };
    platform::usb::CounterScan scan;
    SampleFormat scanFormat{};
    std::vector<UCHAR> readBuffer(64 * 1024);
    auto drain = [&] {
        for (;;) {
            const ULONG n = platform::readPin(capturePin, readBuffer.data(), static_cast<ULONG>(readBuffer.size()));
            if (n == 0) break;
            scan.scan(readBuffer.data(), n, scanFormat);
        }
    };

    if (render) {
        feed();
        ASSERT_EQ(setState(renderPin, KSSTATE_RUN), STATUS_SUCCESS);
    }
    if (capture) {
        ASSERT_EQ(setState(capturePin, KSSTATE_RUN), STATUS_SUCCESS);
        // The unit's valid bits as the adapter streams them, at the top of the client's sample.
        const SampleFormat device = streamedFormat(a, TRUE);
        scanFormat = {captureChannels, captureBits / 8, std::min(device.bits, captureBits)};
    }

    constexpr LONGLONG kRunMs = 3000;
    PositionTrace renderTrace, captureTrace;
    const LONGLONG startMs = machine().clock().now() / platform::kTicksPerMillisecond;
    for (LONGLONG i = 0; i < kRunMs; ++i) {
        step();
        const LONGLONG now = machine().clock().now() / platform::kTicksPerMillisecond;
        if (render) {
            feed();
            renderTrace.sample(m->renderStream, now - startMs);
        }
        if (capture) {
            drain();
            captureTrace.sample(m->captureStream, now - startMs);
        }
    }
    const ULONG stopFrame = hc().currentFrame();
    if (render) {
        ASSERT_EQ(setState(renderPin, KSSTATE_STOP), STATUS_SUCCESS);
    }
    if (capture) {
        ASSERT_EQ(setState(capturePin, KSSTATE_STOP), STATUS_SUCCESS);
        drain();
    }

    // A drifting unit's clock parts from the machine's by this much over the run.
    const double driftFrames = std::abs(c.driftPpm) * 1e-6 * rate * kRunMs / 1000.0;
    const double frameMs = rate / 1000.0;
    if (render) {
        SCOPED_TRACE("render");
        const platform::usb::Recording rec = unit(port_).iso().recording(ua::test::kRenderEndpoint);
        const SampleFormat device = streamedFormat(a, FALSE);
        const ua::stream::PlayedCheck p = ua::stream::checkPlayed(rec.bytes, device, {renderChannels, renderBits});
        ASSERT_TRUE(p.started) << "nothing but silence played";
        EXPECT_TRUE(p.exact);
        // The first transfer after the start is silence, and the client's frames it stood for are passed over.
        EXPECT_GT(p.firstCount, 1u);
        EXPECT_LE(p.firstCount, 1 + a->tuning.param1 * (rate / 1000 + 1)) << "more than one transfer passed over";
        EXPECT_EQ(p.breaks, 0u);
        EXPECT_EQ(p.corrupt, 0u);
        EXPECT_EQ(p.underruns, 0u) << p.underrunFrames << " silent frames inside the stream";
        EXPECT_EQ(p.partialBytes, 0u);
        EXPECT_GT(p.frames, static_cast<ULONG64>(rate) * kRunMs / 1000 * 9 / 10);
        for (const platform::usb::FifoEvent& u : rec.underruns) EXPECT_GE(u.frame, stopFrame);
        const platform::PinProgress progress = platform::pinProgress(renderPin);
        EXPECT_EQ(progress.starvedBytes, 0u);
        EXPECT_LT(renderTrace.largestStep, m->renderStream->BufferSize() / 2) << "the position ran back";
        EXPECT_LE(renderTrace.spreadFrames(rate, renderFrame, 500), a->tuning.param1 * frameMs + driftFrames + frameMs);
    }
    if (capture) {
        SCOPED_TRACE("capture");
        EXPECT_EQ(scan.breaks, 0u);
        EXPECT_EQ(scan.corrupt, 0u);
        EXPECT_GT(scan.frames, static_cast<ULONG64>(rate) * kRunMs / 1000 * 9 / 10);
        EXPECT_EQ(platform::pinProgress(capturePin).droppedBytes, 0u);
        const ULONG captureFrame = captureChannels * captureBits / 8;
        EXPECT_LT(captureTrace.largestStep, m->captureStream->BufferSize() / 2) << "the position ran back";
        EXPECT_LE(captureTrace.spreadFrames(rate, captureFrame, 500),
                  a->tuning.param3 * frameMs + driftFrames + frameMs);
    }
}

std::vector<WaveCase> waveCases() {
    struct Unit {
        const char* name;
        UnitDescription (*unit)();
    };
    const Unit units[] = {
        {"builtIn", platform::usb::builtInUnit},
        {"uac1FullSpeedDuplex", platform::usb::uac1FullSpeedDuplex},
        {"implicitFeedback", platform::usb::uac2ImplicitFeedback},
        {"captureOnly", platform::usb::uac2CaptureOnly},
        {"renderOnly", platform::usb::uac2RenderOnly},
    };
    std::vector<WaveCase> cases;
    for (const Unit& u : units) {
        for (LONG ppm : {-500, 0, 500}) cases.push_back({u.name, u.unit, ppm});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(UnitsAndDrifts, WaveStreamingTest, ::testing::ValuesIn(waveCases()), [](const auto& info) {
    const LONG ppm = info.param.driftPpm;
    return std::string(info.param.name) + (ppm < 0 ? "_minus" + std::to_string(-ppm)
                                           : ppm == 0 ? std::string("_zero")
                                                      : "_plus" + std::to_string(ppm));
});

}  // namespace
