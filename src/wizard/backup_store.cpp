/*
 * Keeps firmware images as DFU files under the user's local application data. FileKeeper::Keep
 * finds or makes the backup folder and names a copy after the device's IDs and the time. It writes
 * the copy with WriteNewFile, so no existing file is replaced, reads it back with
 * CheckWrittenFile, and only then prunes older copies of the same device with PruneBackups.
 * WriteMemoryFile takes the same write-then-check path for a file the user names. Copy names are
 * built by BackupFileName and parsed by ParseCopyName, and pruning touches only names that parse.
 */
#include "wizard/backup_store.h"

#include <shlobj.h>

#include <algorithm>
#include <cwctype>

#include "base/own.h"
#include "wizard/core/dfu_file.h"
#include "wizard/download.h"
#include "wizard/firmware_file.h"
#include "wizard/system_text.h"

namespace quenwick {
namespace {

// Four upper-case hex digits with leading zeros: 0x1209 gives "1209" and 0x2a gives "002A".
// Building names and searching for them both go through it, so the two agree in case and width.
std::wstring Hex4(uint16_t n) {
    wchar_t s[8];
    swprintf(s, 8, L"%04X", n);
    return s;
}

// A folder that is there, or made; false with the system's reason.
bool MakeFolder(const std::wstring& strPath, std::wstring& strError) {
    if (CreateDirectoryW(strPath.c_str(), nullptr)) return true;
    // CreateDirectoryW gives ERROR_ALREADY_EXISTS for a file of that name as well as for a folder,
    // so the attributes decide whether the existing entry can be used.
    DWORD nError = GetLastError();
    DWORD nAttributes = GetFileAttributesW(strPath.c_str());
    if (nError == ERROR_ALREADY_EXISTS && nAttributes != INVALID_FILE_ATTRIBUTES &&
        (nAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return true;
    strError = L"The folder " + strPath + L" cannot be made: " +
               (nError == ERROR_ALREADY_EXISTS ? std::wstring(L"a file of that name is in the way")
                                               : SystemText(nError)) + L".";
    return false;
}

// Compares field by field and in order. Targets must match in count, order, alternate, name and
// elements, and elements in address and bytes, so the same targets in another order count as
// different.
bool SameImage(const FirmwareImage& a, const FirmwareImage& b) {
    if (a.nVendor != b.nVendor || a.nProduct != b.nProduct || a.nRelease != b.nRelease || a.bDfuSe != b.bDfuSe ||
        a.plain != b.plain || a.targets.size() != b.targets.size())
        return false;
    for (size_t t = 0; t < a.targets.size(); ++t) {
        const ImageTarget &x = a.targets[t], &y = b.targets[t];
        if (x.nAlternate != y.nAlternate || x.strName != y.strName || x.elements.size() != y.elements.size())
            return false;
        for (size_t e = 0; e < x.elements.size(); ++e)
            if (x.elements[e].nAddress != y.elements[e].nAddress || x.elements[e].data != y.elements[e].data)
                return false;
    }
    return true;
}

// A copy's name as the wizard gives it, "VVVV-PPPP YYYY-MM-DD HH-MM-SS[ (N)].dfu",
// taken apart into what orders copies: the time, then N.
bool ParseCopyName(const std::wstring& name, const std::wstring& strDevice, std::wstring& strStamp, unsigned& nCopy) {
    // A '#' in kPattern stands for one digit, and every other character must match exactly. For
    // the device "1209-2001", the name "1209-2001 2026-12-14 02-30-05 (2).dfu" passes.
    const std::wstring kPattern = L" ####-##-## ##-##-##";  // after the device's "VVVV-PPPP"
    // nHead is where an optional " (N)" starts: 9 + 20 = 29 for a "VVVV-PPPP" device.
    const size_t nHead = strDevice.size() + kPattern.size();
    // The device prefix and ".dfu" compare without case, as the file system does.
    if (name.size() < nHead + 4 || _wcsnicmp(name.c_str(), strDevice.c_str(), strDevice.size()) != 0 ||
        _wcsicmp(name.c_str() + name.size() - 4, L".dfu") != 0)
        return false;
    for (size_t i = 0; i < kPattern.size(); ++i) {
        wchar_t c = name[strDevice.size() + i], p = kPattern[i];
        if (p == L'#' ? !iswdigit(c) : c != p) return false;
    }
    // The stamp drops the leading space, leaving 19 characters. Its fixed-width, year-first fields
    // let a plain string compare order copies by time.
    strStamp = name.substr(strDevice.size() + 1, kPattern.size() - 1);
    std::wstring rest = name.substr(nHead, name.size() - 4 - nHead);
    // A bare name counts as copy 1, matching BackupFileName, which writes no "(1)".
    nCopy = 1;
    if (rest.empty()) return true;
    // " (", at least one digit and ")" make at least four characters.
    if (rest.size() < 4 || rest.compare(0, 2, L" (") != 0 || rest.back() != L')') return false;
    nCopy = 0;
    for (size_t i = 2; i + 1 < rest.size(); ++i) {
        // The bound stops the digits before the value can overflow an unsigned. For example,
        // "(12)" gives 1, then 12.
        if (!iswdigit(rest[i]) || nCopy > 100000) return false;
        nCopy = nCopy * 10 + (rest[i] - L'0');
    }
    return true;
}

// Falls back to the path as given when the call fails or the result does not fit, so the caller
// always gets a string to compare.
std::wstring FullPath(const std::wstring& strPath) {
    wchar_t buffer[MAX_PATH * 2];
    DWORD n = GetFullPathNameW(strPath.c_str(), MAX_PATH * 2, buffer, nullptr);
    return n && n < MAX_PATH * 2 ? std::wstring(buffer, n) : strPath;
}

}  // namespace

bool ProductFolder(std::wstring& strFolder, std::wstring& strError) {
    // The known folder's path has no length limit of its own.
    UniqueCoTaskString base;
    HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, base.put());
    if (FAILED(hr) || !base) {
        strError = L"The folder for local application data cannot be found: " + SystemText(static_cast<DWORD>(hr)) + L".";
        return false;
    }
    // The subfolder is then made, or confirmed as an existing folder, by MakeFolder.
    strFolder = std::wstring(base.get()) + L"\\Pellarin";
    return MakeFolder(strFolder, strError);
}

bool BackupFolder(std::wstring& strFolder, std::wstring& strError) {
    std::wstring strProduct;
    if (!ProductFolder(strProduct, strError)) return false;
    strFolder = strProduct + L"\\Backups";
    // CreateDirectoryW makes only the last part of a path, so the two levels are made in order.
    return MakeFolder(strProduct, strError) && MakeFolder(strFolder, strError);
}

// Hyphens stand in the time where colons cannot appear in a file name. nCopy 0 and 1 both give no
// suffix.
std::wstring BackupFileName(uint16_t nVendor, uint16_t nProduct, const SYSTEMTIME& t, unsigned nCopy) {
    wchar_t stamp[40];
    swprintf(stamp, 40, L"%04u-%02u-%02u %02u-%02u-%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
    return Hex4(nVendor) + L"-" + Hex4(nProduct) + L" " + stamp +
           (nCopy > 1 ? L" (" + std::to_wstring(nCopy) + L")" : std::wstring()) + L".dfu";
}

bool WriteNewFile(const std::wstring& strPath, const std::vector<uint8_t>& bytes, bool& bExists,
                  std::wstring& strError) {
    bExists = false;
    // CREATE_NEW fails whenever a file of that name exists, so nothing is written over. Share mode
    // 0 keeps others from opening the file while it is written.
    UniqueHandle file(CreateFileW(strPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        DWORD nError = GetLastError();
        // Both codes count as "exists", so a caller can try another name instead of giving up.
        bExists = nError == ERROR_FILE_EXISTS || nError == ERROR_ALREADY_EXISTS;
        strError = bExists ? L"The file " + strPath + L" already exists."
                           : L"The file " + strPath + L" cannot be made: " + SystemText(nError) + L".";
        return false;
    }
    DWORD nError = 0;
    for (size_t nDone = 0; nDone < bytes.size() && !nError;) {
        // At most 1 MiB goes to each call, so the size always fits a DWORD. 2.5 MiB takes three
        // calls of 1, 1 and 0.5 MiB, or more if WriteFile writes less than asked.
        DWORD nChunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - nDone, 1u << 20)), nWritten = 0;
        if (!WriteFile(file.get(), bytes.data() + nDone, nChunk, &nWritten, nullptr)) nError = GetLastError();
        else if (nWritten == 0) nError = ERROR_WRITE_FAULT;
        nDone += nWritten;
    }
    // A flush failure here counts as a write failure, so the file is removed rather than reported
    // written.
    if (!nError && !FlushFileBuffers(file.get())) nError = GetLastError();
    if (!nError) return true;
    // The handle is closed before the delete, since the file was opened with no sharing.
    file.reset();
    DeleteFileW(strPath.c_str());
    strError = L"The file " + strPath + L" could not be written: " + SystemText(nError) + L".";
    return false;
}

// A copy counts as kept only if LoadFirmware accepts it, and SameImage then catches a file that
// loads but differs from what was meant.
bool CheckWrittenFile(const std::wstring& strPath, const FirmwareImage& expected, std::wstring& strError) {
    FirmwareImage read;
    std::wstring why;
    if (LoadFirmware(strPath, read, why) != Outcome::Done) {
        strError = L"The file " + strPath + L" does not read back as a valid DFU file: " + why;
        return false;
    }
    if (!SameImage(read, expected)) {
        strError = L"The file " + strPath + L" does not read back as it was written.";
        return false;
    }
    return true;
}

void PruneBackups(const std::wstring& strFolder, uint16_t nVendor, uint16_t nProduct, size_t nKeep,
                  const std::wstring& strSpare) {
    // The "VVVV-PPPP" prefix, such as "1209-2001", is shared by the search pattern and
    // ParseCopyName.
    const std::wstring strDevice = Hex4(nVendor) + L"-" + Hex4(nProduct);
    struct Copy { std::wstring strStamp; unsigned nCopy; std::wstring strName; };
    std::vector<Copy> copies;
    WIN32_FIND_DATAW found;
    // The wildcard is only a first sieve. Directories and names that ParseCopyName rejects are
    // skipped, so no file the wizard did not name is deleted.
    UniqueFindHandle find(FindFirstFileW((strFolder + L"\\" + strDevice + L" *.dfu").c_str(), &found));
    // When FindFirstFileW finds nothing, the handle is invalid and the loop does not run.
    for (bool bMore = static_cast<bool>(find); bMore; bMore = FindNextFileW(find.get(), &found)) {
        Copy c{L"", 0, found.cFileName};
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && ParseCopyName(c.strName, strDevice, c.strStamp, c.nCopy))
            copies.push_back(std::move(c));
    }
    // Newest first: a later stamp wins, and within one second the higher copy number wins.
    // Everything from index nKeep on is deleted, so with nKeep 10 and 12 copies the two oldest go.
    std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) {
        return a.strStamp != b.strStamp ? a.strStamp > b.strStamp : a.nCopy > b.nCopy;
    });
    // Both sides go through FullPath and a case-free compare, so a spare given as a relative or
    // differently cased path is still recognised.
    const std::wstring strSpareFull = strSpare.empty() ? L"" : FullPath(strSpare);
    for (size_t i = nKeep; i < copies.size(); ++i) {
        std::wstring path = strFolder + L"\\" + copies[i].strName;
        if (!strSpareFull.empty() && _wcsicmp(FullPath(path).c_str(), strSpareFull.c_str()) == 0) continue;
        // A failed delete is not reported, since the function returns nothing.
        DeleteFileW(path.c_str());
    }
}

// The time is copied when given, so pTime need not outlive the constructor. Without it, Keep reads
// the clock on each call.
FileKeeper::FileKeeper(std::wstring strFolder, std::wstring strSpare, const SYSTEMTIME* pTime)
    : m_strFolder(std::move(strFolder)), m_strSpare(std::move(strSpare)) {
    if (pTime) {
        m_bHasTime = true;
        m_time = *pTime;
    }
}

// Sets the failed flag and narrows the message for IBackupKeeper's std::string. It always returns
// false, so callers can return its result directly.
bool FileKeeper::Fail(const std::wstring& strWhy, std::string& strOut) {
    m_bFailed = true;
    strOut = Narrow(strWhy);
    return false;
}

bool FileKeeper::Keep(const FirmwareImage& backup, std::string& strWhy) {
    std::wstring folder = m_strFolder, error;
    // An empty folder means BackupFolder. A folder that is given is used as it stands and is not
    // made.
    if (folder.empty() && !BackupFolder(folder, error)) return Fail(error, strWhy);
    SYSTEMTIME t = m_time;
    if (!m_bHasTime) GetLocalTime(&t);
    // The bytes are built once and reused for every name tried.
    const std::vector<uint8_t> bytes = BuildDfuFile(backup);
    std::wstring path;
    bool bExists = true;
    // Never over an earlier copy: one made in the same second gets a number.
    for (unsigned n = 1; bExists && n <= 100; ++n) {
        path = folder + L"\\" + BackupFileName(backup.nVendor, backup.nProduct, t, n);
        // Only an "exists" failure moves on to the next number; any other failure ends Keep. If
        // "... 02-30-05.dfu" exists, n = 2 writes "... 02-30-05 (2).dfu".
        if (!WriteNewFile(path, bytes, bExists, error) && !bExists) return Fail(error, strWhy);
    }
    // If bExists is still true, all 100 names for this second were taken.
    if (bExists) return Fail(L"There are already 100 copies of this second in " + folder + L".", strWhy);
    if (!CheckWrittenFile(path, backup, error)) {
        DeleteFileW(path.c_str());
        return Fail(error, strWhy);
    }
    // Path is set only after the check, so an empty Path means nothing was kept.
    m_strPath = path;
    // Pruning runs only after the new copy is written and checked, so no older copy is removed for
    // a copy that failed.
    PruneBackups(folder, backup.nVendor, backup.nProduct, kBackupsKept, m_strSpare);
    return true;
}

// Same write-then-check path as Keep, but with one name only: an existing file is refused rather
// than numbered.
Outcome WriteMemoryFile(const std::wstring& strPath, const FirmwareImage& memory, std::wstring& strError) {
    bool bExists = false;
    if (!WriteNewFile(strPath, BuildDfuFile(memory), bExists, strError)) {
        if (bExists) strError += L" The wizard never writes over a file: name a new one.";
        return bExists ? Outcome::Refused : Outcome::NotKept;
    }
    if (!CheckWrittenFile(strPath, memory, strError)) {
        DeleteFileW(strPath.c_str());
        return Outcome::NotKept;
    }
    return Outcome::Done;
}

}  // namespace quenwick
