#include "kernel/adapter/asio_transport.h"

#include "kernel/adapter/lock_ranks.h"

CAsioTransport::CAsioTransport() : captureRing(usbaudio::kFifoCapture), playbackRing(usbaudio::kFifoPlayback) {
    KeInitializeSpinLock(&requestLock);
    usbaudio::RankDriverLock(&requestLock, usbaudio::DriverLock::RequestQueueLock);
    InitializeListHead(&requestList);
}

ULONG CAsioTransport::CompleteQueuedRead() {
    // READs are queued only by the private interface's session, which has none
    // to offer yet: the queue is empty and nothing completes.
    return 0;
}

BOOLEAN CAsioTransport::IsReadStarved() {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&requestLock, &handle);
    const BOOLEAN starved = readStarved != 0;
    KeReleaseInStackQueuedSpinLock(&handle);
    return starved;
}
