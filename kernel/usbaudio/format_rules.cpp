#include "kernel/usbaudio/format_rules.h"

#include "kernel/usbaudio/device_quirks.h"
#include "kernel/usbaudio/packet_figures.h"
#include "kernel/usbaudio/uac_descriptors.h"

using namespace usbaudio;

namespace format_rules {

bool ReadTypeI(bool uac2, const AlternateSettingInfo& info, AlternateFormat* format) {
    if (info.generalDescriptor == nullptr || info.formatDescriptor == nullptr) return false;
    if (!ReadAlternateFormat(uac2, info, format)) return false;
    // In release 2.0 the general descriptor carries a format type too, and both must say Type I.
    if (uac2 && info.generalDescriptor[kOffGeneralFormatType2] != kFormatTypeI) return false;
    return format->formatType == kFormatTypeI;
}

bool OffersRate(const AlternateSettingInfo& info, const AlternateFormat& f, ULONG rate) {
    if (f.continuousRates) return f.lowerRate <= rate && rate <= f.upperRate;
    for (ULONG i = 0; i < f.rateCount; ++i) {
        if (AlternateDiscreteRate(info, i) == rate) return true;
    }
    return false;
}

bool FormatAgrees(bool uac2, const AlternateFormat& f, ULONG formatTag) {
    if (uac2) {
        // Indexed by format bit. With tag 1, formats 0x1 at 16 bits passes, but 0x5 fails because
        // bit 2 maps to tag 3. At 8 bits, bit 1 must be set instead of bit 0.
        static constexpr ULONG kTagOfBit[5] = {1, 1, 3, 6, 7};
        for (ULONG bit = 0; bit < 5; ++bit) {
            if ((f.formats & (1u << bit)) != 0 && kTagOfBit[bit] != formatTag) return false;
        }
        const ULONG needed = f.bitResolution == 8 ? 0x2 : 0x1;
        return (f.formats & needed) != 0;
    }
    static constexpr ULONG kTagOfFormat[6] = {0, 1, 1, 3, 6, 7};
    if (f.formatTag >= 6 || kTagOfFormat[f.formatTag] != formatTag) return false;
    return f.formatTag == (f.bitResolution == 8 ? 2 : 1);
}

ULONG HighestCarriedRate(const CUSBAudioCL& function, const AlternateSettingInfo& info, const AlternateFormat& f) {
    const PUSB_ENDPOINT_DESCRIPTOR endpoint = info.dataEndpoint;
    if (endpoint == nullptr) return 0;
    // A unit that wants a payload length before each OUT packet gets it in the same packet.
    const bool out = (endpoint->bEndpointAddress & 0x80) == 0;
    const ULONG header =
        out && LookUpDeviceQuirks(function.deviceDescriptor.idVendor, function.deviceDescriptor.idProduct)
                   .lengthHeaderOnOutPackets
            ? kOutPacketLengthHeaderBytes
            : 0;
    return ::HighestCarriedRate(function.highSpeed != FALSE, f.subslotSize * f.channels, endpoint->bInterval,
                                endpoint->wMaxPacketSize, header);
}

bool CarriesRate(const CUSBAudioCL& function, const AlternateSettingInfo& info, const AlternateFormat& f, ULONG rate) {
    return rate <= HighestCarriedRate(function, info, f);
}

AudioStreamingInterface* DirectionInterface(CUSBAudioCL& function, ULONG direction) {
    if (direction == 0) return function.renderInterface;
    if (direction == 1) return function.captureInterface;
    return nullptr;
}

CUSBAudioClock* InterfaceClock(const AudioStreamingInterface* record) {
    return record->terminal != nullptr ? record->terminal->clock : nullptr;
}

}  // namespace format_rules
