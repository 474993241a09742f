// The REG_DWORD values of the unit's device hardware key (the "Device
// Parameters" key under its Plug and Play instance): read and written through
// IoOpenDeviceRegistryKey on the physical device object. PASSIVE_LEVEL.
#pragma once

#include "platform/km/io.h"
#include "platform/km/ntstatus.h"
#include "platform/km/types.h"

// STATUS_OBJECT_NAME_NOT_FOUND when the value is absent, STATUS_BUFFER_OVERFLOW
// when it is too long for the query buffer, STATUS_OBJECT_TYPE_MISMATCH when it
// is anything but a 4-byte REG_DWORD; *value is written only on success.
NTSTATUS ReadDeviceRegistryDword(PDEVICE_OBJECT physicalDeviceObject, PCWSTR valueName, PULONG value);

// A failed write leaves the stored value as it was.
NTSTATUS WriteDeviceRegistryDword(PDEVICE_OBJECT physicalDeviceObject, PCWSTR valueName, ULONG value);
