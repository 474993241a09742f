// The adapter object: construction, destruction, the interface query, the
// create function, the direction predicates and the small members the
// miniport and the private interface read.
#include "kernel/adapter/usb_audio_adapter.h"

#include <atomic>
#include <cstdio>

#include "kernel/adapter/lock_ranks.h"
#include "kernel/usbaudio/allocation_settings.h"
#include "kernel/usbaudio/driver_trace.h"
#include "kernel/usbaudio/filter_builder.h"
#include "kernel/usbaudio/iso_transfers.h"
#include "platform/portcls/ksmedia.h"

namespace {

constexpr USHORT kTerminalUsbStreaming = 0x0101;
constexpr UCHAR kInputTerminalSubtype = 2;

// Pins are stepped by the descriptor's own PinSize, not by the size of the port class's pin type,
// because each element is a FilterPinEntry that carries extra data. The index is not checked here,
// so callers compare it with PinCount first.
const FilterPinEntry* PinEntry(const PCFILTER_DESCRIPTOR& d, ULONG pin) {
    return reinterpret_cast<const FilterPinEntry*>(reinterpret_cast<const UCHAR*>(d.Pins) +
                                                   static_cast<size_t>(pin) * d.PinSize);
}

}  // namespace

CUSBAudioAdapter::CUSBAudioAdapter(PUNKNOWN /*unknownOuter*/) : CUnknown(nullptr) {
    // Never aggregated: whatever the caller passes, the object is its own outer unknown.
    KeInitializeSpinLock(&PrivateRequestGuard.lock);
    // The event starts signalled because no request is inside yet, so a wait for idle would return
    // at once.
    KeInitializeEvent(&PrivateRequestGuard.idle, NotificationEvent, TRUE);
    // The gate starts closed; nothing in the constructor opens it.
    PrivateRequestGuard.closing = 1;
    ExInitializeNPagedLookasideList(&blockPool, nullptr, nullptr, g_driverAllocation.lookasideFlags,
                                    sizeof(DataBlockEntry), USBAUDIO_POOL_TAG, 0);
    ExInitializeNPagedLookasideList(&contextPool, nullptr, nullptr, g_driverAllocation.lookasideFlags,
                                    sizeof(StreamTransferContext), USBAUDIO_POOL_TAG, 0);
    // Tells the destructor that both lists exist, since deleting a lookaside list that was never
    // initialized would corrupt the system's list of them.
    lookasidesMade_ = true;
    captureRestart = 1;
    renderRestart = 1;
    InitializeListHead(&renderBlockList);
    InitializeListHead(&captureRegionList);
    InitializeListHead(&renderContexts);
    InitializeListHead(&renderCompletionList);
    InitializeListHead(&captureCompletionList);
    InitializeListHead(&captureInSubmissionOrder);
    // The queues are drained by the destructor, so they must be usable before Init.
    KeInitializeSpinLock(&renderBlockLock);
    KeInitializeSpinLock(&captureRegionLock);
    KeInitializeSpinLock(&renderLock);
    KeInitializeEvent(&deviceRemovedEvent, NotificationEvent, FALSE);
    usbaudio::RankDriverLock(&renderLock, usbaudio::DriverLock::RenderLock);
}

CUSBAudioAdapter::~CUSBAudioAdapter() {
    // Both flushes must come before the lookaside lists are deleted, because they hand every block
    // still queued back to blockPool.
    FreeFilterDescription(&filterDescriptor);
    FlushCaptureBuffers();
    FlushRenderData();
    if (lookasidesMade_) {
        ExDeleteNPagedLookasideList(&contextPool);
        ExDeleteNPagedLookasideList(&blockPool);
    }
    asioMixer.Stop();
    // The embedded audio function and the base go with the members.
}

// IUnknown and the primary interface give the same pointer, which keeps the object's identity
// stable across queries. The DSD interface is offered only while dsdNativeSupported is nonzero, so
// a client must be ready for a refusal. A refused query leaves null in *object.
NTSTATUS CUSBAudioAdapter::NonDelegatingQueryInterface(REFIID id, PVOID* object) {
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
    if (IsEqualGUIDAligned(id, IID_IUnknown) || IsEqualGUIDAligned(id, IID_IUSBAudioAdapter)) {
        *object = QICASTUNKNOWN(IUSBAudioAdapter*);
    } else if (IsEqualGUIDAligned(id, IID_IAdapterPowerManagement)) {
        *object = QICAST(IAdapterPowerManagement*);
    } else if (IsEqualGUIDAligned(id, IID_IUSBAudioTimingCallback)) {
        *object = QICAST(IUSBAudioTimingCallback*);
    } else if (IsEqualGUIDAligned(id, IID_IUSBAudioDsdControl) && dsdNativeSupported != 0) {
        *object = QICAST(IUSBAudioDsdControl*);
    } else {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    // The reference is taken through the pointer being returned; each interface offered derives
    // from IUnknown, so the cast holds for every branch.
    static_cast<PUNKNOWN>(*object)->AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CreateUSBAudioAdapter(PUNKNOWN* unknown, REFCLSID /*classId*/, PUNKNOWN outerUnknown, POOL_TYPE poolType) {
    if (unknown == nullptr) return STATUS_INVALID_PARAMETER;
    *unknown = nullptr;
    if (outerUnknown != nullptr) return STATUS_INVALID_PARAMETER;  // the adapter cannot be aggregated
    // The macro allocates from poolType, takes the first reference and returns the status itself,
    // so nothing placed after it would run.
    STD_CREATE_BODY_(CUSBAudioAdapter, unknown, outerUnknown, poolType, PUSBAUDIOADAPTER);
}

// ---- Direction predicates ----------------------------------------------------------

bool CUSBAudioAdapter::IsSameClock() {
    AudioStreamingInterface* capture = audioFunction.captureInterface;
    AudioStreamingInterface* render = audioFunction.renderInterface;
    if (capture == nullptr || render == nullptr) return false;
    if (!audioFunction.isUac2) return true;
    if (capture->terminal == nullptr || render->terminal == nullptr) return false;
    // A UAC2 unit may have several clock sources, so having both directions is not enough: the
    // terminals must name the same clock entity.
    return capture->terminal->GetClockSourceID() == render->terminal->GetClockSourceID();
}

bool CUSBAudioAdapter::AreDirectionsLinked() { return IsRenderPacedByCapture(audioFunction); }

bool CUSBAudioAdapter::HasExplicitRenderFeedback() {
    // Linked render is paced by capture even if a feedback endpoint is declared.
    return CurrentRenderSizing(audioFunction) == RenderSizing::ExplicitFeedback;
}

// ---- Small members -------------------------------------------------------------------

VOID CUSBAudioAdapter::SetMiniport(PUSBAUDIOMINIPORTCALLBACK callback) {
    // A destroyed miniport passes null; forgetting it here could drop a newer
    // miniport's registration, so the rate change clears it instead.
    // The transfer processing reads it at DISPATCH_LEVEL without a lock.
    if (callback != nullptr) std::atomic_ref<PUSBAUDIOMINIPORTCALLBACK>(miniportCallback).store(callback);
}

// Walks the ring of filter entries linked through the pin's own entry until it meets a USB
// streaming terminal, whose subtype decides the direction. A bad pin number, or a ring without
// such a terminal, gives FALSE, which is the same answer as for a render pin.
BOOLEAN CUSBAudioAdapter::IsCaptureInterface(ULONG pin) {
    if (filterDescriptor.Pins == nullptr || pin >= filterDescriptor.PinCount) return FALSE;
    const FilterPinEntry* start = PinEntry(filterDescriptor, pin);
    const FilterEntryOwn* own = &start->Own;
    BOOLEAN capture = FALSE;
    for (;;) {
        if (own->kind == kFilterEntryPin && own->entity != nullptr && own->entity->IsTerminal()) {
            auto* terminal = static_cast<CUSBAudioTerminal*>(own->entity);
            if (terminal->GetTerminalType() == kTerminalUsbStreaming) {
                // The direction is seen from the unit: an input terminal of the USB streaming type
                // is where host data enters it, so that pin renders, and any other subtype
                // captures.
                capture = terminal->GetSubtype() != kInputTerminalSubtype ? TRUE : FALSE;
                break;
            }
        }
        const FilterEntryOwn* next = FilterEntryOfLink(own->link.Flink);
        // The ring ends when it comes back to the pin's own entry; a null link means the entry was
        // never put on a ring.
        if (next == &start->Own || own->link.Flink == nullptr) break;
        own = next;
    }
    UA_TRACE_VERBOSE(g_usbAudioTrace, "pin %u carries %s", pin, capture ? "capture" : "render");
    return capture;
}

// Answers in the usual two calls: with null modes the caller just learns the count, 1. With a
// buffer but *count of 0 it gets STATUS_BUFFER_TOO_SMALL, and *count is still set to the 1 entry
// needed.
NTSTATUS CUSBAudioAdapter::GetProcessingModes(ULONG pin, GUID* modes, PULONG count) {
    if (count == nullptr) return STATUS_INVALID_PARAMETER;
    if (filterDescriptor.Pins == nullptr || pin >= filterDescriptor.PinCount) {
        *count = 0;
        return STATUS_INVALID_PARAMETER;
    }
    // A bridge pin faces the physical connection rather than a client stream, so it has no
    // processing modes.
    if (PinEntry(filterDescriptor, pin)->Descriptor.KsPinDescriptor.Communication == KSPIN_COMMUNICATION_BRIDGE) {
        *count = 0;
        return STATUS_NOT_SUPPORTED;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (modes != nullptr) {
        if (*count < 1) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            modes[0] = AUDIO_SIGNALPROCESSINGMODE_RAW;
        }
    }
    *count = 1;
    return status;
}

ULONG CUSBAudioAdapter::GetTransferBufferSize(BOOLEAN capture) {
    const Direction d = DirectionOf(capture);
    AudioStreamingInterface* streaming = InterfaceOf(d);
    // Alternate setting 0 carries no bandwidth, so there is no transfer to size.
    if (streaming == nullptr || streaming->currentAlternate == 0) return 0;
    const StreamFormat& device = DeviceFormat(d);
    const StreamFormat& client = ClientFormat(d);
    const ULONG deviceFrame = FrameBytes(device);
    // A close clears the channels and bits, which makes the frame size 0; without this check the
    // division below would fault.
    if (deviceFrame == 0) return 0;
    const ULONG clientFrame = FrameBytes(client);
    const ULONG transferBytes = capture ? captureTransferBytes : renderTransferBytes;
    // Dividing first keeps whole frames only. For example, 290 device bytes of 24-bit stereo (6
    // bytes a frame) are 48 frames, and for a 16-bit stereo client (4 bytes a frame) that gives
    // 192 bytes.
    return clientFrame * (transferBytes / deviceFrame);
}

BOOLEAN CUSBAudioAdapter::OnTimingUpdate(ULONG elapsedMs, ULONG value) {
    UA_TRACE_VERBOSE(g_usbAudioTrace, "timing update %u ms, %u", elapsedMs, value);
    return FALSE;
}

NTSTATUS CUSBAudioAdapter::GetSampleRate(PULONG rate) {
    if (rate == nullptr) return STATUS_INVALID_PARAMETER;
    *rate = currentRate;
    return STATUS_SUCCESS;
}

// ---- Queued data ---------------------------------------------------------------------

VOID CUSBAudioAdapter::FlushBlocks(PKSPIN_LOCK lock, PLIST_ENTRY list) {
    for (;;) {
        // The lock is taken anew for each block, so a block queued during the flush may be removed
        // too. Only the descriptor is freed; the audio memory it points to belongs to the stream.
        PLIST_ENTRY entry = ExInterlockedRemoveHeadList(list, lock);
        if (entry == nullptr) break;
        ExFreeToNPagedLookasideList(&blockPool, CONTAINING_RECORD(entry, DataBlockEntry, links));
    }
}

VOID CUSBAudioAdapter::FlushRenderData() {
    // Under renderLock: a preparation reads the head block outside renderBlockLock.
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&renderLock, &handle);
    FlushBlocks(&renderBlockLock, &renderBlockList);
    KeReleaseInStackQueuedSpinLock(&handle);
}
// FlushBlocks takes captureRegionLock itself, so a caller that already holds it would deadlock.
VOID CUSBAudioAdapter::FlushCaptureBuffers() { FlushBlocks(&captureRegionLock, &captureRegionList); }

// Only the address is queued, not a copy, so the range must stay valid until it is consumed or
// flushed.
VOID CUSBAudioAdapter::QueueRenderData(PVOID address, ULONG bytes) {
    if (KeReadStateEvent(&deviceRemovedEvent) != 0 || bytes == 0) return;
    auto* block = static_cast<DataBlockEntry*>(ExAllocateFromNPagedLookasideList(&blockPool));
    if (block == nullptr) {
        UA_TRACE_ERROR(g_usbAudioTrace, "no data block for %u render bytes", bytes);
        // The caller gets no status, so this range is dropped and never played.
        return;
    }
    block->current = static_cast<PUCHAR>(address);
    block->remaining = bytes;
    // Adding at the tail keeps the oldest data at the head, where consumption starts.
    ExInterlockedInsertTailList(&renderBlockList, &block->links, &renderBlockLock);
}

VOID CUSBAudioAdapter::QueueCaptureBuffer(PVOID address, ULONG bytes, BOOLEAN locked) {
    // Reading the event's state neither waits nor resets it. Once removal is signalled, new
    // regions are ignored, as are empty ones.
    if (KeReadStateEvent(&deviceRemovedEvent) != 0 || bytes == 0) return;
    auto* block = static_cast<DataBlockEntry*>(ExAllocateFromNPagedLookasideList(&blockPool));
    if (block == nullptr) {
        UA_TRACE_ERROR(g_usbAudioTrace, "no data block for a %u-byte capture region", bytes);
        return;
    }
    block->current = static_cast<PUCHAR>(address);
    block->remaining = bytes;
    // A re-arm inside the capture processing already holds the region lock.
    if (locked) {
        // Spin locks are not recursive, so the interlocked insert would hang here; passing locked
        // as TRUE without holding the lock would corrupt the list.
        InsertTailList(&captureRegionList, &block->links);
    } else {
        ExInterlockedInsertTailList(&captureRegionList, &block->links, &captureRegionLock);
    }
}

// ---- Trace dump ----------------------------------------------------------------------

VOID DumpBytes(const UCHAR* buffer, ULONG length) {
    if (buffer == nullptr) return;
    // Each item such as "0x7f," takes 5 characters, so 16 items need 80, plus one for the
    // terminating null.
    char line[16 * 5 + 1];
    ULONG offset = 0;
    while (offset < length) {
        // The last line may be short: 20 bytes give one line of 16 items and one of 4, and a
        // length of 0 traces nothing.
        const ULONG items = length - offset < 16 ? length - offset : 16;
        int used = 0;
        for (ULONG i = 0; i < items; ++i) {
            used += std::snprintf(line + used, sizeof(line) - static_cast<size_t>(used), "0x%02x,",
                                  buffer[offset + i]);
        }
        UA_TRACE(g_usbAudioTrace, TRACE_LEVEL_VERBOSE, TRACE_FLAG_DATA_DUMP, "%s", line);
        offset += items;
    }
}
