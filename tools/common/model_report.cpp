/*
 * Renders the audio function model as JSON or as plain lines. Both reports take the same path: the
 * device, then the linked list of streaming interfaces with the alternates of each, then the
 * linked list of entities, and both share the helpers that name endpoint and entity kinds.
 * modelJson drives a JsonWriter, whose begin and end calls must pair up in nesting order;
 * modelText joins strings made by format. What differs between the audio class versions hangs on
 * isUac2, above all where sample rates come from: the clock in 2.0, the format descriptor in 1.0.
 */
#include "tools/common/model_report.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "kernel/usbaudio/alternate_format.h"
#include "kernel/usbaudio/uac_descriptors.h"

namespace ua::machine {

namespace {

using namespace usbaudio;

// Declared apart from its body to carry the attribute, which lets the compiler check the arguments
// against the format string.
std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* f, ...) {
    // Results are cut at 511 characters. An alternate's line passes its whole rate list through
    // here, so this bounds that line too.
    char buffer[512];
    va_list args;
    va_start(args, f);
    std::vsnprintf(buffer, sizeof(buffer), f, args);
    va_end(args);
    return buffer;
}

// Writes one JSON value at a time; commas and nesting are its business.
class JsonWriter {
public:
    void beginObject(const char* key = nullptr) { open(key, '{'); }
    void endObject() { close('}'); }
    void beginArray(const char* key = nullptr) { open(key, '['); }
    void endArray() { close(']'); }
    void number(const char* key, unsigned long long value) { raw(key, std::to_string(value)); }
    void boolean(const char* key, bool value) { raw(key, value ? "true" : "false"); }
    // The value goes in without escaping, so it must hold no quote, backslash or control
    // character; the callers here pass fixed names.
    void string(const char* key, const char* value) { raw(key, std::string("\"") + value + "\""); }
    void null(const char* key) { raw(key, "null"); }
    std::string text() const { return out_ + "\n"; }

private:
    // Runs before every value and opening bracket. At the top level there is nothing to separate;
    // inside a container, each value but the first is preceded by a comma, and each starts a line
    // indented two spaces per open level. A null key is for array elements.
    void separate(const char* key) {
        if (!first_.empty()) {
            if (!first_.back()) out_ += ",";
            first_.back() = false;
            out_ += "\n" + std::string(2 * first_.size(), ' ');
        }
        if (key != nullptr) out_ += std::string("\"") + key + "\": ";
    }
    void open(const char* key, char bracket) {
        separate(key);
        out_ += bracket;
        first_.push_back(true);
    }
    // An empty container closes on the same line, as "[]"; otherwise the bracket gets its own line
    // at the parent's indent, which is why the level is popped before the indent is computed.
    void close(char bracket) {
        const bool empty = first_.back();
        first_.pop_back();
        if (!empty) out_ += "\n" + std::string(2 * first_.size(), ' ');
        out_ += bracket;
    }
    void raw(const char* key, const std::string& value) {
        separate(key);
        out_ += value;
    }

    std::string out_;
    // One flag per open container, innermost last: true until its first value is written. Its size
    // is the nesting depth.
    std::vector<bool> first_;
};

// The sync type is a two-bit field, so the four names cover every value. Attributes 0x05, for
// example, are isochronous with sync type 1, "async".
const char* syncName(const UCHAR* e) {
    static const char* const names[] = {"none", "async", "adaptive", "sync"};
    return names[EndpointSyncType(e)];
}

const char* usageName(const UCHAR* e) {
    static const char* const names[] = {"data", "feedback", "implicit", "reserved"};
    return names[EndpointUsageType(e)];
}

// The subtypes shared by both class versions are tried first. Above them the numbers clash: 7 is a
// processing unit in 1.0 but an effect unit in 2.0, so the version has to be settled before the
// rest can be named.
const char* kindName(CUSBAudioCL& function, CUSBAudioEntity* entity) {
    switch (entity->GetSubtype()) {
        case kAcInputTerminal: return "inputTerminal";
        case kAcOutputTerminal: return "outputTerminal";
        case kAcFeatureUnit: return "featureUnit";
        case kAcMixerUnit: return "mixerUnit";
        case kAcSelectorUnit: return "selectorUnit";
        default: break;
    }
    if (!function.isUac2) return entity->GetSubtype() == kAc1ProcessingUnit ? "processingUnit" : "extensionUnit";
    switch (entity->GetSubtype()) {
        case kAc2ClockSource: return "clockSource";
        case kAc2ClockSelector: return "clockSelector";
        case kAc2ClockMultiplier: return "clockMultiplier";
        case kAc2EffectUnit: return "effectUnit";
        case kAc2ProcessingUnit: return "processingUnit";
        case kAc2ExtensionUnit: return "extensionUnit";
        // Whatever no case above names ends up here, so a new 2.0 subtype needs its own case.
        default: return "sampleRateConverter";
    }
}

void endpointJson(JsonWriter& w, const char* key, bool uac2, PUSB_ENDPOINT_DESCRIPTOR endpoint) {
    if (endpoint == nullptr) {
        w.null(key);
        return;
    }
    const auto* e = reinterpret_cast<const UCHAR*>(endpoint);
    w.beginObject(key);
    w.number("address", endpoint->bEndpointAddress);
    w.number("attributes", endpoint->bmAttributes);
    // The raw field. On a high-speed unit bits 11 and 12 count extra transactions per microframe,
    // so 5120 (0x1400) means three packets of 1024 bytes.
    w.number("maxPacketSize", endpoint->wMaxPacketSize);
    w.number("interval", endpoint->bInterval);
    w.string("sync", syncName(e));
    w.string("usage", usageName(e));
    // Only the 1.0 form of the descriptor has this byte, past the end of the standard seven; the
    // length check keeps the read inside a descriptor that came in the short form.
    if (!uac2 && endpoint->bLength >= kEndpointLength1) w.number("synchAddress", e[kOffEndpointSynchAddress1]);
    w.endObject();
}

std::string endpointText(PUSB_ENDPOINT_DESCRIPTOR endpoint) {
    if (endpoint == nullptr) return "none";
    const auto* e = reinterpret_cast<const UCHAR*>(endpoint);
    return format("0x%02X (attributes 0x%02X %s %s, max packet %u, interval %u)", endpoint->bEndpointAddress,
                  endpoint->bmAttributes, syncName(e), usageName(e), endpoint->wMaxPacketSize, endpoint->bInterval);
}

std::string ratesText(const AlternateSettingInfo& info, const AlternateFormat& f, bool uac2) {
    if (uac2) return "from the clock";
    if (f.continuousRates) return format("%u to %u Hz", f.lowerRate, f.upperRate);
    std::string out;
    // Rates are joined as "44100, 48000" and the unit is added once at the end; an empty list
    // becomes "none" without it.
    for (ULONG i = 0; i < f.rateCount; ++i) out += format("%s%u", i == 0 ? "" : ", ", AlternateDiscreteRate(info, i));
    return out.empty() ? "none" : out + " Hz";
}

// True only when the terminal has a clock and the clock answered; the two outputs mean something
// in that case alone. The pointer tests must stay ahead of the call.
bool clockRange(AudioStreamingInterface* s, ULONG* low, ULONG* high) {
    return s->terminal != nullptr && s->terminal->clock != nullptr &&
           NT_SUCCESS(s->terminal->clock->GetSampleRateRange(low, high, 0, 0xFFFFFFFF));
}

}  // namespace

std::string modelJson(CUSBAudioCL& function) {
    const bool uac2 = function.isUac2 != FALSE;
    JsonWriter w;
    w.beginObject();
    w.beginObject("device");
    w.number("vendorId", function.deviceDescriptor.idVendor);
    w.number("productId", function.deviceDescriptor.idProduct);
    w.boolean("highSpeed", function.highSpeed != FALSE);
    w.number("uacVersion", uac2 ? 2 : 1);
    w.number("controlInterface", function.controlInterface->bInterfaceNumber);
    w.boolean("sameClock", function.sameClock != FALSE);
    w.endObject();

    w.beginArray("streamingInterfaces");
    for (AudioStreamingInterface* s = function.streamingInterfaces; s != nullptr; s = s->next) {
        w.beginObject();
        w.number("interfaceNumber", s->interfaceNumber);
        w.string("direction", s->direction == 0 ? "render" : "capture");
        w.number("terminalLink", s->terminal->GetID());
        ULONG low = 0;
        ULONG high = 0;
        // Without a usable clock answer the key is left out altogether, unlike "rates" below,
        // which is written as null.
        if (uac2 && clockRange(s, &low, &high)) {
            w.beginObject("clockRange");
            w.number("min", low);
            w.number("max", high);
            w.endObject();
        }
        w.beginArray("alternates");
        // Alternate 0 is the idle setting that takes no bandwidth and carries no stream, so the
        // listing starts at 1.
        for (ULONG a = 1; a < s->alternateCount; ++a) {
            const AlternateSettingInfo& info = s->alternates[a];
            AlternateFormat f;
            const bool known = ReadAlternateFormat(uac2, info, &f);
            w.beginObject();
            w.number("alternate", a);
            w.number("endpoints", info.interfaceDescriptor->bNumEndpoints);
            // Null tells a format that could not be read, or has no type, from a real type number.
            if (known && f.formatType != 0) w.number("formatType", f.formatType);
            else w.null("formatType");
            w.number("channels", f.channels);
            w.number("subslotSize", f.subslotSize);
            w.number("bitResolution", f.bitResolution);
            if (uac2) {
                w.number("bmFormats", f.formats);
                // In 2.0 the alternate doesn't list rates; they are in the interface's
                // "clockRange".
                w.null("rates");
            } else {
                w.number("formatTag", f.formatTag);
                // "rates" takes three shapes in 1.0: null without a format descriptor, an object
                // with min and max for a continuous range, and an array such as [44100, 48000] for
                // a discrete list. A reader has to tell them apart by type.
                if (info.formatDescriptor == nullptr) {
                    w.null("rates");
                } else if (f.continuousRates) {
                    w.beginObject("rates");
                    w.number("min", f.lowerRate);
                    w.number("max", f.upperRate);
                    w.endObject();
                } else {
                    w.beginArray("rates");
                    for (ULONG i = 0; i < f.rateCount; ++i) w.number(nullptr, AlternateDiscreteRate(info, i));
                    w.endArray();
                }
            }
            endpointJson(w, "dataEndpoint", uac2, info.dataEndpoint);
            endpointJson(w, "feedbackEndpoint", uac2, info.feedbackEndpoint);
            w.endObject();
        }
        w.endArray();
        w.endObject();
    }
    w.endArray();

    w.beginArray("entities");
    for (CUSBAudioEntity* e = function.entities; e != nullptr; e = e->next) {
        w.beginObject();
        w.number("id", e->GetID());
        w.string("kind", kindName(function, e));
        if (e->IsTerminal()) {
            // The cast is unchecked; IsTerminal() is what makes it valid, as the subtype test does
            // for the clock selector below.
            auto* t = static_cast<CUSBAudioTerminal*>(e);
            w.number("terminalType", t->GetTerminalType());
            // An input terminal is where a signal path begins, so it has no source to report.
            if (e->GetSubtype() == kAcOutputTerminal) w.number("source", e->GetSourceID(0));
            if (uac2) w.number("clock", t->GetClockSourceID());
        } else if (e->GetSubtype() == kAcFeatureUnit) {
            w.number("source", e->GetSourceID(0));
        } else if (uac2 && e->GetSubtype() == kAc2ClockSource) {
            // Read straight from the descriptor at an offset that holds for clock sources only,
            // hence the subtype test.
            w.number("attributes", e->descriptor[kOffClockAttributes]);
        } else if (uac2 && e->GetSubtype() == kAc2ClockSelector) {
            auto* selector = static_cast<CUSBAudioClockSelector*>(e);
            w.beginArray("inputs");
            for (ULONG i = 0; i < selector->GetInputCount(); ++i) w.number(nullptr, selector->GetSourceID(i));
            w.endArray();
        }
        w.endObject();
    }
    w.endArray();
    w.endObject();
    return w.text();
}

std::string modelText(CUSBAudioCL& function) {
    const bool uac2 = function.isUac2 != FALSE;
    std::string out;
    out += format("device: vendor 0x%04X, product 0x%04X, %s speed, audio class %s\n",
                  function.deviceDescriptor.idVendor, function.deviceDescriptor.idProduct,
                  function.highSpeed ? "high" : "full", uac2 ? "2.0" : "1.0");
    // The clocks can be compared only when both directions exist, so a missing interface is tested
    // before sameClock.
    const char* clocks = function.renderInterface == nullptr || function.captureInterface == nullptr
                             ? "one direction"
                             : function.sameClock ? "render and capture on one clock"
                                                  : "render and capture on separate clocks";
    out += format("audio control: interface %u, %s\n", function.controlInterface->bInterfaceNumber, clocks);
    for (AudioStreamingInterface* s = function.streamingInterfaces; s != nullptr; s = s->next) {
        out += format("streaming interface %u: %s, terminal %u", s->interfaceNumber,
                      s->direction == 0 ? "render" : "capture", s->terminal->GetID());
        ULONG low = 0;
        ULONG high = 0;
        // A true result from clockRange also proves that terminal and clock are not null, which
        // the GetID call relies on.
        if (uac2 && clockRange(s, &low, &high)) out += format(", clock %u offers %u to %u Hz", s->terminal->clock->GetID(), low, high);
        out += "\n";
        for (ULONG a = 1; a < s->alternateCount; ++a) {
            const AlternateSettingInfo& info = s->alternates[a];
            AlternateFormat f;
            ReadAlternateFormat(uac2, info, &f);
            out += format("  alternate %u: format type %u, %u channels, %u-byte subslots, %u bits, rates %s\n", a,
                          f.formatType, f.channels, f.subslotSize, f.bitResolution, ratesText(info, f, uac2).c_str());
            out += "    data endpoint " + endpointText(info.dataEndpoint) + "\n";
            out += "    feedback endpoint " + endpointText(info.feedbackEndpoint) + "\n";
        }
    }
    out += "entities:\n";
    for (CUSBAudioEntity* e = function.entities; e != nullptr; e = e->next) {
        out += format("  %u %s", e->GetID(), kindName(function, e));
        if (e->IsTerminal()) {
            auto* t = static_cast<CUSBAudioTerminal*>(e);
            out += format(", type 0x%04X", t->GetTerminalType());
            if (uac2) out += format(", clock %u", t->GetClockSourceID());
        }
        // Separate from the terminal test above, because an output terminal needs both parts: a
        // 2.0 speaker may read "20 outputTerminal, type 0x0301, clock 41, input 10".
        if (e->GetSubtype() == kAcOutputTerminal || e->GetSubtype() == kAcFeatureUnit) {
            out += format(", input %u", e->GetSourceID(0));
        }
        if (uac2 && e->GetSubtype() == kAc2ClockSelector) {
            auto* selector = static_cast<CUSBAudioClockSelector*>(e);
            out += ", inputs";
            for (ULONG i = 0; i < selector->GetInputCount(); ++i) out += format(" %u", selector->GetSourceID(i));
        }
        out += "\n";
    }
    return out;
}

}  // namespace ua::machine
