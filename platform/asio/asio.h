// The ASIO driver interface between a host (music software) and a driver: the
// IASIO methods in their slot order, the records both sides exchange, the host
// callbacks, the message and future selectors, the sample types and the error
// codes.
//
// A driver is an in-process COM object; its class identifier doubles as the
// identifier of its IASIO interface, so a host asks CoCreateInstance for the
// class with the class id as the IID. Every integer the interface calls "long"
// is 32 bits wide, as on Windows; the records are laid out as a 64-bit Windows
// host lays them out, which the static_asserts below pin.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/com/com.h"

using ASIOBool = int32_t;
inline constexpr ASIOBool ASIOFalse = 0;
inline constexpr ASIOBool ASIOTrue = 1;

using ASIOError = int32_t;
using ASIOSampleRate = double;
using ASIOSampleType = int32_t;

// ---- error codes ----------------------------------------------------------------

enum : ASIOError {
    ASE_OK = 0,
    ASE_SUCCESS = 0x3F4847A0,  // what a future selector answers when it did its work
    ASE_NotPresent = -1000,
    ASE_HWMalfunction = -999,
    ASE_InvalidParameter = -998,
    ASE_InvalidMode = -997,
    ASE_SPNotAdvancing = -996,
    ASE_NoClock = -995,
    ASE_NoMemory = -994,
};

// ---- sample types (little-endian integers, DSD as bytes of 8 one-bit samples) ---

enum : ASIOSampleType {
    ASIOSTInt16LSB = 16,
    ASIOSTInt24LSB = 17,  // 3 bytes per sample, packed
    ASIOSTInt32LSB = 18,
    ASIOSTDSDInt8LSB1 = 32,
    ASIOSTDSDInt8MSB1 = 33,
};

inline constexpr bool asioIsDsdSampleType(ASIOSampleType type) {
    return type == ASIOSTDSDInt8LSB1 || type == ASIOSTDSDInt8MSB1;
}

// ---- 64-bit quantities as two 32-bit halves -----------------------------------

struct ASIOSamples {
    uint32_t hi;
    uint32_t lo;
};

// System time in nanoseconds.
struct ASIOTimeStamp {
    uint32_t hi;
    uint32_t lo;
};

inline constexpr uint64_t asioValue(ASIOSamples s) { return uint64_t{s.hi} << 32 | s.lo; }
inline constexpr uint64_t asioValue(ASIOTimeStamp t) { return uint64_t{t.hi} << 32 | t.lo; }

// ---- records --------------------------------------------------------------------

struct ASIOClockSource {
    int32_t index;
    int32_t associatedChannel;
    int32_t associatedGroup;
    ASIOBool isCurrentSource;
    char name[32];
};

struct ASIOChannelInfo {
    int32_t channel;   // set by the host
    ASIOBool isInput;  // set by the host
    ASIOBool isActive;
    int32_t channelGroup;
    ASIOSampleType type;
    char name[32];
};

// One entry per channel the host wants: the host fills isInput and channelNum,
// the driver the two halves of the double buffer.
struct ASIOBufferInfo {
    ASIOBool isInput;
    int32_t channelNum;
    void* buffers[2];
};

// Time-info flags.
enum : uint32_t {
    kSystemTimeValid = 1,
    kSamplePositionValid = 2,
    kSampleRateValid = 4,
    kSampleRateChanged = 0x10,
    kClockSourceChanged = 0x20,
};

// Time-code flags.
enum : uint32_t {
    kTcValid = 1,
    kTcRunning = 2,
};

struct AsioTimeInfo {
    double speed;
    ASIOTimeStamp systemTime;
    ASIOSamples samplePosition;
    ASIOSampleRate sampleRate;
    uint32_t flags;
    char reserved[12];
};

struct ASIOTimeCode {
    double speed;
    ASIOSamples timeCodeSamples;
    uint32_t flags;
    char future[64];
};

struct ASIOTime {
    int32_t reserved[4];
    AsioTimeInfo timeInfo;
    ASIOTimeCode timeCode;
};

// The IO format a host sets and reads through future(); 512 bytes in all.
enum : int32_t {
    kASIOPCMFormat = 0,
    kASIODSDFormat = 1,
};

struct ASIOIoFormat {
    int32_t FormatType;
    char future[512 - sizeof(int32_t)];
};

// ---- host callbacks -------------------------------------------------------------

// The host's functions the driver calls. They carry no context pointer: a host
// has one driver loaded at a time and finds its state itself.
struct ASIOCallbacks {
    void (*bufferSwitch)(int32_t doubleBufferIndex, ASIOBool directProcess);
    void (*sampleRateDidChange)(ASIOSampleRate sampleRate);
    int32_t (*asioMessage)(int32_t selector, int32_t value, void* message, double* opt);
    ASIOTime* (*bufferSwitchTimeInfo)(ASIOTime* params, int32_t doubleBufferIndex, ASIOBool directProcess);
};

// asioMessage selectors.
enum : int32_t {
    kAsioEngineVersion = 2,      // the host's engine version; 2 or more announces outputReady
    kAsioResetRequest = 3,       // the driver asks the host to dispose and set up again
    kAsioSupportsTimeInfo = 7,   // non-zero: the host takes bufferSwitchTimeInfo
};

// future() selectors.
enum : int32_t {
    kAsioEnableTimeCodeRead = 1,
    kAsioDisableTimeCodeRead = 2,
    kAsioSetInputMonitor = 3,
    kAsioCanInputMonitor = 9,
    kAsioCanTimeInfo = 10,
    kAsioCanTimeCode = 11,
    kAsioSetIoFormat = 0x23111961,
    kAsioGetIoFormat = 0x23111983,
    kAsioCanDoIoFormat = 0x23112004,
};

// ---- the driver interface ---------------------------------------------------------

// Slot order is part of the interface: a host calls through the table, not by name.
struct IASIO : IUnknown {
    virtual ASIOBool init(void* sysHandle) = 0;
    virtual void getDriverName(char* name) = 0;  // 32 bytes with the terminating null
    virtual int32_t getDriverVersion() = 0;
    virtual void getErrorMessage(char* string) = 0;  // at most 124 bytes with the null
    virtual ASIOError start() = 0;
    virtual ASIOError stop() = 0;
    virtual ASIOError getChannels(int32_t* numInputChannels, int32_t* numOutputChannels) = 0;
    virtual ASIOError getLatencies(int32_t* inputLatency, int32_t* outputLatency) = 0;
    virtual ASIOError getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize,
                                    int32_t* granularity) = 0;
    virtual ASIOError canSampleRate(ASIOSampleRate sampleRate) = 0;
    virtual ASIOError getSampleRate(ASIOSampleRate* sampleRate) = 0;
    virtual ASIOError setSampleRate(ASIOSampleRate sampleRate) = 0;
    virtual ASIOError getClockSources(ASIOClockSource* clocks, int32_t* numSources) = 0;
    virtual ASIOError setClockSource(int32_t reference) = 0;
    virtual ASIOError getSamplePosition(ASIOSamples* samplePosition, ASIOTimeStamp* timeStamp) = 0;
    virtual ASIOError getChannelInfo(ASIOChannelInfo* info) = 0;
    virtual ASIOError createBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize,
                                    ASIOCallbacks* callbacks) = 0;
    virtual ASIOError disposeBuffers() = 0;
    virtual ASIOError controlPanel() = 0;
    virtual ASIOError future(int32_t selector, void* opt) = 0;
    virtual ASIOError outputReady() = 0;

protected:
    ~IASIO() = default;
};

// ---- layouts --------------------------------------------------------------------

static_assert(sizeof(ASIOBool) == 4 && sizeof(ASIOError) == 4 && sizeof(ASIOSampleType) == 4);
static_assert(sizeof(ASIOSamples) == 8 && sizeof(ASIOTimeStamp) == 8);
static_assert(sizeof(ASIOClockSource) == 48);
static_assert(sizeof(ASIOChannelInfo) == 52 && offsetof(ASIOChannelInfo, name) == 20);
static_assert(sizeof(ASIOBufferInfo) == 8 + 2 * sizeof(void*) && offsetof(ASIOBufferInfo, buffers) == 8);
static_assert(sizeof(AsioTimeInfo) == 48 && offsetof(AsioTimeInfo, flags) == 32);
static_assert(sizeof(ASIOTimeCode) == 88 && offsetof(ASIOTimeCode, flags) == 16);
static_assert(sizeof(ASIOTime) == 152 && offsetof(ASIOTime, timeInfo) == 16 && offsetof(ASIOTime, timeCode) == 64);
static_assert(sizeof(ASIOIoFormat) == 512);
static_assert(sizeof(ASIOCallbacks) == 4 * sizeof(void*));
