// One render transfer prepared (sized and laid out into packets: pattern,
// feedback or slaved to capture) over 1, 4 and 8 ms at 44.1 kHz, beside memcpy
// of the transfer's bytes; one feedback read of 8, 16 or 32 packets parsed,
// beside memcpy of the bytes it reads. The "allocs" counter is heap
// allocations per transfer in the steady state: 0.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "bench/bench_support.h"

#include "kernel/usbaudio/feedback_parsing.h"
#include "kernel/usbaudio/render_layout.h"
#include "kernel/usbaudio/sample_rate_pattern.h"

namespace {
// Counts the calls to the replaced operator new in the whole process, the benchmark library's own
// included, so only a difference taken across a loop means anything.
std::atomic<long> g_allocations{0};
}

// Our own replacement pair: malloc and free match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would be taken here for exhaustion and throw, so a
    // zero-size request asks for one byte.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

constexpr ULONG kFrameBytes = 8;  // stereo, 32-bit

template <typename Body>
void perTransfer(benchmark::State& state, Body body) {
    // Read after the caller has built its buffers and figures, so that setup stays out of the
    // count. A body that allocates once per pass shows 1.
    const long before = g_allocations.load();
    for (auto _ : state) body();
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocations.load() - before) /
                                                  static_cast<double>(state.iterations()));
}

constexpr const char* kModeNames[] = {"pattern", "feedback", "slaved"};
constexpr ULONG kNominalPacketBytes = 6 * kFrameBytes;  // 48 kHz: 6 frames per microframe

RenderFigures figures(RenderSizing mode) {
    const SampleRatePatternRow* row = FindSampleRatePattern(44100);
    RenderFigures f;
    f.mode = mode;
    f.highSpeed = true;
    f.frameBytes = kFrameBytes;
    f.pattern = {row->highSpeed, row->highSpeedCount};
    f.feedback = 0x58333;  // 5.5125 samples per microframe
    f.nominalPacketBytes = kNominalPacketBytes;
    f.exactRate = true;
    return f;
}

// Sizing and packet layout of one transfer of range(1) ms; range(0) is the mode.
// Slaved, the transfer carries one frame more than nominal, as capture gives
// when the unit's clock runs a little fast.
void BM_PrepareRenderTransfer(benchmark::State& state) {
    const auto mode = static_cast<RenderSizing>(state.range(0));
    const auto periodMs = static_cast<ULONG>(state.range(1));
    const RenderFigures f = figures(mode);
    const ULONG slavedBytes = RenderPacketsPerTransfer(f, periodMs) * kNominalPacketBytes + kFrameBytes;
    RenderCursor cursor;
    RenderPlan plan;
    const ULONG firstBytes =
        mode == RenderSizing::Slaved ? slavedBytes : NextRenderTransferSamples(f, cursor, periodMs) * kFrameBytes;
    perTransfer(state, [&] {
        const ULONG bytes = mode == RenderSizing::Slaved
                                ? slavedBytes
                                : NextRenderTransferSamples(f, cursor, periodMs) * kFrameBytes;
        benchmark::DoNotOptimize(PlanRenderTransfer(f, bytes, periodMs, cursor, plan));
        benchmark::DoNotOptimize(plan.packets[plan.packetCount - 1]);
    });
    bench::ReportPath(state, std::string("render preparation, ") + kModeNames[state.range(0)], firstBytes);
}

void PrepareArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"mode", "ms"});
    for (int mode = 0; mode < 3; ++mode) {
        for (int ms : {1, 4, 8}) b->Args({mode, ms});
    }
}
BENCHMARK(BM_PrepareRenderTransfer)->Apply(PrepareArgs);

// The floors at the transfer sizes above: 44.1 kHz gives 353 frames in 8 ms,
// 177 in 4 and 45 in 1 (the pattern's longer transfers); slaved, 48 kHz.
void PrepareFloorSizes(benchmark::internal::Benchmark* b) {
    for (ULONG frames : {45, 177, 353}) b->Arg(frames * kFrameBytes);
    for (ULONG packets : {8, 32, 64}) b->Arg(packets * kNominalPacketBytes + kFrameBytes);
}
BENCHMARK(bench::MemcpyFloor)->Name("BM_Memcpy")->Apply(PrepareFloorSizes);
BENCHMARK(bench::Copy128Floor)->Name("BM_Copy128")->Apply(PrepareFloorSizes);

// One read of range(0) packets of 4 bytes (16.16 values); the floor is memcpy
// of the bytes it reads.
void BM_ParseFeedbackRead(benchmark::State& state) {
    const auto packets = static_cast<ULONG>(state.range(0));
    bench::Buffers b(4 * packets, 0);
    USBD_ISO_PACKET_DESCRIPTOR table[kMostRenderPackets];
    for (ULONG i = 0; i < packets; ++i) {
        const ULONG v = 0x58333 + (i & 1);
        std::memcpy(b[0] + 4 * i, &v, 4);
        table[i] = {4 * i, 4, USBD_STATUS_SUCCESS};
    }
    perTransfer(state, [&] {
        benchmark::DoNotOptimize(AverageFeedbackPackets(b[0], 4 * packets, table, packets, 0));
    });
    bench::ReportPath(state, "feedback parse", 4.0 * packets);
}
BENCHMARK(BM_ParseFeedbackRead)->ArgName("packets")->Arg(8)->Arg(16)->Arg(32);
void FeedbackFloorSizes(benchmark::internal::Benchmark* b) { b->Arg(32)->Arg(64)->Arg(128); }
BENCHMARK(bench::MemcpyFloor)->Name("BM_Memcpy")->Apply(FeedbackFloorSizes);
BENCHMARK(bench::Copy128Floor)->Name("BM_Copy128")->Apply(FeedbackFloorSizes);

}  // namespace
