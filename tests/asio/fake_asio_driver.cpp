// The fake ASIO driver (see fake_asio_driver.h), built on the COM kit.
#include "tests/asio/fake_asio_driver.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/com/combase.h"
#include "platform/win32/windows.h"

namespace {

// Plays an ASIO driver whose output is looped back to its input and whose stream moves only when a
// test steps it. The exported functions set the settings, step the stream and read the
// observations, all through globals that outlive the driver object. Creating buffers fills the
// loop with silence, starting makes a stream thread, and a step wakes that thread for one switch
// at a time and waits for it. In a switch the thread fills the input half from the loop, calls the
// host, and puts the host's output back into the loop.
FakeAsioSettings g_settings;
FakeAsioObservations g_observed;
std::mutex g_mutex;  // g_observed

class CFakeAsioDriver;
// Set by the constructor and cleared by the destructor, so FakeAsioStep can reach the driver that
// COM created. It holds one driver; a second would replace the first.
CFakeAsioDriver* g_driver = nullptr;

// Types other than the 16-bit and 24-bit ones count as four bytes.
uint32_t sampleBytes(ASIOSampleType type) { return type == ASIOSTInt16LSB ? 2 : type == ASIOSTInt24LSB ? 3 : 4; }

class CFakeAsioDriver final : public IASIO, public CUnknown {
public:
    // Takes a copy of the settings, so a later FakeAsioConfigure affects the next driver and not
    // this one.
    explicit CFakeAsioDriver(LPUNKNOWN outer) : CUnknown(outer), settings_(g_settings) { g_driver = this; }
    ~CFakeAsioDriver() override {
        stop();
        // Does nothing when the host has already disposed of the buffers, so the disposal isn't
        // counted twice.
        disposeBuffers();
        g_driver = nullptr;
        std::lock_guard guard(g_mutex);
        g_observed.released = true;
    }
    DECLARE_IUNKNOWN

    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        // An ASIO host asks for the driver's class id as the interface id, so that id is answered
        // with the IASIO table.
        if (ppv != nullptr && IsEqualIID(riid, CLSID_FakeAsioDriver)) {
            *ppv = static_cast<IASIO*>(this);
            AddRef();
            return S_OK;
        }
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    ASIOBool init(void*) override { return settings_.initFails ? ASIOFalse : ASIOTrue; }
    void getDriverName(char* name) override { std::strcpy(name, "Fake ASIO"); }
    int32_t getDriverVersion() override { return 7; }
    void getErrorMessage(char* text) override { std::strcpy(text, settings_.initFails ? "Fake refuses\n" : ""); }
    ASIOError start() override {
        if (callbacks_ == nullptr || thread_ != nullptr) return ASE_InvalidMode;
        // Both events reset themselves and start unset: one SetEvent lets exactly one wait
        // through, which keeps step and stream thread in lockstep.
        stepEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        doneEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        stopping_ = false;
        thread_ = CreateThread(nullptr, 0, streamThread, this, 0, nullptr);
        return thread_ != nullptr ? ASE_OK : ASE_HWMalfunction;
    }
    ASIOError stop() override {
        if (thread_ == nullptr) return ASE_OK;
        // Set before the event, so the thread sees the flag when it wakes and leaves without
        // making another switch.
        stopping_ = true;
        SetEvent(stepEvent_);
        WaitForSingleObject(thread_, INFINITE);
        // The thread has ended by now. Clearing the handles makes a second stop harmless and lets
        // start run again.
        for (HANDLE* h : {&thread_, &stepEvent_, &doneEvent_}) {
            CloseHandle(*h);
            *h = nullptr;
        }
        return ASE_OK;
    }
    ASIOError getChannels(int32_t* in, int32_t* out) override {
        *in = settings_.inputs;
        *out = settings_.outputs;
        return ASE_OK;
    }
    ASIOError getLatencies(int32_t* in, int32_t* out) override {
        *in = settings_.inputLatency;
        *out = settings_.outputLatency;
        return ASE_OK;
    }
    ASIOError getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferred, int32_t* granularity) override {
        *minSize = *maxSize = *preferred = settings_.bufferSize;
        *granularity = 0;
        return ASE_OK;
    }
    ASIOError canSampleRate(ASIOSampleRate rate) override { return rate == settings_.sampleRate ? ASE_OK : ASE_NoClock; }
    ASIOError getSampleRate(ASIOSampleRate* rate) override {
        *rate = settings_.sampleRate;
        return ASE_OK;
    }
    ASIOError setSampleRate(ASIOSampleRate rate) override { return canSampleRate(rate); }
    ASIOError getClockSources(ASIOClockSource*, int32_t* count) override {
        *count = 0;
        return ASE_OK;
    }
    ASIOError setClockSource(int32_t) override { return ASE_OK; }
    ASIOError getSamplePosition(ASIOSamples* samples, ASIOTimeStamp* stamp) override {
        samples->hi = static_cast<uint32_t>(position_ >> 32);
        samples->lo = static_cast<uint32_t>(position_);
        *stamp = {};
        return ASE_OK;
    }
    ASIOError getChannelInfo(ASIOChannelInfo* info) override {
        info->isActive = ASIOFalse;
        info->channelGroup = 0;
        info->type = settings_.type;
        std::snprintf(info->name, sizeof info->name, "Fake %s %d", info->isInput ? "In" : "Out", info->channel + 1);
        return ASE_OK;
    }
    ASIOError createBuffers(ASIOBufferInfo* infos, int32_t count, int32_t size, ASIOCallbacks* callbacks) override {
        // getBufferSize offers a single size, so any other is refused.
        if (size != settings_.bufferSize) return ASE_InvalidMode;
        const size_t half = size_t(size) * sampleBytes(settings_.type);
        for (int32_t i = 0; i < count; ++i) {
            // One zeroed block holds both halves of a channel: at 64 frames of 16 bits that is 2 *
            // 128 bytes. When memory_ grows, the inner vectors are moved and their storage stays
            // put, so the pointers handed out remain valid.
            memory_.emplace_back(2 * half);
            infos[i].buffers[0] = memory_.back().data();
            infos[i].buffers[1] = memory_.back().data() + half;
            (infos[i].isInput ? inputs_ : outputs_).push_back(infos[i]);
        }
        callbacks_ = callbacks;
        // Asked once here; the answer decides which of the two callbacks callHost uses for the
        // whole stream.
        timeInfo_ = callbacks->asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr);
        std::lock_guard guard(g_mutex);
        g_observed.engineVersion = callbacks->asioMessage(kAsioEngineVersion, 0, nullptr, nullptr);
        g_observed.supportsTimeInfo = timeInfo_;
        ++g_observed.createBuffersCalls;
        // The loop's delay: a buffer (the double buffer) and the loopback frames, of silence at first.
        loopFrames_.assign(size_t(size) + settings_.loopbackFrames,
                           std::vector<uint8_t>(inputs_.size() * sampleBytes(settings_.type)));
        switches_ = 0;
        position_ = 0;
        half_ = 0;
        return ASE_OK;
    }
    ASIOError disposeBuffers() override {
        if (callbacks_ == nullptr) return ASE_InvalidMode;
        // The stream thread reads and writes the channel memory, so it has to be finished before
        // the memory is freed.
        stop();
        callbacks_ = nullptr;
        memory_.clear();
        inputs_.clear();
        outputs_.clear();
        // Locked only after stop: the stream thread takes g_mutex at the end of a switch, and
        // waiting for it with the lock held would never end.
        std::lock_guard guard(g_mutex);
        ++g_observed.disposeBuffersCalls;
        return ASE_OK;
    }
    ASIOError controlPanel() override { return ASE_OK; }
    ASIOError future(int32_t, void*) override { return ASE_InvalidParameter; }
    ASIOError outputReady() override {
        std::lock_guard guard(g_mutex);
        ++g_observed.outputReadyCalls;
        return ASE_OK;
    }

    // Returns after the last of `count` switches is complete, so callers can read results at once.
    // It needs a started stream and must not be called from a host callback, which runs on the
    // thread it waits for.
    bool step(uint64_t count) {
        if (thread_ == nullptr) return false;
        for (uint64_t i = 0; i < count; ++i) {
            SetEvent(stepEvent_);
            WaitForSingleObject(doneEvent_, INFINITE);
        }
        return true;
    }

private:
    static DWORD streamThread(LPVOID self) {
        auto* driver = static_cast<CFakeAsioDriver*>(self);
        for (;;) {
            WaitForSingleObject(driver->stepEvent_, INFINITE);
            if (driver->stopping_) return 0;
            driver->oneSwitch();
            SetEvent(driver->doneEvent_);
        }
    }

    // The looped-back frames are kept per input channel as whole samples.
    void oneSwitch() {
        const uint32_t bytes = sampleBytes(settings_.type);
        const auto size = static_cast<uint32_t>(settings_.bufferSize);
        // Numbers start at 1, so a setting of 0 names no switch.
        uint64_t number = ++switches_;
        if (number == settings_.resetRequestAt) {
            // The host is asked before g_mutex is taken, which leaves it free to call outputReady
            // from its answer.
            int32_t answer = callbacks_->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
            std::lock_guard guard(g_mutex);
            g_observed.resetAnswer = answer;
        }
        // Fill the input half from the loop.
        if (number == settings_.dropInputFrameAt && loopFrames_.size() > 0) loopFrames_.pop_front();
        for (uint32_t f = 0; f < size; ++f) {
            std::vector<uint8_t> frame;
            if (!loopFrames_.empty()) {
                frame = std::move(loopFrames_.front());
                loopFrames_.pop_front();
            }
            for (size_t c = 0; c < inputs_.size(); ++c) {
                auto* sample = static_cast<uint8_t*>(inputs_[c].buffers[half_]) + size_t{f} * bytes;
                // False for an empty frame too, so silence is delivered when the loop runs dry. At
                // 2 bytes a sample, channel 1 needs a frame of at least 4 bytes.
                if (frame.size() >= (c + 1) * bytes) {
                    std::memcpy(sample, frame.data() + c * bytes, bytes);
                } else {
                    std::memset(sample, 0, bytes);
                }
            }
        }
        // A repeated call sees the same half and position, as both move on further down. The
        // output is read once afterwards, so what the second call wrote replaces the first.
        for (int repeat = number == settings_.repeatSwitchAt ? 2 : 1; repeat > 0; --repeat) callHost();
        // What the host wrote goes into the loop: output channel c to input channel c.
        for (uint32_t f = 0; f < size; ++f) {
            // Starts zeroed, so an input with no output of the same number gets silence.
            std::vector<uint8_t> frame(inputs_.size() * bytes);
            for (size_t c = 0; c < inputs_.size() && c < outputs_.size(); ++c) {
                std::memcpy(frame.data() + c * bytes,
                            static_cast<const uint8_t*>(outputs_[c].buffers[half_]) + size_t{f} * bytes, bytes);
            }
            // A switch takes 64 frames and returns 64, so the delay stays constant. With 64 + 32 =
            // 96 frames of silence at the start, the first frame written in switch 1 comes back at
            // index 32 of switch 2.
            loopFrames_.push_back(std::move(frame));
        }
        position_ += size;
        // Switch 10 starts at 576 and switch 11 would start at 640; skipping at 10 makes it 704.
        if (number == settings_.skipPositionAt) position_ += size;
        half_ = 1 - half_;
        std::lock_guard guard(g_mutex);
        ++g_observed.switches;
    }

    void callHost() {
        if (timeInfo_) {
            ASIOTime time{};
            time.timeInfo.speed = 1.0;
            time.timeInfo.sampleRate = settings_.sampleRate;
            // The position is 64 bits wide and goes out as a high and a low word, as in
            // getSamplePosition.
            time.timeInfo.samplePosition = {static_cast<uint32_t>(position_ >> 32), static_cast<uint32_t>(position_)};
            time.timeInfo.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
            callbacks_->bufferSwitchTimeInfo(&time, half_, ASIOTrue);
        } else {
            callbacks_->bufferSwitch(half_, ASIOTrue);
        }
    }

    FakeAsioSettings settings_;
    ASIOCallbacks* callbacks_ = nullptr;
    int32_t timeInfo_ = 0;
    std::vector<std::vector<uint8_t>> memory_;
    std::vector<ASIOBufferInfo> inputs_, outputs_;
    // Belongs to the stream thread while it runs; createBuffers refills it.
    std::deque<std::vector<uint8_t>> loopFrames_;
    HANDLE thread_ = nullptr, stepEvent_ = nullptr, doneEvent_ = nullptr;
    // Atomic because stop writes it on the host's thread and the stream thread reads it.
    std::atomic<bool> stopping_{false};
    uint64_t position_ = 0, switches_ = 0;
    int32_t half_ = 0;
};

CUnknown* CreateFake(LPUNKNOWN outer, HRESULT*) { return new CFakeAsioDriver(outer); }

}  // namespace

// The COM kit finds the module's classes through these two globals, so their names are fixed and
// the count must match the table.
CFactoryTemplate g_Templates[] = {{u"FakeAsioDriver", &CLSID_FakeAsioDriver, CreateFake}};
int g_cTemplates = 1;

UA_MODULE_EXPORT void FakeAsioConfigure(const FakeAsioSettings* settings) {
    // Has to run before the host creates the driver. It also clears the observations, so counts
    // don't carry over from an earlier stream.
    g_settings = *settings;
    std::lock_guard guard(g_mutex);
    g_observed = FakeAsioObservations{};
}

// False when no driver exists or none is streaming, so a test can tell that no switch was made.
UA_MODULE_EXPORT bool FakeAsioStep(uint64_t count) { return g_driver != nullptr && g_driver->step(count); }

UA_MODULE_EXPORT void FakeAsioObserve(FakeAsioObservations* observations) {
    std::lock_guard guard(g_mutex);
    *observations = g_observed;
}
