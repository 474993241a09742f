// The isochronous endpoints of a configuration's audio streaming alternates, as
// the unit's engine needs them: role, service period, packet limit and the sample
// format of the alternate. A feedback endpoint is one with the feedback usage
// (UAC 2.0) or the one a data endpoint names as its synch endpoint (UAC 1.0).
#pragma once

#include <vector>

#include "platform/usb/descriptor_builder.h"
#include "platform/usb/signal_generator.h"
#include "platform/usb/uac.h"

namespace platform::usb {

enum class EndpointRole { DataOut, DataIn, Feedback };

struct StreamEndpoint {
    UCHAR interfaceNumber = 0;
    UCHAR alternate = 0;
    UCHAR address = 0;
    UCHAR attributes = 0;  // bmAttributes: synchronisation in bits 2-3, usage in bits 4-5
    EndpointRole role = EndpointRole::DataOut;
    uac::Version version = uac::Version::v2;
    ULONG maxPacket = 0;          // bytes per service period, high-bandwidth multiplier included
    ULONG periodMicroframes = 8;  // the service period in 125 us units
    SampleFormat format;          // data endpoints: the alternate's format
    UCHAR terminalLink = 0;
    UCHAR dataEndpoint = 0;       // Feedback: the OUT data endpoint it reports for

    bool asynchronous() const { return (attributes & 0x0C) == 0x04; }
};

// Every isochronous endpoint of every alternate of the audio streaming interfaces.
std::vector<StreamEndpoint> streamEndpoints(const Bytes& configuration, Speed speed);

}  // namespace platform::usb
