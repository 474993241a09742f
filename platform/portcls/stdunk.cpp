/*
 * Implements the single interlocked count behind a pool object: it starts at 0, the creator takes
 * the first reference, and the release that brings it back to 0 runs the virtual destructor and
 * frees the block.
 */
#include "platform/portcls/stdunk.h"

#include "platform/km/verifier.h"

// The count starts at 0, so a release before the first AddRef gives -1 and stops the machine
// instead of deleting the object.
CUnknown::CUnknown(PUNKNOWN UnknownOuter)
    : m_nonDelegatingUnknown(this),
      m_lRefCount(0),
      m_pUnknownOuter(UnknownOuter != nullptr ? UnknownOuter : &m_nonDelegatingUnknown) {}

CUnknown::~CUnknown() = default;

NTSTATUS CUnknown::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (Interface == nullptr) return STATUS_INVALID_PARAMETER;
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown)) {
        *Interface = static_cast<PVOID>(&m_nonDelegatingUnknown);
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

ULONG CUnknown::NonDelegatingAddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_lRefCount)); }

ULONG CUnknown::NonDelegatingRelease() {
    LONG count = InterlockedDecrement(&m_lRefCount);
    if (count == 0) {
        // Held at 1 while the object goes, so that a query and release made by
        // its destructor cannot bring the count to 0 a second time.
        m_lRefCount = 1;
        delete this;
        return 0;
    }
    if (count < 0) {
        platform::bugCheck("UNKNOWN_RELEASE_UNDERFLOW", "object %p was released with no reference left (count %d)",
                           static_cast<void*>(this), count);
    }
    return static_cast<ULONG>(count);
}

void* CUnknown::operator new(size_t size, POOL_TYPE poolType, ULONG tag) noexcept {
    PVOID block = ExAllocatePoolWithTag(poolType, size, tag);
    if (block != nullptr) RtlZeroMemory(block, size);
    return block;
}

void* CUnknown::operator new(size_t size, POOL_TYPE poolType) noexcept {
    return operator new(size, poolType, platform::kPortClassObjectTag);
}

// Frees without naming a tag, so it serves blocks allocated under whatever tag the creator chose.
void CUnknown::operator delete(void* block) {
    if (block != nullptr) ExFreePool(block);
}

// The language calls this form only when a constructor throws after the matching operator new;
// "delete this" uses the one-argument form.
void CUnknown::operator delete(void* block, POOL_TYPE, ULONG) noexcept {
    if (block != nullptr) ExFreePool(block);
}

void CUnknown::operator delete(void* block, POOL_TYPE) noexcept {
    if (block != nullptr) ExFreePool(block);
}
