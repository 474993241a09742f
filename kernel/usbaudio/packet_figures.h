// The per-packet byte figures of a streaming interface at a format and rate, the
// nominal 16.16 feedback value, the per-transfer figures of render slaved to
// capture and the pattern plan of one render transfer: pure arithmetic over the
// data endpoint's fields, shared by format selection and the transfer code.
#pragma once

#include "kernel/usbaudio/sample_rate_pattern.h"
#include "platform/km/types.h"

// The (micro)frames between an isochronous endpoint's packets: on high speed
// 2^(bInterval-1) microframes (1 for 0 and 1); on full speed 1 frame whatever
// bInterval says, since the USB stack polls a full-speed isochronous endpoint
// every frame.
ULONG EndpointIntervalUnits(bool highSpeed, UCHAR bInterval);

// Bytes the data endpoint may move per millisecond: on high speed the packet size
// times the transactions per microframe times the packets per millisecond.
ULONG MaxBytesPerMs(bool highSpeed, USHORT wMaxPacketSize, ULONG interval);

// Bytes one packet of the data endpoint carries at most, as the host controller
// enforces it: bits 0-10 of wMaxPacketSize, on high speed times the
// transactions per microframe (bits 11-12, plus 1).
ULONG PacketCapacity(bool highSpeed, USHORT wMaxPacketSize);

// The highest rate the endpoint's packets can carry: the frames of a packet
// interval at the rate, rounded up (the largest packet of the rate pattern),
// fit one packet. A unit that adapts a frame beyond that declares the room for
// it itself; synchronous and adaptive units declare exactly the nominal size.
// `packetHeaderBytes` go before the frames in every packet.
// 0 when not one frame fits or frameBytes is 0.
ULONG HighestCarriedRate(bool highSpeed, ULONG frameBytes, UCHAR bInterval, USHORT wMaxPacketSize,
                         ULONG packetHeaderBytes = 0);

struct PacketFigures {
    ULONG frameBytes;
    ULONG nominalPacketBytes;
    ULONG minPacketBytes;
    ULONG maxPacketBytes;
    BOOLEAN exactRate;  // 1 when a packet may be one frame short
    ULONG interval;     // frames or microframes per packet; 1 for the cleared format
    ULONG maxBytesPerMs;
};

// All zero (interval 1) when channels, container bits or rate is 0.
PacketFigures ComputePacketFigures(bool highSpeed, ULONG rate, ULONG channels, ULONG containerBits, UCHAR bInterval,
                                   USHORT wMaxPacketSize);

// The rate as explicit feedback carries it: floor(rate * 65536 / 1000), the
// samples of a millisecond in 16.16, per 1 ms frame on full speed and per 125 us
// microframe (divided by 8) on high speed, whatever the data endpoint's
// interval. A feedback endpoint reports samples per (micro)frame, and the render
// layout adds the value once per (micro)frame, so a per-packet figure would
// send a multiple of the rate at intervals above 1.
ULONG NominalFeedback(bool highSpeed, ULONG rate);

struct SlavedTransferFigures {
    ULONG nominalTransferBytes;
    LONG minusFrames;
    ULONG plusFrames;
    ULONG maxTransferBytes;
};

// False (figures written as far as they can be) when frameBytes is 0.
bool ComputeSlavedTransferFigures(bool highSpeed, const PacketFigures& figures, ULONG transferMs,
                                  SlavedTransferFigures* out);

