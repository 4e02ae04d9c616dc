// The application object that the class library drives from DllMain, and the
// two exports through which COM reaches the server.
#include "classlib/afx.h"
#include "engine/ostrel.h"
#include "server/module.h"

namespace {

class CServerApp : public CWinApp {
public:
    CServerApp() : CWinApp(nullptr) {}

    BOOL InitInstance() override {
        g_Module.m_dwRecordSize = kServerModuleRecordSize;
        g_Module.Startup(g_ObjectMap, m_hInstance);
        // The engine's one initialisation; it has no closing call.
        Ostrel::InitDLL();
        return CWinApp::InitInstance();
    }

    int ExitInstance() override {
        g_Module.Shutdown();
        return CWinApp::ExitInstance();
    }
};

CServerApp theApp;

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID) {
    return AfxDllMain(hInstance, dwReason);
}

STDAPI DllCanUnloadNow() {
    AFX_MAINTAIN_STATE2 guard(AfxGetStaticModuleState());
    if (AfxDllCanUnloadNow() != S_OK) return S_FALSE;
    return g_Module.m_nServerLocks == 0 ? S_OK : S_FALSE;
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    return g_Module.FetchClassObject(rclsid, riid, ppv);
}
