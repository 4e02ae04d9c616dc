#include "server/factory.h"

#include "handler/handler.h"
#include "server/lookup.h"

#include <new>

namespace {

// The class object. Its first reference is the one that the object map's
// cache holds and does not count as a lock on the module; the first client
// reference takes one lock and the last client reference gives it back.
class CHandlerFactory final : public IClassFactory {
public:
    CHandlerFactory() { InitializeCriticalSection(&m_csCount); }
    ~CHandlerFactory() { DeleteCriticalSection(&m_csCount); }
    CHandlerFactory(const CHandlerFactory&) = delete;
    CHandlerFactory& operator=(const CHandlerFactory&) = delete;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        return LookUpInterface(this, s_InterfaceMap, riid, ppv);
    }

    STDMETHODIMP_(ULONG) AddRef() override {
        EnterCriticalSection(&m_csCount);
        LONG n = InterlockedIncrement(&m_nRefs);
        if (n == 2) g_Module.Lock();
        LeaveCriticalSection(&m_csCount);
        return static_cast<ULONG>(n);
    }

    STDMETHODIMP_(ULONG) Release() override {
        EnterCriticalSection(&m_csCount);
        InterlockedDecrement(&m_nRefs);
        LONG n = m_nRefs;
        // The lock goes with the 2-to-1 step inside the section, so that no
        // AddRef on another thread sees the count and the lock disagree.
        if (n == 1) g_Module.Unlock();
        LeaveCriticalSection(&m_csCount);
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
    InstanceCreator m_pfnMakeInstance = nullptr;

    static const InterfaceMapEntry s_InterfaceMap[];
};

const InterfaceMapEntry CHandlerFactory::s_InterfaceMap[] = {
    {&IID_IClassFactory, InterfaceOffset<IClassFactory, CHandlerFactory>(), kInterfaceAtOffset},
    {nullptr, 0, 0},
};

// A handler that is its own COM identity and counts its own references. Used
// only from the apartment that created it, so the count is a plain counter.
class CStandaloneHandler final : public DFUShellExt {
public:
    CStandaloneHandler() { g_Module.Lock(); }
    ~CStandaloneHandler() override { g_Module.Unlock(); }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        return LookUpInterface(static_cast<DFUShellExt*>(this), s_InterfaceMap, riid, ppv);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++m_nRefs); }
    STDMETHODIMP_(ULONG) Release() override {
        LONG n = --m_nRefs;
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }
};

// The handler inside an aggregate: every interface's IUnknown goes to the
// outer object, whose identity it shares. An interface that the outer object
// refuses but the handler offers is still served from the handler's table.
class CContainedHandler final : public DFUShellExt {
public:
    explicit CContainedHandler(IUnknown* pOuter) { m_pOuter = pOuter; }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        HRESULT hr = m_pOuter->QueryInterface(riid, ppv);
        if (SUCCEEDED(hr)) return hr;
        return LookUpInterface(static_cast<DFUShellExt*>(this), s_InterfaceMap, riid, ppv);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return m_pOuter->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return m_pOuter->Release(); }
};

// What an outer object holds when it aggregates the handler: the inner,
// non-delegating IUnknown with its own count, and the contained handler.
// The outer object is not counted.
class CAggregatedHandler final : public IUnknown {
public:
    explicit CAggregatedHandler(IUnknown* pOuter) : m_handler(pOuter) { g_Module.Lock(); }
    virtual ~CAggregatedHandler() { g_Module.Unlock(); }
    CAggregatedHandler(const CAggregatedHandler&) = delete;
    CAggregatedHandler& operator=(const CAggregatedHandler&) = delete;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown)) {
            if (!ppv) return E_POINTER;
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        return LookUpInterface(static_cast<DFUShellExt*>(&m_handler), DFUShellExt::s_InterfaceMap, riid, ppv);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++m_nRefs); }
    STDMETHODIMP_(ULONG) Release() override {
        LONG n = --m_nRefs;
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }

private:
    LONG m_nRefs = 0;
    CContainedHandler m_handler;
};

}  // namespace

HRESULT MakeHandlerFactory(InstanceCreator pfnMakeInstance, REFIID riid, void** ppv) {
    CHandlerFactory* pFactory = nullptr;
    try {
        pFactory = new CHandlerFactory;
    } catch (...) {
        if (ppv) *ppv = nullptr;
        return E_OUTOFMEMORY;
    }
    pFactory->m_pfnMakeInstance = pfnMakeInstance;
    HRESULT hr = pFactory->QueryInterface(riid, ppv);
    if (hr != S_OK) {
        delete pFactory;
        return hr;
    }
    return S_OK;
}

HRESULT MakeStandaloneHandler(REFIID riid, void** ppv) {
    CStandaloneHandler* pHandler = nullptr;
    try {
        pHandler = new CStandaloneHandler;
    } catch (...) {
        if (ppv) *ppv = nullptr;
        return E_OUTOFMEMORY;
    }
    HRESULT hr = pHandler->QueryInterface(riid, ppv);
    if (hr != S_OK) {
        delete pHandler;
        return hr;
    }
    return S_OK;
}

HRESULT MakeAggregatedHandler(IUnknown* pOuter, REFIID riid, void** ppv) {
    CAggregatedHandler* pAggregate = nullptr;
    try {
        pAggregate = new CAggregatedHandler(pOuter);
    } catch (...) {
        if (ppv) *ppv = nullptr;
        return E_OUTOFMEMORY;
    }
    HRESULT hr = pAggregate->QueryInterface(riid, ppv);
    if (hr != S_OK) {
        delete pAggregate;
        return hr;
    }
    return S_OK;
}

HRESULT MakeHandler(IUnknown* pOuter, REFIID riid, void** ppv) {
    return pOuter ? MakeAggregatedHandler(pOuter, riid, ppv) : MakeStandaloneHandler(riid, ppv);
}
