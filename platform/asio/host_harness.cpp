/*
 * Drives an ASIO driver the way a host does and measures the stream with a frame counter. A
 * harness goes through load, prepare, start, stop and unload; each step refuses to run before the
 * one it needs and leaves its reason in why_. Once prepare has handed the callbacks to the driver,
 * they find the harness through g_host, and bufferSwitch reads the counts from the inputs before
 * it writes the next ones to the outputs. The report and the stream positions are shared between
 * the driver's callbacks and the caller under mutex_. A reset request is only noted in the
 * callback; handleReset rebuilds the buffers later.
 */
#include "platform/asio/host_harness.h"

#include <cstring>

#include "platform/win32/errhandlingapi.h"
#include "platform/win32/libloaderapi.h"
#include "platform/win32/objbase.h"
#include "platform/win32/winerror.h"
#include "platform/win32/winreg.h"

namespace platform::asio {

namespace {

// The host the callbacks reach: one streams at a time.
std::atomic<AsioHostHarness*> g_host{nullptr};

std::u16string readString(HKEY key, LPCWSTR name) {
    WCHAR buffer[256] = {};
    DWORD type = 0;
    // One WCHAR of the zeroed buffer is held back from the query, so the text ends in a zero even
    // when the stored value has none. A value longer than 255 characters makes the query fail and
    // reads as empty, like a missing one.
    DWORD bytes = sizeof buffer - sizeof(WCHAR);
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &bytes) != ERROR_SUCCESS ||
        type != REG_SZ) {
        return {};
    }
    return std::u16string(buffer);
}

// The text comes from a fixed array that a driver filled, so the scan stops at the limit when no
// terminator is found.
std::string narrow(const char* text, size_t limit) {
    size_t length = 0;
    while (length < limit && text[length] != 0) ++length;
    return std::string(text, length);
}

}  // namespace

std::vector<AsioDriverEntry> listAsioDrivers() {
    std::vector<AsioDriverEntry> drivers;
    HKEY list = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO", 0, KEY_READ, &list) != ERROR_SUCCESS) return drivers;
    for (DWORD index = 0;; ++index) {
        WCHAR name[256];
        // Any enumeration error ends the list, the normal one being that no subkeys are left.
        if (RegEnumKeyW(list, index, name, 256) != ERROR_SUCCESS) break;
        HKEY entry = nullptr;
        if (RegOpenKeyExW(list, name, 0, KEY_READ, &entry) != ERROR_SUCCESS) continue;
        AsioDriverEntry driver;
        driver.key = name;
        std::u16string clsid = readString(entry, u"CLSID");
        driver.description = readString(entry, u"Description");
        RegCloseKey(entry);
        // A missing CLSID arrives here as an empty text, which does not parse, so the entry is
        // dropped. The entry key is already closed at this point, so skipping leaks no handle.
        if (CLSIDFromString(clsid.c_str(), &driver.clsid) != S_OK) continue;
        drivers.push_back(std::move(driver));
    }
    RegCloseKey(list);
    return drivers;
}

HRESULT installAsioDriver(const std::u16string& windowsPath, const std::string& hostFile) {
    installModuleFile(windowsPath, hostFile);
    HMODULE module = LoadLibraryW(windowsPath.c_str());
    // The error is read straight after the failed load, before another call can replace it.
    if (module == nullptr) return HRESULT_FROM_WIN32(GetLastError());
    using RegisterFunction = HRESULT (*)();
    auto registerServer = reinterpret_cast<RegisterFunction>(GetProcAddress(module, "DllRegisterServer"));
    HRESULT hr = registerServer != nullptr ? registerServer() : HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    // The module is released whether or not the export was found or succeeded; the result in hr
    // outlives it.
    FreeLibrary(module);
    return hr;
}

void CounterCheck::feed(uint32_t counter) {
    counter &= mask;
    // Silence: the lead-in, the end, or a gap (which the next count shows as a
    // jump). A count that wraps to 0 where it is due is a count.
    if (counter == 0 && (frames == 0 || ((last + 1) & mask) != 0)) return;
    if (frames != 0) {
        // The distance is taken modulo the mask, so a wrap counts as a normal step: with a 16-bit
        // mask, last 0xFFFF and counter 0 give step 1. A distance over half the range is read as a
        // move backwards.
        uint32_t step = (counter - last) & mask;
        if (step == 0 || step > mask / 2) {
            ++repeated;  // the same count again, or one from the past
            // last stays where it was, so a stale count does not make the next good one look like
            // a jump.
            return;
        }
        // From last 5 to counter 9 the step is 4, so frames 6, 7 and 8 are lost: 3.
        lost += step - 1;
    } else {
        first = counter;
    }
    ++frames;
    last = counter;
}

// Accepts only little-endian integer formats, whose top two bytes are the last two in memory. For
// other types *bytes is left untouched.
bool counterSampleBytes(ASIOSampleType type, uint32_t* bytes) {
    switch (type) {
        case ASIOSTInt16LSB: *bytes = 2; return true;
        case ASIOSTInt24LSB: *bytes = 3; return true;
        case ASIOSTInt32LSB: *bytes = 4; return true;
        default: return false;
    }
}

// The half goes in the most significant bytes and the rest is zero: 0x1234 in a 3-byte sample is
// stored as 00 34 12. sampleBytes must be at least 2.
void putCounterHalf(uint8_t* sample, uint32_t sampleBytes, uint16_t half) {
    std::memset(sample, 0, sampleBytes);
    sample[sampleBytes - 2] = static_cast<uint8_t>(half);
    sample[sampleBytes - 1] = static_cast<uint8_t>(half >> 8);
}

uint16_t getCounterHalf(const uint8_t* sample, uint32_t sampleBytes) {
    return static_cast<uint16_t>(sample[sampleBytes - 2] | sample[sampleBytes - 1] << 8);
}

uint32_t getInterleavedCounter(const uint8_t* frame, uint32_t channels, uint32_t sampleBytes) {
    // With one channel only the low 16 bits are known; with none the result is 0, which
    // CounterCheck takes as silence.
    uint32_t counter = channels > 0 ? getCounterHalf(frame, sampleBytes) : 0;
    if (channels > 1) counter |= uint32_t{getCounterHalf(frame + sampleBytes, sampleBytes)} << 16;
    return counter;
}

AsioHostHarness::AsioHostHarness(HostConfig config) : config_(std::move(config)) {
    callbacks_.bufferSwitch = onBufferSwitch;
    callbacks_.sampleRateDidChange = onSampleRateDidChange;
    callbacks_.asioMessage = onAsioMessage;
    callbacks_.bufferSwitchTimeInfo = onBufferSwitchTimeInfo;
}

// The driver holds pointers to callbacks_ and calls into this object, so it must be released
// before the members go away.
AsioHostHarness::~AsioHostHarness() { unload(); }

// Returns false so that callers can write "return fail(...)". The text stays until the next
// failure; success does not clear it.
bool AsioHostHarness::fail(std::string step) {
    why_ = std::move(step);
    return false;
}

bool AsioHostHarness::load() {
    if (driver_ != nullptr) return fail("a driver is loaded already");
    std::vector<AsioDriverEntry> drivers = listAsioDrivers();
    const AsioDriverEntry* chosen = nullptr;
    for (const AsioDriverEntry& entry : drivers) {
        if (config_.driverName.empty() || entry.key == config_.driverName) {
            chosen = &entry;
            break;
        }
    }
    if (chosen == nullptr) return fail("the driver is not in HKLM\\SOFTWARE\\ASIO");
    {
        std::lock_guard guard(mutex_);
        report_ = HostReport{};
        report_.driverKey = chosen->key;
    }
    // The class id doubles as the interface id of IASIO.
    HRESULT hr = CoCreateInstance(chosen->clsid, nullptr, CLSCTX_INPROC_SERVER, chosen->clsid,
                                  reinterpret_cast<void**>(&driver_));
    if (FAILED(hr) || driver_ == nullptr) {
        driver_ = nullptr;
        return fail("CoCreateInstance failed with " + std::to_string(static_cast<uint32_t>(hr)));
    }
    char name[32] = {};
    driver_->getDriverName(name);
    int32_t version = driver_->getDriverVersion();
    ASIOBool initialised = driver_->init(nullptr);
    std::lock_guard guard(mutex_);
    report_.driverName = narrow(name, sizeof name);
    report_.driverVersion = version;
    // After a failed init the driver object is still held, so its message can be read; another
    // load is refused until unload releases it.
    if (initialised != ASIOTrue) {
        char message[128] = {};
        driver_->getErrorMessage(message);
        report_.errorMessage = narrow(message, sizeof message);
        return fail("init failed: " + report_.errorMessage);
    }
    initialised_ = true;
    return true;
}

bool AsioHostHarness::prepare() {
    if (!initialised_) return fail("no initialised driver");
    // Answers are gathered in a fresh report, so the streaming figures start from zero and a
    // failure on the way leaves the shared report as it was.
    HostReport r;
    if (driver_->getChannels(&r.inputChannels, &r.outputChannels) != ASE_OK) return fail("getChannels");
    if (driver_->getLatencies(&r.inputLatency, &r.outputLatency) != ASE_OK) return fail("getLatencies");
    if (driver_->getBufferSize(&r.minSize, &r.maxSize, &r.preferredSize, &r.granularity) != ASE_OK) {
        return fail("getBufferSize");
    }
    if (driver_->getSampleRate(&r.sampleRate) != ASE_OK) return fail("getSampleRate");
    if (r.preferredSize <= 0) return fail("the driver prefers no buffer size");
    buffers_.clear();
    for (int32_t side = 0; side < 2; ++side) {
        const bool input = side == 0;
        for (int32_t channel = 0; channel < (input ? r.inputChannels : r.outputChannels); ++channel) {
            ASIOChannelInfo info{};
            info.channel = channel;
            info.isInput = input ? ASIOTrue : ASIOFalse;
            if (driver_->getChannelInfo(&info) != ASE_OK) return fail("getChannelInfo");
            r.channelNames.push_back(narrow(info.name, sizeof info.name));
            (input ? r.inputType : r.outputType) = info.type;
            buffers_.push_back(ASIOBufferInfo{info.isInput, channel, {nullptr, nullptr}});
        }
    }
    // A side without channels still has type -1, which would be refused, so it is not asked.
    if ((r.inputChannels > 0 && !counterSampleBytes(r.inputType, &inputBytes_)) ||
        (r.outputChannels > 0 && !counterSampleBytes(r.outputType, &outputBytes_))) {
        return fail("a sample type without a frame counter");
    }
    // A single input channel brings back only the low half, so its counts wrap at 16 bits.
    r.input.mask = r.inputChannels > 1 ? 0xFFFFFFFFu : 0xFFFFu;
    {
        std::lock_guard guard(mutex_);
        // The driver's identity was recorded by load and has to be carried over before the report
        // is replaced.
        r.driverKey = report_.driverKey;
        r.driverName = report_.driverName;
        r.driverVersion = report_.driverVersion;
        report_ = std::move(r);
    }
    return createBuffers();
}

bool AsioHostHarness::createBuffers() {
    AsioHostHarness* none = nullptr;
    // Claims the host slot before the driver sees the callbacks, since a driver may send messages
    // while it creates buffers. When the exchange fails, none holds the present owner; finding
    // this harness there is fine.
    if (!g_host.compare_exchange_strong(none, this) && none != this) return fail("another host streams");
    int32_t size = 0;
    {
        std::lock_guard guard(mutex_);
        size = report_.preferredSize;
        lastPosition_.reset();
        lastIndex_ = -1;
        outputFrame_ = inputFrame_ = 0;
    }
    // Called without mutex_, because a reset request sent from inside the call would lock it again
    // in onAsioMessage.
    ASIOError created = driver_->createBuffers(buffers_.data(), static_cast<int32_t>(buffers_.size()), size, &callbacks_);
    if (created != ASE_OK) {
        g_host = nullptr;
        return fail("createBuffers gave " + std::to_string(created));
    }
    prepared_ = true;
    return true;
}

bool AsioHostHarness::start() {
    if (!prepared_) return fail("no buffers");
    ASIOError started = driver_->start();
    if (started != ASE_OK) return fail("start gave " + std::to_string(started));
    running_ = true;
    return true;
}

bool AsioHostHarness::stop() {
    if (!running_) return true;
    ASIOError stopped = driver_->stop();
    // Cleared whatever the driver answered, so a second stop returns true without calling it
    // again.
    running_ = false;
    if (stopped != ASE_OK) return fail("stop gave " + std::to_string(stopped));
    return true;
}

bool AsioHostHarness::handleReset() {
    // The flag is cleared before the work, so a request that arrives during the rebuild stays
    // pending for the next call.
    if (!resetPending_.exchange(false)) return true;
    bool wasRunning = running_;
    if (!stop()) return false;
    if (prepared_) {
        driver_->disposeBuffers();
        prepared_ = false;
        g_host = nullptr;
    }
    // Asks the driver everything again, since size, rate or channels may have changed with the
    // reset.
    if (!prepare()) return false;
    return !wasRunning || start();
}

void AsioHostHarness::unload() {
    if (driver_ == nullptr) return;
    stop();
    if (prepared_) {
        driver_->disposeBuffers();
        prepared_ = false;
    }
    AsioHostHarness* self = this;
    // Gives up the slot only if this harness holds it; another one may be streaming.
    g_host.compare_exchange_strong(self, nullptr);
    driver_->Release();
    driver_ = nullptr;
    initialised_ = false;
}

HostReport AsioHostHarness::report() const {
    std::lock_guard guard(mutex_);
    return report_;
}

void AsioHostHarness::onBufferSwitch(int32_t index, ASIOBool) {
    if (AsioHostHarness* host = g_host.load()) host->bufferSwitch(index, nullptr);
}

ASIOTime* AsioHostHarness::onBufferSwitchTimeInfo(ASIOTime* params, int32_t index, ASIOBool) {
    if (AsioHostHarness* host = g_host.load()) host->bufferSwitch(index, params);
    return nullptr;
}

// A rate change is not followed; the report keeps the rate prepare read.
void AsioHostHarness::onSampleRateDidChange(ASIOSampleRate) {}

int32_t AsioHostHarness::onAsioMessage(int32_t selector, int32_t, void*, double*) {
    AsioHostHarness* host = g_host.load();
    if (host == nullptr) return 0;
    switch (selector) {
        case kAsioEngineVersion: return host->config_.callsOutputReady ? 2 : 1;
        case kAsioSupportsTimeInfo: return host->config_.timeInfo ? 1 : 0;
        case kAsioResetRequest: {
            std::lock_guard guard(host->mutex_);
            ++host->report_.resetRequests;
            if (!host->config_.acceptsReset) return 0;
            // Only a flag is set, because the buffers cannot be disposed from within the driver's
            // own call; the caller sees it through resetPending and runs handleReset.
            host->resetPending_ = true;
            return 1;
        }
        default: return 0;
    }
}

void AsioHostHarness::bufferSwitch(int32_t index, const ASIOTime* time) {
    // index selects one of the two buffer halves below, so other values must not get through.
    if (index != 0 && index != 1) return;
    uint64_t position = 0;
    bool positioned = false;
    if (time != nullptr && (time->timeInfo.flags & kSamplePositionValid) != 0) {
        position = asioValue(time->timeInfo.samplePosition);
        positioned = true;
    } else {
        ASIOSamples samples{};
        ASIOTimeStamp stamp{};
        positioned = driver_->getSamplePosition(&samples, &stamp) == ASE_OK;
        position = asioValue(samples);
    }
    {
        std::lock_guard guard(mutex_);
        HostReport& r = report_;
        const auto size = static_cast<uint32_t>(r.preferredSize);
        ++r.bufferSwitches;
        if (time != nullptr) ++r.timeInfoSwitches;
        if (index == lastIndex_) ++r.doubledSwitches;
        if (positioned && lastPosition_) {
            uint64_t moved = position - *lastPosition_;
            if (moved == 0) {
                ++r.doubledSwitches;
            } else if (moved > size) {
                // With 256-frame buffers, a move of 256 is normal and a move of 768 gives 767 /
                // 256 = 2 missed switches.
                r.missedSwitches += (moved - 1) / size;
            }
        }
        if (positioned) lastPosition_ = position;
        lastIndex_ = index;

        // Inputs first: what arrived in this half.
        const uint32_t inputs = static_cast<uint32_t>(r.inputChannels);
        for (uint32_t f = 0; f < size && inputs > 0; ++f) {
            // Each channel has its own buffer, so frame f lies f samples in; inputs sit at the
            // front of buffers_.
            auto sampleOf = [&](uint32_t channel) {
                return static_cast<const uint8_t*>(buffers_[channel].buffers[index]) + size_t{f} * inputBytes_;
            };
            uint32_t low = getCounterHalf(sampleOf(0), inputBytes_);
            uint32_t high = inputs > 1 ? getCounterHalf(sampleOf(1), inputBytes_) : 0;
            uint32_t counter = low | high << 16;
            for (uint32_t channel = 2; channel < inputs; ++channel) {
                if (getCounterHalf(sampleOf(channel), inputBytes_) != (channel % 2 == 0 ? low : high)) {
                    ++r.inputDisagreements;
                    // Leaves after the first mismatch, so a frame counts once however many
                    // channels differ.
                    break;
                }
            }
            r.input.feed(counter);
            if (counter != 0) {
                // Which output frame carried this count: the unwrapped count less one,
                // no later than the last frame written so far.
                uint64_t written = outputFrame_;
                // Takes the high bits from written and the low ones from the count, then steps
                // back one wrap if that lies ahead. With a 16-bit mask and written 65546, count 5
                // becomes 65541, while count 65520 becomes 131056 and then 65520.
                uint64_t sent = (written & ~uint64_t{r.input.mask}) | (counter & r.input.mask);
                if (sent > written) sent -= uint64_t{r.input.mask} + 1;
                // Count 101 was written for output frame 100; arriving at input frame 612 it gives
                // a trip of 512.
                int64_t trip = static_cast<int64_t>(inputFrame_ + f) - static_cast<int64_t>(sent - 1);
                r.tripLow = std::min(r.tripLow.value_or(trip), trip);
                r.tripHigh = std::max(r.tripHigh.value_or(trip), trip);
                r.tripLast = trip;
            }
        }
        inputFrame_ += size;

        // Then the outputs for this half: the next counts.
        const uint32_t outputs = static_cast<uint32_t>(r.outputChannels);
        for (uint32_t o = 0; o < outputs; ++o) {
            auto* samples = static_cast<uint8_t*>(buffers_[inputs + o].buffers[index]);
            for (uint32_t f = 0; f < size; ++f) {
                // The added one keeps the first frame from looking like silence. Frame 70000
                // carries 70001, or 0x11171: 0x1171 on even channels and 1 on odd ones.
                uint32_t counter = static_cast<uint32_t>(outputFrame_ + f + 1);
                putCounterHalf(samples + size_t{f} * outputBytes_, outputBytes_,
                               static_cast<uint16_t>(o % 2 == 0 ? counter : counter >> 16));
            }
        }
        if (outputs > 0) r.framesWritten += size;
        // Advances even without outputs, so both timelines move by one buffer per switch.
        outputFrame_ += size;
    }
    // Comes after the outputs are filled, and outside the lock so the driver may call back into
    // the host.
    if (config_.callsOutputReady) driver_->outputReady();
}

}  // namespace platform::asio
