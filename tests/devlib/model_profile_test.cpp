// The identifiers of both profiles as the other programs and the installation
// know them. A mistyped GUID or key here would part a control panel from its
// ASIO driver without any other test noticing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/model_profile.h"

namespace {

// One row ties a text field of ModelProfile to the value expected in each profile. The field is
// held as a pointer to member, so a single loop can read the same field out of both profiles. A
// null expectation leaves that model's text unpinned.
struct TextItem {
    const char* item;
    const WCHAR* ModelProfile::*field;
    const char16_t* m90;
    const char16_t* m70;
};

TEST(ModelProfiles, TextItemsOfBothProfiles) {
    // The listener and changed events of a model share one GUID and differ only in the final 0 or
    // 1, so that digit matters as much as the rest of the name.
    const TextItem items[] = {
        {"kernel service", &ModelProfile::kernelServiceName, u"VKM90AUDIO", u"VKM70AUDIO"},
        {"settings key", &ModelProfile::settingsKey, u"SOFTWARE\\VELK\\M-90 Driver", u"SOFTWARE\\VELK\\M-70 Driver"},
        {"setup key", &ModelProfile::setupKey, u"SOFTWARE\\VELK\\M-90 Driver Setup",
         u"SOFTWARE\\VELK\\M-70 Driver Setup"},
        {"panel title", &ModelProfile::panelTitle, u"VELK M-90 Control Panel", u"VELK M-70 Control Panel"},
        {"trace name", &ModelProfile::traceApplicationName, u"VKM90CPL", u"VKM70ASIO"},
        {"state mutex", &ModelProfile::stateMutexName, u"Global\\{7C31A0D2-5B9E-4F16-A3C8-91D04E6B2F75}",
         u"Global\\{E7A2190C-4D86-4F3B-A5E0-3C9B61D724F8}"},
        {"busy event", &ModelProfile::busyEventName, u"{A94D2C70-6E13-4B58-9F2A-C07E35B18D46}",
         u"{58C3E0A7-91B4-4D2F-B87A-0E6D4F3C9152}"},
        {"listener event", &ModelProfile::listenerPresentEventName, u"{D25E8B14-3A79-4C06-8E51-B6F9027A4C3D}0",
         u"{0F6A9D38-C5B2-4E71-9D04-7B28E3A51C69}0"},
        {"changed event", &ModelProfile::settingsChangedEventName, u"{D25E8B14-3A79-4C06-8E51-B6F9027A4C3D}1",
         u"{0F6A9D38-C5B2-4E71-9D04-7B28E3A51C69}1"},
        {"panel mutex", &ModelProfile::panelInstanceMutexName, u"Global\\{3F8B6E51-0C27-4A9D-B614-5E02C9D7A183}",
         nullptr},
        {"single-host mutex", &ModelProfile::singleHostMutexName, nullptr,
         u"Global\\{6B0F4D93-E2A5-4718-9C3E-A15D27F08B64}"},
        {"window class", &ModelProfile::hiddenWindowClassName, nullptr, u"VKM70ASIO"},
        {"module", &ModelProfile::moduleName, nullptr, u"vkm70asio.dll"},
    };
    for (const TextItem& item : items) {
        // An item the model's own deliverable does not use has a value of our
        // choosing; it must only differ from the other model's.
        if (item.m90 != nullptr) {
            // Both sides are compared as strings; a plain comparison of the pointers would test
            // addresses, not text.
            EXPECT_EQ(std::u16string(model_profiles::kM90.*item.field), item.m90) << item.item;
        }
        if (item.m70 != nullptr) {
            EXPECT_EQ(std::u16string(model_profiles::kM70.*item.field), item.m70) << item.item;
        }
        // This runs for rows with a null expectation too, so each field must point to a string in
        // both profiles: building a std::u16string from a null pointer is undefined. For "panel
        // mutex" the M-70 text is free, but it may not equal the M-90 GUID.
        EXPECT_NE(std::u16string(model_profiles::kM90.*item.field), std::u16string(model_profiles::kM70.*item.field))
            << item.item << " must tell the models apart";
    }
}

TEST(ModelProfiles, ClassIdDriverNameAndDeviceTable) {
    const GUID m70Class = {0x4D7E2B96, 0xA013, 0x4C85, {0xB2, 0xF9, 0x68, 0xE1, 0xD0, 0x5C, 0x3A, 0x47}};
    EXPECT_TRUE(IsEqualGUID(model_profiles::kM70.asioClassId, m70Class));
    EXPECT_FALSE(IsEqualGUID(model_profiles::kM90.asioClassId, m70Class));
    EXPECT_STREQ(model_profiles::kM70.driverName, "VELK M-70 ASIO Driver");
    // The added 1 counts the terminating zero, so the name may have 31 characters at most.
    EXPECT_LE(std::string(model_profiles::kM90.driverName).size() + 1, 32u);

    // The counts are asserted, not merely expected, because the lines below index the tables: a
    // shorter table must end the test before inputNames[1] or outputNames[3] is read.
    ASSERT_EQ(model_profiles::kM70.deviceProfileCount, 1u);
    const DeviceProfile& unit = model_profiles::kM70.deviceProfiles[0];
    EXPECT_EQ(std::u16string(unit.hardwareId), u"USB\\VID_5E3D&PID_0A41&MI_00");
    ASSERT_EQ(unit.inputNameCount, 2u);
    ASSERT_EQ(unit.outputNameCount, 4u);
    EXPECT_EQ(std::u16string(unit.inputNames[1]), u"In 2");
    EXPECT_EQ(std::u16string(unit.outputNames[3]), u"Out 4");
    // Every row: the ASIO driver's reported latencies come from these figures.
    const std::vector<std::vector<LONG>> rows = {
        {44100, 22, 64, 359, 2048, 4980},
        {48000, 24, 64, 372, 2048, 5044},
        {88200, 44, 128, 662, 4096, 9918},
        {96000, 48, 128, 698, 4096, 10041},
    };
    // A row added to or removed from the profile has to be matched in the list above. The
    // assertion also keeps the loop inside both tables.
    ASSERT_EQ(unit.latencyRowCount, rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const LatencyRow& row = unit.latencyRows[i];
        // The fields are gathered in the column order of the list: rate, inputExtra, then a buffer
        // size with its round trip, twice. For 44100 that reads 22, then 64 with 359, then 2048
        // with 4980.
        EXPECT_EQ((std::vector<LONG>{row.rate, row.inputExtra, row.bufferSize0, row.roundTrip0, row.bufferSize1,
                                     row.roundTrip1}),
                  rows[i])
            << "row " << i;
    }
}

}  // namespace
