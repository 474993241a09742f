/*
 * Converts endpoint fields, format and rate into packet and transfer sizes with integer arithmetic
 * and no stored state. ComputePacketFigures comes first: its result is the input of
 * ComputeSlavedTransferFigures, which scales the packet sizes to a whole transfer.
 * HighestCarriedRate goes the other way, from the packet size back to a rate. Unusable input gives
 * zeros instead of a division by zero.
 */
#include "kernel/usbaudio/packet_figures.h"

#include <cstdint>

ULONG EndpointIntervalUnits(bool highSpeed, UCHAR bInterval) {
    // The parser admits at most 16; clamp so the shift stays defined for any byte.
    if (!highSpeed || bInterval <= 1) return 1;
    return 1u << ((bInterval > 16 ? 16 : bInterval) - 1);
}

ULONG MaxBytesPerMs(bool highSpeed, USHORT wMaxPacketSize, ULONG interval) {
    if (!highSpeed) return wMaxPacketSize;
    const ULONG size = wMaxPacketSize & 0x7FF;
    const ULONG transactions = ((wMaxPacketSize >> 11) & 3) + 1;
    // Intervals of 8 microframes and more count as one packet per millisecond. A wMaxPacketSize of
    // 0x1400 is 1024 bytes in 3 transactions, so interval 1 gives 1024 * 3 * 8 = 24576.
    const ULONG packetsPerMs = interval < 8 ? 8 / interval : 1;
    return size * transactions * packetsPerMs;
}

ULONG PacketCapacity(bool highSpeed, USHORT wMaxPacketSize) {
    const ULONG size = wMaxPacketSize & 0x7FF;
    return highSpeed ? size * (((wMaxPacketSize >> 11) & 3) + 1) : size;
}

ULONG HighestCarriedRate(bool highSpeed, ULONG frameBytes, UCHAR bInterval, USHORT wMaxPacketSize,
                         ULONG packetHeaderBytes) {
    const ULONG capacity = PacketCapacity(highSpeed, wMaxPacketSize);
    // The second test also keeps the unsigned subtraction below from wrapping.
    if (frameBytes == 0 || capacity <= packetHeaderBytes) return 0;
    const uint64_t frames = (capacity - packetHeaderBytes) / frameBytes;
    if (frames == 0) return 0;
    // ceil(rate x I / f) <= frames  <=>  rate x I <= frames x f.
    const uint64_t f = highSpeed ? 8000 : 1000;
    // On high speed, 192-byte packets of 4-byte frames at interval 1 carry 48 frames, so 48 * 8000
    // = 384000 Hz.
    const uint64_t highest = frames * f / EndpointIntervalUnits(highSpeed, bInterval);
    return highest > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<ULONG>(highest);
}

PacketFigures ComputePacketFigures(bool highSpeed, ULONG rate, ULONG channels, ULONG containerBits, UCHAR bInterval,
                                   USHORT wMaxPacketSize) {
    PacketFigures p{};
    p.interval = 1;
    if (channels == 0 || containerBits == 0 || rate == 0) return p;
    p.interval = EndpointIntervalUnits(highSpeed, bInterval);
    const uint64_t f = highSpeed ? 8000 : 1000;
    // 64 bits: a long full-speed interval times a high rate passes 32 bits.
    const uint64_t perInterval = static_cast<uint64_t>(rate) * p.interval;
    p.frameBytes = (containerBits / 8) * channels;
    // The division drops the fraction before the multiplication, so a packet holds whole frames.
    // Full speed with 4-byte frames: 44100 Hz gives 44 frames, nominal 176, minimum 176, maximum
    // 180; 48000 Hz gives 192, 188 and 196, with exactRate set.
    p.nominalPacketBytes = static_cast<ULONG>(perInterval / f) * p.frameBytes;
    const bool whole = perInterval % f == 0;
    p.minPacketBytes = whole ? p.nominalPacketBytes - p.frameBytes : p.nominalPacketBytes;
    p.maxPacketBytes = p.nominalPacketBytes + p.frameBytes;
    p.exactRate = p.minPacketBytes != p.nominalPacketBytes;
    p.maxBytesPerMs = MaxBytesPerMs(highSpeed, wMaxPacketSize, p.interval);
    return p;
}

ULONG NominalFeedback(bool highSpeed, ULONG rate) {
    // 64 bits hold the product before the division. 44100 Hz gives 2890137 (0x2C1999) per frame,
    // and an eighth of it, 361267, per microframe.
    const uint64_t perMs = static_cast<uint64_t>(rate) * 65536 / 1000;
    return static_cast<ULONG>(highSpeed ? perMs / 8 : perMs);
}

bool ComputeSlavedTransferFigures(bool highSpeed, const PacketFigures& figures, ULONG transferMs,
                                  SlavedTransferFigures* out) {
    const ULONG g = transferMs * (highSpeed ? (figures.interval < 8 ? 8 / figures.interval : 1) : 1);
    out->nominalTransferBytes = figures.nominalPacketBytes * g;
    out->maxTransferBytes = figures.maxBytesPerMs * transferMs;
    if (figures.frameBytes == 0) {
        out->minusFrames = 0;
        out->plusFrames = 0;
        return false;
    }
    // One frame of play per packet: 48000 Hz on high speed at interval 1 with 4-byte frames over 2
    // ms is 16 packets, so -16 and +16. When the rate does not divide evenly, the minimum equals
    // the nominal size and minusFrames is 0.
    out->minusFrames = -static_cast<LONG>((figures.nominalPacketBytes * g - figures.minPacketBytes * g) /
                                          figures.frameBytes);
    out->plusFrames = (figures.maxPacketBytes * g - figures.nominalPacketBytes * g) / figures.frameBytes;
    return true;
}

