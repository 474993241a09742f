// The unit unplugged while it streams through both paths at once: a Windows
// render and capture stream and a running session on the private interface
// with a read outstanding. Nothing hangs, the outstanding read completes, the
// client learns of the removal, the removal follows the last close and the
// driver unloads; the machine's teardown finds no leak and the verifier no fault.
#include "tests/system/system_test_support.h"

namespace ua::test {
namespace {

TEST_F(WindowsPathTest, UnplugWhileBothPathsStreamEndsEverythingAndLeaksNothing) {
    CUSBAudioAdapter* a = plugUnit(platform::usb::builtInUnit());
    ASSERT_NE(a, nullptr);
    PDEVICE_OBJECT unitPdo = pdo(port_);
    ASSERT_NE(machine().pnp().loadedDriver(u"vkm90audio"), nullptr);
    ASSERT_EQ(openClient(), STATUS_SUCCESS);
    ASSERT_EQ(startClient(), STATUS_SUCCESS);
    runClient(100);

    HANDLE asio = openAsio();
    ASSERT_NE(asio, nullptr);
    ASSERT_EQ(control(asio, IOCTL_ASIO_ACQUIRE), STATUS_SUCCESS);
    ASSERT_EQ(createBuffers(asio, 256, 1, 1), STATUS_SUCCESS);
    ASSERT_EQ(control(asio, IOCTL_ASIO_START), STATUS_SUCCESS);
    PFILE_OBJECT file = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(asio, 0, *IoFileObjectType, KernelMode, reinterpret_cast<PVOID*>(&file),
                                        nullptr),
              STATUS_SUCCESS);
    // A read larger than the session's whole ring: it waits for data that never comes.
    std::vector<UCHAR> data(1 << 20);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status{};
    platform::FileRequest read;
    read.majorFunction = IRP_MJ_READ;
    read.output = data.data();
    read.outputLength = static_cast<ULONG>(data.size());
    read.ioStatus = &status;
    read.event = &done;
    const NTSTATUS sent = machine().io().sendFileRequest(file, read);
    EXPECT_EQ(sent, STATUS_PENDING);
    runClient(50);
    const platform::EngineReport before = client_.report();
    EXPECT_FALSE(before.deviceRemoved);

    // Gone: surprise removal at once.
    drive([this] {
        hc().unplug(port_);
        return STATUS_SUCCESS;
    });
    plugged_ = false;
    EXPECT_EQ(machine().pnp().state(unitPdo), platform::DeviceNodeState::SurpriseRemoved);
    runClient(50);
    EXPECT_TRUE(client_.report().deviceRemoved);
    // The outstanding read is over, one way or another.
    if (sent == STATUS_PENDING) {
        for (int ms = 0; ms < 1000 && KeReadStateEvent(&done) == 0; ++ms) step();
        EXPECT_NE(KeReadStateEvent(&done), 0) << "the read is still outstanding after the unplug";
        EXPECT_FALSE(NT_SUCCESS(status.Status));
    }

    // The removal waits for the files, then the driver goes.
    ObDereferenceObject(file);
    closeClient();
    EXPECT_EQ(machine().pnp().state(unitPdo), platform::DeviceNodeState::SurpriseRemoved);
    paced_ = nullptr;  // the last close lets the removal destroy the adapter
    closeAsio(asio);
    EXPECT_EQ(machine().pnp().loadedDriver(u"vkm90audio"), nullptr) << "the driver stayed loaded";
}

}  // namespace
}  // namespace ua::test
