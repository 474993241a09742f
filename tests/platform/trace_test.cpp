/*
 * Checks the tracing layer from the macros to the consumers. A macro first tests the provider's
 * enabled level and flags, which are the union of what attached consumers asked for; a message
 * that passes is formatted and then matched against each consumer's own request. Registration and
 * attachment meet by name in a process-wide registry, in either order, which is why providers here
 * carry a name per test. The later tests need a machine from the fixture, which supplies the
 * record time and keeps account of init and cleanup per owner.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/km/clock.h"
#include "platform/km/irql.h"
#include "platform/trace/wpp.h"
#include "tests/support/machine_fixture.h"

namespace {

using platform::CollectingConsumer;
using platform::TraceProvider;
using platform::TraceRecord;

// These tests assert on the providers' enable state, which a console consumer
// requested through the environment would change; drop the request before the
// registry first reads it.
const bool kConsoleRequestDropped = (unsetenv("UA_TRACE"), true);

constexpr GUID kGuid = {0x6e1f7a30, 0x1b2c, 0x4d5e, {0x8f, 0x90, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6}};

// A provider registered for the scope of a test; names are unique per test so
// that tests never see each other's consumers in the process-wide registry.
class ScopedProvider {
public:
    explicit ScopedProvider(const char* name) : provider(name, kGuid) { platform::registerTraceProvider(provider); }
    // The body runs before the member is destroyed, so the provider is still whole when it leaves
    // the registry.
    ~ScopedProvider() { platform::unregisterTraceProvider(provider); }
    TraceProvider provider;
};

TEST(TraceProviderTest, DisabledCallEvaluatesAndFormatsNothing) {
    ScopedProvider p("t_disabled");
    int evaluated = 0;
    // Counts how often a macro evaluates its arguments. A disabled call must leave the count
    // alone, so callers may pass costly expressions without paying for them when tracing is off.
    auto sideEffect = [&] { return ++evaluated; };

    UA_TRACE_ERROR(p.provider, "value %d", sideEffect());
    EXPECT_EQ(evaluated, 0) << "registered, no consumer";

    {
        CollectingConsumer consumer("t_disabled", TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL);
        UA_TRACE_VERBOSE(p.provider, "value %d", sideEffect());
        // The level matches here but the flag does not, so this call is stopped by the flag test
        // alone; the verbose call above has the general flag and is stopped by its level.
        UA_TRACE(p.provider, TRACE_LEVEL_ERROR, TRACE_FLAG_DATA_DUMP, "value %d", sideEffect());
        EXPECT_EQ(evaluated, 0) << "level or flag not enabled";
        UA_TRACE_ERROR(p.provider, "value %d", sideEffect());
        EXPECT_EQ(evaluated, 1);
        EXPECT_TRUE(consumer.contains(TRACE_LEVEL_ERROR, "value 1"));
    }
    UA_TRACE_ERROR(p.provider, "value %d", sideEffect());
    EXPECT_EQ(evaluated, 1) << "consumer gone";
    EXPECT_EQ(p.provider.enabledFlags(), 0u);
}

TEST(TraceProviderTest, UnregisteredProviderStaysSilentUntilItRegisters) {
    TraceProvider provider("t_lateRegister", kGuid);
    // Attaching to a name that no provider has registered yet is allowed: the request is
    // remembered and takes effect when a provider of that name registers.
    CollectingConsumer consumer("t_lateRegister");
    UA_TRACE_ERROR(provider, "before");
    EXPECT_FALSE(provider.isEnabled(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL));

    platform::registerTraceProvider(provider);
    platform::registerTraceProvider(provider);  // counted: one unregister leaves it registered
    UA_TRACE_ERROR(provider, "during");
    platform::unregisterTraceProvider(provider);
    EXPECT_TRUE(provider.isRegistered());
    platform::unregisterTraceProvider(provider);
    EXPECT_FALSE(provider.isRegistered());
    UA_TRACE_ERROR(provider, "after");

    // The text helper ends each record with a newline, so this also proves that neither of the
    // other two messages arrived.
    EXPECT_EQ(consumer.text(), "during\n");
}

// The attach fields are what the consumer asks for, the other two what the message carries. A
// message is delivered when its level is not above the attach level and the two flag masks share a
// bit. Lower numbers are more severe: attached at error (2), critical (1) passes and warning (3)
// does not.
struct FilterCase {
    UCHAR attachLevel;
    ULONG attachFlags;
    UCHAR level;
    ULONG flags;
    bool delivered;
};

TEST(TraceProviderTest, LevelAndFlagFiltering) {
    // The last rows cover the edges: masks 0x8 and 0x4 share no bit; an empty mask on either side
    // matches nothing, even against all flags; and attaching at level none shuts out critical
    // messages too.
    const FilterCase cases[] = {
        {TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TRACE_LEVEL_CRITICAL, TRACE_FLAG_GENERAL, true},
        {TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, true},
        {TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TRACE_LEVEL_WARNING, TRACE_FLAG_GENERAL, false},
        {TRACE_LEVEL_VERBOSE, TRACE_FLAG_GENERAL, TRACE_LEVEL_VERBOSE, TRACE_FLAG_GENERAL, true},
        {TRACE_LEVEL_VERBOSE, TRACE_FLAG_GENERAL, TRACE_LEVEL_ERROR, TRACE_FLAG_DATA_DUMP, false},
        {TRACE_LEVEL_VERBOSE, TRACE_FLAG_DATA_DUMP, TRACE_LEVEL_VERBOSE, TRACE_FLAG_DATA_DUMP, true},
        // A message with several flags passes when any one of them is enabled.
        {TRACE_LEVEL_VERBOSE, TRACE_FLAG_DATA_DUMP, TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL | TRACE_FLAG_DATA_DUMP, true},
        {TRACE_LEVEL_VERBOSE, 0x8, TRACE_LEVEL_ERROR, 0x4, false},
        {TRACE_LEVEL_VERBOSE, 0, TRACE_LEVEL_CRITICAL, TRACE_FLAG_ALL, false},
        {TRACE_LEVEL_NONE, TRACE_FLAG_ALL, TRACE_LEVEL_CRITICAL, TRACE_FLAG_GENERAL, false},
        {TRACE_LEVEL_VERBOSE, TRACE_FLAG_ALL, TRACE_LEVEL_VERBOSE, 0, false},
    };
    ScopedProvider p("t_filter");
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "attach level " << int(c.attachLevel) << " flags 0x" << std::hex
                                        << c.attachFlags << ", message level " << std::dec << int(c.level)
                                        << " flags 0x" << std::hex << c.flags);
        // Built anew for each case, so the previous case's request is gone and the record count
        // starts from zero.
        CollectingConsumer consumer("t_filter", c.attachLevel, c.attachFlags);
        // With one consumer attached, the provider's enable state is exactly that consumer's
        // request, so this answer and the delivery below must agree.
        EXPECT_EQ(p.provider.isEnabled(c.level, c.flags), c.delivered);
        UA_TRACE(p.provider, c.level, c.flags, "message");
        EXPECT_EQ(consumer.size(), c.delivered ? 1u : 0u);
    }
}

TEST(TraceProviderTest, TwoConsumersEnableTheUnionButEachGetsOnlyWhatItAsked) {
    ScopedProvider p("t_union");
    CollectingConsumer errors("t_union", TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL);
    {
        CollectingConsumer dumps("t_union", TRACE_LEVEL_VERBOSE, TRACE_FLAG_DATA_DUMP);
        // The provider keeps the higher of the two levels and the combined flags. That makes its
        // check a coarse gate, so each consumer's own request has to be tested again at delivery.
        EXPECT_EQ(p.provider.enabledLevel(), TRACE_LEVEL_VERBOSE);
        EXPECT_EQ(p.provider.enabledFlags(), TRACE_FLAG_GENERAL | TRACE_FLAG_DATA_DUMP);

        // Verbose comes from one consumer and the general flag from the other, so neither wants
        // this message: the first refuses the level, the second the flag.
        UA_TRACE(p.provider, TRACE_LEVEL_VERBOSE, TRACE_FLAG_GENERAL, "verbose general");  // the union passes it
        UA_TRACE(p.provider, TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, "error general");
        UA_TRACE(p.provider, TRACE_LEVEL_VERBOSE, TRACE_FLAG_DATA_DUMP, "verbose dump");
        UA_TRACE(p.provider, TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL | TRACE_FLAG_DATA_DUMP, "error both");

        EXPECT_EQ(errors.text(), "error general\nerror both\n");
        EXPECT_EQ(dumps.text(), "verbose dump\nerror both\n");
    }
    // The union is worked out again when a consumer leaves; it must shrink back to what the
    // remaining one asked for.
    EXPECT_EQ(p.provider.enabledLevel(), TRACE_LEVEL_ERROR);
    EXPECT_EQ(p.provider.enabledFlags(), TRACE_FLAG_GENERAL);
}

TEST(TraceProviderTest, AttachingByNameIgnoresCaseAndStarNamesEveryProvider) {
    ScopedProvider a("t_nameA");
    ScopedProvider b("t_nameB");
    CollectingConsumer upper("T_NAMEA", TRACE_LEVEL_ERROR);
    // The star overlaps the consumer attached by name, so provider a serves both, and each still
    // receives its message once.
    CollectingConsumer all("*", TRACE_LEVEL_ERROR);
    UA_TRACE_ERROR(a.provider, "from a");
    UA_TRACE_ERROR(b.provider, "from b");
    EXPECT_EQ(upper.text(), "from a\n");
    EXPECT_EQ(all.text(), "from a\nfrom b\n");
}

TEST(TraceProviderTest, ReattachingReplacesLevelAndFlagsAndDetachByName) {
    ScopedProvider p("t_reattach");
    CollectingConsumer consumer("t_reattach", TRACE_LEVEL_VERBOSE, TRACE_FLAG_ALL);
    // Names compare without regard to case, so this updates the existing attachment instead of
    // adding a second one. Two attachments would deliver the error message twice and keep the
    // level at verbose.
    consumer.attach("T_Reattach", TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL);
    EXPECT_EQ(p.provider.enabledLevel(), TRACE_LEVEL_ERROR);
    UA_TRACE_VERBOSE(p.provider, "verbose");
    UA_TRACE_ERROR(p.provider, "error");
    EXPECT_EQ(consumer.text(), "error\n") << "delivered once, at the new level";

    consumer.detach("t_reattach");
    EXPECT_FALSE(p.provider.isEnabled(TRACE_LEVEL_CRITICAL, TRACE_FLAG_ALL));
}

TEST(TraceProviderTest, RecordCarriesProviderSiteAndThread) {
    ScopedProvider p("t_fields");
    CollectingConsumer consumer("t_fields");
    // The trace call must stay on the very next line, or the line check below fails.
    const int line = __LINE__ + 1;
    UA_TRACE(p.provider, TRACE_LEVEL_WARNING, 0x6, "status 0x%08X in %s", 0xC0000001u, "SetFormat");
    // Joining at once fixes the order of the records: the main thread's is at index 0, this one at
    // index 1.
    std::thread([&] { UA_TRACE_ERROR(p.provider, "other thread"); }).join();

    const std::vector<TraceRecord> records = consumer.records();
    ASSERT_EQ(records.size(), 2u);
    const TraceRecord& r = records[0];
    EXPECT_EQ(r.provider, "t_fields");
    EXPECT_TRUE(IsEqualGUID(r.providerGuid, kGuid));
    EXPECT_EQ(r.level, TRACE_LEVEL_WARNING);
    EXPECT_EQ(r.flags, 0x6u);
    // The record holds the bare file name, whatever path the compiler was given.
    EXPECT_EQ(r.file, "trace_test.cpp");
    EXPECT_EQ(r.line, static_cast<ULONG>(line));
    EXPECT_GE(r.messageNumber, 10u);
    EXPECT_EQ(r.time, 0) << "no machine is live";
    EXPECT_EQ(r.text, "status 0xC0000001 in SetFormat");
    EXPECT_NE(r.threadId, 0u);
    EXPECT_NE(records[1].threadId, r.threadId);
}

TEST(TraceProviderTest, LongMessagesAreFormattedWhole) {
    ScopedProvider p("t_long");
    CollectingConsumer consumer("t_long");
    const std::string longText(3000, 'x');
    UA_TRACE_ERROR(p.provider, "<%s>", longText.c_str());
    // The text is 3002 characters with its brackets and must arrive uncut. The checked access
    // throws if nothing was recorded, which fails the test instead of reading past the end.
    EXPECT_EQ(consumer.records().at(0).text, "<" + longText + ">");
}

// Calling this twice runs the same two call sites again. The two macros must stay on adjacent
// lines, because the test compares their line numbers.
void traceFromTwoSites(const TraceProvider& provider) {
    UA_TRACE_ERROR(provider, "site one");
    UA_TRACE_ERROR(provider, "site two");
}

TEST(TraceProviderTest, MessageNumbersAreDistinctPerCallSiteAndStable) {
    ScopedProvider p("t_numbers");
    CollectingConsumer consumer("t_numbers");
    traceFromTwoSites(p.provider);
    traceFromTwoSites(p.provider);
    for (int i = 0; i < 2; ++i) UA_TRACE_ERROR(p.provider, "loop site");

    // Indices 0 and 1 come from the first call, 2 and 3 from the second, and 4 and 5 from the
    // single site in the loop. Equal numbers are therefore expected for 0 and 2, 1 and 3, and 4
    // and 5.
    const std::vector<TraceRecord> r = consumer.records();
    ASSERT_EQ(r.size(), 6u);
    EXPECT_NE(r[0].messageNumber, r[1].messageNumber);
    EXPECT_EQ(r[0].messageNumber, r[2].messageNumber);
    EXPECT_EQ(r[1].messageNumber, r[3].messageNumber);
    EXPECT_EQ(r[4].messageNumber, r[5].messageNumber);
    EXPECT_NE(r[4].messageNumber, r[0].messageNumber);
    EXPECT_NE(r[4].messageNumber, r[1].messageNumber);
    EXPECT_EQ(r[1].line, r[0].line + 1);
}

TEST(TraceProviderTest, EntryExitAndStatusMacrosNameTheRoutine) {
    ScopedProvider p("t_entry");
    CollectingConsumer consumer("t_entry");
    // The macros take the name of the enclosing function, which inside a lambda is operator(), so
    // the expected text does not depend on the name gtest generates for the test body.
    [&] {
        UA_TRACE_ENTRY(p.provider);
        UA_TRACE_EXIT_STATUS(p.provider, static_cast<NTSTATUS>(0xC000000D));
    }();
    EXPECT_EQ(consumer.count(TRACE_LEVEL_VERBOSE, "--> operator()"), 1u);
    EXPECT_EQ(consumer.count(TRACE_LEVEL_VERBOSE, "<-- operator() 0xC000000D"), 1u);
}

TEST(TraceProviderTest, CollectorMatchHelpers) {
    ScopedProvider p("t_match");
    CollectingConsumer consumer("t_match");
    UA_TRACE_ERROR(p.provider, "open failed 0x%08X", 0xC0000034u);
    UA_TRACE_WARNING(p.provider, "open retried");
    UA_TRACE_ERROR(p.provider, "read failed");
    EXPECT_EQ(consumer.count(TRACE_LEVEL_ERROR), 2u);
    // The text is matched as a substring and the level exactly: the warning also contains "open"
    // but is left out here, while the count without a level finds both.
    EXPECT_EQ(consumer.count(TRACE_LEVEL_ERROR, "open"), 1u);
    EXPECT_EQ(consumer.count("open"), 2u);
    EXPECT_TRUE(consumer.contains(TRACE_LEVEL_WARNING, "retried"));
    EXPECT_FALSE(consumer.contains(TRACE_LEVEL_WARNING, "failed"));
    consumer.clear();
    EXPECT_EQ(consumer.size(), 0u);
}

// Traces to its own provider from inside the delivery callback, the case that would recurse
// without end if nested messages were delivered.
class RetracingConsumer final : public platform::TraceConsumer {
public:
    explicit RetracingConsumer(const TraceProvider& provider) : provider_(provider) {}
    // Detaching here, while the derived part still exists, keeps a delivery from reaching a
    // half-destroyed object.
    ~RetracingConsumer() override { detach(); }
    void onRecord(const platform::TraceEvent&) override {
        // Counted before the nested trace, so a nested delivery would show up as a second record.
        ++records;
        UA_TRACE_ERROR(provider_, "from inside a consumer");
    }
    int records = 0;

private:
    // Held by reference, so the provider has to outlive the consumer; the test declares it first
    // for that reason of scope order.
    const TraceProvider& provider_;
};

TEST(TraceProviderTest, TracingFromInsideAConsumerIsDropped) {
    ScopedProvider p("t_reenter");
    RetracingConsumer consumer(p.provider);
    consumer.attach("t_reenter");
    UA_TRACE_ERROR(p.provider, "outer");
    // One record means the nested message was dropped outright, neither delivered at once nor held
    // back until the outer delivery ended.
    EXPECT_EQ(consumer.records, 1);
}

TEST(TraceProviderTest, ProviderDestroyedWhileRegisteredLeavesTheRegistry) {
    CollectingConsumer consumer("t_unloaded");
    {
        // Goes out of scope without an unregister call, so its destructor alone has to take it out
        // of the registry.
        TraceProvider provider("t_unloaded", kGuid);
        platform::registerTraceProvider(provider);
        UA_TRACE_ERROR(provider, "while loaded");
        auto names = platform::registeredTraceProviders();
        EXPECT_NE(std::find(names.begin(), names.end(), "t_unloaded"), names.end());
    }
    auto names = platform::registeredTraceProviders();
    EXPECT_EQ(std::find(names.begin(), names.end(), "t_unloaded"), names.end());
    consumer.attach("t_unloaded", TRACE_LEVEL_ERROR);  // must not touch the dead provider
    // The record made while the provider lived is still held, so records do not depend on the
    // provider's lifetime.
    EXPECT_EQ(consumer.size(), 1u);
}

TEST(TraceDumpTest, BytesAsHexSequencesSixteenToARecord) {
    ScopedProvider p("t_dump");
    CollectingConsumer consumer("t_dump", TRACE_LEVEL_VERBOSE, TRACE_FLAG_DATA_DUMP);
    const UCHAR small[] = {0x00, 0x01, 0xab, 0xff};
    UA_TRACE_DUMP(p.provider, TRACE_FLAG_DATA_DUMP, small, sizeof(small));
    EXPECT_EQ(consumer.text(), "0x00,0x01,0xab,0xff,\n");

    consumer.clear();
    UCHAR bytes[20];
    // The product is cut to one byte: 15 gives 0xff, 16 gives 0x110 and so 0x10, and 19 gives
    // 0x143 and so 0x43. The second record can therefore be told from a repeat of the first.
    for (UCHAR i = 0; i < 20; ++i) bytes[i] = static_cast<UCHAR>(i * 0x11);
    UA_TRACE_DUMP(p.provider, TRACE_FLAG_DATA_DUMP, bytes, sizeof(bytes));
    const auto records = consumer.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].text,
              "0x00,0x11,0x22,0x33,0x44,0x55,0x66,0x77,0x88,0x99,0xaa,0xbb,0xcc,0xdd,0xee,0xff,");
    EXPECT_EQ(records[1].text, "0x10,0x21,0x32,0x43,");
    EXPECT_EQ(records[0].level, TRACE_LEVEL_VERBOSE);
    // Twenty bytes split into records of 16 and 4, but both come from one call site and so share
    // its message number.
    EXPECT_EQ(records[0].messageNumber, records[1].messageNumber);

    consumer.clear();
    UA_TRACE_DUMP(p.provider, TRACE_FLAG_DATA_DUMP, bytes, 0);
    UA_TRACE_DUMP(p.provider, TRACE_FLAG_GENERAL, bytes, sizeof(bytes));
    EXPECT_EQ(consumer.size(), 0u) << "empty dump, or a flag the consumer did not ask for";
}

// A false result does not mean an empty list: expected holds the requests that are kept even when
// another entry in the text is refused.
struct RequestCase {
    const char* text;
    bool ok;
    std::vector<platform::TraceRequest> expected;
};

TEST(TraceRequestTest, ParsesNamesLevelsAndFlags) {
    // An entry is a name, then an optional level and optional flags, parted by colons; commas or
    // semicolons part the entries. Missing parts mean verbose and all flags. A level may be a word
    // in any case or a number, and flags may be decimal or hex. The refused rows include values
    // one past the range, 256 for a UCHAR level and 0x100000000 for 32-bit flags, as well as an
    // empty name, an empty level and a fourth part.
    const RequestCase cases[] = {
        {"vkm90audio:verbose", true, {{"vkm90audio", TRACE_LEVEL_VERBOSE, TRACE_FLAG_ALL}}},
        {"vkm90audio", true, {{"vkm90audio", TRACE_LEVEL_VERBOSE, TRACE_FLAG_ALL}}},
        {"VKM70ASIO:Error:0x2", true, {{"VKM70ASIO", TRACE_LEVEL_ERROR, 0x2}}},
        {"a:warning, b:info;c:3:17", true,
         {{"a", TRACE_LEVEL_WARNING, TRACE_FLAG_ALL},
          {"b", TRACE_LEVEL_INFORMATION, TRACE_FLAG_ALL},
          {"c", TRACE_LEVEL_WARNING, 17}}},
        {"*:critical:0xFFFFFFFF", true, {{"*", TRACE_LEVEL_CRITICAL, 0xFFFFFFFF}}},
        {"  ", true, {}},
        {"a:loud,b:error", false, {{"b", TRACE_LEVEL_ERROR, TRACE_FLAG_ALL}}},
        {"a:error:zz", false, {}},
        {"a:error:0x100000000", false, {}},
        {"a:256", false, {}},
        {":error", false, {}},
        {"a:error:1:2", false, {}},
        {"a::1", false, {}},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<platform::TraceRequest> requests;
        EXPECT_EQ(platform::parseTraceRequests(c.text, &requests), c.ok);
        // Must stop on a mismatch, because the loop below indexes both lists by the same counter.
        ASSERT_EQ(requests.size(), c.expected.size());
        for (size_t i = 0; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].provider, c.expected[i].provider);
            EXPECT_EQ(requests[i].level, c.expected[i].level);
            EXPECT_EQ(requests[i].flags, c.expected[i].flags);
        }
    }
}

TEST(TraceStreamConsumerTest, PrintsOneLinePerRecord) {
    ScopedProvider p("t_stream");
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    {
        // Scoped so that the consumer is gone before the file is read back and closed. The test
        // closes the file itself; the consumer just borrows it.
        platform::StreamConsumer consumer(file);
        consumer.attach("t_stream", TRACE_LEVEL_ERROR);
        // This message brings its own newline, and the count below expects a single one, so the
        // consumer must not add another.
        UA_TRACE_ERROR(p.provider, "pipe reset failed 0x%08X\n", 0xC0000001u);
        UA_TRACE_VERBOSE(p.provider, "not shown");
    }
    std::rewind(file);
    char buffer[512] = {};
    const size_t n = std::fread(buffer, 1, sizeof(buffer) - 1, file);
    std::fclose(file);
    const std::string out(buffer, n);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The time is zero because no machine is running.
    EXPECT_EQ(out.rfind("[t_stream] 0.0000000 t", 0), 0u) << out;
    EXPECT_NE(out.find(" trace_test.cpp("), std::string::npos) << out;
    EXPECT_NE(out.find(" ERROR: pipe reset failed 0xC0000001\n"), std::string::npos) << out;
}

// ---- on a machine ----

using TraceMachineTest = ua::test::MachineTest;

TEST_F(TraceMachineTest, RecordTimeIsTheMachineClock) {
    ScopedProvider p("t_clock");
    CollectingConsumer consumer("t_clock");
    machine().clock().advanceMs(5);
    UA_TRACE_ERROR(p.provider, "at 5 ms");
    EXPECT_EQ(consumer.records().at(0).time, 5 * platform::kTicksPerMillisecond);
}

TEST_F(TraceMachineTest, InitRegistersAndCleanupUnregisters) {
    TraceProvider provider("t_bind", kGuid);
    // Its address alone serves as the owner; the value is never read.
    int driverObject = 0;
    CollectingConsumer consumer("t_bind");

    WPP_INIT_TRACING(&provider, &driverObject);
    EXPECT_TRUE(machine().trace().isInitialised(provider, &driverObject));
    UA_TRACE_ERROR(provider, "traced");
    WPP_CLEANUP(&provider, &driverObject);
    // Cleanup dropped the only registration, so this message goes nowhere although the consumer is
    // still attached.
    UA_TRACE_ERROR(provider, "after cleanup");

    EXPECT_FALSE(provider.isRegistered());
    EXPECT_EQ(machine().trace().initialisedCount(), 0u);
    EXPECT_EQ(consumer.text(), "traced\n");
}

TEST_F(TraceMachineTest, TwoOwnersShareOneProvider) {
    TraceProvider provider("t_twoOwners", kGuid);
    int first = 0, second = 0;
    WPP_INIT_TRACING(&provider, &first);
    WPP_INIT_TRACING(&provider, &second);
    // Each owner's init holds its own registration, so the first cleanup must leave the provider
    // working for the second owner.
    WPP_CLEANUP(&provider, &first);
    EXPECT_TRUE(provider.isRegistered());
    WPP_CLEANUP(&provider, &second);
    EXPECT_FALSE(provider.isRegistered());
}

using TraceMachineDeathTest = ua::test::MachineTest;

// Static: the provider outlives the machine whose teardown reports it.
TraceProvider g_leakedProvider("t_leaked", kGuid);

TEST_F(TraceMachineDeathTest, TeardownStopsWhenAnInitHadNoCleanup) {
    // The statement runs in a child process, so the missing cleanup stays there and the parent's
    // own teardown finds nothing left over.
    EXPECT_DEATH(
        {
            int driverObject = 0;
            WPP_INIT_TRACING(&g_leakedProvider, &driverObject);
            shutdownMachine();
        },
        "TRACE_NOT_CLEANED_UP: provider t_leaked");
}

TEST_F(TraceMachineDeathTest, InitTwiceForOneOwnerStops) {
    TraceProvider provider("t_twice", kGuid);
    int driverObject = 0;
    // The same provider with the same owner is refused, unlike a second owner, which is accepted,
    // and unlike direct registration, which counts repeats.
    EXPECT_DEATH(
        {
            WPP_INIT_TRACING(&provider, &driverObject);
            WPP_INIT_TRACING(&provider, &driverObject);
        },
        "TRACE_ALREADY_INITIALIZED");
}

TEST_F(TraceMachineDeathTest, CleanupWithoutInitStops) {
    TraceProvider provider("t_noInit", kGuid);
    int driverObject = 0;
    EXPECT_DEATH(WPP_CLEANUP(&provider, &driverObject), "TRACE_NOT_INITIALIZED");
}

TEST_F(TraceMachineDeathTest, InitAbovePassiveLevelStops) {
    TraceProvider provider("t_irql", kGuid);
    int driverObject = 0;
    // The raised level lasts until the scope ends, so init runs at dispatch level and must stop
    // the machine instead of registering.
    EXPECT_DEATH(
        {
            platform::ScopedIrql dispatch(DISPATCH_LEVEL);
            WPP_INIT_TRACING(&provider, &driverObject);
        },
        "IRQL_NOT_LESS_OR_EQUAL");
}

}  // namespace
