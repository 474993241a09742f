#include "kernel/adapter/device_values.h"

#include "kernel/adapter/device_registry.h"
#include "kernel/adapter/dump_selector.h"
#include "kernel/usbaudio/driver_trace.h"

NTSTATUS ReadStartSampleRate(PDEVICE_OBJECT physicalDeviceObject, PULONG rate) {
    ULONG stored = 0;
    NTSTATUS status = ReadDeviceRegistryDword(physicalDeviceObject, kSampleRateValueName, &stored);
    if (NT_SUCCESS(status)) {
        *rate = stored;
        return STATUS_SUCCESS;
    }
    // A value of another type or length (too long for the query: an overflow) is
    // as good as none: starting from its bytes would pick an arbitrary rate, and
    // failing every start would leave the unit unusable until the key is edited.
    if (status != STATUS_OBJECT_NAME_NOT_FOUND && status != STATUS_OBJECT_TYPE_MISMATCH &&
        status != STATUS_BUFFER_OVERFLOW) {
        return status;
    }
    *rate = kDefaultSampleRate;
    status = WriteDeviceRegistryDword(physicalDeviceObject, kSampleRateValueName, kDefaultSampleRate);
    if (!NT_SUCCESS(status)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "storing the default rate %u failed 0x%08X", kDefaultSampleRate,
                       static_cast<unsigned>(status));
    }
    return status;
}

NTSTATUS ReadDsdNativeModeOverride(PDEVICE_OBJECT physicalDeviceObject, PBOOLEAN supported) {
    ULONG stored = 0;
    NTSTATUS status = ReadDeviceRegistryDword(physicalDeviceObject, kDsdNativeModeSupportedValueName, &stored);
    if (NT_SUCCESS(status)) *supported = stored != 0 ? TRUE : FALSE;
    return status;
}

VOID ReadDumpSelector(PDEVICE_OBJECT physicalDeviceObject) {
    ULONG stored = 0;
    if (NT_SUCCESS(ReadDeviceRegistryDword(physicalDeviceObject, kDumpCaptureValueName, &stored))) {
        SetDumpSelector(static_cast<LONG>(stored));
    }
}
