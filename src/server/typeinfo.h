// Type information of one dual interface, loaded from its registered type
// library on first need and shared by every object, with a cache of member
// names; an object's IDispatch operations are served from it. The interface
// and library are the holder's fields, so the frame knows no class of its own.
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
    bool m_bCleanupRegistered = false;  // ClearTypeInfo is on the termination list

    HRESULT EnsureLoaded(LCID lcid);
    HRESULT CopyTypeInfo(LCID lcid, ITypeInfo** ppTypeInfo);
    HRESULT MapNames(LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId);
    void BuildNameCache(ITypeInfo* pTypeInfo);
    static void ClearTypeInfo(void* pHolder);
};
