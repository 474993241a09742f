// The device key's REG_DWORD values on the machine registry, reached through
// IoOpenDeviceRegistryKey on a physical device object: the two routines, their
// failures, and the rules a device start applies to "SampleRate",
// "DSDNativeModeSupported" and "gDumpCapture".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/adapter/device_registry.h"
#include "kernel/adapter/device_values.h"
#include "kernel/adapter/dump_selector.h"
#include "kernel/usbaudio/allocation_settings.h"
#include "kernel/usbaudio/driver_trace.h"
#include "platform/km/io_manager.h"
#include "platform/km/ob.h"
#include "platform/km/pool.h"
#include "platform/km/registry.h"
#include "tests/support/machine_fixture.h"

namespace {

// SetUp gives this path to the device and deviceKey() builds its key from the same string. The two
// must agree, or the direct registry checks would look at a key the routines don't use.
constexpr std::u16string_view kInstance = u"USB\\VID_2708&PID_0090&MI_00\\7&2c4e1f0a&0&0000";
// Preset in output variables before a call expected to fail, so that a store on the failure path
// shows up. No test stores this number in the registry.
constexpr ULONG kUntouched = 0xDEADBEEF;

NTSTATUS emptyEntry(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }

class DeviceRegistryTest : public ua::test::MachineTest {
protected:
    // The order matters: IoCreateDevice needs the driver object that loadDriver hands out, and the
    // instance path can only be attached once the device exists. The dump selector is read back
    // without a device argument, so it is reset here to keep one test's setting out of the next.
    void SetUp() override {
        MachineTest::SetUp();
        platform::registerTraceProvider(g_usbAudioTrace);
        ASSERT_EQ(machine().io().loadDriver(u"vkm90audio_test", emptyEntry, &driver_), STATUS_SUCCESS);
        ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo_), STATUS_SUCCESS);
        platform::setDeviceInstancePath(pdo_, std::u16string(kInstance));
        SetDumpSelector(DumpNothing);  // as at driver load
    }

    // Undoes SetUp in reverse, deleting the device before its driver is unloaded. pdo_ must name a
    // live device at this point, so a test that deletes it has to create another.
    void TearDown() override {
        IoDeleteDevice(pdo_);
        machine().io().unloadDriver(driver_);
        platform::unregisterTraceProvider(g_usbAudioTrace);
        MachineTest::TearDown();
    }

    // Lets a test plant or inspect values directly, without going through the routines being
    // tested.
    std::u16string deviceKey() const {
        return u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\" + std::u16string(kInstance) +
               u"\\Device Parameters";
    }
    platform::Registry& registry() { return machine().registry(); }
    // Zero after a call means that the path just taken closed the key handle it opened, whether it
    // succeeded or failed.
    size_t kernelHandles() { return machine().systemProcess().handleCount(); }

    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
};

TEST_F(DeviceRegistryTest, WrittenValueReadsBackUnderEachName) {
    for (PCWSTR name : {kSampleRateValueName, kDsdNativeModeSupportedValueName, kDumpCaptureValueName}) {
        ASSERT_EQ(WriteDeviceRegistryDword(pdo_, name, 96000), STATUS_SUCCESS);
        ULONG value = 0;
        // The query buffer (name + 28 bytes) holds the record for every name.
        EXPECT_EQ(ReadDeviceRegistryDword(pdo_, name, &value), STATUS_SUCCESS);
        EXPECT_EQ(value, 96000u);
    }
    // Looks the value up directly. Without this, a write and a read that shared the same wrong key
    // would still agree with each other.
    EXPECT_EQ(registry().queryDword(deviceKey(), u"SampleRate"), 96000u);
    EXPECT_EQ(kernelHandles(), 0u);
    EXPECT_EQ(machine().pool().outstandingCount(), 0u);
}

// Each case plants one value, reads it, and expects its status with the output left alone and
// neither handle nor pool block left behind.
TEST_F(DeviceRegistryTest, ReadRefusesWhatIsNotAFourByteDword) {
    struct Case {
        const char* what;
        ULONG type;
        std::vector<UCHAR> data;
        NTSTATUS status;
    };
    // 64 bytes overflow the query buffer, so that case reports the overflow and not the type. The
    // shorter values fit and are refused as mismatches, even the four binary bytes 80 BB 00 00,
    // which as a little-endian number would be 48000. An empty REG_DWORD shows that the right type
    // alone isn't enough.
    const Case cases[] = {
        {"absent", REG_NONE, {}, STATUS_OBJECT_NAME_NOT_FOUND},
        {"64-byte binary", REG_BINARY, std::vector<UCHAR>(64, 1), STATUS_BUFFER_OVERFLOW},
        {"1-byte binary", REG_BINARY, {7}, STATUS_OBJECT_TYPE_MISMATCH},
        {"empty dword", REG_DWORD, {}, STATUS_OBJECT_TYPE_MISMATCH},
        {"4-byte binary", REG_BINARY, {0x80, 0xBB, 0, 0}, STATUS_OBJECT_TYPE_MISMATCH},
        {"text \"48\"", REG_SZ, {'4', 0, '8', 0, 0, 0}, STATUS_OBJECT_TYPE_MISMATCH},
    };
    platform::CollectingConsumer errors("vkm90audio", TRACE_LEVEL_ERROR);
    for (const Case& c : cases) {
        // Starts each case without the previous case's value, which the absent case depends on.
        registry().deleteKeyPath(deviceKey());
        // REG_NONE in the table means that nothing is stored. It is not planted as a value type.
        if (c.type != REG_NONE) {
            ASSERT_EQ(registry().setRaw(deviceKey(), u"SampleRate", c.type, c.data.data(), c.data.size()),
                      STATUS_SUCCESS);
        }
        ULONG value = kUntouched;
        EXPECT_EQ(ReadDeviceRegistryDword(pdo_, kSampleRateValueName, &value), c.status) << c.what;
        EXPECT_EQ(value, kUntouched) << c.what;
        EXPECT_EQ(kernelHandles(), 0u) << c.what;
        EXPECT_EQ(machine().pool().outstandingCount(), 0u) << c.what;
    }
    // 0xC0000034 is STATUS_OBJECT_NAME_NOT_FOUND, from the absent case, and 0xC0000024 is
    // STATUS_OBJECT_TYPE_MISMATCH. The consumer is created before the loop so that it sees both.
    EXPECT_TRUE(errors.contains(TRACE_LEVEL_ERROR, "\"SampleRate\" failed 0xC0000034"));
    EXPECT_TRUE(errors.contains(TRACE_LEVEL_ERROR, "0xC0000024"));
}

TEST_F(DeviceRegistryTest, FailuresOfTheKeyAndThePoolAreReturned) {
    ULONG value = kUntouched;
    // Fails a single registry operation, so the write that follows works normally.
    registry().failNextOperations(STATUS_ACCESS_DENIED, 1);
    EXPECT_EQ(ReadDeviceRegistryDword(pdo_, kSampleRateValueName, &value), STATUS_ACCESS_DENIED);

    // The value has to exist here, otherwise the next read could fail for its absence and not for
    // the refused allocation.
    ASSERT_EQ(WriteDeviceRegistryDword(pdo_, kSampleRateValueName, 48000), STATUS_SUCCESS);
    machine().pool().failNthAllocation(1, USBAUDIO_POOL_TAG);
    EXPECT_EQ(ReadDeviceRegistryDword(pdo_, kSampleRateValueName, &value), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(value, kUntouched);
    EXPECT_EQ(kernelHandles(), 0u);

    // A failed write leaves the stored value.
    registry().failNextOperations(STATUS_INSUFFICIENT_RESOURCES, 1);
    EXPECT_EQ(WriteDeviceRegistryDword(pdo_, kSampleRateValueName, 96000), STATUS_INSUFFICIENT_RESOURCES);
    // The 48000 stored earlier is still there, not the 96000 whose write failed.
    EXPECT_EQ(registry().queryDword(deviceKey(), u"SampleRate"), 48000u);
    EXPECT_EQ(kernelHandles(), 0u);

    IoDeleteDevice(pdo_);  // a device without an instance path has no device key
    // The new device gets no setDeviceInstancePath call. Assigning it to pdo_ also leaves TearDown
    // a live device to delete.
    ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo_), STATUS_SUCCESS);
    EXPECT_EQ(ReadDeviceRegistryDword(pdo_, kSampleRateValueName, &value), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(WriteDeviceRegistryDword(pdo_, kSampleRateValueName, 1), STATUS_INVALID_DEVICE_REQUEST);
}

// ---- What a device start makes of the values -------------------------------------

TEST_F(DeviceRegistryTest, StartRateDefaultsTo44100AndStoresIt) {
    // No rate is stored at this point, so the first read has to supply the default and write it to
    // the key.
    ULONG rate = 0;
    EXPECT_EQ(ReadStartSampleRate(pdo_, &rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 44100u);
    EXPECT_EQ(registry().queryDword(deviceKey(), u"SampleRate"), 44100u);

    // A stored rate is taken as it is, without a check against the unit.
    ASSERT_EQ(registry().setDword(deviceKey(), u"SampleRate", 96000), STATUS_SUCCESS);
    EXPECT_EQ(ReadStartSampleRate(pdo_, &rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 96000u);
    ASSERT_EQ(registry().setDword(deviceKey(), u"SampleRate", 12345), STATUS_SUCCESS);
    EXPECT_EQ(ReadStartSampleRate(pdo_, &rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 12345u);
}

TEST_F(DeviceRegistryTest, MistypedStartRateIsReplacedByTheDefault) {
    // Neither the text "48000" nor the bytes 80 BB, which also spell 48000, are converted. The
    // expected rate is 44100 in each case.
    const std::vector<UCHAR> text = {'4', 0, '8', 0, '0', 0, '0', 0, '0', 0, 0, 0};  // too long for the query
    const std::vector<UCHAR> twoBytes = {0x80, 0xBB};
    const std::vector<UCHAR> dword = {0x80, 0xBB, 0, 0};
    for (const auto& [type, data] : {std::pair{REG_SZ, text}, std::pair{REG_BINARY, twoBytes},
                                     std::pair{REG_BINARY, dword}}) {
        ASSERT_EQ(registry().setRaw(deviceKey(), u"SampleRate", type, data.data(), data.size()), STATUS_SUCCESS);
        ULONG rate = 0;
        EXPECT_EQ(ReadStartSampleRate(pdo_, &rate), STATUS_SUCCESS) << type << " of " << data.size();
        EXPECT_EQ(rate, 44100u);
        // The type is checked apart from the number, because the rewrite must turn the REG_SZ or
        // REG_BINARY value into a REG_DWORD.
        const auto stored = registry().queryValue(deviceKey(), u"SampleRate");
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->type, REG_DWORD);
        EXPECT_EQ(registry().queryDword(deviceKey(), u"SampleRate"), 44100u);
    }
}

TEST_F(DeviceRegistryTest, OtherStartRateReadFailuresFailTheStart) {
    // Stored as something other than the default, so that a wrong fallback would show as 44100 in
    // the last check. Only an absent or mistyped value may be replaced; doing so after a passing
    // failure would lose the user's rate.
    ASSERT_EQ(registry().setDword(deviceKey(), u"SampleRate", 96000), STATUS_SUCCESS);
    ULONG rate = kUntouched;
    registry().failNextOperations(STATUS_ACCESS_DENIED, 1);
    EXPECT_EQ(ReadStartSampleRate(pdo_, &rate), STATUS_ACCESS_DENIED);
    machine().pool().failNthAllocation(1, USBAUDIO_POOL_TAG);
    EXPECT_EQ(ReadStartSampleRate(pdo_, &rate), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(rate, kUntouched);
    EXPECT_EQ(registry().queryDword(deviceKey(), u"SampleRate"), 96000u);
}

TEST_F(DeviceRegistryTest, DsdOverrideIsNonZeroAndNeverWrittenBack) {
    struct Case {
        ULONG stored;
        BOOLEAN supported;
    };
    // The result must be exactly TRUE, not the stored number cut down to a BOOLEAN: 7 has to give
    // 1, and 0xFFFFFFFF must not give 0xFF.
    for (const Case c : {Case{0, FALSE}, Case{1, TRUE}, Case{7, TRUE}, Case{0xFFFFFFFF, TRUE}}) {
        ASSERT_EQ(registry().setDword(deviceKey(), u"DSDNativeModeSupported", c.stored), STATUS_SUCCESS);
        // 0xCC is neither TRUE nor FALSE, so a missing store can't pass for an answer.
        BOOLEAN supported = 0xCC;
        EXPECT_EQ(ReadDsdNativeModeOverride(pdo_, &supported), STATUS_SUCCESS);
        EXPECT_EQ(supported, c.supported) << c.stored;
    }
    registry().deleteKeyPath(deviceKey());
    BOOLEAN supported = 0xCC;
    EXPECT_EQ(ReadDsdNativeModeOverride(pdo_, &supported), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(supported, 0xCC);  // the unit's answer decides
    // Unlike the start rate, an absent override is not filled in with a default.
    EXPECT_FALSE(registry().queryValue(deviceKey(), u"DSDNativeModeSupported").has_value());
}

TEST_F(DeviceRegistryTest, DumpSelectorFollowsTheValueAndKeepsItOnFailure) {
    // Stored as 0xFFFFFFFE and read back as the signed selector -2.
    ASSERT_EQ(registry().setDword(deviceKey(), u"gDumpCapture", static_cast<DWORD>(-2)), STATUS_SUCCESS);
    ReadDumpSelector(pdo_);
    EXPECT_EQ(GetDumpSelector(), -2);
    EXPECT_TRUE(IsDumpSelected(DumpRenderTransfers));
    EXPECT_FALSE(IsDumpSelected(DumpCaptureRegions));

    // A second start whose read fails (absent, or not a DWORD) keeps the last setting.
    registry().deleteKeyPath(deviceKey());
    ReadDumpSelector(pdo_);
    EXPECT_EQ(GetDumpSelector(), -2);
    // Text is not parsed: the selector would become 2 if it were, but it must stay at -2.
    ASSERT_EQ(registry().setString(deviceKey(), u"gDumpCapture", u"2"), STATUS_SUCCESS);
    ReadDumpSelector(pdo_);
    EXPECT_EQ(GetDumpSelector(), -2);

    // A value that names no path dumps nothing.
    ASSERT_EQ(registry().setDword(deviceKey(), u"gDumpCapture", 3), STATUS_SUCCESS);
    ReadDumpSelector(pdo_);
    // The number is kept as read even though it selects no path. The loop below includes
    // DumpNothing, which must not count as selected either.
    EXPECT_EQ(GetDumpSelector(), 3);
    for (DumpPath path : {DumpRenderTransfers, DumpCyclicBufferWrite, DumpNothing, DumpCyclicBufferRead,
                          DumpCaptureRegions}) {
        EXPECT_FALSE(IsDumpSelected(path)) << path;
    }
}

}  // namespace
