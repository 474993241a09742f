// CUSBAudioWaveMiniport: the miniport of the wave filter that the driver
// registers under "wave_" and the current rate. Towards the framework it hands
// over the adapter's filter description, answers data-range intersections,
// creates at most one CUSBAudioWaveStream per direction and answers the
// component-id property; volume and mute requests go to the adapter. Towards
// the adapter it is IUSBAudioMiniportCallback: a guarded path, without
// references, from the adapter's threads, DPCs and completions to the open
// streams, and the unregistration a rate change asks for.
//
// A new miniport is made each time the wave subdevice is registered: the
// installation calls CreateMiniportWaveCyclicUsb, then IPort::Init (which calls
// the miniport's Init) and PcRegisterSubdevice.
#pragma once

#include "kernel/adapter/usb_audio_adapter.h"
#include "kernel/adapter/wave_stream.h"
#include "platform/portcls/portcls.h"
#include "platform/portcls/stdunk.h"

// A direction's guard: every use of the direction's stream pointer stands inside
// it; it is closed while the direction has no stream.
using DirectionGuard = WorkGuard;

class CUSBAudioWaveMiniport : public IUSBAudioMiniportCallback,
                              public IMiniportWaveCyclic,
                              public IPowerNotify,
                              public IMiniportAudioSignalProcessing,
                              public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CUSBAudioWaveMiniport(PUNKNOWN unknownOuter);
    ~CUSBAudioWaveMiniport() override;

    // ---- IUSBAudioMiniportCallback ----
    VOID NotifyStream(UCHAR capture) override;
    VOID SilenceStream(UCHAR capture, PVOID buffer, ULONG bytes) override;
    VOID UpdatePosition(UCHAR capture, ULONG bytes, ULONG durationMs) override;
    VOID AttachTimingCallback(UCHAR capture) override;
    VOID StartPosition(UCHAR capture) override;
    BOOLEAN TryEnterStream(UCHAR capture) override;
    VOID LeaveStream(UCHAR capture) override;
    VOID PullRenderData(UCHAR capture, ULONG bytes, ULONG durationMs) override;
    VOID RearmCapture(UCHAR capture) override;
    NTSTATUS UnregisterFilter(PDEVICE_OBJECT deviceObject) override;

    // ---- IMiniport, IMiniportWaveCyclic ----
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override;
    NTSTATUS DataRangeIntersection(ULONG pinId, PKSDATARANGE dataRange, PKSDATARANGE matchingDataRange,
                                   ULONG outputBufferLength, PVOID resultantFormat,
                                   PULONG resultantFormatLength) override;
    NTSTATUS Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList, PPORTWAVECYCLIC port) override;
    NTSTATUS NewStream(PMINIPORTWAVECYCLICSTREAM* stream, PUNKNOWN outerUnknown, POOL_TYPE poolType, ULONG pin,
                       BOOLEAN capture, PKSDATAFORMAT dataFormat, PDMACHANNEL* dmaChannel,
                       PSERVICEGROUP* serviceGroup) override;

    // ---- IPowerNotify, IMiniportAudioSignalProcessing ----
    void PowerChangeNotify(POWER_STATE powerState) override;
    NTSTATUS GetModes(ULONG pin, GUID* signalProcessingMode, ULONG* numSignalProcessingModes) override;

    // ---- Direction guards ----
    // The direction's stream, entered; null (and not entered) while closed.
    CUSBAudioWaveStream* ReferenceStream(UCHAR capture);
    VOID DereferenceStream(UCHAR capture);
    // The stream's destruction: closes the direction, waits for the callbacks
    // inside, forgets `stream` and releases the direction with the adapter.
    VOID CloseDirection(UCHAR capture, CUSBAudioWaveStream* stream);

    PUSBAUDIOADAPTER Adapter() const { return adapter; }
    // Null once UnregisterFilter let the port go; read at DISPATCH_LEVEL.
    PPORTWAVECYCLIC Port() const { return __atomic_load_n(&port, __ATOMIC_ACQUIRE); }
    ULONG PowerState() const { return powerState; }

    // ---- Fields, in order ----
    PUSBAUDIOADAPTER adapter = nullptr;
    PPCFILTER_DESCRIPTOR description = nullptr;
    PPORTWAVECYCLIC port = nullptr;
    CUSBAudioWaveStream* captureStream = nullptr;
    CUSBAudioWaveStream* renderStream = nullptr;
    DirectionGuard captureGuard{};
    DirectionGuard renderGuard{};
    ULONG powerState = PowerDeviceUnspecified;

private:
    DirectionGuard& GuardOf(UCHAR capture) { return capture ? captureGuard : renderGuard; }
    CUSBAudioWaveStream*& StreamOf(UCHAR capture) { return capture ? captureStream : renderStream; }
};

// The create function of the wave subdevice's installation: the miniport's
// IMiniportWaveCyclic with one reference. The class id is not used.
NTSTATUS CreateMiniportWaveCyclicUsb(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outerUnknown,
                                     POOL_TYPE poolType);

// The miniport behind a property request's major target (the miniport's
// IMiniportWaveCyclic), and its adapter; null for a request without one.
CUSBAudioWaveMiniport* MiniportFromRequest(PPCPROPERTY_REQUEST request);
PUSBAUDIOADAPTER AdapterFromRequest(PPCPROPERTY_REQUEST request);

// The automation tables' handlers: volume and mute go to the adapter's
// NodePropertyHandler; the filter's component id is answered here.
NTSTATUS AudioNodePropertyHandler(PPCPROPERTY_REQUEST request);
NTSTATUS ComponentIdPropertyHandler(PPCPROPERTY_REQUEST request);

// The WAVEFORMATEX of a data format: after the KSDATAFORMAT header for the
// WAVEFORMATEX specifier, inside the KSDSOUND_BUFFERDESC for the DirectSound
// one; null for another specifier, a major format other than audio, or a
// FormatSize too small for the structure.
PWAVEFORMATEX GetWaveFormatEx(PKSDATAFORMAT dataFormat);
