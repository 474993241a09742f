#include "kernel/adapter/wave_subdevice.h"

#include "kernel/adapter/wave_miniport.h"

#include <atomic>

#include "kernel/usbaudio/allocation_settings.h"
#include "kernel/usbaudio/driver_trace.h"

const WaveSubdeviceName WaveSubdeviceNameTable[] = {
    {32000, u"wave_32000"},   {44100, u"wave_44100"},   {48000, u"wave_48000"},   {88200, u"wave_88200"},
    {96000, u"wave_96000"},   {176400, u"wave_176400"}, {192000, u"wave_192000"}, {0, nullptr},
};

namespace {

struct Installer {
    std::atomic<WaveFilterInstaller> install{nullptr};
    std::atomic<PVOID> context{nullptr};
};
Installer g_installer;

}  // namespace

BOOLEAN GetWaveSubdeviceName(ULONG rate, PWSTR name) {
    if (name == nullptr || rate == 0) return FALSE;
    PCWSTR found = nullptr;
    for (const WaveSubdeviceName* row = WaveSubdeviceNameTable; row->name != nullptr; ++row) {
        if (row->rate == rate) found = row->name;  // with equal rows the last wins
    }
    ULONG n = 0;
    if (found != nullptr) {
        while (found[n] != 0 && n + 1 < kWaveSubdeviceNameChars) name[n] = found[n], ++n;
    } else {
        constexpr WCHAR prefix[] = u"wave_";
        for (; prefix[n] != 0; ++n) name[n] = prefix[n];
        WCHAR digits[10];
        ULONG count = 0;
        for (ULONG v = rate; v != 0; v /= 10) digits[count++] = static_cast<WCHAR>(u'0' + v % 10);
        while (count > 0) name[n++] = digits[--count];
    }
    name[n] = 0;
    return TRUE;
}

VOID SetWaveFilterInstaller(WaveFilterInstaller installer, PVOID context) {
    g_installer.context.store(context);
    g_installer.install.store(installer);
}

NTSTATUS InstallWaveSubdevice(PDEVICE_OBJECT deviceObject, PUSBAUDIOADAPTER adapter) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    ULONG rate = 0;
    WCHAR name[kWaveSubdeviceNameChars];
    if (!NT_SUCCESS(adapter->GetSampleRate(&rate)) || !GetWaveSubdeviceName(rate, name)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "no wave subdevice name at %u Hz", rate);
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status;
    if (const WaveFilterInstaller install = g_installer.install.load()) {
        status = install(g_installer.context.load(), deviceObject, name, adapter);
    } else {
        PUNKNOWN port = nullptr;
        PUNKNOWN miniport = nullptr;
        status = InstallSubdevice(deviceObject, nullptr, name, CLSID_PortWaveCyclic, WaveMiniportCreateFunction(),
                                  adapter, &port, &miniport);
        if (miniport != nullptr) miniport->Release();
        if (port != nullptr) port->Release();
    }
    if (!NT_SUCCESS(status)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "wave subdevice at %u Hz not registered 0x%08X", rate,
                       static_cast<unsigned>(status));
    }
    return status;
}

PFNCREATEINSTANCE WaveMiniportCreateFunction() { return CreateMiniportWaveCyclicUsb; }

NTSTATUS InstallSubdevice(PDEVICE_OBJECT deviceObject, PIRP irp, PWSTR name, REFGUID portClassId,
                          PFNCREATEINSTANCE createMiniport, PUNKNOWN unknownAdapter, PUNKNOWN* outPort,
                          PUNKNOWN* outMiniport) {
    if (outPort != nullptr) *outPort = nullptr;
    if (outMiniport != nullptr) *outMiniport = nullptr;
    PPORT port = nullptr;
    NTSTATUS status = PcNewPort(&port, portClassId);
    if (!NT_SUCCESS(status) || port == nullptr) {
        UA_TRACE_ERROR(g_usbAudioTrace, "PcNewPort 0x%08X", static_cast<unsigned>(status));
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    PUNKNOWN miniport = nullptr;
    if (createMiniport != nullptr) {
        status = createMiniport(&miniport, portClassId, nullptr, g_driverAllocation.poolType);
    } else {
        PMINIPORT framework = nullptr;
        status = PcNewMiniport(&framework, portClassId);
        miniport = framework;
    }
    if (NT_SUCCESS(status) && miniport == nullptr) status = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(status)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "miniport creation 0x%08X", static_cast<unsigned>(status));
        port->Release();
        return status;
    }
    status = port->Init(deviceObject, irp, miniport, unknownAdapter, nullptr);
    if (NT_SUCCESS(status)) status = PcRegisterSubdevice(deviceObject, name, port);
    if (NT_SUCCESS(status) && outPort != nullptr) {
        status = port->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(outPort));
    }
    if (NT_SUCCESS(status) && outMiniport != nullptr) {
        status = miniport->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(outMiniport));
    }
    if (!NT_SUCCESS(status)) UA_TRACE_ERROR(g_usbAudioTrace, "subdevice installation 0x%08X", static_cast<unsigned>(status));
    miniport->Release();
    port->Release();
    return status;
}
