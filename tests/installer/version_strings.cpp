// version_strings FILE
//
// Prints a file's version resource as the system reads it (GetFileVersionInfo
// and VerQueryValue), one "NAME=VALUE" line each: FIXED, the fixed file
// version as four numbers, then the strings of the first translation that
// the file lists. Exits 1 when the file has no version resource.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/text.h"

namespace {

void PrintUtf8(const std::wstring& text) { std::fputs(Utf8(text).c_str(), stdout); }

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: version_strings FILE\n");
        return 1;
    }
    DWORD dwHandle = 0;
    const DWORD cb = GetFileVersionInfoSizeW(argv[1], &dwHandle);
    std::vector<BYTE> info(cb);
    if (cb == 0 || !GetFileVersionInfoW(argv[1], 0, cb, info.data())) {
        std::fprintf(stderr, "version_strings: no version resource (%lu)\n", GetLastError());
        return 1;
    }
    VS_FIXEDFILEINFO* pFixed = nullptr;
    UINT cbFixed = 0;
    if (VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&pFixed), &cbFixed) && pFixed) {
        std::printf("FIXED=%lu.%lu.%lu.%lu\n", pFixed->dwFileVersionMS >> 16, pFixed->dwFileVersionMS & 0xFFFF,
                    pFixed->dwFileVersionLS >> 16, pFixed->dwFileVersionLS & 0xFFFF);
    }
    struct Translation {
        WORD wLanguage;
        WORD wCodePage;
    }* pTranslation = nullptr;
    UINT cbTranslation = 0;
    if (!VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&pTranslation),
                        &cbTranslation) ||
        cbTranslation < sizeof(Translation)) {
        return 0;
    }
    wchar_t szBlock[64];
    swprintf(szBlock, 64, L"\\StringFileInfo\\%04x%04x\\", pTranslation->wLanguage, pTranslation->wCodePage);
    for (const wchar_t* pszName : {L"CompanyName", L"FileDescription", L"FileVersion", L"LegalCopyright",
                                   L"ProductName", L"ProductVersion"}) {
        wchar_t* pszValue = nullptr;
        UINT cchValue = 0;
        if (!VerQueryValueW(info.data(), (std::wstring(szBlock) + pszName).c_str(), reinterpret_cast<void**>(&pszValue),
                            &cchValue))
            continue;
        PrintUtf8(std::wstring(pszName) + L"=" + (pszValue ? pszValue : L"") + L"\n");
    }
    return 0;
}
