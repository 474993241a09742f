// CUSBAudioWaveStream: the stream of the wave filter, one per open pin. It is
// the WaveCyclic port's IMiniportWaveCyclicStream and, at the same time, its
// IDmaChannel: the "DMA buffer" is a plain non-paged cyclic buffer that the port
// fills (render) or empties (capture) and that the adapter's transfer processing
// reads or writes region by region. Its state changes start and stop the
// adapter's USB streaming of the direction; its position comes from the
// embedded position clock.
//
// The framework calls Init, SetFormat, SetState and the destruction at
// PASSIVE_LEVEL; GetPosition, CopyTo and CopyFrom come from the port's service
// routine at up to DISPATCH_LEVEL. The adapter reaches the stream only through
// the miniport's callback (direction guard, then the stream's work guard).
#pragma once

#include "kernel/adapter/position_clock.h"
#include "kernel/adapter/usb_audio_adapter.h"
#include "platform/portcls/portcls.h"
#include "platform/portcls/stdunk.h"

class CUSBAudioWaveMiniport;

// Spin lock, notification event, count and closed flag: brackets work done on
// an object from DISPATCH_LEVEL so that its owner can close and wait for it.
struct WorkGuard {
    KSPIN_LOCK lock;
    KEVENT idle;  // signalled while nobody is inside
    ULONG count;
    ULONG closed;

    // Closed, idle.
    VOID Initialize();
    // FALSE when closed; else one more inside.
    BOOLEAN Enter();
    VOID Leave();
    VOID Open();
    // Closed flag set under the lock; nobody new gets in.
    VOID Close();
    // Waits (PASSIVE_LEVEL) until nobody is inside.
    VOID WaitIdle();
    VOID CloseAndWait() {
        Close();
        WaitIdle();
    }
};

// The format tag of an accepted client format (1, 3, 6 or 7), else 0.
USHORT AcceptedFormatTag(const WAVEFORMATEX* format);

class CUSBAudioWaveStream : public IMiniportWaveCyclicStream, public IDmaChannel, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CUSBAudioWaveStream(PUNKNOWN unknownOuter);
    ~CUSBAudioWaveStream() override;

    // ---- IMiniportWaveCyclicStream ----
    NTSTATUS SetFormat(PKSDATAFORMAT dataFormat) override;
    ULONG SetNotificationFreq(ULONG interval, PULONG framingSize) override;
    NTSTATUS SetState(KSSTATE state) override;
    NTSTATUS GetPosition(PULONG position) override;
    NTSTATUS NormalizePhysicalPosition(PLONGLONG physicalPosition) override;
    void Silence(PVOID buffer, ULONG byteCount) override;

    // ---- IDmaChannel ----
    NTSTATUS AllocateBuffer(ULONG bufferSize, PPHYSICAL_ADDRESS physicalAddressConstraint) override;
    void FreeBuffer() override;
    ULONG TransferCount() override;
    ULONG MaximumBufferSize() override;
    ULONG AllocatedBufferSize() override;
    ULONG BufferSize() override;
    void SetBufferSize(ULONG bufferSize) override;
    PVOID SystemAddress() override;
    PHYSICAL_ADDRESS PhysicalAddress(PPHYSICAL_ADDRESS physicalAddress) override;
    PADAPTER_OBJECT GetAdapterObject() override;
    void CopyTo(PVOID destination, PVOID source, ULONG byteCount) override;
    void CopyFrom(PVOID destination, PVOID source, ULONG byteCount) override;

    // ---- The miniport's side ----
    NTSTATUS Init(CUSBAudioWaveMiniport* miniport, ULONG pin, BOOLEAN capture, PKSDATAFORMAT dataFormat,
                  PSERVICEGROUP* serviceGroup);
    // One IPortWaveCyclic::Notify at a time; a notification meanwhile is dropped.
    VOID NotifyPort();
    // Render: hands the adapter the next `bytes` of the buffer (QueueRenderData).
    VOID PullRenderData(ULONG bytes, ULONG durationMs);
    // Capture: the whole buffer becomes one free region again (captureRegionLock held).
    VOID RearmCapture();
    BOOLEAN IsFormatAccepted(const WAVEFORMATEX* format, PUSHORT tag);
    ULONG ComputeMinimumBufferSize();
    CUSBAudioPositionClock& Clock() { return clock; }
    WorkGuard& Guard() { return workGuard; }

    // ---- Fields, in order ----
    KSSTATE state = KSSTATE_STOP;
    WorkGuard workGuard{};
    CUSBAudioWaveMiniport* miniport = nullptr;
    UCHAR capture = 0;
    PUCHAR buffer = nullptr;
    ULONG allocatedSize = 0;
    ULONG bufferSize = 0;
    USHORT channels = 0;
    USHORT bitsPerSample = 0;
    ULONG sampleRate = 0;
    ULONG blockAlign = 0;
    ULONG readOffset = 0;
    ULONG firstPull = 1;
    ULONG minimumBufferSize = 0;
    PSERVICEGROUP serviceGroup = nullptr;
    CUSBAudioPositionClock clock;
    LONG notifying = 0;

private:
    NTSTATUS StartUsbStream();
    NTSTATUS StopUsbStream();
    NTSTATUS BlockAndWait();
    PUSBAUDIOADAPTER Adapter() const;
};
