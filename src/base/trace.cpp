#include "base/trace.h"

#include <cwchar>

void TraceFailure(const wchar_t* pszFunction, HRESULT hr) noexcept {
    // The module that holds this code: the DLL or program that failed.
    wchar_t szModule[MAX_PATH] = L"?";
    HMODULE hModule = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&TraceFailure), &hModule))
        GetModuleFileNameW(hModule, szModule, MAX_PATH);
    const wchar_t* pszName = szModule;
    for (const wchar_t* p = szModule; *p; ++p)
        if (*p == L'\\' || *p == L'/') pszName = p + 1;

    // Built by hand: no allocation and no formatting library on a failure path.
    wchar_t szLine[MAX_PATH + 160];
    size_t n = 0;
    auto append = [&](const wchar_t* s) {
        while (*s && n + 1 < sizeof szLine / sizeof szLine[0] - 12) szLine[n++] = *s++;
    };
    append(pszName);
    append(L": ");
    append(pszFunction ? pszFunction : L"?");
    append(L" failed: 0x");
    const unsigned long v = static_cast<unsigned long>(hr);
    for (int shift = 28; shift >= 0; shift -= 4) szLine[n++] = L"0123456789ABCDEF"[(v >> shift) & 0xF];
    szLine[n++] = L'\n';
    szLine[n] = 0;
    OutputDebugStringW(szLine);
}
