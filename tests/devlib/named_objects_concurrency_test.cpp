// The control panel and the ASIO driver meeting through the named objects with
// threads of their own: no notification is lost however the writes and the
// watcher interleave, and StateMutex serialises the two processes.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "platform/win32/process.h"
#include "tests/support/machine_fixture.h"
#include "user/devlib/driver_events.h"
#include "user/devlib/settings_store.h"

namespace {

class NamedObjectsConcurrencyTest : public ua::test::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        panel_.emplace("vkm90audiocp.exe");
        host_.emplace("daw.exe");
    }
    void TearDown() override {
        host_.reset();
        panel_.reset();
        MachineTest::TearDown();
    }
    platform::UserProcess& panel() { return *panel_; }
    platform::UserProcess& host() { return *host_; }

private:
    std::optional<platform::UserProcess> panel_;
    std::optional<platform::UserProcess> host_;
};

// The panel writes a run of rates, each under StateMutex and announced; the
// driver's watcher, woken by the auto-reset event, rereads under the mutex. The
// last value written is always seen: a write that lands while the watcher is
// busy leaves the event set for its next wait. When the panel is done, the host
// sets the watcher's stop event, which ranks after the settings event: a watcher
// that would still see the last value finds the settings event set first, and a
// lost notification or a failed writer ends the test at once instead of leaving
// the watcher waiting.
TEST_F(NamedObjectsConcurrencyTest, WatcherSeesTheLastOfANotifyStorm) {
    constexpr DWORD kWrites = 200;
    CDriverEvents events;
    ASSERT_TRUE(host().run([&] {
        const DWORD start = 0;
        DWORD ignored = 0;
        return events.Create() && CSettingsStore().ReadSetting(SettingSamplingRate, &ignored, 4) == 0 &&
               CSettingsStore().WriteSetting(SettingSamplingRate, &start, 4) == 0;
    }));

    std::atomic<int> wakes{0};
    std::atomic<bool> sawLast{false};
    std::thread watcher = host().startThread([&] {
        CNamedMutex state;
        ASSERT_TRUE(CreateStateMutex(state));
        DriverWaitHandles wait{};
        ASSERT_TRUE(events.GetWaitHandles(&wait));
        const HANDLE handles[] = {wait.settingsChangedEvent, wait.watchStopEvent};
        for (;;) {
            const DWORD result = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
            if (result == WAIT_OBJECT_0 + 1) return;  // stopped before the last value came
            ASSERT_EQ(result, WAIT_OBJECT_0);
            ++wakes;
            CMutexGuard guard(state);
            ASSERT_TRUE(guard.IsOwned());
            DWORD rate = 0;
            ASSERT_EQ(CSettingsStore().ReadSetting(SettingSamplingRate, &rate, 4), 0);
            if (rate == kWrites) {
                sawLast = true;
                return;
            }
        }
    });
    std::atomic<bool> written{false};
    std::thread writer = panel().startThread([&] {
        CNamedMutex state;
        if (!CreateStateMutex(state)) return;
        const CSettingsStore store(SettingsArgumentChecks::PanelBuild);
        for (DWORD i = 1; i <= kWrites; ++i) {
            CMutexGuard guard(state);
            if (store.WriteSetting(SettingSamplingRate, &i, 4) != 0) return;
            NotifyDriverSettingsChanged();
        }
        written = true;
    });
    writer.join();
    // The stop event is a handle of the host's.
    EXPECT_TRUE(host().run([&] { return SetEvent(events.WatchStopEvent()) != FALSE; }));
    watcher.join();
    EXPECT_TRUE(written) << "the panel's writes failed";
    EXPECT_TRUE(sawLast) << "the watcher stopped without seeing the last value";
    EXPECT_GE(wakes.load(), 1);
    EXPECT_LE(wakes.load(), static_cast<int>(kWrites));
    host().run([&] { events.Close(); });
}

// Threads of both processes count under StateMutex, each taking it recursively
// as the panel's nested operations do.
TEST_F(NamedObjectsConcurrencyTest, StateMutexSerialisesBothProcesses) {
    constexpr int kRounds = 500;
    int counter = 0;  // guarded by StateMutex alone
    auto body = [&] {
        CNamedMutex state;
        ASSERT_TRUE(CreateStateMutex(state));
        for (int i = 0; i < kRounds; ++i) {
            CMutexGuard outer(state);
            CMutexGuard inner(state);
            ASSERT_TRUE(outer.IsOwned() && inner.IsOwned());
            counter = counter + 1;
        }
    };
    std::vector<std::thread> threads;
    threads.push_back(panel().startThread(body));
    threads.push_back(panel().startThread(body));
    threads.push_back(host().startThread(body));
    threads.push_back(host().startThread(body));
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(counter, 4 * kRounds);
}

}  // namespace
