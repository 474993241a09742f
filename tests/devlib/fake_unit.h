// A scripted unit on the kernel side, standing in for the kernel driver until it
// serves the private interface: a driver of the given service whose physical
// device registers a KSCATEGORY_AUDIO interface with a "wave_<rate>" reference
// string and answers the query and rate control codes of the private interface
// the way the kernel driver does (per-rate formats, busy and unsupported
// refusals), and that can vanish as an unplugged unit does.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/km/io.h"
#include "shared/asio_interface.h"

namespace ua::test {

struct FakeUnitConfig {
    std::u16string service;  // the device's service property; empty: the driver's service
    std::u16string instancePath = u"USB\\VID_5E3D&PID_0A40&MI_00\\7&2F1C0A4B&0&0000";
    std::u16string description = u"VELK M-90";
    RateRange range{44100, 192000};
    ULONG currentRate = 48000;
    bool hasPlayback = true;
    bool hasCapture = true;
    ULONG dsdSupported = 0;
    // Reference string of the wave interface; empty: computed as "wave_<currentRate>".
    std::u16string referenceString;
    // Rates inside the range the unit's clock cannot run (probes and rate changes refused).
    std::set<ULONG> unsupportedRates;
    // Rates whose format query fails as for a direction without a matching format.
    std::set<ULONG> formatFailures;
};

// What one control code received, for tests to check the traffic.
struct FakeUnitCall {
    ULONG code;
    ULONG rate;  // the RateEntry or rate sent, when the code carries one
};

class FakeUnitDriver;

class FakeUnit {
public:
    FakeUnit(FakeUnitDriver& driver, FakeUnitConfig config);
    ~FakeUnit();  // vanishes when still present
    FakeUnit(const FakeUnit&) = delete;
    FakeUnit& operator=(const FakeUnit&) = delete;

    // Unplugs the unit: its interfaces are disabled and its device goes.
    void vanish();
    bool present() const;

    // ---- Scripting (any time; the unit answers with the current script) ----
    void setStreaming(bool streaming);  // an ASIO session or Windows stream runs: rate changes are busy
    void setDsdStatus(NTSTATUS status);  // non-success: the DSD query fails with it
    void setRangeStatus(NTSTATUS status);  // non-success: the rate-range query fails with it
    // A short reply: a successful answer to the control code returns at most this
    // many bytes (what the unit wrote beyond them does not reach the caller).
    void setReplyBytes(ULONG code, ULONG bytes);
    void setReconfigured(ULONG reconfigured);                   // the SET_SAMPLE_RATE output value
    // The named rates the wave subdevice is registered under (the kernel driver
    // registers none for the others).
    static bool hasWaveName(ULONG rate);

    // ---- Observation ----
    ULONG currentRate() const;
    std::u16string interfacePath() const;  // "\\?\..." of the wave interface, empty when none
    ULONG creates() const;
    ULONG cleanups() const;
    ULONG closes() const;
    std::vector<FakeUnitCall> calls() const;
    void clearCalls();
    const FakeUnitConfig& config() const { return config_; }

    // Dispatch, reached through the device extension.
    NTSTATUS dispatch(PIRP irp);

private:
    NTSTATUS deviceControl(PIO_STACK_LOCATION stack, PIRP irp);
    NTSTATUS changeRate(ULONG rate);
    void registerWave(ULONG rate);
    void unregisterWave();
    bool rateSupported(ULONG rate) const;

    FakeUnitDriver& driver_;
    FakeUnitConfig config_;
    PDEVICE_OBJECT pdo_ = nullptr;
    mutable std::mutex mutex_;
    UNICODE_STRING waveLink_{};
    std::u16string waveLinkText_;
    bool streaming_ = false;
    NTSTATUS dsdStatus_ = STATUS_SUCCESS;
    NTSTATUS rangeStatus_ = STATUS_SUCCESS;
    std::map<ULONG, ULONG> replyBytes_;  // by control code
    ULONG reconfigured_ = 0;
    ULONG creates_ = 0;
    ULONG cleanups_ = 0;
    ULONG closes_ = 0;
    std::vector<FakeUnitCall> calls_;
};

// The driver object of one service; holds any number of units.
class FakeUnitDriver {
public:
    explicit FakeUnitDriver(std::u16string service = u"VKM90AUDIO");
    ~FakeUnitDriver();  // unloads; its units must be gone
    FakeUnitDriver(const FakeUnitDriver&) = delete;
    FakeUnitDriver& operator=(const FakeUnitDriver&) = delete;

    PDRIVER_OBJECT driverObject() const { return driver_; }
    const std::u16string& service() const { return service_; }
    // A unit of this driver; the config's service is replaced by the driver's.
    std::unique_ptr<FakeUnit> plug(FakeUnitConfig config = {});

private:
    std::u16string service_;
    PDRIVER_OBJECT driver_ = nullptr;
};

}  // namespace ua::test
