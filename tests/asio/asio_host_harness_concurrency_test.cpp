// The host harness against a fake driver registered as a real one: the driver
// list, creation through COM, the set-up, the streaming checks (switches missed
// or doubled, frames lost or repeated, the round trip) and the host's answers to
// the driver's messages.
#include <gtest/gtest.h>

#include <string>

#include "platform/asio/host_harness.h"
#include "platform/win32/process.h"
#include "platform/win32/windows.h"
#include "tests/asio/fake_asio_driver.h"
#include "tests/support/machine_fixture.h"

namespace {

using platform::asio::AsioHostHarness;
using platform::asio::HostConfig;
using platform::asio::HostReport;

// Runs the ASIO host harness in a simulated user process against a fake driver that is found
// through the registry and created through COM. A test puts settings into the fake, lets the
// harness load, prepare and start it, and then steps the stream by a fixed number of switches. The
// step returns when those switches are done, so the expected counts are exact. Results come from
// two sides: the harness's report and what the fake observed of its host. The settings must be in
// place before the load, because the fake copies them when it is created.
constexpr char16_t kModulePath[] = u"C:\\Program Files\\Fake\\fakeasio.dll";

void setString(HKEY root, const std::u16string& path, LPCWSTR name, const std::u16string& value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS);
    // The length is in bytes and takes in the terminating null: nine characters make (9 + 1) * 2 =
    // 20.
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * 2)),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// Widens byte by byte, which is right for ASCII such as the text of a GUID.
std::u16string wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Gives each test the registered fake and a process with COM initialised. Harness and driver calls
// belong inside host_->run, since module, apartment and driver live in that process.
class HostHarnessTest : public ua::test::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        platform::installModuleFile(kModulePath, FAKE_ASIO_DRIVER);
        std::u16string clsid = wide(platform::guidText(CLSID_FakeAsioDriver));
        // A null value name writes the key's default value, where COM looks for the path of the
        // server's DLL.
        setString(HKEY_CLASSES_ROOT, u"CLSID\\" + clsid + u"\\InprocServer32", nullptr, kModulePath);
        // An entry that names no class is skipped by the list.
        setString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO\\Broken Driver", u"CLSID", u"not a class id");
        setString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO\\Fake ASIO", u"CLSID", clsid);
        setString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO\\Fake ASIO", u"Description", u"Fake ASIO");
        host_ = std::make_unique<platform::UserProcess>("daw.exe");
        host_->run([] { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); });
    }
    void TearDown() override {
        // COM is closed down inside the process that initialised it, so this has to come before
        // the process goes.
        host_->run([] { CoUninitialize(); });
        host_.reset();
        MachineTest::TearDown();
    }

    template <class F>
    F exported(const char* name) {
        return host_->run([&] { return reinterpret_cast<F>(GetProcAddress(GetModuleHandleW(kModulePath), name)); });
    }
    // Configures the fake; the load made for it stays until the process ends,
    // so the settings outlive COM's own load and unload.
    void configure(const FakeAsioSettings& settings) {
        host_->run([&] {
            HMODULE module = LoadLibraryW(kModulePath);
            ASSERT_NE(module, nullptr);
            reinterpret_cast<FakeAsioConfigureFunction>(GetProcAddress(module, "FakeAsioConfigure"))(&settings);
        });
    }
    // Loads, prepares, starts, makes `switches` switches, stops; the host's report.
    HostReport stream(const FakeAsioSettings& settings, HostConfig config, uint64_t switches,
                      FakeAsioObservations* observed = nullptr) {
        HostReport report;
        host_->run([&] {
            // This reference of the test's own keeps the DLL, and with it the fake's globals,
            // loaded after the harness lets go of the driver.
            HMODULE module = LoadLibraryW(kModulePath);
            reinterpret_cast<FakeAsioConfigureFunction>(GetProcAddress(module, "FakeAsioConfigure"))(&settings);
            AsioHostHarness harness(config);
            EXPECT_TRUE(harness.load()) << harness.why();
            EXPECT_TRUE(harness.prepare()) << harness.why();
            EXPECT_TRUE(harness.start()) << harness.why();
            auto step = reinterpret_cast<FakeAsioStepFunction>(GetProcAddress(module, "FakeAsioStep"));
            EXPECT_TRUE(step(switches));
            EXPECT_TRUE(harness.stop()) << harness.why();
            // Copied before the unload, while the harness still describes the finished stream.
            report = harness.report();
            // Unloading comes before the observation below, so that the disposed buffers and the
            // driver's release are already recorded in it.
            harness.unload();
            if (observed != nullptr) {
                reinterpret_cast<FakeAsioObserveFunction>(GetProcAddress(module, "FakeAsioObserve"))(observed);
            }
            FreeLibrary(module);
        });
        return report;
    }

    std::unique_ptr<platform::UserProcess> host_;
};

TEST_F(HostHarnessTest, ListsTheDriversThatNameAClass) {
    auto drivers = host_->run([] { return platform::asio::listAsioDrivers(); });
    // Two keys were written, but "Broken Driver" holds a CLSID value that doesn't parse, which
    // leaves one.
    ASSERT_EQ(drivers.size(), 1u);
    EXPECT_EQ(drivers[0].key, u"Fake ASIO");
    EXPECT_EQ(drivers[0].description, u"Fake ASIO");
    EXPECT_TRUE(IsEqualCLSID(drivers[0].clsid, CLSID_FakeAsioDriver));
}

TEST_F(HostHarnessTest, CleanLoopbackStreamHasNoFaultsAndMeasuresBufferPlusLoopback) {
    FakeAsioSettings settings;
    FakeAsioObservations observed;
    HostReport r = stream(settings, HostConfig{}, 40, &observed);
    EXPECT_EQ(r.driverKey, u"Fake ASIO");
    EXPECT_EQ(r.driverName, "Fake ASIO");
    EXPECT_EQ(r.driverVersion, 7);
    EXPECT_EQ(r.inputChannels, 2);
    EXPECT_EQ(r.outputChannels, 4);
    EXPECT_EQ(r.inputLatency, 64);
    EXPECT_EQ(r.outputLatency, 96);
    EXPECT_EQ(r.preferredSize, 64);
    EXPECT_EQ(r.sampleRate, 48000);
    EXPECT_EQ(r.channelNames.front(), "Fake In 1");
    EXPECT_EQ(r.channelNames.back(), "Fake Out 4");

    EXPECT_EQ(r.bufferSwitches, 40u);
    EXPECT_EQ(r.timeInfoSwitches, 40u);
    EXPECT_EQ(r.missedSwitches, 0u);
    EXPECT_EQ(r.doubledSwitches, 0u);
    EXPECT_EQ(r.framesWritten, 40u * 64);
    EXPECT_EQ(r.input.lost, 0u);
    EXPECT_EQ(r.input.repeated, 0u);
    // Counting starts at 1 because a count of 0 can't be told from silence.
    EXPECT_EQ(r.input.first, 1u);
    // Everything written came back but what the loop's delay still held.
    EXPECT_EQ(r.input.frames, 40u * 64 - 64 - settings.loopbackFrames);
    ASSERT_TRUE(r.tripLast.has_value());
    // A written frame passes the 64-frame buffer and the 32 loopback frames, so it is read 96
    // frames later. Of the 2560 frames streamed the first 96 read back are silence, which leaves
    // the 2464 counted above.
    EXPECT_EQ(*r.tripLow, 64 + 32);
    EXPECT_EQ(*r.tripHigh, 64 + 32);

    EXPECT_EQ(observed.supportsTimeInfo, 1);
    EXPECT_EQ(observed.engineVersion, 1) << "a host without outputReady";
    EXPECT_EQ(observed.outputReadyCalls, 0u);
    EXPECT_EQ(observed.disposeBuffersCalls, 1);
    EXPECT_TRUE(observed.released);
}

TEST_F(HostHarnessTest, CountsTheFaultsPutIntoTheStream) {
    struct Case {
        const char* what;
        // A plain function pointer suffices, as the lambdas capture nothing; each changes one
        // setting of an otherwise default fake.
        void (*fault)(FakeAsioSettings*);
        uint64_t missed, doubled, lost, repeated;
    };
    const Case cases[] = {
        {"a skipped sample position", [](FakeAsioSettings* s) { s->skipPositionAt = 10; }, 1, 0, 0, 0},
        // The host reads the half again and writes it again: the first write's counts never leave.
        {"a half switched twice", [](FakeAsioSettings* s) { s->repeatSwitchAt = 10; }, 0, 2, 64, 64},
        {"a looped frame lost", [](FakeAsioSettings* s) { s->dropInputFrameAt = 10; }, 0, 0, 1, 0},
    };
    for (const Case& c : cases) {
        FakeAsioSettings settings;
        c.fault(&settings);
        HostReport r = stream(settings, HostConfig{}, 30);
        EXPECT_EQ(r.missedSwitches, c.missed) << c.what;
        EXPECT_EQ(r.doubledSwitches, c.doubled) << c.what;
        EXPECT_EQ(r.input.lost, c.lost) << c.what;
        EXPECT_EQ(r.input.repeated, c.repeated) << c.what;
        // The half switched twice calls the host once more, giving 31 callbacks for 30 steps.
        EXPECT_EQ(r.bufferSwitches, 30u + (c.doubled != 0 ? 1 : 0)) << c.what;
    }
}

TEST_F(HostHarnessTest, AnswersTheDriverAsConfigured) {
    // A plain host with outputReady, 16-bit samples on one input: the counter wraps at 16 bits.
    FakeAsioSettings settings;
    settings.type = ASIOSTInt16LSB;
    // The counter is split into 16-bit halves over two channels. One input brings back the low
    // half alone, so the count read starts over after 65535.
    settings.inputs = 1;
    settings.resetRequestAt = 5;
    HostConfig config;
    config.timeInfo = false;
    config.callsOutputReady = true;
    config.acceptsReset = false;
    FakeAsioObservations observed;
    HostReport r = stream(settings, config, 1100, &observed);  // 70400 frames: past 65535
    EXPECT_EQ(r.timeInfoSwitches, 0u);
    EXPECT_EQ(r.missedSwitches, 0u) << "positions from getSamplePosition";
    EXPECT_EQ(r.input.lost + r.input.repeated, 0u) << "the 16-bit count wraps cleanly";
    ASSERT_TRUE(r.tripLast.has_value());
    EXPECT_EQ(*r.tripHigh, 96);
    EXPECT_EQ(observed.engineVersion, 2);
    EXPECT_EQ(observed.supportsTimeInfo, 0);
    EXPECT_EQ(observed.outputReadyCalls, 1100u);
    // The host refuses the reset with 0, yet the request still counts in its report.
    EXPECT_EQ(observed.resetAnswer, 0);
    EXPECT_EQ(r.resetRequests, 1u);

    // A host that accepts a reset sets up again when told to.
    settings = FakeAsioSettings{};
    settings.resetRequestAt = 3;
    host_->run([&] {
        HMODULE module = LoadLibraryW(kModulePath);
        reinterpret_cast<FakeAsioConfigureFunction>(GetProcAddress(module, "FakeAsioConfigure"))(&settings);
        AsioHostHarness harness;
        ASSERT_TRUE(harness.load() && harness.prepare() && harness.start()) << harness.why();
        auto step = reinterpret_cast<FakeAsioStepFunction>(GetProcAddress(module, "FakeAsioStep"));
        // The request arrives during switch 3, inside the driver's callback. The host just notes
        // it there, and the last two switches run before handleReset acts on it.
        ASSERT_TRUE(step(5));
        EXPECT_TRUE(harness.resetPending());
        EXPECT_TRUE(harness.handleReset()) << harness.why();
        EXPECT_FALSE(harness.resetPending());
        EXPECT_TRUE(step(5)) << "streaming again";
        harness.unload();
        FakeAsioObservations seen;
        // Read after the unload so that the second disposal is in the count: one set of buffers
        // from before the reset and one from after.
        reinterpret_cast<FakeAsioObserveFunction>(GetProcAddress(module, "FakeAsioObserve"))(&seen);
        EXPECT_EQ(seen.resetAnswer, 1);
        EXPECT_EQ(seen.createBuffersCalls, 2);
        EXPECT_EQ(seen.disposeBuffersCalls, 2);
        FreeLibrary(module);
    });
}

TEST_F(HostHarnessTest, ReportsAFailedInitWithTheDriversText) {
    FakeAsioSettings settings;
    settings.initFails = true;
    // Uses configure, not stream, because stream expects the load to succeed.
    configure(settings);
    host_->run([&] {
        AsioHostHarness harness;
        EXPECT_FALSE(harness.load());
        EXPECT_EQ(harness.report().errorMessage, "Fake refuses\n");
        // Preparing after a failed load has to be refused, and the unload that follows must cope
        // with a driver that never initialised.
        EXPECT_FALSE(harness.prepare());
        harness.unload();

        HostConfig other;
        // No registry key has this name, so the load fails before there is any driver to create.
        other.driverName = u"No Such Driver";
        AsioHostHarness missing(other);
        EXPECT_FALSE(missing.load());
    });
}

}  // namespace
