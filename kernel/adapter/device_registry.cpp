/*
 * Reads and writes single REG_DWORD values in a device's hardware key. Each call opens the key
 * through openDeviceKey, does one query or set, and closes the handle before returning, so no
 * state is kept between calls. Failures are traced with the value's name, narrowed to ASCII, and
 * returned to the caller.
 */
#include "kernel/adapter/device_registry.h"

#include "kernel/usbaudio/allocation_settings.h"
#include "kernel/usbaudio/driver_trace.h"
#include "platform/km/ex.h"
#include "platform/km/zw.h"

namespace {

// Room for the full-information record's fixed part (20 bytes), the name, its
// alignment to a ULONG and the 4 data bytes.
constexpr ULONG kQueryOverhead = 28;

// Value names are ASCII; traces print them as narrow text.
struct NarrowName {
    // Held in the struct so that narrow can return it by value; the temporary lives until the
    // trace call that uses it has finished.
    char text[64];
};

NarrowName narrow(PCUNICODE_STRING name) {
    NarrowName out{};
    // Length counts bytes without the terminator: "SampleRate" has 20, giving 10 characters.
    const size_t count = name->Length / sizeof(WCHAR);
    size_t i = 0;
    // Stops at 63 characters, which keeps the last place for the terminator; longer names are cut.
    for (; i < count && i + 1 < sizeof(out.text); ++i) {
        const WCHAR c = name->Buffer[i];
        out.text[i] = (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    out.text[i] = '\0';
    return out;
}

// On success the caller owns the handle and must close it. A failure is traced here, so callers
// just return it.
NTSTATUS openDeviceKey(PDEVICE_OBJECT physicalDeviceObject, PCUNICODE_STRING name, HANDLE* key) {
    NTSTATUS status = IoOpenDeviceRegistryKey(physicalDeviceObject, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, key);
    if (!NT_SUCCESS(status)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "IoOpenDeviceRegistryKey for \"%s\" failed 0x%08X", narrow(name).text,
                       static_cast<unsigned>(status));
    }
    return status;
}

}  // namespace

NTSTATUS ReadDeviceRegistryDword(PDEVICE_OBJECT physicalDeviceObject, PCWSTR valueName, PULONG value) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, valueName);
    HANDLE key = nullptr;
    NTSTATUS status = openDeviceKey(physicalDeviceObject, &name, &key);
    if (!NT_SUCCESS(status)) return status;

    // MaximumLength includes the terminator: "SampleRate" gives 22 + 28 = 50 bytes, while its
    // record needs 20 + 20 + 4 = 44.
    const ULONG bufferBytes = name.MaximumLength + kQueryOverhead;
    auto* info =
        static_cast<PKEY_VALUE_FULL_INFORMATION>(ExAllocatePoolWithTag(PagedPool, bufferBytes, USBAUDIO_POOL_TAG));
    if (info == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        ULONG resultLength = 0;
        status = ZwQueryValueKey(key, &name, KeyValueFullInformation, info, bufferBytes, &resultLength);
        // Anything but a 4-byte REG_DWORD would hand out leftover pool bytes or
        // the first characters of a text as the number.
        if (NT_SUCCESS(status) &&
            (info->Type != REG_DWORD || info->DataLength != sizeof(ULONG) ||
             info->DataOffset > bufferBytes - sizeof(ULONG))) {
            status = STATUS_OBJECT_TYPE_MISMATCH;
        }
        if (NT_SUCCESS(status)) {
            ULONG number;
            // DataOffset counts bytes from the start of the record, hence the byte pointer.
            RtlCopyMemory(&number, reinterpret_cast<PUCHAR>(info) + info->DataOffset, sizeof(number));
            *value = number;
            UA_TRACE_WARNING(g_usbAudioTrace, "device key value \"%s\" = %u", narrow(&name).text, number);
        }
        ExFreePoolWithTag(info, USBAUDIO_POOL_TAG);
    }
    // Reports a failed allocation, a failed query and a mismatched type alike.
    if (!NT_SUCCESS(status)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "reading device key value \"%s\" failed 0x%08X", narrow(&name).text,
                       static_cast<unsigned>(status));
    }
    ZwClose(key);
    return status;
}

NTSTATUS WriteDeviceRegistryDword(PDEVICE_OBJECT physicalDeviceObject, PCWSTR valueName, ULONG value) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, valueName);
    HANDLE key = nullptr;
    NTSTATUS status = openDeviceKey(physicalDeviceObject, &name, &key);
    if (!NT_SUCCESS(status)) return status;

    status = ZwSetValueKey(key, &name, 0, REG_DWORD, &value, sizeof(value));
    if (!NT_SUCCESS(status)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "writing device key value \"%s\" = %u failed 0x%08X", narrow(&name).text, value,
                       static_cast<unsigned>(status));
    }
    // Reached after a failed write too, so the handle is not leaked.
    ZwClose(key);
    return status;
}
