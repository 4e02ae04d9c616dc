// The info tip: the kind of file, its name, size and date, the numbers that
// the file carries, and the firmware's description.
#include "handler/handler.h"

#include "base/own.h"
#include "engine/ostrel_report.h"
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

// The engine's report of an open file, freed on every way out.
class OpenFileReport {
public:
    OpenFileReport() { m_report.cbSize = sizeof m_report; }
    ~OpenFileReport() {
        if (m_bFilled) OstrelFreeFileReport(&m_report);
    }
    OpenFileReport(const OpenFileReport&) = delete;
    OpenFileReport& operator=(const OpenFileReport&) = delete;

    // True when the engine judged the file valid. The verdict alone is
    // asked for: a refused file is not read further than its first fault.
    bool Valid(const CFile& file) {
        m_bFilled = OstrelReadOpenFileReport(file.GetHandle(), OSTREL_READ_VERDICT_ONLY, &m_report) ==
                    OSTREL_REPORT_FILLED;
        return m_bFilled && m_report.nVerdict == OSTREL_VERDICT_VALID;
    }
    const OstrelFileReport& Get() const { return m_report; }

private:
    OstrelFileReport m_report = {};
    bool m_bFilled = false;
};

// E_FAIL when the file cannot be opened with writers shut out, the engine
// refuses it, or its status cannot be read. The file is opened once: the
// engine judges the open file, whose status and title then come from it too.
HRESULT ComposeTip(const CString& strFileName, CString& strTip) {
    // A tip never fetches a file whose bytes are elsewhere: opening it would.
    const DWORD dwAttributes = GetFileAttributesW(strFileName.GetString());
    if (dwAttributes == INVALID_FILE_ATTRIBUTES || (dwAttributes & OSTREL_NOT_HERE_ATTRIBUTES)) return E_FAIL;

    CFile file;
    if (!file.Open(strFileName, CFile::modeRead | CFile::shareDenyWrite, nullptr)) return E_FAIL;
    OpenFileReport report;
    if (!report.Valid(file)) return E_FAIL;
    const OstrelFileReport& r = report.Get();
    const CString strDescription(r.pszDescription);
    strTip.Format(strDescription.IsEmpty() ? IDS_TIP_KIND : IDS_TIP_KIND_MARIVEX);

    CFileStatus status;
    if (!file.GetStatus(status)) return E_FAIL;
    CString strDate = status.m_mtime.Format(IDS_TIP_DATE_FORMAT);
    CString strTitle = file.GetFileTitle();
    // The size is 64-bit, so files of 2 GiB and more show their true size.
    AppendResource(strTip, IDS_TIP_FILE_BLOCK, strTitle.GetString(), static_cast<long long>(status.m_size),
                   strDate.GetString());

    if (r.nVendor != kAbsent) AppendResource(strTip, IDS_TIP_VENDOR, static_cast<unsigned int>(r.nVendor));
    if (r.nProduct != kAbsent) AppendResource(strTip, IDS_TIP_PRODUCT, static_cast<unsigned int>(r.nProduct));
    if (r.nRelease != kAbsent) AppendResource(strTip, IDS_TIP_RELEASE, static_cast<unsigned int>(r.nRelease));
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
