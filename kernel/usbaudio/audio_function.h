// CUSBAudioCL: the driver's model of one USB Audio Class 1.0 or 2.0 function on
// top of CUSBCL. It finds the audio-control interface and its class-specific
// header, builds the entities, parses every streaming interface with all its
// alternate settings, picks each alternate's data and feedback (release 1.0:
// synch) endpoint, chooses the render and capture interfaces, configures the
// device (with the quirks keyed by vendor and product id) and resolves the pipes
// after every alternate change.
//
// Every descriptor pointer points into CUSBCL's copy of the configuration
// descriptor. Initialize and Configure run once at PASSIVE_LEVEL on the device
// start; a failure leaves what was built owned by the object.
#pragma once

#include "kernel/usbaudio/audio_entity.h"
#include "kernel/usbaudio/usb_device.h"
#include "platform/portcls/portcls.h"

// One alternate setting; each pointer null when the alternate has no such
// descriptor (a zero-bandwidth alternate has only its interface descriptor).
struct AlternateSettingInfo {
    PUSB_INTERFACE_DESCRIPTOR interfaceDescriptor;
    // Release 1.0: the 9-byte audio endpoint when it is that long (bRefresh, bSynchAddress).
    PUSB_ENDPOINT_DESCRIPTOR dataEndpoint;
    const UCHAR* generalDescriptor;  // class-specific AS_GENERAL
    const UCHAR* formatDescriptor;   // FORMAT_TYPE
    const UCHAR* classEndpoint;      // class-specific EP_GENERAL after the data endpoint
    PUSB_ENDPOINT_DESCRIPTOR feedbackEndpoint;  // explicit feedback (2.0) or synch (1.0) endpoint
};

// One audio-streaming interface, zero-filled when created. Fields other parts of
// the driver write keep 0 until they do.
struct AudioStreamingInterface {
    AudioStreamingInterface* next;
    UCHAR interfaceNumber;
    UCHAR direction;  // 0 render, 1 capture
    ULONG alternateCount;
    ULONG currentAlternate;
    AlternateSettingInfo* alternates;  // indexed by alternate number
    CUSBAudioTerminal* terminal;       // named by bTerminalLink of alternate 1
    PUSBD_PIPE_INFORMATION dataPipe;
    ULONG frameBytes;
    ULONG nominalPacketBytes;
    ULONG minPacketBytes;
    ULONG maxPacketBytes;
    BOOLEAN exactRate;
    PUSBD_PIPE_INFORMATION feedbackPipe;
    ULONG feedbackInUse;  // 16.16, guarded by feedbackLock
    ULONG latestFeedback;  // 16.16, guarded by feedbackLock
    KSPIN_LOCK feedbackLock;
    ULONG lastFeedbackSample;  // 16.16
    ULONG feedbackAccumulator;
    ULONG dataRangeCount;
    PVOID dataRanges;  // one owned block: the pointer array and the KSDATARANGE_AUDIO entries
    ULONG sampleRate;
    USHORT nativeMode;
};

class CUSBAudioCL : public CUSBCL {
public:
    CUSBAudioCL() = default;
    ~CUSBAudioCL() override;

    NTSTATUS OnTransferComplete(NTSTATUS status, PURB urb, USBTransferRecord* record) override;
    virtual NTSTATUS Initialize(PDEVICE_OBJECT lowerDevice, ULONG irpCount);
    virtual NTSTATUS Configure();
    virtual NTSTATUS EnumerateStreamingInterfaces();
    virtual NTSTATUS ParseStreamingInterface(AudioStreamingInterface* record);

    NTSTATUS CreateEntities(const UCHAR* header);
    CUSBAudioEntity* FindEntity(ULONG id);
    PUSBD_INTERFACE_LIST_ENTRY BuildInterfaceList(ULONG* count);
    NTSTATUS ResolvePipes();
    NTSTATUS ValidateEndpointInterval(PUSBD_PIPE_INFORMATION pipe);
    NTSTATUS BuildDataRanges(AudioStreamingInterface* record);
    NTSTATUS AudioControlRequest(UCHAR bmRequestType, UCHAR bRequest, UCHAR controlSelector, UCHAR channel,
                                 UCHAR entityId, USHORT length, PVOID buffer);

    // The end of the class-specific audio-control block that `header` starts.
    const UCHAR* ControlBlockEnd(const UCHAR* header) const;
    const UCHAR* ConfigurationEnd() const;

    // ---- Isochronous transfers and feedback (iso_transfers.cpp) ----
    ULONG GetNextTransferBytes(ULONG periodMs, ULONG feedback);
    NTSTATUS SendIsoOut(PMDL stream, ULONG length, ULONG periodMs, TransferCompleteCallback callback, PVOID context);
    NTSTATUS SendIsoOutAtFrame(PMDL stream, ULONG length, ULONG periodMs, TransferCompleteCallback callback,
                               PVOID context, ULONG startFrame);
    NTSTATUS ReceiveIsoIn(PVOID buffer, ULONG length, ULONG periodMs, TransferCompleteCallback callback, PVOID context,
                          ULONG startFrame);
    NTSTATUS RecvFeedback(PVOID buffer, ULONG length, FeedbackCompleteCallback callback, PVOID context);
    NTSTATUS _RecvFeedbackCompletionRoutine(PDEVICE_OBJECT device, PIRP irp, USBTransferRecord* record);
    ULONG GetFeedbackBufferSize();
    ULONG GetTransferDuration(ULONG periodMs);

    // ---- Feature-unit and vendor requests (unit_requests.cpp) ----
    NTSTATUS SetVolume(CUSBAudioFeatureUnit* unit, ULONG channel, SHORT value);
    NTSTATUS GetVolume(CUSBAudioFeatureUnit* unit, ULONG channel, SHORT* value);
    NTSTATUS GetVolumeRange(CUSBAudioFeatureUnit* unit, ULONG channel, SHORT* minimum, SHORT* maximum,
                            SHORT* resolution);
    NTSTATUS SetMute(CUSBAudioFeatureUnit* unit, ULONG channel, UCHAR value);
    NTSTATUS GetMute(CUSBAudioFeatureUnit* unit, ULONG channel, UCHAR* value);
    // Mute of the channel named, for a unit whose mute sits on its logical
    // channels and not on the master.
    NTSTATUS SetChannelMute(CUSBAudioFeatureUnit* unit, ULONG channel, UCHAR value);
    NTSTATUS GetChannelMute(CUSBAudioFeatureUnit* unit, ULONG channel, UCHAR* value);
    NTSTATUS SetNativeMode(USHORT mode);
    NTSTATUS RestoreNativeMode();

    // ---- Wave filter description (filter_builder.cpp, data_ranges.cpp) ----
    NTSTATUS BuildFilter(PCFILTER_DESCRIPTOR* descriptor);
    static const GUID* TerminalTypeToNodeType(ULONG terminalType);

    // ---- Stream capabilities, format and rate selection (stream_capabilities.cpp,
    // format_selection.cpp, rate_setting.cpp); direction 0 render, 1 capture ----
    NTSTATUS GetStreamCaps(ULONG direction, PULONG maxChannels, PULONG minContainerBits, PULONG maxContainerBits,
                           PULONG minRate, PULONG maxRate);
    NTSTATUS GetInterfaceCaps(AudioStreamingInterface* record, PULONG maxChannels, PULONG minContainerBits,
                              PULONG maxContainerBits, PULONG minRate, PULONG maxRate);
    NTSTATUS GetBestFormatForRate(ULONG direction, ULONG formatTag, ULONG rate, PULONG channels,
                                  PULONG containerBits);
    NTSTATUS QueryAlternate(ULONG direction, ULONG formatTag, ULONG channels, ULONG bits, ULONG rate);
    NTSTATUS FindAlternate(AudioStreamingInterface* record, ULONG formatTag, ULONG channels, ULONG bits, ULONG rate,
                           PULONG outChannels, PULONG outContainerBits, PULONG outAlternate);
    NTSTATUS SelectStreamingFormat(ULONG direction, ULONG formatTag, ULONG channels, ULONG bits, ULONG rate,
                                   ULONG transferMs, PULONG outChannels, PULONG outContainerBits,
                                   PULONG maxTransferBytes);
    NTSTATUS SelectStreamingFormat(ULONG direction, ULONG formatTag, ULONG channels, ULONG bits, ULONG rate,
                                   ULONG transferMs, PULONG outChannels, PULONG outContainerBits,
                                   PULONG nominalTransferBytes, PLONG minusFrames, PULONG plusFrames,
                                   PULONG maxTransferBytes);
    NTSTATUS SetSampleRate(ULONG rate);
    NTSTATUS IsSampleRateSupported(ULONG rate);
    NTSTATUS IsFormatSupported(ULONG direction, ULONG channels, ULONG minBits, ULONG maxBits, PULONG minRate,
                               PULONG maxRate);
    NTSTATUS NarrowRateWindow(AudioStreamingInterface* record, PULONG minRate, PULONG maxRate);

    PVOID patternRow = nullptr;
    ULONG patternIndex = 0;
    ULONG renderInterval = 1;
    BOOLEAN isUac2 = FALSE;
    PUSB_INTERFACE_DESCRIPTOR controlInterface = nullptr;
    CUSBAudioEntity* entities = nullptr;
    ULONG streamingInterfaceCount = 0;
    AudioStreamingInterface* streamingInterfaces = nullptr;
    AudioStreamingInterface* renderInterface = nullptr;
    AudioStreamingInterface* captureInterface = nullptr;
    BOOLEAN sameClock = FALSE;

private:
    // The body of SendIsoOut and SendIsoOutAtFrame: flags and start frame as they pass them.
    NTSTATUS SubmitRender(PMDL stream, ULONG length, ULONG periodMs, TransferCompleteCallback callback,
                          PVOID context, ULONG flags, ULONG startFrame);
    UCHAR AudioInterfaceClass() const;
    NTSTATUS LinkStreamingTerminals();
    VOID FreeDataRanges(AudioStreamingInterface* record);
};
