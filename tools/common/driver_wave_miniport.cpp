/*
 * Sets the wave-filter installer hook on construction and clears it on destruction; the installer
 * ignores its context argument, since the device object, name and adapter that InstallSubdevice
 * needs come with each call.
 */
#include "tools/common/driver_wave_miniport.h"

#include "kernel/adapter/wave_miniport.h"
#include "kernel/adapter/wave_subdevice.h"

namespace ua::stream {

namespace {

NTSTATUS installWithDriverMiniport(PVOID, PDEVICE_OBJECT deviceObject, PWSTR name, PUSBAUDIOADAPTER adapter) {
    return InstallSubdevice(deviceObject, nullptr, name, CLSID_PortWaveCyclic, CreateMiniportWaveCyclicUsb, adapter,
                            nullptr, nullptr);
}

}  // namespace

DriverWaveMiniport::DriverWaveMiniport() { SetWaveFilterInstaller(installWithDriverMiniport, nullptr); }

DriverWaveMiniport::~DriverWaveMiniport() { SetWaveFilterInstaller(nullptr, nullptr); }

}  // namespace ua::stream
