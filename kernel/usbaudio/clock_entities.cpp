// Release 2.0 clocks: clock sources (sampling frequency CUR and RANGE, validity)
// and clock selectors, which pass each request on to their inputs.
#include "kernel/usbaudio/allocation_settings.h"
#include "kernel/usbaudio/audio_entity.h"
#include "kernel/usbaudio/audio_function.h"
#include "kernel/usbaudio/driver_trace.h"
#include "kernel/usbaudio/uac_descriptors.h"
#include "kernel/usbaudio/uac_requests.h"

using namespace usbaudio;

namespace {

constexpr UCHAR kValidityReadable = 0x04;  // bit 2 of bmControls

// Holds the 2-byte count and one whole subrange, 14 bytes together. Only the count is taken from
// this first reply.
constexpr USHORT kRangeProbeLength = 16;
// Three 32-bit values: minimum, maximum and step.
constexpr ULONG kSubrangeBytes = 12;
// wLength is 16 bits: more subranges cannot be asked for.
constexpr ULONG kMostSubranges = (0xFFFF - 2) / kSubrangeBytes;

// One entry of a RANGE reply. It stands for min, min + res, min + 2 * res and so on up to max, or
// for a single rate when min equals max.
struct Subrange {
    ULONG min;
    ULONG max;
    ULONG res;
};

// Entries start after the 2-byte count, so index 1 begins at byte 14 with its maximum at 18 and
// step at 22. There is no bounds check: index must stay below the count that ReadRanges returned.
Subrange SubrangeAt(const UCHAR* reply, ULONG index) {
    const ULONG at = 2 + index * kSubrangeBytes;
    return {ReadU32(reply, at), ReadU32(reply, at + 4), ReadU32(reply, at + 8)};
}

// For 8000 to 48000 in steps of 8000, 32000 is offered because 24000 divides evenly, while 44100
// leaves 4100 and is refused. A step of 0 is accepted only for a single-rate entry.
bool SubrangeOffers(const Subrange& s, ULONG rate) {
    // Must come first: it keeps the unsigned subtraction below from wrapping, and it means a
    // single-rate entry has already matched exactly.
    if (rate < s.min || rate > s.max) return false;
    return s.min == s.max || (s.res != 0 && (rate - s.min) % s.res == 0);
}

// A subrange clipped to the window [lower, upper]: a bound inside the window
// stays as the unit gave it; one cut by the window moves inward onto the
// subrange's steps of dRES (without steps, to the window's bound). False when
// nothing of the subrange lies inside.
bool ClipSubrange(const Subrange& s, ULONG lower, ULONG upper, ULONG* low, ULONG* high) {
    if (s.max < s.min || s.max < lower || s.min > upper) return false;
    ULONG64 from = s.min;
    ULONG64 to = s.max;
    if (from < lower) {
        from = s.res != 0 ? s.min + (static_cast<ULONG64>(lower - s.min) + s.res - 1) / s.res * s.res : lower;
    }
    if (to > upper) to = s.res != 0 ? s.min + static_cast<ULONG64>(upper - s.min) / s.res * s.res : upper;
    if (from > to || from > upper || to < lower) return false;
    *low = static_cast<ULONG>(from);
    *high = static_cast<ULONG>(to);
    return true;
}

// Enters one selector of a clock request; false when the request has gone too
// deep or too wide, which only a loop or a runaway tree of selectors causes.
bool EnterSelector(ClockWalk* walk, UCHAR id) {
    // Nothing is counted when entry is refused, so a caller that gets false must return without
    // decrementing depth.
    if (walk->depth >= kMaxClockDepth || walk->visits >= kMaxClockVisits) {
        UA_TRACE_ERROR(g_usbAudioTrace, "clock selector %u: selectors nest %u deep after %u visits", id, walk->depth,
                       walk->visits);
        return false;
    }
    ++walk->depth;
    // Callers give depth back when they leave but never visits, so visits bounds the total work of
    // one request even when the nesting stays shallow.
    ++walk->visits;
    return true;
}

}  // namespace

// Clock entities are accepted only on release 2.0; on 1.0 linking one fails.
NTSTATUS CUSBAudioClock::Link() { return owner->isUac2 ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED; }

// ---- Clock source ---------------------------------------------------------------

NTSTATUS CUSBAudioClockSource::GetSampleRate(PULONG rate, ClockWalk*) {
    UCHAR reply[4] = {};
    NTSTATUS status = owner->AudioControlRequest(kClassInterfaceIn, kRequestCur, kCsSamplingFrequency, 0, GetID(),
                                                 sizeof(reply), reply);
    if (NT_SUCCESS(status)) *rate = ReadU32(reply, 0);
    return status;
}

NTSTATUS CUSBAudioClockSource::ReadRanges(PUCHAR* reply, ULONG* count) {
    *reply = nullptr;
    *count = 0;
    UCHAR probe[kRangeProbeLength] = {};
    NTSTATUS status = owner->AudioControlRequest(kClassInterfaceIn, kRequestRange, kCsSamplingFrequency, 0, GetID(),
                                                 sizeof(probe), probe);
    if (!NT_SUCCESS(status)) return status;
    ULONG announced = ReadU16(probe, 0);
    if (announced > kMostSubranges) {
        UA_TRACE_ERROR(g_usbAudioTrace, "clock %u announces %u subranges; reading %u", GetID(), announced,
                       kMostSubranges);
        announced = kMostSubranges;
    }
    const ULONG length = 2 + announced * kSubrangeBytes;
    auto* buffer = static_cast<PUCHAR>(AllocateDriverPool(length));
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    status = owner->AudioControlRequest(kClassInterfaceIn, kRequestRange, kCsSamplingFrequency, 0, GetID(),
                                        static_cast<USHORT>(length), buffer);
    if (!NT_SUCCESS(status)) {
        ExFreePool(buffer);
        return status;
    }
    // The second reply may announce more than the buffer was sized for.
    const ULONG again = ReadU16(buffer, 0);
    *count = again < announced ? again : announced;
    *reply = buffer;
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioClockSource::GetSampleRateRange(PULONG minimum, PULONG maximum, ULONG lowerBound, ULONG upperBound,
                                                  ClockWalk*) {
    PUCHAR reply = nullptr;
    ULONG count = 0;
    NTSTATUS status = ReadRanges(&reply, &count);
    if (!NT_SUCCESS(status)) return status;
    // The lowest and highest rate of the subranges clipped to the window; 0 and
    // 0 when none reaches into it (or there are none).
    ULONG low = 0;
    ULONG high = 0;
    for (ULONG i = 0; i < count; ++i) {
        ULONG from = 0;
        ULONG to = 0;
        if (!ClipSubrange(SubrangeAt(reply, i), lowerBound, upperBound, &from, &to)) continue;
        if (low == 0 || from < low) low = from;
        if (to > high) high = to;
    }
    ExFreePool(reply);
    *minimum = low;
    *maximum = high;
    return STATUS_SUCCESS;
}

// Returns the error of a failed read unchanged; otherwise stops at the first subrange that offers
// the rate. An empty list gives STATUS_NOT_SUPPORTED.
NTSTATUS CUSBAudioClockSource::IsSampleRateSupported(ULONG rate, ClockWalk*) {
    PUCHAR reply = nullptr;
    ULONG count = 0;
    NTSTATUS status = ReadRanges(&reply, &count);
    if (!NT_SUCCESS(status)) return status;
    status = STATUS_NOT_SUPPORTED;
    for (ULONG i = 0; i < count && !NT_SUCCESS(status); ++i) {
        if (SubrangeOffers(SubrangeAt(reply, i), rate)) status = STATUS_SUCCESS;
    }
    ExFreePool(reply);
    return status;
}

NTSTATUS CUSBAudioClockSource::SetSampleRate(ULONG rate, ClockWalk*) {
    UCHAR value[4] = {static_cast<UCHAR>(rate), static_cast<UCHAR>(rate >> 8), static_cast<UCHAR>(rate >> 16),
                      static_cast<UCHAR>(rate >> 24)};
    return owner->AudioControlRequest(kClassInterfaceOut, kRequestCur, kCsSamplingFrequency, 0, GetID(), sizeof(value),
                                      value);
}

BOOLEAN CUSBAudioClockSource::IsValid(ClockWalk*) {
    if ((descriptor[kOffClockControls] & kValidityReadable) == 0) return TRUE;
    UCHAR valid = 0;
    NTSTATUS status = owner->AudioControlRequest(kClassInterfaceIn, kRequestCur, kCsClockValid, 0, GetID(), 1, &valid);
    if (!NT_SUCCESS(status)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "clock %u: validity read failed 0x%08X", GetID(),
                       static_cast<unsigned>(status));
        return FALSE;
    }
    return valid != 0;
}

// ---- Clock selector -------------------------------------------------------------

ULONG CUSBAudioClockSelector::GetInputCount() const { return descriptor[kOffSelectorPins]; }

// Inputs are numbered from 0 here, while the device numbers its pins from 1. An input past the
// last one gives kNoEntityId instead of reading beyond the source list.
ULONG CUSBAudioClockSelector::GetSourceID(ULONG input) {
    return input < GetInputCount() ? descriptor[kOffSelectorSources + input] : kNoEntityId;
}

// Looks up every input with FindEntity, so all entities must be in the owner's list before this
// runs. Only a direct self-reference is caught here; a loop through several selectors is stopped
// by EnterSelector during a request.
NTSTATUS CUSBAudioClockSelector::Link() {
    if (!owner->isUac2) return STATUS_NOT_SUPPORTED;
    // An input that names nothing, or the selector itself, is a broken set; an
    // input of another kind only fails the requests that reach it.
    for (ULONG i = 0; i < GetInputCount(); ++i) {
        const ULONG id = GetSourceID(i);
        if (id == GetID() || owner->FindEntity(id) == nullptr) {
            UA_TRACE_ERROR(g_usbAudioTrace, "clock selector %u: input %u names %s %u", GetID(), i + 1,
                           id == GetID() ? "itself as" : "no entity", id);
            return STATUS_NOT_SUPPORTED;
        }
    }
    return STATUS_SUCCESS;
}

// Null covers three cases: an index past the inputs, an id that names nothing, and an entity that
// is not a clock. The IsClock test is what makes the cast valid.
CUSBAudioClock* CUSBAudioClockSelector::Source(ULONG index) {
    if (index >= GetInputCount()) return nullptr;
    CUSBAudioEntity* entity = owner->FindEntity(GetSourceID(index));
    return entity != nullptr && entity->IsClock() ? static_cast<CUSBAudioClock*>(entity) : nullptr;
}

NTSTATUS CUSBAudioClockSelector::GetSelector(PULONG index) {
    const ULONG pins = GetInputCount();
    if (pins == 0) return STATUS_UNSUCCESSFUL;
    if (pins == 1) {
        *index = 0;
        return STATUS_SUCCESS;
    }
    UCHAR pin = 0;
    NTSTATUS status = owner->AudioControlRequest(kClassInterfaceIn, kRequestCur, kCxClockSelector, 0, GetID(), 1, &pin);
    // Pin 0 wraps to an index no input has.
    if (NT_SUCCESS(status)) *index = static_cast<ULONG>(pin) - 1;
    return status;
}

// Follows the currently selected input until a source answers.
NTSTATUS CUSBAudioClockSelector::GetSampleRate(PULONG rate, ClockWalk* walk) {
    ClockWalk local;
    // The outermost call passes null and starts a walk of its own; nested selectors receive the
    // same walk, so the limits apply to the whole request and not to each selector.
    if (walk == nullptr) walk = &local;
    if (!EnterSelector(walk, GetID())) return STATUS_NOT_SUPPORTED;
    ULONG index = 0;
    NTSTATUS status = GetSelector(&index);
    if (NT_SUCCESS(status)) {
        CUSBAudioClock* source = Source(index);
        status = source != nullptr ? source->GetSampleRate(rate, walk) : STATUS_NOT_SUPPORTED;
    }
    --walk->depth;
    return status;
}

// Asks the inputs in turn, not just the selected one, since SetSampleRate may switch to another.
// Inputs giving 44100 to 88200 and 48000 to 96000 merge into 44100 to 96000. The merged span can
// contain rates no input offers, which is why IsSampleRateSupported exists separately.
NTSTATUS CUSBAudioClockSelector::GetSampleRateRange(PULONG minimum, PULONG maximum, ULONG lowerBound,
                                                    ULONG upperBound, ClockWalk* walk) {
    ClockWalk local;
    if (walk == nullptr) walk = &local;
    if (!EnterSelector(walk, GetID())) return STATUS_NOT_SUPPORTED;
    ULONG low = 0;
    ULONG high = 0;
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < GetInputCount(); ++i) {
        CUSBAudioClock* source = Source(i);
        if (source == nullptr) {
            status = STATUS_NOT_SUPPORTED;
            break;
        }
        ULONG sourceLow = 0;
        ULONG sourceHigh = 0;
        status = source->GetSampleRateRange(&sourceLow, &sourceHigh, lowerBound, upperBound, walk);
        if (!NT_SUCCESS(status)) continue;
        // 0 is a source that offered nothing.
        if (sourceLow != 0 && (low == 0 || sourceLow < low)) low = sourceLow;
        if (sourceHigh != 0 && (high == 0 || sourceHigh > high)) high = sourceHigh;
    }
    --walk->depth;
    *minimum = low;
    *maximum = high;
    return status;
}

// Succeeds at the first input that offers the rate, whichever is selected now. An input that is
// not a clock ends the search before later inputs are asked, and a selector without inputs
// supports nothing.
NTSTATUS CUSBAudioClockSelector::IsSampleRateSupported(ULONG rate, ClockWalk* walk) {
    ClockWalk local;
    if (walk == nullptr) walk = &local;
    if (!EnterSelector(walk, GetID())) return STATUS_NOT_SUPPORTED;
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    for (ULONG i = 0; i < GetInputCount(); ++i) {
        CUSBAudioClock* source = Source(i);
        if (source == nullptr) {
            status = STATUS_NOT_SUPPORTED;
            break;
        }
        status = source->IsSampleRateSupported(rate, walk);
        if (NT_SUCCESS(status)) break;
    }
    --walk->depth;
    return status;
}

NTSTATUS CUSBAudioClockSelector::SetSampleRate(ULONG rate, ClockWalk* walk) {
    ClockWalk local;
    if (walk == nullptr) walk = &local;
    if (!EnterSelector(walk, GetID())) return STATUS_NOT_SUPPORTED;
    // The first input that can run at the rate is chosen, even when another one
    // is selected now; its rate is set before the selector switches to it.
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    for (ULONG i = 0; i < GetInputCount(); ++i) {
        CUSBAudioClock* source = Source(i);
        if (source == nullptr) {
            status = STATUS_NOT_SUPPORTED;
            break;
        }
        status = source->IsSampleRateSupported(rate, walk);
        if (NT_SUCCESS(status)) status = source->SetSampleRate(rate, walk);
        if (NT_SUCCESS(status)) {
            UCHAR pin = static_cast<UCHAR>(i + 1);
            status = owner->AudioControlRequest(kClassInterfaceOut, kRequestCur, kCxClockSelector, 0, GetID(), 1, &pin);
            if (NT_SUCCESS(status)) break;
        }
    }
    --walk->depth;
    return status;
}

// Reports on the currently selected input alone. Every failure on the way, be it the walk limit,
// the selector read or an input that is not a clock, comes back as FALSE.
BOOLEAN CUSBAudioClockSelector::IsValid(ClockWalk* walk) {
    ClockWalk local;
    if (walk == nullptr) walk = &local;
    if (!EnterSelector(walk, GetID())) return FALSE;
    ULONG index = 0;
    BOOLEAN valid = FALSE;
    if (NT_SUCCESS(GetSelector(&index))) {
        CUSBAudioClock* source = Source(index);
        valid = source != nullptr && source->IsValid(walk);
    }
    // Depth is given back on every path after a successful EnterSelector, so inputs asked one
    // after another start from the same depth.
    --walk->depth;
    return valid;
}
