// ConvertSampleLayout for one 8 ms render transfer at 48 kHz (384 frames), for
// the layouts a client and a unit commonly disagree on, beside memcpy of the
// destination's bytes, which is the limit. Bytes processed are destination bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "kernel/adapter/sample_layout.h"
#include "platform/machine.h"

namespace {

constexpr ULONG kFrames = 48000 * 8 / 1000;

struct Layouts {
    ULONG srcChannels, srcBits, dstChannels, dstBits;
    ULONG sourceBytes() const { return kFrames * srcChannels * (srcBits / 8); }
    ULONG destinationBytes() const { return kFrames * dstChannels * (dstBits / 8); }
};

Layouts LayoutsOf(const benchmark::State& state) {
    return {static_cast<ULONG>(state.range(0)), static_cast<ULONG>(state.range(1)),
            static_cast<ULONG>(state.range(2)), static_cast<ULONG>(state.range(3))};
}

void BM_ConvertSampleLayout(benchmark::State& state) {
    const Layouts l = LayoutsOf(state);
    auto machine = std::make_unique<platform::Machine>();  // the bounded copy may trace
    std::vector<UCHAR> source(l.sourceBytes());
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<UCHAR>(i * 37 + 11);
    std::vector<UCHAR> destination(l.destinationBytes());
    for (auto _ : state) {
        ConvertSampleLayout(destination.data(), static_cast<ULONG>(destination.size()), source.data(),
                            static_cast<ULONG>(source.size()), l.dstChannels, l.dstBits, l.srcChannels, l.srcBits);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * l.destinationBytes());
    machine.reset();
}

void BM_MemcpyDestinationBytes(benchmark::State& state) {
    const ULONG bytes = LayoutsOf(state).destinationBytes();
    std::vector<UCHAR> source(bytes, 0x5A);
    std::vector<UCHAR> destination(bytes);
    for (auto _ : state) {
        std::memcpy(destination.data(), source.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}

void LayoutArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"srcCh", "srcBits", "dstCh", "dstBits"});
    b->Args({2, 16, 2, 24});
    b->Args({2, 16, 2, 32});
    b->Args({2, 24, 2, 16});
    b->Args({2, 16, 8, 32});
    b->Args({2, 32, 2, 24});
    b->Args({2, 24, 2, 24});  // same layout: the bounded copy
}

BENCHMARK(BM_ConvertSampleLayout)->Apply(LayoutArgs);
BENCHMARK(BM_MemcpyDestinationBytes)->Apply(LayoutArgs);

}  // namespace
