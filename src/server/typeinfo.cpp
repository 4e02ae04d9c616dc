#include "server/typeinfo.h"

#include <new>
#include <utility>

#include "base/own.h"
#include "server/module.h"

namespace {

// Once published, m_pTypeInfo and the cache are read without the lock; the
// acquire/release pair makes the cache visible together with the pointer.
ITypeInfo* Published(ITypeInfo* const& pTypeInfo) { return __atomic_load_n(&pTypeInfo, __ATOMIC_ACQUIRE); }

void Publish(ITypeInfo*& pTypeInfo, ITypeInfo* pValue) { __atomic_store_n(&pTypeInfo, pValue, __ATOMIC_RELEASE); }

}  // namespace

HRESULT TypeInfoHolder::EnsureLoaded(LCID lcid) {
    if (Published(m_pTypeInfo) != nullptr)
        return S_OK;

    CriticalSectionScope lock(g_Module.m_csModule);
    if (m_pTypeInfo != nullptr)
        return S_OK;
    // Once per module, on the first attempt: the clean-up runs at Shutdown.
    if (!m_bCleanupRegistered && SUCCEEDED(g_Module.AddTerminationCallback(ClearTypeInfo, this)))
        m_bCleanupRegistered = true;

    ComPtr<ITypeLib> typeLib;
    HRESULT hr = LoadRegTypeLib(*m_pLibraryId, m_wMajorVersion, m_wMinorVersion, lcid, typeLib.put());
    if (FAILED(hr))
        return hr;
    ComPtr<ITypeInfo> typeInfo;
    hr = typeLib->GetTypeInfoOfGuid(*m_pInterfaceId, typeInfo.put());
    if (FAILED(hr))
        return hr;
    // ITypeInfo2 where the library offers it, for clients that ask for more.
    ComPtr<ITypeInfo2> typeInfo2;
    if (SUCCEEDED(typeInfo.query(IID_ITypeInfo2, typeInfo2)) && typeInfo2)
        typeInfo.attach(typeInfo2.detach());
    BuildNameCache(typeInfo.get());
    // The holder owns this reference from here until ClearTypeInfo.
    Publish(m_pTypeInfo, typeInfo.detach());
    return S_OK;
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
    ScopeExit releaseAttr([&] { pTypeInfo->ReleaseTypeAttr(pAttr); });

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
        ScopeExit releaseFunc([&] { pTypeInfo->ReleaseFuncDesc(pFuncDesc); });
        UniqueBstr name;
        if (SUCCEEDED(pTypeInfo->GetDocumentation(pFuncDesc->memid, name.put(), nullptr, nullptr, nullptr))) {
            NameCacheEntry& entry = m_pNameCache[i];
            entry.length = static_cast<LONG>(SysStringLen(name.get()));
            entry.dispid = pFuncDesc->memid;
            entry.name = name.release();  // the cache owns it until ClearTypeInfo
        }
    }
}

void TypeInfoHolder::ClearTypeInfo(void* pData) {
    TypeInfoHolder* pHolder = static_cast<TypeInfoHolder*>(pData);
    // Both were owned by the holder since EnsureLoaded.
    ComPtr<ITypeInfo> typeInfo;
    typeInfo.attach(std::exchange(pHolder->m_pTypeInfo, nullptr));
    if (pHolder->m_pNameCache != nullptr) {
        for (LONG i = 0; i < pHolder->m_nNameCount; ++i)
            UniqueBstr owned(pHolder->m_pNameCache[i].name);
        delete[] pHolder->m_pNameCache;
        pHolder->m_pNameCache = nullptr;
        pHolder->m_nNameCount = 0;
    }
}
