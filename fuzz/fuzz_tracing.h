// The driver's trace provider with a consumer at the verbose level, so that every
// message's arguments are formatted too, and the records dropped. Once per
// process: it holds no thread and nothing of a machine.
#pragma once

#include "kernel/usbaudio/driver_trace.h"
#include "platform/trace/trace.h"

namespace fuzzing {

class DiscardingConsumer final : public platform::TraceConsumer {
public:
    ~DiscardingConsumer() override { detach(); }
    void onRecord(const platform::TraceEvent&) override {}
};

struct Tracing {
    Tracing() {
        platform::registerTraceProvider(g_usbAudioTrace);
        consumer.attach("vkm90audio", TRACE_LEVEL_VERBOSE);
    }
    DiscardingConsumer consumer;
};

}  // namespace fuzzing
