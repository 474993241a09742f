// The per-transfer data loops on an adapter without a unit, beside memcpy of the
// bytes each writes, which is the limit:
// - render: two blocks of client data queued (a cyclic buffer's wrap), then one
//   8 ms transfer at 48 kHz filled, 2 x 16-bit client into 2 x 24-bit device;
// - capture: two client regions queued, then one 1 ms capture transfer
//   delivered, 2 x 24-bit device into 2 x 16-bit client.
// Bytes processed are the bytes written. pool_allocations_per_transfer counts
// the pool allocations after warming up: the data-block lookaside must serve
// every block from its cache, so it has to be 0.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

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
constexpr ULONG kRenderFrames = kRate * 8 / 1000;
constexpr ULONG kCaptureFrames = kRate / 1000;
constexpr StreamFormat kClient{WAVE_FORMAT_PCM, 2, 16, kRate, 4};
constexpr StreamFormat kDevice{WAVE_FORMAT_PCM, 2, 24, kRate, 6};
constexpr int kWarmUpTransfers = 4;

// A machine and an adapter made through the create function, never started.
class Rig {
public:
    Rig() : machine_(std::make_unique<platform::Machine>()) {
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
    Rig rig;
    CUSBAudioAdapter* a = rig.adapter();
    if (a == nullptr) {
        state.SkipWithError("CreateUSBAudioAdapter failed");
        return;
    }
    a->ClientFormat(FALSE) = kClient;
    a->DeviceFormat(FALSE) = kDevice;
    a->renderTransferBytes = kRenderFrames * kDevice.blockAlign;
    const ULONG clientBytes = kRenderFrames * kClient.blockAlign;
    const ULONG half = clientBytes / 2;
    std::vector<UCHAR> client(clientBytes);
    for (size_t i = 0; i < client.size(); ++i) client[i] = static_cast<UCHAR>(i * 37 + 11);
    std::vector<UCHAR> transfer(a->renderTransferBytes);

    auto one = [&] {
        a->QueueRenderData(client.data() + half, clientBytes - half);
        a->QueueRenderData(client.data(), half);
        KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLock(&a->renderLock, &handle);
        const ULONG moved = usbaudio::FillRenderTransfer(*a, transfer.data(), clientBytes, nullptr);
        KeReleaseInStackQueuedSpinLock(&handle);
        return moved;
    };
    TimePerTransfer(state, rig, one, clientBytes, a->renderTransferBytes);
}
BENCHMARK(BM_FillRenderTransfer);

// memcpy of the bytes a path writes per transfer (the argument).
void BM_MemcpyTransferBytes(benchmark::State& state) {
    const auto bytes = static_cast<size_t>(state.range(0));
    std::vector<UCHAR> source(bytes, 0x5A);
    std::vector<UCHAR> destination(bytes);
    for (auto _ : state) {
        std::memcpy(destination.data(), source.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_MemcpyTransferBytes)->Name("BM_MemcpyRenderTransferBytes")->Arg(kRenderFrames * kDevice.blockAlign);

void BM_DeliverCaptureRegions(benchmark::State& state) {
    Rig rig;
    CUSBAudioAdapter* a = rig.adapter();
    if (a == nullptr) {
        state.SkipWithError("CreateUSBAudioAdapter failed");
        return;
    }
    a->ClientFormat(TRUE) = kClient;
    a->DeviceFormat(TRUE) = kDevice;
    const ULONG deviceBytes = kCaptureFrames * kDevice.blockAlign;
    const ULONG clientBytes = kCaptureFrames * kClient.blockAlign;
    const ULONG half = clientBytes / 2;
    std::vector<UCHAR> captured(deviceBytes);
    for (size_t i = 0; i < captured.size(); ++i) captured[i] = static_cast<UCHAR>(i * 37 + 11);
    std::vector<UCHAR> client(clientBytes);

    auto one = [&] {
        a->QueueCaptureBuffer(client.data() + half, clientBytes - half, FALSE);
        a->QueueCaptureBuffer(client.data(), half, FALSE);
        usbaudio::OrdinarySpinLock held(&a->captureRegionLock);
        return usbaudio::DeliverCaptureRegions(*a, captured.data(), deviceBytes);
    };
    TimePerTransfer(state, rig, one, clientBytes, clientBytes);
}
BENCHMARK(BM_DeliverCaptureRegions);

BENCHMARK(BM_MemcpyTransferBytes)->Name("BM_MemcpyCaptureClientBytes")->Arg(kCaptureFrames * kClient.blockAlign);

}  // namespace
