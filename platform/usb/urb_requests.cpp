/*
 * Carries out the URBs that finish without waiting for a bus frame, together with the port's reset
 * and cycle. processUrbLocked checks that the URB is long enough for its function and passes it to
 * a handler; most handlers turn it into an 8-byte setup packet and send it through controlLocked,
 * the one place that calls the unit's control endpoint. The select requests also parse the unit's
 * stored configuration with findAlternate, and let fillInterface open pipes and write their
 * handles back into the URB. Host state is the open pipes, the selected interfaces and the
 * configuration handle. In a select it changes after the unit has accepted the request, and the
 * transfers of closed pipes move to the caller's cancelled list.
 */
#include "platform/usb/host_port.h"

#include <algorithm>
#include <atomic>

#include "platform/usb/usbdlib.h"

namespace platform::usb {

using namespace hcd;

namespace {

// Handles are opaque numbers that are never reused, so a stale handle can never
// name a newer pipe or configuration.
std::atomic<ULONG_PTR> g_nextHandle{0x5EB0000};
// fetch_add returns the old value, so the handles run 0x5EB0000, 0x5EB0010 and so on. Pipes,
// interfaces and configurations draw from this one sequence, which keeps a handle of one kind from
// matching another kind.
PVOID newHandle() { return reinterpret_cast<PVOID>(g_nextHandle.fetch_add(0x10)); }

// Finds one alternate setting in a raw configuration and collects pointers to its interface and
// endpoint descriptors. The pointers refer into `configuration`, so they last as long as those
// bytes do. `out` has to arrive empty, because endpoints are appended to it.
USBD_STATUS findAlternate(const Bytes& configuration, UCHAR number, UCHAR alternate, Alternate* out) {
    size_t end = configuration.size();
    // wTotalLength is little-endian in bytes 2 and 3: 0x09 0x01 gives 265. The smaller of it and
    // the real size bounds the walk, so a total that is too large cannot lead past the buffer, and
    // one that is too small hides the descriptors behind it.
    if (end >= 4) end = std::min<size_t>(end, configuration[2] | configuration[3] << 8);
    const UCHAR* b = configuration.data();
    bool inside = false;
    for (size_t p = 0; p + 2 <= end;) {
        const UCHAR len = b[p];
        // A length of 0 or 1 would stall the walk or misread the type byte, and one beyond the end
        // would read past the bytes. The walk stops here without an error of its own; the checks
        // after the loop judge what was found.
        if (len < 2 || p + len > end) break;
        const UCHAR* d = b + p;
        p += len;
        if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
            // The next interface descriptor, even another alternate of the same interface, ends
            // the endpoints that belong to the match.
            if (inside) break;
            if (len >= 9 && d[2] == number && d[3] == alternate) {
                inside = true;
                out->interface = d;
            }
            continue;
        }
        // Class-specific descriptors between the endpoints are skipped by their type. Endpoints
        // beyond bNumEndpoints (byte 4 of the interface descriptor) are ignored.
        if (inside && d[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && out->endpoints.size() < out->interface[4]) {
            // Longer is accepted: UAC 1.0 endpoint descriptors have 9 bytes, of which the first 7
            // are the standard ones. Shorter would leave fillInterface reading bInterval at byte 6
            // outside the descriptor.
            if (len < sizeof(USB_ENDPOINT_DESCRIPTOR)) return USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR;
            out->endpoints.push_back(d);
        }
    }
    if (!inside) return USBD_STATUS_INTERFACE_NOT_FOUND;
    // Fewer endpoints than the interface announces means that the set is cut short or damaged, so
    // the selection fails instead of opening part of the pipes.
    if (out->endpoints.size() < out->interface[4]) return USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR;
    return USBD_STATUS_SUCCESS;
}

}  // namespace

// Searches the open pipes alone, so the handle of a closed pipe yields null, as a null handle
// does. Callers turn that into an invalid-handle status.
Pipe* Port::findPipeLocked(USBD_PIPE_HANDLE handle) const {
    if (handle == nullptr) return nullptr;
    for (Pipe* p : pipes) {
        if (p->handle == handle) return p;
    }
    return nullptr;
}

// Closes the pipes of one interface, or all of them when `interfaceNumber` is empty. Erasing takes
// the pipe out of the open list but does not destroy it: the object stays owned by allPipes.
void Port::closePipesLocked(std::optional<UCHAR> interfaceNumber, PLIST_ENTRY cancelled) {
    for (auto it = pipes.begin(); it != pipes.end();) {
        Pipe* p = *it;
        if (interfaceNumber && p->interfaceNumber != *interfaceNumber) {
            ++it;
            continue;
        }
        // The queue is emptied before the pipe leaves the open list, since afterwards
        // findPipeLocked no longer reaches it. The queuedTransfers counter is handed along so that
        // it can follow the queue.
        drainLocked(&p->queue, cancelled, &queuedTransfers);
        unit->closeStream(p->stream);
        p->stream = IsoEngine::kNoStream;
        it = pipes.erase(it);
    }
}

// ---- Synchronous requests -------------------------------------------------------------

SyncResult Port::controlLocked(const SetupPacket& setup, UCHAR* data, ULONG* transferred) {
    const ControlResult r = unit->control(setup, data, hc->currentFrame());
    // `transferred` is often the URB's own TransferBufferLength, which goes in as the size asked
    // for and comes back as the bytes moved, or 0 when the unit did not acknowledge. Callers build
    // the setup packet first, so its wLength still holds the requested size.
    if (transferred != nullptr) *transferred = r.outcome == Outcome::Ack ? r.length : 0;
    switch (r.outcome) {
        case Outcome::Ack: return {};
        // The third field is `hold`: the request stays pending instead of completing.
        // STATUS_PENDING counts as success for NT_SUCCESS, so code that goes on after a success
        // has to test `hold` as well.
        case Outcome::NoAnswer: return {STATUS_PENDING, USBD_STATUS_PENDING, true};
        default: return failure(r.status);
    }
}

// Each case compares the URB's stated length with the structure of its function before reading any
// field beyond the header, because the union member is valid only as far as the caller allocated
// it.
SyncResult Port::processUrbLocked(PURB urb, PLIST_ENTRY cancelled) {
    const USHORT length = urb->UrbHeader.Length;
    switch (urb->UrbHeader.Function) {
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
            if (length < sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST)) return failure(USBD_STATUS_INVALID_PARAMETER);
            return descriptorRequestLocked(urb);
        case URB_FUNCTION_VENDOR_DEVICE:
        case URB_FUNCTION_VENDOR_INTERFACE:
        case URB_FUNCTION_VENDOR_ENDPOINT:
        case URB_FUNCTION_VENDOR_OTHER:
        case URB_FUNCTION_CLASS_DEVICE:
        case URB_FUNCTION_CLASS_INTERFACE:
        case URB_FUNCTION_CLASS_ENDPOINT:
        case URB_FUNCTION_CLASS_OTHER:
            if (length < sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST)) return failure(USBD_STATUS_INVALID_PARAMETER);
            return classVendorRequestLocked(urb);
        case URB_FUNCTION_CONTROL_TRANSFER:
            if (length < sizeof(_URB_CONTROL_TRANSFER)) return failure(USBD_STATUS_INVALID_PARAMETER);
            return controlTransferLocked(urb);
        case URB_FUNCTION_SELECT_CONFIGURATION:
            // The minimum ends before the interface records, so a URB that deselects the
            // configuration, with a null descriptor and no records, passes.
            if (length < offsetof(_URB_SELECT_CONFIGURATION, Interface)) return failure(USBD_STATUS_INVALID_PARAMETER);
            return selectConfigurationLocked(urb, cancelled);
        case URB_FUNCTION_SELECT_INTERFACE:
            if (length < GET_SELECT_INTERFACE_REQUEST_SIZE(0)) return failure(USBD_STATUS_INVALID_PARAMETER);
            return selectInterfaceLocked(urb, cancelled);
        case URB_FUNCTION_ABORT_PIPE:
        case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
        case URB_FUNCTION_SYNC_RESET_PIPE:
        case URB_FUNCTION_SYNC_CLEAR_STALL:
            if (length < sizeof(_URB_PIPE_REQUEST)) return failure(USBD_STATUS_INVALID_PARAMETER);
            return pipeRequestLocked(urb, cancelled);
        case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
            if (length < sizeof(_URB_GET_CURRENT_FRAME_NUMBER)) return failure(USBD_STATUS_INVALID_PARAMETER);
            // The host controller supplies the frame number; no request goes to the unit.
            urb->UrbGetCurrentFrameNumber.FrameNumber = hc->currentFrame();
            return {};
        case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
        case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
        case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT: {
            if (length < sizeof(_URB_CONTROL_GET_STATUS_REQUEST)) return failure(USBD_STATUS_INVALID_PARAMETER);
            _URB_CONTROL_GET_STATUS_REQUEST& g = urb->UrbControlGetStatusRequest;
            USBD_STATUS error;
            UCHAR* data = bufferOf(g.TransferBuffer, g.TransferBufferMDL, g.TransferBufferLength, &error);
            if (error != USBD_STATUS_SUCCESS) return failure(error);
            // GET_STATUS returns two bytes, and the setup packet below asks for exactly 2 whatever
            // the size of the buffer, so a smaller buffer has to be refused here.
            if (g.TransferBufferLength < 2) return failure(USBD_STATUS_BUFFER_TOO_SMALL);
            // The three function codes are consecutive in the order device, interface, endpoint,
            // so the difference is the recipient 0, 1 or 2. For an endpoint it is 2 and
            // bmRequestType becomes 0x82.
            const auto recipient = static_cast<UCHAR>(urb->UrbHeader.Function - URB_FUNCTION_GET_STATUS_FROM_DEVICE);
            return controlLocked({static_cast<UCHAR>(0x80 | recipient), USB_REQUEST_GET_STATUS, 0, g.Index, 2}, data,
                                 &g.TransferBufferLength);
        }
        case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
        case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
        case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
        case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
        case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
        case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT: {
            if (length < sizeof(_URB_CONTROL_FEATURE_REQUEST)) return failure(USBD_STATUS_INVALID_PARAMETER);
            const USHORT f = urb->UrbHeader.Function;
            // The SET_FEATURE codes (0x0D to 0x0F) lie directly below the CLEAR_FEATURE codes
            // (0x10 to 0x12), so one comparison separates them. The recipient is then the distance
            // from the first code of its group: 0x11 is a clear with recipient 1, the interface.
            const bool set = f <= URB_FUNCTION_SET_FEATURE_TO_ENDPOINT;
            const auto recipient = static_cast<UCHAR>(
                f - (set ? URB_FUNCTION_SET_FEATURE_TO_DEVICE : URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE));
            const _URB_CONTROL_FEATURE_REQUEST& r = urb->UrbControlFeatureRequest;
            return controlLocked(
                {recipient, set ? USB_REQUEST_SET_FEATURE : USB_REQUEST_CLEAR_FEATURE, r.FeatureSelector, r.Index, 0},
                nullptr, nullptr);
        }
        default: return failure(USBD_STATUS_INVALID_URB_FUNCTION);
    }
}

SyncResult Port::descriptorRequestLocked(PURB urb) {
    _URB_CONTROL_DESCRIPTOR_REQUEST& d = urb->UrbControlDescriptorRequest;
    // wLength has 16 bits. Without this check a length of 0x10012 would be cut to 0x0012 and the
    // request would go out with the wrong size.
    if (d.TransferBufferLength > 0xFFFF) return failure(USBD_STATUS_INVALID_PARAMETER);
    USBD_STATUS error;
    UCHAR* data = bufferOf(d.TransferBuffer, d.TransferBufferMDL, d.TransferBufferLength, &error);
    if (error != USBD_STATUS_SUCCESS) return failure(error);
    const UCHAR recipient = urb->UrbHeader.Function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE      ? BMREQUEST_TO_DEVICE
                            : urb->UrbHeader.Function == URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE ? BMREQUEST_TO_INTERFACE
                                                                                                    : BMREQUEST_TO_ENDPOINT;
    // wValue holds the descriptor type in its high byte and the index in its low byte: string
    // descriptor (type 3) number 1 gives 0x0301. wIndex carries the language id.
    const SetupPacket setup{static_cast<UCHAR>(0x80 | recipient), USB_REQUEST_GET_DESCRIPTOR,
                            static_cast<USHORT>(d.DescriptorType << 8 | d.Index), d.LanguageId,
                            static_cast<USHORT>(d.TransferBufferLength)};
    return controlLocked(setup, data, &d.TransferBufferLength);
}

// Composes bmRequestType from the function code (type and recipient) and the transfer flags
// (direction). The data buffer is resolved before anything reaches the unit, so a bad buffer has
// no effect there.
SyncResult Port::classVendorRequestLocked(PURB urb) {
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& r = urb->UrbControlVendorClassRequest;
    if (r.TransferBufferLength > 0xFFFF) return failure(USBD_STATUS_INVALID_PARAMETER);
    USBD_STATUS error;
    UCHAR* data = bufferOf(r.TransferBuffer, r.TransferBufferMDL, r.TransferBufferLength, &error);
    if (error != USBD_STATUS_SUCCESS) return failure(error);
    UCHAR type = 0;
    UCHAR recipient = 0;
    switch (urb->UrbHeader.Function) {
        case URB_FUNCTION_VENDOR_DEVICE: type = 0x40; recipient = BMREQUEST_TO_DEVICE; break;
        case URB_FUNCTION_VENDOR_INTERFACE: type = 0x40; recipient = BMREQUEST_TO_INTERFACE; break;
        case URB_FUNCTION_VENDOR_ENDPOINT: type = 0x40; recipient = BMREQUEST_TO_ENDPOINT; break;
        case URB_FUNCTION_VENDOR_OTHER: type = 0x40; recipient = BMREQUEST_TO_OTHER; break;
        case URB_FUNCTION_CLASS_DEVICE: type = 0x20; recipient = BMREQUEST_TO_DEVICE; break;
        case URB_FUNCTION_CLASS_INTERFACE: type = 0x20; recipient = BMREQUEST_TO_INTERFACE; break;
        case URB_FUNCTION_CLASS_ENDPOINT: type = 0x20; recipient = BMREQUEST_TO_ENDPOINT; break;
        // processUrbLocked sends eight function codes here and seven have their own case, so the
        // default stands for URB_FUNCTION_CLASS_OTHER.
        default: type = 0x20; recipient = BMREQUEST_TO_OTHER; break;
    }
    const UCHAR direction = USBD_TRANSFER_DIRECTION_FLAG_IN(r.TransferFlags) ? 0x80 : 0x00;
    // A class request to an interface with the IN flag gives 0x80 | 0x20 | 0x01 = 0xA1. The
    // caller's reserved bits are limited to the low five, so they cannot change direction or type.
    const SetupPacket setup{static_cast<UCHAR>(direction | type | recipient | (r.RequestTypeReservedBits & 0x1F)),
                            r.Request, r.Value, r.Index, static_cast<USHORT>(r.TransferBufferLength)};
    return controlLocked(setup, data, &r.TransferBufferLength);
}

// Here the caller supplies the eight setup bytes itself. A null pipe handle is accepted as the
// default control pipe even without the flag.
SyncResult Port::controlTransferLocked(PURB urb) {
    _URB_CONTROL_TRANSFER& t = urb->UrbControlTransfer;
    if (t.PipeHandle != nullptr && (t.TransferFlags & USBD_DEFAULT_PIPE_TRANSFER) == 0) {
        return failure(USBD_STATUS_INVALID_PIPE_HANDLE);  // the control pipe of an endpoint other than 0
    }
    if (t.TransferBufferLength > 0xFFFF) return failure(USBD_STATUS_INVALID_PARAMETER);
    USBD_STATUS error;
    UCHAR* data = bufferOf(t.TransferBuffer, t.TransferBufferMDL, t.TransferBufferLength, &error);
    if (error != USBD_STATUS_SUCCESS) return failure(error);
    SetupPacket setup;
    setup.bmRequestType = t.SetupPacket[0];
    setup.bRequest = t.SetupPacket[1];
    setup.wValue = static_cast<USHORT>(t.SetupPacket[2] | t.SetupPacket[3] << 8);
    setup.wIndex = static_cast<USHORT>(t.SetupPacket[4] | t.SetupPacket[5] << 8);
    // The smaller of the buffer and the packet's wLength is used, so the unit is not asked for
    // more than the buffer holds: wLength 255 with an 18-byte buffer becomes 18, and wLength 18
    // with 64 bytes stays 18.
    setup.wLength = static_cast<USHORT>(std::min<ULONG>(t.TransferBufferLength,
                                                        static_cast<ULONG>(t.SetupPacket[6] | t.SetupPacket[7] << 8)));
    // Direction is stated twice, in the setup packet and in the transfer flags. A mismatch is
    // refused, even for a transfer without data.
    if (setup.in() != USBD_TRANSFER_DIRECTION_FLAG_IN(t.TransferFlags)) return failure(USBD_STATUS_INVALID_PARAMETER);
    return controlLocked(setup, data, &t.TransferBufferLength);
}

// Writes the result of a selection into the caller's interface record and opens one pipe per
// endpoint. The caller must have checked that info->Length has room for that many pipe records,
// and the unit must already be on this alternate when its streams are opened.
void Port::fillInterface(PUSBD_INTERFACE_INFORMATION info, const Alternate& alternate, UCHAR number) {
    const UCHAR* d = alternate.interface;
    info->Class = d[5];
    info->SubClass = d[6];
    info->Protocol = d[7];
    info->Reserved = 0;
    info->InterfaceHandle = newHandle();
    info->NumberOfPipes = static_cast<ULONG>(alternate.endpoints.size());
    auto* pipeInfo = reinterpret_cast<PUSBD_PIPE_INFORMATION>(reinterpret_cast<PUCHAR>(info) +
                                                              offsetof(USBD_INTERFACE_INFORMATION, Pipes));
    for (size_t i = 0; i < alternate.endpoints.size(); ++i) {
        const UCHAR* e = alternate.endpoints[i];
        const USHORT size = static_cast<USHORT>(e[4] | e[5] << 8);
        const UCHAR kind = e[3] & USB_ENDPOINT_TYPE_MASK;
        ULONG maxPacket = size & USB_ENDPOINT_MAX_PACKET_SIZE_MASK;
        if (unit->highSpeed() && (kind == USB_ENDPOINT_TYPE_ISOCHRONOUS || kind == USB_ENDPOINT_TYPE_INTERRUPT)) {
            // Bits 11 and 12 of wMaxPacketSize count the additional transactions per microframe.
            // 0x1400 means 1024 bytes with 2 more transactions, so the pipe reports 3 * 1024 =
            // 3072 bytes per microframe.
            maxPacket *= USB_ENDPOINT_PACKETS_PER_MICROFRAME(size);
        }
        auto pipe = std::make_unique<Pipe>();
        pipe->handle = newHandle();
        pipe->interfaceNumber = number;
        pipe->endpoint = e[2];
        // The two type bits of bmAttributes have the same values as USBD_PIPE_TYPE: 0 control, 1
        // isochronous, 2 bulk, 3 interrupt.
        pipe->type = static_cast<USBD_PIPE_TYPE>(kind);
        pipe->maxPacket = maxPacket;
        // At full speed the stack polls an isochronous endpoint every frame
        // whatever bInterval says, and reports the interval as 1.
        const bool everyFrame = !unit->highSpeed() && kind == USB_ENDPOINT_TYPE_ISOCHRONOUS;
        pipe->interval = everyFrame ? 1 : e[6];
        // Isochronous endpoints get a stream in the unit, chosen by interface, alternate and
        // endpoint address. resetLocked opens it again with the same three values.
        if (kind == USB_ENDPOINT_TYPE_ISOCHRONOUS) pipe->stream = unit->openStream(number, d[3], e[2]);
        pipeInfo[i].MaximumPacketSize = static_cast<USHORT>(maxPacket);
        pipeInfo[i].EndpointAddress = e[2];
        pipeInfo[i].Interval = pipe->interval;
        pipeInfo[i].PipeType = pipe->type;
        pipeInfo[i].PipeHandle = pipe->handle;
        pipeInfo[i].PipeFlags = 0;
        // The raw pointer goes into the open list before the move, which leaves `pipe` empty.
        // allPipes keeps the object alive after the pipe is closed.
        pipes.push_back(pipe.get());
        allPipes.push_back(std::move(pipe));
    }
}

// Works in two passes: the first validates the whole URB against the unit's configuration without
// side effects, the second sends the requests and opens pipes. A bad record therefore leaves the
// previous selection untouched.
SyncResult Port::selectConfigurationLocked(PURB urb, PLIST_ENTRY cancelled) {
    _URB_SELECT_CONFIGURATION& s = urb->UrbSelectConfiguration;
    if (s.ConfigurationDescriptor == nullptr) {
        SyncResult r = controlLocked({0x00, USB_REQUEST_SET_CONFIGURATION, 0, 0, 0}, nullptr, nullptr);
        // Deselecting drops the host's pipes and handles even if the unit gives no answer; if the
        // unit refuses, they stay.
        if (r.hold || NT_SUCCESS(r.status)) {
            closePipesLocked(std::nullopt, cancelled);
            interfaces.clear();
            configuration = nullptr;
        }
        return r;
    }
    const UCHAR value = s.ConfigurationDescriptor->bConfigurationValue;
    // Only bConfigurationValue is taken from the caller's descriptor. Interfaces and endpoints are
    // looked up in the unit's own bytes.
    const Bytes* stored = unit->configurationByValue(value);
    if (stored == nullptr) return failure(USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR);

    // Check every interface record before anything changes.
    struct Selected {
        // Points into the URB, so that the second pass can write handles and pipe information back
        // to the caller.
        PUSBD_INTERFACE_INFORMATION info;
        Alternate alternate;
    };
    std::vector<Selected> selected;
    auto* p = reinterpret_cast<PUCHAR>(&s.Interface);
    const PUCHAR end = reinterpret_cast<PUCHAR>(urb) + urb->UrbHeader.Length;
    // The interface records stand one after another, each with its own Length, up to the end of
    // the URB. A remainder too small for a record without pipes ends the walk.
    while (end - p >= static_cast<ptrdiff_t>(GET_USBD_INTERFACE_SIZE(0))) {
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(p);
        // The lower bound also makes sure that the walk advances: a record with Length 0 would
        // otherwise be read forever.
        if (info->Length < GET_USBD_INTERFACE_SIZE(0) || info->Length > end - p) {
            return failure(USBD_STATUS_INVALID_PARAMETER);
        }
        for (const Selected& other : selected) {
            // Two records for one interface would ask for two alternates at once and open its
            // endpoints twice.
            if (other.info->InterfaceNumber == info->InterfaceNumber) return failure(USBD_STATUS_INVALID_PARAMETER);
        }
        Alternate alternate;
        const USBD_STATUS found = findAlternate(*stored, info->InterfaceNumber, info->AlternateSetting, &alternate);
        if (found != USBD_STATUS_SUCCESS) return failure(found);
        // fillInterface writes one pipe record per endpoint. For a record that has room for one
        // pipe and an alternate with two endpoints, it would write into the next record or past
        // the URB.
        if (info->Length < GET_USBD_INTERFACE_SIZE(static_cast<ULONG>(alternate.endpoints.size()))) {
            return failure(USBD_STATUS_BUFFER_TOO_SMALL);
        }
        selected.push_back({info, std::move(alternate)});
        p += info->Length;
    }

    SyncResult r = controlLocked({0x00, USB_REQUEST_SET_CONFIGURATION, value, 0, 0}, nullptr, nullptr);
    // `hold` is tested separately because a pending status passes NT_SUCCESS. Whether held or
    // refused, the old pipes and handles stay as they were.
    if (r.hold || !NT_SUCCESS(r.status)) return r;
    closePipesLocked(std::nullopt, cancelled);
    interfaces.clear();
    for (const Selected& sel : selected) {
        // SET_CONFIGURATION puts each interface on alternate 0, so a request is needed for the
        // other alternates only. Interface 2 on alternate 3 goes out with wValue 3 and wIndex 2.
        if (sel.info->AlternateSetting != 0) {
            SyncResult a = controlLocked(
                {0x01, USB_REQUEST_SET_INTERFACE, sel.info->AlternateSetting, sel.info->InterfaceNumber, 0}, nullptr,
                nullptr);
            if (a.hold || !NT_SUCCESS(a.status)) {
                // The unit took the configuration but not the alternate: nothing stays open.
                closePipesLocked(std::nullopt, cancelled);
                interfaces.clear();
                configuration = nullptr;
                // A held request is passed on as it is; any other failure is reported as a failed
                // configuration in place of the unit's own status.
                return a.hold ? a : failure(USBD_STATUS_SET_CONFIG_FAILED);
            }
        }
        fillInterface(sel.info, sel.alternate, sel.info->InterfaceNumber);
        interfaces.push_back({sel.info->InterfaceNumber, sel.info->AlternateSetting});
    }
    // Each selection gets a new handle, so selectInterfaceLocked refuses one kept from an earlier
    // configuration.
    configuration = newHandle();
    s.ConfigurationHandle = configuration;
    return {};
}

// Changes the alternate of one interface in the current configuration. All checks come before
// SET_INTERFACE, and the old pipes close only after the unit has accepted it. Choosing the current
// alternate again takes the same path and gives new pipe handles.
SyncResult Port::selectInterfaceLocked(PURB urb, PLIST_ENTRY cancelled) {
    _URB_SELECT_INTERFACE& s = urb->UrbSelectInterface;
    if (configuration == nullptr || s.ConfigurationHandle != configuration) {
        return failure(USBD_STATUS_INVALID_PARAMETER);
    }
    PUSBD_INTERFACE_INFORMATION info = &s.Interface;
    // processUrbLocked has already required the size of a select-interface URB without pipes, so
    // this subtraction cannot wrap.
    const ULONG room = urb->UrbHeader.Length - static_cast<ULONG>(offsetof(_URB_SELECT_INTERFACE, Interface));
    if (info->Length < GET_USBD_INTERFACE_SIZE(0) || info->Length > room) {
        return failure(USBD_STATUS_INVALID_PARAMETER);
    }
    auto selected = std::find_if(interfaces.begin(), interfaces.end(),
                                 [&](const Interface& i) { return i.number == info->InterfaceNumber; });
    // Only interfaces named when the configuration was selected can change their alternate.
    if (selected == interfaces.end()) return failure(USBD_STATUS_INTERFACE_NOT_FOUND);
    const Bytes* stored = unit->configurationByValue(unit->configurationValue());
    if (stored == nullptr) return failure(USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR);
    Alternate alternate;
    const USBD_STATUS found = findAlternate(*stored, info->InterfaceNumber, info->AlternateSetting, &alternate);
    if (found != USBD_STATUS_SUCCESS) return failure(found);
    if (info->Length < GET_USBD_INTERFACE_SIZE(static_cast<ULONG>(alternate.endpoints.size()))) {
        return failure(USBD_STATUS_BUFFER_TOO_SMALL);
    }
    SyncResult r = controlLocked({0x01, USB_REQUEST_SET_INTERFACE, info->AlternateSetting, info->InterfaceNumber, 0},
                                 nullptr, nullptr);
    if (r.hold || !NT_SUCCESS(r.status)) return r;
    // Pipes of other interfaces stay open with their handles. The old streams are closed before
    // fillInterface opens the new ones, and `selected` stays valid because both calls change the
    // pipe lists, not `interfaces`.
    closePipesLocked(info->InterfaceNumber, cancelled);
    fillInterface(info, alternate, info->InterfaceNumber);
    selected->alternate = info->AlternateSetting;
    return {};
}

// Handles abort, reset and clear-stall for one open pipe. None of them closes the pipe, so its
// handle stays valid.
SyncResult Port::pipeRequestLocked(PURB urb, PLIST_ENTRY cancelled) {
    Pipe* pipe = findPipeLocked(urb->UrbPipeRequest.PipeHandle);
    if (pipe == nullptr) return failure(USBD_STATUS_INVALID_PIPE_HANDLE);
    if (urb->UrbHeader.Function == URB_FUNCTION_ABORT_PIPE) {
        // The pipe keeps tracking its frames: only a reset starts its stream afresh.
        drainLocked(&pipe->queue, cancelled, &queuedTransfers);
        return {};
    }
    // A reset wants the pipe's transfers cancelled first; one still queued makes it fail.
    if (!IsListEmpty(&pipe->queue)) return failure(USBD_STATUS_ERROR_BUSY);
    SyncResult r;
    // An isochronous endpoint has no halt to clear: the reset stays in the host controller.
    if (urb->UrbHeader.Function != URB_FUNCTION_SYNC_RESET_PIPE && pipe->type != UsbdPipeTypeIsochronous) {
        // The endpoint address goes into wIndex with its direction bit, so 0x83 clears the halt of
        // IN endpoint 3.
        r = controlLocked({0x02, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL, pipe->endpoint, 0}, nullptr,
                          nullptr);
    }
    // The pipe's frame tracking is dropped once the request has succeeded. If the unit refuses or
    // does not answer, it stays as it was.
    if (!r.hold && NT_SUCCESS(r.status)) pipe->tracking = false;
    return r;
}

// Resets the unit in one of two ways. A cycle discards the configuration and all pipes, so the
// driver has to select again; a plain reset keeps the handles and replays the earlier selection on
// the unit. Both cancel held and queued transfers.
SyncResult Port::resetLocked(PLIST_ENTRY cancelled, bool cycle) {
    drainLocked(&held, cancelled, &heldCount);
    if (cycle) {
        // Re-enumeration: the device's configuration and every handle end.
        closePipesLocked(std::nullopt, cancelled);
        interfaces.clear();
        configuration = nullptr;
        ++cycles;
    }
    // Read before resetToDefaults, which clears the unit's configuration; the replay below needs
    // the value.
    const UCHAR value = unit->configurationValue();
    unit->resetToDefaults();  // the bus reset: the unit is back in its default state
    WireRecord r;
    r.kind = cycle ? WireRecord::Kind::PortCycle : WireRecord::Kind::PortReset;
    r.frame = hc->currentFrame();
    unit->record(std::move(r));
    if (cycle) return {};
    // A port reset keeps the configuration, the alternates and every handle: the
    // bus driver selects them again on the unit. Transfers in flight are cancelled.
    for (Pipe* p : pipes) {
        drainLocked(&p->queue, cancelled, &queuedTransfers);
        p->stream = IsoEngine::kNoStream;  // the reset closed the unit's streams
        p->tracking = false;
    }
    // Nothing was selected before the reset, so there is nothing to replay.
    if (configuration == nullptr) return {};
    bool restored = NT_SUCCESS(controlLocked({0x00, USB_REQUEST_SET_CONFIGURATION, value, 0, 0}, nullptr, nullptr).status);
    for (const Interface& i : interfaces) {
        // After SET_CONFIGURATION the interfaces are on alternate 0 already. Once one request has
        // failed, the remaining ones are skipped.
        if (!restored || i.alternate == 0) continue;
        restored = NT_SUCCESS(
            controlLocked({0x01, USB_REQUEST_SET_INTERFACE, i.alternate, i.number, 0}, nullptr, nullptr).status);
    }
    if (!restored) {
        // The unit did not take its configuration back: nothing stays open.
        closePipesLocked(std::nullopt, cancelled);
        interfaces.clear();
        configuration = nullptr;
        return failure(USBD_STATUS_SET_CONFIG_FAILED);
    }
    for (Pipe* p : pipes) {
        if (p->type != UsbdPipeTypeIsochronous) continue;
        for (const Interface& i : interfaces) {
            // Streams are opened after all alternates have been selected again. The Pipe objects
            // are the same as before the reset, so the driver's handles now lead to the new
            // streams.
            if (i.number == p->interfaceNumber) p->stream = unit->openStream(i.number, i.alternate, p->endpoint);
        }
    }
    return {};
}

}  // namespace platform::usb
