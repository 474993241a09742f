// Volume and mute on feature units, and the vendor request that switches the
// unit's native mode on every streaming interface. Synchronous: PASSIVE_LEVEL.
#include "kernel/usbaudio/audio_function.h"
#include "kernel/usbaudio/driver_trace.h"
#include "kernel/usbaudio/uac_requests.h"

using namespace usbaudio;

namespace {

// Joins two bytes, low byte first as USB sends them, into a signed value. The cast to SHORT
// restores the sign: the bytes 00 FF make 0xFF00, which reads as -256.
SHORT Word(const UCHAR* p) { return static_cast<SHORT>(p[0] | p[1] << 8); }

// Callers also end here when an output pointer is null, so the trace alone does not prove that the
// unit was the missing argument.
NTSTATUS NoUnit(const char* operation) {
    UA_TRACE_ERROR(g_usbAudioTrace, "%s without a feature unit", operation);
    return STATUS_INVALID_PARAMETER;
}

// Hands the status back unchanged, so a caller can wrap its return value and have a failure traced
// on the way out.
NTSTATUS Traced(const char* operation, NTSTATUS status) {
    if (!NT_SUCCESS(status)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "%s failed 0x%08X", operation, static_cast<unsigned>(status));
    }
    return status;
}

// A reply shorter than asked leaves the rest of the buffer as it was: the
// buffers start zeroed so that no stale bytes pass for the unit's answer.
NTSTATUS ReadControl(CUSBAudioFeatureUnit* unit, ULONG channel, ULONG control, UCHAR code, UCHAR* reply,
                     USHORT length) {
    RtlZeroMemory(reply, length);
    return unit->ControlRequest(channel, control, kRequestGet1, code, reply, length);
}

}  // namespace

NTSTATUS CUSBAudioCL::SetVolume(CUSBAudioFeatureUnit* unit, ULONG channel, SHORT value) {
    if (unit == nullptr) return NoUnit("SetVolume");
    // The reverse of Word: -256 (0xFF00) goes out as 00 FF.
    UCHAR data[2] = {static_cast<UCHAR>(value & 0xFF), static_cast<UCHAR>((value >> 8) & 0xFF)};
    return Traced("SetVolume",
                  unit->ControlRequest(channel, kFuVolumeControl, kRequestSet1, kRequestCur, data, sizeof(data)));
}

NTSTATUS CUSBAudioCL::GetVolume(CUSBAudioFeatureUnit* unit, ULONG channel, SHORT* value) {
    if (unit == nullptr || value == nullptr) return NoUnit("GetVolume");
    UCHAR data[2];
    const NTSTATUS status = ReadControl(unit, channel, kFuVolumeControl, kRequestCur, data, sizeof(data));
    // Written only after a successful read; on failure the caller's variable keeps what it held.
    if (NT_SUCCESS(status)) *value = Word(data);
    return Traced("GetVolume", status);
}

NTSTATUS CUSBAudioCL::GetVolumeRange(CUSBAudioFeatureUnit* unit, ULONG channel, SHORT* minimum, SHORT* maximum,
                                     SHORT* resolution) {
    if (unit == nullptr || minimum == nullptr || maximum == nullptr || resolution == nullptr) {
        return NoUnit("GetVolumeRange");
    }
    // Release 2.0 answers with one block: a 16-bit count, then minimum, maximum and resolution for
    // each subrange. Eight bytes hold the count and the first subrange, the only one used. The
    // reply 01 00 00 81 00 00 00 01 gives count 1, minimum -32512, maximum 0 and resolution 256.
    if (isUac2) {
        UCHAR range[8];
        // ReadControl zeroes the buffer first, so a successful but empty reply shows a count of 0
        // and is turned into a failure.
        NTSTATUS status = ReadControl(unit, channel, kFuVolumeControl, kRequestRange, range, sizeof(range));
        // Without a subrange the words after the count mean nothing.
        if (NT_SUCCESS(status) && Word(range) == 0) status = STATUS_UNSUCCESSFUL;
        if (NT_SUCCESS(status)) {
            *minimum = Word(range + 2);
            *maximum = Word(range + 4);
            *resolution = Word(range + 6);
        }
        return Traced("GetVolumeRange", status);
    }
    const struct {
        UCHAR code;
        SHORT* out;
    } steps[] = {{kRequestMin, minimum}, {kRequestMax, maximum}, {kRequestRes, resolution}};
    // One request per figure. A failure midway returns at once and leaves the figures already read
    // in the caller's variables, so the three are meaningful together only on success.
    for (const auto& step : steps) {
        UCHAR data[2];
        const NTSTATUS status = ReadControl(unit, channel, kFuVolumeControl, step.code, data, sizeof(data));
        if (!NT_SUCCESS(status)) return Traced("GetVolumeRange", status);
        *step.out = Word(data);
    }
    return STATUS_SUCCESS;
}

// Mute goes to the master channel whatever channel the caller names.
NTSTATUS CUSBAudioCL::SetMute(CUSBAudioFeatureUnit* unit, ULONG, UCHAR value) { return SetChannelMute(unit, 0, value); }

// Reads channel 0 as SetMute writes it, so both work on the same control.
NTSTATUS CUSBAudioCL::GetMute(CUSBAudioFeatureUnit* unit, ULONG, UCHAR* value) { return GetChannelMute(unit, 0, value); }

// Uses the channel as given. Its traces say "SetMute", so they look the same as those of a call
// that came through SetMute.
NTSTATUS CUSBAudioCL::SetChannelMute(CUSBAudioFeatureUnit* unit, ULONG channel, UCHAR value) {
    if (unit == nullptr) return NoUnit("SetMute");
    UCHAR data = value;
    return Traced("SetMute", unit->ControlRequest(channel, kFuMuteControl, kRequestSet1, kRequestCur, &data, 1));
}

NTSTATUS CUSBAudioCL::GetChannelMute(CUSBAudioFeatureUnit* unit, ULONG channel, UCHAR* value) {
    if (unit == nullptr || value == nullptr) return NoUnit("GetMute");
    UCHAR data;
    const NTSTATUS status = ReadControl(unit, channel, kFuMuteControl, kRequestCur, &data, 1);
    if (NT_SUCCESS(status)) *value = data;
    return Traced("GetMute", status);
}

// An interface's nativeMode changes only after its request succeeded. The first failure ends the
// walk: interfaces earlier in the list have the new mode, later ones were not asked. An empty list
// succeeds with nothing sent.
NTSTATUS CUSBAudioCL::SetNativeMode(USHORT mode) {
    for (AudioStreamingInterface* s = streamingInterfaces; s != nullptr; s = s->next) {
        const NTSTATUS status =
            ControlRequest(kVendorInterfaceOut, kVendorNativeModeRequest, mode, s->interfaceNumber, 0, nullptr);
        if (!NT_SUCCESS(status)) {
            UA_TRACE_ERROR(g_usbAudioTrace, "native mode %u on interface %u failed 0x%08X", mode, s->interfaceNumber,
                           static_cast<unsigned>(status));
            return status;
        }
        s->nativeMode = mode;
    }
    return STATUS_SUCCESS;
}

// Sends each interface its own stored nativeMode instead of one common value, so interfaces that
// differ after a partly failed SetNativeMode each get their own mode again. The stored values stay
// untouched, which allows a repeat after a failure.
NTSTATUS CUSBAudioCL::RestoreNativeMode() {
    for (AudioStreamingInterface* s = streamingInterfaces; s != nullptr; s = s->next) {
        const NTSTATUS status = ControlRequest(kVendorInterfaceOut, kVendorNativeModeRequest, s->nativeMode,
                                               s->interfaceNumber, 0, nullptr);
        if (!NT_SUCCESS(status)) {
            UA_TRACE_ERROR(g_usbAudioTrace, "native mode %u restore on interface %u failed 0x%08X", s->nativeMode,
                           s->interfaceNumber, static_cast<unsigned>(status));
            return status;
        }
    }
    return STATUS_SUCCESS;
}
