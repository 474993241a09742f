// Input and output terminals: their links, clock, controls and connector state.
#include "kernel/usbaudio/audio_entity.h"
#include "kernel/usbaudio/audio_function.h"
#include "kernel/usbaudio/driver_trace.h"
#include "kernel/usbaudio/uac_descriptors.h"
#include "kernel/usbaudio/uac_requests.h"

using namespace usbaudio;

namespace {

constexpr ULONG kConnectorControl = 1;
constexpr USHORT kConnectorReplyLength = 6;  // bNrChannels, bmChannelConfig, iChannelNames

}  // namespace

USHORT CUSBAudioTerminal::GetTerminalType() const {
    return descriptor == nullptr ? kTerminalUsbUndefined : ReadU16(descriptor, kOffTerminalType);
}

NTSTATUS CUSBAudioTerminal::LinkClock(ULONG offset) {
    clock = nullptr;
    CUSBAudioEntity* entity = owner->FindEntity(descriptor[offset]);
    if (entity != nullptr && entity->IsClock()) {
        clock = static_cast<CUSBAudioClock*>(entity);
        return STATUS_SUCCESS;
    }
    // A multiplier is a clock, but its output is a ratio of its input the driver
    // never reads: the link stands and no clock request goes through it. Only a
    // streaming terminal asks its clock (see LinkStreamingTerminals).
    if (OnClockMultiplier()) {
        UA_TRACE_WARNING(g_usbAudioTrace, "terminal %u: clock %u is a clock multiplier, not asked for rates", GetID(),
                         descriptor[offset]);
        return STATUS_SUCCESS;
    }
    UA_TRACE_ERROR(g_usbAudioTrace, "terminal %u: clock %u is no clock entity", GetID(), descriptor[offset]);
    return STATUS_NOT_SUPPORTED;
}

bool CUSBAudioTerminal::OnClockMultiplier() {
    const ULONG id = GetClockSourceID();
    CUSBAudioEntity* entity = id != kNoEntityId ? owner->FindEntity(id) : nullptr;
    return entity != nullptr && entity->GetSubtype() == kAc2ClockMultiplier;
}

BOOLEAN CUSBAudioTerminal::IsControlReadable(ULONG control) {
    if (control > LastControl()) {
        UA_TRACE_ERROR(g_usbAudioTrace, "terminal %u: no control %u", GetID(), control);
        return FALSE;
    }
    // Each control owns two bits: 0 absent, 1 read-only, 3 readable and writable. With controls
    // 0x000C, control 1 gives (0x0C >> 2) & 3 = 3 and is readable; 0x0008 gives 2 and is refused
    // below.
    const ULONG field = (static_cast<ULONG>(GetControls()) >> (2 * control)) & 3;
    if (field == 2) {
        UA_TRACE_ERROR(g_usbAudioTrace, "terminal %u: control %u has the invalid field value 2", GetID(), control);
        return FALSE;
    }
    return (field & 1) != 0;
}

ULONG CUSBAudioTerminal::IsConnected() {
    if (!IsControlReadable(kConnectorControl)) return kConnectionUnknown;
    UCHAR reply[kConnectorReplyLength] = {};
    NTSTATUS status =
        owner->AudioControlRequest(kClassInterfaceIn, kRequestCur, kTeConnector, 0, GetID(), sizeof(reply), reply);
    if (!NT_SUCCESS(status)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "terminal %u: connector read failed 0x%08X", GetID(),
                       static_cast<unsigned>(status));
        return kConnectionUnknown;
    }
    return reply[0] != 0 ? 1 : 0;
}

NTSTATUS CUSBAudioInputTerminal::Link() { return owner->isUac2 ? LinkClock(kOffInputClock2) : STATUS_SUCCESS; }

ULONG CUSBAudioInputTerminal::GetClockSourceID() {
    return owner->isUac2 ? descriptor[kOffInputClock2] : kNoEntityId;
}

// The zero for a class 1.0 device makes IsControlReadable report the connector as absent, so
// IsConnected answers unknown without sending a request.
USHORT CUSBAudioInputTerminal::GetControls() { return owner->isUac2 ? ReadU16(descriptor, kOffInputControls2) : 0; }

NTSTATUS CUSBAudioOutputTerminal::Link() {
    // The source is resolved first: if it is missing, Link returns before LinkClock and leaves the
    // clock as it was.
    source = owner->FindEntity(descriptor[kOffOutputSource]);
    if (source == nullptr) {
        UA_TRACE_ERROR(g_usbAudioTrace, "output terminal %u: source %u does not exist", GetID(),
                       descriptor[kOffOutputSource]);
        return STATUS_NOT_SUPPORTED;
    }
    return owner->isUac2 ? LinkClock(kOffOutputClock2) : STATUS_SUCCESS;
}

ULONG CUSBAudioOutputTerminal::GetSourceID(ULONG) { return descriptor[kOffOutputSource]; }

ULONG CUSBAudioOutputTerminal::GetClockSourceID() {
    return owner->isUac2 ? descriptor[kOffOutputClock2] : kNoEntityId;
}

USHORT CUSBAudioOutputTerminal::GetControls() { return owner->isUac2 ? ReadU16(descriptor, kOffOutputControls2) : 0; }
