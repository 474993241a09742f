#include "tools/common/thread_pacing.h"

#include <chrono>
#include <thread>

namespace ua::stream {
namespace {

template <typename T>
T LockedRead(KSPIN_LOCK& lock, const T& value) {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&lock, &handle);
    const T v = value;
    KeReleaseInStackQueuedSpinLock(&handle);
    return v;
}

bool IsSet(KEVENT& e) { return KeReadStateEvent(&e) != 0; }

}  // namespace

bool StreamingThreadsBusy(CUSBAudioAdapter* a, platform::usb::HostController& hc, ULONG port) {
    // A direction whose go is set and stop clear has its thread (the stop
    // clears go before the thread is collected).
    const ULONG renderInFlight = LockedRead(a->renderInFlightLock, a->renderInFlight);
    // A render side that has started and has nothing in flight is in the
    // recovery's pause, which the clock has to run through.
    const bool renderPausing = IsSet(a->renderStartedEvent) && renderInFlight == 0;
    const bool renderMayTake =
        IsSet(a->renderGoEvent) && !IsSet(a->renderStopEvent) && !IsSet(a->renderErrorEvent) &&
        LockedRead(a->measurementLock, a->measuring) == 0 &&
        ((KeReadStateSemaphore(&a->renderTransferSlots) > 0 && !renderPausing) ||
         (IsSet(a->feedbackEnabledEvent) && KeReadStateSemaphore(&a->feedbackReadSlots) > 0));
    const bool captureMayTake = IsSet(a->captureGoEvent) && !IsSet(a->captureStopEvent) &&
                                !IsSet(a->captureErrorEvent) && KeReadStateSemaphore(&a->captureTransferSlots) > 0;
    const size_t counted = renderInFlight + LockedRead(a->captureInFlightLock, a->captureInFlight) +
                           LockedRead(a->feedbackInFlightLock, a->feedbackInFlight);
    // A running session's writer thread has writes to store (or ring space
    // freed for them): without it the mixing point finds the ring empty.
    CAsioTransport& t = a->asioTransport;
    const bool writerHasWork = IsSet(t.workEvent) && LockedRead(t.runningLock, t.running) != 0;
    return renderMayTake || captureMayTake || writerHasWork ||
           (hc.connected(port) && hc.pendingRequests(port) < counted);
}

void WaitForStreamingThreads(CUSBAudioAdapter* adapter, platform::usb::HostController& hc, ULONG port) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    do {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    } while (adapter != nullptr && StreamingThreadsBusy(adapter, hc, port) && std::chrono::steady_clock::now() < limit);
}

}  // namespace ua::stream
