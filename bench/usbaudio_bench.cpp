// One render transfer prepared (pattern, feedback, layout) and one feedback read
// parsed, beside a memcpy of the same transfer's bytes as the floor. The
// "allocs" counter is heap allocations per transfer in the steady state: 0.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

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
constexpr ULONG kPeriodMs = 8;    // 64 microframes at high speed

template <typename Body>
void perTransfer(benchmark::State& state, Body body) {
    // Read after the caller has built its buffers and figures, so that setup stays out of the
    // count. A body that allocates once per pass shows 1.
    const long before = g_allocations.load();
    for (auto _ : state) body();
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocations.load() - before) /
                                                  static_cast<double>(state.iterations()));
}

RenderFigures figures(RenderSizing mode) {
    const SampleRatePatternRow* row = FindSampleRatePattern(44100);
    RenderFigures f;
    f.mode = mode;
    f.highSpeed = true;
    f.frameBytes = kFrameBytes;
    f.pattern = {row->highSpeed, row->highSpeedCount};
    // 16.16 fixed point: 5 whole samples, and 0x8333 / 0x10000 = 0.5125 of one.
    f.feedback = 0x58333;  // 5.5125 samples per microframe
    return f;
}

void BM_PrepareRenderTransfer(benchmark::State& state) {
    const RenderFigures f = figures(state.range(0) == 0 ? RenderSizing::Pattern : RenderSizing::ExplicitFeedback);
    // The cursor outlives the body, so each transfer carries on where the last one ended. 8 ms at
    // 44100 Hz is 352.8 frames, which no single whole count can keep up.
    RenderCursor cursor;
    RenderPlan plan;
    perTransfer(state, [&] {
        // The size comes first because the plan takes it as input; both calls share the cursor.
        const ULONG bytes = NextRenderTransferSamples(f, cursor, kPeriodMs) * kFrameBytes;
        benchmark::DoNotOptimize(PlanRenderTransfer(f, bytes, kPeriodMs, cursor, plan));
        benchmark::DoNotOptimize(plan.packets[plan.packetCount - 1]);
    });
    state.SetLabel(state.range(0) == 0 ? "pattern" : "feedback");
}
BENCHMARK(BM_PrepareRenderTransfer)->Arg(0)->Arg(1);

void BM_MemcpyTransferFloor(benchmark::State& state) {
    // 352.8 frames rounded up: 353 x 8 = 2824 bytes.
    const size_t bytes = 353 * kFrameBytes;  // 8 ms at 44100 Hz
    std::vector<UCHAR> from(bytes, 0x5A), to(bytes);
    perTransfer(state, [&] {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::ClobberMemory();
    });
}
BENCHMARK(BM_MemcpyTransferFloor);

void BM_ParseFeedbackRead(benchmark::State& state) {
    constexpr ULONG kPackets = 32;  // 4 ms of microframes
    std::vector<UCHAR> buffer(4 * kPackets);
    USBD_ISO_PACKET_DESCRIPTOR table[kPackets];
    for (ULONG i = 0; i < kPackets; ++i) {
        // Neighbouring packets differ by one unit in the last place, so the average is not taken
        // over identical values.
        const ULONG v = 0x58333 + (i & 1);
        std::memcpy(&buffer[4 * i], &v, 4);
        // The entry must point at the four bytes just copied: packet 3 has offset 12 and length 4.
        table[i] = {4 * i, 4, USBD_STATUS_SUCCESS};
    }
    perTransfer(state, [&] {
        benchmark::DoNotOptimize(AverageFeedbackPackets(buffer.data(), 4 * kPackets, table, kPackets, 0));
    });
}
BENCHMARK(BM_ParseFeedbackRead);

}  // namespace
