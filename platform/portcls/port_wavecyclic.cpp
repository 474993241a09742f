// The WaveCyclic port: binds a miniport to its device (IPort::Init), is
// registered as a subdevice, serves the wave filter's files and passes a
// stream's Notify to the stream's service group.
//
// Lifetime: the port holds its miniport from Init until the port goes, or until
// the device is removed and no pin of the filter is open any more
// (ReleaseChildren). A miniport usually holds its port too; it breaks that cycle
// itself by releasing the port after UnregisterSubdevice, and device removal
// breaks it from the port's side.
#include <cstring>
#include <utility>

#include "platform/km/irql.h"
#include "platform/portcls/filter_validation.h"
#include "platform/portcls/stdunk.h"
#include "platform/portcls/subdevice.h"

namespace {

using platform::IPortClassSubdevice;

constexpr ULONG kFilterFileTag = UA_POOL_TAG("PcFf");

struct FilterFile {
    platform::PortClassFileHeader header;
};

NTSTATUS completeIrp(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

class CPortWaveCyclic final : public IPortWaveCyclic,
                              public IUnregisterSubdevice,
                              public IPortClassSubdevice,
                              public CUnknown {
public:
    DECLARE_STD_UNKNOWN()
    DEFINE_STD_CONSTRUCTOR(CPortWaveCyclic)

    ~CPortWaveCyclic() override {
        if (miniport_ != nullptr) miniport_->Release();
    }

    // IPort
    NTSTATUS Init(PDEVICE_OBJECT DeviceObject, PIRP, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                  PRESOURCELIST ResourceList) override {
        platform::requireIrqlAtMost(PASSIVE_LEVEL, "IPort::Init");
        if (DeviceObject == nullptr || UnknownMiniport == nullptr) return STATUS_INVALID_PARAMETER;
        if (initialised_) return STATUS_INVALID_DEVICE_REQUEST;
        PMINIPORTWAVECYCLIC miniport = nullptr;
        NTSTATUS status =
            UnknownMiniport->QueryInterface(IID_IMiniportWaveCyclic, reinterpret_cast<void**>(&miniport));
        if (!NT_SUCCESS(status)) return status;
        if (miniport == nullptr) return STATUS_INVALID_PARAMETER;
        initialised_ = true;  // the miniport's Init is called once, whatever it answers
        status = miniport->Init(UnknownAdapter, ResourceList, this);
        PPCFILTER_DESCRIPTOR descriptor = nullptr;
        if (NT_SUCCESS(status)) status = miniport->GetDescription(&descriptor);
        if (NT_SUCCESS(status) && (descriptor == nullptr || !platform::validateFilterDescriptor(descriptor).empty()))
            status = STATUS_INVALID_DEVICE_REQUEST;
        if (!NT_SUCCESS(status)) {
            miniport->Release();
            return status;
        }
        deviceObject_ = DeviceObject;
        descriptor_ = descriptor;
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

    void ReleaseChildren() override {
        platform::requireIrqlAtMost(PASSIVE_LEVEL, "releasing a port's miniport");
        PMINIPORTWAVECYCLIC miniport = nullptr;
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        released_ = true;
        if (openPins_ == 0) miniport = std::exchange(miniport_, nullptr);
        KeReleaseSpinLock(&lock_, irql);
        if (miniport != nullptr) miniport->Release();
    }

    NTSTATUS DispatchCreate(PIRP Irp, PIO_STACK_LOCATION Stack, const char16_t*, USHORT RestLength) override {
        if (RestLength != 0) return completeIrp(Irp, STATUS_OBJECT_NAME_NOT_FOUND);
        auto* file = static_cast<FilterFile*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(FilterFile), kFilterFileTag));
        if (file == nullptr) return completeIrp(Irp, STATUS_INSUFFICIENT_RESOURCES);
        file->header = {platform::kPortClassFileSignature, this};
        AddRef();  // the file's
        Stack->FileObject->FsContext = file;
        return completeIrp(Irp, STATUS_SUCCESS);
    }

    NTSTATUS DispatchFileRequest(PIRP Irp, PIO_STACK_LOCATION Stack) override {
        switch (Stack->MajorFunction) {
        case IRP_MJ_CLEANUP:
            return completeIrp(Irp, STATUS_SUCCESS);
        case IRP_MJ_CLOSE: {
            auto* file = static_cast<FilterFile*>(Stack->FileObject->FsContext);
            Stack->FileObject->FsContext = nullptr;
            ExFreePoolWithTag(file, kFilterFileTag);
            completeIrp(Irp, STATUS_SUCCESS);
            Release();  // the file's; may be the port's last
            return STATUS_SUCCESS;
        }
        default:
            return completeIrp(Irp, STATUS_INVALID_DEVICE_REQUEST);
        }
    }

private:
    KSPIN_LOCK lock_{};
    bool initialised_ = false;
    bool released_ = false;  // the device went: the miniport goes with the last pin
    ULONG openPins_ = 0;
    PDEVICE_OBJECT deviceObject_ = nullptr;
    const PCFILTER_DESCRIPTOR* descriptor_ = nullptr;
    PMINIPORTWAVECYCLIC miniport_ = nullptr;  // referenced
};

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
