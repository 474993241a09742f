// A driver for I/O manager tests: every device dispatches every major function
// to a handler the test gives it, and unloading deletes whatever devices are
// left, top of each stack first.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "platform/km/io.h"
#include "platform/km/io_manager.h"
#include "tests/support/machine_fixture.h"

namespace iotest {

using Handler = std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)>;

struct Extension {
    Handler* handler;
    PDEVICE_OBJECT lower;  // the device this one is attached to
};

inline Extension* extensionOf(PDEVICE_OBJECT device) { return static_cast<Extension*>(device->DeviceExtension); }

inline NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

inline NTSTATUS dispatch(PDEVICE_OBJECT device, PIRP irp) {
    Extension* extension = extensionOf(device);
    if (extension->handler != nullptr && *extension->handler) return (*extension->handler)(device, irp);
    return complete(irp, STATUS_SUCCESS);
}

// Passes the IRP down with its location copied and no completion routine.
inline NTSTATUS passDown(PDEVICE_OBJECT device, PIRP irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    return IoCallDriver(extensionOf(device)->lower, irp);
}

inline void deleteAllDevices(PDRIVER_OBJECT driver) {
    while (driver->DeviceObject != nullptr) {
        PDEVICE_OBJECT device = driver->DeviceObject;
        while (device->AttachedDevice != nullptr) device = device->AttachedDevice;
        if (extensionOf(device)->lower != nullptr) IoDetachDevice(extensionOf(device)->lower);
        IoDeleteDevice(device);
    }
}

inline NTSTATUS driverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (auto& function : driver->MajorFunction) function = dispatch;
    driver->DriverUnload = deleteAllDevices;
    return STATUS_SUCCESS;
}

// Points into `text`, which must outlive the result (a literal does).
inline UNICODE_STRING unicode(std::u16string_view text) {
    return UNICODE_STRING{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2),
                          const_cast<PWSTR>(text.data())};
}

inline std::u16string text(PCUNICODE_STRING s) {
    return s == nullptr || s->Buffer == nullptr ? std::u16string() : std::u16string(s->Buffer, s->Length / 2);
}

class IoTest : public ua::test::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        ASSERT_EQ(STATUS_SUCCESS, io().loadDriver(u"iotest", driverEntry, &driver_));
    }

    platform::IoManager& io() { return machine().io(); }
    PDRIVER_OBJECT driver() { return driver_; }

    // A device of the test driver, on top of `below`'s stack when given.
    PDEVICE_OBJECT addDevice(Handler handler = {}, PDEVICE_OBJECT below = nullptr, const std::u16string& name = {},
                             ULONG flags = 0) {
        handlers_.push_back(std::move(handler));
        UNICODE_STRING deviceName = unicode(name);
        PDEVICE_OBJECT device = nullptr;
        NTSTATUS status = IoCreateDevice(driver_, sizeof(Extension), name.empty() ? nullptr : &deviceName,
                                         FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
        EXPECT_EQ(STATUS_SUCCESS, status);
        if (device == nullptr) return nullptr;
        extensionOf(device)->handler = &handlers_.back();
        device->Flags |= flags;
        if (below != nullptr) extensionOf(device)->lower = IoAttachDeviceToDeviceStack(device, below);
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        return device;
    }

private:
    PDRIVER_OBJECT driver_ = nullptr;
    std::deque<Handler> handlers_;
};

}  // namespace iotest
