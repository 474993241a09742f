// How one render transfer is cut into isochronous packets: from the rate
// pattern, from the unit's explicit feedback, or slaved to what capture
// received; and the length-header layout of the quirk unit. Pure arithmetic
// over plain figures: the transfer code copies the figures in, plans, and
// writes the plan into the URB.
#pragma once

#include "platform/km/types.h"
#include "platform/usb/usbdi.h"

enum class RenderSizing { Pattern, ExplicitFeedback, Slaved };

// Samples per (micro)frame of the render rate, cyclic.
struct RenderPattern {
    const ULONG* entries = nullptr;
    ULONG count = 0;
};

struct RenderFigures {
    RenderSizing mode = RenderSizing::Pattern;
    bool highSpeed = false;
    ULONG renderInterval = 1;  // (micro)frames per packet
    ULONG frameBytes = 0;
    RenderPattern pattern;          // pattern mode
    ULONG feedback = 0;             // explicit feedback: 16.16 samples per (micro)frame
    ULONG nominalPacketBytes = 0;   // slaved
    bool exactRate = false;         // slaved
};

// What carries over from one render transfer to the next.
struct RenderCursor {
    ULONG patternIndex = 0;
    ULONG feedbackAccumulator = 0;  // the 16.16 fraction left over
};

constexpr ULONG kMostRenderPackets = 64;  // what one pooled URB holds

struct RenderPlan {
    ULONG packetCount = 0;
    ULONG transferLength = 0;  // bytes the packets cover (with the headers on the quirk layout)
    bool padded = false;
    struct Packet {
        ULONG offset;
        ULONG length;
    } packets[kMostRenderPackets];
};

// Packets a transfer of periodMs milliseconds has: the service intervals in it.
ULONG RenderPacketsPerTransfer(const RenderFigures& figures, ULONG periodMs);

// STATUS_SUCCESS when the figures can size a transfer (a selected format):
// frame bytes, an interval of 1 to 8, and the mode's own figure above 0.
NTSTATUS CheckRenderFigures(const RenderFigures& figures);

// The sample frames the next transfer of periodMs should carry; 0 when the
// figures are not usable. Changes nothing.
ULONG NextRenderTransferSamples(const RenderFigures& figures, const RenderCursor& cursor, ULONG periodMs);

// Lays out length bytes. On success the cursor has advanced over them.
// STATUS_INVALID_PARAMETER (cursor untouched) for unusable figures, a length
// that is not whole sample frames, or more packets than a URB holds.
NTSTATUS PlanRenderTransfer(const RenderFigures& figures, ULONG length, ULONG periodMs, RenderCursor& cursor,
                            RenderPlan& plan);

// The quirk unit: every packet becomes a 32-bit little-endian payload length
// and the payload. Turns a plan over the stream into the bounce buffer's plan
// (each packet 4 bytes longer, offsets shifted) and fills `bounce`, which must
// hold plan.transferLength + 4 x packets bytes. Returns the bytes written.
ULONG LayOutLengthHeaders(RenderPlan& plan, const UCHAR* stream, ULONG streamLength, UCHAR* bounce,
                          ULONG bounceLength);
