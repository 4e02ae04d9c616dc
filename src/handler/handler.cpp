// The handler object: construction, its interface table, and the two ways in
// which the shell hands it a file (IShellExtInit and IPersistFile).
#include "handler/handler.h"

#include <shellapi.h>

#include "base/own.h"
#include "resources/guids.h"
#include "server/guarded.h"
#include "server/lookup.h"

#include <utility>

const InterfaceMapEntry DFUShellExt::s_InterfaceMap[] = {
    {&IID_IDFUShellExt, InterfaceOffset<IDispatch, DFUShellExt>(), kInterfaceAtOffset},
    {&IID_IDispatch, InterfaceOffset<IDispatch, DFUShellExt>(), kInterfaceAtOffset},
    {&IID_IShellExtInit, InterfaceOffset<IShellExtInit, DFUShellExt>(), kInterfaceAtOffset},
    {&IID_IContextMenu, InterfaceOffset<IContextMenu, DFUShellExt>(), kInterfaceAtOffset},
    {&IID_IPersistFile, InterfaceOffset<IPersistFile, DFUShellExt>(), kInterfaceAtOffset},
    {&IID_IQueryInfo, InterfaceOffset<IQueryInfo, DFUShellExt>(), kInterfaceAtOffset},
    {nullptr, 0, 0},
};

DFUShellExt::DFUShellExt() { m_nRefs = 0; }

DFUShellExt::~DFUShellExt() = default;

// Takes the one selected file from the shell's data object; anything but a
// selection of exactly one file is refused, and the old name stays.
STDMETHODIMP DFUShellExt::Initialize(PCIDLIST_ABSOLUTE, IDataObject* pdtobj, HKEY) {
    CModuleStateScope state;
    return GuardedCall(L"DFUShellExt::Initialize", [&]() -> HRESULT {
        if (!pdtobj) return E_INVALIDARG;
        FORMATETC format = {CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        UniqueStgMedium medium;
        if (FAILED(pdtobj->GetData(&format, medium.put()))) return E_INVALIDARG;
        // A data object may answer with another medium than the one asked for;
        // only a global memory handle can be read as a drop list.
        if (medium.get().tymed != TYMED_HGLOBAL) return E_INVALIDARG;
        GlobalLockScope lock(medium.get().hGlobal);
        HDROP hDrop = static_cast<HDROP>(lock.get());
        if (!hDrop) return E_INVALIDARG;
        if (DragQueryFileW(hDrop, 0xFFFFFFFF, nullptr, 0) != 1) return E_INVALIDARG;
        // A name that does not fit would come back cut, and the cut name may
        // be another file: such a name is refused whole.
        const UINT cchName = DragQueryFileW(hDrop, 0, nullptr, 0);
        if (cchName == 0 || cchName >= MAX_PATH) return E_INVALIDARG;
        wchar_t szFile[MAX_PATH];
        if (DragQueryFileW(hDrop, 0, szFile, MAX_PATH) != cchName) return E_INVALIDARG;
        // Built aside first: a failed copy must leave the old name in place.
        CString strFile(szFile);
        m_strFileName = std::move(strFile);
        return S_OK;
    });
}

STDMETHODIMP DFUShellExt::GetClassID(CLSID*) { return E_NOTIMPL; }

STDMETHODIMP DFUShellExt::IsDirty() { return E_NOTIMPL; }

// Only remembers the name: the file is neither opened nor tested here.
STDMETHODIMP DFUShellExt::Load(LPCOLESTR pszFileName, DWORD) {
    CModuleStateScope state;
    return GuardedCall(L"DFUShellExt::Load", [&]() -> HRESULT {
        CString strFile(pszFileName);
        m_strFileName = std::move(strFile);
        return S_OK;
    });
}

STDMETHODIMP DFUShellExt::Save(LPCOLESTR, BOOL) { return E_NOTIMPL; }

STDMETHODIMP DFUShellExt::SaveCompleted(LPCOLESTR) { return E_NOTIMPL; }

STDMETHODIMP DFUShellExt::GetCurFile(LPOLESTR*) { return E_NOTIMPL; }
