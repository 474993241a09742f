/*
 * Plays a USB audio device in memory: it turns a set of descriptors into a model of clocks, units,
 * terminals and endpoints, then answers control requests from that model. A request enters through
 * control, which tries the fault rules first, otherwise passes it to dispatch and on to the
 * handler for its type and target, and logs the exchange. Handlers that change a rate or a clock
 * pin also push the new clock into the streams open in iso_. The model, faults, log and drift are
 * shared under mutex_; methods ending in Locked, and the request handlers, take no lock and expect
 * the caller to hold it.
 */
#include "platform/usb/virtual_unit.h"

#include <algorithm>
#include <cstring>

namespace platform::usb {

namespace {

// The length of an Ack is the number of bytes moved in the data stage, so a SET passes the size it
// consumed and a GET the size it returned.
constexpr ControlResult ack(ULONG length = 0) { return {Outcome::Ack, length, USBD_STATUS_SUCCESS}; }
constexpr ControlResult stall() { return {Outcome::Stall, 0, USBD_STATUS_STALL_PID}; }

// Reads a little-endian field of up to 4 bytes, the width of ULONG. The bytes 80 BB 00 give
// 0x00BB80, a rate of 48000.
ULONG le(const UCHAR* p, unsigned bytes) {
    ULONG v = 0;
    for (unsigned i = 0; i < bytes; ++i) v |= static_cast<ULONG>(p[i]) << (8 * i);
    return v;
}

void putLe(UCHAR* p, ULONG v, unsigned bytes) {
    for (unsigned i = 0; i < bytes; ++i) p[i] = static_cast<UCHAR>(v >> (8 * i));
}

// Copies a reply into the data stage, cut to wLength.
ControlResult reply(UCHAR* data, USHORT wLength, const UCHAR* bytes, size_t size) {
    const ULONG n = static_cast<ULONG>(std::min<size_t>(size, wLength));
    // A request with no data stage may come with a null data pointer, and memcpy must not be given
    // one even for zero bytes.
    if (n != 0) std::memcpy(data, bytes, n);
    return ack(n);
}
ControlResult reply(UCHAR* data, USHORT wLength, const Bytes& bytes) {
    return reply(data, wLength, bytes.data(), bytes.size());
}
// The scratch buffer limits bytes to 4. The value is laid out in full first and then cut to
// wLength, so a host asking for 1 byte of a 4-byte rate gets the lowest byte.
ControlResult replyValue(UCHAR* data, USHORT wLength, ULONG value, unsigned bytes) {
    UCHAR b[4];
    putLe(b, value, bytes);
    return reply(data, wLength, b, bytes);
}

// Vendor-specific interfaces count as audio too, so their subclass, protocol and class-specific
// descriptors are read by the same rules as those of a standard audio interface.
bool isAudioClass(UCHAR interfaceClass) {
    return interfaceClass == USB_DEVICE_CLASS_AUDIO || interfaceClass == USB_DEVICE_CLASS_VENDOR_SPECIFIC;
}

// UAC 2.0 bit pair of control selector `cs` in `controls`.
ULONG controlPair(ULONG controls, UCHAR cs) { return cs == 0 || cs > 16 ? 0 : (controls >> (2 * (cs - 1))) & 3; }
bool readable(ULONG pair) { return pair == uac::kControlReadOnly || pair == uac::kControlReadWrite; }

}  // namespace

const char* outcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::Ack: return "ack";
        case Outcome::Stall: return "stall";
        case Outcome::Error: return "error";
        case Outcome::NoAnswer: return "no answer";
        case Outcome::Cancelled: return "cancelled";
        case Outcome::DeviceGone: return "device gone";
    }
    // Reached only by a value outside the enumerators above. With no default label, a compiler can
    // warn when a new Outcome has no name here.
    return "?";
}

// A field left unset in the rule matches anything, so an empty RequestMatch matches every setup
// packet.
bool RequestMatch::matches(const SetupPacket& s) const {
    return (!bmRequestType || *bmRequestType == s.bmRequestType) && (!bRequest || *bRequest == s.bRequest) &&
           (!wValue || *wValue == s.wValue) && (!wIndex || *wIndex == s.wIndex) && (!wLength || *wLength == s.wLength);
}

// Accepts min itself and then whole steps of res up to max. For 8000 to 96000 with res 1000, 44000
// fits but 44100 does not, as 36100 is no multiple of 1000. The upper end is accepted only if it
// lies on a step. A res of 0 leaves just min, which is how single discrete rates are stored.
bool RateRange::contains(ULONG rate) const {
    if (rate < min || rate > max) return false;
    if (rate == min || min == max) return true;
    return res != 0 && (rate - min) % res == 0;
}

// The parameter is moved from, so everything after that reads description_. As members are
// initialised in declaration order, description_ must stay declared before iso_ in the class.
VirtualUnit::VirtualUnit(UnitDescription description)
    : description_(std::move(description)), iso_(description_.speed == Speed::High) {
    pend_ = description_.behaviour.pendSynchronousRequests;
    driftPpm_ = description_.behaviour.driftPpm;
    model_ = buildModel();
    for (const Bytes& c : description_.configurations) {
        // Byte 5 is the configuration's own value, the one SET_CONFIGURATION uses. If two
        // configurations share a value, emplace keeps the first, which agrees with
        // configurationByValue.
        if (c.size() >= 6) layouts_.emplace(c[5], streamEndpoints(c, description_.speed));
    }
}

USHORT VirtualUnit::vendorId() const {
    return description_.device.size() >= 10 ? static_cast<USHORT>(le(&description_.device[8], 2)) : 0;
}

USHORT VirtualUnit::productId() const {
    return description_.device.size() >= 12 ? static_cast<USHORT>(le(&description_.device[10], 2)) : 0;
}

// ---- The model, from the descriptors ------------------------------------------------

VirtualUnit::Model VirtualUnit::buildModel() const {
    Model model;
    for (const Bytes& configuration : description_.configurations) parseConfiguration(model, configuration);
    for (Entity& e : model.entities) {
        const UCHAR* d = e.descriptor.data();
        const size_t len = e.descriptor.size();
        if (e.version == uac::Version::v2 && e.subtype == uac::kAc2ClockSource) {
            // Clock behaviour is looked up by entity ID alone; the interface number plays no part.
            // A clock without an entry starts from a default ClockBehaviour.
            auto it = description_.behaviour.clocks.find(e.id);
            const ClockBehaviour fallback;
            const ClockBehaviour& b = it != description_.behaviour.clocks.end() ? it->second : fallback;
            const std::vector<RateRange>& ranges = clockRanges(e);
            // An explicit initial rate is taken as it is, without a check against the ranges.
            // Otherwise the clock starts at the low end of its first range, or at 0 if it has
            // none.
            e.rate = b.initialRate.value_or(ranges.empty() ? 0 : ranges.front().min);
            e.valid = b.valid;
        } else if (e.subtype == uac::kAcFeatureUnit) {
            size_t channels = 0;
            if (e.version == uac::Version::v2) {
                // Each channel has 4 bytes of controls between a 5-byte head and a 1-byte string
                // index. A length of 18 gives (18 - 6) / 4 = 3 entries: the master channel 0 and
                // two more. The minimum length checked while parsing keeps the subtraction from
                // wrapping.
                channels = (len - 6) / 4;
            } else if (d[5] != 0) {
                // Here the descriptor states the size of each channel's controls in byte 5. With
                // length 10 and size 1 there are 3 entries, master included. A size of 0 would
                // divide by zero, so such a unit keeps no channels and its requests stall.
                channels = (len - 7) / d[5];
            }
            e.volume.assign(channels, description_.behaviour.volumeDefault);
            e.mute.assign(channels, description_.behaviour.muteDefault);
        }
    }
    for (auto& [address, endpoint] : model.endpoints) {
        if (!endpoint.rates.empty()) endpoint.rate = endpoint.rates.front().min;
    }
    // Streaming interfaces of either version get an entry at mode 0. The presence of the entry is
    // what lets vendorRequest accept an interface number.
    for (auto& [number, version] : model.streamingInterfaces) model.nativeModes[number] = 0;
    return model;
}

// Walks the descriptors once, in order. Class-specific descriptors carry no interface number, so
// each belongs to the interface descriptor last seen, and iface, alternateRates and lastEndpoint
// carry that context forward.
void VirtualUnit::parseConfiguration(Model& model, const Bytes& configuration) const {
    struct Interface {
        bool valid = false;
        UCHAR number = 0, alternate = 0, cls = 0, subclass = 0, protocol = 0;
    } iface;
    std::vector<RateRange> alternateRates;
    std::optional<UCHAR> lastEndpoint;

    const UCHAR* b = configuration.data();
    const size_t n = configuration.size();
    for (size_t p = 0; p + 2 <= n;) {
        const UCHAR len = b[p];
        const UCHAR type = b[p + 1];
        // A length below 2 would stall the walk, and one past the end would read outside the
        // buffer. Either ends the parse, and what was collected before it stays in the model.
        if (len < 2 || p + len > n) break;
        const UCHAR* d = b + p;
        // The step is taken before the descriptor is examined, so each continue below moves on to
        // the next one; d still points at the current one.
        p += len;

        if (type == USB_INTERFACE_DESCRIPTOR_TYPE) {
            if (len < 9) {
                iface.valid = false;
                continue;
            }
            iface = {true, d[2], d[3], d[5], d[6], d[7]};
            // Rates and endpoint belong to one alternate setting. Without this reset an alternate
            // lacking a format descriptor would inherit the rates of the one before it.
            alternateRates.clear();
            lastEndpoint.reset();
            if (!isAudioClass(iface.cls)) continue;
            const uac::Version version = iface.protocol == uac::kProtocolV2 ? uac::Version::v2 : uac::Version::v1;
            // The version from the interface protocol is provisional: the class header that
            // follows may replace it. For a number already present, emplace keeps the earlier
            // entry, so further alternates do not undo that.
            if (iface.subclass == uac::kSubclassAudioControl) model.controlInterfaces.emplace(iface.number, version);
            if (iface.subclass == uac::kSubclassAudioStreaming) model.streamingInterfaces.emplace(iface.number, version);
            continue;
        }
        if (!iface.valid || !isAudioClass(iface.cls)) continue;

        if (iface.subclass == uac::kSubclassAudioControl && type == USB_CS_INTERFACE_DESCRIPTOR_TYPE && len >= 3) {
            const UCHAR subtype = d[2];
            if (subtype == uac::kAcHeader) {
                if (len >= 5) {
                    // The header's release number decides the version for the entities that
                    // follow. It must therefore come before them, since each entity copies the
                    // version when it is stored.
                    model.controlInterfaces[iface.number] =
                        le(d + 3, 2) == uac::kBcdAdc2 ? uac::Version::v2 : uac::Version::v1;
                }
                continue;
            }
            if (len < 4) continue;
            const uac::Version version = model.controlInterfaces[iface.number];
            const bool two = version == uac::Version::v2;
            // The shortest descriptor whose fields the model reads; shorter ones stay unknown.
            size_t minimum = 4;
            // The request handlers index the stored descriptors without checking lengths again and
            // rely on these minimums. For selectors the size depends on the pin count in byte 4: a
            // version 2 selector with 3 pins needs 7 + 3 = 10 bytes, with its controls at offset
            // 8. A descriptor too short to hold the count gets a minimum of 5 and so is dropped.
            switch (subtype) {
                case uac::kAcInputTerminal: minimum = two ? 17 : 12; break;
                case uac::kAcOutputTerminal: minimum = two ? 12 : 9; break;
                case uac::kAcFeatureUnit: minimum = two ? 6 : 7; break;
                case uac::kAcSelectorUnit: minimum = len >= 5 ? (two ? 7u : 6u) + d[4] : 5; break;
                default:
                    if (two && subtype == uac::kAc2ClockSource) minimum = 8;
                    if (two && subtype == uac::kAc2ClockSelector) minimum = len >= 5 ? 7u + d[4] : 5;
                    break;
            }
            if (len < minimum) continue;
            // An ID is unique only within its interface. When another alternate or configuration
            // repeats the pair, the first descriptor wins and the state is shared.
            const bool known = std::any_of(model.entities.begin(), model.entities.end(), [&](const Entity& e) {
                return e.interfaceNumber == iface.number && e.id == d[3];
            });
            if (known) continue;
            Entity e;
            e.interfaceNumber = iface.number;
            e.id = d[3];
            e.subtype = subtype;
            e.version = version;
            e.descriptor.assign(d, d + len);
            model.entities.push_back(std::move(e));
            continue;
        }

        // Version 2 streams take their rate from clock entities, resolved later in
        // streamRateLocked, so only version 1 streams need the rates read here.
        if (iface.subclass != uac::kSubclassAudioStreaming || iface.protocol == uac::kProtocolV2) continue;
        // UAC 1.0 streaming: the rates of each alternate, and which endpoints carry them.
        if (type == USB_CS_INTERFACE_DESCRIPTOR_TYPE && len >= 8 && d[2] == uac::kAsFormatType &&
            d[3] == uac::kFormatTypeI) {
            alternateRates.clear();
            const UCHAR kinds = d[7];
            if (kinds == 0) {
                // A count of 0 means a continuous range, given as two 3-byte values, lowest and
                // highest. It is stored with step 1 so that each whole rate between them is
                // accepted.
                if (len >= 14) alternateRates.push_back({le(d + 8, 3), le(d + 11, 3), 1});
            } else {
                // The loop stops at the declared count or at the last complete entry, whichever
                // comes first. A descriptor of 14 bytes that claims 3 rates yields 2, as the third
                // would end at byte 17.
                for (size_t i = 0; i < kinds && 8 + 3 * i + 3 <= len; ++i) {
                    const ULONG rate = le(d + 8 + 3 * i, 3);
                    alternateRates.push_back({rate, rate, 0});
                }
            }
        } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && len >= 7) {
            if ((d[3] & USB_ENDPOINT_TYPE_MASK) != USB_ENDPOINT_TYPE_ISOCHRONOUS) continue;
            lastEndpoint = d[2];
            // Alternates often reuse one endpoint address, so the entry gathers the union of their
            // rates without duplicates. The format descriptor has to come before the endpoint, or
            // alternateRates is still empty here.
            StreamingEndpoint& ep = model.endpoints[d[2]];
            for (const RateRange& r : alternateRates) {
                if (std::find(ep.rates.begin(), ep.rates.end(), r) == ep.rates.end()) ep.rates.push_back(r);
            }
        } else if (type == USB_CS_ENDPOINT_DESCRIPTOR_TYPE && len >= 4 && d[2] == uac::kEpGeneral && lastEndpoint) {
            if (d[3] & uac::kEp1SamplingFreqControl) model.endpoints[*lastEndpoint].samplingFrequencyControl = true;
        }
    }
}

// Picks the first list that is not empty: native ranges while any streaming interface is in a
// non-zero native mode, then the clock's own ranges, then the defaults. One interface in native
// mode switches every clock that has native ranges. The reference points into description_, so
// nothing is copied.
const std::vector<RateRange>& VirtualUnit::clockRanges(const Entity& e) const {
    auto it = description_.behaviour.clocks.find(e.id);
    const bool native = std::any_of(model_.nativeModes.begin(), model_.nativeModes.end(),
                                    [](const auto& m) { return m.second != 0; });
    if (it != description_.behaviour.clocks.end()) {
        if (native && !it->second.nativeRanges.empty()) return it->second.nativeRanges;
        if (!it->second.ranges.empty()) return it->second.ranges;
    }
    return description_.behaviour.defaultClockRanges;
}

// The pointer refers into model_.entities and is good only until the model is rebuilt, so use it
// under the same lock.
VirtualUnit::Entity* VirtualUnit::findEntity(UCHAR interfaceNumber, UCHAR id) {
    for (Entity& e : model_.entities) {
        if (e.interfaceNumber == interfaceNumber && e.id == id) return &e;
    }
    return nullptr;
}

// For callers that know an ID but no interface. If several control interfaces use the same ID, the
// one parsed first is returned.
const VirtualUnit::Entity* VirtualUnit::findEntityAnywhere(UCHAR id) const {
    for (const Entity& e : model_.entities) {
        if (e.id == id) return &e;
    }
    return nullptr;
}

const Bytes* VirtualUnit::configurationByValue(UCHAR value) const {
    for (const Bytes& c : description_.configurations) {
        if (c.size() >= 6 && c[5] == value) return &c;
    }
    return nullptr;
}

// ---- Requests -------------------------------------------------------------------------

ControlResult VirtualUnit::control(const SetupPacket& setup, UCHAR* data, ULONG frame) {
    std::lock_guard guard(mutex_);
    std::optional<ControlResult> injected;
    // Rules are tried in the order they were added and the search ends at the first that fires.
    // Later rules do not see that request, so their hit counts do not move.
    for (size_t i = 0; i < faults_.size() && !injected; ++i) {
        const FaultRule& rule = faults_[i];
        if (!rule.match.matches(setup)) continue;
        // Matching requests are counted even when the rule lets them pass. With skip 1 and times
        // 2, hit 0 passes, hits 1 and 2 fire, and from hit 3 on the rule is silent. A times of 0
        // means it keeps firing once the skipped ones are over.
        const unsigned hit = faultHits_[i]++;
        if (hit < rule.skip || (rule.times != 0 && hit >= rule.skip + rule.times)) continue;
        switch (rule.action) {
            case FaultRule::Action::Stall: injected = stall(); break;
            case FaultRule::Action::Fail: injected = ControlResult{Outcome::Error, 0, rule.failStatus}; break;
            case FaultRule::Action::NoAnswer: injected = ControlResult{Outcome::NoAnswer, 0, USBD_STATUS_PENDING}; break;
            case FaultRule::Action::Reply:
                injected = setup.in() ? reply(data, setup.wLength, rule.reply) : ack(setup.wLength);
                break;
        }
    }
    const ControlResult result = injected ? *injected : dispatch(setup, data);

    WireRecord r;
    r.kind = WireRecord::Kind::Setup;
    r.frame = frame;
    r.setup = setup;
    // For a read, only the bytes actually returned are logged. For a write, the full data stage
    // sent by the host is logged, even when the request was stalled.
    const ULONG shown = setup.in() ? result.length : setup.wLength;
    if (data != nullptr && shown != 0) r.data.assign(data, data + shown);
    r.outcome = result.outcome;
    r.status = result.status;
    log_.push_back(std::move(r));
    return result;
}

ControlResult VirtualUnit::dispatch(const SetupPacket& setup, UCHAR* data) {
    switch (setup.type()) {
        case BMREQUEST_STANDARD: return standardRequest(setup, data);
        case BMREQUEST_CLASS:
            if (setup.recipient() == BMREQUEST_TO_INTERFACE) return classInterfaceRequest(setup, data);
            if (setup.recipient() == BMREQUEST_TO_ENDPOINT) return classEndpointRequest(setup, data);
            return stall();
        case BMREQUEST_VENDOR: return vendorRequest(setup, data);
        default: return stall();
    }
}

ControlResult VirtualUnit::standardRequest(const SetupPacket& setup, UCHAR* data) {
    const UCHAR recipient = setup.recipient();
    switch (setup.bRequest) {
        case USB_REQUEST_GET_DESCRIPTOR:
            if (!setup.in() || recipient != BMREQUEST_TO_DEVICE) return stall();
            return getDescriptor(setup, data);
        case USB_REQUEST_SET_CONFIGURATION: {
            if (setup.in() || recipient != BMREQUEST_TO_DEVICE) return stall();
            const UCHAR value = static_cast<UCHAR>(setup.wValue);
            // Value 0 returns the device to the unconfigured state and needs no descriptor.
            if (value != 0 && configurationByValue(value) == nullptr) return stall();
            model_.configurationValue = value;
            // A new configuration puts each interface back to alternate 0, and a missing entry in
            // alternates reads as 0.
            model_.alternates.clear();
            return ack();
        }
        // Accepts only an interface and alternate pair that has a descriptor in the active
        // configuration. The walk uses the same length guards as parseConfiguration. The alternate
        // is compared with the full 16-bit wValue, so 0x0100 does not pass for alternate 0.
        case USB_REQUEST_SET_INTERFACE: {
            if (setup.in() || recipient != BMREQUEST_TO_INTERFACE || model_.configurationValue == 0) return stall();
            const Bytes* c = configurationByValue(model_.configurationValue);
            bool found = false;
            for (size_t p = 0; c != nullptr && p + 2 <= c->size() && (*c)[p] >= 2 && p + (*c)[p] <= c->size();
                 p += (*c)[p]) {
                const UCHAR* d = c->data() + p;
                if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE && d[0] >= 9 && d[2] == (setup.wIndex & 0xFF) &&
                    d[3] == setup.wValue) {
                    found = true;
                    break;
                }
            }
            if (!found) return stall();
            model_.alternates[static_cast<UCHAR>(setup.wIndex)] = static_cast<UCHAR>(setup.wValue);
            return ack();
        }
        case USB_REQUEST_CLEAR_FEATURE:
        case USB_REQUEST_SET_FEATURE:
            // Features hold no state here: setting or clearing one is acknowledged without effect,
            // and GET_STATUS reports 0 regardless.
            return setup.in() ? stall() : ack();
        case USB_REQUEST_GET_STATUS:
            return setup.in() ? replyValue(data, setup.wLength, 0, 2) : stall();
        case USB_REQUEST_GET_CONFIGURATION:
            return setup.in() ? replyValue(data, setup.wLength, model_.configurationValue, 1) : stall();
        case USB_REQUEST_GET_INTERFACE: {
            if (!setup.in()) return stall();
            auto it = model_.alternates.find(static_cast<UCHAR>(setup.wIndex));
            return replyValue(data, setup.wLength, it == model_.alternates.end() ? 0 : it->second, 1);
        }
        default: return stall();
    }
}

ControlResult VirtualUnit::getDescriptor(const SetupPacket& setup, UCHAR* data) {
    const UCHAR type = static_cast<UCHAR>(setup.wValue >> 8);
    const UCHAR index = static_cast<UCHAR>(setup.wValue);
    switch (type) {
        case USB_DEVICE_DESCRIPTOR_TYPE:
            return index == 0 ? reply(data, setup.wLength, description_.device) : stall();
        case USB_CONFIGURATION_DESCRIPTOR_TYPE:
            // The index is the position in the configuration list, unlike SET_CONFIGURATION, which
            // uses the value stored in the descriptor.
            if (index >= description_.configurations.size()) return stall();
            return reply(data, setup.wLength, description_.configurations[index]);
        case USB_STRING_DESCRIPTOR_TYPE: {
            Bytes s{0, USB_STRING_DESCRIPTOR_TYPE};
            if (index == 0) {
                if (description_.languages.empty()) return stall();
                for (USHORT lang : description_.languages) {
                    s.push_back(static_cast<UCHAR>(lang));
                    s.push_back(static_cast<UCHAR>(lang >> 8));
                }
            } else {
                auto it = description_.strings.find(index);
                if (it == description_.strings.end()) return stall();
                // The length field is one byte. 126 UTF-16 units take 252 bytes, and with the
                // 2-byte head that makes 254, the largest even size that fits.
                for (char16_t c : it->second.substr(0, 126)) {
                    s.push_back(static_cast<UCHAR>(c));
                    s.push_back(static_cast<UCHAR>(c >> 8));
                }
            }
            // Filled in once the content is known. It holds the full size even when reply cuts the
            // data, so a host can read 2 bytes first and learn how much to ask for.
            s[0] = static_cast<UCHAR>(s.size());
            return reply(data, setup.wLength, s);
        }
        case USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE: {
            const Bytes& dev = description_.device;
            // The qualifier is built from the device descriptor's own fields, and byte 17 is its
            // last. Devices that declare a USB release below 2.00 have no qualifier and stall.
            if (dev.size() < 18 || le(&dev[2], 2) < 0x0200) return stall();
            const Bytes q{10, USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE, dev[2], dev[3], dev[4], dev[5], dev[6], dev[7],
                          dev[17], 0};
            return reply(data, setup.wLength, q);
        }
        default: return stall();
    }
}

ControlResult VirtualUnit::classInterfaceRequest(const SetupPacket& setup, UCHAR* data) {
    // The low byte of wIndex names the interface and the high byte the entity: 0x0A01 is entity 10
    // on interface 1. Entity 0 would mean the interface itself, which has no controls here.
    const UCHAR interfaceNumber = static_cast<UCHAR>(setup.wIndex);
    const UCHAR id = static_cast<UCHAR>(setup.wIndex >> 8);
    if (model_.controlInterfaces.count(interfaceNumber) == 0 || id == 0) return stall();
    Entity* e = findEntity(interfaceNumber, id);
    if (e == nullptr) return stall();
    const bool two = e->version == uac::Version::v2;
    switch (e->subtype) {
        case uac::kAcFeatureUnit: return featureUnitRequest(*e, setup, data);
        case uac::kAcSelectorUnit: return selectorUnitRequest(*e, setup, data);
        case uac::kAcInputTerminal:
        case uac::kAcOutputTerminal: return two ? terminalRequest(*e, setup, data) : stall();
        default:
            if (two && e->subtype == uac::kAc2ClockSource) return clockSourceRequest(*e, setup, data);
            if (two && e->subtype == uac::kAc2ClockSelector) return clockSelectorRequest(*e, setup, data);
            return stall();
    }
}

// Serves the sampling frequency and the validity flag of a clock source. Changing the rate can
// make the clock report itself invalid for a number of reads, which imitates a clock that needs
// time to lock.
ControlResult VirtualUnit::clockSourceRequest(Entity& e, const SetupPacket& setup, UCHAR* data) {
    const UCHAR cs = static_cast<UCHAR>(setup.wValue >> 8);
    const ULONG controls = e.descriptor[5];
    if ((setup.wValue & 0xFF) != 0) return stall();
    if (cs == uac::kCsSamFreq) {
        const ULONG pair = controlPair(controls, cs);
        if (setup.bRequest == uac::kRequestCur) {
            if (setup.in()) return readable(pair) ? replyValue(data, setup.wLength, e.rate, 4) : stall();
            if (pair != uac::kControlReadWrite || setup.wLength != 4) return stall();
            const ULONG rate = le(data, 4);
            const std::vector<RateRange>& ranges = clockRanges(e);
            if (std::none_of(ranges.begin(), ranges.end(), [&](const RateRange& r) { return r.contains(rate); })) {
                return stall();
            }
            // The countdown restarts only when the rate really changes; writing the current rate
            // again leaves it as it stands. With a configured count of 2, the next two validity
            // reads return 0 and the third returns e.valid.
            if (rate != e.rate) {
                auto it = description_.behaviour.clocks.find(e.id);
                e.invalidReads = it != description_.behaviour.clocks.end() ? it->second.invalidReadsAfterRateChange : 0;
            }
            e.rate = rate;
            // Must follow the assignment to e.rate, since it resolves the rate of each open stream
            // anew from the model.
            refreshStreamClocksLocked();
            return ack(4);
        }
        if (setup.bRequest == uac::kRequestRange && setup.in() && readable(pair)) {
            const std::vector<RateRange>& ranges = clockRanges(e);
            // The reply is a 2-byte count followed by 12 bytes per range, so two ranges take 26
            // bytes. A host may ask for just the 2-byte count and size its second request from it.
            Bytes r;
            r.reserve(2 + 12 * ranges.size());
            r.push_back(static_cast<UCHAR>(ranges.size()));
            r.push_back(static_cast<UCHAR>(ranges.size() >> 8));
            for (const RateRange& range : ranges) {
                for (ULONG v : {range.min, range.max, range.res}) {
                    UCHAR b[4];
                    putLe(b, v, 4);
                    r.insert(r.end(), b, b + 4);
                }
            }
            return reply(data, setup.wLength, r);
        }
        return stall();
    }
    if (cs == uac::kCsClockValid && setup.bRequest == uac::kRequestCur && setup.in() &&
        readable(controlPair(controls, cs))) {
        bool valid = e.valid;
        // Each successful read uses up one count, so polling, not elapsed time, brings the clock
        // back.
        if (e.invalidReads != 0) {
            --e.invalidReads;
            valid = false;
        }
        return replyValue(data, setup.wLength, valid ? 1 : 0, 1);
    }
    return stall();
}

ControlResult VirtualUnit::clockSelectorRequest(Entity& e, const SetupPacket& setup, UCHAR* data) {
    const UCHAR pins = e.descriptor[4];
    // The pin count in byte 4 is followed by one source ID per pin, and the controls byte comes
    // after those. Pins are numbered from 1, so 0 and values above the count are refused.
    const ULONG controls = e.descriptor[5 + pins];
    const ULONG pair = controlPair(controls, uac::kCsClockSelector);
    if (setup.wValue != (uac::kCsClockSelector << 8) || setup.bRequest != uac::kRequestCur) return stall();
    if (setup.in()) return readable(pair) ? replyValue(data, setup.wLength, e.pin, 1) : stall();
    if (pair != uac::kControlReadWrite || setup.wLength != 1 || data[0] < 1 || data[0] > pins) return stall();
    e.pin = data[0];
    // Another pin can lead to a source with a different rate, so open streams have to be clocked
    // again.
    refreshStreamClocksLocked();
    return ack(1);
}

// Version 1 selectors have no control bits and use wValue 0, while version 2 checks the selector
// and its access bits. Once those checks pass, the direction alone tells a read from a write. No
// stream clock is refreshed, as streamRateLocked does not pass through selector units.
ControlResult VirtualUnit::selectorUnitRequest(Entity& e, const SetupPacket& setup, UCHAR* data) {
    const UCHAR pins = e.descriptor[4];
    if (e.version == uac::Version::v1) {
        if (setup.wValue != 0 || (setup.bRequest != uac::kSetCur && setup.bRequest != uac::kGetCur)) return stall();
        if (setup.in() != (setup.bRequest == uac::kGetCur)) return stall();
    } else {
        const ULONG pair = controlPair(e.descriptor[5 + pins], uac::kCsSelector);
        if (setup.wValue != (uac::kCsSelector << 8) || setup.bRequest != uac::kRequestCur) return stall();
        if (setup.in() ? !readable(pair) : pair != uac::kControlReadWrite) return stall();
    }
    if (setup.in()) return replyValue(data, setup.wLength, e.pin, 1);
    if (setup.wLength != 1 || data[0] < 1 || data[0] > pins) return stall();
    e.pin = data[0];
    return ack(1);
}

ControlResult VirtualUnit::featureUnitRequest(Entity& e, const SetupPacket& setup, UCHAR* data) {
    const UCHAR cs = static_cast<UCHAR>(setup.wValue >> 8);
    const UCHAR channel = static_cast<UCHAR>(setup.wValue);
    // Channel 0 is the master. The stored arrays have one entry per control field in the
    // descriptor, so this bound also keeps the offsets computed below inside it.
    if (channel >= e.volume.size() || (cs != uac::kCsMute && cs != uac::kCsVolume)) return stall();
    const UnitBehaviour& b = description_.behaviour;
    const bool two = e.version == uac::Version::v2;
    const UCHAR* d = e.descriptor.data();
    const unsigned width = cs == uac::kCsMute ? 1 : 2;

    if (two) {
        // Channel 2, for instance, has its 4 bytes of controls at offset 5 + 4 * 2 = 13.
        const ULONG pair = controlPair(le(d + 5 + 4 * channel, 4), cs);
        if (setup.bRequest == uac::kRequestCur) {
            if (setup.in()) {
                if (!readable(pair)) return stall();
                return replyValue(data, setup.wLength,
                                  cs == uac::kCsMute ? e.mute[channel] : static_cast<USHORT>(e.volume[channel]), width);
            }
            if (pair != uac::kControlReadWrite || setup.wLength != width) return stall();
        } else if (setup.bRequest == uac::kRequestRange && cs == uac::kCsVolume && setup.in() && readable(pair)) {
            // The range answer for a 16-bit control: a count of 1, then one triple of minimum,
            // maximum and step, 2 bytes each. All channels share the same limits.
            UCHAR r[8];
            putLe(r, 1, 2);
            putLe(r + 2, static_cast<USHORT>(b.volumeMin), 2);
            putLe(r + 4, static_cast<USHORT>(b.volumeMax), 2);
            putLe(r + 6, static_cast<USHORT>(b.volumeRes), 2);
            return reply(data, setup.wLength, r, sizeof r);
        } else {
            return stall();
        }
    } else {
        const UCHAR size = d[5];
        // Version 1 has one bit per control, with selector 1 in bit 0. Only the first 4 bytes are
        // read because the mask is held in a ULONG.
        const ULONG bits = le(d + 6 + size * channel, std::min<unsigned>(size, 4));
        if ((bits & (1u << (cs - 1))) == 0) return stall();
        // In version 1 request codes the top bit marks a GET. It has to agree with the direction
        // bit of the setup packet.
        const bool get = (setup.bRequest & 0x80) != 0;
        if (get != setup.in()) return stall();
        if (get) {
            switch (setup.bRequest) {
                case uac::kGetCur:
                    return replyValue(data, setup.wLength,
                                      cs == uac::kCsMute ? e.mute[channel] : static_cast<USHORT>(e.volume[channel]),
                                      width);
                case uac::kGetMin:
                case uac::kGetMax:
                case uac::kGetRes: {
                    if (cs != uac::kCsVolume) return stall();
                    const SHORT v = setup.bRequest == uac::kGetMin   ? b.volumeMin
                                    : setup.bRequest == uac::kGetMax ? b.volumeMax
                                                                     : b.volumeRes;
                    return replyValue(data, setup.wLength, static_cast<USHORT>(v), 2);
                }
                default: return stall();
            }
        }
        if (setup.bRequest != uac::kSetCur || setup.wLength != width) return stall();
    }

    // SET CUR.
    if (cs == uac::kCsMute) {
        e.mute[channel] = data[0] != 0 ? 1 : 0;
    } else {
        const SHORT v = static_cast<SHORT>(le(data, 2));
        // A value out of range is clamped and still acknowledged, so the host may read back
        // something other than what it wrote. The bytes 00 80 are -32768 and are stored as
        // volumeMin if that is higher. volumeRes is reported but not applied. std::clamp requires
        // volumeMin not to exceed volumeMax.
        e.volume[channel] = std::clamp(v, b.volumeMin, b.volumeMax);
    }
    return ack(width);
}

ControlResult VirtualUnit::terminalRequest(Entity& e, const SetupPacket& setup, UCHAR* data) {
    const bool input = e.subtype == uac::kAcInputTerminal;
    // The controls field lies at offset 14 in an input terminal and 9 in an output terminal. The
    // minimum lengths of 17 and 12 enforced while parsing cover both.
    const ULONG controls = le(e.descriptor.data() + (input ? 14 : 9), 2);
    if (setup.wValue != (uac::kCsTerminalConnector << 8) || setup.bRequest != uac::kRequestCur || !setup.in() ||
        !readable(controlPair(controls, uac::kCsTerminalConnector))) {
        return stall();
    }
    // The cluster of what is plugged into the connector.
    UCHAR r[6] = {};
    // The answer is a channel count, a 4-byte channel mask and a string index left at 0. An input
    // terminal repeats the cluster from its own descriptor. An output terminal has no such field,
    // so it reports 2 channels with mask 3, front left and front right.
    r[0] = input ? e.descriptor[8] : 2;
    if (input) std::memcpy(r + 1, e.descriptor.data() + 9, 4);
    else putLe(r + 1, 3, 4);
    return reply(data, setup.wLength, r, sizeof r);
}

// The version 1 way to set a rate: it is held per endpoint, not per clock. Only the isochronous
// endpoints collected by parseConfiguration exist here, and only those whose descriptor announced
// frequency control answer.
ControlResult VirtualUnit::classEndpointRequest(const SetupPacket& setup, UCHAR* data) {
    const UCHAR address = static_cast<UCHAR>(setup.wIndex);
    auto it = model_.endpoints.find(address);
    if (it == model_.endpoints.end() || (setup.wIndex >> 8) != 0) return stall();
    StreamingEndpoint& ep = it->second;
    if (setup.wValue != (uac::kCsEpSamplingFreq << 8) || !ep.samplingFrequencyControl || setup.wLength != 3) {
        return stall();
    }
    if (setup.bRequest == uac::kGetCur && setup.in()) return replyValue(data, setup.wLength, ep.rate, 3);
    if (setup.bRequest != uac::kSetCur || setup.in()) return stall();
    const ULONG rate = le(data, 3);
    // The rate is checked against the rates of all alternates that use this address, not just
    // those of the selected one.
    if (std::none_of(ep.rates.begin(), ep.rates.end(), [&](const RateRange& r) { return r.contains(rate); })) {
        return stall();
    }
    ep.rate = rate;
    refreshStreamClocksLocked();
    return ack(3);
}

// Handles a single request: select a native mode, with the mode in wValue, the interface in wIndex
// and no data stage. The mode must be in the configured list, and that includes mode 0.
ControlResult VirtualUnit::vendorRequest(const SetupPacket& setup, UCHAR* data) {
    (void)data;
    const auto& modes = description_.behaviour.nativeModes;
    if (setup.bmRequestType != uac::kRequestTypeVendorInterfaceOut || setup.bRequest != 0 || setup.wLength != 0) {
        return stall();
    }
    auto it = model_.nativeModes.find(static_cast<UCHAR>(setup.wIndex));
    if (it == model_.nativeModes.end() || (setup.wIndex >> 8) != 0 ||
        std::find(modes.begin(), modes.end(), setup.wValue) == modes.end()) {
        return stall();
    }
    // Clock rates stay as they are. The mode only changes which ranges clockRanges offers to later
    // requests.
    it->second = setup.wValue;
    return ack();
}

// ---- Bookkeeping ---------------------------------------------------------------------------

void VirtualUnit::record(WireRecord r) {
    std::lock_guard guard(mutex_);
    const bool transfer = r.kind == WireRecord::Kind::Isochronous || r.kind == WireRecord::Kind::Bulk;
    if (transfer && !recordTransfers_) return;
    log_.push_back(std::move(r));
}

// Puts rates, pins, volumes, alternates and the configuration back to their starting values and
// closes the streams. Fault rules and their counts, the wire log, the drift and the pend flag
// survive.
void VirtualUnit::resetToDefaults() {
    std::lock_guard guard(mutex_);
    model_ = Model{};  // the clocks' plug-in rates follow from native mode 0
    model_ = buildModel();
    iso_.closeAll();
}

// ---- Streams ---------------------------------------------------------------------------

ULONG VirtualUnit::streamRateLocked(const StreamEndpoint& endpoint) const {
    if (endpoint.version == uac::Version::v1) {
        // A feedback endpoint has no rate of its own and uses that of the data endpoint it serves.
        const UCHAR address = endpoint.role == EndpointRole::Feedback ? endpoint.dataEndpoint : endpoint.address;
        auto it = model_.endpoints.find(address);
        return it == model_.endpoints.end() ? 0 : it->second.rate;
    }
    // Terminal link -> the terminal's clock -> through selectors and multipliers to a source.
    const Entity* terminal = findEntityAnywhere(endpoint.terminalLink);
    std::optional<UCHAR> clock;
    if (terminal != nullptr && terminal->version == uac::Version::v2) {
        if (terminal->subtype == uac::kAcInputTerminal && terminal->descriptor.size() > 7) clock = terminal->descriptor[7];
        if (terminal->subtype == uac::kAcOutputTerminal && terminal->descriptor.size() > 8) clock = terminal->descriptor[8];
    }
    // The limit of 8 steps ends the walk if selectors or multipliers refer to one another in a
    // circle.
    for (int depth = 0; clock && depth < 8; ++depth) {
        const Entity* e = findEntityAnywhere(*clock);
        if (e == nullptr || e->version != uac::Version::v2) break;
        if (e->subtype == uac::kAc2ClockSource) return e->rate;
        if (e->subtype == uac::kAc2ClockSelector && e->pin >= 1 && e->pin <= e->descriptor[4] &&
            e->descriptor.size() > 4u + e->pin) {
            // Source IDs start at byte 5 and pins at 1, hence 4 + pin. With sources 11 and 12 and
            // pin 2, byte 6 gives clock 12.
            clock = e->descriptor[4 + e->pin];
        } else if (e->subtype == uac::kAc2ClockMultiplier && e->descriptor.size() > 4) {
            // A multiplier hands on its source's rate unchanged; no factor is applied.
            clock = e->descriptor[4];
        } else {
            break;
        }
    }
    // No clock reached: the unit's first clock source clocks everything.
    for (const Entity& e : model_.entities) {
        if (e.version == uac::Version::v2 && e.subtype == uac::kAc2ClockSource) return e.rate;
    }
    return 0;
}

// Only asynchronous endpoints run on the unit's own clock, so drift applies to them alone. The
// others get 0 and keep to the nominal rate.
UnitClock VirtualUnit::streamClockLocked(const StreamEndpoint& endpoint) const {
    return {streamRateLocked(endpoint), endpoint.asynchronous() ? driftPpm_ : 0};
}

// Call this after any change to a clock rate, a clock pin, an endpoint rate or the drift, or open
// streams keep running on the old clock.
void VirtualUnit::refreshStreamClocksLocked() {
    for (int slot : iso_.openSlots()) {
        // closeStream does not take mutex_, so a slot listed a moment ago may already be empty.
        if (auto ep = iso_.endpoint(slot)) iso_.setClock(slot, streamClockLocked(*ep));
    }
}

// Searches the layout of the active configuration, so SET_CONFIGURATION has to come first. The
// alternate is matched against the descriptors, not against the one chosen by SET_INTERFACE. An
// unknown configuration or endpoint gives kNoStream.
int VirtualUnit::openStream(UCHAR interfaceNumber, UCHAR alternate, UCHAR endpointAddress) {
    std::lock_guard guard(mutex_);
    auto layout = layouts_.find(model_.configurationValue);
    if (layout == layouts_.end()) return IsoEngine::kNoStream;
    for (const StreamEndpoint& ep : layout->second) {
        if (ep.interfaceNumber == interfaceNumber && ep.alternate == alternate && ep.address == endpointAddress) {
            return iso_.open(ep, streamClockLocked(ep), description_.behaviour.streams);
        }
    }
    return IsoEngine::kNoStream;
}

void VirtualUnit::closeStream(int slot) { iso_.close(slot); }

void VirtualUnit::setDriftPpm(LONG ppm) {
    std::lock_guard guard(mutex_);
    driftPpm_ = ppm;
    refreshStreamClocksLocked();
}

LONG VirtualUnit::driftPpm() const {
    std::lock_guard guard(mutex_);
    return driftPpm_;
}

// Gives the nominal rate without drift, and only while a stream is open on that endpoint.
// endpointRate reads the version 1 model and needs no open stream.
std::optional<ULONG> VirtualUnit::streamRate(UCHAR endpointAddress) const {
    std::lock_guard guard(mutex_);
    const int slot = IsoEngine::slotOf(endpointAddress);
    auto ep = iso_.endpoint(slot);
    if (!ep) return std::nullopt;
    return streamRateLocked(*ep);
}

void VirtualUnit::addFault(FaultRule rule) {
    std::lock_guard guard(mutex_);
    faults_.push_back(std::move(rule));
    // faultHits_ runs parallel to faults_, with the same index for a rule and its count, so the
    // two must grow and be cleared together.
    faultHits_.push_back(0);
}

void VirtualUnit::clearFaults() {
    std::lock_guard guard(mutex_);
    faults_.clear();
    faultHits_.clear();
}

// The flag is only kept here for callers to query; control does not look at it.
bool VirtualUnit::pendSynchronousRequests() const {
    std::lock_guard guard(mutex_);
    return pend_;
}

void VirtualUnit::setPendSynchronousRequests(bool on) {
    std::lock_guard guard(mutex_);
    pend_ = on;
}

// Returns a copy, so the caller can go through it without the lock while new records are added.
std::vector<WireRecord> VirtualUnit::wireLog() const {
    std::lock_guard guard(mutex_);
    return log_;
}

std::vector<WireRecord> VirtualUnit::setups(const RequestMatch& match) const {
    std::lock_guard guard(mutex_);
    std::vector<WireRecord> out;
    for (const WireRecord& r : log_) {
        // The kind is tested first because the setup packet carries meaning only in Setup records.
        if (r.kind == WireRecord::Kind::Setup && match.matches(r.setup)) out.push_back(r);
    }
    return out;
}

void VirtualUnit::clearWireLog() {
    std::lock_guard guard(mutex_);
    log_.clear();
}

void VirtualUnit::setRecordTransfers(bool on) {
    std::lock_guard guard(mutex_);
    recordTransfers_ = on;
}

bool VirtualUnit::recordTransfers() const {
    std::lock_guard guard(mutex_);
    return recordTransfers_;
}

UCHAR VirtualUnit::configurationValue() const {
    std::lock_guard guard(mutex_);
    return model_.configurationValue;
}

UCHAR VirtualUnit::alternateSetting(UCHAR interfaceNumber) const {
    std::lock_guard guard(mutex_);
    auto it = model_.alternates.find(interfaceNumber);
    return it == model_.alternates.end() ? 0 : it->second;
}

// Empty for an ID that is unknown or is not a version 2 clock source, so a rate of 0 remains a
// real answer.
std::optional<ULONG> VirtualUnit::clockRate(UCHAR clockId) const {
    std::lock_guard guard(mutex_);
    const Entity* e = findEntityAnywhere(clockId);
    if (e == nullptr || e->version != uac::Version::v2 || e->subtype != uac::kAc2ClockSource) return std::nullopt;
    return e->rate;
}

// Applies to every clock source with this ID, on whichever interface. A running countdown of
// invalid reads still takes precedence, so a clock set valid here may report 0 for a few more
// reads.
void VirtualUnit::setClockValid(UCHAR clockId, bool valid) {
    std::lock_guard guard(mutex_);
    for (Entity& e : model_.entities) {
        if (e.id == clockId && e.version == uac::Version::v2 && e.subtype == uac::kAc2ClockSource) e.valid = valid;
    }
}

// Covers version 2 clock selectors and selector units of both versions; other entities have no pin
// to report.
std::optional<UCHAR> VirtualUnit::selectorPin(UCHAR entityId) const {
    std::lock_guard guard(mutex_);
    const Entity* e = findEntityAnywhere(entityId);
    if (e == nullptr) return std::nullopt;
    const bool clockSelector = e->version == uac::Version::v2 && e->subtype == uac::kAc2ClockSelector;
    if (!clockSelector && e->subtype != uac::kAcSelectorUnit) return std::nullopt;
    return e->pin;
}

// Channel 0 is the master, as in the requests. The value is the one stored after clamping.
std::optional<SHORT> VirtualUnit::volume(UCHAR unitId, UCHAR channel) const {
    std::lock_guard guard(mutex_);
    const Entity* e = findEntityAnywhere(unitId);
    if (e == nullptr || e->subtype != uac::kAcFeatureUnit || channel >= e->volume.size()) return std::nullopt;
    return e->volume[channel];
}

std::optional<UCHAR> VirtualUnit::mute(UCHAR unitId, UCHAR channel) const {
    std::lock_guard guard(mutex_);
    const Entity* e = findEntityAnywhere(unitId);
    if (e == nullptr || e->subtype != uac::kAcFeatureUnit || channel >= e->mute.size()) return std::nullopt;
    return e->mute[channel];
}

std::optional<ULONG> VirtualUnit::endpointRate(UCHAR endpointAddress) const {
    std::lock_guard guard(mutex_);
    auto it = model_.endpoints.find(endpointAddress);
    if (it == model_.endpoints.end()) return std::nullopt;
    return it->second.rate;
}

// An unknown endpoint and one without listed rates both give an empty list; endpointRate tells
// them apart.
std::vector<RateRange> VirtualUnit::endpointRates(UCHAR endpointAddress) const {
    std::lock_guard guard(mutex_);
    auto it = model_.endpoints.find(endpointAddress);
    return it == model_.endpoints.end() ? std::vector<RateRange>{} : it->second.rates;
}

std::optional<USHORT> VirtualUnit::nativeMode(UCHAR interfaceNumber) const {
    std::lock_guard guard(mutex_);
    auto it = model_.nativeModes.find(interfaceNumber);
    if (it == model_.nativeModes.end()) return std::nullopt;
    return it->second;
}

// Lists the interfaces of all configurations, not just the active one.
std::vector<UCHAR> VirtualUnit::streamingInterfaces() const {
    std::lock_guard guard(mutex_);
    std::vector<UCHAR> out;
    for (const auto& [number, version] : model_.streamingInterfaces) out.push_back(number);
    return out;
}

}  // namespace platform::usb
