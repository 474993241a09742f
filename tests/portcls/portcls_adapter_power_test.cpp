// Adapter power-management registration: what the framework keeps per device,
// how long it keeps it, and what a refused registration leaves behind.
#include <gtest/gtest.h>

#include "platform/km/irql.h"
#include "platform/portcls/adapter_power.h"
#include "platform/portcls/portcls.h"
#include "platform/portcls/stdunk.h"
#include "tests/support/machine_fixture.h"

namespace {

// Counts destructor runs over all adapters. It outlives a single test, so the fixture's SetUp sets
// it back to zero.
int g_adaptersDestroyed = 0;

// An adapter with a primary interface of its own and, when asked to, the power interface.
struct IFakeAdapter : IUnknown {
    virtual int Id() = 0;
};
inline constexpr IID IID_IFakeAdapter = platform::guidFromText("1C7A2E90-5B3D-4E61-A0F2-7D94C6B8E311");

// Both interfaces derive from IUnknown, so a direct conversion to PUNKNOWN would be ambiguous; the
// code goes through IFakeAdapter instead.
class CFakeAdapter : public IFakeAdapter, public IAdapterPowerManagement, public CUnknown {
public:
    DECLARE_STD_UNKNOWN()
    CFakeAdapter(bool offersPower) : CUnknown(nullptr), offersPower_(offersPower) {}
    ~CFakeAdapter() override { ++g_adaptersDestroyed; }
    int Id() override { return 1; }
    // Keeps the state it was given, so a test can see that a call through the looked-up interface
    // reached this object.
    void PowerChangeState(POWER_STATE NewState) override { lastState = NewState.DeviceState; }
    NTSTATUS QueryPowerChangeState(POWER_STATE) override { return STATUS_SUCCESS; }
    NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES) override { return STATUS_SUCCESS; }

    DEVICE_POWER_STATE lastState = PowerDeviceUnspecified;

private:
    bool offersPower_;
};

// Answers for its own two interfaces and leaves the rest to CUnknown. Without offersPower_ the
// power interface is treated as unknown, which is how a test gets an adapter the framework must
// refuse.
NTSTATUS CFakeAdapter::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (Interface == nullptr) return STATUS_INVALID_PARAMETER;
    if (IsEqualGUIDAligned(InterfaceId, IID_IFakeAdapter)) {
        *Interface = QICAST(IFakeAdapter*);
    } else if (offersPower_ && IsEqualGUIDAligned(InterfaceId, IID_IAdapterPowerManagement)) {
        *Interface = QICAST(PADAPTERPOWERMANAGEMENT);
    } else {
        // Returns directly, because the AddRef below is meant for the two interfaces answered
        // here.
        return CUnknown::NonDelegatingQueryInterface(InterfaceId, Interface);
    }
    static_cast<PUNKNOWN>(static_cast<IFakeAdapter*>(this))->AddRef();
    return STATUS_SUCCESS;
}

// A new object starts with no references, so the AddRef brings the count to one and the caller
// owns it. The object comes from the tracked pool, so a forgotten Release shows up in the leak
// check at teardown.
CFakeAdapter* newAdapter(bool offersPower = true) {
    auto* adapter = new (NonPagedPoolNx, platform::kPortClassObjectTag) CFakeAdapter(offersPower);
    static_cast<IFakeAdapter*>(adapter)->AddRef();
    return adapter;
}
PUNKNOWN unknownOf(CFakeAdapter* adapter) { return static_cast<IFakeAdapter*>(adapter); }

class AdapterPowerTest : public ua::test::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        g_adaptersDestroyed = 0;
    }
    // The framework keys registrations by the device object and never touches it here.
    DEVICE_OBJECT fdo_{};
    DEVICE_OBJECT otherFdo_{};
};

TEST_F(AdapterPowerTest, TheFrameworkKeepsTheAdapterUntilTheDeviceIsRemoved) {
    CFakeAdapter* adapter = newAdapter();
    ASSERT_EQ(PcRegisterAdapterPowerManagement(unknownOf(adapter), &fdo_), STATUS_SUCCESS);
    // One reference is the test's own from newAdapter, the other the framework's.
    EXPECT_EQ(adapter->GetReferenceCount(), 2);

    // The lookup hands out a reference of its own, which the Release below gives back; a device
    // without a registration yields null.
    PADAPTERPOWERMANAGEMENT power = platform::referenceAdapterPowerManagement(&fdo_);
    ASSERT_EQ(power, static_cast<PADAPTERPOWERMANAGEMENT>(adapter));
    POWER_STATE d3{};
    d3.DeviceState = PowerDeviceD3;
    power->PowerChangeState(d3);
    EXPECT_EQ(adapter->lastState, PowerDeviceD3);
    power->Release();
    EXPECT_EQ(platform::referenceAdapterPowerManagement(&otherFdo_), nullptr);

    unknownOf(adapter)->Release();  // the driver's start routine lets go of its own reference
    EXPECT_EQ(g_adaptersDestroyed, 0);
    // The framework held the last reference by now, so the adapter is destroyed inside this call.
    // A second call finds no entry and returns false.
    EXPECT_TRUE(platform::unregisterAdapterPowerManagement(&fdo_));
    EXPECT_EQ(g_adaptersDestroyed, 1);
    EXPECT_FALSE(platform::unregisterAdapterPowerManagement(&fdo_));
    EXPECT_EQ(platform::adapterPowerManagementRegistrations(), 0u);
}

TEST_F(AdapterPowerTest, TheMachinesTeardownGivesBackWhatWasNeverRemoved) {
    CFakeAdapter* adapter = newAdapter();
    ASSERT_EQ(PcRegisterAdapterPowerManagement(unknownOf(adapter), &fdo_), STATUS_SUCCESS);
    unknownOf(adapter)->Release();
    shutdownMachine();  // the pool's leak check would stop here had the adapter stayed
    EXPECT_EQ(g_adaptersDestroyed, 1);
}

TEST_F(AdapterPowerTest, RegisteringAgainReplacesTheEarlierAdapter) {
    CFakeAdapter* first = newAdapter();
    CFakeAdapter* second = newAdapter();
    CFakeAdapter* elsewhere = newAdapter();
    ASSERT_EQ(PcRegisterAdapterPowerManagement(unknownOf(first), &fdo_), STATUS_SUCCESS);
    ASSERT_EQ(PcRegisterAdapterPowerManagement(unknownOf(elsewhere), &otherFdo_), STATUS_SUCCESS);
    // From here the framework alone keeps the first adapter alive, so replacing it must destroy it
    // at once, which the count of 1 below confirms.
    unknownOf(first)->Release();
    ASSERT_EQ(PcRegisterAdapterPowerManagement(unknownOf(second), &fdo_), STATUS_SUCCESS);
    EXPECT_EQ(g_adaptersDestroyed, 1);
    // The two entries are one for each device object; the replacement took over the earlier entry
    // instead of adding a third.
    EXPECT_EQ(platform::adapterPowerManagementRegistrations(), 2u);

    PADAPTERPOWERMANAGEMENT power = platform::referenceAdapterPowerManagement(&fdo_);
    EXPECT_EQ(power, static_cast<PADAPTERPOWERMANAGEMENT>(second));
    power->Release();
    EXPECT_TRUE(platform::unregisterAdapterPowerManagement(&fdo_));
    EXPECT_TRUE(platform::unregisterAdapterPowerManagement(&otherFdo_));
    // The framework's references are already gone, so these two releases destroy the remaining
    // adapters and bring the total to 3.
    unknownOf(second)->Release();
    unknownOf(elsewhere)->Release();
    EXPECT_EQ(g_adaptersDestroyed, 3);
}

TEST_F(AdapterPowerTest, ARefusedRegistrationKeepsNothing) {
    CFakeAdapter* adapter = newAdapter(/*offersPower=*/false);
    // Three refusals in turn: an adapter without the power interface, a null adapter and a null
    // device object.
    EXPECT_EQ(PcRegisterAdapterPowerManagement(unknownOf(adapter), &fdo_), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PcRegisterAdapterPowerManagement(nullptr, &fdo_), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PcRegisterAdapterPowerManagement(unknownOf(adapter), nullptr), STATUS_INVALID_PARAMETER);

    CFakeAdapter* powered = newAdapter();
    platform::failNextAdapterPowerRegistrations(1);
    EXPECT_EQ(PcRegisterAdapterPowerManagement(unknownOf(powered), &fdo_), STATUS_INSUFFICIENT_RESOURCES);
    // Still just the test's own reference: a registration that fails late must give back whatever
    // it took on the way.
    EXPECT_EQ(powered->GetReferenceCount(), 1);
    EXPECT_EQ(adapter->GetReferenceCount(), 1);
    EXPECT_EQ(platform::adapterPowerManagementRegistrations(), 0u);
    EXPECT_EQ(PcRegisterAdapterPowerManagement(unknownOf(powered), &fdo_), STATUS_SUCCESS);  // the fault was one-shot

    unknownOf(adapter)->Release();
    unknownOf(powered)->Release();
    // The unpowered adapter is gone, while the powered one lives on in its registration until the
    // machine's teardown releases it.
    EXPECT_EQ(g_adaptersDestroyed, 1);
}

TEST_F(AdapterPowerTest, RegistrationAboveThePassiveLevelStopsTheMachine) {
    CFakeAdapter* adapter = newAdapter();
    EXPECT_DEATH(
        {
            platform::ScopedIrql dispatch(DISPATCH_LEVEL);
            PcRegisterAdapterPowerManagement(unknownOf(adapter), &fdo_);
        },
        "IRQL_NOT_LESS_OR_EQUAL");
    // The death statement ran in a child process, so the parent still owns its reference and has
    // to release it before the leak check.
    unknownOf(adapter)->Release();
}

}  // namespace
