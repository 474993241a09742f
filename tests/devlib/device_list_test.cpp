// Unit enumeration and queries against scripted units on the machine: which
// interfaces become records, what each record holds, the probes and opens it
// costs, the selection rules and the rate change.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "platform/trace/trace.h"
#include "platform/win32/faults.h"
#include "platform/win32/mmdeviceapi.h"
#include "platform/win32/objbase.h"
#include "platform/win32/process.h"
#include "platform/win32/setupapi.h"
#include "tests/devlib/fake_unit.h"
#include "tests/support/machine_fixture.h"
#include "user/devlib/device_list.h"
#include "user/devlib/devlib_trace.h"

namespace {

using ua::test::FakeUnit;
using ua::test::FakeUnitConfig;
using ua::test::FakeUnitDriver;

// Folds ASCII letters only, by adding 32 ('A' is 65, 'a' is 97); digits, separators and other
// characters pass through unchanged.
std::u16string lower(std::u16string text) {
    for (char16_t& c : text) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    }
    return text;
}

// What the library must derive from a unit's wave interface path.
std::u16string expectedAsioPath(const FakeUnit& unit) {
    // Lower-casing comes first so that a reference string such as WAVE_48000 is found too.
    // Everything from "\wave" on is replaced, rate suffix included. Without a "\wave" the whole
    // path would be kept, so this is for wave interfaces only.
    std::u16string path = lower(unit.interfacePath());
    return path.substr(0, path.find(u"\\wave")) + u"\\asio";
}

// Picks the stream format queries out of the unit's call log and keeps their order, so a test can
// compare both which rates were probed and in what sequence.
std::vector<ULONG> probedRates(const FakeUnit& unit) {
    std::vector<ULONG> rates;
    for (const auto& call : unit.calls()) {
        if (call.code == IOCTL_ASIO_GET_STREAM_FORMAT) rates.push_back(call.rate);
    }
    return rates;
}

// The default range covers six of the rates the library probes, 44100 to 192000, which is why
// several tests expect six entries.
FakeUnitConfig unitAt(std::u16string instance, RateRange range = {44100, 192000}) {
    FakeUnitConfig config;
    config.instancePath = std::move(instance);
    config.range = range;
    return config;
}

// Holds the machine, the unit driver, a second driver for foreign units and the application
// process. Library calls that reach a unit go through inApp, so that their handles and device
// information sets belong to that process.
class DeviceListTest : public ua::test::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        // The members are optionals because drivers and process can only be made once the base
        // SetUp has run, after the fixture's own construction.
        driver_.emplace(kModelProfile.kernelServiceName);
        app_.emplace("vkm90audiocp.exe");
    }
    void TearDown() override {
        // Units go before the drivers that plugged them, and all of it before the machine.
        units_.clear();
        others_.reset();
        driver_.reset();
        app_.reset();
        MachineTest::TearDown();
    }

    // The returned reference stays valid while more units are plugged: the vector may move its
    // unique_ptrs, but not the units they own. A unit object lives until TearDown even after
    // vanish().
    FakeUnit& plug(FakeUnitConfig config) {
        units_.push_back(driver_->plug(std::move(config)));
        return *units_.back();
    }
    // The first call creates the driver, and its service name holds for the rest of the test; a
    // later call's service argument would be ignored.
    FakeUnit& plugOther(std::u16string service, FakeUnitConfig config) {
        if (!others_) others_.emplace(std::move(service));
        units_.push_back(others_->plug(std::move(config)));
        return *units_.back();
    }
    // decltype(auto) hands on exactly what the function returned, so a test can check a record's
    // result outside the process.
    template <class F>
    decltype(auto) inApp(F&& fn) {
        return app_->run(std::forward<F>(fn));
    }
    BOOL enumerate(CDeviceList& list) { return inApp([&] { return list.EnumerateDevices(); }); }

private:
    std::optional<FakeUnitDriver> driver_;
    std::optional<FakeUnitDriver> others_;
    std::optional<platform::UserProcess> app_;
    std::vector<std::unique_ptr<FakeUnit>> units_;
};

TEST_F(DeviceListTest, NoUnitGivesAnEmptyList) {
    CDeviceList list;
    EXPECT_TRUE(enumerate(list));
    EXPECT_EQ(list.GetCount(), 0);
    // An index past the end gives null rather than a reference, so callers can test the result.
    EXPECT_EQ(list.At(0), nullptr);
    EXPECT_EQ(list.GetSelected(), nullptr);
    EXPECT_EQ(list.GetSelectedIndex(), -1);
}

TEST_F(DeviceListTest, ListedUnitCarriesItsPathTextsRangeFormatsAndDsdFlag) {
    FakeUnitConfig config = unitAt(u"USB\\VID_5E3D&PID_0A40&MI_00\\7&2F1C0A4B&0&0000");
    config.dsdSupported = 1;
    config.description = u"VELK M-90 USB Audio";
    FakeUnit& unit = plug(config);
    ASSERT_FALSE(unit.interfacePath().empty());
    // Plugging may already have reached the unit; clearing the log makes the counts below cover
    // the enumeration alone.
    unit.clearCalls();

    CDeviceList list;
    ASSERT_TRUE(enumerate(list));
    ASSERT_EQ(list.GetCount(), 1);
    const CDeviceRecord& record = *list.At(0);
    EXPECT_EQ(std::u16string(record.GetAsioPath()), expectedAsioPath(unit));
    // Position 0 means the path starts with this text. The backslashes of the instance path have
    // become '#' and the letters are lower case.
    EXPECT_EQ(std::u16string(record.GetAsioPath()).find(u"\\\\?\\usb#vid_5e3d&pid_0a40&mi_00#"), 0u);
    EXPECT_EQ(std::u16string(record.GetDescription()), u"VELK M-90 USB Audio");
    EXPECT_EQ(std::u16string(record.GetInstanceId()), config.instancePath);
    EXPECT_EQ(record.GetRateRange().minRate, 44100u);
    EXPECT_EQ(record.GetRateRange().maxRate, 192000u);
    EXPECT_TRUE(record.IsDsdSupported());
    EXPECT_FALSE(record.IsSelected());

    // One entry per probe rate in the range, as the unit answered it.
    const ULONG rates[] = {44100, 48000, 88200, 96000, 176400, 192000};
    // The three arrays share one index, that of the probe rate. The format changes along the
    // range: playback goes from 16 to 24 bits at 88200, and capture drops from two channels to one
    // at 176400. An entry that mixed up rates or directions would therefore show.
    const ULONG playbackBits[] = {16, 16, 24, 24, 24, 24};
    const ULONG captureChannels[] = {2, 2, 2, 2, 1, 1};
    ASSERT_EQ(record.GetRateEntries().size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        const RateEntry& e = record.GetRateEntries()[i];
        EXPECT_EQ(e.sampleRate, rates[i]);
        EXPECT_EQ(e.playbackChannels, 2u);
        EXPECT_EQ(e.playbackBits, playbackBits[i]);
        EXPECT_EQ(e.captureChannels, captureChannels[i]);
        EXPECT_EQ(e.captureBits, 24u);
    }
    // Range, six probes and the DSD query, each on a handle of its own, all closed.
    EXPECT_EQ(unit.creates(), 8u);
    // 1 range query + 6 probes + 1 DSD query = 8. Matching cleanups and closes show that no handle
    // outlives its query.
    EXPECT_EQ(unit.cleanups(), 8u);
    EXPECT_EQ(unit.closes(), 8u);
    inApp([] { EXPECT_EQ(platform::openDeviceInfoSets(), 0u); });

    // A record is a value: a copy keeps its entries when the list is rebuilt.
    const CDeviceRecord copy = record;
    // The rebuild replaces the list's records, so the reference taken above must not be used after
    // this; only the copy is.
    ASSERT_TRUE(enumerate(list));
    EXPECT_EQ(copy.GetRateEntries().size(), 6u);
}

// Which present interfaces become records, all in one enumeration, in order.
TEST_F(DeviceListTest, OnlyUnitsOfTheServiceWithAWaveInterfaceThatAnswerAreListed) {
    plug(unitAt(u"USB\\VID_0001&PID_0001\\1"));  // listed
    plugOther(u"OTHERAUDIO", unitAt(u"USB\\VID_0001&PID_0002\\2"));  // another driver's
    FakeUnitConfig lowerCase = unitAt(u"USB\\VID_0001&PID_0003\\3");
    // The service name is compared with its letter case, so this unit is left out, unlike the wave
    // reference further down.
    lowerCase.service = u"vkm90audio";  // the service name in other letter case
    plug(lowerCase);
    FakeUnitConfig topology = unitAt(u"USB\\VID_0001&PID_0004\\4");
    topology.referenceString = u"topology";  // no "\wave"
    plug(topology);
    // The unit has a proper wave interface, but a range that cannot be read in full keeps it off
    // the list.
    plug(unitAt(u"USB\\VID_0001&PID_0005\\5")).setReplyBytes(IOCTL_ASIO_GET_RATE_RANGE, 7);  // short range reply
    plug(unitAt(u"USB\\VID_0001&PID_0006\\6")).setRangeStatus(STATUS_INVALID_DEVICE_REQUEST);
    // Here the range is answered and only the DSD query fails, which is enough to drop the unit.
    plug(unitAt(u"USB\\VID_0001&PID_0007\\7")).setDsdStatus(STATUS_INVALID_PARAMETER);
    FakeUnitConfig noFormats = unitAt(u"USB\\VID_0001&PID_0008\\8");
    // These are all the probed rates inside the default range. Failed probes cost the entries, not
    // the listing, unlike a failed range or DSD query.
    noFormats.formatFailures = {44100, 48000, 88200, 96000, 176400, 192000};
    plug(noFormats);  // listed, without entries
    // An instance path so long that the interface path cannot fit its field.
    plug(unitAt(u"USB\\VID_0001&PID_0009\\" + std::u16string(240, u'9')));
    FakeUnitConfig upperWave = unitAt(u"USB\\VID_0001&PID_000A\\A");
    upperWave.referenceString = u"WAVE_48000";
    plug(upperWave);  // listed: the path is lower-cased before "\wave" is looked for

    CDeviceList list;
    ASSERT_TRUE(enumerate(list));
    std::vector<std::u16string> ids;
    for (LONG i = 0; i < list.GetCount(); ++i) ids.emplace_back(list.At(i)->GetInstanceId());
    // Three of the ten units remain, in the order they were plugged. Skipping one does not stop
    // the walk, since listed units follow skipped ones.
    EXPECT_EQ(ids, (std::vector<std::u16string>{u"USB\\VID_0001&PID_0001\\1", u"USB\\VID_0001&PID_0008\\8",
                                                u"USB\\VID_0001&PID_000A\\A"}));
    ASSERT_EQ(list.GetCount(), 3);
    EXPECT_TRUE(list.At(1)->GetRateEntries().empty());
    // "\asio" is five characters, so this compares the end of the path.
    EXPECT_EQ(std::u16string(list.At(2)->GetAsioPath()).substr(std::u16string(list.At(2)->GetAsioPath()).size() - 5),
              u"\\asio");
    inApp([] { EXPECT_EQ(platform::openDeviceInfoSets(), 0u); });
}

TEST_F(DeviceListTest, ProbesOnlyTheTableRatesInsideTheRange) {
    struct Case {
        RateRange range;
        std::vector<ULONG> probed;
    };
    // Both bounds are inclusive: 48000 is probed in the first row, and a range of 768000 to 768000
    // still gives one probe. The 8000 in the first row adds nothing below 32000, the lowest rate
    // probed. A reversed or zero range gives no probes, yet the unit is listed.
    const Case cases[] = {
        {{8000, 48000}, {32000, 44100, 48000}},
        {{352800, 768000}, {352800, 384000, 705600, 768000}},
        {{768000, 768000}, {768000}},
        {{96000, 48000}, {}},
        {{0, 0}, {}},
    };
    CDeviceList list;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range.minRate);
        FakeUnitConfig config = unitAt(u"USB\\VID_0001&PID_0001\\1", c.range);
        // The current rate does not steer the probing: in the second row 32000 lies outside the
        // range and is not asked for.
        config.currentRate = 32000;
        FakeUnit& unit = plug(config);
        unit.clearCalls();
        ASSERT_TRUE(enumerate(list));
        ASSERT_EQ(list.GetCount(), 1);
        EXPECT_EQ(probedRates(unit), c.probed);
        EXPECT_EQ(list.At(0)->GetRateEntries().size(), c.probed.size());
        // The next row plugs a unit under the same instance path, so this one has to leave the
        // machine first for the count to stay at 1.
        unit.vanish();
    }
}

// The library's error traces while it lives.
class DevlibTraces {
public:
    // The provider has to be registered before the consumer attaches to it by name; the destructor
    // undoes the two in reverse order. Make one before the calls whose traces are wanted.
    DevlibTraces() {
        platform::registerTraceProvider(DevlibTrace);
        consumer_.attach(kModelProfile.traceProviderName, TRACE_LEVEL_ERROR);
    }
    ~DevlibTraces() {
        consumer_.detach();
        platform::unregisterTraceProvider(DevlibTrace);
    }
    platform::CollectingConsumer& records() { return consumer_; }

private:
    platform::CollectingConsumer consumer_;
};

// A reply shorter than the answer it should carry is a failure of the query, is
// traced as one, and none of its bytes are taken: a unit whose range or DSD
// reply is short is not listed, a short format reply passes the rate over, a
// short current-rate reply gives 0.
TEST_F(DeviceListTest, ShortRepliesAreRefusedAndTraced) {
    struct Case {
        ULONG code;
        ULONG bytes;
        bool listed;
    };
    // Lengths 7, 19 and 3 are the longest refused replies tried for their codes; 0 shows that an
    // empty reply to a successful request is refused as well. Only the format query leaves the
    // unit listed.
    const Case cases[] = {
        {IOCTL_ASIO_GET_RATE_RANGE, 0, false},     {IOCTL_ASIO_GET_RATE_RANGE, 4, false},
        {IOCTL_ASIO_GET_RATE_RANGE, 7, false},     {IOCTL_ASIO_GET_STREAM_FORMAT, 0, true},
        {IOCTL_ASIO_GET_STREAM_FORMAT, 19, true},  {IOCTL_ASIO_GET_DSD_SUPPORT, 0, false},
        {IOCTL_ASIO_GET_DSD_SUPPORT, 3, false},
    };
    DevlibTraces traces;
    CDeviceList list;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << c.code << std::dec << ", " << c.bytes << " bytes");
        FakeUnitConfig config = unitAt(u"USB\\VID_0001&PID_0001\\1");
        config.dsdSupported = 1;
        FakeUnit& unit = plug(config);
        unit.setReplyBytes(c.code, c.bytes);
        // A unit that answers badly is left out without failing the enumeration as a whole, so the
        // result stays TRUE in every row.
        ASSERT_TRUE(enumerate(list));
        ASSERT_EQ(list.GetCount(), c.listed ? 1 : 0);
        // The listed rows are the ones with short format replies. The short length applies to
        // every probe, so no entry is left, while the DSD query still goes through and reports its
        // 1.
        if (c.listed) {
            EXPECT_TRUE(list.At(0)->GetRateEntries().empty());
            EXPECT_TRUE(list.At(0)->IsDsdSupported());
        }
        const std::string shortReply = "answered " + std::to_string(c.bytes) + " bytes";
        EXPECT_TRUE(traces.records().contains(TRACE_LEVEL_ERROR, shortReply)) << traces.records().text();
        // Several rows share a length, such as the three with 0 bytes. Without clearing, a trace
        // from an earlier row could satisfy a later one.
        traces.records().clear();
        unit.vanish();
    }

    // On a listed unit: the current rate, a refreshed range and the DSD flag.
    FakeUnit& unit = plug(unitAt(u"USB\\VID_0001&PID_0002\\2"));
    ASSERT_TRUE(enumerate(list));
    ASSERT_EQ(list.GetCount(), 1);
    CDeviceRecord& record = *list.At(0);
    unit.setReplyBytes(IOCTL_ASIO_GET_SAMPLE_RATE, 2);
    EXPECT_EQ(inApp([&] { return record.GetRate(); }), 0u);
    unit.setReplyBytes(IOCTL_ASIO_GET_RATE_RANGE, 4);
    EXPECT_FALSE(inApp([&] { return record.QueryRateRange(); }));
    // A failed refresh leaves the range read at enumeration in place, instead of zeroing it or
    // taking the bytes that did arrive.
    EXPECT_EQ(record.GetRateRange().maxRate, 192000u) << "the range is kept";
    unit.setReplyBytes(IOCTL_ASIO_GET_DSD_SUPPORT, 1);
    // Starts at 7 to show that the failing query writes 0 and does not leave the caller's value
    // alone.
    ULONG flag = 7;
    EXPECT_FALSE(inApp([&] { return record.QueryDsdSupport(&flag); }));
    EXPECT_EQ(flag, 0u);
}

TEST_F(DeviceListTest, SetupApiFailures) {
    plug(unitAt(u"USB\\VID_0001&PID_0001\\1"));
    plug(unitAt(u"USB\\VID_0001&PID_0002\\2"));
    CDeviceList list;

    // The injected failure hits one call and is then used up. Without a device information set
    // there is nothing to walk, so this is the case where the enumeration itself reports failure.
    platform::failWin32Call(platform::Win32Call::SetupDiGetClassDevs, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_FALSE(enumerate(list));
    EXPECT_EQ(list.GetCount(), 0);

    // One interface whose detail cannot be had is skipped; the others are listed.
    platform::failWin32Call(platform::Win32Call::SetupDiGetDeviceInterfaceDetail, ERROR_INVALID_USER_BUFFER);
    EXPECT_TRUE(enumerate(list));
    // The failure was spent on the first interface, so the one left is the second unit.
    ASSERT_EQ(list.GetCount(), 1);
    EXPECT_EQ(std::u16string(list.At(0)->GetInstanceId()), u"USB\\VID_0001&PID_0002\\2");

    // Losing the instance id is handled like losing the detail: one unit is skipped and the
    // enumeration still succeeds.
    platform::failWin32Call(platform::Win32Call::SetupDiGetDeviceInstanceId, ERROR_INSUFFICIENT_BUFFER);
    EXPECT_TRUE(enumerate(list));
    EXPECT_EQ(list.GetCount(), 1);
    // The skipped interfaces must not leave their information set open either.
    inApp([] { EXPECT_EQ(platform::openDeviceInfoSets(), 0u); });
}

TEST_F(DeviceListTest, SelectionRules) {
    plug(unitAt(u"USB\\VID_0001&PID_0001\\Aa"));
    plug(unitAt(u"USB\\VID_0001&PID_0002\\Bb"));
    CDeviceList list;
    ASSERT_TRUE(enumerate(list));
    ASSERT_EQ(list.GetCount(), 2);

    EXPECT_TRUE(list.Select(0));
    // Both ends are checked: with two records the valid indexes are 0 and 1. A refused call leaves
    // the earlier selection alone.
    EXPECT_FALSE(list.Select(-1));
    EXPECT_FALSE(list.Select(2));
    EXPECT_EQ(list.GetSelectedIndex(), 0);
    EXPECT_TRUE(list.At(0)->IsSelected());

    EXPECT_TRUE(list.SelectById(u"usb\\vid_0001&pid_0002\\bb"));  // letter case does not count
    EXPECT_EQ(list.GetSelectedIndex(), 1);
    // Selecting one record clears the flag on the other, so at most one is selected.
    EXPECT_FALSE(list.At(0)->IsSelected());
    EXPECT_TRUE(list.At(1)->IsSelected());
    EXPECT_EQ(list.GetSelected(), list.At(1));
    // An id that matches nothing keeps the current selection instead of clearing it.
    EXPECT_FALSE(list.SelectById(u"USB\\VID_0001&PID_0003\\Cc"));
    EXPECT_EQ(list.GetSelectedIndex(), 1);

    // FindById writes the found record's selection flag here: 0 for the first record, 1 for the
    // second, which SelectById chose. The -1 shows that the value was really written.
    LONG flag = -1;
    EXPECT_TRUE(list.FindById(u"USB\\VID_0001&PID_0001\\AA", &flag));
    EXPECT_EQ(flag, 0);
    EXPECT_TRUE(list.FindById(u"USB\\VID_0001&PID_0002\\Bb", &flag));
    EXPECT_EQ(flag, 1);
    // The id must match as a whole; a prefix that lacks the last part finds nothing. The flag
    // argument may be left out.
    EXPECT_FALSE(list.FindById(u"USB\\VID_0001&PID_0002"));

    // The new records carry no flag, so the selection does not survive them.
    ASSERT_TRUE(enumerate(list));
    EXPECT_EQ(list.GetSelectedIndex(), -1);
    EXPECT_EQ(list.GetSelected(), nullptr);
}

TEST_F(DeviceListTest, CurrentRateIsAskedAfreshAndFailsSoftly) {
    FakeUnit& unit = plug(unitAt(u"USB\\VID_0001&PID_0001\\1"));
    CDeviceList list;
    ASSERT_TRUE(enumerate(list));
    ASSERT_EQ(list.GetCount(), 1);
    CDeviceRecord& record = *list.At(0);
    EXPECT_EQ(inApp([&] { return record.GetRate(); }), 48000u);
    // One byte short of the four that a rate takes, so the answer is 0 and not a partly filled
    // number.
    unit.setReplyBytes(IOCTL_ASIO_GET_SAMPLE_RATE, 3);
    EXPECT_EQ(inApp([&] { return record.GetRate(); }), 0u);
    // Full replies are restored so that the failures below can only come from the missing unit.
    unit.setReplyBytes(IOCTL_ASIO_GET_SAMPLE_RATE, 4);

    // Unplugged between enumeration and query: the open fails, the record stays.
    unit.vanish();
    EXPECT_EQ(inApp([&] { return record.GetRate(); }), 0u);
    EXPECT_FALSE(inApp([&] { return record.QueryRateRange(); }));
    ULONG flag = 7;
    EXPECT_FALSE(inApp([&] { return record.QueryDsdSupport(&flag); }));
    EXPECT_EQ(flag, 0u);
    // The list is a snapshot: an unplugged unit stays in it until the next enumeration.
    EXPECT_EQ(list.GetCount(), 1);
}

TEST_F(DeviceListTest, SetRateFollowsTheUnitsAnswers) {
    // The range reaches 384000 so that 352800, used at the end, is a rate the unit accepts.
    FakeUnit& unit = plug(unitAt(u"USB\\VID_0001&PID_0001\\1", {44100, 384000}));
    CDeviceList list;
    ASSERT_TRUE(enumerate(list));
    ASSERT_EQ(list.GetCount(), 1);
    CDeviceRecord& record = *list.At(0);
    const std::u16string before = unit.interfacePath();

    EXPECT_TRUE(inApp([&] { return record.SetRate(48000); }));
    EXPECT_EQ(unit.interfacePath(), before) << "the current rate changes nothing";
    // 44000 lies just below the lower bound of 44100.
    EXPECT_FALSE(inApp([&] { return record.SetRate(44000); })) << "a rate the unit cannot run";
    unit.setStreaming(true);
    EXPECT_FALSE(inApp([&] { return record.SetRate(96000); })) << "busy while streaming";
    unit.setStreaming(false);
    // Neither refusal touched the unit: it still runs at the rate it had before.
    EXPECT_EQ(unit.currentRate(), 48000u);

    // The wave subdevice comes back under the new name; the private path is the same.
    EXPECT_TRUE(inApp([&] { return record.SetRate(96000); }));
    EXPECT_EQ(inApp([&] { return record.GetRate(); }), 96000u);
    EXPECT_NE(unit.interfacePath().find(u"wave_96000"), std::u16string::npos);
    // Copied into a string, because the enumeration below replaces the record that holds the text.
    const std::u16string path = record.GetAsioPath();
    ASSERT_TRUE(enumerate(list));
    ASSERT_EQ(list.GetCount(), 1);
    EXPECT_EQ(std::u16string(list.At(0)->GetAsioPath()), path);

    // Above 192000 Hz the kernel driver registers no wave subdevice: the unit drops out.
    EXPECT_TRUE(inApp([&] { return list.At(0)->SetRate(352800); }));
    // The rate change itself succeeded. The unit is missing from the new list because, without a
    // wave interface, there is nothing to derive a record from.
    ASSERT_TRUE(enumerate(list));
    EXPECT_EQ(list.GetCount(), 0);
}

TEST_F(DeviceListTest, RefreshTakesTheTextsAndAsksTheUnit) {
    FakeUnit& unit = plug(unitAt(u"USB\\VID_0001&PID_0001\\1"));
    const std::u16string path = expectedAsioPath(unit);
    // A record can be filled without a list: Refresh takes the texts as given and gets range,
    // formats and DSD flag from the unit behind the path.
    CDeviceRecord record;
    EXPECT_TRUE(inApp([&] { return record.Refresh(path.c_str(), u"Unit", u"USB\\VID_0001&PID_0001\\1"); }));
    EXPECT_EQ(std::u16string(record.GetDescription()), u"Unit");
    EXPECT_EQ(record.GetRateEntries().size(), 6u);
    EXPECT_FALSE(record.IsDsdSupported());

    // As many characters as the field has places leaves no room for the terminator, so the path is
    // refused.
    const std::u16string tooLong(kDevicePathChars, u'x');
    EXPECT_FALSE(inApp([&] { return record.Refresh(tooLong.c_str(), u"Unit", u"id"); }));
}

// Adds audio endpoints to the unit tests. The endpoints refer to a unit through its instance path,
// which is how the library finds those that belong to it.
class EndpointResetTest : public DeviceListTest {
protected:
    // With asText false the instance path is stored as something other than a text value, and the
    // library has to pass such an endpoint over.
    static platform::AudioEndpointSettings endpoint(std::u16string id, EDataFlow flow, std::u16string instance,
                                                bool asText = true) {
        platform::AudioEndpointSettings described;
        described.id = std::move(id);
        described.flow = flow;
        described.deviceInstancePath = std::move(instance);
        described.instancePathAsText = asText;
        return described;
    }
};

// A kernel that reports the unit reconfigured makes the matching active
// endpoints, capture and render, fall back to their default formats.
TEST_F(EndpointResetTest, ReconfiguredUnitResetsItsMatchingEndpoints) {
    const std::u16string instance = u"USB\\VID_0001&PID_0001\\1";
    FakeUnit& unit = plug(unitAt(instance));
    // Makes the unit's answer to the rate change report a reconfiguration, which is what sets off
    // the endpoint reset inside SetRate.
    unit.setReconfigured(1);
    platform::addAudioEndpoint(endpoint(u"{other}", eRender, u"SWD\\MMDEVAPI\\USB\\VID_0009&PID_0009\\9"));
    // Carries the right path, so only its value type can keep it from being reset.
    platform::addAudioEndpoint(endpoint(u"{untyped}", eRender, instance, /*asText=*/false));
    // The unit's instance path follows a "{1}." prefix, so the match has to be by containment and
    // not by equality.
    platform::addAudioEndpoint(endpoint(u"{render}", eRender, u"{1}.USB\\VID_0001&PID_0001\\1"));
    platform::addAudioEndpoint(endpoint(u"{render2}", eRender, u"{1}.USB\\VID_0001&PID_0001\\1"));
    platform::addAudioEndpoint(endpoint(u"{capture}", eCapture, u"{1}.USB\\VID_0001&PID_0001\\1"));

    CDeviceList list;
    ASSERT_TRUE(enumerate(list));
    ASSERT_EQ(list.GetCount(), 1);
    inApp([&] {
        // The reset creates a COM object, so COM has to be initialised on the thread that calls
        // SetRate.
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        EXPECT_TRUE(list.At(0)->SetRate(96000));
        CoUninitialize();
    });
    // One reset for each direction: the search stops at the first match for render and for capture
    // separately.
    EXPECT_EQ(platform::audioEndpointFormatResets(u"{capture}"), std::vector<DWORD>{ENDPOINT_FORMAT_RESET_MIX_ONLY});
    EXPECT_EQ(platform::audioEndpointFormatResets(u"{render}"), std::vector<DWORD>{ENDPOINT_FORMAT_RESET_MIX_ONLY});
    EXPECT_TRUE(platform::audioEndpointFormatResets(u"{render2}").empty()) << "the first match only";
    EXPECT_TRUE(platform::audioEndpointFormatResets(u"{other}").empty());
    EXPECT_TRUE(platform::audioEndpointFormatResets(u"{untyped}").empty());
}

// A rate change whose reply is too short to hold the reconfigured value took the
// rate, but says nothing of a reconfiguration: the endpoints keep their formats.
TEST_F(EndpointResetTest, AShortRateChangeReplyResetsNothing) {
    const std::u16string instance = u"USB\\VID_0001&PID_0001\\1";
    FakeUnit& unit = plug(unitAt(instance));
    // The unit does report a reconfiguration, but the two reply bytes set next cannot carry the
    // value.
    unit.setReconfigured(1);
    unit.setReplyBytes(IOCTL_ASIO_SET_SAMPLE_RATE, 2);
    // Both endpoints match the unit, so the missing resets below cannot be put down to a failed
    // match.
    platform::addAudioEndpoint(endpoint(u"{render}", eRender, instance));
    platform::addAudioEndpoint(endpoint(u"{capture}", eCapture, instance));

    DevlibTraces traces;
    CDeviceList list;
    ASSERT_TRUE(enumerate(list));
    ASSERT_EQ(list.GetCount(), 1);
    inApp([&] {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        EXPECT_TRUE(list.At(0)->SetRate(96000));
        CoUninitialize();
    });
    // The change is judged by the request's success, not by the length of its reply: the rate was
    // taken and SetRate returned TRUE.
    EXPECT_EQ(unit.currentRate(), 96000u);
    EXPECT_TRUE(platform::audioEndpointFormatResets(u"{render}").empty());
    EXPECT_TRUE(platform::audioEndpointFormatResets(u"{capture}").empty());
    EXPECT_TRUE(traces.records().contains(TRACE_LEVEL_ERROR, "answered 2 bytes")) << traces.records().text();
}

TEST_F(EndpointResetTest, ResetFollowsTheFirstEntrysDirections) {
    const std::u16string instance = u"USB\\VID_0001&PID_0001\\1";
    FakeUnitConfig playbackOnly = unitAt(instance);
    // The entries then have no capture side. The capture endpoint matches the unit all the same,
    // so only the entry's directions can spare it.
    playbackOnly.hasCapture = false;
    plug(playbackOnly);
    platform::addAudioEndpoint(endpoint(u"{render}", eRender, instance));
    platform::addAudioEndpoint(endpoint(u"{capture}", eCapture, instance));

    CDeviceList list;
    ASSERT_TRUE(enumerate(list));
    ASSERT_EQ(list.GetCount(), 1);
    CDeviceRecord empty;
    inApp([&] {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        EXPECT_EQ(list.At(0)->ResetEndpointFormats(), S_OK);
        EXPECT_EQ(empty.ResetEndpointFormats(), S_OK);  // no entries: nothing to reset
        // Failing to create the COM object is reported to the caller as an HRESULT, unlike an
        // endpoint that does not match, which still gives S_OK.
        platform::failWin32Call(platform::Win32Call::CoCreateInstance, ERROR_NOT_ENOUGH_MEMORY);
        EXPECT_EQ(list.At(0)->ResetEndpointFormats(), HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY));
        CoUninitialize();
    });
    // Exactly one reset, from the first call; the call that failed added none.
    EXPECT_EQ(platform::audioEndpointFormatResets(u"{render}").size(), 1u);
    EXPECT_TRUE(platform::audioEndpointFormatResets(u"{capture}").empty());
}

TEST(DevicePaths, AsioPathFromAnInterfacePath) {
    WCHAR path[kDevicePathChars];
    // The whole path is lower-cased, not just the part that is replaced, and "\WAVE_48000" goes as
    // a unit, suffix included.
    EXPECT_TRUE(MakeAsioPath(u"\\\\?\\USB#VID_1&PID_2#7&X#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\WAVE_48000", path,
                             kDevicePathChars));
    EXPECT_EQ(std::u16string(path), u"\\\\?\\usb#vid_1&pid_2#7&x#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\asio");
    EXPECT_FALSE(MakeAsioPath(u"\\\\?\\USB#VID_1#{guid}\\topology", path, kDevicePathChars));
    // The result is the index of the backslash before "wave": a, \, b and then position 3.
    EXPECT_EQ(FindWaveReference(u"a\\b\\wave"), 3);
    // The search itself is case-sensitive. MakeAsioPath finds upper-case references only because
    // it lower-cases the path first.
    EXPECT_EQ(FindWaveReference(u"a\\WAVE"), -1);
    EXPECT_TRUE(ContainsString(u"{1}.USB\\VID_1", u"USB\\VID_1"));
    // Containment is case-sensitive too, so an endpoint matches only if it spells the instance
    // path as the record does.
    EXPECT_FALSE(ContainsString(u"{1}.usb\\vid_1", u"USB\\VID_1"));
    // A path that does not fit its field is refused rather than cut, which would open another name.
    const std::u16string longPath = std::u16string(255, u'p') + u"\\wave";
    // "\wave" and "\asio" have equal length, so the result is as long as the input: 255 + 5 = 260
    // characters, with the terminator still to come.
    EXPECT_FALSE(MakeAsioPath(longPath.c_str(), path, kDevicePathChars));
    const std::u16string fits = std::u16string(254, u'p') + u"\\wave";
    // One character less gives 259 plus the terminator, the longest path that still fits.
    EXPECT_TRUE(MakeAsioPath(fits.c_str(), path, kDevicePathChars));
}

}  // namespace
