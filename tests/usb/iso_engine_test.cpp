// The unit's isochronous engine through the PDO, as a driver drives it: render
// streams sized by the unit's feedback (or by its capture packets) against clocks
// that drift, what the unit played against what was sent, capture against the
// counter pattern, feedback reads, the start-frame rules and injected faults.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>

#include "platform/km/clock.h"
#include "platform/usb/feedback.h"
#include "platform/usb/unit_catalogue.h"
#include "tests/usb/iso_harness.h"

namespace {

using namespace platform::usb;
using namespace ua::test;

// The multiplier 131 is odd, so any 256 consecutive positions within a 512-byte block give
// distinct bytes, and k >> 9 moves the pattern on by one per block. Positions 0, 1 and 2 give 0,
// 131 and 6, while position 512 gives 1 and not 0. A stream that slips by a whole block therefore
// still compares unequal; the pattern repeats only after 131072 bytes.
UCHAR patternByte(ULONG64 k) { return static_cast<UCHAR>(k * 131 + (k >> 9)); }

// Reads a little-endian number: bytes 33 83 05 00 with a count of 4 give 0x00058333. The count
// must not exceed 4, since a fifth byte would shift a 32-bit value by 32.
ULONG le(const UCHAR* p, ULONG bytes) {
    ULONG v = 0;
    for (ULONG i = 0; i < bytes; ++i) v |= static_cast<ULONG>(p[i]) << (8 * i);
    return v;
}

// Fixture for one plugged unit. A test calls plugUnit first, because select and unit work on the
// port, device object and configuration it stores; then it selects alternates and runs streams on
// the returned pipes.
class IsoTest : public UsbTest {
protected:
    void TearDown() override {
        // Fixture members would otherwise live until the destructor, which runs after the base
        // TearDown, so the buffers and the configuration are released here first.
        selections_.clear();
        configured_.reset();
        UsbTest::TearDown();
    }
    void plugUnit(UnitDescription unit) {
        port_ = hc().plug(std::move(unit));
        pdo_ = hc().pdo(port_);
        configuration_ = readConfiguration(pdo_);
        // An ASSERT leaves only this helper, not the calling test, so a test whose unit failed to
        // configure still runs on to its own checks.
        ASSERT_FALSE(configuration_.empty());
        configured_ = std::make_unique<Configured>();
        configure(pdo_, configuration_, configured_.get());
        ASSERT_EQ(configured_->status, STATUS_SUCCESS);
    }
    // Selects the alternate and returns its pipes.
    std::vector<USBD_PIPE_INFORMATION> select(UCHAR number, UCHAR alternate) {
        auto* c = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration_.data());
        // The three -1 arguments match any class, subclass and protocol, so only the interface and
        // alternate numbers choose the descriptor.
        PUSB_INTERFACE_DESCRIPTOR d = USBD_ParseConfigurationDescriptorEx(c, c, number, alternate, -1, -1, -1);
        EXPECT_NE(d, nullptr);
        // An alternate that is absent yields an empty list, which callers catch by checking the
        // number of pipes. ASSERT cannot be used here because the function returns a value.
        if (d == nullptr) return {};
        // The endpoint count sizes the URB so that it has room for one pipe entry per endpoint.
        // The pointer is taken from the stored copy afterwards, since the pipes are read back from
        // that same memory.
        selections_.push_back(selectInterfaceUrb(configured_->handle, number, alternate, d->bNumEndpoints));
        auto* urb = reinterpret_cast<PURB>(selections_.back().data());
        EXPECT_EQ(submitUrb(pdo_, urb), STATUS_SUCCESS);
        const USBD_INTERFACE_INFORMATION& info = urb->UrbSelectInterface.Interface;
        // Pipes is a trailing array that runs past its declared length, so the range is built from
        // the address of the first entry. The caller gets copies.
        return {&info.Pipes[0], &info.Pipes[0] + info.NumberOfPipes};
    }
    VirtualUnit& unit() { return hc().unit(port_); }
    void advance(int ms) { machine().clock().advanceMs(ms); }
    // Stops the streams and runs the clock until nothing is in flight.
    void drain(std::initializer_list<IsoStream*> streams) {
        // Streams resubmit from their completions, so they must all be stopped before waiting;
        // otherwise they would not become idle.
        for (IsoStream* s : streams) s->stop();
        // Idleness is tested before each 1 ms step, so streams that are already idle cost no clock
        // time and the wait ends at the first idle millisecond. The limit is 200 ms.
        for (int i = 0; i < 200; ++i) {
            if (std::all_of(streams.begin(), streams.end(), [](IsoStream* s) { return s->idle(); })) return;
            advance(1);
        }
        // This records a failure without ending the test, so the checks after a drain still run.
        ADD_FAILURE() << "transfers still in flight";
    }

    ULONG port_ = 0;
    PDEVICE_OBJECT pdo_ = nullptr;
    Bytes configuration_;
    std::unique_ptr<Configured> configured_;
    // Each entry is the memory of one select-interface URB, kept until TearDown. Growing the outer
    // vector moves the inner ones but leaves their heap blocks in place.
    std::vector<std::vector<UCHAR>> selections_;
};

// The test's own render sizing: each microframe adds the latest 16.16 feedback to
// an accumulator and carries its whole samples, as a USB audio driver does.
struct FeedbackSizing {
    ULONG frameBytes = 4;
    ULONG packetsPerFrame = 8;
    // Written by the feedback stream's completion and read when a render transfer is laid out,
    // hence atomic. Zero means that no value has arrived yet, and layout then uses the nominal
    // figure.
    std::atomic<ULONG> feedback{0};
    bool followFeedback = true;
    ULONG nominal = 0;
    // The fraction left over in 16.16, below 65536 between packets. It carries over from one
    // transfer to the next, so no part of a sample is lost at a transfer boundary.
    ULONG acc = 0;
    // Every byte laid out so far, in order. Its size is also the position of the next pattern
    // byte, so the pattern runs on without a seam across transfers.
    Bytes sent;
    ULONG64 lastStartFrame = 0;

    void layout(_URB_ISOCH_TRANSFER& t, UCHAR* buffer) {
        // Sized for the 64 packets that one URB may carry; a larger NumberOfPackets would write
        // past the end.
        ULONG sizes[64];
        const ULONG fb = followFeedback && feedback.load() != 0 ? feedback.load() : nominal;
        for (ULONG i = 0; i < t.NumberOfPackets; ++i) {
            // At 44100 Hz the figure is 361267, or 5.5125 samples. From zero, the first packet
            // takes 5 samples (20 bytes) and leaves 33587; the second reaches 394854, takes 6
            // samples (24 bytes) and leaves 1638.
            acc += fb;
            sizes[i] = (acc >> 16) * frameBytes;
            acc &= 0xFFFF;
        }
        // The sizes go into the URB before the fill, because the loop below runs up to its
        // TransferBufferLength.
        layoutPackets(t, sizes);
        for (ULONG b = 0; b < t.TransferBufferLength; ++b) {
            buffer[b] = patternByte(sent.size());
            sent.push_back(buffer[b]);
        }
    }
};

// ---- The playback FIFO ------------------------------------------------------------------------

// The FIFO holds 8 ms at the format's figures, but never more than the endpoint
// can deliver in them: a descriptor's channels, subslot size and rate are the
// unit's claims and may multiply to gigabytes. The set is a real full-speed unit
// (mono 16-bit render on a 100-byte endpoint), once as published and once with
// eight bytes of its FORMAT_TYPE changed to 255 channels of 255-byte subslots at
// 13,775,680 Hz.
TEST_F(IsoTest, TheFifoHoldsNoMoreThanTheEndpointCarries) {
    const std::string name = "uac1-fs-continuous-adaptive-duplex";
    std::ifstream file(std::string(UA_SHARED_FIXTURES) + "/descriptors/" + name + "/" + name + ".bin", std::ios::binary);
    const Bytes published{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    ASSERT_GT(published.size(), 18u + 181u);
    Bytes patched = published;
    UCHAR* format = patched.data() + 18 + 167;  // FORMAT_TYPE of interface 1, alternate 1
    ASSERT_EQ(format[2], 0x02);
    ASSERT_EQ(format[7], 0);  // a continuous range: lower and upper bound
    const UCHAR claims[] = {255, 255, 16, 0, 0x40, 0x33, 0xD2, 0x40, 0x33, 0xD2};  // 0xD23340 = 13775680
    std::copy(std::begin(claims), std::end(claims), format + 4);
    struct Case {
        const char* name;
        const Bytes& bytes;
        ULONG rate;
        ULONG capacity;
    };
    const Case cases[] = {
        {"as published: 8 ms at 6400 Hz is less than two packets", published, 6400, 2 * 100},
        {"255 channels of 255 bytes at 13775680 Hz", patched, 13775680, 8 * 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = unitFromBytes(c.bytes, name, SpeedHint::Full);
        ASSERT_TRUE(d.has_value());
        plugUnit(std::move(*d));
        const auto pipes = select(1, 1);
        ASSERT_EQ(pipes.size(), 1u);
        ASSERT_EQ(pipes[0].MaximumPacketSize, 100);
        unit().iso().clearRecording(0x01);
        EXPECT_EQ(unit().streamRate(0x01), c.rate);  // the range's lower bound
        EXPECT_EQ(unit().iso().recording(0x01).fifoCapacity, c.capacity);

        // Full packets fill the FIFO to its start level, and it plays.
        IsoStream render(
            pdo_, pipes[0].PipeHandle, false, 8, 8 * 100, 1,
            [](_URB_ISOCH_TRANSFER& t, UCHAR* buffer) {
                std::fill(buffer, buffer + 8 * 100, 0x5A);
                layoutSlots(t, 100);
            },
            [](_URB_ISOCH_TRANSFER&, NTSTATUS status) { EXPECT_EQ(status, STATUS_SUCCESS); });
        render.start();
        advance(20);
        drain({&render});
        EXPECT_GT(unit().iso().recording(0x01).totalBytes, 0u);
        selections_.clear();
        configured_.reset();
        hc().unplug(port_);
    }
}

// A played sink sees every byte the unit plays, in order, past what the recorder
// keeps, and with the endpoint that played it.
TEST_F(IsoTest, APlayedSinkSeesEveryBytePastTheRecorder) {
    UnitDescription d = builtInUnit();
    d.behaviour.streams.recorderBytes = 1000;
    plugUnit(std::move(d));
    Bytes seen;
    std::vector<UCHAR> endpoints;
    unit().iso().setPlayedSink([&](const StreamEndpoint& ep, const UCHAR* data, ULONG length) {
        seen.insert(seen.end(), data, data + length);
        if (endpoints.empty() || endpoints.back() != ep.address) endpoints.push_back(ep.address);
    });
    const auto pipes = select(1, 1);
    FeedbackSizing sizing;
    sizing.nominal = (44100u << 16) / 8000;
    IsoStream render(
        pdo_, pipes[0].PipeHandle, false, 8, 8 * pipes[0].MaximumPacketSize, 2,
        [&](_URB_ISOCH_TRANSFER& t, UCHAR* buffer) { sizing.layout(t, buffer); }, [](_URB_ISOCH_TRANSFER&, NTSTATUS) {});
    render.start();
    advance(50);
    drain({&render});
    advance(10);  // the FIFO plays out
    const Recording r = unit().iso().recording(0x01);
    EXPECT_EQ(r.bytes.size(), 1000u);
    EXPECT_EQ(r.totalBytes, sizing.sent.size());
    EXPECT_TRUE(seen == sizing.sent) << seen.size() << " seen, " << sizing.sent.size() << " sent";
    EXPECT_EQ(endpoints, std::vector<UCHAR>{0x01});
    unit().iso().setPlayedSink({});
}

// ---- Render against drifting clocks -------------------------------------------------------

struct DriftCase {
    // Deviation of the unit's clock in parts per million; a positive value means the unit plays
    // faster than its nominal rate.
    LONG ppm;
    bool followFeedback;
};

class RenderDriftTest : public IsoTest, public ::testing::WithParamInterface<DriftCase> {};

// Ten seconds of 1 ms transfers, four in flight, sized from the unit's explicit
// feedback: the unit plays every byte sent, in order, and its FIFO neither runs
// dry nor overflows until the stream ends. Sizing from the nominal rate instead
// runs a fast unit dry, which shows the check has teeth.
TEST_P(RenderDriftTest, TheUnitPlaysWhatWasSent) {
    const DriftCase c = GetParam();
    UnitDescription d = builtInUnit();
    d.behaviour.driftPpm = c.ppm;
    plugUnit(d);
    const auto pipes = select(1, 1);  // 16-bit stereo, data 0x01 and feedback 0x81
    ASSERT_EQ(pipes.size(), 2u);
    const ULONG rate = unit().streamRate(0x01).value_or(0);
    ASSERT_EQ(rate, 44100u);

    FeedbackSizing sizing;
    sizing.followFeedback = c.followFeedback;
    // The nominal rate per microframe in 16.16, rounded down: 44100 Hz gives 361267. The widening
    // to 64 bits is needed because 44100 shifted left by 16 does not fit in 32.
    sizing.nominal = static_cast<ULONG>((static_cast<ULONG64>(rate) << 16) / 8000);
    // Ten seconds of 4-byte frames at 44100 Hz come to about 1.8 million bytes, so the vector does
    // not reallocate while completions append to it.
    sizing.sent.reserve(10 * 1024 * 1024);
    std::atomic<int> badFeedback{0};
    IsoStream feedback(
        pdo_, pipes[1].PipeHandle, true, 1, 4, 2, [](_URB_ISOCH_TRANSFER& t, UCHAR*) { layoutSlots(t, 4); },
        [&](_URB_ISOCH_TRANSFER& t, NTSTATUS status) {
            // A failed or odd-sized read is only counted. The last good value stays in force, so
            // sizing never uses stale buffer contents.
            if (!NT_SUCCESS(status) || t.IsoPacket[0].Length != 4) {
                badFeedback.fetch_add(1);
                return;
            }
            sizing.feedback.store(le(static_cast<UCHAR*>(t.TransferBuffer), 4));
        });
    IsoStream render(
        pdo_, pipes[0].PipeHandle, false, 8, 8 * pipes[0].MaximumPacketSize, 4,
        [&](_URB_ISOCH_TRANSFER& t, UCHAR* buffer) { sizing.layout(t, buffer); },
        [&](_URB_ISOCH_TRANSFER& t, NTSTATUS) { sizing.lastStartFrame = std::max<ULONG64>(sizing.lastStartFrame, t.StartFrame); });
    // Feedback starts first, but no read has completed when render lays out its first transfers,
    // so those are sized from the nominal figure.
    feedback.start();
    render.start();
    advance(10'000);
    // Render has to stop and finish before the recording is compared with what was sent, since
    // bytes of a transfer in flight are in sent but not yet in the unit.
    drain({&render, &feedback});
    advance(10);  // the FIFO plays out and runs dry

    EXPECT_EQ(render.failures(), 0u);
    EXPECT_EQ(badFeedback.load(), 0);
    EXPECT_TRUE(render.completedAtDispatch());
    const Recording r = unit().iso().recording(0x01);
    EXPECT_TRUE(r.overruns.empty());
    if (c.followFeedback) {
        EXPECT_EQ(r.totalBytes, sizing.sent.size());
        EXPECT_TRUE(r.bytes == sizing.sent) << r.bytes.size() << " played, " << sizing.sent.size() << " sent";
        // One underrun only: the end of the stream, after the last transfer's frame.
        ASSERT_EQ(r.underruns.size(), 1u);
        // The latest start frame of any completed render transfer marks the end of the data, so an
        // underrun before it would mean a gap inside the stream.
        EXPECT_GT(r.underruns[0].frame, sizing.lastStartFrame);
        // Feedback carried the drift: ppm * 5.5125 samples * 65536 per microframe.
        const double expected = rate * (1 + c.ppm / 1e6) / 8000 * 65536;
        // At +500 ppm the exact figure is about 361447.8, so the last value read is 361447 or
        // 361448. The tolerance of 1 covers that dither.
        EXPECT_NEAR(static_cast<double>(sizing.feedback.load()), expected, 1.0);
    } else {
        // At +500 ppm the unit drains about 88 bytes a second more than nominal sizing supplies. A
        // start level of 2 ms, some 353 bytes, lasts about 4 seconds, well within the ten. A
        // further underrun follows when the stream ends.
        ASSERT_GE(r.underruns.size(), 2u);  // dry long before the end
        EXPECT_LT(r.underruns[0].frame, sizing.lastStartFrame);
    }
}

INSTANTIATE_TEST_SUITE_P(Drift, RenderDriftTest,
                         ::testing::Values(DriftCase{-500, true}, DriftCase{0, true}, DriftCase{500, true},
                                           DriftCase{500, false}),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // sign is spelled out: -500 becomes minus500ppm, and zero becomes
                             // plus0ppm.
                             return std::string(info.param.ppm < 0 ? "minus" : "plus") +
                                    std::to_string(std::abs(info.param.ppm)) +
                                    (info.param.followFeedback ? "ppm" : "ppmNominalSizing");
                         });

// Render slaved to capture: each OUT packet carries as many samples as an IN
// packet brought, a few frames later. At +500 ppm the unit still plays every byte
// and its FIFO holds its level.
TEST_F(IsoTest, ImplicitFeedbackRenderFollowsTheCapturePackets) {
    UnitDescription d = uac2ImplicitFeedback();
    d.behaviour.driftPpm = 500;
    plugUnit(d);
    const auto render = select(1, 1);  // 24 bits in 3-byte subslots: 6-byte frames
    const auto capture = select(2, 1);
    ASSERT_EQ(render.size(), 1u);
    ASSERT_EQ(capture.size(), 1u);
    constexpr ULONG kFrame = 6;
    // Both counters run freely and are reduced modulo this size. At 8 packets a millisecond the
    // ring holds 512 ms of sizes, so render may lag capture by up to that much before an unread
    // size is overwritten.
    constexpr ULONG kRing = 4096;
    std::vector<ULONG> sizes(kRing);  // capture packet sizes, in the order received
    std::atomic<ULONG64> received{0};
    // Number of capture sizes already spent on render packets. Packets sent at the nominal size do
    // not advance it, so no capture size is skipped.
    ULONG64 used = 0;
    Bytes sent;
    sent.reserve(8 * 1024 * 1024);
    const ULONG room = capture[0].MaximumPacketSize;
    IsoStream in(
        pdo_, capture[0].PipeHandle, true, 8, 8 * room, 4, [&](_URB_ISOCH_TRANSFER& t, UCHAR*) { layoutSlots(t, room); },
        [&](_URB_ISOCH_TRANSFER& t, NTSTATUS) {
            for (ULONG i = 0; i < t.NumberOfPackets; ++i) sizes[received.fetch_add(1) % kRing] = t.IsoPacket[i].Length;
        });
    const ULONG nominal = 48000 / 8000;  // the unit runs at its lowest rate, 44100: 5 or 6 frames
    IsoStream out(pdo_, render[0].PipeHandle, false, 8, 8 * render[0].MaximumPacketSize, 4,
                  [&](_URB_ISOCH_TRANSFER& t, UCHAR* buffer) {
                      ULONG s[64];
                      for (ULONG i = 0; i < t.NumberOfPackets; ++i) {
                          // Before capture has delivered, the nominal size.
                          s[i] = used < received.load() ? sizes[used++ % kRing] : nominal * kFrame;
                      }
                      layoutPackets(t, s);
                      for (ULONG b = 0; b < t.TransferBufferLength; ++b) {
                          buffer[b] = patternByte(sent.size());
                          sent.push_back(buffer[b]);
                      }
                  },
                  [](_URB_ISOCH_TRANSFER&, NTSTATUS) {});
    in.start();
    // Capture gets a head start of 3 ms, which brings at most 24 packet sizes. The four render
    // transfers in flight need 32, so the first ones can still fall back on nominal packets of 36
    // bytes.
    advance(3);
    out.start();
    advance(5000);
    drain({&out, &in});
    const Recording r = unit().iso().recording(0x01);
    EXPECT_TRUE(r.overruns.empty());
    // The text after the check is evaluated only when the check fails, so the first underrun is
    // read only if there is one.
    EXPECT_TRUE(r.underruns.empty()) << r.underruns.size() << " underruns, first at " << r.underruns[0].frame;
    ASSERT_LE(r.bytes.size(), sent.size());
    // The test ends without letting the FIFO run out, so the recording is a prefix of what was
    // sent and only that much is compared.
    EXPECT_TRUE(std::equal(r.bytes.begin(), r.bytes.end(), sent.begin()));
    // What is not yet played sits in the FIFO, about the start level (2 ms).
    EXPECT_EQ(r.bytes.size() + r.fifoBytes, sent.size());
    // The bound is 2112 bytes, which is 8 ms at 44 frames of 6 bytes per millisecond. A FIFO that
    // kept gaining from wrong packet sizes would climb past it.
    EXPECT_LT(r.fifoBytes, 4 * 44 * kFrame * 2);
}

// ---- Capture and feedback reads ----------------------------------------------------------------

TEST_F(IsoTest, CaptureDeliversTheCounterWithNoFrameLostOrRepeated) {
    UnitDescription d = builtInUnit();
    d.behaviour.driftPpm = -500;
    plugUnit(d);
    const auto pipes = select(2, 1);  // 16-bit stereo on 0x82
    ASSERT_EQ(pipes.size(), 1u);
    const SampleFormat format{2, 2, 16};
    const ULONG room = pipes[0].MaximumPacketSize;
    // The scan keeps its place in the counter between calls, so packets must be fed in the order
    // they arrived. The second stream below goes on with the same object.
    CounterScan scan;
    ULONG64 bytes = 0;
    std::map<ULONG, ULONG64> sizes;
    IsoStream in(
        pdo_, pipes[0].PipeHandle, true, 8, 8 * room, 3, [&](_URB_ISOCH_TRANSFER& t, UCHAR*) { layoutSlots(t, room); },
        [&](_URB_ISOCH_TRANSFER& t, NTSTATUS status) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            for (ULONG i = 0; i < t.NumberOfPackets; ++i) {
                // The packet array is indexed through the address of its first element because it
                // extends past its declared length.
                const USBD_ISO_PACKET_DESCRIPTOR& p = (&t.IsoPacket[0])[i];
                EXPECT_EQ(p.Status, USBD_STATUS_SUCCESS);
                // Each packet sits at its own slot offset and usually fills only part of the slot,
                // so packets are scanned one at a time and the gaps are left out.
                scan.scan(static_cast<UCHAR*>(t.TransferBuffer) + p.Offset, p.Length, format);
                bytes += p.Length;
                ++sizes[p.Length];
            }
        });
    in.start();
    advance(2000);
    drain({&in});
    EXPECT_EQ(scan.breaks, 0u);
    EXPECT_EQ(scan.corrupt, 0u);
    // This equality holds only once drained: frames the unit has sent into a transfer still in
    // flight would not have been scanned yet.
    EXPECT_EQ(scan.frames, unit().iso().framesSent(0x82));
    // 44100 Hz at -500 ppm: 5.51 samples per microframe, so packets of 5 and 6 frames,
    // and two seconds carry 88156 frames, give or take the packets in flight.
    EXPECT_EQ(sizes.size(), 2u);
    EXPECT_TRUE(sizes.count(20) && sizes.count(24));
    // The tolerance is three transfers of 8 packets with up to 6 frames each, or 144 frames.
    EXPECT_NEAR(static_cast<double>(bytes / 4), 2 * 44100 * 0.9995, 3 * 8 * 6.0);

    // A pause in polling loses the frames of the pause: the scan sees one break.
    IsoStream again(
        pdo_, pipes[0].PipeHandle, true, 8, 8 * room, 3, [&](_URB_ISOCH_TRANSFER& t, UCHAR*) { layoutSlots(t, room); },
        [&](_URB_ISOCH_TRANSFER& t, NTSTATUS) {
            for (ULONG i = 0; i < t.NumberOfPackets; ++i) {
                const USBD_ISO_PACKET_DESCRIPTOR& p = (&t.IsoPacket[0])[i];
                scan.scan(static_cast<UCHAR*>(t.TransferBuffer) + p.Offset, p.Length, format);
            }
        });
    // About 220 frames pass unread in 5 ms. That is far short of the counter's wrap at 8192, so
    // the jump cannot look like an unbroken count.
    advance(5);
    again.start();
    advance(10);
    drain({&again});
    EXPECT_EQ(scan.breaks, 1u);
}

TEST_F(IsoTest, FullSpeedFeedbackIsTenFourteenInThreeBytes) {
    UnitDescription d = uac1FullSpeedDuplex();
    d.behaviour.driftPpm = 250;
    plugUnit(d);
    const auto pipes = select(1, 1);  // data 0x01, synch 0x81 named by bSynchAddress
    ASSERT_EQ(pipes.size(), 2u);
    ASSERT_EQ(unit().streamRate(0x81), 44100u);
    // Four slots of 3 bytes, filled with 0xEE so that bytes the unit did not write do not read as
    // a plausible value.
    Bytes buffer(12, 0xEE);
    std::vector<UCHAR> memory(GET_ISO_URB_SIZE(4), 0);
    auto& t = reinterpret_cast<PURB>(memory.data())->UrbIsochronousTransfer;
    t.Hdr.Length = static_cast<USHORT>(GET_ISO_URB_SIZE(4));
    t.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    t.PipeHandle = pipes[1].PipeHandle;
    t.TransferFlags = USBD_START_ISO_TRANSFER_ASAP | USBD_TRANSFER_DIRECTION_IN;
    t.TransferBuffer = buffer.data();
    t.NumberOfPackets = 4;
    layoutSlots(t, 3);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, pdo_, nullptr, 0, nullptr, 0, TRUE, &done, &iosb);
    // The URB travels in the next stack location and must be set before the call. The transfer
    // lies at the start of the URB union, so its address serves as the URB's.
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &t;
    ASSERT_EQ(IofCallDriver(pdo_, irp), STATUS_PENDING);
    // The clock must move before the wait: the wait has no timeout, and the transfer completes
    // only as frames pass.
    advance(5);
    ASSERT_EQ(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    // The exact product is about 722715.03, so a value is this floor or, now and then, one more.
    const ULONG floor = feedbackFloor({44100, 250}, false);  // 44.111025 * 16384
    EXPECT_EQ(floor, 722715u);
    for (ULONG i = 0; i < 4; ++i) {
        EXPECT_EQ(t.IsoPacket[i].Length, 3u);
        const ULONG v = le(buffer.data() + 3 * i, 3);
        EXPECT_TRUE(v == floor || v == floor + 1) << v;
    }
}

// At full speed the stack polls an isochronous endpoint every frame whatever its
// bInterval: the pipe reports Interval 1, a capture read of 4 packets spans 4
// frames, and each packet carries a millisecond of samples.
TEST_F(IsoTest, FullSpeedIsochronousPipesRunEveryFrameWhateverBInterval) {
    plugUnit(uac1FullSpeedLongInterval());
    const auto pipes = select(2, 1);
    ASSERT_EQ(pipes.size(), 1u);
    EXPECT_EQ(pipes[0].Interval, 1u);
    const ULONG room = pipes[0].MaximumPacketSize;
    Bytes buffer(4 * room);
    std::vector<UCHAR> memory(GET_ISO_URB_SIZE(4), 0);
    auto& t = reinterpret_cast<PURB>(memory.data())->UrbIsochronousTransfer;
    t.Hdr.Length = static_cast<USHORT>(GET_ISO_URB_SIZE(4));
    t.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    t.PipeHandle = pipes[0].PipeHandle;
    t.TransferFlags = USBD_START_ISO_TRANSFER_ASAP | USBD_TRANSFER_DIRECTION_IN;
    t.TransferBuffer = buffer.data();
    t.NumberOfPackets = 4;
    layoutSlots(t, room);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, pdo_, nullptr, 0, nullptr, 0, TRUE, &done, &iosb);
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &t;
    ASSERT_EQ(IofCallDriver(pdo_, irp), STATUS_PENDING);
    advance(4);
    EXPECT_EQ(KeReadStateEvent(&done), 0);  // the last packet's frame is the fourth
    advance(1);
    ASSERT_NE(KeReadStateEvent(&done), 0);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    for (ULONG i = 1; i < 4; ++i) {  // 44.1 frames of 4 bytes a millisecond
        EXPECT_GE(t.IsoPacket[i].Length, 44u * 4) << i;
        EXPECT_LE(t.IsoPacket[i].Length, 45u * 4) << i;
    }
}

// ---- Scheduling ----------------------------------------------------------------------------------

class ScheduleTest : public IsoTest {
protected:
    // After this, pipes_[0] is the OUT data pipe 0x01 and pipes_[1] the feedback pipe 0x81.
    void SetUp() override {
        IsoTest::SetUp();
        plugUnit(builtInUnit());
        pipes_ = select(1, 1);
        ASSERT_EQ(pipes_.size(), 2u);
    }
    // An OUT transfer of `packets` packets of 24 bytes, filled with `fill`.
    struct Out {
        // The URB, the data, the event and the status block are all used until the transfer
        // completes, so an Out must stay alive and at one address until then. That is why out()
        // hands it over in a unique_ptr.
        std::vector<UCHAR> memory;
        Bytes buffer;
        PIRP irp = nullptr;
        KEVENT done;
        IO_STATUS_BLOCK iosb{};
        _URB_ISOCH_TRANSFER& t() { return reinterpret_cast<PURB>(memory.data())->UrbIsochronousTransfer; }
    };
    // Eight packets fill one frame, so 16 packets span two. A packet of 24 bytes holds 6 stereo
    // 16-bit frames. The start frame counts only when the flags lack ASAP.
    std::unique_ptr<Out> out(ULONG packets, ULONG flags, ULONG startFrame = 0, UCHAR fill = 0x11) {
        auto o = std::make_unique<Out>();
        o->memory.assign(GET_ISO_URB_SIZE(packets), 0);
        o->buffer.assign(packets * 24, fill);
        _URB_ISOCH_TRANSFER& t = o->t();
        t.Hdr.Length = static_cast<USHORT>(GET_ISO_URB_SIZE(packets));
        t.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        t.PipeHandle = pipes_[0].PipeHandle;
        t.TransferFlags = flags;
        t.TransferBuffer = o->buffer.data();
        t.TransferBufferLength = packets * 24;
        t.StartFrame = startFrame;
        t.NumberOfPackets = packets;
        // Only offsets are set for OUT: a packet's length is the distance to the next offset, and
        // the last packet ends at TransferBufferLength.
        for (ULONG i = 0; i < packets; ++i) t.IsoPacket[i].Offset = i * 24;
        return o;
    }
    // Returns the immediate status. STATUS_PENDING means the transfer is queued and the clock must
    // advance before it completes; the final status then appears in iosb.
    NTSTATUS send(Out& o) {
        KeInitializeEvent(&o.done, NotificationEvent, FALSE);
        o.irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, pdo_, nullptr, 0, nullptr, 0, TRUE, &o.done,
                                              &o.iosb);
        IoGetNextIrpStackLocation(o.irp)->Parameters.Others.Argument1 = &o.t();
        return IofCallDriver(pdo_, o.irp);
    }
    // Reads the event without waiting. A notification event stays set, so this may be asked
    // repeatedly.
    bool completed(Out& o) { return KeReadStateEvent(&o.done) != 0; }
    std::vector<USBD_PIPE_INFORMATION> pipes_;
};

// ASAP continues the pipe's stream at the frame it tracks, even one that has
// passed: what falls in passed frames is late and never goes out. Only a reset,
// a new pipe or 1024 idle frames start the stream afresh.
TEST_F(ScheduleTest, AsapContinuesTheTrackedFrameEvenWhenItHasPassed) {
    const ULONG now = hc().currentFrame();
    auto a = out(16, USBD_START_ISO_TRANSFER_ASAP, 0, 0x0A), b = out(8, USBD_START_ISO_TRANSFER_ASAP, 0, 0x0B);
    ASSERT_EQ(send(*a), STATUS_PENDING);
    ASSERT_EQ(send(*b), STATUS_PENDING);
    EXPECT_EQ(a->t().StartFrame, now + 1);
    EXPECT_EQ(b->t().StartFrame, now + 3);  // right after a's two frames
    advance(10);
    ASSERT_TRUE(completed(*b));

    // Ten idle frames later the stream still continues at now + 4: all late.
    auto late = out(8, USBD_START_ISO_TRANSFER_ASAP, 0, 0x0C);
    ASSERT_EQ(send(*late), STATUS_PENDING);
    EXPECT_EQ(late->t().StartFrame, now + 4);
    advance(1);
    ASSERT_TRUE(completed(*late));
    EXPECT_EQ(late->iosb.Status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(late->t().Hdr.Status, USBD_STATUS_ISOCH_REQUEST_FAILED);
    EXPECT_EQ(late->t().ErrorCount, 8u);
    EXPECT_EQ(late->t().TransferBufferLength, 0u);
    for (ULONG i = 0; i < 8; ++i) EXPECT_EQ(late->t().IsoPacket[i].Status, USBD_STATUS_ISO_NOT_ACCESSED_LATE) << i;

    // Partly late: a transfer reaching past the current frame sends the rest.
    const ULONG behind = hc().currentFrame() - (now + 5);
    auto partly = out(8 * (behind + 2), USBD_START_ISO_TRANSFER_ASAP, 0, 0x0D);
    ASSERT_EQ(send(*partly), STATUS_PENDING);
    EXPECT_EQ(partly->t().StartFrame, now + 5);
    advance(4);
    ASSERT_TRUE(completed(*partly));
    EXPECT_EQ(partly->iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(partly->t().ErrorCount, 8 * (behind + 1));  // the passed frames and the current one
    EXPECT_EQ(partly->t().IsoPacket[8 * (behind + 1) - 1].Status, USBD_STATUS_ISO_NOT_ACCESSED_LATE);
    EXPECT_EQ(partly->t().IsoPacket[8 * (behind + 1)].Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(partly->t().TransferBufferLength, 8u * 24);
    // The unit got a's and b's bytes, then only the packets of partly that went out
    // (waiting in its FIFO for its start level).
    Bytes played(16 * 24, 0x0A);
    played.insert(played.end(), 8 * 24, 0x0B);
    const Recording r = unit().iso().recording(0x01);
    EXPECT_EQ(r.bytes, played);
    EXPECT_EQ(r.fifoBytes, 8u * 24);

    // A reset starts afresh at the next frame.
    URB reset{};
    reset.UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
    reset.UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    reset.UrbPipeRequest.PipeHandle = pipes_[0].PipeHandle;
    ASSERT_EQ(submitUrb(pdo_, &reset), STATUS_SUCCESS);
    auto fresh = out(8, USBD_START_ISO_TRANSFER_ASAP);
    ASSERT_EQ(send(*fresh), STATUS_PENDING);
    EXPECT_EQ(fresh->t().StartFrame, hc().currentFrame() + 1);
    advance(2);
    ASSERT_TRUE(completed(*fresh));
    EXPECT_EQ(fresh->iosb.Status, STATUS_SUCCESS);

    // 1023 idle frames keep the tracking, 1024 end it.
    advance(1022);
    auto kept = out(8, USBD_START_ISO_TRANSFER_ASAP);
    ASSERT_EQ(send(*kept), STATUS_PENDING);
    EXPECT_EQ(kept->t().StartFrame, fresh->t().StartFrame + 1);
    advance(1025);
    auto restarted = out(8, USBD_START_ISO_TRANSFER_ASAP);
    ASSERT_EQ(send(*restarted), STATUS_PENDING);
    EXPECT_EQ(restarted->t().StartFrame, hc().currentFrame() + 1);
    advance(2);
    EXPECT_EQ(restarted->iosb.Status, STATUS_SUCCESS);
}

// An explicit start frame lies less than 1024 frames from the current one, ahead
// or behind: a passed frame is accepted and its packets are late, the rest go out.
TEST_F(ScheduleTest, ExplicitStartFramesMustBeInRangeAndFree) {
    advance(1100);
    const ULONG now = hc().currentFrame();
    auto queued = out(16, 0, now + 4);  // frames now+4 and now+5
    ASSERT_EQ(send(*queued), STATUS_PENDING);
    struct Case {
        const char* name;
        ULONG start;
        bool accepted;
        ULONG late;  // packets dropped as late; all 16 fail the URB
    };
    const Case cases[] = {
        {"the current frame", now, true, 8},
        {"a past frame", now - 3, true, 16},
        {"1023 behind", now - 1023, true, 16},
        {"1024 behind", now - 1024, false, 0},
        {"1024 ahead", now + 1024, false, 0},
        {"overlaps the queued transfer", now + 5, false, 0},
        {"ends where the queued one starts", now + 2, true, 0},
        {"the frame after it", now + 6, true, 0},
        {"1023 ahead", now + 1023, true, 0},
    };
    std::vector<std::unique_ptr<Out>> kept;
    for (const Case& c : cases) {
        kept.push_back(out(16, 0, c.start));
        const NTSTATUS status = send(*kept.back());
        EXPECT_EQ(status, c.accepted ? STATUS_PENDING : STATUS_UNSUCCESSFUL) << c.name;
        if (!c.accepted) {
            EXPECT_EQ(kept.back()->t().Hdr.Status, USBD_STATUS_BAD_START_FRAME) << c.name;
        }
    }
    advance(1100);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        Out& o = *kept[i];
        if (!c.accepted) continue;
        ASSERT_TRUE(completed(o)) << c.name;
        EXPECT_EQ(o.iosb.Status, c.late == 16 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS) << c.name;
        EXPECT_EQ(o.t().StartFrame, c.start) << c.name;
        EXPECT_EQ(o.t().ErrorCount, c.late) << c.name;
        for (ULONG p = 0; p < 16; ++p) {
            EXPECT_EQ(o.t().IsoPacket[p].Status, p < c.late ? USBD_STATUS_ISO_NOT_ACCESSED_LATE : USBD_STATUS_SUCCESS)
                << c.name << " packet " << p;
        }
    }
}

TEST_F(ScheduleTest, StartFramesWrapAtThirtyTwoBits) {
    // Puts the current frame at 0xFFFFFFFE, so the next frame is the last one before the wrap.
    hc().setFrameBase(0xFFFFFFFEu - hc().currentFrame());
    auto a = out(8, USBD_START_ISO_TRANSFER_ASAP), b = out(24, USBD_START_ISO_TRANSFER_ASAP);
    ASSERT_EQ(send(*a), STATUS_PENDING);
    ASSERT_EQ(send(*b), STATUS_PENDING);
    EXPECT_EQ(a->t().StartFrame, 0xFFFFFFFFu);
    EXPECT_EQ(b->t().StartFrame, 0u);
    // The 24 packets of b take frames 0, 1 and 2, so 3 is the first free frame. It is numerically
    // below the current frame but five ahead modulo 2^32, so it must count as ahead.
    auto c = out(8, 0, 3);
    EXPECT_EQ(send(*c), STATUS_PENDING);
    advance(6);
    EXPECT_TRUE(completed(*a) && completed(*b) && completed(*c));
    EXPECT_EQ(c->iosb.Status, STATUS_SUCCESS);
}

TEST_F(ScheduleTest, AUrbCarriesAtMostSixtyFourPackets) {
    // Seventy-two packets make nine whole frames, so the refusal comes from the count and not from
    // a partly filled frame.
    auto big = out(72, USBD_START_ISO_TRANSFER_ASAP);
    EXPECT_EQ(send(*big), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(big->t().Hdr.Status, USBD_STATUS_INVALID_PARAMETER);
    auto most = out(64, USBD_START_ISO_TRANSFER_ASAP);
    EXPECT_EQ(send(*most), STATUS_PENDING);
    advance(9);
    EXPECT_TRUE(completed(*most));
}

// The bytes of a packet are read at its frame: what the driver writes into an
// in-flight transfer before then is what the unit receives.
TEST_F(ScheduleTest, OutBytesAreReadAtTheirFrameNotAtSubmission) {
    const ULONG now = hc().currentFrame();
    auto o = out(16, 0, now + 3, 0x11);
    ASSERT_EQ(send(*o), STATUS_PENDING);
    advance(2);
    // The second frame's packets begin at byte 192. This 0x22 is overwritten before that frame
    // goes out, so it would show up in the recording only if the bytes were read too early.
    std::fill(o->buffer.begin() + 8 * 24, o->buffer.end(), 0x22);  // the second frame's packets
    advance(1);                                                   // frame now+3 goes out
    std::fill(o->buffer.begin(), o->buffer.end(), 0x33);          // too late for the first frame
    advance(10);
    ASSERT_TRUE(completed(*o));
    const Recording r = unit().iso().recording(0x01);
    Bytes expected(8 * 24, 0x11);
    expected.insert(expected.end(), 8 * 24, 0x33);
    EXPECT_EQ(r.bytes, expected);
    EXPECT_EQ(r.totalBytes, 16u * 24);
}

// ---- Faults ------------------------------------------------------------------------------------

TEST_F(ScheduleTest, PacketErrorsLoseTheirBytesAndCountInTheUrb) {
    // The fault skips one transfer and then strikes once, so it hits packet 2 of the second
    // transfer and leaves the first untouched.
    unit().iso().addFault(IsoFault::packetError(0x01, USBD_STATUS_ISO_TD_ERROR).atPacket(2).after(1).only(1));
    auto first = out(8, USBD_START_ISO_TRANSFER_ASAP, 0, 0x01);
    auto second = out(8, USBD_START_ISO_TRANSFER_ASAP, 0, 0x02);
    ASSERT_EQ(send(*first), STATUS_PENDING);
    ASSERT_EQ(send(*second), STATUS_PENDING);
    advance(10);
    ASSERT_TRUE(completed(*first) && completed(*second));
    EXPECT_EQ(first->t().ErrorCount, 0u);
    EXPECT_EQ(second->iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(second->t().Hdr.Status, USBD_STATUS_SUCCESS);
    // One bad packet out of eight is reported in ErrorCount and in that packet's status, while the
    // URB as a whole still succeeds.
    EXPECT_EQ(second->t().ErrorCount, 1u);
    EXPECT_EQ(second->t().IsoPacket[2].Status, USBD_STATUS_ISO_TD_ERROR);
    EXPECT_EQ(second->t().IsoPacket[3].Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(unit().iso().recording(0x01).totalBytes, 15u * 24);

    // Every packet failing fails the URB.
    unit().iso().addFault(IsoFault::packetError(0x01, USBD_STATUS_DATA_BUFFER_ERROR).only(1));
    auto third = out(8, USBD_START_ISO_TRANSFER_ASAP);
    ASSERT_EQ(send(*third), STATUS_PENDING);
    advance(3);
    ASSERT_TRUE(completed(*third));
    EXPECT_EQ(third->iosb.Status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(third->t().Hdr.Status, USBD_STATUS_ISOCH_REQUEST_FAILED);
    EXPECT_EQ(third->t().ErrorCount, 8u);
}

TEST_F(ScheduleTest, AFailingFirstFeedbackReadThenValues) {
    unit().iso().addFault(IsoFault::failTransfer(0x81).only(1));
    std::vector<std::pair<NTSTATUS, ULONG>> reads;
    IsoStream feedback(
        pdo_, pipes_[1].PipeHandle, true, 1, 4, 3, [](_URB_ISOCH_TRANSFER& t, UCHAR*) { layoutSlots(t, 4); },
        [&](_URB_ISOCH_TRANSFER& t, NTSTATUS status) {
            reads.emplace_back(status, NT_SUCCESS(status) ? le(static_cast<UCHAR*>(t.TransferBuffer), 4) : 0);
            if (!NT_SUCCESS(status)) {
                EXPECT_EQ(t.Hdr.Status, USBD_STATUS_ISOCH_REQUEST_FAILED);
                EXPECT_EQ(t.IsoPacket[0].Status, USBD_STATUS_DEV_NOT_RESPONDING);
                EXPECT_EQ(t.IsoPacket[0].Length, 0u);
            }
        });
    feedback.start();
    advance(6);
    drain({&feedback});
    ASSERT_GE(reads.size(), 3u);
    EXPECT_EQ(reads[0].first, STATUS_UNSUCCESSFUL);
    const ULONG floor = feedbackFloor({44100, 0}, true);
    for (size_t i = 1; i < reads.size(); ++i) {
        EXPECT_EQ(reads[i].first, STATUS_SUCCESS);
        EXPECT_TRUE(reads[i].second == floor || reads[i].second == floor + 1) << reads[i].second;
    }
    EXPECT_EQ(unit().iso().lastFeedback(0x81), reads.back().second);
}

TEST_F(ScheduleTest, ShortAndEmptyPacketsFromTheUnit) {
    const auto capture = select(2, 1);
    unit().iso().addFault(IsoFault::shortPacket(0x82, 8).atPacket(1).only(1));
    unit().iso().addFault(IsoFault::shortPacket(0x81, 0).only(1));
    std::vector<ULONG> lengths;
    IsoStream in(
        pdo_, capture[0].PipeHandle, true, 8, 8 * 64, 2, [](_URB_ISOCH_TRANSFER& t, UCHAR*) { layoutSlots(t, 64); },
        [&](_URB_ISOCH_TRANSFER& t, NTSTATUS) {
            for (ULONG i = 0; i < 8; ++i) lengths.push_back(t.IsoPacket[i].Length);
        });
    ULONG feedbackLength = 99;
    IsoStream fb(
        pdo_, pipes_[1].PipeHandle, true, 1, 4, 3, [](_URB_ISOCH_TRANSFER& t, UCHAR*) { layoutSlots(t, 4); },
        [&](_URB_ISOCH_TRANSFER& t, NTSTATUS status) {
            if (feedbackLength == 99) feedbackLength = t.IsoPacket[0].Length;
            EXPECT_EQ(status, STATUS_SUCCESS);
        });
    in.start();
    fb.start();
    advance(3);
    drain({&in, &fb});
    ASSERT_GE(lengths.size(), 8u);
    EXPECT_EQ(lengths[1], 8u);  // two frames of the five or six the unit had
    EXPECT_GE(lengths[0], 20u);
    EXPECT_EQ(feedbackLength, 0u);
}

// At completion TransferBufferLength holds the bytes that went over the wire, not
// the length submitted: what a driver reading it back must bound itself by.
TEST_F(ScheduleTest, TheUrbReportsTheBytesItMoved) {
    const auto capture = select(2, 1);
    unit().iso().addFault(IsoFault::packetError(0x01).atPacket(2).only(1));
    unit().iso().addFault(IsoFault::failTransfer(0x01).after(1).only(1));
    unit().iso().addFault(IsoFault::shortPacket(0x82, 8).atPacket(1).only(1));
    auto partly = out(8, USBD_START_ISO_TRANSFER_ASAP);
    auto failed = out(8, USBD_START_ISO_TRANSFER_ASAP);
    auto recorded = out(8, USBD_START_ISO_TRANSFER_ASAP);
    recorded->buffer.assign(8 * 64, 0);
    _URB_ISOCH_TRANSFER& in = recorded->t();
    in.PipeHandle = capture[0].PipeHandle;
    in.TransferFlags |= USBD_TRANSFER_DIRECTION_IN;
    in.TransferBuffer = recorded->buffer.data();
    layoutSlots(in, 64);
    for (Out* o : {partly.get(), failed.get(), recorded.get()}) ASSERT_EQ(send(*o), STATUS_PENDING);
    advance(4);
    ASSERT_TRUE(completed(*partly) && completed(*failed) && completed(*recorded));
    EXPECT_EQ(partly->t().TransferBufferLength, 7u * 24);  // packet 2 failed
    EXPECT_EQ(failed->t().TransferBufferLength, 0u);
    ULONG sum = 0;
    for (ULONG i = 0; i < 8; ++i) sum += in.IsoPacket[i].Length;
    EXPECT_EQ(in.IsoPacket[1].Length, 8u);
    EXPECT_LT(sum, 8u * 64);
    EXPECT_EQ(in.TransferBufferLength, sum);

    // A transfer that never ran moved nothing.
    auto aborted = out(8, 0, hc().currentFrame() + 50);
    ASSERT_EQ(send(*aborted), STATUS_PENDING);
    URB abort{};
    abort.UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
    abort.UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
    abort.UrbPipeRequest.PipeHandle = pipes_[0].PipeHandle;
    ASSERT_EQ(submitUrb(pdo_, &abort), STATUS_SUCCESS);
    ASSERT_TRUE(completed(*aborted));
    EXPECT_EQ(aborted->iosb.Status, STATUS_CANCELLED);
    EXPECT_EQ(aborted->t().TransferBufferLength, 0u);
}

// No handshake, no halt: a transfer the unit fails ends with
// USBD_STATUS_ISOCH_REQUEST_FAILED and its packets' own status, and the next one
// goes through without a pipe reset. A unit gone fails what is queued and what comes.
TEST_F(ScheduleTest, IsochronousFaultsNeverHaltTheEndpoint) {
    unit().iso().addFault(IsoFault::failTransfer(0x01, USBD_STATUS_XACT_ERROR).only(1));
    unit().iso().addFault(IsoFault::packetError(0x01, USBD_STATUS_ISO_TD_ERROR).atPacket(4).after(1).only(1));
    auto failed = out(8, USBD_START_ISO_TRANSFER_ASAP), partly = out(8, USBD_START_ISO_TRANSFER_ASAP),
         clean = out(8, USBD_START_ISO_TRANSFER_ASAP);
    for (Out* o : {failed.get(), partly.get(), clean.get()}) ASSERT_EQ(send(*o), STATUS_PENDING);
    advance(5);
    ASSERT_TRUE(completed(*failed) && completed(*partly) && completed(*clean));
    EXPECT_EQ(failed->iosb.Status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(failed->t().Hdr.Status, USBD_STATUS_ISOCH_REQUEST_FAILED);
    EXPECT_EQ(failed->t().ErrorCount, 8u);
    EXPECT_EQ(failed->t().IsoPacket[0].Status, USBD_STATUS_XACT_ERROR);
    EXPECT_EQ(partly->iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(partly->t().Hdr.Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(partly->t().ErrorCount, 1u);
    EXPECT_EQ(partly->t().IsoPacket[4].Status, USBD_STATUS_ISO_TD_ERROR);
    EXPECT_EQ(partly->t().IsoPacket[5].Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(clean->iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(clean->t().ErrorCount, 0u);
    EXPECT_EQ(unit().iso().recording(0x01).totalBytes + unit().iso().recording(0x01).fifoBytes, 15u * 24);
    RequestMatch clearFeature;
    clearFeature.bRequest = USB_REQUEST_CLEAR_FEATURE;
    EXPECT_TRUE(unit().setups(clearFeature).empty());

    auto queued = out(8, USBD_START_ISO_TRANSFER_ASAP);
    ASSERT_EQ(send(*queued), STATUS_PENDING);
    ObReferenceObject(pdo_);  // with no driver attached, unplug deletes the PDO
    hc().unplug(port_);
    ASSERT_TRUE(completed(*queued));
    EXPECT_EQ(queued->iosb.Status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(queued->t().Hdr.Status, USBD_STATUS_DEVICE_GONE);
    auto after = out(8, USBD_START_ISO_TRANSFER_ASAP);
    EXPECT_EQ(send(*after), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(after->t().Hdr.Status, USBD_STATUS_DEVICE_GONE);
    ObDereferenceObject(pdo_);
}

// Too much data overflows the FIFO; none runs it dry: both are counted with their frame.
TEST_F(ScheduleTest, OverrunsAndUnderrunsCarryTheirFrame) {
    const ULONG now = hc().currentFrame();
    // 44100 Hz stereo 16-bit: the FIFO holds 8 ms (1408 bytes); 64 packets of 24 bytes
    // (6 frames each, more than the 5.5 the unit plays) overflow it in the end.
    std::vector<std::unique_ptr<Out>> burst;
    // Twelve transfers supply 96 ms at 192 bytes a millisecond, while the unit plays about 176.
    // The surplus of nearly 16 needs some 68 ms to climb from a 2 ms start level to 1408 bytes, so
    // the overflow falls inside the burst.
    for (int i = 0; i < 12; ++i) {
        burst.push_back(out(64, USBD_START_ISO_TRANSFER_ASAP));
        ASSERT_EQ(send(*burst.back()), STATUS_PENDING);
    }
    advance(200);
    const Recording r = unit().iso().recording(0x01);
    ASSERT_FALSE(r.overruns.empty());
    EXPECT_GT(r.overruns[0].frame, now);
    ASSERT_EQ(r.underruns.size(), 1u);  // after the last frame of data
    EXPECT_GT(r.underruns[0].frame, now + 12 * 8);
    // Every byte sent is either played or counted in an overrun, so the two add up to 18432.
    EXPECT_EQ(r.totalBytes + [&] {
        ULONG64 dropped = 0;
        for (const FifoEvent& e : r.overruns) dropped += e.bytes;
        return dropped;
    }(), 12u * 64 * 24);
}

}  // namespace
