// What the ASIO driver's tests share: the kernel driver's private interface on
// a plugged unit (through Plug and Play, with the M-70 package installed), a
// host process the driver object lives in, and a test host whose callbacks
// write a counter to every output and check every input.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/asio/asio.h"
#include "platform/usb/unit_catalogue.h"
#include "platform/win32/process.h"
#include "tests/adapter/private_interface_test_support.h"
#include "platform/win32/heapapi.h"
#include "tests/asio_driver/driver_access.h"

namespace ua::test {

// A host as music software is one: it sets up buffers for the channels it
// wants, writes a frame counter tagged with the channel into each output (in
// its switch, or through outputReady) and checks that each input carries the
// counter of the output looped into it, one more each frame.
class TestHost {
public:
    int32_t engineVersion = 2;
    bool timeInfo = false;
    bool callOutputReady = false;
    IASIO* driver = nullptr;

    // Set by setUp.
    std::vector<ASIOBufferInfo> infos;
    int32_t frames = 0;

    std::atomic<ULONG> switches{0};
    std::atomic<ULONG> resets{0};
    std::atomic<ULONG> halfErrors{0};   // a half out of the 0, 1, 0, 1 order
    std::atomic<ULONG> inputErrors{0};  // an input frame lost, repeated or from another channel
    std::atomic<ULONG> inputFrames{0};  // input frames carrying the counter
    std::atomic<LONG> roundTrip{-1};    // frames from an output counter's write to its arrival
    std::atomic<ULONG> timeInfoCalls{0};
    std::atomic<ULONG> lastTimeInfoPosition{0};
    // Heap allocations (machine-wide) between the first steady switch and the last.
    std::atomic<uint64_t> steadyAllocations{0};
    ULONG steadyFrom = 16;

    static TestHost*& current() {
        static TestHost* host = nullptr;
        return host;
    }
    static ASIOCallbacks& callbacks() {
        static ASIOCallbacks c{&bufferSwitch, &sampleRateDidChange, &asioMessage, &bufferSwitchTimeInfo};
        return c;
    }

    // Inputs and outputs in the order given: isInput, channel.
    void want(std::vector<std::pair<bool, int32_t>> channels) {
        infos.clear();
        for (auto [in, ch] : channels) infos.push_back({in ? ASIOTrue : ASIOFalse, ch, {nullptr, nullptr}});
        lastIn_.assign(infos.size(), 0);
    }

private:
    static void bufferSwitch(int32_t index, ASIOBool) { current()->onSwitch(index); }
    static void sampleRateDidChange(ASIOSampleRate) {}
    static int32_t asioMessage(int32_t selector, int32_t, void*, double*) {
        TestHost* h = current();
        switch (selector) {
            case kAsioEngineVersion: return h->engineVersion;
            case kAsioSupportsTimeInfo: return h->timeInfo ? 1 : 0;
            case kAsioResetRequest: ++h->resets; return 1;
            default: return 0;
        }
    }
    static ASIOTime* bufferSwitchTimeInfo(ASIOTime* time, int32_t index, ASIOBool) {
        TestHost* h = current();
        ++h->timeInfoCalls;
        h->lastTimeInfoPosition = time->timeInfo.samplePosition.lo;
        h->onSwitch(index);
        return time;
    }

    void onSwitch(int32_t index) {
        const ULONG n = switches++;
        const uint64_t allocated = platform::heapStatistics().allocations;
        if (n == steadyFrom) allocationBase_ = allocated;
        if (n > steadyFrom) steadyAllocations = allocated - allocationBase_;
        if (index != static_cast<int32_t>(n % 2)) ++halfErrors;
        for (size_t i = 0; i < infos.size(); ++i) {
            auto* samples = static_cast<uint32_t*>(infos[i].buffers[index]);
            if (infos[i].isInput) {
                checkInput(i, samples, n);
            } else {
                for (int32_t f = 0; f < frames; ++f) {
                    samples[f] = (static_cast<uint32_t>(n * frames + f + 1) << 8) | static_cast<uint32_t>(infos[i].channelNum + 1);
                }
            }
        }
        if (callOutputReady) driver->outputReady();
    }

    void checkInput(size_t i, const uint32_t* samples, ULONG n) {
        for (int32_t f = 0; f < frames; ++f) {
            const uint32_t v = samples[f];
            uint32_t& last = lastIn_[i];
            if (v == 0 && last == 0) continue;  // silence before the first played frame
            ++inputFrames;
            const uint32_t counter = v >> 8;
            if ((v & 0xFF) != static_cast<uint32_t>(infos[i].channelNum + 1) || (last != 0 && counter != last + 1)) {
                ++inputErrors;
            }
            if (last == 0 && roundTrip.load() < 0) {
                roundTrip = static_cast<LONG>(static_cast<LONG64>(n) * frames + f - (counter - 1));
            }
            last = counter;
        }
    }

    std::vector<uint32_t> lastIn_;
    uint64_t allocationBase_ = 0;
};

// What the unit plays, checked as it plays: after the first frame of counter,
// every frame carries the next counter on each channel.
struct PlayedCheck {
    std::mutex mutex;
    uint64_t frames = 0;
    uint64_t errors = 0;
    std::vector<uint32_t> last;
    std::vector<bool> ended;  // silence after the counter: the stream stopped
    void feed(const platform::usb::StreamEndpoint& ep, const UCHAR* data, ULONG length) {
        const ULONG channels = ep.format.channels, bytes = ep.format.subslotBytes;
        if (bytes != 4 || channels == 0) return;
        std::lock_guard guard(mutex);
        last.resize(channels, 0);
        ended.resize(channels, false);
        for (ULONG at = 0; at + channels * 4 <= length; at += channels * 4) {
            bool counted = false;
            for (ULONG c = 0; c < channels; ++c) {
                uint32_t v;
                std::memcpy(&v, data + at + c * 4, 4);
                if (v == 0) {
                    if (last[c] != 0) ended[c] = true;
                    continue;
                }
                counted = true;
                if (ended[c] || (v & 0xFF) != c + 1 || (last[c] != 0 && (v >> 8) != last[c] + 1)) {
                    if (errors++ < 6) std::fprintf(stderr, "played c%u: %08x after %08x ended %d\n", c, v, last[c] << 8, int(ended[c]));
                }
                last[c] = v >> 8;
            }
            if (counted) ++frames;
        }
    }
};

class AsioDriverTest : public PrivateInterfaceTest {
public:
    void SetUp() override {
        PrivateInterfaceTest::SetUp();
        TestHost::current() = &host_;
    }
    void TearDown() override {
        if (asio_ != nullptr) releaseDriver();
        app_.reset();
        TestHost::current() = nullptr;
        PrivateInterfaceTest::TearDown();
    }

    // The unit plugged with the M-70 package: its kernel service is the one
    // the M-70 driver looks for.
    CUSBAudioAdapter* bringUpUnit(platform::usb::UnitDescription unit) {
        return bringUpRouted(std::move(unit), DO_DIRECT_IO, std::nullopt, model_profiles::kM70.kernelServiceName);
    }
    CUSBAudioAdapter* bringUpLoopback() {
        return bringUpUnit(platform::usb::withLoopback(platform::usb::builtInUnit()));
    }

    platform::UserProcess& app() {
        if (!app_) app_ = std::make_unique<platform::UserProcess>("host.exe");
        return *app_;
    }
    // Runs in the host process while the clock moves.
    template <class F>
    auto inApp(F&& fn) {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            drive([&] {
                app().run(fn);
                return STATUS_SUCCESS;
            });
        } else {
            std::optional<R> result;
            drive([&] {
                result.emplace(app().run(fn));
                return STATUS_SUCCESS;
            });
            return *result;
        }
    }

    // The driver object as a host gets it from the class factory: its IASIO.
    IASIO* createDriver() {
        asio_ = inApp([] { return driver::Create(); });
        host_.driver = asio_;
        return asio_;
    }
    void releaseDriver() {
        IASIO* a = asio_;
        inApp([a] { a->Release(); });
        asio_ = nullptr;
    }
    IASIO* initDriver() {
        IASIO* a = createDriver();
        EXPECT_EQ(inApp([a] { return a->init(nullptr); }), ASIOTrue) << driver::ErrorText(a);
        return a;
    }
    ASIOError createBuffersFor(int32_t frames) {
        host_.frames = frames;
        IASIO* a = asio_;
        return inApp([&, a] {
            return a->createBuffers(host_.infos.data(), static_cast<int32_t>(host_.infos.size()), frames,
                                    &TestHost::callbacks());
        });
    }

    // Moves the clock `ms` milliseconds, each step waiting (a bounded while)
    // until the driver's streaming thread has its two transfers queued again.
    void stream(int64_t ms) {
        for (int64_t i = 0; i < ms; ++i) {
            step();
            waitForDriver();
        }
    }
    ULONG queuedRequests() {
        CUSBAudioAdapter* a = paced_;
        if (a == nullptr) return 0;
        KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLock(&a->asioTransport.requestLock, &handle);
        ULONG n = 0;
        for (PLIST_ENTRY e = a->asioTransport.requestList.Flink; e != &a->asioTransport.requestList; e = e->Flink) ++n;
        KeReleaseInStackQueuedSpinLock(&handle);
        return n;
    }
    void waitForDriver() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        // The kernel's writer thread, which stores an output-only session's
        // writes, has taken its work too.
        auto writerBusy = [this] {
            CUSBAudioAdapter* a = paced_;
            return a != nullptr && KeReadStateEvent(&a->asioTransport.workEvent) != 0;
        };
        while (asio_ != nullptr && driver::State(asio_) == driver::kRunning &&
               (queuedRequests() < idleQueued_ || writerBusy()) && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
    }

    TestHost host_;
    IASIO* asio_ = nullptr;
    // What the kernel holds queued while the streaming thread waits: two reads
    // when inputs clock the switches, at least the awaited write without.
    ULONG idleQueued_ = 2;
    std::unique_ptr<platform::UserProcess> app_;
};

}  // namespace ua::test
