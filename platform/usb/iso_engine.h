// The unit's side of isochronous streaming, one stream per open endpoint:
//   OUT data      packets go into the playback FIFO (playback_fifo.h), which the
//                 unit's clock drains every microframe into the endpoint's recording;
//   IN data       each packet carries the samples the clock ticked in the service
//                 period before it, from the endpoint's signal (counter by default);
//   IN feedback   each packet carries the clock's rate per (micro)frame (feedback.h).
// The clock of an asynchronous endpoint runs at its nominal rate with the unit's
// drift; a synchronous or adaptive endpoint follows the bus (no drift). OUT and IN
// streams of one rate count the same samples in the same microframe, so a unit whose
// capture endpoint is the implicit feedback of its render endpoint consumes exactly
// what its capture packets announced.
//
// The host controller calls the packet methods in microframe order under its port
// lock; tests read recordings and set signals and faults from any thread.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/usb/playback_fifo.h"
#include "platform/usb/signal_generator.h"
#include "platform/usb/stream_layout.h"
#include "platform/usb/unit_clock.h"
#include "platform/usb/usbdi.h"

namespace platform::usb {

// A fault of the unit's isochronous side. Counts are in transfers on the endpoint
// from the moment the rule is added: `after(n)` lets n through, `only(n)` then
// applies to n of them (default: every one). An isochronous endpoint has no
// handshake, so none of them halts it: a transfer whose packets all failed ends
// with USBD_STATUS_ISOCH_REQUEST_FAILED, any other with success and the failed
// packets' own statuses. A unit gone is HostController::unplug.
struct IsoFault {
    enum class Action {
        PacketError,   // the packets get `status` (IN: no data; OUT: the data is lost)
        ShortPacket,   // IN packets carry at most `length` bytes (whole sample frames)
        FailTransfer,  // every packet of the transfer fails with `status`
    };
    UCHAR endpoint = 0;
    Action action = Action::PacketError;
    USBD_STATUS status = USBD_STATUS_ISO_TD_ERROR;
    ULONG length = 0;
    std::optional<ULONG> packet;  // only that packet of the transfer; none: all of them
    unsigned skip = 0;
    unsigned times = 0;
    ULONG64 origin = 0;  // set by IsoEngine::addFault

    static IsoFault packetError(UCHAR endpoint, USBD_STATUS status = USBD_STATUS_ISO_TD_ERROR) {
        return make(endpoint, Action::PacketError, status);
    }
    static IsoFault shortPacket(UCHAR endpoint, ULONG length) {
        IsoFault f = make(endpoint, Action::ShortPacket, USBD_STATUS_SUCCESS);
        f.length = length;
        return f;
    }
    static IsoFault failTransfer(UCHAR endpoint, USBD_STATUS status = USBD_STATUS_DEV_NOT_RESPONDING) {
        return make(endpoint, Action::FailTransfer, status);
    }
    IsoFault& atPacket(ULONG index) { packet = index; return *this; }
    IsoFault& after(unsigned n) { skip = n; return *this; }
    IsoFault& only(unsigned n) { times = n; return *this; }

private:
    static IsoFault make(UCHAR endpoint, Action action, USBD_STATUS status) {
        IsoFault f;
        f.endpoint = endpoint;
        f.action = action;
        f.status = status;
        return f;
    }
};

struct StreamOptions {
    FifoSettings fifo;
    // Bytes of played audio kept per OUT endpoint for a test to read back; a
    // check of a long stream takes them as they play instead (setPlayedSink).
    size_t recorderBytes = 16u << 20;
    bool ditheredFeedback = true;
    // Loopback: capture carries what the unit played, `loopbackFrames` sample
    // frames later (the delay the unit declares), in place of its signal. The
    // capture sample at clock count n is the one played at count n - L, each
    // channel's most significant bytes in the capture format (silence where
    // nothing played then, or for a channel playback lacks). Needs one OUT and
    // one IN data stream at one rate.
    std::optional<ULONG> loopbackFrames;
};

// Receives what an OUT endpoint plays, every byte in order, as the unit plays it.
// Runs under the engine's lock on the host controller's frame event: it must not
// call back into the engine.
using PlayedSink = std::function<void(const StreamEndpoint& endpoint, const UCHAR* data, ULONG length)>;

class IsoEngine {
public:
    explicit IsoEngine(bool highSpeed);
    IsoEngine(const IsoEngine&) = delete;
    IsoEngine& operator=(const IsoEngine&) = delete;

    static constexpr int kNoStream = -1;
    static int slotOf(UCHAR address) { return (address & 0x0F) | ((address & 0x80) ? 0x10 : 0); }

    // ---- The unit's side: streams open with their pipes ----
    // Allocates the FIFO and the recorder's room. Returns the stream's slot.
    int open(const StreamEndpoint& endpoint, UnitClock clock, const StreamOptions& options);
    void close(int slot);
    void closeAll();
    void setClock(int slot, UnitClock clock);
    std::vector<int> openSlots() const;
    std::optional<StreamEndpoint> endpoint(int slot) const;

    // ---- The host controller's side, in microframe order ----
    struct TransferStart {
        ULONG ordinal = 0;
        USBD_STATUS failure = USBD_STATUS_SUCCESS;  // non-success: the whole transfer fails
    };
    TransferStart beginTransfer(int slot);
    USBD_STATUS outPacket(int slot, ULONG ordinal, ULONG index, ULONG64 microframe, ULONG frame, const UCHAR* data,
                          ULONG length);
    USBD_STATUS inPacket(int slot, ULONG ordinal, ULONG index, ULONG64 microframe, UCHAR* out, ULONG room,
                         ULONG* length);
    // Drains every playing FIFO by the samples of `microframe`.
    void endMicroframe(ULONG64 microframe, ULONG frame);
    // A FIFO is playing: the host controller must run every frame.
    bool needsFrames() const;

    // ---- Tests and tools ----
    Recording recording(UCHAR endpoint) const;
    void clearRecording(UCHAR endpoint);
    void setSignal(UCHAR endpoint, SignalSettings signal);
    // One sink for every OUT endpoint, kept across streams; an empty one removes it.
    void setPlayedSink(PlayedSink sink);
    void addFault(IsoFault fault);
    void clearFaults();
    // The last feedback value sent (the speed's format), 0 before the first.
    ULONG lastFeedback(UCHAR endpoint) const;
    // Sample frames the capture endpoint has sent in its packets.
    ULONG64 framesSent(UCHAR endpoint) const;
    std::optional<UnitClock> clock(UCHAR endpoint) const;

private:
    struct Slot {
        bool open = false;
        StreamEndpoint ep;
        UnitClock clock;
        bool dithered = true;
        PlaybackFifo fifo;
        bool inStarted = false;
        ULONG64 inOrigin = 0;  // the clock's count where the stream's sample index is 0
        ULONG64 transfers = 0;
        // Kept across streams.
        Recording record;
        size_t keep = 0;
        SignalSettings signal;
        ULONG lastFeedback = 0;
        ULONG64 framesSent = 0;
    };
    // What the OUT stream played, by clock count, while the unit loops back.
    struct Loopback {
        ULONG delay = 0;
        SampleFormat format{0, 0, 0};  // the OUT stream's
        std::vector<UCHAR> ring;       // capacity frames of `format`
        ULONG64 capacity = 0;
        ULONG64 start = 0, end = 0;    // counts held: [max(start, end - capacity), end)
        ULONG64 cursor = 0;            // byte of the ring the next played byte goes to
    };
    const IsoFault* faultFor(const Slot& s, int slot, ULONG ordinal, ULONG index, IsoFault::Action action) const;
    void playMicroframe(Slot& s, ULONG64 microframe, ULONG frame);
    void loopBack(const Slot& s, ULONG64 firstCount, ULONG frames, UCHAR* out) const;
    void event(std::vector<FifoEvent>& list, Recording& r, ULONG frame, ULONG64 microframe, ULONG bytes);

    const bool highSpeed_;
    mutable std::mutex mutex_;
    std::array<Slot, 32> slots_;
    std::vector<IsoFault> faults_;
    PlayedSink sink_;
    std::optional<Loopback> loopback_;
};

}  // namespace platform::usb
