// What the adapter tests share: the USB audio test machine, the driver-wide
// tuning values forgotten per test, and one adapter made through the create
// function and released at the end (the machine's leak checks follow).
#pragma once

#include <gtest/gtest.h>

#include "kernel/adapter/usb_audio_adapter.h"
#include "kernel/usbaudio/tuning_values.h"
#include "tests/usbaudio/usbaudio_test_support.h"

namespace ua::test {

class AdapterTest : public UsbAudioTest {
protected:
    void SetUp() override {
        UsbAudioTest::SetUp();
        ForgetDriverPerformanceParameters();
    }
    void TearDown() override {
        if (adapter_ != nullptr) release();
        ForgetDriverPerformanceParameters();
        UsbAudioTest::TearDown();
    }

    CUSBAudioAdapter* create() {
        PUNKNOWN unknown = nullptr;
        EXPECT_EQ(CreateUSBAudioAdapter(&unknown, IID_IUSBAudioAdapter, nullptr, NonPagedPool), STATUS_SUCCESS);
        adapter_ = static_cast<CUSBAudioAdapter*>(static_cast<IUSBAudioAdapter*>(unknown));
        return adapter_;
    }
    // Drops the create function's reference: the adapter is destroyed.
    void release() {
        EXPECT_EQ(static_cast<IUSBAudioAdapter*>(adapter_)->Release(), 0u);
        adapter_ = nullptr;
    }
    // Create and Init on a catalogue unit.
    CUSBAudioAdapter* start(platform::usb::UnitDescription unit) {
        const ULONG port = plug(std::move(unit));
        CUSBAudioAdapter* adapter = create();
        EXPECT_EQ(adapter->Init(pdo(port), pdo(port)), STATUS_SUCCESS);
        return adapter;
    }

private:
    CUSBAudioAdapter* adapter_ = nullptr;
};

}  // namespace ua::test
