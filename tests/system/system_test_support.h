// What the system tests share: the package installed with this process's copy
// of the kernel driver, a unit plugged so that Plug and Play loads the driver
// and starts the device (which registers the driver's wave filter on its own
// miniport), the audio-engine client on that filter and sessions on the unit's private
// "\asio" interface, all on a manual clock paced to the streaming threads.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kernel/adapter/device_registry.h"
#include "kernel/adapter/device_values.h"
#include "kernel/adapter/driver_entry.h"
#include "platform/km/ob.h"
#include "platform/km/pnp_interfaces.h"
#include "platform/km/pnp_manager.h"
#include "platform/portcls/audio_engine_client.h"
#include "shared/asio_interface.h"
#include "tests/adapter/streaming_test_support.h"
#include "tools/common/package_install.h"

namespace ua::test {

class WindowsPathTest : public StreamingTest {
protected:
    void TearDown() override {
        closeClient();
        for (HANDLE h : asioHandles_) drive([h] { return ZwClose(h); });
        asioHandles_.clear();
        unplug();
        StreamingTest::TearDown();
    }

    // Installs the package bound to `unit`, plugs it (at `startRate` when
    // given: the device key holds it at the start) and starts it.
    CUSBAudioAdapter* plugUnit(platform::usb::UnitDescription unit, std::optional<ULONG> startRate = std::nullopt) {
        machine().pnp().registerImage(ua::package::kLinkedKernelImage, DriverEntry);
        ua::package::PackageOptions package;
        package.kernelImagePath = ua::package::kLinkedKernelImage;
        package.hardwareIds = {ua::package::UnitHardwareId(unit)};
        EXPECT_EQ(ua::package::InstallPackage(machine(), package), STATUS_SUCCESS);
        machine().pnp().setStartOnArrival(false);
        port_ = plug(std::move(unit));
        if (startRate) {
            EXPECT_EQ(WriteDeviceRegistryDword(pdo(port_), kSampleRateValueName, *startRate), STATUS_SUCCESS);
        }
        EXPECT_EQ(machine().pnp().startDevice(pdo(port_)), STATUS_SUCCESS);
        PDEVICE_OBJECT fdo = machine().pnp().functionalDevice(pdo(port_));
        EXPECT_NE(fdo, nullptr);
        paced_ = fdo != nullptr ? static_cast<CUSBAudioAdapter*>(DriverPartOf(fdo)->adapter) : nullptr;
        plugged_ = true;
        return paced_;
    }
    // The unit goes: surprise removal now, the removal once its files are closed.
    void unplug() {
        if (!plugged_) return;
        plugged_ = false;
        const ULONG port = port_;
        // The removal may destroy the adapter meanwhile: the clock stops waiting for its threads.
        paced_ = nullptr;
        drive([this, port] {
            hc().unplug(port);
            return STATUS_SUCCESS;
        });
    }

    NTSTATUS openClient(platform::AudioEngineClient::Options options = {}) {
        return client_.open(options);
    }
    NTSTATUS startClient() {
        return drive([this] { return client_.start(); });
    }
    // Machine time moves `ms` milliseconds; the client serves its pins every period.
    void runClient(ULONG ms, ULONG periodMs = 10) {
        for (ULONG i = 0; i < ms && !client_.report().deviceRemoved; ++i) {
            step();
            if (i % periodMs == 0 && client_.isOpen()) client_.period();
        }
    }
    void closeClient() {
        if (!client_.isOpen()) return;
        drive([this] {
            client_.close();
            return STATUS_SUCCESS;
        });
    }

    // The private interface as user mode finds it: the filter's interface path
    // cut at "\wave", with "\asio" appended.
    HANDLE openAsio() {
        std::u16string path;
        for (const platform::DeviceInterfaceInfo& info : platform::deviceInterfaces(&KSCATEGORY_AUDIO, true)) {
            if (info.referenceString.rfind(u"wave_", 0) == 0) path = info.devicePath;
        }
        const size_t cut = path.rfind(kWaveReferencePrefix);
        EXPECT_NE(cut, std::u16string::npos) << "no wave interface";
        if (cut == std::u16string::npos) return nullptr;
        path = path.substr(0, cut) + kAsioFileName;
        std::u16string rest;
        PDEVICE_OBJECT device = platform::resolveDeviceInterfacePath(path, &rest);
        EXPECT_NE(device, nullptr);
        if (device == nullptr) return nullptr;
        HANDLE handle = nullptr;
        EXPECT_EQ(machine().io().openFile(device, rest, FILE_ALL_ACCESS, &handle), STATUS_SUCCESS);
        ObDereferenceObject(device);
        if (handle != nullptr) asioHandles_.push_back(handle);
        return handle;
    }
    NTSTATUS control(HANDLE handle, ULONG code, const void* in = nullptr, ULONG inLength = 0, void* out = nullptr,
                     ULONG outLength = 0) {
        return drive([=, this] {
            ULONG_PTR information = 0;
            return machine().io().deviceControl(handle, code, in, inLength, out, outLength, &information);
        });
    }
    NTSTATUS createBuffers(HANDLE handle, ULONG frames, ULONG capture, ULONG playback, USHORT dsd = 0) {
        AsioCreateBuffersRequest request{frames, capture, playback, 0, dsd};
        return control(handle, IOCTL_ASIO_CREATE_BUFFERS, &request, sizeof(request));
    }
    void closeAsio(HANDLE handle) {
        std::erase(asioHandles_, handle);
        drive([handle] { return ZwClose(handle); });
    }

    // The reference strings of the enabled audio interfaces on present devices.
    static std::vector<std::u16string> waveFilters() {
        std::vector<std::u16string> names;
        for (const platform::DeviceInterfaceInfo& info : platform::deviceInterfaces(&KSCATEGORY_AUDIO, true))
            names.push_back(info.referenceString);
        return names;
    }

    platform::AudioEngineClient client_;
    std::vector<HANDLE> asioHandles_;
    bool plugged_ = false;
};

}  // namespace ua::test
