// IDFUShellExt has no operations of its own: its automation side is served
// from the type library's description of it, shared by all handlers.
#include "handler/handler.h"

#include "server/guarded.h"
#include "server/typeinfo.h"

STDMETHODIMP DFUShellExt::GetTypeInfoCount(UINT* pctinfo) {
    if (!pctinfo) return E_POINTER;
    *pctinfo = 1;
    return S_OK;
}

STDMETHODIMP DFUShellExt::GetTypeInfo(UINT, LCID lcid, ITypeInfo** ppTInfo) {
    if (!ppTInfo) return E_POINTER;
    return GuardedCall([&] { return g_TypeInfoHolder.CopyTypeInfo(lcid, ppTInfo); });
}

STDMETHODIMP DFUShellExt::GetIDsOfNames(REFIID, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) {
    return GuardedCall([&] { return g_TypeInfoHolder.MapNames(rgszNames, cNames, lcid, rgDispId); });
}

STDMETHODIMP DFUShellExt::Invoke(DISPID dispIdMember, REFIID, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                                 VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) {
    return GuardedCall([&]() -> HRESULT {
        if (!g_TypeInfoHolder.m_pTypeInfo) {
            HRESULT hr = g_TypeInfoHolder.EnsureLoaded(lcid);
            if (!g_TypeInfoHolder.m_pTypeInfo) return hr;
        }
        return g_TypeInfoHolder.m_pTypeInfo->Invoke(static_cast<IDispatch*>(this), dispIdMember, wFlags,
                                                    pDispParams, pVarResult, pExcepInfo, puArgErr);
    });
}
