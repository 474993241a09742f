#include "platform/usb/unit_catalogue.h"

#include <fstream>
#include <iterator>

namespace platform::usb {

namespace {

using uac::Version;

constexpr UCHAR kIso = USB_ENDPOINT_TYPE_ISOCHRONOUS;

// UAC 2.0 feature-unit controls: mute and volume host-programmable.
constexpr ULONG kMuteRw = uac::controlBits(uac::kControlReadWrite, uac::kCsMute);
// Each UAC 2.0 control takes two bits: mute (selector 1) becomes 0x3 and volume (selector 2) 0x3
// << 2 = 0xC, so the two can be ORed into one word.
constexpr ULONG kVolumeRw = uac::controlBits(uac::kControlReadWrite, uac::kCsVolume);
// UAC 1.0: one bit per control.
constexpr ULONG kMute1 = 1u << (uac::kCsMute - 1);
constexpr ULONG kVolume1 = 1u << (uac::kCsVolume - 1);

struct Format2 {
    UCHAR subslot;
    UCHAR bits;
};

struct Streaming2 {
    UCHAR number;
    UCHAR terminal;
    UCHAR channels = 2;
    std::vector<Format2> formats;
    EndpointLayout data;  // maxPacketSize filled per format when 0
    // Used only to size packets when data.maxPacketSize is 0; it does not limit the rates the
    // unit's clock offers.
    ULONG maxRate = 192000;
    std::optional<UCHAR> feedback = std::nullopt;
};

// A UAC 2.0 streaming interface with a zero-bandwidth alternate 0 and one
// alternate per format.
void streaming2(DescriptorBuilder& b, const Streaming2& s, size_t* dataEndpoint = nullptr) {
    // Appends to the builder, so the audio-control part must already be written. If dataEndpoint
    // is given, the caller sets it to 0 first; it then receives the position of the first
    // alternate's data endpoint.
    b.streamingInterface(s.number, 0);
    UCHAR alternate = 1;
    for (const Format2& f : s.formats) {
        b.streamingInterface(s.number, alternate++).asGeneral2(s.terminal, s.channels).formatType1(f.subslot, f.bits);
        // Work on a copy so that a size computed for one format does not carry over to the next,
        // whose subslot may be wider.
        EndpointLayout data = s.data;
        if (data.maxPacketSize == 0) data.maxPacketSize = maxPacketBytes(s.maxRate, s.channels, f.subslot, Speed::High);
        b.endpoint(data);
        // Read before classEndpoint(), which would otherwise become the last descriptor. The test
        // for 0 keeps the first alternate's position when later ones pass here.
        if (dataEndpoint != nullptr && *dataEndpoint == 0) *dataEndpoint = b.lastDescriptor();
        b.classEndpoint();
        // A 4-byte feedback value with bInterval 4, which at high speed means 2^(4-1) = 8
        // microframes, or 1 ms.
        if (s.feedback) b.endpoint(EndpointLayout::isoFeedback(*s.feedback, 4, 4));
    }
}

DeviceLayout catalogueDevice(USHORT productId) {
    DeviceLayout d;
    d.vendorId = kCatalogueVendorId;
    d.productId = productId;
    // These string indexes must match the keys that describe() puts in the string table: 1, 2 and
    // 3.
    d.iManufacturer = 1;
    d.iProduct = 2;
    d.iSerialNumber = 3;
    return d;
}

// Copies the finished descriptors out of the builder, so all patches must be made before this
// call. Behaviour stays at its defaults for the caller to fill in afterwards.
UnitDescription describe(std::string name, const DescriptorBuilder& b, Speed speed, std::u16string product) {
    UnitDescription u;
    u.name = std::move(name);
    u.device = b.deviceDescriptor();
    for (size_t i = 0; i < b.configurationCount(); ++i) u.configurations.push_back(b.configurationDescriptor(i));
    u.speed = speed;
    u.strings = {{1, u"KIV"}, {2, std::move(product)}, {3, u"0001"}};
    return u;
}

// Expresses each single rate as a range whose minimum and maximum coincide, with step 0: 48000
// becomes {48000, 48000, 0}.
std::vector<RateRange> discrete(std::initializer_list<ULONG> rates) {
    std::vector<RateRange> out;
    for (ULONG r : rates) out.push_back({r, r, 0});
    return out;
}

// The one fault writeBuiltIn() applies. A new value needs a branch there and an entry in
// brokenUnits() to be found by name.
enum class Break {
    None,
    ZeroLength,
    ShortEndpoint,
    TotalTooSmall,
    TotalTooLarge,
    HeaderPastInterface,
    DanglingSource,
    DanglingLink,
    SelectorSelfLoop,
    RunsPastEnd,
    NoHeader,
};

// Writes the whole built-in unit and applies the fault at the point where the affected
// descriptor's position is known. Entity faults change an id while writing; length and total
// faults patch bytes already written. With Break::None no branch changes anything.
UnitDescription writeBuiltIn(Break fault, std::string name) {
    DescriptorBuilder b;
    b.device(catalogueDevice(0x0090)).configuration({.attributes = USB_CONFIG_SELF_POWERED | 0x80, .maxPower = 0});
    b.interfaceAssociation(0, 3);
    b.audioControl(Version::v2, 0);
    // Kept now because the clock and terminal descriptors that follow move lastDescriptor() on.
    const size_t header = b.lastDescriptor();
    const UCHAR clockInput = fault == Break::SelectorSelfLoop ? 40 : 41;
    b.clockSource(41, uac::kClockInternalProgrammable, 0x07)
        .clockSelector(40, {clockInput}, 0x03)
        .inputTerminal(1, uac::kTerminalUsbStreaming, 40, 2)
        .featureUnit(2, fault == Break::DanglingSource ? 99 : 1, {kMuteRw | kVolumeRw, kVolumeRw, kVolumeRw})
        .outputTerminal(3, uac::kTerminalSpeaker, 2, 40)
        .inputTerminal(4, uac::kTerminalLineConnector, 40, 2)
        .featureUnit(5, 4, {kMuteRw | kVolumeRw, kVolumeRw, kVolumeRw})
        .outputTerminal(6, uac::kTerminalUsbStreaming, 5, 40)
        .endpoint(EndpointLayout::interrupt(0x83, 6, 4));
    // Byte 2 is the descriptor subtype. 0x0F is none of the audio-control subtypes in uac.h, so
    // the descriptor keeps its place and length but no longer identifies itself as a header.
    if (fault == Break::NoHeader) b.patch(header, 2, 0x0F);

    const std::vector<Format2> formats = {{2, 16}, {4, 24}, {4, 32}};
    size_t renderData = 0;
    // Packets are sized for 352800, the top native rate, rather than the PCM maximum of 192000; at
    // that rate a 125 us microframe carries 44.1 samples per channel.
    streaming2(b,
               {.number = 1, .terminal = static_cast<UCHAR>(fault == Break::DanglingLink ? 77 : 1),
                .formats = formats, .data = EndpointLayout::isoData(0x01, kSyncAsynchronous, 0, 1), .maxRate = 352800,
                .feedback = 0x81},
               &renderData);
    if (fault == Break::ShortEndpoint) b.setLength(renderData, 4);

    b.streamingInterface(2, 0);
    // Must come before the alternates are added, so that the descriptor hit is alternate 0 of the
    // capture interface.
    if (fault == Break::ZeroLength) b.setLength(b.lastDescriptor(), 0);
    UCHAR alternate = 1;
    for (const Format2& f : formats) {
        b.streamingInterface(2, alternate++).asGeneral2(6, 2).formatType1(f.subslot, f.bits);
        b.endpoint(EndpointLayout::isoData(0x82, kSyncAsynchronous, maxPacketBytes(352800, 2, f.subslot, Speed::High), 1));
        b.classEndpoint();
    }
    // The last descriptor is now the class endpoint of the final capture alternate, so a length of
    // 40 reaches beyond the end of the configuration.
    if (fault == Break::RunsPastEnd) b.setLength(b.lastDescriptor(), 40);

    // Measured after all descriptors are in place; the two total faults then state a length 20
    // bytes below or 64 bytes above this size.
    const auto actual = static_cast<USHORT>(b.configurationDescriptor().size());
    if (fault == Break::TotalTooSmall) b.totalLength(static_cast<USHORT>(actual - 20));
    if (fault == Break::TotalTooLarge) b.totalLength(static_cast<USHORT>(actual + 64));
    if (fault == Break::HeaderPastInterface) {
        const Bytes c = b.configurationDescriptor();
        // The header sits after the configuration (9), IAD (8) and interface (9) descriptors.
        const USHORT total = static_cast<USHORT>(c[26 + 6] | c[26 + 7] << 8);
        // The total is little-endian in bytes 6 and 7 of the header. Both are rewritten because
        // adding 30 can carry into the high byte: 240 + 30 = 270 is stored as 0x0E, 0x01.
        b.patch(header, 6, static_cast<UCHAR>(total + 30)).patch(header, 7, static_cast<UCHAR>((total + 30) >> 8));
    }

    UnitDescription u = describe(std::move(name), b, Speed::High, u"Sample Device USB Audio");
    ClockBehaviour clock;
    clock.ranges = discrete({44100, 48000, 88200, 96000, 176400, 192000});
    clock.nativeRanges = discrete({88200, 176400, 352800});
    clock.initialRate = 44100;
    // The key is the id of the clock source entity, not that of selector 40 in front of it.
    u.behaviour.clocks[41] = clock;
    u.behaviour.nativeModes = {0, 1};
    return u;
}

// Standard UAC 2.0 duplex topology on clock source 10:
// IT 1 (USB) -> FU 2 -> OT 3 (speaker), IT 4 (line) -> OT 6 (USB).
void duplexOnClock10(DescriptorBuilder& b) {
    // Expects the UAC 2.0 audio-control interface to be open in the builder. Callers must link
    // their render interface to terminal 1 and their capture interface to terminal 6.
    b.clockSource(10, uac::kClockInternalProgrammable, 0x07)
        .inputTerminal(1, uac::kTerminalUsbStreaming, 10, 2)
        .featureUnit(2, 1, {kMuteRw | kVolumeRw, kVolumeRw, kVolumeRw})
        .outputTerminal(3, uac::kTerminalSpeaker, 2, 10)
        .inputTerminal(4, uac::kTerminalLineConnector, 10, 2)
        .outputTerminal(6, uac::kTerminalUsbStreaming, 4, 10);
}

}  // namespace

UnitDescription builtInUnit() { return writeBuiltIn(Break::None, "built-in"); }

UnitDescription uac1FullSpeedDuplex() {
    DescriptorBuilder b;
    DeviceLayout device = catalogueDevice(0x0011);
    // A bcdUSB below 2.00 also makes inferSpeed() answer full speed for these descriptors without
    // looking at the configuration.
    device.bcdUSB = 0x0110;
    device.deviceClass = device.deviceSubClass = device.deviceProtocol = 0;
    b.device(device).configuration();
    b.audioControl(Version::v1, 0)
        .inputTerminal(1, uac::kTerminalUsbStreaming, 0, 2)
        .featureUnit(2, 1, {kMute1, kVolume1, kVolume1})
        .outputTerminal(3, uac::kTerminalSpeaker, 2, 0)
        .inputTerminal(4, uac::kTerminalMicrophone, 0, 2)
        .featureUnit(5, 4, {kMute1 | kVolume1, 0, 0})
        .outputTerminal(6, uac::kTerminalUsbStreaming, 5, 0);

    const std::vector<ULONG> rates = {44100, 48000};
    b.streamingInterface(1, 0);
    UCHAR alternate = 1;
    for (UCHAR subframe : {UCHAR{2}, UCHAR{3}}) {
        // The bit depth follows from the subframe size: 2 bytes give 16 bits and 3 bytes give 24.
        b.streamingInterface(1, alternate++).asGeneral1(1).formatType1(2, subframe, subframe * 8, rates);
        EndpointLayout data = EndpointLayout::isoData(0x01, kSyncAsynchronous, maxPacketBytes(48000, 2, subframe, Speed::Full), 1);
        // In UAC 1.0 the data endpoint names its synch endpoint, so this address must equal the
        // one passed to isoSynch() below.
        data.synchAddress = 0x81;
        b.endpoint(data).classEndpoint(uac::kEp1SamplingFreqControl);
        // Three bytes per report; bRefresh 5 is an exponent, giving one report every 2^5 = 32 ms.
        b.endpoint(EndpointLayout::isoSynch(0x81, 3, 1, 5));
    }
    b.streamingInterface(2, 0);
    b.streamingInterface(2, 1).asGeneral1(6).formatType1(2, 2, 16, rates);
    b.endpoint(EndpointLayout::isoData(0x82, kSyncAsynchronous, maxPacketBytes(48000, 2, 2, Speed::Full), 1))
        .classEndpoint(uac::kEp1SamplingFreqControl);
    return describe("uac1-fs-duplex", b, Speed::Full, u"Sample Device UAC1");
}

UnitDescription uac1FullSpeedLongInterval() {
    UnitDescription d = uac1FullSpeedDuplex();
    d.name = "uac1-fs-interval4";
    d.device[10] = 0x12;  // a product of its own
    d.device[11] = 0x00;
    Bytes& c = d.configurations.at(0);
    for (size_t p = 0; p + 7 <= c.size() && c[p] >= 2; p += c[p]) {
        if (c[p + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE && (c[p + 2] == 0x01 || c[p + 2] == 0x82)) c[p + 6] = 4;
    }
    return d;
}

UnitDescription uac2DuplexOneClock() {
    DescriptorBuilder b;
    b.device(catalogueDevice(0x0021)).configuration();
    b.interfaceAssociation(0, 3).audioControl(Version::v2, 0);
    duplexOnClock10(b);
    streaming2(b, {.number = 1, .terminal = 1, .formats = {{4, 24}},
                   .data = EndpointLayout::isoData(0x01, kSyncSynchronous, 0, 1), .maxRate = 96000});
    streaming2(b, {.number = 2, .terminal = 6, .formats = {{4, 24}},
                   .data = EndpointLayout::isoData(0x82, kSyncAsynchronous, 0, 1), .maxRate = 96000});
    UnitDescription u = describe("uac2-duplex-one-clock", b, Speed::High, u"Sample Device One Clock");
    // The last range has a step as wide as its span, 88200 + 7800 = 96000, so it holds just those
    // two rates. Together with the single-rate ranges this gives four rates, and 96000 matches the
    // maxRate used for packet sizes.
    u.behaviour.clocks[10].ranges = {{44100, 44100, 0}, {48000, 48000, 0}, {88200, 96000, 7800}};
    return u;
}

UnitDescription uac2ImplicitFeedback() {
    DescriptorBuilder b;
    b.device(catalogueDevice(0x0031)).configuration();
    b.interfaceAssociation(0, 3).audioControl(Version::v2, 0);
    duplexOnClock10(b);
    streaming2(b, {.number = 1, .terminal = 1, .formats = {{3, 24}},
                   .data = EndpointLayout::isoData(0x01, kSyncAsynchronous, 0, 1)});
    // The usage bits mark this capture stream as the rate reference for playback, which is why the
    // render interface above sets no feedback endpoint.
    streaming2(b, {.number = 2, .terminal = 6, .formats = {{3, 24}},
                   .data = EndpointLayout::isoData(0x81, kSyncAsynchronous, 0, 1, kUsageImplicitFeedbackData)});
    return describe("uac2-implicit-feedback", b, Speed::High, u"Sample Device Implicit");
}

UnitDescription uac2CaptureOnly() {
    DescriptorBuilder b;
    b.device(catalogueDevice(0x0041)).configuration();
    // Two interfaces are grouped here, audio control and one streaming interface, against three in
    // the duplex units.
    b.interfaceAssociation(0, 2).audioControl(Version::v2, 0);
    b.clockSource(10)
        .inputTerminal(1, uac::kTerminalMicrophone, 10, 2)
        .featureUnit(2, 1, {kMuteRw | kVolumeRw, 0, 0})
        .outputTerminal(3, uac::kTerminalUsbStreaming, 2, 10);
    streaming2(b, {.number = 1, .terminal = 3, .formats = {{4, 24}},
                   .data = EndpointLayout::isoData(0x81, kSyncAsynchronous, 0, 1)});
    return describe("uac2-capture-only", b, Speed::High, u"Sample Device Capture");
}

UnitDescription uac2RenderOnly() {
    DescriptorBuilder b;
    b.device(catalogueDevice(0x0051)).configuration();
    b.interfaceAssociation(0, 2).audioControl(Version::v2, 0);
    b.clockSource(10)
        .inputTerminal(1, uac::kTerminalUsbStreaming, 10, 2)
        .featureUnit(2, 1, {kMuteRw | kVolumeRw, kVolumeRw, kVolumeRw})
        .outputTerminal(3, uac::kTerminalHeadphones, 2, 10);
    streaming2(b, {.number = 1, .terminal = 1, .formats = {{2, 16}, {4, 24}},
                   .data = EndpointLayout::isoData(0x01, kSyncAsynchronous, 0, 1), .feedback = 0x81});
    return describe("uac2-render-only", b, Speed::High, u"Sample Device Render");
}

std::vector<UnitDescription> catalogue() {
    return {builtInUnit(),       uac1FullSpeedDuplex(), uac1FullSpeedLongInterval(), uac2DuplexOneClock(),
            uac2ImplicitFeedback(), uac2CaptureOnly(),  uac2RenderOnly()};
}

UnitDescription withLoopback(UnitDescription unit, ULONG delayFrames) {
    unit.name += "+loopback";
    unit.behaviour.streams.loopbackFrames = delayFrames;
    return unit;
}

std::optional<UnitDescription> findUnit(std::string_view name) {
    constexpr std::string_view kLoopback = "+loopback";
    if (name.size() > kLoopback.size() && name.substr(name.size() - kLoopback.size()) == kLoopback) {
        std::optional<UnitDescription> base = findUnit(name.substr(0, name.size() - kLoopback.size()));
        if (base) return withLoopback(std::move(*base));
        return std::nullopt;
    }
    for (UnitDescription& u : catalogue()) {
        if (u.name == name) return std::move(u);
    }
    for (UnitDescription& u : brokenUnits()) {
        if (u.name == name) return std::move(u);
    }
    return std::nullopt;
}

std::vector<UnitDescription> brokenUnits() {
    return {
        writeBuiltIn(Break::ZeroLength, "broken-zero-length"),
        writeBuiltIn(Break::ShortEndpoint, "broken-short-endpoint"),
        writeBuiltIn(Break::TotalTooSmall, "broken-total-too-small"),
        writeBuiltIn(Break::TotalTooLarge, "broken-total-too-large"),
        writeBuiltIn(Break::HeaderPastInterface, "broken-header-past-interface"),
        writeBuiltIn(Break::DanglingSource, "broken-dangling-source"),
        writeBuiltIn(Break::DanglingLink, "broken-dangling-link"),
        writeBuiltIn(Break::SelectorSelfLoop, "broken-selector-self-loop"),
        writeBuiltIn(Break::RunsPastEnd, "broken-runs-past-end"),
        writeBuiltIn(Break::NoHeader, "broken-no-header"),
    };
}

Speed inferSpeed(const Bytes& device, const Bytes& configuration) {
    // Bytes 2 and 3 hold bcdUSB in little-endian order; a device descriptor too short to contain
    // them counts as full speed.
    if (device.size() < 4 || (device[2] | device[3] << 8) < 0x0200) return Speed::Full;
    for (size_t p = 0; p + 2 <= configuration.size();) {
        const UCHAR len = configuration[p];
        // A length below 2 would stall the walk or misalign it, and one past the end would read
        // outside the buffer. Either ends the search, and without an earlier sign of high speed
        // the answer is full.
        if (len < 2 || p + len > configuration.size()) break;
        const UCHAR* d = configuration.data() + p;
        if (d[1] == USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE) return Speed::High;
        if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE && len >= 8 && d[7] == uac::kProtocolV2) return Speed::High;
        if (d[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && len >= 6 && (d[3] & USB_ENDPOINT_TYPE_MASK) == kIso) {
            const USHORT size = static_cast<USHORT>(d[4] | d[5] << 8);
            // Full-speed isochronous packets end at 1023 bytes, and bits 11 and up ask for extra
            // transactions per microframe. For example, 0x0B00 means 768 bytes with one extra
            // transaction, so it is high speed despite the small size.
            if ((size & USB_ENDPOINT_MAX_PACKET_SIZE_MASK) > 1023 || (size >> 11) != 0) return Speed::High;
        }
        p += len;
    }
    return Speed::Full;
}

// Fails only when the device descriptor is incomplete. Exactly 18 bytes give a unit with no
// configurations, and `error` is written only on failure.
std::optional<UnitDescription> unitFromBytes(const Bytes& file, std::string name, SpeedHint speed,
                                             std::string* error) {
    if (file.size() < sizeof(USB_DEVICE_DESCRIPTOR)) {
        if (error != nullptr) *error = "shorter than a device descriptor (18 bytes)";
        return std::nullopt;
    }
    UnitDescription u;
    u.name = std::move(name);
    u.device.assign(file.begin(), file.begin() + sizeof(USB_DEVICE_DESCRIPTOR));
    Bytes rest(file.begin() + sizeof(USB_DEVICE_DESCRIPTOR), file.end());
    // Split off further configurations where the first one's total ends on one.
    while (rest.size() >= 9) {
        const size_t total = rest[2] | rest[3] << 8;
        // A total of at least 9 guarantees progress: with 0, the test would find the current
        // descriptor itself and erase nothing, forever. With a total of 100, bytes 100 and 101
        // must be 9 and the configuration type, and at least 109 bytes must be present.
        const bool another = total >= 9 && total + 9 <= rest.size() && rest[total] == 9 &&
                             rest[total + 1] == USB_CONFIGURATION_DESCRIPTOR_TYPE;
        if (!another) break;
        u.configurations.emplace_back(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(total));
        rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(total));
    }
    // Whatever remains is kept whole, even if its stated total disagrees with its size, so a
    // faulty length survives loading.
    if (!rest.empty()) u.configurations.push_back(std::move(rest));
    switch (speed) {
        case SpeedHint::Full: u.speed = Speed::Full; break;
        case SpeedHint::High: u.speed = Speed::High; break;
        case SpeedHint::Auto:
            // Only the first configuration is examined; an empty one stands in when the file has
            // none.
            u.speed = inferSpeed(u.device, u.configurations.empty() ? Bytes{} : u.configurations.front());
            break;
    }
    return u;
}

std::optional<UnitDescription> loadUnitFile(const std::string& path, SpeedHint speed, std::string* error) {
    // Binary mode keeps the descriptor bytes free of newline translation.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error != nullptr) *error = "cannot open " + path;
        return std::nullopt;
    }
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string name = path;
    if (const size_t slash = name.find_last_of('/'); slash != std::string::npos) name = name.substr(slash + 1);
    // Drops only the last extension, so "units/dac.v2.bin" becomes "dac.v2"; a leading dot is
    // kept, as ".bin" would otherwise leave an empty name.
    if (const size_t dot = name.rfind('.'); dot != std::string::npos && dot != 0) name = name.substr(0, dot);
    return unitFromBytes(bytes, std::move(name), speed, error);
}

}  // namespace platform::usb
