/*
 * A byte ring that gates playback on a start level. push adds at the tail and may switch playing
 * on; play removes from the head and switches it off when it runs short. reset must come first,
 * because it sizes the ring.
 */
#include "platform/usb/playback_fifo.h"

#include <algorithm>
#include <cstring>

namespace platform::usb {

void PlaybackFifo::reset(ULONG capacityBytes, ULONG startBytes) {
    // At least one byte, because push and play take remainders by the capacity.
    ring_.assign(std::max<ULONG>(capacityBytes, 1), 0);
    start_ = std::min(startBytes, capacity());
    clear();
}

void PlaybackFifo::clear() {
    head_ = 0;
    size_ = 0;
    playing_ = false;
}

ULONG PlaybackFifo::push(const UCHAR* data, ULONG length) {
    const ULONG cap = capacity();
    const ULONG take = std::min(length, cap - size_);
    ULONG tail = (head_ + size_) % cap;
    // Copies in two parts at the wrap: capacity 8, head 6, size 1 and 3 bytes give one byte at 7
    // and two at 0.
    const ULONG first = std::min(take, cap - tail);
    std::memcpy(ring_.data() + tail, data, first);
    std::memcpy(ring_.data(), data + first, take - first);
    size_ += take;
    if (!playing_ && size_ >= start_ && size_ != 0) playing_ = true;
    return length - take;
}

ULONG PlaybackFifo::play(ULONG bytes, Bytes& played, size_t keep, ULONG64& total) {
    if (!playing_ || bytes == 0) return 0;
    const ULONG cap = capacity();
    const ULONG out = std::min(bytes, size_);
    ULONG done = 0;
    while (done < out) {
        const ULONG run = std::min(out - done, cap - head_);
        const size_t room = keep > played.size() ? keep - played.size() : 0;
        // Bytes beyond the keep limit still leave the ring and count in total.
        const size_t kept = std::min<size_t>(room, run);
        played.insert(played.end(), ring_.data() + head_, ring_.data() + head_ + kept);
        head_ = (head_ + run) % cap;
        done += run;
    }
    size_ -= out;
    total += out;
    if (out < bytes) {
        playing_ = false;  // dry: wait for the start level again
        return bytes - out;
    }
    return 0;
}

}  // namespace platform::usb
