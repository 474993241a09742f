// AsioRouter: stands where the kernel driver's entry and request routing will
// stand, for the tests and the tool. It loads a driver object of the kernel
// service whose functional device sits on the unit's physical device, and
// routes a create whose file name is "\asio" (any case), and that handle's
// cleanup, close, read, write and device control, to the adapter's private
// interface. Serving an adapter registers the unit's KSCATEGORY_AUDIO
// interface with the reference string its wave subdevice will have
// ("wave_" and the rate in decimal), so that user mode finds the unit and its
// "\asio" path exactly as it will later; following the stream source, the
// interface moves with the wave filter through every rate change.
//
// One router per unit. The adapter is made by the caller, given fdo() as its
// device object in Init, and handed to Serve; the router and every open handle
// hold a reference on it. Construction and destruction at PASSIVE_LEVEL.
#pragma once

#include <string>

#include "kernel/adapter/usb_audio_adapter.h"
#include "tools/common/test_stream_source.h"

namespace ua::router {

class AsioRouter {
public:
    // `ioFlags`: DO_BUFFERED_IO or DO_DIRECT_IO, how reads and writes bring
    // their buffers. `service`: the driver's service name, which the unit's
    // device properties name as its service.
    AsioRouter(PDEVICE_OBJECT physicalDevice, ULONG ioFlags = DO_DIRECT_IO, std::u16string service = u"VKM90AUDIO");
    ~AsioRouter();
    AsioRouter(const AsioRouter&) = delete;
    AsioRouter& operator=(const AsioRouter&) = delete;

    bool ready() const { return fdo_ != nullptr; }
    PDEVICE_OBJECT fdo() const { return fdo_; }

    // Routes to `adapter` and registers its wave interface at its current rate.
    NTSTATUS Serve(CUSBAudioAdapter* adapter);
    // The wave interface under the name of `rate` (any earlier one turned off
    // first), as a rate change registers the wave subdevice again; and off.
    NTSTATUS RegisterWave(ULONG rate);
    void UnregisterWave();
    // The wave interface moves with `source`'s filter from now on: on under the
    // name of every registration, off at every unregistration, as the port's
    // subdevice registration will move it. The router stops following when it
    // goes, or when asked to follow another source or none; `source` outlives
    // the following.
    void Follow(ua::stream::TestStreamSource* source);
    // Turns the wave interface off and drops the router's adapter reference;
    // open handles keep theirs until they close.
    void Withdraw();

    // "\\?\..." of the wave interface while it is on, else empty.
    std::u16string interfacePath() const;
    // interfacePath() cut at "\wave" with "\asio" appended, as user mode builds it.
    std::u16string asioPath() const;
    CUSBAudioAdapter* adapter() const { return adapter_; }

    // Dispatch, reached through the device extension.
    NTSTATUS dispatch(PDEVICE_OBJECT device, PIRP irp);

private:
    NTSTATUS create(PDEVICE_OBJECT device, PIRP irp);
    NTSTATUS registerReference(std::u16string reference);
    static void FilterChanged(PVOID context, PCWSTR name);

    PDEVICE_OBJECT pdo_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    PDRIVER_OBJECT driver_ = nullptr;
    CUSBAudioAdapter* adapter_ = nullptr;
    UNICODE_STRING waveLink_{};
    ua::stream::TestStreamSource* followed_ = nullptr;
};

}  // namespace ua::router
