/*
 * Builds USB device and configuration descriptors byte by byte, with extra support for the audio
 * class in its 1.0 and 2.0 layouts. Chained calls append one descriptor at a time to the newest
 * configuration, leaving zeros where a length or count depends on what follows. Rendering works on
 * a copy: it fills in those fields, then applies the requested overrides and patches, and joins
 * the pieces. Deliberately malformed descriptors are therefore possible without disturbing the
 * computed values around them. Order matters, since several calls act on the most recent interface
 * or audio header.
 */
#include "platform/usb/descriptor_builder.h"

#include <set>
#include <stdexcept>

namespace platform::usb {

namespace {

// Low byte first, as USB requires. Bits above the field are dropped, so 0x12345 is written as 45
// 23.
void put16(Bytes& b, ULONG v) {
    b.push_back(static_cast<UCHAR>(v));
    b.push_back(static_cast<UCHAR>(v >> 8));
}
// Used for sample rates: 48000 is 0xBB80 and becomes 80 BB 00.
void put24(Bytes& b, ULONG v) {
    put16(b, v);
    b.push_back(static_cast<UCHAR>(v >> 16));
}
void put32(Bytes& b, ULONG v) {
    put16(b, v);
    put16(b, v >> 16);
}
// Overwrites a field in place. A descriptor too short to hold both bytes, for example after
// chop(), is left untouched rather than extended.
void set16(Bytes& b, size_t at, ULONG v) {
    if (at + 1 >= b.size()) return;
    b[at] = static_cast<UCHAR>(v);
    b[at + 1] = static_cast<UCHAR>(v >> 8);
}

// A class-specific descriptor: bLength, CS_INTERFACE, subtype, then `body`.
Bytes classInterface(UCHAR subtype, const Bytes& body) {
    // The 3 counts the length, type and subtype bytes. bLength is a single byte, so a body of more
    // than 252 bytes wraps it, while the bytes themselves are all kept.
    Bytes b{static_cast<UCHAR>(3 + body.size()), USB_CS_INTERFACE_DESCRIPTOR_TYPE, subtype};
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// Five bytes are demanded because render() reads the interface number at offset 2 and writes the
// endpoint count at offset 4. A shorter interface descriptor is treated as no interface at all.
bool isInterface(const Bytes& b) { return b.size() >= 5 && b[1] == USB_INTERFACE_DESCRIPTOR_TYPE; }
bool isEndpoint(const Bytes& b) { return b.size() >= 2 && b[1] == USB_ENDPOINT_DESCRIPTOR_TYPE; }
bool isClassInterface(const Bytes& b) { return b.size() >= 2 && b[1] == USB_CS_INTERFACE_DESCRIPTOR_TYPE; }

}  // namespace

// The transfer type, sync type and usage occupy separate bits of bmAttributes, so they are simply
// or-ed together. The length stays unset here, which lets endpoint() choose 7 or 9 bytes.
EndpointLayout EndpointLayout::isoData(UCHAR address, UCHAR sync, USHORT maxPacketSize, UCHAR interval, UCHAR usage) {
    EndpointLayout s;
    s.address = address;
    s.attributes = static_cast<UCHAR>(USB_ENDPOINT_TYPE_ISOCHRONOUS | sync | usage);
    s.maxPacketSize = maxPacketSize;
    s.interval = interval;
    return s;
}

EndpointLayout EndpointLayout::isoFeedback(UCHAR address, USHORT maxPacketSize, UCHAR interval) {
    return isoData(address, kSyncNone, maxPacketSize, interval, kUsageFeedback);
}

// The refresh value reaches the output only if endpoint() writes the 9-byte form.
EndpointLayout EndpointLayout::isoSynch(UCHAR address, USHORT maxPacketSize, UCHAR interval, UCHAR refresh) {
    EndpointLayout s = isoData(address, kSyncNone, maxPacketSize, interval, kUsageData);
    s.refresh = refresh;
    return s;
}

EndpointLayout EndpointLayout::interrupt(UCHAR address, USHORT maxPacketSize, UCHAR interval) {
    EndpointLayout s;
    s.address = address;
    s.attributes = USB_ENDPOINT_TYPE_INTERRUPT;
    s.maxPacketSize = maxPacketSize;
    s.interval = interval;
    // A fixed length, so endpoint() does not have to choose one. bulk() starts from this layout
    // and inherits it.
    s.length = 7;
    return s;
}

EndpointLayout EndpointLayout::bulk(UCHAR address, USHORT maxPacketSize, UCHAR interval) {
    EndpointLayout s = interrupt(address, maxPacketSize, interval);
    s.attributes = USB_ENDPOINT_TYPE_BULK;
    return s;
}

// Largest packet for a stream, in bytes: the frames per service interval rounded up, plus one
// spare frame so the rate may run slightly fast. There are 8000 intervals a second at high speed,
// 1000 otherwise. For 44100 Hz, 2 channels and 3 bytes at high speed: 52099 / 8000 = 6, plus 1 is
// 7 frames, giving 42 bytes. The result is cut to 16 bits.
USHORT maxPacketBytes(ULONG rate, ULONG channels, ULONG subslotBytes, Speed speed) {
    const ULONG perSecond = speed == Speed::High ? 8000 : 1000;
    const ULONG frames = (rate + perSecond - 1) / perSecond + 1;
    return static_cast<USHORT>(frames * channels * subslotBytes);
}

DescriptorBuilder::DescriptorBuilder() = default;

// Starts a default configuration when there is none, so descriptors may be added without calling
// configuration() first. Item 0 is thus always the configuration descriptor itself.
DescriptorBuilder::Configuration& DescriptorBuilder::current() {
    if (configurations_.empty()) configuration();
    return configurations_.back();
}

// audioControl() marks its header through the returned reference straight away; do not hold it
// across another append, which may move the items.
DescriptorBuilder::Item& DescriptorBuilder::append(Bytes bytes) {
    Configuration& c = current();
    c.items.push_back(Item{});
    c.items.back().bytes = std::move(bytes);
    return c.items.back();
}

// Indices count within the newest configuration only, with 0 being its configuration descriptor. A
// bad index throws std::out_of_range instead of being ignored.
DescriptorBuilder::Item& DescriptorBuilder::item(size_t index) {
    Configuration& c = current();
    if (index >= c.items.size()) throw std::out_of_range("DescriptorBuilder: no such descriptor");
    return c.items[index];
}

DescriptorBuilder& DescriptorBuilder::device(const DeviceLayout& spec) {
    device_ = spec;
    return *this;
}

DescriptorBuilder& DescriptorBuilder::configuration(const ConfigurationLayout& spec) {
    configurations_.push_back(Configuration{});
    // The three zeros are wTotalLength and bNumInterfaces, which render() fills in at offsets 2 to
    // 4.
    Bytes b{9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 0, spec.value, spec.iConfiguration, spec.attributes,
            spec.maxPower};
    configurations_.back().items.push_back(Item{});
    configurations_.back().items.back().bytes = std::move(b);
    // Both are indices into the previous configuration's items. If they were kept, numEndpoints()
    // or category() would hit an unrelated descriptor in the new one.
    lastInterface_.reset();
    lastHeader_.reset();
    return *this;
}

DescriptorBuilder& DescriptorBuilder::interfaceAssociation(UCHAR firstInterface, UCHAR count, UCHAR functionClass,
                                                           UCHAR functionSubClass, UCHAR functionProtocol,
                                                           UCHAR iFunction) {
    append({8, USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE, firstInterface, count, functionClass, functionSubClass,
            functionProtocol, iFunction});
    return *this;
}

DescriptorBuilder& DescriptorBuilder::interface(UCHAR number, UCHAR alternate, UCHAR interfaceClass, UCHAR subClass,
                                                UCHAR protocol, UCHAR iInterface) {
    // The zero after the alternate setting is bNumEndpoints, counted by render().
    append({9, USB_INTERFACE_DESCRIPTOR_TYPE, number, alternate, 0, interfaceClass, subClass, protocol, iInterface});
    lastInterface_ = current().items.size() - 1;
    return *this;
}

// Appends two items, the control interface and its class header, in that order. The header keeps
// its own copy of the version, because render() needs it to find the header's fields: the total is
// at offset 5 in 1.0 and at offset 6 in 2.0.
DescriptorBuilder& DescriptorBuilder::audioControl(uac::Version version, UCHAR number, UCHAR interfaceClass) {
    version_ = version;
    const bool one = version == uac::Version::v1;
    interface(number, 0, interfaceClass, uac::kSubclassAudioControl, one ? uac::kProtocolV1 : uac::kProtocolV2);
    Bytes body;
    if (one) {
        put16(body, uac::kBcdAdc1);
        put16(body, 0);  // wTotalLength, at build
        body.push_back(0);  // bInCollection and the list, at build
    } else {
        put16(body, uac::kBcdAdc2);
        body.push_back(0x0A);  // bCategory: pro audio
        put16(body, 0);
        body.push_back(0);  // bmControls
    }
    Item& header = append(classInterface(uac::kAcHeader, body));
    header.acHeader = true;
    header.version = version;
    lastHeader_ = current().items.size() - 1;
    return *this;
}

DescriptorBuilder& DescriptorBuilder::category(UCHAR category) {
    // Offset 5 is bCategory only in the 2.0 header; in a 1.0 header the same byte belongs to
    // wTotalLength, hence the version test. Without a header the call does nothing.
    if (lastHeader_ && !v1()) item(*lastHeader_).bytes[5] = category;
    return *this;
}

// Replaces the interface list that render() would otherwise derive. It affects 1.0 headers only,
// since render() skips the collection step for 2.0.
DescriptorBuilder& DescriptorBuilder::collection(std::vector<UCHAR> interfaces) {
    if (lastHeader_) item(*lastHeader_).collection = std::move(interfaces);
    return *this;
}

DescriptorBuilder& DescriptorBuilder::clockSource(UCHAR id, UCHAR attributes, UCHAR controls, UCHAR assocTerminal) {
    append(classInterface(uac::kAc2ClockSource, {id, attributes, controls, assocTerminal, 0}));
    return *this;
}

DescriptorBuilder& DescriptorBuilder::clockSelector(UCHAR id, std::vector<UCHAR> sources, UCHAR controls) {
    Bytes body{id, static_cast<UCHAR>(sources.size())};
    body.insert(body.end(), sources.begin(), sources.end());
    // The controls and the string index follow the variable-length source list, so their offsets
    // move with the number of sources.
    body.push_back(controls);
    body.push_back(0);
    append(classInterface(uac::kAc2ClockSelector, body));
    return *this;
}

DescriptorBuilder& DescriptorBuilder::clockMultiplier(UCHAR id, UCHAR source, UCHAR controls) {
    append(classInterface(uac::kAc2ClockMultiplier, {id, source, controls, 0}));
    return *this;
}

DescriptorBuilder& DescriptorBuilder::inputTerminal(UCHAR id, USHORT terminalType, UCHAR clock, UCHAR channels,
                                                    ULONG channelConfig, USHORT controls, UCHAR assocTerminal) {
    Bytes body{id};
    put16(body, terminalType);
    body.push_back(assocTerminal);
    // The 1.0 form is 12 bytes long and has no place for the clock or controls, which are ignored,
    // and only the low 16 bits of channelConfig are written. The 2.0 form is 17 bytes.
    if (v1()) {
        body.push_back(channels);
        put16(body, channelConfig);
        body.push_back(0);  // iChannelNames
        body.push_back(0);  // iTerminal
    } else {
        body.push_back(clock);
        body.push_back(channels);
        put32(body, channelConfig);
        body.push_back(0);
        put16(body, controls);
        body.push_back(0);
    }
    append(classInterface(uac::kAcInputTerminal, body));
    return *this;
}

DescriptorBuilder& DescriptorBuilder::outputTerminal(UCHAR id, USHORT terminalType, UCHAR source, UCHAR clock,
                                                     USHORT controls, UCHAR assocTerminal) {
    Bytes body{id};
    put16(body, terminalType);
    body.push_back(assocTerminal);
    body.push_back(source);
    // Clock and controls exist only in the 2.0 form, which is 12 bytes against 9; in 1.0 both
    // arguments are ignored.
    if (!v1()) {
        body.push_back(clock);
        put16(body, controls);
    }
    body.push_back(0);  // iTerminal
    append(classInterface(uac::kAcOutputTerminal, body));
    return *this;
}

// Writes one control bitmap per entry of `controls`. In 1.0 each takes controlSize bytes, so
// 0x0103 with size 2 becomes 03 01; in 2.0 each takes four bytes and controlSize is ignored.
DescriptorBuilder& DescriptorBuilder::featureUnit(UCHAR id, UCHAR source, std::vector<ULONG> controls,
                                                  UCHAR controlSize) {
    Bytes body{id, source};
    if (v1()) {
        body.push_back(controlSize);
        for (ULONG c : controls) {
            // Bytes past the fourth are written as zero, because shifting a 32-bit value by 32 or
            // more is undefined.
            for (UCHAR i = 0; i < controlSize; ++i) body.push_back(static_cast<UCHAR>(i < 4 ? c >> (8 * i) : 0));
        }
    } else {
        for (ULONG c : controls) put32(body, c);
    }
    body.push_back(0);  // iFeature
    append(classInterface(uac::kAcFeatureUnit, body));
    return *this;
}

DescriptorBuilder& DescriptorBuilder::selectorUnit(UCHAR id, std::vector<UCHAR> sources, UCHAR controls) {
    Bytes body{id, static_cast<UCHAR>(sources.size())};
    body.insert(body.end(), sources.begin(), sources.end());
    if (!v1()) body.push_back(controls);
    body.push_back(0);  // iSelector
    append(classInterface(uac::kAcSelectorUnit, body));
    return *this;
}

DescriptorBuilder& DescriptorBuilder::mixerUnit(UCHAR id, std::vector<UCHAR> sources, UCHAR channels,
                                                ULONG channelConfig) {
    Bytes body{id, static_cast<UCHAR>(sources.size())};
    body.insert(body.end(), sources.begin(), sources.end());
    body.push_back(channels);
    // The channel configuration is 16 bits wide in 1.0 and 32 in 2.0, and 2.0 has one more control
    // byte. With two sources the descriptor is 13 or 16 bytes long.
    if (v1()) {
        put16(body, channelConfig);
        body.push_back(0);  // iChannelNames
        body.push_back(0);  // bmControls (one byte: every crossing programmable or not)
    } else {
        put32(body, channelConfig);
        body.push_back(0);  // iChannelNames
        body.push_back(0);  // bmMixerControls
        body.push_back(0);  // bmControls
    }
    body.push_back(0);  // iMixer
    append(classInterface(uac::kAcMixerUnit, body));
    return *this;
}

DescriptorBuilder& DescriptorBuilder::streamingInterface(UCHAR number, UCHAR alternate, UCHAR interfaceClass,
                                                         UCHAR iInterface) {
    return interface(number, alternate, interfaceClass, uac::kSubclassAudioStreaming,
                     v1() ? uac::kProtocolV1 : uac::kProtocolV2, iInterface);
}

// The 1.0 general descriptor. The caller picks between this and asGeneral2(); neither checks the
// version in use.
DescriptorBuilder& DescriptorBuilder::asGeneral1(UCHAR terminalLink, UCHAR delay, USHORT formatTag) {
    Bytes body{terminalLink, delay};
    put16(body, formatTag);
    append(classInterface(uac::kAsGeneral, body));
    return *this;
}

DescriptorBuilder& DescriptorBuilder::asGeneral2(UCHAR terminalLink, UCHAR channels, ULONG formats,
                                                 ULONG channelConfig, UCHAR controls, UCHAR formatType) {
    Bytes body{terminalLink, controls, formatType};
    put32(body, formats);
    body.push_back(channels);
    put32(body, channelConfig);
    body.push_back(0);  // iChannelNames
    append(classInterface(uac::kAsGeneral, body));
    return *this;
}

// The short 2.0 form: it carries no channel count and no rates, because 2.0 devices report rates
// through their clock entities.
DescriptorBuilder& DescriptorBuilder::formatType1(UCHAR subslotSize, UCHAR bitResolution) {
    append(classInterface(uac::kAsFormatType, {uac::kFormatTypeI, subslotSize, bitResolution}));
    return *this;
}

DescriptorBuilder& DescriptorBuilder::formatType1(UCHAR channels, UCHAR subframeSize, UCHAR bitResolution,
                                                  std::vector<ULONG> rates) {
    // The rate count precedes the 3-byte rates. Two rates give a 14-byte descriptor, with 44100
    // stored as 44 AC 00.
    Bytes body{uac::kFormatTypeI, channels, subframeSize, bitResolution, static_cast<UCHAR>(rates.size())};
    for (ULONG r : rates) put24(body, r);
    append(classInterface(uac::kAsFormatType, body));
    return *this;
}

DescriptorBuilder& DescriptorBuilder::formatType1Continuous(UCHAR channels, UCHAR subframeSize, UCHAR bitResolution,
                                                            ULONG lower, ULONG upper) {
    // A rate count of 0 marks a continuous range, so exactly two values follow: the lower and the
    // upper bound.
    Bytes body{uac::kFormatTypeI, channels, subframeSize, bitResolution, 0};
    put24(body, lower);
    put24(body, upper);
    append(classInterface(uac::kAsFormatType, body));
    return *this;
}

DescriptorBuilder& DescriptorBuilder::classEndpoint(UCHAR attributes, UCHAR lockDelayUnits, USHORT lockDelay,
                                                    UCHAR controls) {
    Bytes b{0, USB_CS_ENDPOINT_DESCRIPTOR_TYPE, uac::kEpGeneral, attributes};
    if (!v1()) b.push_back(controls);
    b.push_back(lockDelayUnits);
    put16(b, lockDelay);
    // Set last because the size depends on the version: 7 bytes in 1.0, 8 in 2.0 with its controls
    // byte.
    b[0] = static_cast<UCHAR>(b.size());
    append(std::move(b));
    return *this;
}

DescriptorBuilder& DescriptorBuilder::endpoint(const EndpointLayout& spec) {
    const bool iso = (spec.attributes & USB_ENDPOINT_TYPE_MASK) == USB_ENDPOINT_TYPE_ISOCHRONOUS;
    // Audio 1.0 isochronous endpoints carry two extra bytes, bRefresh and bSynchAddress. An
    // explicit length in the layout wins over this choice.
    const UCHAR length = spec.length.value_or(v1() && iso ? 9 : 7);
    Bytes b{length, USB_ENDPOINT_DESCRIPTOR_TYPE, spec.address, spec.attributes};
    put16(b, spec.maxPacketSize);
    b.push_back(spec.interval);
    if (length >= 9) {
        b.push_back(spec.refresh);
        b.push_back(spec.synchAddress);
    }
    // Makes the bytes agree with bLength for unusual lengths: a shorter one cuts trailing fields,
    // a longer one is padded with zeros.
    b.resize(length, 0);
    append(std::move(b));
    return *this;
}

DescriptorBuilder& DescriptorBuilder::raw(Bytes bytes) {
    append(std::move(bytes));
    // Tests the stored copy, since `bytes` has been moved from. A raw interface becomes the target
    // of numEndpoints(), but a raw audio header is not marked as one, so render() leaves its total
    // and collection as given.
    if (isInterface(current().items.back().bytes)) lastInterface_ = current().items.size() - 1;
    return *this;
}

// The index to pass to setLength(), patch() or chop(). The subtraction cannot wrap, because a
// configuration holds at least its own descriptor; with no configuration the result is 0.
size_t DescriptorBuilder::lastDescriptor() const {
    return configurations_.empty() ? 0 : configurations_.back().items.size() - 1;
}

DescriptorBuilder& DescriptorBuilder::setLength(size_t index, UCHAR bLength) {
    // Changes only the bLength byte at render time. No bytes are added or removed, and the
    // computed totals still count the real size.
    item(index).lengthOverride = bLength;
    return *this;
}

DescriptorBuilder& DescriptorBuilder::patch(size_t index, size_t offset, UCHAR value) {
    // Kept until render() has filled in its computed fields, so a patch can overwrite those too.
    item(index).patches.emplace_back(offset, value);
    return *this;
}

// Cuts bytes off the end immediately, without adjusting bLength: a 9-byte endpoint chopped by 2
// keeps 7 bytes but still claims 9. The totals count what remains. Chopping everything leaves an
// empty item, so later indices stay valid.
DescriptorBuilder& DescriptorBuilder::chop(size_t index, size_t bytes) {
    Bytes& b = item(index).bytes;
    b.resize(bytes >= b.size() ? 0 : b.size() - bytes);
    return *this;
}

DescriptorBuilder& DescriptorBuilder::totalLength(USHORT value) {
    current().totalOverride = value;
    return *this;
}

DescriptorBuilder& DescriptorBuilder::numInterfaces(UCHAR value) {
    current().interfacesOverride = value;
    return *this;
}

DescriptorBuilder& DescriptorBuilder::numEndpoints(UCHAR value) {
    // Applies to the latest interface or alternate setting, and does nothing before the first one.
    if (lastInterface_) item(*lastInterface_).numEndpointsOverride = value;
    return *this;
}

DescriptorBuilder& DescriptorBuilder::headerTotalLength(USHORT value) {
    if (lastHeader_) item(*lastHeader_).totalOverride = value;
    return *this;
}

// Runs in passes whose order matters: collections first, because they change header sizes; then
// totals and counts; overrides and patches last. The stored items are not modified, so building
// can continue after a render.
Bytes DescriptorBuilder::render(const Configuration& c) const {
    std::vector<Bytes> out;
    out.reserve(c.items.size());
    // `out` stays parallel to c.items, so one index reaches both the bytes and their overrides.
    for (const Item& i : c.items) out.push_back(i.bytes);

    // UAC 1.0 headers carry the interface collection, which sets their length.
    for (size_t k = 0; k < c.items.size(); ++k) {
        const Item& i = c.items[k];
        // A header chopped below 8 bytes has lost its bInCollection byte, so no list is added to
        // it.
        if (!i.acHeader || i.version != uac::Version::v1 || out[k].size() < 8) continue;
        std::vector<UCHAR> members;
        if (i.collection) {
            members = *i.collection;
        } else {
            // Collects the streaming interfaces up to the next AudioControl interface, which
            // begins another function. Only alternate 0 counts, so each interface is listed once
            // however many settings it has: interface 1 with alternates 0 and 1, then interface 2,
            // gives {1, 2}.
            for (size_t n = k + 1; n < c.items.size(); ++n) {
                const Bytes& d = out[n];
                if (!isInterface(d) || d.size() < 7) continue;
                if (d[6] == uac::kSubclassAudioControl) break;
                if ((d[6] == uac::kSubclassAudioStreaming || d[6] == uac::kSubclassMidiStreaming) && d[3] == 0) {
                    members.push_back(d[2]);
                }
            }
        }
        Bytes& h = out[k];
        // Drops the placeholder count at offset 7 but keeps the total's bytes at 5 and 6. With two
        // members the header ends up 10 bytes long.
        h.resize(7);
        h.push_back(static_cast<UCHAR>(members.size()));
        h.insert(h.end(), members.begin(), members.end());
        h[0] = static_cast<UCHAR>(h.size());
    }

    // Header totals: the header and the class-specific descriptors after it.
    for (size_t k = 0; k < c.items.size(); ++k) {
        const Item& i = c.items[k];
        if (!i.acHeader) continue;
        ULONG total = 0;
        for (size_t n = k; n < c.items.size(); ++n) {
            // The first descriptor of another type, such as an endpoint or the next interface,
            // ends the run. So does an item chopped below two bytes.
            if (n > k && !isClassInterface(out[n])) break;
            total += static_cast<ULONG>(out[n].size());
        }
        set16(out[k], i.version == uac::Version::v1 ? 5 : 6, i.totalOverride.value_or(static_cast<USHORT>(total)));
    }

    // Endpoints per interface, interfaces per configuration.
    std::set<UCHAR> numbers;
    for (size_t k = 0; k < c.items.size(); ++k) {
        if (!isInterface(out[k])) continue;
        // A set, because alternate settings repeat their interface's number and must count once in
        // bNumInterfaces.
        numbers.insert(out[k][2]);
        UCHAR endpoints = 0;
        // Counts up to the next interface descriptor, so every alternate setting gets its own
        // number of endpoints. Class-specific endpoint descriptors have another type and are not
        // counted.
        for (size_t n = k + 1; n < c.items.size() && !isInterface(out[n]); ++n) {
            if (isEndpoint(out[n])) ++endpoints;
        }
        out[k][4] = c.items[k].numEndpointsOverride.value_or(endpoints);
    }

    // Summed after the collections have been resized. A totalLength() override changes only the
    // field written below, not the number of bytes returned.
    ULONG total = 0;
    for (const Bytes& d : out) total += static_cast<ULONG>(d.size());
    if (!out.empty() && out[0].size() >= 5) {
        set16(out[0], 2, c.totalOverride.value_or(static_cast<USHORT>(total)));
        out[0][4] = c.interfacesOverride.value_or(static_cast<UCHAR>(numbers.size()));
    }

    // Applied last so nothing computed overwrites them. Patches follow the length override and run
    // in the order added, so a patch at offset 0 beats setLength(), and a later patch beats an
    // earlier one. Offsets past the end are ignored.
    for (size_t k = 0; k < c.items.size(); ++k) {
        Bytes& d = out[k];
        if (c.items[k].lengthOverride && !d.empty()) d[0] = *c.items[k].lengthOverride;
        for (auto [offset, value] : c.items[k].patches) {
            if (offset < d.size()) d[offset] = value;
        }
    }

    Bytes all;
    all.reserve(total);
    for (const Bytes& d : out) all.insert(all.end(), d.begin(), d.end());
    return all;
}

Bytes DescriptorBuilder::deviceDescriptor() const {
    Bytes b{18, USB_DEVICE_DESCRIPTOR_TYPE};
    put16(b, device_.bcdUSB);
    b.push_back(device_.deviceClass);
    b.push_back(device_.deviceSubClass);
    b.push_back(device_.deviceProtocol);
    b.push_back(device_.maxPacketSize0);
    put16(b, device_.vendorId);
    put16(b, device_.productId);
    put16(b, device_.bcdDevice);
    b.push_back(device_.iManufacturer);
    b.push_back(device_.iProduct);
    b.push_back(device_.iSerialNumber);
    // Counts the configurations added so far unless the layout gives a number, which may then
    // differ from what is really there.
    b.push_back(device_.numConfigurations.value_or(static_cast<UCHAR>(configurations_.size())));
    return b;
}

Bytes DescriptorBuilder::configurationDescriptor(size_t index) const {
    // An unknown index gives an empty result here, unlike item(), which throws.
    if (index >= configurations_.size()) return {};
    return render(configurations_[index]);
}

// The device descriptor followed by the first configuration only. With no configuration it is just
// the 18 device bytes.
Bytes DescriptorBuilder::fileBytes() const {
    Bytes b = deviceDescriptor();
    Bytes c = configurationDescriptor(0);
    b.insert(b.end(), c.begin(), c.end());
    return b;
}

}  // namespace platform::usb
