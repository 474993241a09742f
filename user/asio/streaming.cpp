// start and stop, the streaming thread with its two loops, the buffer switch
// and the copies between device and host buffers.
#include <cstring>

#include "platform/win32/avrt.h"
#include "platform/win32/errhandlingapi.h"
#include "platform/win32/processthreadsapi.h"
#include "platform/win32/sysinfoapi.h"
#include "user/asio/asio_arithmetic.h"
#include "user/asio/asio_driver.h"
#include "user/asio/asio_trace.h"
#include "user/asio/sample_copy.h"

// Runs the stream from start to stop on one thread, which waits for a device transfer, moves
// samples and calls the host for each half of a double buffer. StartStreaming prepares the state
// and releases the thread, which enters DuplexLoop if there are active inputs and OutputLoop
// otherwise. Both loops call DoBufferSwitch, which publishes time and position, calls the host and
// moves currentHalf on. currentHalf picks the request slot and the host buffers alike, so copies
// and writes have to happen on the right side of ToggleHalf. startStopLock serialises start and
// stop, while stopEvent wakes the thread from its wait.
UA_PROFILE_NAMESPACE_BEGIN

namespace {

// Packs both words into one value so that a single atomic store publishes them and a reader never
// sees halves of two stamps: hi 1 and lo 5 give 0x100000005.
uint64_t packStamp(asio_math::HiLo v) { return uint64_t{v.hi} << 32 | v.lo; }

}  // namespace

ASIOError CKivAsioDriver::start() {
    if (state.load() == LOADED) return ASE_NotPresent;
    // Waits for power before taking the lock, so a slow unit does not hold up a stop.
    if (!WaitDevicePowered(kPowerWaitMs)) return ASE_NotPresent;
    CCriticalSectionGuard guard(startStopLock);
    return StartStreaming(true);
}

ASIOError CKivAsioDriver::stop() {
    // Ending the thread and the state needs no unit: a removed or unpowered
    // unit must not keep the host from the stop and dispose a reset asks for.
    if (state.load() == LOADED) return ASE_NotPresent;
    bool resetNeeded = false;
    {
        CCriticalSectionGuard guard(startStopLock);
        resetNeeded = StopStreaming() != ASE_OK;
    }
    // Asked outside the lock: the host may hold stateMutex and wait for it.
    if (resetNeeded) RequestReset(1);
    return ASE_OK;
}

// The host may call this from inside its buffer switch, while currentHalf is still the half it has
// just filled. Setting outputReadyCalled keeps DoBufferSwitch from writing that half a second
// time. In states other than RUNNING nothing is written, yet ASE_OK is returned.
ASIOError CKivAsioDriver::outputReady() {
    if (state.load() == RUNNING) {
        usesOutputReady = 1;
        outputReadyCalled = 1;
        WriteOutputHalf();
    }
    return ASE_OK;
}

ASIOError CKivAsioDriver::getSamplePosition(ASIOSamples* position, ASIOTimeStamp* timeStamp) {
    if (state.load() == LOADED) return ASE_NotPresent;
    if (position == nullptr || timeStamp == nullptr) return ASE_InvalidParameter;
    const uint64_t stamp = switchTime.load(std::memory_order_acquire);
    timeStamp->hi = static_cast<uint32_t>(stamp >> 32);
    timeStamp->lo = static_cast<uint32_t>(stamp);
    const asio_math::HiLo split = asio_math::SplitSamplePosition(samplePosition.load(std::memory_order_acquire));
    position->hi = split.hi;
    position->lo = split.lo;
    return ASE_OK;
}

void CKivAsioDriver::SignalBusy(BOOL busy) { settings.events.SetBusy(busy); }

// Needs prepared or suspended buffers, host callbacks, no pending reset and at least one active
// channel. A fresh start begins at position 0 with half 0; otherwise both continue from where they
// stood.
LONG CKivAsioDriver::StartStreaming(bool fresh) {
    const LONG now = state.load();
    if ((now != PREPARED && now != SUSPENDED) || callbacks == nullptr || resetPending.load() != 0 ||
        (activeInputs.empty() && activeOutputs.empty())) {
        return ASE_NotPresent;
    }
    // A thread that a stop from its own switch left behind has ended by now.
    if (streamThread != nullptr) {
        WaitForSingleObject(streamThread, kStreamStopWaitMs);
        CloseHandle(streamThread);
        streamThread = nullptr;
    }
    SignalBusy(TRUE);
    if (fresh) {
        samplePosition = 0;
        currentHalf = 0;
    }
    // Created suspended so that a failing device.Start can discard a thread that has not run any
    // code yet.
    streamThread = CreateThread(nullptr, 0, StreamThreadProc, this, CREATE_SUSPENDED, &streamThreadId);
    if (streamThread == nullptr) {
        SignalBusy(FALSE);
        return ASE_NotPresent;
    }
    if (!device.Start()) {
        TerminateThread(streamThread, 0);
        CloseHandle(streamThread);
        streamThread = nullptr;
        SignalBusy(FALSE);
        return ASE_HWMalfunction;
    }
    state = RUNNING;
    stopRequested = 0;
    // Has to come before ResumeThread: a signal left from the previous stop would end the loop at
    // its first wait.
    ResetEvent(stopEvent);
    ResumeThread(streamThread);
    return ASE_OK;
}

LONG CKivAsioDriver::StopStreaming() {
    stopRequested = 1;
    const LONG now = state.load();
    if (now == SUSPENDED) {
        state = PREPARED;
        return ASE_OK;
    }
    if (now != RUNNING) return ASE_OK;
    state = PREPARED;
    SetEvent(stopEvent);
    LONG result = ASE_OK;
    // Waiting here for the own thread could not succeed, it would just run into the timeout. The
    // handle therefore stays open for StartStreaming to wait on and close.
    if (GetCurrentThreadId() == streamThreadId) {
        // Called from the host's switch or reset handling on the streaming
        // thread itself: it ends once the call returns; the next start or the
        // destructor closes it.
    } else {
        if (WaitForSingleObject(streamThread, kStreamStopWaitMs) == WAIT_TIMEOUT) {
            UA_TRACE_ERROR(AsioTrace, "the streaming thread did not end; abandoned");
            TerminateThread(streamThread, 1);
            // The loop normally cancels its own transfers on the way out; a terminated thread
            // cannot, so it is done here.
            device.CancelTransfers();
            result = ASE_HWMalfunction;  // the caller asks the host for a reset
        }
        CloseHandle(streamThread);
        streamThread = nullptr;
        streamThreadId = 0;
    }
    if (!device.Stop()) UA_TRACE_WARNING(AsioTrace, "IOCTL_ASIO_STOP failed %lu", static_cast<unsigned long>(GetLastError()));
    SignalBusy(FALSE);
    return result;
}

DWORD CKivAsioDriver::StreamThreadProc(LPVOID context) {
    auto* driver = static_cast<CKivAsioDriver*>(context);
    DWORD taskIndex = 0;
    HANDLE task = AvSetMmThreadCharacteristicsW(u"Pro Audio", &taskIndex);
    // Without the scheduler the stream still runs, at normal priority: a host
    // that was told the start succeeded gets its switches.
    if (task == nullptr) {
        UA_TRACE_WARNING(AsioTrace, "no \"Pro Audio\" task %lu; streaming at normal priority",
                         static_cast<unsigned long>(GetLastError()));
    } else if (!AvSetMmThreadPriority(task, AVRT_PRIORITY_CRITICAL)) {
        UA_TRACE_WARNING(AsioTrace, "no critical priority %lu", static_cast<unsigned long>(GetLastError()));
    }
    const LONG result = driver->activeInputs.empty() ? driver->OutputLoop() : driver->DuplexLoop();
    if (task != nullptr) AvRevertMmThreadCharacteristics(task);
    return static_cast<DWORD>(result);
}

namespace {

// An overlapped request that returns FALSE with ERROR_IO_PENDING is queued, not failed. The call
// has to be made directly in the argument, since another call in between could overwrite the last
// error.
bool issued(BOOL result) { return result || GetLastError() == ERROR_IO_PENDING; }

}  // namespace

LONG CKivAsioDriver::DuplexLoop() {
    bool failed = false;
    // Both capture halves are queued up front, so one can fill while the other is being handled.
    if (!issued(device.Read(requests[kCaptureSlot + currentHalf])) ||
        !issued(device.Read(requests[kCaptureSlot + 1 - currentHalf]))) {
        failed = true;
    }
    while (!failed) {
        const LONG waited = device.WaitTransfer(requests[kCaptureSlot + currentHalf], stopEvent);
        // The wait was interrupted before the transfer completed, so the same half is waited for
        // again.
        if (waited == static_cast<LONG>(WAIT_IO_COMPLETION)) continue;
        if (waited == kTransferStopped) {
            device.CancelTransfers();
            return 0;
        }
        if (waited != kTransferDone) {
            failed = true;
            break;
        }
        // The samples have to leave the slot before the next Read hands it back to the device.
        // With half 0: wait for slot 0, copy it, queue it again, call the host for 0, then go on
        // with half 1.
        CopyInputHalf(currentHalf);
        if (!issued(device.Read(requests[kCaptureSlot + currentHalf]))) {
            failed = true;
            break;
        }
        DoBufferSwitch(false);
    }
    // This calls the host on the streaming thread; a stop made from there takes the own-thread
    // branch of StopStreaming.
    RequestReset(1);
    device.CancelTransfers();
    return 1;
}

LONG CKivAsioDriver::OutputLoop() {
    // Capture is not there to set the pace, so two switches queue playback before the first wait.
    bool failed = !DoBufferSwitch(false) || !DoBufferSwitch(false);
    while (!failed) {
        const LONG waited = device.WaitTransfer(requests[kPlaybackSlot + currentHalf], stopEvent);
        if (waited == static_cast<LONG>(WAIT_IO_COMPLETION)) continue;
        if (waited == kTransferStopped) {
            device.CancelTransfers();
            return 0;
        }
        if (waited != kTransferDone || !DoBufferSwitch(false)) failed = true;
    }
    RequestReset(1);
    device.CancelTransfers();
    return 1;
}

BOOL CKivAsioDriver::DoBufferSwitch(bool timerMode) {
    switchTime.store(packStamp(asio_math::TimeStampFromMilliseconds(timeGetTime())), std::memory_order_release);
    outputReadyCalled = 0;
    switchFailed = 0;
    // Advanced before the host is called: with 256 frames per buffer, the third switch after a
    // fresh start reports 768.
    samplePosition.store(samplePosition.load(std::memory_order_relaxed) + hostBufferSize, std::memory_order_release);
    if (timeInfoMode == 1) {
        getSamplePosition(&asioTime.timeInfo.samplePosition, &asioTime.timeInfo.systemTime);
        if (timeCodeRead == 1) {
            asioTime.timeCode.timeCodeSamples.hi = 0;
            asioTime.timeCode.timeCodeSamples.lo =
                asio_math::TimeCodeLow(sampleRate, asioTime.timeInfo.samplePosition.lo);
        }
        callbacks->bufferSwitchTimeInfo(&asioTime, currentHalf, ASIOTrue);
        // Cleared after the callback, so a change is reported to the host in one switch.
        asioTime.timeInfo.flags &= ~static_cast<uint32_t>(kSampleRateChanged | kClockSourceChanged);
    } else {
        if (stopRequested.load() == 1) {
            switchFailed = 1;
            return FALSE;
        }
        callbacks->bufferSwitch(currentHalf, ASIOTrue);
    }
    if (activeOutputs.empty() || timerMode) {
        ToggleHalf();
    } else if (usesOutputReady.load() == 0) {
        // A host that does not use outputReady may still be filling this half after its callback
        // returns. The toggle comes first, so the other half, filled one switch earlier, is
        // written.
        ToggleHalf();
        WriteOutputHalf();
    } else {
        // The host uses outputReady but did not call it in this switch, so the half is written for
        // it, before the toggle changes currentHalf.
        if (outputReadyCalled.load() == 0) WriteOutputHalf();
        ToggleHalf();
    }
    return switchFailed.load() == 0;
}

void CKivAsioDriver::CopyInputHalf(int half) {
    // Entry i of the active list names the device channel for host buffer i: with {0, 3}, the
    // second host buffer receives device channel 3. The slot's full channel count sets the stride.
    const ChannelCopyLayout layout{bytesPerSample, slotInputChannels, bufferFrames, activeInputs.data(),
                                   static_cast<ULONG>(activeInputs.size())};
    DeinterleaveHalf(requests[kCaptureSlot + half].buffer, inputHostBuffers[half].data(), layout);
}

void CKivAsioDriver::CopyOutputHalf(int half) {
    const ChannelCopyLayout layout{bytesPerSample, slotOutputChannels, bufferFrames, activeOutputs.data(),
                                   static_cast<ULONG>(activeOutputs.size())};
    InterleaveHalf(outputHostBuffers[half].data(), requests[kPlaybackSlot + half].buffer, layout);
}

void CKivAsioDriver::WriteOutputHalf() {
    CopyOutputHalf(currentHalf);
    if (!device.Write(requests[kPlaybackSlot + currentHalf]) && GetLastError() != ERROR_IO_PENDING) {
        // Kept as a flag because outputReady also calls this and returns ASE_OK regardless;
        // DoBufferSwitch turns it into its result.
        switchFailed = 1;
    }
}

UA_PROFILE_NAMESPACE_END
