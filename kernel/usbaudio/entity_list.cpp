// The entity list: one object per class-specific audio-control descriptor, in
// descriptor order, each checked against its length rule before it is built,
// then linked by id; and what every entity shares.
#include "kernel/usbaudio/allocation_settings.h"
#include "kernel/usbaudio/audio_entity.h"
#include "kernel/usbaudio/audio_function.h"
#include "kernel/usbaudio/descriptor_limits.h"
#include "kernel/usbaudio/driver_trace.h"
#include "kernel/usbaudio/uac_descriptors.h"
#include "platform/usb/usbdlib.h"

using namespace usbaudio;

namespace {

// Builds and links the model of the audio-control interface. CreateEntities drops any earlier
// list, walks the class descriptors, classifies each by release and subtype, checks its length and
// appends the matching object. Only once the list is complete does a second pass call Link on each
// entity, since a source id may name a descriptor that comes later. The shared members read the
// raw descriptor through fixed offsets without checks of their own, so the length check must come
// before an object is made.
enum class EntityClass { None, Dummy, Processing, FeatureUnit, ClockSource, ClockSelector, InputTerminal, OutputTerminal };

// Input terminals, output terminals and feature units have the same subtype in both releases. The
// rest must be read by release, as 0x07 is a processing unit in 1.0 and an effect unit in 2.0.
// None makes CreateEntities end its walk.
EntityClass ClassOfSubtype(bool uac2, UCHAR subtype) {
    switch (subtype) {
        case kAcInputTerminal: return EntityClass::InputTerminal;
        case kAcOutputTerminal: return EntityClass::OutputTerminal;
        case kAcFeatureUnit: return EntityClass::FeatureUnit;
        default: break;
    }
    if (uac2) {
        switch (subtype) {
            case kAc2ClockSource: return EntityClass::ClockSource;
            case kAc2ClockSelector: return EntityClass::ClockSelector;
            case kAcMixerUnit:
            case kAcSelectorUnit:
            case kAc2EffectUnit:
            case kAc2ProcessingUnit:
            case kAc2ExtensionUnit:
            case kAc2ClockMultiplier:
            case kAc2SampleRateConverter: return EntityClass::Dummy;
            default: return EntityClass::None;
        }
    }
    switch (subtype) {
        case kAc1ProcessingUnit: return EntityClass::Processing;
        case kAcMixerUnit:
        case kAcSelectorUnit:
        case kAc1ExtensionUnit: return EntityClass::Dummy;
        default: return EntityClass::None;
    }
}

// The class operator new is noexcept, so a failed allocation yields null here without running the
// constructor, and CreateEntities reports it.
CUSBAudioEntity* NewEntity(EntityClass kind, const UCHAR* d, CUSBAudioCL* owner) {
    const POOL_TYPE pool = g_driverAllocation.poolType;
    switch (kind) {
        case EntityClass::Dummy: return new (pool, USBAUDIO_POOL_TAG) CUSBAudioDummyUnit(d, owner);
        case EntityClass::Processing: return new (pool, USBAUDIO_POOL_TAG) CUSBAudioProcessingUnit(d, owner);
        case EntityClass::FeatureUnit: return new (pool, USBAUDIO_POOL_TAG) CUSBAudioFeatureUnit(d, owner);
        case EntityClass::ClockSource: return new (pool, USBAUDIO_POOL_TAG) CUSBAudioClockSource(d, owner);
        case EntityClass::ClockSelector: return new (pool, USBAUDIO_POOL_TAG) CUSBAudioClockSelector(d, owner);
        case EntityClass::InputTerminal: return new (pool, USBAUDIO_POOL_TAG) CUSBAudioInputTerminal(d, owner);
        case EntityClass::OutputTerminal: return new (pool, USBAUDIO_POOL_TAG) CUSBAudioOutputTerminal(d, owner);
        case EntityClass::None: break;
    }
    return nullptr;
}

}  // namespace

NTSTATUS CUSBAudioCL::CreateEntities(const UCHAR* header) {
    UA_TRACE_ENTRY(g_usbAudioTrace);
    // The head moves on before the delete, because next lives in the object being freed. Pointers
    // to the old entities are dead from here on.
    while (entities != nullptr) {
        CUSBAudioEntity* entity = entities;
        entities = entity->next;
        delete entity;
    }
    const UCHAR* end = ControlBlockEnd(header);
    NTSTATUS status = STATUS_SUCCESS;
    // tail points at the link to fill next, first the list head and then the last entity's next,
    // so appending keeps descriptor order and needs no case for an empty list.
    CUSBAudioEntity** tail = &entities;
    for (auto* d = reinterpret_cast<const UCHAR*>(
             USBD_ParseDescriptors(configurationDescriptor, configurationDescriptor->wTotalLength,
                                   const_cast<UCHAR*>(header), kCsInterface));
         d != nullptr && d < end;
         d = reinterpret_cast<const UCHAR*>(USBD_ParseDescriptors(
             configurationDescriptor, configurationDescriptor->wTotalLength, const_cast<UCHAR*>(d), kCsInterface))) {
        // The subtype is read just below, ahead of the full length check, so a descriptor too
        // short to have one is refused first.
        if (d[0] <= kOffSubtype) {
            UA_TRACE_ERROR(g_usbAudioTrace, "audio-control descriptor of %u bytes", d[0]);
            status = STATUS_NOT_SUPPORTED;
            break;
        }
        const EntityClass kind = ClassOfSubtype(isUac2, d[kOffSubtype]);
        if (kind == EntityClass::None) break;
        if (!DescriptorLengthOk(isUac2, DescriptorArea::AudioControl, d, end)) {
            status = STATUS_NOT_SUPPORTED;
            break;
        }
        CUSBAudioEntity* entity = NewEntity(kind, d, this);
        // A list that misses an entity would be a model of another function.
        if (entity == nullptr) {
            UA_TRACE_ERROR(g_usbAudioTrace, "no memory for entity %u", d[kOffEntityId]);
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        entity->Dump();
        *tail = entity;
        tail = &entity->next;
    }
    // After a failure the entities built so far stay in the list, unlinked, until the next call
    // deletes them.
    if (!NT_SUCCESS(status)) return status;

    // Every entity is linked whatever the others report. A link that names
    // nothing usable is a broken descriptor set; a unit the driver does not
    // drive (a release 1.0 processing unit) is not.
    for (CUSBAudioEntity* entity = entities; entity != nullptr; entity = entity->next) {
        const NTSTATUS linked = entity->Link();
        if (linked == STATUS_NOT_IMPLEMENTED) {
            UA_TRACE_WARNING(g_usbAudioTrace, "entity %u (subtype %u) is not driven", entity->GetID(),
                             entity->GetSubtype());
        } else if (!NT_SUCCESS(linked)) {
            UA_TRACE_ERROR(g_usbAudioTrace, "entity %u (subtype %u) links to nothing usable 0x%08X", entity->GetID(),
                           entity->GetSubtype(), static_cast<unsigned>(linked));
            // The loop goes on after a failure, so with several broken links the last status is
            // the one returned.
            status = linked;
        }
    }
    UA_TRACE_EXIT_STATUS(g_usbAudioTrace, status);
    return status;
}

// ---- What every entity shares ---------------------------------------------------

void* CUSBAudioEntity::operator new(size_t size, POOL_TYPE poolType, ULONG tag) noexcept {
    PVOID p = ExAllocatePoolWithTag(poolType, size, tag);
    if (p != nullptr) RtlZeroMemory(p, size);
    return p;
}

void CUSBAudioEntity::operator delete(void* p) noexcept {
    if (p != nullptr) ExFreePool(p);
}

// Counterpart of the operator new above: the form a new expression calls if the constructor
// throws.
void CUSBAudioEntity::operator delete(void* p, POOL_TYPE, ULONG) noexcept {
    if (p != nullptr) ExFreePool(p);
}

VOID CUSBAudioEntity::Dump() {
    UA_TRACE_VERBOSE(g_usbAudioTrace, "entity: bLength %u, type 0x%02X, subtype %u, id %u", descriptor[0],
                     descriptor[1], descriptor[kOffSubtype], descriptor[kOffEntityId]);
}

UCHAR CUSBAudioEntity::GetID() { return descriptor[kOffEntityId]; }

UCHAR CUSBAudioEntity::GetSubtype() const { return descriptor[kOffSubtype]; }

// The release is checked because these subtype values stand for clocks in 2.0 alone. A clock
// multiplier does not count as a clock here.
bool CUSBAudioEntity::IsClock() const {
    return owner->isUac2 && (GetSubtype() == kAc2ClockSource || GetSubtype() == kAc2ClockSelector);
}

bool CUSBAudioEntity::IsTerminal() const {
    return GetSubtype() == kAcInputTerminal || GetSubtype() == kAcOutputTerminal;
}

bool CUSBAudioEntity::IsFeatureUnit() const { return ClassOfSubtype(owner->isUac2, GetSubtype()) == EntityClass::FeatureUnit; }

// A kind of "Unit" with id 5 gives Unit(5). If the buffer is too small, the string is cut but
// still terminated, and the status is not a success.
NTSTATUS CUSBAudioEntity::FormatName(PCHAR buffer, SIZE_T bufferSize, const char* kind) {
    return RtlStringCbPrintfA(buffer, bufferSize, "%s(%ld)", kind, static_cast<long>(GetID()));
}
