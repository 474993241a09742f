// An ASIO session's audio through the private interface: reads carry exactly
// the frames the unit produced, in order, under buffered and direct I/O;
// duplex writes are copied at once, output-only writes wait for room; queued
// requests end with STATUS_CANCELLED when cancelled, stopped, closed or the
// unit is removed; closing a handle in any state releases everything.
#include <algorithm>
#include <cctype>
#include <ostream>
#include <string>

#include "platform/usb/descriptor_builder.h"
#include "platform/usb/uac.h"
#include "tests/adapter/private_interface_test_support.h"

namespace {

using platform::usb::CounterScan;
using platform::usb::SampleFormat;
using platform::usb::UnitDescription;
using ua::test::AsioHandle;
using ua::test::AsioRequest;
using ua::test::kChannels;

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
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, fdo(), buffer.data(), length, &offset, &done, &status);
    ASSERT_NE(irp, nullptr);
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->FileObject = h.file;
    stack->Parameters.Read.Length = length * 16;  // beyond what its MDL describes
    EXPECT_EQ(IoCallDriver(fdo(), irp), STATUS_PENDING);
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

// ---- Writes heard in what the unit played ------------------------------------------------

// A full-speed UAC 1.0 duplex unit whose one render format has `subframe`
// bytes of as many bits, capture 16 bits.
UnitDescription fullSpeedDuplex(UCHAR subframe) {
    using namespace platform::usb;
    constexpr ULONG kMute = 1u << (platform::uac::kCsMute - 1);
    constexpr ULONG kVolume = 1u << (platform::uac::kCsVolume - 1);
    DescriptorBuilder b;
    DeviceLayout device;
    device.vendorId = kCatalogueVendorId;
    device.productId = static_cast<USHORT>(0x0060 + subframe);
    device.bcdUSB = 0x0110;
    device.deviceClass = device.deviceSubClass = device.deviceProtocol = 0;
    b.device(device).configuration();
    b.audioControl(platform::uac::Version::v1, 0)
        .inputTerminal(1, platform::uac::kTerminalUsbStreaming, 0, 2)
        .featureUnit(2, 1, {kMute, kVolume, kVolume})
        .outputTerminal(3, platform::uac::kTerminalSpeaker, 2, 0)
        .inputTerminal(4, platform::uac::kTerminalMicrophone, 0, 2)
        .featureUnit(5, 4, {kMute | kVolume, 0, 0})
        .outputTerminal(6, platform::uac::kTerminalUsbStreaming, 5, 0);
    const std::vector<ULONG> rates = {44100, 48000};
    b.streamingInterface(1, 0);
    b.streamingInterface(1, 1).asGeneral1(1).formatType1(2, subframe, static_cast<UCHAR>(subframe * 8), rates);
    EndpointLayout data =
        EndpointLayout::isoData(0x01, kSyncAsynchronous, maxPacketBytes(48000, 2, subframe, Speed::Full), 1);
    data.synchAddress = 0x81;
    b.endpoint(data).classEndpoint(platform::uac::kEp1SamplingFreqControl);
    b.endpoint(EndpointLayout::isoSynch(0x81, 3, 1, 5));
    b.streamingInterface(2, 0);
    b.streamingInterface(2, 1).asGeneral1(6).formatType1(2, 2, 16, rates);
    b.endpoint(EndpointLayout::isoData(0x82, kSyncAsynchronous, maxPacketBytes(48000, 2, 2, Speed::Full), 1))
        .classEndpoint(platform::uac::kEp1SamplingFreqControl);
    UnitDescription u;
    u.name = "uac1-fs-duplex-" + std::to_string(subframe * 8);
    u.device = b.deviceDescriptor();
    for (size_t i = 0; i < b.configurationCount(); ++i) u.configurations.push_back(b.configurationDescriptor(i));
    u.speed = Speed::Full;
    u.strings = {{1, u"KIV"}, {2, u"Sample Device"}, {3, u"0001"}};
    return u;
}
UnitDescription fullSpeedDuplex16() { return fullSpeedDuplex(2); }
UnitDescription fullSpeedDuplex32() { return fullSpeedDuplex(4); }

struct MixCase {
    const char* name;
    UnitDescription (*unit)();
    ULONG deviceBits;  // the render container the unit streams and the mixer adds in
    bool duplex;
};

void PrintTo(const MixCase& c, std::ostream* os) { *os << c.name; }

class SessionMixTest : public AsioSessionTest, public ::testing::WithParamInterface<MixCase> {};

// The Windows render stream plays the 16-bit counter (positive, then past
// frame 4096 negative) while the session writes full scale up on channel 0 and
// full scale down on channel 1: every frame the unit played is either the
// render data alone or its saturating sum with the session's, the sums form one
// run while the session plays, and within it both channels saturate (with the
// render data's sign) and both add without saturating (against it).
TEST_P(SessionMixTest, WritesAreHeardMixedIntoTheRenderStreamWithSaturation) {
    const MixCase& c = GetParam();
    CUSBAudioAdapter* a = bringUpRouted(c.unit());
    ASSERT_EQ(source_->open(false, kChannels, 16, a->currentRate / 5 * kChannels * 2), STATUS_SUCCESS);
    source_->run(false);
    ASSERT_EQ(startStream(a, FALSE), STATUS_SUCCESS);
    const SampleFormat format = streamedFormat(a, FALSE);
    ASSERT_EQ(format.subslotBytes * 8, c.deviceBits);
    ASSERT_EQ(format.channels, kChannels);
    const auto played = [&] { return unit(port_).iso().recording(ua::test::kRenderEndpoint).bytes; };
    // The render data reaches the unit before the session starts.
    for (int ms = 0; ms < 1000; ++ms) {
        const platform::usb::Bytes bytes = played();
        if (std::any_of(bytes.begin(), bytes.end(), [](UCHAR b) { return b != 0; })) break;
        step();
    }

    const LONG64 high = (LONG64{1} << (c.deviceBits - 1)) - 1, low = -high - 1;
    const LONG64 sessionValue[kChannels] = {high, low};
    AsioHandle& h = openHandle();
    reach(h, AsioHandleState::Running, kBufferFrames, c.duplex ? 1 : 0, 1);
    if (HasFatalFailure()) return;
    const ULONG length = bufferBytes(a, false);
    ASSERT_EQ(length, kBufferFrames * format.frameBytes());
    AsioRequest w;
    w.data.resize(length);
    for (ULONG f = 0; f < kBufferFrames; ++f) {
        for (ULONG ch = 0; ch < kChannels; ++ch) {
            const ULONG64 v = static_cast<ULONG64>(sessionValue[ch]);
            for (ULONG b = 0; b < format.subslotBytes; ++b) {
                w.data[(f * kChannels + ch) * format.subslotBytes + b] = static_cast<UCHAR>(v >> (8 * b));
            }
        }
    }
    const std::vector<UCHAR> block = w.data;
    // 48 buffers cover more than one period of the 16-bit counter, both signs.
    constexpr ULONG kWrites = 48;
    AsioRequest reads[2];  // outstanding until the stop
    if (c.duplex) {
        // One write for every read, as the ASIO driver writes.
        const ULONG readLength = bufferBytes(a, true);
        for (AsioRequest& r : reads) send(h, r, true, readLength);
        for (ULONG i = 0; i < kWrites; ++i) {
            AsioRequest& r = reads[i % 2];
            await(r);
            if (HasFatalFailure()) return;
            ASSERT_EQ(r.status.Status, STATUS_SUCCESS);
            w.data = block;
            send(h, w, false, length);
            ASSERT_EQ(w.sent, STATUS_SUCCESS);
            send(h, r, true, readLength);
        }
    } else {
        for (ULONG i = 0; i < kWrites; ++i) {
            w.data = block;
            send(h, w, false, length);
            await(w);
            if (HasFatalFailure()) return;
            ASSERT_EQ(w.status.Status, STATUS_SUCCESS);
            ASSERT_EQ(w.status.Information, length);
        }
    }
    // What was mixed reaches the unit: the ring and the transfers in flight drain.
    for (int ms = 0; ms < 100; ++ms) step();
    ASSERT_EQ(control(h, IOCTL_ASIO_STOP), STATUS_SUCCESS);
    for (int ms = 0; ms < 20; ++ms) step();
    const platform::usb::Bytes bytes = played();
    ASSERT_EQ(stopStream(a, FALSE), STATUS_SUCCESS);

    const ULONG shift = c.deviceBits - 16;
    const auto sample = [&](size_t at) {
        ULONG64 v = 0;
        for (ULONG b = 0; b < format.subslotBytes; ++b) v |= ULONG64{bytes[at + b]} << (8 * b);
        const ULONG64 sign = ULONG64{1} << (c.deviceBits - 1);
        return static_cast<LONG64>((v ^ sign) - sign);
    };
    size_t at = 0;
    const size_t frameBytes = format.frameBytes();
    while (at + frameBytes <= bytes.size() &&
           std::all_of(bytes.begin() + at, bytes.begin() + at + frameBytes, [](UCHAR b) { return b == 0; })) {
        at += frameBytes;
    }
    ULONG64 frame = 1, mixedRuns = 0, mixedFrames = 0, neither = 0;
    ULONG64 saturated[kChannels] = {}, added[kChannels] = {};
    bool inMix = false;
    for (; at + frameBytes <= bytes.size(); at += frameBytes, ++frame) {
        bool alone = true, mixed = true;
        LONG64 sums[kChannels];
        for (ULONG ch = 0; ch < kChannels; ++ch) {
            const auto counter = static_cast<SHORT>(platform::usb::counterValue(frame, ch, 16));
            const LONG64 render = LONG64{counter} * (LONG64{1} << shift);
            sums[ch] = render + sessionValue[ch];
            const LONG64 p = sample(at + ch * format.subslotBytes);
            alone = alone && p == render;
            mixed = mixed && p == std::clamp(sums[ch], low, high);
        }
        if (!alone && !mixed) {
            if (++neither <= 3) ADD_FAILURE() << "frame " << frame << " is neither the render data nor the sum";
            continue;
        }
        if (mixed && !inMix) ++mixedRuns;
        inMix = mixed;
        if (!mixed) continue;
        ++mixedFrames;
        for (ULONG ch = 0; ch < kChannels; ++ch) ++(sums[ch] > high || sums[ch] < low ? saturated : added)[ch];
    }
    EXPECT_EQ(neither, 0u);
    // Every frame written is heard, in one run.
    EXPECT_EQ(mixedRuns, 1u);
    EXPECT_GE(mixedFrames, ULONG64{kWrites - 8} * kBufferFrames);
    EXPECT_LE(mixedFrames, ULONG64{kWrites} * kBufferFrames);
    for (ULONG ch = 0; ch < kChannels; ++ch) {
        EXPECT_GT(saturated[ch], 0u) << "channel " << ch;
        EXPECT_GT(added[ch], 0u) << "channel " << ch;
    }
}

std::string MixCaseName(const ::testing::TestParamInfo<MixCase>& info) {
    std::string name = info.param.name;
    for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(
    Widths, SessionMixTest,
    ::testing::Values(MixCase{"16 bits duplex", fullSpeedDuplex16, 16, true},
                      MixCase{"16 bits output only", fullSpeedDuplex16, 16, false},
                      MixCase{"24 bits duplex", platform::usb::uac1FullSpeedDuplex, 24, true},
                      MixCase{"24 bits output only", platform::usb::uac1FullSpeedDuplex, 24, false},
                      MixCase{"32 bits duplex", fullSpeedDuplex32, 32, true},
                      MixCase{"32 bits output only", fullSpeedDuplex32, 32, false},
                      MixCase{"high speed 32 bits duplex", platform::usb::builtInUnit, 32, true},
                      MixCase{"high speed 32 bits output only", platform::usb::builtInUnit, 32, false}),
    MixCaseName);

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
    EXPECT_EQ(machine().io().openFile(fdo(), u"\\asio", FILE_READ_DATA, &refused), STATUS_DELETE_PENDING);
    // Cleanup and close still end the handle and free its context.
    closeHandle(h);
}

}  // namespace
