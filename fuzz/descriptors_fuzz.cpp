// Plugs a unit made of arbitrary bytes (an 18-byte device descriptor followed by
// the configuration descriptor) and runs the driver's read, parse and
// configuration of it: Init, the descriptor model, Configure, then every
// alternate, the entities' queries and the model's report. Nothing may read out
// of bounds, hang or leak pool.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "kernel/usbaudio/allocation_settings.h"
#include "kernel/usbaudio/audio_function.h"
#include "kernel/usbaudio/driver_trace.h"
#include "platform/km/pool.h"
#include "platform/machine.h"
#include "platform/trace/trace.h"
#include "platform/usb/host_controller.h"
#include "platform/usb/unit_catalogue.h"
#include "platform/usb/usbdlib.h"
#include "tools/common/model_report.h"

namespace {

// Formats every trace so that the messages' arguments are exercised too.
class DiscardingConsumer final : public platform::TraceConsumer {
public:
    ~DiscardingConsumer() override { detach(); }
    void onRecord(const platform::TraceEvent&) override {}
};

// The machine with its USB host controller, renewed now and then so that the
// ports of earlier inputs do not pile up.
class World {
public:
    World() {
        platform::registerTraceProvider(g_usbAudioTrace);
        consumer_.attach("vkm90audio", TRACE_LEVEL_VERBOSE);
        boot();
    }
    platform::usb::HostController& hc() {
        if (++inputs_ % kInputsPerMachine == 0) {
            shutdown();
            boot();
        }
        return machine_->usb();
    }
    platform::Machine& machine() { return *machine_; }

private:
    static constexpr unsigned kInputsPerMachine = 256;
    void boot() {
        machine_ = std::make_unique<platform::Machine>();
        SelectDriverAllocationSettings();  // as the device start does
    }
    void shutdown() { machine_.reset(); }  // runs the leak checks

    DiscardingConsumer consumer_;
    std::unique_ptr<platform::Machine> machine_;
    unsigned inputs_ = 0;
};

World& world() {
    static World* w = new World;
    return *w;
}

void exerciseEntities(CUSBAudioCL& f) {
    char name[32];
    for (CUSBAudioEntity* e = f.entities; e != nullptr; e = e->next) {
        e->GetName(name, sizeof(name));
        e->GetSourceID(0);
        if (e->IsClock()) {
            auto* clock = static_cast<CUSBAudioClock*>(e);
            ULONG low = 0;
            ULONG high = 0;
            clock->GetSampleRateRange(&low, &high, 0, 0xFFFFFFFF);
            clock->IsSampleRateSupported(48000);
            clock->IsValid();
        } else if (e->IsTerminal()) {
            static_cast<CUSBAudioTerminal*>(e)->IsConnected();
        } else if (e->GetSubtype() == 6) {
            auto* unit = static_cast<CUSBAudioFeatureUnit*>(e);
            for (ULONG control = 0; control < 16; ++control) unit->HasControl(control);
        }
    }
}

void exerciseAlternates(CUSBAudioCL& f) {
    for (AudioStreamingInterface* s = f.streamingInterfaces; s != nullptr; s = s->next) {
        for (ULONG a = 0; a < s->alternateCount && a < 8; ++a) {
            if (!NT_SUCCESS(f.SelectAlternate(s->interfaceNumber, static_cast<UCHAR>(a)))) continue;
            s->currentAlternate = a;
            f.ResolvePipes();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& w = world();
    platform::usb::HostController& hc = w.hc();
    auto unit = platform::usb::unitFromBytes(platform::usb::Bytes(data, data + size), "fuzz");
    if (!unit) return 0;
    // Nothing streams here: a small recorder keeps opening endpoints cheap.
    unit->behaviour.streams.recorderBytes = 4096;
    const ULONG port = hc.plug(std::move(*unit));
    {
        auto function = std::make_unique<CUSBAudioCL>();
        if (NT_SUCCESS(function->Initialize(hc.pdo(port), 16)) && NT_SUCCESS(function->Configure())) {
            ua::machine::modelJson(*function);
            exerciseEntities(*function);
            exerciseAlternates(*function);
        }
    }
    hc.unplug(port);
    hc.reap();
    // The driver gave back all it took, the bus library's configuration URBs included.
    platform::PoolTracker& pool = w.machine().pool();
    if (pool.outstandingCount(USBAUDIO_POOL_TAG) != 0 || pool.outstandingCount(USBD_POOL_TAG) != 0) std::abort();
    return 0;
}
