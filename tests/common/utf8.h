// UTF-8 <-> UTF-16 for tests that compare program output and build file
// contents.
#pragma once

#include <windows.h>

#include <string>

// The first call passes no output buffer and only measures; the second fills the string. Empty
// input gives a length of 0 and an empty string.
inline std::string Utf8(const std::wstring& w) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

// It uses the same measure-then-fill pair of calls, counted in UTF-16 units.
inline std::wstring Utf16(const std::string& s) {
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}
