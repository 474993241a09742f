// WAV files of interleaved little-endian PCM, as a user's player opens them:
// a RIFF "WAVE" file with a "fmt " chunk and one "data" chunk. Up to two
// channels of 16 bits the format is plain PCM (tag 1, 16 bytes); more channels
// or wider samples take the extensible format (tag 0xFFFE, 40 bytes, PCM
// subformat, the valid bits and the usual speaker mask), which players expect
// for those.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace ua::tools {

struct WavFormat {
    uint16_t channels = 2;
    uint16_t bits = 16;  // container bits: 16, 24 or 32
    uint32_t rate = 48000;
    uint16_t validBits = 0;  // 0: all of the container's bits
    uint32_t frameBytes() const { return uint32_t{channels} * (bits / 8u); }
};

// The speaker mask of the extensible format for a channel count: the common
// layouts up to 7.1, 0 (no assignment) beyond.
uint32_t wavChannelMask(uint16_t channels);

class WavWriter {
public:
    WavWriter() = default;
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // Creates (or truncates) the file and writes a header for no data yet.
    // False for a width other than 16, 24 or 32, no channels, rate 0, or a file
    // that cannot be created.
    bool open(const std::string& path, const WavFormat& format);
    // Appends bytes of interleaved samples. False once the file failed or the
    // data would pass the 4 GiB the chunk sizes can count.
    bool write(const void* data, size_t bytes);
    // Pads the data to an even length and writes the sizes into the header.
    bool close();

    bool isOpen() const { return file_ != nullptr; }
    uint64_t dataBytes() const { return dataBytes_; }

private:
    std::FILE* file_ = nullptr;
    WavFormat format_;
    uint64_t dataBytes_ = 0;
    uint32_t headerBytes_ = 0;
    bool failed_ = false;
};

// What a WAV file's header says, as a player reads it: the chunks are walked
// from the start, unknown ones skipped.
struct WavInfo {
    bool valid = false;
    uint16_t formatTag = 0;  // 1 PCM, 0xFFFE extensible
    WavFormat format;
    uint32_t channelMask = 0;
    bool pcmSubformat = false;  // extensible: the subformat is PCM
    uint16_t blockAlign = 0;
    uint32_t bytesPerSecond = 0;
    uint32_t riffSize = 0;
    uint64_t dataOffset = 0;
    uint32_t dataBytes = 0;
};
WavInfo readWavInfo(const std::string& path);

}  // namespace ua::tools
