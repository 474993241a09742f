#include "platform/usb/stream_layout.h"

#include <algorithm>

#include "platform/usb/unit_clock.h"
#include "platform/usb/usb.h"

namespace platform::usb {

namespace {

struct Alternate {
    UCHAR number = 0, alternate = 0;
    uac::Version version = uac::Version::v2;
    UCHAR terminalLink = 0;
    SampleFormat format;
    ULONG uac2Channels = 0;
    struct Endpoint {
        StreamEndpoint ep;
        UCHAR synchAddress = 0;
    };
    std::vector<Endpoint> endpoints;
};

// Settles roles and shared fields for the whole alternate, then resets it so that the next one
// inherits no format or endpoints.
void finish(Alternate& a, std::vector<StreamEndpoint>& out) {
    // In version 2 the format descriptor has no channel count, so the one from the general
    // descriptor is used; if that was missing the count is 0 and inPacket sends empty packets.
    if (a.version == uac::Version::v2) a.format.channels = a.uac2Channels;
    UCHAR dataOut = 0;
    for (const auto& e : a.endpoints) {
        if (!USB_ENDPOINT_DIRECTION_IN(e.ep.address) && (e.ep.attributes & 0x30) != 0x10) dataOut = e.ep.address;
    }
    for (auto& e : a.endpoints) {
        StreamEndpoint s = e.ep;
        s.interfaceNumber = a.number;
        s.alternate = a.alternate;
        s.version = a.version;
        s.terminalLink = a.terminalLink;
        s.format = a.format;
        // An IN endpoint is also feedback when another endpoint names it as its synch address,
        // even if its own usage bits do not say so. Zero means no address is named.
        const bool named = std::any_of(a.endpoints.begin(), a.endpoints.end(), [&](const Alternate::Endpoint& o) {
            return o.synchAddress != 0 && o.synchAddress == s.address;
        });
        if (USB_ENDPOINT_DIRECTION_IN(s.address)) {
            s.role = (s.attributes & 0x30) == 0x10 || named ? EndpointRole::Feedback : EndpointRole::DataIn;
        } else {
            s.role = EndpointRole::DataOut;
        }
        if (s.role == EndpointRole::Feedback) {
            s.dataEndpoint = dataOut;
            // The feedback endpoint reports for the data endpoint, at its clock.
            for (const auto& o : a.endpoints) {
                // Replaces only the synchronization type bits: feedback attributes 0x11 beside
                // data attributes 0x05 become 0x15.
                if (o.ep.address == dataOut) s.attributes = static_cast<UCHAR>((s.attributes & ~0x0C) | (o.ep.attributes & 0x0C));
            }
        }
        out.push_back(s);
    }
    a = Alternate{};
}

}  // namespace

std::vector<StreamEndpoint> streamEndpoints(const Bytes& configuration, Speed speed) {
    std::vector<StreamEndpoint> out;
    Alternate current;
    bool streaming = false;
    const UCHAR* b = configuration.data();
    size_t end = configuration.size();
    if (end >= 4) end = std::min<size_t>(end, b[2] | b[3] << 8);
    for (size_t p = 0; p + 2 <= end;) {
        const UCHAR len = b[p];
        if (len < 2 || p + len > end) break;
        const UCHAR* d = b + p;
        p += len;
        if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
            if (streaming) finish(current, out);
            streaming = len >= 9 && (d[5] == USB_DEVICE_CLASS_AUDIO || d[5] == USB_DEVICE_CLASS_VENDOR_SPECIFIC) &&
                        d[6] == uac::kSubclassAudioStreaming;
            if (streaming) {
                current.number = d[2];
                current.alternate = d[3];
                current.version = d[7] == uac::kProtocolV2 ? uac::Version::v2 : uac::Version::v1;
            }
            continue;
        }
        if (!streaming) continue;
        const bool two = current.version == uac::Version::v2;
        if (d[1] == USB_CS_INTERFACE_DESCRIPTOR_TYPE && len >= 4 && d[2] == uac::kAsGeneral) {
            current.terminalLink = d[3];
            if (two && len >= 11) current.uac2Channels = d[10];
        } else if (d[1] == USB_CS_INTERFACE_DESCRIPTOR_TYPE && len >= 6 && d[2] == uac::kAsFormatType) {
            if (two) {
                current.format.subslotBytes = d[4];
                current.format.bits = d[5];
            } else if (len >= 7) {
                current.format.channels = d[4];
                current.format.subslotBytes = d[5];
                current.format.bits = d[6];
            }
        } else if (d[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && len >= 7 &&
                   (d[3] & USB_ENDPOINT_TYPE_MASK) == USB_ENDPOINT_TYPE_ISOCHRONOUS) {
            Alternate::Endpoint e;
            e.ep.address = d[2];
            e.ep.attributes = d[3];
            const USHORT size = static_cast<USHORT>(d[4] | d[5] << 8);
            const ULONG interval = std::clamp<ULONG>(d[6], 1, 16);
            if (speed == Speed::High) {
                e.ep.maxPacket = (size & USB_ENDPOINT_MAX_PACKET_SIZE_MASK) * USB_ENDPOINT_PACKETS_PER_MICROFRAME(size);
                e.ep.periodMicroframes = 1u << (interval - 1);
            } else {
                // Served every frame whatever bInterval says: the host polls it so.
                e.ep.maxPacket = size & USB_ENDPOINT_MAX_PACKET_SIZE_MASK;
                e.ep.periodMicroframes = kMicroframesPerFrame;
            }
            if (len >= 9) e.synchAddress = d[8];
            current.endpoints.push_back(e);
        }
    }
    if (streaming) finish(current, out);
    return out;
}

}  // namespace platform::usb
