// The store under concurrent writers, readers, deleters and re-arming watches.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/km/zw.h"
#include "tests/support/machine_fixture.h"

namespace {

using platform::Registry;

constexpr std::u16string_view kShared = u"\\Registry\\Machine\\SOFTWARE\\Shared";

class RegistryConcurrencyTest : public ua::test::MachineTest {
protected:
    Registry& reg() { return machine().registry(); }
};

TEST_F(RegistryConcurrencyTest, WritersReadersAndWatchesAgree) {
    constexpr int kWriters = 4;
    constexpr int kRounds = 200;
    ASSERT_EQ(reg().createKeyPath(kShared), STATUS_SUCCESS);
    Registry::Key shared;
    ASSERT_EQ(reg().openKey(nullptr, kShared, &shared), STATUS_SUCCESS);

    // A watch that re-arms itself from its own callback, as a settings watcher does.
    std::atomic<int> fired{0};
    std::atomic<bool> stop{false};
    // The callback captures itself, the counter, the flag and the key by reference, so these
    // locals must outlive any call of it. A watch has to be armed again after it fires, and the
    // flag ends that chain.
    std::function<void(ULONG)> rearm = [&](ULONG) {
        fired.fetch_add(1);
        if (!stop.load()) reg().watchKey(shared, true, REG_LEGAL_CHANGE_FILTER, rearm, nullptr);
    };
    ASSERT_EQ(reg().watchKey(shared, true, REG_LEGAL_CHANGE_FILTER, rearm, nullptr), STATUS_SUCCESS);

    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            // Writers 0 to 3 get a subkey each, so the counts checked at the end depend on one
            // thread only.
            const std::u16string own = std::u16string(kShared) + u"\\Writer" + static_cast<char16_t>(u'0' + w);
            for (int i = 0; i < kRounds; ++i) {
                // Gives 200 different names: round 0 is "vA0", round 27 is "vB1" and round 199 is
                // "vR7". A repeated name would overwrite a value and spoil the final count.
                std::u16string name = u"v" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                                      static_cast<char16_t>(u'0' + i / 26);
                EXPECT_EQ(reg().setDword(own, name, static_cast<DWORD>(i)), STATUS_SUCCESS);
                // All writers share this value. Each one ends with 199, so whichever thread writes
                // last, 199 remains.
                EXPECT_EQ(reg().setDword(kShared, u"last", static_cast<DWORD>(i)), STATUS_SUCCESS);
                const std::u16string temp = own + u"\\Temp";
                EXPECT_EQ(reg().createKeyPath(temp), STATUS_SUCCESS);
                // Removing the key in the same round leaves the writer's key with no subkeys at
                // the end.
                EXPECT_EQ(reg().deleteKeyPath(temp), STATUS_SUCCESS);
            }
        });
    }
    // Readers through kernel handles while the tree changes below them.
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&] {
            // The lengths are in bytes, two for each UTF-16 unit.
            UNICODE_STRING name{static_cast<USHORT>(kShared.size() * 2), static_cast<USHORT>(kShared.size() * 2),
                                const_cast<PWSTR>(kShared.data())};
            OBJECT_ATTRIBUTES attributes;
            InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
            alignas(8) UCHAR buffer[256];
            for (int i = 0; i < kRounds; ++i) {
                HANDLE key = nullptr;
                // A failed ASSERT inside the lambda ends this reader only; the other threads and
                // the test body carry on.
                ASSERT_EQ(ZwOpenKey(&key, KEY_READ, &attributes), STATUS_SUCCESS);
                ULONG length = 0;
                // Writer keys may appear during the walk, so the number found is not checked, only
                // that the walk ends.
                for (ULONG index = 0;
                     ZwEnumerateKey(key, index, KeyBasicInformation, buffer, sizeof(buffer), &length) == STATUS_SUCCESS;
                     ++index) {
                }
                ZwClose(key);
            }
        });
    }
    for (auto& t : threads) t.join();
    // Set only after the join, so the watch keeps re-arming for as long as there are writes. A
    // later callback would still count but would not arm another watch.
    stop.store(true);

    for (int w = 0; w < kWriters; ++w) {
        const std::u16string own = std::u16string(kShared) + u"\\Writer" + static_cast<char16_t>(u'0' + w);
        platform::RegistryKeyInfo info;
        Registry::Key key;
        ASSERT_EQ(reg().openKey(nullptr, own, &key), STATUS_SUCCESS);
        ASSERT_EQ(reg().queryKey(key, &info), STATUS_SUCCESS);
        EXPECT_EQ(info.values, static_cast<ULONG>(kRounds));
        EXPECT_EQ(info.subkeys, 0u);
    }
    EXPECT_EQ(reg().queryDword(kShared, u"last"), static_cast<DWORD>(kRounds - 1));
    EXPECT_GE(fired.load(), 1);
    // One watch is left armed at most; dropping it must not fire anything.
    EXPECT_LE(reg().pendingWatchCount(), 1u);
}

}  // namespace
