// WAV files as a player reads them: the header read back for each width and
// channel count, the canonical 44-byte header of 16-bit stereo, the sizes after
// an odd amount of data, and the refusals.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/common/wav_file.h"

namespace {

using ua::tools::WavFormat;
using ua::tools::WavInfo;
using ua::tools::WavWriter;

// Gives each test its own file in the temporary directory, named after the running test so that
// tests of this fixture don't overwrite each other's output, and deletes it afterwards.
class WavFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = ::testing::TempDir() + "wav_file_test_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".wav";
    }
    void TearDown() override { std::remove(path_.c_str()); }
    // Reads the whole file in binary mode, since newline translation would change the bytes and
    // the count; a file that cannot be opened gives an empty vector.
    std::vector<unsigned char> bytes() const {
        std::ifstream in(path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::string path_;
};

TEST_F(WavFileTest, TheHeaderReadsBackForEachWidthAndChannelCount) {
    // The expected tag and channel mask for a format; the mask is compared only when the tag is
    // 0xFFFE.
    struct Case {
        WavFormat format;
        uint16_t tag;
        uint32_t mask;
    };
    // Plain tag 1 is expected for 16-bit mono and stereo; wider samples or more channels expect
    // 0xFFFE. Ten channels expect a mask of 0.
    const Case cases[] = {
        {{2, 16, 48000, 0}, 1, 0},
        {{1, 16, 44100, 0}, 1, 0},
        {{2, 24, 96000, 0}, 0xFFFE, 0x3},
        {{2, 32, 192000, 24}, 0xFFFE, 0x3},  // 24 valid bits in 32-bit containers
        {{6, 16, 48000, 0}, 0xFFFE, 0x3F},
        {{10, 24, 48000, 0}, 0xFFFE, 0},
    };
    for (const Case& c : cases) {
        WavWriter writer;
        ASSERT_TRUE(writer.open(path_, c.format));
        // A hundred frames make an even byte count in every case, so no pad byte enters the size
        // checks.
        std::vector<unsigned char> frames(c.format.frameBytes() * 100, 0x11);
        ASSERT_TRUE(writer.write(frames.data(), frames.size()));
        ASSERT_TRUE(writer.close());
        WavInfo info = ua::tools::readWavInfo(path_);
        SCOPED_TRACE(testing::Message() << c.format.channels << " x " << c.format.bits);
        ASSERT_TRUE(info.valid);
        EXPECT_EQ(c.tag, info.formatTag);
        EXPECT_EQ(c.format.channels, info.format.channels);
        EXPECT_EQ(c.format.bits, info.format.bits);
        EXPECT_EQ(c.format.rate, info.format.rate);
        EXPECT_EQ(c.format.frameBytes(), info.blockAlign);
        EXPECT_EQ(c.format.rate * c.format.frameBytes(), info.bytesPerSecond);
        EXPECT_EQ(frames.size(), info.dataBytes);
        // The RIFF size leaves out the 8 bytes of its own tag and size field.
        EXPECT_EQ(bytes().size(), info.riffSize + 8u);
        if (c.tag == 0xFFFE) {
            EXPECT_TRUE(info.pcmSubformat);
            EXPECT_EQ(c.mask, info.channelMask);
            // A validBits of 0 stands for the full container width, so {2, 24, 96000, 0} reads
            // back as 24.
            EXPECT_EQ(c.format.validBits != 0 ? c.format.validBits : c.format.bits, info.format.validBits);
        }
    }
}

TEST_F(WavFileTest, SixteenBitStereoHasTheCanonicalHeaderAndOddDataIsPadded) {
    WavWriter writer;
    ASSERT_TRUE(writer.open(path_, {2, 16, 48000, 0}));
    const unsigned char data[5] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(writer.write(data, 5));
    ASSERT_TRUE(writer.close());
    // The RIFF size counts the padded 6 data bytes, 42 in total, while the data chunk still says
    // 5. Little-endian 0x80, 0xBB is 48000, and 0x00, 0xEE, 0x02 is 192000 bytes per second.
    const std::vector<unsigned char> expected = {
        'R', 'I', 'F', 'F', 4 + 24 + 8 + 6, 0, 0, 0, 'W', 'A', 'V', 'E',
        'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 2, 0, 0x80, 0xBB, 0, 0, 0x00, 0xEE, 0x02, 0, 4, 0, 16, 0,
        'd', 'a', 't', 'a', 5, 0, 0, 0, 1, 2, 3, 4, 5, 0};
    EXPECT_EQ(expected, bytes());
}

TEST_F(WavFileTest, RefusesFormatsPlayersDoNotTakeAndFilesThatCannotBeMade) {
    WavWriter writer;
    EXPECT_FALSE(writer.open(path_, {2, 8, 48000, 0}));
    EXPECT_FALSE(writer.open(path_, {2, 20, 48000, 0}));
    EXPECT_FALSE(writer.open(path_, {0, 16, 48000, 0}));
    EXPECT_FALSE(writer.open(path_, {2, 16, 0, 0}));
    EXPECT_FALSE(writer.open(path_, {2, 16, 48000, 20}));  // more valid bits than the container
    EXPECT_FALSE(writer.open("/nonexistent-directory/x.wav", {2, 16, 48000, 0}));
    // No open has succeeded on this writer, so there is no file to write to.
    EXPECT_FALSE(writer.write("x", 1));
    EXPECT_FALSE(ua::tools::readWavInfo(path_).valid);
}

}  // namespace
