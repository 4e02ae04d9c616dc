// DllRegisterServer and DllUnregisterServer: the approval-list value, the
// classes of the object map with their registry scripts and component
// categories, and the type library bound into the DLL.
#include "registration/server_registration.h"

#include <comcat.h>

#include "base/own.h"
#include "resources/guids.h"
#include "server/guarded.h"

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

}  // namespace

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer() {
    return GuardedCall(L"DllRegisterServer", []() -> HRESULT {
        if (IsNtFamily()) {
            UniqueHKey approved;
            // The list belongs to the shell: it is opened, never created.
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kApprovedKey, 0, KEY_SET_VALUE, approved.put()) != ERROR_SUCCESS)
                return E_ACCESSDENIED;
            if (RegSetValueExW(approved.get(), kClsidText, 0, REG_SZ, reinterpret_cast<const BYTE*>(kApprovedText),
                               sizeof(kApprovedText)) != ERROR_SUCCESS)
                return E_ACCESSDENIED;
        }
        return RegisterAllClasses(&g_Module, TRUE);
    });
}

extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer() {
    return GuardedCall(L"DllUnregisterServer", []() -> HRESULT {
        if (IsNtFamily()) {
            UniqueHKey approved;
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kApprovedKey, 0, KEY_SET_VALUE, approved.put()) == ERROR_SUCCESS)
                RegDeleteValueW(approved.get(), kClsidText);
        }
        return UnregisterAllClasses(&g_Module, TRUE);
    });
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
    ComPtr<ICatRegister> catRegister;
    // Without the system's categories manager the categories are simply left alone.
    if (FAILED(CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER, IID_ICatRegister,
                                catRegister.put_void())))
        return S_OK;
    for (const CategoryEntry* pCat = pCategories; pCat->categoryKind != CategoryKind::End; ++pCat) {
        CATID catid = *pCat->pCategoryId;
        const bool bImplemented = pCat->categoryKind == CategoryKind::Implemented;
        if (bRegister) {
            HRESULT hr = bImplemented ? catRegister->RegisterClassImplCategories(rclsid, 1, &catid)
                                      : catRegister->RegisterClassReqCategories(rclsid, 1, &catid);
            if (FAILED(hr))
                return Traced(L"UpdateClassCategories", hr);
        } else if (bImplemented) {
            catRegister->UnRegisterClassImplCategories(rclsid, 1, &catid);
        } else {
            catRegister->UnRegisterClassReqCategories(rclsid, 1, &catid);
        }
    }
    return S_OK;
}

HRESULT LoadModuleTypeLibrary(CServerModule* pModule, ComPtr<ITypeLib>& typeLib, UniqueBstr& path) {
    typeLib.reset();
    path.reset();
    // Room for the module's path (at most MAX_PATH units) and the ".tlb" that may replace its end.
    wchar_t szPath[MAX_PATH + 8] = {};
    GetModuleFileNameW(pModule->m_hTypeLibInstance, szPath, MAX_PATH);

    // Given a DLL's path, LoadTypeLib reads the DLL's TYPELIB resource 1.
    HRESULT hr = LoadTypeLib(szPath, typeLib.put());
    if (FAILED(hr)) {
        // No type library inside: try a .tlb file of the same name beside it.
        wchar_t* pDot = wcsrchr(szPath, L'.');
        if (pDot == nullptr)
            pDot = szPath + wcslen(szPath);
        wcscpy(pDot, L".tlb");
        hr = LoadTypeLib(szPath, typeLib.put());
        if (FAILED(hr))
            return hr;
    }
    path.reset(SysAllocString(szPath));
    if (!path) {
        typeLib.reset();
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT RegisterModuleTypeLibrary(CServerModule* pModule) {
    ComPtr<ITypeLib> typeLib;
    UniqueBstr path;
    HRESULT hr = LoadModuleTypeLibrary(pModule, typeLib, path);
    if (FAILED(hr))
        return Traced(L"RegisterModuleTypeLibrary", hr);

    // The help directory is the type library's folder, with its trailing separator.
    const BSTR bstrPath = path.get();
    wchar_t szHelpDir[MAX_PATH + 8] = {};
    UINT nCut = 0;
    for (UINT i = 0; bstrPath[i] != L'\0'; ++i) {
        if (bstrPath[i] == L'\\' || bstrPath[i] == L'/' || bstrPath[i] == L':')
            nCut = i + 1;
    }
    wcsncpy(szHelpDir, bstrPath, nCut);
    szHelpDir[nCut] = L'\0';

    return Traced(L"RegisterModuleTypeLibrary", RegisterTypeLib(typeLib.get(), bstrPath, szHelpDir));
}

HRESULT UnregisterModuleTypeLibrary(CServerModule* pModule) {
    ComPtr<ITypeLib> typeLib;
    UniqueBstr path;
    HRESULT hr = LoadModuleTypeLibrary(pModule, typeLib, path);
    if (FAILED(hr))
        return hr;

    TLIBATTR* pAttr = nullptr;
    if (SUCCEEDED(typeLib->GetLibAttr(&pAttr)) && pAttr != nullptr) {
        ScopeExit releaseAttr([&] { typeLib->ReleaseTLibAttr(pAttr); });
        UnRegisterTypeLib(pAttr->guid, pAttr->wMajorVerNum, pAttr->wMinorVerNum, pAttr->lcid, pAttr->syskind);
    }
    return hr;
}
