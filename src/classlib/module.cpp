/*
 * Tracks which module's instance and resource handles are in force: a per-thread pointer set by
 * AFX_MAINTAIN_STATE2 guards, falling back to a process-wide state for the executable. AfxDllMain
 * fills in the DLL's own state on attach and runs the most recently constructed application
 * object's InitInstance and ExitInstance under a guard, so resources load from the DLL. A shared
 * object count tells whether the DLL can unload.
 */
#include "classlib/afx.h"

namespace {
// Constant-initialised, so it exists before any static constructor of the
// module runs (the application object's included).
AFX_MODULE_STATE g_moduleState = {nullptr, nullptr, 0};
// The state in force where no guard is active: resources of the executable.
AFX_MODULE_STATE g_processState = {nullptr, nullptr, 0};
thread_local AFX_MODULE_STATE* t_pCurrentState = nullptr;
CWinApp* g_pApp = nullptr;
}  // namespace

AFX_MODULE_STATE* AfxGetStaticModuleState() { return &g_moduleState; }

AFX_MODULE_STATE* AfxGetModuleState() {
    if (t_pCurrentState) return t_pCurrentState;
    // Filled lazily on first use with the executable's handle, which serves as both instance and
    // resource handle.
    if (!g_processState.m_hCurrentResourceHandle) {
        HINSTANCE exe = GetModuleHandleW(nullptr);
        g_processState.m_hCurrentInstanceHandle = exe;
        g_processState.m_hCurrentResourceHandle = exe;
    }
    return &g_processState;
}

// Returns the state it replaced so a caller can restore it; guards nest because each one keeps the
// state it replaced.
AFX_MODULE_STATE* AfxSetModuleState(AFX_MODULE_STATE* pNewState) {
    AFX_MODULE_STATE* prev = t_pCurrentState;
    t_pCurrentState = pNewState;
    return prev;
}

HINSTANCE AfxGetResourceHandle() { return AfxGetModuleState()->m_hCurrentResourceHandle; }

AFX_MAINTAIN_STATE2::AFX_MAINTAIN_STATE2(AFX_MODULE_STATE* pNewState)
    : m_pPrevModuleState(AfxSetModuleState(pNewState)) {}

AFX_MAINTAIN_STATE2::~AFX_MAINTAIN_STATE2() { AfxSetModuleState(m_pPrevModuleState); }

void AfxOleLockApp() { InterlockedIncrement(&g_moduleState.m_nObjectCount); }
void AfxOleUnlockApp() { InterlockedDecrement(&g_moduleState.m_nObjectCount); }

// S_OK only once every AfxOleLockApp has been matched by an AfxOleUnlockApp.
HRESULT AfxDllCanUnloadNow() { return g_moduleState.m_nObjectCount == 0 ? S_OK : S_FALSE; }

CWinApp::CWinApp(const wchar_t* pszAppName) : m_pszAppName(pszAppName) { g_pApp = this; }
CWinApp::~CWinApp() {
    if (g_pApp == this) g_pApp = nullptr;
}
BOOL CWinApp::InitInstance() { return TRUE; }
int CWinApp::ExitInstance() { return 0; }

BOOL AfxDllMain(HINSTANCE hInstance, DWORD dwReason) {
    if (dwReason == DLL_PROCESS_ATTACH) {
        g_moduleState.m_hCurrentInstanceHandle = hInstance;
        g_moduleState.m_hCurrentResourceHandle = hInstance;
        AFX_MAINTAIN_STATE2 guard(&g_moduleState);
        CWinApp* app = g_pApp;
        if (!app) return TRUE;
        app->m_hInstance = hInstance;
        if (!app->InitInstance()) {
            app->ExitInstance();
            return FALSE;
        }
        return TRUE;
    }
    if (dwReason == DLL_PROCESS_DETACH) {
        AFX_MAINTAIN_STATE2 guard(&g_moduleState);
        if (g_pApp) g_pApp->ExitInstance();
    }
    return TRUE;
}
