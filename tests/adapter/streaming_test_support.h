// What the streaming tests share: an adapter on a plugged catalogue unit with a
// TestStreamSource as its miniport, and a manual clock moved a millisecond at a
// time while the test waits (bounded) for the streaming threads to keep up, so
// that seconds of frames stream without the threads falling behind the bus.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "kernel/usbaudio/alternate_format.h"
#include "platform/usb/iso_engine.h"
#include "tests/adapter/adapter_test_support.h"
#include "tools/common/test_stream_source.h"
#include "tools/common/thread_pacing.h"

namespace ua::test {

constexpr UCHAR kRenderEndpoint = 0x01;
constexpr ULONG kRenderClientBits = 16;
// The capture client keeps every valid bit of any catalogue unit, so the scan
// sees the unit's whole counter (a narrower client drops the channel tag).
constexpr ULONG kCaptureClientBits = 32;
constexpr ULONG kChannels = 2;

class StreamingTest : public AdapterTest {
protected:
    void TearDown() override {
        if (paced_ != nullptr) {
            // A test that failed half-way may leave its streams started.
            CUSBAudioAdapter* a = paced_;
            drive([a] {
                a->Shutdown();
                return STATUS_SUCCESS;
            });
        }
        source_.reset();  // before the adapter goes
        paced_ = nullptr;
        AdapterTest::TearDown();
    }

    // Runs op on a thread of its own while this one moves the clock a
    // millisecond at a time; the step is paced so the threads keep up, and
    // waits for the completion DPCs and work items, which refill the transfers.
    NTSTATUS drive(const std::function<NTSTATUS()>& op, int64_t limitMs = 60'000) {
        std::atomic<bool> done{false};
        NTSTATUS result = STATUS_UNSUCCESSFUL;
        std::thread worker([&] {
            result = op();
            done = true;
        });
        int64_t ms = 0;
        while (!done) {
            if (ms++ > limitMs) {
                std::fprintf(stderr, "operation still blocked after %lld ms of machine time\n",
                             static_cast<long long>(limitMs));
                std::abort();
            }
            step();
        }
        worker.join();
        return result;
    }
    void run(int64_t ms) {
        for (int64_t i = 0; i < ms; ++i) step();
    }
    void step() {
        waitForThreads();
        machine().clock().advanceMs(1);
        machine().settle();
    }
    void waitForThreads() { ua::stream::WaitForStreamingThreads(paced_, hc(), port_); }
    template <typename T>
    static T lockedRead(KSPIN_LOCK& lock, const T& value) {
        KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLock(&lock, &handle);
        const T v = value;
        KeReleaseInStackQueuedSpinLock(&handle);
        return v;
    }
    NTSTATUS startStream(CUSBAudioAdapter* a, BOOLEAN capture) {
        return drive([=] { return a->StartStream(capture); });
    }
    NTSTATUS stopStream(CUSBAudioAdapter* a, BOOLEAN capture) {
        return drive([=] { return a->StopStream(capture); });
    }

    // Plug, create, Init and a source registered as the adapter's miniport.
    // With `fdo` the adapter's device object is attached to the PDO, which
    // keeps the PDO after an unplug as a function driver's device does.
    CUSBAudioAdapter* bringUp(platform::usb::UnitDescription unit, PDEVICE_OBJECT fdo = nullptr) {
        port_ = plug(std::move(unit));
        if (fdo != nullptr) {
            EXPECT_EQ(IoAttachDeviceToDeviceStack(fdo, pdo(port_)), pdo(port_));
        }
        CUSBAudioAdapter* a = create();
        EXPECT_EQ(a->Init(pdo(port_), fdo != nullptr ? fdo : pdo(port_)), STATUS_SUCCESS);
        source_ = std::make_unique<ua::stream::TestStreamSource>(*a);
        paced_ = a;
        return a;
    }
    void releaseAll() {
        source_.reset();
        paced_ = nullptr;
        release();
    }
    bool hasRender(CUSBAudioAdapter* a) { return a->audioFunction.renderInterface != nullptr; }
    bool hasCapture(CUSBAudioAdapter* a) { return a->audioFunction.captureInterface != nullptr; }
    // Either direction's start starts both on a duplex unit.
    BOOLEAN startDirection(CUSBAudioAdapter* a) { return hasRender(a) ? FALSE : TRUE; }

    // Opens and runs every direction the unit has, with 200 ms cyclic buffers.
    void openStreams(CUSBAudioAdapter* a) {
        const ULONG rate = a->currentRate;
        ASSERT_NE(rate, 0u);
        if (hasRender(a)) {
            ASSERT_EQ(source_->open(false, kChannels, kRenderClientBits, rate / 5 * kChannels * kRenderClientBits / 8),
                      STATUS_SUCCESS);
            source_->run(false);
        }
        if (hasCapture(a)) {
            ASSERT_EQ(source_->open(true, kChannels, kCaptureClientBits, rate / 5 * kChannels * kCaptureClientBits / 8),
                      STATUS_SUCCESS);
            source_->run(true);
        }
    }
    void closeStreams() {
        source_->close(false);
        source_->close(true);
    }

    // The direction's format as the unit streams it now (its alternate's valid
    // bits in the device format's container).
    platform::usb::SampleFormat streamedFormat(CUSBAudioAdapter* a, BOOLEAN capture) {
        const StreamFormat& device = a->DeviceFormat(DirectionOf(capture));
        platform::usb::SampleFormat f{device.channels, device.bitsPerSample / 8, device.bitsPerSample};
        AudioStreamingInterface* as = a->InterfaceOf(DirectionOf(capture));
        AlternateFormat alt{};
        if (as != nullptr && as->currentAlternate != 0 && as->currentAlternate < as->alternateCount &&
            ReadAlternateFormat(a->audioFunction.isUac2 != FALSE, as->alternates[as->currentAlternate], &alt) &&
            alt.bitResolution != 0) {
            f.bits = alt.bitResolution;
        }
        return f;
    }

    // What a stopped adapter must look like: nothing in flight, every drained
    // event set, the render contexts freed by their thread.
    void expectStopped(CUSBAudioAdapter* a) {
        EXPECT_EQ(a->renderStartCount, 0u);
        EXPECT_EQ(a->captureStartCount, 0u);
        EXPECT_EQ(a->renderThread, nullptr);
        EXPECT_EQ(a->captureThread, nullptr);
        EXPECT_EQ(a->renderInFlight, 0u);
        EXPECT_EQ(a->captureInFlight, 0u);
        EXPECT_EQ(a->feedbackInFlight, 0u);
        EXPECT_NE(KeReadStateEvent(&a->renderDrainedEvent), 0);
        EXPECT_NE(KeReadStateEvent(&a->captureDrainedEvent), 0);
        EXPECT_NE(KeReadStateEvent(&a->feedbackDrainedEvent), 0);
        EXPECT_TRUE(IsListEmpty(&a->renderContexts));
    }

    static ULONG64 framesIn(ULONG rate, ULONG ms) { return static_cast<ULONG64>(rate) * ms / 1000; }

    ULONG port_ = 0;
    CUSBAudioAdapter* paced_ = nullptr;  // the one the clock waits for
    std::unique_ptr<ua::stream::TestStreamSource> source_;
};

}  // namespace ua::test
