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

}  // namespace

bool ValidateDfuFile(const wchar_t* pszPath, CDfuFileInfo& info) {
    if (!pszPath || !*pszPath || std::wcslen(pszPath) >= MAX_PATH) return false;
    UniqueHandle file = OpenForReading(pszPath);
    if (!file) return false;
    // Only regular files: a pipe or a device could block a read forever.
    if (GetFileType(file.get()) != FILE_TYPE_DISK) return false;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file.get(), &size)) return false;

    // Freed at the end of the call: nothing passes from one call to the next.
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kReadBlockSize + kBlockAlignment]);
    if (!buffer) return false;
    const std::uintptr_t nMisalignment = reinterpret_cast<std::uintptr_t>(buffer.get()) % kBlockAlignment;
    unsigned char* const pBlock = buffer.get() + (nMisalignment ? kBlockAlignment - nMisalignment : 0);

    // A file that grows while it is read is judged on the bytes it had when
    // opened; one that shrinks, on the bytes that were still there.
    CDfuParser parser;
    for (unsigned long long nLeft = static_cast<unsigned long long>(size.QuadPart); nLeft > 0;) {
        const DWORD nWant = nLeft < kReadBlockSize ? static_cast<DWORD>(nLeft) : kReadBlockSize;
        DWORD nRead = 0;
        if (!ReadFile(file.get(), pBlock, nWant, &nRead, nullptr)) return false;
        if (nRead == 0) break;
        parser.Feed(pBlock, nRead);
        if (parser.HasFailed()) return false;
        nLeft -= nRead;
    }
    return parser.GetResult(info);
}

}  // namespace dfu
