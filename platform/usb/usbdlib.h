// The USBD client library: descriptor search in a configuration descriptor, the
// select-configuration URB built from an interface list, and the URB builders.
// The configuration descriptor is outside input: every search is bounded by its
// wTotalLength and stops at a descriptor whose bLength is below 2 or that runs
// past the end, so a malformed set ends the search instead of the caller.
#pragma once

#include "platform/usb/usbdi.h"

// Pool tag of the URBs USBD_CreateConfigurationRequestEx allocates.
constexpr ULONG USBD_POOL_TAG = 0x44425355;  // "USBD"

// The first descriptor of `DescriptorType` strictly after `StartPosition`, inside
// [DescriptorBuffer, DescriptorBuffer + TotalLength); null when there is none.
// "After": a descriptor at StartPosition itself is never returned, so a walk can
// pass the descriptor it found last. StartPosition == DescriptorBuffer starts the
// search after the first descriptor (the configuration descriptor itself).
// The descriptor returned lies wholly inside the buffer (bLength >= 2).
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition,
                                             LONG DescriptorType);

// The first interface descriptor at or after `StartPosition` whose number,
// alternate setting, class, subclass and protocol match; -1 matches any value.
// Only descriptors of at least 9 bytes that lie inside wTotalLength are looked at.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                              PVOID StartPosition, LONG InterfaceNumber,
                                                              LONG AlternateSetting, LONG InterfaceClass,
                                                              LONG InterfaceSubClass, LONG InterfaceProtocol);

// Older form: from the start of the configuration, any class.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                            UCHAR InterfaceNumber, UCHAR AlternateSetting);

// A select-configuration URB from non-paged pool (tag USBD_POOL_TAG) that the
// caller frees with ExFreePool. One interface record per list entry, in list
// order, each sized for its descriptor's bNumEndpoints and with InterfaceNumber,
// AlternateSetting, NumberOfPipes and the pipes' MaximumTransferSize preset;
// each entry's Interface points at its record. The list ends at an entry whose
// InterfaceDescriptor is null; an empty list gives a URB with no interface
// records. Null when pool is short or the URB would not fit its 16-bit Length.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList);

// Bytes from `InterfaceDescriptor` to the next interface descriptor (any number
// or alternate), or to BufferEnd: the descriptor with its endpoints and class
// descriptors. 0 when the descriptor itself does not fit before BufferEnd.
ULONG USBD_GetInterfaceLength(PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor, PUCHAR BufferEnd);

VOID USBD_GetUSBDIVersion(PUSBD_VERSION_INFORMATION VersionInformation);

// ---- URB builders (zero the fields they do not set, as the URB is reused) ----------

inline VOID UsbBuildGetDescriptorRequest(PURB urb, USHORT length, UCHAR descriptorType, UCHAR descriptorIndex,
                                         USHORT languageId, PVOID transferBuffer, PMDL transferBufferMDL,
                                         ULONG transferBufferLength, PURB link) {
    std::memset(urb, 0, length);
    urb->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    urb->UrbHeader.Length = length;
    urb->UrbControlDescriptorRequest.TransferBufferLength = transferBufferLength;
    urb->UrbControlDescriptorRequest.TransferBufferMDL = transferBufferMDL;
    urb->UrbControlDescriptorRequest.TransferBuffer = transferBuffer;
    urb->UrbControlDescriptorRequest.DescriptorType = descriptorType;
    urb->UrbControlDescriptorRequest.Index = descriptorIndex;
    urb->UrbControlDescriptorRequest.LanguageId = languageId;
    urb->UrbControlDescriptorRequest.UrbLink = link;
}

inline VOID UsbBuildVendorRequest(PURB urb, USHORT function, USHORT length, ULONG transferFlags,
                                  UCHAR reservedBits, UCHAR request, USHORT value, USHORT index,
                                  PVOID transferBuffer, PMDL transferBufferMDL, ULONG transferBufferLength,
                                  PURB link) {
    std::memset(urb, 0, length);
    urb->UrbHeader.Function = function;
    urb->UrbHeader.Length = length;
    urb->UrbControlVendorClassRequest.TransferFlags = transferFlags;
    urb->UrbControlVendorClassRequest.RequestTypeReservedBits = reservedBits;
    urb->UrbControlVendorClassRequest.Request = request;
    urb->UrbControlVendorClassRequest.Value = value;
    urb->UrbControlVendorClassRequest.Index = index;
    urb->UrbControlVendorClassRequest.TransferBuffer = transferBuffer;
    urb->UrbControlVendorClassRequest.TransferBufferMDL = transferBufferMDL;
    urb->UrbControlVendorClassRequest.TransferBufferLength = transferBufferLength;
    urb->UrbControlVendorClassRequest.UrbLink = link;
}

// The block is only as long as the interface's pipes need, which may be shorter
// than the record with its one declared pipe; gcc's bounds check cannot see that.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
inline VOID UsbBuildSelectInterfaceRequest(PURB urb, USHORT length, USBD_CONFIGURATION_HANDLE configurationHandle,
                                           UCHAR interfaceNumber, UCHAR alternateSetting) {
    std::memset(urb, 0, length);
    auto* select = reinterpret_cast<_URB_SELECT_INTERFACE*>(urb);
    select->Hdr.Function = URB_FUNCTION_SELECT_INTERFACE;
    select->Hdr.Length = length;
    select->ConfigurationHandle = configurationHandle;
    select->Interface.Length = static_cast<USHORT>(length - offsetof(_URB_SELECT_INTERFACE, Interface));
    select->Interface.InterfaceNumber = interfaceNumber;
    select->Interface.AlternateSetting = alternateSetting;
}
#pragma GCC diagnostic pop

inline VOID UsbBuildInterruptOrBulkTransferRequest(PURB urb, USHORT length, USBD_PIPE_HANDLE pipeHandle,
                                                   PVOID transferBuffer, PMDL transferBufferMDL,
                                                   ULONG transferBufferLength, ULONG transferFlags, PURB link) {
    std::memset(urb, 0, length);
    urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    urb->UrbHeader.Length = length;
    urb->UrbBulkOrInterruptTransfer.PipeHandle = pipeHandle;
    urb->UrbBulkOrInterruptTransfer.TransferBufferLength = transferBufferLength;
    urb->UrbBulkOrInterruptTransfer.TransferBufferMDL = transferBufferMDL;
    urb->UrbBulkOrInterruptTransfer.TransferBuffer = transferBuffer;
    urb->UrbBulkOrInterruptTransfer.TransferFlags = transferFlags;
    urb->UrbBulkOrInterruptTransfer.UrbLink = link;
}

inline VOID UsbBuildFeatureRequest(PURB urb, USHORT function, USHORT featureSelector, USHORT index, PURB link) {
    std::memset(urb, 0, sizeof(_URB_CONTROL_FEATURE_REQUEST));
    urb->UrbHeader.Function = function;
    urb->UrbHeader.Length = sizeof(_URB_CONTROL_FEATURE_REQUEST);
    urb->UrbControlFeatureRequest.FeatureSelector = featureSelector;
    urb->UrbControlFeatureRequest.Index = index;
    urb->UrbControlFeatureRequest.UrbLink = link;
}
