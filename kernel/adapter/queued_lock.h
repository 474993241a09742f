// An in-stack queued spin lock held for a scope: raises to DISPATCH_LEVEL on
// entry and gives the lock back on every way out.
#pragma once

#include "platform/km/ke.h"

namespace usbaudio {

class QueuedLock {
public:
    explicit QueuedLock(PKSPIN_LOCK lock) { KeAcquireInStackQueuedSpinLock(lock, &handle_); }
    ~QueuedLock() { KeReleaseInStackQueuedSpinLock(&handle_); }
    QueuedLock(const QueuedLock&) = delete;
    QueuedLock& operator=(const QueuedLock&) = delete;

private:
    KLOCK_QUEUE_HANDLE handle_{};
};

}  // namespace usbaudio
