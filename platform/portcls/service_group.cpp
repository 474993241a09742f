// Service groups: a list of sinks that a stream's Notify (or a DPC, or a
// timer) asks for service. Members are called at DISPATCH_LEVEL without the
// group's spin lock held: a driver may notify while it holds a lock that its
// service path (CopyTo, CopyFrom) takes on another processor, and a member may
// add or remove members from within its RequestService.
//
// The list stays safe by pinning: a service pass marks the member it calls as
// busy under the lock and reads the next link only after the call, under the
// lock again, while the member is still linked. RemoveMember marks the member
// removed (no pass calls it after that), and unlinks and releases it once no
// pass is inside it: at PASSIVE_LEVEL it waits for that; at DISPATCH_LEVEL
// (from within a service pass, say) the last pass to leave the member does it.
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
    ULONG busy;         // service passes inside the sink's RequestService; under the group's lock
    bool removed;       // RemoveMember was called: no pass enters it any more
    bool unlinkByPass;  // the removal did not wait: the last pass to leave unlinks and releases it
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
        KeInitializeEvent(&left_, NotificationEvent, FALSE);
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
        while (!IsListEmpty(&members_)) freeMember(CONTAINING_RECORD(RemoveHeadList(&members_), ServiceMember, link));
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
        member->busy = 0;
        member->removed = false;
        member->unlinkByPass = false;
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
        const bool mayWait = KeGetCurrentIrql() == PASSIVE_LEVEL;
        KIRQL oldIrql;
        KeAcquireSpinLock(&lock_, &oldIrql);
        ServiceMember* member = findLocked(sink);
        if (member != nullptr) member->removed = true;
        while (member != nullptr && member->busy > 0 && mayWait) {
            // A pass on another processor is inside the member; it sets the
            // event when it leaves.
            KeClearEvent(&left_);
            KeReleaseSpinLock(&lock_, oldIrql);
            KeWaitForSingleObject(&left_, Executive, KernelMode, FALSE, nullptr);
            KeAcquireSpinLock(&lock_, &oldIrql);
        }
        bool unlinked = member != nullptr && member->busy == 0;
        if (unlinked) {
            RemoveEntryList(&member->link);
        } else if (member != nullptr) {
            member->unlinkByPass = true;
        }
        KeReleaseSpinLock(&lock_, oldIrql);
        if (unlinked) freeMember(member);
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

    // Members run at DISPATCH_LEVEL, as they would inside the group's DPC,
    // whichever way the pass was started.
    void serviceMembers() {
        LIST_ENTRY finished;  // members this pass unlinked, released after the pass
        InitializeListHead(&finished);
        KIRQL oldIrql;
        KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
        KeAcquireSpinLockAtDpcLevel(&lock_);
        ServiceMember* member = nextCallableLocked(members_.Flink);
        while (member != nullptr) {
            ++member->busy;
            KeReleaseSpinLockFromDpcLevel(&lock_);
            member->sink->RequestService();
            KeAcquireSpinLockAtDpcLevel(&lock_);
            ServiceMember* next = nextCallableLocked(member->link.Flink);
            if (--member->busy == 0 && member->removed) {
                if (member->unlinkByPass) {
                    RemoveEntryList(&member->link);
                    InsertTailList(&finished, &member->link);
                }
                KeSetEvent(&left_, IO_NO_INCREMENT, FALSE);
            }
            member = next;
        }
        KeReleaseSpinLockFromDpcLevel(&lock_);
        KeLowerIrql(oldIrql);
        while (!IsListEmpty(&finished)) freeMember(CONTAINING_RECORD(RemoveHeadList(&finished), ServiceMember, link));
    }

    // The first member from `entry` on that no removal has claimed.
    ServiceMember* nextCallableLocked(PLIST_ENTRY entry) {
        for (; entry != &members_; entry = entry->Flink) {
            auto* member = CONTAINING_RECORD(entry, ServiceMember, link);
            if (!member->removed) return member;
        }
        return nullptr;
    }

    static void freeMember(ServiceMember* member) {
        member->sink->Release();
        ExFreePoolWithTag(member, kServiceMemberTag);
    }

    ServiceMember* findLocked(PSERVICESINK sink) {
        for (PLIST_ENTRY entry = members_.Flink; entry != &members_; entry = entry->Flink) {
            auto* member = CONTAINING_RECORD(entry, ServiceMember, link);
            if (member->sink == sink && !member->removed) return member;
        }
        return nullptr;
    }

    const platform::ServiceDelivery delivery_;
    KSPIN_LOCK lock_;
    LIST_ENTRY members_;
    KDPC serviceDpc_;
    KDPC timerDpc_;
    KTIMER timer_;
    KEVENT left_;  // set when a pass leaves a removed member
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
