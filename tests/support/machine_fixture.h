// A fresh simulated machine per test. Tearing it down runs the machine's leak
// checks, so a test that leaks pool or leaves a system thread running fails.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "platform/machine.h"

namespace ua::test {

class MachineTest : public ::testing::Test {
protected:
    // Override to boot with other options (real-time clock, manual DPCs, ...).
    virtual platform::MachineOptions machineOptions() { return {}; }

    void SetUp() override { machine_ = std::make_unique<platform::Machine>(machineOptions()); }
    void TearDown() override { machine_.reset(); }

    platform::Machine& machine() { return *machine_; }
    // Tears the machine down inside the test, e.g. to assert on what its checks report.
    void shutdownMachine() { machine_.reset(); }

private:
    std::unique_ptr<platform::Machine> machine_;
};

}  // namespace ua::test
