#include "engine/ostrel.h"

#include <setupapi.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/own.h"
#include "engine/core/natural_order.h"
#include "engine/dfu_file.h"
#include "engine/name_list.h"
#include "engine/ostrel_report.h"
#include "usb/device_table_watch.h"
#include "usb/dfu_device.h"

namespace {

void AppendSorted(std::vector<std::wstring>& names, CStringList& lstNames) {
    std::sort(names.begin(), names.end(),
              [](const std::wstring& a, const std::wstring& b) { return dfu::NaturalLess(a.c_str(), b.c_str()); });
    for (const std::wstring& s : names) lstNames.AddTail(CString(s.c_str()));
}

}  // namespace

void Ostrel::InitDLL() {
    // Nothing to prepare: each call opens what it needs and keeps nothing.
}

bool Ostrel::IsDFUFileValid(const CString& strPath, CString& strDescription) {
    unsigned int nVendor, nProduct, nRelease;
    return IsDFUFileValid(strPath, strDescription, nVendor, nProduct, nRelease);
}

bool Ostrel::IsDFUFileValid(const CString& strPath, CString& strDescription, unsigned int& nVendorId,
                            unsigned int& nProductId, unsigned int& nRelease) {
    try {
        dfu::CDfuFileInfo info;
        if (!dfu::ValidateDfuFile(strPath.GetString(), info)) return false;
        // The names are Latin-1: each byte is its own code point.
        CString strText;
        for (unsigned char c : info.strDescription) strText += static_cast<wchar_t>(c);
        strDescription = strText;
        nVendorId = info.nVendor;
        nProductId = info.nProduct;
        nRelease = info.nRelease;
        return true;
    } catch (...) {
        // Out of memory: nothing crosses the module boundary but the answer.
        return false;
    }
}

int Ostrel::GetCOMPortNames(CStringList& lstNames) {
    try {
        std::vector<std::wstring> names;
        UniqueHKey key;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE, key.put()) !=
            ERROR_SUCCESS)
            return 0;
        const HKEY hKey = key.get();
        DWORD nValues = 0, nMaxName = 0, nMaxData = 0;
        if (RegQueryInfoKeyW(hKey, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &nValues, &nMaxName,
                             &nMaxData, nullptr, nullptr) == ERROR_SUCCESS) {
            std::vector<wchar_t> name(nMaxName + 2);
            std::vector<BYTE> data(nMaxData + 2 * sizeof(wchar_t));
            for (DWORD i = 0; i < nValues; ++i) {
                DWORD nName = static_cast<DWORD>(name.size()), nType = 0;
                DWORD nData = static_cast<DWORD>(data.size() - 2 * sizeof(wchar_t));
                if (RegEnumValueW(hKey, i, name.data(), &nName, nullptr, &nType, data.data(), &nData) != ERROR_SUCCESS)
                    continue;
                if (nType != REG_SZ) continue;
                // Stored data need not end in a terminator.
                size_t nChars = nData / sizeof(wchar_t);
                const wchar_t* psz = reinterpret_cast<const wchar_t*>(data.data());
                std::wstring port(psz, std::find(psz, psz + nChars, L'\0'));
                if (!port.empty()) names.push_back(std::move(port));
            }
        }
        key.reset();
        AppendSorted(names, lstNames);
        return static_cast<int>(names.size());
    } catch (...) {
        return 0;
    }
}

namespace {

// Wine's SetupAPI crashes when several threads enumerate devices at once (the
// shell calls us from any of its threads), so enumerations take turns. Nothing is
// kept beyond the device list below, which a change to the device tables drops.
SRWLOCK g_lockDeviceEnumeration = SRWLOCK_INIT;

bool ValidDevInfo(HDEVINFO h) { return h != INVALID_HANDLE_VALUE && h != nullptr; }
// A device information set, declared here so that the shared owners' header
// need not pull in setupapi.h.
using UniqueDevInfo = UniqueAny<HDEVINFO, SetupDiDestroyDeviceInfoList, ValidDevInfo>;

class DeviceEnumerationTurn {
public:
    DeviceEnumerationTurn() { AcquireSRWLockExclusive(&g_lockDeviceEnumeration); }
    ~DeviceEnumerationTurn() { ReleaseSRWLockExclusive(&g_lockDeviceEnumeration); }
    DeviceEnumerationTurn(const DeviceEnumerationTurn&) = delete;
    DeviceEnumerationTurn& operator=(const DeviceEnumerationTurn&) = delete;
};

// The DFU-class devices among the present ones on the USB bus, sorted;
// false when the system gives no list.
bool ListDfuDevices(std::vector<std::wstring>& names) {
    // Only the devices that the USB bus enumerated, which are the ones that
    // carry USB class IDs: listing every bus's devices costs a round of
    // property reads per device (milliseconds under Wine).
    UniqueDevInfo set(SetupDiGetClassDevsW(nullptr, L"USB", nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT));
    if (!set) return false;
    const HDEVINFO hSet = set.get();
    SP_DEVINFO_DATA device;
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(hSet, i, &device); ++i) {
        std::vector<wchar_t> ids = dfu::ReadDeviceProperty(hSet, device, SPDRP_COMPATIBLEIDS);
        bool bDfu = false;
        for (const wchar_t* p = ids.data(); !ids.empty() && *p; p += std::wcslen(p) + 1)
            if (dfu::IsDfuCompatibleId(p)) {
                bDfu = true;
                break;
            }
        if (!bDfu) continue;
        std::vector<wchar_t> name = dfu::ReadDeviceProperty(hSet, device, SPDRP_FRIENDLYNAME);
        if (name.empty() || !name[0]) name = dfu::ReadDeviceProperty(hSet, device, SPDRP_DEVICEDESC);
        if (name.empty() || !name[0]) continue;
        names.emplace_back(name.data());
    }
    std::sort(names.begin(), names.end(),
              [](const std::wstring& a, const std::wstring& b) { return dfu::NaturalLess(a.c_str(), b.c_str()); });
    return true;
}

// A right-click has a frame's time, and asking the system for its USB
// devices costs about a millisecond a device under Wine, most of it in making
// and destroying the device set. So the last list is kept for as long as the
// device tables stay as they were. Both used only in a DeviceEnumerationTurn.
dfu::DeviceTableWatch g_deviceTableWatch;
struct KeptList {
    std::vector<std::wstring> names;
    bool bValid = false;
} g_keptDfuDevices;

}  // namespace

int Ostrel::GetUSBDeviceNames(CStringList& lstNames) {
    DeviceEnumerationTurn turn;
    try {
        KeptList& kept = g_keptDfuDevices;
        if (!kept.bValid || !g_deviceTableWatch.Unchanged()) {
            kept.bValid = false;
            kept.names.clear();
            const bool bWatched = g_deviceTableWatch.Rearm();
            if (!ListDfuDevices(kept.names)) return 0;
            kept.bValid = bWatched;
        }
        for (const std::wstring& s : kept.names) lstNames.AddTail(CString(s.c_str()));
        return static_cast<int>(kept.names.size());
    } catch (...) {
        g_keptDfuDevices.bValid = false;
        return 0;
    }
}

namespace {

// The parser's reasons are the report's, value for value.
constexpr bool Same(dfu::Reason a, std::uint32_t b) { return static_cast<std::uint32_t>(a) == b; }
static_assert(Same(dfu::Reason::None, OSTREL_REASON_NONE) &&
              Same(dfu::Reason::NoPath, OSTREL_REASON_NO_PATH) &&
              Same(dfu::Reason::PathTooLong, OSTREL_REASON_PATH_TOO_LONG) &&
              Same(dfu::Reason::CannotOpen, OSTREL_REASON_CANNOT_OPEN) &&
              Same(dfu::Reason::NotAFile, OSTREL_REASON_NOT_A_FILE) &&
              Same(dfu::Reason::Offline, OSTREL_REASON_OFFLINE) &&
              Same(dfu::Reason::TooLarge, OSTREL_REASON_TOO_LARGE) &&
              Same(dfu::Reason::ReadFailed, OSTREL_REASON_READ_FAILED) &&
              Same(dfu::Reason::OutOfMemory, OSTREL_REASON_OUT_OF_MEMORY) &&
              Same(dfu::Reason::TooShort, OSTREL_REASON_TOO_SHORT) &&
              Same(dfu::Reason::NoSuffix, OSTREL_REASON_NO_SUFFIX) &&
              Same(dfu::Reason::SuffixLength, OSTREL_REASON_SUFFIX_LENGTH) &&
              Same(dfu::Reason::Crc, OSTREL_REASON_CRC) &&
              Same(dfu::Reason::PrefixVersion, OSTREL_REASON_PREFIX_VERSION) &&
              Same(dfu::Reason::TargetSignature, OSTREL_REASON_TARGET_SIGNATURE) &&
              Same(dfu::Reason::TargetOverruns, OSTREL_REASON_TARGET_OVERRUNS) &&
              Same(dfu::Reason::ElementOverruns, OSTREL_REASON_ELEMENT_OVERRUNS) &&
              Same(dfu::Reason::ElementsShort, OSTREL_REASON_ELEMENTS_SHORT) &&
              Same(dfu::Reason::PastEnd, OSTREL_REASON_PAST_END) &&
              Same(dfu::Reason::TargetsEnd, OSTREL_REASON_TARGETS_END) &&
              Same(dfu::Reason::ImageSize, OSTREL_REASON_IMAGE_SIZE));
static_assert(dfu::kMaxFileSize == OSTREL_MAX_FILE_SIZE);

// The description of a refused file, or of one whose description could not
// be allocated: never freed.
const wchar_t kNoDescription[] = L"";

// The report's memory comes from the process heap, so that it is ours to free
// whatever runtime the caller uses.
template <class T>
T* HeapArray(std::size_t n) {
    if (n == 0) return nullptr;
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    void* p = HeapAlloc(GetProcessHeap(), 0, n * sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
}
void HeapRelease(const void* p) {
    if (p) HeapFree(GetProcessHeap(), 0, const_cast<void*>(p));
}

// The report of a judged file; the memory it points to is released on every
// way out unless it is handed to the caller.
class FilledReport {
public:
    FilledReport() {
        m_report.cbFilled = OSTREL_FILE_REPORT_V1_SIZE;
        m_report.nAttributes = 0xFFFFFFFFu;
        m_report.pszDescription = kNoDescription;
    }
    ~FilledReport() { Release(m_report); }
    FilledReport(const FilledReport&) = delete;
    FilledReport& operator=(const FilledReport&) = delete;

    static void Release(OstrelFileReport& r) {
        if (r.pszDescription != kNoDescription) HeapRelease(r.pszDescription);
        HeapRelease(r.pTargets);
        HeapRelease(r.pElements);
        r.pszDescription = nullptr;
        r.pTargets = nullptr;
        r.pElements = nullptr;
        r.nTargets = r.nElements = 0;
    }

    void Fill(const dfu::CDfuReport& from) {
        OstrelFileReport& r = m_report;
        r.nVerdict = from.IsValid() ? OSTREL_VERDICT_VALID : OSTREL_VERDICT_REFUSED;
        r.nReason = static_cast<std::uint32_t>(from.eReason);
        r.nSystemError = from.nSystemError;
        r.nAttributes = from.nAttributes;
        r.nFileSize = from.nFileSize;
        r.nOffset = from.nOffset;
        r.nEnd = from.nEnd;
        r.nLimit = from.nLimit;
        r.nCrcStored = from.nCrcStored;
        r.nCrcComputed = from.nCrcComputed;
        r.nImageSize = from.nImageSize;
        r.nPrefixVersion = from.nPrefixVersion;
        r.bHasSuffix = from.bHasSuffix;
        r.nSuffixLength = from.bHasSuffix ? from.info.nSuffixLength : 0;
        r.bDfuSe = from.IsValid() && from.info.bDfuSe;
        r.nVendor = from.bHasSuffix ? from.info.nVendor : 0xFFFF;
        r.nProduct = from.bHasSuffix ? from.info.nProduct : 0xFFFF;
        r.nRelease = from.bHasSuffix ? from.info.nRelease : 0xFFFF;
        r.nDfuVersion = from.bHasSuffix ? from.info.nDfuVersion : 0;
        r.nCrcStart = from.nCrcStart;
        if (!from.IsValid()) return;

        // The names are Latin-1: each byte is its own code point.
        const std::string& text = from.info.strDescription;
        if (!text.empty()) {
            wchar_t* psz = HeapArray<wchar_t>(text.size() + 1);
            for (std::size_t i = 0; i < text.size(); ++i) psz[i] = static_cast<unsigned char>(text[i]);
            psz[text.size()] = L'\0';
            r.pszDescription = psz;
        }
        r.pTargets = HeapArray<OstrelTarget>(from.targets.size());
        r.nTargets = static_cast<std::uint32_t>(from.targets.size());
        for (std::size_t i = 0; i < from.targets.size(); ++i) {
            const dfu::CDfuTarget& t = from.targets[i];
            OstrelTarget& out = r.pTargets[i];
            std::memset(&out, 0, sizeof out);
            out.nOffset = t.nOffset;
            out.nSize = t.nSize;
            out.nFirstElement = t.nFirstElement;
            out.nElements = t.nElements;
            out.nAlternate = t.nAlternate;
            out.bNamed = t.bNamed ? 1 : 0;
            std::memcpy(out.szName, t.strName.data(), std::min(t.strName.size(), sizeof out.szName - 1));
        }
        r.pElements = HeapArray<OstrelElement>(from.elements.size());
        r.nElements = static_cast<std::uint32_t>(from.elements.size());
        for (std::size_t i = 0; i < from.elements.size(); ++i)
            r.pElements[i] = OstrelElement{from.elements[i].nAddress, from.elements[i].nSize, from.elements[i].nOffset};
    }

    // Out of memory: a refusal that points to nothing.
    void FillOutOfMemory() {
        Release(m_report);
        OstrelFileReport& r = m_report;
        const std::uint32_t nFilled = r.cbFilled;
        std::memset(&r, 0, sizeof r);
        r.cbFilled = nFilled;
        r.nVerdict = OSTREL_VERDICT_REFUSED;
        r.nReason = OSTREL_REASON_OUT_OF_MEMORY;
        r.nAttributes = 0xFFFFFFFFu;
        r.pszDescription = kNoDescription;
    }

    // Hands the report to the caller, who frees it with OstrelFreeFileReport:
    // the versions that fit in its structure (cbSize at least the first's).
    void HandTo(OstrelFileReport* pReport) {
        m_report.cbSize = pReport->cbSize;
        m_report.cbFilled =
            pReport->cbSize >= OSTREL_FILE_REPORT_V2_SIZE ? OSTREL_FILE_REPORT_V2_SIZE : OSTREL_FILE_REPORT_V1_SIZE;
        std::memcpy(pReport, &m_report, m_report.cbFilled);
        m_report.pszDescription = kNoDescription;
        m_report.pTargets = nullptr;
        m_report.pElements = nullptr;
    }

private:
    OstrelFileReport m_report = {};
};

}  // namespace

namespace {

// Fills the caller's report with what judge finds (judge fills a CDfuReport).
template <class Judge>
int HandReport(OstrelFileReport* pReport, Judge judge) {
    FilledReport report;
    try {
        dfu::CDfuReport judged;
        judge(judged);
        report.Fill(judged);
    } catch (...) {
        // Out of memory: nothing crosses the module boundary but the answer.
        report.FillOutOfMemory();
    }
    report.HandTo(pReport);
    return OSTREL_REPORT_FILLED;
}

}  // namespace

extern "C" int OstrelReadFileReport(const wchar_t* pszPath, OstrelFileReport* pReport) {
    if (!pReport) return OSTREL_REPORT_NULL;
    if (pReport->cbSize < OSTREL_FILE_REPORT_V1_SIZE) return OSTREL_REPORT_TOO_SMALL;
    return HandReport(pReport, [&](dfu::CDfuReport& judged) { dfu::ReadDfuFile(pszPath, judged, true); });
}

extern "C" int OstrelReadOpenFileReport(void* hFile, std::uint32_t nFlags, OstrelFileReport* pReport) {
    if (!pReport) return OSTREL_REPORT_NULL;
    if (pReport->cbSize < OSTREL_FILE_REPORT_V1_SIZE) return OSTREL_REPORT_TOO_SMALL;
    if (nFlags & ~OSTREL_READ_VERDICT_ONLY) return OSTREL_REPORT_BAD_FLAGS;
    const bool bWhole = !(nFlags & OSTREL_READ_VERDICT_ONLY);
    return HandReport(pReport, [&](dfu::CDfuReport& judged) { dfu::ReadOpenDfuFile(hFile, judged, bWhole); });
}

extern "C" void OstrelFreeFileReport(OstrelFileReport* pReport) {
    if (!pReport || pReport->cbSize < OSTREL_FILE_REPORT_V1_SIZE) return;
    FilledReport::Release(*pReport);
}

extern "C" int OstrelListNames(std::uint32_t nKind, OstrelNameList* pList) { return ListNames(nKind, pList); }
extern "C" void OstrelFreeNameList(OstrelNameList* pList) { FreeNameList(pList); }
