/*
 * Keeps one KSCATEGORY_AUDIO interface registered on a physical device object and derives
 * user-mode paths from it. A non-null waveLink_.Buffer means a registration is held, and each new
 * one first drops the old. Names come from RegisterWave or, while a source is followed, from its
 * callback; both end in registerReference. The path queries look the link up on each call, so they
 * keep no copy that could go stale.
 */
#include "tools/common/wave_interface.h"

#include <string>

#include "platform/km/pnp_interfaces.h"
#include "platform/portcls/ksmedia.h"
#include "shared/asio_interface.h"

namespace ua::stream {

namespace {

constexpr char16_t kAsioName[] = u"\\asio";

std::u16string RateText(ULONG rate) {
    const std::string digits = std::to_string(rate);
    return std::u16string(digits.begin(), digits.end());
}

}  // namespace

// Following ends first, so the source cannot register a name again after the interface is gone.
WaveInterface::~WaveInterface() {
    Follow(nullptr);
    UnregisterWave();
}

NTSTATUS WaveInterface::RegisterWave(ULONG rate) { return registerReference(u"wave_" + RateText(rate)); }

NTSTATUS WaveInterface::registerReference(std::u16string reference) {
    if (pdo_ == nullptr) return STATUS_DEVICE_NOT_READY;
    UnregisterWave();
    // Lengths count bytes, not characters: u"wave_48000" is 10 characters and 20 bytes.
    UNICODE_STRING name{static_cast<USHORT>(reference.size() * sizeof(WCHAR)),
                        static_cast<USHORT>(reference.size() * sizeof(WCHAR)), reference.data()};
    NTSTATUS status = IoRegisterDeviceInterface(pdo_, &KSCATEGORY_AUDIO, &name, &waveLink_);
    if (NT_SUCCESS(status)) status = IoSetDeviceInterfaceState(&waveLink_, TRUE);
    return status;
}

void WaveInterface::UnregisterWave() {
    if (waveLink_.Buffer == nullptr) return;
    IoSetDeviceInterfaceState(&waveLink_, FALSE);
    RtlFreeUnicodeString(&waveLink_);
    // The cleared link makes a second call return at once instead of freeing the string twice.
    waveLink_ = {};
}

void WaveInterface::Follow(TestStreamSource* source) {
    if (followed_ != nullptr) followed_->listenToFilter(nullptr, nullptr);
    followed_ = source;
    if (source != nullptr) source->listenToFilter(FilterChanged, this);
}

void WaveInterface::FilterChanged(PVOID context, PCWSTR name) {
    auto* self = static_cast<WaveInterface*>(context);
    if (name == nullptr) {
        self->UnregisterWave();
    } else {
        self->registerReference(name);
    }
}

std::u16string WaveInterface::interfacePath() const {
    if (waveLink_.Buffer == nullptr) return {};
    const std::u16string link(waveLink_.Buffer, waveLink_.Length / sizeof(WCHAR));
    for (const platform::DeviceInterfaceInfo& info : platform::deviceInterfaces(&KSCATEGORY_AUDIO, true)) {
        if (info.symbolicLink == link) return info.devicePath;
    }
    return {};
}

std::u16string WaveInterface::asioPath() const {
    std::u16string path = interfacePath();
    const size_t wave = path.rfind(kWaveReferencePrefix);
    if (wave == std::u16string::npos) return {};
    return path.substr(0, wave) + kAsioName;
}

}  // namespace ua::stream
