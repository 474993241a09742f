// Private-interface creates racing the removal: they meet on the extension
// mutex, so each create either opens before the removal proceeds or is refused
// (by the driver while removing, by the I/O manager once the stack's removal
// began or the device is gone), and the removal waits for every handle.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kernel/adapter/driver_entry.h"
#include "tests/adapter/private_interface_test_support.h"

namespace ua::test {
namespace {

class DriverEntryConcurrencyTest : public PrivateInterfaceTest {};

TEST_F(DriverEntryConcurrencyTest, CreatesRacingASurpriseRemovalOpenFirstOrAreRefused) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        CUSBAudioAdapter* a = bringUpRouted(platform::usb::builtInUnit());
        ASSERT_NE(a, nullptr);
        // Nothing streams: what stood in beside the driver can go before the race.
        wave_.reset();
        source_.reset();
        paced_ = nullptr;
        PDEVICE_OBJECT device = fdo();
        ObReferenceObject(device);  // opens may still name it after its deletion
        PDEVICE_OBJECT physical = pdo(port_);
        std::atomic<bool> removed{false};
        std::atomic<int> openedAfterRemoval{0}, unexpected{0};
        std::vector<HANDLE> opened;
        std::thread opener([&] {
            for (int i = 0; i < 40; ++i) {
                const bool after = removed.load();
                HANDLE handle = nullptr;
                const NTSTATUS status = machine().io().openFile(device, u"\\asio", FILE_READ_DATA, &handle);
                if (status == STATUS_SUCCESS) {
                    opened.push_back(handle);
                    if (after) ++openedAfterRemoval;
                } else if (status != STATUS_DELETE_PENDING && status != STATUS_NO_SUCH_DEVICE) {
                    ++unexpected;
                }
            }
        });
        std::thread remover([&] {
            machine().pnp().surpriseRemoveDevice(physical);
            removed.store(true);
        });
        remover.join();
        opener.join();
        EXPECT_EQ(openedAfterRemoval.load(), 0);
        EXPECT_EQ(unexpected.load(), 0);
        // The removal waits for the last handle.
        const bool waiting = !opened.empty();
        EXPECT_EQ(machine().pnp().state(physical), waiting ? platform::DeviceNodeState::SurpriseRemoved
                                                           : platform::DeviceNodeState::Removed);
        for (HANDLE handle : opened) EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
        EXPECT_EQ(machine().pnp().state(physical), platform::DeviceNodeState::Removed);
        ObDereferenceObject(device);
        tearDownRouted();
        if (HasFailure()) return;
    }
}

}  // namespace
}  // namespace ua::test
