// The class-factory kit of user-mode in-process servers: a non-delegating
// unknown with a reference count and an outer unknown (CUnknown), a count of
// the module's live objects and server locks (CBaseObject), the class factory
// (CClassFactory) and the module's list of classes (CFactoryTemplate), with
// the two exports COM asks a module for (DllGetClassObject, DllCanUnloadNow).
//
// The kit is a static library linked into each module (comkit), as a server
// links its base classes: every module counts its own objects. The kernel's
// port-class objects have a kit of their own (platform/portcls/stdunk.h) with
// the same names; it answers NTSTATUS values and allocates from pool, so the
// two live in different namespaces and a file includes one of them.
//
// A module defines its class list:
//   CFactoryTemplate g_Templates[] = {{u"Name", &CLSID_Thing, CThing::CreateInstance}};
//   int g_cTemplates = 1;
// and the kit's DllGetClassObject serves it.
#pragma once

#include <atomic>

#include "platform/com/com.h"
#include "platform/win32/objbase.h"

// The module's exported entry points: C names, visible from outside the module
// (the kit is built with hidden symbols).
#define UA_MODULE_EXPORT extern "C" __attribute__((visibility("default")))
#define STDAPI UA_MODULE_EXPORT HRESULT STDMETHODCALLTYPE

namespace platform::usercom {

struct INonDelegatingUnknown {
    virtual HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG NonDelegatingAddRef() = 0;
    virtual ULONG NonDelegatingRelease() = 0;
    virtual ~INonDelegatingUnknown() = default;
};

// Counts the module's live objects for DllCanUnloadNow.
class CBaseObject {
public:
    CBaseObject();
    virtual ~CBaseObject();
    CBaseObject(const CBaseObject&) = delete;
    CBaseObject& operator=(const CBaseObject&) = delete;

    static LONG ObjectsActive();
};

class CUnknown : public INonDelegatingUnknown, public CBaseObject {
public:
    // No outer unknown: the object is its own owner.
    explicit CUnknown(LPUNKNOWN outer);
    ~CUnknown() override;

    // IID_IUnknown gives the non-delegating unknown with a reference; anything
    // else E_NOINTERFACE and a null pointer. Objects answer their own
    // interfaces first and call this for the rest.
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    ULONG NonDelegatingAddRef() override;
    // Deletes the object at 0.
    ULONG NonDelegatingRelease() override;

    // Where the interfaces' IUnknown methods go: the outer unknown, or this
    // object's non-delegating unknown.
    LPUNKNOWN GetOwner() const { return owner_; }
    // An IUnknown whose methods are the non-delegating ones.
    LPUNKNOWN GetNonDelegatingUnknown() { return &inner_; }
    LONG GetReferenceCount() const { return refCount_.load(); }

private:
    class Inner final : public IUnknown {
    public:
        explicit Inner(CUnknown* owner) : owner_(owner) {}
        HRESULT QueryInterface(REFIID riid, void** ppv) override { return owner_->NonDelegatingQueryInterface(riid, ppv); }
        ULONG AddRef() override { return owner_->NonDelegatingAddRef(); }
        ULONG Release() override { return owner_->NonDelegatingRelease(); }

    private:
        CUnknown* owner_;
    };

    Inner inner_;
    std::atomic<LONG> refCount_{0};
    LPUNKNOWN owner_;
};

// Makes one object: returns it without a reference, or null (the factory then
// reports E_OUTOFMEMORY). A failure code written to *hr is reported instead and
// the object, when one came back, is deleted.
using LPFNNewCOMObject = CUnknown* (*)(LPUNKNOWN outer, HRESULT* hr);

struct CFactoryTemplate {
    const WCHAR* m_Name;
    const CLSID* m_ClsID;
    LPFNNewCOMObject m_lpfnNew;

    bool IsClassID(REFCLSID clsid) const { return IsEqualCLSID(*m_ClsID, clsid); }
    CUnknown* CreateInstance(LPUNKNOWN outer, HRESULT* hr) const { return m_lpfnNew(outer, hr); }
};

class CClassFactory final : public IClassFactory, public CBaseObject {
public:
    explicit CClassFactory(const CFactoryTemplate* factoryTemplate);

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    // An outer unknown must ask for IID_IUnknown (E_NOINTERFACE otherwise).
    HRESULT CreateInstance(LPUNKNOWN outer, REFIID riid, void** ppv) override;
    HRESULT LockServer(BOOL lock) override;

    // Server locks taken through LockServer and not yet returned.
    static LONG LocksActive();

private:
    ~CClassFactory() override = default;

    const CFactoryTemplate* template_;
    std::atomic<LONG> refCount_{0};
};

// The exports' bodies over a class list, for a module that keeps its own list.
HRESULT GetClassObjectFrom(const CFactoryTemplate* templates, int count, REFCLSID clsid, REFIID riid, void** ppv);
HRESULT CanUnloadNow();

}  // namespace platform::usercom

using platform::usercom::CBaseObject;
using platform::usercom::CClassFactory;
using platform::usercom::CFactoryTemplate;
using platform::usercom::CUnknown;
using platform::usercom::INonDelegatingUnknown;
using platform::usercom::LPFNNewCOMObject;

// The IUnknown methods of an object's interfaces, forwarded to its owner.
#define DECLARE_IUNKNOWN                                                                                         \
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return GetOwner()->QueryInterface(riid, ppv); } \
    ULONG AddRef() override { return GetOwner()->AddRef(); }                                                   \
    ULONG Release() override { return GetOwner()->Release(); }

// Defined by the module: its classes, served by the kit's DllGetClassObject.
extern CFactoryTemplate g_Templates[];
extern int g_cTemplates;

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
STDAPI DllCanUnloadNow();
