#include "kernel/usbaudio/descriptor_limits.h"

#include "kernel/usbaudio/driver_trace.h"
#include "kernel/usbaudio/uac_descriptors.h"

namespace usbaudio {

namespace {

// The variable part, computed from fields inside the fixed part.
enum class Variable : UCHAR {
    None,
    HeaderCollection1,  // UAC 1.0 header: one byte per streaming interface of bInCollection
    SelectorPins,       // clock selector: one source id per bNrInPins
    FeatureControls1,   // UAC 1.0 feature unit: bControlSize bytes for the master channel at least
    // Format: UAC 1.0 a continuous range or bSamFreqType rates of 3 bytes; UAC 2.0
    // the layout of its bFormatType.
    Format,
};

struct LengthRule {
    DescriptorArea area;
    UCHAR subtype;
    UCHAR uac1;  // fixed part; 0: no such descriptor in this release
    UCHAR uac2;
    Variable variable;
};

// Units the driver models by their id alone need only the id.
constexpr UCHAR kIdOnly = kOffEntityId + 1;

constexpr LengthRule kLengthRules[] = {
    // area                         subtype                 UAC 1.0   UAC 2.0  variable part
    {DescriptorArea::AudioControl, kAcHeader,               8,        9,       Variable::HeaderCollection1},
    {DescriptorArea::AudioControl, kAcInputTerminal,        12,       17,      Variable::None},
    {DescriptorArea::AudioControl, kAcOutputTerminal,       9,        12,      Variable::None},
    {DescriptorArea::AudioControl, kAcMixerUnit,            kIdOnly,  kIdOnly, Variable::None},
    {DescriptorArea::AudioControl, kAcSelectorUnit,         kIdOnly,  kIdOnly, Variable::None},
    {DescriptorArea::AudioControl, kAcFeatureUnit,          7,        10,      Variable::FeatureControls1},
    {DescriptorArea::AudioControl, 0x07,                    kIdOnly,  kIdOnly, Variable::None},  // processing / effect
    {DescriptorArea::AudioControl, 0x08,                    kIdOnly,  kIdOnly, Variable::None},  // extension / processing
    {DescriptorArea::AudioControl, kAc2ExtensionUnit,       0,        kIdOnly, Variable::None},
    {DescriptorArea::AudioControl, kAc2ClockSource,         0,        8,       Variable::None},
    {DescriptorArea::AudioControl, kAc2ClockSelector,       0,        7,       Variable::SelectorPins},
    {DescriptorArea::AudioControl, kAc2ClockMultiplier,     0,        kIdOnly, Variable::None},
    {DescriptorArea::AudioControl, kAc2SampleRateConverter, 0,        kIdOnly, Variable::None},
    {DescriptorArea::AudioStreaming, kAsGeneral,            7,        16,      Variable::None},
    {DescriptorArea::AudioStreaming, kAsFormatType,         8,        4,       Variable::Format},
    {DescriptorArea::AudioEndpoint, kEpGeneral,             7,        8,       Variable::None},
};

constexpr UCHAR kEndpointLength = 7;

const LengthRule* FindRule(DescriptorArea area, UCHAR subtype) {
    for (const LengthRule& rule : kLengthRules) {
        if (rule.area == area && rule.subtype == subtype) return &rule;
    }
    return nullptr;
}

ULONG RateListBytes(UCHAR rateType) { return rateType == 0 ? 6 : 3u * rateType; }

ULONG VariableLength(bool uac2, Variable variable, ULONG fixed, const UCHAR* d) {
    switch (variable) {
        case Variable::None:
            return fixed;
        case Variable::HeaderCollection1:
            return uac2 ? fixed : fixed + d[kOffHeaderCollection1];
        case Variable::SelectorPins:
            return fixed + d[kOffSelectorPins];
        case Variable::FeatureControls1:
            if (uac2) return fixed;
            return d[kOffFeatureControlSize1] == 0 ? 0 : fixed + d[kOffFeatureControlSize1];
        case Variable::Format:
            break;
    }
    const UCHAR formatType = d[kOffFormatType];
    if (uac2) {
        if (formatType == kFormatTypeI || formatType == kFormatTypeIII) return 6;
        if (formatType == kFormatTypeII) return 8;
        return fixed;
    }
    // A type II format carries two more fields before its rates; the rate count
    // is then past the fixed part and read only once the length allows it.
    if (formatType == kFormatTypeII) {
        if (d[0] <= kOffFormatRateTypeII1) return kOffFormatRatesII1;
        return kOffFormatRatesII1 + RateListBytes(d[kOffFormatRateTypeII1]);
    }
    return kOffFormatRates1 + RateListBytes(d[kOffFormatRateType1]);
}

}  // namespace

ULONG RequiredDescriptorLength(bool uac2, DescriptorArea area, const UCHAR* d) {
    if (area == DescriptorArea::Endpoint) return kEndpointLength;
    const LengthRule* rule = FindRule(area, d[kOffSubtype]);
    if (rule == nullptr) return kOffSubtype + 1;
    const ULONG fixed = uac2 ? rule->uac2 : rule->uac1;
    if (fixed == 0) return 0;
    if (d[0] < fixed) return fixed;
    return VariableLength(uac2, rule->variable, fixed, d);
}

bool DescriptorLengthOk(bool uac2, DescriptorArea area, const UCHAR* d, const UCHAR* end) {
    if (end - d < 2 || d[0] < 2 || d[0] > end - d) {
        UA_TRACE_ERROR(g_usbAudioTrace, "descriptor of bLength %u runs past the %td bytes left", end - d < 1 ? 0 : d[0],
                       end - d);
        return false;
    }
    if (area != DescriptorArea::Endpoint && d[0] <= kOffSubtype) {
        UA_TRACE_ERROR(g_usbAudioTrace, "class descriptor of %u bytes has no subtype", d[0]);
        return false;
    }
    const ULONG required = RequiredDescriptorLength(uac2, area, d);
    if (required == 0 || d[0] < required) {
        UA_TRACE_ERROR(g_usbAudioTrace, "descriptor type 0x%02X subtype %u (UAC %u) of %u bytes, needs %u", d[1],
                       area == DescriptorArea::Endpoint ? 0 : d[kOffSubtype], uac2 ? 2 : 1, d[0], required);
        return false;
    }
    return true;
}

}  // namespace usbaudio
