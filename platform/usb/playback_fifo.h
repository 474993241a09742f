// The unit's playback side: OUT packets land in a FIFO that the unit's clock
// drains, and what it drains is what the unit played. The unit starts playing
// once the FIFO holds its start level; running dry is an underrun (the unit plays
// what is left and waits for the start level again), a packet that does not fit
// is an overrun (its excess is dropped). Storage is fixed when the stream opens,
// so the per-microframe work allocates nothing.
#pragma once

#include <algorithm>
#include <vector>

#include "platform/km/types.h"
#include "platform/usb/descriptor_builder.h"

namespace platform::usb {

struct FifoSettings {
    ULONG capacityMs = 8;  // of samples at the nominal rate
    ULONG startMs = 2;     // level at which playing (re)starts
};

struct FifoEvent {
    ULONG frame = 0;       // bus frame
    UCHAR microframe = 0;  // 0 to 7 within it
    ULONG bytes = 0;       // missing (underrun) or dropped (overrun)
    bool operator==(const FifoEvent&) const = default;
};

// What the unit played on one OUT endpoint, as a test reads it.
struct Recording {
    Bytes bytes;              // played, in order, up to the recorder's capacity
                              // (a played sink sees all of it: iso_engine.h)
    ULONG64 totalBytes = 0;   // played in all (past the capacity too)
    std::vector<FifoEvent> underruns;
    std::vector<FifoEvent> overruns;
    ULONG64 eventsLost = 0;   // events beyond the kept ones
    ULONG fifoBytes = 0;      // in the FIFO now
    ULONG fifoCapacity = 0;   // what the FIFO holds (0 while the endpoint is closed)
    bool playing = false;
};

class PlaybackFifo {
public:
    // Allocates; the FIFO starts empty and waiting for its start level.
    void reset(ULONG capacityBytes, ULONG startBytes);
    void clear();
    ULONG level() const { return size_; }
    ULONG capacity() const { return static_cast<ULONG>(ring_.size()); }
    bool playing() const { return playing_; }

    // Takes a packet; returns the bytes that did not fit.
    ULONG push(const UCHAR* data, ULONG length);
    // One microframe of playing `bytes`: hands what is played to `played(data,
    // length)`, in order, in one or two runs, and returns the bytes missing (an
    // underrun).
    template <typename Played>
    ULONG play(ULONG bytes, Played&& played) {
        if (!playing_ || bytes == 0) return 0;
        const ULONG cap = capacity();
        const ULONG out = std::min(bytes, size_);
        for (ULONG done = 0; done < out;) {
            const ULONG run = std::min(out - done, cap - head_);
            played(static_cast<const UCHAR*>(ring_.data() + head_), run);
            head_ = (head_ + run) % cap;
            done += run;
        }
        size_ -= out;
        if (out < bytes) {
            playing_ = false;  // dry: wait for the start level again
            return bytes - out;
        }
        return 0;
    }

private:
    std::vector<UCHAR> ring_;
    ULONG head_ = 0;
    ULONG size_ = 0;
    ULONG start_ = 0;
    bool playing_ = false;
};

}  // namespace platform::usb
