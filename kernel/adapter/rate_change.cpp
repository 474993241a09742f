// The sampling-rate change: the wave filter is taken away, the unit's clock set,
// the rate stored in the device key and the filter registered again under the
// new rate's name; and the rate queries of the private interface.
#include <atomic>

#include "kernel/adapter/device_registry.h"
#include "kernel/adapter/device_values.h"
#include "kernel/adapter/usb_audio_adapter.h"
#include "kernel/adapter/wave_subdevice.h"
#include "kernel/usbaudio/driver_trace.h"

namespace {

class MutexHold {
public:
    explicit MutexHold(KMUTEX& m) : m_(m) { KeWaitForSingleObject(&m_, Executive, KernelMode, FALSE, nullptr); }
    ~MutexHold() { KeReleaseMutex(&m_, FALSE); }
    MutexHold(const MutexHold&) = delete;
    MutexHold& operator=(const MutexHold&) = delete;

private:
    KMUTEX& m_;
};

// A stream of either direction that is open belongs to the filter at the old
// rate; one that is started runs the unit at it. streamMutex held.
bool StreamsInTheWay(const CUSBAudioAdapter& a) {
    return a.captureStartCount > 0 || a.renderStartCount > 0 || a.captureOpen != 0 || a.renderOpen != 0;
}

}  // namespace

NTSTATUS CUSBAudioAdapter::SetSampleRate(ULONG rate, PBOOLEAN reconfigured) {
    // The Windows audio engine's stored endpoint formats are never rewritten.
    if (reconfigured != nullptr) *reconfigured = FALSE;
    if (rate == currentRate) return STATUS_SUCCESS;
    if (rate == 0 || !NT_SUCCESS(audioFunction.IsSampleRateSupported(rate))) {
        UA_TRACE_WARNING(g_usbAudioTrace, "rate change to %u Hz refused: not offered by the unit", rate);
        return STATUS_INVALID_PARAMETER;
    }
    {
        MutexHold hold(streamMutex);
        if (StreamsInTheWay(*this)) return STATUS_DEVICE_BUSY;
    }
    // streamMutex is not held while the filter goes: its streams' teardown takes it.
    auto callbackRef = std::atomic_ref<PUSBAUDIOMINIPORTCALLBACK>(miniportCallback);
    PUSBAUDIOMINIPORTCALLBACK callback = callbackRef.load();
    if (callback == nullptr) return STATUS_DEVICE_NOT_READY;
    callback->AddRef();
    const NTSTATUS unregistered = callback->UnregisterFilter(deviceObject);
    callback->Release();
    if (!NT_SUCCESS(unregistered)) {
        // The filter stays under the old rate's name, and so does the unit.
        UA_TRACE_ERROR(g_usbAudioTrace, "wave filter not unregistered 0x%08X; the rate stays %u Hz",
                       static_cast<unsigned>(unregistered), currentRate);
        return unregistered;
    }
    callbackRef.store(nullptr);

    bool busy;
    {
        MutexHold hold(streamMutex);
        // A stream of the old filter may have opened or started while it went:
        // the unit stays at its rate and the filter comes back under its name.
        busy = StreamsInTheWay(*this);
        if (!busy) {
            std::atomic_ref<ULONG>(currentRate).store(rate);
            NTSTATUS status = audioFunction.SetSampleRate(rate);
            if (!NT_SUCCESS(status)) {
                UA_TRACE_WARNING(g_usbAudioTrace, "the unit refused %u Hz 0x%08X", rate,
                                 static_cast<unsigned>(status));
            }
            status = WriteDeviceRegistryDword(physicalDeviceObject, kSampleRateValueName, rate);
            if (!NT_SUCCESS(status)) {
                UA_TRACE_WARNING(g_usbAudioTrace, "%u Hz not stored in the device key 0x%08X", rate,
                                 static_cast<unsigned>(status));
            }
        }
    }
    const NTSTATUS installed = InstallWaveSubdevice(deviceObject, this);
    // A miniport that handed over its callback before its registration failed
    // is released with the port: nothing may call it.
    if (!NT_SUCCESS(installed)) callbackRef.store(nullptr);
    if (busy) {
        UA_TRACE_WARNING(g_usbAudioTrace, "a stream opened during the change to %u Hz; the rate stays %u Hz", rate,
                         currentRate);
        return STATUS_DEVICE_BUSY;
    }
    return installed;
}

NTSTATUS CUSBAudioAdapter::GetSampleRateRange(PULONG lowest, PULONG highest) {
    if (lowest == nullptr || highest == nullptr) return STATUS_INVALID_PARAMETER;
    if (audioFunction.renderInterface == nullptr && audioFunction.captureInterface == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    const Direction d = audioFunction.renderInterface != nullptr ? Direction::Render : Direction::Capture;
    ULONG channels = 0, minBits = 0, maxBits = 0;
    return audioFunction.GetStreamCaps(DirectionIndex(d), &channels, &minBits, &maxBits, lowest, highest);
}
