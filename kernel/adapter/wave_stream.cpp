#include "kernel/adapter/wave_stream.h"

#include <algorithm>
#include <cstring>

#include "kernel/adapter/dump_selector.h"
#include "kernel/adapter/queued_lock.h"
#include "kernel/adapter/wave_miniport.h"
#include "kernel/usbaudio/allocation_settings.h"
#include "kernel/usbaudio/driver_trace.h"
#include "kernel/usbaudio/safe_copy.h"

using usbaudio::QueuedLock;

// ---- Work guard ------------------------------------------------------------------------

VOID WorkGuard::Initialize() {
    KeInitializeSpinLock(&lock);
    KeInitializeEvent(&idle, NotificationEvent, TRUE);
    count = 0;
    closed = 1;
}

BOOLEAN WorkGuard::Enter() {
    QueuedLock hold(&lock);
    if (closed != 0) return FALSE;
    ++count;
    KeClearEvent(&idle);
    return TRUE;
}

VOID WorkGuard::Leave() {
    QueuedLock hold(&lock);
    if (count > 0 && --count == 0) KeSetEvent(&idle, IO_NO_INCREMENT, FALSE);
}

VOID WorkGuard::Open() {
    QueuedLock hold(&lock);
    closed = 0;
}

VOID WorkGuard::Close() {
    QueuedLock hold(&lock);
    closed = 1;
}

VOID WorkGuard::WaitIdle() { KeWaitForSingleObject(&idle, Executive, KernelMode, FALSE, nullptr); }

// ---- Formats ---------------------------------------------------------------------------

namespace {

constexpr ULONG kStreamTag = USBAUDIO_POOL_TAG;

// 176000 Hz is how some clients name 176400 Hz.
ULONG StreamRate(ULONG samplesPerSec) { return samplesPerSec == 176000 ? 176400 : samplesPerSec; }

// 100 ms of the format in whole frames (the position and the regions are
// whole frames, also across the wrap); 0 when that does not fit 32 bits.
ULONG HundredMsBytes(ULONG blockAlign, ULONG rate) {
    const ULONGLONG bytes = static_cast<ULONGLONG>(rate) / 10 * blockAlign;
    return bytes > 0xFFFFFFFFull ? 0 : static_cast<ULONG>(bytes);
}

}  // namespace

// The format is the client's (a pin create or a format change): only a frame
// layout the stream can divide by is taken.
USHORT AcceptedFormatTag(const WAVEFORMATEX* format) {
    if (format == nullptr) return 0;
    USHORT tag = 0;
    if (format->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        if (format->cbSize < WAVEFORMATEXTENSIBLE_EXTRA_SIZE) return 0;
        GUID sub;
        std::memcpy(&sub, reinterpret_cast<const UCHAR*>(format) + offsetof(WAVEFORMATEXTENSIBLE, SubFormat),
                    sizeof(sub));
        if (IsEqualGUIDAligned(sub, KSDATAFORMAT_SUBTYPE_PCM)) tag = WAVE_FORMAT_PCM;
        else if (IsEqualGUIDAligned(sub, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)) tag = WAVE_FORMAT_IEEE_FLOAT;
        else if (IsEqualGUIDAligned(sub, KSDATAFORMAT_SUBTYPE_ALAW)) tag = WAVE_FORMAT_ALAW;
        else if (IsEqualGUIDAligned(sub, KSDATAFORMAT_SUBTYPE_MULAW)) tag = WAVE_FORMAT_MULAW;
    } else if (format->wFormatTag == WAVE_FORMAT_PCM || format->wFormatTag == WAVE_FORMAT_IEEE_FLOAT ||
               format->wFormatTag == WAVE_FORMAT_ALAW || format->wFormatTag == WAVE_FORMAT_MULAW) {
        tag = format->wFormatTag;
    }
    if (tag == 0) return 0;
    const ULONG channels = format->nChannels, bits = format->wBitsPerSample;
    if (channels == 0 || bits == 0 || bits % 8 != 0 || format->nBlockAlign != channels * bits / 8 ||
        format->nSamplesPerSec == 0 || HundredMsBytes(format->nBlockAlign, StreamRate(format->nSamplesPerSec)) == 0)
        return 0;
    return tag;
}

// ---- Construction and identity -----------------------------------------------------------

CUSBAudioWaveStream::CUSBAudioWaveStream(PUNKNOWN unknownOuter) : CUnknown(unknownOuter) {
    workGuard.Initialize();
}

CUSBAudioWaveStream::~CUSBAudioWaveStream() {
    while (state != KSSTATE_STOP) SetState(static_cast<KSSTATE>(state - 1));
    if (miniport != nullptr) {
        Adapter()->CloseStream(capture);
        miniport->CloseDirection(capture, this);
    }
    FreeBuffer();
    if (serviceGroup != nullptr) serviceGroup->Release();
    clock.ReleaseTimingCallback();
}

NTSTATUS CUSBAudioWaveStream::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (Interface == nullptr) return STATUS_INVALID_PARAMETER;
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) ||
        IsEqualGUIDAligned(InterfaceId, IID_IMiniportWaveCyclicStream)) {
        *Interface = QICAST(PMINIPORTWAVECYCLICSTREAM);
    } else if (IsEqualGUIDAligned(InterfaceId, IID_IDmaChannel)) {
        *Interface = QICAST(PDMACHANNEL);
    } else {
        *Interface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

PUSBAUDIOADAPTER CUSBAudioWaveStream::Adapter() const { return miniport->Adapter(); }

NTSTATUS CUSBAudioWaveStream::Init(CUSBAudioWaveMiniport* owner, ULONG /*pin*/, BOOLEAN isCapture,
                                   PKSDATAFORMAT dataFormat, PSERVICEGROUP* outServiceGroup) {
    if (owner == nullptr || outServiceGroup == nullptr) return STATUS_INVALID_PARAMETER;
    *outServiceGroup = nullptr;
    workGuard.CloseAndWait();
    // From here the destruction closes the direction with the adapter and the miniport.
    miniport = owner;
    capture = isCapture ? 1 : 0;
    state = KSSTATE_STOP;
    readOffset = 0;
    firstPull = 1;

    NTSTATUS status = PcNewServiceGroup(&serviceGroup, nullptr);
    if (!NT_SUCCESS(status)) {
        serviceGroup = nullptr;
        return status;
    }
    serviceGroup->AddRef();
    *outServiceGroup = serviceGroup;

    USHORT tag = 0;
    PWAVEFORMATEX format = GetWaveFormatEx(dataFormat);
    if (format == nullptr || !IsFormatAccepted(format, &tag)) {
        UA_TRACE_ERROR(g_usbAudioTrace, "%s stream: client format refused", capture ? "capture" : "render");
        status = STATUS_INVALID_DEVICE_REQUEST;
    }
    const ULONG rate = format != nullptr ? StreamRate(format->nSamplesPerSec) : 0;
    if (NT_SUCCESS(status)) status = AllocateBuffer(HundredMsBytes(format->nBlockAlign, rate), nullptr);
    if (NT_SUCCESS(status)) {
        status = Adapter()->OpenStream(capture, tag, format->nChannels, format->wBitsPerSample, rate);
    }
    if (!NT_SUCCESS(status)) {
        serviceGroup->Release();
        serviceGroup->Release();
        serviceGroup = nullptr;
        *outServiceGroup = nullptr;
        return status;
    }
    channels = format->nChannels;
    bitsPerSample = format->wBitsPerSample;
    sampleRate = rate;
    blockAlign = format->nBlockAlign;
    clock.Init(capture, bufferSize, blockAlign);
    minimumBufferSize = ComputeMinimumBufferSize();
    return STATUS_SUCCESS;
}

BOOLEAN CUSBAudioWaveStream::IsFormatAccepted(const WAVEFORMATEX* format, PUSHORT tag) {
    const USHORT accepted = AcceptedFormatTag(format);
    if (tag != nullptr) *tag = accepted;
    return accepted != 0;
}

ULONG CUSBAudioWaveStream::ComputeMinimumBufferSize() {
    if (miniport == nullptr) return 0;
    const DriverPerformanceParameters& p = LoadDriverPerformanceParameters();
    const ULONG periodMs = capture ? p.param3 : p.param1;
    const ULONG inFlight = capture ? p.param4 : p.param2;
    const ULONGLONG perMs = sampleRate / 1000;
    ULONGLONG bytes = static_cast<ULONGLONG>(periodMs) * inFlight * perMs * blockAlign;
    // At least one of the largest transfers and a frame more, so that a pull
    // never asks for more than the buffer holds (one in flight is a legal tuning).
    const ULONGLONG largest = (static_cast<ULONGLONG>(periodMs) * (perMs + 2) + 1) * blockAlign;
    bytes = std::max(bytes, largest);
    return bytes > allocatedSize ? allocatedSize : static_cast<ULONG>(bytes);
}

// ---- IMiniportWaveCyclicStream --------------------------------------------------------

NTSTATUS CUSBAudioWaveStream::SetFormat(PKSDATAFORMAT dataFormat) {
    if (state == KSSTATE_RUN || miniport == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    const bool paused = state == KSSTATE_PAUSE;
    NTSTATUS status = paused ? StopUsbStream() : STATUS_SUCCESS;
    USHORT tag = 0;
    PWAVEFORMATEX format = nullptr;
    if (NT_SUCCESS(status)) {
        format = GetWaveFormatEx(dataFormat);
        if (format == nullptr || !IsFormatAccepted(format, &tag) || format->nBlockAlign == 0)
            status = STATUS_INVALID_DEVICE_REQUEST;
    }
    ULONG rate = 0;
    if (NT_SUCCESS(status)) {
        rate = StreamRate(format->nSamplesPerSec);
        status = Adapter()->ChangeStreamFormat(capture, tag, format->nChannels, format->wBitsPerSample, rate);
    }
    if (NT_SUCCESS(status)) {
        // The new buffer first: on failure the stream keeps the old one.
        const ULONG size = HundredMsBytes(format->nBlockAlign, rate);
        auto* fresh = static_cast<PUCHAR>(ExAllocatePoolWithTag(g_driverAllocation.poolType, size, kStreamTag));
        if (fresh == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            std::memset(fresh, 0, size);
            FreeBuffer();
            buffer = fresh;
            allocatedSize = bufferSize = size;
            readOffset = 0;
            channels = format->nChannels;
            sampleRate = rate;
            bitsPerSample = format->wBitsPerSample;
            blockAlign = static_cast<ULONG>(channels) * bitsPerSample / 8;
            clock.Init(capture, bufferSize, blockAlign);
            minimumBufferSize = ComputeMinimumBufferSize();
        }
    }
    if (paused) {
        const NTSTATUS restarted = StartUsbStream();
        if (NT_SUCCESS(status)) status = restarted;
    }
    return status;
}

ULONG CUSBAudioWaveStream::SetNotificationFreq(ULONG interval, PULONG framingSize) {
    const ULONG frames = static_cast<ULONG>(static_cast<ULONGLONG>(sampleRate) * interval / 1000);
    if (framingSize != nullptr) *framingSize = blockAlign * frames;
    return interval;
}

NTSTATUS CUSBAudioWaveStream::SetState(KSSTATE newState) {
    if (newState == state) return STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    if ((state == KSSTATE_STOP && newState == KSSTATE_ACQUIRE) ||
        (state == KSSTATE_ACQUIRE && newState == KSSTATE_STOP)) {
        clock.Init(capture, bufferSize, blockAlign);
        readOffset = 0;
        state = newState;
    } else if (state == KSSTATE_ACQUIRE && newState == KSSTATE_PAUSE) {
        status = StartUsbStream();
        if (NT_SUCCESS(status)) state = KSSTATE_PAUSE;
    } else if (state == KSSTATE_PAUSE && newState == KSSTATE_ACQUIRE) {
        status = StopUsbStream();
        state = KSSTATE_ACQUIRE;
    } else if (state == KSSTATE_PAUSE && newState == KSSTATE_RUN) {
        clock.Start();
        workGuard.Open();
        state = KSSTATE_RUN;
    } else if (state == KSSTATE_RUN && newState == KSSTATE_PAUSE) {
        status = BlockAndWait();
        state = KSSTATE_PAUSE;
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    return status;
}

NTSTATUS CUSBAudioWaveStream::StartUsbStream() {
    // Without a buffer there is nothing to stream from or into.
    if (buffer == nullptr || bufferSize == 0 || miniport == nullptr) return STATUS_INVALID_DEVICE_STATE;
    readOffset = 0;
    firstPull = 1;
    const NTSTATUS status = Adapter()->StartStream(capture);
    if (!NT_SUCCESS(status)) return status;
    if (capture) {
        clock.Init(capture, bufferSize, blockAlign);
        Adapter()->QueueCaptureBuffer(buffer, bufferSize, FALSE);
    }
    return status;
}

NTSTATUS CUSBAudioWaveStream::BlockAndWait() {
    workGuard.CloseAndWait();
    clock.ReleaseTimingCallback();
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioWaveStream::StopUsbStream() {
    const NTSTATUS status = Adapter()->StopStream(capture);
    if (capture) Adapter()->FlushCaptureBuffers();
    else Adapter()->FlushRenderData();
    return status;
}

NTSTATUS CUSBAudioWaveStream::GetPosition(PULONG position) {
    if (position != nullptr) *position = clock.GetPosition();
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioWaveStream::NormalizePhysicalPosition(PLONGLONG physicalPosition) {
    if (physicalPosition == nullptr) return STATUS_INVALID_PARAMETER;
    // Init and SetFormat admit no format with a zero frame or rate.
    if (blockAlign == 0 || sampleRate == 0) return STATUS_SUCCESS;
    *physicalPosition = *physicalPosition * 10000000 / static_cast<LONGLONG>(blockAlign) /
                        static_cast<LONGLONG>(sampleRate);
    return STATUS_SUCCESS;
}

void CUSBAudioWaveStream::Silence(PVOID target, ULONG byteCount) {
    if (target == nullptr) return;
    std::memset(target, bitsPerSample == 8 ? 0x80 : 0x00, byteCount);
}

// ---- IDmaChannel ---------------------------------------------------------------------

NTSTATUS CUSBAudioWaveStream::AllocateBuffer(ULONG size, PPHYSICAL_ADDRESS /*constraint*/) {
    if (size == 0) return STATUS_INVALID_PARAMETER;
    FreeBuffer();  // a second allocation must not lose the first
    buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(g_driverAllocation.poolType, size, kStreamTag));
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(buffer, 0, size);
    allocatedSize = bufferSize = size;
    readOffset = 0;
    return STATUS_SUCCESS;
}

void CUSBAudioWaveStream::FreeBuffer() {
    if (buffer != nullptr) ExFreePoolWithTag(buffer, kStreamTag);
    buffer = nullptr;
    allocatedSize = bufferSize = 0;
}

ULONG CUSBAudioWaveStream::TransferCount() { return bufferSize; }
ULONG CUSBAudioWaveStream::MaximumBufferSize() { return HundredMsBytes(blockAlign, sampleRate); }
ULONG CUSBAudioWaveStream::AllocatedBufferSize() { return allocatedSize; }
ULONG CUSBAudioWaveStream::BufferSize() { return bufferSize; }

void CUSBAudioWaveStream::SetBufferSize(ULONG size) {
    if (blockAlign > 1) size -= size % blockAlign;  // whole frames, as the allocation
    if (size < minimumBufferSize || size > allocatedSize || size == 0) return;
    bufferSize = size;
    readOffset = 0;
}

PVOID CUSBAudioWaveStream::SystemAddress() { return buffer; }

PHYSICAL_ADDRESS CUSBAudioWaveStream::PhysicalAddress(PPHYSICAL_ADDRESS physicalAddress) {
    PHYSICAL_ADDRESS address{};
    address.QuadPart = static_cast<LONGLONG>(reinterpret_cast<ULONG_PTR>(buffer));
    if (physicalAddress != nullptr) *physicalAddress = address;
    return address;
}

PADAPTER_OBJECT CUSBAudioWaveStream::GetAdapterObject() { return nullptr; }

void CUSBAudioWaveStream::CopyTo(PVOID destination, PVOID source, ULONG byteCount) {
    if (IsDumpSelected(DumpCyclicBufferWrite)) DumpBytes(static_cast<const UCHAR*>(source), byteCount);
    auto* to = static_cast<PUCHAR>(destination);
    // Only a destination inside the buffer is written, and never past its end.
    if (buffer == nullptr || to < buffer || to >= buffer + bufferSize) return;
    const ULONG toEnd = static_cast<ULONG>(buffer + bufferSize - to);
    const ULONG first = std::min(byteCount, toEnd);
    SafeCopy(to, toEnd, source, first);
    if (byteCount > first) SafeCopy(buffer, bufferSize, static_cast<const UCHAR*>(source) + first, byteCount - first);
}

void CUSBAudioWaveStream::CopyFrom(PVOID destination, PVOID source, ULONG byteCount) {
    auto* from = static_cast<PUCHAR>(source);
    auto* to = static_cast<PUCHAR>(destination);
    if (buffer == nullptr || from < buffer || from >= buffer + bufferSize) return;
    const ULONG count = std::min(byteCount, bufferSize);
    const ULONG first = std::min(count, static_cast<ULONG>(buffer + bufferSize - from));
    std::memcpy(to, from, first);
    if (first != 0) Adapter()->QueueCaptureBuffer(from, first, FALSE);
    if (count > first) {
        std::memcpy(to + first, buffer, count - first);
        Adapter()->QueueCaptureBuffer(buffer, count - first, FALSE);
    }
    if (IsDumpSelected(DumpCyclicBufferRead)) DumpBytes(to, count);
}

// ---- The adapter's side -------------------------------------------------------------

VOID CUSBAudioWaveStream::NotifyPort() {
    if (__atomic_exchange_n(&notifying, 1, __ATOMIC_ACQ_REL) != 0) return;
    PPORTWAVECYCLIC port = miniport != nullptr ? miniport->Port() : nullptr;
    // A filter unregistered by a rate change has no port left to tell.
    if (port != nullptr) port->Notify(serviceGroup);
    __atomic_exchange_n(&notifying, 0, __ATOMIC_ACQ_REL);
}

VOID CUSBAudioWaveStream::PullRenderData(ULONG bytes, ULONG durationMs) {
    if (!workGuard.Enter()) return;
    if (firstPull == 1) {
        // The first transfer after the start goes out as silence while the
        // position moves by it. The read offset moves with the position: the
        // port takes every byte behind the position as played and refills or
        // silences it, so bytes behind it must never be read.
        clock.Update(bytes, durationMs);
        if (bufferSize != 0) readOffset = static_cast<ULONG>((static_cast<ULONGLONG>(readOffset) + bytes) % bufferSize);
        firstPull = 0;
    } else if (buffer != nullptr && bufferSize != 0) {
        // A pull larger than the buffer hands it out once; the offset moves by the whole pull.
        const ULONG count = std::min(bytes, bufferSize);
        const ULONG at = readOffset % bufferSize;
        const ULONG toEnd = bufferSize - at;
        if (toEnd >= count) {
            Adapter()->QueueRenderData(buffer + at, count);
        } else {
            Adapter()->QueueRenderData(buffer + at, toEnd);
            Adapter()->QueueRenderData(buffer, count - toEnd);
        }
        readOffset = static_cast<ULONG>((static_cast<ULONGLONG>(at) + bytes) % bufferSize);
    }
    workGuard.Leave();
}

VOID CUSBAudioWaveStream::RearmCapture() {
    if (!workGuard.Enter()) return;
    if (capture && buffer != nullptr && bufferSize != 0) {
        clock.Init(capture, bufferSize, blockAlign);
        Adapter()->QueueCaptureBuffer(buffer, bufferSize, TRUE);
    }
    workGuard.Leave();
}
