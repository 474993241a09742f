/*
 * Stands in for the port's wave stream: the adapter's callbacks make it fill a cyclic render
 * buffer with a running counter or scan captured bytes for one, and PlayedChecker finds the
 * counter again in what the unit played. Each direction has a spin lock for its fields and two
 * guards: present admits callbacks from open to close, work admits those that move data from run
 * to pause. Buffers are queued to the adapter outside the direction's lock, because the adapter
 * takes its own locks there. The lifecycle calls test some fields without the lock, so one thread
 * at a time may make them.
 */
#include "tools/common/test_stream_source.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "kernel/adapter/queued_lock.h"
#include "kernel/adapter/wave_subdevice.h"
#include "kernel/usbaudio/alternate_format.h"

namespace ua::stream {

namespace {

constexpr ULONG kBufferTag = UA_POOL_TAG("TsSr");
// Also the size of generate's frame on the stack, so open refuses wider frames; 16 channels of 32
// bits just fit.
constexpr ULONG kMaxFrameBytes = 64;  // the counter scan's carry

// Holds the lock to the end of the enclosing block. Many bare blocks below exist to end it before
// a wait or a call into the adapter.
class Hold : public usbaudio::QueuedLock {
public:
    explicit Hold(KSPIN_LOCK& lock) : QueuedLock(&lock) {}
};

// 8-bit PCM is unsigned with its middle at 0x80; wider samples are signed, and zero is silence.
UCHAR silenceByte(ULONG bits) { return bits == 8 ? 0x80 : 0x00; }

// Client frame k of the render pattern.
void patternFrame(ULONG64 k, ULONG channels, ULONG bits, UCHAR* out) {
    const ULONG bytes = bits / 8;
    for (ULONG c = 0; c < channels; ++c) {
        const ULONG64 v = platform::usb::counterValue(k, c, bits);
        // Low byte first: a 24-bit 0x123456 is stored as 56 34 12.
        for (ULONG b = 0; b < bytes; ++b) *out++ = static_cast<UCHAR>(v >> (8 * b));
    }
}

ULONG64 loadLe(const UCHAR* p, ULONG bytes) {
    ULONG64 v = 0;
    for (ULONG b = 0; b < bytes; ++b) v |= static_cast<ULONG64>(p[b]) << (8 * b);
    return v;
}

}  // namespace

// ---- Guard ----------------------------------------------------------------------

void TestStreamSource::Guard::init() {
    // Starts closed and idle, so entering fails and closeAndWait returns at once on a guard that
    // was never opened.
    KeInitializeSpinLock(&lock);
    KeInitializeEvent(&idle, NotificationEvent, TRUE);
    count = 0;
    closed = true;
}

// The closed test and the count are one step under the lock, so a caller is either refused or
// waited for. Each true result needs exactly one leave.
bool TestStreamSource::Guard::enter() {
    Hold hold(lock);
    if (closed) return false;
    ++count;
    KeClearEvent(&idle);
    return true;
}

void TestStreamSource::Guard::leave() {
    Hold hold(lock);
    // The event is set under the lock to stay in step with the count: set later, it could follow a
    // new enter's clear and report idle with a caller inside.
    if (count != 0 && --count == 0) KeSetEvent(&idle, 0, FALSE);
}

void TestStreamSource::Guard::open() {
    Hold hold(lock);
    closed = false;
}

// Closing first means the count can only fall during the wait. The lock is released before it,
// since leave needs the lock and a thread must not block holding a spin lock. A caller still
// inside the guard would wait for itself.
void TestStreamSource::Guard::closeAndWait() {
    {
        Hold hold(lock);
        closed = true;
    }
    KeWaitForSingleObject(&idle, Executive, KernelMode, FALSE, nullptr);
}

// ---- Lifecycle --------------------------------------------------------------------

TestStreamSource::TestStreamSource(CUSBAudioAdapter& adapter) : adapter_(adapter) {
    for (Direction* d : {&render_, &capture_}) {
        d->present.init();
        d->work.init();
        KeInitializeSpinLock(&d->lock);
    }
    // The guards and locks are ready before this, because the adapter can call back from here on.
    adapter_.SetMiniport(this);
    WCHAR name[kWaveSubdeviceNameChars];
    // The filter is taken as already registered under the current rate's name, so the record
    // starts at one registration.
    if (GetWaveSubdeviceName(adapter_.currentRate, name)) {
        filter_.name = name;
        filter_.registrations = 1;
    }
    SetWaveFilterInstaller(InstallFilter, this);
}

TestStreamSource::~TestStreamSource() {
    // The hook goes first so that no new installation reaches this object; the callback goes last,
    // because closing the streams may still bring calls from the adapter.
    SetWaveFilterInstaller(nullptr, nullptr);
    close(true);
    close(false);
    adapter_.SetMiniport(nullptr);
}

TestStreamSource::FilterRecord TestStreamSource::filter() const { return filter_; }

void TestStreamSource::failNextFilterCalls(NTSTATUS unregistration, NTSTATUS registration) {
    failUnregistration_ = unregistration;
    failRegistration_ = registration;
}

NTSTATUS TestStreamSource::InstallFilter(PVOID context, PDEVICE_OBJECT /*deviceObject*/, PWSTR name,
                                         PUSBAUDIOADAPTER adapter) {
    auto* self = static_cast<TestStreamSource*>(context);
    if (self == nullptr || name == nullptr || adapter == nullptr) return STATUS_INVALID_PARAMETER;
    // A port's Init hands the miniport's callback over before the registration, which may still fail.
    adapter->SetMiniport(self);
    // An armed failure is used up by one call, and leaves the record and the listener untouched.
    const NTSTATUS fail = std::exchange(self->failRegistration_, STATUS_SUCCESS);
    if (!NT_SUCCESS(fail)) return fail;
    self->filter_.name = name;
    ++self->filter_.registrations;
    if (self->listener_ != nullptr) self->listener_(self->listenerContext_, name);
    return STATUS_SUCCESS;
}

void TestStreamSource::listenToFilter(FilterListener listener, PVOID context) {
    listener_ = listener;
    listenerContext_ = listener != nullptr ? context : nullptr;
}

NTSTATUS TestStreamSource::open(bool capture, ULONG channels, ULONG bits, ULONG bufferBytes) {
    Direction& d = of(capture);
    // A non-null buffer is the mark of an open direction.
    if (d.buffer != nullptr) return STATUS_INVALID_DEVICE_STATE;
    if ((bits != 8 && bits != 16 && bits != 24 && bits != 32) || channels == 0) return STATUS_INVALID_PARAMETER;
    const ULONG frameBytes = channels * bits / 8;
    if (frameBytes > kMaxFrameBytes || bufferBytes < frameBytes) return STATUS_INVALID_PARAMETER;
    // Cut to whole frames: 2 channels of 24 bits make 6-byte frames, and 1000 bytes become 996. A
    // frame then never straddles the end of the buffer.
    const ULONG size = bufferBytes / frameBytes * frameBytes;
    auto* buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, size, kBufferTag));
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // The buffer is allocated before this, so that running out of memory leaves no adapter stream
    // to close again.
    const NTSTATUS status = adapter_.OpenStream(capture, WAVE_FORMAT_PCM, channels, bits, adapter_.currentRate);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(buffer, kBufferTag);
        return status;
    }
    std::memset(buffer, silenceByte(bits), size);
    {
        Hold hold(d.lock);
        d.buffer = buffer;
        d.size = size;
        d.channels = channels;
        d.bits = bits;
        d.frameBytes = frameBytes;
        d.running = false;
        d.offset = 0;
        d.pending = 0;
        // The count starts at 1 because PlayedChecker takes zero frames before the first count for
        // leading silence.
        d.nextFrame = 1;
        d.scan = {};
        d.render = {};
        d.captureStats = {};
    }
    // Last, once every field is set; callbacks are turned away until now.
    d.present.open();
    return STATUS_SUCCESS;
}

void TestStreamSource::run(bool capture) {
    Direction& d = of(capture);
    if (d.buffer == nullptr || d.running) return;
    if (capture) {
        // Whatever a previous run left queued would be queued twice.
        adapter_.FlushCaptureBuffers();
        {
            Hold hold(d.lock);
            d.offset = 0;
            d.pending = 0;
        }
        // The whole buffer is queued before work opens. Bytes that arrive in between are still
        // counted, since UpdatePosition needs only present, and the next notification reads them.
        adapter_.QueueCaptureBuffer(d.buffer, d.size, FALSE);
    }
    {
        Hold hold(d.lock);
        d.running = true;
    }
    d.work.open();
}

void TestStreamSource::pause(bool capture) {
    Direction& d = of(capture);
    if (d.buffer == nullptr) return;
    // Waits for the data callbacks already inside. The render offset and frame count are kept, so
    // a later run goes on with the pattern where it stopped.
    d.work.closeAndWait();
    Hold hold(d.lock);
    d.running = false;
}

// The buffer has to outlast its users: pause ends the data callbacks, the flush takes back what is
// queued, CloseStream ends the adapter's side, and present is drained last before the memory is
// freed. Closing a direction that isn't open does nothing.
void TestStreamSource::close(bool capture) {
    Direction& d = of(capture);
    if (d.buffer == nullptr) return;
    pause(capture);
    if (capture) {
        adapter_.FlushCaptureBuffers();
    } else {
        adapter_.FlushRenderData();
    }
    adapter_.CloseStream(capture);
    d.present.closeAndWait();
    freeBuffer(d);
}

void TestStreamSource::freeBuffer(Direction& d) {
    PUCHAR buffer = nullptr;
    {
        Hold hold(d.lock);
        buffer = d.buffer;
        d.buffer = nullptr;
        d.size = 0;
    }
    if (buffer != nullptr) ExFreePoolWithTag(buffer, kBufferTag);
}

void TestStreamSource::setCaptureDeviceBits(ULONG validBits) {
    Hold hold(capture_.lock);
    captureDeviceBits_ = validBits;
    // Zero channels mean no format chosen yet, so the next capture notification chooses again with
    // the new width; a width of 0 goes back to the unit's own figure.
    capture_.captureStats.scanFormat = {0, 0, 0};
}

bool TestStreamSource::isOpen(bool capture) const {
    const Direction& d = of(capture);
    Hold hold(const_cast<KSPIN_LOCK&>(d.lock));
    return d.buffer != nullptr;
}

bool TestStreamSource::isRunning(bool capture) const {
    const Direction& d = of(capture);
    Hold hold(const_cast<KSPIN_LOCK&>(d.lock));
    return d.running;
}

ULONG TestStreamSource::bufferBytes(bool capture) const {
    const Direction& d = of(capture);
    Hold hold(const_cast<KSPIN_LOCK&>(d.lock));
    return d.size;
}

// The lock covers only the reading of the pointer; the memory is valid until close.
const UCHAR* TestStreamSource::buffer(bool capture) const {
    const Direction& d = of(capture);
    Hold hold(const_cast<KSPIN_LOCK&>(d.lock));
    return d.buffer;
}

RenderStats TestStreamSource::renderStats() const {
    Hold hold(const_cast<KSPIN_LOCK&>(render_.lock));
    return render_.render;
}

CaptureStats TestStreamSource::captureStats() const {
    Hold hold(const_cast<KSPIN_LOCK&>(capture_.lock));
    CaptureStats s = capture_.captureStats;
    // The scanner keeps these three itself; they are copied in here so that the caller gets one
    // consistent set.
    s.framesScanned = capture_.scan.frames;
    s.breaks = capture_.scan.breaks;
    s.corrupt = capture_.scan.corrupt;
    return s;
}

// ---- IUnknown ---------------------------------------------------------------------

HRESULT TestStreamSource::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
    if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IUSBAudioMiniportCallback)) {
        *object = static_cast<IUSBAudioMiniportCallback*>(this);
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// ---- IUSBAudioMiniportCallback ----------------------------------------------------

VOID TestStreamSource::NotifyStream(UCHAR capture) {
    Direction& d = of(capture);
    if (!d.present.enter()) return;
    if (!capture) {
        {
            Hold hold(d.lock);
            ++d.render.notifications;
        }
        d.present.leave();
        return;
    }
    // The port reads what arrived since its last visit and frees the range; only
    // a running stream does, and a pause waits until the range is queued again.
    if (d.work.enter()) {
        ULONG start = 0, bytes = 0;
        {
            Hold hold(d.lock);
            CaptureStats& s = d.captureStats;
            ++s.notifications;
            if (s.scanFormat.channels == 0) chooseScanFormat(d);
            start = d.offset;
            bytes = d.pending;
            // The pending range may wrap: with size 960, offset 900 and 120 pending, 60 bytes are
            // read at 900 and 60 at 0, and the offset becomes 60.
            const ULONG first = std::min(bytes, d.size - start);
            d.scan.scan(d.buffer + start, first, s.scanFormat);
            if (bytes > first) d.scan.scan(d.buffer, bytes - first, s.scanFormat);
            d.offset = start + bytes >= d.size ? start + bytes - d.size : start + bytes;
            d.pending = 0;
            s.bytesConsumed += bytes;
        }
        // Outside our lock: the adapter takes its region lock inside.
        if (bytes != 0) {
            const ULONG first = std::min(bytes, d.size - start);
            // Given back in the same two pieces, since one region can't wrap. Holding work keeps
            // the buffer alive without the lock, because close pauses first.
            adapter_.QueueCaptureBuffer(d.buffer + start, first, FALSE);
            if (bytes > first) adapter_.QueueCaptureBuffer(d.buffer, bytes - first, FALSE);
        }
        d.work.leave();
    }
    d.present.leave();
}

// Called with the direction's lock held. A width set through setCaptureDeviceBits wins; otherwise
// the current alternate's bit resolution is used, and failing that the container width.
void TestStreamSource::chooseScanFormat(Direction& d) {
    ULONG valid = captureDeviceBits_;
    const StreamFormat& device = adapter_.DeviceFormat(::Direction::Capture);
    if (valid == 0) {
        // The unit's valid bits of the current alternate; the device format has
        // only the container width.
        valid = device.bitsPerSample;
        AudioStreamingInterface* as = adapter_.InterfaceOf(::Direction::Capture);
        AlternateFormat f{};
        if (as != nullptr && as->currentAlternate < as->alternateCount &&
            ReadAlternateFormat(adapter_.audioFunction.isUac2 != FALSE, as->alternates[as->currentAlternate], &f) &&
            f.bitResolution != 0) {
            valid = f.bitResolution;
        }
    }
    // The adapter keeps each sample's most significant end: a client sample at
    // least as wide as the unit's valid bits holds all of them at its top, the
    // unit's counter MSB-justified in the client's width.
    CaptureStats& s = d.captureStats;
    // With 24 valid bits, a 32-bit client is scanned for 24 bits in 4-byte samples and is exact; a
    // 16-bit client is scanned for 16 and is not, since the low bits are lost.
    s.exact = valid != 0 && valid <= d.bits && d.channels <= device.channels;
    s.scanFormat = {d.channels, d.bits / 8, valid == 0 ? d.bits : std::min(valid, d.bits)};
}

VOID TestStreamSource::SilenceStream(UCHAR capture, PVOID buffer, ULONG bytes) {
    Direction& d = of(capture);
    if (!d.present.enter()) return;
    {
        Hold hold(d.lock);
        const auto at = reinterpret_cast<ULONG_PTR>(buffer);
        const auto base = reinterpret_cast<ULONG_PTR>(d.buffer);
        // Written without a sum that could overflow; bytes <= size must come first or the
        // subtraction would wrap. With size 960, 60 bytes at offset 900 fit and 64 do not.
        if (d.buffer != nullptr && at >= base && bytes <= d.size && at - base <= d.size - bytes) {
            std::memset(buffer, silenceByte(d.bits), bytes);
            if (!capture) d.render.bytesSilenced += bytes;
        } else if (!capture) {
            ++d.render.silenceOutside;
        }
    }
    d.present.leave();
}

VOID TestStreamSource::UpdatePosition(UCHAR capture, ULONG bytes, ULONG /*durationMs*/) {
    Direction& d = of(capture);
    if (!d.present.enter()) return;
    {
        Hold hold(d.lock);
        if (!capture) {
            d.render.position += bytes;
        } else {
            CaptureStats& s = d.captureStats;
            s.bytesDelivered += bytes;
            // pending never exceeds size, so the subtraction holds. With size 960 and 900 pending,
            // 100 more bytes are an overrun, and the next notification reads the buffer once
            // round.
            if (bytes > d.size - d.pending) {
                ++s.overruns;
                d.pending = d.size;
            } else {
                d.pending += bytes;
            }
        }
    }
    d.present.leave();
}

VOID TestStreamSource::AttachTimingCallback(UCHAR /*capture*/) {}

VOID TestStreamSource::StartPosition(UCHAR /*capture*/) {}

// present is held only for the attempt; work alone then keeps pause, and so close, waiting until
// LeaveStream. A FALSE result must not be followed by LeaveStream.
BOOLEAN TestStreamSource::TryEnterStream(UCHAR capture) {
    Direction& d = of(capture);
    if (!d.present.enter()) return FALSE;
    const bool entered = d.work.enter();
    d.present.leave();
    return entered ? TRUE : FALSE;
}

VOID TestStreamSource::LeaveStream(UCHAR capture) { of(capture).work.leave(); }

// Called with the lock held. nextFrame moves on only after a complete frame.
void TestStreamSource::generate(Direction& d, ULONG from, ULONG bytes) {
    // Whole frames: the buffer holds whole frames and every pull starts on one.
    UCHAR frame[kMaxFrameBytes];
    PUCHAR p = d.buffer + from;
    for (ULONG done = 0; done < bytes;) {
        patternFrame(d.nextFrame, d.channels, d.bits, frame);
        const ULONG n = std::min(d.frameBytes, bytes - done);
        std::memcpy(p + done, frame, n);
        done += n;
        if (n == d.frameBytes) ++d.nextFrame;
    }
}

VOID TestStreamSource::PullRenderData(UCHAR capture, ULONG bytes, ULONG /*durationMs*/) {
    if (capture) return;
    Direction& d = render_;
    if (!d.work.enter()) return;
    // Regions never cross the end of the buffer. A pull longer than the buffer
    // laps it, and the later lap overwrites the earlier one as in any cyclic buffer.
    for (ULONG left = bytes; left != 0;) {
        ULONG start = 0, n = 0;
        {
            Hold hold(d.lock);
            start = d.offset;
            // With size 960 and offset 720, a pull of 480 becomes 240 bytes at 720 and 240 at 0.
            // The offset is reset on reaching size, so n is never 0 and the loop ends.
            n = std::min(left, d.size - start);
            generate(d, start, n);
            d.offset = start + n == d.size ? 0 : start + n;
        }
        // Outside our lock: the adapter takes its block lock inside.
        adapter_.QueueRenderData(d.buffer + start, n);
        left -= n;
    }
    if (bytes != 0) {
        Hold hold(d.lock);
        ++d.render.pulls;
        d.render.bytesQueued += bytes;
        d.render.framesQueued += bytes / d.frameBytes;
    }
    d.work.leave();
}

VOID TestStreamSource::RearmCapture(UCHAR capture) {
    if (!capture) return;
    Direction& d = capture_;
    if (!d.work.enter()) return;
    {
        // The direction's lock is taken here inside the adapter's region lock. Queueing a capture
        // buffer while holding the direction's lock would take the two in the opposite order and
        // could deadlock.
        Hold hold(d.lock);
        d.offset = 0;
        d.pending = 0;
        ++d.captureStats.rearms;
    }
    // The adapter holds its region lock.
    adapter_.QueueCaptureBuffer(d.buffer, d.size, TRUE);
    d.work.leave();
}

void TestStreamSource::duringNextUnregistration(std::function<void()> action) {
    duringUnregistration_ = std::move(action);
}

NTSTATUS TestStreamSource::UnregisterFilter(PDEVICE_OBJECT /*deviceObject*/) {
    // Taken out before it runs, so it runs once and may arm another. It comes before the failure
    // test, so the action can still arm a failure for this very call.
    if (auto action = std::exchange(duringUnregistration_, nullptr)) action();
    const NTSTATUS fail = std::exchange(failUnregistration_, STATUS_SUCCESS);
    if (!NT_SUCCESS(fail)) return fail;
    filter_.name.clear();
    ++filter_.unregistrations;
    // A null name tells the listener that the filter is gone.
    if (listener_ != nullptr) listener_(listenerContext_, nullptr);
    return STATUS_SUCCESS;
}

// ---- Played check -----------------------------------------------------------------

PlayedChecker::PlayedChecker(const platform::usb::SampleFormat& device, const ClientFormat& client)
    : device_(device), client_(client) {
    frameBytes_ = device.frameBytes();
    // With a format outside these limits feed ignores all data and the result keeps its initial
    // figures.
    valid_ = frameBytes_ != 0 && client.channels != 0 && client.bits >= 8 && client.bits <= 32;
    if (!valid_) return;
    frame_.resize(frameBytes_);
    // The client's samples survive whole only if the unit has at least as many bits and channels.
    r_.exact = device.validBits() >= client.bits && client.channels <= device.channels;
}

void PlayedChecker::feed(const UCHAR* data, size_t length) {
    if (!valid_) return;
    while (length != 0) {
        if (partial_ == 0 && length >= frameBytes_) {  // whole frames straight from the data
            checkFrame(data);
            data += frameBytes_;
            length -= frameBytes_;
            continue;
        }
        // A frame split between calls is put together here: with 6-byte frames, 4 bytes are kept,
        // the next call's first 2 complete them, and the rest is checked in place.
        const size_t take = std::min<size_t>(frameBytes_ - partial_, length);
        std::copy(data, data + take, frame_.begin() + static_cast<std::ptrdiff_t>(partial_));
        partial_ += take;
        data += take;
        length -= take;
        if (partial_ == frameBytes_) {
            checkFrame(frame_.data());
            partial_ = 0;
        }
    }
}

PlayedCheck PlayedChecker::result() const {
    PlayedCheck r = r_;
    // Silence at the end is no underrun until sound follows it, so it is reported apart. Only a
    // copy is changed, and feeding may go on.
    r.trailingSilence = silentRun_;
    r.partialBytes = partial_;
    return r;
}

void PlayedChecker::checkFrame(const UCHAR* f) {
    const platform::usb::SampleFormat& device = device_;
    const ClientFormat& client = client_;
    PlayedCheck& r = r_;
    const ULONG devBits = device.validBits();
    const ULONG devSilence = device.subslotBytes == 1 ? 0x80 : 0x00;
    // 8-bit samples are unsigned; the conversion flips the sign bit when one side is 8 bits.
    const bool flip = (client.bits == 8) != (device.subslotBytes == 1);
    const ULONG kept = std::min(client.channels, device.channels);
    const ULONG64 clientMask = client.bits >= 64 ? ~ULONG64{0} : (ULONG64{1} << client.bits) - 1;
    // The low three bits of a sample are not part of the count, so 16-bit samples count to 8192
    // before wrapping.
    const ULONG64 period = client.bits <= 3 ? 1 : ULONG64{1} << (client.bits - 3);

    bool silent = true;
    for (ULONG b = 0; b < frameBytes_ && silent; ++b) {
        if (f[b] != (device.subslotBytes == 1 ? devSilence : 0)) silent = false;
    }
    // Decode the client's counter from each kept channel.
    ULONG64 raw = 0;
    bool consistent = true;
    for (ULONG c = 0; c < kept; ++c) {
        const ULONG64 placed = loadLe(f + c * device.subslotBytes, device.subslotBytes);
        // Undoes the MSB justification: 24 valid bits in a 4-byte subslot move down by 8, and for
        // a 16-bit client by 8 more, leaving the client's value.
        ULONG64 v = placed >> (device.subslotBytes * 8 - devBits);
        v = devBits >= client.bits ? v >> (devBits - client.bits) : v << (client.bits - devBits);
        v &= clientMask;
        if (flip) v ^= ULONG64{1} << (client.bits - 1);
        if (c == 0) raw = v >> 3;
        // Every kept channel must carry the value that belongs to channel 0's count, which also
        // checks the three low bits.
        if (v != platform::usb::counterValue(raw, c, client.bits)) consistent = false;
    }
    const ULONG64 expected = (prevRaw_ + 1) % period;
    // A frame of zeros is the count that wraps to 0 when that is what comes next.
    if (silent && !(r.started && consistent && raw == expected)) {
        if (r.started) {
            ++silentRun_;
        } else {
            ++r.leadingSilence;
        }
        return;
    }
    // Sound has returned, so the silence before it was a gap: one underrun, however many frames
    // long.
    if (silentRun_ != 0) {
        r.underrunFrames += silentRun_;
        ++r.underruns;
        silentRun_ = 0;
    }
    bool extraNoise = false;
    for (ULONG c = kept; c < device.channels; ++c) {
        const UCHAR* s = f + c * device.subslotBytes;
        for (ULONG b = 0; b < device.subslotBytes; ++b) {
            if (s[b] != devSilence) extraNoise = true;
        }
    }
    if (extraNoise) ++r.noisyExtraChannels;
    if (!consistent) ++r.corrupt;
    if (!r.started) {
        r.started = true;
        r.firstCount = r.lastCount = raw;
    } else {
        if (raw != expected) ++r.breaks;
        // Unwrapped: every step goes forward by its distance modulo the period.
        r.lastCount += (raw + period - prevRaw_) % period;
    }
    // Silent frames return before this, so a gap after which the count simply goes on is an
    // underrun and not a break.
    prevRaw_ = raw;
    ++r.frames;
}

PlayedCheck checkPlayed(const platform::usb::Bytes& played, const platform::usb::SampleFormat& device,
                        const ClientFormat& client) {
    PlayedChecker checker(device, client);
    checker.feed(played.data(), played.size());
    return checker.result();
}

}  // namespace ua::stream
