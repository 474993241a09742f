// CUSBAudioCL: finding the audio function, its header and terminals, configuring
// the device and resolving the pipes of the current alternates.
#include "kernel/usbaudio/audio_function.h"

#include <new>

#include "kernel/usbaudio/allocation_settings.h"
#include "kernel/usbaudio/descriptor_limits.h"
#include "kernel/usbaudio/device_quirks.h"
#include "kernel/usbaudio/driver_trace.h"
#include "kernel/usbaudio/uac_descriptors.h"
#include "platform/usb/usbdlib.h"

using namespace usbaudio;

// Frees everything the object owns, including what a failed Initialize or Configure left half
// built. Each loop reads next before releasing the node, because the link lives inside the memory
// being freed.
CUSBAudioCL::~CUSBAudioCL() {
    for (AudioStreamingInterface* record = streamingInterfaces; record != nullptr;) {
        AudioStreamingInterface* next = record->next;
        FreeDataRanges(record);
        if (record->alternates != nullptr) ExFreePool(record->alternates);
        // ExFreePool returns the memory without running a destructor, so the record is destroyed
        // by hand first. Its data ranges and alternates go before it because they are reached
        // through its fields.
        record->~AudioStreamingInterface();
        ExFreePool(record);
        record = next;
    }
    for (CUSBAudioEntity* entity = entities; entity != nullptr;) {
        CUSBAudioEntity* next = entity->next;
        delete entity;
        entity = next;
    }
}

// Devices whose quirk entry says so present their audio interfaces under the vendor class.
// Initialize searches with the value returned here, so deviceDescriptor must be filled in before
// the call.
UCHAR CUSBAudioCL::AudioInterfaceClass() const {
    return LookUpDeviceQuirks(deviceDescriptor.idVendor, deviceDescriptor.idProduct).vendorClassInterfaces
               ? kInterfaceClassVendor
               : kInterfaceClassAudio;
}

// One past the last byte of the configuration. wTotalLength counts from the start of the
// configuration descriptor itself, so it is added to that address.
const UCHAR* CUSBAudioCL::ConfigurationEnd() const {
    return reinterpret_cast<const UCHAR*>(configurationDescriptor) + configurationDescriptor->wTotalLength;
}

// Needs controlInterface and isUac2 to be set. For a header 40 bytes before the end of its
// interface, a total of 30 gives header + 30, while a total of 60 gives the interface end.
const UCHAR* CUSBAudioCL::ControlBlockEnd(const UCHAR* header) const {
    const auto* control = reinterpret_cast<const UCHAR*>(controlInterface);
    const UCHAR* interfaceEnd =
        control + USBD_GetInterfaceLength(controlInterface, const_cast<PUCHAR>(ConfigurationEnd()));
    const ULONG total = ReadU16(header, isUac2 ? kOffHeaderTotal2 : kOffHeaderTotal1);
    // Units overstate the header's total; the block never reaches past its interface.
    if (total > static_cast<ULONG>(interfaceEnd - header)) return interfaceEnd;
    return header + total;
}

// The steps depend on each other: Init comes first, the control interface leads to the header, the
// header gives the release, and the release decides how later descriptors are read. A failure
// returns at once and leaves cleanup to the destructor.
NTSTATUS CUSBAudioCL::Initialize(PDEVICE_OBJECT lowerDevice, ULONG irpCount) {
    UA_TRACE_ENTRY(g_usbAudioTrace);
    NTSTATUS status = Init(lowerDevice, irpCount);
    if (!NT_SUCCESS(status)) return status;

    const UCHAR interfaceClass = AudioInterfaceClass();
    // The -1 arguments match any interface number and any protocol, so functions of both releases
    // are found; alternate setting 0 and the audio-control subclass are fixed.
    controlInterface = USBD_ParseConfigurationDescriptorEx(configurationDescriptor, configurationDescriptor, -1, 0,
                                                           interfaceClass, kSubclassAudioControl, -1);
    if (controlInterface == nullptr) {
        UA_TRACE_ERROR(g_usbAudioTrace, "no audio-control interface of class 0x%02X", interfaceClass);
        return STATUS_NOT_SUPPORTED;
    }
    const auto* control = reinterpret_cast<const UCHAR*>(controlInterface);
    const UCHAR* interfaceEnd =
        control + USBD_GetInterfaceLength(controlInterface, const_cast<PUCHAR>(ConfigurationEnd()));
    // The class-specific header must follow the interface descriptor directly; it is not searched
    // for further on.
    const UCHAR* header = control + controlInterface->bLength;
    // The remaining byte count is tested first, so the length, type and subtype bytes are read
    // only when they lie inside the interface. The header's own length must then cover the release
    // number and stay within the same bounds.
    if (interfaceEnd - header < static_cast<ptrdiff_t>(kHeaderReleaseBytes) || header[0] < kHeaderReleaseBytes ||
        header[0] > interfaceEnd - header || header[1] != kCsInterface || header[kOffSubtype] != kAcHeader) {
        UA_TRACE_ERROR(g_usbAudioTrace, "interface %u: no class-specific header after the audio-control interface",
                       controlInterface->bInterfaceNumber);
        return STATUS_NOT_SUPPORTED;
    }
    // Only an exact match selects release 2.0; any other release number is handled as 1.0.
    isUac2 = ReadU16(header, kOffHeaderBcdAdc) == kBcdAdc2;
    // The check takes the release as input, so it cannot move above the line that sets isUac2. It
    // precedes the read of the total, whose offset also depends on the release.
    if (!DescriptorLengthOk(isUac2, DescriptorArea::AudioControl, header, interfaceEnd)) return STATUS_NOT_SUPPORTED;
    const ULONG total = ReadU16(header, isUac2 ? kOffHeaderTotal2 : kOffHeaderTotal1);
    // An overstated total is only logged, because ControlBlockEnd cuts the block off at the
    // interface end.
    if (total > static_cast<ULONG>(interfaceEnd - header)) {
        UA_TRACE_WARNING(g_usbAudioTrace, "header total %u reaches past the audio-control interface; %td bytes used",
                         total, interfaceEnd - header);
    }

    // Entities and streaming records must both exist before linking, which walks the records and
    // looks up each terminal among the entities.
    status = CreateEntities(header);
    if (!NT_SUCCESS(status)) return status;
    status = EnumerateStreamingInterfaces();
    if (!NT_SUCCESS(status)) return status;
    status = LinkStreamingTerminals();
    if (!NT_SUCCESS(status)) return status;

    // The first record of each direction in list order is chosen. Further ones stay in the list
    // and are still configured, and a direction without a record keeps its null pointer.
    for (AudioStreamingInterface* record = streamingInterfaces; record != nullptr; record = record->next) {
        if (record->direction == 0 && renderInterface == nullptr) renderInterface = record;
        if (record->direction == 1 && captureInterface == nullptr) captureInterface = record;
    }
    sameClock = FALSE;
    if (renderInterface != nullptr && captureInterface != nullptr) {
        // Release 1.0 has no clock entities, so both directions count as sharing a clock. On 2.0
        // the ids are compared through the terminals, which LinkStreamingTerminals has already
        // proved present and clocked.
        sameClock = !isUac2 ||
                    captureInterface->terminal->GetClockSourceID() == renderInterface->terminal->GetClockSourceID();
    }
    UA_TRACE_EXIT_STATUS(g_usbAudioTrace, status);
    return status;
}

NTSTATUS CUSBAudioCL::LinkStreamingTerminals() {
    for (AudioStreamingInterface* record = streamingInterfaces; record != nullptr; record = record->next) {
        const UCHAR* general = record->alternates[1].generalDescriptor;
        if (general == nullptr) {
            UA_TRACE_ERROR(g_usbAudioTrace, "interface %u: alternate 1 has no AS_GENERAL", record->interfaceNumber);
            return STATUS_NOT_SUPPORTED;
        }
        const UCHAR link = general[kOffGeneralTerminalLink];
        CUSBAudioEntity* entity = FindEntity(link);
        // Format selection reads the terminal's clock, so the link must name a
        // terminal and, on release 2.0, one that has a clock.
        if (entity == nullptr || !entity->IsTerminal()) {
            UA_TRACE_ERROR(g_usbAudioTrace, "interface %u: terminal link %u names no terminal", record->interfaceNumber,
                           link);
            return STATUS_NOT_SUPPORTED;
        }
        auto* terminal = static_cast<CUSBAudioTerminal*>(entity);
        if (isUac2 && terminal->clock == nullptr) {
            // Behind a multiplier the rate the stream runs at is unknown: the
            // direction stays, without formats, and the rest of the unit works.
            if (!terminal->OnClockMultiplier()) {
                UA_TRACE_ERROR(g_usbAudioTrace, "interface %u: terminal %u has no clock", record->interfaceNumber,
                               link);
                return STATUS_NOT_SUPPORTED;
            }
            UA_TRACE_WARNING(g_usbAudioTrace, "interface %u: terminal %u is clocked by a multiplier: no formats",
                             record->interfaceNumber, link);
        }
        record->terminal = terminal;
    }
    return STATUS_SUCCESS;
}

// Linear search that returns the first entity with the id, or null. Ids are single bytes in the
// descriptor, so a value above 255 matches nothing.
CUSBAudioEntity* CUSBAudioCL::FindEntity(ULONG id) {
    for (CUSBAudioEntity* entity = entities; entity != nullptr; entity = entity->next) {
        if (entity->descriptor[kOffEntityId] == id) return entity;
    }
    return nullptr;
}

PUSBD_INTERFACE_LIST_ENTRY CUSBAudioCL::BuildInterfaceList(ULONG* count) {
    *count = 0;
    // Two slots are added to the streaming count, one for the control interface and one after the
    // last entry. With two streaming interfaces, four slots are allocated and *count becomes 3.
    // The caller frees the list.
    auto* list = static_cast<PUSBD_INTERFACE_LIST_ENTRY>(
        AllocateDriverPool((streamingInterfaceCount + 2) * sizeof(USBD_INTERFACE_LIST_ENTRY)));
    if (list == nullptr) return nullptr;
    ULONG n = 0;
    list[n++].InterfaceDescriptor = controlInterface;
    for (AudioStreamingInterface* record = streamingInterfaces; record != nullptr; record = record->next) {
        // Each streaming interface is listed with its alternate 0.
        list[n++].InterfaceDescriptor = record->alternates[0].interfaceDescriptor;
    }
    *count = n;
    return list;
}

// Requires a successful Initialize. Pipes can be resolved only after the configuration request and
// the alternate selections have gone through.
NTSTATUS CUSBAudioCL::Configure() {
    UA_TRACE_ENTRY(g_usbAudioTrace);
    ULONG count = 0;
    const bool allInterfaces =
        LookUpDeviceQuirks(deviceDescriptor.idVendor, deviceDescriptor.idProduct).configureAllInterfaces;
    // The quirk swaps the list of audio interfaces for the one CreateInterfaceList makes; both are
    // released by the same ExFreePool below.
    PUSBD_INTERFACE_LIST_ENTRY list = allInterfaces ? CreateInterfaceList(&count) : BuildInterfaceList(&count);
    if (list == nullptr) {
        UA_TRACE_ERROR(g_usbAudioTrace, "Configure: no interface list");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = ConfigurationRequest(list, count);
    // The status test in the loop condition stops at the first failed selection. currentAlternate
    // is set here because ResolvePipes uses it to index the alternates.
    for (AudioStreamingInterface* record = streamingInterfaces; record != nullptr && NT_SUCCESS(status);
         record = record->next) {
        record->currentAlternate = 0;
        status = SelectAlternate(record->interfaceNumber, 0);
    }
    if (NT_SUCCESS(status)) status = ResolvePipes();
    if (NT_SUCCESS(status)) {
        for (AudioStreamingInterface* record : {renderInterface, captureInterface}) {
            if (record == nullptr) continue;
            status = BuildDataRanges(record);
            if (!NT_SUCCESS(status)) FreeDataRanges(record);
        }
    }
    ExFreePool(list);
    if (!NT_SUCCESS(status)) UA_TRACE_ERROR(g_usbAudioTrace, "Configure failed 0x%08X", static_cast<unsigned>(status));
    UA_TRACE_EXIT_STATUS(g_usbAudioTrace, status);
    return status;
}

// Matches the endpoints of each record's current alternate to pipes. It must run again after an
// alternate change, since the stored pipes belong to the alternate that was current at the last
// call.
NTSTATUS CUSBAudioCL::ResolvePipes() {
    NTSTATUS result = STATUS_SUCCESS;
    for (AudioStreamingInterface* record = streamingInterfaces; record != nullptr; record = record->next) {
        const AlternateSettingInfo& info = record->alternates[record->currentAlternate];
        // Both pointers are cleared first, so an alternate without endpoints, or a failed lookup,
        // cannot leave a pipe of the previous alternate behind.
        record->dataPipe = nullptr;
        record->feedbackPipe = nullptr;
        if (info.dataEndpoint != nullptr) {
            record->dataPipe = FindPipe(info.dataEndpoint->bEndpointAddress);
            if (record->dataPipe == nullptr) {
                UA_TRACE_ERROR(g_usbAudioTrace, "interface %u: no pipe for data endpoint 0x%02X",
                               record->interfaceNumber, info.dataEndpoint->bEndpointAddress);
                // The failure is remembered rather than returned, so the remaining endpoints and
                // records are still resolved; a later success does not overwrite it.
                result = STATUS_NOT_SUPPORTED;
            } else {
                ValidateEndpointInterval(record->dataPipe);
            }
        }
        if (info.feedbackEndpoint != nullptr) {
            record->feedbackPipe = FindPipe(info.feedbackEndpoint->bEndpointAddress);
            if (record->feedbackPipe == nullptr) {
                UA_TRACE_ERROR(g_usbAudioTrace, "interface %u: no pipe for feedback endpoint 0x%02X",
                               record->interfaceNumber, info.feedbackEndpoint->bEndpointAddress);
                result = STATUS_NOT_SUPPORTED;
            } else {
                ValidateEndpointInterval(record->feedbackPipe);
            }
        }
    }
    return result;
}
