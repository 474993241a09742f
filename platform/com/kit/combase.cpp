// The kit's objects, compiled into each module that serves COM classes.
#include "platform/com/combase.h"

#include <new>

namespace platform::usercom {

namespace {
// Per module: the kit is linked into each one, with its symbols hidden.
std::atomic<LONG> g_objectsActive{0};
std::atomic<LONG> g_locksActive{0};
}  // namespace

CBaseObject::CBaseObject() { g_objectsActive.fetch_add(1); }
CBaseObject::~CBaseObject() { g_objectsActive.fetch_sub(1); }
LONG CBaseObject::ObjectsActive() { return g_objectsActive.load(); }

CUnknown::CUnknown(LPUNKNOWN outer) : inner_(this), owner_(outer != nullptr ? outer : &inner_) {}

CUnknown::~CUnknown() = default;

HRESULT CUnknown::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown)) {
        *ppv = static_cast<IUnknown*>(&inner_);
        NonDelegatingAddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG CUnknown::NonDelegatingAddRef() { return static_cast<ULONG>(refCount_.fetch_add(1) + 1); }

ULONG CUnknown::NonDelegatingRelease() {
    LONG count = refCount_.fetch_sub(1) - 1;
    if (count == 0) {
        // Held at 1 while the object goes, so that a query and release made by
        // its destructor cannot delete it a second time.
        refCount_.store(1);
        delete this;
        return 0;
    }
    return static_cast<ULONG>(count < 0 ? 0 : count);
}

CClassFactory::CClassFactory(const CFactoryTemplate* factoryTemplate) : template_(factoryTemplate) {}

HRESULT CClassFactory::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG CClassFactory::AddRef() { return static_cast<ULONG>(refCount_.fetch_add(1) + 1); }

ULONG CClassFactory::Release() {
    LONG count = refCount_.fetch_sub(1) - 1;
    if (count == 0) delete this;
    return static_cast<ULONG>(count < 0 ? 0 : count);
}

HRESULT CClassFactory::CreateInstance(LPUNKNOWN outer, REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    // An aggregated object hands its outer only its inner unknown.
    if (outer != nullptr && !IsEqualIID(riid, IID_IUnknown)) return E_NOINTERFACE;
    HRESULT hr = S_OK;
    CUnknown* object = nullptr;
    try {
        object = template_->CreateInstance(outer, &hr);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    if (object == nullptr) return FAILED(hr) ? hr : E_OUTOFMEMORY;
    if (FAILED(hr)) {
        delete object;
        return hr;
    }
    // The query takes the caller's reference; a refused query leaves the
    // object at 0 here, and the release deletes it.
    object->NonDelegatingAddRef();
    hr = object->NonDelegatingQueryInterface(riid, ppv);
    object->NonDelegatingRelease();
    return hr;
}

HRESULT CClassFactory::LockServer(BOOL lock) {
    if (lock) {
        g_locksActive.fetch_add(1);
    } else {
        g_locksActive.fetch_sub(1);
    }
    return S_OK;
}

LONG CClassFactory::LocksActive() { return g_locksActive.load(); }

HRESULT GetClassObjectFrom(const CFactoryTemplate* templates, int count, REFCLSID clsid, REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory)) return E_NOINTERFACE;
    for (int i = 0; i < count; ++i) {
        if (!templates[i].IsClassID(clsid)) continue;
        auto* factory = new (std::nothrow) CClassFactory(&templates[i]);
        if (factory == nullptr) return E_OUTOFMEMORY;
        return factory->QueryInterface(riid, ppv);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT CanUnloadNow() { return CBaseObject::ObjectsActive() == 0 && CClassFactory::LocksActive() == 0 ? S_OK : S_FALSE; }

}  // namespace platform::usercom

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    return platform::usercom::GetClassObjectFrom(g_Templates, g_cTemplates, rclsid, riid, ppv);
}

STDAPI DllCanUnloadNow() { return platform::usercom::CanUnloadNow(); }
