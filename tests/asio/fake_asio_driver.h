// A small ASIO driver for the host harness's tests (module fake_asio_driver):
// it loops its outputs back to its inputs a buffer and `loopbackFrames` later
// and makes one buffer switch per FakeAsioStep, on a streaming thread of its
// own. Faults can be put into given switches.
#pragma once

#include <cstdint>

#include "platform/asio/asio.h"

inline constexpr CLSID CLSID_FakeAsioDriver = platform::guidFromText("{2F0D7C41-5B6A-4E18-9C3D-7A81E4F06B52}");

struct FakeAsioSettings {
    int32_t inputs = 2, outputs = 4;
    int32_t bufferSize = 64;
    double sampleRate = 48000;
    ASIOSampleType type = ASIOSTInt32LSB;
    int32_t inputLatency = 64, outputLatency = 96;
    uint32_t loopbackFrames = 32;
    bool initFails = false;
    // Switch numbers (from 1) at which a fault happens; 0: never.
    uint64_t skipPositionAt = 0;   // the sample position jumps a buffer further
    uint64_t repeatSwitchAt = 0;   // the same half is switched twice
    uint64_t dropInputFrameAt = 0; // one looped-back frame is lost
    uint64_t resetRequestAt = 0;   // kAsioResetRequest before the switch
};

struct FakeAsioObservations {
    int32_t engineVersion = 0;     // what the host answered at createBuffers
    int32_t supportsTimeInfo = 0;
    int32_t resetAnswer = -1;      // the host's answer to the last reset request
    uint64_t switches = 0;
    uint64_t outputReadyCalls = 0;
    int32_t createBuffersCalls = 0, disposeBuffersCalls = 0;
    bool released = false;         // the object was deleted
};

// Exported by the module.
using FakeAsioConfigureFunction = void (*)(const FakeAsioSettings* settings);
// Runs `count` buffer switches and returns when they are done (false when not running).
using FakeAsioStepFunction = bool (*)(uint64_t count);
using FakeAsioObserveFunction = void (*)(FakeAsioObservations* observations);
