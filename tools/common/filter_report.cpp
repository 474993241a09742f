// The wave filter description and the render plans of a unit, as text: pins,
// nodes, connections and data ranges, then for each playable rate the alternate
// the selection chooses and the packets of one render transfer.
#include <cstdio>
#include <string>

#include "kernel/usbaudio/filter_builder.h"
#include "kernel/usbaudio/filter_tables.h"
#include "kernel/usbaudio/iso_transfers.h"
#include "kernel/usbaudio/packet_figures.h"
#include "kernel/usbaudio/render_layout.h"
#include "platform/portcls/filter_validation.h"
#include "platform/portcls/ksmedia.h"
#include "tools/common/model_report.h"

namespace ua::machine {
namespace {

// Longer text is cut at 255 characters, newline included, so lists of unknown length are added in
// pieces.
void add(std::string& out, const char* format, auto... args) {
    char line[256];
    std::snprintf(line, sizeof(line), format, args...);
    out += line;
}

// PCFILTER_NODE stands for the filter itself, so that end is one of its pins; for a real node the
// pin number is left out, and node 3 pin 1 reads just "node 3".
std::string endpointName(ULONG node, ULONG pin) {
    char text[48];
    if (node == PCFILTER_NODE) std::snprintf(text, sizeof(text), "pin %u", pin);
    else std::snprintf(text, sizeof(text), "node %u", node);
    return text;
}

// The longest transfer a URB's 64 packets hold at high speed with one packet a microframe.
constexpr ULONG kReportTransferMs = 8;

const char* sizingName(RenderSizing mode) {
    switch (mode) {
        case RenderSizing::Pattern: return "pattern";
        case RenderSizing::ExplicitFeedback: return "feedback";
        case RenderSizing::Slaved: return "slaved";
    }
    // Reached only by a value outside the three named ones.
    return "?";
}

}  // namespace

// Lists the description first and frees it, then selects each playable rate on the function in
// turn and plans one transfer from the resulting state. The function is changed on the way, so no
// stream may be using its render interface meanwhile.
std::string filterText(CUSBAudioCL& function) {
    std::string out;
    PCFILTER_DESCRIPTOR d{};
    NTSTATUS status = function.BuildFilter(&d);
    if (!NT_SUCCESS(status)) {
        add(out, "filter: build failed 0x%08X\n", static_cast<unsigned>(status));
        return out;
    }
    // Problems don't stop the listing: the header is marked and the findings follow it, so that a
    // broken table can still be read.
    const std::string problems = platform::describeFilterProblems(platform::validateFilterDescriptor(&d));
    add(out, "filter: %u pins, %u nodes, %u connections%s\n", d.PinCount, d.NodeCount, d.ConnectionCount,
        problems.empty() ? "" : " (INVALID)");
    if (!problems.empty()) out += problems;
    // Each entry holds the port's descriptor together with the driver's own fields, so the table
    // has to be walked by the entry type; stepping by the bare descriptor's size would land inside
    // an entry. The nodes below work the same way.
    const auto* pins = reinterpret_cast<const FilterPinEntry*>(d.Pins);
    for (ULONG i = 0; i < d.PinCount; ++i) {
        const KSPIN_DESCRIPTOR& ks = pins[i].Descriptor.KsPinDescriptor;
        add(out, "  pin %u: terminal %u %s %s, %s\n", i, pins[i].Own.entity->GetID(),
            ks.Communication == KSPIN_COMMUNICATION_BRIDGE ? "bridge" : "streaming",
            ks.DataFlow == KSPIN_DATAFLOW_IN ? "in" : "out", FilterGuidName(ks.Category));
        for (const platform::PinDataRange& r : platform::PinDataRanges(ks)) {
            // A range shorter than the audio structure lacks the fields read below.
            if (r.range->FormatSize < sizeof(KSDATARANGE_AUDIO)) continue;
            const auto* a = reinterpret_cast<const KSDATARANGE_AUDIO*>(r.range);
            add(out, "    range: %s %u ch, %u-%u bits, %u-%u Hz%s\n",
                a->DataRange.SubFormat == KSDATAFORMAT_SUBTYPE_PCM ? "PCM" : "other", a->MaximumChannels,
                a->MinimumBitsPerSample, a->MaximumBitsPerSample, a->MinimumSampleFrequency,
                a->MaximumSampleFrequency, r.attributes != nullptr ? ", raw mode" : "");
        }
    }
    const auto* nodes = reinterpret_cast<const FilterNodeEntry*>(d.Nodes);
    for (ULONG i = 0; i < d.NodeCount; ++i) {
        const GUID* type = nodes[i].Descriptor.Type;
        const char* name = FilterGuidName(type);
        if (*type == KSNODETYPE_ADC) name = "ADC";
        if (*type == KSNODETYPE_DAC) name = "DAC";
        if (nodes[i].Own.entity != nullptr) add(out, "  node %u: %s (unit %u)\n", i, name, nodes[i].Own.entity->GetID());
        else add(out, "  node %u: %s\n", i, name);
    }
    for (ULONG i = 0; i < d.ConnectionCount; ++i) {
        const PCCONNECTION_DESCRIPTOR& c = d.Connections[i];
        add(out, "  connection %u: %s -> %s\n", i, endpointName(c.FromNode, c.FromNodePin).c_str(),
            endpointName(c.ToNode, c.ToNodePin).c_str());
    }
    // The pins, nodes and connections read above are gone after this; the text holds its own
    // copies.
    FreeFilterDescription(&d);

    if (function.renderInterface == nullptr) return out;
    add(out, "render plans (%u ms transfers):\n", kReportTransferMs);
    for (const SampleRatePatternRow& row : SampleRatePattern) {
        // Compared with STATUS_SUCCESS itself, so another success code also passes the rate over.
        if (function.IsSampleRateSupported(row.rate) != STATUS_SUCCESS) continue;
        ULONG channels = 0, bits = 0, maxBytes = 0;
        if (function.GetBestFormatForRate(0, 1, row.rate, &channels, &bits) != STATUS_SUCCESS) continue;
        // channels and bits go in as the wanted format and are also the outputs, so the line
        // printed below shows what the selection left in them.
        status = function.SelectStreamingFormat(0, 1, channels, bits, row.rate, kReportTransferMs, &channels, &bits,
                                                &maxBytes);
        if (!NT_SUCCESS(status)) {
            add(out, "  %u Hz: selection failed 0x%08X\n", row.rate, static_cast<unsigned>(status));
            continue;
        }
        const AudioStreamingInterface& r = *function.renderInterface;
        // One transfer as the render path lays it out, fed the nominal feedback value,
        // or, slaved to capture, what capture receives at the nominal rate in that time.
        const RenderSizing mode = CurrentRenderSizing(function);
        const RenderFigures figures =
            CurrentRenderFigures(function, NominalFeedback(function.highSpeed != FALSE, row.rate));
        // A new cursor for each rate, so that every plan starts from the same state.
        RenderCursor cursor;
        RenderPlan plan;
        // In the slaved case the division comes before the frame size, so the length is whole
        // frames: 44100 * 8 / 1000 gives 352, and with 6-byte frames 2112 bytes.
        const ULONG length = mode == RenderSizing::Slaved
                                 ? row.rate * kReportTransferMs / 1000 * r.frameBytes
                                 : NextRenderTransferSamples(figures, cursor, kReportTransferMs) * r.frameBytes;
        status = PlanRenderTransfer(figures, length, kReportTransferMs, cursor, plan);
        if (!NT_SUCCESS(status)) {
            add(out, "  %u Hz: no render plan 0x%08X\n", row.rate, static_cast<unsigned>(status));
            continue;
        }
        add(out, "  %u Hz: alternate %u, %u ch x %u bits, %s sizing, packets %u-%u-%u bytes, %u packets = %u bytes:",
            row.rate, r.currentAlternate, channels, bits, sizingName(mode), r.minPacketBytes, r.nominalPacketBytes,
            r.maxPacketBytes, plan.packetCount, plan.transferLength);
        for (ULONG p = 0; p < plan.packetCount; ++p) add(out, " %u", plan.packets[p].length);
        out += "\n";
    }
    // The failures in the loop continue instead of returning, so that this closing call with a
    // zero format follows whatever was selected.
    function.SelectStreamingFormat(0, 0, 0, 0, 0, kReportTransferMs, nullptr, nullptr, nullptr);
    return out;
}

}  // namespace ua::machine
