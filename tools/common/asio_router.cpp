/*
 * Puts a small device object on top of a physical device and passes the file requests of handles
 * opened as "\asio" to a USB audio adapter. The constructor builds the driver and device, and
 * Serve then takes a reference on the adapter and publishes a wave interface, from whose path
 * asioPath derives the name to open. A successful create hangs a context on the file object, and
 * later requests find their adapter through that context. Each open handle holds its own adapter
 * reference, so Withdraw can drop the router's while handles are still open.
 */
#include "tools/common/asio_router.h"

#include <string>

#include "kernel/usbaudio/allocation_settings.h"
#include "platform/km/io_manager.h"
#include "platform/km/pnp_interfaces.h"
#include "platform/machine.h"
#include "platform/portcls/ksmedia.h"

namespace ua::router {

namespace {

constexpr char16_t kAsioName[] = u"\\asio";

// The device extension holds nothing but a pointer to the router, stored by the constructor.
NTSTATUS RouterDispatch(PDEVICE_OBJECT device, PIRP irp) {
    auto* router = *static_cast<AsioRouter**>(device->DeviceExtension);
    return router->dispatch(device, irp);
}

VOID RouterUnload(PDRIVER_OBJECT) {}

NTSTATUS RouterEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_CLEANUP, IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_DEVICE_CONTROL}) {
        driver->MajorFunction[major] = RouterDispatch;
    }
    driver->DriverUnload = RouterUnload;
    return STATUS_SUCCESS;
}

// Length counts bytes and the buffer need not end in a null, so the length is compared first:
// "\asio" is 5 characters, 10 bytes. Only A to Z are folded, so "\ASIO" matches as well.
bool IsAsioName(const UNICODE_STRING& name) {
    constexpr size_t length = sizeof(kAsioName) / sizeof(kAsioName[0]) - 1;
    if (name.Buffer == nullptr || name.Length != length * sizeof(WCHAR)) return false;
    for (size_t i = 0; i < length; ++i) {
        WCHAR c = name.Buffer[i];
        if (c >= u'A' && c <= u'Z') c = static_cast<WCHAR>(c - u'A' + u'a');
        if (c != kAsioName[i]) return false;
    }
    return true;
}

// Gives null when the request has no file object, the file has no context, or the tag differs;
// dispatch then refuses the request.
AsioFileContext* ContextOf(PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (file == nullptr) return nullptr;
    auto* context = static_cast<AsioFileContext*>(file->FsContext2);
    return context != nullptr && context->tag == kAsioFileContextTag ? context : nullptr;
}

NTSTATUS Finish(PIRP irp, NTSTATUS status) {
    // A pending request may already have been completed and freed by the time control gets here,
    // so it must not be touched.
    if (status == STATUS_PENDING) return status;  // queued: completed by the adapter
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

std::u16string RateText(ULONG rate) {
    const std::string digits = std::to_string(rate);
    return std::u16string(digits.begin(), digits.end());
}

}  // namespace

// Failures are not thrown. They leave fdo_ null, which Serve and registerReference check, and the
// destructor undoes just the steps that succeeded.
AsioRouter::AsioRouter(PDEVICE_OBJECT physicalDevice, ULONG ioFlags, std::u16string service) : pdo_(physicalDevice) {
    platform::IoManager& io = platform::Machine::current().io();
    if (!NT_SUCCESS(io.loadDriver(service, RouterEntry, &driver_))) {
        driver_ = nullptr;
        return;
    }
    if (!NT_SUCCESS(IoCreateDevice(driver_, sizeof(AsioRouter*), nullptr, FILE_DEVICE_KS, 0, FALSE, &fdo_))) {
        fdo_ = nullptr;
        return;
    }
    *static_cast<AsioRouter**>(fdo_->DeviceExtension) = this;
    // The I/O manager reads these flags from the device to decide how read and write buffers are
    // handed over. Other bits of ioFlags are dropped.
    fdo_->Flags |= ioFlags & (DO_BUFFERED_IO | DO_DIRECT_IO);
    if (IoAttachDeviceToDeviceStack(fdo_, pdo_) == nullptr) {
        IoDeleteDevice(fdo_);
        fdo_ = nullptr;
        return;
    }
    // A device created outside the driver's entry routine has to clear this flag itself, or opens
    // on it are refused.
    fdo_->Flags &= ~DO_DEVICE_INITIALIZING;
    // The install step's part: the unit's instance names our service.
    const std::u16string instance = platform::deviceInstancePath(pdo_);
    if (!instance.empty()) {
        platform::DeviceProperties properties;
        properties.service = service;
        properties.description = u"USB Audio Device";
        platform::setDeviceProperties(instance, properties);
    }
}

AsioRouter::~AsioRouter() {
    // The source is detached first so that it can no longer call back into a router being torn
    // down. The device must leave the stack before it is deleted, and the driver goes after its
    // device.
    Follow(nullptr);
    Withdraw();
    if (fdo_ != nullptr) {
        IoDetachDevice(pdo_);
        IoDeleteDevice(fdo_);
    }
    if (driver_ != nullptr) platform::Machine::current().io().unloadDriver(driver_);
}

// Serves one adapter at a time; a second call needs a Withdraw in between. If registering the
// interface fails, the status is returned but the adapter stays held until Withdraw.
NTSTATUS AsioRouter::Serve(CUSBAudioAdapter* adapter) {
    if (fdo_ == nullptr || adapter == nullptr) return STATUS_INVALID_PARAMETER;
    if (adapter_ != nullptr) return STATUS_INVALID_DEVICE_STATE;
    static_cast<IUSBAudioAdapter*>(adapter)->AddRef();
    adapter_ = adapter;
    return RegisterWave(adapter->currentRate);
}

NTSTATUS AsioRouter::RegisterWave(ULONG rate) { return registerReference(u"wave_" + RateText(rate)); }

NTSTATUS AsioRouter::registerReference(std::u16string reference) {
    if (fdo_ == nullptr) return STATUS_DEVICE_NOT_READY;
    // The old link is dropped first, since waveLink_ has room for one and its buffer would leak. A
    // rate of 48000, for example, registers "wave_48000": 10 characters, 20 bytes.
    UnregisterWave();
    UNICODE_STRING name{static_cast<USHORT>(reference.size() * sizeof(WCHAR)),
                        static_cast<USHORT>(reference.size() * sizeof(WCHAR)), reference.data()};
    NTSTATUS status = IoRegisterDeviceInterface(pdo_, &KSCATEGORY_AUDIO, &name, &waveLink_);
    if (NT_SUCCESS(status)) status = IoSetDeviceInterfaceState(&waveLink_, TRUE);
    return status;
}

void AsioRouter::UnregisterWave() {
    // A null buffer means nothing is registered, which makes repeated calls harmless. The
    // interface is disabled before its link is freed, because the link is what names it.
    if (waveLink_.Buffer == nullptr) return;
    IoSetDeviceInterfaceState(&waveLink_, FALSE);
    RtlFreeUnicodeString(&waveLink_);
    waveLink_ = {};
}

void AsioRouter::Follow(ua::stream::TestStreamSource* source) {
    if (followed_ != nullptr) followed_->listenToFilter(nullptr, nullptr);
    followed_ = source;
    if (source != nullptr) source->listenToFilter(FilterChanged, this);
}

// A null name takes the interface down; any other name replaces the current reference exactly as
// given. Names that come while no adapter is served are ignored.
void AsioRouter::FilterChanged(PVOID context, PCWSTR name) {
    auto* self = static_cast<AsioRouter*>(context);
    if (name == nullptr) {
        self->UnregisterWave();
    } else if (self->adapter_ != nullptr) {
        self->registerReference(name);
    }
}

void AsioRouter::Withdraw() {
    UnregisterWave();
    if (adapter_ != nullptr) {
        static_cast<IUSBAudioAdapter*>(adapter_)->Release();
        adapter_ = nullptr;
    }
}

// Looks the registered link up among the audio interfaces to get its device path. The result is
// empty when nothing is registered or no entry matches.
std::u16string AsioRouter::interfacePath() const {
    if (waveLink_.Buffer == nullptr) return {};
    const std::u16string link(waveLink_.Buffer, waveLink_.Length / sizeof(WCHAR));
    for (const platform::DeviceInterfaceInfo& info : platform::deviceInterfaces(&KSCATEGORY_AUDIO, true)) {
        if (info.symbolicLink == link) return info.devicePath;
    }
    return {};
}

std::u16string AsioRouter::asioPath() const {
    std::u16string path = interfacePath();
    // Searches from the end, so only the last occurrence of the prefix and what follows it are
    // replaced by "\asio". An empty interface path ends here too, as nothing is found.
    const size_t wave = path.rfind(kWaveReferencePrefix);
    if (wave == std::u16string::npos) return {};
    return path.substr(0, wave) + kAsioName;
}

NTSTATUS AsioRouter::create(PDEVICE_OBJECT device, PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    // Every other create belongs to the port-class framework, which is not here.
    if (file == nullptr || !IsAsioName(file->FileName)) return Finish(irp, STATUS_OBJECT_NAME_NOT_FOUND);
    if (adapter_ == nullptr) return Finish(irp, STATUS_DEVICE_NOT_READY);
    auto* context = static_cast<AsioFileContext*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(AsioFileContext), USBAUDIO_POOL_TAG));
    if (context == nullptr) return Finish(irp, STATUS_INSUFFICIENT_RESOURCES);
    context->tag = kAsioFileContextTag;
    context->adapter = adapter_;
    context->state = AsioHandleState::Closed;
    // The context is filled in before the adapter sees it. If the open fails it is freed here and
    // never reaches FsContext2.
    const NTSTATUS status = adapter_->AsioOpen(context, device, irp);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(context, USBAUDIO_POOL_TAG);
        return Finish(irp, status);
    }
    static_cast<IUSBAudioAdapter*>(adapter_)->AddRef();  // the handle's
    // Must come before Finish, which completes the request and ends our right to use it.
    file->FsContext2 = context;
    return Finish(irp, STATUS_SUCCESS);
}

NTSTATUS AsioRouter::dispatch(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // A create has no context yet, so it branches off before the lookup that the other requests
    // have to pass.
    if (stack->MajorFunction == IRP_MJ_CREATE) return create(device, irp);
    irp->IoStatus.Information = 0;
    AsioFileContext* context = ContextOf(irp);
    if (context == nullptr) return Finish(irp, STATUS_INVALID_DEVICE_REQUEST);
    // Taken from the handle and not from adapter_, which Withdraw may have cleared since the open.
    CUSBAudioAdapter* adapter = context->adapter;
    switch (stack->MajorFunction) {
        case IRP_MJ_CLEANUP:
            return Finish(irp, adapter->AsioCleanup(context, device, irp));
        case IRP_MJ_CLOSE: {
            // The context goes whatever the adapter says (after removal it refuses).
            adapter->AsioClose(context, device, irp);
            // The pointer is cleared before the memory goes, so a later lookup finds no context.
            // The handle's adapter reference, taken in create, is released last, through the local
            // copy, because the context is already freed.
            stack->FileObject->FsContext2 = nullptr;
            ExFreePoolWithTag(context, USBAUDIO_POOL_TAG);
            static_cast<IUSBAudioAdapter*>(adapter)->Release();
            return Finish(irp, STATUS_SUCCESS);
        }
        case IRP_MJ_READ:
            return Finish(irp, adapter->AsioRead(context, device, irp));
        case IRP_MJ_WRITE:
            return Finish(irp, adapter->AsioWrite(context, device, irp));
        case IRP_MJ_DEVICE_CONTROL:
            return Finish(irp, adapter->AsioDeviceControl(context, device, irp));
        default:
            return Finish(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

}  // namespace ua::router
