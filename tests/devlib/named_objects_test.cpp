// The named objects two programs of one profile share, each in a process of its
// own: the notify protocol, StateMutex across processes (recursion,
// abandonment), the driver's event set, the holders, and the security the
// objects are created with.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "platform/win32/faults.h"
#include "platform/win32/process.h"
#include "tests/support/machine_fixture.h"
#include "user/devlib/driver_events.h"
#include "user/devlib/named_object_security.h"
#include "user/devlib/settings_store.h"

namespace {

using platform::UserProcess;

// Gives each test two simulated processes, a panel and a host, on a fresh machine. Code passed to
// run() or startThread() acts as the process it is called on, so handles and named objects belong
// to that process and have to be closed there. The processes are optionals because they may start
// only after the base SetUp and must end before the base TearDown.
class NamedObjectsTest : public ua::test::MachineTest {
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
    UserProcess& panel() { return *panel_; }
    UserProcess& host() { return *host_; }

    // Runs `fn` on a thread of its own inside `process` and waits for it; a
    // mutex that thread still owns when it returns is abandoned.
    template <class F>
    void onThread(UserProcess& process, F&& fn) {
        // Mutex ownership belongs to a thread, and successive run() calls count as the same owner:
        // tests release in a later run() what an earlier one took. A probe that has to compete for
        // a mutex therefore needs a thread of its own. The join makes the result readable as soon
        // as this returns.
        std::thread thread = process.startThread(std::forward<F>(fn));
        thread.join();
    }

private:
    std::optional<UserProcess> panel_;
    std::optional<UserProcess> host_;
};

// Looks without blocking: WAIT_OBJECT_0 when signalled, WAIT_TIMEOUT when not. On an auto-reset
// event a successful look also consumes the signal, so the order and number of calls matter.
DWORD waitNow(HANDLE handle) { return WaitForSingleObject(handle, 0); }

TEST_F(NamedObjectsTest, NotifyWakesARunningDriverOnceHoweverOftenItIsSent) {
    CDriverEvents events;
    ASSERT_TRUE(host().run([&] { return events.Create(); }));

    // The second notification finds the event already set. An event holds one signal and does not
    // count, so the two collapse into a single wake.
    panel().run([] {
        NotifyDriverSettingsChanged();
        NotifyDriverSettingsChanged();
    });
    host().run([&] {
        EXPECT_EQ(waitNow(events.SettingsChangedEvent()), WAIT_OBJECT_0);
        EXPECT_EQ(waitNow(events.SettingsChangedEvent()), WAIT_TIMEOUT) << "auto reset: one wake";
        // The listener's state carries nothing; only its existence counts.
        EXPECT_EQ(waitNow(events.ListenerPresentEvent()), WAIT_TIMEOUT);
    });
    host().run([&] { events.Close(); });
}

TEST_F(NamedObjectsTest, NotifyWithoutDriverLeavesNothingBehind) {
    // With no listener present the notification must not create either event itself; a name left
    // behind could hand a later driver a signal meant for nobody.
    panel().run([] { NotifyDriverSettingsChanged(); });
    panel().run([] {
        EXPECT_FALSE(platform::namedObjectExists(kModelProfile.listenerPresentEventName));
        EXPECT_FALSE(platform::namedObjectExists(kModelProfile.settingsChangedEventName));
    });

    // A driver that starts afterwards sees no stale signal; one that has closed
    // its events is no longer told.
    CDriverEvents events;
    ASSERT_TRUE(host().run([&] { return events.Create(); }));
    host().run([&] { EXPECT_EQ(waitNow(events.SettingsChangedEvent()), WAIT_TIMEOUT); });
    host().run([&] { events.Close(); });
    // Close() dropped the last handles, which removed the names, and notifying again must not
    // bring the settings event back.
    panel().run([] {
        NotifyDriverSettingsChanged();
        EXPECT_FALSE(platform::namedObjectExists(kModelProfile.settingsChangedEventName));
    });
}

// A matched pair: what the panel writes and announces, the driver's watcher
// wakes for and reads.
TEST_F(NamedObjectsTest, PanelWriteReachesTheDriverOfTheSameProfile) {
    CDriverEvents events;
    ASSERT_TRUE(host().run([&] { return events.Create(); }));
    DWORD initial = 0;
    ASSERT_EQ(host().run([&] { return CSettingsStore().ReadSetting(SettingSamplingRate, &initial, 4); }), 0);

    panel().run([] {
        CNamedMutex state;
        ASSERT_TRUE(CreateStateMutex(state));
        // Declared after the mutex holder, so it is destroyed first and releases the mutex while
        // the handle is still open. Writing and announcing both happen under the mutex, so a
        // reader that takes it after waking finds the finished write.
        CMutexGuard guard(state);
        ASSERT_TRUE(guard.IsOwned());
        const DWORD rate = 96000;
        ASSERT_EQ(CSettingsStore(SettingsArgumentChecks::PanelBuild).WriteSetting(SettingSamplingRate, &rate, 4), 0);
        NotifyDriverSettingsChanged();
    });
    host().run([&] {
        DriverWaitHandles wait{};
        ASSERT_TRUE(events.GetWaitHandles(&wait));
        // When several handles are signalled, WaitForMultipleObjects reports the lowest index. The
        // settings event comes first so that a pending change is seen before a stop request. A
        // zero timeout is enough here because the panel's run() has already returned.
        const HANDLE handles[] = {wait.settingsChangedEvent, wait.watchStopEvent};
        EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 0), WAIT_OBJECT_0);
        DWORD rate = 0;
        EXPECT_EQ(CSettingsStore().ReadSetting(SettingSamplingRate, &rate, 4), 0);
        EXPECT_EQ(rate, 96000u);
        events.Close();
    });
}

TEST_F(NamedObjectsTest, DriverEventsOpenTheBusyEventThePanelMadeWithItsState) {
    CHandleHolder busy;
    panel().run([&] {
        // The event is set before the driver has any events, so the driver can find it signalled
        // only if Create() opens the existing object and leaves its state alone.
        ASSERT_TRUE(CreateBusyEvent(busy));
        SetEvent(busy.Get());
    });
    CDriverEvents events;
    host().run([&] {
        ASSERT_TRUE(events.Create());
        EXPECT_EQ(waitNow(events.BusyEvent()), WAIT_OBJECT_0) << "opened, state kept";
        EXPECT_TRUE(events.SetBusy(FALSE));
    });
    panel().run([&] {
        // The driver cleared the event through its own handle and the panel sees it through
        // another: one object, two handles. After Close() the empty holder must read as not
        // signalled.
        EXPECT_FALSE(IsSignalled(busy));
        busy.Close();
        EXPECT_FALSE(IsSignalled(busy));
    });
    host().run([&] { events.Close(); });
}

// BusyEvent is manual reset whoever creates it: the panel's looks (zero-timeout
// waits) leave it set, so a second look still finds the driver streaming. An
// auto-reset event would be cleared by the first look and let the panel change
// the rate under a running session.
TEST_F(NamedObjectsTest, BusyEventStaysSetHoweverOftenThePanelLooks) {
    // CreateEvent ignores the requested reset type when the name already exists, so the first
    // creator decides it for both programs. Each side therefore takes a turn at being first.
    for (const bool panelFirst : {false, true}) {
        SCOPED_TRACE(panelFirst ? "the panel creates it" : "the driver creates it");
        CHandleHolder busy;
        CDriverEvents events;
        if (panelFirst) {
            panel().run([&] { ASSERT_TRUE(CreateBusyEvent(busy)); });
        }
        ASSERT_TRUE(host().run([&] { return events.Create() && events.SetBusy(TRUE); }));
        panel().run([&] {
            if (!panelFirst) {
                ASSERT_TRUE(CreateBusyEvent(busy));
            }
            for (int look = 0; look < 3; ++look) EXPECT_TRUE(IsSignalled(busy)) << "look " << look;
        });
        host().run([&] { EXPECT_EQ(waitNow(events.BusyEvent()), WAIT_OBJECT_0); });

        ASSERT_TRUE(host().run([&] { return events.SetBusy(FALSE); }));
        panel().run([&] {
            EXPECT_FALSE(IsSignalled(busy));
            busy.Close();
        });
        host().run([&] { events.Close(); });
    }
}

TEST_F(NamedObjectsTest, DriverEventsAreAllOrNothing) {
    // Each round makes a different one of the four CreateEvent calls in Create() fail. With
    // failing at 2, two events already exist when the error comes and have to be closed again.
    for (unsigned failing = 0; failing < 4; ++failing) {
        SCOPED_TRACE(failing);
        host().run([&] {
            const size_t handlesBefore = platform::currentProcess().handleCount();
            platform::failWin32Call(platform::Win32Call::CreateEvent, ERROR_NO_SYSTEM_RESOURCES, 1, failing);
            CDriverEvents events;
            EXPECT_FALSE(events.Create());
            // The fault is cleared before the checks, so that what follows shows the state
            // Create() left and not the injected error.
            platform::clearWin32Faults();
            // An equal handle count shows that the events opened before the failure were closed.
            // The calls below then check that the object refuses use instead of handing out a
            // partial set, and that the busy event's name is gone.
            EXPECT_EQ(platform::currentProcess().handleCount(), handlesBefore);
            DriverWaitHandles wait{};
            EXPECT_FALSE(events.GetWaitHandles(&wait));
            EXPECT_FALSE(events.SetBusy(TRUE));
            EXPECT_FALSE(platform::namedObjectExists(kModelProfile.busyEventName));
        });
    }
}

TEST_F(NamedObjectsTest, WaitHandlesComeInTheWatcherOrder) {
    host().run([] {
        CDriverEvents events;
        ASSERT_TRUE(events.Create());
        DriverWaitHandles wait{};
        ASSERT_TRUE(events.GetWaitHandles(&wait));
        EXPECT_EQ(wait.listenerPresentEvent, events.ListenerPresentEvent());
        EXPECT_EQ(wait.settingsChangedEvent, events.SettingsChangedEvent());
        EXPECT_EQ(wait.watchStopEvent, events.WatchStopEvent());
        // The equalities above would also hold for two null handles, so the stop event is checked
        // for being real before it is signalled.
        EXPECT_NE(wait.watchStopEvent, nullptr);
        // The stop event is the driver's own: unnamed, auto reset.
        SetEvent(wait.watchStopEvent);
        EXPECT_EQ(waitNow(wait.watchStopEvent), WAIT_OBJECT_0);
        EXPECT_EQ(waitNow(wait.watchStopEvent), WAIT_TIMEOUT);
    });
}

TEST_F(NamedObjectsTest, StateMutexIsOneObjectForBothProcessesAndRecursive) {
    CNamedMutex panelMutex;
    CNamedMutex hostMutex;
    ASSERT_TRUE(panel().run([&] { return CreateStateMutex(panelMutex); }));
    ASSERT_TRUE(host().run([&] { return CreateStateMutex(hostMutex); }));

    // Two waits by the owner bring the recursion count to 2. The first Release() leaves 1 and the
    // mutex still held; the second leaves 0 and frees it; a third fails because the thread no
    // longer owns it.
    panel().run([&] {
        ASSERT_TRUE(panelMutex.WaitForever());
        ASSERT_TRUE(panelMutex.WaitForever());  // recursion on the owning thread
    });
    // Starts as true so that the first EXPECT_FALSE proves the probe ran and was refused.
    bool got = true;
    auto probe = [&] { onThread(host(), [&] { got = hostMutex.Wait(0); }); };
    probe();
    EXPECT_FALSE(got);
    panel().run([&] { EXPECT_TRUE(panelMutex.Release()); });
    probe();
    EXPECT_FALSE(got) << "one release of two";
    panel().run([&] {
        EXPECT_TRUE(panelMutex.Release());
        EXPECT_FALSE(panelMutex.Release()) << "not the owner any more";
    });
    probe();
    EXPECT_TRUE(got);

    panel().run([&] { panelMutex.Close(); });
    host().run([&] { hostMutex.Close(); });
}

TEST_F(NamedObjectsTest, AbandonedStateMutexCountsAsAcquired) {
    CNamedMutex hostMutex;
    // The host's handle has to exist before the panel thread ends. It keeps the mutex object alive
    // once the panel's handle is closed; otherwise the host would create a new mutex and no
    // abandonment would be seen.
    ASSERT_TRUE(host().run([&] { return CreateStateMutex(hostMutex); }));
    // A panel thread that ends while holding the mutex.
    onThread(panel(), [] {
        CNamedMutex mutex;
        ASSERT_TRUE(CreateStateMutex(mutex));
        ASSERT_TRUE(mutex.WaitForever());
        // Closing the handle does not give up ownership. The thread ends as the owner, and that is
        // what abandons the mutex.
        mutex.Close();
    });
    host().run([&] {
        // Windows reports WAIT_ABANDONED to the next waiter, which owns the mutex from then on. A
        // guard that took this for a failure would leave the mutex locked with nobody to release
        // it.
        CMutexGuard guard(hostMutex);
        EXPECT_TRUE(guard.IsOwned());
    });
    host().run([&] { hostMutex.Close(); });
}

TEST_F(NamedObjectsTest, MutexGuardReleasesOnlyWhatItOwns) {
    CNamedMutex mutex;
    ASSERT_TRUE(host().run([&] { return CreateStateMutex(mutex); }));
    bool otherGot = true;
    auto probe = [&] { onThread(panel(), [&] {
        CNamedMutex other;
        ASSERT_TRUE(CreateStateMutex(other));
        otherGot = other.Wait(0);
        // Released explicitly, since a thread ending as the owner would leave the mutex abandoned.
        if (otherGot) other.Release();
    }); };

    host().run([&] {
        // The count goes to 1 here, 2 with the guard, 1 after Unlock(), stays 1 on the repeated
        // Unlock(), 2 after Lock() and 1 when the guard's scope ends. If the second Unlock()
        // released again, it would take away the hold made here.
        ASSERT_TRUE(mutex.WaitForever());  // held once outside the guard
        {
            CMutexGuard guard(mutex);
            ASSERT_TRUE(guard.IsOwned());
            guard.Unlock();
            guard.Unlock();  // the second does nothing
            EXPECT_FALSE(guard.IsOwned());
            guard.Lock();
            EXPECT_TRUE(guard.IsOwned());
        }
    });
    probe();
    EXPECT_FALSE(otherGot) << "the outside hold survives the guard";
    host().run([&] { EXPECT_TRUE(mutex.Release()); });
    probe();
    EXPECT_TRUE(otherGot);

    // A guard over an empty holder owns nothing, and unlocking it must be harmless. Callers have
    // to ask IsOwned() before touching what the mutex protects.
    CHandleHolder none;
    host().run([&] {
        CMutexGuard guard(none);
        EXPECT_FALSE(guard.IsOwned());
        guard.Unlock();
    });
    host().run([&] { mutex.Close(); });
}

TEST_F(NamedObjectsTest, CriticalSectionHolderInitialisesAgainAndDeletesOnce) {
    host().run([] {
        CCriticalSectionHolder section;
        EXPECT_TRUE(section.Init());
        EXPECT_TRUE(section.Init());
        {
            // The inner scope ends the guard before the section is deleted. The repeated Lock()
            // must not enter again: critical sections are recursive, so one Unlock() would
            // otherwise leave an entry behind.
            CCriticalSectionGuard guard(section);
            EXPECT_TRUE(guard.IsEntered());
            guard.Lock();  // entered already: no second entry
            guard.Unlock();
            guard.Unlock();
            EXPECT_FALSE(guard.IsEntered());
            EXPECT_TRUE(section.Enter());  // free again on this thread
            EXPECT_TRUE(section.Leave());
        }
        // The holder has to remember that the section is gone, because deleting a critical section
        // twice is undefined in Windows.
        section.Delete();
        section.Delete();
        EXPECT_FALSE(section.IsInitialised());
    });
}

// Not a null DACL: the system with all access, the interactive users with what
// waiting and signalling need. Another account cannot open the mutex, so it can
// neither hold it forever nor rewrite its security.
TEST_F(NamedObjectsTest, SharedObjectsAdmitTheInteractiveUsersAndTheSystemOnly) {
    CNamedMutex mutex;
    CHandleHolder busy;
    panel().run([&] {
        ASSERT_TRUE(CreateStateMutex(mutex));
        ASSERT_TRUE(CreateBusyEvent(busy));
        platform::ObjectSecurity security;
        ASSERT_TRUE(platform::objectSecurity(mutex.Get(), &security));
        EXPECT_TRUE(security.daclPresent);
        EXPECT_FALSE(security.nullDacl);
        EXPECT_TRUE(security.inheritHandle);
        // The whole list is compared, so an extra, missing or reordered entry fails as well as a
        // wrong access mask. The mutex handle is inheritable and the busy event's handle is not.
        EXPECT_EQ(security.dacl, (std::vector<platform::AceRecord>{
                                     {ACCESS_ALLOWED_ACE_TYPE, 0, MUTEX_ALL_ACCESS, platform::kSidLocalSystem},
                                     {ACCESS_ALLOWED_ACE_TYPE, 0, kMutexUserAccess, platform::kSidInteractive}}));
        ASSERT_TRUE(platform::objectSecurity(busy.Get(), &security));
        EXPECT_FALSE(security.inheritHandle);
        EXPECT_EQ(security.dacl, (std::vector<platform::AceRecord>{
                                     {ACCESS_ALLOWED_ACE_TYPE, 0, EVENT_ALL_ACCESS, platform::kSidLocalSystem},
                                     {ACCESS_ALLOWED_ACE_TYPE, 0, kEventUserAccess, platform::kSidInteractive}}));
    });

    UserProcess stranger("squatter.exe", platform::kInteractiveSession,
                         platform::ProcessIdentity::account(u"S-1-5-21-1004336348-1177238915-682003330-1002"));
    // Creating a mutex under an existing name opens that object, so the panel's access list
    // decides, not the one the caller brings. This works only while the panel holds its mutex
    // open; with the name free, the stranger would simply create its own.
    stranger.run([] {
        CNamedMutex other;
        EXPECT_FALSE(CreateStateMutex(other));
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    });
    // A service of the system account meets the same "Global\" mutex.
    UserProcess service("service.exe", platform::kServicesSession);
    service.run([] {
        CNamedMutex same;
        EXPECT_TRUE(CreateStateMutex(same));
        // The call succeeds and still sets ERROR_ALREADY_EXISTS, which shows that it opened the
        // panel's mutex from another session instead of making a second one. The last error is
        // read at once, before another call can replace it.
        EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
        same.Close();
    });
    panel().run([&] {
        mutex.Close();
        busy.Close();
    });
}

TEST_F(NamedObjectsTest, EventsArePerSessionAndTheMutexIsGlobal) {
    CDriverEvents events;
    ASSERT_TRUE(host().run([&] { return events.Create(); }));
    UserProcess service("service.exe", platform::kServicesSession);
    // The event names carry no "Global\" prefix, so they live in the namespace of the session that
    // created them, and a process in the services session cannot find them.
    service.run([] {
        EXPECT_FALSE(platform::namedObjectExists(kModelProfile.busyEventName));
        EXPECT_FALSE(platform::namedObjectExists(kModelProfile.listenerPresentEventName));
    });
    // The counterpart to the refusals above: a process in the driver's session does find the
    // event, so it existed while the service looked.
    panel().run([] { EXPECT_TRUE(platform::namedObjectExists(kModelProfile.listenerPresentEventName)); });
    host().run([&] { events.Close(); });
}

TEST_F(NamedObjectsTest, ControlPanelMessageIsTheSameInEveryProcess) {
    const UINT fromPanel = panel().run([] { return RegisterControlPanelMessage(); });
    const UINT fromHost = host().run([] { return RegisterControlPanelMessage(); });
    // Registered window messages start at 0xC000, while a failed registration gives 0. Without
    // this bound, two failures would compare equal and pass the next check.
    EXPECT_GE(fromPanel, 0xC000u);
    EXPECT_EQ(fromPanel, fromHost);
}

}  // namespace
