/*
 * Turns a DriverLock value into the numeric rank and the name that the platform's lock-order
 * checker is given. The enum value itself is the index into the table, so a check at compile time
 * ties each row to its enumerator before the lookup can rely on it.
 */
#include "kernel/adapter/lock_ranks.h"

#include "platform/km/verifier.h"

namespace usbaudio {

namespace {

struct LockPlace {
    DriverLock lock;
    unsigned rank;
    const char* name;
};

// In the order of DriverLock; the gaps leave room for locks that join later.
constexpr LockPlace kLockOrder[] = {
    {DriverLock::AsioSessionMutex, 100, "AsioSessionMutex"},
    {DriverLock::StreamMutex, 200, "streamMutex"},
    {DriverLock::RenderLock, 300, "renderLock"},
    {DriverLock::MixerLock, 400, "mixer lock"},
    {DriverLock::RunningFlagLock, 450, "running-flag lock"},
    {DriverLock::RequestQueueLock, 500, "request-queue lock"},
    {DriverLock::CaptureRingLock, 600, "capture ring lock"},
    {DriverLock::PlaybackRingLock, 700, "playback ring lock"},
};

// Row i must carry the enumerator of value i, and each rank must exceed the one before: 400, 450,
// 500 passes, two equal ranks do not.
constexpr bool IsOrdered() {
    for (unsigned i = 0; i < sizeof(kLockOrder) / sizeof(kLockOrder[0]); ++i) {
        if (static_cast<unsigned>(kLockOrder[i].lock) != i) return false;
        if (i > 0 && kLockOrder[i - 1].rank >= kLockOrder[i].rank) return false;
    }
    return true;
}
static_assert(IsOrdered(), "the lock order lists every lock once, in rising ranks");

}  // namespace

void RankDriverLock(const void* lock, DriverLock which) {
    const LockPlace& place = kLockOrder[static_cast<unsigned>(which)];
    platform::setLockRank(lock, place.rank, place.name);
}

void UnrankDriverLock(const void* lock) { platform::clearLockRank(lock); }

}  // namespace usbaudio
