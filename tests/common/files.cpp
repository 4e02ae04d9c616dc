/*
 * Makes and reads the tests' files through handles that close on every return. Writers replace the
 * whole file; the sparse writer seeks past the hole, writes the tail, then checks the allocated
 * space.
 */
#include "common/files.h"

#include <winioctl.h>

#include "base/own.h"

std::wstring ProgramFolder() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring s(path, n);
    // Cut after the last slash or backslash; if GetModuleFileNameW fails, n is 0, npos + 1 wraps
    // to 0, and the folder is empty.
    return s.substr(0, s.find_last_of(L"\\/") + 1);
}

bool WriteFileBytes(const std::wstring& path, const void* data, size_t size) {
    UniqueHandle file(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // WriteFile takes a DWORD count, so writes go in chunks of at most 1 GiB; a zero-byte
        // write counts as failure, which keeps the loop from spinning.
        DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size), written = 0;
        if (!WriteFile(file.get(), p, chunk, &written, nullptr) || written == 0) return false;
        p += written;
        size -= written;
    }
    return true;
}

bool WriteSparseFile(const std::wstring& path, std::uint64_t nHole, const std::vector<std::uint8_t>& tail) {
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    if (!file) return false;
    DWORD ignored = 0;
    // Result ignored: without sparse support the hole takes real space, and the 64 MiB check below
    // fails.
    DeviceIoControl(file.get(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(nHole);
    DWORD n = 0;
    FILE_STANDARD_INFO info{};
    return SetFilePointerEx(file.get(), at, nullptr, FILE_BEGIN) &&
           WriteFile(file.get(), tail.data(), static_cast<DWORD>(tail.size()), &n, nullptr) && n == tail.size() &&
           GetFileInformationByHandleEx(file.get(), FileStandardInfo, &info, sizeof info) &&
           info.AllocationSize.QuadPart <= (64ll << 20);
}

std::optional<std::string> ReadFileBytes(const std::wstring& path) {
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file) return std::nullopt;
    std::string bytes;
    LARGE_INTEGER size;
    if (GetFileSizeEx(file.get(), &size)) bytes.reserve(static_cast<size_t>(size.QuadPart));
    char buf[64 * 1024];
    DWORD got = 0;
    while (ReadFile(file.get(), buf, sizeof buf, &got, nullptr) && got > 0) bytes.append(buf, got);
    return bytes;
}
