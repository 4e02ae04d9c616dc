// A DLL loaded into the test program and its exports, found by name.
#pragma once

#include <windows.h>

#include <string>

#include "base/own.h"

// The export as a function of type F (such as HRESULT STDAPICALLTYPE()); null
// when the module is null or has no such export.
template <class F>
F* FindExport(HMODULE hModule, const char* name) {
    return hModule ? reinterpret_cast<F*>(reinterpret_cast<void*>(GetProcAddress(hModule, name))) : nullptr;
}

// Loaded until Unload or the owner goes.
class LoadedDll {
public:
    // flags are LoadLibraryExW's: by default the DLL's own folder is searched
    // for the DLLs it imports, so a Pellarin.DLL binds to the Ostrel.dll
    // beside it.
    explicit LoadedDll(const std::wstring& path, DWORD flags = LOAD_WITH_ALTERED_SEARCH_PATH)
        : m_module(LoadLibraryExW(path.c_str(), nullptr, flags)) {}

    bool Loaded() const { return static_cast<bool>(m_module); }
    HMODULE Handle() const { return m_module.get(); }
    template <class F>
    F* Export(const char* name) const {
        return FindExport<F>(m_module.get(), name);
    }
    void Unload() { m_module.reset(); }

private:
    UniqueHModule m_module;
};

// A COM server DLL, called through its four exports as COM and regsvr32 call
// them. A missing export answers E_UNEXPECTED.
class ServerDll {
public:
    explicit ServerDll(const std::wstring& path);

    // Loaded, with all four exports.
    bool Loaded() const;
    HMODULE Handle() const { return m_dll.Handle(); }
    HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) const {
        return m_pfnGetClassObject ? m_pfnGetClassObject(rclsid, riid, ppv) : E_UNEXPECTED;
    }
    HRESULT CanUnloadNow() const { return m_pfnCanUnloadNow ? m_pfnCanUnloadNow() : E_UNEXPECTED; }
    HRESULT Register() const { return m_pfnRegister ? m_pfnRegister() : E_UNEXPECTED; }
    HRESULT Unregister() const { return m_pfnUnregister ? m_pfnUnregister() : E_UNEXPECTED; }
    void Unload();

private:
    using GetClassObjectFunction = HRESULT STDAPICALLTYPE(REFCLSID, REFIID, void**);
    using PlainFunction = HRESULT STDAPICALLTYPE();

    LoadedDll m_dll;
    GetClassObjectFunction* m_pfnGetClassObject = nullptr;
    PlainFunction* m_pfnCanUnloadNow = nullptr;
    PlainFunction* m_pfnRegister = nullptr;
    PlainFunction* m_pfnUnregister = nullptr;
};
