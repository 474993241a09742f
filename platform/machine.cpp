/*
 * Boots and tears down the simulated machine, and hands the live one to platform routines through
 * one process-wide pointer. The constructor claims that pointer first, builds the subsystems,
 * loads the registry file if one is named, and then starts the parts that run. The destructor
 * stops and drains activity, checks for leaks while the trackers still exist, and then frees the
 * subsystems. Debug output and the module list are shared between threads under one mutex, and
 * their getters return copies.
 */
#include "platform/machine.h"

#include <atomic>

#include "platform/km/clock.h"
#include "platform/km/io_manager.h"
#include "platform/km/kernel_core.h"
#include "platform/km/ob.h"
#include "platform/km/pnp_manager.h"
#include "platform/km/pool.h"
#include "platform/km/registry.h"
#include "platform/km/verifier.h"
#include "platform/trace/trace.h"
#include "platform/usb/host_controller.h"

namespace platform {

namespace {
std::atomic<Machine*> g_current{nullptr};
}

Machine::Machine(MachineOptions options) : options_(std::move(options)) {
    Machine* expected = nullptr;
    // A failed exchange writes the live machine's address into `expected`, which is what the
    // message prints.
    if (!g_current.compare_exchange_strong(expected, this)) {
        bugCheck("MACHINE_ALREADY_RUNNING", "a second machine was booted while %p is live", static_cast<void*>(expected));
    }
    if (options_.processors < 1) options_.processors = 1;
    setVerifierChecks(options_.verifierChecks);
    clock_ = std::make_unique<Clock>(*this);
    pool_ = std::make_unique<PoolTracker>(*this);
    systemProcess_ = std::make_unique<Process>("System", true);
    kernel_ = std::make_unique<KernelCore>(*this);
    registry_ = std::make_unique<Registry>(*this);
    io_ = std::make_unique<IoManager>(*this);
    trace_ = std::make_unique<TraceHub>(*this);
    usb_ = std::make_unique<usb::HostController>(*this);
    pnp_ = std::make_unique<PnpManager>(*this);
    addModule({"ntoskrnl", "built-in"});
    if (!options_.registryFile.empty()) {
        NTSTATUS status = registry_->loadFromFile(options_.registryFile);
        if (!NT_SUCCESS(status)) {
            bugCheck("REGISTRY_LOAD_FAILED", "cannot load %s (0x%08X)", options_.registryFile.c_str(),
                     static_cast<unsigned>(status));
        }
    }
    // Starting waits until the registry file is loaded, so what starts here can already read its
    // values.
    kernel_->start();
    clock_->start();
    usb_->start();
    pnp_->start();
}

Machine::~Machine() {
    clock_->stop();
    kernel_->settle();
    usb_->shutdown();  // unplugs every unit (the removals unload their drivers) and unloads the bus driver
    pnp_->shutdown();
    io_->shutdown();
    kernel_->shutdown();
    // Handle leaks are checked before closeAllHandles, which would hide them. The object check
    // follows the closing, so that objects held only by the machine's own handles do not count as
    // leaked.
    systemProcess_->checkHandleLeaks();
    systemProcess_->closeAllHandles();  // the machine's own, ending its machine-local state
    trace_->checkCleanup();
    checkObjectLeaks(*this);
    pool_->checkLeaks();
    usb_.reset();
    trace_.reset();
    io_.reset();
    registry_.reset();
    kernel_.reset();
    systemProcess_.reset();
    pool_.reset();
    clock_.reset();
    clearAllLockRanks();
    setVerifierChecks(true);  // the stand-in's routines check even with no machine
    // Cleared after the teardown steps above, so code they run can still reach the machine through
    // current(). From here a new machine can boot.
    g_current.store(nullptr);
}

Machine& Machine::current() {
    Machine* machine = g_current.load(std::memory_order_acquire);
    if (machine == nullptr) bugCheck("NO_MACHINE", "a platform routine was called with no machine booted");
    return *machine;
}

Machine* Machine::tryCurrent() { return g_current.load(std::memory_order_acquire); }

void Machine::settle() { kernel_->settle(); }

void Machine::appendDebugOutput(std::string text) {
    std::lock_guard guard(mutex_);
    debugOutput_.push_back(std::move(text));
}

std::vector<std::string> Machine::debugOutput() const {
    std::lock_guard guard(mutex_);
    return debugOutput_;
}

std::string Machine::debugOutputText() const {
    std::lock_guard guard(mutex_);
    std::string all;
    for (const auto& line : debugOutput_) all += line;
    return all;
}

void Machine::clearDebugOutput() {
    std::lock_guard guard(mutex_);
    debugOutput_.clear();
}

void Machine::addModule(LoadedModule module) {
    std::lock_guard guard(mutex_);
    modules_.push_back(std::move(module));
}

std::vector<LoadedModule> Machine::modules() const {
    std::lock_guard guard(mutex_);
    return modules_;
}

}  // namespace platform
