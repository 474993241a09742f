// The unit's wave subdevice: its name at a sampling rate and its registration.
// The Windows audio stack learns the unit's rate from the name, so the wave
// filter is registered anew after every rate change.
//
// Every rate the unit runs has a name, "wave_" followed by the rate in decimal:
// a rate without one would leave the unit without a wave subdevice, unreachable
// for the Windows path and for user mode (which finds the private interface
// through the subdevice), and with the rate stored, so at every start. The
// table keeps the names of the common rates, which follow the same rule.
#pragma once

#include "kernel/adapter/usb_audio_adapter.h"

struct WaveSubdeviceName {
    ULONG rate;   // Hz
    PCWSTR name;  // null ends the table
};
extern const WaveSubdeviceName WaveSubdeviceNameTable[];

// Room for "wave_" and the ten digits of any rate, with the terminating null.
constexpr ULONG kWaveSubdeviceNameChars = 16;

// The name of the wave subdevice at `rate` into `name` (kWaveSubdeviceNameChars
// characters): the table's row, else the rule's. FALSE for rate 0, which no unit runs.
BOOLEAN GetWaveSubdeviceName(ULONG rate, PWSTR name);

// Creates a port of `portClassId` and a miniport with `createMiniport` (the
// framework's PcNewMiniport without one), initialises the port on the device
// with the miniport and the adapter, and registers it under `name`. The out
// unknowns, when asked for, receive a reference each on success. A create that
// hands back no object gives STATUS_UNSUCCESSFUL. PASSIVE_LEVEL.
NTSTATUS InstallSubdevice(PDEVICE_OBJECT deviceObject, PIRP irp, PWSTR name, REFGUID portClassId,
                          PFNCREATEINSTANCE createMiniport, PUNKNOWN unknownAdapter, PUNKNOWN* outPort,
                          PUNKNOWN* outMiniport);

// The wave miniport's create function, which the wave subdevice is installed with.
PFNCREATEINSTANCE WaveMiniportCreateFunction();

// An installation of the wave filter under `name` that stands in for the port
// and miniport (the test stream source): it hands its callback to the adapter
// (SetMiniport). While one is set, InstallWaveSubdevice calls it instead of
// InstallSubdevice; `context` is handed back to it.
using WaveFilterInstaller = NTSTATUS (*)(PVOID context, PDEVICE_OBJECT deviceObject, PWSTR name,
                                         PUSBAUDIOADAPTER adapter);
VOID SetWaveFilterInstaller(WaveFilterInstaller installer, PVOID context);

// Registers the wave subdevice under the name of the adapter's current rate.
// STATUS_UNSUCCESSFUL without an adapter or a rate; else the installation's
// status. PASSIVE_LEVEL.
NTSTATUS InstallWaveSubdevice(PDEVICE_OBJECT deviceObject, PUSBAUDIOADAPTER adapter);
