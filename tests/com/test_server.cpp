// A small in-process server built on the kit: one counting class, one whose
// creation is refused.
#include "tests/com/test_server.h"

#include <new>

#include "platform/com/combase.h"

namespace {

class CTestCounter final : public ITestCounter, public CUnknown {
public:
    explicit CTestCounter(LPUNKNOWN outer) : CUnknown(outer) {}
    DECLARE_IUNKNOWN

    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        if (ppv != nullptr && IsEqualIID(riid, IID_ITestCounter)) {
            *ppv = static_cast<ITestCounter*>(this);
            AddRef();
            return S_OK;
        }
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    LONG Next() override { return ++value_; }

    static CUnknown* Create(LPUNKNOWN outer, HRESULT*) { return new CTestCounter(outer); }

private:
    LONG value_ = 0;
};

CUnknown* CreateRefused(LPUNKNOWN, HRESULT*) { return nullptr; }

}  // namespace

CFactoryTemplate g_Templates[] = {
    {u"TestCounter", &CLSID_TestCounter, CTestCounter::Create},
    {u"TestRefusing", &CLSID_TestRefusing, CreateRefused},
};
int g_cTemplates = 2;

UA_MODULE_EXPORT LONG TestServerObjects() { return CBaseObject::ObjectsActive(); }

// Allocates `bytes` with the module's operator new; false when it threw std::bad_alloc.
char* volatile g_allocated = nullptr;  // keeps the allocation from being elided

UA_MODULE_EXPORT bool TestServerAllocate(size_t bytes) {
    try {
        g_allocated = new char[bytes];
        delete[] g_allocated;
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}
