/*
 * Loads a COM server DLL and looks up its four exports once, at construction; a missing export
 * stays null, and Loaded then reports false.
 */
#include "common/dll.h"

ServerDll::ServerDll(const std::wstring& path)
    : m_dll(path),
      m_pfnGetClassObject(m_dll.Export<GetClassObjectFunction>("DllGetClassObject")),
      m_pfnCanUnloadNow(m_dll.Export<PlainFunction>("DllCanUnloadNow")),
      m_pfnRegister(m_dll.Export<PlainFunction>("DllRegisterServer")),
      m_pfnUnregister(m_dll.Export<PlainFunction>("DllUnregisterServer")) {}

bool ServerDll::Loaded() const {
    return m_dll.Loaded() && m_pfnGetClassObject && m_pfnCanUnloadNow && m_pfnRegister && m_pfnUnregister;
}

void ServerDll::Unload() {
    // Cleared before the module goes, so later calls answer E_UNEXPECTED instead of calling into
    // it.
    m_pfnGetClassObject = nullptr;
    m_pfnCanUnloadNow = m_pfnRegister = m_pfnUnregister = nullptr;
    m_dll.Unload();
}
