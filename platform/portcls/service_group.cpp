// Service groups: a list of sinks that a stream's Notify (or a DPC, or a
// timer) asks for service. The members are called at DISPATCH_LEVEL under the
// group's spin lock, so a member taken out by RemoveMember is never called
// afterwards and its last reference is dropped by the caller of RemoveMember,
// not inside a service pass. A member must not add or remove members from
// within its RequestService (the lock is held; the machine stops).
#include "platform/portcls/service_group.h"

#include <atomic>

#include "platform/km/irql.h"
#include "platform/km/ke.h"
#include "platform/km/machine_local.h"
#include "platform/portcls/portcls.h"
#include "platform/portcls/stdunk.h"

namespace {

constexpr ULONG kServiceGroupTag = UA_POOL_TAG("PcSg");
constexpr ULONG kServiceMemberTag = UA_POOL_TAG("PcSm");

struct ServiceGroupSettings {
    std::atomic<platform::ServiceDelivery> delivery{platform::ServiceDelivery::Inline};
};
platform::MachineLocal<ServiceGroupSettings> g_settings;

struct ServiceMember {
    LIST_ENTRY link;
    PSERVICESINK sink;  // referenced
};

class CServiceGroup final : public IServiceGroup, public CUnknown {
public:
    DECLARE_STD_UNKNOWN()

    explicit CServiceGroup(platform::ServiceDelivery delivery) : CUnknown(nullptr), delivery_(delivery) {
        KeInitializeSpinLock(&lock_);
        InitializeListHead(&members_);
        KeInitializeDpc(&serviceDpc_, serviceDpcRoutine, this);
        KeInitializeDpc(&timerDpc_, serviceDpcRoutine, this);
        KeInitializeTimer(&timer_);
    }

    ~CServiceGroup() override {
        if (queuedService_.load()) {
            // A DPC of ours may still be queued or running on another processor.
            platform::requireIrqlAtMost(PASSIVE_LEVEL, "the last release of a service group that queued service");
            KeCancelTimer(&timer_);
            KeRemoveQueueDpc(&timerDpc_);
            KeRemoveQueueDpc(&serviceDpc_);
            KeFlushQueuedDpcs();
        }
        while (!IsListEmpty(&members_)) {
            auto* member = CONTAINING_RECORD(RemoveHeadList(&members_), ServiceMember, link);
            member->sink->Release();
            ExFreePoolWithTag(member, kServiceMemberTag);
        }
    }

    void RequestService() override {
        if (delivery_ == platform::ServiceDelivery::Inline) {
            serviceMembers();
            return;
        }
        queuedService_.store(true);
        KeInsertQueueDpc(&serviceDpc_, nullptr, nullptr);
    }

    NTSTATUS AddMember(PSERVICESINK sink) override {
        if (sink == nullptr) return STATUS_INVALID_PARAMETER;
        auto* member = static_cast<ServiceMember*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(ServiceMember),
                                                                         kServiceMemberTag));
        if (member == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        member->sink = sink;
        sink->AddRef();
        bool added = false;
        KIRQL oldIrql;
        KeAcquireSpinLock(&lock_, &oldIrql);
        if (findLocked(sink) == nullptr) {
            InsertTailList(&members_, &member->link);
            added = true;
        }
        KeReleaseSpinLock(&lock_, oldIrql);
        if (!added) {  // a member already: it keeps its one entry and reference
            sink->Release();
            ExFreePoolWithTag(member, kServiceMemberTag);
        }
        return STATUS_SUCCESS;
    }

    void RemoveMember(PSERVICESINK sink) override {
        KIRQL oldIrql;
        KeAcquireSpinLock(&lock_, &oldIrql);
        ServiceMember* member = findLocked(sink);
        if (member != nullptr) RemoveEntryList(&member->link);
        KeReleaseSpinLock(&lock_, oldIrql);
        if (member == nullptr) return;
        member->sink->Release();
        ExFreePoolWithTag(member, kServiceMemberTag);
    }

    // The timer is always ready; the call only says the group will be asked for delayed service.
    void SupportDelayedService() override {}

    void RequestDelayedService(ULONGLONG delay) override {
        queuedService_.store(true);
        LARGE_INTEGER dueTime;
        dueTime.QuadPart = static_cast<LONGLONG>(delay);
        KeSetTimer(&timer_, dueTime, &timerDpc_);
    }

    void CancelDelayedService() override { KeCancelTimer(&timer_); }

private:
    static VOID serviceDpcRoutine(PKDPC, PVOID context, PVOID, PVOID) {
        static_cast<CServiceGroup*>(context)->serviceMembers();
    }

    void serviceMembers() {
        KIRQL oldIrql;
        KeAcquireSpinLock(&lock_, &oldIrql);
        for (PLIST_ENTRY entry = members_.Flink; entry != &members_; entry = entry->Flink) {
            CONTAINING_RECORD(entry, ServiceMember, link)->sink->RequestService();
        }
        KeReleaseSpinLock(&lock_, oldIrql);
    }

    ServiceMember* findLocked(PSERVICESINK sink) {
        for (PLIST_ENTRY entry = members_.Flink; entry != &members_; entry = entry->Flink) {
            auto* member = CONTAINING_RECORD(entry, ServiceMember, link);
            if (member->sink == sink) return member;
        }
        return nullptr;
    }

    const platform::ServiceDelivery delivery_;
    KSPIN_LOCK lock_;
    LIST_ENTRY members_;
    KDPC serviceDpc_;
    KDPC timerDpc_;
    KTIMER timer_;
    std::atomic<bool> queuedService_{false};  // a DPC or the timer was ever used
};

NTSTATUS CServiceGroup::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (Interface == nullptr) return STATUS_INVALID_PARAMETER;
    if (IsEqualGUIDAligned(InterfaceId, IID_IServiceGroup) || IsEqualGUIDAligned(InterfaceId, IID_IServiceSink)) {
        *Interface = QICAST(PSERVICEGROUP);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(InterfaceId, Interface);
}

}  // namespace

namespace platform {

void setServiceGroupDelivery(ServiceDelivery delivery) { g_settings.get().delivery.store(delivery); }

ServiceDelivery serviceGroupDelivery() { return g_settings.get().delivery.load(); }

}  // namespace platform

NTSTATUS PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown) {
    platform::requireIrqlAtMost(PASSIVE_LEVEL, "PcNewServiceGroup");
    if (OutServiceGroup == nullptr) return STATUS_INVALID_PARAMETER;
    *OutServiceGroup = nullptr;
    // An aggregating outer would need the group's non-delegating unknown, which
    // a PSERVICEGROUP cannot carry; groups here stand alone.
    if (OuterUnknown != nullptr) return STATUS_INVALID_PARAMETER;
    auto* group = new (NonPagedPoolNx, kServiceGroupTag) CServiceGroup(platform::serviceGroupDelivery());
    if (group == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *OutServiceGroup = group;
    group->AddRef();
    return STATUS_SUCCESS;
}
