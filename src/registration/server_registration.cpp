// DllRegisterServer and DllUnregisterServer: the approval-list value, the
// classes of the object map with their registry scripts and component
// categories, and the type library bound into the DLL.
#include "registration/server_registration.h"

#include <comcat.h>

#include "server/guids.h"

namespace {

constexpr wchar_t kApprovedKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";
// The value's text is the one the shell's list has always carried for this class.
constexpr wchar_t kApprovedText[] = L"CTxtInfoShlExt extension";

// The top bit of GetVersion's result is set on the Windows 95 family only.
bool IsNtFamily() { return (GetVersion() & 0x80000000u) == 0; }

// Entries that describe themselves are registered by other means and passed over.
bool HasOwnDescription(const ObjectMapEntry& entry) {
    return entry.pfnDescription != nullptr && entry.pfnDescription() != nullptr;
}

typedef HRESULT(WINAPI* UnRegisterTypeLibFn)(REFGUID, WORD, WORD, LCID, SYSKIND);

}  // namespace

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer() {
    if (IsNtFamily()) {
        HKEY hKey = nullptr;
        // The list belongs to the shell: it is opened, never created.
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kApprovedKey, 0, KEY_SET_VALUE, &hKey) != ERROR_SUCCESS)
            return E_ACCESSDENIED;
        LONG lResult = RegSetValueExW(hKey, kClsidText, 0, REG_SZ, reinterpret_cast<const BYTE*>(kApprovedText),
                                      sizeof(kApprovedText));
        RegCloseKey(hKey);
        if (lResult != ERROR_SUCCESS)
            return E_ACCESSDENIED;
    }
    return RegisterAllClasses(&g_Module, TRUE);
}

extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer() {
    if (IsNtFamily()) {
        HKEY hKey = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kApprovedKey, 0, KEY_SET_VALUE, &hKey) == ERROR_SUCCESS) {
            RegDeleteValueW(hKey, kClsidText);
            RegCloseKey(hKey);
        }
    }
    return UnregisterAllClasses(&g_Module, TRUE);
}

HRESULT RegisterAllClasses(CServerModule* pModule, BOOL bRegisterTypeLib) {
    for (ObjectMapEntry* pEntry = pModule->m_pObjectMap; pEntry->pClassId != nullptr; ++pEntry) {
        if (HasOwnDescription(*pEntry))
            continue;
        HRESULT hr = pEntry->pfnRegisterClass(TRUE);
        if (FAILED(hr))
            return hr;
        if (pModule->m_dwRecordSize == kServerModuleRecordSize) {
            const CategoryEntry* pCategories = pEntry->pfnCategories ? pEntry->pfnCategories() : nullptr;
            hr = UpdateClassCategories(*pEntry->pClassId, pCategories, TRUE);
            if (FAILED(hr))
                return hr;
        }
    }
    return bRegisterTypeLib ? RegisterModuleTypeLibrary(pModule) : S_OK;
}

HRESULT UnregisterAllClasses(CServerModule* pModule, BOOL bUnregisterTypeLib) {
    for (ObjectMapEntry* pEntry = pModule->m_pObjectMap; pEntry->pClassId != nullptr; ++pEntry) {
        if (HasOwnDescription(*pEntry))
            continue;
        pEntry->pfnRegisterClass(FALSE);
        if (pModule->m_dwRecordSize == kServerModuleRecordSize && pEntry->pfnCategories)
            UpdateClassCategories(*pEntry->pClassId, pEntry->pfnCategories(), FALSE);
    }
    if (bUnregisterTypeLib)
        UnregisterModuleTypeLibrary(pModule);
    return S_OK;
}

HRESULT UpdateClassCategories(REFCLSID rclsid, const CategoryEntry* pCategories, BOOL bRegister) {
    if (pCategories == nullptr)
        return S_OK;
    ICatRegister* pRegister = nullptr;
    // Without the system's categories manager the categories are simply left alone.
    if (FAILED(CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER, IID_ICatRegister,
                                reinterpret_cast<void**>(&pRegister))))
        return S_OK;
    for (const CategoryEntry* pCat = pCategories; pCat->categoryKind != 0; ++pCat) {
        CATID catid = *pCat->pCategoryId;
        if (bRegister) {
            HRESULT hr = pCat->categoryKind == 1 ? pRegister->RegisterClassImplCategories(rclsid, 1, &catid)
                                                 : pRegister->RegisterClassReqCategories(rclsid, 1, &catid);
            if (FAILED(hr)) {
                pRegister->Release();
                return hr;
            }
        } else if (pCat->categoryKind == 1) {
            pRegister->UnRegisterClassImplCategories(rclsid, 1, &catid);
        } else {
            pRegister->UnRegisterClassReqCategories(rclsid, 1, &catid);
        }
    }
    pRegister->Release();
    return S_OK;
}

HRESULT LoadModuleTypeLibrary(CServerModule* pModule, ITypeLib** ppTypeLib, BSTR* pbstrPath) {
    *ppTypeLib = nullptr;
    *pbstrPath = nullptr;
    // Room for the module's path (at most MAX_PATH units) and the ".tlb" that may replace its end.
    wchar_t szPath[MAX_PATH + 8] = {};
    GetModuleFileNameW(pModule->m_hTypeLibInstance, szPath, MAX_PATH);

    ITypeLib* pTypeLib = nullptr;
    // Given a DLL's path, LoadTypeLib reads the DLL's TYPELIB resource 1.
    HRESULT hr = LoadTypeLib(szPath, &pTypeLib);
    if (FAILED(hr)) {
        // No type library inside: try a .tlb file of the same name beside it.
        wchar_t* pDot = wcsrchr(szPath, L'.');
        if (pDot == nullptr)
            pDot = szPath + wcslen(szPath);
        wcscpy(pDot, L".tlb");
        hr = LoadTypeLib(szPath, &pTypeLib);
        if (FAILED(hr))
            return hr;
    }
    BSTR bstrPath = SysAllocString(szPath);
    if (bstrPath == nullptr) {
        pTypeLib->Release();
        return E_OUTOFMEMORY;
    }
    *ppTypeLib = pTypeLib;
    *pbstrPath = bstrPath;
    return S_OK;
}

HRESULT RegisterModuleTypeLibrary(CServerModule* pModule) {
    ITypeLib* pTypeLib = nullptr;
    BSTR bstrPath = nullptr;
    HRESULT hr = LoadModuleTypeLibrary(pModule, &pTypeLib, &bstrPath);
    if (FAILED(hr))
        return hr;

    // The help directory is the type library's folder, with its trailing separator.
    wchar_t szHelpDir[MAX_PATH + 8] = {};
    UINT nCut = 0;
    for (UINT i = 0; bstrPath[i] != L'\0'; ++i) {
        if (bstrPath[i] == L'\\' || bstrPath[i] == L'/' || bstrPath[i] == L':')
            nCut = i + 1;
    }
    wcsncpy(szHelpDir, bstrPath, nCut);
    szHelpDir[nCut] = L'\0';

    hr = RegisterTypeLib(pTypeLib, bstrPath, szHelpDir);
    pTypeLib->Release();
    SysFreeString(bstrPath);
    return hr;
}

HRESULT UnregisterModuleTypeLibrary(CServerModule* pModule) {
    ITypeLib* pTypeLib = nullptr;
    BSTR bstrPath = nullptr;
    HRESULT hr = LoadModuleTypeLibrary(pModule, &pTypeLib, &bstrPath);
    if (FAILED(hr))
        return hr;

    TLIBATTR* pAttr = nullptr;
    if (SUCCEEDED(pTypeLib->GetLibAttr(&pAttr)) && pAttr != nullptr) {
        // Looked up at run time: systems without it keep the registration.
        HMODULE hOleAut = LoadLibraryW(L"oleaut32.dll");
        if (hOleAut != nullptr) {
            auto pfnUnregister =
                reinterpret_cast<UnRegisterTypeLibFn>(reinterpret_cast<void*>(GetProcAddress(hOleAut, "UnRegisterTypeLib")));
            if (pfnUnregister != nullptr)
                pfnUnregister(pAttr->guid, pAttr->wMajorVerNum, pAttr->wMinorVerNum, pAttr->lcid, pAttr->syskind);
            FreeLibrary(hOleAut);
        }
        pTypeLib->ReleaseTLibAttr(pAttr);
    }
    pTypeLib->Release();
    SysFreeString(bstrPath);
    return hr;
}
