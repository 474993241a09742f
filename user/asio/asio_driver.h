// CKivAsioDriver: the ASIO driver object a host creates through the class
// factory and drives through IASIO. Its state machine, settings load and
// identity (driver_object.cpp), channels, buffers and latencies
// (channels_buffers.cpp), streaming thread and buffer switch (streaming.cpp),
// and the small part of rate, clock, power and window handling they rely on
// (rate_clock.cpp, host_window.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/asio/asio.h"
#include "platform/com/combase.h"
#include "platform/win32/handleapi.h"
#include "platform/win32/synchapi.h"
#include "shared/model_profile.h"
#include "user/asio/asio_device.h"
#include "user/devlib/device_list.h"
#include "user/devlib/driver_events.h"
#include "user/devlib/lock_holders.h"
#include "user/devlib/settings_store.h"

UA_PROFILE_NAMESPACE_BEGIN

enum DriverState : LONG {
    LOADED = 0,
    INITIALIZED = 1,
    PREPARED = 2,
    RUNNING = 3,
    SUSPENDED = 4,
};

// Trace texts.
const char* DriverStateName(LONG state);
const char* AsioErrorName(LONG error);

// The settings store and the driver's named events in one member: the store is
// built first and destroyed last.
struct CDriverSettings {
    CSettingsStore store;
    CDriverEvents events;
};

constexpr size_t kErrorTextBytes = 128;
constexpr size_t kErrorMessageBytes = 124;  // what getErrorMessage copies at most, with the null
// "selected" as the settings store holds it: a whole instance id with its null.
constexpr size_t kSelectedIdChars = kInstanceIdChars;
constexpr DWORD kPowerWaitMs = 3000;
constexpr DWORD kStreamStopWaitMs = 10000;

// Slots of `requests`.
constexpr int kCaptureSlot = 0;   // + half
constexpr int kPlaybackSlot = 2;  // + half

class CKivAsioDriver : public IASIO, public CUnknown {
public:
    explicit CKivAsioDriver(IUnknown* outer);
    ~CKivAsioDriver() override;

    // The class factory's create function: none while a driver object exists
    // in the process.
    static CUnknown* CreateDriverInstance(IUnknown* outer, HRESULT* result);

    // IUnknown, forwarded to the owning unknown.
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) override;

    // IASIO
    ASIOBool init(void* sysHandle) override;
    void getDriverName(char* name) override;
    int32_t getDriverVersion() override;
    void getErrorMessage(char* string) override;
    ASIOError start() override;
    ASIOError stop() override;
    ASIOError getChannels(int32_t* numInputChannels, int32_t* numOutputChannels) override;
    ASIOError getLatencies(int32_t* inputLatency, int32_t* outputLatency) override;
    ASIOError getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize, int32_t* granularity) override;
    ASIOError canSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getSampleRate(ASIOSampleRate* sampleRate) override;
    ASIOError setSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getClockSources(ASIOClockSource* clocks, int32_t* numSources) override;
    ASIOError setClockSource(int32_t reference) override;
    ASIOError getSamplePosition(ASIOSamples* samplePosition, ASIOTimeStamp* timeStamp) override;
    ASIOError getChannelInfo(ASIOChannelInfo* info) override;
    ASIOError createBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize,
                            ASIOCallbacks* callbacks) override;
    ASIOError disposeBuffers() override;
    ASIOError controlPanel() override;
    ASIOError future(int32_t selector, void* opt) override;
    ASIOError outputReady() override;

    // ---- shared by the driver's parts -------------------------------------------
    void LoadSettings();
    LONG SampleTypeForFormat() const;
    void ApplyStreamFormat(const CDeviceRecord& record);
    void RecalcBufferBytes();
    void FreeBuffers();
    ULONG BufferSamplesForIndex(ULONG index) const;
    ULONG MinBufferSamples() const;
    ULONG MaxBufferSamples() const;
    bool IsDsdFormat() const { return ioFormat.FormatType == kASIODSDFormat; }

    LONG StartStreaming(bool fresh);
    LONG StopStreaming();
    static DWORD StreamThreadProc(LPVOID driver);
    LONG DuplexLoop();
    LONG OutputLoop();
    BOOL DoBufferSwitch(bool timerMode);
    void CopyInputHalf(int half);
    void CopyOutputHalf(int half);
    void WriteOutputHalf();
    void ToggleHalf() { currentHalf = 1 - currentHalf; }
    void SignalBusy(BOOL busy);

    // Rate, clock and reset.
    BOOL SetDeviceRate(ULONG rate);
    void RequestReset(ULONG rateChanged);
    static DWORD SettingsWatchThreadEntry(LPVOID driver);

    // Power and the window thread.
    BOOL WaitDevicePowered(DWORD milliseconds);
    static DWORD WindowThreadEntry(LPVOID driver);
    void EndWindowThread();
    void EndWindowThreadAndEvents();
    void EndWatchThread();

    // Test and diagnostic views.
    LONG State() const { return state.load(); }
    const char* ErrorText() const { return errorText; }
    ULONG ResetPending() const { return resetPending.load(); }

    // ---- members ------------------------------------------------------------------
    ULONG dsdSupported = 0;
    ASIOIoFormat ioFormat{};
    CDeviceList devices;
    ULONG rateLocked = 0;
    ULONG latencyBase = 0;
    ULONG bufferSizeIndex = 14;
    ULONG sampleRate = 0;
    ULONG storedRate = 0;
    WCHAR selectedId[kSelectedIdChars]{};
    CDriverSettings settings;
    CNamedMutex stateMutex;
    USHORT inputChannels = 0;
    USHORT outputChannels = 0;
    USHORT bitsPerSample = 32;
    USHORT bytesPerSample = 4;
    LONG sampleType = ASIOSTInt32LSB;
    RateRange rateRange{};
    ULONG bufferFrames = 0;
    ULONG hostBufferSize = 0;
    ULONG halfBytes = 0;
    std::vector<ULONG> inputInUse;
    std::vector<ULONG> outputInUse;
    std::vector<ULONG> activeInputs;
    std::vector<ULONG> activeOutputs;
    int currentHalf = 0;
    std::atomic<LONG> state{LOADED};
    std::atomic<ULONG> resetPending{0};
    ASIOCallbacks* callbacks = nullptr;
    char errorText[kErrorTextBytes]{};
    ULONG timeInfoMode = 0;
    ULONG timeCodeRead = 0;
    // Written by the switch, read by getSamplePosition on any host thread.
    std::atomic<double> samplePosition{0};
    std::atomic<uint64_t> switchTime{0};
    ASIOTime asioTime{};
    CCriticalSectionHolder startStopLock;
    DriverWaitHandles watchHandles{};
    HANDLE watchThread = nullptr;
    double requestedRate = 0;
    HANDLE singleHostMutex = nullptr;
    CAsioDevice device;
    HANDLE windowThread = nullptr;
    HANDLE windowReady = nullptr;
    HANDLE hiddenWindow = nullptr;  // the window thread's quit event
    ULONG resumePolls = 0;
    AsioIoRequest requests[4]{};
    std::vector<UCHAR*> outputHostBuffers[2];
    std::vector<UCHAR*> inputHostBuffers[2];
    HANDLE stopEvent = nullptr;
    HANDLE streamThread = nullptr;
    DWORD streamThreadId = 0;
    std::atomic<ULONG> stopRequested{0};
    std::atomic<ULONG> usesOutputReady{0};
    std::atomic<ULONG> outputReadyCalled{0};
    std::atomic<ULONG> switchFailed{0};
    // Host buffers as allocated (one per channel, both halves), for FreeBuffers.
    std::vector<UCHAR*> hostAllocations;
    // The direction sizes the device slots were made for.
    USHORT slotInputChannels = 0;
    USHORT slotOutputChannels = 0;
};

// The one driver object of the process, or null.
CKivAsioDriver* CurrentDriverObject();

UA_PROFILE_NAMESPACE_END
