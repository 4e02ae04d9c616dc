// A stand-in for the firmware engine, for tests that must control its answers.
//
// IsDFUFileValid answers from a file beside the one asked about, named like
// it with ".engine" added; without that file the answer is false. Its lines
// (UTF-8):
//     valid=1            (0 or absent: the file is refused)
//     description=ABC
//     vendor=0123        (hexadecimal; absent: FFFF)
//     product=4567
//     release=0089
//     reason=17          (decimal, the report's reason for a refused file;
//                         absent: 17, no DFU suffix)
// The report (OstrelReadFileReport) gives the same answer; it has no layout.
// OstrelReadOpenFileReport answers for the file that the handle has open.
// Port and device names come from the environment variables
// OSTREL_DOUBLE_PORTS and OSTREL_DOUBLE_DEVICES, separated by '|'.
// Tests set these answers through engine_double.h.
#include "engine/ostrel.h"
#include "engine/name_list.h"
#include "engine/ostrel_report.h"

#include <cstring>
#include <string>

#include "base/text.h"
#include "common/files.h"

namespace {

LONG volatile g_nInitCalls = 0;
LONG volatile g_nValidations = 0;
LONG volatile g_nOpenFileReports = 0;

bool ReadAnswer(const CString& strPath, CString& strDescription, unsigned int& nVendor, unsigned int& nProduct,
                unsigned int& nRelease, unsigned int* pReason = nullptr) {
    InterlockedIncrement(&g_nValidations);
    nVendor = nProduct = nRelease = 0xFFFF;
    if (pReason) *pReason = OSTREL_REASON_NO_SUFFIX;
    if (strPath.IsEmpty()) return false;
    const std::optional<std::string> answer = ReadFileBytes(strPath.str() + L".engine");
    if (!answer) return false;
    const std::string& text = *answer;

    bool valid = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "valid") valid = value == "1";
        else if (key == "description") strDescription = Utf16(value).c_str();
        else if (key == "vendor") nVendor = std::stoul(value, nullptr, 16);
        else if (key == "product") nProduct = std::stoul(value, nullptr, 16);
        else if (key == "release") nRelease = std::stoul(value, nullptr, 16);
        else if (key == "reason" && pReason) *pReason = std::stoul(value, nullptr, 10);
    }
    return valid;
}

void NamesFromEnvironment(const wchar_t* pszVariable, CStringList& lstNames) {
    wchar_t value[4096];
    DWORD n = GetEnvironmentVariableW(pszVariable, value, 4096);
    if (n == 0 || n >= 4096) return;
    std::wstring all(value, n);
    size_t pos = 0;
    while (pos <= all.size()) {
        size_t bar = all.find(L'|', pos);
        if (bar == std::wstring::npos) bar = all.size();
        if (bar > pos) lstNames.AddTail(CString(all.c_str() + pos, static_cast<int>(bar - pos)));
        pos = bar + 1;
    }
}

}  // namespace

void Ostrel::InitDLL() { InterlockedIncrement(&g_nInitCalls); }

bool Ostrel::IsDFUFileValid(const CString& strPath, CString& strDescription) {
    unsigned int v, p, r;
    return ReadAnswer(strPath, strDescription, v, p, r);
}

bool Ostrel::IsDFUFileValid(const CString& strPath, CString& strDescription, unsigned int& nVendorId,
                            unsigned int& nProductId, unsigned int& nRelease) {
    return ReadAnswer(strPath, strDescription, nVendorId, nProductId, nRelease);
}

int Ostrel::GetCOMPortNames(CStringList& lstNames) {
    NamesFromEnvironment(L"OSTREL_DOUBLE_PORTS", lstNames);
    return static_cast<int>(lstNames.GetCount());
}

int Ostrel::GetUSBDeviceNames(CStringList& lstNames) {
    NamesFromEnvironment(L"OSTREL_DOUBLE_DEVICES", lstNames);
    return static_cast<int>(lstNames.GetCount());
}

namespace {

const wchar_t kNoDescription[] = L"";

// The report of the file at pszPath (any name: the answer decides).
void FillReport(const wchar_t* pszPath, OstrelFileReport* pReport) {
    CString strDescription;
    unsigned int nVendor, nProduct, nRelease, nReason;
    const bool bValid =
        ReadAnswer(CString(pszPath ? pszPath : L""), strDescription, nVendor, nProduct, nRelease, &nReason);
    OstrelFileReport report = {};
    report.cbSize = pReport->cbSize;
    // The versions that fit, as the engine writes them; the double's files
    // never carry a boot prefix, so nCrcStart stays 0.
    report.cbFilled =
        pReport->cbSize >= OSTREL_FILE_REPORT_V2_SIZE ? OSTREL_FILE_REPORT_V2_SIZE : OSTREL_FILE_REPORT_V1_SIZE;
    report.nVerdict = bValid ? OSTREL_VERDICT_VALID : OSTREL_VERDICT_REFUSED;
    report.nReason = bValid ? OSTREL_REASON_NONE : nReason;
    report.nAttributes = 0xFFFFFFFFu;
    report.nVendor = static_cast<uint16_t>(nVendor);
    report.nProduct = static_cast<uint16_t>(nProduct);
    report.nRelease = static_cast<uint16_t>(nRelease);
    const std::size_t n = static_cast<std::size_t>(strDescription.GetLength());
    auto* psz = static_cast<wchar_t*>(HeapAlloc(GetProcessHeap(), 0, (n + 1) * sizeof(wchar_t)));
    if (psz) {
        std::memcpy(psz, strDescription.GetString(), n * sizeof(wchar_t));
        psz[n] = L'\0';
        report.pszDescription = psz;
    } else {
        report.nVerdict = OSTREL_VERDICT_REFUSED;
        report.nReason = OSTREL_REASON_OUT_OF_MEMORY;
        report.pszDescription = kNoDescription;
    }
    std::memcpy(pReport, &report, report.cbFilled);
}

// The path of the file that the handle has open ("\\?\" left out); empty when
// the handle names none.
std::wstring PathOfHandle(HANDLE hFile) {
    wchar_t path[MAX_PATH + 8];
    const DWORD n = GetFinalPathNameByHandleW(hFile, path, MAX_PATH + 8, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0 || n >= MAX_PATH + 8) return {};
    std::wstring s(path, n);
    if (s.rfind(L"\\\\?\\", 0) == 0) s.erase(0, 4);
    return s;
}

}  // namespace

extern "C" int OstrelReadFileReport(const wchar_t* pszPath, OstrelFileReport* pReport) {
    if (!pReport) return OSTREL_REPORT_NULL;
    if (pReport->cbSize < OSTREL_FILE_REPORT_V1_SIZE) return OSTREL_REPORT_TOO_SMALL;
    FillReport(pszPath, pReport);
    return OSTREL_REPORT_FILLED;
}

extern "C" int OstrelReadOpenFileReport(void* hFile, std::uint32_t nFlags, OstrelFileReport* pReport) {
    if (!pReport) return OSTREL_REPORT_NULL;
    if (pReport->cbSize < OSTREL_FILE_REPORT_V1_SIZE) return OSTREL_REPORT_TOO_SMALL;
    if (nFlags & ~OSTREL_READ_VERDICT_ONLY) return OSTREL_REPORT_BAD_FLAGS;
    InterlockedIncrement(&g_nOpenFileReports);
    FillReport(PathOfHandle(hFile).c_str(), pReport);
    return OSTREL_REPORT_FILLED;
}

extern "C" void OstrelFreeFileReport(OstrelFileReport* pReport) {
    if (!pReport || pReport->cbSize < OSTREL_FILE_REPORT_V1_SIZE) return;
    // The description is the only memory the double hands out.
    if (pReport->pszDescription && pReport->pszDescription != kNoDescription) HeapFree(GetProcessHeap(), 0, const_cast<wchar_t*>(pReport->pszDescription));
    pReport->pszDescription = nullptr;
}

// How often InitDLL ran since this library was loaded.
extern "C" __declspec(dllexport) LONG OstrelDoubleInitCalls() { return g_nInitCalls; }
// How often a file was asked about since this library was loaded, by any call.
extern "C" __declspec(dllexport) LONG OstrelDoubleValidations() { return g_nValidations; }
// How many of those asked through a handle of the open file (OstrelReadOpenFileReport).
extern "C" __declspec(dllexport) LONG OstrelDoubleOpenFileReports() { return g_nOpenFileReports; }

// The same lists through the C boundary, as the engine joins them.
extern "C" int OstrelListNames(std::uint32_t nKind, OstrelNameList* pList) { return ListNames(nKind, pList); }
extern "C" void OstrelFreeNameList(OstrelNameList* pList) { FreeNameList(pList); }
