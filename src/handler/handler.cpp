// The handler object: construction, its interface table, and the two ways in
// which the shell hands it a file (IShellExtInit and IPersistFile).
#include "handler/handler.h"

#include <shellapi.h>

#include "server/guarded.h"
#include "server/guids.h"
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

namespace {

// The storage medium that the data object handed over, released on every way out.
class MediumHolder {
public:
    MediumHolder() = default;
    ~MediumHolder() {
        if (m_bHeld) ReleaseStgMedium(&m_medium);
    }
    MediumHolder(const MediumHolder&) = delete;
    MediumHolder& operator=(const MediumHolder&) = delete;

    STGMEDIUM* Receive() { return &m_medium; }
    void Hold() { m_bHeld = true; }
    const STGMEDIUM& Get() const { return m_medium; }

private:
    STGMEDIUM m_medium = {};
    bool m_bHeld = false;
};

class GlobalLockHolder {
public:
    explicit GlobalLockHolder(HGLOBAL hGlobal) : m_hGlobal(hGlobal), m_pData(GlobalLock(hGlobal)) {}
    ~GlobalLockHolder() {
        if (m_pData) GlobalUnlock(m_hGlobal);
    }
    GlobalLockHolder(const GlobalLockHolder&) = delete;
    GlobalLockHolder& operator=(const GlobalLockHolder&) = delete;

    void* Get() const { return m_pData; }

private:
    HGLOBAL m_hGlobal;
    void* m_pData;
};

}  // namespace

// Takes the one selected file from the shell's data object; anything but a
// selection of exactly one file is refused, and the old name stays.
STDMETHODIMP DFUShellExt::Initialize(PCIDLIST_ABSOLUTE, IDataObject* pdtobj, HKEY) {
    AFX_MAINTAIN_STATE2 guard(AfxGetStaticModuleState());
    return GuardedCall([&]() -> HRESULT {
        if (!pdtobj) return E_INVALIDARG;
        FORMATETC format = {CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        MediumHolder medium;
        if (FAILED(pdtobj->GetData(&format, medium.Receive()))) return E_INVALIDARG;
        medium.Hold();
        // A data object may answer with another medium than the one asked for;
        // only a global memory handle can be read as a drop list.
        if (medium.Get().tymed != TYMED_HGLOBAL) return E_INVALIDARG;
        GlobalLockHolder lock(medium.Get().hGlobal);
        HDROP hDrop = static_cast<HDROP>(lock.Get());
        if (!hDrop) return E_INVALIDARG;
        if (DragQueryFileW(hDrop, 0xFFFFFFFF, nullptr, 0) != 1) return E_INVALIDARG;
        wchar_t szFile[MAX_PATH];
        if (DragQueryFileW(hDrop, 0, szFile, MAX_PATH) == 0) return E_INVALIDARG;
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
    AFX_MAINTAIN_STATE2 guard(AfxGetStaticModuleState());
    return GuardedCall([&]() -> HRESULT {
        CString strFile(pszFileName);
        m_strFileName = std::move(strFile);
        return S_OK;
    });
}

STDMETHODIMP DFUShellExt::Save(LPCOLESTR, BOOL) { return E_NOTIMPL; }

STDMETHODIMP DFUShellExt::SaveCompleted(LPCOLESTR) { return E_NOTIMPL; }

STDMETHODIMP DFUShellExt::GetCurFile(LPOLESTR*) { return E_NOTIMPL; }
