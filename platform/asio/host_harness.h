// An ASIO host as music software is one, for tests and the machine tool: it
// reads the machine's ASIO driver list (HKLM\SOFTWARE\ASIO, a subkey per
// driver with "CLSID" and "Description"), creates a driver through COM, asks
// what the driver offers, sets up buffers for every channel, streams, and
// answers the driver's messages as configured. In each buffer switch it checks
// every input and writes a frame counter to every output, so that it can report
// switches missed or doubled, frames lost or repeated, and the round trip it
// measured on a loopback.
//
// The counter: frame n of the host's output timeline (from 0 at the first
// switch) carries n + 1, its low 16 bits in the top two bytes of the sample of
// the even output channels and its high 16 bits in the odd ones. The inputs
// carry it back; the host decodes it from input channels 0 and 1 and checks that
// every further input channel carries its half. A round trip is the input frame
// a count arrives at less the output frame it was written for.
//
// The harness runs in a process of the machine: call its methods on a thread
// of that process. COM must be initialised there. The host callbacks carry no
// context, so one harness streams at a time per program.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/asio/asio.h"

namespace platform::asio {

// One entry of the machine's ASIO driver list.
struct AsioDriverEntry {
    std::u16string key;  // the subkey's name, as hosts list the driver
    CLSID clsid{};
    std::u16string description;
};
// The list in the order of the registry's subkeys; entries whose "CLSID" is
// missing or not a class id text are left out.
std::vector<AsioDriverEntry> listAsioDrivers();

// What an installer does for an ASIO driver (regsvr32): makes `windowsPath` a
// module file backed by `hostFile`, loads it and runs its DllRegisterServer,
// which writes the class key and the driver list entry. The calling thread
// must be in the installing process. The export's result, or
// HRESULT_FROM_WIN32 of the load's error.
HRESULT installAsioDriver(const std::u16string& windowsPath, const std::string& hostFile);

// Follows the frame counter through a stream: after the first counted frame
// every frame must carry the next count. Zero is silence (the lead-in, the end,
// or a gap, which the count after it shows as frames lost); a count that does
// not move forward is a repeat. Counts compare modulo the bits a stream carries
// (16 with one channel, 32 with two or more).
struct CounterCheck {
    uint64_t frames = 0;  // frames that carried a count
    uint32_t first = 0, last = 0;
    uint64_t lost = 0;      // frames skipped over by jumps forward
    uint64_t repeated = 0;  // frames that did not move the count forward
    uint32_t mask = 0xFFFFFFFFu;
    void feed(uint32_t counter);
};

// Frame counters in host sample formats; false for a sample type without one (DSD).
bool counterSampleBytes(ASIOSampleType type, uint32_t* bytes);
void putCounterHalf(uint8_t* sample, uint32_t sampleBytes, uint16_t half);
uint16_t getCounterHalf(const uint8_t* sample, uint32_t sampleBytes);
// The counter of one interleaved frame (as the unit plays it): channels 0 and 1.
uint32_t getInterleavedCounter(const uint8_t* frame, uint32_t channels, uint32_t sampleBytes);

struct HostConfig {
    bool timeInfo = true;          // answers kAsioSupportsTimeInfo with 1
    bool callsOutputReady = false;  // engine version 2 and outputReady after each switch (else version 1)
    bool acceptsReset = true;       // answers kAsioResetRequest with 1 (else 0)
    std::u16string driverName;      // the list entry to load; empty: the first
};

struct HostReport {
    // What the driver said.
    std::u16string driverKey;
    std::string driverName;
    int32_t driverVersion = 0;
    std::string errorMessage;  // after a failed init
    int32_t inputChannels = 0, outputChannels = 0;
    int32_t inputLatency = 0, outputLatency = 0;
    int32_t minSize = 0, maxSize = 0, preferredSize = 0, granularity = 0;
    double sampleRate = 0;
    ASIOSampleType inputType = -1, outputType = -1;
    std::vector<std::string> channelNames;  // inputs, then outputs

    // What the streaming did.
    uint64_t bufferSwitches = 0;
    uint64_t timeInfoSwitches = 0;  // of them, through bufferSwitchTimeInfo
    uint64_t missedSwitches = 0;    // sample position moved by more than one buffer
    uint64_t doubledSwitches = 0;   // sample position did not move, or the half repeated
    uint64_t resetRequests = 0;
    CounterCheck input;               // the counter as the inputs carried it
    uint64_t inputDisagreements = 0;  // frames where a further input channel held another half
    uint64_t framesWritten = 0;       // to the outputs
    std::optional<int64_t> tripLow, tripHigh, tripLast;  // round trip in frames
};

class AsioHostHarness {
public:
    explicit AsioHostHarness(HostConfig config = {});
    ~AsioHostHarness();  // unloads what is still loaded
    AsioHostHarness(const AsioHostHarness&) = delete;
    AsioHostHarness& operator=(const AsioHostHarness&) = delete;

    // Finds the driver in the list, creates it through COM (its class id as the
    // interface id) and calls init. False with why() set; the init failure's
    // text is in the report.
    bool load();
    // Channels, latencies, buffer size, rate and channel infos; createBuffers for
    // every channel at the preferred size with the host's callbacks.
    bool prepare();
    bool start();
    bool stop();
    // disposeBuffers after a stop, then createBuffers again, as a host answers a
    // reset request it accepted. No-op when no request is pending.
    bool handleReset();
    // disposeBuffers when prepared, then the release. Safe to call again.
    void unload();

    bool resetPending() const { return resetPending_.load(); }
    IASIO* driver() const { return driver_; }
    // A copy of the report so far (taken under the switch lock).
    HostReport report() const;
    const std::string& why() const { return why_; }

private:
    static void onBufferSwitch(int32_t index, ASIOBool directProcess);
    static ASIOTime* onBufferSwitchTimeInfo(ASIOTime* params, int32_t index, ASIOBool directProcess);
    static void onSampleRateDidChange(ASIOSampleRate rate);
    static int32_t onAsioMessage(int32_t selector, int32_t value, void* message, double* opt);
    void bufferSwitch(int32_t index, const ASIOTime* time);
    bool fail(std::string step);
    bool createBuffers();

    HostConfig config_;
    IASIO* driver_ = nullptr;
    bool initialised_ = false, prepared_ = false, running_ = false;
    std::string why_;
    ASIOCallbacks callbacks_{};
    std::vector<ASIOBufferInfo> buffers_;  // inputs first, then outputs
    uint32_t inputBytes_ = 0, outputBytes_ = 0;
    std::atomic<bool> resetPending_{false};

    mutable std::mutex mutex_;  // the report and the stream state below
    HostReport report_;
    std::optional<uint64_t> lastPosition_;
    int32_t lastIndex_ = -1;
    uint64_t outputFrame_ = 0;  // frames of the output timeline written
    uint64_t inputFrame_ = 0;   // frames of the input timeline read
};

}  // namespace platform::asio
