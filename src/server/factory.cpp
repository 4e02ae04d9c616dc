#include "server/factory.h"

#include <new>

#include "base/own.h"
#include "server/lookup.h"
#include "server/module.h"

namespace {

// The class object. Its first reference is the one that the object map's
// cache holds and does not count as a lock on the module; the first client
// reference takes one lock and the last client reference gives it back.
class CHandlerFactory final : public IClassFactory {
public:
    explicit CHandlerFactory(InstanceCreator pfnMakeInstance) : m_pfnMakeInstance(pfnMakeInstance) {
        InitializeCriticalSection(&m_csCount);
    }
    ~CHandlerFactory() { DeleteCriticalSection(&m_csCount); }
    CHandlerFactory(const CHandlerFactory&) = delete;
    CHandlerFactory& operator=(const CHandlerFactory&) = delete;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        return LookUpInterface(this, s_InterfaceMap, riid, ppv);
    }

    STDMETHODIMP_(ULONG) AddRef() override {
        CriticalSectionScope lock(m_csCount);
        LONG n = InterlockedIncrement(&m_nRefs);
        if (n == 2) g_Module.Lock();
        return static_cast<ULONG>(n);
    }

    STDMETHODIMP_(ULONG) Release() override {
        LONG n;
        {
            CriticalSectionScope lock(m_csCount);
            InterlockedDecrement(&m_nRefs);
            n = m_nRefs;
            // The lock goes with the 2-to-1 step inside the section, so that no
            // AddRef on another thread sees the count and the lock disagree.
            if (n == 1) g_Module.Unlock();
        }
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }

    STDMETHODIMP CreateInstance(IUnknown* pOuter, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (pOuter && !IsEqualIID(riid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
        return m_pfnMakeInstance(pOuter, riid, ppv);
    }

    STDMETHODIMP LockServer(BOOL fLock) override {
        if (fLock) g_Module.Lock();
        else g_Module.Unlock();
        return S_OK;
    }

    LONG volatile m_nRefs = 0;
    CRITICAL_SECTION m_csCount;
    InstanceCreator m_pfnMakeInstance;

    static const InterfaceMapEntry s_InterfaceMap[];
};

const InterfaceMapEntry CHandlerFactory::s_InterfaceMap[] = {
    {&IID_IClassFactory, InterfaceOffset<IClassFactory, CHandlerFactory>(), kInterfaceAtOffset},
    {nullptr, 0, 0},
};

}  // namespace

HRESULT MakeHandlerFactory(InstanceCreator pfnMakeInstance, REFIID riid, void** ppv) {
    return MakeObject<CHandlerFactory>(riid, ppv, pfnMakeInstance);
}
