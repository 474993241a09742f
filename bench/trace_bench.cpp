// Cost of a trace call: disabled (the common case on every hot path), enabled
// into a consumer that drops the record, and a data dump of one packet.
#include <benchmark/benchmark.h>

#include "platform/trace/wpp.h"

namespace {

constexpr GUID kGuid = {0x5a1e0b77, 0x3c2d, 0x4e9f, {0x80, 0x71, 0x62, 0x53, 0x44, 0x35, 0x26, 0x17}};

class DroppingConsumer final : public platform::TraceConsumer {
public:
    ~DroppingConsumer() override { detach(); }
    void onRecord(const platform::TraceEvent& event) override { benchmark::DoNotOptimize(event.text.data()); }
};

void BM_TraceDisabled(benchmark::State& state) {
    platform::TraceProvider provider("bench_disabled", kGuid);
    platform::registerTraceProvider(provider);
    unsigned value = 0;
    for (auto _ : state) {
        UA_TRACE_VERBOSE(provider, "value %u", value);
        benchmark::DoNotOptimize(++value);
    }
    platform::unregisterTraceProvider(provider);
}
BENCHMARK(BM_TraceDisabled);

platform::TraceProvider g_enabled("bench_enabled", kGuid);
DroppingConsumer g_enabledConsumer;

// Thread 0 sets up before the loop and tears down after it; the benchmark
// library holds the other threads at both ends.
void BM_TraceEnabledFormatted(benchmark::State& state) {
    if (state.thread_index() == 0) {
        platform::registerTraceProvider(g_enabled);
        g_enabledConsumer.attach("bench_enabled");
    }
    unsigned value = 0;
    for (auto _ : state) {
        UA_TRACE_VERBOSE(g_enabled, "value %u status 0x%08X", value, 0xC0000001u);
        ++value;
    }
    if (state.thread_index() == 0) {
        g_enabledConsumer.detach();
        platform::unregisterTraceProvider(g_enabled);
    }
}
BENCHMARK(BM_TraceEnabledFormatted)->ThreadRange(1, 8);

void BM_TraceDumpPacket(benchmark::State& state) {
    platform::TraceProvider provider("bench_dump", kGuid);
    platform::registerTraceProvider(provider);
    DroppingConsumer consumer;
    consumer.attach("bench_dump", TRACE_LEVEL_VERBOSE, TRACE_FLAG_DATA_DUMP);
    UCHAR packet[192] = {};
    for (auto _ : state) UA_TRACE_DUMP(provider, TRACE_FLAG_DATA_DUMP, packet, sizeof(packet));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(sizeof(packet)));
    platform::unregisterTraceProvider(provider);
}
BENCHMARK(BM_TraceDumpPacket);

}  // namespace
