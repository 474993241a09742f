// The output mixer: each mix kernel over 1, 4 and 8 ms of 2-channel frames at
// 48 kHz beside memcpy of the same bytes, and the output-only session's path as
// a render DPC runs it (a write into the playback ring, the mixer's read into
// its scratch and the kernel into the transfer) beside memcpy in and out.
// Bytes are the transfer's bytes mixed. pool_allocations counts the pool
// allocations of the timed loop, which must be none.
#include <benchmark/benchmark.h>

#include <cstring>
#include <set>
#include <string>

#include "bench/bench_support.h"
#include "kernel/adapter/mix_kernels.h"
#include "kernel/adapter/usb_audio_adapter.h"
#include "kernel/usbaudio/allocation_settings.h"
#include "platform/km/pool.h"

namespace {

constexpr ULONG kChannels = 2;
constexpr ULONG kFrames[] = {48, 192, 384};
constexpr ULONG kBits[] = {16, 24, 32};

ULONG BytesOf(ULONG bits, ULONG frames) { return frames * kChannels * (bits / 8); }

void BM_MixKernel(benchmark::State& state) {
    const auto bits = static_cast<ULONG>(state.range(0));
    const ULONG bytes = BytesOf(bits, static_cast<ULONG>(state.range(1)));
    const MixKernel kernel = SelectMixKernel(bits, FALSE);
    bench::Buffers b(bytes, bytes);
    b.FillPattern(0);
    b.FillPattern(1);
    const ULONG samples = bytes / (bits / 8);
    for (auto _ : state) {
        kernel(b[1], b[0], samples);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
    bench::ReportPath(state, "mix kernel " + std::to_string(bits) + "-bit", bytes);
}

// An adapter made for the mixer alone: the render format, an output-only
// session's playback ring and the mixer started.
void BM_OutputOnlyMix(benchmark::State& state) {
    const auto bits = static_cast<ULONG>(state.range(0));
    const ULONG bytes = BytesOf(bits, static_cast<ULONG>(state.range(1)));
    auto machine = bench::MakeMachine();
    SelectDriverAllocationSettings();
    PUNKNOWN unknown = nullptr;
    if (CreateUSBAudioAdapter(&unknown, IID_IUSBAudioAdapter, nullptr, NonPagedPool) != STATUS_SUCCESS) {
        state.SkipWithError("no adapter");
        return;
    }
    auto* a = static_cast<CUSBAudioAdapter*>(static_cast<IUSBAudioAdapter*>(unknown));
    {
        const ULONG frameBytes = kChannels * bits / 8;
        a->asioMixer.adapter = a;
        a->DeviceFormat(Direction::Render) = {WAVE_FORMAT_PCM, kChannels, bits, 48000, frameBytes};
        a->renderTransferBytes = bytes;
        CAudioFifo& ring = a->asioTransport.playbackRing;
        bench::Buffers b(bytes, bytes);
        b.FillPattern(0);
        b.FillPattern(1);
        if (ring.Allocate(frameBytes, 3 * bytes / frameBytes, 0) != STATUS_SUCCESS ||
            a->asioMixer.Start() != STATUS_SUCCESS) {
            state.SkipWithError("no session");
        } else {
            ring.Start();
            ring.Write(b[0], bytes, FALSE);  // one transfer of latency, as a session runs
            const uint64_t allocationsBefore = machine->pool().allocationCount();
            for (auto _ : state) {
                benchmark::DoNotOptimize(ring.Write(b[0], bytes, FALSE));
                a->asioMixer.MixIntoBuffer(bytes, b[1]);
                benchmark::ClobberMemory();
            }
            state.counters["pool_allocations"] =
                static_cast<double>(machine->pool().allocationCount() - allocationsBefore);
            state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
            bench::ReportPath(state, "output-only mix " + std::to_string(bits) + "-bit", bytes,
                              "memcpy,memcpy in+out");
        }
        a->asioMixer.Stop();
        ring.Free();
    }
    static_cast<IUSBAudioAdapter*>(a)->Release();
    machine.reset();
}

// The output-only path's own floor: the client's bytes into a ring and out into the transfer.
void BM_MemcpyInAndOut(benchmark::State& state) {
    const auto bytes = static_cast<size_t>(state.range(0));
    bench::Buffers b(bytes, bytes, bytes);
    b.FillPattern(0);
    for (auto _ : state) {
        std::memcpy(b[1], b[0], bytes);
        benchmark::ClobberMemory();
        std::memcpy(b[2], b[1], bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
    bench::ReportFloor(state, "memcpy in+out", static_cast<double>(bytes));
}

void MixArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"bits", "frames"});
    for (ULONG bits : kBits) {
        for (ULONG frames : kFrames) b->Args({bits, frames});
    }
}

void FloorArgs(benchmark::internal::Benchmark* b) {
    std::set<ULONG> sizes;
    for (ULONG bits : kBits) {
        for (ULONG frames : kFrames) sizes.insert(BytesOf(bits, frames));
    }
    for (ULONG bytes : sizes) b->Arg(bytes);
}

BENCHMARK(BM_MixKernel)->Apply(MixArgs);
BENCHMARK(BM_OutputOnlyMix)->Apply(MixArgs);
BENCHMARK(bench::MemcpyFloor)->Name("BM_Memcpy")->Apply(FloorArgs);
BENCHMARK(bench::Copy128Floor)->Name("BM_Copy128")->Apply(FloorArgs);
BENCHMARK(BM_MemcpyInAndOut)->Apply(FloorArgs);

}  // namespace
