// The main job: boots the simulated machine on the real-time clock and reports
// its state.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/km/clock.h"
#include "platform/km/kernel_core.h"
#include "platform/km/registry.h"
#include "platform/machine.h"

namespace {

std::string narrow(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

}  // namespace

int main() {
    platform::MachineOptions options;
    options.clock = platform::ClockDrive::RealTime;
    platform::Machine machine(options);

    // Let the pump run for a moment so the report shows a moving clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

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
    return 0;
}
