/*
 * Divides the bytes of a render transfer into isochronous packets, as arithmetic on values passed
 * in. PlanRenderTransfer validates the figures, hands a copy of the cursor to the planner of the
 * sizing mode and commits it only on success. The cursor carries the pattern position and the
 * feedback fraction from one transfer to the next. NextRenderTransferSamples uses the same
 * arithmetic to predict a size, and LayOutLengthHeaders can afterwards turn a finished plan into
 * one with a length before each packet.
 */
#include "kernel/usbaudio/render_layout.h"

#include "kernel/usbaudio/driver_trace.h"
#include "kernel/usbaudio/safe_copy.h"

namespace {

// These intervals divide 8 evenly into a power of two. PacketsPerMs and the rounding masks rely on
// that, and an interval of 0 would divide by zero, so this check has to come before them.
constexpr bool IsPacketInterval(ULONG interval) {
    return interval == 1 || interval == 2 || interval == 4 || interval == 8;
}

// Packets per millisecond on high speed; a transfer's count is kept a multiple
// of it so that transfers stay whole milliseconds.
ULONG PacketsPerMs(const RenderFigures& f) { return f.highSpeed ? 8 / f.renderInterval : 1; }

// Frames one packet spans while sizing from feedback: full speed sends every frame.
ULONG FeedbackFramesPerPacket(const RenderFigures& f) { return f.highSpeed ? f.renderInterval : 1; }

NTSTATUS TooManyPackets(ULONG length) {
    UA_TRACE_ERROR(g_usbAudioTrace, "render transfer of %u bytes needs more than %u packets", length,
                   kMostRenderPackets);
    return STATUS_INVALID_PARAMETER;
}

// patternIndex as a position in the pattern: a cursor from elsewhere may lie
// beyond it. The one division is outside every loop.
ULONG PatternStart(const RenderPattern& p, ULONG patternIndex) {
    return patternIndex < p.count ? patternIndex : patternIndex % p.count;
}

// Packets of renderInterval frames while bytes remain; a packet that the data
// outlasts takes its frames whole, the last one takes frames until the data
// runs out. The pattern position wraps by compare, not division: this runs for
// every render transfer.
NTSTATUS PlanPattern(const RenderFigures& f, ULONG length, RenderCursor& cursor, RenderPlan& plan) {
    const ULONG* const entries = f.pattern.entries;
    const ULONG count = f.pattern.count;
    const ULONG interval = f.renderInterval;
    const ULONG64 frameBytes = f.frameBytes;
    ULONG index = PatternStart(f.pattern, cursor.patternIndex);
    ULONG remaining = length;
    ULONG offset = 0;
    ULONG packets = 0;
    while (remaining != 0) {
        // This limit also ends the loop when the pattern yields no bytes and remaining would never
        // shrink.
        if (packets == kMostRenderPackets) return TooManyPackets(length);
        // The whole packet is summed on a trial position first; index takes it over only if the
        // data outlasts the packet.
        ULONG next = index;
        ULONG64 samples = 0;
        for (ULONG frame = 0; frame < interval; ++frame) {
            samples += entries[next];
            if (++next == count) next = 0;
        }
        ULONG size;
        // The product is 64 bits wide, so a large frame size cannot wrap and pass for a small
        // packet. A packet that exactly uses up the data takes the other branch.
        if (samples * frameBytes < remaining) {
            size = static_cast<ULONG>(samples * frameBytes);
            index = next;
        } else {
            size = 0;
            // Stops at the frame where the data ends, so index moves only past the entries really
            // used and the next transfer resumes right after them.
            for (ULONG frame = 0; frame < interval && size != remaining; ++frame) {
                const ULONG64 bytes = entries[index] * frameBytes;
                const ULONG left = remaining - size;
                size += bytes < left ? static_cast<ULONG>(bytes) : left;
                if (++index == count) index = 0;
            }
        }
        plan.packets[packets++] = {offset, size};
        offset += size;
        remaining -= size;
    }
    // 1, 2, 4 or 8 packets a millisecond: a power of two.
    const ULONG perMs = PacketsPerMs(f);
    const ULONG whole = (packets + perMs - 1) & ~(perMs - 1);
    if (whole > kMostRenderPackets) return TooManyPackets(length);
    // Filler packets have length 0 and sit at the end of the data, so they add nothing to the
    // transfer length.
    for (; packets < whole; ++packets) plan.packets[packets] = {offset, 0};
    plan.packetCount = packets;
    plan.transferLength = offset;
    cursor.patternIndex = index;
    return STATUS_SUCCESS;
}

// Packets of framesPerPacket (micro)frames while bytes remain, each frame
// adding the feedback to the 16.16 accumulator and taking its whole samples.
// When that gives no whole milliseconds, the plan is replaced by the even
// spread below and the accumulator is left as it was.
NTSTATUS PlanFeedback(const RenderFigures& f, ULONG length, RenderCursor& cursor, RenderPlan& plan) {
    const ULONG framesPerPacket = FeedbackFramesPerPacket(f);
    const ULONG64 frameBytes = f.frameBytes;
    const ULONG64 feedback = f.feedback;
    ULONG64 acc = cursor.feedbackAccumulator;
    ULONG remaining = length;
    ULONG offset = 0;
    ULONG packets = 0;
    while (remaining != 0) {
        if (packets == kMostRenderPackets) return TooManyPackets(length);
        ULONG size = 0;
        for (ULONG frame = 0; frame < framesPerPacket && size != remaining; ++frame) {
            // The whole part becomes samples and the fraction stays for the next frame. Starting
            // from 0 with 0x2C1999, ten frames take 44 samples each and leave 65530; the eleventh
            // passes 65536 and takes 45.
            acc += feedback;
            const ULONG64 bytes = (acc >> 16) * frameBytes;
            acc &= 0xFFFF;
            const ULONG left = remaining - size;
            size += bytes < left ? static_cast<ULONG>(bytes) : left;
        }
        plan.packets[packets++] = {offset, size};
        offset += size;
        remaining -= size;
    }
    // 1, 2, 4 or 8 packets a millisecond: a power of two.
    const ULONG perMs = PacketsPerMs(f);
    if ((packets & (perMs - 1)) != 0) {
        // Too little for whole milliseconds: the frames are spread evenly over
        // the rounded-up count and the fraction is left for the next transfer.
        packets = (packets + perMs - 1) & ~(perMs - 1);
        if (packets > kMostRenderPackets) return TooManyPackets(length);
        // With the 100 bytes of 4-byte frames from the pattern example and a feedback of 6.0, five
        // packets round up to 8. The 25 frames give base 3 with 1 left over: one packet of 16
        // bytes, then seven of 12.
        const ULONG frames = length / f.frameBytes;
        const ULONG base = frames / packets;
        const ULONG longer = frames % packets;
        offset = 0;
        for (ULONG i = 0; i < packets; ++i) {
            const ULONG size = (base + (i < longer ? 1 : 0)) * f.frameBytes;
            plan.packets[i] = {offset, size};
            offset += size;
        }
        plan.packetCount = packets;
        plan.transferLength = offset;
        plan.padded = true;
        return STATUS_SUCCESS;
    }
    plan.packetCount = packets;
    plan.transferLength = offset;
    cursor.feedbackAccumulator = static_cast<ULONG>(acc);
    return STATUS_SUCCESS;
}

// Keeps the period's packet count and absorbs the difference from nominal by making some packets
// one frame longer or shorter. The cursor is not involved, so the pattern position and the
// feedback fraction stay put while capture sets the pace.
NTSTATUS PlanSlaved(const RenderFigures& f, ULONG length, ULONG periodMs, RenderPlan& plan) {
    const ULONG count = RenderPacketsPerTransfer(f, periodMs);
    const ULONG nominal = f.nominalPacketBytes;
    // The subtraction cannot wrap: CheckRenderFigures requires the nominal size to exceed one
    // frame when exactRate is set.
    const ULONG shortBytes = f.exactRate ? nominal - f.frameBytes : nominal;
    const LONG64 n = count;
    // Signed count of frames above or below nominal. For 8 packets of 24 bytes with 4-byte frames,
    // 200 bytes give d = 2: two packets of 28 and six of 24. 184 bytes give d = -2: six of 24 and
    // two of 20.
    const LONG64 d = (static_cast<LONG64>(length) - static_cast<LONG64>(nominal) * n) / f.frameBytes;
    ULONG64 longs = 0, nominals = 0, shorts = 0;
    if (d > 0 && d <= n) {
        longs = static_cast<ULONG64>(d);
        nominals = static_cast<ULONG64>(n - d);
    } else if (d < 0 && d >= -n && f.exactRate) {
        shorts = static_cast<ULONG64>(-d);
        nominals = static_cast<ULONG64>(n + d);
    } else {
        // Reached for an exact fit, or when one frame per packet cannot absorb the difference. 240
        // bytes in the same setting are 12 frames over, so the data takes ten nominal packets
        // instead.
        nominals = (static_cast<ULONG64>(length) + nominal - 1) / nominal;
    }
    ULONG64 total = longs + nominals + shorts;
    const ULONG perMs = PacketsPerMs(f);
    if (total % perMs != 0) {
        // Fills up to whole milliseconds with short packets; ten packets at 8 per millisecond get
        // six more.
        shorts += perMs - total % perMs;
        total = longs + nominals + shorts;
    }
    if (total > kMostRenderPackets) return TooManyPackets(length);

    ULONG remaining = length;
    ULONG offset = 0;
    // Each packet is clipped to what remains, so packets beyond the end of the data come out empty
    // and the plan never exceeds length.
    auto add = [&](ULONG i, ULONG bytes) {
        const ULONG take = bytes < remaining ? bytes : remaining;
        plan.packets[i] = {offset, take};
        offset += take;
        remaining -= take;
    };
    ULONG i = 0;
    for (ULONG64 k = 0; k < longs; ++k) add(i++, nominal + f.frameBytes);
    for (ULONG64 k = 0; k < nominals; ++k) add(i++, nominal);
    for (ULONG64 k = 0; k < shorts; ++k) add(i++, shortBytes);
    if (remaining != 0) {
        UA_TRACE_WARNING(g_usbAudioTrace, "slaved render transfer: %u of %u bytes not laid out", remaining, length);
    }
    plan.packetCount = i;
    plan.transferLength = offset;
    return STATUS_SUCCESS;
}

}  // namespace

ULONG RenderPacketsPerTransfer(const RenderFigures& figures, ULONG periodMs) {
    if (!IsPacketInterval(figures.renderInterval)) return 0;
    return periodMs * PacketsPerMs(figures);
}

// Each mode needs its own figures: an empty pattern or a nominal size of 0 would divide by zero,
// and a feedback of 0 would never use up the data.
NTSTATUS CheckRenderFigures(const RenderFigures& f) {
    bool usable = f.frameBytes != 0 && IsPacketInterval(f.renderInterval);
    switch (f.mode) {
    case RenderSizing::Pattern:
        usable = usable && f.pattern.entries != nullptr && f.pattern.count != 0;
        break;
    case RenderSizing::ExplicitFeedback:
        usable = usable && f.feedback != 0;
        break;
    case RenderSizing::Slaved:
        usable = usable && f.nominalPacketBytes != 0 && (!f.exactRate || f.nominalPacketBytes > f.frameBytes);
        break;
    }
    return usable ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

ULONG NextRenderTransferSamples(const RenderFigures& f, const RenderCursor& cursor, ULONG periodMs) {
    if (!NT_SUCCESS(CheckRenderFigures(f))) return 0;
    const ULONG packets = RenderPacketsPerTransfer(f, periodMs);
    if (f.mode == RenderSizing::ExplicitFeedback) {
        const ULONG64 frames = static_cast<ULONG64>(packets) * FeedbackFramesPerPacket(f);
        // Adding all frames at once gives the same total as PlanFeedback's frame-by-frame sums,
        // because the fraction is carried there. Ten full-speed frames at 0x2C1999 from 0 give
        // 440.
        return static_cast<ULONG>((cursor.feedbackAccumulator + frames * f.feedback) >> 16);
    }
    if (f.mode != RenderSizing::Pattern) return 0;
    // Runs up to the pattern's end, then from its start again.
    const ULONG* const entries = f.pattern.entries;
    const ULONG count = f.pattern.count;
    ULONG frames = packets * f.renderInterval;
    ULONG index = PatternStart(f.pattern, cursor.patternIndex);
    ULONG samples = 0;
    while (frames != 0) {
        // Each run stops at the pattern's end, so the inner loop needs no wrap test.
        const ULONG run = frames < count - index ? frames : count - index;
        for (ULONG i = 0; i < run; ++i) samples += entries[index + i];
        frames -= run;
        index += run;
        if (index == count) index = 0;
    }
    return samples;
}

NTSTATUS PlanRenderTransfer(const RenderFigures& figures, ULONG length, ULONG periodMs, RenderCursor& cursor,
                            RenderPlan& plan) {
    plan.packetCount = 0;
    plan.transferLength = 0;
    plan.padded = false;
    if (!NT_SUCCESS(CheckRenderFigures(figures))) {
        UA_TRACE_ERROR(g_usbAudioTrace, "render transfer without a selected format");
        return STATUS_INVALID_PARAMETER;
    }
    // Comes after the check above because a frame size of 0 would divide by zero here. Splitting a
    // partial frame would shift the channels of all that follows.
    if (length % figures.frameBytes != 0) {
        UA_TRACE_ERROR(g_usbAudioTrace, "render transfer of %u bytes is not whole %u-byte frames", length,
                       figures.frameBytes);
        return STATUS_INVALID_PARAMETER;
    }
    RenderCursor next = cursor;
    NTSTATUS status = STATUS_SUCCESS;
    switch (figures.mode) {
    case RenderSizing::Pattern: status = PlanPattern(figures, length, next, plan); break;
    case RenderSizing::ExplicitFeedback: status = PlanFeedback(figures, length, next, plan); break;
    case RenderSizing::Slaved: status = PlanSlaved(figures, length, periodMs, plan); break;
    }
    if (NT_SUCCESS(status)) cursor = next;
    else plan.packetCount = 0;
    return status;
}

// Copies the stream into bounce with a 4-byte little-endian payload length before each packet, and
// rewrites the plan to match. Two packets of 24 bytes at 0 and 24 become 28 bytes at 0 and 28. An
// empty packet still gets its header, with length 0. Calling it twice on one plan would treat
// bounce positions as stream positions.
ULONG LayOutLengthHeaders(RenderPlan& plan, const UCHAR* stream, ULONG streamLength, UCHAR* bounce,
                          ULONG bounceLength) {
    ULONG at = 0;
    for (ULONG i = 0; i < plan.packetCount; ++i) {
        RenderPlan::Packet& p = plan.packets[i];
        if (bounceLength - at < 4) break;
        ULONG payload = p.length;
        // The subtraction form cannot overflow the way offset plus length could. A packet outside
        // the stream keeps its header but carries no data.
        if (p.offset > streamLength || payload > streamLength - p.offset) payload = 0;
        for (ULONG b = 0; b < 4; ++b) bounce[at + b] = static_cast<UCHAR>(payload >> (8 * b));
        SafeCopy(bounce + at + 4, bounceLength - at - 4, stream + p.offset, payload);
        // The entry is overwritten only after the copy, which still needs the old offset into the
        // stream.
        p = {at, payload + 4};
        at += payload + 4;
    }
    plan.transferLength = at;
    return at;
}
