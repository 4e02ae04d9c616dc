// The type information of IDFUShellExt, loaded from the registered type library
// on first need and shared by every handler object, with a cache of member
// names for GetIDsOfNames.
#include "server/typeinfo.h"

#include <new>

#include "server/guids.h"
#include "server/module.h"

TypeInfoHolder g_TypeInfoHolder = {&IID_IDFUShellExt, &LIBID_PELLARINLib, 1, 0, nullptr, nullptr, 0};

namespace {

// Once published, m_pTypeInfo and the cache are read without the lock; the
// acquire/release pair makes the cache visible together with the pointer.
ITypeInfo* Published(ITypeInfo* const& pTypeInfo) { return __atomic_load_n(&pTypeInfo, __ATOMIC_ACQUIRE); }

void Publish(ITypeInfo*& pTypeInfo, ITypeInfo* pValue) { __atomic_store_n(&pTypeInfo, pValue, __ATOMIC_RELEASE); }

}  // namespace

HRESULT TypeInfoHolder::EnsureLoaded(LCID lcid) {
    if (Published(m_pTypeInfo) != nullptr)
        return S_OK;

    HRESULT hr = S_OK;
    EnterCriticalSection(&g_Module.m_csModule);
    if (m_pTypeInfo == nullptr) {
        ITypeLib* pTypeLib = nullptr;
        hr = LoadRegTypeLib(*m_pLibraryId, m_wMajorVersion, m_wMinorVersion, lcid, &pTypeLib);
        if (SUCCEEDED(hr)) {
            ITypeInfo* pTypeInfo = nullptr;
            hr = pTypeLib->GetTypeInfoOfGuid(*m_pInterfaceId, &pTypeInfo);
            if (SUCCEEDED(hr)) {
                ITypeInfo* pKept = pTypeInfo;
                ITypeInfo2* pTypeInfo2 = nullptr;
                if (SUCCEEDED(pTypeInfo->QueryInterface(IID_ITypeInfo2, reinterpret_cast<void**>(&pTypeInfo2))) &&
                    pTypeInfo2 != nullptr) {
                    pKept = pTypeInfo2;
                    pTypeInfo->Release();
                }
                BuildNameCache(pKept);
                Publish(m_pTypeInfo, pKept);
                hr = S_OK;
            }
            pTypeLib->Release();
        }
    }
    LeaveCriticalSection(&g_Module.m_csModule);

    // Registered after every attempt; ClearTypeInfo run twice finds nothing to do.
    g_Module.AddTerminationCallback(ClearTypeInfo, this);
    return hr;
}

HRESULT TypeInfoHolder::CopyTypeInfo(LCID lcid, ITypeInfo** ppTypeInfo) {
    HRESULT hr = S_OK;
    if (Published(m_pTypeInfo) == nullptr)
        hr = EnsureLoaded(lcid);
    ITypeInfo* pTypeInfo = Published(m_pTypeInfo);
    *ppTypeInfo = pTypeInfo;
    if (pTypeInfo == nullptr)
        return hr;
    pTypeInfo->AddRef();
    return S_OK;
}

HRESULT TypeInfoHolder::MapNames(LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) {
    HRESULT hr = S_OK;
    if (Published(m_pTypeInfo) == nullptr) {
        hr = EnsureLoaded(lcid);
        if (Published(m_pTypeInfo) == nullptr)
            return hr;
    }
    for (UINT i = 0; i < cNames; ++i) {
        const int nLength = lstrlenW(rgszNames[i]);
        // Newest entry first; the comparison is exact, letter case included.
        LONG j = m_nNameCount - 1;
        for (; j >= 0; --j) {
            const NameCacheEntry& entry = m_pNameCache[j];
            if (entry.name != nullptr && entry.length == nLength &&
                memcmp(entry.name, rgszNames[i], nLength * sizeof(WCHAR)) == 0)
                break;
        }
        if (j >= 0) {
            rgDispId[i] = m_pNameCache[j].dispid;
            continue;
        }
        // Not cached: the type information answers the whole request.
        hr = m_pTypeInfo->GetIDsOfNames(rgszNames, cNames, rgDispId);
        if (FAILED(hr))
            return hr;
    }
    return hr;
}

void TypeInfoHolder::BuildNameCache(ITypeInfo* pTypeInfo) {
    TYPEATTR* pAttr = nullptr;
    if (FAILED(pTypeInfo->GetTypeAttr(&pAttr)) || pAttr == nullptr)
        return;

    m_nNameCount = pAttr->cFuncs;
    m_pNameCache = nullptr;
    if (m_nNameCount > 0) {
        m_pNameCache = new (std::nothrow) NameCacheEntry[m_nNameCount]();
        // Without a cache every name goes to the type information.
        if (m_pNameCache == nullptr)
            m_nNameCount = 0;
    }

    for (LONG i = 0; i < m_nNameCount; ++i) {
        FUNCDESC* pFuncDesc = nullptr;
        if (FAILED(pTypeInfo->GetFuncDesc(i, &pFuncDesc)) || pFuncDesc == nullptr)
            continue;
        BSTR bstrName = nullptr;
        if (SUCCEEDED(pTypeInfo->GetDocumentation(pFuncDesc->memid, &bstrName, nullptr, nullptr, nullptr))) {
            NameCacheEntry& entry = m_pNameCache[i];
            entry.name = bstrName;
            entry.length = static_cast<LONG>(SysStringLen(bstrName));
            entry.dispid = pFuncDesc->memid;
            bstrName = nullptr;
        }
        pTypeInfo->ReleaseFuncDesc(pFuncDesc);
        SysFreeString(bstrName);
    }
    pTypeInfo->ReleaseTypeAttr(pAttr);
}

void TypeInfoHolder::ClearTypeInfo(void* pData) {
    TypeInfoHolder* pHolder = static_cast<TypeInfoHolder*>(pData);
    if (pHolder->m_pTypeInfo != nullptr) {
        pHolder->m_pTypeInfo->Release();
        pHolder->m_pTypeInfo = nullptr;
    }
    if (pHolder->m_pNameCache != nullptr) {
        for (LONG i = 0; i < pHolder->m_nNameCount; ++i)
            SysFreeString(pHolder->m_pNameCache[i].name);
        delete[] pHolder->m_pNameCache;
        pHolder->m_pNameCache = nullptr;
        pHolder->m_nNameCount = 0;
    }
}
