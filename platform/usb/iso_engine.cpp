#include "platform/usb/iso_engine.h"

#include <algorithm>

#include "platform/usb/feedback.h"

namespace platform::usb {

namespace {

constexpr size_t kEventsKept = 256;

ULONG64 bytesForMs(ULONG rate, ULONG ms, ULONG frameBytes) { return ULONG64{rate} * ms / 1000 * frameBytes; }

// The most the endpoint can carry in `ms`: its largest packet in every service
// period. Descriptor figures (channels, subslot size, rate) are the unit's own
// claims and may multiply to gigabytes; what goes over the wire cannot.
ULONG64 endpointBytesForMs(const StreamEndpoint& endpoint, ULONG ms) {
    const ULONG period = std::max<ULONG>(endpoint.periodMicroframes, 1);
    return ULONG64{endpoint.maxPacket} * ms * kMicroframesPerFrame / period;
}

}  // namespace

IsoEngine::IsoEngine(bool highSpeed) : highSpeed_(highSpeed) {}

int IsoEngine::open(const StreamEndpoint& endpoint, UnitClock clock, const StreamOptions& options) {
    std::lock_guard guard(mutex_);
    const int slot = slotOf(endpoint.address);
    Slot& s = slots_[slot];
    s.open = true;
    s.ep = endpoint;
    s.clock = clock;
    s.dithered = options.ditheredFeedback;
    s.inStarted = false;
    if (endpoint.role == EndpointRole::DataOut) {
        const ULONG frameBytes = endpoint.format.frameBytes();
        // The figures' milliseconds, no more than the endpoint can deliver in them,
        // and at least two of its largest packets.
        const ULONG64 wanted = std::min(bytesForMs(clock.rate, options.fifo.capacityMs, frameBytes),
                                        endpointBytesForMs(endpoint, options.fifo.capacityMs));
        const auto capacity = static_cast<ULONG>(std::max<ULONG64>(wanted, 2 * ULONG64{endpoint.maxPacket}));
        s.fifo.reset(capacity, static_cast<ULONG>(std::min<ULONG64>(
                                   bytesForMs(clock.rate, options.fifo.startMs, frameBytes), capacity)));
        s.keep = options.recorderBytes;
        s.record.bytes.reserve(s.keep);
        s.record.underruns.reserve(kEventsKept);
        s.record.overruns.reserve(kEventsKept);
    }
    if (options.loopbackFrames && endpoint.role == EndpointRole::DataOut && endpoint.format.frameBytes() != 0) {
        // Room for the delay and a tenth of a second of packets behind it.
        Loopback l;
        l.delay = *options.loopbackFrames;
        l.format = endpoint.format;
        l.capacity = ULONG64{l.delay} + clock.rate / 10 + 64;
        l.ring.assign(static_cast<size_t>(l.capacity * l.format.frameBytes()), 0);
        loopback_ = std::move(l);
    } else if (!options.loopbackFrames) {
        if (endpoint.role == EndpointRole::DataOut) loopback_.reset();
    }
    return slot;
}

void IsoEngine::close(int slot) {
    if (slot < 0 || slot >= static_cast<int>(slots_.size())) return;
    std::lock_guard guard(mutex_);
    Slot& s = slots_[slot];
    s.open = false;
    s.fifo.clear();  // a unit that stops streaming drops what it had not played
}

void IsoEngine::closeAll() {
    std::lock_guard guard(mutex_);
    for (Slot& s : slots_) {
        s.open = false;
        s.fifo.clear();
    }
}

void IsoEngine::setClock(int slot, UnitClock clock) {
    if (slot < 0 || slot >= static_cast<int>(slots_.size())) return;
    std::lock_guard guard(mutex_);
    slots_[slot].clock = clock;
}

std::vector<int> IsoEngine::openSlots() const {
    std::lock_guard guard(mutex_);
    std::vector<int> out;
    for (size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].open) out.push_back(static_cast<int>(i));
    }
    return out;
}

std::optional<StreamEndpoint> IsoEngine::endpoint(int slot) const {
    if (slot < 0 || slot >= static_cast<int>(slots_.size())) return std::nullopt;
    std::lock_guard guard(mutex_);
    if (!slots_[slot].open) return std::nullopt;
    return slots_[slot].ep;
}

const IsoFault* IsoEngine::faultFor(const Slot&, int slot, ULONG ordinal, ULONG index, IsoFault::Action action) const {
    for (const IsoFault& f : faults_) {
        if (f.action != action || slotOf(f.endpoint) != slot) continue;
        if (ordinal < f.origin + f.skip || (f.times != 0 && ordinal >= f.origin + f.skip + f.times)) continue;
        if (f.packet && *f.packet != index) continue;
        return &f;
    }
    return nullptr;
}

// Call once per transfer, before its packets. A transfer that is told to fail still takes an
// ordinal, so it uses up one of the fault's skip or times counts.
IsoEngine::TransferStart IsoEngine::beginTransfer(int slot) {
    std::lock_guard guard(mutex_);
    Slot& s = slots_[slot];
    TransferStart t;
    t.ordinal = static_cast<ULONG>(s.transfers++);
    if (const IsoFault* f = faultFor(s, slot, t.ordinal, 0, IsoFault::Action::FailTransfer)) t.failure = f->status;
    return t;
}

// Keeps the earliest events of a list and only counts the rest. Underruns and overruns fill
// separate lists but share the eventsLost counter.
void IsoEngine::event(std::vector<FifoEvent>& list, Recording& r, ULONG frame, ULONG64 microframe, ULONG bytes) {
    if (list.size() < kEventsKept) {
        list.push_back({frame, static_cast<UCHAR>(microframe % kMicroframesPerFrame), bytes});
    } else {
        ++r.eventsLost;
    }
}

USBD_STATUS IsoEngine::outPacket(int slot, ULONG ordinal, ULONG index, ULONG64 microframe, ULONG frame,
                                 const UCHAR* data, ULONG length) {
    std::lock_guard guard(mutex_);
    Slot& s = slots_[slot];
    if (const IsoFault* f = faultFor(s, slot, ordinal, index, IsoFault::Action::PacketError)) return f->status;
    if (!s.open || s.ep.role != EndpointRole::DataOut || length == 0) return USBD_STATUS_SUCCESS;
    const ULONG dropped = s.fifo.push(data, length);
    if (dropped != 0) event(s.record.overruns, s.record, frame, microframe, dropped);
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS IsoEngine::inPacket(int slot, ULONG ordinal, ULONG index, ULONG64 microframe, UCHAR* out, ULONG room,
                                ULONG* length) {
    std::lock_guard guard(mutex_);
    Slot& s = slots_[slot];
    *length = 0;
    if (!s.open) return USBD_STATUS_SUCCESS;
    const ULONG period = s.ep.periodMicroframes;
    const ULONG64 from = microframe >= period ? microframe - period : 0;
    const IsoFault* error = faultFor(s, slot, ordinal, index, IsoFault::Action::PacketError);
    const IsoFault* shortened = faultFor(s, slot, ordinal, index, IsoFault::Action::ShortPacket);

    if (s.ep.role == EndpointRole::Feedback) {
        const ULONG value = feedbackValue(s.clock, highSpeed_, microframe / period, s.dithered);
        if (error != nullptr) return error->status;
        UCHAR bytes[4];
        ULONG n = encodeFeedback(value, highSpeed_, bytes);
        if (shortened != nullptr) n = std::min(n, shortened->length);
        if (n > room) return USBD_STATUS_BUFFER_OVERRUN;
        std::copy(bytes, bytes + n, out);
        *length = n;
        s.lastFeedback = value;
        return USBD_STATUS_SUCCESS;
    }
    if (s.ep.role != EndpointRole::DataIn) return USBD_STATUS_SUCCESS;
    // The packet carries the samples of the period before it; samples of periods
    // nobody polled are lost, as on a real unit.
    if (!s.inStarted) {
        s.inStarted = true;
        s.inOrigin = s.clock.samplesBefore(from);
    }
    const ULONG frameBytes = s.ep.format.frameBytes();
    if (frameBytes == 0) return USBD_STATUS_SUCCESS;
    const ULONG64 first = s.clock.samplesBefore(from) - s.inOrigin;
    ULONG frames = s.clock.samplesBetween(from, microframe);
    frames = std::min(frames, s.ep.maxPacket / frameBytes);  // the unit never sends past its packet size
    if (error != nullptr) return error->status;
    if (shortened != nullptr) frames = std::min(frames, shortened->length / frameBytes);
    if (static_cast<ULONG64>(frames) * frameBytes > room) return USBD_STATUS_BUFFER_OVERRUN;
    if (loopback_) {
        loopBack(s, s.clock.samplesBefore(from), frames, out);
    } else {
        generateSignal(s.signal, s.ep.format, s.clock.rate, first, frames, out);
    }
    *length = frames * frameBytes;
    s.framesSent += frames;
    return USBD_STATUS_SUCCESS;
}

void IsoEngine::endMicroframe(ULONG64 microframe, ULONG frame) {
    std::lock_guard guard(mutex_);
    for (Slot& s : slots_) {
        if (s.open && s.ep.role == EndpointRole::DataOut) playMicroframe(s, microframe, frame);
    }
}

void IsoEngine::playMicroframe(Slot& s, ULONG64 microframe, ULONG frame) {
    const ULONG frameBytes = s.ep.format.frameBytes();
    const ULONG frames = s.clock.samplesBetween(microframe, microframe + 1);
    Loopback* l = loopback_ && frameBytes == loopback_->format.frameBytes() ? &*loopback_ : nullptr;
    ULONG64 looped = 0;  // bytes of this microframe in the loopback ring
    const auto keep = [&](const UCHAR* data, ULONG length) {
        if (l == nullptr) return;
        const size_t size = l->ring.size();
        for (ULONG i = 0; i < length;) {
            const auto run = static_cast<ULONG>(std::min<size_t>(length - i, size - l->cursor));
            std::copy(data + i, data + i + run, l->ring.begin() + static_cast<std::ptrdiff_t>(l->cursor));
            l->cursor = (l->cursor + run) % size;
            i += run;
        }
        looped += length;
    };
    if (l != nullptr) {
        // A gap in the counts (the stream stopped meanwhile) starts the history anew.
        const ULONG64 first = s.clock.samplesBefore(microframe);
        if (first != l->end) l->start = first;
        l->cursor = (first % l->capacity) * frameBytes;
        l->end = first + frames;
    }
    if (s.fifo.playing()) {
        const auto bytes = static_cast<ULONG>(std::min<ULONG64>(ULONG64{frames} * frameBytes, 0xFFFFFFFFu));
        const ULONG missing = s.fifo.play(bytes, [&](const UCHAR* data, ULONG length) {
            const size_t room = s.keep > s.record.bytes.size() ? s.keep - s.record.bytes.size() : 0;
            s.record.bytes.insert(s.record.bytes.end(), data, data + std::min<size_t>(room, length));
            s.record.totalBytes += length;
            if (sink_) sink_(s.ep, data, length);
            keep(data, length);
        });
        if (missing != 0) event(s.record.underruns, s.record, frame, microframe, missing);
    }
    // What was not played is silence in the loopback.
    if (l != nullptr) {
        static constexpr UCHAR kSilence[64] = {};
        for (ULONG64 left = ULONG64{frames} * frameBytes - looped; left > 0;) {
            const auto run = static_cast<ULONG>(std::min<ULONG64>(left, sizeof(kSilence)));
            keep(kSilence, run);
            left -= run;
        }
    }
}

void IsoEngine::loopBack(const Slot& s, ULONG64 firstCount, ULONG frames, UCHAR* out) const {
    const Loopback& l = *loopback_;
    const SampleFormat& to = s.ep.format;
    const SampleFormat& from = l.format;
    const ULONG toBytes = to.subslotBytes, fromBytes = from.subslotBytes;
    const ULONG common = std::min(toBytes, fromBytes);
    const ULONG64 oldest = std::max(l.start, l.end > l.capacity ? l.end - l.capacity : 0);
    for (ULONG j = 0; j < frames; ++j, out += to.frameBytes()) {
        std::fill(out, out + to.frameBytes(), UCHAR{0});
        const ULONG64 n = firstCount + j;
        if (n < l.delay) continue;
        const ULONG64 played = n - l.delay;
        if (played < oldest || played >= l.end) continue;
        const UCHAR* src = l.ring.data() + (played % l.capacity) * from.frameBytes();
        for (ULONG c = 0; c < to.channels && c < from.channels; ++c) {
            // The sample's most significant bytes at the top of the capture's.
            std::copy(src + c * fromBytes + (fromBytes - common), src + (c + 1) * fromBytes,
                      out + c * toBytes + (toBytes - common));
        }
    }
}

bool IsoEngine::needsFrames() const {
    std::lock_guard guard(mutex_);
    return std::any_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.open && s.fifo.playing(); });
}

void IsoEngine::setPlayedSink(PlayedSink sink) {
    std::lock_guard guard(mutex_);
    sink_ = std::move(sink);
}

Recording IsoEngine::recording(UCHAR endpoint) const {
    std::lock_guard guard(mutex_);
    const Slot& s = slots_[slotOf(endpoint)];
    Recording r = s.record;
    r.fifoBytes = s.open ? s.fifo.level() : 0;
    r.fifoCapacity = s.open ? s.fifo.capacity() : 0;
    r.playing = s.open && s.fifo.playing();
    return r;
}

// Leaves the FIFO alone, so a running stream goes on recording from here. Clearing the vectors
// keeps the capacity that open reserved.
void IsoEngine::clearRecording(UCHAR endpoint) {
    std::lock_guard guard(mutex_);
    Recording& r = slots_[slotOf(endpoint)].record;
    r.bytes.clear();
    r.totalBytes = 0;
    r.underruns.clear();
    r.overruns.clear();
    r.eventsLost = 0;
}

void IsoEngine::setSignal(UCHAR endpoint, SignalSettings signal) {
    std::lock_guard guard(mutex_);
    slots_[slotOf(endpoint)].signal = signal;
}

void IsoEngine::addFault(IsoFault fault) {
    std::lock_guard guard(mutex_);
    // The count of transfers begun so far is the ordinal of the next one, so a fault with no skip
    // first applies to the next transfer.
    fault.origin = slots_[slotOf(fault.endpoint)].transfers;
    faults_.push_back(fault);
}

void IsoEngine::clearFaults() {
    std::lock_guard guard(mutex_);
    faults_.clear();
}

ULONG IsoEngine::lastFeedback(UCHAR endpoint) const {
    std::lock_guard guard(mutex_);
    return slots_[slotOf(endpoint)].lastFeedback;
}

ULONG64 IsoEngine::framesSent(UCHAR endpoint) const {
    std::lock_guard guard(mutex_);
    return slots_[slotOf(endpoint)].framesSent;
}

std::optional<UnitClock> IsoEngine::clock(UCHAR endpoint) const {
    std::lock_guard guard(mutex_);
    const Slot& s = slots_[slotOf(endpoint)];
    if (!s.open) return std::nullopt;
    return s.clock;
}

}  // namespace platform::usb
