// The WaveCyclic port: its creation, Init binding the miniport, and Notify
// running the stream's service group in line or from a DPC.
#include <gtest/gtest.h>

#include "platform/km/kernel_core.h"
#include "platform/km/machine_local.h"
#include "platform/portcls/service_group.h"
#include "tests/portcls/portcls_fakes.h"

namespace {

using pctest::g_counts;

// Adds no device of its own; tests that need one call addAdapterDevice().
class PortTest : public pctest::AdapterDriverTest {
protected:
    platform::MachineOptions machineOptions() override {
        platform::MachineOptions options;
        options.threadedDpcs = false;  // DPCs run when the test says
        return options;
    }
};

TEST_F(PortTest, OnlyTheWaveCyclicPortIsMade) {
    // A value that is not null shows that the failing call clears the pointer.
    PPORT port = reinterpret_cast<PPORT>(1);
    EXPECT_EQ(STATUS_NOT_SUPPORTED, PcNewPort(&port, IID_IPort));
    EXPECT_EQ(nullptr, port);
    ASSERT_EQ(STATUS_SUCCESS, PcNewPort(&port, CLSID_PortWaveCyclic));
    PPORTWAVECYCLIC wave = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, port->QueryInterface(IID_IPortWaveCyclic, reinterpret_cast<void**>(&wave)));
    // QueryInterface gave a reference of its own, so both pointers are released.
    wave->Release();
    port->Release();
}

// Port and miniport hold each other after Init: the port keeps the miniport, and the miniport
// references the port it was given. A second Init is refused before it reaches the miniport, so
// the count stays at 1.
TEST_F(PortTest, InitCallsTheMiniportsInitOnceWithThePort) {
    PDEVICE_OBJECT fdo = addAdapterDevice();
    PPORT port = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, PcNewPort(&port, CLSID_PortWaveCyclic));
    pctest::CFakeMiniport* miniport = pctest::newMiniport();
    ASSERT_EQ(STATUS_SUCCESS, port->Init(fdo, nullptr, pctest::miniportUnknown(miniport), nullptr, nullptr));
    EXPECT_EQ(1, g_counts.miniportInits);
    PPORTWAVECYCLIC wave = nullptr;
    port->QueryInterface(IID_IPortWaveCyclic, reinterpret_cast<void**>(&wave));
    EXPECT_EQ(wave, g_counts.initPort);
    wave->Release();
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST,
              port->Init(fdo, nullptr, pctest::miniportUnknown(miniport), nullptr, nullptr));
    EXPECT_EQ(1, g_counts.miniportInits);
    // Never registered: the cycle is the owner's to break, as the driver's miniport does.
    miniport->port->Release();
    miniport->port = nullptr;
    // The port still holds the miniport here, so this does not end it. Releasing the port below
    // drops the last references to both.
    pctest::miniportUnknown(miniport)->Release();
    port->Release();
    EXPECT_EQ(1, g_counts.miniportsDestroyed);
}

// A count of 1 means only the test's own reference is left, so the port gave back what it took.
// The port also stays uninitialised, which is why it cannot be registered afterwards.
TEST_F(PortTest, AFailedMiniportInitFailsPortInitAndTheMiniportIsNotKept) {
    PDEVICE_OBJECT fdo = addAdapterDevice();
    PPORT port = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, PcNewPort(&port, CLSID_PortWaveCyclic));
    pctest::CFakeMiniport* miniport = pctest::newMiniport();
    miniport->initStatus = STATUS_INSUFFICIENT_RESOURCES;
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES,
              port->Init(fdo, nullptr, pctest::miniportUnknown(miniport), nullptr, nullptr));
    EXPECT_EQ(1, miniport->GetReferenceCount());
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, PcRegisterSubdevice(fdo, const_cast<PWSTR>(u"wave_48000"), port));
    pctest::miniportUnknown(miniport)->Release();
    port->Release();
}

// A group member that counts its service calls and keeps the IRQL of the last one. The start value
// 0xFF is no real level, so a sink that was never called cannot pass the IRQL check.
class CCountingSink : public IServiceSink, public CUnknown {
public:
    DECLARE_STD_UNKNOWN()
    DEFINE_STD_CONSTRUCTOR(CCountingSink)
    void RequestService() override {
        ++calls;
        irql = KeGetCurrentIrql();
    }
    int calls = 0;
    KIRQL irql = 0xFF;
};
NTSTATUS CCountingSink::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (Interface != nullptr && IsEqualGUIDAligned(InterfaceId, IID_IServiceSink)) {
        *Interface = QICAST(PSERVICESINK);
        // The caller owns this reference. A null pointer or another interface id falls through to
        // the base class.
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(InterfaceId, Interface);
}

struct NotifyCase {
    platform::ServiceDelivery delivery;
    // Calls the sink has seen after two Notify calls, before any pending DPC is run.
    int callsInsideNotify;
};
class NotifyTest : public PortTest, public ::testing::WithParamInterface<NotifyCase> {};

TEST_P(NotifyTest, NotifyServicesTheGroupInLineOrFromItsDpc) {
    // Chosen before the group is created, so the group works with this delivery from the start.
    platform::setServiceGroupDelivery(GetParam().delivery);
    PPORT port = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, PcNewPort(&port, CLSID_PortWaveCyclic));
    PPORTWAVECYCLIC wave = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, port->QueryInterface(IID_IPortWaveCyclic, reinterpret_cast<void**>(&wave)));
    PSERVICEGROUP group = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, PcNewServiceGroup(&group, nullptr));
    auto* sink = new (NonPagedPoolNx, UA_POOL_TAG("Sink")) CCountingSink(nullptr);
    // A new CUnknown object starts with a count of 0; this is the test's own reference, dropped at
    // the end.
    sink->AddRef();
    ASSERT_EQ(STATUS_SUCCESS, group->AddMember(sink));

    {
        // The scope ends before the DPCs are run, so the first check sees only what happened
        // within Notify.
        platform::ScopedIrql dispatch(DISPATCH_LEVEL);  // where a stream notifies from
        wave->Notify(group);
        wave->Notify(group);
    }
    EXPECT_EQ(GetParam().callsInsideNotify, sink->calls);
    // With threaded DPCs off, a queued service waits until this call.
    machine().kernel().runPendingDpcs();
    // In line, both calls were already made and the count stays 2. From the DPC it goes from 0 to
    // 1, since the second Notify finds the group's DPC still queued.
    EXPECT_EQ(GetParam().callsInsideNotify == 0 ? 1 : 2, sink->calls);  // queued requests collapse
    EXPECT_EQ(DISPATCH_LEVEL, sink->irql);
    wave->Notify(nullptr);  // no group: nothing to do

    // The sink leaves the group before the test lets go of it, so the group is left with no member
    // when it is released.
    group->RemoveMember(sink);
    sink->Release();
    group->Release();
    wave->Release();
    port->Release();
}

INSTANTIATE_TEST_SUITE_P(Delivery, NotifyTest,
                         ::testing::Values(NotifyCase{platform::ServiceDelivery::Inline, 2},
                                           NotifyCase{platform::ServiceDelivery::Dpc, 0}));

}  // namespace
