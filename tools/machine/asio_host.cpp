// --asio-host: the ASIO driver as music software runs it. A machine on a manual
// clock with the built-in unit in loopback and the M-70 package installed
// (its kernel service with the vkm90audio module file as its image, and the
// vkm70asio module registered as regsvr32 does);
// a host process loads the driver through the machine's ASIO driver list and
// streams both ways for SECONDS of machine time.
#include "tools/machine/asio_host.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/asio/host_harness.h"
#include "platform/km/clock.h"
#include "platform/machine.h"
#include "platform/usb/host_controller.h"
#include "platform/usb/iso_engine.h"
#include "platform/usb/unit_catalogue.h"
#include "platform/win32/objbase.h"
#include "platform/win32/process.h"
#include "tools/machine/plug_unit.h"

namespace ua::machine {

namespace {

constexpr char16_t kModulePath[] = u"C:\\Program Files\\VELK\\M-70\\vkm70asio.dll";
// Added to the requested time: 5 seconds run 200 + 5000 = 5200 steps of one millisecond. The
// played check is not reset after it, so a frame lost during the warm-up counts too.
constexpr int64_t kWarmUpMs = 200;

std::string narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

}  // namespace

// Runs in stages: plug the unit, tap what it plays, start the host in its own process, let time
// pass, tear down, then judge. exitCode holds the first failure and gates the later stages, while
// the teardown still runs. Only a failed install returns early, as there is no unit to unplug
// then.
int runAsioHost(ULONG seconds, const std::function<void(platform::usb::UnitDescription*)>& adjustUnit, FILE* out) {
    platform::MachineOptions machineOptions;
    machineOptions.clock = platform::ClockDrive::Manual;
    platform::Machine machine(machineOptions);
    platform::usb::HostController& hc = machine.usb();
    platform::usb::UnitDescription description = platform::usb::withLoopback(platform::usb::builtInUnit());
    adjustUnit(&description);
    // Set after adjustUnit, so the caller's changes cannot turn the recorder back on; the sink
    // below checks the data as it plays.
    description.behaviour.streams.recorderBytes = 0;
    // Read now because the description is moved into PlugWithDriver below.
    const ULONG loopbackFrames = description.behaviour.streams.loopbackFrames.value_or(0);

    auto fail = [](const char* step, unsigned long code) {
        std::fprintf(stderr, "error: asio-host: %s failed (0x%08lX)\n", step, code);
        return 1;
    };
    // The M-70 package: its kernel service is the one the M-70 ASIO driver looks for.
    ULONG port = 0;
    // Two results: port 0 means there is no unit at all, while a port with deviceStarted false
    // means a plugged unit whose device did not start. The second case goes on to the teardown,
    // which unplugs it.
    const bool deviceStarted =
        PlugWithDriver(machine, std::move(description), &port, model_profiles::kM70.kernelServiceName);
    if (port == 0) return fail("installing the package", static_cast<unsigned>(STATUS_UNSUCCESSFUL));
    platform::usb::VirtualUnit& unit = hc.unit(port);
    unit.setRecordTransfers(false);
    int exitCode = !deviceStarted ? fail("starting the device", static_cast<unsigned>(STATUS_UNSUCCESSFUL)) : 0;

    // What the unit plays, followed as it plays.
    struct Tap {
        std::mutex mutex;
        platform::asio::CounterCheck check;
    } played;
    // Cuts the data into frames and feeds each frame's counter to the check: 2 channels of 3 bytes
    // make 6-byte frames. A frame size of 0 would never advance the loop, so it is ruled out, and
    // a partial frame at the end is not read.
    unit.iso().setPlayedSink([&](const platform::usb::StreamEndpoint& ep, const UCHAR* data, ULONG length) {
        const ULONG frame = ep.format.channels * ep.format.subslotBytes;
        std::lock_guard guard(played.mutex);
        for (ULONG at = 0; frame != 0 && at + frame <= length; at += frame) {
            played.check.feed(platform::asio::getInterleavedCounter(data + at, ep.format.channels, ep.format.subslotBytes));
        }
    });

    // Time moves while a host call blocks; the call runs on the process's thread.
    std::optional<platform::UserProcess> daw;
    daw.emplace("daw.exe");
    // The clock is manual, so a call that waits for machine time would never return if it ran on
    // the thread that advances it. The call gets a worker thread while this one steps the clock.
    // Callers read what fn wrote only after the join.
    const auto inDaw = [&](auto&& fn) {
        std::atomic<bool> done{false};
        std::thread worker([&] {
            daw->run(fn);
            done = true;
        });
        for (int64_t ms = 0; !done; ++ms) {
            if (ms > 60'000) {
                std::fprintf(stderr, "error: asio-host: a host call still blocked after 60 s of machine time\n");
                // The blocked worker cannot be joined, and destroying a joinable std::thread would
                // terminate the program, so the process ends here without running destructors.
                std::_Exit(1);
            }
            machine.clock().advanceMs(1);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        worker.join();
    };

    platform::asio::HostConfig config;
    config.driverName = u"VELK M-70 ASIO Driver";
    std::unique_ptr<platform::asio::AsioHostHarness> host;
    HRESULT installed = E_FAIL;
    bool loaded = false, prepared = false, started = false;
    if (exitCode == 0) {
        inDaw([&] {
            installed = platform::asio::installAsioDriver(kModulePath, VKM70ASIO_MODULE);
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            host = std::make_unique<platform::asio::AsioHostHarness>(config);
            // Each step runs only if the one before succeeded, so started implies that the driver
            // is registered, loaded and prepared.
            loaded = SUCCEEDED(installed) && host->load();
            prepared = loaded && host->prepare();
            started = prepared && host->start();
        });
        // A registration failure has its own code and is tested first; for the later steps the
        // harness gives the reason as text.
        if (FAILED(installed)) exitCode = fail("registering vkm70asio", static_cast<unsigned>(installed));
        else if (!started) exitCode = fail(("the host: " + host->why()).c_str(), 0);
    }
    if (started) {
        // The driver's streaming thread runs on its own: each millisecond of
        // machine time gets a moment of host time to keep up.
        for (int64_t ms = 0; ms < kWarmUpMs + int64_t{seconds} * 1000; ++ms) {
            machine.clock().advanceMs(1);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    }
    platform::asio::HostReport report;
    // The host exists even when loading or starting failed, so this also cleans up after a partial
    // start. The report is taken after the stop, when the run is over, and before the harness is
    // destroyed.
    if (host) {
        inDaw([&] {
            host->stop();
            report = host->report();
            host->unload();
            host.reset();
            CoUninitialize();
        });
    }
    daw.reset();
    machine.settle();
    platform::asio::CounterCheck playedCheck;
    {
        // The sink is still installed here, so the copy needs the lock.
        std::lock_guard guard(played.mutex);
        playedCheck = played.check;
    }
    // The sink refers to the local played, which is destroyed before the machine, so it is removed
    // before this function returns.
    unit.iso().setPlayedSink({});
    hc.unplug(port);
    // Failed runs leave only here, after the unit is unplugged, and print no report.
    if (exitCode != 0) return exitCode;

    const auto ull = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    std::fprintf(out, "asio-host: driver \"%s\" (list entry \"%s\", version %d)\n", report.driverName.c_str(),
                 narrow(report.driverKey).c_str(), report.driverVersion);
    std::fprintf(out, "asio-host: %d inputs, %d outputs, buffer %d frames (min %d, max %d), %.0f Hz\n",
                 report.inputChannels, report.outputChannels, report.preferredSize, report.minSize, report.maxSize,
                 report.sampleRate);
    std::fprintf(out, "asio-host: latencies reported: input %d, output %d frames (sum %d)\n", report.inputLatency,
                 report.outputLatency, report.inputLatency + report.outputLatency);
    std::fprintf(out,
                 "asio-host: %u s of machine time: %llu buffer switches (%llu with time info), %llu missed, %llu "
                 "doubled, %llu reset requests\n",
                 seconds, ull(report.bufferSwitches), ull(report.timeInfoSwitches), ull(report.missedSwitches),
                 ull(report.doubledSwitches), ull(report.resetRequests));
    std::fprintf(out, "asio-host: output: %llu frames written, %llu played in count, %llu lost, %llu repeated\n",
                 ull(report.framesWritten), ull(playedCheck.frames), ull(playedCheck.lost), ull(playedCheck.repeated));
    std::fprintf(out, "asio-host: input: %llu frames in count, %llu lost, %llu repeated, %llu channel disagreements\n",
                 ull(report.input.frames), ull(report.input.lost), ull(report.input.repeated),
                 ull(report.inputDisagreements));
    // The round trip is printed beside the reported latencies for comparison only; a difference
    // does not fail the run.
    if (report.tripLast) {
        std::fprintf(out,
                     "asio-host: round trip %lld frames (%lld to %lld over the run) beside input + output latency %d; "
                     "the unit's loopback L = %u frames\n",
                     static_cast<long long>(*report.tripLast), static_cast<long long>(*report.tripLow),
                     static_cast<long long>(*report.tripHigh), report.inputLatency + report.outputLatency,
                     loopbackFrames);
    } else {
        std::fprintf(out, "asio-host: no count came back: no round trip\n");
    }
    // Zero faults alone would also describe a stream that never ran, so at least one buffer switch
    // and one measured round trip are required. The counts are unsigned, so a sum of 0 means both
    // are 0. Reset requests and channel disagreements are reported but do not affect the result.
    const bool clean = report.bufferSwitches > 0 && report.missedSwitches + report.doubledSwitches == 0 &&
                       playedCheck.lost + playedCheck.repeated == 0 && report.input.lost + report.input.repeated == 0 &&
                       report.tripLast.has_value();
    std::fprintf(out, clean ? "asio-host: no switch missed, no frame lost or repeated\n"
                            : "asio-host: FAILED: switches missed or doubled, frames lost or repeated, or no round trip\n");
    return clean ? 0 : 3;
}

}  // namespace ua::machine
