// The module record, the object map and the termination list: the COM server
// frame's process-wide state.
#pragma once

#include <windows.h>
#include <ole2.h>

typedef HRESULT (*InstanceCreator)(IUnknown* pOuter, REFIID riid, void** ppv);

// One row of a class's component-category table; categoryKind 0 ends it.
struct CategoryEntry {
    int categoryKind;  // 1: implemented, any other nonzero: required
    const GUID* pCategoryId;
};

struct ObjectMapEntry {
    const CLSID* pClassId;  // null ends the map
    HRESULT (*pfnRegisterClass)(BOOL bRegister);
    HRESULT (*pfnMakeClassObject)(InstanceCreator pfnMakeInstance, REFIID riid, void** ppv);
    InstanceCreator pfnMakeInstance;
    IUnknown* pClassObject;  // cached class object, one reference
    const wchar_t* (*pfnDescription)();
    const CategoryEntry* (*pfnCategories)();
    void (*pfnClassHook)(BOOL bStarting);
};

typedef void (*TerminationCallback)(void* pData);

struct TerminationNode {
    TerminationCallback pfnCallback;
    void* pData;
    TerminationNode* pNext;  // the next older node
};

class CServerModule {
public:
    DWORD m_dwRecordSize;
    HINSTANCE m_hDllInstance;
    HINSTANCE m_hTypeLibInstance;
    ObjectMapEntry* m_pObjectMap;
    LONG volatile m_nServerLocks;
    CRITICAL_SECTION m_csModule;
    CRITICAL_SECTION m_csClassObjects;
    TerminationNode* m_pTerminationList;

    HRESULT Startup(ObjectMapEntry* pObjectMap, HINSTANCE hInstance);
    HRESULT Shutdown();
    HRESULT AddTerminationCallback(TerminationCallback pfnCallback, void* pData);
    HRESULT FetchClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
    LONG Lock() { return InterlockedIncrement(&m_nServerLocks); }
    LONG Unlock() { return InterlockedDecrement(&m_nServerLocks); }
};

constexpr DWORD kServerModuleRecordSize = 132;

// The one module record and the one object map of this DLL.
extern CServerModule g_Module;
extern ObjectMapEntry g_ObjectMap[];
