// CUSBAudioAdapter: the one object per unit behind which the kernel driver keeps
// what it knows about the unit and what moves audio for it. It embeds the USB
// audio function, owns the wave filter description, and holds the streaming
// engine's shared state: stream formats and reservations, the per-direction
// events and semaphores the streaming threads run on, the sampling rate and the
// data queues. Built on the port-class object pattern (CUnknown, never
// aggregated); StartDevice creates it with CreateUSBAudioAdapter and calls Init.
//
// Everything runs at PASSIVE_LEVEL unless noted. The interface methods carry a
// direction as a BOOLEAN capture flag; inside, a Direction.
#pragma once

#include "kernel/adapter/asio_mixer.h"
#include "kernel/adapter/direction.h"
#include "kernel/adapter/asio_transport.h"
#include "kernel/usbaudio/audio_function.h"
#include "kernel/usbaudio/tuning_values.h"
#include "platform/km/ex.h"
#include "platform/km/ke.h"
#include "platform/portcls/portcls.h"
#include "platform/portcls/stdunk.h"
#include "shared/asio_interface.h"

// The private interfaces' identifiers (ours).
inline constexpr IID IID_IUSBAudioAdapter = platform::guidFromText("7A3C5E10-9B1D-4F62-8E07-5A4D3C2B1A01");
inline constexpr IID IID_IUSBAudioDsdControl = platform::guidFromText("7A3C5E10-9B1D-4F62-8E07-5A4D3C2B1A02");
inline constexpr IID IID_IUSBAudioTimingCallback = platform::guidFromText("7A3C5E10-9B1D-4F62-8E07-5A4D3C2B1A03");
inline constexpr IID IID_IUSBAudioMiniportCallback = platform::guidFromText("7A3C5E10-9B1D-4F62-8E07-5A4D3C2B1A04");

// The wave miniport's side, through which the transfer processing reaches the
// open streams without holding references to them. A direction is a byte:
// nonzero capture, 0 render. Every operation does nothing when the direction
// has no open stream; all but UnregisterFilter run at up to DISPATCH_LEVEL.
struct IUSBAudioMiniportCallback : IUnknown {
    // The stream's port is told that a period's data moved.
    virtual VOID NotifyStream(UCHAR capture) = 0;
    // The range of the stream's cyclic buffer becomes silence.
    virtual VOID SilenceStream(UCHAR capture, PVOID buffer, ULONG bytes) = 0;
    // Bytes moved and the time they took, for the position clock.
    virtual VOID UpdatePosition(UCHAR capture, ULONG bytes, ULONG durationMs) = 0;
    virtual VOID AttachTimingCallback(UCHAR capture) = 0;
    virtual VOID StartPosition(UCHAR capture) = 0;
    // Brackets the adapter's work on a stream; FALSE while it is closing or absent.
    virtual BOOLEAN TryEnterStream(UCHAR capture) = 0;
    virtual VOID LeaveStream(UCHAR capture) = 0;
    // Render: the stream queues its next `bytes` with QueueRenderData.
    virtual VOID PullRenderData(UCHAR capture, ULONG bytes, ULONG durationMs) = 0;
    // Capture found no free region: the stream queues its whole buffer again
    // (captureRegionLock held) and restarts its clock.
    virtual VOID RearmCapture(UCHAR capture) = 0;
    virtual NTSTATUS UnregisterFilter(PDEVICE_OBJECT deviceObject) = 0;
};
using PUSBAUDIOMINIPORTCALLBACK = IUSBAudioMiniportCallback*;

// One direction's format: the client's (what the stream was opened with) or the
// device's (what the unit streams).
struct StreamFormat {
    USHORT formatTag;
    ULONG channels;
    ULONG bitsPerSample;
    ULONG sampleRate;
    ULONG blockAlign;  // bitsPerSample / 8 x channels
};

// The bytes of one frame of a format, as the data loops count them: channels x
// bits / 8, which is 0 once a close has cleared the format (blockAlign stays).
constexpr ULONG FrameBytes(const StreamFormat& f) { return f.channels * f.bitsPerSample / 8; }

// One contiguous region of a stream's cyclic buffer queued for the adapter.
struct DataBlockEntry {
    LIST_ENTRY links;
    PUCHAR current;
    ULONG remaining;
};

// One isochronous transfer (render, capture or feedback read); the transfer
// processing gives it its fields.
struct StreamTransferContext {
    PUCHAR buffer;
    PMDL mdl;
    ULONG byteCount;
    ULONG startFrame;
    ULONG busFrame;
    NTSTATUS status;
    ULONG bytesDone;
    ULONG durationMs;
    PVOID owner;
    LIST_ENTRY link;
    LIST_ENTRY mixerLink;
    PVOID workItem;
    // Capture reads: position among the reads in flight, in submission order,
    // and whether this one has completed (both under captureCompletionLock).
    LIST_ENTRY orderLink;
    UCHAR completed;
};

// The primary interface; the method order is part of it.
struct IUSBAudioAdapter : IUnknown {
    virtual NTSTATUS Init(PDEVICE_OBJECT physicalDeviceObject, PDEVICE_OBJECT deviceObject) = 0;
    virtual NTSTATUS ReserveStreams(BOOL capture, BOOL render, BOOL exclusive) = 0;
    virtual NTSTATUS ReleaseStreams(BOOL capture, BOOL render) = 0;
    virtual VOID SetMiniport(PUSBAUDIOMINIPORTCALLBACK callback) = 0;
    virtual NTSTATUS GetPinFormatInfo(ULONG pin, PULONG channels, PULONG minBits, PULONG maxBits, PULONG rate,
                                      PULONG maxRate) = 0;
    virtual NTSTATUS GetFormatInfo(BOOLEAN capture, PULONG channels, PULONG minBits, PULONG maxBits, PULONG rate,
                                   PULONG maxRate) = 0;
    virtual NTSTATUS OpenStream(BOOLEAN capture, USHORT formatTag, ULONG channels, ULONG bits, ULONG rate) = 0;
    virtual NTSTATUS ChangeStreamFormat(BOOLEAN capture, USHORT formatTag, ULONG channels, ULONG bits,
                                        ULONG rate) = 0;
    virtual VOID CloseStream(BOOLEAN capture) = 0;
    virtual NTSTATUS StartStream(BOOLEAN capture) = 0;
    virtual NTSTATUS StopStream(BOOLEAN capture) = 0;
    virtual VOID QueueRenderData(PVOID address, ULONG bytes) = 0;
    virtual VOID QueueCaptureBuffer(PVOID address, ULONG bytes, BOOLEAN locked) = 0;
    virtual VOID FlushRenderData() = 0;
    virtual VOID FlushCaptureBuffers() = 0;
    virtual VOID Shutdown() = 0;
    virtual PPCFILTER_DESCRIPTOR GetFilterDescriptor() = 0;
    virtual NTSTATUS NodePropertyHandler(PPCPROPERTY_REQUEST request) = 0;
    virtual NTSTATUS JackPropertyHandler(PPCPROPERTY_REQUEST request) = 0;
    virtual NTSTATUS NegotiateFormat(ULONG pin, PULONG channels, PULONG minBits, PULONG maxBits, PULONG minRate,
                                     PULONG maxRate) = 0;
    virtual NTSTATUS SetNativeMode(USHORT mode) = 0;
    virtual NTSTATUS GetProcessingModes(ULONG pin, GUID* modes, PULONG count) = 0;
    virtual ULONG GetTransferBufferSize(BOOLEAN capture) = 0;
    virtual NTSTATUS GetSampleRate(PULONG rate) = 0;
    virtual NTSTATUS SetSampleRate(ULONG rate, PBOOLEAN reconfigured) = 0;
    virtual NTSTATUS GetSampleRateRange(PULONG lowest, PULONG highest) = 0;
};
using PUSBAUDIOADAPTER = IUSBAudioAdapter*;

struct IUSBAudioDsdControl : IUnknown {
    virtual NTSTATUS SetNativeMode(USHORT mode) = 0;
    virtual ULONG IsDsdNativeSupported() = 0;
};

struct IUSBAudioTimingCallback : IUnknown {
    virtual BOOLEAN OnTimingUpdate(ULONG elapsedMs, ULONG value) = 0;
};

// The gate of the private interface: requests count in while it is open.
struct PrivateRequestGuardState {
    KSPIN_LOCK lock;
    KEVENT idle;
    ULONG count;
    ULONG closing;
};

class CUSBAudioAdapter;

// The per-handle record of a "\asio" handle, the file object's second context.
// The router makes and frees it; the handle holds a reference on the adapter.
struct AsioFileContext {
    ULONG tag;  // kAsioFileContextTag
    CUSBAudioAdapter* adapter;
    AsioHandleState state;
};

class CUSBAudioAdapter : public IUSBAudioAdapter,
                         public IAdapterPowerManagement,
                         public IUSBAudioDsdControl,
                         public IUSBAudioTimingCallback,
                         public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CUSBAudioAdapter(PUNKNOWN unknownOuter);
    ~CUSBAudioAdapter() override;

    // ---- IUSBAudioAdapter ----
    NTSTATUS Init(PDEVICE_OBJECT physicalDeviceObject, PDEVICE_OBJECT deviceObject) override;
    NTSTATUS ReserveStreams(BOOL capture, BOOL render, BOOL exclusive) override;
    NTSTATUS ReleaseStreams(BOOL capture, BOOL render) override;
    VOID SetMiniport(PUSBAUDIOMINIPORTCALLBACK callback) override;
    NTSTATUS GetPinFormatInfo(ULONG pin, PULONG channels, PULONG minBits, PULONG maxBits, PULONG rate,
                              PULONG maxRate) override;
    NTSTATUS GetFormatInfo(BOOLEAN capture, PULONG channels, PULONG minBits, PULONG maxBits, PULONG rate,
                           PULONG maxRate) override;
    NTSTATUS OpenStream(BOOLEAN capture, USHORT formatTag, ULONG channels, ULONG bits, ULONG rate) override;
    NTSTATUS ChangeStreamFormat(BOOLEAN capture, USHORT formatTag, ULONG channels, ULONG bits, ULONG rate) override;
    VOID CloseStream(BOOLEAN capture) override;
    NTSTATUS StartStream(BOOLEAN capture) override;
    NTSTATUS StopStream(BOOLEAN capture) override;
    VOID QueueRenderData(PVOID address, ULONG bytes) override;
    VOID QueueCaptureBuffer(PVOID address, ULONG bytes, BOOLEAN locked) override;
    VOID FlushRenderData() override;
    VOID FlushCaptureBuffers() override;
    VOID Shutdown() override;
    PPCFILTER_DESCRIPTOR GetFilterDescriptor() override { return &filterDescriptor; }
    NTSTATUS NodePropertyHandler(PPCPROPERTY_REQUEST request) override;
    NTSTATUS JackPropertyHandler(PPCPROPERTY_REQUEST request) override;
    NTSTATUS NegotiateFormat(ULONG pin, PULONG channels, PULONG minBits, PULONG maxBits, PULONG minRate,
                             PULONG maxRate) override;
    NTSTATUS SetNativeMode(USHORT mode) override;
    NTSTATUS GetProcessingModes(ULONG pin, GUID* modes, PULONG count) override;
    ULONG GetTransferBufferSize(BOOLEAN capture) override;
    NTSTATUS GetSampleRate(PULONG rate) override;
    NTSTATUS SetSampleRate(ULONG rate, PBOOLEAN reconfigured) override;
    NTSTATUS GetSampleRateRange(PULONG lowest, PULONG highest) override;

    // ---- IAdapterPowerManagement ----
    void PowerChangeState(POWER_STATE newState) override;
    NTSTATUS QueryPowerChangeState(POWER_STATE newStateQuery) override;
    NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES capabilities) override;

    // ---- IUSBAudioDsdControl, IUSBAudioTimingCallback ----
    ULONG IsDsdNativeSupported() override { return dsdNativeSupported; }
    BOOLEAN OnTimingUpdate(ULONG elapsedMs, ULONG value) override;

    // ---- The private "\asio" interface (private_interface.cpp) ----
    // Each runs inside PrivateRequestGuard (STATUS_DELETE_PENDING once removal
    // began). STATUS_PENDING: the request was queued and completes later; any
    // other status the router completes the request with, and the information
    // the member set. PASSIVE_LEVEL.
    NTSTATUS AsioOpen(AsioFileContext* context, PDEVICE_OBJECT device, PIRP irp);
    NTSTATUS AsioClose(AsioFileContext* context, PDEVICE_OBJECT device, PIRP irp);
    NTSTATUS AsioCleanup(AsioFileContext* context, PDEVICE_OBJECT device, PIRP irp);
    NTSTATUS AsioRead(AsioFileContext* context, PDEVICE_OBJECT device, PIRP irp);
    NTSTATUS AsioWrite(AsioFileContext* context, PDEVICE_OBJECT device, PIRP irp);
    // A READ (capture) or a WRITE (render), one body for both.
    NTSTATUS AsioTransfer(AsioFileContext* context, PIRP irp, Direction direction);
    NTSTATUS AsioDeviceControl(AsioFileContext* context, PDEVICE_OBJECT device, PIRP irp);
    // The control codes, one at a time under AsioSessionMutex; never pending.
    NTSTATUS AsioIoControl(AsioFileContext* context, PDEVICE_OBJECT device, PIRP irp);
    // The widest PCM format of each side at entry->sampleRate (0 for a missing side).
    NTSTATUS QueryRateEntry(RateEntry* entry);
    NTSTATUS AsioCreateBuffers(ULONG bufferFrames, ULONG captureEnabled, ULONG playbackEnabled, ULONG marginPercent,
                               USHORT dsdMode);
    NTSTATUS AsioStart();
    // Both always succeed and do nothing harmful when there is nothing to undo.
    NTSTATUS AsioStop();
    NTSTATUS AsioDisposeBuffers();
    // Admits a private request (FALSE once removal began); Leave lets removal
    // wait for the requests inside.
    BOOLEAN EnterPrivateRequest();
    VOID LeavePrivateRequest();

    // ---- Volume and mute nodes (volume_mute.cpp) ----
    // The node's feature unit; null when the description has no such node or the
    // node stands for no feature unit.
    CUSBAudioFeatureUnit* FeatureUnitOfNode(ULONG node);
    // Per node and property channel (volume 0 to n-2, mute -1 to n-2, n the
    // unit's channels with the master): STATUS_INVALID_PARAMETER for a node
    // without a feature unit or a channel outside that range, else the class
    // request's status. Values in Kernel Streaming units.
    NTSTATUS GetNodeVolumeRange(ULONG node, LONG channel, PLONG minimum, PLONG maximum, PULONG steppingDelta);
    NTSTATUS GetNodeVolume(ULONG node, LONG channel, PLONG value);
    NTSTATUS SetNodeVolume(ULONG node, LONG channel, LONG value);
    NTSTATUS GetNodeMute(ULONG node, LONG channel, PUCHAR value);
    NTSTATUS SetNodeMute(ULONG node, LONG channel, ULONG value);
    // The request-level handlers NodePropertyHandler chooses between.
    NTSTATUS VolumeBasicSupport(PPCPROPERTY_REQUEST request);
    NTSTATUS MuteBasicSupport(PPCPROPERTY_REQUEST request);
    NTSTATUS VolumeProperty(PPCPROPERTY_REQUEST request);
    NTSTATUS MuteProperty(PPCPROPERTY_REQUEST request);

    // ---- Members the streaming Parts call ----
    // Device format of the direction at the current (or pending) rate; streamMutex held.
    NTSTATUS SelectStreamFormat(Direction direction);
    // Back to the zero-bandwidth alternate setting 0.
    NTSTATUS ClearStreamFormat(Direction direction);
    // Polls the direction's clock validity every millisecond until the relative
    // time-out (100 ns units) passes.
    BOOLEAN WaitClockStable(LONGLONG timeout, Direction direction);
    BOOLEAN IsCaptureInterface(ULONG pin);
    // Both directions exist and share a clock (always on release 1.0).
    bool IsSameClock();
    // Render takes its timing from capture: one clock, or implicit feedback.
    bool AreDirectionsLinked();
    // Render is paced by an explicit feedback endpoint.
    bool HasExplicitRenderFeedback();

    AudioStreamingInterface* InterfaceOf(Direction direction) {
        return direction == Direction::Capture ? audioFunction.captureInterface : audioFunction.renderInterface;
    }

    // ---- Members (Part order; per-direction pairs as named fields) ----
    PDEVICE_OBJECT physicalDeviceObject = nullptr;
    PDEVICE_OBJECT deviceObject = nullptr;
    PrivateRequestGuardState PrivateRequestGuard{};
    CUSBAudioCL audioFunction;
    CAsioTransport asioTransport;
    CAsioMixer asioMixer;
    PUSBAUDIOMINIPORTCALLBACK miniportCallback = nullptr;
    ULONG powerState = PowerDeviceUnspecified;
    ULONG renderTransferBytes = 0, captureTransferBytes = 0;
    LONG renderShortFrames = 0, renderExtraFrames = 0, captureShortFrames = 0, captureExtraFrames = 0;
    ULONG renderNominalBytes = 0, captureNominalBytes = 0;
    LONG measuredDeviation = 0;
    KSPIN_LOCK deviationLock{};
    KMUTEX streamMutex{};
    StreamFormat clientFormat[2]{};  // indexed by Direction
    StreamFormat deviceFormat[2]{};
    UCHAR captureOpen = 0, renderOpen = 0;
    ULONG currentRate = 0;
    ULONG pendingRate = 0;
    NPAGED_LOOKASIDE_LIST blockPool{};
    PKTHREAD renderThread = nullptr, captureThread = nullptr;
    KEVENT renderStopEvent{}, captureStopEvent{};
    KSEMAPHORE captureTransferSlots{}, renderTransferSlots{}, feedbackReadSlots{};
    KEVENT renderErrorEvent{}, captureErrorEvent{};
    KEVENT captureDrainedEvent{}, renderDrainedEvent{}, feedbackDrainedEvent{};
    KEVENT renderGoEvent{}, feedbackEnabledEvent{}, captureGoEvent{};
    KSPIN_LOCK renderBlockLock{};
    LIST_ENTRY renderBlockList{};
    KSPIN_LOCK captureRegionLock{};
    LIST_ENTRY captureRegionList{};
    KEVENT deviceRemovedEvent{};
    ULONG captureStartCount = 0, renderStartCount = 0;
    NPAGED_LOOKASIDE_LIST contextPool{};
    KSPIN_LOCK renderLock{};
    LIST_ENTRY renderContexts{};
    KDPC renderCompletionDpc{};
    KSPIN_LOCK renderCompletionLock{};
    LIST_ENTRY renderCompletionList{};
    KDPC captureCompletionDpc{};
    KSPIN_LOCK captureCompletionLock{};
    LIST_ENTRY captureCompletionList{};
    // Capture reads in flight in submission order: completions may arrive out of
    // it, and reach captureCompletionList only once every earlier read has.
    LIST_ENTRY captureInSubmissionOrder{};
    // Set while a completion DPC drains its list, so that a completion arriving
    // meanwhile is taken by that run instead of queuing a second, concurrent one.
    UCHAR renderDraining = 0, captureDraining = 0;
    ULONG renderInFlight = 0, feedbackInFlight = 0, captureInFlight = 0;
    KSPIN_LOCK renderInFlightLock{}, feedbackInFlightLock{}, captureInFlightLock{};
    KEVENT captureStartedEvent{};
    ULONG captureLastFrame = 0;
    KEVENT renderStartedEvent{};
    ULONG renderLastFrame = 0;
    UCHAR captureRestart = 0;
    ULONG captureNextFrame = 0;
    UCHAR renderRestart = 0;
    ULONG renderNextFrame = 0;
    UCHAR duplexUnit = 0;
    ULONG feedbackValid = 0;
    ULONG dsdNativeSupported = 0;
    PCFILTER_DESCRIPTOR filterDescriptor{};
    KMUTEX AsioSessionMutex{};
    KSPIN_LOCK reservationLock{};
    ULONG captureUsers = 0, renderUsers = 0;
    ULONG exclusiveReservation = 0;
    KSPIN_LOCK measurementLock{};
    ULONG measuring = 0;
    ULONG measureContext = 0;
    ULONG measureTransfers = 0;
    KEVENT measurementDoneEvent{};
    // Set by a transfer that could not be submitted for a local reason (no
    // memory, the stack refused it at once); the direction's recovery then backs
    // off instead of failing again at once.
    LONG renderSubmitFailed = 0, captureSubmitFailed = 0;
    // param1 render ms per transfer, param2 render in flight, param3 capture ms,
    // param4 capture in flight.
    DriverPerformanceParameters tuning{};

    // clientFormat / deviceFormat of a direction.
    StreamFormat& ClientFormat(Direction direction) { return clientFormat[DirectionIndex(direction)]; }
    StreamFormat& DeviceFormat(Direction direction) { return deviceFormat[DirectionIndex(direction)]; }
    UCHAR& OpenFlag(Direction direction) { return direction == Direction::Capture ? captureOpen : renderOpen; }

private:
    VOID FlushBlocks(PKSPIN_LOCK lock, PLIST_ENTRY list);
    bool lookasidesMade_ = false;
};

// The create function: one reference through the primary unknown. The object is
// never aggregated, so an outer unknown is refused.
NTSTATUS CreateUSBAudioAdapter(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outerUnknown, POOL_TYPE poolType);

// The bytes to the trace under the data-dump flag, sixteen "0x%02x," items a message.
VOID DumpBytes(const UCHAR* buffer, ULONG length);

// Completion DPC routines; the transfer processing gives them their work.
KDEFERRED_ROUTINE RenderCompletionDpcRoutine;
KDEFERRED_ROUTINE CaptureCompletionDpcRoutine;
