// Explicit feedback packets as the render feedback endpoint sends them, turned
// into one 16.16 samples-per-(micro)frame value per read. Pure arithmetic.
#pragma once

#include "platform/usb/usbdi.h"

// The 16.16 value of one packet: 3 bytes are 10.14 (times 4), 4 bytes 16.16.
// FALSE for any other length (an empty packet is the caller's business).
BOOLEAN FeedbackPacketValue(const UCHAR* data, ULONG length, ULONG* value);

struct FeedbackAverage {
    ULONG value;       // the average of the values counted, 0 when none
    ULONG counted;
    ULONG lastSample;  // the last non-zero value counted, else the one given
};

// Averages the packets of one completed read. Failed packets are skipped and so
// are packets with an unusable length or lying outside the buffer; an empty
// packet repeats the previous value of the read (first: lastSample), and is not
// counted while no value is known yet.
FeedbackAverage AverageFeedbackPackets(const UCHAR* buffer, ULONG bufferLength,
                                       const USBD_ISO_PACKET_DESCRIPTOR* packets, ULONG count, ULONG lastSample);
