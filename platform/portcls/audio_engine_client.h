// The audio-engine client: what the Windows audio service does with a wave
// filter, reduced to one render and one capture stream. It finds the filter
// through its KSCATEGORY_AUDIO device interface, opens it, reads the pins'
// data flow, communication and data ranges, finds the unit's rate by asking
// the pins' intersection rate by rate, creates a render and a capture pin at
// that rate, runs them and then, period by period, reads each pin's position
// and writes (render) or reads (capture) the stream packets the position calls
// for. Of the pin's ranges the widest samples are asked first, so that a
// capture client keeps every bit the unit sends. It checks that the position never runs backwards and counts what it
// moved; the default content is the counter pattern (client frame k = 1, 2, ...,
// channel c carries counterValue(k, c, bits)), and capture is scanned against
// the unit's counter, so that lost and repeated frames show.
//
// Everything goes through the I/O manager as requests on the filter's and the
// pins' files; the client runs at PASSIVE_LEVEL on one thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/portcls/portcls.h"

namespace platform {

struct EngineFormat {
    ULONG channels = 0;
    ULONG bits = 0;  // container bits: 16, 24 or 32
    ULONG rate = 0;
    ULONG frameBytes() const { return channels * (bits / 8); }
};

struct EngineDirectionReport {
    bool open = false;
    ULONG pinId = 0;
    EngineFormat format;
    ULONGLONG frames = 0;            // written to (render) or read from (capture) the pin
    ULONGLONG periods = 0;           // periods in which the pin was served
    ULONGLONG starvedFrames = 0;     // render: frames the port played as silence, no client data behind them
    ULONGLONG droppedFrames = 0;     // capture: frames the port recorded while the client's queue was full
    ULONGLONG lostFrames = 0;        // capture: counts skipped in the counter
    ULONGLONG repeatedFrames = 0;    // capture: counts seen again
    ULONGLONG positionBackwards = 0; // position queries that answered less than the one before
    ULONGLONG firstPosition = 0, lastPosition = 0;  // bytes, PlayOffset
    LONGLONG firstTimeMs = 0, lastTimeMs = 0;       // machine time of those two queries
};

struct EngineReport {
    std::u16string devicePath;  // the interface the filter was opened through
    bool deviceRemoved = false;  // a request answered STATUS_DEVICE_REMOVED: the client should close
    EngineDirectionReport render, capture;
};

class AudioEngineClient {
public:
    struct Options {
        ULONG periodMs = 10;
        // Render: how far ahead of the position the client keeps the pin fed.
        ULONG leadPeriods = 3;
        // Tried first when finding the unit's rate; 0 tries the ranges' rates in order.
        ULONG preferredRate = 0;
        bool render = true;
        bool capture = true;
        // Render content in the client format; the counter pattern when empty.
        std::function<void(UCHAR* data, ULONG frames)> fillRender;
        // Every byte read from the capture pin, in order.
        std::function<void(const UCHAR* data, ULONG bytes)> onCapture;
        // The unit's valid capture bits, for the counter scan; 0 takes the
        // client's container bits. With scanCapture false nothing is scanned.
        ULONG captureValidBits = 0;
        bool scanCapture = true;
        // Told each direction's format once the intersection has settled it,
        // before the pin is created.
        std::function<void(bool capture, const EngineFormat& format)> onFormat;
    };

    AudioEngineClient() = default;
    ~AudioEngineClient();
    AudioEngineClient(const AudioEngineClient&) = delete;
    AudioEngineClient& operator=(const AudioEngineClient&) = delete;

    // Opens the filter of the first present KSCATEGORY_AUDIO interface whose
    // reference string begins with `referencePrefix`.
    // STATUS_OBJECT_NAME_NOT_FOUND when there is none.
    NTSTATUS open(const Options& options, const std::u16string& referencePrefix = u"wave_");
    // Creates the pins (render and capture as the options ask, each where the
    // filter has one) at the unit's rate and runs them. STATUS_NO_MATCH when no
    // rate of the ranges intersects.
    NTSTATUS start();
    // One period: queries each pin's position, writes or reads what it calls for.
    void period();
    // Walks the pins down to STOP and closes them; then the filter.
    void stop();
    void close();

    bool isOpen() const { return filter_ != nullptr; }
    const EngineReport& report() const { return report_; }

    // What the filter's pins offer, as the client read them.
    struct PinInfo {
        ULONG id = 0;
        KSPIN_DATAFLOW dataFlow{};
        KSPIN_COMMUNICATION communication{};
        std::vector<KSDATARANGE_AUDIO> ranges;
    };
    const std::vector<PinInfo>& pins() const { return pins_; }

private:
    struct Stream {
        bool capture = false;
        HANDLE handle = nullptr;
        PFILE_OBJECT file = nullptr;
        EngineFormat format;
        std::vector<UCHAR> scratch;
        ULONGLONG nextFrame = 1;        // render: the counter of the next frame written
        ULONGLONG lastPlayOffset = 0;
        bool positioned = false;
        ULONGLONG capturedBytes = 0;
        // Capture counter scan.
        std::vector<UCHAR> partial;
        bool scanning = false;
        ULONGLONG expected = 0;
        EngineDirectionReport* report = nullptr;
    };

    NTSTATUS readPins();
    NTSTATUS property(HANDLE file, const void* request, ULONG requestLength, void* value, ULONG valueLength,
                      ULONG* returned);
    NTSTATUS intersect(const PinInfo& pin, ULONG rate, KSDATAFORMAT_WAVEFORMATEXTENSIBLE* format);
    NTSTATUS createPin(const PinInfo& pin, const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& format, Stream* stream);
    NTSTATUS setState(Stream& stream, KSSTATE state);
    bool queryPosition(Stream& stream, KSAUDIO_POSITION* position);
    void serveRender(Stream& stream);
    void serveCapture(Stream& stream);
    void scanCapture(Stream& stream, const UCHAR* data, ULONG bytes);
    void closeStream(Stream& stream);
    std::vector<ULONG> candidateRates() const;

    Options options_;
    HANDLE filterHandle_ = nullptr;
    PFILE_OBJECT filter_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;  // referenced while the filter is open
    std::vector<PinInfo> pins_;
    Stream render_, capture_;
    EngineReport report_;
};

// The counter pattern's client frame k in `bits`-bit little-endian samples.
void engineCounterFrame(ULONGLONG k, ULONG channels, ULONG bits, UCHAR* out);

}  // namespace platform
