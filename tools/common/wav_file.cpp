/*
 * Writes PCM WAV files piece by piece and reads the header fields of existing ones. Opening puts
 * down a header with a data size of zero, each write appends bytes and counts them, and closing
 * seeks back to the start and rewrites the header with the final count. That overwrite fits
 * because the header's length depends on the format alone, never on the data size. A failed write
 * sticks until the file is closed, and closing then reports false. The reader is independent of
 * the writer and walks the chunks up to the data.
 */
#include "tools/common/wav_file.h"

#include <cstring>
#include <vector>

namespace ua::tools {

namespace {

// KSDATAFORMAT_SUBTYPE_PCM as it stands in a file: {00000001-0000-0010-8000-00AA00389B71}.
constexpr uint8_t kPcmSubformat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                       0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

void put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
void putTag(std::vector<uint8_t>& out, const char* tag) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(tag[i]));
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t* p) { return get16(p) | static_cast<uint32_t>(get16(p + 2)) << 16; }

// Zero valid bits means the same as the container width. So 16-bit stereo gets the plain 44-byte
// header, while 24-bit, three channels, or 12 valid bits in 16 get the extensible 68-byte one.
bool extensible(const WavFormat& f) {
    return f.channels > 2 || f.bits > 16 || (f.validBits != 0 && f.validBits != f.bits);
}

std::vector<uint8_t> header(const WavFormat& f, uint32_t dataBytes) {
    const bool ext = extensible(f);
    const uint32_t fmtBytes = ext ? 40 : 16;
    std::vector<uint8_t> out;
    out.reserve(68);
    putTag(out, "RIFF");
    // Counts everything after these first 8 bytes, pad included. One 24-bit mono frame gives 4 +
    // 48 + (8 + 3 + 1) = 64 for a file of 72 bytes.
    put32(out, 4 + (8 + fmtBytes) + (8 + dataBytes + (dataBytes & 1)));
    putTag(out, "WAVE");
    putTag(out, "fmt ");
    put32(out, fmtBytes);
    put16(out, ext ? 0xFFFE : 1);
    put16(out, f.channels);
    put32(out, f.rate);
    put32(out, f.rate * f.frameBytes());
    put16(out, f.frameBytes());
    put16(out, f.bits);
    if (ext) {
        // Size of the extension that follows: 2 bytes of valid bits, 4 of channel mask and 16 of
        // subformat, which with the 18 before them make the 40.
        put16(out, 22);
        put16(out, f.validBits != 0 ? f.validBits : f.bits);
        put32(out, wavChannelMask(f.channels));
        for (uint8_t b : kPcmSubformat) out.push_back(b);
    }
    putTag(out, "data");
    put32(out, dataBytes);
    return out;
}

}  // namespace

uint32_t wavChannelMask(uint16_t channels) {
    switch (channels) {
    case 1: return 0x4;    // front centre
    case 2: return 0x3;    // front left and right
    case 3: return 0x7;    // and centre
    case 4: return 0x33;   // front and back pairs
    case 6: return 0x3F;   // 5.1
    case 8: return 0x63F;  // 7.1 with side pair
    default: return 0;
    }
}

WavWriter::~WavWriter() { close(); }

bool WavWriter::open(const std::string& path, const WavFormat& format) {
    // Finishes a file still open from an earlier call; its result is dropped.
    close();
    if ((format.bits != 16 && format.bits != 24 && format.bits != 32) || format.channels == 0 || format.rate == 0 ||
        format.validBits > format.bits)
        return false;
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) return false;
    format_ = format;
    dataBytes_ = 0;
    failed_ = false;
    std::vector<uint8_t> h = header(format_, 0);
    headerBytes_ = static_cast<uint32_t>(h.size());
    failed_ = std::fwrite(h.data(), 1, h.size(), file_) != h.size();
    return !failed_;
}

bool WavWriter::write(const void* data, size_t bytes) {
    if (file_ == nullptr || failed_) return false;
    // The RIFF size counts the header and a pad byte too.
    if (dataBytes_ + bytes + headerBytes_ + 1 > 0xFFFFFFFFull) {
        // The whole block is refused, and later writes fail too. The header on disk keeps its data
        // size of zero, since close skips the rewrite.
        failed_ = true;
        return false;
    }
    if (bytes != 0 && std::fwrite(data, 1, bytes, file_) != bytes) failed_ = true;
    dataBytes_ += bytes;
    return !failed_;
}

bool WavWriter::close() {
    if (file_ == nullptr) return false;
    bool ok = !failed_;
    // The pad has to be written while the position is still at the end, before the seek below. The
    // data size leaves it out.
    if (ok && (dataBytes_ & 1) != 0) ok = std::fputc(0, file_) != EOF;
    if (ok) {
        std::vector<uint8_t> h = header(format_, static_cast<uint32_t>(dataBytes_));
        ok = std::fseek(file_, 0, SEEK_SET) == 0 && std::fwrite(h.data(), 1, h.size(), file_) == h.size();
    }
    // fclose stands first so that the file is closed even after a failure; it also reports errors
    // from flushing buffered data.
    ok = std::fclose(file_) == 0 && ok;
    file_ = nullptr;
    return ok;
}

WavInfo readWavInfo(const std::string& path) {
    WavInfo info;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return info;
    uint8_t riff[12];
    bool fmtSeen = false;
    if (std::fread(riff, 1, 12, file) == 12 && std::memcmp(riff, "RIFF", 4) == 0 &&
        std::memcmp(riff + 8, "WAVE", 4) == 0) {
        info.riffSize = get32(riff + 4);
        // File offset of the next unread byte, kept in step with the reads and seeks to give
        // dataOffset.
        uint64_t at = 12;
        uint8_t chunk[8];
        while (std::fread(chunk, 1, 8, file) == 8) {
            const uint32_t size = get32(chunk + 4);
            at += 8;
            if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16 && size <= 64) {
                uint8_t fmt[64];
                if (std::fread(fmt, 1, size, file) != size) break;
                info.formatTag = get16(fmt);
                info.format.channels = get16(fmt + 2);
                info.format.rate = get32(fmt + 4);
                info.bytesPerSecond = get32(fmt + 8);
                info.blockAlign = get16(fmt + 12);
                info.format.bits = get16(fmt + 14);
                if (info.formatTag == 0xFFFE && size >= 40) {
                    info.format.validBits = get16(fmt + 18);
                    info.channelMask = get32(fmt + 20);
                    info.pcmSubformat = std::memcmp(fmt + 24, kPcmSubformat, 16) == 0;
                }
                fmtSeen = true;
            } else if (std::memcmp(chunk, "data", 4) == 0) {
                info.dataOffset = at;
                info.dataBytes = size;
                // A data chunk met before any accepted fmt chunk leaves the result invalid. The
                // size is the header's claim, not compared with the file's length.
                info.valid = fmtSeen;
                break;
            } else if (std::fseek(file, static_cast<long>(size + (size & 1)), SEEK_CUR) != 0) {
                break;
            }
            at += size + (size & 1);
        }
    }
    std::fclose(file);
    return info;
}

}  // namespace ua::tools
