// The device key's values and how a device start reads them: "SampleRate" (the
// rate the unit starts at, and the name of its wave subdevice),
// "DSDNativeModeSupported" (an administrator's override of native DSD support)
// and "gDumpCapture" (the diagnostic dump selector). PASSIVE_LEVEL.
#pragma once

#include "platform/km/io.h"
#include "platform/km/types.h"

inline constexpr WCHAR kSampleRateValueName[] = u"SampleRate";
inline constexpr WCHAR kDsdNativeModeSupportedValueName[] = u"DSDNativeModeSupported";
inline constexpr WCHAR kDumpCaptureValueName[] = u"gDumpCapture";

constexpr ULONG kDefaultSampleRate = 44100;

// The stored rate, taken as it is. An absent value, or one that is not a 4-byte
// REG_DWORD, gives 44100, which is written back; the status of a failed write
// or of any other failed read is returned (*rate is then not to be used).
NTSTATUS ReadStartSampleRate(PDEVICE_OBJECT physicalDeviceObject, PULONG rate);

// STATUS_SUCCESS with *supported TRUE for a non-zero value and FALSE for 0; any
// failure (an absent value, say) leaves the answer to the unit, and nothing is
// written back.
NTSTATUS ReadDsdNativeModeOverride(PDEVICE_OBJECT physicalDeviceObject, PBOOLEAN supported);

// Loads "gDumpCapture" into the driver-wide dump selector; a failed read keeps
// the selector's last value.
VOID ReadDumpSelector(PDEVICE_OBJECT physicalDeviceObject);
