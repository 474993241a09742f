/*
 * Stresses trace delivery from several threads at once. One test checks that a steady consumer
 * gets every message, in order per thread, while another consumer and a second provider come and
 * go. The other checks that a consumer's record count stands still once its detach has returned,
 * although tracing goes on. Tracer threads are joined before the final checks, so no record can
 * still be in flight then.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <latch>
#include <map>
#include <thread>
#include <vector>

#include "platform/trace/wpp.h"

namespace {

using platform::CollectingConsumer;
using platform::TraceProvider;

constexpr GUID kGuid = {0x0c3d8e21, 0x7a4b, 0x4f10, {0x9e, 0x2d, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};

TEST(TraceConcurrencyTest, ThreadsTraceIntoOneConsumerWhileOthersAttachAndDetach) {
    constexpr int kThreads = 8;
    constexpr int kMessages = 2000;
    TraceProvider provider("c_many", kGuid);
    TraceProvider other("c_other", kGuid);
    platform::registerTraceProvider(provider);
    CollectingConsumer consumer("c_many", TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL);

    // Eight tracers and the churn thread make nine arrivals, so the churn overlaps the tracing
    // instead of finishing before it.
    std::latch start(kThreads + 1);
    std::atomic<bool> done{false};
    std::thread churn([&] {
        start.arrive_and_wait();
        for (int round = 0; round < 500 && !done.load(); ++round) {
            // Lives for one round, so the provider's enabled level and flags widen and shrink
            // again while the tracers read them.
            CollectingConsumer passer("c_many", TRACE_LEVEL_VERBOSE, TRACE_FLAG_DATA_DUMP);
            platform::registerTraceProvider(other);
            platform::unregisterTraceProvider(other);
        }
    });
    std::vector<std::thread> tracers;
    for (int t = 0; t < kThreads; ++t) {
        tracers.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kMessages; ++i) {
                UA_TRACE_ERROR(provider, "%d %d", t, i);
                UA_TRACE_VERBOSE(provider, "never collected %d", i);  // the churned consumer's level, not ours
            }
        });
    }
    for (auto& thread : tracers) thread.join();
    done.store(true);
    churn.join();

    const auto records = consumer.records();
    ASSERT_EQ(records.size(), static_cast<size_t>(kThreads * kMessages));
    std::map<int, int> next;
    std::map<int, ULONG> threadIds;
    for (const auto& r : records) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(r.text.c_str(), "%d %d", &t, &i), 2) << r.text;
        // A new map entry starts at zero, so each thread's messages must run 0, 1, 2 and so on; a
        // lost, repeated or swapped one fails here.
        EXPECT_EQ(i, next[t]++) << "thread " << t << " out of order";
        auto [it, fresh] = threadIds.emplace(t, r.threadId);
        if (!fresh) {
            EXPECT_EQ(it->second, r.threadId);
        }
    }
    EXPECT_EQ(threadIds.size(), static_cast<size_t>(kThreads));
    platform::unregisterTraceProvider(provider);
}

TEST(TraceConcurrencyTest, NoRecordArrivesAfterDetachReturns) {
    TraceProvider provider("c_detach", kGuid);
    platform::registerTraceProvider(provider);
    CollectingConsumer keeper("c_detach", TRACE_LEVEL_ERROR);
    CollectingConsumer leaver("c_detach", TRACE_LEVEL_ERROR);

    std::atomic<bool> stop{false};
    std::vector<std::thread> tracers;
    for (int t = 0; t < 4; ++t) {
        tracers.emplace_back([&] {
            while (!stop.load()) UA_TRACE_ERROR(provider, "tick");
        });
    }
    // Let both consumers receive something before the detach.
    while (leaver.size() < 100) std::this_thread::yield();
    leaver.detach();
    const size_t atDetach = leaver.size();
    // The keeper must gain 100 more records after this point, which proves that tracing went on
    // after the detach; without that, an unchanged leaver count would show nothing.
    const size_t keeperAtDetach = keeper.size();
    while (keeper.size() < keeperAtDetach + 100) std::this_thread::yield();
    stop.store(true);
    for (auto& thread : tracers) thread.join();

    EXPECT_EQ(leaver.size(), atDetach);
    platform::unregisterTraceProvider(provider);
}

}  // namespace
