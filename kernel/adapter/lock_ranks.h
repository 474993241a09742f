// Ranks of the kernel driver's locks for the machine's lock-order checker
// (platform::setLockRank): a lock may be taken only while every ranked lock the
// thread holds has a lower rank. The order is the driver's documented one:
// session mutex, stream mutex, render lock, mixer lock, request-queue lock, then
// the rings, capture before playback. The gaps leave room for locks that join
// the order later; leaf locks that never nest stay unranked.
#pragma once

namespace usbaudio {

constexpr unsigned kLockRankAsioSessionMutex = 100;
constexpr unsigned kLockRankStreamMutex = 200;
constexpr unsigned kLockRankRenderLock = 300;
constexpr unsigned kLockRankMixerLock = 400;
constexpr unsigned kLockRankRequestQueueLock = 500;
constexpr unsigned kLockRankCaptureRingLock = 600;
constexpr unsigned kLockRankPlaybackRingLock = 700;

static_assert(kLockRankAsioSessionMutex < kLockRankStreamMutex && kLockRankStreamMutex < kLockRankRenderLock &&
              kLockRankRenderLock < kLockRankMixerLock && kLockRankMixerLock < kLockRankRequestQueueLock &&
              kLockRankRequestQueueLock < kLockRankCaptureRingLock &&
              kLockRankCaptureRingLock < kLockRankPlaybackRingLock);

}  // namespace usbaudio
