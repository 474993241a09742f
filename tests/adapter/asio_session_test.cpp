// An ASIO session's audio through the private interface: reads carry exactly
// the frames the unit produced, in order, under buffered and direct I/O;
// duplex writes are copied at once, output-only writes wait for room; queued
// requests end with STATUS_CANCELLED when cancelled, stopped, closed or the
// unit is removed; closing a handle in any state releases everything.
#include <cctype>
#include <ostream>
#include <string>

#include "tests/adapter/private_interface_test_support.h"

namespace {

using platform::usb::CounterScan;
using platform::usb::SampleFormat;
using platform::usb::UnitDescription;
using ua::test::AsioHandle;
using ua::test::AsioRequest;

constexpr ULONG kBufferFrames = 256;

class AsioSessionTest : public ua::test::PrivateInterfaceTest {
protected:
    // Bytes of one ASIO buffer in the session's layout.
    ULONG bufferBytes(CUSBAudioAdapter* a, bool capture) {
        RateEntry e{a->currentRate, 0, 0, 0, 0};
        EXPECT_EQ(a->QueryRateEntry(&e), STATUS_SUCCESS);
        return kBufferFrames * (capture ? e.captureBits / 8 * e.captureChannels : e.playbackBits / 8 * e.playbackChannels);
    }
    void expectCancelled(AsioRequest& r) {
        ASSERT_TRUE(r.completed());
        EXPECT_EQ(r.status.Status, STATUS_CANCELLED);
        EXPECT_EQ(r.status.Information, 0u);
    }
    void expectNoSession(CUSBAudioAdapter* a) {
        EXPECT_EQ(a->asioTransport.ownerFlag, 0);
        EXPECT_EQ(a->asioTransport.running, 0u);
        EXPECT_EQ(a->asioTransport.captureRing.Size(), 0u);
        EXPECT_EQ(a->asioTransport.playbackRing.Size(), 0u);
        EXPECT_EQ(a->asioTransport.writerThread, nullptr);
        EXPECT_EQ(a->captureUsers, 0u);
        EXPECT_EQ(a->renderUsers, 0u);
        EXPECT_EQ(a->captureStartCount, 0u);
        EXPECT_EQ(a->renderStartCount, 0u);
        EXPECT_TRUE(IsListEmpty(&a->asioTransport.requestList));
    }
};

// ---- Reads ---------------------------------------------------------------------------

struct ReadCase {
    const char* name;
    UnitDescription (*unit)();
    ULONG ioFlags;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class SessionReadTest : public AsioSessionTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(SessionReadTest, ReadsCarryExactlyTheFramesTheUnitProducedInOrder) {
    const ReadCase& c = GetParam();
    CUSBAudioAdapter* a = bringUpRouted(c.unit(), c.ioFlags);
    const ULONG playback = a->audioFunction.renderInterface != nullptr ? 1 : 0;
    AsioHandle& h = openHandle();
    reach(h, AsioHandleState::Running, kBufferFrames, 1, playback);
    if (HasFatalFailure()) return;
    const SampleFormat format = streamedFormat(a, TRUE);
    const ULONG length = bufferBytes(a, true);
    ASSERT_EQ(length, kBufferFrames * format.frameBytes());

    // Two reads kept outstanding, as the ASIO driver keeps them.
    constexpr int kReads = 40;
    AsioRequest requests[2];
    for (AsioRequest& r : requests) {
        send(h, r, true, length);
        ASSERT_EQ(r.sent, STATUS_PENDING);
    }
    CounterScan scan;
    for (int i = 0; i < kReads; ++i) {
        AsioRequest& r = requests[i % 2];
        await(r);
        if (HasFatalFailure()) return;
        ASSERT_EQ(r.status.Status, STATUS_SUCCESS) << "read " << i;
        ASSERT_EQ(r.status.Information, length) << "read " << i;
        scan.scan(r.data.data(), length, format);
        if (i + 2 < kReads) send(h, r, true, length);
    }
    EXPECT_EQ(scan.frames, ULONG64{kReads} * kBufferFrames);
    EXPECT_EQ(scan.breaks, 0u);
    EXPECT_EQ(scan.corrupt, 0u);
    // The frames came from the unit's counter, not from idle bytes.
    EXPECT_TRUE(scan.started);

    // STOP ends the reads still queued (reads too long to fill meanwhile).
    for (AsioRequest& r : requests) send(h, r, true, length * 64);
    ASSERT_EQ(control(h, IOCTL_ASIO_STOP), STATUS_SUCCESS);
    for (AsioRequest& r : requests) expectCancelled(r);
    EXPECT_EQ(a->asioTransport.readStarved, 0u);
    // A read after the stop is refused, and START runs the session again.
    AsioRequest late;
    send(h, late, true, length);
    EXPECT_EQ(late.sent, STATUS_UNSUCCESSFUL);
    ASSERT_EQ(control(h, IOCTL_ASIO_START), STATUS_SUCCESS);
    send(h, late, true, length);
    await(late);
    EXPECT_EQ(late.status.Status, STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Units, SessionReadTest,
                         ::testing::Values(ReadCase{"duplex, direct I/O", platform::usb::builtInUnit, DO_DIRECT_IO},
                                           ReadCase{"duplex, buffered I/O", platform::usb::builtInUnit, DO_BUFFERED_IO},
                                           ReadCase{"capture only", platform::usb::uac2CaptureOnly, DO_DIRECT_IO}),
                         [](const ::testing::TestParamInfo<ReadCase>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

TEST_F(AsioSessionTest, ReadsAndWritesAreRefusedOutsideTheirSession) {
    CUSBAudioAdapter* a = bringUpRouted(platform::usb::builtInUnit());
    AsioHandle& owner = openHandle();
    AsioHandle& other = openHandle();
    struct Case {
        const char* name;
        const AsioHandle* handle;
        bool read;
        ULONG length;
        NTSTATUS status;
    };
    auto run = [&](const char* stage, std::initializer_list<Case> cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(stage) + ": " + c.name);
            AsioRequest r;
            send(*c.handle, r, c.read, c.length);
            EXPECT_EQ(r.sent, c.status);
            ASSERT_TRUE(r.completed());
            EXPECT_EQ(r.status.Status, c.status);
            EXPECT_EQ(r.status.Information, 0u);
        }
    };
    reach(owner, AsioHandleState::BuffersCreated, kBufferFrames, 1, 0);
    run("capture only, not started", {{"read", &owner, true, 2048, STATUS_UNSUCCESSFUL},
                                      {"write", &owner, false, 2048, STATUS_UNSUCCESSFUL}});
    ASSERT_EQ(control(owner, IOCTL_ASIO_START), STATUS_SUCCESS);
    run("capture only, running", {{"write", &owner, false, 2048, STATUS_INVALID_DEVICE_REQUEST},
                                  {"read of another handle", &other, true, 2048, STATUS_UNSUCCESSFUL},
                                  {"write of another handle", &other, false, 2048, STATUS_UNSUCCESSFUL}});
    // A read without a buffer (length 0 brings none) fails when it reaches the head.
    {
        AsioRequest empty;
        send(owner, empty, true, 0);
        EXPECT_EQ(empty.sent, STATUS_PENDING);
        await(empty);
        EXPECT_EQ(empty.status.Status, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(empty.status.Information, 0u);
    }
    ASSERT_EQ(control(owner, IOCTL_ASIO_STOP), STATUS_SUCCESS);
    ASSERT_EQ(control(owner, IOCTL_ASIO_DISPOSE_BUFFERS), STATUS_SUCCESS);
    ASSERT_EQ(createBuffers(owner, kBufferFrames, 0, 1), STATUS_SUCCESS);
    ASSERT_EQ(control(owner, IOCTL_ASIO_START), STATUS_SUCCESS);
    run("output only, running", {{"read", &owner, true, 2048, STATUS_INVALID_DEVICE_REQUEST},
                                 {"write of another handle", &other, false, 2048, STATUS_UNSUCCESSFUL}});
    EXPECT_NE(a->asioTransport.writerThread, nullptr);
}

TEST_F(AsioSessionTest, ADuplexWriteWhoseBufferCannotBeMappedFailsAtOnce) {
    CUSBAudioAdapter* a = bringUpRouted(platform::usb::builtInUnit());
    AsioHandle& h = openHandle();
    reach(h, AsioHandleState::Running);
    if (HasFatalFailure()) return;
    AsioRequest w;
    w.data.assign(bufferBytes(a, false), 0x11);
    machine().io().failNextMdlMappings(1);
    send(h, w, false, bufferBytes(a, false));
    EXPECT_EQ(w.sent, STATUS_UNSUCCESSFUL);
    ASSERT_TRUE(w.completed());
    EXPECT_EQ(w.status.Information, 0u);
    EXPECT_EQ(a->asioTransport.playbackRing.Snapshot().level, bufferBytes(a, false)) << "only the idle buffer";
    // The session goes on.
    send(h, w, false, bufferBytes(a, false));
    EXPECT_EQ(w.sent, STATUS_SUCCESS);
    EXPECT_EQ(w.status.Information, bufferBytes(a, false));
}

TEST_F(AsioSessionTest, AReadClaimingMoreThanItsBufferIsFilledOnlyAsFarAsTheBuffer) {
    CUSBAudioAdapter* a = bringUpRouted(platform::usb::builtInUnit());
    AsioHandle& h = openHandle();
    reach(h, AsioHandleState::Running);
    if (HasFatalFailure()) return;
    const ULONG length = bufferBytes(a, true);
    std::vector<UCHAR> buffer(length);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status{};
    LARGE_INTEGER offset{};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, router_->fdo(), buffer.data(), length, &offset, &done, &status);
    ASSERT_NE(irp, nullptr);
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->FileObject = h.file;
    stack->Parameters.Read.Length = length * 16;  // beyond what its MDL describes
    EXPECT_EQ(IoCallDriver(router_->fdo(), irp), STATUS_PENDING);
    for (int ms = 0; ms < 2000 && KeReadStateEvent(&done) == 0; ++ms) step();
    ASSERT_NE(KeReadStateEvent(&done), 0);
    EXPECT_EQ(status.Status, STATUS_SUCCESS);
    EXPECT_EQ(status.Information, length);
}

TEST_F(AsioSessionTest, AFailedStartUndoesWhatItStartedAndARetrySucceeds) {
    CUSBAudioAdapter* a = bringUpRouted(platform::usb::builtInUnit());
    AsioHandle& h = openHandle();
    reach(h, AsioHandleState::BuffersCreated, kBufferFrames, 0, 1);
    if (HasFatalFailure()) return;
    // The writer thread of the output-only session cannot be made.
    platform::failNextSystemThreadCreations(1);
    EXPECT_EQ(control(h, IOCTL_ASIO_START), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(h.state(), AsioHandleState::BuffersCreated);
    EXPECT_EQ(a->asioTransport.running, 0u);
    EXPECT_EQ(a->asioTransport.writerThread, nullptr);
    EXPECT_EQ(a->renderStartCount, 0u);
    EXPECT_EQ(a->captureStartCount, 0u);
    EXPECT_NE(a->asioTransport.playbackRing.Size(), 0u) << "the rings stay for the retry";
    ASSERT_EQ(control(h, IOCTL_ASIO_START), STATUS_SUCCESS);
    EXPECT_EQ(h.state(), AsioHandleState::Running);
    EXPECT_NE(a->asioTransport.writerThread, nullptr);
    // A duplex session has no writer thread.
    ASSERT_EQ(control(h, IOCTL_ASIO_STOP), STATUS_SUCCESS);
    ASSERT_EQ(control(h, IOCTL_ASIO_DISPOSE_BUFFERS), STATUS_SUCCESS);
    ASSERT_EQ(createBuffers(h, kBufferFrames, 1, 1), STATUS_SUCCESS);
    ASSERT_EQ(control(h, IOCTL_ASIO_START), STATUS_SUCCESS);
    EXPECT_EQ(a->asioTransport.writerThread, nullptr);
}

// ---- Writes ----------------------------------------------------------------------------

TEST_F(AsioSessionTest, DuplexWritesAreCopiedAtOnceAndWhatDoesNotFitBecomesDebt) {
    CUSBAudioAdapter* a = bringUpRouted(platform::usb::builtInUnit());
    AsioHandle& h = openHandle();
    reach(h, AsioHandleState::Running);
    if (HasFatalFailure()) return;
    const ULONG length = bufferBytes(a, false);
    CAudioFifo& ring = a->asioTransport.playbackRing;
    // One buffer of idle data is held ahead of the first write; two buffers fit beside it.
    ASSERT_EQ(ring.Snapshot().level, length);
    AsioRequest w;
    for (ULONG i = 0; i < 2; ++i) {
        w.data.assign(length, static_cast<UCHAR>(i + 1));
        send(h, w, false, length);
        EXPECT_EQ(w.sent, STATUS_SUCCESS);
        ASSERT_TRUE(w.completed());
        EXPECT_EQ(w.status.Information, length);
    }
    EXPECT_EQ(ring.Snapshot().level, ring.Size());
    // A full ring takes nothing; the whole write is owed to the mixer's side.
    send(h, w, false, length);
    EXPECT_EQ(w.sent, STATUS_SUCCESS);
    EXPECT_EQ(w.status.Status, STATUS_SUCCESS);
    EXPECT_EQ(w.status.Information, 0u);
    EXPECT_EQ(ring.Snapshot().debt, static_cast<LONG>(length));
    EXPECT_TRUE(IsListEmpty(&a->asioTransport.requestList));
}

TEST_F(AsioSessionTest, OutputOnlyWritesCompleteAsTheMixerMakesRoomAndWaitWhileItCannot) {
    CUSBAudioAdapter* a = bringUpRouted(platform::usb::builtInUnit());
    AsioHandle& h = openHandle();
    reach(h, AsioHandleState::Running, kBufferFrames, 0, 1);
    if (HasFatalFailure()) return;
    ASSERT_NE(a->asioTransport.writerThread, nullptr);
    const ULONG length = bufferBytes(a, false);
    CAudioFifo& ring = a->asioTransport.playbackRing;
    const ULONG fitting = ring.Size() / length;
    ASSERT_GE(fitting, 3u);
    // Until a write does not fit, the ring's gate is closed and the mixer takes
    // nothing: the writes complete at once.
    AsioRequest w;
    for (ULONG i = 0; i < fitting; ++i) {
        send(h, w, false, length);
        ASSERT_EQ(w.sent, STATUS_PENDING);
        await(w);
        ASSERT_EQ(w.status.Status, STATUS_SUCCESS);
        EXPECT_EQ(w.status.Information, length);
    }
    EXPECT_FALSE(ring.IsStarted());
    // The write that does not fit opens the ring's gate: the mixer takes from
    // the ring as render transfers are prepared and wakes the writer thread,
    // which completes the write once there is room.
    AsioRequest waiting;
    send(h, waiting, false, length);
    await(waiting);
    EXPECT_TRUE(ring.IsStarted());
    EXPECT_EQ(waiting.status.Status, STATUS_SUCCESS);
    EXPECT_EQ(waiting.status.Information, length);

    // With the clock held nothing takes from the ring, so of two writes more
    // than it holds at least two wait. The I/O manager's cancellation ends the
    // last at once; STOP, which also ends the writer thread, ends the others.
    std::vector<AsioRequest> more(fitting + 2);
    for (AsioRequest& r : more) send(h, r, false, length);
    AsioRequest& last = more.back();
    ASSERT_FALSE(last.completed());
    EXPECT_EQ(machine().io().cancelFileRequests(h.file, nullptr, &last.status), 1u);
    expectCancelled(last);
    ASSERT_FALSE(more[fitting].completed());
    ASSERT_EQ(control(h, IOCTL_ASIO_STOP), STATUS_SUCCESS);
    size_t cancelled = 0;
    for (AsioRequest& r : more) {
        ASSERT_TRUE(r.completed());
        if (r.status.Status == STATUS_CANCELLED) {
            ++cancelled;
        } else {
            EXPECT_EQ(r.status.Status, STATUS_SUCCESS);
            EXPECT_EQ(r.status.Information, length);
        }
    }
    EXPECT_GE(cancelled, 2u);
    EXPECT_TRUE(IsListEmpty(&a->asioTransport.requestList));
    EXPECT_EQ(a->asioTransport.writerThread, nullptr);
}

// ---- Cancellation, close, removal -------------------------------------------------------

TEST_F(AsioSessionTest, CancellingAQueuedReadEndsItAndTheNextReadGoesOn) {
    CUSBAudioAdapter* a = bringUpRouted(platform::usb::builtInUnit());
    AsioHandle& h = openHandle();
    reach(h, AsioHandleState::Running);
    if (HasFatalFailure()) return;
    const ULONG length = bufferBytes(a, true);
    AsioRequest first, second;
    send(h, first, true, length);
    send(h, second, true, length);
    ASSERT_EQ(first.sent, STATUS_PENDING);
    ASSERT_EQ(machine().io().cancelFileRequests(h.file, nullptr, &first.status), 1u);
    expectCancelled(first);
    EXPECT_FALSE(second.completed());
    await(second);
    EXPECT_EQ(second.status.Status, STATUS_SUCCESS);
    EXPECT_EQ(second.status.Information, length);
    // A partly filled read cancelled: it ends with nothing, the session goes on.
    send(h, first, true, length * 64);
    run(3);
    ASSERT_FALSE(first.completed());
    EXPECT_EQ(machine().io().cancelFileRequests(h.file, nullptr, &first.status), 1u);
    expectCancelled(first);
    send(h, second, true, length);
    await(second);
    EXPECT_EQ(second.status.Status, STATUS_SUCCESS);
}

TEST_F(AsioSessionTest, ClosingTheHandleInAnyStateReleasesEverything) {
    struct Case {
        const char* name;
        AsioHandleState state;
        ULONG capture, playback;
        bool queueRequests;
    };
    const Case cases[] = {
        {"opened", AsioHandleState::Opened, 1, 1, false},
        {"owner", AsioHandleState::Owner, 1, 1, false},
        {"buffers created", AsioHandleState::BuffersCreated, 1, 1, false},
        {"running duplex, reads queued", AsioHandleState::Running, 1, 1, true},
        {"running capture only, reads queued", AsioHandleState::Running, 1, 0, true},
        {"running output only, writes queued", AsioHandleState::Running, 0, 1, true},
    };
    CUSBAudioAdapter* a = bringUpRouted(platform::usb::builtInUnit());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AsioHandle& h = openHandle();
        reach(h, c.state, kBufferFrames, c.capture, c.playback);
        if (HasFatalFailure()) return;
        AsioRequest queued[3];
        if (c.queueRequests) {
            const bool read = c.capture != 0;
            // Output only: more than the ring takes, so the last ones wait.
            const ULONG length = read ? bufferBytes(a, true) * 64 : a->asioTransport.playbackRing.Size();
            for (AsioRequest& r : queued) send(h, r, read, length);
            run(3);
            EXPECT_FALSE(queued[2].completed());
        }
        closeHandle(h);
        for (AsioRequest& r : queued) {
            if (!c.queueRequests) break;
            ASSERT_TRUE(r.completed());
            if (r.status.Status != STATUS_SUCCESS) expectCancelled(r);
        }
        expectNoSession(a);
        // The unit is free for the next session.
        AsioHandle& next = openHandle();
        EXPECT_EQ(control(next, IOCTL_ASIO_ACQUIRE), STATUS_SUCCESS);
        closeHandle(next);
    }
}

TEST_F(AsioSessionTest, RemovalCompletesQueuedReadsAndRefusesEverythingAfter) {
    CUSBAudioAdapter* a = bringUpRouted(platform::usb::builtInUnit());
    AsioHandle& h = openHandle();
    reach(h, AsioHandleState::Running);
    if (HasFatalFailure()) return;
    const ULONG length = bufferBytes(a, true) * 64;
    AsioRequest reads[2];
    for (AsioRequest& r : reads) send(h, r, true, length);
    run(3);
    drive([a] {
        a->Shutdown();
        return STATUS_SUCCESS;
    });
    for (AsioRequest& r : reads) expectCancelled(r);
    EXPECT_EQ(a->asioTransport.captureRing.Size(), 0u);
    EXPECT_EQ(a->asioTransport.playbackRing.Size(), 0u);
    EXPECT_EQ(a->captureStartCount, 0u);
    EXPECT_EQ(a->renderStartCount, 0u);
    // Every guarded request fails from now on; the handle's state is left alone.
    EXPECT_EQ(control(h, IOCTL_ASIO_STOP), STATUS_DELETE_PENDING);
    EXPECT_EQ(control(h, IOCTL_ASIO_DISPOSE_BUFFERS), STATUS_DELETE_PENDING);
    EXPECT_EQ(control(h, IOCTL_ASIO_GET_SAMPLE_RATE), STATUS_DELETE_PENDING);
    AsioRequest late;
    send(h, late, true, length);
    EXPECT_EQ(late.sent, STATUS_DELETE_PENDING);
    EXPECT_EQ(h.state(), AsioHandleState::Running);
    HANDLE refused = nullptr;
    EXPECT_EQ(machine().io().openFile(router_->fdo(), u"\\asio", FILE_READ_DATA, &refused), STATUS_DELETE_PENDING);
    // Cleanup and close still end the handle and free its context.
    closeHandle(h);
}

}  // namespace
