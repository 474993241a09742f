// The kernel driver's lock order, declared here and nowhere else: a lock may be
// taken only while every ranked lock the thread holds comes earlier in this
// order. The order: session mutex, stream mutex, render lock, mixer lock,
// the session's running-flag lock, request-queue lock, then the rings, capture before playback. Leaf locks that
// never nest stay unranked.
//
// Each object gives its locks their place with RankDriverLock when it
// initialises them (and takes it away with UnrankDriverLock when the lock's
// memory goes before the driver's). The ranks are for the machine's lock-order checker; this
// file's .cpp is the one place the driver reaches the checker from.
#pragma once

namespace usbaudio {

enum class DriverLock : unsigned {
    AsioSessionMutex,
    StreamMutex,
    RenderLock,
    MixerLock,
    RunningFlagLock,
    RequestQueueLock,
    CaptureRingLock,
    PlaybackRingLock,
};

// Gives `lock` (a spin lock or a mutex) its place in the order.
void RankDriverLock(const void* lock, DriverLock which);
// Takes the place away again, for a lock whose memory goes before the driver's.
void UnrankDriverLock(const void* lock);

}  // namespace usbaudio
