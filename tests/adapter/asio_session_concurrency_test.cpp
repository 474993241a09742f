// Races on a running session: reads submitted without pause while STOP clears
// the running flag, and while the I/O manager cancels them. Every request must
// complete exactly once (the verifier stops on a second completion), with a
// whole buffer or with nothing, and none may stay queued after the stop.
#include <atomic>
#include <thread>
#include <vector>

#include "tests/adapter/private_interface_test_support.h"

namespace {

using ua::test::AsioHandle;

constexpr ULONG kBufferFrames = 64;
constexpr int kSlots = 4;

// Reads kept outstanding by a thread of their own, each slot sent again once
// its last read completed.
class ReadSubmitter {
public:
    ReadSubmitter(platform::IoManager& io, PFILE_OBJECT file, ULONG length) : io_(io), file_(file), length_(length) {
        for (Slot& s : slots_) {
            s.data.resize(length);
            s.owner = this;
        }
    }
    void start() {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                for (Slot& s : slots_) {
                    if (s.busy.load() || stop_.load()) continue;
                    s.busy.store(true);
                    sent_.fetch_add(1);
                    platform::FileRequest r;
                    r.majorFunction = IRP_MJ_READ;
                    r.output = s.data.data();
                    r.outputLength = length_;
                    r.ioStatus = &s.status;
                    r.onComplete = &ReadSubmitter::completed;
                    r.context = &s;
                    io_.sendFileRequest(file_, r);
                }
                std::this_thread::yield();
            }
        });
    }
    void finish() {
        stop_.store(true);
        thread_.join();
    }
    bool idle() {
        for (Slot& s : slots_) {
            if (s.busy.load()) return false;
        }
        return true;
    }
    // Waits (bounded, in real time) until every slot's read has completed.
    bool settled() {
        for (int i = 0; i < 200000 && !idle(); ++i) std::this_thread::yield();
        return idle();
    }
    ULONG64 sent() const { return sent_.load(); }
    ULONG64 completions() const { return full_.load() + empty_.load() + odd_.load(); }
    ULONG64 full() const { return full_.load(); }
    ULONG64 odd() const { return odd_.load(); }

private:
    struct Slot {
        std::vector<UCHAR> data;
        IO_STATUS_BLOCK status{};
        std::atomic<bool> busy{false};
        ReadSubmitter* owner = nullptr;
    };
    static void completed(void* context, const IO_STATUS_BLOCK& status, bool /*reported*/) {
        auto* s = static_cast<Slot*>(context);
        ReadSubmitter& r = *s->owner;
        if (status.Status == STATUS_SUCCESS && status.Information == r.length_) {
            r.full_.fetch_add(1);
        } else if ((status.Status == STATUS_CANCELLED || status.Status == STATUS_UNSUCCESSFUL) &&
                   status.Information == 0) {
            r.empty_.fetch_add(1);
        } else {
            r.odd_.fetch_add(1);
        }
        s->busy.store(false);
    }

    platform::IoManager& io_;
    PFILE_OBJECT file_;
    ULONG length_;
    Slot slots_[kSlots];
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<ULONG64> sent_{0}, full_{0}, empty_{0}, odd_{0};
};

class AsioSessionConcurrencyTest : public ua::test::PrivateInterfaceTest {};

TEST_F(AsioSessionConcurrencyTest, ReadsRacingStopCompleteOnceAndNoneIsQueuedAfterIt) {
    CUSBAudioAdapter* a = bringUpRouted(platform::usb::builtInUnit());
    AsioHandle& h = openHandle();
    reach(h, AsioHandleState::Running, kBufferFrames);
    if (HasFatalFailure()) return;
    RateEntry e{a->currentRate, 0, 0, 0, 0};
    ASSERT_EQ(a->QueryRateEntry(&e), STATUS_SUCCESS);
    const ULONG length = kBufferFrames * e.captureBits / 8 * e.captureChannels;

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ReadSubmitter reads(machine().io(), h.file, length);
        reads.start();
        // Streaming until reads complete with data, then a while longer.
        for (int ms = 0; ms < 2000 && reads.full() == 0; ++ms) step();
        run(20);
        ASSERT_EQ(control(h, IOCTL_ASIO_STOP), STATUS_SUCCESS);
        // Reads sent after the stop are refused at once; none joins the queue.
        run(5);
        EXPECT_TRUE(IsListEmpty(&a->asioTransport.requestList));
        reads.finish();
        ASSERT_TRUE(reads.settled());
        EXPECT_EQ(reads.completions(), reads.sent());
        EXPECT_EQ(reads.odd(), 0u);
        EXPECT_GT(reads.full(), 0u);
        ASSERT_EQ(control(h, IOCTL_ASIO_START), STATUS_SUCCESS);
    }
}

TEST_F(AsioSessionConcurrencyTest, CancellationRacingTheCapturePathCompletesEachReadOnce) {
    CUSBAudioAdapter* a = bringUpRouted(platform::usb::builtInUnit());
    AsioHandle& h = openHandle();
    reach(h, AsioHandleState::Running, kBufferFrames);
    if (HasFatalFailure()) return;
    RateEntry e{a->currentRate, 0, 0, 0, 0};
    ASSERT_EQ(a->QueryRateEntry(&e), STATUS_SUCCESS);
    const ULONG length = kBufferFrames * e.captureBits / 8 * e.captureChannels;

    ReadSubmitter reads(machine().io(), h.file, length);
    std::atomic<bool> stop{false};
    std::atomic<ULONG64> cancelled{0};
    PFILE_OBJECT file = h.file;
    platform::IoManager& io = machine().io();
    std::thread canceller([&] {
        while (!stop.load()) {
            cancelled.fetch_add(io.cancelFileRequests(file, nullptr));
            std::this_thread::yield();
        }
    });
    reads.start();
    run(200);
    reads.finish();
    stop.store(true);
    canceller.join();
    // What the canceller missed completes with data.
    for (int ms = 0; ms < 2000 && !reads.idle(); ++ms) step();
    ASSERT_TRUE(reads.settled());
    EXPECT_EQ(reads.completions(), reads.sent());
    EXPECT_EQ(reads.odd(), 0u);
    EXPECT_GT(cancelled.load(), 0u);
    EXPECT_TRUE(IsListEmpty(&a->asioTransport.requestList));
}

TEST_F(AsioSessionConcurrencyTest, RemovalDuringAStartWaitsForItAndLeavesNoSession) {
    // Output only: the start also makes the writer thread, which removal must end.
    for (ULONG capture : {1u, 0u}) {
        SCOPED_TRACE(capture != 0 ? "duplex" : "output only");
        CUSBAudioAdapter* a = bringUpRouted(platform::usb::builtInUnit());
        AsioHandle& h = openHandle();
        reach(h, AsioHandleState::BuffersCreated, kBufferFrames, capture, 1);
        if (HasFatalFailure()) return;
        std::atomic<NTSTATUS> started{STATUS_PENDING};
        HANDLE handle = h.handle;
        platform::IoManager& io = machine().io();
        drive([&] {
            std::thread starter([&] {
                started.store(io.deviceControl(handle, IOCTL_ASIO_START, nullptr, 0, nullptr, 0, nullptr));
            });
            std::thread remover([a] { a->Shutdown(); });
            starter.join();
            remover.join();
            return STATUS_SUCCESS;
        });
        // Either the start got in first and removal stopped it, or removal refused it.
        EXPECT_TRUE(started.load() == STATUS_SUCCESS || started.load() == STATUS_DELETE_PENDING) << started.load();
        EXPECT_EQ(a->asioTransport.running, 0u);
        EXPECT_EQ(a->asioTransport.writerThread, nullptr);
        EXPECT_EQ(a->asioTransport.captureRing.Size(), 0u);
        EXPECT_EQ(a->asioTransport.playbackRing.Size(), 0u);
        EXPECT_EQ(a->captureStartCount, 0u);
        EXPECT_EQ(a->renderStartCount, 0u);
        EXPECT_EQ(a->captureUsers + a->renderUsers, 0u);
        closeHandle(h);
        handles_.clear();
        tearDownRouted();
    }
}

}  // namespace
