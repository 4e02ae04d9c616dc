#include "engine/dfu_file.h"

#include <cstdint>
#include <cwchar>
#include <memory>
#include <new>

#include "base/own.h"

namespace dfu {
namespace {

// The widest CRC path loads 64 bytes at a time: the buffer starts on a cache line.
constexpr std::size_t kBlockAlignment = 64;

UniqueHandle OpenForReading(const wchar_t* pszPath) {
    return UniqueHandle(CreateFileW(pszPath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN,
                                    nullptr));
}

void Refuse(CDfuReport& report, Reason eReason, DWORD nSystemError = 0) {
    report.eReason = eReason;
    report.nSystemError = nSystemError;
}

bool TooLarge(CDfuReport& report, std::uint64_t nSize) {
    if (nSize <= kMaxFileSize) return false;
    report.nFileSize = nSize;
    report.nLimit = kMaxFileSize;
    Refuse(report, Reason::TooLarge);
    return true;
}

// Reads a file block by block from its position, which is its start. Sequential
// reads: under Wine a read at an explicit offset costs ten times a plain one.
// A handle opened for overlapped reads takes none without an offset (the
// first read fails with ERROR_INVALID_PARAMETER), so such a handle is read at
// explicit offsets from there on.
class BlockReader {
public:
    explicit BlockReader(HANDLE hFile) : m_hFile(hFile) {}

    // False with the system's error in GetLastError; nRead 0 at the end.
    bool Read(unsigned char* pBlock, DWORD nWant, DWORD& nRead) {
        nRead = 0;
        if (!m_bOverlapped) {
            if (ReadFile(m_hFile, pBlock, nWant, &nRead, nullptr)) return Advance(nRead);
            if (GetLastError() != ERROR_INVALID_PARAMETER || m_nAt != 0) return false;
            m_bOverlapped = true;
        }
        OVERLAPPED at = {};
        at.Offset = static_cast<DWORD>(m_nAt);
        at.OffsetHigh = static_cast<DWORD>(m_nAt >> 32);
        if (ReadFile(m_hFile, pBlock, nWant, &nRead, &at) ||
            (GetLastError() == ERROR_IO_PENDING && GetOverlappedResult(m_hFile, &at, &nRead, TRUE)))
            return Advance(nRead);
        // At or past the end there is nothing to read: the file shrank.
        nRead = 0;
        return GetLastError() == ERROR_HANDLE_EOF;
    }

private:
    bool Advance(DWORD nRead) {
        m_nAt += nRead;
        return true;
    }

    HANDLE m_hFile;
    std::uint64_t m_nAt = 0;
    bool m_bOverlapped = false;
};

// Reads nBytes from the file's position, which is its start, and judges them.
// A file that grows while it is read is judged on the bytes it had when
// opened; one that shrinks, on the bytes that were still there.
void ReadAndJudge(HANDLE hFile, std::uint64_t nBytes, CDfuReport& report, bool bWhole) {
    // Freed at the end of the call: nothing passes from one call to the next.
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kReadBlockSize + kBlockAlignment]);
    if (!buffer) return Refuse(report, Reason::OutOfMemory);
    const std::uintptr_t nMisalignment = reinterpret_cast<std::uintptr_t>(buffer.get()) % kBlockAlignment;
    unsigned char* const pBlock = buffer.get() + (nMisalignment ? kBlockAlignment - nMisalignment : 0);

    CDfuParser parser(BestCrcPath(), bWhole);
    BlockReader reader(hFile);
    for (std::uint64_t nAt = 0; nAt < nBytes;) {
        const std::uint64_t nLeft = nBytes - nAt;
        const DWORD nWant = nLeft < kReadBlockSize ? static_cast<DWORD>(nLeft) : kReadBlockSize;
        DWORD nRead = 0;
        if (!reader.Read(pBlock, nWant, nRead)) {
            const DWORD nError = GetLastError();
            report.nOffset = parser.GetBytesFed();
            return Refuse(report, Reason::ReadFailed, nError);
        }
        if (nRead == 0) break;
        parser.Feed(pBlock, nRead);
        if (!bWhole && parser.HasFailed()) break;
        nAt += nRead;
    }
    parser.Judge(report);
    parser.TakeLayout(report);
}

}  // namespace

void ReadDfuFile(const wchar_t* pszPath, CDfuReport& report, bool bWhole) {
    report = CDfuReport();
    if (!pszPath || !*pszPath) return Refuse(report, Reason::NoPath);
    if (std::wcslen(pszPath) >= MAX_PATH) return Refuse(report, Reason::PathTooLong);

    // What the directory entry says, before anything opens the file: opening
    // an online-only file fetches it.
    WIN32_FILE_ATTRIBUTE_DATA entry;
    if (!GetFileAttributesExW(pszPath, GetFileExInfoStandard, &entry))
        return Refuse(report, Reason::CannotOpen, GetLastError());
    report.nAttributes = entry.dwFileAttributes;
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return Refuse(report, Reason::NotAFile);
    if (entry.dwFileAttributes & kNotHereAttributes) return Refuse(report, Reason::Offline);
    if (TooLarge(report, std::uint64_t(entry.nFileSizeHigh) << 32 | entry.nFileSizeLow)) return;

    UniqueHandle file = OpenForReading(pszPath);
    if (!file) return Refuse(report, Reason::CannotOpen, GetLastError());
    // Only regular files: a pipe or a device could block a read forever.
    if (GetFileType(file.get()) != FILE_TYPE_DISK) return Refuse(report, Reason::NotAFile);
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file.get(), &size)) return Refuse(report, Reason::ReadFailed, GetLastError());
    // It may have grown since its entry was read.
    if (TooLarge(report, static_cast<std::uint64_t>(size.QuadPart))) return;
    ReadAndJudge(file.get(), static_cast<std::uint64_t>(size.QuadPart), report, bWhole);
}

void ReadOpenDfuFile(HANDLE hFile, CDfuReport& report, bool bWhole) {
    report = CDfuReport();
    // Only regular files: a pipe or a device could block a read forever. A
    // handle that is none at all says so here, with the system's error.
    const DWORD nType = GetFileType(hFile);
    if (nType == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR)
        return Refuse(report, Reason::CannotOpen, GetLastError());
    if (nType != FILE_TYPE_DISK) return Refuse(report, Reason::NotAFile);
    // Not GetFileInformationByHandle: under Wine it asks for the volume's
    // serial number, which costs more than reading a small file.
    FILE_BASIC_INFO basic;
    if (!GetFileInformationByHandleEx(hFile, FileBasicInfo, &basic, sizeof basic))
        return Refuse(report, Reason::CannotOpen, GetLastError());
    report.nAttributes = basic.FileAttributes;
    if (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) return Refuse(report, Reason::NotAFile);
    // Reading would fetch the bytes from wherever they are.
    if (basic.FileAttributes & kNotHereAttributes) return Refuse(report, Reason::Offline);
    LARGE_INTEGER size;
    if (!GetFileSizeEx(hFile, &size)) return Refuse(report, Reason::ReadFailed, GetLastError());
    if (TooLarge(report, static_cast<std::uint64_t>(size.QuadPart))) return;
    // From the first byte, wherever the caller left the position.
    LARGE_INTEGER start = {};
    if (!SetFilePointerEx(hFile, start, nullptr, FILE_BEGIN)) return Refuse(report, Reason::ReadFailed, GetLastError());
    ReadAndJudge(hFile, static_cast<std::uint64_t>(size.QuadPart), report, bWhole);
}

bool ValidateDfuFile(const wchar_t* pszPath, CDfuFileInfo& info) {
    CDfuReport report;
    ReadDfuFile(pszPath, report, false);
    if (!report.IsValid()) return false;
    info = std::move(report.info);
    return true;
}

}  // namespace dfu
