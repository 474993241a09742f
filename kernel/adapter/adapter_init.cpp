// CUSBAudioAdapter::Init: the tuning values, the synchronisation objects, the
// unit's descriptors and configuration, native DSD support, the dump selector,
// the filter description and the sampling rate, in that order.
#include "kernel/adapter/device_registry.h"
#include "kernel/adapter/device_values.h"
#include "kernel/adapter/lock_ranks.h"
#include "kernel/adapter/usb_audio_adapter.h"
#include "kernel/usbaudio/driver_trace.h"
#include "kernel/usbaudio/tuning_values.h"

namespace {

constexpr ULONG kRequestPoolSize = 16;
constexpr LONG kFeedbackReadSlots = 8;

}  // namespace

NTSTATUS CUSBAudioAdapter::Init(PDEVICE_OBJECT physicalDevice, PDEVICE_OBJECT functionalDevice) {
    // 1. Identity, power, client formats, removal, the private interface's gate.
    physicalDeviceObject = physicalDevice;
    deviceObject = functionalDevice;
    asioTransport.Init(this, functionalDevice);
    asioMixer.adapter = this;
    powerState = PowerDeviceD0;
    for (StreamFormat& f : clientFormat) f.formatTag = 0, f.channels = 0, f.bitsPerSample = 0, f.sampleRate = 0;
    renderThread = nullptr;
    captureThread = nullptr;
    KeInitializeEvent(&deviceRemovedEvent, NotificationEvent, FALSE);
    captureStartCount = 0;
    renderStartCount = 0;

    // 2. Tuning values: driver-wide, read by the first start (fixed defaults
    // when the key cannot be read) and kept, so that a later start cannot change
    // the figures running adapters sized their transfers by.
    tuning = LoadDriverPerformanceParameters();

    // 3.-5. Semaphores, events, counts, mutex, DPCs. The render slots start
    // empty: each render start fills them afresh.
    KeInitializeSemaphore(&captureTransferSlots, static_cast<LONG>(tuning.param4), static_cast<LONG>(tuning.param4));
    KeInitializeSemaphore(&renderTransferSlots, 0, static_cast<LONG>(tuning.param2));
    KeInitializeSemaphore(&feedbackReadSlots, kFeedbackReadSlots, kFeedbackReadSlots);
    KeInitializeEvent(&captureDrainedEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&renderDrainedEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&feedbackDrainedEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&captureErrorEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&renderErrorEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&renderGoEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&feedbackEnabledEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&captureGoEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&captureStartedEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&renderStartedEvent, NotificationEvent, FALSE);
    captureInFlight = renderInFlight = feedbackInFlight = 0;
    KeInitializeSpinLock(&captureInFlightLock);
    KeInitializeSpinLock(&renderInFlightLock);
    KeInitializeSpinLock(&feedbackInFlightLock);
    KeInitializeSpinLock(&deviationLock);
    KeInitializeMutex(&streamMutex, 0);
    usbaudio::RankDriverLock(&streamMutex, usbaudio::DriverLock::StreamMutex);
    KeInitializeEvent(&renderStopEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&captureStopEvent, NotificationEvent, TRUE);
    InitializeListHead(&renderBlockList);
    InitializeListHead(&captureRegionList);
    KeInitializeDpc(&captureCompletionDpc, CaptureCompletionDpcRoutine, this);
    KeInitializeDpc(&renderCompletionDpc, RenderCompletionDpcRoutine, this);
    KeInitializeSpinLock(&captureCompletionLock);
    KeInitializeSpinLock(&renderCompletionLock);
    InitializeListHead(&captureCompletionList);
    InitializeListHead(&captureInSubmissionOrder);
    InitializeListHead(&renderCompletionList);
    // The session mutex and the reservation state exist before any failure can
    // return, so that nothing reached through the adapter meets them unmade.
    KeInitializeMutex(&AsioSessionMutex, 0);
    usbaudio::RankDriverLock(&AsioSessionMutex, usbaudio::DriverLock::AsioSessionMutex);
    KeInitializeSpinLock(&reservationLock);
    captureUsers = renderUsers = exclusiveReservation = 0;
    KeInitializeSpinLock(&measurementLock);
    measuring = measureContext = measureTransfers = 0;
    KeInitializeEvent(&measurementDoneEvent, NotificationEvent, FALSE);

    // 6.-7. The unit.
    NTSTATUS status = audioFunction.Initialize(physicalDeviceObject, kRequestPoolSize);
    if (!NT_SUCCESS(status)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "audio function initialisation failed 0x%08X", static_cast<unsigned>(status));
        return status;
    }
    status = audioFunction.Configure();
    if (!NT_SUCCESS(status)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "configuration failed 0x%08X", static_cast<unsigned>(status));
        return status;
    }

    // 8. Native DSD: the device key overrides; otherwise the unit's answer to
    // mode 0 decides, and is not written back.
    BOOLEAN supported = FALSE;
    if (NT_SUCCESS(ReadDsdNativeModeOverride(physicalDeviceObject, &supported))) {
        dsdNativeSupported = supported ? 1 : 0;
    } else {
        dsdNativeSupported = NT_SUCCESS(audioFunction.SetNativeMode(0)) ? 1 : 0;
    }

    // 9.-10.
    ReadDumpSelector(physicalDeviceObject);
    duplexUnit = audioFunction.renderInterface != nullptr && audioFunction.captureInterface != nullptr ? 1 : 0;

    // 11. The filter description.
    RtlZeroMemory(&filterDescriptor, sizeof(filterDescriptor));
    status = audioFunction.BuildFilter(&filterDescriptor);
    if (!NT_SUCCESS(status)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "filter description failed 0x%08X", static_cast<unsigned>(status));
        return status;
    }

    // 12.-13. The rate: stored as it is (no range check), 44100 when absent.
    pendingRate = 0;
    ULONG rate = 0;
    status = ReadStartSampleRate(physicalDeviceObject, &rate);
    if (!NT_SUCCESS(status)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "start rate unavailable 0x%08X", static_cast<unsigned>(status));
        return status;
    }
    currentRate = rate;
    status = audioFunction.SetSampleRate(currentRate);
    if (!NT_SUCCESS(status)) {
        UA_TRACE_WARNING(g_usbAudioTrace, "setting %u Hz on the unit failed 0x%08X", currentRate,
                         static_cast<unsigned>(status));
    }

    // 14.-15. Last, open the private interface: everything it reaches now exists.
    KIRQL irql;
    KeAcquireSpinLock(&PrivateRequestGuard.lock, &irql);
    PrivateRequestGuard.closing = 0;
    KeReleaseSpinLock(&PrivateRequestGuard.lock, irql);
    return STATUS_SUCCESS;
}
