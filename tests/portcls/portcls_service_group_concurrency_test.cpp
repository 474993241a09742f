// Service groups under concurrent requests: members come and go while other
// threads ask for service, and a group in DPC delivery goes away while its DPC
// may be queued or running.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/portcls/portcls.h"
#include "platform/portcls/service_group.h"
#include "platform/portcls/stdunk.h"
#include "tests/support/machine_fixture.h"

namespace {

class CWatchedSink : public IServiceSink, public CUnknown {
public:
    DECLARE_STD_UNKNOWN()
    DEFINE_STD_CONSTRUCTOR(CWatchedSink)
    void RequestService() override {
        if (removed.load()) calledAfterRemoval.store(true);
        calls.fetch_add(1);
        if (holdInService.load()) {
            inService.store(true);
            spinUntil(released);
        }
    }
    // Bounded, so that a broken group fails the test instead of hanging it.
    static bool spinUntil(const std::atomic<bool>& flag, std::chrono::seconds limit = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!flag.load()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::yield();
        }
        return true;
    }
    std::atomic<bool> removed{false};
    std::atomic<bool> calledAfterRemoval{false};
    std::atomic<long> calls{0};
    std::atomic<bool> holdInService{false};  // RequestService waits for `released`
    std::atomic<bool> inService{false};
    std::atomic<bool> released{false};
};
// Adds no interface of its own; whatever CUnknown does not answer is refused.
NTSTATUS CWatchedSink::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    return CUnknown::NonDelegatingQueryInterface(InterfaceId, Interface);
}

CWatchedSink* newSink() {
    auto* sink = new (NonPagedPoolNx, UA_POOL_TAG("Sink")) CWatchedSink(nullptr);
    // The object starts with a count of zero, so this takes the caller's reference, which the test
    // gives back with Release.
    sink->AddRef();
    return sink;
}

using ServiceGroupConcurrencyTest = ua::test::MachineTest;

TEST_F(ServiceGroupConcurrencyTest, AMemberRemovedWhileOthersRequestServiceIsNeverCalledAgain) {
    constexpr int kRequesters = 4;
    constexpr int kRequests = 2000;
    constexpr int kChurn = 300;
    PSERVICEGROUP group = nullptr;
    ASSERT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_SUCCESS);
    CWatchedSink* stable = newSink();
    ASSERT_EQ(group->AddMember(stable), STATUS_SUCCESS);

    std::atomic<bool> violation{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kRequesters; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRequests; ++i) group->RequestService();
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < kChurn; ++i) {
            CWatchedSink* transient = newSink();
            // Worker threads record trouble in a flag, which the main thread checks after joining
            // them.
            if (group->AddMember(transient) != STATUS_SUCCESS) violation.store(true);
            group->RemoveMember(transient);
            // This order matters. Marking the sink before RemoveMember returned would count a
            // legitimate call that was still running as a violation.
            transient->removed.store(true);
            group->RequestService();
            if (transient->calledAfterRemoval.load()) violation.store(true);
            // The test's own reference keeps the sink alive until its flag has been read; the
            // group's reference ended with the removal.
            transient->Release();
        }
    });
    for (std::thread& thread : threads) thread.join();

    EXPECT_FALSE(violation.load());
    // Inline delivery loses no request: 4 threads with 2000 requests each, plus 300 from the churn
    // thread, make 8300 calls to the member that stays.
    EXPECT_EQ(stable->calls.load(), static_cast<long>(kRequesters) * kRequests + kChurn);
    group->Release();
    EXPECT_EQ(stable->GetReferenceCount(), 1);
    stable->Release();
}

// A driver notifies in line while it holds a lock that the port's service path
// takes, and another processor's service pass waits for that lock inside a
// member. The notifying processor must not wait for the group: here the member
// on the other processor holds on until the notify returns (or gives up after
// a deadline, so that the old fault fails instead of hanging).
TEST_F(ServiceGroupConcurrencyTest, ANotifyDoesNotWaitForAnotherProcessorsServicePass) {
    PSERVICEGROUP group = nullptr;
    ASSERT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_SUCCESS);
    CWatchedSink* sink = newSink();
    ASSERT_EQ(group->AddMember(sink), STATUS_SUCCESS);
    sink->holdInService.store(true);
    std::thread other([&] { group->RequestService(); });
    ASSERT_TRUE(CWatchedSink::spinUntil(sink->inService));
    sink->holdInService.store(false);  // the notifying processor's own pass goes straight through

    std::atomic<bool> notified{false};
    std::thread notifier([&] {
        group->RequestService();
        notified.store(true);
    });
    // Shorter than the member's own limit, so that a notify held up by the pass fails here.
    EXPECT_TRUE(CWatchedSink::spinUntil(notified, std::chrono::seconds(5)))
        << "the notify waited for the other processor's pass";
    sink->released.store(true);
    notifier.join();
    other.join();
    EXPECT_EQ(sink->calls.load(), 2);
    group->Release();
    EXPECT_EQ(sink->GetReferenceCount(), 1);
    sink->Release();
}

// RemoveMember at PASSIVE_LEVEL returns only after a pass that is inside the
// member has left it.
TEST_F(ServiceGroupConcurrencyTest, RemoveMemberWaitsForAPassInsideTheMember) {
    PSERVICEGROUP group = nullptr;
    ASSERT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_SUCCESS);
    CWatchedSink* sink = newSink();
    ASSERT_EQ(group->AddMember(sink), STATUS_SUCCESS);
    sink->holdInService.store(true);
    std::thread pass([&] { group->RequestService(); });
    ASSERT_TRUE(CWatchedSink::spinUntil(sink->inService));
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        group->RemoveMember(sink);
        removed.store(true);
    });
    // A window to see a removal that does not wait; a waiting one never shows here.
    auto windowEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    while (std::chrono::steady_clock::now() < windowEnd) {
        ASSERT_FALSE(removed.load()) << "RemoveMember returned while the member was being called";
        std::this_thread::yield();
    }
    sink->released.store(true);
    pass.join();
    remover.join();
    EXPECT_EQ(sink->GetReferenceCount(), 1);
    group->RequestService();
    EXPECT_EQ(sink->calls.load(), 1);
    group->Release();
    sink->Release();
}

TEST_F(ServiceGroupConcurrencyTest, AGroupInDpcDeliveryGoesAwayWhileItsDpcIsInFlight) {
    platform::setServiceGroupDelivery(platform::ServiceDelivery::Dpc);
    for (int round = 0; round < 50; ++round) {
        PSERVICEGROUP group = nullptr;
        ASSERT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_SUCCESS);
        CWatchedSink* sink = newSink();
        ASSERT_EQ(group->AddMember(sink), STATUS_SUCCESS);

        std::vector<std::thread> requesters;
        for (int t = 0; t < 3; ++t) {
            requesters.emplace_back([group] {
                for (int i = 0; i < 100; ++i) group->RequestService();
            });
        }
        // All requesters must be finished before the release, because they use the group without
        // holding references of their own.
        for (std::thread& thread : requesters) thread.join();
        group->Release();  // waits out a DPC that is still queued or running
        sink->removed.store(true);

        machine().settle();
        EXPECT_FALSE(sink->calledAfterRemoval.load()) << "round " << round;
        // An upper bound, not an exact count: 3 threads make 300 requests, but requests that find
        // the DPC already queued merge into one service.
        EXPECT_LE(sink->calls.load(), 300);
        EXPECT_EQ(sink->GetReferenceCount(), 1);
        sink->Release();
    }
}

TEST_F(ServiceGroupConcurrencyTest, TheLastReleaseWaitsForTheGroupsRunningDpc) {
    platform::setServiceGroupDelivery(platform::ServiceDelivery::Dpc);
    PSERVICEGROUP group = nullptr;
    ASSERT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_SUCCESS);
    CWatchedSink* sink = newSink();
    ASSERT_EQ(group->AddMember(sink), STATUS_SUCCESS);
    // Set before the request, or the DPC could pass through the sink without stopping.
    sink->holdInService.store(true);
    group->RequestService();
    ASSERT_TRUE(CWatchedSink::spinUntil(sink->inService));

    std::atomic<bool> releaseReturned{false};
    // The release is expected to block, so it runs on its own thread and leaves this one free to
    // let the sink go.
    std::thread releaser([&] {
        group->Release();
        releaseReturned.store(true);
    });
    // A window to see a release that does not wait; a waiting one never shows here.
    auto windowEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    while (std::chrono::steady_clock::now() < windowEnd) {
        ASSERT_FALSE(releaseReturned.load()) << "the group went while its DPC was still serving";
        std::this_thread::yield();
    }
    // Must come before the join: the releaser waits for the DPC, and the DPC waits for this flag.
    sink->released.store(true);
    releaser.join();
    EXPECT_TRUE(releaseReturned.load());
    EXPECT_EQ(sink->GetReferenceCount(), 1);
    sink->Release();
}

}  // namespace
