// The shared, lazily loaded type information of IDFUShellExt with its name
// cache; the handler's IDispatch operations are served from it.
#pragma once

#include <windows.h>
#include <oaidl.h>

struct NameCacheEntry {
    BSTR name;      // owned; null when it could not be read
    LONG length;    // SysStringLen of name
    DISPID dispid;
};

class TypeInfoHolder {
public:
    const IID* m_pInterfaceId;
    const GUID* m_pLibraryId;
    WORD m_wMajorVersion;
    WORD m_wMinorVersion;
    ITypeInfo* m_pTypeInfo;
    NameCacheEntry* m_pNameCache;
    LONG m_nNameCount;

    HRESULT EnsureLoaded(LCID lcid);
    HRESULT CopyTypeInfo(LCID lcid, ITypeInfo** ppTypeInfo);
    HRESULT MapNames(LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId);
    void BuildNameCache(ITypeInfo* pTypeInfo);
    static void ClearTypeInfo(void* pHolder);
};

extern TypeInfoHolder g_TypeInfoHolder;
