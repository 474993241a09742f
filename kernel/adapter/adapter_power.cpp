// The adapter's power state through IAdapterPowerManagement, the native DSD
// mode, and the wait for a direction's clock to become valid.
#include "kernel/adapter/usb_audio_adapter.h"
#include "kernel/usbaudio/driver_trace.h"

void CUSBAudioAdapter::PowerChangeState(POWER_STATE newState) {
    const ULONG state = newState.DeviceState;
    if (state == powerState) return;
    switch (state) {
        case PowerDeviceD0:
            powerState = state;
            // Back from a low state the unit has forgotten its alternates and
            // vendor modes: idle both interfaces (render first) and re-send the modes.
            ClearStreamFormat(Direction::Render);
            ClearStreamFormat(Direction::Capture);
            if (dsdNativeSupported != 0) audioFunction.RestoreNativeMode();
            break;
        case PowerDeviceD1:
        case PowerDeviceD2:
        case PowerDeviceD3:
            powerState = state;
            break;
        default:
            break;
    }
}

NTSTATUS CUSBAudioAdapter::QueryPowerChangeState(POWER_STATE /*newStateQuery*/) { return STATUS_SUCCESS; }

NTSTATUS CUSBAudioAdapter::QueryDeviceCapabilities(PDEVICE_CAPABILITIES capabilities) {
    if (capabilities == nullptr) return STATUS_INVALID_PARAMETER;
    capabilities->SurpriseRemovalOK = 1;
    UA_TRACE_INFO(g_usbAudioTrace, "latencies D1 %u D2 %u D3 %u", capabilities->D1Latency, capabilities->D2Latency,
                  capabilities->D3Latency);
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioAdapter::SetNativeMode(USHORT mode) {
    if (dsdNativeSupported == 0) {
        if (mode == 0) return STATUS_SUCCESS;
        UA_TRACE_ERROR(g_usbAudioTrace, "native mode %u on a unit without it", mode);
        return STATUS_NOT_SUPPORTED;
    }
    // The shortcut needs every interface in the mode: a switch that failed part
    // way leaves the later interfaces in the old one, and must be sent again.
    bool allInMode = true;
    for (AudioStreamingInterface* s = audioFunction.streamingInterfaces; s != nullptr; s = s->next) {
        if (s->nativeMode != mode) allInMode = false;
    }
    if (audioFunction.streamingInterfaces == nullptr) allInMode = mode == 0;
    if (allInMode) return STATUS_SUCCESS;

    KeWaitForSingleObject(&streamMutex, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status;
    if (captureStartCount == 0 && renderStartCount == 0) {
        status = audioFunction.SetNativeMode(mode);
        if (!NT_SUCCESS(status)) {
            UA_TRACE_ERROR(g_usbAudioTrace, "native mode %u failed 0x%08X", mode, static_cast<unsigned>(status));
        }
    } else {
        UA_TRACE_ERROR(g_usbAudioTrace, "native mode %u refused while streaming", mode);
        status = STATUS_DEVICE_BUSY;
    }
    KeReleaseMutex(&streamMutex, FALSE);
    return status;
}

BOOLEAN CUSBAudioAdapter::WaitClockStable(LONGLONG timeout, Direction direction) {
    AudioStreamingInterface* streaming = InterfaceOf(direction);
    if (!audioFunction.isUac2) return TRUE;
    CUSBAudioClock* clock =
        streaming != nullptr && streaming->terminal != nullptr ? streaming->terminal->clock : nullptr;
    if (clock == nullptr) {
        // Nothing to ask: a start on it would stream on an unknown clock.
        UA_TRACE_ERROR(g_usbAudioTrace, "%s has no clock to wait for", DirectionName(direction));
        return FALSE;
    }
    KTIMER timer;
    KeInitializeTimer(&timer);
    LARGE_INTEGER due;
    due.QuadPart = timeout > 0 ? -timeout : timeout;
    KeSetTimer(&timer, due, nullptr);
    BOOLEAN stable = FALSE;
    for (;;) {
        if (clock->IsValid()) {
            stable = TRUE;
            break;
        }
        if (KeReadStateTimer(&timer)) {
            UA_TRACE_ERROR(g_usbAudioTrace, "%s clock not valid within the time-out", DirectionName(direction));
            break;
        }
        LARGE_INTEGER oneMs;
        oneMs.QuadPart = -10'000;
        KeDelayExecutionThread(KernelMode, FALSE, &oneMs);
    }
    KeCancelTimer(&timer);
    return stable;
}
