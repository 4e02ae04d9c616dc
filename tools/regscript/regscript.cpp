// regscript FILE [/u] [/module PATH]
//
// Applies a registry script file (ANSI or UTF-8 text) in the register pass, or
// the unregister pass with /u, through the interpreter that Pellarin.DLL uses.
// "Module" is PATH, or by default the full path of Pellarin.DLL beside this
// program, with apostrophes doubled as the DLL doubles them in its own path.
// Prints the HRESULT in hexadecimal; exits 0 on success and 1 on failure,
// after a sentence on standard error that says what went wrong.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "base/own.h"
#include "registration/script_apply.h"
#include "failure_text.h"

namespace {

int Finish(HRESULT hr) {
    std::printf("0x%08lX\n", static_cast<unsigned long>(hr));
    return SUCCEEDED(hr) ? 0 : 1;
}

// "regscript: SENTENCE" on standard error, in UTF-8 (paths may hold any letter).
void Say(const std::wstring& sentence) {
    const std::string utf8 = Utf8(L"regscript: " + sentence + L"\n");
    std::fwrite(utf8.data(), 1, utf8.size(), stderr);
    std::fflush(stderr);
}

HRESULT LastError() {
    const DWORD err = GetLastError();
    return err ? HRESULT_FROM_WIN32(err) : E_FAIL;
}

// The file's text up to its first zero byte: UTF-8 when it is valid UTF-8
// (with or without a byte-order mark), else the ANSI code page.
HRESULT ReadScript(const wchar_t* pszFile, std::wstring& text) {
    const UniqueHandle file(CreateFileW(pszFile, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file) return LastError();
    std::vector<char> bytes;
    char chunk[65536];
    DWORD cbRead = 0;
    BOOL ok;
    while ((ok = ReadFile(file.get(), chunk, sizeof(chunk), &cbRead, nullptr)) && cbRead > 0) {
        bytes.insert(bytes.end(), chunk, chunk + cbRead);
    }
    if (!ok) return LastError();

    size_t cb = 0;
    while (cb < bytes.size() && bytes[cb]) ++cb;
    const char* p = bytes.data();
    UINT codePage = CP_UTF8;
    if (cb >= 3 && static_cast<unsigned char>(p[0]) == 0xEF && static_cast<unsigned char>(p[1]) == 0xBB &&
        static_cast<unsigned char>(p[2]) == 0xBF) {
        p += 3;
        cb -= 3;
    } else if (cb > 0 && MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, p, static_cast<int>(cb), nullptr, 0) == 0) {
        codePage = CP_ACP;
    }
    text.clear();
    if (cb == 0) return S_OK;
    const int cch = MultiByteToWideChar(codePage, 0, p, static_cast<int>(cb), nullptr, 0);
    if (cch <= 0) return LastError();
    text.resize(static_cast<size_t>(cch));
    MultiByteToWideChar(codePage, 0, p, static_cast<int>(cb), text.data(), cch);
    return S_OK;
}

std::wstring DefaultModulePath() {
    wchar_t szExe[32768];
    const DWORD cch = GetModuleFileNameW(nullptr, szExe, ARRAYSIZE(szExe));
    std::wstring path(szExe, cch < ARRAYSIZE(szExe) ? cch : 0);
    const size_t slash = path.find_last_of(L"\\/");
    path.resize(slash == std::wstring::npos ? 0 : slash + 1);
    return path + L"Pellarin.DLL";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const wchar_t* pszFile = nullptr;
    const wchar_t* pszModule = nullptr;
    BOOL bRegister = TRUE;
    bool bUsage = false;
    for (int i = 1; i < argc; ++i) {
        const wchar_t* a = argv[i];
        const bool bSwitch = a[0] == L'/' || a[0] == L'-';
        if (bSwitch && EqualNoCase(a + 1, L"u")) {
            bRegister = FALSE;
        } else if (bSwitch && EqualNoCase(a + 1, L"module")) {
            if (i + 1 == argc) bUsage = true;
            else pszModule = argv[++i];
        } else if (!pszFile) {
            pszFile = a;  // also a path that begins with "/"
        } else {
            bUsage = true;
        }
    }
    if (bUsage) pszFile = nullptr;
    if (!pszFile) {
        Say(L"name one registry script file, and /u for the unregister pass.");
        std::fprintf(stderr, "usage: regscript FILE [/u] [/module PATH]\n");
        return Finish(E_INVALIDARG);
    }

    std::wstring text;
    HRESULT hr = ReadScript(pszFile, text);
    if (FAILED(hr)) {
        Say(std::wstring(L"cannot read the script ") + pszFile + L": " + SystemText(hr) +
            L". Check the file's name and folder.");
        return Finish(hr);
    }

    std::wstring module;
    for (wchar_t c : pszModule ? std::wstring(pszModule) : DefaultModulePath()) {
        module += c;
        if (c == L'\'') module += L'\'';
    }
    CRegistryScript script;
    hr = script.AddReplacement(L"Module", module.c_str());
    if (SUCCEEDED(hr)) hr = script.ApplyText(text.c_str(), bRegister);
    if (FAILED(hr)) Say(ApplyFailureText(pszFile, hr, bRegister, script));
    return Finish(hr);
}
