/*
 * Plays the part of an audio engine against a KS wave filter, using file opens and device-control
 * requests. open() has to succeed first, because it takes the filter and device references and
 * fills the pin list from which start() chooses. start() then settles a format per direction,
 * creates the pins and runs them, and after that the owner calls period() repeatedly to move data.
 * Render and capture each keep their state in a Stream, which points into the shared report_ for
 * its counters. A null file in a Stream marks a direction without a pin. stop() drops the pins and
 * keeps the filter, while close() releases both.
 */
#include "platform/portcls/audio_engine_client.h"

#include <algorithm>
#include <cstring>

#include "platform/km/irql.h"
#include "platform/km/io_manager.h"
#include "platform/km/ob.h"
#include "platform/km/pnp_interfaces.h"
#include "platform/km/zw.h"
#include "platform/machine.h"
#include "platform/portcls/wave_filter.h"

namespace platform {

namespace {

// The rates the engine tries between a range's limits, besides the limits.
constexpr ULONG kCommonRates[] = {8000,  11025, 16000,  22050,  32000,  44100,  48000,  88200,
                                  96000, 176400, 192000, 352800, 384000, 705600, 768000};

// KeQueryInterruptTime counts in units of 100 ns, so 10000 of them make one millisecond.
LONGLONG machineMs() { return static_cast<LONGLONG>(KeQueryInterruptTime() / 10000); }

// Assembles the value byte by byte, which works at any alignment and for 3-byte samples. The bytes
// 01 02 03 give 0x030201. The result holds at most 8 bytes.
ULONGLONG loadLe(const UCHAR* p, ULONG bytes) {
    ULONGLONG v = 0;
    for (ULONG b = 0; b < bytes; ++b) v |= static_cast<ULONGLONG>(p[b]) << (8 * b);
    return v;
}

}  // namespace

// Each sample carries the frame count above a 3-bit channel number, cut to the sample width. Frame
// 1 on channel 1 is 1 << 3 | 1 = 9, written in 16 bits as 09 00. At 16 bits, 13 bits remain for
// the count, so the pattern repeats after 8192 frames. The caller provides channels * bits / 8
// bytes at out.
void engineCounterFrame(ULONGLONG k, ULONG channels, ULONG bits, UCHAR* out) {
    const ULONG bytes = bits / 8;
    for (ULONG c = 0; c < channels; ++c) {
        // A 64-bit shift of a 64-bit value is undefined in C++, so that width gets its full mask
        // separately.
        const ULONGLONG v = (k << 3 | (c & 7)) & (bits >= 64 ? ~0ULL : ((1ULL << bits) - 1));
        for (ULONG b = 0; b < bytes; ++b) *out++ = static_cast<UCHAR>(v >> (8 * b));
    }
}

// Closing may still send a stop request to a running pin, so the object has to be destroyed at
// PASSIVE_LEVEL as well.
AudioEngineClient::~AudioEngineClient() { close(); }

// Tries the matching interfaces in turn until one opens. Once a filter is open the search is over:
// if its pins cannot be read, that error is returned and no further interface is tried.
NTSTATUS AudioEngineClient::open(const Options& options, const std::u16string& referencePrefix) {
    requireIrqlAtMost(PASSIVE_LEVEL, "AudioEngineClient::open");
    // A second open() starts from nothing, so handles and references of the earlier filter are
    // released before the members are overwritten.
    close();
    options_ = options;
    report_ = {};
    for (const DeviceInterfaceInfo& info : deviceInterfaces(&KSCATEGORY_AUDIO, true)) {
        // compare() looks at no more than the prefix length, so a reference string shorter than
        // the prefix does not match. An empty prefix matches every interface.
        if (info.referenceString.compare(0, referencePrefix.size(), referencePrefix) != 0) continue;
        std::u16string rest;
        PDEVICE_OBJECT device = resolveDeviceInterfacePath(info.devicePath, &rest);
        if (device == nullptr) continue;
        NTSTATUS status = Machine::current().io().openFile(device, rest, FILE_ALL_ACCESS, &filterHandle_);
        if (NT_SUCCESS(status)) {
            // The handle alone is not enough: createPin() passes the file object along when it
            // opens a pin, and isOpen() tests it.
            status = ObReferenceObjectByHandle(filterHandle_, 0, *IoFileObjectType, KernelMode,
                                               reinterpret_cast<PVOID*>(&filter_), nullptr);
        }
        if (!NT_SUCCESS(status)) {
            if (filterHandle_ != nullptr) ZwClose(filterHandle_);
            filterHandle_ = nullptr;
            // The device reference is given back on this path. On success it passes to device_ and
            // is held until close().
            ObDereferenceObject(device);
            continue;  // gone meanwhile, or refused: the next interface
        }
        device_ = device;
        report_.devicePath = info.devicePath;
        status = readPins();
        if (!NT_SUCCESS(status)) close();
        return status;
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

// Sends one property request to a filter or pin file. The byte count is stored on failure too,
// which readPins() needs when a size query answers STATUS_BUFFER_OVERFLOW.
NTSTATUS AudioEngineClient::property(HANDLE file, const void* request, ULONG requestLength, void* value,
                                     ULONG valueLength, ULONG* returned) {
    ULONG_PTR information = 0;
    NTSTATUS status = Machine::current().io().deviceControl(file, IOCTL_KS_PROPERTY, request, requestLength, value,
                                                            valueLength, &information);
    if (returned != nullptr) *returned = static_cast<ULONG>(information);
    return status;
}

// Asks for the pin count and then queries each pin for data flow, communication and ranges. The
// first failing query ends the walk with pins_ partly filled; open() reacts by calling close(),
// which empties it.
NTSTATUS AudioEngineClient::readPins() {
    pins_.clear();
    KSP_PIN request{};
    request.Property.Set = KSPROPSETID_Pin;
    request.Property.Flags = KSPROPERTY_TYPE_GET;
    request.Property.Id = KSPROPERTY_PIN_CTYPES;
    ULONG count = 0;
    // The count belongs to the whole filter, so just the KSPROPERTY part of the request is sent,
    // without a pin id.
    NTSTATUS status = property(filterHandle_, &request, sizeof(KSPROPERTY), &count, sizeof(count), nullptr);
    if (!NT_SUCCESS(status)) return status;
    for (ULONG id = 0; id < count; ++id) {
        PinInfo pin;
        pin.id = id;
        request.PinId = id;
        request.Property.Id = KSPROPERTY_PIN_DATAFLOW;
        status = property(filterHandle_, &request, sizeof(request), &pin.dataFlow, sizeof(pin.dataFlow), nullptr);
        if (NT_SUCCESS(status)) {
            request.Property.Id = KSPROPERTY_PIN_COMMUNICATION;
            status = property(filterHandle_, &request, sizeof(request), &pin.communication, sizeof(pin.communication),
                              nullptr);
        }
        ULONG size = 0;
        if (NT_SUCCESS(status)) {
            request.Property.Id = KSPROPERTY_PIN_DATARANGES;
            // With no output buffer the driver reports the size needed. The overflow status is the
            // expected answer here and is turned into success before the check below.
            status = property(filterHandle_, &request, sizeof(request), nullptr, 0, &size);
            if (status == STATUS_BUFFER_OVERFLOW) status = STATUS_SUCCESS;
        }
        if (!NT_SUCCESS(status)) return status;
        std::vector<UCHAR> ranges(size);
        status = property(filterHandle_, &request, sizeof(request), ranges.data(), size, &size);
        if (!NT_SUCCESS(status)) return status;
        KSMULTIPLE_ITEM header{};
        if (size < sizeof(header)) return STATUS_INVALID_DEVICE_REQUEST;
        std::memcpy(&header, ranges.data(), sizeof(header));
        size_t at = sizeof(header);
        // The walk is bounded by the announced count and by the bytes received, so a count that is
        // too large cannot lead past the buffer.
        for (ULONG i = 0; i < header.Count && at + sizeof(KSDATARANGE) <= size; ++i) {
            KSDATARANGE range;
            std::memcpy(&range, ranges.data() + at, sizeof(range));
            // A range shorter than its own header would stall or misalign the walk, and one that
            // runs past the end cannot be copied. Either ends the walk, and the ranges found so
            // far are kept.
            if (range.FormatSize < sizeof(KSDATARANGE) || at + range.FormatSize > size) break;
            // Ranges of other major formats are skipped. A pin left with none stays in pins_, but
            // start() passes over it.
            if (IsEqualGUIDAligned(range.MajorFormat, KSDATAFORMAT_TYPE_AUDIO) &&
                range.FormatSize >= offsetof(KSDATARANGE_AUDIO, MaximumSampleFrequency) + sizeof(ULONG)) {
                KSDATARANGE_AUDIO audio{};
                // A range may be longer or shorter than the structure: the copy stops at the
                // smaller size and the rest stays zero.
                std::memcpy(&audio, ranges.data() + at, std::min<size_t>(range.FormatSize, sizeof(audio)));
                pin.ranges.push_back(audio);
            }
            // Ranges start on 8-byte boundaries, so a FormatSize of 84 advances by 88.
            at += (range.FormatSize + 7) & ~size_t{7};
        }
        pins_.push_back(std::move(pin));
    }
    return STATUS_SUCCESS;
}

// Lists the rates to try in order and without duplicates, over the ranges of all pins. A range
// from 44100 to 96000 with a preferred rate of 48000 gives 48000, 44100, 88200, 96000. A preferred
// rate that no range covers does no harm, since intersect() then answers STATUS_NO_MATCH and the
// next rate follows.
std::vector<ULONG> AudioEngineClient::candidateRates() const {
    std::vector<ULONG> rates;
    auto add = [&](ULONG rate) {
        if (rate != 0 && std::find(rates.begin(), rates.end(), rate) == rates.end()) rates.push_back(rate);
    };
    add(options_.preferredRate);
    for (const PinInfo& pin : pins_) {
        for (const KSDATARANGE_AUDIO& range : pin.ranges) {
            add(range.MinimumSampleFrequency);
            for (ULONG rate : kCommonRates)
                if (rate > range.MinimumSampleFrequency && rate < range.MaximumSampleFrequency) add(rate);
            add(range.MaximumSampleFrequency);
        }
    }
    return rates;
}

// The engine's question for one rate: a range of every channel count and width
// the pin offers, at exactly that rate.
NTSTATUS AudioEngineClient::intersect(const PinInfo& pin, ULONG rate, KSDATAFORMAT_WAVEFORMATEXTENSIBLE* format) {
    // A range the driver refuses leaves this value as it is, so the driver's own error code does
    // not reach the caller.
    NTSTATUS result = STATUS_NO_MATCH;
    std::vector<KSDATARANGE_AUDIO> widestFirst(pin.ranges);
    // The sort is stable, so ranges of equal width keep the driver's order of preference. It works
    // on a copy and leaves pins_ as read.
    std::stable_sort(widestFirst.begin(), widestFirst.end(), [](const KSDATARANGE_AUDIO& a, const KSDATARANGE_AUDIO& b) {
        return a.MaximumBitsPerSample > b.MaximumBitsPerSample;
    });
    for (const KSDATARANGE_AUDIO& range : widestFirst) {
        if (rate < range.MinimumSampleFrequency || rate > range.MaximumSampleFrequency) continue;
        struct {
            KSP_PIN pin;
            KSMULTIPLE_ITEM header;
            KSDATARANGE_AUDIO range;
        } request{};
        request.pin.Property.Set = KSPROPSETID_Pin;
        request.pin.Property.Id = KSPROPERTY_PIN_DATAINTERSECTION;
        request.pin.Property.Flags = KSPROPERTY_TYPE_GET;
        request.pin.PinId = pin.id;
        request.header = {sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE_AUDIO), 1};
        request.range = range;
        // The stored range may have come with another FormatSize, so it is set to the size of the
        // structure that is really sent.
        request.range.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
        // Both limits are set to the same rate, which leaves the driver no choice of another one.
        request.range.MinimumSampleFrequency = request.range.MaximumSampleFrequency = rate;
        ULONG length = 0;
        *format = {};
        NTSTATUS status = property(filterHandle_, &request, sizeof(request), format, sizeof(*format), &length);
        // The answer must reach through the WAVEFORMATEX, because start() takes channels, bits and
        // rate from there. A shorter success is remembered as an error, and the next range is
        // still tried.
        if (NT_SUCCESS(status) && length >= sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX)) return STATUS_SUCCESS;
        if (NT_SUCCESS(status)) result = STATUS_INVALID_DEVICE_REQUEST;
    }
    return result;
}

// A KS pin is created by opening a name made of the pin string, a backslash and then the raw bytes
// of KSPIN_CONNECT followed by the data format. On failure handle and file are both null, so
// closeStream() has nothing to release.
NTSTATUS AudioEngineClient::createPin(const PinInfo& pin, const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& format,
                                      Stream* stream) {
    KSPIN_CONNECT connect{};
    connect.Interface.Set = KSINTERFACESETID_Standard;
    connect.Interface.Id = KSINTERFACE_STANDARD_STREAMING;
    connect.Medium.Set = KSMEDIUMSETID_Standard;
    connect.Medium.Id = KSMEDIUM_TYPE_ANYINSTANCE;
    connect.PinId = pin.id;
    connect.Priority = {KSPRIORITY_NORMAL, 1};
    // FormatSize comes from the driver and is capped, so the copy below cannot read past the
    // structure.
    ULONG formatSize = std::min<ULONG>(format.DataFormat.FormatSize, sizeof(format));
    std::u16string name(KSSTRING_Pin);
    name += u'\\';
    size_t bytes = sizeof(connect) + formatSize;
    size_t at = name.size();
    // The binary part is counted in 2-byte characters and rounded up: 5 bytes would take 3
    // characters, the last half being zero.
    name.resize(at + (bytes + 1) / 2, u'\0');
    std::memcpy(name.data() + at, &connect, sizeof(connect));
    std::memcpy(reinterpret_cast<UCHAR*>(name.data() + at) + sizeof(connect), &format, formatSize);
    NTSTATUS status =
        Machine::current().io().openFile(device_, name, FILE_ALL_ACCESS, &stream->handle, 0, filter_);
    if (!NT_SUCCESS(status)) {
        stream->handle = nullptr;
        return status;
    }
    status = ObReferenceObjectByHandle(stream->handle, 0, *IoFileObjectType, KernelMode,
                                       reinterpret_cast<PVOID*>(&stream->file), nullptr);
    if (!NT_SUCCESS(status)) {
        ZwClose(stream->handle);
        stream->handle = nullptr;
        stream->file = nullptr;
    }
    return status;
}

// Works in two passes: first every wanted pin is created, then the created ones are run. A
// direction for which the filter has no pin is skipped, and STATUS_NOT_FOUND results when neither
// has one. Needs a successful open() before it.
NTSTATUS AudioEngineClient::start() {
    requireIrqlAtMost(PASSIVE_LEVEL, "AudioEngineClient::start");
    if (filter_ == nullptr) return STATUS_INVALID_DEVICE_STATE;
    struct Wanted {
        bool want;
        KSPIN_DATAFLOW flow;
        Stream* stream;
        EngineDirectionReport* report;
    };
    // A render pin takes data in from the client; a capture pin gives it out.
    const Wanted wanted[] = {{options_.render, KSPIN_DATAFLOW_IN, &render_, &report_.render},
                             {options_.capture, KSPIN_DATAFLOW_OUT, &capture_, &report_.capture}};
    NTSTATUS status = STATUS_SUCCESS;
    bool any = false;
    for (const Wanted& w : wanted) {
        if (!w.want) continue;
        const PinInfo* pin = nullptr;
        for (const PinInfo& candidate : pins_) {
            // The client connects to the pin as the source of the connection, so the pin must
            // accept the sink role. The first match in pin order wins.
            if (candidate.dataFlow == w.flow && (candidate.communication == KSPIN_COMMUNICATION_SINK ||
                                                 candidate.communication == KSPIN_COMMUNICATION_BOTH) &&
                !candidate.ranges.empty()) {
                pin = &candidate;
                break;
            }
        }
        if (pin == nullptr) continue;  // the filter has no pin of this direction
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE format{};
        // This stands as the result if there is no rate to try. Otherwise the status of the last
        // rate tried is returned.
        status = STATUS_NO_MATCH;
        for (ULONG rate : candidateRates()) {
            status = intersect(*pin, rate, &format);
            if (NT_SUCCESS(status)) break;
        }
        if (!NT_SUCCESS(status)) break;
        Stream& stream = *w.stream;
        // Clears positions, counters and scan state of an earlier run, and sets the render counter
        // back to 1.
        stream = {};
        stream.capture = w.flow == KSPIN_DATAFLOW_OUT;
        stream.report = w.report;
        stream.format = {format.WaveFormatExt.Format.nChannels, format.WaveFormatExt.Format.wBitsPerSample,
                         format.WaveFormatExt.Format.nSamplesPerSec};
        // Later code divides by the frame size, so a format with no channels or fewer than 8 bits
        // has to stop here.
        if (stream.format.frameBytes() == 0) {
            status = STATUS_INVALID_DEVICE_REQUEST;
            break;
        }
        if (options_.onFormat) options_.onFormat(stream.capture, stream.format);
        status = createPin(*pin, format, &stream);
        if (!NT_SUCCESS(status)) break;
        w.report->open = true;
        w.report->pinId = pin->id;
        w.report->format = stream.format;
        // A period's worth, and room for the lead on render.
        stream.scratch.resize(static_cast<size_t>(stream.format.rate / 1000 + 1) * options_.periodMs *
                              (options_.leadPeriods + 1) * stream.format.frameBytes());
        any = true;
    }
    if (NT_SUCCESS(status) && !any) status = STATUS_NOT_FOUND;
    // Capture first, so that the render stream's start finds the unit running both ways.
    for (Stream* stream : {&capture_, &render_}) {
        if (!NT_SUCCESS(status)) break;
        // A direction that was not wanted or has no pin still has a null file.
        if (stream->file == nullptr) continue;
        if (!stream->capture) serveRender(*stream);  // the first packets go in before the pin runs
        status = setState(*stream, KSSTATE_RUN);
    }
    // A failure in one direction takes down the other as well. The filter stays open.
    if (!NT_SUCCESS(status)) stop();
    return status;
}

// For a set request the value buffer carries the new state into the driver instead of receiving
// one.
NTSTATUS AudioEngineClient::setState(Stream& stream, KSSTATE state) {
    KSPROPERTY request{};
    request.Set = KSPROPSETID_Connection;
    request.Id = KSPROPERTY_CONNECTION_STATE;
    request.Flags = KSPROPERTY_TYPE_SET;
    return property(stream.handle, &request, sizeof(request), &state, sizeof(state), nullptr);
}

// Besides returning the position it keeps the report's timing and checks for backward steps, so
// every successful call counts towards those figures. On failure nothing is recorded.
bool AudioEngineClient::queryPosition(Stream& stream, KSAUDIO_POSITION* position) {
    KSPROPERTY request{};
    request.Set = KSPROPSETID_Audio;
    request.Id = KSPROPERTY_AUDIO_POSITION;
    request.Flags = KSPROPERTY_TYPE_GET;
    if (!NT_SUCCESS(property(stream.handle, &request, sizeof(request), position, sizeof(*position), nullptr)))
        return false;
    EngineDirectionReport& r = *stream.report;
    LONGLONG now = machineMs();
    // The first answer has nothing to be compared with and becomes the starting point of the
    // report.
    if (!stream.positioned) {
        stream.positioned = true;
        r.firstPosition = position->PlayOffset;
        r.firstTimeMs = now;
    } else if (position->PlayOffset < stream.lastPlayOffset) {
        ++r.positionBackwards;
    }
    // Updated after a backward step too, so one jump counts once: the answers 1000, 900, 950 add
    // one.
    stream.lastPlayOffset = position->PlayOffset;
    r.lastPosition = position->PlayOffset;
    r.lastTimeMs = now;
    return true;
}

void AudioEngineClient::period() {
    requireIrqlAtMost(PASSIVE_LEVEL, "AudioEngineClient::period");
    if (render_.file != nullptr) serveRender(render_);
    if (capture_.file != nullptr) serveCapture(capture_);
}

// Keeps what the client handed over `leadPeriods` periods ahead of what has played.
void AudioEngineClient::serveRender(Stream& stream) {
    KSAUDIO_POSITION position{};
    if (!queryPosition(stream, &position)) return;
    const ULONG frameBytes = stream.format.frameBytes();
    // Multiplying before dividing keeps the fraction: 44100 Hz, 10 ms and 3 periods give 1323
    // frames, where dividing first would give 1320. Whole frames are then turned into bytes, so
    // the lead never ends inside a frame.
    const ULONGLONG lead = static_cast<ULONGLONG>(stream.format.rate) * options_.periodMs * options_.leadPeriods /
                           1000 * frameBytes;
    // The offsets are unsigned, so a play offset at or beyond the write offset has to count as
    // nothing ahead instead of wrapping to a huge number.
    ULONGLONG ahead = position.WriteOffset > position.PlayOffset ? position.WriteOffset - position.PlayOffset : 0;
    if (ahead >= lead) return;
    // At 48000 Hz with 4-byte frames the default lead is 5760 bytes; with 3840 ahead, 480 frames
    // are due. The scratch size bounds the amount that can be filled.
    ULONG frames = static_cast<ULONG>(std::min<ULONGLONG>((lead - ahead) / frameBytes, stream.scratch.size() / frameBytes));
    if (frames == 0) return;
    UCHAR* data = stream.scratch.data();
    if (options_.fillRender) {
        options_.fillRender(data, frames);
    } else {
        for (ULONG i = 0; i < frames; ++i)
            engineCounterFrame(stream.nextFrame + i, stream.format.channels, stream.format.bits, data + i * frameBytes);
    }
    KSSTREAM_HEADER header{};
    header.Size = sizeof(header);
    header.FrameExtent = frames * frameBytes;
    header.DataUsed = header.FrameExtent;
    header.Data = data;
    ULONG_PTR taken = 0;
    NTSTATUS status = Machine::current().io().deviceControl(stream.handle, IOCTL_KS_WRITE_STREAM, nullptr, 0, &header,
                                                            sizeof(header), &taken);
    // The flag stays set until the next open() resets the report.
    if (status == STATUS_DEVICE_REMOVED) report_.deviceRemoved = true;
    // nextFrame has not moved yet, so the counter pattern repeats the same counts in the next
    // period.
    if (!NT_SUCCESS(status)) return;
    // The pin takes whole frames as long as the client writes them; a part the
    // queue could not take is written again next period.
    ULONG takenFrames = static_cast<ULONG>(taken / frameBytes);
    stream.nextFrame += takenFrames;
    stream.report->frames += takenFrames;
    // Reached after a successful write, so periods in which the lead was already full are not
    // counted.
    ++stream.report->periods;
    PinProgress progress = pinProgress(pinOfFile(stream.file));
    // The pin's figure replaces the previous one and is not added to it.
    stream.report->starvedFrames = progress.starvedBytes / frameBytes;
}

// Reads until the pin has no more to give, so a late period catches up on what has gathered. Each
// block goes to onCapture first and then to the counter scan.
void AudioEngineClient::serveCapture(Stream& stream) {
    KSAUDIO_POSITION position{};
    // The result is not needed for reading: the query feeds the report, and a failed one does not
    // hold up the data.
    queryPosition(stream, &position);
    const ULONG frameBytes = stream.format.frameBytes();
    for (;;) {
        KSSTREAM_HEADER header{};
        header.Size = sizeof(header);
        // Rounded down to whole frames, so a full read ends on a frame boundary if it began on
        // one.
        header.FrameExtent = static_cast<ULONG>(stream.scratch.size() / frameBytes * frameBytes);
        header.Data = stream.scratch.data();
        ULONG_PTR got = 0;
        NTSTATUS status = Machine::current().io().deviceControl(stream.handle, IOCTL_KS_READ_STREAM, nullptr, 0,
                                                                &header, sizeof(header), &got);
        if (status == STATUS_DEVICE_REMOVED) report_.deviceRemoved = true;
        if (!NT_SUCCESS(status) || got == 0) break;
        if (options_.onCapture) options_.onCapture(stream.scratch.data(), static_cast<ULONG>(got));
        if (options_.scanCapture) scanCapture(stream, stream.scratch.data(), static_cast<ULONG>(got));
        // The total is kept in bytes because a read may end inside a frame. With 4-byte frames,
        // reads of 10 and 6 bytes make 4 frames; dividing each read separately would give 3.
        stream.capturedBytes += got;
        stream.report->frames = stream.capturedBytes / frameBytes;
        // A read that did not fill the buffer has emptied the queue for now, which saves a further
        // request.
        if (got < header.FrameExtent) break;
    }
    ++stream.report->periods;
    PinProgress progress = pinProgress(pinOfFile(stream.file));
    stream.report->droppedFrames = progress.droppedBytes / frameBytes;
}

// The unit's counter in channel 0 of each frame: a count more than one past the
// last is lost frames, one at or before it repeated frames (modulo the
// pattern's period, half of which decides the direction).
void AudioEngineClient::scanCapture(Stream& stream, const UCHAR* data, ULONG bytes) {
    const ULONG sampleBytes = stream.format.bits / 8;
    const ULONG frameBytes = stream.format.frameBytes();
    const ULONG valid = options_.captureValidBits != 0 ? std::min(options_.captureValidBits, stream.format.bits)
                                                       : stream.format.bits;
    // Three of the valid bits hold the channel, so 16 valid bits leave 13 for the count and a
    // period of 8192. Being a power of two, the period less one serves as a mask.
    const ULONGLONG period = valid > 3 ? 1ULL << (valid - 3) : 1;
    auto frame = [&](const UCHAR* p) {
        // The valid bits are taken from the top of the container: 24 valid bits in a 32-bit sample
        // are shifted down by 8.
        ULONGLONG sample = loadLe(p, sampleBytes) >> (stream.format.bits - valid);
        ULONGLONG count = (sample >> 3) & (period - 1);
        EngineDirectionReport& r = *stream.report;
        // The first frame of a stream sets the expected count and is not judged, as the counter
        // may stand anywhere when capture begins.
        if (stream.scanning) {
            // The distance is taken modulo the period. With a period of 8192 and 100 expected, a
            // count of 103 gives 3 lost frames, while 98 gives 8190, in the upper half, and so 2
            // repeated ones. Across the wrap, 8191 expected and 2 seen gives 3 lost.
            ULONGLONG d = (count + period - stream.expected) & (period - 1);
            if (d != 0 && d < period / 2) r.lostFrames += d;
            if (d >= period / 2) r.repeatedFrames += period - d;
        }
        stream.scanning = true;
        // Follows the frame just seen, so a gap is counted once and not again for each later
        // frame.
        stream.expected = (count + 1) & (period - 1);
    };
    size_t at = 0;
    // Completes a frame begun in an earlier read before going on. With 8-byte frames and 5 bytes
    // held, 3 are taken from the new data and the scan resumes after them.
    if (!stream.partial.empty()) {
        size_t take = std::min<size_t>(frameBytes - stream.partial.size(), bytes);
        stream.partial.insert(stream.partial.end(), data, data + take);
        at = take;
        // The read was too short to finish the frame, and all its bytes are now in partial.
        if (stream.partial.size() < frameBytes) return;
        frame(stream.partial.data());
        stream.partial.clear();
    }
    for (; at + frameBytes <= bytes; at += frameBytes) frame(data + at);
    // Keeps the tail, less than one frame, for the next call; it becomes empty when the data ended
    // on a boundary.
    stream.partial.assign(data + at, data + bytes);
}

// Works from any stage of creation and can be repeated, since each member is cleared once
// released.
void AudioEngineClient::closeStream(Stream& stream) {
    if (stream.file != nullptr) {
        // The status is ignored, so the references are still released when the device no longer
        // answers.
        setState(stream, KSSTATE_STOP);
        ObDereferenceObject(stream.file);
        stream.file = nullptr;
    }
    if (stream.handle != nullptr) {
        ZwClose(stream.handle);  // the last reference closes the pin
        stream.handle = nullptr;
    }
}

void AudioEngineClient::stop() {
    closeStream(render_);
    closeStream(capture_);
}

// Releases in reverse order of opening: pins, filter, then the device that carried them. report_
// is left alone and can be read afterwards. Each step tests for null, so open() and the destructor
// can call this in any state.
void AudioEngineClient::close() {
    stop();
    if (filter_ != nullptr) ObDereferenceObject(filter_);
    filter_ = nullptr;
    if (filterHandle_ != nullptr) ZwClose(filterHandle_);
    filterHandle_ = nullptr;
    if (device_ != nullptr) ObDereferenceObject(device_);
    device_ = nullptr;
    pins_.clear();
}

}  // namespace platform
