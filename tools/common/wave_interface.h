// WaveInterface: stands in for the device interfaces the port's registration
// of the wave subdevice creates, while the test stream source stands in for the
// wave miniport. It registers the unit's KSCATEGORY_AUDIO interface with the
// wave subdevice's reference string ("wave_" and the rate in decimal), so that
// user mode finds the unit and its "\asio" path as it will through the port;
// following the stream source, the interface moves with the wave filter
// through every rate change. The private interface itself is the driver's:
// creates on "\asio" go through the driver entry's routing.
//
// One per unit, on its physical device object. Construction and destruction at PASSIVE_LEVEL.
#pragma once

#include <string>

#include "platform/km/io.h"
#include "tools/common/test_stream_source.h"

namespace ua::stream {

class WaveInterface {
public:
    explicit WaveInterface(PDEVICE_OBJECT physicalDevice) : pdo_(physicalDevice) {}
    ~WaveInterface();
    WaveInterface(const WaveInterface&) = delete;
    WaveInterface& operator=(const WaveInterface&) = delete;

    // The interface under the name of `rate` (any earlier one turned off first),
    // as a rate change registers the wave subdevice again; and off.
    NTSTATUS RegisterWave(ULONG rate);
    void UnregisterWave();
    // The interface moves with `source`'s filter from now on: on under the name
    // of every registration, off at every unregistration. Following stops when
    // this object goes, or when asked to follow another source or none;
    // `source` outlives the following.
    void Follow(TestStreamSource* source);

    // "\\?\..." of the interface while it is on, else empty.
    std::u16string interfacePath() const;
    // interfacePath() cut at "\wave" with "\asio" appended, as user mode builds it.
    std::u16string asioPath() const;

private:
    NTSTATUS registerReference(std::u16string reference);
    static void FilterChanged(PVOID context, PCWSTR name);

    PDEVICE_OBJECT pdo_ = nullptr;
    UNICODE_STRING waveLink_{};
    TestStreamSource* followed_ = nullptr;
};

}  // namespace ua::stream
