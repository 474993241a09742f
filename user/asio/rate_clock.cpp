// The sampling rate, the clock source, the future selectors and reset requests,
// as far as the driver's buffer set-up and streaming use them; and the thread
// that holds the listener-present event while the driver object lives.
#include <cstring>

#include "platform/win32/processthreadsapi.h"
#include "user/asio/asio_arithmetic.h"
#include "user/asio/asio_driver.h"
#include "user/asio/asio_trace.h"

// Answers the host's questions about rate and clock, and carries a rate change through to the
// unit, the stored setting and the stream format. The change runs in setSampleRate, which asks
// canSampleRate, programs the unit through SetDeviceRate, recomputes what the buffers depend on
// and may end in RequestReset. The nested calls take stateMutex again on the same thread, so it
// has to allow re-entry. The settings watch thread works apart from this, through event handles,
// and has to end before the driver object it points to goes away.
UA_PROFILE_NAMESPACE_BEGIN

using namespace asio_math;

// With a DSD format the unit is programmed in frames, so the host's rate is divided by
// kDsdSamplesPerFrame; a sample type that is not DSD is refused before the unit is touched.
BOOL CKivAsioDriver::SetDeviceRate(ULONG rate) {
    CDeviceRecord* record = devices.GetSelected();
    if (record == nullptr) return FALSE;
    if (IsDsdFormat()) {
        if (!IsDsdSampleType(sampleType)) return FALSE;
        rate /= kDsdSamplesPerFrame;
    }
    ULONG reconfigured = 0;
    const BOOL ok = device.SetSampleRate(rate, &reconfigured);
    if (ok && reconfigured != 0) record->ResetEndpointFormats();
    return ok;
}

// StartStreaming refuses to run while resetPending is nonzero, so the value is stored before the
// host is called. With 1 pending, a call with 0 leaves 1. Without a host callback nothing is
// recorded.
void CKivAsioDriver::RequestReset(ULONG rateChanged) {
    CMutexGuard guard(stateMutex);
    if (callbacks == nullptr || callbacks->asioMessage == nullptr) return;
    // A pending reset is never lowered by a later, smaller one.
    ULONG pending = resetPending.load();
    if (rateChanged > pending) pending = rateChanged;
    resetPending = pending;
    callbacks->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
}

ASIOError CKivAsioDriver::canSampleRate(ASIOSampleRate rate) {
    if (state.load() == LOADED) return ASE_NotPresent;
    CMutexGuard guard(stateMutex);
    const CDeviceRecord* record = devices.GetSelected();
    if (record == nullptr || rate <= 0) return ASE_NoClock;
    const ULONG r = static_cast<ULONG>(rate);
    // The unit takes whole rates: 44100.5 truncates to 44100, differs from the request and is
    // refused.
    if (static_cast<double>(r) != rate) return ASE_NoClock;
    const ULONG unitRate = IsDsdFormat() ? r / kDsdSamplesPerFrame : r;
    for (const RateEntry& entry : record->GetRateEntries()) {
        if (entry.sampleRate == unitRate) return ASE_OK;
    }
    return ASE_NoClock;
}

ASIOError CKivAsioDriver::getSampleRate(ASIOSampleRate* rate) {
    if (state.load() == LOADED) return ASE_NotPresent;
    if (rate == nullptr) return ASE_InvalidParameter;
    CMutexGuard guard(stateMutex);
    *rate = sampleRate;
    return ASE_OK;
}

ASIOError CKivAsioDriver::setSampleRate(ASIOSampleRate rate) {
    if (state.load() == LOADED) return ASE_NotPresent;
    CMutexGuard guard(stateMutex);
    const ULONG r = static_cast<ULONG>(rate);
    // Tested before the lock and the running state, so a host that sets the current rate again
    // gets ASE_OK even while streaming.
    if (r == sampleRate) {
        storedRate = sampleRate;
        settings.store.WriteSetting(SettingSamplingRate, &storedRate, sizeof(storedRate));
        return ASE_OK;
    }
    if (rateLocked != 0) return ASE_OK;  // the rate is fixed by the user; nothing changes
    if (state.load() == RUNNING || state.load() == SUSPENDED) return ASE_InvalidMode;
    if (canSampleRate(rate) != ASE_OK) return ASE_NoClock;
    // A failure here leaves sampleRate and the stored setting at the old rate.
    if (!SetDeviceRate(r)) return ASE_HWMalfunction;
    sampleRate = storedRate = r;
    settings.store.WriteSetting(SettingSamplingRate, &storedRate, sizeof(storedRate));
    // Channel counts and width can differ per rate: the buffers follow the new one.
    if (const CDeviceRecord* record = devices.GetSelected()) ApplyStreamFormat(*record);
    sampleType = SampleTypeForFormat();
    RecalcBufferBytes();
    // Buffers already exist for the old format, so the host is asked to rebuild them.
    if (state.load() == PREPARED) RequestReset(1);
    return ASE_OK;
}

ASIOError CKivAsioDriver::getClockSources(ASIOClockSource* clocks, int32_t* numSources) {
    if (state.load() == LOADED) return ASE_NotPresent;
    if (clocks == nullptr || numSources == nullptr) return ASE_InvalidParameter;
    std::memset(clocks, 0, sizeof(*clocks));
    clocks->index = 0;
    clocks->associatedChannel = -1;
    clocks->associatedGroup = -1;
    clocks->isCurrentSource = ASIOTrue;
    std::strcpy(clocks->name, "Internal");
    *numSources = 1;
    return ASE_OK;
}

ASIOError CKivAsioDriver::setClockSource(int32_t reference) {
    if (state.load() == LOADED) return ASE_NotPresent;
    if (reference != 0) return ASE_InvalidMode;
    return ASE_OK;
}

ASIOError CKivAsioDriver::future(int32_t selector, void* opt) {
    switch (selector) {
        // DoBufferSwitch reads this flag to decide whether to fill in the time code.
        case kAsioEnableTimeCodeRead: timeCodeRead = 1; return ASE_SUCCESS;
        case kAsioDisableTimeCodeRead: timeCodeRead = 0; return ASE_SUCCESS;
        case kAsioCanTimeInfo:
        case kAsioCanTimeCode: return ASE_SUCCESS;
        case kAsioGetIoFormat:
            if (opt == nullptr) return ASE_InvalidParameter;
            static_cast<ASIOIoFormat*>(opt)->FormatType = ioFormat.FormatType;
            return ASE_SUCCESS;
        case kAsioCanDoIoFormat:
            if (opt == nullptr) return ASE_InvalidParameter;
            return static_cast<ASIOIoFormat*>(opt)->FormatType == kASIOPCMFormat ? ASE_SUCCESS : ASE_NotPresent;
        default: return ASE_NotPresent;
    }
}

DWORD CKivAsioDriver::SettingsWatchThreadEntry(LPVOID context) {
    auto* driver = static_cast<CKivAsioDriver*>(context);
    // Present while the driver watches; changes are not followed here.
    SetEvent(driver->watchHandles.listenerPresentEvent);
    const HANDLE handles[2] = {driver->watchHandles.watchStopEvent, driver->watchHandles.settingsChangedEvent};
    for (;;) {
        const DWORD result = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        // If both events are signalled the wait reports the lower index, so stop wins. A failed
        // wait also ends the loop.
        if (result != WAIT_OBJECT_0 + 1) break;
    }
    ResetEvent(driver->watchHandles.listenerPresentEvent);
    return 0;
}

void CKivAsioDriver::EndWatchThread() {
    if (watchThread == nullptr) return;
    if (settings.events.WatchStopEvent() != nullptr) {
        SetEvent(settings.events.WatchStopEvent());
        // Waits without limit because the thread still uses the driver object until it returns.
        WaitForSingleObject(watchThread, INFINITE);
    } else {
        TerminateThread(watchThread, static_cast<DWORD>(-1));
    }
    CloseHandle(watchThread);
    watchThread = nullptr;
}

UA_PROFILE_NAMESPACE_END
