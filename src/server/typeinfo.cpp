// TEMPORARY: a holder that serves no type information, so that the handler
// links until the real type-information holder replaces this file.
#include "server/typeinfo.h"

#include "server/guids.h"

TypeInfoHolder g_TypeInfoHolder = {&IID_IDFUShellExt, &LIBID_PELLARINLib, 1, 0, nullptr, nullptr, 0};

HRESULT TypeInfoHolder::EnsureLoaded(LCID) { return E_NOTIMPL; }

HRESULT TypeInfoHolder::CopyTypeInfo(LCID, ITypeInfo** ppTypeInfo) {
    if (ppTypeInfo) *ppTypeInfo = nullptr;
    return E_NOTIMPL;
}

HRESULT TypeInfoHolder::MapNames(LPOLESTR*, UINT, LCID, DISPID*) { return E_NOTIMPL; }

void TypeInfoHolder::BuildNameCache(ITypeInfo*) {}

void TypeInfoHolder::ClearTypeInfo(void*) {}
