// The audio-streaming interfaces: which interfaces belong to the function, their
// alternate settings, and for each alternate its data and feedback (release 1.0:
// synch) endpoint and its class-specific descriptors.
#include <new>

#include "kernel/usbaudio/allocation_settings.h"
#include "kernel/usbaudio/audio_function.h"
#include "kernel/usbaudio/descriptor_limits.h"
#include "kernel/usbaudio/driver_trace.h"
#include "kernel/usbaudio/uac_descriptors.h"
#include "platform/usb/usbdlib.h"

using namespace usbaudio;

namespace {

// Alternate numbers are 8-bit: a count past this would never end.
constexpr ULONG kMostAlternates = 256;
// Interface numbers are 8-bit: the walk from the audio-control interface meets
// each number once.
constexpr ULONG kMostStreamingInterfaces = 255;

// Confines a descriptor search to one alternate setting. USBD_ParseDescriptors is given the length
// of the whole configuration, so without the end held here a search could return a descriptor of
// the next alternate or interface.
class DescriptorWalk {
public:
    DescriptorWalk(PUSB_CONFIGURATION_DESCRIPTOR configuration, const UCHAR* end)
        : configuration_(configuration), end_(end) {}

    // The next descriptor of `type` after `from` that starts before the walk's end.
    const UCHAR* next(const UCHAR* from, UCHAR type) const {
        auto* d = reinterpret_cast<const UCHAR*>(USBD_ParseDescriptors(
            configuration_, configuration_->wTotalLength, const_cast<UCHAR*>(from), type));
        // Only the start of the descriptor is compared with the end. Whether all of it fits is
        // left to the callers, which pass end() to DescriptorLengthOk.
        return d != nullptr && d < end_ ? d : nullptr;
    }
    const UCHAR* end() const { return end_; }

private:
    PUSB_CONFIGURATION_DESCRIPTOR configuration_;
    const UCHAR* end_;
};

// The first class-specific descriptor of `type` and `subtype` after `from`; null
// when there is none. *ok turns false when one it has to look at is too short.
const UCHAR* FindClassDescriptor(const DescriptorWalk& walk, const UCHAR* from, UCHAR type, UCHAR subtype,
                                 bool uac2, DescriptorArea area, bool* ok) {
    // Null has two meanings, told apart by *ok: still true when nothing matched, false when a
    // descriptor was malformed. *ok is never set to true here, so the caller has to do that before
    // the first call.
    for (const UCHAR* d = walk.next(from, type); d != nullptr; d = walk.next(d, type)) {
        // The subtype byte can be read only if the descriptor is long enough to contain it, so
        // this test precedes the comparison.
        if (d[0] <= kOffSubtype) {
            UA_TRACE_ERROR(g_usbAudioTrace, "class-specific descriptor of %u bytes", d[0]);
            *ok = false;
            return nullptr;
        }
        if (d[kOffSubtype] != subtype) continue;
        if (!DescriptorLengthOk(uac2, area, d, walk.end())) {
            *ok = false;
            return nullptr;
        }
        return d;
    }
    return nullptr;
}

}  // namespace

// Builds the list anew on each call, after releasing the records of the previous one. The
// function's interfaces are taken to be numbered consecutively after the control interface: with
// control at 0 and streaming at 1 and 2, the walk ends at 3, and a gap in the numbers ends it too.
// Finding none is a success with a count of 0.
NTSTATUS CUSBAudioCL::EnumerateStreamingInterfaces() {
    while (streamingInterfaces != nullptr) {
        AudioStreamingInterface* record = streamingInterfaces;
        // The record is unlinked before it is freed, because its next pointer cannot be read
        // afterwards.
        streamingInterfaces = record->next;
        FreeDataRanges(record);
        if (record->alternates != nullptr) ExFreePool(record->alternates);
        ExFreePool(record);
    }
    streamingInterfaceCount = 0;

    const UCHAR interfaceClass = AudioInterfaceClass();
    // tail points at the link to be filled next, first the list head and then the last record's
    // next, so records stay in interface order and the empty list needs no special case.
    AudioStreamingInterface** tail = &streamingInterfaces;
    NTSTATUS status = STATUS_SUCCESS;
    UCHAR number = controlInterface->bInterfaceNumber;
    for (ULONG step = 0; step < kMostStreamingInterfaces; ++step) {
        // The cast wraps 255 to 0, so the walk also reaches numbers below the control interface's
        // own.
        number = static_cast<UCHAR>(number + 1);
        if (USBD_ParseConfigurationDescriptorEx(configurationDescriptor, configurationDescriptor, number, 0,
                                                interfaceClass, kSubclassAudioStreaming, -1) == nullptr) {
            break;
        }
        PVOID memory = AllocateDriverPool(sizeof(AudioStreamingInterface));
        if (memory == nullptr) {
            UA_TRACE_ERROR(g_usbAudioTrace, "interface %u: no memory for its record", number);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // Pool memory holds no constructed object, so the record is constructed in place to give
        // its members their initial values, including the null next pointer that ends the list.
        auto* record = new (memory) AudioStreamingInterface{};
        record->interfaceNumber = number;
        record->nativeMode = 0;
        KeInitializeSpinLock(&record->feedbackLock);
        status = ParseStreamingInterface(record);
        if (!NT_SUCCESS(status)) {
            UA_TRACE_ERROR(g_usbAudioTrace, "interface %u refused 0x%08X", number, static_cast<unsigned>(status));
            // The record is not yet linked and ParseStreamingInterface has already released its
            // alternates, so only the record itself is left to free. Records linked earlier stay
            // in the list and are released by the next call.
            ExFreePool(record);
            return status;
        }
        *tail = record;
        tail = &record->next;
        ++streamingInterfaceCount;
    }
    return status;
}

// Takes the direction from alternate 1, then fills one entry for each alternate. The entries point
// into the configuration descriptor instead of copying from it, so that descriptor must stay in
// memory as long as the records do.
NTSTATUS CUSBAudioCL::ParseStreamingInterface(AudioStreamingInterface* record) {
    const UCHAR interfaceClass = AudioInterfaceClass();
    const UCHAR number = record->interfaceNumber;
    auto findAlternate = [&](ULONG alternate) {
        return USBD_ParseConfigurationDescriptorEx(configurationDescriptor, configurationDescriptor, number,
                                                   static_cast<LONG>(alternate), interfaceClass,
                                                   kSubclassAudioStreaming, -1);
    };
    auto extentOf = [&](PUSB_INTERFACE_DESCRIPTOR d) {
        return DescriptorWalk(configurationDescriptor,
                              reinterpret_cast<const UCHAR*>(d) +
                                  USBD_GetInterfaceLength(d, const_cast<PUCHAR>(ConfigurationEnd())));
    };

    PUSB_INTERFACE_DESCRIPTOR first = findAlternate(1);
    if (first == nullptr || first->bNumEndpoints == 0) {
        UA_TRACE_ERROR(g_usbAudioTrace, "interface %u: alternate 1 missing or without endpoints", number);
        return STATUS_NOT_SUPPORTED;
    }
    const DescriptorWalk firstWalk = extentOf(first);
    const UCHAR* firstEndpoint = firstWalk.next(reinterpret_cast<const UCHAR*>(first), USB_ENDPOINT_DESCRIPTOR_TYPE);
    if (firstEndpoint == nullptr) {
        UA_TRACE_ERROR(g_usbAudioTrace, "interface %u: alternate 1 has no endpoint descriptor", number);
        return STATUS_NOT_SUPPORTED;
    }
    if (!DescriptorLengthOk(isUac2, DescriptorArea::Endpoint, firstEndpoint, firstWalk.end())) {
        return STATUS_NOT_SUPPORTED;
    }
    record->currentAlternate = 0;
    // Bit 7 of an endpoint address is set for transfers to the host: 0x81 gives direction 1, and
    // 0x02 gives 0.
    record->direction = (firstEndpoint[kOffEndpointAddress] & 0x80) != 0 ? 1 : 0;

    // Alternate 1 has been found already, so counting starts at 2 and stops at the first missing
    // number. Alternates 0 to 3 give a count of 4; alternate 0 itself is looked up in the loop
    // below.
    ULONG count = 2;
    while (count < kMostAlternates && findAlternate(count) != nullptr) ++count;
    record->alternateCount = count;
    record->alternates = static_cast<AlternateSettingInfo*>(AllocateDriverPool(count * sizeof(AlternateSettingInfo)));
    if (record->alternates == nullptr) return STATUS_INSUFFICIENT_RESOURCES;

    // The caller frees only the record on failure, so the array has to be released here, and every
    // later exit with an error goes through this.
    auto fail = [&](NTSTATUS status) {
        ExFreePool(record->alternates);
        record->alternates = nullptr;
        return status;
    };
    const auto speedHigh = highSpeed != FALSE;
    auto withinIntervalBounds = [&](const UCHAR* endpoint) {
        if (EndpointTransferType(endpoint) != kEndpointIsochronous) return true;
        // At high speed an isochronous interval value n means a period of 2^(n-1) microframes, so
        // the largest value accepted, 4, is 8 microframes or one millisecond.
        return endpoint[kOffEndpointInterval] < (speedHigh ? 5 : 16);
    };

    for (ULONG alternate = 0; alternate < count; ++alternate) {
        AlternateSettingInfo& info = record->alternates[alternate];
        PUSB_INTERFACE_DESCRIPTOR d = findAlternate(alternate);
        if (d == nullptr) {
            UA_TRACE_ERROR(g_usbAudioTrace, "interface %u: alternate %u missing", number, alternate);
            return fail(STATUS_NOT_SUPPORTED);
        }
        info.interfaceDescriptor = d;
        // An alternate without endpoints carries no stream, so it keeps its interface descriptor
        // and is not searched for the others.
        if (d->bNumEndpoints == 0) continue;

        const DescriptorWalk walk = extentOf(d);
        const auto* start = reinterpret_cast<const UCHAR*>(d);
        const UCHAR* endpoints[USB_ENDPOINT_ADDRESS_MASK * 2 + 2] = {};
        ULONG endpointCount = 0;
        // The endpoints taken are limited by the extent of the alternate, by the number it
        // declares and by the array, whichever is reached first.
        for (const UCHAR* e = walk.next(start, USB_ENDPOINT_DESCRIPTOR_TYPE);
             e != nullptr && endpointCount < d->bNumEndpoints && endpointCount < ARRAYSIZE(endpoints);
             e = walk.next(e, USB_ENDPOINT_DESCRIPTOR_TYPE)) {
            // The endpoint's fields are read further down without another length test, so it is
            // checked before it is stored.
            if (!DescriptorLengthOk(isUac2, DescriptorArea::Endpoint, e, walk.end())) return fail(STATUS_NOT_SUPPORTED);
            endpoints[endpointCount++] = e;
        }

        const UCHAR* data = nullptr;
        const UCHAR* feedback = nullptr;
        for (ULONG i = 0; i < endpointCount; ++i) {
            const UCHAR* e = endpoints[i];
            const UCHAR usage = EndpointUsageType(e);
            const bool dataUsage = usage == kUsageData || usage == kUsageImplicitFeedbackData;
            if (isUac2) {
                // With isUac2 set an endpoint outside the interval bounds can be neither data nor
                // feedback. In the other branch the bounds are applied only to the synch endpoint.
                if (!withinIntervalBounds(e)) continue;
                if (data == nullptr && dataUsage) data = e;
                if (feedback == nullptr && usage == kUsageFeedback) feedback = e;
            } else if (data == nullptr && dataUsage) {
                data = e;
            }
        }
        // A release 1.0 synch endpoint is known only by the data endpoint's
        // bSynchAddress, which a 7-byte endpoint descriptor does not have.
        if (!isUac2 && data != nullptr && data[0] >= kEndpointLength1) {
            for (ULONG i = 0; i < endpointCount && feedback == nullptr; ++i) {
                const UCHAR* e = endpoints[i];
                // The address has to match in full, direction bit included: a data endpoint that
                // names 0x82 is paired with the endpoint at 0x82, not with 0x02.
                if (withinIntervalBounds(e) && EndpointSyncType(e) == 0 &&
                    e[kOffEndpointAddress] == data[kOffEndpointSynchAddress1]) {
                    feedback = e;
                }
            }
        }
        info.dataEndpoint = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(const_cast<UCHAR*>(data));
        info.feedbackEndpoint = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(const_cast<UCHAR*>(feedback));

        // One flag serves the three searches, and each later one runs only while it is true. A
        // descriptor that is merely absent leaves a null pointer and the alternate is kept; a
        // malformed one refuses the whole interface.
        bool ok = true;
        info.generalDescriptor = FindClassDescriptor(walk, start, kCsInterface, kAsGeneral, isUac2,
                                                     DescriptorArea::AudioStreaming, &ok);
        if (ok) {
            info.formatDescriptor = FindClassDescriptor(walk, start, kCsInterface, kAsFormatType, isUac2,
                                                        DescriptorArea::AudioStreaming, &ok);
        }
        if (ok && data != nullptr) {
            // The search starts at the data endpoint, not at the interface, because a
            // class-specific endpoint descriptor follows the endpoint it describes.
            info.classEndpoint = FindClassDescriptor(walk, data, kCsEndpoint, kEpGeneral, isUac2,
                                                     DescriptorArea::AudioEndpoint, &ok);
        }
        if (!ok) {
            UA_TRACE_ERROR(g_usbAudioTrace, "interface %u alternate %u: malformed class descriptor", number, alternate);
            return fail(STATUS_NOT_SUPPORTED);
        }
    }
    return STATUS_SUCCESS;
}
