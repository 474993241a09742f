// What the private-interface tests share: the kernel driver installed and a
// catalogue unit plugged, so that Plug and Play loads the driver and starts the
// device, and every control code, read and write is a real IRP of the I/O
// manager through the driver's routing (buffered copy-back, warning statuses, cancel),
// handles opened on "\asio" and closed (cleanup and close), and requests kept
// outstanding the way the ASIO driver keeps them. Control codes that start or
// stop streams run while the clock is moved.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "kernel/adapter/device_registry.h"
#include "kernel/adapter/driver_entry.h"
#include "kernel/adapter/device_values.h"
#include "platform/km/io_manager.h"
#include "platform/km/pnp_manager.h"
#include "platform/usb/unit_catalogue.h"
#include "tests/adapter/streaming_test_support.h"
#include "tools/common/package_install.h"
#include "tools/common/wave_interface.h"

namespace ua::test {

// An open "\asio" handle and its file object (valid while the handle is).
struct AsioHandle {
    HANDLE handle = nullptr;
    PFILE_OBJECT file = nullptr;
    AsioFileContext* context() const { return static_cast<AsioFileContext*>(file->FsContext2); }
    AsioHandleState state() const { return context()->state; }
};

// A read or write kept outstanding: its buffer, status block and event.
struct AsioRequest {
    std::vector<UCHAR> data;
    IO_STATUS_BLOCK status{};
    KEVENT done{};
    NTSTATUS sent = STATUS_PENDING;  // what the dispatch returned
    AsioRequest() { KeInitializeEvent(&done, NotificationEvent, FALSE); }
    AsioRequest(const AsioRequest&) = delete;
    AsioRequest& operator=(const AsioRequest&) = delete;
    bool completed() { return KeReadStateEvent(&done) != 0; }
};

class PrivateInterfaceTest : public StreamingTest {
protected:
    // What a session leaves behind once it is gone.
    void expectNoSession(CUSBAudioAdapter* a) {
        EXPECT_EQ(a->asioTransport.ownerFlag, 0);
        EXPECT_EQ(a->asioTransport.running, 0u);
        EXPECT_EQ(a->asioTransport.captureRing.Size(), 0u);
        EXPECT_EQ(a->asioTransport.playbackRing.Size(), 0u);
        EXPECT_EQ(a->asioTransport.writerThread, nullptr);
        EXPECT_EQ(a->captureUsers, 0u);
        EXPECT_EQ(a->renderUsers, 0u);
        EXPECT_EQ(a->exclusiveReservation, 0u);
        EXPECT_EQ(a->captureStartCount, 0u);
        EXPECT_EQ(a->renderStartCount, 0u);
        EXPECT_TRUE(IsListEmpty(&a->asioTransport.requestList));
    }
    void TearDown() override {
        tearDownRouted();
        StreamingTest::TearDown();
    }

    // Installs the package with this process's copy of the kernel driver, bound
    // to `unit`, and plugs the unit: Plug and Play loads the driver and starts
    // the device. `startRate` (when given) is the rate the device key holds at
    // the start. `ioFlags` stands in for the transfer method of the device's
    // reads and writes (the framework's device asks for direct I/O).
    CUSBAudioAdapter* bringUpRouted(platform::usb::UnitDescription unit, ULONG ioFlags = DO_DIRECT_IO,
                                    std::optional<ULONG> startRate = std::nullopt,
                                    std::u16string kernelService = model_profiles::kM90.kernelServiceName) {
        machine().pnp().registerImage(ua::package::kLinkedKernelImage, DriverEntry);
        ua::package::PackageOptions package;
        package.kernelImagePath = ua::package::kLinkedKernelImage;
        package.hardwareIds = {ua::package::UnitHardwareId(unit)};
        package.kernelService = std::move(kernelService);
        EXPECT_EQ(ua::package::InstallPackage(machine(), package), STATUS_SUCCESS);
        machine().pnp().setStartOnArrival(false);
        port_ = plug(std::move(unit));
        if (startRate) {
            EXPECT_EQ(WriteDeviceRegistryDword(pdo(port_), kSampleRateValueName, *startRate), STATUS_SUCCESS);
        }
        EXPECT_EQ(machine().pnp().startDevice(pdo(port_)), STATUS_SUCCESS);
        fdo_ = machine().pnp().functionalDevice(pdo(port_));
        EXPECT_NE(fdo_, nullptr);
        if (fdo_ == nullptr) return nullptr;
        fdo_->Flags = (fdo_->Flags & ~(DO_BUFFERED_IO | DO_DIRECT_IO)) | (ioFlags & (DO_BUFFERED_IO | DO_DIRECT_IO));
        auto* a = static_cast<CUSBAudioAdapter*>(DriverPartOf(fdo_)->adapter);
        EXPECT_NE(a, nullptr);
        if (a == nullptr) return nullptr;
        source_ = std::make_unique<ua::stream::TestStreamSource>(*a);
        wave_ = std::make_unique<ua::stream::WaveInterface>(pdo(port_));
        EXPECT_TRUE(NT_SUCCESS(wave_->RegisterWave(a->currentRate)));
        wave_->Follow(source_.get());
        paced_ = a;
        return a;
    }
    // Closes the handles, ends what the adapter runs, and unplugs the unit:
    // Plug and Play removes the device, which destroys the adapter, and unloads
    // the driver.
    void tearDownRouted() {
        for (AsioHandle& h : handles_) {
            if (h.handle != nullptr) closeHandle(h);
        }
        handles_.clear();
        if (paced_ != nullptr) {
            CUSBAudioAdapter* a = paced_;
            drive([a] {
                a->Shutdown();
                return STATUS_SUCCESS;
            });
        }
        wave_.reset();
        source_.reset();
        paced_ = nullptr;
        if (fdo_ != nullptr) {
            hc().unplug(port_);
            EXPECT_EQ(hc().pdo(port_), nullptr) << "the device was not removed";
            fdo_ = nullptr;
        }
    }
    PDEVICE_OBJECT fdo() const { return fdo_; }

    AsioHandle& openHandle() {
        AsioHandle h;
        EXPECT_EQ(machine().io().openFile(fdo_, u"\\ASIO", FILE_READ_DATA | FILE_WRITE_DATA, &h.handle),
                  STATUS_SUCCESS);
        PVOID object = nullptr;
        EXPECT_EQ(ObReferenceObjectByHandle(h.handle, 0, *IoFileObjectType, KernelMode, &object, nullptr),
                  STATUS_SUCCESS);
        h.file = static_cast<PFILE_OBJECT>(object);
        ObDereferenceObject(object);  // the handle keeps it
        handles_.push_back(h);
        return handles_.back();
    }
    // Cleanup (which may stop streams) and close, with the clock moving.
    void closeHandle(AsioHandle& h) {
        HANDLE handle = h.handle;
        drive([handle] { return ZwClose(handle); });
        h.handle = nullptr;
        h.file = nullptr;
    }

    NTSTATUS control(const AsioHandle& h, ULONG code, const void* in = nullptr, ULONG inLength = 0,
                     void* out = nullptr, ULONG outLength = 0, ULONG_PTR* information = nullptr) {
        HANDLE handle = h.handle;
        return drive([&, handle] {
            return machine().io().deviceControl(handle, code, in, inLength, out, outLength, information);
        });
    }

    NTSTATUS createBuffers(const AsioHandle& h, ULONG frames, ULONG capture, ULONG playback, ULONG margin = 0,
                           USHORT dsd = 0) {
        AsioCreateBuffersRequest r{frames, capture, playback, margin, dsd};
        return control(h, IOCTL_ASIO_CREATE_BUFFERS, &r, sizeof(r));
    }
    // ACQUIRE, CREATE_BUFFERS and START as far as `state`.
    void reach(const AsioHandle& h, AsioHandleState state, ULONG frames = 256, ULONG capture = 1,
               ULONG playback = 1) {
        if (state >= AsioHandleState::Owner) {
            ASSERT_EQ(control(h, IOCTL_ASIO_ACQUIRE), STATUS_SUCCESS);
        }
        if (state >= AsioHandleState::BuffersCreated) {
            ASSERT_EQ(createBuffers(h, frames, capture, playback), STATUS_SUCCESS);
        }
        if (state >= AsioHandleState::Running) {
            ASSERT_EQ(control(h, IOCTL_ASIO_START), STATUS_SUCCESS);
        }
        ASSERT_EQ(h.state(), state);
    }

    // A read or write on the handle; the request stays the caller's until completed.
    void send(const AsioHandle& h, AsioRequest& r, bool read, ULONG length) {
        if (r.data.size() < length) r.data.resize(length);
        KeClearEvent(&r.done);
        r.status = {};
        platform::FileRequest request;
        request.majorFunction = read ? IRP_MJ_READ : IRP_MJ_WRITE;
        if (read) {
            request.output = r.data.data();
            request.outputLength = length;
        } else {
            request.input = r.data.data();
            request.inputLength = length;
        }
        request.ioStatus = &r.status;
        request.event = &r.done;
        r.sent = machine().io().sendFileRequest(h.file, request);
    }
    // Moves the clock until the request completes (bounded).
    void await(AsioRequest& r, int64_t limitMs = 5000) {
        for (int64_t ms = 0; !r.completed() && ms < limitMs; ++ms) step();
        ASSERT_TRUE(r.completed()) << "request still pending after " << limitMs << " ms";
    }

    PDEVICE_OBJECT fdo_ = nullptr;
    std::unique_ptr<ua::stream::WaveInterface> wave_;
    std::deque<AsioHandle> handles_;  // references to its elements stay valid
};

}  // namespace ua::test
