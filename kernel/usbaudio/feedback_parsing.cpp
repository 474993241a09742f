#include "kernel/usbaudio/feedback_parsing.h"

#include "kernel/usbaudio/driver_trace.h"

namespace {

// The value of a 3- or 4-byte packet; internal, so that the per-packet loop
// inlines it (the exported function may be interposed and stays a call).
inline bool PacketValue(const UCHAR* data, ULONG length, ULONG& value) {
    if (length != 3 && length != 4) return false;
    const ULONG low = static_cast<ULONG>(data[0]) | static_cast<ULONG>(data[1]) << 8 | static_cast<ULONG>(data[2]) << 16;
    value = length == 4 ? low | static_cast<ULONG>(data[3]) << 24 : low << 2;
    return true;
}

[[gnu::cold]] [[gnu::noinline]] void TraceUnusedPacket(ULONG index, const USBD_ISO_PACKET_DESCRIPTOR& p) {
    UA_TRACE_ERROR(g_usbAudioTrace, "feedback packet %u: %u bytes at %u not used", index, p.Length, p.Offset);
}

}  // namespace

BOOLEAN FeedbackPacketValue(const UCHAR* data, ULONG length, ULONG* value) {
    ULONG v = 0;
    if (!PacketValue(data, length, v)) return FALSE;
    *value = v;
    return TRUE;
}

FeedbackAverage AverageFeedbackPackets(const UCHAR* buffer, ULONG bufferLength,
                                       const USBD_ISO_PACKET_DESCRIPTOR* packets, ULONG count, ULONG lastSample) {
    // 64 bits: values come from the device, and a wrapped 32-bit sum could
    // average to something plausible.
    ULONG64 sum = 0;
    ULONG counted = 0;
    ULONG previous = lastSample;
    ULONG last = lastSample;
    // Without a buffer no packet with bytes lies inside it.
    const ULONG64 size = buffer != nullptr ? bufferLength : 0;
    for (ULONG i = 0; i < count; ++i) {
        const USBD_ISO_PACKET_DESCRIPTOR& p = packets[i];
        if (USBD_ERROR(p.Status)) continue;
        ULONG value = previous;
        if (p.Length == 0) {
            // Nothing known yet: counting a 0 would drag the average down.
            if (previous == 0) continue;
        } else if (static_cast<ULONG64>(p.Offset) + p.Length > size ||
                   !PacketValue(buffer + p.Offset, p.Length, value)) [[unlikely]] {
            TraceUnusedPacket(i, p);
            continue;
        }
        sum += value;
        ++counted;
        previous = value;
        if (value != 0) last = value;
    }
    return {counted == 0 ? 0 : static_cast<ULONG>(sum / counted), counted, last};
}
