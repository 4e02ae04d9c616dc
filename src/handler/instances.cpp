// The two ways a handler object exists: alone, as its own COM identity, or
// inside an aggregate that an outer object owns.
#include "handler/handler.h"

#include "server/factory.h"
#include "server/lookup.h"
#include "server/module.h"

namespace {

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

HRESULT MakeStandaloneHandler(REFIID riid, void** ppv) { return MakeObject<CStandaloneHandler>(riid, ppv); }

HRESULT MakeAggregatedHandler(IUnknown* pOuter, REFIID riid, void** ppv) {
    return MakeObject<CAggregatedHandler>(riid, ppv, pOuter);
}

HRESULT MakeHandler(IUnknown* pOuter, REFIID riid, void** ppv) {
    return pOuter ? MakeAggregatedHandler(pOuter, riid, ppv) : MakeStandaloneHandler(riid, ppv);
}
