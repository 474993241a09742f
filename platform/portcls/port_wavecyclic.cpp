// The WaveCyclic port: binds a miniport to its device (IPort::Init), is
// registered as a subdevice, serves the wave filter's files and passes a
// stream's Notify to the stream's service group.
//
// Lifetime: the port holds its miniport from Init until the port goes, or until
// the device is removed and no pin of the filter is open any more
// (ReleaseChildren). A miniport usually holds its port too; it breaks that cycle
// itself by releasing the port after UnregisterSubdevice, and device removal
// breaks it from the port's side.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "platform/km/irql.h"
#include "platform/portcls/filter_validation.h"
#include "platform/portcls/stdunk.h"
#include "platform/portcls/subdevice.h"
#include "platform/portcls/wave_filter.h"

namespace {

using platform::IPortClassSubdevice;

constexpr ULONG kFilterFileTag = UA_POOL_TAG("PcFf");

// FsContext of a file the port opened: the filter's (pin null) or a pin's.
struct PortFile {
    // Must stay the first member: portOfFile reads FsContext as a bare PortClassFileHeader and
    // tests its signature before anything treats the memory as a PortFile.
    platform::PortClassFileHeader header;
    platform::PortClassPin* pin;  // referenced by the file
};

// Fills in the status block and gives the request back to the I/O manager. The IRP may be gone
// once this returns, so callers use only the returned status afterwards. Information is the byte
// count the requester sees and stays zero unless a caller passes one.
NTSTATUS completeIrp(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Sizes pinInstances_. Init refuses a descriptor with more pins than this, which is what lets
// CreatePin and ClosePin index the array by pin id without a bounds check of their own.
constexpr ULONG kMaxPins = 32;
constexpr ULONG kPinTag = UA_POOL_TAG("PcPn");
constexpr ULONG kNotificationIntervalMs = 10;

// Declared ahead because the pin points at its port while the port's methods take pins. It has to
// sit in the unnamed namespace, as the definition does, or the two would be different classes.
class CPortWaveCyclic;

}  // namespace

// A pin of the wave filter: the miniport's stream with its DMA channel and
// service group, a queue of client bytes, and the port's service routine that
// moves them through the cyclic buffer.
class platform::PortClassPin final : public IServiceSink, public CUnknown {
public:
    DECLARE_STD_UNKNOWN()
    DEFINE_STD_CONSTRUCTOR(PortClassPin)
    ~PortClassPin() override;

    // Reached in two ways: from the service group the pin joined in CreatePin, and directly from
    // setPinState when a render pin enters PAUSE. Both must arrive at DISPATCH_LEVEL, because the
    // routine takes positionLock without raising the IRQL itself.
    void RequestService() override;

    CPortWaveCyclic* port = nullptr;  // referenced
    ULONG pinId = 0;
    bool capture = false;
    PMINIPORTWAVECYCLICSTREAM stream = nullptr;
    PDMACHANNEL dma = nullptr;
    PSERVICEGROUP group = nullptr;
    PKSDATAFORMAT format = nullptr;  // the client's, kept for the pin's life
    // Written by setPinState alone, one step at a time. RequestService moves data only in PAUSE
    // and RUN, so this value also switches servicing on and off.
    std::atomic<KSSTATE> state{KSSTATE_STOP};

    // Client queue: render bytes waiting for the buffer, or capture bytes waiting for the client.
    KSPIN_LOCK queueLock{};
    // A ring with one producer and one consumer. On a render pin writePin appends and the service
    // removes; on a capture pin the service appends and readPin removes. CreatePin allocates it
    // and the destructor frees it.
    PUCHAR queue = nullptr;
    ULONG queueSize = 0;
    ULONG queueHead = 0;  // next byte out
    // Kept beside the head instead of a tail, so a full ring and an empty one differ. The tail is
    // worked out as (queueHead + queueCount) % queueSize; with size 1000, head 700 and count 400
    // it is 100.
    ULONG queueCount = 0;
    PUCHAR scratch = nullptr;  // capture bytes the full queue cannot take still leave the buffer

    // The service routine's view of the cyclic buffer; touched by one service at a time.
    std::atomic<bool> servicing{false};
    // Guards lastPosition and deviceBytes against position queries, which read
    // the stream's position between services.
    KSPIN_LOCK positionLock{};
    // The device position seen by the last service, in the range 0 to buffer size - 1. Progress is
    // measured from here, so it must change together with deviceBytes, under positionLock;
    // otherwise a position query could count the same bytes twice or miss them.
    ULONG lastPosition = 0;
    ULONG offset = 0;  // render: next byte to write; capture: next byte to read
    // Ranges from 0 to the whole buffer size. The count is needed because offset equals the play
    // position both when the buffer is empty and when it is full. After a service, offset is
    // (lastPosition + ahead) % size.
    ULONG ahead = 0;   // render: bytes written and not yet played
    // Running totals over the pin's life, not reset by a stop. For render, clientBytes counts what
    // went from the queue into the cyclic buffer and starvedBytes what the device passed with no
    // client data there. For capture, droppedBytes counts what the full queue could not take.
    std::atomic<ULONGLONG> deviceBytes{0}, clientBytes{0}, starvedBytes{0}, droppedBytes{0};
    std::atomic<ULONGLONG> handedBytes{0};  // render: taken from the client by writes
    ULONGLONG positionBase = 0;              // deviceBytes when the pin last left STOP
    ULONGLONG handedBase = 0;

    // Called by setPinState while the pin is still in STOP, when RequestService returns before
    // touching these fields. The totals keep running and only their bases move, so positions
    // restart at zero while pinProgress does not. The client queue is left alone: bytes written
    // while stopped are still there for the first service.
    void resetBuffer() {
        lastPosition = 0;
        offset = 0;
        ahead = 0;
        positionBase = deviceBytes.load();
        handedBase = handedBytes.load();
    }

    // The stream's position as a byte count since the pin last left STOP.
    KSAUDIO_POSITION position();
};

namespace {

// Each interface base brings its own vtable pointer, so an interface pointer must come from a cast
// to that base, as NonDelegatingQueryInterface does. Reference counting is shared through
// CUnknown.
class CPortWaveCyclic final : public IPortWaveCyclic,
                              public IUnregisterSubdevice,
                              public IPortClassSubdevice,
                              public CUnknown {
public:
    DECLARE_STD_UNKNOWN()
    explicit CPortWaveCyclic(PUNKNOWN outer) : CUnknown(outer) {
        KeInitializeSpinLock(&lock_);
        KeInitializeMutex(&pinMutex_, 0);
    }

    // The pointer is null here if Init never succeeded, or if ReleaseChildren or the last ClosePin
    // already took the miniport out. Each pin and each open file holds a reference on the port, so
    // none of them is left when this runs.
    ~CPortWaveCyclic() override {
        if (miniport_ != nullptr) miniport_->Release();
    }

    // IPort
    NTSTATUS Init(PDEVICE_OBJECT DeviceObject, PIRP, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                  PRESOURCELIST ResourceList) override {
        // The members are set only after the miniport has initialised and its descriptor has
        // passed validation. On failure the port stays without a miniport, and because
        // initialised_ remains true a second Init is refused: a fresh port is needed for another
        // try.
        platform::requireIrqlAtMost(PASSIVE_LEVEL, "IPort::Init");
        if (DeviceObject == nullptr || UnknownMiniport == nullptr) return STATUS_INVALID_PARAMETER;
        if (initialised_) return STATUS_INVALID_DEVICE_REQUEST;
        PMINIPORTWAVECYCLIC miniport = nullptr;
        NTSTATUS status =
            UnknownMiniport->QueryInterface(IID_IMiniportWaveCyclic, reinterpret_cast<void**>(&miniport));
        if (!NT_SUCCESS(status)) return status;
        if (miniport == nullptr) return STATUS_INVALID_PARAMETER;
        initialised_ = true;  // the miniport's Init is called once, whatever it answers
        // The port hands itself over here, so the miniport can call back into it, or take a
        // reference on it, before Init has finished. At that moment miniport_ and descriptor_ are
        // still null.
        status = miniport->Init(UnknownAdapter, ResourceList, this);
        PPCFILTER_DESCRIPTOR descriptor = nullptr;
        if (NT_SUCCESS(status)) status = miniport->GetDescription(&descriptor);
        // Everything later, from pin lookup to the property tables, walks this descriptor without
        // repeating these checks. The pin limit protects pinInstances_: a descriptor with 33 pins
        // is refused.
        if (NT_SUCCESS(status) && (descriptor == nullptr || descriptor->PinCount > kMaxPins ||
                                   !platform::validateFilterDescriptor(descriptor).empty()))
            status = STATUS_INVALID_DEVICE_REQUEST;
        if (!NT_SUCCESS(status)) {
            miniport->Release();
            return status;
        }
        deviceObject_ = DeviceObject;
        // The miniport's own pointer is kept, not a copy. The descriptor must therefore stay valid
        // and unchanged for as long as the port uses it, which is why CreatePin and Property hold
        // a miniport reference while they read it.
        descriptor_ = descriptor;
        // Takes over the reference QueryInterface gave, so there is no AddRef here and the failure
        // path above has to release it.
        miniport_ = miniport;
        return STATUS_SUCCESS;
    }

    // The machine keeps device properties for user mode only; none are served here.
    NTSTATUS GetDeviceProperty(DEVICE_REGISTRY_PROPERTY, ULONG, PVOID, PULONG) override {
        return STATUS_NOT_SUPPORTED;
    }
    NTSTATUS NewRegistryKey(PREGISTRYKEY*, PUNKNOWN, ULONG, ACCESS_MASK, POBJECT_ATTRIBUTES, ULONG,
                            PULONG) override {
        return STATUS_NOT_SUPPORTED;
    }

    // IPortWaveCyclic
    void Notify(PSERVICEGROUP ServiceGroup) override {
        // The port does no servicing itself: the group passes the request to its members, among
        // them the pin that CreatePin added. A null group is ignored.
        if (ServiceGroup != nullptr) ServiceGroup->RequestService();
    }
    // No DMA hardware: streams bring their own channel.
    NTSTATUS NewSlaveDmaChannel(PDMACHANNELSLAVE* DmaChannel, PUNKNOWN, PRESOURCELIST, ULONG, ULONG, BOOLEAN,
                                DMA_SPEED) override {
        if (DmaChannel != nullptr) *DmaChannel = nullptr;
        return STATUS_NOT_SUPPORTED;
    }
    NTSTATUS NewMasterDmaChannel(PDMACHANNEL* DmaChannel, PUNKNOWN, PRESOURCELIST, ULONG, BOOLEAN, BOOLEAN,
                                 DMA_WIDTH, DMA_SPEED) override {
        if (DmaChannel != nullptr) *DmaChannel = nullptr;
        return STATUS_NOT_SUPPORTED;
    }

    // IUnregisterSubdevice
    NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) override {
        if (DeviceObject == nullptr || Unknown == nullptr) return STATUS_INVALID_PARAMETER;
        // Unknown may be any interface of the subdevice, so it is first turned into the one the
        // registration uses. That query adds a reference, which is dropped again whether or not
        // unregistering succeeded.
        IPortClassSubdevice* subdevice = nullptr;
        NTSTATUS status =
            Unknown->QueryInterface(platform::IID_IPortClassSubdevice, reinterpret_cast<void**>(&subdevice));
        if (!NT_SUCCESS(status) || subdevice == nullptr) return STATUS_INVALID_PARAMETER;
        status = platform::unregisterSubdevice(DeviceObject, subdevice);
        subdevice->Release();
        return status;
    }

    // IPortClassSubdevice
    const PCFILTER_DESCRIPTOR* FilterDescriptor() override { return descriptor_; }
    PDEVICE_OBJECT DeviceObject() override { return deviceObject_; }

    // With no pin open the miniport goes now. Otherwise released_ leaves the job to the ClosePin
    // that brings openPins_ to zero, since open streams still belong to the miniport. Both places
    // take the pointer out by exchange under lock_, so the reference is dropped once.
    void ReleaseChildren() override {
        platform::requireIrqlAtMost(PASSIVE_LEVEL, "releasing a port's miniport");
        PMINIPORTWAVECYCLIC miniport = nullptr;
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        released_ = true;
        if (openPins_ == 0) miniport = std::exchange(miniport_, nullptr);
        KeReleaseSpinLock(&lock_, irql);
        // Released after the lock is dropped: this can be the last reference, and the miniport's
        // teardown must run at PASSIVE_LEVEL, not at the DISPATCH_LEVEL a spin lock imposes. It
        // may also release the port in turn.
        if (miniport != nullptr) miniport->Release();
    }

    // Unlike ReleaseChildren this keeps the miniport. It blocks new pins, stream transfers and
    // upward state changes requested through a pin's file, while filter properties are still
    // answered until released_ is set.
    void DeviceGone() override {
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        gone_ = true;
        KeReleaseSpinLock(&lock_, irql);
    }

    ULONG OpenPins() override {
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        ULONG open = openPins_;
        KeReleaseSpinLock(&lock_, irql);
        return open;
    }

    NTSTATUS DispatchCreate(PIRP Irp, PIO_STACK_LOCATION Stack, const char16_t* Rest, USHORT RestLength) override {
        platform::PortClassPin* pin = nullptr;
        // A create relative to another file asks for a pin, and the related file must be this
        // port's filter file. A create without a related file opens the filter itself and may
        // carry no further name.
        if (Stack->FileObject->RelatedFileObject != nullptr) {
            auto* filter = static_cast<PortFile*>(Stack->FileObject->RelatedFileObject->FsContext);
            if (filter->header.owner != this || filter->pin != nullptr)
                return completeIrp(Irp, STATUS_INVALID_DEVICE_REQUEST);  // pins are created on a filter only
            NTSTATUS status = CreatePinFromName(Rest, RestLength, &pin);
            if (!NT_SUCCESS(status)) return completeIrp(Irp, status);
        } else if (RestLength != 0) {
            return completeIrp(Irp, STATUS_OBJECT_NAME_NOT_FOUND);
        }
        auto* file = static_cast<PortFile*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(PortFile), kFilterFileTag));
        if (file == nullptr) {
            // CreatePin has already counted the pin and added it to its service group, so a plain
            // Release would not do. ClosePin undoes all of it.
            if (pin != nullptr) ClosePin(pin);
            return completeIrp(Irp, STATUS_INSUFFICIENT_RESOURCES);
        }
        file->header = {platform::kPortClassFileSignature, this};
        file->pin = pin;
        // Keeps the port alive while a handle is open, even if the device and the adapter let go
        // of it. IRP_MJ_CLOSE gives the reference back.
        AddRef();  // the file's
        Stack->FileObject->FsContext = file;
        return completeIrp(Irp, STATUS_SUCCESS);
    }

    NTSTATUS DispatchFileRequest(PIRP Irp, PIO_STACK_LOCATION Stack) override {
        auto* file = static_cast<PortFile*>(Stack->FileObject->FsContext);
        switch (Stack->MajorFunction) {
        // Nothing is torn down at cleanup, when the last handle goes but requests may still hold
        // the file object. The pin and the PortFile live until IRP_MJ_CLOSE.
        case IRP_MJ_CLEANUP:
            return completeIrp(Irp, STATUS_SUCCESS);
        case IRP_MJ_CLOSE: {
            // The order matters: the file is detached first, then the pin is closed while the port
            // surely lives, and the port's reference goes last because no member may be touched
            // after it.
            Stack->FileObject->FsContext = nullptr;
            if (file->pin != nullptr) ClosePin(file->pin);  // walks it down to STOP and releases its stream
            ExFreePoolWithTag(file, kFilterFileTag);
            completeIrp(Irp, STATUS_SUCCESS);
            Release();  // the file's; may be the port's last
            return STATUS_SUCCESS;
        }
        case IRP_MJ_DEVICE_CONTROL: {
            ULONG code = Stack->Parameters.DeviceIoControl.IoControlCode;
            // Stream packets are taken on pin files only. On the filter's file the same codes fall
            // through to the property test below and are refused as an invalid request.
            if (file->pin != nullptr && (code == IOCTL_KS_WRITE_STREAM || code == IOCTL_KS_READ_STREAM)) {
                ULONG moved = 0;
                NTSTATUS status = StreamIo(file->pin, code == IOCTL_KS_WRITE_STREAM, Irp->UserBuffer,
                                           Stack->Parameters.DeviceIoControl.OutputBufferLength, &moved);
                return completeIrp(Irp, status, NT_SUCCESS(status) ? moved : 0);
            }
            if (code != IOCTL_KS_PROPERTY) return completeIrp(Irp, STATUS_INVALID_DEVICE_REQUEST);
            ULONG valueLength = Stack->Parameters.DeviceIoControl.OutputBufferLength;
            const void* property = Stack->Parameters.DeviceIoControl.Type3InputBuffer;
            ULONG propertyLength = Stack->Parameters.DeviceIoControl.InputBufferLength;
            // valueLength goes in as the room the client offers and comes out as the size used or
            // needed. The file decides the handler: a pin's file reaches only the pin's own
            // properties, the filter's file the filter and node ones.
            NTSTATUS status = file->pin != nullptr
                                  ? PinFileProperty(file->pin, property, propertyLength, Irp->UserBuffer, &valueLength)
                                  : Property(property, propertyLength, Irp->UserBuffer, &valueLength);
            // A size query answers the size it needs.
            bool sized = NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW;
            // STATUS_BUFFER_OVERFLOW is a warning code, for which NT_SUCCESS is false, hence the
            // separate test. With any other failure valueLength may still hold the client's input
            // length, so zero is reported instead.
            return completeIrp(Irp, status, sized ? valueLength : 0);
        }
        default:
            return completeIrp(Irp, STATUS_INVALID_DEVICE_REQUEST);
        }
    }

    bool Removed() {
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        bool removed = released_ || gone_;
        KeReleaseSpinLock(&lock_, irql);
        return removed;
    }

    // ---- The filter's pins and properties (wave_filter.h) ----
    NTSTATUS CreatePin(ULONG pinId, const KSDATAFORMAT* format, platform::PortClassPin** out);
    void ClosePin(platform::PortClassPin* pin);
    NTSTATUS Property(const void* property, ULONG propertyLength, void* value, ULONG* valueLength);

private:
    NTSTATUS CreatePinFromName(const char16_t* name, USHORT length, platform::PortClassPin** pin);
    NTSTATUS PinFileProperty(platform::PortClassPin* pin, const void* property, ULONG propertyLength, void* value,
                             ULONG* valueLength);
    NTSTATUS StreamIo(platform::PortClassPin* pin, bool write, PVOID headers, ULONG length, ULONG* moved);
    NTSTATUS IntersectAtCreate(PMINIPORTWAVECYCLIC miniport, ULONG pinId, const PCPIN_DESCRIPTOR& descriptor,
                               const KSDATAFORMAT& format);
    NTSTATUS RoutedProperty(PMINIPORTWAVECYCLIC miniport, const void* property, ULONG propertyLength, void* value,
                            ULONG* valueLength);
    NTSTATUS PinProperty(PMINIPORTWAVECYCLIC miniport, const KSP_PIN& request, ULONG propertyLength, void* value,
                         ULONG* valueLength);
    NTSTATUS Intersect(PMINIPORTWAVECYCLIC miniport, ULONG pinId, const KSMULTIPLE_ITEM* clientRanges,
                       ULONG clientLength, void* value, ULONG* valueLength);

    // Guards miniport_, released_, gone_ and openPins_. It is held just long enough to read or
    // swap them; calls into the miniport are made after it is dropped, on a reference taken under
    // it.
    KSPIN_LOCK lock_{};
    KMUTEX pinMutex_{};  // serialises pin creates and closes
    // Open pins per pin id, changed under pinMutex_. openPins_ is the total over all ids and is
    // kept under lock_ instead, because ReleaseChildren has to read it together with miniport_.
    ULONG pinInstances_[kMaxPins] = {};
    bool initialised_ = false;
    bool released_ = false;  // the device went: the miniport goes with the last pin
    bool gone_ = false;      // surprise removal: no new pins, no starts
    ULONG openPins_ = 0;
    PDEVICE_OBJECT deviceObject_ = nullptr;
    const PCFILTER_DESCRIPTOR* descriptor_ = nullptr;
    PMINIPORTWAVECYCLIC miniport_ = nullptr;  // referenced
};

// IID_IPort is answered with the WaveCyclic pointer, which is also an IPort. Identifiers not
// listed, IUnknown among them, go to CUnknown. The AddRef below covers the three cases handled
// here; the CUnknown branch returns before it.
NTSTATUS CPortWaveCyclic::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (Interface == nullptr) return STATUS_INVALID_PARAMETER;
    if (IsEqualGUIDAligned(InterfaceId, IID_IPort) || IsEqualGUIDAligned(InterfaceId, IID_IPortWaveCyclic)) {
        *Interface = QICAST(PPORTWAVECYCLIC);
    } else if (IsEqualGUIDAligned(InterfaceId, IID_IUnregisterSubdevice)) {
        *Interface = QICAST(PUNREGISTERSUBDEVICE);
    } else if (IsEqualGUIDAligned(InterfaceId, platform::IID_IPortClassSubdevice)) {
        *Interface = QICAST(IPortClassSubdevice*);
    } else {
        return CUnknown::NonDelegatingQueryInterface(InterfaceId, Interface);
    }
    AddRef();
    return STATUS_SUCCESS;
}

}  // namespace

// Creates a port for the one class it knows. The object is made without an outer unknown, and the
// caller receives a single reference to release. Until the caller runs Init the port has no
// miniport, so pin creates and property requests would answer STATUS_DEVICE_REMOVED.
NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId) {
    platform::requireIrqlAtMost(PASSIVE_LEVEL, "PcNewPort");
    if (OutPort == nullptr) return STATUS_INVALID_PARAMETER;
    *OutPort = nullptr;
    if (!IsEqualGUIDAligned(ClassId, CLSID_PortWaveCyclic)) return STATUS_NOT_SUPPORTED;
    auto* port = new (NonPagedPoolNx, platform::kPortClassObjectTag) CPortWaveCyclic(nullptr);
    if (port == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *OutPort = static_cast<PPORTWAVECYCLIC>(port);
    (*OutPort)->AddRef();
    return STATUS_SUCCESS;
}

// ---- Pins -----------------------------------------------------------------------------

namespace {

// GUID_NULL on either side acts as a wildcard, so a client range with a null SubFormat matches a
// pin range of any subformat.
bool guidMatches(const GUID& a, const GUID& b) { return IsEqualGUIDAligned(a, GUID_NULL) || IsEqualGUIDAligned(b, GUID_NULL) || IsEqualGUIDAligned(a, b); }

bool rangesMatch(const KSDATARANGE& a, const KSDATARANGE& b) {
    return guidMatches(a.MajorFormat, b.MajorFormat) && guidMatches(a.SubFormat, b.SubFormat) &&
           guidMatches(a.Specifier, b.Specifier);
}

// The format lies in the range: its GUIDs match, and a WAVEFORMATEX format has
// its channels, bits and rate inside an audio range's limits.
bool formatInRange(const KSDATAFORMAT& format, const KSDATARANGE& range) {
    if (!rangesMatch(format, range)) return false;
    // Numeric limits are compared only if the range is a WAVEFORMATEX one and long enough to hold
    // every limit up to MaximumSampleFrequency. For other ranges the GUID match above is the whole
    // test.
    if (!IsEqualGUIDAligned(range.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) ||
        range.FormatSize < offsetof(KSDATARANGE_AUDIO, MaximumSampleFrequency) + sizeof(ULONG))
        return true;
    if (format.FormatSize < sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX)) return false;
    const auto& audio = reinterpret_cast<const KSDATARANGE_AUDIO&>(range);
    WAVEFORMATEX wave;
    // Copied out because the WAVEFORMATEX follows the header as raw bytes. For example, a range of
    // up to 2 channels, 16 to 16 bits and 48000 to 48000 Hz accepts 16-bit stereo at 48000 and
    // refuses the same format at 44100.
    std::memcpy(&wave, reinterpret_cast<const UCHAR*>(&format) + sizeof(KSDATAFORMAT), sizeof(wave));
    return wave.nChannels >= 1 && wave.nChannels <= audio.MaximumChannels &&
           wave.wBitsPerSample >= audio.MinimumBitsPerSample && wave.wBitsPerSample <= audio.MaximumBitsPerSample &&
           wave.nSamplesPerSec >= audio.MinimumSampleFrequency && wave.nSamplesPerSec <= audio.MaximumSampleFrequency;
}

// Rounds up to the next multiple of 8, the spacing of data ranges within a KSMULTIPLE_ITEM: 82
// becomes 88, and 88 stays 88.
ULONG align8(ULONG n) { return (n + 7) & ~7u; }

// The usual two-call pattern: a client passing length 0 gets the needed size with
// STATUS_BUFFER_OVERFLOW, then calls again with a buffer. A buffer that is present but too short
// is refused and nothing is copied, so a value is never cut off.
NTSTATUS replyValue(const void* data, ULONG size, void* value, ULONG* valueLength) {
    if (*valueLength == 0) {
        *valueLength = size;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (*valueLength < size || value == nullptr) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(value, data, size);
    *valueLength = size;
    return STATUS_SUCCESS;
}

}  // namespace

// Also runs for a pin whose creation failed halfway, so each member may still be null. The stream
// goes before the format it was created with, and the port goes last, since dropping that
// reference may destroy the port.
platform::PortClassPin::~PortClassPin() {
    if (stream != nullptr) stream->Release();
    if (dma != nullptr) dma->Release();
    if (group != nullptr) group->Release();
    if (format != nullptr) ExFreePoolWithTag(format, kPinTag);
    if (queue != nullptr) ExFreePoolWithTag(queue, kPinTag);
    if (scratch != nullptr) ExFreePoolWithTag(scratch, kPinTag);
    if (port != nullptr) static_cast<PPORTWAVECYCLIC>(port)->Release();
}

NTSTATUS platform::PortClassPin::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (Interface != nullptr && IsEqualGUIDAligned(InterfaceId, IID_IServiceSink)) {
        *Interface = QICAST(PSERVICESINK);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(InterfaceId, Interface);
}

// The port's service routine, at DISPATCH_LEVEL after the stream's Notify: reads
// the position and copies between the client queue and the part of the cyclic
// buffer the device has moved past. No lock is held while the stream is called.
void platform::PortClassPin::RequestService() {
    // In STOP and ACQUIRE the routine leaves at once, so a group may call it from the moment the
    // pin is added, before the stream has been started.
    KSSTATE now = state.load();
    if (now != KSSTATE_PAUSE && now != KSSTATE_RUN) return;
    if (servicing.exchange(true)) return;  // a service is under way; it reads the newest position
    ULONG size = dma->BufferSize();
    auto* base = static_cast<PUCHAR>(dma->SystemAddress());
    if (size == 0 || base == nullptr) {
        servicing.store(false);
        return;
    }
    ULONG position = 0;
    KeAcquireSpinLockAtDpcLevel(&positionLock);
    stream->GetPosition(&position);
    position %= size;
    // Distance moved since the last service, across the wrap: with size 1000, last position 900
    // and position 100 it is (100 + 1000 - 900) % 1000 = 200. A full lap would read as 0, so
    // services must come more often than the device goes round the buffer.
    ULONG moved = (position + size - lastPosition) % size;
    lastPosition = position;
    deviceBytes.fetch_add(moved);
    KeReleaseSpinLockFromDpcLevel(&positionLock);

    KIRQL irql;
    if (!capture) {
        // Example: the device moved 200 but only 150 client bytes were ahead of it. 50 bytes count
        // as starved, and writing resumes at the device's position, because anything placed behind
        // it would not be heard until the next lap. If moved does not exceed ahead, offset stays
        // where it was.
        if (moved > ahead) {  // the device ran past what the client gave
            starvedBytes.fetch_add(moved - ahead);
            ahead = 0;
            offset = position;
        } else {
            ahead -= moved;
        }
        KeAcquireSpinLock(&queueLock, &irql);
        // A snapshot is enough, and the copy can run without the lock. On a render pin this
        // routine alone advances the head, while writePin only adds bytes after the tail, so the
        // count bytes seen here stay in place until queueHead is updated below.
        ULONG head = queueHead, count = queueCount;
        KeReleaseSpinLock(&queueLock, irql);
        // Fills the cyclic buffer as far as the queue allows. With size 1000, ahead 300, offset
        // 400 and 800 queued bytes, n is 700: 600 bytes go to 400..999 and 100 to the start,
        // leaving offset 100 and ahead 1000. More splits appear if the queue wraps too.
        ULONG n = std::min(size - ahead, count);
        for (ULONG done = 0; done < n;) {
            ULONG chunk = std::min({n - done, size - offset, queueSize - head});
            dma->CopyTo(base + offset, queue + head, chunk);
            done += chunk;
            offset = (offset + chunk) % size;
            head = (head + chunk) % queueSize;
        }
        ahead += n;
        clientBytes.fetch_add(n);
        KeAcquireSpinLock(&queueLock, &irql);
        queueHead = head;
        // Subtracted from the live count, not stored from the snapshot, because writePin may have
        // added bytes during the copy.
        queueCount -= n;
        KeReleaseSpinLock(&queueLock, irql);
        // What the device reaches before the client's next bytes plays as silence.
        for (ULONG left = size - ahead, at = offset; left > 0;) {
            ULONG chunk = std::min(left, size - at);
            // The whole free part is silenced at each service, in up to two pieces. Without this
            // the device would replay the previous lap's bytes once it ran past the client's data.
            // With size 1000, ahead 300 and offset 400, the pieces are 600 bytes at 400 and 100 at
            // 0.
            stream->Silence(base + at, chunk);
            left -= chunk;
            at = (at + chunk) % size;
        }
    } else {
        KeAcquireSpinLock(&queueLock, &irql);
        // readPin moves the head forward and lowers the count by the same amount, so the tail
        // stays the same during the copy and the room can only grow. The snapshot may be used
        // after the lock is dropped.
        ULONG tail = (queueHead + queueCount) % queueSize, room = queueSize - queueCount;
        KeReleaseSpinLock(&queueLock, irql);
        // The oldest bytes of this step are kept and the newest dropped. If the device moved 500
        // and the queue has room for 300, 300 are queued and 200 go to scratch, so that offset
        // still follows the device.
        ULONG kept = std::min(moved, room);
        for (ULONG done = 0; done < moved;) {
            ULONG chunk = std::min(moved - done, size - offset);
            PUCHAR target = scratch;
            if (done < kept) {
                // Three limits meet here: the end of the cyclic buffer, the end of the kept bytes
                // and the end of the queue's memory. Stopping exactly at kept makes the next round
                // switch to scratch.
                chunk = std::min({chunk, kept - done, queueSize - tail});
                target = queue + tail;
                tail = (tail + chunk) % queueSize;
            }
            dma->CopyFrom(target, base + offset, chunk);
            done += chunk;
            offset = (offset + chunk) % size;
        }
        clientBytes.fetch_add(kept);
        droppedBytes.fetch_add(moved - kept);
        KeAcquireSpinLock(&queueLock, &irql);
        // The new bytes become visible to readPin only now, after they have been copied in full.
        queueCount += kept;
        KeReleaseSpinLock(&queueLock, irql);
    }
    servicing.store(false);
}

// Runs as a chain on status: each step is skipped once one has failed, so the mutex and the
// miniport reference are given back at a single place at the end. On success the pin carries one
// reference, which ClosePin drops.
NTSTATUS CPortWaveCyclic::CreatePin(ULONG pinId, const KSDATAFORMAT* format, platform::PortClassPin** out) {
    platform::requireIrqlAtMost(PASSIVE_LEVEL, "creating a pin");
    *out = nullptr;
    if (format == nullptr || format->FormatSize < sizeof(KSDATAFORMAT)) return STATUS_INVALID_PARAMETER;
    // Held from the instance check to the increment, so two creates cannot both take a pin's last
    // instance. It is a mutex because NewStream and the allocations need PASSIVE_LEVEL, which a
    // spin lock would not allow.
    KeWaitForSingleObject(&pinMutex_, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = STATUS_SUCCESS;
    const PCPIN_DESCRIPTOR* descriptor = nullptr;
    PMINIPORTWAVECYCLIC miniport = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    if (miniport_ == nullptr || released_ || gone_) {
        status = STATUS_DEVICE_REMOVED;
    } else {
        // The reference is taken under the lock because ReleaseChildren may take miniport_ out as
        // soon as the lock is free. The local pointer then stays valid for the calls below.
        miniport = miniport_;
        miniport->AddRef();
    }
    KeReleaseSpinLock(&lock_, irql);
    if (NT_SUCCESS(status)) {
        descriptor = platform::filterPin(*descriptor_, pinId);
        if (descriptor == nullptr) status = STATUS_INVALID_PARAMETER;
    }
    if (NT_SUCCESS(status) && pinInstances_[pinId] >= descriptor->MaxFilterInstanceCount) status = STATUS_DEVICE_BUSY;
    // Only a pin the client connects to can be instantiated; bridge pins stand
    // for the unit's jacks.
    if (NT_SUCCESS(status) && descriptor->KsPinDescriptor.Communication != KSPIN_COMMUNICATION_SINK &&
        descriptor->KsPinDescriptor.Communication != KSPIN_COMMUNICATION_BOTH)
        status = STATUS_INVALID_DEVICE_REQUEST;
    if (NT_SUCCESS(status)) {
        bool inRange = false;
        for (const platform::PinDataRange& range : platform::PinDataRanges(descriptor->KsPinDescriptor))
            inRange = inRange || formatInRange(*format, *range.range);
        if (!inRange) status = STATUS_NO_MATCH;
    }
    if (NT_SUCCESS(status)) status = IntersectAtCreate(miniport, pinId, *descriptor, *format);
    platform::PortClassPin* pin = nullptr;
    if (NT_SUCCESS(status)) {
        pin = new (NonPagedPoolNx, kPinTag) platform::PortClassPin(nullptr);
        if (pin == nullptr) status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        pin->AddRef();
        pin->port = this;
        AddRef();
        pin->pinId = pinId;
        // Data flow is seen from the filter: OUT means bytes leave it for the client, which is
        // recording.
        pin->capture = descriptor->KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT;
        // The pin needs its own copy, since CreatePinFromName frees the caller's format as soon as
        // this method returns. FormatSize covers whatever follows the header, such as a
        // WAVEFORMATEX.
        pin->format = static_cast<PKSDATAFORMAT>(ExAllocatePoolWithTag(NonPagedPoolNx, format->FormatSize, kPinTag));
        if (pin->format == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            std::memcpy(pin->format, format, format->FormatSize);
            status = miniport->NewStream(&pin->stream, nullptr, NonPagedPoolNx, pinId, pin->capture, pin->format,
                                         &pin->dma, &pin->group);
            // A miniport that reports success without all three objects counts as failed, because
            // RequestService, setPinState and ClosePin use them without null checks. The
            // destructor releases those that were delivered.
            if (NT_SUCCESS(status) && (pin->stream == nullptr || pin->dma == nullptr || pin->group == nullptr))
                status = STATUS_UNSUCCESSFUL;
        }
    }
    if (NT_SUCCESS(status)) {
        ULONG framing = 0;
        pin->stream->SetNotificationFreq(kNotificationIntervalMs, &framing);
        // At least 1, since queueSize is a divisor in the ring arithmetic. Taking the allocated
        // size of the channel also sizes scratch, which must hold the longest run RequestService
        // can read from the cyclic buffer in one piece.
        pin->queueSize = std::max<ULONG>(pin->dma->AllocatedBufferSize(), 1);
        pin->queue = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, pin->queueSize, kPinTag));
        pin->scratch = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, pin->queueSize, kPinTag));
        if (pin->queue == nullptr || pin->scratch == nullptr) status = STATUS_INSUFFICIENT_RESOURCES;
    }
    // Joined last, because from here on the group may call RequestService, which relies on the
    // queue, scratch and dma being in place. A failure up to and including this step needs no
    // RemoveMember.
    if (NT_SUCCESS(status)) status = pin->group->AddMember(pin);
    if (NT_SUCCESS(status)) {
        ++pinInstances_[pinId];
        KeAcquireSpinLock(&lock_, &irql);
        ++openPins_;
        KeReleaseSpinLock(&lock_, irql);
        *out = pin;
    } else if (pin != nullptr) {
        pin->Release();  // the stream, if one was made, goes with it
    }
    KeReleaseMutex(&pinMutex_, FALSE);
    if (miniport != nullptr) miniport->Release();
    return status;
}

// Takes over the caller's reference, so the pin must not be used afterwards. The steps run in a
// fixed order: stop the stream, leave the service group, correct the counts, release the pin and
// last the miniport.
void CPortWaveCyclic::ClosePin(platform::PortClassPin* pin) {
    platform::requireIrqlAtMost(PASSIVE_LEVEL, "closing a pin");
    platform::setPinState(pin, KSSTATE_STOP);
    KeWaitForSingleObject(&pinMutex_, Executive, KernelMode, FALSE, nullptr);
    pin->group->RemoveMember(pin);  // no service of the pin runs after this
    --pinInstances_[pin->pinId];
    PMINIPORTWAVECYCLIC miniport = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    // If the device was removed while pins were open, ReleaseChildren left the miniport for this
    // moment. It is only taken out here and released below, after the pin's stream has gone.
    if (--openPins_ == 0 && released_) miniport = std::exchange(miniport_, nullptr);
    KeReleaseSpinLock(&lock_, irql);
    AddRef();  // the pin's reference may be the port's last
    pin->Release();  // the stream goes here, while the miniport still lives
    KeReleaseMutex(&pinMutex_, FALSE);
    if (miniport != nullptr) miniport->Release();
    Release();
}

// The miniport has the last word on a connection's format: the format, read
// as a range of exactly its channels, bits and rate, must intersect with one
// of the pin's ranges through the miniport (which also refuses a rate the unit
// does not run at). A miniport that leaves intersection to the port has
// accepted the format by its ranges already.
NTSTATUS CPortWaveCyclic::IntersectAtCreate(PMINIPORTWAVECYCLIC miniport, ULONG pinId,
                                            const PCPIN_DESCRIPTOR& descriptor, const KSDATAFORMAT& format) {
    // Example: a 16-bit stereo format at 48000 Hz becomes a range of at most 2 channels, 16 to 16
    // bits and 48000 to 48000 Hz. The GUIDs come from the format's header, and FormatSize is then
    // overwritten because the structure handed on is the longer audio range.
    KSDATARANGE_AUDIO client{};
    std::memcpy(&client.DataRange, &format, sizeof(KSDATAFORMAT));
    client.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    if (format.FormatSize >= sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX)) {
        WAVEFORMATEX wave;
        std::memcpy(&wave, reinterpret_cast<const UCHAR*>(&format) + sizeof(KSDATAFORMAT), sizeof(wave));
        client.MaximumChannels = wave.nChannels;
        client.MinimumBitsPerSample = client.MaximumBitsPerSample = wave.wBitsPerSample;
        client.MinimumSampleFrequency = client.MaximumSampleFrequency = wave.nSamplesPerSec;
    }
    // Gives the miniport somewhere to write; only the status is used. A refusal for one pin range
    // moves on to the next, so the format is turned down when no matching range accepts it.
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE result{};
    for (const platform::PinDataRange& range : platform::PinDataRanges(descriptor.KsPinDescriptor)) {
        if (!formatInRange(format, *range.range)) continue;
        ULONG resultLength = 0;
        NTSTATUS status = miniport->DataRangeIntersection(pinId, &client.DataRange, const_cast<PKSDATARANGE>(range.range),
                                                           sizeof(result), &result, &resultLength);
        if (NT_SUCCESS(status) || status == STATUS_NOT_IMPLEMENTED) return STATUS_SUCCESS;
    }
    return STATUS_NO_MATCH;
}

// A pin create's name: KSSTRING_Pin, a backslash, then the KSPIN_CONNECT and
// the KSDATAFORMAT as binary data. Outside input: every length is checked.
NTSTATUS CPortWaveCyclic::CreatePinFromName(const char16_t* name, USHORT length, platform::PortClassPin** pin) {
    // Lengths here count characters: ARRAYSIZE includes the terminating null, which the - 1
    // removes. UNICODE_STRING wants bytes, hence the doubling further down.
    constexpr USHORT prefix = static_cast<USHORT>(ARRAYSIZE(KSSTRING_Pin) - 1);
    if (name == nullptr || length <= prefix || name[prefix] != u'\\') return STATUS_OBJECT_NAME_NOT_FOUND;
    UNICODE_STRING given{static_cast<USHORT>(prefix * 2), static_cast<USHORT>(prefix * 2), const_cast<PWSTR>(name)};
    UNICODE_STRING pinString{static_cast<USHORT>(prefix * 2), static_cast<USHORT>(prefix * 2),
                             const_cast<PWSTR>(KSSTRING_Pin)};
    if (!RtlEqualUnicodeString(&given, &pinString, TRUE)) return STATUS_OBJECT_NAME_NOT_FOUND;
    auto* data = reinterpret_cast<const UCHAR*>(name + prefix + 1);
    // The characters after the backslash, as bytes: with a prefix of 38 and a length of 110, 71
    // characters remain, or 142 bytes. The binary part can contain zero characters, so its extent
    // comes from the length and not from a terminator.
    size_t bytes = static_cast<size_t>(length - prefix - 1) * sizeof(char16_t);
    KSPIN_CONNECT connect;
    KSDATAFORMAT header;
    if (bytes < sizeof(connect) + sizeof(header)) return STATUS_INVALID_PARAMETER;
    // Copied into locals because the data follows the text directly and need not be aligned for
    // these structures.
    std::memcpy(&connect, data, sizeof(connect));
    std::memcpy(&header, data + sizeof(connect), sizeof(header));
    // The subtraction cannot wrap, since the check above ensured that both structures fit.
    // FormatSize comes from the client and sizes the allocation and copy below, so it must lie
    // within the name's own bytes.
    if (header.FormatSize < sizeof(KSDATAFORMAT) || header.FormatSize > bytes - sizeof(connect))
        return STATUS_INVALID_PARAMETER;
    // The connection is to the client, over standard streaming.
    if (connect.PinToHandle != nullptr) return STATUS_NOT_SUPPORTED;
    if (!IsEqualGUIDAligned(connect.Interface.Set, KSINTERFACESETID_Standard) ||
        connect.Interface.Id != KSINTERFACE_STANDARD_STREAMING ||
        !IsEqualGUIDAligned(connect.Medium.Set, KSMEDIUMSETID_Standard) || connect.Medium.Id != KSMEDIUM_TYPE_ANYINSTANCE)
        return STATUS_NO_MATCH;
    // A separate allocation gives the format proper alignment, as CreatePin reads it through a
    // typed pointer. It is freed below whatever the outcome.
    auto* format = static_cast<PKSDATAFORMAT>(ExAllocatePoolWithTag(NonPagedPoolNx, header.FormatSize, kPinTag));
    if (format == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(format, data + sizeof(connect), header.FormatSize);
    NTSTATUS status = CreatePin(connect.PinId, format, pin);
    ExFreePoolWithTag(format, kPinTag);
    return status;
}

// PlayOffset counts what the device has passed, and for render WriteOffset counts what writePin
// accepted. Between services the answer adds the distance the stream has moved since the last one.
KSAUDIO_POSITION platform::PortClassPin::position() {
    KSAUDIO_POSITION result{};
    ULONG size = dma->BufferSize();
    KIRQL irql;
    KeAcquireSpinLock(&positionLock, &irql);
    ULONGLONG bytes = deviceBytes.load();
    KSSTATE now = state.load();
    if (size != 0 && (now == KSSTATE_PAUSE || now == KSSTATE_RUN)) {
        ULONG raw = 0;
        stream->GetPosition(&raw);
        // With size 1000, lastPosition 900 and a raw position of 50, 150 bytes are added. Neither
        // lastPosition nor deviceBytes is updated, so the next service measures from the same
        // point and counts these bytes once.
        bytes += (raw % size + size - lastPosition) % size;  // moved since the last service
    }
    KeReleaseSpinLock(&positionLock, irql);
    result.PlayOffset = bytes - positionBase;
    result.WriteOffset = capture ? result.PlayOffset : handedBytes.load() - handedBase;
    return result;
}

// Properties of an open pin: its state and format (the connection set) and
// its position (the audio set), as Kernel Streaming serves them on the pin.
NTSTATUS CPortWaveCyclic::PinFileProperty(platform::PortClassPin* pin, const void* property, ULONG propertyLength,
                                          void* value, ULONG* valueLength) {
    platform::requireIrqlAtMost(PASSIVE_LEVEL, "a pin property request");
    if (property == nullptr || valueLength == nullptr || propertyLength < sizeof(KSPROPERTY))
        return STATUS_INVALID_PARAMETER;
    KSPROPERTY request;
    std::memcpy(&request, property, sizeof(request));
    ULONG verb = request.Flags;
    // Compared for equality, not as a bit test, so a request with both verbs or any extra flag is
    // refused.
    if (verb != KSPROPERTY_TYPE_GET && verb != KSPROPERTY_TYPE_SET) return STATUS_INVALID_DEVICE_REQUEST;
    if (IsEqualGUIDAligned(request.Set, KSPROPSETID_Connection)) {
        if (request.Id == KSPROPERTY_CONNECTION_STATE) {
            if (verb == KSPROPERTY_TYPE_GET) {
                KSSTATE now = platform::pinState(pin);
                return replyValue(&now, sizeof(now), value, valueLength);
            }
            // A set has no size query: the client must supply a whole KSSTATE. Its range is
            // checked in setPinState.
            if (*valueLength < sizeof(KSSTATE) || value == nullptr) return STATUS_BUFFER_TOO_SMALL;
            KSSTATE target;
            std::memcpy(&target, value, sizeof(target));
            // A removed device's pin may still be stopped, not started.
            if (target > platform::pinState(pin) && Removed()) return STATUS_DEVICE_REMOVED;
            *valueLength = sizeof(KSSTATE);
            return platform::setPinState(pin, target);
        }
        if (request.Id == KSPROPERTY_CONNECTION_DATAFORMAT) {
            if (verb != KSPROPERTY_TYPE_GET) return STATUS_INVALID_DEVICE_REQUEST;  // no format changes on a pin here
            return replyValue(pin->format, pin->format->FormatSize, value, valueLength);
        }
        return STATUS_NOT_FOUND;
    }
    if (IsEqualGUIDAligned(request.Set, KSPROPSETID_Audio) && request.Id == KSPROPERTY_AUDIO_POSITION) {
        if (verb != KSPROPERTY_TYPE_GET) return STATUS_INVALID_DEVICE_REQUEST;
        KSAUDIO_POSITION position = pin->position();
        return replyValue(&position, sizeof(position), value, valueLength);
    }
    return STATUS_NOT_FOUND;
}

// Stream packets: render headers hand their DataUsed bytes to the pin's
// queue, capture headers take up to FrameExtent recorded bytes. The request
// completes at once; each header's DataUsed comes back as the bytes moved, and
// a render write stops at the first header the queue could not take whole.
NTSTATUS CPortWaveCyclic::StreamIo(platform::PortClassPin* pin, bool write, PVOID headers, ULONG length,
                                   ULONG* moved) {
    *moved = 0;
    // Both flags equal means the direction is wrong: a write on a capture pin or a read on a
    // render pin.
    if (write == pin->capture) return STATUS_INVALID_DEVICE_REQUEST;
    if (headers == nullptr || length < sizeof(KSSTREAM_HEADER)) return STATUS_INVALID_PARAMETER;
    if (Removed()) return STATUS_DEVICE_REMOVED;
    auto* at = static_cast<UCHAR*>(headers);
    for (ULONG done = 0; done < length;) {
        if (length - done < sizeof(KSSTREAM_HEADER)) return STATUS_INVALID_PARAMETER;
        KSSTREAM_HEADER header;
        std::memcpy(&header, at + done, sizeof(header));
        // Size is the step to the next header. Requiring at least the structure's size makes the
        // loop advance each time, and larger headers are stepped over whole. The upper limit keeps
        // the next step inside the client's length.
        if (header.Size < sizeof(KSSTREAM_HEADER) || header.Size > length - done) return STATUS_INVALID_PARAMETER;
        if (header.Data == nullptr && (write ? header.DataUsed : header.FrameExtent) != 0)
            return STATUS_INVALID_PARAMETER;
        if (write && header.DataUsed > header.FrameExtent) return STATUS_INVALID_PARAMETER;
        ULONG want = write ? header.DataUsed : header.FrameExtent;
        ULONG got = write ? platform::writePin(pin, header.Data, want) : platform::readPin(pin, header.Data, want);
        header.DataUsed = got;
        std::memcpy(at + done, &header, sizeof(header));
        *moved += got;
        done += header.Size;
        // With room for 500 bytes, two headers of 400 come back with DataUsed 400 and 100, and
        // moved is 500. Going on could put a later header's bytes behind a gap. A read has no such
        // stop: once the queue is empty, the remaining headers return zero.
        if (write && got < want) break;
    }
    return STATUS_SUCCESS;
}

// Takes the client's ranges in their order and tries each against the pin's ranges. The first pair
// for which the miniport gives an answer other than no match or not implemented settles the
// request, so the client's order is its order of preference.
NTSTATUS CPortWaveCyclic::Intersect(PMINIPORTWAVECYCLIC miniport, ULONG pinId, const KSMULTIPLE_ITEM* clientRanges,
                                    ULONG clientLength, void* value, ULONG* valueLength) {
    const PCPIN_DESCRIPTOR* pin = platform::filterPin(*descriptor_, pinId);
    if (pin == nullptr) return STATUS_INVALID_PARAMETER;
    if (clientLength < sizeof(KSMULTIPLE_ITEM) || clientRanges->Size < sizeof(KSMULTIPLE_ITEM) ||
        clientRanges->Size > clientLength)
        return STATUS_INVALID_PARAMETER;
    auto* at = reinterpret_cast<const UCHAR*>(clientRanges + 1);
    auto* end = reinterpret_cast<const UCHAR*>(clientRanges) + clientRanges->Size;
    for (ULONG i = 0; i < clientRanges->Count; ++i) {
        // Checked before FormatSize is read, as Count is the client's claim and may exceed the
        // ranges actually sent.
        if (static_cast<size_t>(end - at) < sizeof(KSDATARANGE)) return STATUS_INVALID_PARAMETER;
        auto* client = reinterpret_cast<const KSDATARANGE*>(at);
        if (client->FormatSize < sizeof(KSDATARANGE) || client->FormatSize > static_cast<size_t>(end - at))
            return STATUS_INVALID_PARAMETER;
        // A copy the miniport may read as a KSDATARANGE_AUDIO whatever the client sent.
        KSDATARANGE_AUDIO clientCopy{};
        std::memcpy(&clientCopy, client, std::min<ULONG>(client->FormatSize, sizeof(clientCopy)));
        for (const platform::PinDataRange& range : platform::PinDataRanges(pin->KsPinDescriptor)) {
            if (!rangesMatch(*client, *range.range)) continue;
            ULONG resultLength = 0;
            // A client length of zero passes a null buffer, which asks the miniport for the
            // result's size alone. Its STATUS_BUFFER_OVERFLOW then ends the search and goes back
            // with that size.
            NTSTATUS status = miniport->DataRangeIntersection(pinId, &clientCopy.DataRange,
                                                               const_cast<PKSDATARANGE>(range.range), *valueLength,
                                                               *valueLength == 0 ? nullptr : value, &resultLength);
            if (status == STATUS_NO_MATCH || status == STATUS_NOT_IMPLEMENTED) continue;
            *valueLength = resultLength;
            return status;
        }
        at += align8(client->FormatSize);
        // The last range may come without its padding. If it is 82 bytes long and ends the data,
        // the step of 88 passes the end, and the loop must stop before end - at turns negative.
        if (at > end) break;
    }
    return STATUS_NO_MATCH;
}

NTSTATUS CPortWaveCyclic::PinProperty(PMINIPORTWAVECYCLIC miniport, const KSP_PIN& request, ULONG propertyLength,
                                      void* value, ULONG* valueLength) {
    ULONG verb = request.Property.Flags;
    ULONG id = request.Property.Id;
    // Handled before the length check because this property concerns the filter and needs no pin
    // id: a bare KSPROPERTY is enough. Until that check passes, only request.Property may be read.
    if (id == KSPROPERTY_PIN_CTYPES) {
        if (verb != KSPROPERTY_TYPE_GET) return STATUS_INVALID_DEVICE_REQUEST;
        ULONG count = descriptor_->PinCount;
        return replyValue(&count, sizeof(count), value, valueLength);
    }
    if (propertyLength < sizeof(KSP_PIN)) return STATUS_INVALID_PARAMETER;
    const PCPIN_DESCRIPTOR* pin = platform::filterPin(*descriptor_, request.PinId);
    if (pin == nullptr) return STATUS_INVALID_PARAMETER;
    if (verb != KSPROPERTY_TYPE_GET) return STATUS_INVALID_DEVICE_REQUEST;
    switch (id) {
    case KSPROPERTY_PIN_DATAFLOW:
        return replyValue(&pin->KsPinDescriptor.DataFlow, sizeof(KSPIN_DATAFLOW), value, valueLength);
    case KSPROPERTY_PIN_COMMUNICATION:
        return replyValue(&pin->KsPinDescriptor.Communication, sizeof(KSPIN_COMMUNICATION), value, valueLength);
    case KSPROPERTY_PIN_CINSTANCES: {
        KSPIN_CINSTANCES instances{pin->MaxFilterInstanceCount, pinInstances_[request.PinId]};
        return replyValue(&instances, sizeof(instances), value, valueLength);
    }
    case KSPROPERTY_PIN_DATARANGES: {
        platform::PinDataRanges ranges(pin->KsPinDescriptor);
        // Example: two ranges of 88 and 82 bytes need 8 for the header, 88 and 88, so 184 in all.
        // The copy loop below must step by the same rounding, or it would not fit this size.
        ULONG size = sizeof(KSMULTIPLE_ITEM);
        for (const platform::PinDataRange& range : ranges) size += align8(range.range->FormatSize);
        if (*valueLength == 0) {
            *valueLength = size;
            return STATUS_BUFFER_OVERFLOW;
        }
        if (*valueLength < size || value == nullptr) return STATUS_BUFFER_TOO_SMALL;
        auto* out = static_cast<UCHAR*>(value);
        // Clears the padding between ranges too, so the client does not receive leftover memory.
        std::memset(out, 0, size);
        KSMULTIPLE_ITEM header{size, ranges.count()};
        std::memcpy(out, &header, sizeof(header));
        ULONG at = sizeof(header);
        for (const platform::PinDataRange& range : ranges) {
            std::memcpy(out + at, range.range, range.range->FormatSize);
            at += align8(range.range->FormatSize);
        }
        *valueLength = size;
        return STATUS_SUCCESS;
    }
    case KSPROPERTY_PIN_DATAINTERSECTION:
        // The client's ranges follow the KSP_PIN in the request itself. This works because request
        // refers to the caller's buffer and not to a copy; the length check above keeps the
        // subtraction from wrapping.
        return Intersect(miniport, request.PinId,
                         reinterpret_cast<const KSMULTIPLE_ITEM*>(reinterpret_cast<const UCHAR*>(&request) + sizeof(KSP_PIN)),
                         propertyLength - sizeof(KSP_PIN), value, valueLength);
    default:
        return STATUS_NOT_FOUND;
    }
}

// Kernel Streaming's checks, then the automation table of the node (a
// KSPROPERTY_TYPE_TOPOLOGY request) or of the filter: the set and id must be
// listed, and the item must take the verb.
NTSTATUS CPortWaveCyclic::Property(const void* property, ULONG propertyLength, void* value, ULONG* valueLength) {
    platform::requireIrqlAtMost(PASSIVE_LEVEL, "a property request");
    if (property == nullptr || valueLength == nullptr || propertyLength < sizeof(KSPROPERTY))
        return STATUS_INVALID_PARAMETER;
    PMINIPORTWAVECYCLIC miniport = nullptr;  // held for the request: removal may let the port's go
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    if (miniport_ != nullptr && !released_) {
        miniport = miniport_;
        miniport->AddRef();
    }
    KeReleaseSpinLock(&lock_, irql);
    if (miniport == nullptr) return STATUS_DEVICE_REMOVED;
    NTSTATUS status = RoutedProperty(miniport, property, propertyLength, value, valueLength);
    miniport->Release();
    return status;
}

NTSTATUS CPortWaveCyclic::RoutedProperty(PMINIPORTWAVECYCLIC miniport, const void* property, ULONG propertyLength,
                                         void* value, ULONG* valueLength) {
    // Zero-filled and copied up to the shorter length, so a plain KSPROPERTY can be read through
    // the longer structure. NodeId is used only after the topology branch has checked that the
    // client sent it.
    KSP_NODE request{};
    std::memcpy(&request, property, std::min<ULONG>(propertyLength, sizeof(request)));
    if (IsEqualGUIDAligned(request.Property.Set, KSPROPSETID_Pin))
        return PinProperty(miniport, *static_cast<const KSP_PIN*>(property), propertyLength, value, valueLength);

    ULONG verb = request.Property.Flags & ~KSPROPERTY_TYPE_TOPOLOGY;
    ULONG verbs = verb & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT);
    // Exactly one verb must be set. GET and SET together are 3, and 3 & 2 is not zero, so the
    // request is refused; any flag outside the three verbs makes verbs differ from verb.
    if (verbs == 0 || (verbs & (verbs - 1)) != 0 || verbs != verb) return STATUS_INVALID_PARAMETER;
    ULONG node = PCFILTER_NODE;
    const PCAUTOMATION_TABLE* table = descriptor_->AutomationTable;
    ULONG headerSize = sizeof(KSPROPERTY);
    if (request.Property.Flags & KSPROPERTY_TYPE_TOPOLOGY) {
        if (propertyLength < sizeof(KSP_NODE)) return STATUS_INVALID_PARAMETER;
        const PCNODE_DESCRIPTOR* nodeDescriptor = platform::filterNode(*descriptor_, request.NodeId);
        if (nodeDescriptor == nullptr) return STATUS_INVALID_PARAMETER;
        node = request.NodeId;
        table = nodeDescriptor->AutomationTable;
        headerSize = sizeof(KSP_NODE);
    }
    const PCPROPERTY_ITEM* item = nullptr;
    if (table != nullptr) {
        auto* base = reinterpret_cast<const UCHAR*>(table->Properties);
        for (ULONG i = 0; i < table->PropertyCount && item == nullptr; ++i) {
            // Steps by the table's own PropertyItemSize, because a miniport may use items that
            // extend PCPROPERTY_ITEM. Plain array indexing would land in the middle of such items.
            auto* candidate = reinterpret_cast<const PCPROPERTY_ITEM*>(base + static_cast<size_t>(i) * table->PropertyItemSize);
            if (!IsEqualGUIDAligned(*candidate->Set, request.Property.Set)) continue;
            if (candidate->Id == request.Property.Id) item = candidate;
        }
    }
    // An unlisted property gives STATUS_NOT_FOUND, while one that is listed but does not take this
    // verb, or has no handler, is an invalid request. Clients can tell the two apart.
    if (item == nullptr) return STATUS_NOT_FOUND;
    if ((item->Flags & verb) == 0 || item->Handler == nullptr) return STATUS_INVALID_DEVICE_REQUEST;

    PCPROPERTY_REQUEST pcRequest{};
    pcRequest.MajorTarget = static_cast<PUNKNOWN>(miniport);
    pcRequest.MinorTarget = nullptr;
    pcRequest.Node = node;
    pcRequest.PropertyItem = item;
    pcRequest.Verb = verb;
    // What follows the header is the handler's instance data. A 40-byte request leaves 16 bytes
    // after the 24-byte KSPROPERTY, or 8 after the 32-byte KSP_NODE. With nothing left, Instance
    // is null.
    pcRequest.InstanceSize = propertyLength - headerSize;
    pcRequest.Instance = pcRequest.InstanceSize > 0
                             ? const_cast<UCHAR*>(static_cast<const UCHAR*>(property) + headerSize)
                             : nullptr;
    pcRequest.ValueSize = *valueLength;
    // A length of zero is a size query, so the handler sees a null Value and reports the needed
    // size through ValueSize, which goes back to the client whatever the status.
    pcRequest.Value = *valueLength > 0 ? value : nullptr;
    NTSTATUS status = item->Handler(&pcRequest);
    *valueLength = pcRequest.ValueSize;
    return status;
}

namespace {

// Recognises the port's files by the signature at the start of FsContext and returns null for a
// null file, a closed one or one with another signature. Filter and pin files both pass.
CPortWaveCyclic* portOfFile(PFILE_OBJECT file) {
    auto* header = file != nullptr ? static_cast<platform::PortClassFileHeader*>(file->FsContext) : nullptr;
    if (header == nullptr || header->signature != platform::kPortClassFileSignature) return nullptr;
    return static_cast<CPortWaveCyclic*>(header->owner);
}

}  // namespace

namespace platform {

NTSTATUS filterProperty(PFILE_OBJECT filterFile, const void* property, ULONG propertyLength, void* value,
                        ULONG* valueLength) {
    CPortWaveCyclic* port = portOfFile(filterFile);
    if (port == nullptr) return STATUS_INVALID_HANDLE;
    return port->Property(property, propertyLength, value, valueLength);
}

NTSTATUS createPin(PFILE_OBJECT filterFile, ULONG pinId, const KSDATAFORMAT* format, PortClassPin** pin) {
    if (pin == nullptr) return STATUS_INVALID_PARAMETER;
    *pin = nullptr;
    CPortWaveCyclic* port = portOfFile(filterFile);
    if (port == nullptr) return STATUS_INVALID_HANDLE;
    return port->CreatePin(pinId, format, pin);
}

// Walks one state at a time, as streams expect: from STOP to RUN the stream sees ACQUIRE, PAUSE
// and RUN, and the reverse on the way down. If a step fails the walk ends there, and the pin keeps
// the last state it reached.
NTSTATUS setPinState(PortClassPin* pin, KSSTATE target) {
    requireIrqlAtMost(PASSIVE_LEVEL, "a pin state change");
    if (target < KSSTATE_STOP || target > KSSTATE_RUN) return STATUS_INVALID_PARAMETER;
    while (pin->state.load() != target) {
        KSSTATE current = pin->state.load();
        auto next = static_cast<KSSTATE>(current < target ? current + 1 : current - 1);
        // Done before the stream leaves STOP, so positions start from zero before the first
        // service can run.
        if (current == KSSTATE_STOP) pin->resetBuffer();
        if (next == KSSTATE_PAUSE && current == KSSTATE_RUN) pin->state.store(KSSTATE_PAUSE);  // no service past RUN
        NTSTATUS status = pin->stream->SetState(next);
        if (!NT_SUCCESS(status)) {
            if (current == KSSTATE_RUN) pin->state.store(KSSTATE_RUN);
            return status;
        }
        // Stored only after the stream accepted the step. On the way up, this is what lets
        // RequestService start working in PAUSE.
        pin->state.store(next);
        if (next == KSSTATE_PAUSE && !pin->capture) {
            // RequestService takes a spin lock by its DPC-level form, which requires
            // DISPATCH_LEVEL, and this function runs at PASSIVE_LEVEL. The scope brings the level
            // back down before the next SetState.
            ScopedIrql dispatch(DISPATCH_LEVEL);  // the client's first bytes go in before the device runs
            pin->RequestService();
        }
    }
    return STATUS_SUCCESS;
}

KSSTATE pinState(PortClassPin* pin) { return pin->state.load(); }

// Takes as much as fits and returns that count; it does not wait for room, so a full queue gives
// 0.
ULONG writePin(PortClassPin* pin, const void* data, ULONG length) {
    if (pin->capture) return 0;
    KIRQL irql;
    KeAcquireSpinLock(&pin->queueLock, &irql);
    ULONG n = std::min(length, pin->queueSize - pin->queueCount);
    ULONG tail = (pin->queueHead + pin->queueCount) % pin->queueSize;
    // The copy is split where the ring wraps. With size 1000, head 700, count 200 and 300 bytes to
    // write, the tail is 900: 100 bytes go to the end and 200 to the start. Without a wrap the
    // second copy has length zero.
    ULONG first = std::min(n, pin->queueSize - tail);
    std::memcpy(pin->queue + tail, data, first);
    std::memcpy(pin->queue, static_cast<const UCHAR*>(data) + first, n - first);
    pin->queueCount += n;
    KeReleaseSpinLock(&pin->queueLock, irql);
    pin->handedBytes.fetch_add(n);
    return n;
}

// The mirror of writePin: size 1000, head 900, count 300 and a request for 250 copies 100 bytes
// from the end and 150 from the start, leaving head 150 and count 50. An empty queue returns 0 at
// once.
ULONG readPin(PortClassPin* pin, void* data, ULONG length) {
    if (!pin->capture) return 0;
    KIRQL irql;
    KeAcquireSpinLock(&pin->queueLock, &irql);
    ULONG n = std::min(length, pin->queueCount);
    ULONG first = std::min(n, pin->queueSize - pin->queueHead);
    std::memcpy(data, pin->queue + pin->queueHead, first);
    std::memcpy(static_cast<UCHAR*>(data) + first, pin->queue, n - first);
    pin->queueHead = (pin->queueHead + n) % pin->queueSize;
    pin->queueCount -= n;
    KeReleaseSpinLock(&pin->queueLock, irql);
    return n;
}

// The four totals are loaded one after another without a lock, so during a service they may stem
// from slightly different moments.
PinProgress pinProgress(PortClassPin* pin) {
    return {pin->deviceBytes.load(), pin->clientBytes.load(), pin->starvedBytes.load(), pin->droppedBytes.load()};
}

void closePin(PortClassPin* pin) { pin->port->ClosePin(pin); }

// Null has two meanings: the file is not one of the port's, or it is the filter's own file, which
// has no pin. The returned pointer is borrowed; the file keeps the reference.
PortClassPin* pinOfFile(PFILE_OBJECT pinFile) {
    if (portOfFile(pinFile) == nullptr) return nullptr;
    return static_cast<PortFile*>(pinFile->FsContext)->pin;
}

}  // namespace platform
