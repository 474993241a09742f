// The ring's copies for one transfer: a Write of the transfer's bytes and a
// Read of as many, beside memcpy of the same bytes in and out, which is the
// floor. Sizes: 1 ms at 48 kHz of 2 x 32-bit (384 B), 8 ms of 8 x 24-bit at
// 96 kHz (18 KiB) and 768 frames of 32 x 32-bit (96 KiB). The ring holds three
// transfers and a little, so the offsets walk round and the copies wrap.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "bench/bench_support.h"
#include "kernel/adapter/audio_fifo.h"
#include "kernel/adapter/lock_ranks.h"
#include "kernel/usbaudio/allocation_settings.h"
#include "platform/km/pool.h"
#include "platform/machine.h"

namespace {

constexpr ULONG kFrameBytes = 4;

void BM_RingWriteRead(benchmark::State& state) {
    const ULONG bytes = static_cast<ULONG>(state.range(0));
    auto machine = bench::MakeMachine();
    SelectDriverAllocationSettings();
    {
        CAudioFifo ring(usbaudio::kFifoPlayback);
        if (ring.Allocate(kFrameBytes, (3 * bytes) / kFrameBytes + 7, 0) != STATUS_SUCCESS) {
            state.SkipWithError("Allocate failed");
            return;
        }
        ring.Start();
        bench::Buffers b(bytes, bytes);
        b.FillPattern(0);
        ring.Write(b[0], bytes, FALSE);  // one transfer of latency, as a session runs
        const uint64_t allocationsBefore = machine->pool().allocationCount();
        for (auto _ : state) {
            benchmark::DoNotOptimize(ring.Write(b[0], bytes, FALSE));
            benchmark::DoNotOptimize(ring.Read(b[1], bytes, FALSE));
            benchmark::ClobberMemory();
        }
        state.counters["pool_allocations"] =
            static_cast<double>(machine->pool().allocationCount() - allocationsBefore);
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes * 2);
        bench::ReportPath(state, "ring write+read", bytes, "memcpy in+out");
        ring.Free();
    }
    machine.reset();
}
BENCHMARK(BM_RingWriteRead)->Arg(384)->Arg(18432)->Arg(98304);

void BM_MemcpyInAndOut(benchmark::State& state) {
    const size_t bytes = static_cast<size_t>(state.range(0));
    bench::Buffers b(bytes, 3 * bytes + 28, bytes);
    b.FillPattern(0);
    for (auto _ : state) {
        std::memcpy(b[1], b[0], bytes);
        benchmark::ClobberMemory();
        std::memcpy(b[2], b[1], bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes * 2);
    bench::ReportFloor(state, "memcpy in+out", static_cast<double>(bytes));
}
BENCHMARK(BM_MemcpyInAndOut)->Arg(384)->Arg(18432)->Arg(98304);

// The floor under the ring's own work: the two lock round trips of one Write
// and one Read on a ranked spin lock, with the verifier's checks on (checks:1,
// as the tests run, the lock-order checker seeing each) and on the benchmarks'
// free build (checks:0).
void BM_RankedLockRoundTrips(benchmark::State& state) {
    // Ranks live as long as their machine.
    platform::Machine machine(state.range(0) != 0 ? platform::MachineOptions{} : bench::BenchMachineOptions());
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    usbaudio::RankDriverLock(&lock, usbaudio::DriverLock::PlaybackRingLock);
    for (auto _ : state) {
        for (int i = 0; i < 2; ++i) {
            KLOCK_QUEUE_HANDLE handle;
            KeAcquireInStackQueuedSpinLock(&lock, &handle);
            KeReleaseInStackQueuedSpinLock(&handle);
        }
        benchmark::ClobberMemory();
    }
    usbaudio::UnrankDriverLock(&lock);
}
BENCHMARK(BM_RankedLockRoundTrips)->ArgName("checks")->Arg(1)->Arg(0);

}  // namespace
