/*
 * Plays an audio driver for the tests, so that the framework's calls can be steered and recorded.
 * The fixture loads a driver and adds a device over a fake bus; install then joins a port to a
 * fake miniport and registers the pair. The port asks the miniport for streams, and each stream is
 * also its own DMA channel over plain memory. What happened is left in g_counts and busPnp, which
 * SetUp clears for each test. Port and miniport hold each other, so UnregisterFilter or a device
 * removal has to break the cycle.
 */
#include "tests/portcls/portcls_fakes.h"

#include <deque>

#include "platform/km/irql.h"

namespace pctest {

Counts g_counts;
// How many NewStream calls are running at this moment. It is atomic so that calls on different
// threads are seen to overlap.
std::atomic<int> g_insideNewStream{0};
// Static because startDevice is a plain callback that has no fixture object to ask. SetUp and
// TearDown clear it, so no test runs the hook of another.
std::function<NTSTATUS(PDEVICE_OBJECT)> AdapterDriverTest::onStart;
std::vector<UCHAR> AdapterDriverTest::busPnp;

namespace {

KSDATARANGE_AUDIO makeRange() {
    KSDATARANGE_AUDIO range{};
    range.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.MaximumChannels = 2;
    range.MinimumBitsPerSample = 16;
    range.MaximumBitsPerSample = 24;
    // Equal limits leave 48000 Hz as the single rate on offer, the same rate DataRangeIntersection
    // tests for.
    range.MinimumSampleFrequency = 48000;
    range.MaximumSampleFrequency = 48000;
    return range;
}
KSDATARANGE_AUDIO g_range = makeRange();
PKSDATARANGE g_ranges[] = {&g_range.DataRange};

PCPIN_DESCRIPTOR makePin(KSPIN_DATAFLOW flow, KSPIN_COMMUNICATION communication) {
    PCPIN_DESCRIPTOR pin{};
    // One instance per pin, both for the filter and overall, which matches the one stream per
    // direction that NewStream allows.
    pin.MaxGlobalInstanceCount = 1;
    pin.MaxFilterInstanceCount = 1;
    pin.KsPinDescriptor.DataRangesCount = 1;
    pin.KsPinDescriptor.DataRanges = g_ranges;
    pin.KsPinDescriptor.DataFlow = flow;
    pin.KsPinDescriptor.Communication = communication;
    pin.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
    return pin;
}
// Pin 0 takes render data from the client, pin 1 gives capture data to it.
PCPIN_DESCRIPTOR g_pins[] = {makePin(KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK),
                             makePin(KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK)};
NTSTATUS recordingHandler(PPCPROPERTY_REQUEST request) {
    ++g_counts.propertyCalls;
    // The request is copied before ValueSize is changed below, so tests see the size the caller
    // passed. A GET with room for 16 bytes is recorded as 16 and returns 4.
    g_counts.lastRequest = *request;
    g_counts.propertyIrql = KeGetCurrentIrql();
    if (request->Verb & KSPROPERTY_TYPE_GET) {
        if (request->ValueSize < sizeof(LONG)) return STATUS_BUFFER_TOO_SMALL;
        *static_cast<LONG*>(request->Value) = 42;
        request->ValueSize = sizeof(LONG);
    }
    return STATUS_SUCCESS;
}
const PCPROPERTY_ITEM g_filterProperties[] = {
    {&KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     recordingHandler}};
DEFINE_PCAUTOMATION_TABLE_PROP(g_filterAutomation, g_filterProperties);
const PCPROPERTY_ITEM g_volumeProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET,
     recordingHandler}};
DEFINE_PCAUTOMATION_TABLE_PROP(g_volumeAutomation, g_volumeProperties);
PCNODE_DESCRIPTOR g_nodes[] = {{0, &g_volumeAutomation, &KSNODETYPE_VOLUME, nullptr}};
// The counts 2 and 1 must follow the lengths of g_pins and g_nodes. The sizes before them are the
// strides by which the framework steps through each array.
PCFILTER_DESCRIPTOR g_filter = {PCFILTER_VERSION, &g_filterAutomation, sizeof(PCPIN_DESCRIPTOR), 2, g_pins,
                                sizeof(PCNODE_DESCRIPTOR), 1, g_nodes, 0, nullptr, 0, nullptr};

NTSTATUS startDevice(PDEVICE_OBJECT fdo, PIRP, PRESOURCELIST) {
    // Count and IRQL are stored before the hook runs, so they are right even when the hook fails
    // the start.
    ++g_counts.starts;
    g_counts.startIrql = KeGetCurrentIrql();
    return AdapterDriverTest::onStart ? AdapterDriverTest::onStart(fdo) : STATUS_SUCCESS;
}

// The driver's own part of the extension follows the framework's.
struct DriverPart {
    ULONG marker;
};

NTSTATUS addDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    // There is room for one subdevice, so a second registration on the device is refused until the
    // first is taken back.
    return PcAddAdapterDevice(driver, pdo, startDevice, 1, PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(DriverPart));
}

NTSTATUS adapterEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    return PcInitializeAdapterDriver(driver, registryPath, addDevice);
}

NTSTATUS signalCompletion(PDEVICE_OBJECT, PIRP, PVOID event) {
    KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
    // This stops the completion here and leaves the request with send, which still has to read its
    // status and free it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

// The fill of 0xEE tells bytes nobody wrote from silence, which is zero. The service group is not
// set here: NewStream creates it once the stream exists.
CFakeStream::CFakeStream(PUNKNOWN outer, CFakeMiniport* owner, bool isCapture, ULONG bytes)
    : CUnknown(outer), miniport(owner), capture(isCapture), size(bytes), buffer(bytes, 0xEE) {}

CFakeStream::~CFakeStream() {
    // The miniport must outlive its streams: the driver's stream reaches it here.
    miniport->streams[capture ? 1 : 0] = nullptr;
    --miniport->liveStreams;
    // The group is null when creating it failed and NewStream dropped the half-made stream.
    if (group != nullptr) group->Release();
    ++g_counts.streamsDestroyed;
}

NTSTATUS CFakeStream::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (Interface == nullptr) return STATUS_INVALID_PARAMETER;
    if (IsEqualGUIDAligned(InterfaceId, IID_IMiniportWaveCyclicStream)) {
        *Interface = QICAST(PMINIPORTWAVECYCLICSTREAM);
    } else if (IsEqualGUIDAligned(InterfaceId, IID_IDmaChannel)) {
        *Interface = QICAST(PDMACHANNEL);
    } else {
        return CUnknown::NonDelegatingQueryInterface(InterfaceId, Interface);
    }
    // One reference for either interface found above. The CUnknown branch has returned by now,
    // since it does its own counting.
    AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CFakeStream::SetState(KSSTATE state) {
    // A state that is refused does not enter the list, so states shows just the changes that took
    // effect. Setting failAt without a failing failState has no effect.
    if (state == failAt && !NT_SUCCESS(failState)) return failState;
    states.push_back(state);
    return STATUS_SUCCESS;
}

// The target must lie wholly inside the buffer, so data that wraps has to come as two calls. In a
// buffer of 1920 bytes, a copy to offset 1800 may carry at most 120.
void CFakeStream::CopyTo(PVOID destination, PVOID source, ULONG count) {
    EXPECT_GE(static_cast<PUCHAR>(destination), buffer.data());
    EXPECT_LE(static_cast<PUCHAR>(destination) + count, buffer.data() + size);
    std::memcpy(destination, source, count);
    copiedTo += count;
}

void CFakeStream::CopyFrom(PVOID destination, PVOID source, ULONG count) {
    EXPECT_GE(static_cast<PUCHAR>(source), buffer.data());
    EXPECT_LE(static_cast<PUCHAR>(source) + count, buffer.data() + size);
    std::memcpy(destination, source, count);
    copiedFrom += count;
}

// Goes through the miniport's port, so it may be called only between a successful Init and
// UnregisterFilter, which clears that pointer.
void CFakeStream::notify() { miniport->port->Notify(group); }

NTSTATUS CFakeMiniport::DataRangeIntersection(ULONG, PKSDATARANGE clientRange, PKSDATARANGE, ULONG length,
                                              PVOID result, PULONG resultLength) {
    ++g_counts.intersections;
    if (!NT_SUCCESS(intersectionStatus)) return intersectionStatus;
    auto* client = reinterpret_cast<PKSDATARANGE_AUDIO>(clientRange);
    // The client's range must contain 48000. A range of 8000 to 96000 passes, while 44100 to 44100
    // fails because its maximum is too low.
    if (client->MaximumSampleFrequency < 48000 || client->MinimumSampleFrequency > 48000) return STATUS_NO_MATCH;
    *resultLength = sizeof(KSDATAFORMAT_WAVEFORMATEX);
    // No length or no buffer is a question about the size: the answer is already in resultLength,
    // and the overflow status tells the caller to come back with room.
    if (length == 0 || result == nullptr) return STATUS_BUFFER_OVERFLOW;
    if (length < sizeof(KSDATAFORMAT_WAVEFORMATEX)) return STATUS_BUFFER_TOO_SMALL;
    KSDATAFORMAT_WAVEFORMATEX format = pcmFormat(2, 16, 48000);
    std::memcpy(result, &format, sizeof(format));
    return STATUS_SUCCESS;
}

NTSTATUS CFakeMiniport::NewStream(PMINIPORTWAVECYCLICSTREAM* stream, PUNKNOWN outer, POOL_TYPE, ULONG, BOOLEAN capture,
                                  PKSDATAFORMAT, PDMACHANNEL* dma, PSERVICEGROUP* group) {
    // fetch_add returns the count from before, so anything but 0 means another call is still
    // inside. No path returns early, so the matching fetch_sub below is reached each time.
    if (g_insideNewStream.fetch_add(1) != 0) g_counts.overlappingNewStream = true;
    ++g_counts.newStreams;
    NTSTATUS status = newStreamStatus;
    CFakeStream* created = nullptr;
    if (NT_SUCCESS(status) && streams[capture ? 1 : 0] != nullptr) status = STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(status)) {
        created = new (NonPagedPoolNx, UA_POOL_TAG("FkSt")) CFakeStream(outer, this, capture != 0, kStreamBufferSize);
        // A working reference for the length of this call, released near the end. If the service
        // group cannot be made, that release is the last one, and the destructor clears the slot
        // and the live count again.
        static_cast<PMINIPORTWAVECYCLICSTREAM>(created)->AddRef();
        ++liveStreams;
        streams[capture ? 1 : 0] = created;
        status = PcNewServiceGroup(&created->group, nullptr);
    }
    if (NT_SUCCESS(status)) {
        *stream = created;
        // Each out pointer carries its own reference. For a stream with no outer object the count
        // goes from 1 to 3 and ends at 2, one for the stream and one for the DMA channel.
        created->AddRef();
        *dma = created;
        created->AddRef();
        *group = created->group;
        // The stream keeps its own reference to the group for notify and gives it back in its
        // destructor. This one belongs to the caller.
        created->group->AddRef();
    }
    if (created != nullptr) static_cast<PMINIPORTWAVECYCLICSTREAM>(created)->Release();
    g_insideNewStream.fetch_sub(1);
    return status;
}

KSDATAFORMAT_WAVEFORMATEX pcmFormat(USHORT channels, USHORT bits, ULONG rate) {
    KSDATAFORMAT_WAVEFORMATEX format{};
    format.DataFormat.FormatSize = sizeof(format);
    format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    format.WaveFormatEx.wFormatTag = WAVE_FORMAT_PCM;
    format.WaveFormatEx.nChannels = channels;
    format.WaveFormatEx.wBitsPerSample = bits;
    format.WaveFormatEx.nSamplesPerSec = rate;
    // Bytes per frame over all channels: 2 channels of 16 bits give 4, which at 48000 Hz makes
    // 192000 bytes a second. With 24 bits the frame is 6 bytes.
    format.WaveFormatEx.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    format.WaveFormatEx.nAvgBytesPerSec = rate * format.WaveFormatEx.nBlockAlign;
    format.DataFormat.SampleSize = format.WaveFormatEx.nBlockAlign;
    return format;
}

CFakeMiniport::~CFakeMiniport() {
    EXPECT_EQ(0, liveStreams) << "the miniport went while a stream lived";
    // The port is null when Init failed or when UnregisterFilter has already given it up.
    if (port != nullptr) port->Release();
    ++g_counts.miniportsDestroyed;
}

NTSTATUS CFakeMiniport::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (Interface == nullptr) return STATUS_INVALID_PARAMETER;
    // Both identifiers get the same pointer, because the wave cyclic interface derives from the
    // general miniport one.
    if (IsEqualGUIDAligned(InterfaceId, IID_IMiniport) || IsEqualGUIDAligned(InterfaceId, IID_IMiniportWaveCyclic)) {
        *Interface = QICAST(PMINIPORTWAVECYCLIC);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(InterfaceId, Interface);
}

NTSTATUS CFakeMiniport::GetDescription(PPCFILTER_DESCRIPTOR* Description) {
    *Description = &g_filter;
    return STATUS_SUCCESS;
}

NTSTATUS CFakeMiniport::Init(PUNKNOWN, PRESOURCELIST, PPORTWAVECYCLIC Port) {
    ++g_counts.miniportInits;
    g_counts.initPort = Port;
    // A failing Init takes no reference to the port, so there is nothing to undo. The call and its
    // port are recorded all the same.
    if (!NT_SUCCESS(initStatus)) return initStatus;
    port = Port;
    // This closes the cycle: the port holds the miniport and is now held by it.
    port->AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CFakeMiniport::UnregisterFilter(PDEVICE_OBJECT deviceObject) {
    PUNREGISTERSUBDEVICE unregister = nullptr;
    NTSTATUS status = port->QueryInterface(IID_IUnregisterSubdevice, reinterpret_cast<void**>(&unregister));
    if (!NT_SUCCESS(status)) return status;
    status = unregister->UnregisterSubdevice(deviceObject, port);
    unregister->Release();
    if (NT_SUCCESS(status)) {
        // The port may go with this release and let go of the miniport in turn. Callers need a
        // reference of their own, since the next line still writes to this object. After a failed
        // unregistration the port is kept.
        port->Release();
        port = nullptr;
    }
    return status;
}

CFakeMiniport* newMiniport() {
    auto* miniport = new (NonPagedPoolNx, platform::kPortClassObjectTag) CFakeMiniport(nullptr);
    // The object starts with no references, so this one is the caller's to release.
    static_cast<PMINIPORTWAVECYCLIC>(miniport)->AddRef();
    return miniport;
}

// Takes no reference: whoever calls AddRef or Release through the result has to balance them.
PMINIPORT miniportUnknown(CFakeMiniport* miniport) { return static_cast<PMINIPORTWAVECYCLIC>(miniport); }

void AdapterDriverTest::SetUp() {
    IoTest::SetUp();
    g_counts = {};
    onStart = {};
    busPnp.clear();
    ASSERT_EQ(STATUS_SUCCESS, io().loadDriver(u"pctest", adapterEntry, &adapterDriver_));
}

// Each removal deletes the device at the head of the driver's list, so the loop ends. The hook is
// cleared because it may hold pointers into the test, and the base goes last since the removals
// still need its machine.
void AdapterDriverTest::TearDown() {
    // Devices the test left started go the way a removal takes them.
    while (adapterDriver_ != nullptr && adapterDriver_->DeviceObject != nullptr) remove(adapterDriver_->DeviceObject);
    onStart = {};
    IoTest::TearDown();
}

PDEVICE_OBJECT AdapterDriverTest::addAdapterDevice(const std::u16string& instance) {
    PDEVICE_OBJECT pdo = addDevice([](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        // PnP requests are the ones recorded. Power and other requests complete with success too,
        // but leave no entry in busPnp.
        if (stack->MajorFunction == IRP_MJ_PNP) busPnp.push_back(stack->MinorFunction);
        return iotest::complete(irp, STATUS_SUCCESS, irp->IoStatus.Information);
    });
    platform::setDeviceInstancePath(pdo, instance);
    pdos.push_back(pdo);
    EXPECT_EQ(STATUS_SUCCESS, adapterDriver_->DriverExtension->AddDevice(adapterDriver_, pdo));
    // The device the framework attached on top of the bus device, or null if AddDevice attached
    // nothing.
    return pdo->AttachedDevice;
}

NTSTATUS AdapterDriverTest::send(PDEVICE_OBJECT device, UCHAR major, UCHAR minor,
                                 const std::function<void(PIO_STACK_LOCATION)>& setup) {
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    // PnP requests have to start with this status, so that one nobody handles comes back as not
    // supported rather than as a success.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = major;
    stack->MinorFunction = minor;
    if (setup) setup(stack);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, signalCompletion, &event, TRUE, TRUE, TRUE);
    // The event lives on this stack, so a pending request must be waited for before returning. The
    // result is read from the request itself, not from what IoCallDriver returned.
    if (IoCallDriver(device, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

NTSTATUS AdapterDriverTest::install(PDEVICE_OBJECT fdo, const char16_t* name, PPORT* outPort,
                                    CFakeMiniport** outMiniport) {
    PPORT port = nullptr;
    NTSTATUS status = PcNewPort(&port, CLSID_PortWaveCyclic);
    if (!NT_SUCCESS(status)) return status;
    CFakeMiniport* miniport = newMiniport();
    status = port->Init(fdo, nullptr, miniportUnknown(miniport), nullptr, nullptr);
    if (NT_SUCCESS(status)) status = PcRegisterSubdevice(fdo, const_cast<PWSTR>(name), port);
    // The out pointers are filled and referenced even when Init or the registration failed, so a
    // caller that asks for them must release them whatever the status.
    if (outPort != nullptr) {
        *outPort = port;
        port->AddRef();
    }
    if (outMiniport != nullptr) {
        *outMiniport = miniport;
        miniportUnknown(miniport)->AddRef();
    }
    miniportUnknown(miniport)->Release();
    // The creation references end here. After a success the registration keeps the port alive, and
    // the port keeps the miniport.
    port->Release();
    return status;
}

std::vector<platform::DeviceInterfaceInfo> presentInterfaces(const std::u16string& reference) {
    std::vector<platform::DeviceInterfaceInfo> found;
    for (auto& info : platform::deviceInterfaces(nullptr, true))
        if (info.referenceString == reference) found.push_back(info);
    return found;
}

void OpenFilterTest::SetUp() {
    AdapterDriverTest::SetUp();
    fdo = addAdapterDevice();
    ASSERT_EQ(STATUS_SUCCESS, start(fdo));
    ASSERT_EQ(STATUS_SUCCESS, install(fdo, u"wave_48000", nullptr, &miniport));
    // The open needs the registration above, because create looks the subdevice up by this name.
    ASSERT_EQ(STATUS_SUCCESS, io().openFile(fdo, u"\\wave_48000", FILE_ALL_ACCESS, &filterHandle));
    ASSERT_EQ(STATUS_SUCCESS, ObReferenceObjectByHandle(filterHandle, 0, *IoFileObjectType, KernelMode,
                                                        reinterpret_cast<PVOID*>(&filter), nullptr));
}

// The file object and its handle go before the base removes the device. The null checks cover a
// SetUp that stopped at a failed assertion.
void OpenFilterTest::TearDown() {
    if (filter != nullptr) ObDereferenceObject(filter);
    if (filterHandle != nullptr) ZwClose(filterHandle);
    if (miniport != nullptr) miniportUnknown(miniport)->Release();
    AdapterDriverTest::TearDown();
}

}  // namespace pctest
