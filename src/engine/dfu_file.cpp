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

    // Freed at the end of the call: nothing passes from one call to the next.
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kReadBlockSize + kBlockAlignment]);
    if (!buffer) return Refuse(report, Reason::OutOfMemory);
    const std::uintptr_t nMisalignment = reinterpret_cast<std::uintptr_t>(buffer.get()) % kBlockAlignment;
    unsigned char* const pBlock = buffer.get() + (nMisalignment ? kBlockAlignment - nMisalignment : 0);

    // A file that grows while it is read is judged on the bytes it had when
    // opened; one that shrinks, on the bytes that were still there.
    CDfuParser parser(BestCrcPath(), bWhole);
    for (unsigned long long nLeft = static_cast<unsigned long long>(size.QuadPart); nLeft > 0;) {
        const DWORD nWant = nLeft < kReadBlockSize ? static_cast<DWORD>(nLeft) : kReadBlockSize;
        DWORD nRead = 0;
        if (!ReadFile(file.get(), pBlock, nWant, &nRead, nullptr)) {
            const DWORD nError = GetLastError();
            report.nOffset = parser.GetBytesFed();
            return Refuse(report, Reason::ReadFailed, nError);
        }
        if (nRead == 0) break;
        parser.Feed(pBlock, nRead);
        if (!bWhole && parser.HasFailed()) break;
        nLeft -= nRead;
    }
    parser.Judge(report);
    parser.TakeLayout(report);
}

bool ValidateDfuFile(const wchar_t* pszPath, CDfuFileInfo& info) {
    CDfuReport report;
    ReadDfuFile(pszPath, report, false);
    if (!report.IsValid()) return false;
    info = std::move(report.info);
    return true;
}

}  // namespace dfu
