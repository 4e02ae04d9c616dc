#include "classlib/afx.h"

#include <shellapi.h>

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

// The name after the last separator: the title where the shell gives none.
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
    // These may throw: the handle is still the local owner's.
    m_strFileName = pszFileName;
    wchar_t szFull[MAX_PATH];
    const DWORD nFull = GetFullPathNameW(pszFileName, MAX_PATH, szFull, nullptr);
    if (nFull > 0 && nFull < MAX_PATH) m_strFullPath = szFull;
    m_hFile = std::move(file);
    return TRUE;
}

void CFile::Close() {
    m_hFile.reset();
    m_strFileName.Empty();
    m_strFullPath.Empty();
}

BOOL CFile::GetStatus(CFileStatus& rStatus) const {
    if (!m_hFile) return FALSE;
    // By the full path taken when the file opened: none of the share modes
    // shares delete access, so while this handle is open that name stays on
    // this very file. Under Wine the first query on a new handle costs a
    // round trip to the server, longer than reading 256 KiB; by path it does not.
    if (!m_strFullPath.IsEmpty()) return GetStatus(m_strFullPath.GetString(), rStatus);
    FILETIME ftWrite;
    LARGE_INTEGER size;
    if (!GetFileTime(m_hFile.get(), nullptr, nullptr, &ftWrite) || !GetFileSizeEx(m_hFile.get(), &size)) return FALSE;
    rStatus.m_mtime = CTime(ftWrite);
    rStatus.m_size = size.QuadPart;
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
    // The shell's display name, which hides the extension where the user hides
    // them. The file is open, so the shell need not look at it again: it
    // names it from its path and attributes alone, without the round through
    // the shell's namespace that a lookup of the file itself would cost.
    // By the full path, in which separators are backslashes.
    const CString& strPath = m_strFullPath.IsEmpty() ? m_strFileName : m_strFullPath;
    // The shell takes paths of fewer than MAX_PATH characters; a longer one
    // would come back as the name of a part of it.
    if (strPath.GetLength() >= MAX_PATH) return NameWithoutFolder(strPath.GetString());
    SHFILEINFOW info = {};
    if (SHGetFileInfoW(strPath.GetString(), FILE_ATTRIBUTE_NORMAL, &info, sizeof info,
                       SHGFI_DISPLAYNAME | SHGFI_USEFILEATTRIBUTES) &&
        info.szDisplayName[0])
        return CString(info.szDisplayName);
    return NameWithoutFolder(strPath.GetString());
}
