// The reference-counting base of a driver's port-class objects: a
// non-delegating IUnknown with an interlocked 32-bit count and an outer
// unknown, and the helpers drivers declare their objects with.
//
// An object derives from its interfaces and from CUnknown. The interfaces'
// IUnknown methods forward to the outer unknown (DECLARE_STD_UNKNOWN); the
// object answers queries in NonDelegatingQueryInterface. When nobody aggregates
// the object, its outer unknown is its own non-delegating unknown, so every
// interface counts on the one count. An aggregating outer holds the object
// through GetNonDelegatingUnknown().
//
// Objects live in pool: `new (NonPagedPool, tag) CThing(outer)` allocates and
// zeroes the block, and the last release deletes the object back to the pool.
// A block allocated with ExAllocatePoolWithTag and constructed in place with
// `new (block) CThing(outer)` ends the same way.
#pragma once

#include <cstddef>

#include "platform/com/com.h"
#include "platform/km/ex.h"
#include "platform/km/ntstatus.h"
#include "platform/km/types.h"

struct INonDelegatingUnknown {
    virtual NTSTATUS NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) = 0;
    virtual ULONG NonDelegatingAddRef() = 0;
    virtual ULONG NonDelegatingRelease() = 0;

protected:
    ~INonDelegatingUnknown() = default;
};
using PNONDELEGATINGUNKNOWN = INonDelegatingUnknown*;

namespace platform {
// The tag of port-class objects that a create body allocates without naming one.
constexpr ULONG kPortClassObjectTag = UA_POOL_TAG("PcCr");
}  // namespace platform

class CUnknown : public INonDelegatingUnknown {
public:
    // No outer unknown: the object is its own (its non-delegating unknown).
    explicit CUnknown(PUNKNOWN UnknownOuter);
    virtual ~CUnknown();
    CUnknown(const CUnknown&) = delete;
    CUnknown& operator=(const CUnknown&) = delete;

    PUNKNOWN GetOuterUnknown() const { return m_pUnknownOuter; }
    // An IUnknown whose methods are this object's non-delegating ones.
    PUNKNOWN GetNonDelegatingUnknown() { return &m_nonDelegatingUnknown; }
    // The count as it stands; for tests and traces.
    LONG GetReferenceCount() const { return __atomic_load_n(&m_lRefCount, __ATOMIC_SEQ_CST); }

    // IID_IUnknown gives the non-delegating unknown; any other identifier a null
    // pointer and STATUS_INVALID_PARAMETER. Derived objects answer their own
    // interfaces first and call this for the rest.
    NTSTATUS NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) override;
    ULONG NonDelegatingAddRef() override;
    // At 0 the object deletes itself. A release with no reference left stops the
    // machine (UNKNOWN_RELEASE_UNDERFLOW).
    ULONG NonDelegatingRelease() override;

    // Null when the pool refuses; the new-expression then constructs nothing.
    static void* operator new(size_t size, POOL_TYPE poolType, ULONG tag) noexcept;
    static void* operator new(size_t size, POOL_TYPE poolType) noexcept;
    static void* operator new(size_t, void* block) noexcept { return block; }
    static void operator delete(void* block);
    static void operator delete(void* block, POOL_TYPE, ULONG) noexcept;
    static void operator delete(void* block, POOL_TYPE) noexcept;
    static void operator delete(void*, void*) noexcept {}

private:
    class NonDelegatingUnknown final : public IUnknown {
    public:
        explicit NonDelegatingUnknown(CUnknown* owner) : owner_(owner) {}
        HRESULT QueryInterface(REFIID riid, void** ppvObject) override {
            return owner_->NonDelegatingQueryInterface(riid, ppvObject);
        }
        ULONG AddRef() override { return owner_->NonDelegatingAddRef(); }
        ULONG Release() override { return owner_->NonDelegatingRelease(); }

    private:
        CUnknown* owner_;
    };

    NonDelegatingUnknown m_nonDelegatingUnknown;
    LONG m_lRefCount;
    PUNKNOWN m_pUnknownOuter;
};

// In an object's class: the non-delegating query it defines, and the IUnknown
// methods of all its interfaces, forwarded to the outer unknown.
#define DECLARE_STD_UNKNOWN()                                                          \
    NTSTATUS NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) override; \
    HRESULT QueryInterface(REFIID InterfaceId, void** Interface) override {             \
        return GetOuterUnknown()->QueryInterface(InterfaceId, Interface);              \
    }                                                                                  \
    ULONG AddRef() override { return GetOuterUnknown()->AddRef(); }                    \
    ULONG Release() override { return GetOuterUnknown()->Release(); }

#define DEFINE_STD_CONSTRUCTOR(Class) \
    explicit Class(PUNKNOWN UnknownOuter) : CUnknown(UnknownOuter) {}

// The object as one of its interfaces, for a query's out pointer; both refuse a
// type that is not a base of the object.
#define QICAST(Type) static_cast<PVOID>(static_cast<Type>(this))
#define QICASTUNKNOWN(Type) static_cast<PVOID>(static_cast<PUNKNOWN>(static_cast<Type>(this)))

// A create function: (out unknown, class id, outer unknown, pool type).
using PFNCREATEINSTANCE = NTSTATUS (*)(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN OuterUnknown,
                                       POOL_TYPE PoolType);

// The body of a create function: allocates the object, hands it out as `base`
// with one reference taken through that interface (on the outer unknown when
// there is one), or returns STATUS_INSUFFICIENT_RESOURCES.
#define STD_CREATE_BODY_WITH_TAG_(Class, ppUnknown, pUnknownOuter, poolType, tag, base) \
    do {                                                                                \
        Class* created_ = new (poolType, tag) Class(pUnknownOuter);                     \
        if (created_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;                  \
        *(ppUnknown) = static_cast<PUNKNOWN>(static_cast<base>(created_));              \
        (*(ppUnknown))->AddRef();                                                       \
        return STATUS_SUCCESS;                                                          \
    } while (false)
#define STD_CREATE_BODY_WITH_TAG(Class, ppUnknown, pUnknownOuter, poolType, tag) \
    STD_CREATE_BODY_WITH_TAG_(Class, ppUnknown, pUnknownOuter, poolType, tag, PUNKNOWN)
#define STD_CREATE_BODY_(Class, ppUnknown, pUnknownOuter, poolType, base) \
    STD_CREATE_BODY_WITH_TAG_(Class, ppUnknown, pUnknownOuter, poolType, platform::kPortClassObjectTag, base)
#define STD_CREATE_BODY(Class, ppUnknown, pUnknownOuter, poolType) \
    STD_CREATE_BODY_(Class, ppUnknown, pUnknownOuter, poolType, PUNKNOWN)
