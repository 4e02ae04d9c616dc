// The info tip: the kind of file, its name, size and date, the numbers that
// the file carries, and the firmware's description.
#include "handler/handler.h"

#include "engine/ostrel.h"
#include "server/guarded.h"

#include <cstring>

namespace {

enum : UINT {
    IDS_TIP_KIND = 116,
    IDS_TIP_KIND_MARIVEX = 117,
    IDS_TIP_FILE_BLOCK = 118,
    IDS_TIP_VENDOR = 119,
    IDS_TIP_PRODUCT = 120,
    IDS_TIP_RELEASE = 121,
    IDS_TIP_DESCRIPTION = 122,
    IDS_TIP_DATE_FORMAT = 132,
};

// The file does not carry a number that has this value.
constexpr unsigned int kAbsent = 0xFFFF;

// Appends one string resource, formatted with the given arguments.
template <class... Args>
void AppendResource(CString& strTip, UINT nID, Args... args) {
    CString strPart;
    strPart.Format(nID, args...);
    strTip += strPart;
}

// E_FAIL when the engine refuses the file or the file cannot be opened with
// writers shut out or its status read.
HRESULT ComposeTip(const CString& strFileName, CString& strTip) {
    CString strDescription;
    unsigned int nVendorId = 0, nProductId = 0, nRelease = 0;
    if (!Ostrel::IsDFUFileValid(strFileName, strDescription, nVendorId, nProductId, nRelease)) return E_FAIL;

    strTip.Format(strDescription.IsEmpty() ? IDS_TIP_KIND : IDS_TIP_KIND_MARIVEX);

    CFile file;
    if (!file.Open(strFileName, CFile::modeRead | CFile::shareDenyWrite, nullptr)) return E_FAIL;
    CFileStatus status;
    if (!file.GetStatus(status)) return E_FAIL;

    CString strDate = status.m_mtime.Format(IDS_TIP_DATE_FORMAT);
    CString strTitle = file.GetFileTitle();
    // The size is 64-bit, so files of 2 GiB and more show their true size.
    AppendResource(strTip, IDS_TIP_FILE_BLOCK, strTitle.GetString(), static_cast<long long>(status.m_size),
                   strDate.GetString());

    if (nVendorId != kAbsent) AppendResource(strTip, IDS_TIP_VENDOR, nVendorId);
    if (nProductId != kAbsent) AppendResource(strTip, IDS_TIP_PRODUCT, nProductId);
    if (nRelease != kAbsent) AppendResource(strTip, IDS_TIP_RELEASE, nRelease);
    if (!strDescription.IsEmpty()) AppendResource(strTip, IDS_TIP_DESCRIPTION, strDescription.GetString());
    return S_OK;
}

// The shell's allocator, released on every way out.
class ShellMalloc {
public:
    ShellMalloc() = default;
    ~ShellMalloc() {
        if (m_pMalloc) m_pMalloc->Release();
    }
    ShellMalloc(const ShellMalloc&) = delete;
    ShellMalloc& operator=(const ShellMalloc&) = delete;

    IMalloc** Receive() { return &m_pMalloc; }
    IMalloc* operator->() const { return m_pMalloc; }

private:
    IMalloc* m_pMalloc = nullptr;
};

}  // namespace

STDMETHODIMP DFUShellExt::GetInfoTip(DWORD, WCHAR** ppwszTip) {
    AFX_MAINTAIN_STATE2 guard(AfxGetStaticModuleState());
    if (!ppwszTip) return E_POINTER;
    *ppwszTip = nullptr;
    return GuardedCall([&]() -> HRESULT {
        CString strTip;
        HRESULT hr = ComposeTip(m_strFileName, strTip);
        if (FAILED(hr)) return hr;

        ShellMalloc malloc;
        if (FAILED(SHGetMalloc(malloc.Receive()))) return E_FAIL;
        SIZE_T cb = (static_cast<SIZE_T>(strTip.GetLength()) + 1) * sizeof(WCHAR);
        WCHAR* pTip = static_cast<WCHAR*>(malloc->Alloc(cb));
        if (!pTip) return E_OUTOFMEMORY;
        std::memcpy(pTip, strTip.GetString(), cb);
        *ppwszTip = pTip;
        return S_OK;
    });
}

STDMETHODIMP DFUShellExt::GetInfoFlags(DWORD*) { return E_NOTIMPL; }
