// The transfer processing's own steps on an initialised adapter, with a small
// recording stream behind the miniport callback: the render fill over blocks
// that wrap the cyclic buffer, capture delivery into unequal regions, the
// queues after removal, a refused render preparation's slot and context, a
// failed render completion that finds no work item, and what one capture
// completion hands the stream. Completions are fed to the real completion DPCs;
// every test ends with the machine's leak checks.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel/adapter/queued_lock.h"
#include "kernel/adapter/streaming_threads.h"
#include "kernel/adapter/transfer_processing.h"
#include "platform/portcls/mmreg.h"
#include "platform/usb/iso_engine.h"
#include "tests/adapter/streaming_test_support.h"

namespace {

using platform::usb::IsoFault;

constexpr UCHAR kRenderDir = 0;
constexpr UCHAR kCaptureDir = 1;

// The miniport side: records every call; a capture notification or re-arm can
// queue a region back the way the port and the stream do.
class RecordingStream : public IUSBAudioMiniportCallback {
public:
    struct Range {
        UCHAR capture;
        PVOID address;
        ULONG bytes;
        bool operator==(const Range&) const = default;
    };
    struct Position {
        UCHAR capture;
        ULONG bytes;
        ULONG durationMs;
        bool operator==(const Position&) const = default;
    };
    struct Region {
        PVOID address = nullptr;
        ULONG bytes = 0;
    };

    HRESULT QueryInterface(REFIID, void** object) override {
        if (object != nullptr) *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }

    VOID NotifyStream(UCHAR capture) override {
        Region region;
        {
            std::lock_guard<std::mutex> held(mutex_);
            ++notifies_[capture != 0];
            region = portRegion_;
        }
        // The port's service routine: a region read by the port is free again.
        if (capture != 0 && adapter_ != nullptr && region.bytes != 0) {
            adapter_->QueueCaptureBuffer(region.address, region.bytes, FALSE);
        }
    }
    VOID SilenceStream(UCHAR capture, PVOID buffer, ULONG bytes) override {
        std::lock_guard<std::mutex> held(mutex_);
        silenced_.push_back({capture, buffer, bytes});
    }
    VOID UpdatePosition(UCHAR capture, ULONG bytes, ULONG durationMs) override {
        std::lock_guard<std::mutex> held(mutex_);
        positions_.push_back({capture, bytes, durationMs});
    }
    VOID AttachTimingCallback(UCHAR) override {}
    VOID StartPosition(UCHAR) override {}
    BOOLEAN TryEnterStream(UCHAR capture) override {
        std::lock_guard<std::mutex> held(mutex_);
        ++enters_[capture != 0];
        return enterAnswer_ ? TRUE : FALSE;
    }
    VOID LeaveStream(UCHAR capture) override {
        std::lock_guard<std::mutex> held(mutex_);
        ++leaves_[capture != 0];
    }
    VOID PullRenderData(UCHAR, ULONG, ULONG) override {
        std::lock_guard<std::mutex> held(mutex_);
        ++pulls_;
    }
    VOID RearmCapture(UCHAR) override {
        Region region;
        {
            std::lock_guard<std::mutex> held(mutex_);
            ++rearms_;
            region = rearmRegion_;
        }
        // The stream queues its whole buffer again; the caller holds the region lock.
        if (adapter_ != nullptr && region.bytes != 0) adapter_->QueueCaptureBuffer(region.address, region.bytes, TRUE);
    }
    NTSTATUS UnregisterFilter(PDEVICE_OBJECT) override { return STATUS_SUCCESS; }

    void attach(CUSBAudioAdapter* adapter) { adapter_ = adapter; }
    void answerEnter(bool enter) { enterAnswer_ = enter; }
    void setPortRegion(Region r) { portRegion_ = r; }
    void setRearmRegion(Region r) { rearmRegion_ = r; }
    void reset() {
        std::lock_guard<std::mutex> held(mutex_);
        silenced_.clear();
        positions_.clear();
        notifies_[0] = notifies_[1] = enters_[0] = enters_[1] = leaves_[0] = leaves_[1] = 0;
        pulls_ = rearms_ = 0;
    }

    std::vector<Range> silenced() const { return locked(silenced_); }
    std::vector<Position> positions() const { return locked(positions_); }
    unsigned notifies(UCHAR capture) const { return locked(notifies_[capture != 0]); }
    unsigned enters(UCHAR capture) const { return locked(enters_[capture != 0]); }
    unsigned leaves(UCHAR capture) const { return locked(leaves_[capture != 0]); }
    unsigned pulls() const { return locked(pulls_); }
    unsigned rearms() const { return locked(rearms_); }

private:
    template <typename T>
    T locked(const T& value) const {
        std::lock_guard<std::mutex> held(mutex_);
        return value;
    }

    mutable std::mutex mutex_;
    CUSBAudioAdapter* adapter_ = nullptr;
    bool enterAnswer_ = true;
    Region portRegion_, rearmRegion_;
    std::vector<Range> silenced_;
    std::vector<Position> positions_;
    unsigned notifies_[2]{}, enters_[2]{}, leaves_[2]{};
    unsigned pulls_ = 0, rearms_ = 0;
};

class TransferProcessingTest : public ua::test::StreamingTest {
protected:
    static void setFormat(StreamFormat& f, ULONG channels, ULONG bits) {
        f = {WAVE_FORMAT_PCM, channels, bits, 48000, channels * bits / 8};
    }
    static size_t entries(PLIST_ENTRY head) {
        size_t n = 0;
        for (PLIST_ENTRY e = head->Flink; e != head; e = e->Flink) ++n;
        return n;
    }
    static DataBlockEntry* headBlock(PLIST_ENTRY head) {
        return IsListEmpty(head) ? nullptr : CONTAINING_RECORD(head->Flink, DataBlockEntry, links);
    }
    static std::vector<StreamTransferContext*> contexts(PLIST_ENTRY head) {
        std::vector<StreamTransferContext*> list;
        for (PLIST_ENTRY e = head->Flink; e != head; e = e->Flink) {
            list.push_back(CONTAINING_RECORD(e, StreamTransferContext, link));
        }
        return list;
    }
    // One unit of a slot semaphore taken without waiting, as the thread takes it.
    static bool takeUnit(PRKSEMAPHORE semaphore) {
        LARGE_INTEGER now{};
        return KeWaitForSingleObject(semaphore, Executive, KernelMode, FALSE, &now) == STATUS_SUCCESS;
    }
    static bool isSet(KEVENT& event) { return KeReadStateEvent(&event) != 0; }
    // Hands a completed context to the direction's completion DPC, as the
    // completion routine does, and waits for the DPC and any work item.
    void complete(PKSPIN_LOCK lock, PLIST_ENTRY list, UCHAR* draining, PKDPC dpc, StreamTransferContext* c) {
        KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLock(lock, &handle);
        InsertTailList(list, &c->link);
        *draining = 1;
        KeReleaseInStackQueuedSpinLock(&handle);
        KeInsertQueueDpc(dpc, nullptr, nullptr);
        machine().settle();
    }

    RecordingStream stream_;  // outlives the adapter, which keeps the pointer
};

// 16-bit samples keep their high end in 24-bit containers: lo hi -> 00 lo hi.
std::vector<UCHAR> widen16To24(const UCHAR* source, size_t bytes) {
    std::vector<UCHAR> out;
    for (size_t i = 0; i + 1 < bytes; i += 2) out.insert(out.end(), {0x00, source[i], source[i + 1]});
    return out;
}

TEST_F(TransferProcessingTest, RenderFillConvertsBlocksThatWrapTheBufferIntoOneTransfer) {
    CUSBAudioAdapter* a = start(platform::usb::builtInUnit());
    setFormat(a->ClientFormat(Direction::Render), 2, 16);
    setFormat(a->DeviceFormat(Direction::Render), 2, 24);
    a->renderTransferBytes = 1200;  // exactly 200 frames of 2x24

    // A 1000-byte cyclic buffer whose data runs from 800 over the end to 800.
    UCHAR cyclic[1000];
    for (size_t i = 0; i < sizeof(cyclic); ++i) cyclic[i] = static_cast<UCHAR>(i * 7 + 3);
    a->QueueRenderData(cyclic + 800, 200);
    a->QueueRenderData(cyclic, 800);

    auto fill = [&](PUCHAR buffer, ULONG clientBytes) {
        KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLock(&a->renderLock, &handle);
        const ULONG moved = usbaudio::FillRenderTransfer(*a, buffer, clientBytes, &stream_);
        KeReleaseInStackQueuedSpinLock(&handle);
        return moved;
    };

    // 800 client bytes: all of the first block, 600 of the second, one transfer.
    std::vector<UCHAR> transfer(1300, 0xEE);
    EXPECT_EQ(fill(transfer.data(), 800), 800u);
    std::vector<UCHAR> expected = widen16To24(cyclic + 800, 200);
    const std::vector<UCHAR> second = widen16To24(cyclic, 600);
    expected.insert(expected.end(), second.begin(), second.end());
    ASSERT_EQ(expected.size(), 1200u);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), transfer.begin()));
    EXPECT_EQ(std::count(transfer.begin() + 1200, transfer.end(), 0xEE), 100) << "written past the transfer";
    EXPECT_EQ(stream_.silenced(), (std::vector<RecordingStream::Range>{{kRenderDir, cyclic + 800, 200},
                                                                      {kRenderDir, cyclic, 600}}));
    // The spent block is gone; the partly read one stays at the head, advanced.
    ASSERT_EQ(entries(&a->renderBlockList), 1u);
    EXPECT_EQ(headBlock(&a->renderBlockList)->current, cyclic + 600);
    EXPECT_EQ(headBlock(&a->renderBlockList)->remaining, 200u);

    // Asking for more than is queued moves what there is and empties the list.
    stream_.reset();
    std::vector<UCHAR> next(1200, 0xEE);
    EXPECT_EQ(fill(next.data(), 400), 200u);
    const std::vector<UCHAR> rest = widen16To24(cyclic + 600, 200);
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), next.begin()));
    EXPECT_EQ(std::count(next.begin() + 300, next.end(), 0xEE), 900);
    EXPECT_EQ(stream_.silenced(), (std::vector<RecordingStream::Range>{{kRenderDir, cyclic + 600, 200}}));
    EXPECT_TRUE(IsListEmpty(&a->renderBlockList));
}

TEST_F(TransferProcessingTest, CaptureDeliveryFillsUnequalRegionsInOrder) {
    CUSBAudioAdapter* a = start(platform::usb::uac2CaptureOnly());
    setFormat(a->DeviceFormat(Direction::Capture), 2, 24);
    setFormat(a->ClientFormat(Direction::Capture), 2, 16);

    // Three regions of one client buffer with guard bytes between them.
    std::vector<UCHAR> client(400, 0xEE);
    UCHAR* r1 = client.data();        // 40 bytes: 10 frames
    UCHAR* r2 = client.data() + 50;   // 100 bytes: 25 frames
    UCHAR* r3 = client.data() + 160;  // 200 bytes: 50 frames
    a->QueueCaptureBuffer(r1, 40, FALSE);
    a->QueueCaptureBuffer(r2, 100, FALSE);
    a->QueueCaptureBuffer(r3, 200, FALSE);

    // Device samples b0 b1 b2 keep b1 b2 in the client's 16 bits.
    std::vector<UCHAR> device(360 + 180);
    for (size_t i = 0; i < device.size(); ++i) device[i] = static_cast<UCHAR>(i * 5 + 1);
    std::vector<UCHAR> expected;
    for (size_t i = 0; i + 2 < device.size(); i += 3) expected.insert(expected.end(), {device[i + 1], device[i + 2]});

    auto deliver = [&](const UCHAR* data, ULONG bytes) {
        usbaudio::OrdinarySpinLock held(&a->captureRegionLock);
        return usbaudio::DeliverCaptureRegions(*a, data, bytes);
    };

    // 60 frames: the first two regions filled, the third given 100 of its 200 bytes.
    EXPECT_EQ(deliver(device.data(), 360), 240u);
    EXPECT_TRUE(std::equal(r1, r1 + 40, expected.begin()));
    EXPECT_TRUE(std::equal(r2, r2 + 100, expected.begin() + 40));
    EXPECT_TRUE(std::equal(r3, r3 + 100, expected.begin() + 140));
    EXPECT_EQ(std::count(r3 + 100, r3 + 200, 0xEE), 100);
    EXPECT_EQ(std::count(r1 + 40, r2, 0xEE), 10);
    EXPECT_EQ(std::count(r2 + 100, r3, 0xEE), 10);
    ASSERT_EQ(entries(&a->captureRegionList), 1u);
    EXPECT_EQ(headBlock(&a->captureRegionList)->current, r3 + 100);
    EXPECT_EQ(headBlock(&a->captureRegionList)->remaining, 100u);

    // 30 frames more than the 25 left: the region is filled, the rest has nowhere to go.
    EXPECT_EQ(deliver(device.data() + 360, 180), 100u);
    EXPECT_TRUE(std::equal(r3 + 100, r3 + 200, expected.begin() + 240));
    EXPECT_EQ(std::count(r3 + 200, client.data() + client.size(), 0xEE), 40);
    EXPECT_TRUE(IsListEmpty(&a->captureRegionList));
    EXPECT_EQ(deliver(device.data(), 360), 0u);
}

// A close clears the client format but keeps its blockAlign: the data loops
// count frames as channels x bits / 8, so a closed stream moves nothing in
// either direction and its queued data stays as it was.
TEST_F(TransferProcessingTest, AfterACloseNeitherDataLoopMovesAnything) {
    CUSBAudioAdapter* a = start(platform::usb::builtInUnit());
    const ULONG rate = a->currentRate;
    for (BOOLEAN capture : {FALSE, TRUE}) ASSERT_EQ(a->OpenStream(capture, WAVE_FORMAT_PCM, 2, 16, rate), STATUS_SUCCESS);
    for (BOOLEAN capture : {FALSE, TRUE}) a->CloseStream(capture);
    ASSERT_EQ(a->ClientFormat(Direction::Render).channels, 0u);
    ASSERT_EQ(a->ClientFormat(Direction::Capture).channels, 0u);
    setFormat(a->DeviceFormat(Direction::Render), 2, 24);
    setFormat(a->DeviceFormat(Direction::Capture), 2, 24);
    a->renderTransferBytes = 1200;

    std::vector<UCHAR> cyclic(800, 0x5A);
    a->QueueRenderData(cyclic.data(), 800);
    std::vector<UCHAR> transfer(1200, 0xEE);
    {
        KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLock(&a->renderLock, &handle);
        EXPECT_EQ(usbaudio::FillRenderTransfer(*a, transfer.data(), 800, &stream_), 0u);
        KeReleaseInStackQueuedSpinLock(&handle);
    }
    EXPECT_EQ(std::count(transfer.begin(), transfer.end(), 0xEE), 1200);
    EXPECT_TRUE(stream_.silenced().empty());
    ASSERT_NE(headBlock(&a->renderBlockList), nullptr);
    EXPECT_EQ(headBlock(&a->renderBlockList)->remaining, 800u);

    std::vector<UCHAR> region(400, 0xEE);
    a->QueueCaptureBuffer(region.data(), 400, FALSE);
    const std::vector<UCHAR> captured(288, 0x33);
    {
        usbaudio::OrdinarySpinLock held(&a->captureRegionLock);
        EXPECT_EQ(usbaudio::DeliverCaptureRegions(*a, captured.data(), 288), 0u);
    }
    EXPECT_EQ(std::count(region.begin(), region.end(), 0xEE), 400);
    ASSERT_NE(headBlock(&a->captureRegionList), nullptr);
    EXPECT_EQ(headBlock(&a->captureRegionList)->remaining, 400u);
}

// A render transfer starts as silence of the device format: unsigned 8-bit
// samples rest at 0x80, also while a PCM session's ring (idle byte 0) exists;
// only a DSD session's ring gives its own idle byte.
TEST_F(TransferProcessingTest, RenderSilenceFollowsTheDeviceFormatOutsideADsdSession) {
    CUSBAudioAdapter* a = start(platform::usb::builtInUnit());
    struct Case {
        const char* name;
        int ringFill;  // -1: no ring
        ULONG bits;
        UCHAR silence;
    };
    const Case cases[] = {
        {"8-bit, no ring", -1, 8, 0x80},       {"16-bit, no ring", -1, 16, 0x00},
        {"8-bit, PCM session", 0x00, 8, 0x80}, {"24-bit, PCM session", 0x00, 24, 0x00},
        {"DSD session", 0x96, 32, 0x96},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CAudioFifo& ring = a->asioTransport.playbackRing;
        if (c.ringFill >= 0) {
            ASSERT_EQ(ring.Allocate(8, 16, static_cast<UCHAR>(c.ringFill)), STATUS_SUCCESS);
        }
        StreamFormat device{};
        setFormat(device, 2, c.bits);
        EXPECT_EQ(usbaudio::RenderSilence(*a, device), c.silence);
        ring.Free();
    }
}

TEST_F(TransferProcessingTest, QueuesTakeNothingAfterRemovalAndALockedRegionQueuesUnderTheHeldLock) {
    CUSBAudioAdapter* a = start(platform::usb::builtInUnit());
    UCHAR region[64];

    // No block from the pool: nothing queued.
    pool().failAllocationsWithTag(USBAUDIO_POOL_TAG);
    a->QueueRenderData(region, sizeof(region));
    a->QueueCaptureBuffer(region, sizeof(region), FALSE);
    pool().failAllocationsWithTag(USBAUDIO_POOL_TAG, false);
    EXPECT_TRUE(IsListEmpty(&a->renderBlockList));
    EXPECT_TRUE(IsListEmpty(&a->captureRegionList));
    EXPECT_TRUE(traces().contains("no data block"));

    // The re-arm's form: the caller holds the region lock, and the region is queued.
    {
        usbaudio::OrdinarySpinLock held(&a->captureRegionLock);
        a->QueueCaptureBuffer(region, 32, TRUE);
        EXPECT_EQ(entries(&a->captureRegionList), 1u);
    }
    ASSERT_NE(headBlock(&a->captureRegionList), nullptr);
    EXPECT_EQ(headBlock(&a->captureRegionList)->current, region);
    EXPECT_EQ(headBlock(&a->captureRegionList)->remaining, 32u);
    a->QueueRenderData(region, 16);
    EXPECT_EQ(entries(&a->renderBlockList), 1u);

    // Removed: neither queue takes anything, in any form.
    KeSetEvent(&a->deviceRemovedEvent, IO_NO_INCREMENT, FALSE);
    a->QueueRenderData(region + 16, 16);
    a->QueueCaptureBuffer(region + 32, 32, FALSE);
    {
        usbaudio::OrdinarySpinLock held(&a->captureRegionLock);
        a->QueueCaptureBuffer(region + 32, 32, TRUE);
    }
    EXPECT_EQ(entries(&a->renderBlockList), 1u);
    EXPECT_EQ(entries(&a->captureRegionList), 1u);
}

TEST_F(TransferProcessingTest, RefusedRenderPreparationReturnsOneSlotAndKeepsTheContextLast) {
    CUSBAudioAdapter* a = start(platform::usb::builtInUnit());
    ASSERT_TRUE(a->AreDirectionsLinked());
    a->SetMiniport(&stream_);
    struct Case {
        const char* name;
        bool go, error, stop, started;
        ULONG byteCountAfter;  // linked: the measured size stays until render has started
    };
    const Case cases[] = {
        {"go clear", false, false, false, false, 1234},
        {"error set", true, true, false, true, 0},
        {"stopping with nothing queued", true, false, true, false, 1234},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto setTo = [](KEVENT& e, bool set) { set ? (void)KeSetEvent(&e, IO_NO_INCREMENT, FALSE) : KeClearEvent(&e); };
        setTo(a->renderGoEvent, c.go);
        setTo(a->renderErrorEvent, c.error);
        setTo(a->renderStopEvent, c.stop);
        setTo(a->renderStartedEvent, c.started);
        UCHAR buffers[2][64]{};
        StreamTransferContext waiting{}, given{};
        waiting.buffer = buffers[0];
        given.buffer = buffers[1];
        given.byteCount = 1234;
        InsertTailList(&a->renderContexts, &waiting.link);

        // As the thread primes: a unit taken (the semaphore is at 0), the count raised.
        ASSERT_EQ(KeReadStateSemaphore(&a->renderTransferSlots), 0);
        usbaudio::RaiseInFlight(&a->renderInFlightLock, &a->renderInFlight, &a->renderDrainedEvent);
        usbaudio::RefillRenderUrb(*a, &given);

        EXPECT_EQ(KeReadStateSemaphore(&a->renderTransferSlots), 1);
        EXPECT_EQ(a->renderInFlight, 0u);
        EXPECT_TRUE(isSet(a->renderDrainedEvent));
        EXPECT_EQ(contexts(&a->renderContexts), (std::vector<StreamTransferContext*>{&waiting, &given}));
        EXPECT_EQ(given.byteCount, c.byteCountAfter);
        EXPECT_EQ(isSet(a->renderErrorEvent), c.error) << "a refusal is no error";
        EXPECT_EQ(stream_.pulls() + stream_.enters(kRenderDir) + stream_.notifies(kRenderDir), 0u);
        EXPECT_TRUE(a->asioMixer.IsTransferListEmpty());

        InitializeListHead(&a->renderContexts);
        EXPECT_TRUE(takeUnit(&a->renderTransferSlots));
    }
    EXPECT_FALSE(traces().contains("lowered below 0"));
    KeClearEvent(&a->renderGoEvent);
    KeClearEvent(&a->renderErrorEvent);
    KeSetEvent(&a->renderStopEvent, IO_NO_INCREMENT, FALSE);
}

// Every way a submission of the three kinds can be refused before it reaches
// the bus: no buffer, no context, nothing to read, or the stack refusing it at
// once. Each gives back the unit it was primed with and its in-flight count,
// frees what it took (the machine's leak check), sets the direction's error
// event and marks the failure as local, so that the recovery backs off.
TEST_F(TransferProcessingTest, SubmissionsRefusedBeforeTheBusReturnTheirSlotAndMarkTheRecovery) {
    // A render refill asks the stream for data even without a context to return;
    // the thread's priming never does.
    enum class Kind { Capture, Feedback, Render, RenderRefill };
    struct Case {
        const char* name;
        Kind kind;
        uint64_t failingAttempt;  // of the driver's allocations; 0: none
        bool nothingToRead;
        const char* trace;
    };
    // The submissions take, in order: buffer, context, the stack's transfer
    // record (render contexts exist beforehand, so a render refill takes only the record).
    const Case cases[] = {
        {"capture buffer", Kind::Capture, 1, false, "no memory for a capture read"},
        {"capture context", Kind::Capture, 2, false, "no memory for a capture read"},
        {"capture of 0 bytes", Kind::Capture, 0, true, "no memory for a capture read"},
        {"ReceiveIsoIn refused", Kind::Capture, 3, false, "capture read not submitted"},
        {"feedback buffer", Kind::Feedback, 1, false, "no memory for a feedback read"},
        {"feedback context", Kind::Feedback, 2, false, "no memory for a feedback read"},
        {"RecvFeedback refused", Kind::Feedback, 3, false, "feedback read not submitted"},
        {"SendIsoOut refused", Kind::Render, 1, false, "render submission failed"},
        {"SendIsoOut refused on a refill", Kind::RenderRefill, 1, false, "render submission failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool capture = c.kind == Kind::Capture;
        const bool render = c.kind == Kind::Render || c.kind == Kind::RenderRefill;
        const ULONG port = plug(capture ? platform::usb::uac2CaptureOnly() : platform::usb::uac2RenderOnly());
        CUSBAudioAdapter* a = create();
        ASSERT_EQ(a->Init(pdo(port), pdo(port)), STATUS_SUCCESS);
        ASSERT_EQ(a->SelectStreamFormat(DirectionOf(capture)), STATUS_SUCCESS);  // as a start does: pipes and sizes
        if (c.nothingToRead) a->captureTransferBytes = 0;
        const ULONG renderContexts = render ? usbaudio::PrepareRenderContexts(*a) : 0;
        ASSERT_EQ(renderContexts, render ? a->tuning.param2 : 0);
        stream_.reset();
        a->SetMiniport(&stream_);
        StreamTransferContext* head = renderContexts != 0 ? contexts(&a->renderContexts).front() : nullptr;

        PRKSEMAPHORE slots = capture ? &a->captureTransferSlots
                             : c.kind == Kind::Feedback ? &a->feedbackReadSlots
                                                        : &a->renderTransferSlots;
        PKSPIN_LOCK lock = capture ? &a->captureInFlightLock
                           : c.kind == Kind::Feedback ? &a->feedbackInFlightLock
                                                      : &a->renderInFlightLock;
        ULONG* inFlight = capture ? &a->captureInFlight
                          : c.kind == Kind::Feedback ? &a->feedbackInFlight
                                                     : &a->renderInFlight;
        PRKEVENT drained = capture ? &a->captureDrainedEvent
                           : c.kind == Kind::Feedback ? &a->feedbackDrainedEvent
                                                      : &a->renderDrainedEvent;
        KEVENT& error = capture ? a->captureErrorEvent : a->renderErrorEvent;
        LONG& marked = capture ? a->captureSubmitFailed : a->renderSubmitFailed;
        KeClearEvent(capture ? &a->captureStopEvent : &a->renderStopEvent);
        KeSetEvent(capture ? &a->captureGoEvent : &a->renderGoEvent, IO_NO_INCREMENT, FALSE);
        KeSetEvent(&a->feedbackEnabledEvent, IO_NO_INCREMENT, FALSE);

        // Primed as the thread primes: a unit taken, the count raised.
        if (!render) {
            ASSERT_TRUE(takeUnit(slots));
        }
        const LONG units = KeReadStateSemaphore(slots);
        usbaudio::RaiseInFlight(lock, inFlight, drained);
        const uint64_t injected = pool().injectedFailures();
        if (c.failingAttempt != 0) pool().failNthAllocation(c.failingAttempt, USBAUDIO_POOL_TAG);
        switch (c.kind) {
            case Kind::Capture: usbaudio::SubmitCaptureUrb(*a, nullptr, nullptr); break;
            case Kind::Feedback: usbaudio::SubmitFeedbackRead(*a, nullptr, nullptr); break;
            case Kind::Render: usbaudio::PrimeRenderUrb(*a); break;
            case Kind::RenderRefill: usbaudio::RefillRenderUrb(*a, nullptr); break;
        }
        EXPECT_EQ(stream_.pulls(), c.kind == Kind::RenderRefill ? 1u : 0u);
        EXPECT_EQ(pool().injectedFailures() - injected, c.failingAttempt != 0 ? 1u : 0u);
        pool().clearFaults();

        EXPECT_TRUE(traces().contains(c.trace)) << traces().text();
        EXPECT_EQ(KeReadStateSemaphore(slots), units + 1);
        EXPECT_EQ(*inFlight, 0u);
        EXPECT_TRUE(isSet(*drained));
        EXPECT_TRUE(isSet(error));
        EXPECT_EQ(marked, 1);
        EXPECT_EQ(hc().pendingRequests(port), 0u) << "nothing reached the bus";
        // A render context that was not submitted goes back first.
        ASSERT_EQ(contexts(&a->renderContexts).size(), renderContexts);
        if (head != nullptr) {
            EXPECT_EQ(contexts(&a->renderContexts).front(), head);
        }
        EXPECT_TRUE(a->asioMixer.IsTransferListEmpty());

        usbaudio::FreeRenderContexts(*a);
        KeClearEvent(capture ? &a->captureGoEvent : &a->renderGoEvent);
        KeClearEvent(&a->feedbackEnabledEvent);
        a->ClearStreamFormat(DirectionOf(capture));
        release();
        traces().clear();
    }
}

TEST_F(TransferProcessingTest, FailedRenderCompletionWithoutAWorkItemGoesBackAtTheHeadAndStreamingRecovers) {
    const ULONG port = plug(platform::usb::builtInUnit());
    CUSBAudioAdapter* a = create();
    ASSERT_EQ(a->Init(pdo(port), pdo(port)), STATUS_SUCCESS);
    a->SetMiniport(&stream_);

    // A failed completion fed to the render DPC: refilled by a work item, whose
    // preparation refuses and puts the context last; without a work item it
    // goes straight back first. Either way one unit returns and the count falls.
    struct Case {
        const char* name;
        bool workItemFails;
        bool atHead;
        unsigned notifies;  // the work item tells the stream before it prepares
    };
    for (const Case& c : {Case{"work item", false, false, 1}, Case{"no work item", true, true, 0}}) {
        SCOPED_TRACE(c.name);
        stream_.reset();
        a->renderRestart = 0;
        UCHAR buffers[2][64]{};
        StreamTransferContext waiting{}, failed{};
        waiting.buffer = buffers[0];
        failed.buffer = buffers[1];
        failed.owner = a;
        failed.byteCount = failed.bytesDone = 48;
        failed.status = STATUS_UNSUCCESSFUL;
        InsertTailList(&a->renderContexts, &waiting.link);
        a->asioMixer.AppendTransfer(&failed);  // as its submission did
        usbaudio::RaiseInFlight(&a->renderInFlightLock, &a->renderInFlight, &a->renderDrainedEvent);

        if (c.workItemFails) machine().io().failNextWorkItemAllocations(1);
        complete(&a->renderCompletionLock, &a->renderCompletionList, &a->renderDraining, &a->renderCompletionDpc,
                 &failed);

        const auto expected = c.atHead ? std::vector<StreamTransferContext*>{&failed, &waiting}
                                       : std::vector<StreamTransferContext*>{&waiting, &failed};
        EXPECT_EQ(contexts(&a->renderContexts), expected);
        EXPECT_EQ(KeReadStateSemaphore(&a->renderTransferSlots), 1);
        EXPECT_EQ(a->renderInFlight, 0u);
        EXPECT_TRUE(isSet(a->renderDrainedEvent));
        EXPECT_TRUE(isSet(a->renderErrorEvent));
        EXPECT_EQ(a->renderRestart, 1);
        EXPECT_TRUE(isSet(a->renderStartedEvent));
        EXPECT_TRUE(a->asioMixer.IsTransferListEmpty());
        EXPECT_EQ(stream_.notifies(kRenderDir), c.notifies);
        EXPECT_EQ(stream_.pulls(), 0u);
        EXPECT_EQ(machine().io().outstandingWorkItems(), 0u);
        EXPECT_TRUE(IsListEmpty(&a->renderCompletionList));
        EXPECT_EQ(a->renderDraining, 0);

        InitializeListHead(&a->renderContexts);
        EXPECT_TRUE(takeUnit(&a->renderTransferSlots));
        KeClearEvent(&a->renderErrorEvent);
        KeClearEvent(&a->renderStartedEvent);
    }
    EXPECT_FALSE(traces().contains("lowered below 0"));

    // The same while streaming: one render transfer fails and finds no work
    // item; the render side recovers with every unit and the stop is clean.
    a->miniportCallback = nullptr;
    traces().clear();
    ASSERT_TRUE(NT_SUCCESS(drive([=] { return a->StartStream(FALSE); })));
    run(500);
    ASSERT_EQ(a->renderInFlight, a->tuning.param2);
    machine().io().failNextWorkItemAllocations(1);
    unit(port).iso().addFault(IsoFault::failTransfer(0x01).only(1));
    run(2000);
    EXPECT_TRUE(traces().contains("render transfer failed"));
    EXPECT_TRUE(traces().contains("render recovery"));
    EXPECT_EQ(a->renderInFlight, a->tuning.param2);
    EXPECT_EQ(a->captureInFlight, a->tuning.param4);
    // The failed completion took the one failing allocation.
    PIO_WORKITEM probe = IoAllocateWorkItem(a->deviceObject);
    EXPECT_NE(probe, nullptr);
    if (probe != nullptr) IoFreeWorkItem(probe);

    EXPECT_EQ(drive([=] { return a->StopStream(FALSE); }), STATUS_SUCCESS);
    EXPECT_EQ(a->renderThread, nullptr);
    EXPECT_EQ(a->captureThread, nullptr);
    EXPECT_EQ(a->renderInFlight, 0u);
    EXPECT_EQ(a->captureInFlight, 0u);
    EXPECT_TRUE(IsListEmpty(&a->renderContexts));
    EXPECT_FALSE(traces().contains("lowered below 0"));
}

TEST_F(TransferProcessingTest, CaptureCompletionDeliversRearmsOrDropsItsData) {
    CUSBAudioAdapter* a = start(platform::usb::uac2CaptureOnly());
    ASSERT_FALSE(a->AreDirectionsLinked());
    setFormat(a->DeviceFormat(Direction::Capture), 2, 24);
    setFormat(a->ClientFormat(Direction::Capture), 2, 16);
    a->captureTransferBytes = 288;  // 48 frames of 2x24: 192 client bytes
    stream_.attach(a);
    a->SetMiniport(&stream_);

    std::vector<UCHAR> client(1000, 0xEE);
    UCHAR* region = client.data();           // a free region of 400 bytes
    UCHAR* portRegion = client.data() + 400;  // what the port frees when notified
    UCHAR* whole = client.data() + 600;       // the stream's whole buffer, queued by a re-arm

    struct Case {
        const char* name;
        bool go, regionQueued, enter;
        std::vector<RecordingStream::Position> positions;
        unsigned rearms, notifies, leaves;
        ULONG regionLeft;     // the queued region's remaining bytes afterwards
        size_t regionsAfter;  // entries in the region list afterwards, the port's among them
    };
    const Case cases[] = {
        {"delivered", true, true, true, {{kCaptureDir, 192, 3}}, 0, 1, 1, 400 - 192, 2},
        {"no free region", true, false, true, {}, 1, 1, 1, 0, 2},
        {"go clear", false, true, true, {}, 0, 0, 0, 400, 1},
        {"stream closing", true, true, false, {}, 0, 0, 0, 400, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stream_.reset();
        stream_.answerEnter(c.enter);
        stream_.setPortRegion({portRegion, 200});
        stream_.setRearmRegion({whole, 400});
        std::fill(region, region + 400, 0xEE);
        c.go ? (void)KeSetEvent(&a->captureGoEvent, IO_NO_INCREMENT, FALSE) : KeClearEvent(&a->captureGoEvent);
        if (c.regionQueued) a->QueueCaptureBuffer(region, 400, FALSE);

        // A read completed as the processing keeps it: context and buffer from
        // the pools, a unit taken and the count raised. The stop event makes its
        // resubmission refuse, which frees both and returns the unit.
        const LONG units = KeReadStateSemaphore(&a->captureTransferSlots);
        ASSERT_TRUE(takeUnit(&a->captureTransferSlots));
        usbaudio::RaiseInFlight(&a->captureInFlightLock, &a->captureInFlight, &a->captureDrainedEvent);
        auto* read = static_cast<StreamTransferContext*>(ExAllocateFromNPagedLookasideList(&a->contextPool));
        ASSERT_NE(read, nullptr);
        RtlZeroMemory(read, sizeof(*read));
        read->buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(g_driverAllocation.poolType, 288, USBAUDIO_POOL_TAG));
        ASSERT_NE(read->buffer, nullptr);
        for (ULONG i = 0; i < 288; ++i) read->buffer[i] = static_cast<UCHAR>(i % 200);  // never the guard byte
        read->owner = a;
        read->byteCount = read->bytesDone = 288;
        read->durationMs = 3;
        read->status = STATUS_SUCCESS;
        complete(&a->captureCompletionLock, &a->captureCompletionList, &a->captureDraining,
                 &a->captureCompletionDpc, read);

        EXPECT_EQ(stream_.enters(kCaptureDir), c.go ? 1u : 0u);
        EXPECT_EQ(stream_.positions(), c.positions);
        EXPECT_EQ(stream_.rearms(), c.rearms);
        EXPECT_EQ(stream_.notifies(kCaptureDir), c.notifies);
        EXPECT_EQ(stream_.leaves(kCaptureDir), c.leaves);
        EXPECT_EQ(entries(&a->captureRegionList), c.regionsAfter);
        if (c.regionQueued) {
            ASSERT_NE(headBlock(&a->captureRegionList), nullptr);
            EXPECT_EQ(headBlock(&a->captureRegionList)->remaining, c.regionLeft);
            EXPECT_EQ(std::count(region, region + 400, 0xEE), static_cast<long>(c.regionLeft));
        } else {
            // The re-arm queued the whole buffer, which this read's data did not reach.
            ASSERT_NE(headBlock(&a->captureRegionList), nullptr);
            EXPECT_EQ(headBlock(&a->captureRegionList)->current, whole);
            EXPECT_EQ(headBlock(&a->captureRegionList)->remaining, 400u);
            EXPECT_EQ(std::count(whole, whole + 400, 0xEE), 400);
        }
        EXPECT_EQ(KeReadStateSemaphore(&a->captureTransferSlots), units);
        EXPECT_EQ(a->captureInFlight, 0u);
        EXPECT_TRUE(isSet(a->captureDrainedEvent));
        EXPECT_TRUE(IsListEmpty(&a->captureCompletionList));
        a->FlushCaptureBuffers();
    }
    KeClearEvent(&a->captureGoEvent);
}

}  // namespace
