// The driver object's identity and state machine: every call in every state
// with the codes it returns, init's failures with their texts, one object per
// process, and what the release leaves in the settings.
#include <cstring>
#include <functional>
#include <string>

#include "platform/win32/avrt.h"
#include "platform/win32/faults.h"
#include "platform/win32/handleapi.h"
#include "shared/model_profiles.h"
#include "platform/win32/synchapi.h"
#include "tests/asio_driver/driver_test_support.h"

namespace ua::test {
namespace {

constexpr int32_t kFrames = 512;

struct Call {
    const char* name;
    std::function<ASIOError(IASIO*)> call;
};

// One entry per method that answers with a code, in slot order.
std::vector<Call> calls(TestHost& host) {
    // The test pairs these entries with StateRow::codes by index, so an entry added, dropped or
    // moved here needs the same change in all four rows of the table.
    return {
        {"start", [](IASIO* a) { return a->start(); }},
        {"stop", [](IASIO* a) { return a->stop(); }},
        {"getChannels", [](IASIO* a) { int32_t i, o; return a->getChannels(&i, &o); }},
        {"getLatencies", [](IASIO* a) { int32_t i, o; return a->getLatencies(&i, &o); }},
        {"getBufferSize", [](IASIO* a) { int32_t mn, mx, p, g; return a->getBufferSize(&mn, &mx, &p, &g); }},
        {"canSampleRate", [](IASIO* a) { return a->canSampleRate(44100); }},
        {"getSampleRate", [](IASIO* a) { double r; return a->getSampleRate(&r); }},
        {"setSampleRate", [](IASIO* a) { return a->setSampleRate(44100); }},
        {"getClockSources", [](IASIO* a) { ASIOClockSource c[2]; int32_t n = 2; return a->getClockSources(c, &n); }},
        {"setClockSource", [](IASIO* a) { return a->setClockSource(0); }},
        {"getSamplePosition", [](IASIO* a) { ASIOSamples s; ASIOTimeStamp t; return a->getSamplePosition(&s, &t); }},
        {"getChannelInfo", [](IASIO* a) { ASIOChannelInfo i{}; i.channel = 0; i.isInput = 1; return a->getChannelInfo(&i); }},
        {"createBuffers",
         [&host](IASIO* a) {
             // Replaces the channel list reach() may have set, so a driver already prepared with
             // an input and an output is asked for one output only. host.frames has to match the
             // size passed below, because the switch callback fills that many samples.
             host.want({{false, 0}});
             host.frames = kFrames;
             return a->createBuffers(host.infos.data(), 1, kFrames, &TestHost::callbacks());
         }},
        {"disposeBuffers", [](IASIO* a) { return a->disposeBuffers(); }},
        {"future", [](IASIO* a) { return a->future(kAsioCanTimeInfo, nullptr); }},
        {"outputReady", [](IASIO* a) { return a->outputReady(); }},
    };
}

// What each call answers in a state; the call runs on a fresh driver brought to it.
struct StateRow {
    const char* state;
    LONG reached;
    std::vector<ASIOError> codes;  // in the order of calls()
};

// Gets a driver into a chosen state through the calls a host would make, so that each test starts
// from a state the object reached by itself.
class DriverStateTest : public AsioDriverTest {
protected:
    // A fresh driver in the state: 0 loaded, 1 initialised, 2 prepared, 3 running.
    IASIO* reach(LONG state) {
        // The steps add up: for kPrepared (2) the first two conditions hold, so init and
        // createBuffers run and start does not.
        IASIO* a = createDriver();
        if (state >= driver::kInitialized) {
            EXPECT_EQ(inApp([a] { return a->init(nullptr); }), ASIOTrue);
        }
        if (state >= driver::kPrepared) {
            host_.want({{true, 0}, {false, 0}});
            EXPECT_EQ(createBuffersFor(kFrames), ASE_OK);
        }
        if (state >= driver::kRunning) {
            EXPECT_EQ(inApp([a] { return a->start(); }), ASE_OK);
        }
        // A mismatch is reported but does not end the test: the fatal ASSERT macros cannot be used
        // in a function that returns a value.
        EXPECT_EQ(driver::State(a), state);
        return a;
    }
};

TEST_F(DriverStateTest, EveryCallInEveryState) {
    bringUpLoopback();
    constexpr ASIOError OK = ASE_OK, NP = ASE_NotPresent, SUCCESS = ASE_SUCCESS;
    // The state decides three calls most sharply: start succeeds only in PREPARED, createBuffers
    // only in INITIALIZED and disposeBuffers only in PREPARED. future and outputReady answer the
    // same in each row, even before init.
    const StateRow rows[] = {
        // start stop chans lat size can get set clocks setclk pos info create dispose future ready
        {"LOADED", driver::kLoaded, {NP, NP, NP, NP, NP, NP, NP, NP, NP, NP, NP, NP, NP, NP, SUCCESS, OK}},
        {"INITIALIZED", driver::kInitialized, {NP, OK, OK, OK, OK, OK, OK, OK, OK, OK, OK, OK, OK, NP, SUCCESS, OK}},
        {"PREPARED", driver::kPrepared, {OK, OK, OK, OK, OK, OK, OK, OK, OK, OK, OK, OK, NP, OK, SUCCESS, OK}},
        {"RUNNING", driver::kRunning, {NP, OK, OK, OK, OK, OK, OK, OK, OK, OK, OK, OK, NP, NP, SUCCESS, OK}},
    };
    // The state each call leaves behind (for the calls that move it).
    for (const StateRow& row : rows) {
        const std::vector<Call> all = calls(host_);
        for (size_t i = 0; i < all.size(); ++i) {
            SCOPED_TRACE(std::string(row.state) + " " + all[i].name);
            // Each of the 16 calls gets its own object in each of the 4 states, 64 in all, since a
            // call such as start or disposeBuffers would otherwise change the state the next
            // column is meant to be tested in.
            IASIO* a = reach(row.reached);
            const auto& call = all[i].call;
            EXPECT_EQ(inApp([&call, a] { return call(a); }), row.codes[i]);
            // Needed before the next reach(), as the process can hold one driver object at a time.
            // In the RUNNING row this also releases an object that, for most calls, was never
            // stopped.
            releaseDriver();
        }
    }
}

TEST_F(DriverStateTest, NameVersionAndTheErrorTextOfASecondInit) {
    bringUpLoopback();
    IASIO* a = reach(driver::kInitialized);
    char name[32];
    // Filled with a non-zero byte so that the comparison passes only if the driver writes the
    // terminator itself: 21 characters and a null, out of 32.
    std::memset(name, 'x', sizeof(name));
    inApp([&, a] { a->getDriverName(name); });
    EXPECT_STREQ(name, "VELK M-70 ASIO Driver");
    EXPECT_EQ(inApp([a] { return a->getDriverVersion(); }), 1);
    EXPECT_EQ(inApp([a] { return a->init(nullptr); }), ASIOFalse);
    char text[124];
    inApp([&, a] { a->getErrorMessage(text); });
    EXPECT_STREQ(text, "ASIO driver was initialized before this time.\n");
    EXPECT_EQ(driver::State(a), driver::kInitialized) << "the object keeps working";
    int32_t in = 0, out = 0;
    EXPECT_EQ(inApp([&, a] { return a->getChannels(&in, &out); }), ASE_OK);
    EXPECT_EQ(in, 2);
    EXPECT_EQ(out, 2);
}

// One way for init to fail. arrange runs after the object is created and just before init, so the
// failure meets init and not the creation.
struct InitFailure {
    const char* name;
    std::function<void()> arrange;
    const char* text;
};

TEST_F(DriverStateTest, InitFailuresLeaveTheObjectLoadedWithTheirText) {
    bringUpLoopback();
    // Set by the first case alone; it stays null in the others, which is how the loop knows
    // whether there is a mutex to close.
    HANDLE otherHost = nullptr;
    const InitFailure cases[] = {
        {"another host", [&] {
             // Another host process holds the single-host mutex.
             otherHost = inApp([] { return CreateMutexW(nullptr, TRUE, model_profiles::kM70.singleHostMutexName); });
         }, "Used by another ASIO host\n"},
        {"no window event", [] { platform::failWin32Call(platform::Win32Call::CreateEvent, 8); },
         "No sufficient system resource\n"},
        {"no window thread", [] { platform::failWin32Call(platform::Win32Call::CreateThread, 8); },
         "No sufficient system resource\n"},
        {"no state mutex", [] {
             // The window thread's mutex is the first, the state mutex the second.
             platform::failWin32Call(platform::Win32Call::CreateMutex, 8, 1, 1);
         }, "No sufficient system resource\n"},
    };
    for (const InitFailure& c : cases) {
        SCOPED_TRACE(c.name);
        IASIO* a = createDriver();
        c.arrange();
        EXPECT_EQ(inApp([a] { return a->init(nullptr); }), ASIOFalse);
        // Must come before the second init below, or a fault still armed could make that one fail
        // as well, or leak into the next case.
        platform::clearWin32Faults();
        char text[124] = {};
        inApp([&, a] { a->getErrorMessage(text); });
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(driver::State(a), driver::kLoaded);
        int32_t in, out;
        // The refusal shows that the failed init did not leave the object partly usable.
        EXPECT_EQ(inApp([&, a] { return a->getChannels(&in, &out); }), ASE_NotPresent);
        if (otherHost != nullptr) {
            // The handle was created inside the host process, so it is closed there too. Until
            // then the mutex would make the second init fail like the first.
            inApp([&] { CloseHandle(otherHost); });
            otherHost = nullptr;
        }
        // Nothing of the failed attempt stays in the way of a second one.
        EXPECT_EQ(inApp([a] { return a->init(nullptr); }), ASIOTrue) << driver::ErrorText(a);
        releaseDriver();
    }
}

TEST_F(DriverStateTest, InitWithoutAUnitSaysNoDevice) {
    // No unit is brought up first, so init has no device to find. TearDown releases the object, as
    // asio_ is still set.
    IASIO* a = createDriver();
    EXPECT_EQ(inApp([a] { return a->init(nullptr); }), ASIOFalse);
    EXPECT_STREQ(driver::ErrorText(a), "No device\n");
    EXPECT_EQ(driver::State(a), driver::kLoaded);
}

TEST_F(DriverStateTest, OneDriverObjectPerProcess) {
    bringUpLoopback();
    IASIO* a = createDriver();
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(driver::IsCurrent(a));
    EXPECT_TRUE(inApp([] { return driver::CreateFunctionRefuses(); }));
    void* unknown = nullptr;
    EXPECT_EQ(inApp([&, a] { return a->QueryInterface(IID_IUnknown, &unknown); }), S_OK);
    EXPECT_NE(unknown, nullptr);
    // Gives back the reference QueryInterface added. Without this, releaseDriver would not drop
    // the last one and the object would still be current below.
    inApp([&] { static_cast<IUnknown*>(unknown)->Release(); });
    // Starts as a non-null marker, so finding null afterwards proves that the refused query
    // cleared the pointer.
    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(inApp([&, a] { return a->QueryInterface(IID_IClassFactory, &other); }), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    releaseDriver();
    EXPECT_TRUE(driver::IsCurrent(nullptr));
    EXPECT_NE(createDriver(), nullptr) << "a new object once the first is gone";
}

TEST_F(DriverStateTest, StopAndStartAgainStreamFreshly) {
    bringUpLoopback();
    IASIO* a = reach(driver::kRunning);
    stream(100);
    EXPECT_EQ(inApp([a] { return a->stop(); }), ASE_OK);
    EXPECT_EQ(inApp([a] { return a->stop(); }), ASE_OK) << "a second stop changes nothing";
    EXPECT_EQ(driver::State(a), driver::kPrepared);
    EXPECT_EQ(inApp([a] { return a->start(); }), ASE_OK);
    stream(50);
    ASIOSamples position{};
    ASIOTimeStamp stamp{};
    EXPECT_EQ(inApp([&, a] { return a->getSamplePosition(&position, &stamp); }), ASE_OK);
    // The bound is 100 * 44100 / 1000 = 4410 frames. The 50 ms since the restart give about 2205,
    // while a position carried over from the first run would be near 6615.
    EXPECT_LT(position.lo, 100u * 44100 / 1000) << "the position restarts at a fresh start";
    // The position advances by whole buffers, for example 4 * 512 = 2048.
    EXPECT_EQ(position.lo % kFrames, 0u);
}

TEST_F(DriverStateTest, WithoutTheSchedulerTheStreamStillRuns) {
    bringUpLoopback();
    // Armed before the driver is created, so the failure is in place whenever the streaming thread
    // tries to register.
    platform::failWin32Call(platform::Win32Call::AvSetMmThreadCharacteristics, 1552);
    IASIO* a = reach(driver::kRunning);
    stream(200);
    EXPECT_EQ(inApp([a] { return a->stop(); }), ASE_OK);
    // 200 ms at 44100 Hz is 8820 frames, about 17 buffers of 512; asking for more than 10 leaves
    // room for the start and the stop.
    EXPECT_GT(host_.switches.load(), 10u);
    EXPECT_EQ(platform::mmcssRegistrations(), 0u);
}

}  // namespace
}  // namespace ua::test
