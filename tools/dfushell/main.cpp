#include "dfushell.h"

#include <fcntl.h>
#include <io.h>
#include <shlobj.h>

#include <vector>

namespace {

std::vector<ShellCommand>& Commands() {
    static std::vector<ShellCommand> commands;
    return commands;
}

int PrintUsage() {
    fputs("usage: dfushell COMMAND ARGS...\n", stderr);
    for (const ShellCommand& c : Commands()) {
        PrintUtf8(stderr, (std::wstring(L"  ") + c.usage + L"\n      " + c.summary + L"\n").c_str());
    }
    return 2;
}

typedef HRESULT(STDAPICALLTYPE* GetClassObjectFunction)(REFCLSID, REFIID, void**);

}  // namespace

CommandRegistration::CommandRegistration(const ShellCommand& command) { Commands().push_back(command); }

// {5E21A4CF-3B7D-4F08-A6E2-47C9D03B1E85}
static const CLSID kClsidDFUShellExt = {0x5E21A4CF, 0x3B7D, 0x4F08, {0xA6, 0xE2, 0x47, 0xC9, 0xD0, 0x3B, 0x1E, 0x85}};

HRESULT CreateHandler(REFIID riid, void** ppv) {
    *ppv = nullptr;
    // Pellarin.DLL beside this program, its engine found beside it.
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return HRESULT_FROM_WIN32(GetLastError());
    std::wstring dll(path, n);
    dll.erase(dll.find_last_of(L"\\/") + 1);
    dll += L"Pellarin.DLL";
    HMODULE hDll = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!hDll) return HRESULT_FROM_WIN32(GetLastError());
    auto pfnGetClassObject =
        reinterpret_cast<GetClassObjectFunction>(reinterpret_cast<void*>(GetProcAddress(hDll, "DllGetClassObject")));
    if (!pfnGetClassObject) return HRESULT_FROM_WIN32(GetLastError());
    IClassFactory* pFactory = nullptr;
    HRESULT hr = pfnGetClassObject(kClsidDFUShellExt, IID_IClassFactory, reinterpret_cast<void**>(&pFactory));
    if (FAILED(hr)) return hr;
    hr = pFactory->CreateInstance(nullptr, riid, ppv);
    pFactory->Release();
    return hr;
}

std::wstring FullPath(const wchar_t* pszName) {
    wchar_t full[MAX_PATH];
    DWORD n = GetFullPathNameW(pszName, MAX_PATH, full, nullptr);
    if (n == 0 || n >= MAX_PATH) return pszName;
    return std::wstring(full, n);
}

void PrintUtf8(FILE* stream, const wchar_t* text) {
    int cb = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (cb <= 1) return;
    std::string utf8(static_cast<size_t>(cb), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), cb, nullptr, nullptr);
    fwrite(utf8.data(), 1, static_cast<size_t>(cb - 1), stream);
    fflush(stream);
}

std::wstring HResultText(HRESULT hr) {
    wchar_t text[16];
    swprintf(text, 16, L"0x%08lX", static_cast<unsigned long>(hr));
    return text;
}

int ReportFailure(HRESULT hr) {
    PrintUtf8(stderr, (HResultText(hr) + L"\n").c_str());
    return 1;
}

int ReportUsage(const ShellCommand& command) {
    PrintUtf8(stderr, (std::wstring(L"usage: dfushell ") + command.usage + L"\n").c_str());
    return 2;
}

int ReportUsage(const wchar_t* commandName) {
    for (const ShellCommand& c : Commands())
        if (lstrcmpiW(c.name, commandName) == 0) return ReportUsage(c);
    return PrintUsage();
}

int wmain(int argc, wchar_t** argv) {
    // Bytes out as written: the tip's line feeds must not become CR LF.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    if (argc < 2) return PrintUsage();
    for (const ShellCommand& c : Commands()) {
        if (lstrcmpiW(c.name, argv[1]) != 0) continue;
        // The shell calls its extensions from a single-threaded apartment.
        HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        if (FAILED(hr)) return ReportFailure(hr);
        int rc = c.run(argc - 2, argv + 2);
        CoUninitialize();
        return rc;
    }
    return PrintUsage();
}
