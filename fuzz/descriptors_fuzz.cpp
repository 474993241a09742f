// Plugs a unit made of arbitrary bytes (an 18-byte device descriptor followed by
// the configuration descriptor) and runs the driver's read, parse and
// configuration of it: Init, the descriptor model, Configure, then every
// alternate, the entities' queries and the model's report. Nothing may read out
// of bounds, hang or leak: each input runs on a machine of its own, whose
// teardown checks pool, threads and objects, so nothing outlives the input and
// libFuzzer's own leak check sees every input start and end clean.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>

#include "fuzz/fuzz_tracing.h"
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

using fuzzing::Tracing;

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

// The alternate numbers the configuration declares for `number`, whatever the
// driver made of them.
std::set<UCHAR> declaredAlternates(const platform::usb::Bytes& bytes, UCHAR number) {
    std::set<UCHAR> out;
    for (size_t p = 18; p + 4 <= bytes.size() && bytes[p] >= 2; p += bytes[p]) {
        if (bytes[p + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && bytes[p] >= 9 && bytes[p + 2] == number) {
            out.insert(bytes[p + 3]);
        }
    }
    return out;
}

// Every alternate of every streaming interface: those the driver counted, with
// their pipes resolved, and any other the descriptors declare.
void exerciseAlternates(CUSBAudioCL& f, const platform::usb::Bytes& bytes) {
    for (AudioStreamingInterface* s = f.streamingInterfaces; s != nullptr; s = s->next) {
        std::set<UCHAR> alternates = declaredAlternates(bytes, s->interfaceNumber);
        for (ULONG a = 0; a < s->alternateCount && a <= 0xFF; ++a) alternates.insert(static_cast<UCHAR>(a));
        for (UCHAR a : alternates) {
            if (!NT_SUCCESS(f.SelectAlternate(s->interfaceNumber, a)) || a >= s->alternateCount) continue;
            s->currentAlternate = a;
            f.ResolvePipes();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Tracing* tracing = new Tracing;
    (void)tracing;
    const platform::usb::Bytes bytes(data, data + size);
    auto unit = platform::usb::unitFromBytes(bytes, "fuzz");
    if (!unit) return 0;
    // Nothing streams here: no recorder keeps opening endpoints cheap.
    unit->behaviour.streams.recorderBytes = 0;
    {
        platform::Machine machine;  // its teardown runs the leak checks of this input
        SelectDriverAllocationSettings();  // as the device start does
        platform::usb::HostController& hc = machine.usb();
        const ULONG port = hc.plug(std::move(*unit));
        {
            auto function = std::make_unique<CUSBAudioCL>();
            if (NT_SUCCESS(function->Initialize(hc.pdo(port), 16)) && NT_SUCCESS(function->Configure())) {
                ua::machine::modelJson(*function);
                exerciseEntities(*function);
                exerciseAlternates(*function, bytes);
            }
        }
        hc.unplug(port);
        hc.reap();
        // The driver gave back all it took, the bus library's configuration URBs included.
        platform::PoolTracker& pool = machine.pool();
        if (pool.outstandingCount(USBAUDIO_POOL_TAG) != 0 || pool.outstandingCount(USBD_POOL_TAG) != 0) std::abort();
    }
    return 0;
}
