/*
 * Connects the port class framework, the adapter object and the open stream of each direction.
 * Init ties the port and the adapter together; the port can then obtain the filter description, a
 * common format and streams. The adapter calls back per direction, and those calls enclose their
 * work on the stream in ReferenceStream and DereferenceStream, so that CloseDirection can wait for
 * them before the stream goes away. Property requests arrive at free functions, which find the
 * miniport in the request and hand node requests on to the adapter.
 */
#include "kernel/adapter/wave_miniport.h"

#include <algorithm>
#include <cstring>

#include "kernel/adapter/queued_lock.h"
#include "kernel/adapter/volume_mute.h"
#include "kernel/usbaudio/allocation_settings.h"
#include "kernel/usbaudio/driver_trace.h"
#include "kernel/usbaudio/filter_tables.h"

using usbaudio::QueuedLock;

namespace {

// The product and the device name in the component id (ours).
constexpr GUID kComponentProductGuid = platform::guidFromText("7A3C5E10-9B1D-4F62-8E07-5A4D3C2B1B01");
constexpr GUID kComponentNameGuid = platform::guidFromText("7A3C5E10-9B1D-4F62-8E07-5A4D3C2B1B02");

// 64 bytes of KSDATAFORMAT and 40 of WAVEFORMATEXTENSIBLE.
constexpr ULONG kIntersectionSize = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);  // 104
// The bytes of a KSDATARANGE_AUDIO that carry fields (the structure pads to 88).
constexpr ULONG kAudioRangeFields = offsetof(KSDATARANGE_AUDIO, MaximumSampleFrequency) + sizeof(ULONG);

// The size is tested first, so that a range accepted here holds the 84 bytes copied from it later:
// 64 of KSDATARANGE and five ULONGs.
bool IsWaveAudioRange(const KSDATARANGE& range) {
    return range.FormatSize >= kAudioRangeFields && IsEqualGUIDAligned(range.MajorFormat, KSDATAFORMAT_TYPE_AUDIO) &&
           IsEqualGUIDAligned(range.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
}

}  // namespace

// ---- Creation, identity, lifetime -------------------------------------------------------

NTSTATUS CreateMiniportWaveCyclicUsb(PUNKNOWN* unknown, REFCLSID /*classId*/, PUNKNOWN outerUnknown,
                                     POOL_TYPE poolType) {
    if (unknown == nullptr) return STATUS_INVALID_PARAMETER;
    *unknown = nullptr;
    // The macro creates the object, takes its first reference and returns the status itself, so
    // nothing can follow it.
    STD_CREATE_BODY_(CUSBAudioWaveMiniport, unknown, outerUnknown, poolType, PMINIPORTWAVECYCLIC);
}

// Both guards must be ready before the first NewStream, which begins with ReferenceStream and so
// takes the lock of a guard.
CUSBAudioWaveMiniport::CUSBAudioWaveMiniport(PUNKNOWN unknownOuter) : CUnknown(unknownOuter) {
    captureGuard.Initialize();
    renderGuard.Initialize();
}

// The adapter is told to forget this miniport before its reference is dropped; after the Release
// it may be gone, and until then it could call back into an object being destroyed. Both pointers
// may be null, after a failed Init or, for the port, after UnregisterFilter.
CUSBAudioWaveMiniport::~CUSBAudioWaveMiniport() {
    if (adapter != nullptr) {
        adapter->SetMiniport(nullptr);
        adapter->Release();
        adapter = nullptr;
    }
    if (port != nullptr) {
        port->Release();
        port = nullptr;
    }
}

NTSTATUS CUSBAudioWaveMiniport::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (Interface == nullptr) return STATUS_INVALID_PARAMETER;
    // The object has several interface bases, each with an IUnknown of its own. IUnknown is
    // answered through one fixed base, because COM compares objects by that pointer.
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IUSBAudioMiniportCallback)) {
        *Interface = QICAST(PUSBAUDIOMINIPORTCALLBACK);
    } else if (IsEqualGUIDAligned(InterfaceId, IID_IMiniport) ||
               IsEqualGUIDAligned(InterfaceId, IID_IMiniportWaveCyclic)) {
        *Interface = QICAST(PMINIPORTWAVECYCLIC);
    } else if (IsEqualGUIDAligned(InterfaceId, IID_IPowerNotify)) {
        *Interface = QICAST(PPOWERNOTIFY);
    } else if (IsEqualGUIDAligned(InterfaceId, IID_IMiniportAudioSignalProcessing)) {
        *Interface = QICAST(PMINIPORTAUDIOSIGNALPROCESSING);
    } else {
        *Interface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioWaveMiniport::Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList, PPORTWAVECYCLIC newPort) {
    UA_TRACE_INFO(g_usbAudioTrace, "wave miniport Init, resources %p", static_cast<void*>(resourceList));
    if (unknownAdapter == nullptr || newPort == nullptr) return STATUS_INVALID_PARAMETER;
    port = newPort;
    // Kept for the miniport's lifetime, or until UnregisterFilter succeeds and gives it back.
    port->AddRef();
    PUSBAUDIOADAPTER queried = nullptr;
    const NTSTATUS status = unknownAdapter->QueryInterface(IID_IUSBAudioAdapter, reinterpret_cast<void**>(&queried));
    // A success without a pointer counts as a failure too and is turned into an error status
    // below. The port reference is undone, so that the destructor finds nothing left to release.
    if (!NT_SUCCESS(status) || queried == nullptr) {
        if (queried != nullptr) queried->Release();
        port->Release();
        port = nullptr;
        adapter = nullptr;
        return NT_SUCCESS(status) ? STATUS_INVALID_PARAMETER : status;
    }
    adapter = queried;
    description = adapter->GetFilterDescriptor();
    // The description's automation tables reach this miniport's handlers.
    SetFilterPropertyHandlers(ComponentIdPropertyHandler, AudioNodePropertyHandler);
    captureStream = renderStream = nullptr;
    powerState = PowerDeviceD0;
    // Last, because the adapter can call back from here on; the stream pointers and the power
    // state are set by then.
    adapter->SetMiniport(static_cast<PUSBAUDIOMINIPORTCALLBACK>(this));
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioWaveMiniport::GetDescription(PPCFILTER_DESCRIPTOR* out) {
    if (out == nullptr) return STATUS_INVALID_PARAMETER;
    *out = description;
    return STATUS_SUCCESS;
}

// ---- Formats ----------------------------------------------------------------------------

PWAVEFORMATEX GetWaveFormatEx(PKSDATAFORMAT dataFormat) {
    if (dataFormat == nullptr || !IsEqualGUIDAligned(dataFormat->MajorFormat, KSDATAFORMAT_TYPE_AUDIO)) return nullptr;
    ULONG offset;
    if (IsEqualGUIDAligned(dataFormat->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) {
        offset = offsetof(KSDATAFORMAT_WAVEFORMATEX, WaveFormatEx);
    } else if (IsEqualGUIDAligned(dataFormat->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND)) {
        // The DirectSound layout puts buffer fields before the wave format, so it starts further
        // in.
        offset = offsetof(KSDATAFORMAT_DSOUND, BufferDesc.WaveFormatEx);
    } else {
        return nullptr;
    }
    // The format is the client's: it must hold what is read from it.
    if (dataFormat->FormatSize < offset + sizeof(WAVEFORMATEX)) return nullptr;
    auto* format = reinterpret_cast<PWAVEFORMATEX>(reinterpret_cast<PUCHAR>(dataFormat) + offset);
    // The tag may be read now that the 18 bytes of WAVEFORMATEX are known to be there. An
    // extensible format is longer, at 40 bytes, and callers may cast to it on the strength of the
    // tag, so the size is tested again.
    if (format->wFormatTag == WAVE_FORMAT_EXTENSIBLE && dataFormat->FormatSize < offset + sizeof(WAVEFORMATEXTENSIBLE))
        return nullptr;
    return format;
}

NTSTATUS CUSBAudioWaveMiniport::DataRangeIntersection(ULONG pinId, PKSDATARANGE dataRange,
                                                      PKSDATARANGE matchingDataRange, ULONG outputBufferLength,
                                                      PVOID resultantFormat, PULONG resultantFormatLength) {
    if (dataRange == nullptr || matchingDataRange == nullptr || resultantFormatLength == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Refused before the size query, so a DirectSound range does not receive a size for a format
    // it cannot get.
    if (IsEqualGUIDAligned(dataRange->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND)) return STATUS_NOT_SUPPORTED;
    // A size query: the length is reported and the ranges are not compared yet.
    if (outputBufferLength == 0 || resultantFormat == nullptr) {
        *resultantFormatLength = kIntersectionSize;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (outputBufferLength < kIntersectionSize) return STATUS_BUFFER_TOO_SMALL;
    // A range without the audio fields (a bridge pin's, or a client's plain
    // KSDATARANGE) has nothing to intersect here; the port may intersect it itself.
    if (!IsWaveAudioRange(*matchingDataRange)) return STATUS_NOT_IMPLEMENTED;
    if (dataRange->FormatSize < kAudioRangeFields) return STATUS_NO_MATCH;
    // Zeroed 88-byte structures take the 84 bytes that carry fields, so the tail padding, which a
    // client may leave out, is never read.
    KSDATARANGE_AUDIO client{}, matching{};
    std::memcpy(&client, dataRange, kAudioRangeFields);
    std::memcpy(&matching, matchingDataRange, kAudioRangeFields);
    // A client that takes one channel at most gets no match.
    if (client.MaximumChannels < 2) return STATUS_NO_MATCH;

    // The smaller maximum and the larger minimum bound what both sides accept. A client with 16 to
    // 24 bits at 44100 to 96000 Hz against a pin with 16 to 32 bits at 48000 Hz leaves 16 to 24
    // bits at 48000 Hz.
    ULONG channels = std::min(client.MaximumChannels, matching.MaximumChannels);
    ULONG lowBits = std::max(client.MinimumBitsPerSample, matching.MinimumBitsPerSample);
    ULONG highBits = std::min(client.MaximumBitsPerSample, matching.MaximumBitsPerSample);
    ULONG lowRate = std::max(client.MinimumSampleFrequency, matching.MinimumSampleFrequency);
    ULONG highRate = std::min(client.MaximumSampleFrequency, matching.MaximumSampleFrequency);
    // The adapter receives the bounds by pointer and may change them, which is why they are
    // compared and used only after this call.
    if (adapter == nullptr ||
        !NT_SUCCESS(adapter->NegotiateFormat(pinId, &channels, &lowBits, &highBits, &lowRate, &highRate)))
        return STATUS_NO_MATCH;
    // Ranges that do not overlap show up as a maximum below the minimum: 44100 at most against
    // 48000 at least leaves low 48000 and high 44100.
    if (highRate < lowRate || highBits < lowBits) return STATUS_NO_MATCH;
    // Two channels of 24 bits make 6 bytes per frame; at 48000 Hz that is 288000 bytes per second
    // further down.
    const ULONG blockAlign = highBits * channels / 8;
    // These values go into 16-bit fields and must not be cut off there. A block of 0 bytes would
    // describe no audio.
    if (blockAlign == 0 || blockAlign > 0xFFFF || channels > 0xFFFF || highBits > 0xFFFF) return STATUS_NO_MATCH;

    KSDATAFORMAT_WAVEFORMATEXTENSIBLE result{};
    // The major format and the specifier come from the pin's range; FormatSize and SampleSize are
    // then replaced, as they described the range and not this format.
    std::memcpy(&result.DataFormat, &matching.DataRange, sizeof(KSDATAFORMAT));
    result.DataFormat.FormatSize = kIntersectionSize;
    result.DataFormat.SampleSize = blockAlign;
    WAVEFORMATEXTENSIBLE& wave = result.WaveFormatExt;
    wave.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    wave.Format.nChannels = static_cast<WORD>(channels);
    // The top of what remains is offered, for the rate as for the bits.
    wave.Format.nSamplesPerSec = highRate;
    wave.Format.nBlockAlign = static_cast<WORD>(blockAlign);
    wave.Format.nAvgBytesPerSec = blockAlign * highRate;
    wave.Format.wBitsPerSample = static_cast<WORD>(highBits);
    wave.Format.cbSize = WAVEFORMATEXTENSIBLE_EXTRA_SIZE;
    wave.Samples.wValidBitsPerSample = static_cast<WORD>(highBits);
    wave.dwChannelMask = channels == 2 ? 3 : 0;  // front left and right
    wave.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    // The client's buffer is touched only once the whole format is known, so a failed match leaves
    // it as it was.
    std::memcpy(resultantFormat, &result, kIntersectionSize);
    *resultantFormatLength = kIntersectionSize;
    UA_TRACE_INFO(g_usbAudioTrace, "pin %u intersects at %u x %u bits, %u Hz", pinId, channels, highBits, highRate);
    return STATUS_SUCCESS;
}

// ---- Streams ----------------------------------------------------------------------------

CUSBAudioWaveStream* CUSBAudioWaveMiniport::ReferenceStream(UCHAR capture) {
    DirectionGuard& guard = GuardOf(capture);
    // The pointer, the closed flag and the count are looked at under one lock, so a close cannot
    // slip in between the test and the count.
    QueuedLock hold(&guard.lock);
    CUSBAudioWaveStream* stream = StreamOf(capture);
    // An entry is counted only with a stream to hand out: the caller leaves only then.
    if (guard.closed != 0 || stream == nullptr) return nullptr;
    ++guard.count;
    // Idle is cleared along with the count, so that a close starting now has something to wait
    // for.
    KeClearEvent(&guard.idle);
    return stream;
}

VOID CUSBAudioWaveMiniport::DereferenceStream(UCHAR capture) { GuardOf(capture).Leave(); }

VOID CUSBAudioWaveMiniport::CloseDirection(UCHAR capture, CUSBAudioWaveStream* stream) {
    // The order matters: first the guard is closed and the entries are waited out, then the
    // pointer goes, then the adapter gives up the reservation. A caller that still holds an entry
    // of this direction would be waiting for itself.
    DirectionGuard& guard = GuardOf(capture);
    guard.CloseAndWait();
    {
        QueuedLock hold(&guard.lock);
        // Only this stream's pointer goes; a stream that failed its Init was never stored.
        if (StreamOf(capture) == stream) StreamOf(capture) = nullptr;
    }
    // Called after the lock is dropped, so the adapter never runs under it. The direction stays
    // closed until NewStream opens it again.
    if (adapter != nullptr) adapter->ReleaseStreams(capture ? TRUE : FALSE, capture ? FALSE : TRUE);
}

// Pin creates and closes of one filter are serialised by the framework, so
// that two NewStreams, or a NewStream and a closing stream, of one direction
// never run at once.
NTSTATUS CUSBAudioWaveMiniport::NewStream(PMINIPORTWAVECYCLICSTREAM* outStream, PUNKNOWN outerUnknown,
                                          POOL_TYPE /*poolType*/, ULONG pin, BOOLEAN capture,
                                          PKSDATAFORMAT dataFormat, PDMACHANNEL* outDma,
                                          PSERVICEGROUP* outServiceGroup) {
    if (outStream == nullptr || outDma == nullptr || outServiceGroup == nullptr) return STATUS_INVALID_PARAMETER;
    *outStream = nullptr;
    *outDma = nullptr;
    *outServiceGroup = nullptr;
    if (adapter == nullptr) return STATUS_INVALID_DEVICE_STATE;
    const UCHAR direction = capture ? 1 : 0;
    // One stream per direction. The entry serves only to look for an existing one and is given
    // back at once.
    if (ReferenceStream(direction) != nullptr) {
        DereferenceStream(direction);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The reservation is taken before the stream is made. The allocation failure below gives it
    // back by hand; once the stream exists, its destruction does so.
    NTSTATUS status = adapter->ReserveStreams(capture ? TRUE : FALSE, capture ? FALSE : TRUE, FALSE);
    if (!NT_SUCCESS(status)) return status;
    // The driver's pool type, not the framework's.
    auto* stream = new (g_driverAllocation.poolType, USBAUDIO_POOL_TAG) CUSBAudioWaveStream(outerUnknown);
    if (stream == nullptr) {
        adapter->ReleaseStreams(capture ? TRUE : FALSE, capture ? FALSE : TRUE);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* streamInterface = static_cast<PMINIPORTWAVECYCLICSTREAM>(stream);
    // The working reference keeps the stream alive through Init. It is 1 here, rises to 3 with the
    // two interfaces handed out and is 2 on return, one for each of them.
    streamInterface->AddRef();
    status = stream->Init(this, pin, capture, dataFormat, outServiceGroup);
    if (!NT_SUCCESS(status)) {
        streamInterface->Release();  // the destruction closes the direction and releases the reservation
        return status;
    }
    {
        // The stream becomes visible to the callbacks only now that its Init has succeeded.
        // Pointer and flag change under the lock, so ReferenceStream sees either both or neither.
        DirectionGuard& guard = GuardOf(direction);
        QueuedLock hold(&guard.lock);
        StreamOf(direction) = stream;
        guard.closed = 0;
    }
    streamInterface->AddRef();
    *outStream = streamInterface;
    static_cast<PDMACHANNEL>(stream)->AddRef();
    *outDma = static_cast<PDMACHANNEL>(stream);
    // The working reference goes; the caller's two remain.
    streamInterface->Release();
    return STATUS_SUCCESS;
}

// ---- Power and modes ----------------------------------------------------------------------

void CUSBAudioWaveMiniport::PowerChangeNotify(POWER_STATE newState) {
    const ULONG state = static_cast<ULONG>(newState.DeviceState);
    // A repeated notification of the same state needs no work.
    if (state == powerState) return;
    if (state < PowerDeviceD0 || state > PowerDeviceD3) {
        UA_TRACE_WARNING(g_usbAudioTrace, "wave miniport: power state %u ignored", state);
        return;
    }
    // The streams need nothing here: the adapter's power handling stops and restarts the unit.
    powerState = state;
}

NTSTATUS CUSBAudioWaveMiniport::GetModes(ULONG pin, GUID* modes, ULONG* count) {
    if (adapter == nullptr) return STATUS_INVALID_DEVICE_STATE;
    return adapter->GetProcessingModes(pin, modes, count);
}

// ---- The adapter's callback -------------------------------------------------------------

VOID CUSBAudioWaveMiniport::NotifyStream(UCHAR capture) {
    if (CUSBAudioWaveStream* stream = ReferenceStream(capture)) {
        stream->NotifyPort();
        DereferenceStream(capture);
    }
}

VOID CUSBAudioWaveMiniport::SilenceStream(UCHAR capture, PVOID buffer, ULONG bytes) {
    if (CUSBAudioWaveStream* stream = ReferenceStream(capture)) {
        // Only the part of the range that lies in the stream's buffer.
        auto* from = static_cast<PUCHAR>(buffer);
        // With a buffer of 4000 bytes, 480 bytes from offset 3800 are cut to the 200 up to the
        // end; the rest is dropped and does not wrap to the start. A start outside the buffer
        // silences nothing.
        PUCHAR start = stream->buffer, end = stream->buffer + stream->bufferSize;
        if (start != nullptr && from >= start && from < end)
            stream->Silence(from, std::min<ULONG>(bytes, static_cast<ULONG>(end - from)));
        DereferenceStream(capture);
    }
}

VOID CUSBAudioWaveMiniport::UpdatePosition(UCHAR capture, ULONG bytes, ULONG durationMs) {
    if (CUSBAudioWaveStream* stream = ReferenceStream(capture)) {
        stream->Clock().Update(bytes, durationMs);
        DereferenceStream(capture);
    }
}

VOID CUSBAudioWaveMiniport::AttachTimingCallback(UCHAR capture) {
    // Only the render direction is given a timing callback.
    if (capture) return;
    if (CUSBAudioWaveStream* stream = ReferenceStream(capture)) {
        // The clock starts whether or not the adapter offers a timing interface.
        stream->Clock().Start();
        IUSBAudioTimingCallback* timing = nullptr;
        if (NT_SUCCESS(adapter->QueryInterface(IID_IUSBAudioTimingCallback, reinterpret_cast<void**>(&timing))) &&
            timing != nullptr) {
            stream->Clock().SetTimingCallback(timing);  // takes its own reference
            // Gives back the reference QueryInterface added; the clock holds its own.
            timing->Release();
        }
        DereferenceStream(capture);
    }
}

VOID CUSBAudioWaveMiniport::StartPosition(UCHAR capture) {
    if (CUSBAudioWaveStream* stream = ReferenceStream(capture)) {
        stream->Clock().Start();
        DereferenceStream(capture);
    }
}

BOOLEAN CUSBAudioWaveMiniport::TryEnterStream(UCHAR capture) {
    CUSBAudioWaveStream* stream = ReferenceStream(capture);
    if (stream == nullptr) return FALSE;
    // Enters the stream's own guard, which outlasts this call, while the direction's entry is held
    // just long enough to reach it. A TRUE has to be matched by LeaveStream later.
    const BOOLEAN entered = stream->Guard().Enter();
    DereferenceStream(capture);
    return entered;
}

VOID CUSBAudioWaveMiniport::LeaveStream(UCHAR capture) {
    if (CUSBAudioWaveStream* stream = ReferenceStream(capture)) {
        stream->Guard().Leave();
        DereferenceStream(capture);
    }
}

VOID CUSBAudioWaveMiniport::PullRenderData(UCHAR capture, ULONG bytes, ULONG durationMs) {
    if (CUSBAudioWaveStream* stream = ReferenceStream(capture)) {
        stream->PullRenderData(bytes, durationMs);
        DereferenceStream(capture);
    }
}

VOID CUSBAudioWaveMiniport::RearmCapture(UCHAR capture) {
    if (CUSBAudioWaveStream* stream = ReferenceStream(capture)) {
        stream->RearmCapture();
        DereferenceStream(capture);
    }
}

NTSTATUS CUSBAudioWaveMiniport::UnregisterFilter(PDEVICE_OBJECT deviceObject) {
    // Read once into a local, so that the calls below work on the same port even if the member
    // changes.
    PPORTWAVECYCLIC current = __atomic_load_n(&port, __ATOMIC_ACQUIRE);
    if (current == nullptr) return STATUS_INVALID_DEVICE_STATE;
    PUNREGISTERSUBDEVICE unregister = nullptr;
    NTSTATUS status = current->QueryInterface(IID_IUnregisterSubdevice, reinterpret_cast<void**>(&unregister));
    if (!NT_SUCCESS(status) || unregister == nullptr) return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    status = unregister->UnregisterSubdevice(deviceObject, current);
    unregister->Release();
    // On failure the port and its reference are kept, so the call can be made again and the
    // destructor still has something to release.
    if (NT_SUCCESS(status)) {
        // The member is cleared before the reference is given back, so a later reader does not
        // find a port already released, and the destructor does not release it a second time.
        __atomic_store_n(&port, nullptr, __ATOMIC_RELEASE);
        current->Release();
    }
    return status;
}

// ---- Property handlers --------------------------------------------------------------------

CUSBAudioWaveMiniport* MiniportFromRequest(PPCPROPERTY_REQUEST request) {
    if (request == nullptr || request->MajorTarget == nullptr) return nullptr;
    // The cast goes through PMINIPORTWAVECYCLIC because the target is the IUnknown of that
    // interface base. Going straight to the class would be ambiguous, as it has several such
    // bases.
    return static_cast<CUSBAudioWaveMiniport*>(static_cast<PMINIPORTWAVECYCLIC>(request->MajorTarget));
}

PUSBAUDIOADAPTER AdapterFromRequest(PPCPROPERTY_REQUEST request) {
    CUSBAudioWaveMiniport* miniport = MiniportFromRequest(request);
    return miniport != nullptr ? miniport->Adapter() : nullptr;
}

// Reached from the automation tables through SetFilterPropertyHandlers, so it has no object of its
// own. A request without a miniport, or one whose miniport has no adapter, is refused here.
NTSTATUS AudioNodePropertyHandler(PPCPROPERTY_REQUEST request) {
    PUSBAUDIOADAPTER adapter = AdapterFromRequest(request);
    if (adapter == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    return adapter->NodePropertyHandler(request);
}

NTSTATUS ComponentIdPropertyHandler(PPCPROPERTY_REQUEST request) {
    if (request == nullptr || request->PropertyItem == nullptr ||
        request->PropertyItem->Id != KSPROPERTY_GENERAL_COMPONENTID)
        return STATUS_INVALID_DEVICE_REQUEST;
    // Taken before the validation, which would turn down the smaller buffers that basic support
    // accepts.
    if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) return PropertyBasicSupportReply(request);
    const ULONG size = sizeof(KSCOMPONENTID);
    NTSTATUS status = ValidatePropertyRequest(request, size, 0);
    // Every validation failure, the size query included, leaves with the same status; ValueSize is
    // what tells a size query its answer.
    if (!NT_SUCCESS(status)) {
        // A size query learns the size from ValueSize all the same.
        if (status == STATUS_BUFFER_OVERFLOW) request->ValueSize = size;
        return STATUS_INVALID_PARAMETER;
    }
    if (request->Verb & KSPROPERTY_TYPE_GET) {
        // Zeroed first, so that no stack bytes reach the client through the copy.
        KSCOMPONENTID id{};
        INIT_MMREG_MID(&id.Manufacturer, MM_MICROSOFT);
        id.Product = kComponentProductGuid;
        id.Name = kComponentNameGuid;
        id.Version = 1;
        id.Revision = 0;
        std::memcpy(request->Value, &id, size);
        request->ValueSize = size;
    }
    // A verb that is not a get ends here with the validation's success and an unchanged buffer.
    return status;
}
