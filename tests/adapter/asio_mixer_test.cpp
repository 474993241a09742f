// The output mixer: the saturating kernels against their scalar reference, the
// mixing point's distance from the in-flight render data, and where a capture
// packet's worth of playback lands in the listed render transfers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "kernel/adapter/mix_kernels.h"
#include "shared/asio_interface.h"
#include "tests/adapter/adapter_test_support.h"

namespace ua::test {
namespace {

constexpr SampleLayoutKernels kLevels[] = {SampleLayoutKernels::Scalar, SampleLayoutKernels::Sse2,
                                           SampleLayoutKernels::Ssse3};

std::vector<UCHAR> Sample(uint32_t value, ULONG bytes) {
    std::vector<UCHAR> v(bytes);
    for (ULONG i = 0; i < bytes; ++i) v[i] = static_cast<UCHAR>(value >> (8 * i));
    return v;
}

struct SaturationCase {
    ULONG bits;
    uint32_t destination, source, expect;
};

// Clipping at both ends, sign extension of packed 24-bit samples, a mixed-sign
// sum that does not clip, at every level and at every position of a vector
// (the case is repeated along a run long enough for the vector loops).
TEST(MixKernels, SaturateAtEveryWidthAndLevel) {
    const SaturationCase cases[] = {
        {16, 0x7000, 0x2000, 0x7FFF},         {16, 0x9000, 0x9000, 0x8000},
        {16, 0x0100, 0xFF00, 0x0000},         {16, 0x8000, 0xFFFF, 0x8000},
        {16, 0x1234, 0xFFFE, 0x1232},         {24, 0x700000, 0x200000, 0x7FFFFF},
        {24, 0x800000, 0xFFFFFF, 0x800000},   {24, 0x900000, 0x900000, 0x800000},
        {24, 0x000100, 0xFFFF00, 0x000000},   {24, 0x123456, 0xFFFFFE, 0x123454},
        {32, 0x7FFFFFFF, 1, 0x7FFFFFFF},      {32, 0x80000000, 0x80000000, 0x80000000},
        {32, 0x80000000, 0xFFFFFFFF, 0x80000000}, {32, 0x40000000, 0xC0000001, 0x00000001},
        {32, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF},
    };
    constexpr ULONG kRun = 37;  // vector rounds and a scalar tail
    for (const SaturationCase& c : cases) {
        const ULONG bytes = c.bits / 8;
        for (SampleLayoutKernels level : kLevels) {
            SCOPED_TRACE(testing::Message() << c.bits << " bits, level " << static_cast<int>(level) << ", 0x"
                                            << std::hex << c.destination << " + 0x" << c.source);
            std::vector<UCHAR> d, s, want;
            for (ULONG i = 0; i < kRun; ++i) {
                auto a = Sample(c.destination, bytes), b = Sample(c.source, bytes), e = Sample(c.expect, bytes);
                d.insert(d.end(), a.begin(), a.end());
                s.insert(s.end(), b.begin(), b.end());
                want.insert(want.end(), e.begin(), e.end());
            }
            d.push_back(0xEE);  // a byte past the run stays
            MixKernel k = SelectMixKernel(c.bits, FALSE, level);
            ASSERT_NE(k, nullptr);
            k(d.data(), s.data(), kRun);
            EXPECT_EQ(d.back(), 0xEE);
            d.pop_back();
            EXPECT_EQ(d, want);
        }
    }
}

// Random samples (many clipping) at every length up to a few vector rounds and
// at unaligned addresses: every level's bytes equal the scalar reference's.
TEST(MixKernels, VectorLevelsEqualTheScalarReference) {
    std::mt19937 rng(12345);
    for (ULONG bits : {16u, 24u, 32u}) {
        const ULONG bytes = bits / 8;
        MixKernel reference = SelectMixKernel(bits, FALSE, SampleLayoutKernels::Scalar);
        for (SampleLayoutKernels level : {SampleLayoutKernels::Sse2, SampleLayoutKernels::Ssse3}) {
            MixKernel k = SelectMixKernel(bits, FALSE, level);
            for (ULONG samples = 0; samples <= 70; ++samples) {
                for (ULONG misalign = 0; misalign < 4; misalign += 3) {
                    std::vector<UCHAR> d(samples * bytes + 8), s(samples * bytes + 8);
                    for (auto& x : d) x = static_cast<UCHAR>(rng());
                    for (auto& x : s) x = static_cast<UCHAR>(rng());
                    std::vector<UCHAR> want = d;
                    reference(want.data() + misalign, s.data() + misalign, samples);
                    k(d.data() + misalign, s.data() + misalign, samples);
                    ASSERT_EQ(d, want) << bits << " bits, level " << static_cast<int>(level) << ", " << samples
                                       << " samples";
                }
            }
        }
    }
}

TEST(MixKernels, KernelByWidthAndMode) {
    for (ULONG bits : {0u, 8u, 12u, 20u, 40u, 64u}) EXPECT_EQ(SelectMixKernel(bits, FALSE), nullptr) << bits;
    for (ULONG bits : {16u, 24u, 32u}) EXPECT_NE(SelectMixKernel(bits, FALSE), nullptr) << bits;
    // DSD replaces whole 32-bit words; any narrower container would overrun each frame.
    for (ULONG bits : {8u, 16u, 24u}) EXPECT_EQ(SelectMixKernel(bits, TRUE), nullptr) << bits;
    MixKernel copy = SelectMixKernel(32, TRUE);
    ASSERT_NE(copy, nullptr);
    UCHAR d[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const UCHAR s[8] = {0x96, 0x69, 0x96, 0x69, 0xAA, 0x55, 0xAA, 0x55};
    copy(d, s, 2);
    EXPECT_EQ(0, std::memcmp(d, s, 8));
    EXPECT_EQ(d[8], 9);
}

// ---- The mixer on an adapter ----------------------------------------------------

constexpr ULONG kRate = 48000;

class AsioMixerTest : public AdapterTest {
protected:
    // An adapter whose formats and tuning the test sets; the rings are the session's.
    void SetUp() override {
        AdapterTest::SetUp();
        a_ = start(platform::usb::builtInUnit());
        setFormats(2, 16, kRate);
        a_->tuning = {8, 8, 1, 8};
    }
    void TearDown() override {
        a_->asioMixer.Stop();
        for (auto& t : transfers_) a_->asioMixer.RemoveTransfer(&t.context);
        a_->asioTransport.captureRing.Free();
        a_->asioTransport.playbackRing.Free();
        AdapterTest::TearDown();
    }
    void setFormats(ULONG channels, ULONG bits, ULONG rate) {
        const ULONG ba = channels * bits / 8;
        a_->DeviceFormat(Direction::Render) = {WAVE_FORMAT_PCM, channels, bits, rate, ba};
        a_->DeviceFormat(Direction::Capture) = {WAVE_FORMAT_PCM, channels, bits, rate, ba};
        a_->captureTransferBytes = rate / 1000 * ba;
        a_->renderTransferBytes = 8 * rate / 1000 * ba;
    }
    ULONG ba() { return a_->DeviceFormat(Direction::Render).blockAlign; }
    // The session's rings: playback always, capture for a session that records.
    // The DSD idle byte as fill makes it a DSD session.
    void makeRings(bool recording, UCHAR fill = 0) {
        a_->asioTransport.dsdMode = fill == kDsdIdleByte ? 1 : 0;
        ASSERT_EQ(a_->asioTransport.playbackRing.Allocate(ba(), 4096, fill), STATUS_SUCCESS);
        if (recording) {
            ASSERT_EQ(a_->asioTransport.captureRing.Allocate(ba(), 4096, fill), STATUS_SUCCESS);
        }
    }
    // `bytes` of a 16-bit ramp (1, 2, 3, ...) into the playback ring, its gate open.
    void playRamp(ULONG bytes) {
        std::vector<UCHAR> data(bytes);
        for (ULONG i = 0; i + 1 < bytes; i += 2) {
            const uint16_t v = static_cast<uint16_t>(rampNext_++);
            std::memcpy(&data[i], &v, 2);
        }
        ramp_.insert(ramp_.end(), data.begin(), data.end());
        a_->asioTransport.playbackRing.Start();
        ASSERT_EQ(a_->asioTransport.playbackRing.Write(data.data(), bytes, FALSE), bytes);
    }
    struct Transfer {
        std::vector<UCHAR> buffer;
        StreamTransferContext context{};
    };
    // Submitted render transfers of the given lengths, each byte 0x10.
    void submit(std::initializer_list<ULONG> lengths) {
        transfers_.reserve(8);
        for (ULONG length : lengths) {
            Transfer& t = transfers_.emplace_back();
            t.buffer.assign(length, 0x10);
            t.context.buffer = t.buffer.data();
            t.context.byteCount = length;
            a_->asioMixer.AppendTransfer(&t.context);
        }
    }
    std::vector<UCHAR> inFlight() {
        std::vector<UCHAR> all;
        for (auto& t : transfers_) all.insert(all.end(), t.buffer.begin(), t.buffer.end());
        return all;
    }
    // What the listed data must hold: the ramp's bytes [from, from + n) added
    // (16-bit, no clipping) at byte `at`, as far as the data reaches.
    void expectMixed(std::vector<UCHAR> before, ULONG at, ULONG from, ULONG n) {
        for (ULONG i = 0; i + 1 < n && at + i + 1 < before.size(); i += 2) {
            uint16_t d, s;
            std::memcpy(&d, &before[at + i], 2);
            std::memcpy(&s, &ramp_[from + i], 2);
            d = static_cast<uint16_t>(d + s);
            std::memcpy(&before[at + i], &d, 2);
        }
        EXPECT_EQ(inFlight(), before);
    }
    // The render completion that arms the mixer with a READ waiting.
    void arm(ULONG endFrame) {
        a_->asioTransport.readStarved = 1;
        StreamTransferContext done{};
        InitializeListHead(&done.mixerLink);
        a_->asioMixer.OnRenderCompletion(&done, endFrame, a_->asioTransport);
        ASSERT_EQ(a_->asioMixer.armed, 1u);
    }

    CUSBAudioAdapter* a_ = nullptr;
    std::vector<Transfer> transfers_;
    std::vector<UCHAR> ramp_;
    ULONG rampNext_ = 1;
};

struct OffsetCase {
    ULONG rate, ba, param1, param2, param3, margin;
    LONG expect;
};

TEST_F(AsioMixerTest, OffsetFromTheMargin) {
    const OffsetCase cases[] = {
        {48000, 8, 8, 8, 1, 0, 384},
        {48000, 8, 8, 8, 1, 50, 3264},
        {48000, 8, 8, 8, 1, 100, 6144},
        {48000, 8, 8, 8, 1, 250, 6144},  // a margin above 100 counts as 100
        {44100, 6, 8, 8, 1, 0, 270},     // 45 frames: one 1 ms transfer rounded up
        {44100, 6, 8, 8, 1, 37, 6 * 289},  // 270 + 0.37 x (4224 - 270) bytes, to the nearest frame
        {48000, 8, 8, 8, 4, 0, 8 * 195},  // a 4 ms capture transfer: (48000 + 999) x 4 / 1000 frames
        // Less room in flight than one capture transfer: the mixing point stays
        // one capture transfer ahead instead of wrapping far past every transfer.
        {44100, 6, 3, 2, 1, 50, 270},
        {48000, 8, 2, 2, 1, 100, 384},
        // One render transfer in flight: none beyond it, so one capture transfer ahead.
        {48000, 8, 8, 1, 1, 50, 384},
    };
    for (const OffsetCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, BA " << c.ba << ", params " << c.param1 << "/" << c.param2
                                        << "/" << c.param3 << ", margin " << c.margin);
        a_->DeviceFormat(Direction::Render) = {WAVE_FORMAT_PCM, c.ba / 2, 16, c.rate, c.ba};
        a_->tuning = {c.param1, c.param2, c.param3, 8};
        a_->asioMixer.marginPercent = c.margin;
        a_->asioMixer.armed = 1;
        a_->asioMixer.aligned = 1;
        a_->asioMixer.ComputeOffset();
        EXPECT_EQ(a_->asioMixer.offset, c.expect);
        EXPECT_EQ(a_->asioMixer.armed, 0u);
        EXPECT_EQ(a_->asioMixer.aligned, 0u);
        EXPECT_EQ(a_->asioMixer.offset % static_cast<LONG>(c.ba), 0);
    }
}

TEST_F(AsioMixerTest, StartRefusesWhatCannotBeMixed) {
    struct Case {
        ULONG channels, bits;
        UCHAR fill;
        NTSTATUS expect;
    } cases[] = {
        {2, 8, 0, STATUS_NOT_SUPPORTED},          {2, 16, 0, STATUS_SUCCESS},
        {2, 24, 0, STATUS_SUCCESS},               {2, 32, 0, STATUS_SUCCESS},
        {2, 24, kDsdIdleByte, STATUS_NOT_SUPPORTED}, {2, 32, kDsdIdleByte, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " x " << c.bits << " bits, fill " << int{c.fill});
        setFormats(c.channels, c.bits, kRate);
        makeRings(true, c.fill);
        EXPECT_EQ(a_->asioMixer.Start(), c.expect);
        if (c.expect == STATUS_SUCCESS) {
            // One capture transfer's frames in render layout; in step, at the
            // offset of the margin (0: one capture transfer ahead).
            EXPECT_EQ(a_->asioMixer.scratchBytes, kRate / 1000 * ba());
            EXPECT_EQ(a_->asioMixer.inStep, 1u);
            EXPECT_EQ(a_->asioMixer.offset, static_cast<LONG>(kRate / 1000 * ba()));
        } else {
            EXPECT_EQ(a_->asioMixer.kernel, nullptr);
            EXPECT_EQ(a_->asioMixer.scratch, nullptr);
            EXPECT_EQ(a_->asioMixer.inStep, 0u);
        }
        a_->asioMixer.Stop();
        EXPECT_EQ(a_->asioMixer.scratch, nullptr);
        a_->asioTransport.captureRing.Free();
        a_->asioTransport.playbackRing.Free();
    }
}

TEST_F(AsioMixerTest, StartOfSessionsWithoutBothRings) {
    // Capture only: no mixer at all.
    ASSERT_EQ(a_->asioTransport.captureRing.Allocate(ba(), 64, 0), STATUS_SUCCESS);
    EXPECT_EQ(a_->asioMixer.Start(), STATUS_SUCCESS);
    EXPECT_EQ(a_->asioMixer.scratch, nullptr);
    a_->asioTransport.captureRing.Free();
    // Output only: a render transfer's scratch, not in step.
    makeRings(false);
    EXPECT_EQ(a_->asioMixer.Start(), STATUS_SUCCESS);
    EXPECT_EQ(a_->asioMixer.scratchBytes, a_->renderTransferBytes);
    EXPECT_EQ(a_->asioMixer.inStep, 0u);
}

TEST_F(AsioMixerTest, NothingIsMixedBeforeArming) {
    makeRings(true);
    ASSERT_EQ(a_->asioMixer.Start(), STATUS_SUCCESS);
    submit({192, 192, 192});
    playRamp(1024);
    const LONG offset = a_->asioMixer.offset;
    const auto before = inFlight();
    a_->asioMixer.OnCapturePacket(192, 7, a_->asioTransport);
    EXPECT_EQ(inFlight(), before);
    EXPECT_EQ(a_->asioMixer.offset, offset);
}

// Scripts of one capture packet after arming: where it lands and how the offset moves.
TEST_F(AsioMixerTest, PacketsLandAtTheOffset) {
    struct Script {
        const char* name;
        LONG offset;     // set after arming
        ULONG endFrame;  // of the packet; the arming transfer ends at 100
        LONG mixedAt;    // byte of the listed data, -1 for nothing mixed
        LONG offsetAfter;
    } scripts[] = {
        {"at the offset", 64, 100, 64, 64 + 192},
        {"one capture transfer later", 64, 101, 64 + 192, 64 + 192 + 192},
        {"across transfers 1 and 2", 160 - 40, 100, 160 - 40, 160 - 40 + 192},
        {"across all three to the end", 160 + 240 + 320 - 100, 100, 160 + 240 + 320 - 100, 720 - 100 + 192},
        {"beyond the list", 720, 100, -1, 720 + 192},
        {"behind the oldest transfer", -192, 100, -1, 0},
    };
    for (const Script& s : scripts) {
        SCOPED_TRACE(s.name);
        makeRings(true);
        ASSERT_EQ(a_->asioMixer.Start(), STATUS_SUCCESS);
        submit({160, 240, 320});
        playRamp(1024);
        arm(100);
        a_->asioMixer.offset = s.offset;
        const auto before = inFlight();
        a_->asioMixer.OnCapturePacket(192, s.endFrame, a_->asioTransport);
        if (s.mixedAt < 0) {
            EXPECT_EQ(inFlight(), before);
        } else {
            expectMixed(before, static_cast<ULONG>(s.mixedAt), 0, 192);
        }
        EXPECT_EQ(a_->asioMixer.offset, s.offsetAfter);
        EXPECT_EQ(a_->asioMixer.aligned, 1u);
        // The next packet follows on at once, with no second alignment.
        if (s.mixedAt >= 0 && s.offsetAfter + 192 <= 720) {
            const auto mid = inFlight();
            a_->asioMixer.OnCapturePacket(192, s.endFrame + 1, a_->asioTransport);
            expectMixed(mid, static_cast<ULONG>(s.offsetAfter), 192, 192);
        }
        a_->asioMixer.Stop();
        for (auto& t : transfers_) a_->asioMixer.RemoveTransfer(&t.context);
        transfers_.clear();
        ramp_.clear();
        rampNext_ = 1;
        a_->asioTransport.captureRing.Free();
        a_->asioTransport.playbackRing.Free();
    }
}

TEST_F(AsioMixerTest, RenderCompletionsMoveTheOffsetWhileArmed) {
    makeRings(true);
    ASSERT_EQ(a_->asioMixer.Start(), STATUS_SUCCESS);
    submit({160, 240, 320});
    playRamp(1024);
    // Before arming a completion leaves the offset where the start put it.
    const LONG start = a_->asioMixer.offset;
    a_->asioMixer.OnRenderCompletion(&transfers_[0].context, 90, a_->asioTransport);
    EXPECT_EQ(a_->asioMixer.offset, start);
    arm(100);
    a_->asioMixer.offset = 200;
    a_->asioMixer.OnRenderCompletion(&transfers_[1].context, 108, a_->asioTransport);
    EXPECT_EQ(a_->asioMixer.offset, 200 - 240);
    // Behind the oldest data: nothing mixed until the packets catch up.
    const auto before = inFlight();
    a_->asioMixer.OnCapturePacket(192, 100, a_->asioTransport);
    EXPECT_EQ(inFlight(), before);
    EXPECT_EQ(a_->asioMixer.offset, 200 - 240 + 192);
    // Transfer 3 is the only one listed now; the packet lands 152 bytes into it.
    a_->asioMixer.OnCapturePacket(192, 101, a_->asioTransport);
    expectMixed(before, 160 + 240 + 152, 192, 192);
}

TEST_F(AsioMixerTest, AnUnderrunMixesLessAndBooksTheShortfall) {
    makeRings(true);
    ASSERT_EQ(a_->asioMixer.Start(), STATUS_SUCCESS);
    submit({720});
    playRamp(192 - 5 * 4);  // five frames short of the packet
    arm(100);
    a_->asioMixer.offset = 0;
    const auto before = inFlight();
    a_->asioMixer.OnCapturePacket(192, 100, a_->asioTransport);
    expectMixed(before, 0, 0, 192 - 20);
    EXPECT_EQ(a_->asioTransport.playbackRing.Snapshot().debt, -20);
    EXPECT_EQ(a_->asioMixer.offset, 192);
}

TEST_F(AsioMixerTest, OutputOnlyMixesWholeFramesFromTheBufferStart) {
    setFormats(2, 24, kRate);
    makeRings(false);
    ASSERT_EQ(a_->asioMixer.Start(), STATUS_SUCCESS);
    // 2 x 24-bit: 6-byte frames; the ring holds 3 whole frames and half of a fourth.
    const UCHAR data[21] = {1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0, 5, 0, 0, 6, 0, 0, 7, 0, 0};
    a_->asioTransport.playbackRing.Start();
    ASSERT_EQ(a_->asioTransport.playbackRing.Write(data, sizeof(data), FALSE), sizeof(data));
    std::vector<UCHAR> buffer(48, 0x10);
    a_->asioMixer.MixIntoBuffer(static_cast<ULONG>(buffer.size()), buffer.data());
    std::vector<UCHAR> want(48, 0x10);
    for (ULONG i = 0; i < 18; i += 3) want[i] = static_cast<UCHAR>(0x10 + data[i]);
    EXPECT_EQ(buffer, want);
    // A stopped mixer adds nothing.
    a_->asioMixer.Stop();
    a_->asioMixer.MixIntoBuffer(static_cast<ULONG>(buffer.size()), buffer.data());
    EXPECT_EQ(buffer, want);
}

TEST_F(AsioMixerTest, DsdReplacesTheRenderData) {
    setFormats(2, 32, kRate);
    makeRings(false, kDsdIdleByte);
    ASSERT_EQ(a_->asioMixer.Start(), STATUS_SUCCESS);
    std::vector<UCHAR> words(16);
    for (ULONG i = 0; i < words.size(); ++i) words[i] = static_cast<UCHAR>(0xA0 + i);
    a_->asioTransport.playbackRing.Start();
    ASSERT_EQ(a_->asioTransport.playbackRing.Write(words.data(), 16, FALSE), 16u);
    std::vector<UCHAR> buffer(32, kDsdIdleByte);
    a_->asioMixer.MixIntoBuffer(32, buffer.data());
    std::vector<UCHAR> want = words;
    // What the ring lacked is the ring's idle byte; the buffer keeps nothing of its own.
    want.resize(32, kDsdIdleByte);
    EXPECT_EQ(buffer, want);
}

}  // namespace
}  // namespace ua::test
