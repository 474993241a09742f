// Channels, buffer sizes, latencies, and the set-up and release of a session's
// buffers.
#include <cstring>
#include <new>
#include <stdexcept>

#include "user/asio/asio_arithmetic.h"
#include "user/asio/asio_driver.h"
#include "user/asio/asio_trace.h"
#include "user/asio/driver_memory.h"

UA_PROFILE_NAMESPACE_BEGIN

using namespace asio_math;

LONG CKivAsioDriver::SampleTypeForFormat() const {
    return asio_math::SampleTypeForFormat(ioFormat.FormatType, bitsPerSample);
}

ULONG CKivAsioDriver::BufferSamplesForIndex(ULONG index) const {
    return asio_math::BufferSamplesForIndex(sampleRate, IsDsdFormat(), index);
}
ULONG CKivAsioDriver::MinBufferSamples() const { return asio_math::MinBufferSamples(sampleRate, IsDsdFormat()); }
ULONG CKivAsioDriver::MaxBufferSamples() const { return asio_math::MaxBufferSamples(sampleRate, IsDsdFormat()); }

// Has to run again after a change to bufferFrames, sampleType or bytesPerSample, because both
// results are kept rather than computed on use. halfBytes is also the offset from the first to the
// second half of each host buffer.
void CKivAsioDriver::RecalcBufferBytes() {
    latencyBase = LatencyBase(bufferFrames, sampleType);
    halfBytes = HalfBytes(bufferFrames, bytesPerSample);
}

// bitsPerSample goes into the lookup as the current depth and is then replaced by the depth of the
// format found, so bytesPerSample is derived afterwards. sampleType is left alone; a caller that
// changes the depth has to refresh it.
void CKivAsioDriver::ApplyStreamFormat(const CDeviceRecord& record) {
    rateRange = record.GetRateRange();
    const StreamFormat format = StreamFormatAt(record.GetRateEntries(), sampleRate, IsDsdFormat(), bitsPerSample);
    inputChannels = format.inputChannels;
    outputChannels = format.outputChannels;
    bitsPerSample = format.bitsPerSample;
    bytesPerSample = static_cast<USHORT>(bitsPerSample / 8);
}

ASIOError CKivAsioDriver::getChannels(int32_t* numInputChannels, int32_t* numOutputChannels) {
    // Tested before the lock because init creates stateMutex; in LOADED there may be no mutex to
    // take and no device values to report.
    if (state.load() == LOADED) return ASE_NotPresent;
    if (numInputChannels == nullptr || numOutputChannels == nullptr) return ASE_InvalidParameter;
    CMutexGuard guard(stateMutex);
    *numInputChannels = inputChannels;
    *numOutputChannels = outputChannels;
    return ASE_OK;
}

ASIOError CKivAsioDriver::getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize,
                                        int32_t* granularity) {
    if (state.load() == LOADED) return ASE_NotPresent;
    if (minSize == nullptr || maxSize == nullptr || preferredSize == nullptr || granularity == nullptr) {
        return ASE_InvalidParameter;
    }
    CMutexGuard guard(stateMutex);
    // The stored index, raised to the rate's smallest, so that the size offered
    // is one createBuffers accepts.
    ULONG size = EffectiveBufferSamples(sampleRate, IsDsdFormat(), bufferSizeIndex);
    // The index yields frames, while a DSD host counts samples, 32 to a frame: 512 frames are
    // reported as 16384. createBuffers divides by the same factor. One value for all three sizes
    // and a granularity of 0 offer the host a single size.
    if (IsDsdFormat()) size *= kDsdSamplesPerFrame;
    *minSize = *maxSize = *preferredSize = static_cast<int32_t>(size);
    *granularity = 0;
    return ASE_OK;
}

ASIOError CKivAsioDriver::getChannelInfo(ASIOChannelInfo* info) {
    if (state.load() == LOADED) return ASE_NotPresent;
    if (info == nullptr || info->channel < 0) return ASE_InvalidParameter;
    CMutexGuard guard(stateMutex);
    const ULONG channel = static_cast<ULONG>(info->channel);
    if (info->isInput ? channel >= inputChannels : channel >= outputChannels) return ASE_InvalidParameter;
    info->type = sampleType;
    info->channelGroup = 0;
    const std::vector<ULONG>& inUse = info->isInput ? inputInUse : outputInUse;
    // The conditional covers the whole "or" expression: before createBuffers no channel is active,
    // and a channel beyond the in-use list, which is empty without buffers, also reads as 0.
    info->isActive = state.load() == INITIALIZED || channel >= inUse.size() ? 0 : static_cast<ASIOBool>(inUse[channel]);
    const CDeviceRecord* record = devices.GetSelected();
    if (record == nullptr) return ASE_NotPresent;
    const DeviceProfile* profile =
        FindDeviceProfile(kModelProfile.deviceProfiles, kModelProfile.deviceProfileCount, record->GetInstanceId());
    MakeChannelName(profile, record->GetDescription(), info->isInput != 0, channel, info->name);
    return ASE_OK;
}

ASIOError CKivAsioDriver::getLatencies(int32_t* inputLatency, int32_t* outputLatency) {
    if (state.load() == LOADED) return ASE_NotPresent;
    if (inputLatency == nullptr || outputLatency == nullptr) return ASE_InvalidParameter;
    CMutexGuard guard(stateMutex);
    const CDeviceRecord* record = devices.GetSelected();
    if (record == nullptr) return ASE_NotPresent;
    const LONG now = state.load();
    LatencyQuery query{};
    query.sampleRate = sampleRate;
    // With buffers in PREPARED or RUNNING the latency follows their real size; otherwise it
    // follows the size getBufferSize would offer.
    query.frames = now == PREPARED || now == RUNNING ? bufferFrames
                                                     : EffectiveBufferSamples(sampleRate, IsDsdFormat(), bufferSizeIndex);
    query.sampleType = sampleType;
    query.hasInputs = inputChannels != 0;
    query.hasOutputs = outputChannels != 0;
    query.profile =
        FindDeviceProfile(kModelProfile.deviceProfiles, kModelProfile.deviceProfileCount, record->GetInstanceId());
    // The device is asked only when the query calls for the capture time. On failure the call ends
    // before either output is written.
    if (LatencyNeedsCaptureMs(query) && !device.GetCaptureTransferMs(&query.captureTransferMs)) return ASE_NotPresent;
    const Latencies latencies = ComputeLatencies(query);
    if (latencies.status != ASE_OK) return latencies.status;
    *inputLatency = latencies.input;
    *outputLatency = latencies.output;
    return ASE_OK;
}

namespace {

// The fill covers the padding of the rounded size too. Failure is thrown instead of returned, so
// createBuffers can undo all its allocations in one place; the caller releases the block with
// FreeDriverMemory.
UCHAR* allocateFilled(size_t bytes, UCHAR fill) {
    UCHAR* buffer = static_cast<UCHAR*>(AllocateDriverMemory(RoundUp4(bytes)));
    if (buffer == nullptr) throw std::bad_alloc();
    std::memset(buffer, fill, RoundUp4(bytes));
    return buffer;
}

// Manual-reset and signalled from the start, so a wait on a slot that has no request yet returns
// at once. Failure is thrown as bad_alloc and reaches the host as ASE_NoMemory.
HANDLE createSlotEvent() {
    HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    if (event == nullptr) throw std::bad_alloc();
    return event;
}

}  // namespace

// Runs only from INITIALIZED, so existing buffers must be disposed of first. It reopens the
// session, settles the rate, checks the size, allocates the driver's memory and events, and then
// has the device create its buffers. Any failure leaves the state at INITIALIZED; once allocation
// has begun, it also goes through FreeBuffers.
ASIOError CKivAsioDriver::createBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize,
                                        ASIOCallbacks* hostCallbacks) {
    if (state.load() != INITIALIZED) return ASE_NotPresent;
    // Waits before taking the mutex, so that other methods are not held up for as long as
    // kPowerWaitMs.
    if (!WaitDevicePowered(kPowerWaitMs)) return ASE_NotPresent;
    // The reopen runs under the mutex, so a settings reload cannot interleave with it.
    CMutexGuard guard(stateMutex);
    device.Close();
    const CDeviceRecord* record = devices.GetSelected();
    if (record == nullptr || sampleType < 0) return ASE_NotPresent;
    if (!device.Open(record->GetAsioPath()) || !device.Acquire()) return ASE_NotPresent;
    if (bufferInfos == nullptr || hostCallbacks == nullptr || numChannels <= 0 ||
        numChannels > static_cast<int32_t>(inputChannels) + outputChannels) {
        return ASE_InvalidParameter;
    }
    // A rate equal to the stored one only needs setting on the device. It can differ after
    // LoadSettings adopted the unit's own rate, and then takes the full setSampleRate path, whose
    // error goes to the host.
    if (sampleRate == storedRate) {
        if (!SetDeviceRate(sampleRate)) return ASE_NoClock;
    } else {
        const ASIOError result = setSampleRate(sampleRate);
        if (result != ASE_OK) return result;
    }
    // Read after the rate step, as the limits depend on sampleRate.
    const ULONG maxFrames = MaxBufferSamples();
    const ULONG minFrames = MinBufferSamples();
    // Kept in the host's unit, samples in DSD, while bufferFrames below counts frames.
    hostBufferSize = static_cast<ULONG>(bufferSize);
    LONG frames = bufferSize;
    if (IsDsdSampleType(sampleType)) {
        // With 32 samples to a frame, 16384 becomes 512 frames, while 16400 is refused because it
        // would leave half a frame.
        if (bufferSize % static_cast<int32_t>(kDsdSamplesPerFrame) != 0) return ASE_InvalidParameter;
        frames = bufferSize / static_cast<int32_t>(kDsdSamplesPerFrame);
    }
    // No size fits a rate outside both families (both limits 0).
    if (maxFrames == 0 || frames > static_cast<LONG>(maxFrames) || frames < static_cast<LONG>(minFrames)) {
        return ASE_InvalidMode;
    }
    requestedRate = 0;
    bufferFrames = static_cast<ULONG>(frames);
    RecalcBufferBytes();

    const UCHAR silence = SilenceByte(IsDsdFormat());
    try {
        slotInputChannels = inputChannels;
        slotOutputChannels = outputChannels;
        // Reserving here keeps the push_back after each allocation from throwing. A throw there
        // would lose the new block, since FreeBuffers releases only the host blocks in this list.
        hostAllocations.reserve(static_cast<size_t>(numChannels));
        // A direction's device halves (silence), its in-use marks and the room its lists will take.
        const auto prepareDirection = [&](ULONG channels, int firstSlot, std::vector<ULONG>& inUse,
                                          std::vector<UCHAR*>* hostBuffers, std::vector<ULONG>& active) {
            // A direction without channels keeps its requests zeroed and its lists empty, which
            // FreeBuffers and getChannelInfo both accept.
            if (channels == 0) return;
            inUse.assign(channels, 0);
            for (int half = 0; half < 2; ++half) {
                AsioIoRequest& slot = requests[firstSlot + half];
                // Sized for every channel of the device in this direction, not just those the host
                // selects.
                slot.length = DeviceSlotBytes(bytesPerSample, channels, bufferFrames);
                slot.buffer = allocateFilled(slot.length, silence);
                hostBuffers[half].reserve(channels);
            }
            active.reserve(channels);
        };
        prepareDirection(inputChannels, kCaptureSlot, inputInUse, inputHostBuffers, activeInputs);
        prepareDirection(outputChannels, kPlaybackSlot, outputInUse, outputHostBuffers, activeOutputs);
        for (int32_t i = 0; i < numChannels; ++i) {
            ASIOBufferInfo& entry = bufferInfos[i];
            const bool input = entry.isInput != 0;
            const ULONG count = input ? inputChannels : outputChannels;
            std::vector<ULONG>& inUse = input ? inputInUse : outputInUse;
            if (entry.channelNum < 0 || static_cast<ULONG>(entry.channelNum) >= count) {
                throw std::invalid_argument("Channel number is out of range");
            }
            const ULONG channel = static_cast<ULONG>(entry.channelNum);
            // Inputs and outputs are marked separately: input 0 and output 0 may both be
            // requested, but input 0 twice is refused.
            if (inUse[channel] != 0) throw std::invalid_argument("Channel is overlapped");
            inUse[channel] = 1;
            (input ? activeInputs : activeOutputs).push_back(channel);
            // One block holds both halves: with halfBytes at 2048, 4096 bytes are allocated and
            // the second half starts at offset 2048. Only the start of the block goes into
            // hostAllocations, so it is freed once.
            UCHAR* buffer = allocateFilled(2 * static_cast<size_t>(halfBytes), silence);
            hostAllocations.push_back(buffer);
            std::vector<UCHAR*>* halves = input ? inputHostBuffers : outputHostBuffers;
            // Entries follow the host's order and line up with the active list by position. If
            // inputs 1 and 0 are requested in that order, activeInputs is {1, 0} and
            // inputHostBuffers[0] starts with the buffer of channel 1.
            halves[0].push_back(buffer);
            halves[1].push_back(buffer + halfBytes);
            entry.buffers[0] = buffer;
            entry.buffers[1] = buffer + halfBytes;
        }
        // Only one direction gets events: capture if the host uses any input, otherwise playback.
        // With both in use, the playback requests keep a null event.
        if (!activeInputs.empty()) {
            requests[kCaptureSlot].overlapped.hEvent = createSlotEvent();
            requests[kCaptureSlot + 1].overlapped.hEvent = createSlotEvent();
        } else if (!activeOutputs.empty()) {
            requests[kPlaybackSlot].overlapped.hEvent = createSlotEvent();
            requests[kPlaybackSlot + 1].overlapped.hEvent = createSlotEvent();
        }
    } catch (const std::bad_alloc&) {
        UA_TRACE_ERROR(AsioTrace, "createBuffers: out of memory");
        // Copes with a partly finished set-up, because the requests start zeroed and the lists
        // hold only what was added.
        FreeBuffers();
        return ASE_NoMemory;
    } catch (const std::invalid_argument& e) {
        UA_TRACE_ERROR(AsioTrace, "createBuffers: %s", e.what());
        FreeBuffers();
        return ASE_InvalidParameter;
    }
    const ULONG margin = MarginPercent(bufferFrames, minFrames, maxFrames);
    // The two flags say whether a direction has at least one selected channel, not whether the
    // device has that direction.
    if (!device.CreateBuffers(bufferFrames, activeInputs.empty() ? 0 : 1, activeOutputs.empty() ? 0 : 1, margin,
                              IsDsdFormat() ? 1 : 0)) {
        FreeBuffers();
        return ASE_HWMalfunction;
    }
    // Only the pointer is kept, so the host's structure has to stay valid until disposeBuffers
    // clears it.
    callbacks = hostCallbacks;
    // An engine version below 2 switches output-ready off. Without a message callback
    // usesOutputReady keeps its value. Both host queries run with stateMutex held and the state
    // still INITIALIZED.
    if (callbacks->asioMessage != nullptr && callbacks->asioMessage(kAsioEngineVersion, 0, nullptr, nullptr) < 2) {
        usesOutputReady = 0;
    }
    if (callbacks->asioMessage != nullptr && callbacks->asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr) != 0) {
        timeInfoMode = 1;
        // Zeroed first, so that fields not set here start at 0 and nothing remains from an earlier
        // set of buffers.
        std::memset(&asioTime, 0, sizeof(asioTime));
        asioTime.timeInfo.speed = 1.0;
        asioTime.timeInfo.sampleRate = sampleRate;
        asioTime.timeInfo.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
        asioTime.timeCode.speed = 1.0;
        asioTime.timeCode.flags = kTcValid | kTcRunning;
    } else {
        timeInfoMode = 0;
    }
    // Set last, so a method that tests for PREPARED finds the buffers, callbacks and time info
    // complete.
    state = PREPARED;
    return ASE_OK;
}

// Accepted only in PREPARED, so a running driver has to be stopped first. A failure of the device
// to drop its buffers is only traced; the state returns to INITIALIZED either way, and
// createBuffers can be called again.
ASIOError CKivAsioDriver::disposeBuffers() {
    if (state.load() != PREPARED) return ASE_NotPresent;
    {
        CMutexGuard guard(stateMutex);
        callbacks = nullptr;
    }
    FreeBuffers();
    if (!device.DisposeBuffers()) UA_TRACE_WARNING(AsioTrace, "disposing the kernel's buffers failed");
    state = INITIALIZED;
    return ASE_OK;
}

// Can run on a partial set-up and more than once: the destructor calls it even after
// disposeBuffers, and it then finds empty lists and null handles.
void CKivAsioDriver::FreeBuffers() {
    for (UCHAR* buffer : hostAllocations) FreeDriverMemory(buffer);
    // Swapping with a temporary also gives back the vector's storage, which clear() would keep.
    std::vector<UCHAR*>().swap(hostAllocations);
    for (AsioIoRequest& slot : requests) {
        if (slot.overlapped.hEvent != nullptr) CloseHandle(slot.overlapped.hEvent);
        if (slot.buffer != nullptr) FreeDriverMemory(slot.buffer);
        // Leaves the event and buffer null, which is what keeps a second run from closing or
        // freeing them again.
        std::memset(&slot, 0, sizeof(slot));
    }
    // These lists point into the blocks freed above, so they are dropped without freeing anything.
    for (int half = 0; half < 2; ++half) {
        std::vector<UCHAR*>().swap(inputHostBuffers[half]);
        std::vector<UCHAR*>().swap(outputHostBuffers[half]);
    }
    std::vector<ULONG>().swap(inputInUse);
    std::vector<ULONG>().swap(outputInUse);
    std::vector<ULONG>().swap(activeInputs);
    std::vector<ULONG>().swap(activeOutputs);
    slotInputChannels = slotOutputChannels = 0;
    timeInfoMode = 0;
    std::memset(&asioTime, 0, sizeof(asioTime));
    resetPending = 0;
}

UA_PROFILE_NAMESPACE_END
