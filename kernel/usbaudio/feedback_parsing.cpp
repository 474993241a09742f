/*
 * Turns the packets of one feedback read into an average rate. Each packet is decoded to a common
 * 16.16 scale, so 3-byte and 4-byte packets can be summed together. The caller passes the returned
 * `lastSample` into the next read, which lets empty packets at its start repeat a known value.
 */
#include "kernel/usbaudio/feedback_parsing.h"

#include "kernel/usbaudio/driver_trace.h"

// 48 samples per frame arrive in 3 bytes as 0x0C0000 and become 0x300000, which is 48 << 16.
// `value` is left untouched on FALSE.
BOOLEAN FeedbackPacketValue(const UCHAR* data, ULONG length, ULONG* value) {
    if (length == 3) {
        *value = (static_cast<ULONG>(data[0]) | static_cast<ULONG>(data[1]) << 8 | static_cast<ULONG>(data[2]) << 16)
                 << 2;
        return TRUE;
    }
    if (length == 4) {
        *value = static_cast<ULONG>(data[0]) | static_cast<ULONG>(data[1]) << 8 | static_cast<ULONG>(data[2]) << 16 |
                 static_cast<ULONG>(data[3]) << 24;
        return TRUE;
    }
    return FALSE;
}

FeedbackAverage AverageFeedbackPackets(const UCHAR* buffer, ULONG bufferLength,
                                       const USBD_ISO_PACKET_DESCRIPTOR* packets, ULONG count, ULONG lastSample) {
    // 64 bits: values come from the device, and a wrapped 32-bit sum could
    // average to something plausible.
    ULONG64 sum = 0;
    ULONG counted = 0;
    ULONG previous = lastSample;
    ULONG last = lastSample;
    for (ULONG i = 0; i < count; ++i) {
        const USBD_ISO_PACKET_DESCRIPTOR& p = packets[i];
        if (USBD_ERROR(p.Status)) continue;
        ULONG value = 0;
        if (p.Length == 0) {
            // Nothing known yet: counting a 0 would drag the average down.
            if (previous == 0) continue;
            value = previous;
        } else if (buffer == nullptr || p.Offset > bufferLength || p.Length > bufferLength - p.Offset ||
                   !FeedbackPacketValue(buffer + p.Offset, p.Length, &value)) {
            UA_TRACE_ERROR(g_usbAudioTrace, "feedback packet %u: %u bytes at %u not used", i, p.Length, p.Offset);
            continue;
        }
        sum += value;
        ++counted;
        previous = value;
        // A decoded 0 is counted and becomes `previous`, so empty packets right after it are
        // skipped, but it does not replace the last usable value.
        if (value != 0) last = value;
    }
    return {counted == 0 ? 0 : static_cast<ULONG>(sum / counted), counted, last};
}
