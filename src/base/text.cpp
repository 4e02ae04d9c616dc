/*
 * Turns text and error codes into strings through Windows calls. The UTF-8 and UTF-16 conversions
 * each call the API twice: once to learn the length, then again to fill a buffer of that size. One
 * FormatMessage helper serves both SystemMessage and SystemText; SystemText then trims the result
 * and falls back to a hex code.
 */
#include "base/text.h"

#include <cwchar>

#include "base/own.h"

std::string Utf8(std::wstring_view text) {
    if (text.empty()) return {};
    const int nText = static_cast<int>(text.size());
    // With a null buffer the call returns the bytes needed; zero means the text does not convert,
    // so the result is empty.
    const int cb = WideCharToMultiByte(CP_UTF8, 0, text.data(), nText, nullptr, 0, nullptr, nullptr);
    if (cb <= 0) return {};
    std::string out(static_cast<size_t>(cb), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), nText, out.data(), cb, nullptr, nullptr);
    return out;
}

std::wstring Utf16(std::string_view text) {
    if (text.empty()) return {};
    const int cbText = static_cast<int>(text.size());
    const int cch = MultiByteToWideChar(CP_UTF8, 0, text.data(), cbText, nullptr, 0);
    if (cch <= 0) return {};
    std::wstring out(static_cast<size_t>(cch), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), cbText, out.data(), cch);
    return out;
}

std::wstring HexText(std::uint32_t n, int nDigits) {
    wchar_t text[16];
    // The width is clamped to 1..8, so "0x", eight digits and the terminator always fit in 16.
    std::swprintf(text, sizeof text / sizeof text[0], L"0x%0*lX", nDigits < 1 ? 1 : nDigits > 8 ? 8 : nDigits,
                  static_cast<unsigned long>(n));
    return text;
}

namespace {

std::wstring FormatSystemMessage(DWORD nError, DWORD nLanguage, const wchar_t* pszInsert) {
    DWORD_PTR args[2] = {reinterpret_cast<DWORD_PTR>(pszInsert), 0};
    // LocalFree runs on every return, because the buffer is owned here.
    UniqueHLocal buffer;
    const DWORD nChars = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
            (pszInsert ? FORMAT_MESSAGE_ARGUMENT_ARRAY : FORMAT_MESSAGE_IGNORE_INSERTS),
        nullptr, nError, nLanguage, reinterpret_cast<wchar_t*>(buffer.put()), 0,
        pszInsert ? reinterpret_cast<va_list*>(args) : nullptr);
    if (nChars == 0 || !buffer) return {};
    return std::wstring(static_cast<const wchar_t*>(buffer.get()), nChars);
}

}  // namespace

std::wstring SystemMessage(DWORD nError, const wchar_t* pszInsert) {
    return FormatSystemMessage(nError, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), pszInsert);
}

std::wstring SystemText(DWORD nError) {
    // Language 0: the system's own order of languages to look in.
    std::wstring text = FormatSystemMessage(nError, 0, nullptr);
    while (!text.empty() && std::wcschr(L"\r\n .", text.back())) text.pop_back();
    return text.empty() ? L"error " + HexText(nError) : text;
}
