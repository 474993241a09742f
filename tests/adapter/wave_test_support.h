// What the wave miniport tests share: an adapter on a plugged catalogue unit
// whose wave filter is the real miniport on a WaveCyclic port, installed as the
// driver's start does it (PcNewPort, CreateMiniportWaveCyclicUsb, IPort::Init,
// PcRegisterSubdevice) on a device the framework made for the unit, and a
// client that opens pins on the filter file, runs them and moves data through
// the port, paced by the manual clock as the streaming tests pace it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/adapter/wave_miniport.h"
#include "kernel/adapter/wave_subdevice.h"
#include "platform/km/io_manager.h"
#include "platform/km/ob.h"
#include "platform/portcls/filter_validation.h"
#include "platform/portcls/wave_filter.h"
#include "tests/adapter/streaming_test_support.h"

namespace ua::test {

// A PCM format as a client asks for it: KSDATAFORMAT and WAVEFORMATEX.
inline KSDATAFORMAT_WAVEFORMATEX WaveFormat(ULONG channels, ULONG bits, ULONG rate, WORD tag = WAVE_FORMAT_PCM) {
    KSDATAFORMAT_WAVEFORMATEX f{};
    f.DataFormat.FormatSize = sizeof(f);
    f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    // The tag is the caller's while SubFormat above stays PCM, so a test can ask for a format
    // whose two fields disagree.
    f.WaveFormatEx.wFormatTag = tag;
    f.WaveFormatEx.nChannels = static_cast<WORD>(channels);
    f.WaveFormatEx.nSamplesPerSec = rate;
    f.WaveFormatEx.wBitsPerSample = static_cast<WORD>(bits);
    // Two channels of 16 bits give 2 * 16 / 8 = 4 bytes a frame, and at 48000 Hz the next line
    // makes that 192000 bytes a second.
    f.WaveFormatEx.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    f.WaveFormatEx.nAvgBytesPerSec = rate * f.WaveFormatEx.nBlockAlign;
    f.DataFormat.SampleSize = f.WaveFormatEx.nBlockAlign;
    return f;
}

// The streaming pin of a direction and its widest wave range.
struct StreamPin {
    // Means something only when `found` is true, since 0 is a valid pin id as well.
    ULONG id = 0;
    KSDATARANGE_AUDIO range{};
    bool found = false;
};

// Call bringUpWave first: the pin, property and miniport helpers need the adapter and the open
// filter file it leaves behind. The teardown then undoes it from the pins outwards: pins, filter
// file, adapter, device, driver.
class WaveTest : public StreamingTest {
protected:
    void SetUp() override {
        StreamingTest::SetUp();
        ASSERT_EQ(machine().io().loadDriver(u"wavetest", DriverEntry, &driver_), STATUS_SUCCESS);
    }
    void TearDown() override {
        // Goes through closeDriven because closePin erases from pins_, which would invalidate this
        // loop's iterator.
        for (platform::PortClassPin* pin : pins_) closeDriven(pin);
        pins_.clear();
        closeFilter();
        // The installer's context is this fixture, so the hook is cleared before the fixture is
        // destroyed.
        SetWaveFilterInstaller(nullptr, nullptr);
        if (paced_ != nullptr) {
            // Stopped before the device goes, as the removal stops the streams.
            CUSBAudioAdapter* a = paced_;
            drive([a] {
                a->Shutdown();
                return STATUS_SUCCESS;
            });
        }
        if (fdo_ != nullptr) removeDevice();  // the filter's port and miniport go with it
        if (driver_ != nullptr) machine().io().unloadDriver(driver_);
        driver_ = nullptr;
        StreamingTest::TearDown();
    }

    // Plug, the framework's device on the unit, the adapter, the wave filter
    // under the current rate's name and the filter file open.
    CUSBAudioAdapter* bringUpWave(platform::usb::UnitDescription unit) {
        port_ = plug(std::move(unit));
        // Adding the device attaches the functional device object to the unit's physical one,
        // which is why the next line can read it from AttachedDevice.
        EXPECT_EQ(driver_->DriverExtension->AddDevice(driver_, pdo(port_)), STATUS_SUCCESS);
        fdo_ = pdo(port_)->AttachedDevice;
        CUSBAudioAdapter* a = create();
        EXPECT_EQ(a->Init(pdo(port_), fdo_), STATUS_SUCCESS);
        // Set before the filter goes in, so the teardown shuts the adapter down even when a later
        // step fails its check.
        paced_ = a;
        // The hook has to be in place before InstallWaveSubdevice runs, as InstallFilter is what
        // builds the port and registers it.
        SetWaveFilterInstaller(InstallFilter, this);
        EXPECT_EQ(InstallWaveSubdevice(fdo_, a), STATUS_SUCCESS);
        openFilter(a->currentRate);
        return a;
    }

    std::u16string filterName(ULONG rate) {
        WCHAR name[kWaveSubdeviceNameChars];
        EXPECT_TRUE(GetWaveSubdeviceName(rate, name));
        return std::u16string(name);
    }
    NTSTATUS openFilter(ULONG rate) {
        // Lets a test reopen the filter under another rate's name without leaking the handle and
        // reference of the earlier open.
        closeFilter();
        NTSTATUS status =
            machine().io().openFile(fdo_, u"\\" + filterName(rate), FILE_ALL_ACCESS, &filterHandle_);
        if (!NT_SUCCESS(status)) {
            filterHandle_ = nullptr;
            return status;
        }
        // Takes a reference on the file object beside the handle. Pins and properties work on
        // filter_, the object, and closeFilter gives both back.
        EXPECT_EQ(ObReferenceObjectByHandle(filterHandle_, 0, *IoFileObjectType, KernelMode,
                                            reinterpret_cast<PVOID*>(&filter_), nullptr),
                  STATUS_SUCCESS);
        return status;
    }
    void closeFilter() {
        if (filter_ != nullptr) ObDereferenceObject(filter_);
        if (filterHandle_ != nullptr) ZwClose(filterHandle_);
        filter_ = nullptr;
        filterHandle_ = nullptr;
    }

    // An unchecked downcast: it holds once the installed miniport has put itself into the adapter,
    // and gives null while the callback is null.
    CUSBAudioWaveMiniport* miniport(CUSBAudioAdapter* a) {
        return static_cast<CUSBAudioWaveMiniport*>(a->miniportCallback);
    }

    StreamPin streamPin(CUSBAudioAdapter* a, bool capture) {
        StreamPin found;
        const PCFILTER_DESCRIPTOR& d = a->filterDescriptor;
        for (ULONG id = 0; id < d.PinCount; ++id) {
            const PCPIN_DESCRIPTOR* pin = platform::filterPin(d, id);
            // Sink pins are those a client can open. Capture data leaves the filter towards the
            // client, so its pin flows OUT, and playback flows IN.
            if (pin == nullptr || pin->KsPinDescriptor.Communication != KSPIN_COMMUNICATION_SINK ||
                pin->KsPinDescriptor.DataFlow != (capture ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN))
                continue;
            for (const platform::PinDataRange& r : platform::PinDataRanges(pin->KsPinDescriptor)) {
                // The size test comes before the copy below, which would read past the end of a
                // range shorter than KSDATARANGE_AUDIO.
                if (r.range->FormatSize < sizeof(KSDATARANGE_AUDIO) ||
                    !IsEqualGUIDAligned(r.range->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX))
                    continue;
                KSDATARANGE_AUDIO range;
                std::memcpy(&range, r.range, sizeof(range));
                // `found` spans the pins, so the widest range of the whole filter wins, and a tie
                // keeps the earlier one: of 16, 24 and 24 bits the first 24 is returned.
                if (found.found && range.MaximumBitsPerSample <= found.range.MaximumBitsPerSample) continue;
                found.id = id;
                found.range = range;
                found.found = true;
            }
        }
        return found;
    }

    // A pin at `format`; closed by the teardown unless the test closes it.
    NTSTATUS openPin(ULONG pinId, const KSDATAFORMAT_WAVEFORMATEX& format, platform::PortClassPin** pin) {
        *pin = nullptr;
        NTSTATUS status = platform::createPin(filter_, pinId, &format.DataFormat, pin);
        // A failed open is not recorded, so the teardown has just real pins to close.
        if (NT_SUCCESS(status)) pins_.push_back(*pin);
        return status;
    }
    NTSTATUS setState(platform::PortClassPin* pin, KSSTATE state) {
        return drive([=] { return platform::setPinState(pin, state); });
    }
    // Closes the pin but leaves it in pins_; callers deal with the list themselves.
    void closeDriven(platform::PortClassPin* pin) {
        drive([=] {
            platform::closePin(pin);
            return STATUS_SUCCESS;
        });
    }
    // Taking the pin out of the list keeps the teardown from closing it a second time.
    void closePin(platform::PortClassPin* pin) {
        closeDriven(pin);
        pins_.erase(std::remove(pins_.begin(), pins_.end(), pin), pins_.end());
    }

    NTSTATUS filterProperty(const void* property, ULONG length, void* value, ULONG* valueLength) {
        return platform::filterProperty(filter_, property, length, value, valueLength);
    }

    // Counts the successful runs of InstallFilter; a failure at any of its steps leaves it
    // unchanged.
    ULONG registrations = 0;

private:
    // Port class needs a start routine, but nothing is installed from it: bringUpWave creates the
    // adapter and filter itself.
    static NTSTATUS StartDevice(PDEVICE_OBJECT, PIRP, PRESOURCELIST) { return STATUS_SUCCESS; }
    static NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
        // The 1 is the most subdevices the device may register, enough for the single wave filter.
        return PcAddAdapterDevice(driver, pdo, StartDevice, 1, PORT_CLASS_DEVICE_EXTENSION_SIZE);
    }
    static NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
        return PcInitializeAdapterDriver(driver, registryPath, AddDevice);
    }

    // The driver start's installation of the wave filter.
    static NTSTATUS InstallFilter(PVOID context, PDEVICE_OBJECT deviceObject, PWSTR name, PUSBAUDIOADAPTER adapter) {
        PPORT port = nullptr;
        NTSTATUS status = PcNewPort(&port, CLSID_PortWaveCyclic);
        if (!NT_SUCCESS(status)) return status;
        PUNKNOWN miniport = nullptr;
        // From here each step runs only if the one before succeeded, so the first failing status
        // is the one returned.
        status = CreateMiniportWaveCyclicUsb(&miniport, CLSID_PortWaveCyclic, nullptr, NonPagedPool);
        if (NT_SUCCESS(status)) status = port->Init(deviceObject, nullptr, miniport, adapter, nullptr);
        if (NT_SUCCESS(status)) status = PcRegisterSubdevice(deviceObject, name, port);
        // Drops the creation references on success and failure alike. After a good Init and
        // registration the port and the device hold their own, so the filter lives until the
        // device is removed.
        if (miniport != nullptr) miniport->Release();
        port->Release();
        if (NT_SUCCESS(status)) ++static_cast<WaveTest*>(context)->registrations;
        return status;
    }

    void removeDevice() {
        PIRP irp = IoAllocateIrp(fdo_->StackSize, FALSE);
        // A PnP request has to start out as not supported, so that a driver which doesn't handle
        // it passes that status on unchanged.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
        stack->MajorFunction = IRP_MJ_PNP;
        stack->MinorFunction = IRP_MN_REMOVE_DEVICE;
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        // The three TRUEs have the routine called on success, error and cancel, so the wait below
        // ends however the removal turns out.
        IoSetCompletionRoutine(irp, Completed, &done, TRUE, TRUE, TRUE);
        if (IoCallDriver(fdo_, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        IoFreeIrp(irp);
        fdo_ = nullptr;
    }
    static NTSTATUS Completed(PDEVICE_OBJECT, PIRP, PVOID event) {
        KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
        // Stops the completion here, leaving the IRP with removeDevice, which still has to free
        // it.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    HANDLE filterHandle_ = nullptr;
    PFILE_OBJECT filter_ = nullptr;
    std::vector<platform::PortClassPin*> pins_;
};

}  // namespace ua::test
