// The driver object: identity, creation (one per process), init with the
// settings load, name, version and error texts, and destruction.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/win32/errhandlingapi.h"
#include "platform/win32/processthreadsapi.h"
#include "user/asio/asio_arithmetic.h"
#include "user/asio/asio_driver.h"
#include "user/asio/asio_trace.h"
#include "user/devlib/rate_tables.h"
#include "user/devlib/wide_text.h"

UA_PROFILE_NAMESPACE_BEGIN

namespace {

constexpr char kTextInitializedBefore[] = "ASIO driver was initialized before this time.\n";
constexpr char kTextNoResource[] = "No sufficient system resource\n";
constexpr char kTextNoDevice[] = "No device\n";
constexpr char kTextUnsupportedBits[] = "Unsupported bits per sample.\n";
constexpr ULONG kDefaultRate = 44100;

// The one driver object of the process; the check and the set are one step.
std::mutex instanceMutex;
// Set by CreateDriverInstance and cleared by the destructor; it holds no COM reference and does
// not keep the object alive.
CKivAsioDriver* instance = nullptr;

// Taking the array by reference keeps sizeof at kErrorTextBytes; a plain pointer would yield the
// pointer's size. Longer texts are cut and still terminated.
void setText(char (&text)[kErrorTextBytes], const char* value) { std::snprintf(text, sizeof(text), "%s", value); }

}  // namespace

// The lock covers only the read, and no reference is added, so the caller must know that the
// object outlives its use of the pointer.
CKivAsioDriver* CurrentDriverObject() {
    std::lock_guard guard(instanceMutex);
    return instance;
}

const char* DriverStateName(LONG state) {
    switch (state) {
        case LOADED: return "LOADED";
        case INITIALIZED: return "INITIALIZED";
        case PREPARED: return "PREPARED";
        case RUNNING: return "RUNNING";
        default: return "Unknown";
    }
}

const char* AsioErrorName(LONG error) {
    switch (error) {
        case ASE_OK: return "ASE_OK";
        case ASE_SUCCESS: return "ASE_SUCCESS";
        case ASE_NotPresent: return "ASE_NotPresent";
        case ASE_HWMalfunction: return "ASE_HWMalfunction";
        case ASE_InvalidParameter: return "ASE_InvalidParameter";
        case ASE_InvalidMode: return "ASE_InvalidMode";
        case ASE_SPNotAdvancing: return "ASE_SPNotAdvancing";
        case ASE_NoClock: return "ASE_NoClock";
        case ASE_NoMemory: return "ASE_NoMemory";
        default: return "Unknown";
    }
}

CKivAsioDriver::CKivAsioDriver(IUnknown* outer) : CUnknown(outer) {
    // Balanced by the last statement of the destructor, so the providers stay registered for the
    // object's whole life.
    RegisterDriverTracing();
    ioFormat.FormatType = kASIOPCMFormat;
    // Ready before any thread of the object can reach it.
    startStopLock.Init();
}

// The lock is held across the constructor, so two threads cannot both find instance null. The
// constructor therefore must not call CurrentDriverObject, which takes the same non-recursive
// mutex. A second request gets null.
CUnknown* CKivAsioDriver::CreateDriverInstance(IUnknown* outer, HRESULT*) {
    std::lock_guard guard(instanceMutex);
    if (instance != nullptr) return nullptr;
    CKivAsioDriver* driver = new (std::nothrow) CKivAsioDriver(outer);
    if (driver == nullptr) return nullptr;
    instance = driver;
    return driver;
}

HRESULT CKivAsioDriver::NonDelegatingQueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    // ASIO hosts pass the class id as the interface id as well, so it is answered here with the
    // IASIO part of the object; other ids go to the base class.
    if (IsEqualGUID(iid, kModelProfile.asioClassId)) {
        *object = static_cast<IASIO*>(this);
        AddRef();
        return S_OK;
    }
    return CUnknown::NonDelegatingQueryInterface(iid, object);
}

// Each step relies on the ones before it, and a break at any step leads to the single clean-up
// below. The state then stays LOADED, so init may be called again; after success a further call is
// refused.
ASIOBool CKivAsioDriver::init(void*) {
    if (state.load() != LOADED) {
        setText(errorText, kTextInitializedBefore);
        return ASIOFalse;
    }
    requestedRate = 0;
    bool ok = false;
    do {
        windowReady = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (windowReady == nullptr) {
            setText(errorText, kTextNoResource);
            break;
        }
        // Cleared before the thread starts, because after the wait a non-null value is the sign of
        // success. The thread signals windowReady on its failure paths too, so the wait ends in
        // either case.
        hiddenWindow = nullptr;
        windowThread = CreateThread(nullptr, 0, WindowThreadEntry, this, 0, nullptr);
        if (windowThread == nullptr) {
            setText(errorText, kTextNoResource);
            break;
        }
        WaitForSingleObject(windowReady, INFINITE);
        if (hiddenWindow == nullptr) break;  // the window thread wrote the reason
        // Has to exist before LoadSettings, which locks it.
        if (!stateMutex.Create(kModelProfile.stateMutexName)) {
            setText(errorText, kTextNoResource);
            break;
        }
        if (!settings.events.Create()) {
            setText(errorText, kTextNoResource);
            break;
        }
        LoadSettings();
        if (devices.GetCount() == 0) {
            setText(errorText, kTextNoDevice);
            break;
        }
        // Set here because LoadSettings refreshes sampleType only once the state has left LOADED.
        // A negative value means that the depth has no ASIO sample type.
        sampleType = SampleTypeForFormat();
        if (sampleType < 0) {
            setText(errorText, kTextUnsupportedBits);
            break;
        }
        SignalBusy(FALSE);
        if (!settings.events.GetWaitHandles(&watchHandles)) break;
        watchThread = CreateThread(nullptr, 0, SettingsWatchThreadEntry, this, 0, nullptr);
        if (watchThread == nullptr) break;
        stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (stopEvent == nullptr) break;
        ok = true;
    } while (false);

    if (!ok) {
        EndWindowThreadAndEvents();
        // The watch handles were obtained from settings.events, so the watch thread ends before
        // those events are closed.
        EndWatchThread();
        settings.events.Close();
        stateMutex.Close();
        UA_TRACE_ERROR(AsioTrace, "init failed: %s", errorText);
        return ASIOFalse;
    }
    ioFormat.FormatType = kASIOPCMFormat;
    const CDeviceRecord* selected = devices.GetSelected();
    dsdSupported = selected != nullptr && selected->IsDsdSupported() ? 1 : 0;
    // Comes last, as it opens the methods that refuse to work in LOADED.
    state = INITIALIZED;
    return ASIOTrue;
}

// Serves both init and later reloads. It picks the unit, reads the stored values, lets the unit's
// actual rate override the stored one, and derives the stream format from the result. Without any
// unit it falls back to fixed defaults.
void CKivAsioDriver::LoadSettings() {
    CMutexGuard guard(stateMutex);
    std::memset(selectedId, 0, sizeof(selectedId));
    settings.store.ReadSetting(SettingSelected, selectedId, sizeof(selectedId));
    // A stored id may fill the whole array without a terminator, so the last character is forced
    // to 0.
    selectedId[kSelectedIdChars - 1] = 0;
    device.Close();
    devices.EnumerateDevices();
    if (devices.GetCount() > 0) {
        bool storeSelected = false;
        if (devices.FindById(selectedId)) {
            devices.SelectById(selectedId);
        } else {
            // The stored unit is not present, so the first one is taken; its id is written to the
            // store further down.
            devices.Select(0);
            storeSelected = true;
        }
        UCHAR lock = 0;
        rateLocked = settings.store.ReadSetting(SettingLock, &lock, sizeof(lock)) == kSettingsOk ? lock : 0;
        ULONG value = 0;
        // An index or rate that cannot be read keeps its current value, whereas an unreadable lock
        // above counts as unlocked.
        if (settings.store.ReadSetting(SettingBufferSizeIndex, &value, sizeof(value)) == kSettingsOk) {
            bufferSizeIndex = value;
        }
        if (settings.store.ReadSetting(SettingSamplingRate, &value, sizeof(value)) == kSettingsOk) sampleRate = value;
        // Taken before the unit's rate can replace sampleRate. With 44100 stored and the unit at
        // 48000, storedRate stays 44100 and sampleRate becomes 48000, which createBuffers notices
        // by comparing them.
        storedRate = sampleRate;
        RecalcBufferBytes();
        CDeviceRecord* record = devices.GetSelected();
        if (device.Open(record->GetAsioPath())) {
            // In DSD the unit runs at the DSD rate / 32.
            const ULONG unitRate = record->GetRate();
            // A unit rate of 88200 stands for a DSD rate of 88200 * 32 = 2822400. A unit rate of 0
            // is ignored below, leaving the stored rate in use.
            const ULONG rate = IsDsdFormat() ? unitRate * asio_math::kDsdSamplesPerFrame : unitRate;
            if (unitRate != 0 && rate != sampleRate) {
                sampleRate = rate;
                RecalcBufferBytes();
            }
            // Not fatal here: createBuffers reopens the session and has to acquire it again.
            if (!device.Acquire()) UA_TRACE_WARNING(AsioTrace, "the unit's session is owned elsewhere");
        } else {
            UA_TRACE_WARNING(AsioTrace, "the session could not be opened");
        }
        if (storeSelected) {
            std::memset(selectedId, 0, sizeof(selectedId));
            const WCHAR* id = record->GetInstanceId();
            // Leaves room for the terminator, which the zeroed array supplies. The size written
            // includes it: 10 characters take (10 + 1) * 2 = 22 bytes.
            const size_t length = WideLengthWithin(id, kSelectedIdChars - 1);
            std::memcpy(selectedId, id, length * sizeof(WCHAR));
            settings.store.WriteSetting(SettingSelected, selectedId, static_cast<ULONG>((length + 1) * sizeof(WCHAR)));
        }
        // Follows the rate handling because the format is looked up by sampleRate.
        ApplyStreamFormat(*record);
        // A reload may have chosen another unit: its DSD capability and sample
        // type replace the old ones.
        dsdSupported = record->IsDsdSupported() ? 1 : 0;
        if (!dsdSupported && IsDsdFormat()) ioFormat.FormatType = kASIOPCMFormat;
    } else {
        rateLocked = 0;
        bufferSizeIndex = kDefaultBufferSizeIndex;
        sampleRate = storedRate = kDefaultRate;
        RecalcBufferBytes();
        inputChannels = outputChannels = 0;
        rateRange = {0, 0};
        std::memset(selectedId, 0, sizeof(selectedId));
        bitsPerSample = 32;
        dsdSupported = 0;
    }
    // Needed for the branch without a unit, where 32 bits give 4 bytes; ApplyStreamFormat has
    // already done this for a selected unit.
    bytesPerSample = static_cast<USHORT>(bitsPerSample / 8);
    if (state.load() != LOADED) sampleType = SampleTypeForFormat();
    // Repeated because the sample type and width may have changed since the earlier calls.
    RecalcBufferBytes();
}

void CKivAsioDriver::getDriverName(char* name) {
    if (name == nullptr) return;
    // The host's buffer must hold 32 bytes; a longer name is cut to 31 characters and a
    // terminator.
    std::snprintf(name, 32, "%s", kModelProfile.driverName);
}

int32_t CKivAsioDriver::getDriverVersion() { return 1; }

void CKivAsioDriver::getErrorMessage(char* string) {
    if (string == nullptr) return;
    // Copies at most kErrorMessageBytes - 1 characters, so the host's buffer must hold
    // kErrorMessageBytes.
    const size_t length = strnlen(errorText, kErrorMessageBytes - 1);
    std::memcpy(string, errorText, length);
    string[length] = 0;
}

// The window thread ended and the events of the driver's start closed.
void CKivAsioDriver::EndWindowThreadAndEvents() {
    // The thread signals windowReady, so it has to end before that event is closed.
    EndWindowThread();
    // Loops over the members' addresses so that the members themselves become null and a second
    // call closes nothing.
    for (HANDLE* event : {&windowReady, &stopEvent}) {
        if (*event != nullptr) CloseHandle(*event);
        *event = nullptr;
    }
}

CKivAsioDriver::~CKivAsioDriver() {
    const LONG now = state.load();
    if (now == RUNNING || now == SUSPENDED) stop();
    // Read again because stop may have changed the state since it was first loaded.
    if (state.load() == PREPARED) disposeBuffers();
    EndWindowThreadAndEvents();
    // Null if init never created the mutex; there is then nothing to lock and the stored rate is
    // left as it is.
    if (stateMutex.Get() != nullptr) {
        CMutexGuard guard(stateMutex);
        ULONG stored = 0;
        // Stays 0 when the stored rate is a PCM table rate and needs no change. A DSD rate is
        // turned into its PCM counterpart, 2822400 / 32 = 88200, and a rate in neither table
        // becomes 44100.
        ULONG rewritten = 0;
        if (settings.store.ReadSetting(SettingSamplingRate, &stored, sizeof(stored)) != kSettingsOk) {
            rewritten = kDefaultRate;  // an unreadable rate is replaced by the default
        } else if (IsTableDsdRate(static_cast<LONG>(stored))) {
            rewritten = stored / asio_math::kDsdSamplesPerFrame;
        } else if (!IsTablePcmRate(static_cast<LONG>(stored))) {
            rewritten = kDefaultRate;
        }
        if (rewritten != 0) {
            settings.store.WriteSetting(SettingSamplingRate, &rewritten, sizeof(rewritten));
            sampleRate = storedRate = rewritten;
        }
        SignalBusy(FALSE);
    }
    EndWatchThread();
    settings.events.Close();
    stateMutex.Close();
    {
        std::lock_guard guard(instanceMutex);
        if (instance == this) instance = nullptr;
    }
    FreeBuffers();
    device.Close();
    // Last, because the steps above may still trace.
    UnregisterDriverTracing();
}

UA_PROFILE_NAMESPACE_END
