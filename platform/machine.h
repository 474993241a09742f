// One simulated Windows machine per process: clock, pool, objects, kernel
// dispatcher, registry, I/O manager, tracing and the USB host controller. At most one is live at a time;
// the platform routines reach it through Machine::current().
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/km/types.h"

namespace platform {

class Clock;
class KernelCore;
class PoolTracker;
class Registry;
class IoManager;
class PnpManager;
class TraceHub;
class Process;
namespace usb {
class HostController;
}

enum class ClockDrive {
    Manual,    // time moves only when a test calls Clock::advance
    RealTime,  // a pump thread moves time with the host's monotonic clock
};

struct MachineOptions {
    ClockDrive clock = ClockDrive::Manual;
    unsigned processors = 2;      // simulated processors, each running its DPC queue
    bool threadedDpcs = true;     // false: DPCs run only when a test calls KernelCore::runPendingDpcs
    unsigned workerThreads = 2;   // system worker threads running work items
    // The USB host controller completes one pipe's transfers on several
    // processors at once and out of submission order, as nothing in the USB
    // stack's documentation rules out (default: one at a time, in order).
    bool scatteredUsbCompletions = false;
    int64_t performanceFrequency = 10'000'000;  // KeQueryPerformanceCounter ticks per second
    ULONG windowsVersion = 0x0A000000;           // NTDDI value RtlIsNtDdiVersionAvailable compares with
    std::string registryFile;     // loaded at boot when set
    // false: a free build without Driver Verifier, as benchmarks measure it. No
    // lock owner, rank or IRQL checks and no lookaside list checks; the IRQL
    // still rises and falls and spin locks still take their lock word. A wrong
    // release then goes unnoticed, so tests keep it on.
    bool verifierChecks = true;
};

struct LoadedModule {
    std::string name;
    std::string path;
};

class Machine {
public:
    explicit Machine(MachineOptions options = {});
    // Stops the clock, drains DPCs and work items, then runs the leak checks:
    // system threads still running, kernel handles left open, objects still
    // referenced, pool left allocated. Lock ranks end here too.
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // The live machine; stops the program with NO_MACHINE when there is none.
    static Machine& current();
    static Machine* tryCurrent();

    const MachineOptions& options() const { return options_; }
    Clock& clock() { return *clock_; }
    KernelCore& kernel() { return *kernel_; }
    PoolTracker& pool() { return *pool_; }
    Registry& registry() { return *registry_; }
    IoManager& io() { return *io_; }
    TraceHub& trace() { return *trace_; }
    // The USB host controller and its ports, started at boot.
    usb::HostController& usb() { return *usb_; }
    // Plug and Play: services, device nodes, driver images.
    PnpManager& pnp() { return *pnp_; }
    Process& systemProcess() { return *systemProcess_; }

    // Waits until no DPC is queued or running and no work item is queued or running.
    void settle();

    // Debugger output (DbgPrint), in order.
    void appendDebugOutput(std::string text);
    std::vector<std::string> debugOutput() const;
    std::string debugOutputText() const;
    void clearDebugOutput();

    void addModule(LoadedModule module);
    std::vector<LoadedModule> modules() const;

private:
    MachineOptions options_;
    std::unique_ptr<Clock> clock_;
    std::unique_ptr<PoolTracker> pool_;
    std::unique_ptr<Process> systemProcess_;
    std::unique_ptr<KernelCore> kernel_;
    std::unique_ptr<Registry> registry_;
    std::unique_ptr<IoManager> io_;
    std::unique_ptr<TraceHub> trace_;
    std::unique_ptr<usb::HostController> usb_;
    std::unique_ptr<PnpManager> pnp_;

    mutable std::mutex mutex_;
    std::vector<std::string> debugOutput_;
    std::vector<LoadedModule> modules_;
};

}  // namespace platform
