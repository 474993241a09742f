// The ASIO driver's arithmetic over plain values: sample types, buffer sizes,
// the kernel's buffer margin, latencies, channel names, the stream format of a
// rate and the split of positions and time stamps into hi/lo halves. The driver
// object asks these functions and nothing else computes the same figures.
#pragma once

#include <vector>

#include "platform/asio/asio.h"
#include "platform/win32/windef.h"
#include "shared/asio_interface.h"
#include "shared/device_profiles.h"
#include "shared/model_profile.h"

UA_PROFILE_NAMESPACE_BEGIN

namespace asio_math {

// What no ASIO sample type carries.
constexpr LONG kNoSampleType = -1;

// One private-interface frame of DSD carries a 32-bit word: 32 host samples.
constexpr ULONG kDsdSamplesPerFrame = 32;

// The type naming the unit's own sample format; kNoSampleType for a width the
// format cannot carry.
LONG SampleTypeForFormat(LONG formatType, ULONG bitsPerSample);
bool IsDsdSampleType(LONG sampleType);
// What every device and host buffer starts with.
UCHAR SilenceByte(bool dsd);

// The buffer-size rule in private-interface frames (a DSD rate counts as rate / 32).
// (index + 2) x 32; 0 above index 126 or at a rate of neither family.
ULONG BufferSamplesForIndex(ULONG rate, bool dsd, ULONG index);
// The size the stored index gives at this rate: an index below the rate's
// smallest counts as the smallest, so the size offered is one that is accepted.
ULONG EffectiveBufferSamples(ULONG rate, bool dsd, ULONG index);
// 64 x the family multiple (64 below 44100 Hz); 0 at a rate of neither family.
ULONG MinBufferSamples(ULONG rate, bool dsd);
// 4096; 0 at a rate of neither family.
ULONG MaxBufferSamples(ULONG rate, bool dsd);
// Where frames lie between the smallest and the largest size, 0..100, rounded
// down; 0 when the two are equal.
ULONG MarginPercent(ULONG frames, ULONG minFrames, ULONG maxFrames);
// Latency in host samples of one buffer of `frames` private-interface frames.
ULONG LatencyBase(ULONG frames, LONG sampleType);
// Bytes of one half of one channel.
constexpr ULONG HalfBytes(ULONG frames, ULONG bytesPerSample) { return frames * bytesPerSample; }
// Allocation sizes: a device slot holds one half of all channels of a direction,
// a host buffer both halves of one channel; both rounded up to 4 bytes.
constexpr size_t RoundUp4(size_t bytes) { return (bytes + 3) & ~static_cast<size_t>(3); }
constexpr ULONG DeviceSlotBytes(ULONG bytesPerSample, ULONG channels, ULONG frames) {
    return bytesPerSample * channels * frames;
}

// ---- Latencies ----------------------------------------------------------------

struct LatencyQuery {
    ULONG sampleRate;  // Hz; the DSD rate in DSD format
    ULONG frames;      // private-interface frames of one buffer
    LONG sampleType;
    bool hasInputs;
    bool hasOutputs;
    const DeviceProfile* profile;  // null without one
    ULONG captureTransferMs;       // asked of the unit when a profile and inputs exist
};
struct Latencies {
    LONG status;  // ASE_OK or ASE_NotPresent
    LONG input;
    LONG output;
};
// The rate's row of a profile, or null.
const LatencyRow* FindLatencyRow(const DeviceProfile& profile, ULONG rate);
// Whether the computation needs the capture transfer period.
bool LatencyNeedsCaptureMs(const LatencyQuery& query);
Latencies ComputeLatencies(const LatencyQuery& query);

// ---- Channel names ------------------------------------------------------------

constexpr size_t kChannelNameBytes = 32;
// The profile whose hardware id occurs, with letter case, in the instance id.
const DeviceProfile* FindDeviceProfile(const DeviceProfile* table, ULONG count, const WCHAR* instanceId);
// The host's name of a channel: the profile's name when it has one for the
// channel, else built from the unit's description ("USB Audio CODEC In 01").
// Always null-terminated within kChannelNameBytes.
void MakeChannelName(const DeviceProfile* profile, const WCHAR* description, bool isInput, ULONG channel,
                     char (&name)[kChannelNameBytes]);

// ---- Stream format ------------------------------------------------------------

struct StreamFormat {
    USHORT inputChannels;
    USHORT outputChannels;
    USHORT bitsPerSample;  // the width of the unit's slots in both directions
    bool found;            // the unit has an entry for the rate
};
// The unit's channels and width at a rate (the DSD rate / 32 in DSD). With both
// directions of different widths the width is 0, which no sample type carries:
// one width serves both directions' buffers.
StreamFormat StreamFormatAt(const std::vector<RateEntry>& entries, ULONG rate, bool dsd, USHORT previousBits);

// ---- Positions and time -------------------------------------------------------

struct HiLo {
    ULONG hi;
    ULONG lo;
};
HiLo SplitSamplePosition(double samples);
// timeGetTime milliseconds as nanoseconds.
HiLo TimeStampFromMilliseconds(ULONG milliseconds);
// The time code's low half: 600 seconds ahead of the position, kept to 32 bits.
ULONG TimeCodeLow(ULONG sampleRate, ULONG positionLow);

}  // namespace asio_math

UA_PROFILE_NAMESPACE_END
