// TestStreamSource: a stand-in for the WaveCyclic miniport and its two streams,
// behind IUSBAudioMiniportCallback, so that the adapter's transfer processing can
// stream before the real miniport exists. Each direction owns a cyclic buffer:
// render keeps it filled with a counter pattern (client frame k, k = 1, 2, ...,
// channel c holds counterValue(k, c, bits)), capture plays the port by scanning
// what the adapter delivered against the unit's counter and freeing the range.
//
// Lifecycle per direction, called at PASSIVE_LEVEL by one controlling thread:
//   open -> run -> pause -> (run -> pause ...) -> close
// open allocates the buffer and opens the adapter's stream; run opens the work
// guard (the PAUSE -> RUN of a real stream; capture queues its whole buffer);
// pause closes it and waits until no adapter call is inside; close pauses, flushes
// the adapter's queue of the direction and closes the adapter's stream. Starting
// and stopping the unit (StartStream / StopStream) is the caller's.
//
// The callbacks arrive at DISPATCH_LEVEL from the adapter's DPCs and render
// thread while other threads read the statistics; nothing allocates after open.
#pragma once

#include <functional>
#include <string>

#include "kernel/adapter/usb_audio_adapter.h"
#include "platform/usb/descriptor_builder.h"
#include "platform/usb/signal_generator.h"

namespace ua::stream {

struct RenderStats {
    ULONG64 pulls = 0;            // PullRenderData calls that queued data
    ULONG64 framesQueued = 0;     // client frames handed to the adapter
    ULONG64 bytesQueued = 0;
    ULONG64 bytesSilenced = 0;    // SilenceStream bytes inside the buffer
    ULONG64 silenceOutside = 0;   // SilenceStream calls with a range not inside the buffer
    ULONG64 position = 0;         // sum of UpdatePosition bytes
    ULONG64 notifications = 0;
};

struct CaptureStats {
    ULONG64 bytesDelivered = 0;   // sum of UpdatePosition bytes
    ULONG64 bytesConsumed = 0;    // read by the "port" and queued again
    ULONG64 framesScanned = 0;
    ULONG64 breaks = 0;           // frames lost, repeated or out of order
    ULONG64 corrupt = 0;          // frames whose channels disagree
    ULONG64 rearms = 0;
    ULONG64 notifications = 0;
    ULONG64 overruns = 0;         // UpdatePosition beyond the free room (a bookkeeping fault)
    // The scan layout: client channels, client sample bytes, the unit's valid bits
    // where the client keeps them all. exact is false when the client is narrower
    // than the unit's valid bits (the counter's low bits, the channel tag among
    // them, are cut off) or has channels the unit lacks (silent, so corrupt):
    // then breaks and corrupt mean nothing. Chosen at the first notification.
    platform::usb::SampleFormat scanFormat{0, 0, 0};
    bool exact = false;
};

class TestStreamSource : public IUSBAudioMiniportCallback {
public:
    // Registers itself as the adapter's miniport; the destructor closes what is
    // open. The adapter keeps the pointer (SetMiniport ignores null), so the
    // source must outlive the adapter's streaming.
    explicit TestStreamSource(CUSBAudioAdapter& adapter);
    ~TestStreamSource();
    TestStreamSource(const TestStreamSource&) = delete;
    TestStreamSource& operator=(const TestStreamSource&) = delete;

    // OpenStream (PCM at the adapter's current rate) and a buffer of bufferBytes
    // rounded down to whole frames. STATUS_INVALID_DEVICE_STATE when open,
    // STATUS_INVALID_PARAMETER for a buffer below one frame or a width other than
    // 8, 16, 24 or 32, STATUS_INSUFFICIENT_RESOURCES without memory, else
    // OpenStream's status.
    NTSTATUS open(bool capture, ULONG channels, ULONG bits, ULONG bufferBytes);
    void run(bool capture);
    void pause(bool capture);
    void close(bool capture);

    // The unit's valid capture bits for the scan; by default the bit resolution of
    // the capture alternate the adapter selected at StartStream (its container
    // width when the alternate does not say). Set before the first data arrives.
    void setCaptureDeviceBits(ULONG validBits);

    bool isOpen(bool capture) const;
    bool isRunning(bool capture) const;
    ULONG bufferBytes(bool capture) const;
    const UCHAR* buffer(bool capture) const;
    RenderStats renderStats() const;
    CaptureStats captureStats() const;

    // The wave filter as the port holds it: registered at construction under
    // the name of the adapter's rate, and again by the installation a rate
    // change asks for (the source is the driver's wave filter installer while
    // it lives), which hands the source back to the adapter. A status set here
    // fails the next unregistration or registration instead.
    struct FilterRecord {
        std::u16string name;  // empty while unregistered
        ULONG registrations = 0, unregistrations = 0;
    };
    FilterRecord filter() const;
    void failNextFilterCalls(NTSTATUS unregistration, NTSTATUS registration);
    // Runs once inside the next unregistration, as a stream opening meanwhile would.
    void duringNextUnregistration(std::function<void()> action);
    // Told the name after every registration and null after every unregistration,
    // as the port's registration turns the subdevice's interface on and off.
    // Null stops it.
    using FilterListener = void (*)(PVOID context, PCWSTR name);
    void listenToFilter(FilterListener listener, PVOID context);

    // ---- IUnknown: the owner keeps the object alive ----
    // IUnknown and IID_IUSBAudioMiniportCallback give this object; any other
    // identifier a null pointer and STATUS_INVALID_PARAMETER.
    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }

    // ---- IUSBAudioMiniportCallback ----
    VOID NotifyStream(UCHAR capture) override;
    VOID SilenceStream(UCHAR capture, PVOID buffer, ULONG bytes) override;
    VOID UpdatePosition(UCHAR capture, ULONG bytes, ULONG durationMs) override;
    VOID AttachTimingCallback(UCHAR capture) override;
    VOID StartPosition(UCHAR capture) override;
    BOOLEAN TryEnterStream(UCHAR capture) override;
    VOID LeaveStream(UCHAR capture) override;
    VOID PullRenderData(UCHAR capture, ULONG bytes, ULONG durationMs) override;
    VOID RearmCapture(UCHAR capture) override;
    NTSTATUS UnregisterFilter(PDEVICE_OBJECT deviceObject) override;

private:
    // Spin lock, count and event: entered while open, closing waits for the
    // count to fall to 0.
    struct Guard {
        KSPIN_LOCK lock{};
        KEVENT idle{};
        ULONG count = 0;
        bool closed = true;
        void init();
        bool enter();
        void leave();
        void open();
        void closeAndWait();
    };
    struct Direction {
        // present: open() to close(), the miniport's direction guard; work: run() to pause().
        Guard present, work;
        KSPIN_LOCK lock{};  // the fields below
        PUCHAR buffer = nullptr;
        ULONG size = 0;
        ULONG channels = 0, bits = 0, frameBytes = 0;
        bool running = false;
        ULONG offset = 0;   // render: next byte to pull; capture: next byte the port reads
        ULONG pending = 0;  // capture: bytes delivered and not yet read
        ULONG64 nextFrame = 1;  // render: client frame number of the byte at offset
        platform::usb::CounterScan scan{};
        RenderStats render{};
        CaptureStats captureStats{};
    };
    Direction& of(UCHAR capture) { return capture ? capture_ : render_; }
    const Direction& of(UCHAR capture) const { return capture ? capture_ : render_; }
    void generate(Direction& d, ULONG from, ULONG bytes);
    void chooseScanFormat(Direction& d);
    void freeBuffer(Direction& d);

    static NTSTATUS InstallFilter(PVOID context, PDEVICE_OBJECT deviceObject, PWSTR name, PUSBAUDIOADAPTER adapter);

    CUSBAudioAdapter& adapter_;
    Direction render_, capture_;
    FilterRecord filter_;
    NTSTATUS failUnregistration_ = STATUS_SUCCESS, failRegistration_ = STATUS_SUCCESS;
    std::function<void()> duringUnregistration_;
    FilterListener listener_ = nullptr;
    PVOID listenerContext_ = nullptr;
    ULONG captureDeviceBits_ = 0;
};

// What the unit played, checked against the render counter pattern.
struct PlayedCheck {
    ULONG64 leadingSilence = 0;   // silent device frames before the first data frame
    ULONG64 frames = 0;           // data frames
    ULONG64 breaks = 0;           // a count not one more than the previous
    ULONG64 corrupt = 0;          // channels that do not carry the frame's count
    ULONG64 noisyExtraChannels = 0;  // frames with a non-silent channel beyond the client's
    ULONG64 underrunFrames = 0;   // silent frames between data frames
    ULONG64 underruns = 0;        // runs of them
    ULONG64 trailingSilence = 0;  // silent frames after the last data frame (the stop)
    ULONG64 partialBytes = 0;     // bytes after the last whole frame
    // Counts unwrapped from the pattern's period (2^(bits-3) frames), first and last seen.
    ULONG64 firstCount = 0, lastCount = 0;
    bool started = false;
    bool exact = true;  // false when the unit is narrower than the client
};

struct ClientFormat {
    ULONG channels = 2;
    ULONG bits = 16;
};

// The check as the unit plays: bytes in any runs, frame by frame, nothing kept
// but a partial frame.
class PlayedChecker {
public:
    PlayedChecker(const platform::usb::SampleFormat& device, const ClientFormat& client);
    void feed(const UCHAR* data, size_t length);
    // So far: the silence at the end and a partial frame count as trailing.
    PlayedCheck result() const;

private:
    void checkFrame(const UCHAR* frame);

    platform::usb::SampleFormat device_;
    ClientFormat client_;
    ULONG frameBytes_ = 0;
    bool valid_ = false;
    std::vector<UCHAR> frame_;
    size_t partial_ = 0;
    ULONG64 prevRaw_ = 0;
    ULONG64 silentRun_ = 0;
    PlayedCheck r_;
};

PlayedCheck checkPlayed(const platform::usb::Bytes& played, const platform::usb::SampleFormat& device,
                        const ClientFormat& client);

}  // namespace ua::stream
