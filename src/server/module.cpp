#include "server/module.h"

#include "server/factory.h"
#include "server/guids.h"

#include <cstring>
#include <new>

// Registration of the class through its registry script (the registration code).
HRESULT ApplyHandlerScript(BOOL bRegister);

namespace {
const wchar_t* NoDescription() { return nullptr; }
const CategoryEntry* NoCategories() { return nullptr; }
void NoClassHook(BOOL) {}
}  // namespace

// All zero until InitInstance fills it and Startup starts it.
CServerModule g_Module;

ObjectMapEntry g_ObjectMap[] = {
    {&CLSID_DFUShellExt, ApplyHandlerScript, MakeHandlerFactory, MakeHandler, nullptr, NoDescription, NoCategories,
     NoClassHook},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

HRESULT CServerModule::Startup(ObjectMapEntry* pObjectMap, HINSTANCE hInstance) {
    m_pObjectMap = pObjectMap;
    m_nServerLocks = 0;
    m_hDllInstance = hInstance;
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
        if (p->pClassObject) {
            p->pClassObject->Release();
            p->pClassObject = nullptr;
        }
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
    EnterCriticalSection(&m_csModule);
    pNode->pNext = m_pTerminationList;
    m_pTerminationList = pNode;
    LeaveCriticalSection(&m_csModule);
    return S_OK;
}

HRESULT CServerModule::FetchClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    HRESULT hr = S_OK;
    for (ObjectMapEntry* p = m_pObjectMap; p && p->pClassId; ++p) {
        if (!p->pfnMakeClassObject || std::memcmp(p->pClassId, &rclsid, sizeof(CLSID)) != 0) continue;
        // Tested once without the lock, and again under it, so that two
        // threads asking at once share one class object.
        if (!__atomic_load_n(&p->pClassObject, __ATOMIC_ACQUIRE)) {
            EnterCriticalSection(&m_csClassObjects);
            if (!p->pClassObject)
                hr = p->pfnMakeClassObject(p->pfnMakeInstance, IID_IUnknown,
                                           reinterpret_cast<void**>(&p->pClassObject));
            LeaveCriticalSection(&m_csClassObjects);
        }
        if (IUnknown* pClassObject = __atomic_load_n(&p->pClassObject, __ATOMIC_ACQUIRE))
            hr = pClassObject->QueryInterface(riid, ppv);
        break;
    }
    if (!*ppv && hr == S_OK) return CLASS_E_CLASSNOTAVAILABLE;
    return hr;
}
