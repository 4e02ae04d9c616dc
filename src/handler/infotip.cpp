// The info tip: the kind of file, its name, size and date, the numbers that
// the file carries, and the firmware's description.
#include "handler/handler.h"

#include "base/own.h"
#include "engine/ostrel.h"
#include "resources/resource_ids.h"
#include "server/guarded.h"

#include <cstring>

namespace {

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

}  // namespace

STDMETHODIMP DFUShellExt::GetInfoTip(DWORD, WCHAR** ppwszTip) {
    CModuleStateScope state;
    return GuardedCall(L"DFUShellExt::GetInfoTip", [&]() -> HRESULT {
        if (!ppwszTip) return E_POINTER;
        *ppwszTip = nullptr;
        CString strTip;
        HRESULT hr = ComposeTip(m_strFileName, strTip);
        if (FAILED(hr)) return hr;

        ComPtr<IMalloc> malloc;
        if (FAILED(SHGetMalloc(malloc.put()))) return E_FAIL;
        SIZE_T cb = (static_cast<SIZE_T>(strTip.GetLength()) + 1) * sizeof(WCHAR);
        WCHAR* pTip = static_cast<WCHAR*>(malloc->Alloc(cb));
        if (!pTip) return E_OUTOFMEMORY;
        std::memcpy(pTip, strTip.GetString(), cb);
        *ppwszTip = pTip;
        return S_OK;
    });
}

STDMETHODIMP DFUShellExt::GetInfoFlags(DWORD*) { return E_NOTIMPL; }
