// The position clock: its arithmetic on hand-made sequences of updates and
// queries (counter 10 MHz), the monotony of its answers under bursts, stalls
// and jitter, and the class's counter, re-base and timing callback on the
// machine's manual clock.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kernel/adapter/position_clock.h"
#include "platform/km/clock.h"
#include "tests/support/machine_fixture.h"

namespace {

constexpr LONGLONG kFrequency = 10'000'000;
constexpr LONGLONG kMs = kFrequency / 1000;

struct Step {
    enum Kind { Update, Query, Start } kind;
    LONGLONG at;         // counter value
    ULONG bytes = 0;     // Update
    ULONG ms = 0;        // Update
    LONG expected = -1;  // Query; -1: not checked
};

struct ClockCase {
    const char* name;
    ULONG bufferSize;
    std::vector<Step> steps;
};

void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }

class PositionClockArithmetic : public ::testing::TestWithParam<ClockCase> {};

TEST_P(PositionClockArithmetic, AnswersAsExpected) {
    const ClockCase& c = GetParam();
    PositionClockState s;
    PositionClockReset(s, c.bufferSize, kFrequency);
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        switch (step.kind) {
        case Step::Update:
            PositionClockUpdate(s, step.at, step.bytes, step.ms);
            break;
        case Step::Start:
            s.rebase = 1;
            break;
        case Step::Query: {
            const ULONG position = PositionClockRead(s, step.at);
            if (step.expected >= 0) {
                EXPECT_EQ(position, static_cast<ULONG>(step.expected));
            }
            break;
        }
        }
    }
}

const LONGLONG T = 1'000'000;  // an arbitrary start of the counter

INSTANTIATE_TEST_SUITE_P(
    Sequences, PositionClockArithmetic,
    ::testing::Values(
        ClockCase{"QueryBeforeAnyUpdateIsZero", 19200, {{Step::Query, T, 0, 0, 0}}},
        ClockCase{"InterpolatesTowardTheCountedBytes",
                  19200,
                  {{Step::Update, T, 1920, 10},
                   {Step::Query, T, 0, 0, 0},
                   {Step::Query, T + 50000, 0, 0, 960},
                   {Step::Query, T + 75000, 0, 0, 1440},  // from the 960 reported before
                   {Step::Query, T + 100000, 0, 0, 1920},
                   {Step::Query, T + 500000, 0, 0, 1920}}},  // stops at the counted total
        ClockCase{"OldPositionIsTheBase",
                  19200,
                  {{Step::Update, T, 1920, 10},
                   {Step::Update, T + 10 * kMs, 1920, 10},
                   {Step::Query, T + 10 * kMs, 0, 0, 1920},
                   {Step::Start, 0},
                   {Step::Update, T + 20 * kMs, 1920, 10},
                   {Step::Query, T + 25 * kMs, 0, 0, 3840 + 960}}},
        ClockCase{"LaterUpdatesPredictWithTheRebaseDuration",
                  192000,
                  {{Step::Update, T, 1920, 10},
                   {Step::Update, T + 10 * kMs, 1920, 1},  // nextTime = + 10 ms, not 1 ms
                   {Step::Query, T + 10 * kMs, 0, 0, 1920},
                   {Step::Query, T + 15 * kMs, 0, 0, 2880}}},
        ClockCase{"FoldsIntoTheBuffer",
                  19200,
                  {{Step::Update, T, 20000, 10}, {Step::Query, T + 20 * kMs, 0, 0, 800}}},
        // Completions that arrive in a burst, a query after the predicted end,
        // then the next update: the answer must not fall back (it would be 3840
        // after 5760, which the port takes as a wrap of the whole buffer).
        ClockCase{"ABurstAndAStallNeverRunBackwards",
                  192000,
                  {{Step::Update, T, 1920, 10},
                   {Step::Update, T + 10, 1920, 10},
                   {Step::Update, T + 20, 1920, 10},
                   {Step::Query, T + 100020, 0, 0, 5760},
                   {Step::Update, T + 100030, 1920, 10},
                   {Step::Query, T + 100040, 0, 0, 5760},
                   {Step::Query, T + 200030, 0, 0, 7680}}},
        ClockCase{"NoBufferAnswersZero", 0, {{Step::Update, T, 1920, 10}, {Step::Query, T + 200000, 0, 0, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Random transfer timings (jitter, bursts, stalls) and query times, in a
// buffer too large to wrap: the answers never decrease and never pass the
// counted total, and reach it once the last prediction has passed.
TEST(PositionClockProperty, AnswersNeverDecreaseNorPassTheCount) {
    for (LONGLONG frequency : {kFrequency, LONGLONG{3000000000}}) {
        SCOPED_TRACE(frequency);
        std::mt19937 random(7);
        PositionClockState s;
        PositionClockReset(s, 0x80000000u, frequency);
        LONGLONG now = 1;
        ULONG counted = 0, last = 0;
        const LONGLONG ms = frequency / 1000;
        for (int i = 0; i < 20000; ++i) {
            switch (random() % 4) {
            case 0:
            case 1: {
                const ULONG bytes = 1536 + random() % 8 * 4;
                PositionClockUpdate(s, now, bytes, 8);
                counted += bytes;
                break;
            }
            case 2: {
                const ULONG position = PositionClockRead(s, now);
                ASSERT_GE(position, last) << "query " << i;
                ASSERT_LE(position, counted) << "query " << i;
                last = position;
                break;
            }
            default:
                if (random() % 50 == 0) s.rebase = 1;
                break;
            }
            // Mostly within a transfer's time, sometimes a burst (0) or a stall of a second.
            const ULONG pick = random() % 20;
            now += pick == 0 ? 0 : pick == 1 ? 1000 * ms : static_cast<LONGLONG>(random() % (9 * ms));
        }
        EXPECT_EQ(PositionClockRead(s, now + 1000 * ms), counted);
    }
}

// ---- The class on the machine's clock ------------------------------------------------

class FakeTiming : public IUSBAudioTimingCallback {
public:
    explicit FakeTiming(BOOLEAN keep) : keep_(keep) {}
    HRESULT QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    BOOLEAN OnTimingUpdate(ULONG elapsedMs, ULONG position) override {
        reports.push_back({elapsedMs, position});
        return keep_;
    }
    LONG refs = 0;
    std::vector<std::pair<ULONG, ULONG>> reports;

private:
    BOOLEAN keep_;
};

class PositionClockTest : public ua::test::MachineTest {};

TEST_F(PositionClockTest, FollowsThePerformanceCounter) {
    CUSBAudioPositionClock clock;
    clock.Init(FALSE, 19200, 4);
    EXPECT_EQ(clock.GetPosition(), 0u);
    clock.Update(1920, 10);  // re-base now
    machine().clock().advanceMs(5);
    EXPECT_EQ(clock.GetPosition(), 960u);
    machine().clock().advanceMs(20);
    EXPECT_EQ(clock.GetPosition(), 1920u);
    clock.Init(FALSE, 19200, 4);  // back to 0, a re-base pending
    EXPECT_EQ(clock.GetPosition(), 0u);
}

TEST_F(PositionClockTest, TimingCallbackHearsOnceOrOnEveryQuery) {
    for (BOOLEAN keep : {FALSE, TRUE}) {
        SCOPED_TRACE(keep ? "keeps" : "drops");
        FakeTiming timing(keep);
        {
            CUSBAudioPositionClock clock;
            clock.Init(FALSE, 19200, 4);
            clock.SetTimingCallback(&timing);
            EXPECT_EQ(timing.refs, 1);
            clock.Update(1920, 10);
            machine().clock().advanceMs(3);
            clock.GetPosition();
            machine().clock().advanceMs(4);
            clock.GetPosition();
            ASSERT_EQ(timing.reports.size(), keep ? 2u : 1u);
            EXPECT_EQ(timing.reports[0].first, 3u);  // ms since the re-base
            EXPECT_EQ(timing.reports[0].second, 576u);
            if (keep) {
                EXPECT_EQ(timing.reports[1].first, 7u);
            }
            EXPECT_EQ(timing.refs, keep ? 1 : 0);
        }
        EXPECT_EQ(timing.refs, 0) << "the clock's end releases what it holds";
    }
}

TEST_F(PositionClockTest, ReplacingTheTimingCallbackReleasesTheEarlierOne) {
    FakeTiming first(TRUE), second(TRUE);
    CUSBAudioPositionClock clock;
    clock.Init(FALSE, 19200, 4);
    clock.SetTimingCallback(&first);
    clock.SetTimingCallback(&second);
    EXPECT_EQ(first.refs, 0);
    EXPECT_EQ(second.refs, 1);
    clock.ReleaseTimingCallback();
    EXPECT_EQ(second.refs, 0);
    EXPECT_FALSE(clock.HasTimingCallback());
}

}  // namespace
