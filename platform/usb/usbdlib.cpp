/*
 * Walks the variable-length descriptors of a USB configuration and turns chosen interfaces into a
 * select-configuration URB. The walks share one bounds test, which must pass before a descriptor's
 * bytes are used or its bLength is added to the position. Callers usually search for interface
 * descriptors first, put them in a list, and have the URB built from it; the list entries then
 * point into the URB, where the bus driver's answers appear. No state is kept between calls, and
 * pointers returned by the searches point into the caller's buffer.
 */
#include "platform/usb/usbdlib.h"

#include "platform/km/ex.h"

namespace {

// The descriptor at `p` when it lies wholly inside [p, end) with a usable bLength.
inline bool descriptorFits(const UCHAR* p, const UCHAR* end) {
    // Length and type must both be there before either is read. Subtracting also copes with p
    // beyond end, where the difference is negative.
    if (end - p < 2) return false;
    // A bLength of 0 would keep a walk on the same spot for ever. With 5 bytes left, a bLength of
    // 9 fails.
    return p[0] >= 2 && p[0] <= end - p;
}

// The buffer must really hold wTotalLength bytes, since the search trusts this end.
const UCHAR* configurationEnd(const USB_CONFIGURATION_DESCRIPTOR* configuration) {
    return reinterpret_cast<const UCHAR*>(configuration) + configuration->wTotalLength;
}

}  // namespace

PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition,
                                             LONG DescriptorType) {
    if (DescriptorBuffer == nullptr || StartPosition == nullptr) return nullptr;
    const auto* begin = static_cast<const UCHAR*>(DescriptorBuffer);
    const UCHAR* end = begin + TotalLength;
    const auto* p = static_cast<const UCHAR*>(StartPosition);
    // The range test comes first, because descriptorFits reads through p.
    if (p < begin || p >= end || !descriptorFits(p, end)) return nullptr;
    // Steps over the start before the first comparison. With a 9-byte configuration, an interface
    // at 9 and an endpoint at 18, a search from 0 looks at 9, then 18.
    for (p += p[0]; descriptorFits(p, end); p += p[0]) {
        if (p[1] == DescriptorType) return reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(const_cast<UCHAR*>(p));
    }
    return nullptr;
}

// A match at StartPosition itself is returned, unlike in USBD_ParseDescriptors. To find the next
// one, start past the last result, or it comes back again.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                              PVOID StartPosition, LONG InterfaceNumber,
                                                              LONG AlternateSetting, LONG InterfaceClass,
                                                              LONG InterfaceSubClass, LONG InterfaceProtocol) {
    if (ConfigurationDescriptor == nullptr || StartPosition == nullptr) return nullptr;
    const auto* begin = reinterpret_cast<const UCHAR*>(ConfigurationDescriptor);
    const UCHAR* end = configurationEnd(ConfigurationDescriptor);
    const auto* p = static_cast<const UCHAR*>(StartPosition);
    if (p < begin || p >= end) return nullptr;
    // The wanted values are LONG so that -1 stays distinct from the byte 0xFF, which compares as
    // 255.
    auto matches = [](LONG wanted, UCHAR value) { return wanted == -1 || wanted == value; };
    for (; descriptorFits(p, end); p += p[0]) {
        // An interface descriptor that is too short is passed over, not taken as the end; continue
        // still advances by bLength.
        if (p[1] != USB_INTERFACE_DESCRIPTOR_TYPE || p[0] < sizeof(USB_INTERFACE_DESCRIPTOR)) continue;
        const auto* d = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(p);
        if (matches(InterfaceNumber, d->bInterfaceNumber) && matches(AlternateSetting, d->bAlternateSetting) &&
            matches(InterfaceClass, d->bInterfaceClass) && matches(InterfaceSubClass, d->bInterfaceSubClass) &&
            matches(InterfaceProtocol, d->bInterfaceProtocol)) {
            return const_cast<PUSB_INTERFACE_DESCRIPTOR>(d);
        }
    }
    return nullptr;
}

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                            UCHAR InterfaceNumber, UCHAR AlternateSetting) {
    // The configuration descriptor is not an interface, so the walk steps over it. A UCHAR
    // argument of 0xFF means 255, not "any".
    return USBD_ParseConfigurationDescriptorEx(ConfigurationDescriptor, ConfigurationDescriptor, InterfaceNumber,
                                               AlternateSetting, -1, -1, -1);
}

// One pass adds up the sizes, a second fills the records. Both read bNumEndpoints, so list and
// descriptors must not change in between.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList) {
    if (ConfigurationDescriptor == nullptr || InterfaceList == nullptr) return nullptr;
    ULONG size = offsetof(_URB_SELECT_CONFIGURATION, Interface);
    for (auto* entry = InterfaceList; entry->InterfaceDescriptor != nullptr; ++entry) {
        size += GET_USBD_INTERFACE_SIZE(entry->InterfaceDescriptor->bNumEndpoints);
        // Tested at each entry, so a long list cannot wrap the sum.
        if (size > 0xFFFF) return nullptr;
    }
    // Room for the whole struct even when the records are fewer, so every field can be read.
    const SIZE_T allocation = size < sizeof(_URB_SELECT_CONFIGURATION) ? sizeof(_URB_SELECT_CONFIGURATION) : size;
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, allocation, USBD_POOL_TAG));
    if (urb == nullptr) return nullptr;
    std::memset(urb, 0, allocation);
    // The size in use, not the allocation: an empty list gives 40 in a block of 88.
    urb->UrbHeader.Length = static_cast<USHORT>(size);
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    // Only the pointer is stored, so the descriptor must outlive the request.
    urb->UrbSelectConfiguration.ConfigurationDescriptor = ConfigurationDescriptor;

    auto* record = reinterpret_cast<PUCHAR>(&urb->UrbSelectConfiguration.Interface);
    for (auto* entry = InterfaceList; entry->InterfaceDescriptor != nullptr; ++entry) {
        const USB_INTERFACE_DESCRIPTOR* d = entry->InterfaceDescriptor;
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(record);
        info->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(d->bNumEndpoints));
        info->InterfaceNumber = d->bInterfaceNumber;
        info->AlternateSetting = d->bAlternateSetting;
        info->NumberOfPipes = d->bNumEndpoints;
        // Computed from the record's bytes, as the struct declares just one pipe.
        auto* pipes = reinterpret_cast<PUSBD_PIPE_INFORMATION>(record + offsetof(USBD_INTERFACE_INFORMATION, Pipes));
        for (ULONG i = 0; i < d->bNumEndpoints; ++i) pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        entry->Interface = info;
        // Sizes are multiples of 24, so each record stays 8-byte aligned: a first one with two
        // pipes puts the second at 40 + 72 = 112.
        record += info->Length;
    }
    return urb;
}

ULONG USBD_GetInterfaceLength(PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor, PUCHAR BufferEnd) {
    if (InterfaceDescriptor == nullptr || BufferEnd == nullptr) return 0;
    const auto* start = reinterpret_cast<const UCHAR*>(InterfaceDescriptor);
    if (start >= BufferEnd || !descriptorFits(start, BufferEnd)) return 0;
    // Starts behind the interface's own descriptor, which would otherwise end the walk at once.
    const UCHAR* p = start + start[0];
    while (descriptorFits(p, BufferEnd) && p[1] != USB_INTERFACE_DESCRIPTOR_TYPE) p += p[0];
    // A 9-byte interface with two 7-byte endpoints gives 23. Trailing bytes that form no whole
    // descriptor are not counted.
    return static_cast<ULONG>(p - start);
}

VOID USBD_GetUSBDIVersion(PUSBD_VERSION_INFORMATION VersionInformation) {
    if (VersionInformation == nullptr) return;
    VersionInformation->USBDI_Version = 0x00000600;
    // BCD for USB 2.0.
    VersionInformation->Supported_USB_Version = 0x0200;
}
