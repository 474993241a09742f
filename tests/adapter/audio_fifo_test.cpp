// CAudioFifo on the machine: its life cycle and failures, its pool use, and
// random operation sequences checked against a reference model of a ring (a
// queue of bytes plus a debt counter) and against the conservation of bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <vector>

#include "kernel/adapter/audio_fifo.h"
#include "kernel/adapter/lock_ranks.h"
#include "kernel/usbaudio/allocation_settings.h"
#include "kernel/usbaudio/driver_trace.h"
#include "platform/km/pool.h"
#include "platform/km/verifier.h"
#include "tests/support/machine_fixture.h"

namespace {

using usbaudio::FifoState;
using usbaudio::kFifoCapture;
using usbaudio::kFifoPlayback;

// Fixture for the single-threaded ring tests. It selects the driver's allocation settings before a
// ring is built, and registers the trace provider so that a CollectingConsumer in a test can see
// the ring's warnings and errors.
class AudioFifoTest : public ua::test::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        SelectDriverAllocationSettings();
        platform::registerTraceProvider(g_usbAudioTrace);
    }
    void TearDown() override {
        // Teardown mirrors the setup: the provider was registered on the running machine, so it is
        // unregistered before the base class takes the machine down.
        platform::unregisterTraceProvider(g_usbAudioTrace);
        MachineTest::TearDown();
    }

    // Counts every outstanding block under the driver's tag, so a test that expects 1 relies on
    // nothing else holding a block with that tag.
    size_t ringBlocks() { return machine().pool().outstandingCount(USBAUDIO_POOL_TAG); }
};

// Bytes count up from first and wrap after 255. The default start of 1 keeps short patterns
// distinct from a fill byte of 0: pattern(4) is 1, 2, 3, 4.
std::vector<UCHAR> pattern(size_t n, UCHAR first = 1) {
    std::vector<UCHAR> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<UCHAR>(first + i);
    return v;
}

TEST_F(AudioFifoTest, AllocateFillsWithTheIdleByteAndFreeReturnsThePool) {
    CAudioFifo ring(kFifoCapture);
    ASSERT_EQ(ring.Allocate(6, 5, 0x96), STATUS_SUCCESS);
    EXPECT_EQ(ring.Size(), 30u);
    EXPECT_EQ(ring.FillByte(), 0x96);
    EXPECT_EQ(ringBlocks(), 1u);
    // The ring's size stays at 6 * 5 = 30 while its block is rounded up to 8 ULONGs, so the
    // capacity must not be derived from the block.
    EXPECT_EQ(machine().pool().outstandingBytes(USBAUDIO_POOL_TAG), 32u);  // whole ULONGs

    // A prefill of the full size makes every byte readable without a write. No Start is needed,
    // because the read side of a capture ring is open from the beginning.
    ring.Reset(30);
    std::vector<UCHAR> out(30, 0);
    EXPECT_EQ(ring.Read(out.data(), 30, TRUE), 30u);
    EXPECT_EQ(out, std::vector<UCHAR>(30, 0x96));

    ring.Free();
    EXPECT_EQ(ring.Size(), 0u);
    EXPECT_EQ(ringBlocks(), 0u);
    ring.Free();  // nothing left to free
}

TEST_F(AudioFifoTest, AllocateFailuresLeaveTheRingUnchanged) {
    platform::CollectingConsumer errors("vkm90audio", TRACE_LEVEL_ERROR);
    CAudioFifo ring(kFifoPlayback);
    EXPECT_EQ(ring.Allocate(0, 10, 0), STATUS_INVALID_PARAMETER);
    // 8-bit mono with a huge buffer: the capacity 0xFFFFFFFF must not wrap when rounded.
    EXPECT_EQ(ring.Allocate(1, 0xFFFFFFFF, 0), STATUS_INVALID_PARAMETER);
    // 0x10000 * 0x10000 is 2^32, which becomes 0 in a 32-bit ULONG; the product has to be refused,
    // not taken as an empty ring.
    EXPECT_EQ(ring.Allocate(0x10000, 0x10000, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(machine().pool().allocationCount(USBAUDIO_POOL_TAG), 0u);

    // Only the next allocation with this tag fails, so the same ring can show below that it is
    // still usable after the failure.
    machine().pool().failNthAllocation(1, USBAUDIO_POOL_TAG);
    EXPECT_EQ(ring.Allocate(4, 8, 0), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(ring.Size(), 0u);

    ASSERT_EQ(ring.Allocate(4, 8, 0), STATUS_SUCCESS);
    const std::vector<UCHAR> data = pattern(12);
    ASSERT_EQ(ring.Write(data.data(), 12, FALSE), 12u);
    const FifoState before = ring.Snapshot();
    // A ring that already holds storage refuses a second Allocate. The different geometry (4
    // bytes) and fill byte would show in the snapshot if the call had changed anything before
    // failing.
    EXPECT_EQ(ring.Allocate(2, 2, 0x96), STATUS_UNSUCCESSFUL);
    const FifoState after = ring.Snapshot();
    EXPECT_EQ(after.buffer, before.buffer);
    EXPECT_EQ(after.size, 32u);
    EXPECT_EQ(after.level, 12u);
    EXPECT_EQ(after.fillByte, 0);
    EXPECT_EQ(ringBlocks(), 1u);

    EXPECT_TRUE(errors.contains(TRACE_LEVEL_ERROR, "0xC000000D"));
    EXPECT_TRUE(errors.contains(TRACE_LEVEL_ERROR, "0xC000009A"));
    EXPECT_TRUE(errors.contains(TRACE_LEVEL_ERROR, "0xC0000001"));
}

TEST_F(AudioFifoTest, ResetCutsThePrefillAndRewindReturnsToIt) {
    platform::CollectingConsumer warnings("vkm90audio", TRACE_LEVEL_WARNING);
    CAudioFifo ring(kFifoPlayback);
    ASSERT_EQ(ring.Allocate(4, 4, 0), STATUS_SUCCESS);
    ring.Reset(100);
    EXPECT_EQ(ring.Snapshot().prefill, 16u);
    EXPECT_TRUE(warnings.contains(TRACE_LEVEL_WARNING, "cut"));

    // A playback ring takes writes before Start, so 8 prefill bytes and 8 data bytes fill all 16.
    // The read of 12 then returns the 8 fill bytes first and data bytes 1 to 4.
    ring.Reset(8);
    const std::vector<UCHAR> data = pattern(8);
    EXPECT_EQ(ring.Write(data.data(), 8, FALSE), 8u);
    ring.Start();
    std::vector<UCHAR> out(12, 0xEE);
    EXPECT_EQ(ring.Read(out.data(), 12, FALSE), 12u);
    EXPECT_EQ(out, (std::vector<UCHAR>{0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}));
    EXPECT_EQ(ring.Write(data.data(), 8, FALSE), 8u);  // 4 left + 8 = 12 of 16

    // Rewind discards the 12 queued bytes, lays down the 8-byte prefill of the last Reset again,
    // clears the debt and closes the gate, hence the second Start.
    ring.Rewind();
    const FifoState s = ring.Snapshot();
    EXPECT_EQ(s.level, 8u);
    EXPECT_EQ(s.writeOffset, 8u);
    EXPECT_EQ(s.readOffset, 0u);
    EXPECT_EQ(s.debt, 0);
    EXPECT_FALSE(ring.IsStarted());
    ring.Start();
    std::vector<UCHAR> idle(16, 0xEE);
    // With short reads allowed, only the 8 bytes present are copied; the rest of the buffer keeps
    // its 0xEE.
    EXPECT_EQ(ring.Read(idle.data(), 16, TRUE), 8u);
    EXPECT_EQ(idle, (std::vector<UCHAR>{0, 0, 0, 0, 0, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
}

TEST_F(AudioFifoTest, FreeClosesTheGateForTheNextSession) {
    CAudioFifo ring(kFifoCapture);
    ASSERT_EQ(ring.Allocate(4, 4, 0), STATUS_SUCCESS);
    ring.Start();
    ring.Free();
    ASSERT_EQ(ring.Allocate(4, 4, 0), STATUS_SUCCESS);
    EXPECT_FALSE(ring.IsStarted());
    const std::vector<UCHAR> data = pattern(4);
    EXPECT_EQ(ring.Write(data.data(), 4, FALSE), 0u);  // no capture data before a READ waits
}

TEST_F(AudioFifoTest, DestroyingAnAllocatedRingReturnsItsStorage) {
    {
        CAudioFifo ring(kFifoPlayback);
        ASSERT_EQ(ring.Allocate(8, 100, 0), STATUS_SUCCESS);
    }
    EXPECT_EQ(ringBlocks(), 0u);
}

TEST_F(AudioFifoTest, UnderrunAndOverrunAreTracedAsWarnings) {
    platform::CollectingConsumer consumer("vkm90audio", TRACE_LEVEL_WARNING);
    CAudioFifo ring(kFifoPlayback);
    ASSERT_EQ(ring.Allocate(1, 4, 0), STATUS_SUCCESS);
    const std::vector<UCHAR> data = pattern(6);
    EXPECT_EQ(ring.Write(data.data(), 6, FALSE), 4u);
    ring.Start();
    std::vector<UCHAR> out(12);
    EXPECT_EQ(ring.Read(out.data(), 12, FALSE), 6u);  // 2 owed fill bytes and 4 data; 6 short
    EXPECT_TRUE(consumer.contains(TRACE_LEVEL_WARNING, "CAudioFifo(o) overrun"));
    EXPECT_TRUE(consumer.contains(TRACE_LEVEL_WARNING, "CAudioFifo(o) underrun"));
    EXPECT_EQ(consumer.count(TRACE_LEVEL_ERROR), 0u);
    // The debt runs +2 after the overrun, 0 once the two fill bytes are paid, then -6 for the
    // bytes the read could not supply.
    EXPECT_EQ(ring.Snapshot().debt, -6);
}

TEST_F(AudioFifoTest, WorksAtDispatchLevelUnderTheCallersLocks) {
    CAudioFifo capture(kFifoCapture);
    CAudioFifo playback(kFifoPlayback);
    ASSERT_EQ(capture.Allocate(4, 8, 0), STATUS_SUCCESS);
    ASSERT_EQ(playback.Allocate(4, 8, 0), STATUS_SUCCESS);
    KSPIN_LOCK mixerLock;
    KSPIN_LOCK queueLock;
    KeInitializeSpinLock(&mixerLock);
    KeInitializeSpinLock(&queueLock);
    // Both locks get ranks so that the ring's own locks, taken inside them below, are checked
    // against the order mixer, queue, ring.
    usbaudio::RankDriverLock(&mixerLock, usbaudio::DriverLock::MixerLock);
    usbaudio::RankDriverLock(&queueLock, usbaudio::DriverLock::RequestQueueLock);

    KLOCK_QUEUE_HANDLE mixer, queue;
    KeAcquireInStackQueuedSpinLock(&mixerLock, &mixer);
    // The first acquire already raised the IRQL to DISPATCH_LEVEL, so this variant leaves it
    // alone. The releases run in reverse, and only the outer one restores PASSIVE_LEVEL.
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&queueLock, &queue);
    std::vector<UCHAR> out(8);
    playback.Start();
    EXPECT_EQ(playback.Read(out.data(), 8, FALSE), 0u);  // the shortfall becomes the writer's debt
    CAudioFifo::RebalanceLocked(capture, playback);
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&queue);
    KeReleaseInStackQueuedSpinLock(&mixer);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    // The locks are locals, so their ranks are withdrawn before the stack memory goes away.
    usbaudio::UnrankDriverLock(&mixerLock);
    usbaudio::UnrankDriverLock(&queueLock);
}

using AudioFifoDeathTest = AudioFifoTest;

// RebalanceLocked expects the capture ring first. Swapping the arguments reverses the lock order,
// and that must stop the machine even though neither ring has storage.
TEST_F(AudioFifoDeathTest, PlaybackRingLockBeforeCaptureRingLockStops) {
    EXPECT_DEATH(
        {
            CAudioFifo capture(kFifoCapture);
            CAudioFifo playback(kFifoPlayback);
            CAudioFifo::RebalanceLocked(playback, capture);
        },
        "LOCK_ORDER_VIOLATION");
}

// ---- Against a reference model -----------------------------------------------------

// The ring as a queue of bytes: no offsets, no wrapping.
struct ModelRing {
    ULONG size = 0;
    ULONG direction = kFifoPlayback;
    UCHAR fillByte = 0;
    bool started = false;
    ULONG prefill = 0;
    // Positive: fill bytes owed to the reader. Negative: incoming bytes the writer must give up
    // because the reader already went without them.
    long long debt = 0;
    std::deque<UCHAR> bytes;

    // Each direction gates one side only: playback reads and capture writes wait for Start, while
    // the opposite side is open at once.
    bool readGate() const { return direction == kFifoCapture || started; }
    bool writeGate() const { return direction == kFifoPlayback || started; }

    // Owed fill bytes go out before queued data. With debt 2, four queued bytes and length 12, it
    // returns 2 + 4 = 6 bytes; unless a short read is allowed, the missing 6 take the debt to -6.
    std::vector<UCHAR> read(ULONG length, bool allowShort) {
        std::vector<UCHAR> out;
        if (!readGate()) return out;
        while (debt > 0 && out.size() < length) {
            out.push_back(fillByte);
            --debt;
        }
        while (!bytes.empty() && out.size() < length) {
            out.push_back(bytes.front());
            bytes.pop_front();
        }
        if (!allowShort) debt -= length - out.size();
        return out;
    }

    // A negative debt is paid first, and bytes given up that way count as taken. With debt -6,
    // length 8 and an empty ring of 4, six bytes settle the debt, two are stored and the result is
    // 8. What does not fit becomes positive debt unless a short write is allowed.
    ULONG write(const UCHAR* source, ULONG length, bool allowShort) {
        if (!writeGate()) return 0;
        ULONG dropped = 0;
        while (debt < 0 && dropped < length) {
            ++dropped;
            ++debt;
        }
        const ULONG offered = length - dropped;
        ULONG stored = 0;
        while (stored < offered && bytes.size() < size) bytes.push_back(source[stored++]);
        if (!allowShort) debt += offered - stored;
        return dropped + stored;
    }

    // Stands for both Reset and Rewind: Reset passes a new prefill, Rewind the remembered one.
    void restore(ULONG p) {
        prefill = p;
        bytes.assign(p, fillByte);
        debt = 0;
        started = false;
    }
};

struct ModelRun {
    uint32_t seed;
    ULONG direction;
};

class AudioFifoModelTest : public AudioFifoTest, public ::testing::WithParamInterface<ModelRun> {};

// ASSERT macros only return from this helper, so the caller wraps it in ASSERT_NO_FATAL_FAILURE to
// stop as well. Offsets are compared modulo the size because an offset may equal the size: with
// size 16, read offset 12 and level 4, a write offset of 0 or 16 passes.
void expectConsistent(const FifoState& s) {
    ASSERT_LE(s.level, s.size);
    ASSERT_LE(s.readOffset, s.size);
    ASSERT_LE(s.writeOffset, s.size);
    if (s.size != 0) {
        ASSERT_EQ((s.readOffset + s.level) % s.size, s.writeOffset % s.size);
    }
}

TEST_P(AudioFifoModelTest, RandomOperationsMatchTheModel) {
    const ModelRun run = GetParam();
    // The seed fixes the geometry, the fill byte and every operation, so a failing step can be
    // replayed from the test's name.
    std::mt19937 random(run.seed);
    const ULONG frameBytes = 1 + random() % 8;
    const ULONG frames = 1 + random() % 40;
    const UCHAR fillByte = (random() % 2) != 0 ? 0x96 : 0x00;

    CAudioFifo ring(run.direction);
    ModelRing model;
    model.size = frameBytes * frames;
    model.direction = run.direction;
    model.fillByte = fillByte;
    ASSERT_EQ(ring.Allocate(frameBytes, frames, fillByte), STATUS_SUCCESS);

    // Conservation: each operation moves level + debt by what it accounts for,
    // independently of the model: the whole length when the shortfall is booked,
    // the returned count when it is not.
    long long accounted = 0;
    // Runs on across writes and wraps at 256, so lost or reordered bytes show up as a mismatch
    // with the model.
    UCHAR next = 1;
    constexpr UCHAR kUntouched = 0x5A;
    for (int step = 0; step < 4000; ++step) {
        // Lengths run from 0 to about one and a half times the size: for size 10, 0 to 16. That
        // reaches empty transfers, wraps, overruns and underruns.
        const ULONG length = random() % (model.size + model.size / 2 + 2);
        const bool allowShort = (random() % 2) != 0;
        // Out of 20 draws, 8 write, 8 read, 2 start, 1 rewinds and 1 resets, so long runs of
        // transfers build up between restarts.
        const unsigned op = random() % 20;
        if (op < 8) {
            std::vector<UCHAR> source(length);
            for (UCHAR& b : source) b = next++;
            const ULONG expected = model.write(source.data(), length, allowShort);
            const bool open = model.writeGate();
            const ULONG taken = ring.Write(source.data(), length, allowShort ? TRUE : FALSE);
            ASSERT_EQ(taken, expected) << "step " << step;
            // With size 10, level 8, no debt and length 5, a booked write ends at level 10 and
            // debt 3, a rise of 5; a short one takes 2 and rises by 2. A closed gate moves
            // nothing.
            if (open) accounted += allowShort ? taken : length;
        } else if (op < 16) {
            // Eight spare bytes behind the requested length catch a read that writes past its
            // count.
            std::vector<UCHAR> destination(length + 8, kUntouched);
            const std::vector<UCHAR> expected = model.read(length, allowShort);
            const bool open = model.readGate();
            const ULONG placed = ring.Read(destination.data(), length, allowShort ? TRUE : FALSE);
            ASSERT_EQ(placed, expected.size()) << "step " << step;
            ASSERT_TRUE(std::equal(expected.begin(), expected.end(), destination.begin())) << "step " << step;
            ASSERT_TRUE(std::all_of(destination.begin() + placed, destination.end(),
                                    [](UCHAR b) { return b == kUntouched; }))
                << "step " << step << ": bytes beyond the count were written";
            // The mirror of the write: level 4 and debt 2 read with length 12 go from 6 to -6, a
            // fall of 12, or from 6 to 0 when the read may be short.
            if (open) accounted -= allowShort ? placed : length;
        } else if (op < 18) {
            ring.Start();
            model.started = true;
        } else if (op < 19) {
            ring.Rewind();
            model.restore(model.prefill);
            // After a restart the level equals the prefill and the debt is 0, so the running sum
            // starts again from there.
            accounted = model.prefill;
        } else {
            // Reaches up to 3 bytes beyond the size so that the ring's cut is exercised; the model
            // applies the same cut with std::min.
            const ULONG prefill = random() % (model.size + 4);
            ring.Reset(prefill);
            model.restore(std::min(prefill, model.size));
            accounted = model.prefill;
        }
        const FifoState s = ring.Snapshot();
        ASSERT_NO_FATAL_FAILURE(expectConsistent(s)) << "step " << step;
        ASSERT_EQ(s.level, model.bytes.size()) << "step " << step;
        ASSERT_EQ(s.debt, model.debt) << "step " << step;
        ASSERT_EQ(s.started != 0, model.started) << "step " << step;
        ASSERT_EQ(static_cast<long long>(s.level) + s.debt, accounted) << "step " << step;
    }
    ring.Free();
}

INSTANTIATE_TEST_SUITE_P(Seeds, AudioFifoModelTest,
                         ::testing::Values(ModelRun{1, kFifoPlayback}, ModelRun{2, kFifoCapture},
                                           ModelRun{77, kFifoPlayback}, ModelRun{78, kFifoCapture},
                                           ModelRun{4242, kFifoPlayback}, ModelRun{4243, kFifoCapture},
                                           ModelRun{20261218, kFifoPlayback}, ModelRun{987654321, kFifoCapture}),
                         [](const auto& info) {
                             // Yields names such as Playback1 or Capture2. GoogleTest needs them
                             // unique and free of punctuation, which direction plus seed provides.
                             return (info.param.direction == kFifoCapture ? std::string("Capture") : "Playback") +
                                    std::to_string(info.param.seed);
                         });

}  // namespace
