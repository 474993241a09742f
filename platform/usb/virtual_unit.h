// A virtual USB audio unit, control side: the device behind a port of the host
// controller. It is built from descriptor bytes (which may be broken) and a
// behaviour, answers the standard requests from its descriptors and the class
// requests of its audio entities (UAC 2.0 clock sources, clock selectors, feature
// units, selector units and terminals; UAC 1.0 feature units, selector units and
// the endpoint sampling-frequency request) and the vendor native-mode request.
// Every setup packet and every isochronous or bulk transfer the host controller
// accepted goes into a wire log; chosen requests can be made to stall, fail, give
// a reply of the test's choosing or never be answered.
//
// Pure logic behind one mutex: the host controller calls it at up to
// DISPATCH_LEVEL, tests call it from any thread.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/km/types.h"
#include "platform/usb/descriptor_builder.h"
#include "platform/usb/iso_engine.h"
#include "platform/usb/stream_layout.h"
#include "platform/usb/uac.h"
#include "platform/usb/usb.h"
#include "platform/usb/usbdi.h"

namespace platform::usb {

struct SetupPacket {
    UCHAR bmRequestType = 0;
    UCHAR bRequest = 0;
    USHORT wValue = 0;
    USHORT wIndex = 0;
    USHORT wLength = 0;

    bool in() const { return (bmRequestType & 0x80) != 0; }
    UCHAR type() const { return (bmRequestType >> 5) & 3; }  // BMREQUEST_STANDARD, _CLASS, _VENDOR
    UCHAR recipient() const { return bmRequestType & 0x1F; }
    bool operator==(const SetupPacket&) const = default;
};

// How a request ended on the wire.
enum class Outcome {
    Ack,         // completed; for IN, with the data returned
    Stall,       // the unit stalled it (USBD_STATUS_STALL_PID)
    Error,       // a transaction error of the test's choosing
    NoAnswer,    // the unit never answered; the request stays pending
    Cancelled,   // the host cancelled it (abort, IoCancelIrp)
    DeviceGone,  // the unit was unplugged
};
const char* outcomeName(Outcome outcome);

struct ControlResult {
    Outcome outcome = Outcome::Ack;
    ULONG length = 0;                       // bytes of the data stage that were transferred
    USBD_STATUS status = USBD_STATUS_SUCCESS;  // what the host controller reports
};

struct WireRecord {
    enum class Kind { Setup, Isochronous, Bulk, PortReset, PortCycle, Unplug };
    Kind kind = Kind::Setup;
    ULONG frame = 0;  // bus frame at submission
    // Setup: the packet, the data stage (OUT: what the host sent; IN: what the
    // unit returned), and the outcome.
    SetupPacket setup;
    Bytes data;
    Outcome outcome = Outcome::Ack;
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    // Isochronous and bulk transfers as accepted: endpoint, flags, frames, sizes.
    UCHAR endpoint = 0;
    ULONG transferFlags = 0;
    ULONG startFrame = 0;
    ULONG packets = 0;
    ULONG length = 0;
};

// Matches setup packets on the fields that are set.
struct RequestMatch {
    std::optional<UCHAR> bmRequestType;
    std::optional<UCHAR> bRequest;
    std::optional<USHORT> wValue;
    std::optional<USHORT> wIndex;
    std::optional<USHORT> wLength;
    bool matches(const SetupPacket& s) const;
};

struct FaultRule {
    enum class Action { Stall, Fail, NoAnswer, Reply };
    RequestMatch match;
    Action action = Action::Stall;
    USBD_STATUS failStatus = USBD_STATUS_DEV_NOT_RESPONDING;  // Fail
    Bytes reply;  // Reply: the IN data stage (cut to wLength); an OUT request is acknowledged unseen
    unsigned skip = 0;   // matching requests to let through first
    unsigned times = 0;  // then applies this many times; 0: every time

    static FaultRule stall(RequestMatch match) { return make(match, Action::Stall); }
    static FaultRule fail(RequestMatch match, USBD_STATUS status) {
        FaultRule r = make(match, Action::Fail);
        r.failStatus = status;
        return r;
    }
    static FaultRule noAnswer(RequestMatch match) { return make(match, Action::NoAnswer); }
    static FaultRule replyWith(RequestMatch match, Bytes data) {
        FaultRule r = make(match, Action::Reply);
        r.reply = std::move(data);
        return r;
    }
    // Applies to the matching requests from the `skip`+1-th on, `times` of them (0: all).
    FaultRule& after(unsigned n) { skip = n; return *this; }
    FaultRule& only(unsigned n) { times = n; return *this; }

private:
    static FaultRule make(RequestMatch match, Action action) {
        FaultRule r;
        r.match = match;
        r.action = action;
        return r;
    }
};

// A UAC 2.0 RANGE subrange (also used for UAC 1.0 rates: discrete rates are
// subranges with min == max).
struct RateRange {
    ULONG min = 0;
    ULONG max = 0;
    ULONG res = 0;
    bool contains(ULONG rate) const;
    bool operator==(const RateRange&) const = default;
};

struct ClockBehaviour {
    std::vector<RateRange> ranges;  // the RANGE reply; empty: UnitBehaviour::defaultClockRanges
    // The RANGE reply while a streaming interface runs a non-zero native mode;
    // empty: the same as `ranges`.
    std::vector<RateRange> nativeRanges;
    std::optional<ULONG> initialRate;  // default: the lowest rate offered
    bool valid = true;
    // CLOCK_VALID reads that answer 0 after each accepted rate change, as a clock
    // that takes a while to lock.
    unsigned invalidReadsAfterRateChange = 0;
};

struct UnitBehaviour {
    // UAC 2.0 clock sources by id; a source without an entry gets the defaults.
    std::map<UCHAR, ClockBehaviour> clocks;
    std::vector<RateRange> defaultClockRanges = {{44100, 44100, 0}, {48000, 48000, 0}, {88200, 88200, 0},
                                                 {96000, 96000, 0}, {176400, 176400, 0}, {192000, 192000, 0}};
    // Values the vendor native-mode request accepts (bmRequestType 0x41, bRequest 0,
    // wValue the mode, wIndex a streaming interface); empty: the request stalls.
    std::vector<USHORT> nativeModes;
    // Feature-unit volume (1/256 dB) and mute at plug-in, and the volume range.
    SHORT volumeMin = -0x3C00;  // -60 dB
    SHORT volumeMax = 0;
    SHORT volumeRes = 0x0100;   // 1 dB
    SHORT volumeDefault = 0;
    UCHAR muteDefault = 0;
    // The host controller completes synchronous requests later, from a DPC,
    // after returning STATUS_PENDING (default: in line, inside IofCallDriver).
    bool pendSynchronousRequests = false;
    // The unit's crystal: its clocks run this many ppm fast (negative: slow).
    // Asynchronous endpoints follow it; synchronous and adaptive ones the bus.
    LONG driftPpm = 0;
    // Playback FIFO, recorder room and feedback style of every stream.
    StreamOptions streams;
};

// What a unit is made of: its descriptors as bytes (any content), speed, strings
// and behaviour.
struct UnitDescription {
    std::string name;
    Bytes device;                     // normally 18 bytes
    std::vector<Bytes> configurations;  // each the whole configuration descriptor
    Speed speed = Speed::High;
    std::vector<USHORT> languages = {USB_LANGUAGE_ENGLISH_US};  // empty: string descriptor 0 stalls
    std::map<UCHAR, std::u16string> strings;                    // by string index
    UnitBehaviour behaviour;
};

class VirtualUnit {
public:
    explicit VirtualUnit(UnitDescription description);
    VirtualUnit(const VirtualUnit&) = delete;
    VirtualUnit& operator=(const VirtualUnit&) = delete;

    const UnitDescription& description() const { return description_; }
    bool highSpeed() const { return description_.speed == Speed::High; }
    USHORT vendorId() const;
    USHORT productId() const;

    // The control pipe: one request with its data stage. For OUT `data` holds the
    // wLength bytes the host sends; for IN the reply goes to `data`, which has room
    // for wLength bytes. `frame` is the bus frame, for the wire log.
    ControlResult control(const SetupPacket& setup, UCHAR* data, ULONG frame = 0);
    // Records what the host controller did besides control transfers.
    void record(WireRecord record);
    // Reset or cycle of the port: back to the unconfigured state with its
    // plug-in settings (clocks, volumes, native modes).
    void resetToDefaults();

    // ---- Faults ----
    void addFault(FaultRule rule);
    void clearFaults();
    bool pendSynchronousRequests() const;
    void setPendSynchronousRequests(bool on);

    // ---- Wire log ----
    std::vector<WireRecord> wireLog() const;
    // The setup packets that match, in order.
    std::vector<WireRecord> setups(const RequestMatch& match = {}) const;
    void clearWireLog();
    // Off: isochronous and bulk transfers are not recorded (the steady-state
    // streaming path then allocates nothing here).
    void setRecordTransfers(bool on);
    bool recordTransfers() const;

    // ---- State, as the unit holds it ----
    UCHAR configurationValue() const;
    UCHAR alternateSetting(UCHAR interfaceNumber) const;
    std::optional<ULONG> clockRate(UCHAR clockId) const;  // UAC 2.0 clock source
    void setClockValid(UCHAR clockId, bool valid);
    std::optional<UCHAR> selectorPin(UCHAR entityId) const;  // clock selector or selector unit, 1-based
    std::optional<SHORT> volume(UCHAR unitId, UCHAR channel) const;
    std::optional<UCHAR> mute(UCHAR unitId, UCHAR channel) const;
    std::optional<ULONG> endpointRate(UCHAR endpointAddress) const;  // UAC 1.0
    std::optional<USHORT> nativeMode(UCHAR interfaceNumber) const;   // streaming interfaces
    std::vector<UCHAR> streamingInterfaces() const;

    // The rates a UAC 1.0 endpoint offers, from its alternates' type I formats.
    std::vector<RateRange> endpointRates(UCHAR endpointAddress) const;

    // The configuration descriptor with that bConfigurationValue, as stored.
    const Bytes* configurationByValue(UCHAR value) const;

    // ---- Isochronous streaming ----
    IsoEngine& iso() { return iso_; }
    const IsoEngine& iso() const { return iso_; }
    // A stream opens with the pipe of an isochronous endpoint of a streaming
    // alternate of the current configuration (host controller, at selection);
    // IsoEngine::kNoStream for any other endpoint.
    int openStream(UCHAR interfaceNumber, UCHAR alternate, UCHAR endpointAddress);
    void closeStream(int slot);
    void setDriftPpm(LONG ppm);
    LONG driftPpm() const;
    // The rate the endpoint's stream runs at now: its clock source's (UAC 2.0,
    // through the terminal link and any selector) or its own (UAC 1.0).
    std::optional<ULONG> streamRate(UCHAR endpointAddress) const;

private:
    struct Entity {
        UCHAR interfaceNumber = 0;  // of its audio-control interface
        UCHAR id = 0;
        UCHAR subtype = 0;
        uac::Version version = uac::Version::v2;
        Bytes descriptor;
        // State.
        ULONG rate = 0;
        bool valid = true;
        unsigned invalidReads = 0;
        UCHAR pin = 1;
        std::vector<SHORT> volume;
        std::vector<UCHAR> mute;
    };
    struct StreamingEndpoint {
        std::vector<RateRange> rates;
        bool samplingFrequencyControl = false;
        ULONG rate = 0;
    };
    struct Model {
        std::vector<Entity> entities;
        std::map<UCHAR, uac::Version> controlInterfaces;
        std::map<UCHAR, uac::Version> streamingInterfaces;
        std::map<UCHAR, StreamingEndpoint> endpoints;  // UAC 1.0 isochronous endpoints of streaming interfaces
        std::map<UCHAR, USHORT> nativeModes;
        UCHAR configurationValue = 0;
        std::map<UCHAR, UCHAR> alternates;
    };

    Model buildModel() const;
    void parseConfiguration(Model& model, const Bytes& configuration) const;
    ControlResult dispatch(const SetupPacket& setup, UCHAR* data);
    ControlResult standardRequest(const SetupPacket& setup, UCHAR* data);
    ControlResult getDescriptor(const SetupPacket& setup, UCHAR* data);
    ControlResult classInterfaceRequest(const SetupPacket& setup, UCHAR* data);
    ControlResult classEndpointRequest(const SetupPacket& setup, UCHAR* data);
    ControlResult vendorRequest(const SetupPacket& setup, UCHAR* data);
    ControlResult clockSourceRequest(Entity& e, const SetupPacket& setup, UCHAR* data);
    ControlResult clockSelectorRequest(Entity& e, const SetupPacket& setup, UCHAR* data);
    ControlResult selectorUnitRequest(Entity& e, const SetupPacket& setup, UCHAR* data);
    ControlResult featureUnitRequest(Entity& e, const SetupPacket& setup, UCHAR* data);
    ControlResult terminalRequest(Entity& e, const SetupPacket& setup, UCHAR* data);
    const std::vector<RateRange>& clockRanges(const Entity& e) const;
    Entity* findEntity(UCHAR interfaceNumber, UCHAR id);
    const Entity* findEntityAnywhere(UCHAR id) const;
    ULONG streamRateLocked(const StreamEndpoint& endpoint) const;
    UnitClock streamClockLocked(const StreamEndpoint& endpoint) const;
    void refreshStreamClocksLocked();

    const UnitDescription description_;
    mutable std::mutex mutex_;
    Model model_;
    std::vector<FaultRule> faults_;
    std::vector<unsigned> faultHits_;
    std::vector<WireRecord> log_;
    bool recordTransfers_ = true;
    bool pend_ = false;
    LONG driftPpm_ = 0;
    std::map<UCHAR, std::vector<StreamEndpoint>> layouts_;  // by bConfigurationValue
    IsoEngine iso_;
};

}  // namespace platform::usb
