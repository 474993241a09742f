/*
 * Loads a small driver into the current test machine, gives it one device object and answers that
 * device's requests from scripted replies. The constructor loads the driver, and its entry routine
 * makes the device and stores the unit's pointer in the device extension, where the static
 * dispatch and cancel routines find it again. serve looks up a reply, records the request and then
 * either completes the IRP at once or queues it for completePending or cancel to finish. One mutex
 * guards the scripts, the record and the pending queue.
 */
#include "tests/win32/win32_fixture.h"

#include <algorithm>
#include <cstring>

namespace ua::test {

namespace {
// The unit whose driver is being loaded; DriverEntry takes no context.
TestUnit* g_loading = nullptr;
}  // namespace

TestUnit::TestUnit(std::u16string service, std::u16string instancePath, platform::DeviceProperties properties)
    : instancePath_(std::move(instancePath)) {
    // Set only for the length of loadDriver, because entry runs inside that call and reads the
    // pointer to find its unit. instancePath_ is already initialised here, and entry needs it.
    g_loading = this;
    NTSTATUS status = platform::Machine::current().io().loadDriver(service, entry, &driver_);
    g_loading = nullptr;
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(platform::setDeviceProperties(instancePath_, properties), STATUS_SUCCESS);
}

TestUnit::~TestUnit() {
    // The device has to go before its driver is unloaded. This does nothing if the test has
    // already removed the unit.
    remove();
    for (auto& link : links_) RtlFreeUnicodeString(&link);
    if (driver_ != nullptr) platform::Machine::current().io().unloadDriver(driver_);
}

NTSTATUS TestUnit::entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    TestUnit* unit = g_loading;
    // One routine takes every major function, so kinds without a case in serve, such as close, are
    // still recorded and succeed with no data.
    for (auto& function : driver->MajorFunction) function = dispatch;
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(TestUnit*), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    *static_cast<TestUnit**>(device->DeviceExtension) = unit;
    // With buffered I/O, reads and writes carry their data in AssociatedIrp.SystemBuffer, where
    // serve and fill look for it. Device controls ignore this flag and go by the method bits of
    // their code.
    device->Flags |= DO_BUFFERED_IO;
    platform::setDeviceInstancePath(device, unit->instancePath_);
    unit->pdo_ = device;
    return STATUS_SUCCESS;
}

std::u16string TestUnit::addInterface(const GUID& interfaceClass, const std::u16string& reference, bool enable) {
    // UNICODE_STRING lengths are in bytes, two for each UTF-16 unit, so "wave" gives 8.
    UNICODE_STRING ref{static_cast<USHORT>(reference.size() * 2), static_cast<USHORT>(reference.size() * 2),
                       const_cast<PWSTR>(reference.data())};
    UNICODE_STRING link{};
    NTSTATUS status = IoRegisterDeviceInterface(pdo_, &interfaceClass, reference.empty() ? nullptr : &ref, &link);
    EXPECT_EQ(status, STATUS_SUCCESS);
    if (!NT_SUCCESS(status)) return {};
    // Kept before enabling, so the destructor frees the buffer even when enabling fails.
    links_.push_back(link);
    if (enable) {
        EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    }
    return std::u16string(link.Buffer, link.Length / 2);
}

NTSTATUS TestUnit::setInterfaceState(const std::u16string& link, bool enable) {
    UNICODE_STRING name{static_cast<USHORT>(link.size() * 2), static_cast<USHORT>(link.size() * 2),
                        const_cast<PWSTR>(link.data())};
    return IoSetDeviceInterfaceState(&name, enable ? TRUE : FALSE);
}

void TestUnit::remove() {
    if (removed_ || pdo_ == nullptr) return;
    removed_ = true;
    // deviceRemoved takes the device object, so it must run before IoDeleteDevice.
    platform::deviceRemoved(pdo_);
    IoDeleteDevice(pdo_);
}

void TestUnit::script(ULONG code, Reply reply) {
    std::lock_guard guard(mutex_);
    // A later script for the same code replaces the earlier one, and the reply serves every
    // further request with that code. Read replies are used up one by one instead.
    replies_[code] = std::move(reply);
}

void TestUnit::scriptRead(Reply reply) {
    std::lock_guard guard(mutex_);
    reads_.push_back(std::move(reply));
}

std::vector<TestUnit::Request> TestUnit::requests() const {
    std::lock_guard guard(mutex_);
    return requests_;
}

size_t TestUnit::count(UCHAR major) const {
    std::lock_guard guard(mutex_);
    return static_cast<size_t>(
        std::count_if(requests_.begin(), requests_.end(), [major](const Request& r) { return r.major == major; }));
}

size_t TestUnit::pendingCount() const {
    std::lock_guard guard(mutex_);
    return pending_.size();
}

void TestUnit::fill(PIRP irp, const std::vector<UCHAR>& output, ULONG capacity, std::optional<ULONG_PTR> information) {
    // Ten bytes of output for a capacity of 4 copy 4 and report 4, unless the reply sets its own
    // information value.
    size_t written = std::min<size_t>(output.size(), capacity);
    if (written != 0) std::memcpy(irp->AssociatedIrp.SystemBuffer, output.data(), written);
    irp->IoStatus.Information = information.value_or(written);
}

void TestUnit::completePending(NTSTATUS status, std::vector<UCHAR> output) {
    PIRP irp = nullptr;
    {
        std::lock_guard guard(mutex_);
        while (!pending_.empty() && irp == nullptr) {
            irp = pending_.front().first;
            pending_.pop_front();
            // A null return means the cancel path has already claimed this IRP and will complete
            // it, so it is dropped here and the next oldest is tried.
            if (IoSetCancelRoutine(irp, nullptr) == nullptr) irp = nullptr;  // being cancelled
        }
    }
    ASSERT_NE(irp, nullptr) << "no pending request";
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG capacity = stack->MajorFunction == IRP_MJ_READ ? stack->Parameters.Read.Length
                                                         : stack->Parameters.DeviceIoControl.OutputBufferLength;
    // NT_ERROR holds only for error severity, so a warning status such as STATUS_BUFFER_OVERFLOW
    // still delivers its data. The data is the output argument, not the queued reply's.
    fill(irp, NT_ERROR(status) ? std::vector<UCHAR>{} : output, capacity, std::nullopt);
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

VOID TestUnit::cancel(PDEVICE_OBJECT device, PIRP irp) {
    // The I/O manager calls this routine with the cancel spin lock held, and it must be released
    // before waiting for the mutex.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    TestUnit* unit = *static_cast<TestUnit**>(device->DeviceExtension);
    {
        std::lock_guard guard(unit->mutex_);
        auto& pending = unit->pending_;
        pending.erase(std::remove_if(pending.begin(), pending.end(), [irp](const auto& p) { return p.first == irp; }),
                      pending.end());
    }
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS TestUnit::dispatch(PDEVICE_OBJECT device, PIRP irp) {
    return (*static_cast<TestUnit**>(device->DeviceExtension))->serve(irp);
}

NTSTATUS TestUnit::serve(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    Request request;
    request.major = stack->MajorFunction;
    if (stack->FileObject != nullptr && stack->FileObject->FileName.Buffer != nullptr) {
        request.fileName.assign(stack->FileObject->FileName.Buffer, stack->FileObject->FileName.Length / 2);
    }
    NTSTATUS status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    std::optional<Reply> reply;
    switch (stack->MajorFunction) {
        case IRP_MJ_CREATE:
            status = createStatus_;
            break;
        case IRP_MJ_DEVICE_CONTROL: {
            auto& p = stack->Parameters.DeviceIoControl;
            request.code = p.IoControlCode;
            request.outputLength = p.OutputBufferLength;
            auto* input = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
            // Copied before any reply is filled in, because buffered controls use the same system
            // buffer for input and output.
            if (input != nullptr) request.input.assign(input, input + p.InputBufferLength);
            // Released at the end of this case, before the request is recorded under the same
            // non-recursive mutex.
            std::lock_guard guard(mutex_);
            auto it = replies_.find(p.IoControlCode);
            if (it == replies_.end()) {
                status = STATUS_INVALID_DEVICE_REQUEST;
            } else if (p.OutputBufferLength < it->second.minimumOutput) {
                status = STATUS_BUFFER_TOO_SMALL;
            } else {
                reply = it->second;
            }
            break;
        }
        case IRP_MJ_READ: {
            request.outputLength = stack->Parameters.Read.Length;
            std::lock_guard guard(mutex_);
            if (reads_.empty()) {
                status = STATUS_END_OF_FILE;
            } else {
                reply = reads_.front();
                reads_.pop_front();
            }
            break;
        }
        case IRP_MJ_WRITE: {
            auto* data = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
            if (data != nullptr) request.input.assign(data, data + stack->Parameters.Write.Length);
            irp->IoStatus.Information = stack->Parameters.Write.Length;
            break;
        }
        default:
            break;
    }
    {
        std::lock_guard guard(mutex_);
        // Recorded before completion, so a test that sees the request finish also finds it in the
        // record, failed requests included.
        requests_.push_back(request);
    }
    if (reply && reply->pend) {
        IoMarkIrpPending(irp);
        std::lock_guard guard(mutex_);
        // The mutex is held until the IRP is queued, so a cancel routine that starts in between
        // waits and then finds the entry to erase.
        IoSetCancelRoutine(irp, cancel);
        // The IRP may have been cancelled before the routine was set. Getting our routine back
        // means cancel will not run, so the IRP is completed here; getting null means cancel is
        // running and will complete it, so it is queued for cancel to erase.
        if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
            irp->IoStatus.Status = STATUS_CANCELLED;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        } else {
            pending_.emplace_back(irp, *reply);
        }
        return STATUS_PENDING;
    }
    if (reply) {
        status = reply->status;
        ULONG capacity = stack->MajorFunction == IRP_MJ_READ ? stack->Parameters.Read.Length
                                                             : stack->Parameters.DeviceIoControl.OutputBufferLength;
        fill(irp, reply->output, capacity, reply->information);
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Returns the local copy, since the IRP may be gone once it has been completed.
    return status;
}

}  // namespace ua::test
