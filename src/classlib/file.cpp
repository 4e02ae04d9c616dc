#include "classlib/afx.h"

#include <ctime>
#include <cwchar>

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

CString AfxFileTitleOf(const wchar_t* pszPath) {
    if (!pszPath) return CString();
    const wchar_t* name = pszPath;
    for (const wchar_t* p = pszPath; *p; ++p)
        if (*p == L'\\' || *p == L'/' || *p == L':') name = p + 1;
    return CString(name);
}

CFile::~CFile() { Close(); }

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
    DWORD disposition = (nOpenFlags & modeCreate) ? CREATE_ALWAYS : OPEN_EXISTING;
    HANDLE h = CreateFileW(pszFileName, access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return FALSE;
    m_hFile = h;
    try {
        m_strFileName = pszFileName;
    } catch (...) {
        Close();
        throw;
    }
    return TRUE;
}

void CFile::Close() {
    if (m_hFile != INVALID_HANDLE_VALUE) CloseHandle(m_hFile);
    m_hFile = INVALID_HANDLE_VALUE;
    m_strFileName.Empty();
}

UINT CFile::Read(void* lpBuf, UINT nCount) {
    DWORD got = 0;
    if (m_hFile == INVALID_HANDLE_VALUE || !ReadFile(m_hFile, lpBuf, nCount, &got, nullptr)) return 0;
    return got;
}

BOOL CFile::GetStatus(CFileStatus& rStatus) const {
    if (m_hFile == INVALID_HANDLE_VALUE) return FALSE;
    // Times, attributes and size only: GetFileInformationByHandle also asks for
    // the volume's serial number, which costs a millisecond and more under Wine.
    FILE_BASIC_INFO basic;
    FILE_STANDARD_INFO standard;
    if (!GetFileInformationByHandleEx(m_hFile, FileBasicInfo, &basic, sizeof basic) ||
        !GetFileInformationByHandleEx(m_hFile, FileStandardInfo, &standard, sizeof standard))
        return FALSE;
    auto fileTime = [](const LARGE_INTEGER& t) {
        FILETIME ft;
        ft.dwLowDateTime = t.LowPart;
        ft.dwHighDateTime = static_cast<DWORD>(t.HighPart);
        return ft;
    };
    rStatus.m_ctime = CTime(fileTime(basic.CreationTime));
    rStatus.m_atime = CTime(fileTime(basic.LastAccessTime));
    rStatus.m_mtime = CTime(fileTime(basic.LastWriteTime));
    rStatus.m_size = standard.EndOfFile.QuadPart;
    rStatus.m_attribute = static_cast<BYTE>(basic.FileAttributes);
    lstrcpynW(rStatus.m_szFullName, m_strFileName.GetString(), MAX_PATH);
    return TRUE;
}

BOOL CFile::GetStatus(const wchar_t* pszFileName, CFileStatus& rStatus) {
    if (!pszFileName || !*pszFileName) return FALSE;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(pszFileName, GetFileExInfoStandard, &data)) return FALSE;
    rStatus.m_ctime = CTime(data.ftCreationTime);
    rStatus.m_atime = CTime(data.ftLastAccessTime);
    rStatus.m_mtime = CTime(data.ftLastWriteTime);
    rStatus.m_size = static_cast<LONGLONG>((static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    rStatus.m_attribute = static_cast<BYTE>(data.dwFileAttributes);
    if (!GetFullPathNameW(pszFileName, MAX_PATH, rStatus.m_szFullName, nullptr)) rStatus.m_szFullName[0] = 0;
    return TRUE;
}

CString CFile::GetFileTitle() const { return AfxFileTitleOf(m_strFileName.GetString()); }
