// The main job: boots the simulated machine on the real-time clock, reports its
// state, plugs a unit (the built-in one, or one from a descriptor file) into the
// USB host controller and reports what the driver's audio function model reads
// from it.
//
//   machine [--json] [--descriptors FILE]
//
// FILE holds the 18-byte device descriptor followed by the whole configuration
// descriptor. A unit the driver refuses gives one error line and exit code 1.
// UA_TRACE (e.g. "vkm90audio:error") sends the named trace providers to stderr.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kernel/usbaudio/allocation_settings.h"
#include "kernel/usbaudio/audio_function.h"
#include "kernel/usbaudio/driver_trace.h"
#include "platform/km/clock.h"
#include "platform/km/kernel_core.h"
#include "platform/km/registry.h"
#include "platform/machine.h"
#include "platform/trace/trace.h"
#include "platform/usb/host_controller.h"
#include "platform/usb/unit_catalogue.h"
#include "tools/machine/model_report.h"

namespace {

struct Options {
    bool json = false;
    std::string descriptors;
};

std::string narrow(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

bool parseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) {
            options->json = true;
        } else if (std::strcmp(argv[i], "--descriptors") == 0 && i + 1 < argc) {
            options->descriptors = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--json] [--descriptors FILE]\n", argv[0]);
            return false;
        }
    }
    return true;
}

void printMachineState(platform::Machine& machine) {
    auto& clock = machine.clock();
    std::printf("machine: booted, %u processors, clock real-time\n", machine.kernel().processorCount());
    std::printf("clock: interrupt time %.3f ms, performance counter %lld at %lld Hz\n",
                static_cast<double>(clock.now()) / platform::kTicksPerMillisecond,
                static_cast<long long>(clock.performanceCounter()),
                static_cast<long long>(clock.performanceFrequency()));
    std::printf("registry:\n");
    for (const auto& root : machine.registry().rootKeys()) std::printf("  %s\n", narrow(root).c_str());
    std::printf("modules:\n");
    for (const auto& module : machine.modules()) std::printf("  %s (%s)\n", module.name.c_str(), module.path.c_str());
}

// Trace consumers the UA_TRACE variable asks for, writing to stderr.
std::unique_ptr<platform::StreamConsumer> traceConsumer() {
    const char* request = std::getenv("UA_TRACE");
    if (request == nullptr) return nullptr;
    std::vector<platform::TraceRequest> requests;
    platform::parseTraceRequests(request, &requests);
    auto consumer = std::make_unique<platform::StreamConsumer>(stderr);
    for (const auto& r : requests) consumer->attach(r.provider, r.level, r.flags);
    return consumer;
}

// Runs the driver's read, parse and configuration of the unit and reports the
// model; the exit code.
int reportUnit(platform::Machine& machine, platform::usb::UnitDescription unit, const Options& options) {
    platform::usb::HostController& hc = machine.usb();
    SelectDriverAllocationSettings();  // as the device start does
    const ULONG port = hc.plug(std::move(unit));
    int exitCode = 0;
    {
        auto function = std::make_unique<CUSBAudioCL>();
        NTSTATUS status = function->Initialize(hc.pdo(port), 16);
        const char* step = "Initialize";
        if (NT_SUCCESS(status)) {
            step = "Configure";
            status = function->Configure();
        }
        if (!NT_SUCCESS(status)) {
            std::fprintf(stderr, "error: the driver refused unit \"%s\": %s failed with NTSTATUS 0x%08X\n",
                         hc.unit(port).description().name.c_str(), step, static_cast<unsigned>(status));
            exitCode = 1;
        } else if (options.json) {
            std::fputs(ua::machine::modelJson(*function).c_str(), stdout);
        } else {
            std::printf("unit: %s on port %u\n", hc.unit(port).description().name.c_str(), port);
            std::fputs(ua::machine::modelText(*function).c_str(), stdout);
            std::fputs(ua::machine::filterText(*function).c_str(), stdout);
        }
    }
    hc.unplug(port);
    return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, &options)) return 2;

    std::optional<platform::usb::UnitDescription> unit;
    if (options.descriptors.empty()) {
        unit = platform::usb::builtInUnit();
    } else {
        std::string error;
        unit = platform::usb::loadUnitFile(options.descriptors, platform::usb::SpeedHint::Auto, &error);
        if (!unit) {
            std::fprintf(stderr, "error: %s: %s\n", options.descriptors.c_str(), error.c_str());
            return 1;
        }
    }

    std::unique_ptr<platform::StreamConsumer> consumer = traceConsumer();
    platform::registerTraceProvider(g_usbAudioTrace);
    int exitCode = 0;
    {
        platform::MachineOptions machineOptions;
        machineOptions.clock = platform::ClockDrive::RealTime;
        platform::Machine machine(machineOptions);
        if (!options.json) {
            // Let the pump run for a moment so the report shows a moving clock.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            printMachineState(machine);
        }
        exitCode = reportUnit(machine, std::move(*unit), options);
    }
    platform::unregisterTraceProvider(g_usbAudioTrace);
    return exitCode;
}
