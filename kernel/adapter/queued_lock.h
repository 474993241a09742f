// Spin locks held for a scope: each raises to DISPATCH_LEVEL on entry and gives
// the lock back on every way out. One lock is taken one way only: a lock that the
// interlocked list routines also take is held as an ordinary spin lock.
#pragma once

#include "platform/km/ex.h"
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

class OrdinarySpinLock {
public:
    explicit OrdinarySpinLock(PKSPIN_LOCK lock) : lock_(lock) { KeAcquireSpinLock(lock_, &oldIrql_); }
    ~OrdinarySpinLock() { KeReleaseSpinLock(lock_, oldIrql_); }
    OrdinarySpinLock(const OrdinarySpinLock&) = delete;
    OrdinarySpinLock& operator=(const OrdinarySpinLock&) = delete;

private:
    PKSPIN_LOCK lock_;
    KIRQL oldIrql_ = PASSIVE_LEVEL;
};

}  // namespace usbaudio
