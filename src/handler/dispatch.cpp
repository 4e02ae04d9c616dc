// IDFUShellExt has no operations of its own: its automation side is served
// from the type library's description of it, shared by all handlers.
#include "handler/handler.h"

#include "resources/guids.h"
#include "server/guarded.h"
#include "server/typeinfo.h"

// IDFUShellExt in version 1.0 of the product's type library.
TypeInfoHolder g_TypeInfoHolder = {&IID_IDFUShellExt, &LIBID_PELLARINLib, 1, 0, nullptr, nullptr, 0};

// Always one: the type library's description of IDFUShellExt, held in g_TypeInfoHolder.
STDMETHODIMP DFUShellExt::GetTypeInfoCount(UINT* pctinfo) {
    return GuardedCall(L"DFUShellExt::GetTypeInfoCount", [&]() -> HRESULT {
        if (!pctinfo) return E_POINTER;
        *pctinfo = 1;
        return S_OK;
    });
}

// The index is not checked; the description is copied out through the shared holder for the
// caller's locale.
STDMETHODIMP DFUShellExt::GetTypeInfo(UINT, LCID lcid, ITypeInfo** ppTInfo) {
    return GuardedCall(L"DFUShellExt::GetTypeInfo", [&]() -> HRESULT {
        if (!ppTInfo) return E_POINTER;
        return g_TypeInfoHolder.CopyTypeInfo(lcid, ppTInfo);
    });
}

// Name lookup goes straight to the shared holder, with no checks of its own.
STDMETHODIMP DFUShellExt::GetIDsOfNames(REFIID, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) {
    return GuardedCall(L"DFUShellExt::GetIDsOfNames",
                       [&] { return g_TypeInfoHolder.MapNames(rgszNames, cNames, lcid, rgDispId); });
}

STDMETHODIMP DFUShellExt::Invoke(DISPID dispIdMember, REFIID, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                                 VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) {
    return GuardedCall(L"DFUShellExt::Invoke", [&]() -> HRESULT {
        // The description is loaded on first use and kept in the shared holder, so later calls
        // from any handler skip loading; success is judged by the pointer, not by hr.
        if (!g_TypeInfoHolder.m_pTypeInfo) {
            HRESULT hr = g_TypeInfoHolder.EnsureLoaded(lcid);
            if (!g_TypeInfoHolder.m_pTypeInfo) return hr;
        }
        // The handler passes itself as the object, so the type information dispatches the call
        // through its IDispatch vtable.
        return g_TypeInfoHolder.m_pTypeInfo->Invoke(static_cast<IDispatch*>(this), dispIdMember, wFlags,
                                                    pDispParams, pVarResult, pExcepInfo, puArgErr);
    });
}
