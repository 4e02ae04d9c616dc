/*
 * Keeps copies of a device's memory as DFU files in a per-user backup folder, names them by board
 * and time, and prunes old ones. FileKeeper::Keep finds the folder, names the board from the
 * device's vendor, product and serial number, and writes a file under a name not yet taken. It
 * then reads the file back through LoadFirmware to check it and prunes that board's copies. A
 * series file beside the copies marks a board that a download left changed and unfinished; while
 * it exists, new copies are named half-written and the original copy it names is spared.
 * WriteMemoryFile uses the same write-new-then-check steps, and ReplaceKeeping swaps a file for a
 * new one while holding the old one under a spare name.
 */
#include "wizard/kept/backup_store.h"

#include <shlobj.h>

#include <algorithm>
#include <cwctype>

#include "base/own.h"
#include "base/text.h"
#include "wizard/core/dfu_file.h"
#include "wizard/shared/firmware_file.h"
#include "wizard/shared/system_text.h"

namespace quenwick {
namespace {

std::wstring Hex4(uint16_t n) {
    wchar_t s[8];
    swprintf(s, 8, L"%04X", n);
    return s;
}

// A folder that is there, or made; false with the system's reason.
bool MakeFolder(const std::wstring& strPath, std::wstring& strError) {
    if (CreateDirectoryW(strPath.c_str(), nullptr)) return true;
    DWORD nError = GetLastError();
    DWORD nAttributes = GetFileAttributesW(strPath.c_str());
    // CreateDirectoryW gives ERROR_ALREADY_EXISTS for a file as well as a folder, so the
    // attributes decide: a folder counts as made, while a file in the way gets its own sentence.
    if (nError == ERROR_ALREADY_EXISTS && nAttributes != INVALID_FILE_ATTRIBUTES &&
        (nAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return true;
    strError = L"The folder " + strPath + L" cannot be made: " +
               (nError == ERROR_ALREADY_EXISTS ? std::wstring(L"a file of that name is in the way")
                                               : SystemText(nError)) + L".";
    return false;
}

// Equal only when every field, and every element's address and bytes, match in the same order;
// this checks a written file against the image it came from.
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

// The time in a copy's name, " YYYY-MM-DD HH-MM-SS", at name[at].
bool StampAt(const std::wstring& name, size_t at) {
    // The pattern is 20 characters: # matches any digit, and every other character must match
    // exactly.
    const std::wstring kPattern = L" ####-##-## ##-##-##";
    if (name.size() < at + kPattern.size()) return false;
    for (size_t i = 0; i < kPattern.size(); ++i) {
        wchar_t c = name[at + i], p = kPattern[i];
        if (p == L'#' ? !iswdigit(c) : c != p) return false;
    }
    return true;
}

// Takes " WORD" off the front of rest when it is there.
bool TakeWord(std::wstring& rest, const wchar_t* pszWord) {
    std::wstring w = std::wstring(L" ") + pszWord;
    if (rest.compare(0, w.size(), w) != 0) return false;
    rest.erase(0, w.size());
    return true;
}

// Takes " " and a number below 100,000 off the front of rest; -1 when none.
long TakeNumber(std::wstring& rest) {
    // The cap keeps n from overflowing and bounds every number in a name. " 123456" gives -1; "
    // 42x" gives 42 and leaves "x".
    if (rest.size() < 2 || rest[0] != L' ' || !iswdigit(rest[1])) return -1;
    long n = 0;
    size_t i = 1;
    for (; i < rest.size() && iswdigit(rest[i]); ++i) {
        n = n * 10 + (rest[i] - L'0');
        if (n >= 100000) return -1;
    }
    rest.erase(0, i);
    return n;
}

std::wstring FullPath(const std::wstring& strPath) {
    wchar_t buffer[MAX_PATH * 2];
    DWORD n = GetFullPathNameW(strPath.c_str(), MAX_PATH * 2, buffer, nullptr);
    // GetFullPathNameW returns the size it needs when the buffer is too small. So a result at or
    // above the buffer's size, or zero on failure, falls back to the path as given.
    return n && n < MAX_PATH * 2 ? std::wstring(buffer, n) : strPath;
}

}  // namespace

bool ProductFolder(std::wstring& strFolder, std::wstring& strError) {
    // The known folder's path has no length limit of its own.
    UniqueCoTaskString base;
    // KF_FLAG_CREATE has the known folder made if it is missing; the subfolder under it is made by
    // MakeFolder.
    HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, base.put());
    if (FAILED(hr) || !base) {
        strError = L"The folder for local application data cannot be found: " + SystemText(static_cast<DWORD>(hr)) + L".";
        return false;
    }
    strFolder = std::wstring(base.get()) + L"\\Pellarin";
    return MakeFolder(strFolder, strError);
}

bool BackupFolder(std::wstring& strFolder, std::wstring& strError) {
    std::wstring strProduct;
    if (!ProductFolder(strProduct, strError)) return false;
    strFolder = strProduct + L"\\Backups";
    return MakeFolder(strProduct, strError) && MakeFolder(strFolder, strError);
}

// The serial number is cut to 64 characters, and anything but letters, digits, '-' and '.' becomes
// '_', so the name is usable in a file name. For example, 0x1209, 0x2001 and "A1/b" give
// "1209-2001 serial A1_b".
std::wstring BoardName(uint16_t nVendor, uint16_t nProduct, const std::wstring& strSerial) {
    std::wstring s = Hex4(nVendor) + L"-" + Hex4(nProduct);
    if (strSerial.empty()) return s;
    s += L" serial ";
    for (wchar_t c : strSerial.substr(0, 64)) s += iswalnum(c) || c == L'-' || c == L'.' ? c : L'_';
    return s;
}

// The marks follow the stamp in a fixed order that ParseBackupName reads back. The memory appears
// only when nMemory is 0 or more, then the half-written mark, then a copy number only from 2 on,
// so the first copy of a second has none.
std::wstring BackupFileName(const std::wstring& strBoard, const SYSTEMTIME& t, const CopyMarks& marks) {
    wchar_t stamp[40];
    swprintf(stamp, 40, L"%04u-%02u-%02u %02u-%02u-%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
    std::wstring s = strBoard + L" " + stamp;
    if (marks.nMemory >= 0) s += L" memory " + std::to_wstring(marks.nMemory);
    if (marks.bHalfWritten) s += L" half-written";
    if (marks.nCopy > 1) s += L" (" + std::to_wstring(marks.nCopy) + L")";
    return s + L".dfu";
}

// "BOARD STAMP[ memory N][ half-written][ (N)].dfu": the board must be all
// that comes before the time, so that "1209-2001" is not taken for a part of
// "1209-2001 serial A1".
bool ParseBackupName(const std::wstring& name, const std::wstring& strBoard, CopyMarks& marks) {
    marks = CopyMarks();
    // Board and extension are compared without regard to case. The stamp must start right after
    // the board, so another board whose name only begins with this one does not match.
    if (name.size() < strBoard.size() + 4 || _wcsnicmp(name.c_str(), strBoard.c_str(), strBoard.size()) != 0 ||
        _wcsicmp(name.c_str() + name.size() - 4, L".dfu") != 0 || !StampAt(name, strBoard.size()))
        return false;
    // 20 is the stamp's length, so rest is what lies between the stamp and ".dfu".
    const size_t nHead = strBoard.size() + 20;
    std::wstring rest = name.substr(nHead, name.size() - 4 - nHead);
    // A memory number above 255 is refused. " memory" with no number leaves nMemory at -1, which
    // the next test then refuses because " memory" is in the name.
    if (TakeWord(rest, L"memory") && (marks.nMemory = static_cast<int>(TakeNumber(rest))) > 255) return false;
    if (marks.nMemory < -1 || (marks.nMemory == -1 && name.find(L" memory", nHead) != std::wstring::npos))
        return false;
    marks.bHalfWritten = TakeWord(rest, L"half-written");
    if (rest.empty()) return true;
    // What is left must be " (N)" with N from 2. " (3)" gives copy 3, while " (1)", " (3x)" or any
    // other trailing text rejects the name.
    if (rest.size() < 4 || rest.compare(0, 2, L" (") != 0 || rest.back() != L')') return false;
    std::wstring number = L" " + rest.substr(2, rest.size() - 3);
    long n = TakeNumber(number);
    if (n < 2 || !number.empty()) return false;
    marks.nCopy = static_cast<unsigned>(n);
    return true;
}

int MemoryInCopyName(const std::wstring& strPath) {
    const std::wstring name = strPath.substr(strPath.find_last_of(L"\\/") + 1);
    // The board is whatever comes before the first time in the name.
    for (size_t at = 9; at < name.size(); ++at) {
        CopyMarks marks;
        if (StampAt(name, at) && ParseBackupName(name, name.substr(0, at), marks)) return marks.nMemory;
    }
    return -1;
}

uint64_t FileTimeNow() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

std::vector<std::wstring> FilesToPrune(std::vector<FoundFile> files, size_t nKeep, uint64_t nNow,
                                       const std::vector<std::wstring>& spare) {
    // FILETIME counts 100-nanosecond intervals, so a day is 864,000,000,000 of them.
    constexpr uint64_t kDay = 24ull * 3600 * 10000000;
    // Newest first; the sort is stable, so files with equal times keep their found order.
    std::stable_sort(files.begin(), files.end(),
                     [](const FoundFile& a, const FoundFile& b) { return a.nWritten > b.nWritten; });
    std::vector<std::wstring> doomed;
    size_t nComplete = 0;
    for (const FoundFile& f : files) {
        // Only complete copies count toward nKeep. With nKeep 3, the three newest complete copies
        // are kept, and half-written ones survive only when young or spared.
        bool bAmongNewest = f.bComplete && nComplete++ < nKeep;
        // A file written "later" than now (a clock set back) is young too.
        bool bYoung = f.nWritten + kKeepYoungerDays * kDay > nNow;
        bool bSpared = std::any_of(spare.begin(), spare.end(),
                                   [&](const std::wstring& s) { return _wcsicmp(s.c_str(), f.strName.c_str()) == 0; });
        if (!bAmongNewest && !bYoung && !bSpared) doomed.push_back(f.strName);
    }
    return doomed;
}

bool WriteNewFile(const std::wstring& strPath, const std::vector<uint8_t>& bytes, bool& bExists,
                  std::wstring& strError) {
    bExists = false;
    UniqueHandle file(CreateFileW(strPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        DWORD nError = GetLastError();
        // Both codes mean the name is taken, which tells Keep to try the next number rather than
        // give up.
        bExists = nError == ERROR_FILE_EXISTS || nError == ERROR_ALREADY_EXISTS;
        strError = bExists ? L"The file " + strPath + L" already exists."
                           : L"The file " + strPath + L" cannot be made: " + SystemText(nError) + L".";
        return false;
    }
    DWORD nError = 0;
    for (size_t nDone = 0; nDone < bytes.size() && !nError;) {
        // Chunks of at most 1 MiB fit WriteFile's DWORD count. A write that reports zero bytes is
        // taken as a fault, so the loop cannot spin.
        DWORD nChunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - nDone, 1u << 20)), nWritten = 0;
        if (!WriteFile(file.get(), bytes.data() + nDone, nChunk, &nWritten, nullptr)) nError = GetLastError();
        else if (nWritten == 0) nError = ERROR_WRITE_FAULT;
        nDone += nWritten;
    }
    // Flushed, so a file reported as written is on the disk before anything reads it back.
    if (!nError && !FlushFileBuffers(file.get())) nError = GetLastError();
    if (!nError) return true;
    // The handle, opened without sharing, is closed first so the delete is not refused; a failed
    // write leaves no partial file.
    file.reset();
    DeleteFileW(strPath.c_str());
    strError = L"The file " + strPath + L" could not be written: " + SystemText(nError) + L".";
    return false;
}

bool CheckWrittenFile(const std::wstring& strPath, const FirmwareImage& expected, std::wstring& strError) {
    FirmwareImage read;
    std::wstring why;
    // Checked by the same loader that downloads use, so a copy that passes can be downloaded back
    // as it stands.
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

void PruneBackups(const std::wstring& strFolder, const std::wstring& strBoard, size_t nKeep,
                  const std::vector<std::wstring>& spare, uint64_t nNow) {
    std::vector<FoundFile> copies;
    WIN32_FIND_DATAW found;
    // The wildcard also finds boards whose names begin with this one and a space. ParseBackupName
    // drops those, along with folders and files not named like copies.
    UniqueFindHandle find(FindFirstFileW((strFolder + L"\\" + strBoard + L" *.dfu").c_str(), &found));
    for (bool bMore = static_cast<bool>(find); bMore; bMore = FindNextFileW(find.get(), &found)) {
        CopyMarks marks;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || !ParseBackupName(found.cFileName, strBoard, marks))
            continue;
        uint64_t written = (uint64_t(found.ftLastWriteTime.dwHighDateTime) << 32) | found.ftLastWriteTime.dwLowDateTime;
        // A copy named half-written does not count as complete in FilesToPrune.
        copies.push_back({found.cFileName, written, !marks.bHalfWritten});
    }
    // The spared paths as names in this folder.
    std::vector<std::wstring> names;
    // Spared paths are made full and compared, without regard to case, against this folder. Only
    // paths directly inside it become names, and empty ones are skipped.
    for (const std::wstring& path : spare) {
        if (path.empty()) continue;
        std::wstring full = FullPath(path);
        size_t slash = full.find_last_of(L'\\');
        if (slash != std::wstring::npos && _wcsicmp(full.substr(0, slash).c_str(), FullPath(strFolder).c_str()) == 0)
            names.push_back(full.substr(slash + 1));
    }
    for (const std::wstring& name : FilesToPrune(copies, nKeep, nNow, names))
        DeleteFileW((strFolder + L"\\" + name).c_str());
}

namespace {
std::wstring SeriesPath(const std::wstring& strFolder, const std::wstring& strBoard) {
    return strFolder + L"\\" + strBoard + L" series.txt";
}
}  // namespace

bool ReadSeries(const std::wstring& strFolder, const std::wstring& strBoard, std::wstring& strOriginal) {
    strOriginal.clear();
    UniqueHandle file(CreateFileW(SeriesPath(strFolder, strBoard).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    char buffer[4096];
    DWORD n = 0;
    // Only the first 4096 bytes are read. A file that exists but cannot be read still counts as an
    // open series, with no original.
    if (!ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) return true;
    std::wstring text = Utf16(std::string(buffer, n));
    const std::wstring kHead = L"Original: ";
    // The original is the name after "Original: " on the first line, up to its line end, made into
    // a path in this folder. An empty name leaves strOriginal empty.
    if (text.compare(0, kHead.size(), kHead) == 0) {
        size_t end = text.find_first_of(L"\r\n", kHead.size());
        std::wstring name = text.substr(kHead.size(), end == std::wstring::npos ? std::wstring::npos : end - kHead.size());
        if (!name.empty()) strOriginal = strFolder + L"\\" + name;
    }
    return true;
}

void OpenSeries(const std::wstring& strFolder, const std::wstring& strBoard, const std::wstring& strOriginal) {
    std::wstring existing;
    // An existing series file is left alone, so its original stays the copy from before the first
    // unfinished download. CREATE_NEW also keeps a second writer from replacing it.
    if (ReadSeries(strFolder, strBoard, existing)) return;
    std::wstring name = strOriginal.substr(strOriginal.find_last_of(L'\\') + 1);
    // An empty strOriginal writes an empty name, which ReadSeries reads back as no original.
    std::string text = Utf8(L"Original: " + (strOriginal.empty() ? std::wstring() : name) +
                            L"\r\nA download changed this board and did not finish; the next one to finish ends this.\r\n");
    UniqueHandle file(CreateFileW(SeriesPath(strFolder, strBoard).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD n = 0;
    if (file) WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

void EndSeries(const std::wstring& strFolder, const std::wstring& strBoard) {
    DeleteFileW(SeriesPath(strFolder, strBoard).c_str());
}

// With pTime, every copy uses that time; without it, each copy takes the local time when it is
// made.
FileKeeper::FileKeeper(std::wstring strFolder, std::wstring strSpare, const SYSTEMTIME* pTime)
    : m_strFolder(std::move(strFolder)), m_strSpare(std::move(strSpare)) {
    if (pTime) {
        m_bHasTime = true;
        m_time = *pTime;
    }
}

// Marks the keeper failed, which TellOfCopy uses to add the disk advice, and returns false so
// callers can return it directly.
bool FileKeeper::Fail(const std::wstring& strWhy, std::string& strOut) {
    m_bFailed = true;
    strOut = Utf8(strWhy);
    return false;
}

bool FileKeeper::Keep(const FirmwareImage& backup, const DeviceReport& device, std::string& strWhy) {
    std::wstring error;
    // An empty folder is filled in once by BackupFolder and kept for later calls.
    if (m_strFolder.empty() && !BackupFolder(m_strFolder, error)) return Fail(error, strWhy);
    m_strBoard = BoardName(device.nVendor, device.nProduct, Utf16(device.strSerial));
    // The series is read before the copy is named. While it is open, the board holds an unfinished
    // download, so the copy is marked half-written.
    m_bSeriesOpen = ReadSeries(m_strFolder, m_strBoard, m_strOriginal);
    // A device that gave back nothing is noted; unless a copy is required, this counts as kept
    // with no file, and m_strPath stays empty.
    if (ImageBytes(backup) == 0) {
        m_bGaveNothing = true;
        if (!m_bRequireCopy) return true;
        strWhy = "The device gave back nothing of its memory when it was read";
        return false;
    }
    SYSTEMTIME t = m_time;
    if (!m_bHasTime) GetLocalTime(&t);
    const std::vector<uint8_t> bytes = BuildDfuFile(backup);
    CopyMarks marks;
    // The memory is in the name only where there is a choice of one.
    if (!backup.bDfuSe && device.alternates.size() > 1) marks.nMemory = backup.nPlainAlternate;
    marks.bHalfWritten = m_bSeriesOpen;
    std::wstring path;
    bool bExists = true;
    // Never over an earlier copy: one made in the same second gets a number.
    for (marks.nCopy = 1; bExists && marks.nCopy <= 100; ++marks.nCopy) {
        path = m_strFolder + L"\\" + BackupFileName(m_strBoard, t, marks);
        if (!WriteNewFile(path, bytes, bExists, error) && !bExists) return Fail(error, strWhy);
    }
    if (bExists) return Fail(L"There are already 100 copies of this second in " + m_strFolder + L".", strWhy);
    // A copy that does not read back as the image is deleted, so no bad copy is left to download.
    if (!CheckWrittenFile(path, backup, error)) {
        DeleteFileW(path.c_str());
        return Fail(error, strWhy);
    }
    m_strPath = path;
    // Pruning runs only once a checked copy exists, and spares the new copy, the file being
    // downloaded and the series' original.
    PruneBackups(m_strFolder, m_strBoard, kBackupsKept, {m_strPath, m_strSpare, m_strOriginal});
    return true;
}

bool ReplaceKeeping(const std::wstring& strReplaced, const std::wstring& strNew, std::wstring& strError) {
    std::wstring backup;
    // Picks the first free name among file.old1 to file.old100 to hold the old file during the
    // swap.
    for (unsigned i = 1; backup.empty() || GetFileAttributesW(backup.c_str()) != INVALID_FILE_ATTRIBUTES; ++i) {
        if (i > 100) {
            strError = L"No backup of " + strReplaced + L" could be named beside it";
            return false;
        }
        backup = strReplaced + L".old" + std::to_wstring(i);
    }
    const DWORD nAttributes = GetFileAttributesW(strReplaced.c_str());
    // ReplaceFileW puts strNew under strReplaced's name and the old file under backup, with merge
    // errors ignored.
    if (!ReplaceFileW(strReplaced.c_str(), strNew.c_str(), backup.c_str(), REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                      nullptr)) {
        DWORD nError = GetLastError();
        // Some failures leave the old file only under the backup's name: put it back.
        if (GetFileAttributesW(strReplaced.c_str()) == INVALID_FILE_ATTRIBUTES)
            MoveFileExW(backup.c_str(), strReplaced.c_str(), MOVEFILE_WRITE_THROUGH);
        strError = L"The file " + strReplaced + L" could not be replaced (" + SystemText(nError) + L")";
        return false;
    }
    // Windows gives the new file the replaced one's attributes; Wine does
    // not, so they are set again (the same ones, where Windows did it).
    if (nAttributes != INVALID_FILE_ATTRIBUTES && GetFileAttributesW(strReplaced.c_str()) != nAttributes)
        SetFileAttributesW(strReplaced.c_str(), nAttributes);
    // On success the old file's backup is deleted, so only the new file remains.
    DeleteFileW(backup.c_str());
    return true;
}

// The outcome tells the caller why it failed. It is Refused when the name is taken, so the person
// must choose another. It is NotKept when writing or the read-back check failed, and then no file
// is left.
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
