// The per-transfer data loops on an adapter without a unit, beside memcpy of the
// bytes each writes, which is the floor:
// - render: two blocks of client data queued (a cyclic buffer's wrap), then one
//   transfer of 1, 4 or 8 ms at 48 kHz filled, 2 x 16-bit client into 2 x 24-bit device;
// - capture: two client regions queued, then one capture transfer delivered,
//   2 x 24-bit device into 2 x 16-bit client: 1 ms as streams run, 4 and 8 ms
//   to separate the per-byte cost from the fixed one.
// Bytes are the bytes written. pool_allocations_per_transfer counts the pool
// allocations after warming up: the data-block lookaside must serve every block
// from its cache, so it has to be 0.
#include <benchmark/benchmark.h>

#include <memory>

#include "bench/bench_support.h"
#include "kernel/adapter/queued_lock.h"
#include "kernel/adapter/transfer_processing.h"
#include "kernel/adapter/usb_audio_adapter.h"
#include "kernel/usbaudio/allocation_settings.h"
#include "kernel/usbaudio/driver_trace.h"
#include "platform/km/pool.h"
#include "platform/machine.h"
#include "platform/portcls/mmreg.h"
#include "platform/trace/trace.h"

namespace {

constexpr ULONG kRate = 48000;
constexpr ULONG kFramesPerMs = kRate / 1000;
constexpr StreamFormat kClient{WAVE_FORMAT_PCM, 2, 16, kRate, 4};
constexpr StreamFormat kDevice{WAVE_FORMAT_PCM, 2, 24, kRate, 6};
constexpr int kWarmUpTransfers = 4;

// A machine and an adapter made through the create function, never started.
class Rig {
public:
    Rig() : machine_(bench::MakeMachine()) {
        SelectDriverAllocationSettings();
        platform::registerTraceProvider(g_usbAudioTrace);
        PUNKNOWN unknown = nullptr;
        if (CreateUSBAudioAdapter(&unknown, IID_IUSBAudioAdapter, nullptr, NonPagedPool) == STATUS_SUCCESS) {
            adapter_ = static_cast<CUSBAudioAdapter*>(static_cast<IUSBAudioAdapter*>(unknown));
        }
    }
    ~Rig() {
        if (adapter_ != nullptr) static_cast<IUSBAudioAdapter*>(adapter_)->Release();
        platform::unregisterTraceProvider(g_usbAudioTrace);
        machine_.reset();  // the leak checks
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    CUSBAudioAdapter* adapter() { return adapter_; }
    uint64_t allocations() const { return machine_->pool().allocationCount(); }

private:
    std::unique_ptr<platform::Machine> machine_;
    CUSBAudioAdapter* adapter_ = nullptr;
};

// Warms up, then times `one` per iteration and counts the pool allocations it
// makes; false (with the error set) when the warm-up did not move `expected`.
template <typename One>
bool TimePerTransfer(benchmark::State& state, Rig& rig, One one, ULONG expected, int64_t bytesWritten) {
    ULONG moved = 0;
    for (int i = 0; i < kWarmUpTransfers; ++i) moved = one();
    if (moved != expected) {
        state.SkipWithError("the warm-up moved less than it was given");
        return false;
    }
    const uint64_t before = rig.allocations();
    for (auto _ : state) {
        one();
        benchmark::ClobberMemory();
    }
    state.counters["pool_allocations_per_transfer"] =
        benchmark::Counter(static_cast<double>(rig.allocations() - before), benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytesWritten);
    return true;
}

void BM_FillRenderTransfer(benchmark::State& state) {
    const auto frames = static_cast<ULONG>(state.range(0)) * kFramesPerMs;
    Rig rig;
    CUSBAudioAdapter* a = rig.adapter();
    if (a == nullptr) {
        state.SkipWithError("CreateUSBAudioAdapter failed");
        return;
    }
    a->ClientFormat(Direction::Render) = kClient;
    a->DeviceFormat(Direction::Render) = kDevice;
    a->renderTransferBytes = frames * kDevice.blockAlign;
    const ULONG clientBytes = frames * kClient.blockAlign;
    const ULONG half = clientBytes / 2;
    bench::Buffers b(clientBytes, a->renderTransferBytes);
    b.FillPattern(0);
    UCHAR* client = b[0];
    UCHAR* transfer = b[1];

    auto one = [&] {
        a->QueueRenderData(client + half, clientBytes - half);
        a->QueueRenderData(client, half);
        KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLock(&a->renderLock, &handle);
        const ULONG moved = usbaudio::FillRenderTransfer(*a, transfer, clientBytes, nullptr);
        KeReleaseInStackQueuedSpinLock(&handle);
        return moved;
    };
    if (TimePerTransfer(state, rig, one, clientBytes, a->renderTransferBytes)) {
        bench::ReportPath(state, "FillRenderTransfer", a->renderTransferBytes);
    }
}
BENCHMARK(BM_FillRenderTransfer)->ArgName("ms")->Arg(1)->Arg(4)->Arg(8);
void RenderFloorSizes(benchmark::internal::Benchmark* b) {
    for (ULONG ms : {1, 4, 8}) b->Arg(ms * kFramesPerMs * kDevice.blockAlign);
}
BENCHMARK(bench::MemcpyFloor)->Name("BM_Memcpy")->Apply(RenderFloorSizes);
BENCHMARK(bench::Copy128Floor)->Name("BM_Copy128")->Apply(RenderFloorSizes);

void BM_DeliverCaptureRegions(benchmark::State& state) {
    const auto frames = static_cast<ULONG>(state.range(0)) * kFramesPerMs;
    Rig rig;
    CUSBAudioAdapter* a = rig.adapter();
    if (a == nullptr) {
        state.SkipWithError("CreateUSBAudioAdapter failed");
        return;
    }
    a->ClientFormat(Direction::Capture) = kClient;
    a->DeviceFormat(Direction::Capture) = kDevice;
    const ULONG deviceBytes = frames * kDevice.blockAlign;
    const ULONG clientBytes = frames * kClient.blockAlign;
    const ULONG half = clientBytes / 2;
    bench::Buffers b(deviceBytes, clientBytes);
    b.FillPattern(0);
    UCHAR* captured = b[0];
    UCHAR* client = b[1];

    auto one = [&] {
        a->QueueCaptureBuffer(client + half, clientBytes - half, FALSE);
        a->QueueCaptureBuffer(client, half, FALSE);
        usbaudio::OrdinarySpinLock held(&a->captureRegionLock);
        const ULONG delivered = usbaudio::DeliverCaptureRegions(*a, captured, deviceBytes);
        return delivered;
    };
    if (TimePerTransfer(state, rig, one, clientBytes, clientBytes)) {
        bench::ReportPath(state, "DeliverCaptureRegions", clientBytes);
    }
}
BENCHMARK(BM_DeliverCaptureRegions)->ArgName("ms")->Arg(1)->Arg(4)->Arg(8);
void CaptureFloorSizes(benchmark::internal::Benchmark* b) {
    for (ULONG ms : {1, 4, 8}) b->Arg(ms * kFramesPerMs * kClient.blockAlign);
}
BENCHMARK(bench::MemcpyFloor)->Name("BM_Memcpy")->Apply(CaptureFloorSizes);
BENCHMARK(bench::Copy128Floor)->Name("BM_Copy128")->Apply(CaptureFloorSizes);

}  // namespace
