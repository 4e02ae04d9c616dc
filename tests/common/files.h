// Files as the tests make and read them, and where the running program is.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The folder of the running program, with a trailing backslash.
std::wstring ProgramFolder();

// Makes or replaces the file with exactly these bytes; false when it cannot.
bool WriteFileBytes(const std::wstring& path, const void* data, size_t size);
inline bool WriteFileBytes(const std::wstring& path, std::string_view bytes) {
    return WriteFileBytes(path, bytes.data(), bytes.size());
}
inline bool WriteFileBytes(const std::wstring& path, const std::vector<std::uint8_t>& bytes) {
    return WriteFileBytes(path, bytes.data(), bytes.size());
}

// Makes or replaces the file as a hole of nHole bytes (sparse where the file
// system allows) followed by tail; false when it cannot be written or would
// take real space (more than 64 MiB allocated), so a test can skip.
bool WriteSparseFile(const std::wstring& path, std::uint64_t nHole, const std::vector<std::uint8_t>& tail);

// The file's whole content, read while others may go on writing or deleting
// it; nothing when it cannot be opened.
std::optional<std::string> ReadFileBytes(const std::wstring& path);
