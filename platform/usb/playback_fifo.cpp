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

}  // namespace platform::usb
