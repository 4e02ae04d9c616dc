#include "classlib/afx.h"

#include <ctime>
#include <cwchar>
#include <utility>

namespace {
constexpr long long kEpochDifference = 116444736000000000LL;  // 1601 -> 1970 in 100 ns

__time64_t TimeFromFileTime(const FILETIME& ft) {
    ULARGE_INTEGER u;
    u.LowPart = ft.dwLowDateTime;
    u.HighPart = ft.dwHighDateTime;
    long long t = static_cast<long long>(u.QuadPart) - kEpochDifference;
    // Round towards minus infinity so that times before 1970 stay ordered.
    return t >= 0 ? t / 10000000LL : -((-t + 9999999LL) / 10000000LL);
}
}  // namespace

CTime::CTime(const FILETIME& ft) : m_time(TimeFromFileTime(ft)) {}

CString CTime::Format(const wchar_t* pszFormat) const {
    CString r;
    if (!pszFormat) return r;
    struct tm local;
    if (_localtime64_s(&local, &m_time) != 0) return r;
    wchar_t buf[256];
    size_t n = wcsftime(buf, sizeof buf / sizeof buf[0], pszFormat, &local);
    return CString(buf, static_cast<int>(n));
}

CString CTime::Format(UINT nFormatID) const {
    CString fmt;
    fmt.LoadString(nFormatID);
    return Format(fmt.GetString());
}

namespace {

// The name after the last separator: the title where the system gives none.
CString NameWithoutFolder(const wchar_t* pszPath) {
    const wchar_t* pszName = pszPath;
    for (const wchar_t* p = pszPath; *p; ++p)
        if (*p == L'\\' || *p == L'/' || *p == L':') pszName = p + 1;
    return CString(pszName);
}

}  // namespace

BOOL CFile::Open(const wchar_t* pszFileName, UINT nOpenFlags, CFileException*) {
    Close();
    if (!pszFileName || !*pszFileName) return FALSE;
    DWORD access = 0;
    switch (nOpenFlags & 3) {
    case modeRead: access = GENERIC_READ; break;
    case modeWrite: access = GENERIC_WRITE; break;
    case modeReadWrite: access = GENERIC_READ | GENERIC_WRITE; break;
    default: return FALSE;
    }
    DWORD share = 0;
    switch (nOpenFlags & 0x70) {
    case shareCompat:
    case shareExclusive: share = 0; break;
    case shareDenyWrite: share = FILE_SHARE_READ; break;
    case shareDenyRead: share = FILE_SHARE_WRITE; break;
    case shareDenyNone: share = FILE_SHARE_READ | FILE_SHARE_WRITE; break;
    default: return FALSE;
    }
    UniqueHandle file(
        CreateFileW(pszFileName, access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return FALSE;
    m_strFileName = pszFileName;  // may throw: the handle is still the local owner's
    m_hFile = std::move(file);
    return TRUE;
}

void CFile::Close() {
    m_hFile.reset();
    m_strFileName.Empty();
}

BOOL CFile::GetStatus(CFileStatus& rStatus) const {
    if (!m_hFile) return FALSE;
    // Time and size only: GetFileInformationByHandle also asks for the
    // volume's serial number, which costs a millisecond and more under Wine.
    FILE_BASIC_INFO basic;
    FILE_STANDARD_INFO standard;
    if (!GetFileInformationByHandleEx(m_hFile.get(), FileBasicInfo, &basic, sizeof basic) ||
        !GetFileInformationByHandleEx(m_hFile.get(), FileStandardInfo, &standard, sizeof standard))
        return FALSE;
    FILETIME ft;
    ft.dwLowDateTime = basic.LastWriteTime.LowPart;
    ft.dwHighDateTime = static_cast<DWORD>(basic.LastWriteTime.HighPart);
    rStatus.m_mtime = CTime(ft);
    rStatus.m_size = standard.EndOfFile.QuadPart;
    return TRUE;
}

BOOL CFile::GetStatus(const wchar_t* pszFileName, CFileStatus& rStatus) {
    if (!pszFileName || !*pszFileName) return FALSE;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(pszFileName, GetFileExInfoStandard, &data)) return FALSE;
    rStatus.m_mtime = CTime(data.ftLastWriteTime);
    rStatus.m_size = static_cast<LONGLONG>((static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    return TRUE;
}

CString CFile::GetFileTitle() const {
    if (m_strFileName.IsEmpty()) return CString();
    // The system's title hides the extension where the user hides them. A
    // name has at most 255 characters, so the buffer always holds it.
    wchar_t szTitle[MAX_PATH];
    if (::GetFileTitleW(m_strFileName.GetString(), szTitle, MAX_PATH) == 0) return CString(szTitle);
    // Names that the system calls invalid, such as "fw [2].dfu", keep their own.
    return NameWithoutFolder(m_strFileName.GetString());
}
