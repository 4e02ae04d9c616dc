/*
 * Holds the server's process-wide state, and Startup must run first: it stores the object map and
 * instance, creates both critical sections and calls each class hook with TRUE. FetchClassObject
 * then builds and caches one class object per CLSID. Shutdown drops those cached references, calls
 * the hooks with FALSE and drains the list that AddTerminationCallback fills.
 */
#include "server/module.h"

#include <cstring>
#include <new>
#include <utility>

#include "base/own.h"

// All zero until InitInstance fills it and Startup starts it.
CServerModule g_Module;

HRESULT CServerModule::Startup(ObjectMapEntry* pObjectMap, HINSTANCE hInstance) {
    m_pObjectMap = pObjectMap;
    m_nServerLocks = 0;
    m_hDllInstance = hInstance;
    // Type-library loading reads from this instance's file, so by default the library comes from
    // the DLL itself.
    m_hTypeLibInstance = hInstance;
    m_pTerminationList = nullptr;
    InitializeCriticalSection(&m_csModule);
    InitializeCriticalSection(&m_csClassObjects);
    for (ObjectMapEntry* p = m_pObjectMap; p && p->pClassId; ++p)
        if (p->pfnClassHook) p->pfnClassHook(TRUE);
    return S_OK;
}

HRESULT CServerModule::Shutdown() {
    for (ObjectMapEntry* p = m_pObjectMap; p && p->pClassId; ++p) {
        // The map's cache owned this reference.
        ComPtr<IUnknown> cached;
        cached.attach(std::exchange(p->pClassObject, nullptr));
        cached.reset();
        if (p->pfnClassHook) p->pfnClassHook(FALSE);
    }
    DeleteCriticalSection(&m_csModule);
    DeleteCriticalSection(&m_csClassObjects);
    // Newest first, so that clean-up runs in the reverse order of set-up.
    while (TerminationNode* pNode = m_pTerminationList) {
        m_pTerminationList = pNode->pNext;
        pNode->pfnCallback(pNode->pData);
        delete pNode;
    }
    return S_OK;
}

HRESULT CServerModule::AddTerminationCallback(TerminationCallback pfnCallback, void* pData) {
    TerminationNode* pNode = nullptr;
    try {
        pNode = new (std::nothrow) TerminationNode;
    } catch (...) {
        pNode = nullptr;
    }
    if (!pNode) return E_OUTOFMEMORY;
    pNode->pfnCallback = pfnCallback;
    pNode->pData = pData;
    // Nodes are pushed at the head, which is why Shutdown meets the newest node first.
    CriticalSectionScope lock(m_csModule);
    pNode->pNext = m_pTerminationList;
    m_pTerminationList = pNode;
    return S_OK;
}

HRESULT CServerModule::FetchClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    HRESULT hr = S_OK;
    for (ObjectMapEntry* p = m_pObjectMap; p && p->pClassId; ++p) {
        // Rows without a class-object maker are passed over, so they are never served even when
        // their CLSID matches.
        if (!p->pfnMakeClassObject || std::memcmp(p->pClassId, &rclsid, sizeof(CLSID)) != 0) continue;
        // Tested once without the lock, and again under it, so that two
        // threads asking at once share one class object.
        if (!__atomic_load_n(&p->pClassObject, __ATOMIC_ACQUIRE)) {
            CriticalSectionScope lock(m_csClassObjects);
            if (!p->pClassObject)
                hr = p->pfnMakeClassObject(p->pfnMakeInstance, IID_IUnknown,
                                           reinterpret_cast<void**>(&p->pClassObject));
        }
        if (IUnknown* pClassObject = __atomic_load_n(&p->pClassObject, __ATOMIC_ACQUIRE))
            hr = pClassObject->QueryInterface(riid, ppv);
        break;
    }
    // An unknown CLSID leaves hr at S_OK with ppv null, which becomes CLASS_E_CLASSNOTAVAILABLE. A
    // failing maker or QueryInterface returns its own error instead.
    if (!*ppv && hr == S_OK) return CLASS_E_CLASSNOTAVAILABLE;
    return hr;
}
