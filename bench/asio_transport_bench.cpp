// The private interface's copies per request: a READ filled out of the capture
// ring (the transfer side writes the bytes into the ring first, as capture
// does) and a duplex WRITE copied into the playback ring (the mixer side takes
// them out after, as the render path does). Each operation is two copies of
// its bytes, beside memcpy of the same bytes in and out, which is the floor;
// the fixed part holds the request's queueing, cancel routine and completion.
// Requests are buffered I/O, the buffer the system buffer, so the copies are
// the transport's own. Sizes: 1 ms at 48 kHz of 2 x 32-bit (384 B), a 256-frame
// buffer of 8 x 32-bit (8 KiB) and 768 frames of 32 x 32-bit (96 KiB). Pool
// allocations are counted per operation over the timed loop.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "bench/bench_support.h"
#include "kernel/adapter/asio_transport.h"
#include "kernel/usbaudio/allocation_settings.h"
#include "platform/km/io.h"
#include "platform/km/pool.h"
#include "platform/machine.h"

namespace {

constexpr ULONG kFrameBytes = 4;

// Stops the completion at the bench, which reuses the request.
NTSTATUS Reclaim(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }

// A request as the I/O manager hands a buffered READ or WRITE to the driver.
class Request {
public:
    Request(UCHAR major, PVOID buffer, ULONG length) : major_(major), buffer_(buffer), length_(length) {
        irp_ = IoAllocateIrp(2, FALSE);
    }
    ~Request() {
        if (irp_ != nullptr) IoFreeIrp(irp_);
    }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    bool ok() const { return irp_ != nullptr; }

    PIRP Prepare() {
        IoReuseIrp(irp_, STATUS_SUCCESS);
        IoSetNextIrpStackLocation(irp_);
        IoSetCompletionRoutine(irp_, Reclaim, nullptr, TRUE, TRUE, TRUE);
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp_);
        stack->MajorFunction = major_;
        if (major_ == IRP_MJ_READ) {
            stack->Parameters.Read.Length = length_;
        } else {
            stack->Parameters.Write.Length = length_;
        }
        IoSetNextIrpStackLocation(irp_);
        irp_->AssociatedIrp.SystemBuffer = buffer_;
        return irp_;
    }

private:
    UCHAR major_;
    PVOID buffer_;
    ULONG length_;
    PIRP irp_ = nullptr;
};

struct Fixture {
    Fixture() {
        machine = bench::MakeMachine();
        SelectDriverAllocationSettings();
        std::memset(&device, 0, sizeof(device));
        device.Flags = DO_BUFFERED_IO;
        transport = std::make_unique<CAsioTransport>();
        transport->Init(nullptr, &device);
    }
    ~Fixture() {
        transport->captureRing.Free();
        transport->playbackRing.Free();
        transport.reset();
        machine.reset();
    }
    std::unique_ptr<platform::Machine> machine;
    DEVICE_OBJECT device;
    std::unique_ptr<CAsioTransport> transport;
};

void BM_AsioReadCopy(benchmark::State& state) {
    const ULONG bytes = static_cast<ULONG>(state.range(0));
    Fixture f;
    CAsioTransport& t = *f.transport;
    if (t.AllocateFifoPair(kFrameBytes, (3 * bytes) / kFrameBytes + 7, 0, 0, 0) != STATUS_SUCCESS) {
        state.SkipWithError("AllocateFifoPair failed");
        return;
    }
    t.captureRing.Start();
    bench::Buffers b(bytes, bytes);
    b.FillPattern(0);
    {
        Request read(IRP_MJ_READ, b[1], bytes);
        if (!read.ok()) {
            state.SkipWithError("IoAllocateIrp failed");
            return;
        }
        const uint64_t allocationsBefore = f.machine->pool().allocationCount();
        for (auto _ : state) {
            t.captureRing.Write(b[0], bytes, FALSE);
            PIRP irp = read.Prepare();
            IoMarkIrpPending(irp);
            IrpQueueAppend(&t.requestList, irp, &t.requestLock);
            if (t.CompleteQueuedRead() != 1) {
                state.SkipWithError("READ not completed");
                break;
            }
            benchmark::ClobberMemory();
        }
        state.counters["pool_allocations"] = benchmark::Counter(
            static_cast<double>(f.machine->pool().allocationCount() - allocationsBefore),
            benchmark::Counter::kAvgIterations);
        if (std::memcmp(b[0], b[1], bytes) != 0) state.SkipWithError("READ did not deliver the ring's bytes");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes * 2);
    bench::ReportPath(state, "asio READ from capture ring", bytes, "memcpy in+out");
}
BENCHMARK(BM_AsioReadCopy)->Arg(384)->Arg(8192)->Arg(98304);

void BM_AsioDuplexWriteCopy(benchmark::State& state) {
    const ULONG bytes = static_cast<ULONG>(state.range(0));
    Fixture f;
    CAsioTransport& t = *f.transport;
    if (t.AllocateFifoPair(kFrameBytes, (3 * bytes) / kFrameBytes + 7, kFrameBytes, (3 * bytes) / kFrameBytes + 7,
                           0) != STATUS_SUCCESS) {
        state.SkipWithError("AllocateFifoPair failed");
        return;
    }
    t.playbackRing.Start();
    bench::Buffers b(bytes, bytes);
    b.FillPattern(0);
    {
        Request write(IRP_MJ_WRITE, b[0], bytes);
        if (!write.ok()) {
            state.SkipWithError("IoAllocateIrp failed");
            return;
        }
        const uint64_t allocationsBefore = f.machine->pool().allocationCount();
        for (auto _ : state) {
            PIRP irp = write.Prepare();
            if (t.WriteToOutputFifo(irp) != STATUS_SUCCESS || irp->IoStatus.Information != bytes) {
                state.SkipWithError("WRITE not taken whole");
                break;
            }
            t.playbackRing.Read(b[1], bytes, FALSE);
            benchmark::ClobberMemory();
        }
        state.counters["pool_allocations"] = benchmark::Counter(
            static_cast<double>(f.machine->pool().allocationCount() - allocationsBefore),
            benchmark::Counter::kAvgIterations);
        if (std::memcmp(b[0], b[1], bytes) != 0) state.SkipWithError("the ring did not hold the WRITE's bytes");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes * 2);
    bench::ReportPath(state, "asio duplex WRITE into playback ring", bytes, "memcpy in+out");
}
BENCHMARK(BM_AsioDuplexWriteCopy)->Arg(384)->Arg(8192)->Arg(98304);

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
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes) * 2);
    bench::ReportFloor(state, "memcpy in+out", static_cast<double>(bytes));
}
BENCHMARK(BM_MemcpyInAndOut)->Arg(384)->Arg(8192)->Arg(98304);

}  // namespace
