// The ASIO driver's per-switch work: the copy between the unit's interleaved
// device buffers and the host's channel buffers, for 2-, 3- and 4-byte samples
// and 2 to 64 channels, and the whole switch path (the input half
// de-interleaved, the host called, its output half interleaved), beside
// memcpy of the same bytes in the same run. Bytes are the samples moved.
// The switch path also checks that it allocates nothing.
#include <benchmark/benchmark.h>

#include <set>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "platform/win32/heapapi.h"
#include "user/asio/asio_driver.h"
#include "user/asio/sample_copy.h"

namespace {

struct Shape {
    ULONG bytes, channels, frames;
    ULONG total() const { return bytes * channels * frames; }
};

Shape ShapeOf(const benchmark::State& state) {
    return {static_cast<ULONG>(state.range(0)), static_cast<ULONG>(state.range(1)), static_cast<ULONG>(state.range(2))};
}

// Host channel buffers one after another, each a little past a 64-byte line so
// that no two lie a multiple of 4 KiB apart, as separate allocations would not.
constexpr size_t kChannelStagger = 64 * 5;
size_t channelStride(const Shape& s) { return (static_cast<size_t>(s.bytes) * s.frames + 63) / 64 * 64 + kChannelStagger; }

// One direction's copy of one half, every device channel in use.
template <bool Input>
void BM_Copy(benchmark::State& state) {
    const Shape s = ShapeOf(state);
    const size_t perChannel = channelStride(s);
    bench::Buffers b(s.total(), perChannel * s.channels);
    b.FillPattern(0);
    std::vector<ULONG> channels(s.channels);
    std::vector<UCHAR*> host(s.channels);
    for (ULONG c = 0; c < s.channels; ++c) {
        channels[c] = c;
        host[c] = b[1] + c * perChannel;
    }
    const ChannelCopyLayout layout{s.bytes, s.channels, s.frames, channels.data(), s.channels};
    for (auto _ : state) {
        if constexpr (Input) {
            DeinterleaveHalf(b[0], host.data(), layout);
        } else {
            InterleaveHalf(host.data(), b[0], layout);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * s.total());
    bench::ReportPath(state,
                      std::string(Input ? "deinterleave " : "interleave ") + std::to_string(s.bytes) + "B x" +
                          std::to_string(s.channels),
                      s.total());
}

int32_t hostMessage(int32_t selector, int32_t, void*, double*) { return selector == kAsioEngineVersion ? 2 : 0; }
void hostSwitch(int32_t, ASIOBool) {}

// The switch path of a duplex stream: the completed input half into the host's
// buffers, the host's switch, its output half into the playback slot (the
// device transfers themselves left out).
void BM_SwitchPath(benchmark::State& state) {
    const Shape s = ShapeOf(state);
    auto machine = bench::MakeMachine();
    {
        CKivAsioDriver driver(nullptr);
        driver.bufferFrames = s.frames;
        driver.bytesPerSample = static_cast<USHORT>(s.bytes);
        driver.inputChannels = driver.outputChannels = static_cast<USHORT>(s.channels);
        driver.slotInputChannels = driver.slotOutputChannels = static_cast<USHORT>(s.channels);
        driver.hostBufferSize = s.frames;
        driver.halfBytes = s.frames * s.bytes;
        const ULONG half = s.total();
        bench::Buffers device(2 * half, 2 * half);
        const size_t hostStride = 2 * channelStride(s);
        bench::Buffers host(hostStride * s.channels, hostStride * s.channels);
        device.FillPattern(0);
        for (int h = 0; h < 2; ++h) {
            driver.requests[kCaptureSlot + h].buffer = device[0] + h * half;
            driver.requests[kPlaybackSlot + h].buffer = device[1] + h * half;
        }
        for (ULONG c = 0; c < s.channels; ++c) {
            driver.activeInputs.push_back(c);
            driver.activeOutputs.push_back(c);
            for (int h = 0; h < 2; ++h) {
                driver.inputHostBuffers[h].push_back(host[0] + c * hostStride + h * hostStride / 2);
                driver.outputHostBuffers[h].push_back(host[1] + c * hostStride + h * hostStride / 2);
            }
        }
        ASIOCallbacks callbacks{hostSwitch, nullptr, hostMessage, nullptr};
        driver.callbacks = &callbacks;
        const unsigned long long before = platform::heapStatistics().allocations;
        for (auto _ : state) {
            driver.CopyInputHalf(driver.currentHalf);
            // Timer mode: the host is called and the half changes; no transfer.
            driver.DoBufferSwitch(true);
            driver.CopyOutputHalf(driver.currentHalf);
            benchmark::ClobberMemory();
        }
        if (platform::heapStatistics().allocations != before) state.SkipWithError("the switch allocated");
        for (AsioIoRequest& r : driver.requests) r.buffer = nullptr;  // the bench's memory
        driver.callbacks = nullptr;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * s.total());
    bench::ReportPath(state, "switch " + std::to_string(s.bytes) + "B x" + std::to_string(s.channels), 2.0 * s.total(),
                      "memcpy");
    machine.reset();
}

constexpr ULONG kBytes[] = {2, 3, 4};
constexpr ULONG kChannels[] = {2, 8, 64};
constexpr ULONG kFramesList[] = {64, 256, 1024};

void ShapeArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"bytes", "channels", "frames"});
    for (ULONG bytes : kBytes) {
        for (ULONG ch : kChannels) {
            for (ULONG frames : kFramesList) b->Args({bytes, ch, frames});
        }
    }
}

void FloorArgs(benchmark::internal::Benchmark* b) {
    std::set<ULONG> sizes;
    for (ULONG bytes : kBytes) {
        for (ULONG ch : kChannels) {
            for (ULONG frames : kFramesList) {
                sizes.insert(bytes * ch * frames);
                sizes.insert(2 * bytes * ch * frames);
            }
        }
    }
    for (ULONG size : sizes) b->Arg(size);
}

BENCHMARK(BM_Copy<true>)->Name("BM_Deinterleave")->Apply(ShapeArgs);
BENCHMARK(BM_Copy<false>)->Name("BM_Interleave")->Apply(ShapeArgs);
BENCHMARK(BM_SwitchPath)->Apply(ShapeArgs);
BENCHMARK(bench::MemcpyFloor)->Name("BM_Memcpy")->Apply(FloorArgs);
BENCHMARK(bench::Copy128Floor)->Name("BM_Copy128")->Apply(FloorArgs);

}  // namespace
