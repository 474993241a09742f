// The driver's figures against worked examples: sample types, buffer sizes and
// margins, latencies, channel names, stream formats and the hi/lo splits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "user/asio/asio_arithmetic.h"
#include "user/asio/sample_copy.h"

using namespace asio_math;

namespace {

// The rows with -1 pin the refusals: a width the format does not have (8 or 0 bits of PCM, 24 bits
// of DSD) and a format number that is neither PCM nor DSD. Type 32 counts as DSD although no row
// yields it.
TEST(SampleTypeForFormat, NamesTheUnitsOwnFormatOnly) {
    struct Case {
        LONG format;
        ULONG bits;
        LONG type;
    } cases[] = {
        {kASIOPCMFormat, 16, 16}, {kASIOPCMFormat, 24, 17}, {kASIOPCMFormat, 32, 18}, {kASIODSDFormat, 32, 33},
        {kASIOPCMFormat, 8, -1},  {kASIODSDFormat, 24, -1}, {kASIOPCMFormat, 0, -1},  {2, 32, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(SampleTypeForFormat(c.format, c.bits), c.type) << c.format << "/" << c.bits;
    EXPECT_TRUE(IsDsdSampleType(32));
    EXPECT_TRUE(IsDsdSampleType(33));
    EXPECT_FALSE(IsDsdSampleType(18));
    // 0x96 is 10010110 in binary, four ones in eight bits, so a DSD stream of it averages to zero.
    // A zero byte is silence only in PCM.
    EXPECT_EQ(SilenceByte(true), 0x96);
    EXPECT_EQ(SilenceByte(false), 0);
}

// The smallest size doubles with each doubling of the rate above 48000: 64, 128 at 96000, 256 at
// 192000, up to 1024 at 768000. The size for an index does not follow the rate, so index 0 stays
// 64 everywhere, and an index without a size (127) gives 0. 50000 belongs to no family and gives 0
// throughout.
TEST(BufferSizes, FollowTheRateFamilies) {
    struct Case {
        ULONG rate;
        bool dsd;
        ULONG min, max, index0, index14, index127, effective0;
    } cases[] = {
        {32000, false, 64, 4096, 64, 512, 0, 64},       {44100, false, 64, 4096, 64, 512, 0, 64},
        {48000, false, 64, 4096, 64, 512, 0, 64},       {88200, false, 128, 4096, 64, 512, 0, 128},
        {96000, false, 128, 4096, 64, 512, 0, 128},     {192000, false, 256, 4096, 64, 512, 0, 256},
        {384000, false, 512, 4096, 64, 512, 0, 512},    {768000, false, 1024, 4096, 64, 512, 0, 1024},
        {50000, false, 0, 0, 0, 0, 0, 0},               {22050, false, 64, 4096, 64, 512, 0, 64},
        {2822400, true, 128, 4096, 64, 512, 0, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + (c.dsd ? " DSD" : ""));
        EXPECT_EQ(MinBufferSamples(c.rate, c.dsd), c.min);
        EXPECT_EQ(MaxBufferSamples(c.rate, c.dsd), c.max);
        EXPECT_EQ(BufferSamplesForIndex(c.rate, c.dsd, 0), c.index0);
        EXPECT_EQ(BufferSamplesForIndex(c.rate, c.dsd, 14), c.index14);
        EXPECT_EQ(BufferSamplesForIndex(c.rate, c.dsd, 127), c.index127);
        // What is offered for a stored index 0 is what a buffer set-up accepts.
        EXPECT_EQ(EffectiveBufferSamples(c.rate, c.dsd, 0), c.effective0);
        // Index 0 means 64 frames, which is too small from 88200 up, so the effective size is
        // raised to the minimum: at 96000 it is max(64, 128) = 128. An unknown rate still yields
        // 0, which is no size to hold against limits.
        const ULONG offered = EffectiveBufferSamples(c.rate, c.dsd, 0);
        if (offered != 0) {
            EXPECT_GE(offered, MinBufferSamples(c.rate, c.dsd));
            EXPECT_LE(offered, MaxBufferSamples(c.rate, c.dsd));
        }
    }
    // An index whose size is already above the minimum passes through unchanged: 512 against 128.
    EXPECT_EQ(EffectiveBufferSamples(96000, false, 14), 512u);
}

// The percentage is (frames - min) * 100 / (max - min), cut to a whole number: 512 between 64 and
// 4096 gives 44800 / 4032 = 11, and between 128 and 4096 it gives 38400 / 3968 = 9, not 10. 5000
// frames would come to 122 and are held at 100.
TEST(MarginPercent, RunsFromTheSmallestToTheLargestSize) {
    struct Case {
        ULONG frames, min, max, percent;
    } cases[] = {
        {64, 64, 4096, 0}, {4096, 64, 4096, 100}, {512, 64, 4096, 11}, {512, 128, 4096, 9},
        {2080, 64, 4096, 50}, {0, 0, 0, 0},  // equal limits divide by nothing
        {5000, 64, 4096, 100},
    };
    for (const Case& c : cases) EXPECT_EQ(MarginPercent(c.frames, c.min, c.max), c.percent) << c.frames;
}

TEST(LatencyBase, CountsHostSamplesOfOneBuffer) {
    EXPECT_EQ(LatencyBase(256, ASIOSTInt24LSB), 256u);
    // A DSD frame carries 32 host samples: 128 frames are the host's 4096 samples.
    EXPECT_EQ(LatencyBase(128, ASIOSTDSDInt8MSB1), 4096u);
    EXPECT_EQ(LatencyBase(128, ASIOSTDSDInt8LSB1), 4096u);
}

// Returns a reference because the queries and name cases below take its address.
const DeviceProfile& m70() { return device_profiles::kM70Units[0]; }

// Without a profile the input latency is the buffer itself, and the output adds 6.132 ms cut to
// whole samples: at 44100 that is 270, so 256 + 270 = 526. The DSD row works the same way in host
// samples: 128 * 32 = 4096, plus 17306 for 6.132 ms at 2822400, gives 21402. A direction that is
// not in use reports 0. With the profile, going from a 1 ms to a 2 ms period at 48000 moves 48
// samples from the output figure to the input figure.
TEST(ComputeLatencies, MatchesTheProfileAndTheFormula) {
    struct Case {
        const char* what;
        LatencyQuery query;
        Latencies expect;
    } cases[] = {
        {"profile 48000/256", {48000, 256, ASIOSTInt32LSB, true, true, &m70(), 1}, {ASE_OK, 328, 496}},
        {"profile 44100/512", {44100, 512, ASIOSTInt32LSB, true, true, &m70(), 1}, {ASE_OK, 578, 824}},
        {"profile, 2 ms period", {48000, 256, ASIOSTInt32LSB, true, true, &m70(), 2}, {ASE_OK, 376, 448}},
        {"no profile 44100/256", {44100, 256, ASIOSTInt32LSB, true, true, nullptr, 0}, {ASE_OK, 256, 526}},
        {"no profile, outputs only", {44100, 256, ASIOSTInt32LSB, false, true, nullptr, 0}, {ASE_OK, 0, 526}},
        {"no profile, inputs only", {44100, 256, ASIOSTInt32LSB, true, false, nullptr, 0}, {ASE_OK, 256, 0}},
        {"profile, outputs only", {48000, 256, ASIOSTInt32LSB, false, true, &m70(), 0}, {ASE_OK, 0, 550}},
        {"profile without a row", {32000, 256, ASIOSTInt32LSB, true, true, &m70(), 1}, {ASE_NotPresent, 0, 0}},
        {"no channels", {44100, 256, ASIOSTInt32LSB, false, false, nullptr, 0}, {ASE_NotPresent, 0, 0}},
        // Below the row's first point the output does not wrap.
        {"profile 96000/64", {96000, 64, ASIOSTInt32LSB, true, true, &m70(), 1}, {ASE_OK, 208, 339}},
        // In DSD the buffer counts 32 host samples a frame.
        {"DSD no profile", {2822400, 128, ASIOSTDSDInt8MSB1, true, true, nullptr, 0}, {ASE_OK, 4096, 21402}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Latencies got = ComputeLatencies(c.query);
        EXPECT_EQ(got.status, c.expect.status);
        // Only the status counts for a refused query; its two figures are left unchecked.
        if (c.expect.status == ASE_OK) {
            EXPECT_EQ(got.input, c.expect.input);
            EXPECT_EQ(got.output, c.expect.output);
        }
    }
    // The capture period matters only when inputs are in use and a profile exists. Taking away
    // either one makes the answer false.
    EXPECT_TRUE(LatencyNeedsCaptureMs({48000, 256, 18, true, true, &m70(), 0}));
    EXPECT_FALSE(LatencyNeedsCaptureMs({48000, 256, 18, false, true, &m70(), 0}));
    EXPECT_FALSE(LatencyNeedsCaptureMs({48000, 256, 18, true, true, nullptr, 0}));
}

// Channels count from 0 and names from 1. A channel the profile covers gets the profile's short
// name; input 2 lies beyond it and falls back to the description with a two-digit number. The
// leading "2- " is dropped, while "12345" and "- 1 -" do not have that shape and stay whole. Up to
// 24 characters of description are kept; 25 become 21 and three dots. Channel 99 would need 24 + 8
// = 32 characters, leaving no room for the terminator, so its last digit goes.
TEST(ChannelNames, ComeFromTheProfileOrTheDescription) {
    struct Case {
        const DeviceProfile* profile;
        const WCHAR* description;
        bool isInput;
        ULONG channel;
        const char* name;
    } cases[] = {
        {&m70(), u"2- USB Audio CODEC", true, 1, "In 2"},
        {&m70(), u"2- USB Audio CODEC", false, 3, "Out 4"},
        {&m70(), u"2- USB Audio CODEC", true, 2, "USB Audio CODEC In 03"},
        {nullptr, u"2- USB Audio CODEC", true, 0, "USB Audio CODEC In 01"},
        {nullptr, u"12345", true, 0, "12345 In 01"},
        {nullptr, u"- 1 -", false, 1, "- 1 - Out 02"},
        {nullptr, u"ABCDEFGHIJKLMNOPQRSTUVWX", true, 0, "ABCDEFGHIJKLMNOPQRSTUVWX In 01"},
        {nullptr, u"ABCDEFGHIJKLMNOPQRSTUVWXY", true, 0, "ABCDEFGHIJKLMNOPQRSTU... In 01"},
        // Three-digit numbers stay inside the 32 bytes.
        {nullptr, u"ABCDEFGHIJKLMNOPQRSTUVWX", false, 99, "ABCDEFGHIJKLMNOPQRSTUVWX Out 10"},
        {nullptr, u"Caf\u00e9 Box", true, 0, "Caf? Box In 01"},
        {nullptr, u"", true, 0, " In 01"},
    };
    for (const Case& c : cases) {
        char name[kChannelNameBytes];
        // Filled with a non-zero byte so that the terminator has to come from MakeChannelName and
        // not from a buffer that happened to be zero.
        std::memset(name, 'x', sizeof(name));
        MakeChannelName(c.profile, c.description, c.isInput, c.channel, name);
        EXPECT_STREQ(name, c.name);
        EXPECT_LT(std::strlen(name), kChannelNameBytes);
    }
}

// The comparison is exact in letter case, so the same id in lower case finds nothing, and neither
// does a product id that differs in its last digit. A null id is answered with null.
TEST(FindDeviceProfile, MatchesTheHardwareIdWithLetterCase) {
    const DeviceProfile* table = device_profiles::kM70Units;
    EXPECT_EQ(FindDeviceProfile(table, 1, u"USB\\VID_5E3D&PID_0A41&MI_00\\7&1A2B&0&0000"), &table[0]);
    EXPECT_EQ(FindDeviceProfile(table, 1, u"usb\\vid_5e3d&pid_0a41&mi_00\\7&1a2b&0&0000"), nullptr);
    EXPECT_EQ(FindDeviceProfile(table, 1, u"USB\\VID_5E3D&PID_0A40&MI_00\\1"), nullptr);
    EXPECT_EQ(FindDeviceProfile(table, 1, nullptr), nullptr);
}

TEST(StreamFormatAt, TakesTheRatesEntry) {
    // An entry lists the rate, then output channels and width, then input channels and width.
    // StreamFormat below puts the inputs first, so 4, 24, 2, 24 turns into 2 inputs and 4 outputs
    // at 24 bits.
    const std::vector<RateEntry> entries = {
        {44100, 4, 24, 2, 24}, {48000, 4, 32, 0, 0}, {88200, 0, 0, 2, 16}, {96000, 4, 32, 2, 24}, {176400, 0, 0, 0, 0},
    };
    struct Case {
        ULONG rate;
        bool dsd;
        StreamFormat expect;
    } cases[] = {
        {44100, false, {2, 4, 24, true}},
        {48000, false, {0, 4, 32, true}},
        {88200, false, {2, 0, 16, true}},
        // Both directions of different widths: no width serves both.
        {96000, false, {2, 4, 0, true}},
        {176400, false, {0, 0, 20, true}},  // no channels: the width stays
        {32000, false, {0, 0, 32, false}},
        // In DSD the unit runs at the DSD rate / 32.
        {2822400, true, {2, 0, 16, true}},
        {1411200, true, {2, 4, 24, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        // The 20 is the width handed in, and it comes back only when the rate has an entry without
        // channels (176400). A rate without any entry gives 32 bits and found = false. For DSD the
        // entry is looked up at 2822400 / 32 = 88200 and 1411200 / 32 = 44100.
        const StreamFormat f = StreamFormatAt(entries, c.rate, c.dsd, 20);
        EXPECT_EQ(f.inputChannels, c.expect.inputChannels);
        EXPECT_EQ(f.outputChannels, c.expect.outputChannels);
        EXPECT_EQ(f.bitsPerSample, c.expect.bitsPerSample);
        EXPECT_EQ(f.found, c.expect.found);
    }
}

TEST(HiLoSplits, CoverTheWrapPoints) {
    EXPECT_EQ(SplitSamplePosition(1536).hi, 0u);
    EXPECT_EQ(SplitSamplePosition(1536).lo, 1536u);
    // The first value that needs the high word is 2^32, so 2^32 + 5 splits into 1 and 5, while
    // 2^32 - 1 below still fits the low word alone.
    const HiLo big = SplitSamplePosition(4294967296.0 + 5);
    EXPECT_EQ(big.hi, 1u);
    EXPECT_EQ(big.lo, 5u);
    const HiLo edge = SplitSamplePosition(4294967295.0);
    EXPECT_EQ(edge.hi, 0u);
    EXPECT_EQ(edge.lo, 0xFFFFFFFFu);

    // Milliseconds become nanoseconds, and the product has to be formed in 64 bits: even 5000 ms
    // is already more than 2^32 ns.
    const HiLo stamp = TimeStampFromMilliseconds(0xFFFFFFFFu);
    const unsigned long long ns = 0xFFFFFFFFull * 1000000ull;
    EXPECT_EQ((static_cast<unsigned long long>(stamp.hi) << 32) | stamp.lo, ns);
    EXPECT_EQ(TimeStampFromMilliseconds(5).lo, 5000000u);

    // The time code starts 600 seconds in: 48000 * 600 + 1536 = 28801536.
    EXPECT_EQ(TimeCodeLow(48000, 1536), 48000u * 600u + 1536u);
    // 768000 x 600 + a large position passes 2^32 and wraps.
    EXPECT_EQ(TimeCodeLow(768000, 0xFFFFFFF0u), static_cast<ULONG>((768000ull * 600ull + 0xFFFFFFF0ull) & 0xFFFFFFFFull));
}

// The copies, for every width: channels in another order than the device's, a
// device frame wider than the channels in use, runs of consecutive channels
// (the transposed path) with frames that do not fill its blocks.
TEST(SampleCopy, MovesEachChannelByteForByte) {
    struct Layout {
        ULONG deviceChannels, frames;
        std::vector<ULONG> channels;
    } layouts[] = {
        {5, 70, {4, 0, 2}},
        {11, 37, {1, 2, 3, 4, 5, 6, 7, 8, 9, 0}},
        {16, 64, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
        {9, 13, {8, 0, 1, 2, 3, 5, 6, 7}},
        {2, 41, {0, 1}},
        {6, 9, {3, 4, 1}},
    };
    // Widths 2, 3 and 4 belong to the PCM types above. Five bytes belongs to none of them, so the
    // copy also has to work for a width without a path of its own.
    for (ULONG bytes : {2u, 3u, 4u, 5u}) {
        for (const Layout& lay : layouts) {
            SCOPED_TRACE(std::to_string(bytes) + " bytes, " + std::to_string(lay.deviceChannels) + " channels");
            const ULONG deviceChannels = lay.deviceChannels, frames = lay.frames;
            const ULONG count = static_cast<ULONG>(lay.channels.size());
            std::vector<UCHAR> device(bytes * deviceChannels * frames);
            // The step of 7 runs through all 256 byte values before it repeats, so a copy shifted
            // by a few bytes does not match.
            for (size_t i = 0; i < device.size(); ++i) device[i] = static_cast<UCHAR>(i * 7 + 1);
            std::vector<std::vector<UCHAR>> host(count, std::vector<UCHAR>(bytes * frames));
            std::vector<UCHAR*> hostPtrs;
            // The pointers are taken once every host buffer has its final size; resizing one later
            // would leave its pointer dangling.
            for (auto& h : host) hostPtrs.push_back(h.data());
            const ChannelCopyLayout layout{bytes, deviceChannels, frames, lay.channels.data(), count};
            DeinterleaveHalf(device.data(), hostPtrs.data(), layout);
            for (ULONG i = 0; i < count; ++i) {
                for (ULONG f = 0; f < frames; ++f) {
                    // Host buffer i belongs to device channel channels[i], not to channel i. In
                    // the first layout buffer 0 holds channel 4, so its frame 1 at 2 bytes comes
                    // from device byte (1 * 5 + 4) * 2 = 18.
                    ASSERT_EQ(0, std::memcmp(&host[i][f * bytes], &device[(f * deviceChannels + lay.channels[i]) * bytes], bytes))
                        << "channel " << lay.channels[i] << " frame " << f;
                }
            }
            // The fill marks device channels that no host buffer feeds. InterleaveHalf has to
            // leave them as they are: channels 1 and 3 of the first layout must still read 0xEE
            // afterwards, while the used ones come back equal to the original device bytes.
            std::vector<UCHAR> back(device.size(), 0xEE);
            InterleaveHalf(hostPtrs.data(), back.data(), layout);
            for (ULONG f = 0; f < frames; ++f) {
                for (ULONG c = 0; c < deviceChannels; ++c) {
                    const bool used = std::find(lay.channels.begin(), lay.channels.end(), c) != lay.channels.end();
                    for (ULONG b = 0; b < bytes; ++b) {
                        const size_t at = (f * deviceChannels + c) * bytes + b;
                        ASSERT_EQ(back[at], used ? device[at] : 0xEE) << "frame " << f << " channel " << c;
                    }
                }
            }
        }
    }
}

// Every width and device frame of 1 to 64 channels, with frame counts on both
// sides of the vector kernels' steps and of a frame block, against a plain
// per-sample copy. Buffers have exactly their size, so a kernel that reads or
// writes past one shows under AddressSanitizer. Layouts: every channel in
// order (the contiguous and transposed paths), one missing from the middle (a
// run broken, a device channel left alone), and all in reverse.
TEST(SampleCopy, MatchesAPlainCopyForEveryShape) {
    // Takes eight bits from the middle of a multiplied index, so the bytes do not climb in steps
    // as those of the test above do.
    auto pattern = [](size_t i, unsigned seed) { return static_cast<UCHAR>(((i + 1) * 2654435761u + seed) >> 11); };
    for (ULONG bytes : {2u, 3u, 4u}) {
        for (ULONG deviceChannels = 1; deviceChannels <= 64; ++deviceChannels) {
            std::vector<std::vector<ULONG>> layouts(1);
            for (ULONG c = 0; c < deviceChannels; ++c) layouts[0].push_back(c);
            // Below three channels there is no middle to remove. The layout number in a failure
            // trace therefore depends on the width: with three or more channels 1 is the gap and 2
            // the reverse, with two channels 1 is the reverse.
            if (deviceChannels > 2) {
                layouts.push_back(layouts[0]);
                layouts.back().erase(layouts.back().begin() + deviceChannels / 2);
            }
            if (deviceChannels > 1) layouts.emplace_back(layouts[0].rbegin(), layouts[0].rend());
            for (ULONG frames : {1u, 2u, 3u, 7u, 9u, 33u, 67u}) {
                for (size_t which = 0; which < layouts.size(); ++which) {
                    const std::vector<ULONG>& channels = layouts[which];
                    SCOPED_TRACE(std::to_string(bytes) + " bytes, " + std::to_string(deviceChannels) + " channels, " +
                                 std::to_string(frames) + " frames, layout " + std::to_string(which));
                    const ULONG count = static_cast<ULONG>(channels.size());
                    const size_t stride = static_cast<size_t>(deviceChannels) * bytes;
                    const ChannelCopyLayout layout{bytes, deviceChannels, frames, channels.data(), count};

                    std::vector<UCHAR> device(stride * frames);
                    for (size_t k = 0; k < device.size(); ++k) device[k] = pattern(k, 1);
                    // The host buffers start as 0xEE, and the whole buffer is compared below, so a
                    // sample that was not written shows as well as a wrong one.
                    std::vector<std::vector<UCHAR>> host(count, std::vector<UCHAR>(bytes * frames, 0xEE));
                    std::vector<UCHAR*> hostPtrs;
                    for (auto& h : host) hostPtrs.push_back(h.data());
                    DeinterleaveHalf(device.data(), hostPtrs.data(), layout);
                    for (ULONG i = 0; i < count; ++i) {
                        std::vector<UCHAR> expect(bytes * frames);
                        for (ULONG f = 0; f < frames; ++f) {
                            std::memcpy(&expect[f * bytes], &device[f * stride + channels[i] * bytes], bytes);
                        }
                        ASSERT_EQ(host[i], expect) << "de-interleaved host buffer " << i;
                    }

                    for (ULONG i = 0; i < count; ++i) {
                        // The host buffers get new contents, so the way back does not merely
                        // return what was just read. The longest buffer is 67 * 4 = 268 bytes, so
                        // an offset of 4096 per channel keeps their pattern ranges apart.
                        for (size_t k = 0; k < host[i].size(); ++k) host[i][k] = pattern(k + i * 4096, 2);
                    }
                    // Has to be copied before InterleaveHalf changes the device half. It starts
                    // from the old contents, so a channel missing from the layout is expected to
                    // keep its bytes, and the single comparison below also catches a write into
                    // it.
                    std::vector<UCHAR> expect = device;
                    for (ULONG i = 0; i < count; ++i) {
                        for (ULONG f = 0; f < frames; ++f) {
                            std::memcpy(&expect[f * stride + channels[i] * bytes], &host[i][f * bytes], bytes);
                        }
                    }
                    InterleaveHalf(hostPtrs.data(), device.data(), layout);
                    ASSERT_EQ(device, expect) << "interleaved device half";
                }
            }
        }
    }
}

}  // namespace
