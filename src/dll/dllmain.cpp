// Pellarin.DLL assembled: its object map, the application object that the
// class library drives from DllMain, and the two exports through which COM
// reaches the server. (DllRegisterServer and DllUnregisterServer are the
// registration layer's.)
#include "classlib/afx.h"
#include "handler/handler.h"
#include "server/guarded.h"
#include "server/module.h"

namespace {

ObjectMapEntry g_ObjectMap[] = {
    kDFUShellExtEntry,
    {},
};

class CServerApp : public CWinApp {
public:
    CServerApp() : CWinApp(nullptr) {}

    BOOL InitInstance() override {
        g_Module.m_dwRecordSize = kServerModuleRecordSize;
        g_Module.Startup(g_ObjectMap, m_hInstance);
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
    CModuleStateScope state;
    if (AfxDllCanUnloadNow() != S_OK) return S_FALSE;
    return g_Module.m_nServerLocks == 0 ? S_OK : S_FALSE;
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    return GuardedCall(L"DllGetClassObject", [&] { return g_Module.FetchClassObject(rclsid, riid, ppv); });
}
