// A machine per test plus a scripted test unit: a kernel driver with one
// physical device object that registers device interfaces, records every
// request it gets and answers device controls, reads and writes from a script
// (at once or, when told, later through completePending).
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/km/io.h"
#include "platform/km/io_manager.h"
#include "platform/km/pnp_interfaces.h"
#include "platform/machine.h"
#include "platform/win32/ksmedia.h"
#include "tests/support/machine_fixture.h"

namespace ua::test {

class TestUnit {
public:
    struct Request {
        UCHAR major = 0;
        std::u16string fileName;  // of the request's file object
        ULONG code = 0;
        std::vector<UCHAR> input;
        ULONG outputLength = 0;
    };
    struct Reply {
        Reply(NTSTATUS replyStatus = STATUS_SUCCESS, std::vector<UCHAR> replyOutput = {})
            : status(replyStatus), output(std::move(replyOutput)) {}
        // A smaller output buffer gets STATUS_BUFFER_TOO_SMALL.
        Reply& needing(ULONG bytes) {
            minimumOutput = bytes;
            return *this;
        }
        // Kept until completePending.
        Reply& pended() {
            pend = true;
            return *this;
        }
        NTSTATUS status;
        std::vector<UCHAR> output;             // written to the system buffer, as much as fits
        std::optional<ULONG_PTR> information;  // default: the bytes written
        ULONG minimumOutput = 0;
        bool pend = false;
    };

    // Loads a driver for the service and creates its device with the instance path.
    TestUnit(std::u16string service, std::u16string instancePath, platform::DeviceProperties properties = {});
    ~TestUnit();  // removes the device (interfaces go) and unloads the driver
    TestUnit(const TestUnit&) = delete;
    TestUnit& operator=(const TestUnit&) = delete;

    PDEVICE_OBJECT pdo() const { return pdo_; }
    const std::u16string& instancePath() const { return instancePath_; }

    // Registers an interface and enables it; returns its symbolic link.
    std::u16string addInterface(const GUID& interfaceClass, const std::u16string& reference, bool enable = true);
    NTSTATUS setInterfaceState(const std::u16string& link, bool enable);
    // Unplug: the device goes, its interfaces are disabled.
    void remove();

    void script(ULONG code, Reply reply);
    void scriptRead(Reply reply);
    void failCreates(NTSTATUS status) { createStatus_ = status; }

    std::vector<Request> requests() const;
    size_t count(UCHAR major) const;
    size_t pendingCount() const;
    // Completes the oldest pended IRP with its reply's output.
    void completePending(NTSTATUS status = STATUS_SUCCESS, std::vector<UCHAR> output = {});

private:
    static NTSTATUS entry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
    static NTSTATUS dispatch(PDEVICE_OBJECT device, PIRP irp);
    static VOID cancel(PDEVICE_OBJECT device, PIRP irp);
    NTSTATUS serve(PIRP irp);
    static void fill(PIRP irp, const std::vector<UCHAR>& output, ULONG capacity, std::optional<ULONG_PTR> information);

    std::u16string instancePath_;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
    bool removed_ = false;
    std::vector<UNICODE_STRING> links_;
    NTSTATUS createStatus_ = STATUS_SUCCESS;

    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::map<ULONG, Reply> replies_;
    std::deque<Reply> reads_;
    std::deque<std::pair<PIRP, Reply>> pending_;
};

class Win32Test : public MachineTest {
protected:
    void TearDown() override {
        units_.clear();
        MachineTest::TearDown();
    }
    TestUnit& addUnit(std::u16string service, std::u16string instancePath, platform::DeviceProperties properties = {}) {
        units_.push_back(std::make_unique<TestUnit>(std::move(service), std::move(instancePath), std::move(properties)));
        return *units_.back();
    }

    std::vector<std::unique_ptr<TestUnit>> units_;
};

}  // namespace ua::test
