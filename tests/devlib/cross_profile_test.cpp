// Builds of the two models side by side in one machine: a control panel built
// with M-90 and an ASIO driver built with M-70 do not meet. Each sees its own
// settings, named objects and units only.
#include <gtest/gtest.h>

#include <optional>

#include "platform/win32/process.h"
#include "tests/devlib/fake_unit.h"
#include "tests/devlib/m70_side.h"
#include "tests/support/machine_fixture.h"
#include "user/devlib/device_list.h"
#include "user/devlib/driver_events.h"
#include "user/devlib/settings_store.h"

namespace {

// Compares addresses and not contents, so a build with another profile stops at compile time
// instead of testing one model against itself.
static_assert(&kModelProfile == &model_profiles::kM90, "this program is built with the M-90 profile");

class CrossProfileTest : public ua::test::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        panel_.emplace("vkm90audiocp.exe");
        host_.emplace("daw.exe");
    }
    void TearDown() override {
        // The processes go before the machine they run in, in the reverse order of SetUp.
        host_.reset();
        panel_.reset();
        MachineTest::TearDown();
    }
    platform::UserProcess& panel() { return *panel_; }
    platform::UserProcess& host() { return *host_; }

private:
    // Optional, because a process can only be created once the base fixture has set up the
    // machine.
    std::optional<platform::UserProcess> panel_;
    std::optional<platform::UserProcess> host_;
};

TEST_F(CrossProfileTest, PanelNotifiesNoDriverOfTheOtherModel) {
    // The events have to exist before the panel notifies, otherwise the missing signal would prove
    // nothing.
    ASSERT_TRUE(host().run([] { return m70_side::createDriverEvents(); }));
    panel().run([] { NotifyDriverSettingsChanged(); });
    host().run([] { EXPECT_FALSE(m70_side::takeSettingsChanged()); });
    // Its own model's panel does reach it.
    host().run([] {
        m70_side::notifyDriverSettingsChanged();
        EXPECT_TRUE(m70_side::takeSettingsChanged());
        m70_side::closeDriverEvents();
    });
}

TEST_F(CrossProfileTest, SettingsAreEachModelsOwn) {
    const DWORD index = 40;
    panel().run([&] {
        DWORD current = 0;
        ASSERT_EQ(CSettingsStore().ReadSetting(SettingBufferSizeIndex, &current, 4), 0);  // creates the M-90 key
        ASSERT_EQ(CSettingsStore().WriteSetting(SettingBufferSizeIndex, &index, 4), 0);
    });
    host().run([] {
        DWORD seen = 0;
        EXPECT_EQ(m70_side::readSetting(SettingBufferSizeIndex, &seen, 4), 0);
        // The panel has just stored 40 under the same setting index. Reading 14 shows that the
        // value came from another key.
        EXPECT_EQ(seen, 14u) << "the M-70 key, created with its defaults";
    });
}

TEST_F(CrossProfileTest, StateMutexesAndMessagesDiffer) {
    CNamedMutex mutex;
    panel().run([&] {
        ASSERT_TRUE(CreateStateMutex(mutex));
        // Held throughout the check from the host: if both models shared one name, the M-70 side
        // would find its mutex taken.
        ASSERT_TRUE(mutex.WaitForever());
    });
    host().run([] { EXPECT_TRUE(m70_side::stateMutexIsFree()); });
    // The release runs in the panel because the mutex is owned by the side that waited for it.
    panel().run([&] {
        EXPECT_TRUE(mutex.Release());
        mutex.Close();
    });
    // Both numbers come from the same machine, so a panel broadcast cannot be mistaken for the
    // other model's.
    EXPECT_NE(panel().run([] { return RegisterControlPanelMessage(); }),
              host().run([] { return m70_side::registerControlPanelMessage(); }));
}

// Each build lists the units of its own kernel service name only.
TEST_F(CrossProfileTest, EachBuildFindsTheUnitsOfItsService) {
    ua::test::FakeUnitDriver m90Driver(model_profiles::kM90.kernelServiceName);
    ua::test::FakeUnitDriver m70Driver(model_profiles::kM70.kernelServiceName);
    ua::test::FakeUnitConfig config;
    config.instancePath = u"USB\\VID_5E3D&PID_0A40&MI_00\\1";
    auto m90Unit = m90Driver.plug(config);
    // The configuration is reused with only the instance path changed, so the units differ in path
    // and driver alone.
    config.instancePath = u"USB\\VID_5E3D&PID_0A41&MI_00\\2";
    auto m70Unit = m70Driver.plug(config);
    auto secondM70Unit = m70Driver.plug([] {
        ua::test::FakeUnitConfig c;
        c.instancePath = u"USB\\VID_5E3D&PID_0A41&MI_00\\3";
        return c;
    }());

    panel().run([] {
        CDeviceList list;
        ASSERT_TRUE(list.EnumerateDevices());
        ASSERT_EQ(list.GetCount(), 1);
        EXPECT_EQ(std::u16string(list.At(0)->GetInstanceId()), u"USB\\VID_5E3D&PID_0A40&MI_00\\1");
    });
    // Both M-70 units and not the M-90 one. Two against one also rules out that the sides merely
    // see equal counts.
    host().run([] { EXPECT_EQ(m70_side::enumeratedUnits(), 2); });
}

}  // namespace
