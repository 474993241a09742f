// Service groups: members called on request at DISPATCH_LEVEL, held with a
// reference while they are members, delivery in line, by DPC and by timer.
#include <gtest/gtest.h>

#include <functional>

#include "platform/km/clock.h"
#include "platform/km/kernel_core.h"
#include "platform/km/pool.h"
#include "platform/portcls/portcls.h"
#include "platform/portcls/service_group.h"
#include "platform/portcls/stdunk.h"
#include "tests/support/machine_fixture.h"

namespace {

// Exercises service groups through sinks that count their calls and record the IRQL they run at. A
// request enters the group, which calls RequestService on its members: in line by default, from a
// DPC or a timer in the last two tests. Reference counts show who still holds a sink: 1 is the
// test's own, 2 adds a group's. The tests follow those counts as sinks join and leave and as the
// group ends, so a sink's last release comes after the checks that read it.
class CCountingSink : public IServiceSink, public CUnknown {
public:
    DECLARE_STD_UNKNOWN()
    DEFINE_STD_CONSTRUCTOR(CCountingSink)
    void RequestService() override {
        ++calls;
        lastIrql = KeGetCurrentIrql();
        // The hook runs after the counters are updated, so one that changes the group finds this
        // call already counted. An empty std::function would throw when called, hence the test
        // first.
        if (onService) onService();
    }
    int calls = 0;
    // Starts at a value that is neither PASSIVE_LEVEL nor DISPATCH_LEVEL, so an IRQL check cannot
    // pass on a sink that was never called.
    KIRQL lastIrql = 0xFF;
    std::function<void()> onService;
};
NTSTATUS CCountingSink::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (Interface != nullptr && IsEqualGUIDAligned(InterfaceId, IID_IServiceSink)) {
        *Interface = QICAST(PSERVICESINK);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(InterfaceId, Interface);
}

// Nonpaged memory, because RequestService runs at DISPATCH_LEVEL, where a page fault cannot be
// served. The caller owns the one reference taken here and gives it up with Release.
CCountingSink* newSink() {
    auto* sink = new (NonPagedPoolNx, UA_POOL_TAG("Sink")) CCountingSink(nullptr);
    sink->AddRef();
    return sink;
}

class ServiceGroupTest : public ua::test::MachineTest {
protected:
    PSERVICEGROUP newGroup() {
        PSERVICEGROUP group = nullptr;
        // EXPECT and not ASSERT: gtest's fatal macros return void and do not compile in a function
        // with a result.
        EXPECT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_SUCCESS);
        return group;
    }
};

TEST_F(ServiceGroupTest, ARequestCallsEveryMemberOnceAtDispatchLevel) {
    PSERVICEGROUP group = newGroup();
    CCountingSink* first = newSink();
    CCountingSink* second = newSink();
    ASSERT_EQ(group->AddMember(first), STATUS_SUCCESS);
    ASSERT_EQ(group->AddMember(second), STATUS_SUCCESS);

    group->RequestService();
    EXPECT_EQ(first->calls, 1);
    EXPECT_EQ(second->calls, 1);
    EXPECT_EQ(first->lastIrql, DISPATCH_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    group->Release();
    first->Release();
    second->Release();
}

TEST_F(ServiceGroupTest, MembersAreHeldFromAddMemberToRemoveMemberOrTheGroupsEnd) {
    PSERVICEGROUP group = newGroup();
    CCountingSink* kept = newSink();
    CCountingSink* removed = newSink();
    ASSERT_EQ(group->AddMember(kept), STATUS_SUCCESS);
    ASSERT_EQ(group->AddMember(kept), STATUS_SUCCESS);  // already a member: one entry, one reference
    ASSERT_EQ(group->AddMember(removed), STATUS_SUCCESS);
    // One from newSink and one from the group; a second reference for the repeated add would make
    // it 3.
    EXPECT_EQ(kept->GetReferenceCount(), 2);
    EXPECT_EQ(removed->GetReferenceCount(), 2);

    group->RemoveMember(removed);
    group->RemoveMember(removed);  // no longer a member: nothing happens
    EXPECT_EQ(removed->GetReferenceCount(), 1);
    group->RequestService();
    EXPECT_EQ(kept->calls, 1);
    EXPECT_EQ(removed->calls, 0);

    group->Release();
    EXPECT_EQ(kept->GetReferenceCount(), 1);
    kept->Release();
    removed->Release();
    // Checked after the last release of the group and both sinks, so that a member entry or a
    // reference left behind shows as memory still allocated.
    EXPECT_EQ(machine().pool().outstandingCount(), 0u);
}

TEST_F(ServiceGroupTest, AGroupAnswersForItsInterfacesOnly) {
    PSERVICEGROUP group = newGroup();
    void* sink = nullptr;
    void* self = nullptr;
    // A non-null start value gives the later null check its meaning: the failed query has to clear
    // the pointer itself.
    void* other = reinterpret_cast<void*>(0x1);
    ASSERT_EQ(group->QueryInterface(IID_IServiceSink, &sink), STATUS_SUCCESS);
    ASSERT_EQ(group->QueryInterface(IID_IServiceGroup, &self), STATUS_SUCCESS);
    EXPECT_EQ(sink, static_cast<PSERVICESINK>(group));
    EXPECT_EQ(self, group);
    EXPECT_EQ(group->QueryInterface(IID_IDmaChannel, &other), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(other, nullptr);
    static_cast<PSERVICESINK>(sink)->Release();
    group->Release();
    // Three references were out: one from creation and one from each successful query. The two
    // releases above take two, so this one must reach 0.
    EXPECT_EQ(group->Release(), 0u);
}

TEST_F(ServiceGroupTest, AGroupIsAMemberOfAnotherGroup) {
    PSERVICEGROUP outer = newGroup();
    PSERVICEGROUP inner = newGroup();
    CCountingSink* sink = newSink();
    ASSERT_EQ(inner->AddMember(sink), STATUS_SUCCESS);
    ASSERT_EQ(outer->AddMember(inner), STATUS_SUCCESS);
    outer->RequestService();
    EXPECT_EQ(sink->calls, 1);
    outer->Release();
    inner->Release();
    sink->Release();
}

TEST_F(ServiceGroupTest, RefusedArgumentsAndAllocations) {
    EXPECT_EQ(PcNewServiceGroup(nullptr, nullptr), STATUS_INVALID_PARAMETER);
    CCountingSink* outer = newSink();
    PSERVICEGROUP aggregated = reinterpret_cast<PSERVICEGROUP>(0x1);
    EXPECT_EQ(PcNewServiceGroup(&aggregated, outer), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(aggregated, nullptr);
    outer->Release();

    PSERVICEGROUP group = reinterpret_cast<PSERVICEGROUP>(0x1);
    machine().pool().failNthAllocation(1);
    EXPECT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(group, nullptr);

    group = newGroup();
    CCountingSink* sink = newSink();
    EXPECT_EQ(group->AddMember(nullptr), STATUS_INVALID_PARAMETER);
    // Armed after the group and the sink exist, because both come from the same pool; the
    // allocation that fails is then AddMember's own. The refused sink must be left without a group
    // reference and without a place in the group.
    machine().pool().failNthAllocation(1);
    EXPECT_EQ(group->AddMember(sink), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(sink->GetReferenceCount(), 1);
    group->RequestService();
    EXPECT_EQ(sink->calls, 0);
    group->Release();
    sink->Release();
}

TEST_F(ServiceGroupTest, AMemberMayChangeTheGroupFromWithinItsService) {
    PSERVICEGROUP group = newGroup();
    CCountingSink* leaving = newSink();
    CCountingSink* staying = newSink();
    CCountingSink* joining = newSink();
    ASSERT_EQ(group->AddMember(leaving), STATUS_SUCCESS);
    ASSERT_EQ(group->AddMember(staying), STATUS_SUCCESS);
    // The group's lock is not held around a member's call: a member that
    // leaves and brings another in does not find it taken.
    leaving->onService = [&] {
        // The sink is removed while its own call is still on the stack. The test's reference keeps
        // it alive until that call returns.
        group->RemoveMember(leaving);
        EXPECT_EQ(group->AddMember(joining), STATUS_SUCCESS);
    };
    group->RequestService();
    EXPECT_EQ(leaving->calls, 1);
    EXPECT_EQ(staying->calls, 1);
    EXPECT_EQ(joining->calls, 1);  // added behind the pass's place: reached in the same pass
    EXPECT_EQ(leaving->GetReferenceCount(), 1);  // released as the pass left it

    group->RequestService();
    EXPECT_EQ(leaving->calls, 1);
    EXPECT_EQ(staying->calls, 2);
    EXPECT_EQ(joining->calls, 2);
    group->Release();
    for (CCountingSink* sink : {leaving, staying, joining}) EXPECT_EQ(sink->Release(), 0u);
    EXPECT_EQ(machine().pool().outstandingCount(), 0u);
}

// DPCs run only when the test says so, to see what a request leaves queued.
class QueuedServiceGroupTest : public ServiceGroupTest {
protected:
    platform::MachineOptions machineOptions() override {
        platform::MachineOptions options;
        options.threadedDpcs = false;
        return options;
    }
};

TEST_F(QueuedServiceGroupTest, DpcDeliveryCollapsesRequestsIntoOneService) {
    EXPECT_EQ(platform::serviceGroupDelivery(), platform::ServiceDelivery::Inline);
    platform::setServiceGroupDelivery(platform::ServiceDelivery::Dpc);
    PSERVICEGROUP group = newGroup();
    CCountingSink* sink = newSink();
    ASSERT_EQ(group->AddMember(sink), STATUS_SUCCESS);

    group->RequestService();
    // The group's DPC is already queued from the first request, and a queued DPC is not queued a
    // second time, so one call answers both.
    group->RequestService();
    EXPECT_EQ(sink->calls, 0);
    machine().kernel().runPendingDpcs();
    EXPECT_EQ(sink->calls, 1);
    EXPECT_EQ(sink->lastIrql, DISPATCH_LEVEL);

    group->RequestService();  // still queued when the group goes: it never runs
    group->Release();
    machine().kernel().runPendingDpcs();
    EXPECT_EQ(sink->calls, 1);
    sink->Release();
}

TEST_F(QueuedServiceGroupTest, DelayedServiceFiresAtItsDueTimeUnlessCancelled) {
    PSERVICEGROUP group = newGroup();
    CCountingSink* sink = newSink();
    ASSERT_EQ(group->AddMember(sink), STATUS_SUCCESS);
    group->SupportDelayedService();
    // Negative due times are relative, in units of 100 ns: 10 ms is 10 * 10,000 = 100,000 units.
    // The cast keeps the bit pattern of the negative number.
    const ULONGLONG tenMsFromNow = static_cast<ULONGLONG>(-10 * 10'000LL);

    group->RequestDelayedService(tenMsFromNow);
    machine().clock().advanceMs(9);
    machine().kernel().runPendingDpcs();
    EXPECT_EQ(sink->calls, 0);
    machine().clock().advanceMs(1);
    machine().kernel().runPendingDpcs();
    EXPECT_EQ(sink->calls, 1);

    group->RequestDelayedService(tenMsFromNow);
    group->CancelDelayedService();
    machine().clock().advanceMs(20);
    machine().kernel().runPendingDpcs();
    EXPECT_EQ(sink->calls, 1);

    group->RequestDelayedService(tenMsFromNow);  // pending when the group goes
    // The timer is still set here. The clock then moves past its due time to show that nothing
    // reaches the sink of a group that has gone.
    group->Release();
    machine().clock().advanceMs(20);
    machine().kernel().runPendingDpcs();
    EXPECT_EQ(sink->calls, 1);
    sink->Release();
}

}  // namespace
