// The module record, the object map and the termination list: the COM server
// frame's process-wide state.
#pragma once

#include <windows.h>
#include <ole2.h>

typedef HRESULT (*InstanceCreator)(IUnknown* pOuter, REFIID riid, void** ppv);

enum class CategoryKind : int {
    End = 0,  // ends a table
    Implemented = 1,
    Required = 2,
};

// One row of a class's component-category table.
struct CategoryEntry {
    CategoryKind categoryKind;
    const GUID* pCategoryId;
};

// One class of the server. Rows are written with designated initialisers; an
// all-null row ends the map.
struct ObjectMapEntry {
    const CLSID* pClassId;
    HRESULT (*pfnRegisterClass)(BOOL bRegister);
    HRESULT (*pfnMakeClassObject)(InstanceCreator pfnMakeInstance, REFIID riid, void** ppv);
    InstanceCreator pfnMakeInstance;
    IUnknown* pClassObject;  // cached class object, one reference
    const wchar_t* (*pfnDescription)();  // non-null text: registered by other means
    const CategoryEntry* (*pfnCategories)();
    void (*pfnClassHook)(BOOL bStarting);  // at Startup (TRUE) and Shutdown (FALSE)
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

// The one module record of this DLL. Its object map is the DLL's own.
extern CServerModule g_Module;
