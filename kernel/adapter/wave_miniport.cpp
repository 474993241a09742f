// The wave miniport (its bodies follow).
#include "kernel/adapter/wave_miniport.h"

NTSTATUS CreateMiniportWaveCyclicUsb(PUNKNOWN* unknown, REFCLSID, PUNKNOWN, POOL_TYPE) {
    if (unknown != nullptr) *unknown = nullptr;
    return STATUS_NOT_IMPLEMENTED;
}

CUSBAudioWaveMiniport* MiniportFromRequest(PPCPROPERTY_REQUEST request) {
    if (request == nullptr || request->MajorTarget == nullptr) return nullptr;
    return static_cast<CUSBAudioWaveMiniport*>(static_cast<PMINIPORTWAVECYCLIC>(request->MajorTarget));
}

PUSBAUDIOADAPTER AdapterFromRequest(PPCPROPERTY_REQUEST request) {
    CUSBAudioWaveMiniport* miniport = MiniportFromRequest(request);
    return miniport != nullptr ? miniport->Adapter() : nullptr;
}

NTSTATUS AudioNodePropertyHandler(PPCPROPERTY_REQUEST) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS ComponentIdPropertyHandler(PPCPROPERTY_REQUEST) { return STATUS_NOT_IMPLEMENTED; }
PWAVEFORMATEX GetWaveFormatEx(PKSDATAFORMAT) { return nullptr; }
