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

}  // namespace

CommandRegistration::CommandRegistration(const ShellCommand& command) { Commands().push_back(command); }

namespace {

// The class named by a key's default value, e.g. "{5E21A4CF-...}".
bool ReadClassId(HKEY hRoot, const std::wstring& path, CLSID* pClsid) {
    wchar_t text[64] = {};
    DWORD cb = sizeof(text) - sizeof(wchar_t);
    if (RegGetValueW(hRoot, path.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, text, &cb) != ERROR_SUCCESS) return false;
    return SUCCEEDED(CLSIDFromString(text, pClsid));
}

// The info-tip handler: .dfu\shellex\{IID_IQueryInfo}.
bool FindInfoTipHandler(CLSID* pClsid) {
    return ReadClassId(HKEY_CLASSES_ROOT, L".dfu\\shellex\\{00021500-0000-0000-C000-000000000046}", pClsid);
}

// The first context-menu handler of the file type that .dfu names ("dfufile").
bool FindContextMenuHandler(CLSID* pClsid) {
    wchar_t progId[256] = {};
    DWORD cb = sizeof(progId) - sizeof(wchar_t);
    if (RegGetValueW(HKEY_CLASSES_ROOT, L".dfu", nullptr, RRF_RT_REG_SZ, nullptr, progId, &cb) != ERROR_SUCCESS ||
        !progId[0])
        return false;
    const std::wstring handlers = std::wstring(progId) + L"\\ShellEx\\ContextMenuHandlers";
    UniqueHKey key;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, handlers.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS) return false;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD cch = 256;
        if (RegEnumKeyExW(key.get(), i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) return false;
        // The handler's key names its class in its default value, or is itself named by it.
        if (ReadClassId(key.get(), name, pClsid) || SUCCEEDED(CLSIDFromString(name, pClsid))) return true;
    }
}

}  // namespace

HRESULT CreateHandler(HandlerRole role, REFIID riid, void** ppv) {
    *ppv = nullptr;
    CLSID clsid;
    if (role == HandlerRole::InfoTip ? !FindInfoTipHandler(&clsid) : !FindContextMenuHandler(&clsid)) {
        PrintUtf8(stderr, role == HandlerRole::InfoTip
                              ? L"dfushell: no info-tip handler is registered for .dfu files\n"
                              : L"dfushell: no context-menu handler is registered for .dfu files\n");
        return REGDB_E_CLASSNOTREG;
    }
    return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, riid, ppv);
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
        ScopeExit uninitialize([] { CoUninitialize(); });
        return c.run(argc - 2, argv + 2);
    }
    return PrintUsage();
}
