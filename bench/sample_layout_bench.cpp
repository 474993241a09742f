// ConvertSampleLayout for the layouts a client and a unit commonly disagree on,
// over 1, 4 and 8 ms at 48 kHz (48, 192 and 384 frames), beside memcpy of the
// destination's bytes, which is the floor. Bytes are destination bytes.
#include <benchmark/benchmark.h>

#include <set>
#include <string>

#include "bench/bench_support.h"
#include "kernel/adapter/sample_layout.h"

namespace {

// Sample widths must be whole bytes, since the bits are divided by 8 before multiplying: 48 frames
// of 2 x 24-bit give 48 * 2 * 3 = 288 bytes. Both sides share one frame count, so a conversion
// changes channels and width but never the length in time.
struct Layouts {
    ULONG srcChannels, srcBits, dstChannels, dstBits, frames;
    ULONG sourceBytes() const { return frames * srcChannels * (srcBits / 8); }
    ULONG destinationBytes() const { return frames * dstChannels * (dstBits / 8); }
    std::string name() const {
        return "conversion " + std::to_string(srcChannels) + "x" + std::to_string(srcBits) + ">" +
               std::to_string(dstChannels) + "x" + std::to_string(dstBits);
    }
};

// Reads the arguments by position, so the order here has to match the one LayoutArgs passes to
// Args.
Layouts LayoutsOf(const benchmark::State& state) {
    return {static_cast<ULONG>(state.range(0)), static_cast<ULONG>(state.range(1)),
            static_cast<ULONG>(state.range(2)), static_cast<ULONG>(state.range(3)),
            static_cast<ULONG>(state.range(4))};
}

void BM_ConvertSampleLayout(benchmark::State& state) {
    const Layouts l = LayoutsOf(state);
    auto machine = bench::MakeMachine();  // the bounded copy may trace
    bench::Buffers b(l.sourceBytes(), l.destinationBytes());
    b.FillPattern(0);
    for (auto _ : state) {
        // The two sizes can differ widely: 2x16>8x32 at 48 frames reads 192 bytes and writes 1536.
        ConvertSampleLayout(b[1], l.destinationBytes(), b[0], l.sourceBytes(), l.dstChannels, l.dstBits,
                            l.srcChannels, l.srcBits);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * l.destinationBytes());
    bench::ReportPath(state, l.name(), l.destinationBytes());
    machine.reset();
}

// The trailing 0 is a placeholder for frames; the argument builders below pair each layout with
// every entry of kFrames.
constexpr Layouts kLayouts[] = {
    {2, 16, 2, 24, 0}, {2, 16, 2, 32, 0}, {2, 24, 2, 16, 0}, {2, 24, 2, 32, 0}, {2, 32, 2, 16, 0},
    {2, 32, 2, 24, 0}, {2, 8, 2, 16, 0},  {2, 16, 2, 8, 0},  {2, 16, 8, 32, 0}, {8, 24, 2, 16, 0},
    {2, 24, 2, 24, 0},  // same layout: the bounded copy
};
constexpr ULONG kFrames[] = {48, 192, 384};

void LayoutArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"srcCh", "srcBits", "dstCh", "dstBits", "frames"});
    for (const Layouts& l : kLayouts) {
        for (ULONG frames : kFrames) b->Args({l.srcChannels, l.srcBits, l.dstChannels, l.dstBits, frames});
    }
}

// Different layouts can reach the same size, and the set keeps one floor run for each: 2x32 at 192
// frames and 8x32 at 48 are both 1536 bytes.
void FloorArgs(benchmark::internal::Benchmark* b) {
    std::set<ULONG> sizes;
    // Taken by value because the table is constexpr and frames is filled in on the copy.
    for (Layouts l : kLayouts) {
        for (ULONG frames : kFrames) {
            l.frames = frames;
            sizes.insert(l.destinationBytes());
        }
    }
    for (ULONG bytes : sizes) b->Arg(bytes);
}

BENCHMARK(BM_ConvertSampleLayout)->Apply(LayoutArgs);
BENCHMARK(bench::MemcpyFloor)->Name("BM_Memcpy")->Apply(FloorArgs);
BENCHMARK(bench::Copy128Floor)->Name("BM_Copy128")->Apply(FloorArgs);

}  // namespace
