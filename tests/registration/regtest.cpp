#include "regtest.h"

#include "common/run_program.h"

#include <shellapi.h>

#include <cstdio>
#include <vector>

namespace regtest {

std::wstring BinDir() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path, n);
    return dir.substr(0, dir.find_last_of(L"\\/") + 1);
}

DWORD RunProcess(const std::wstring& commandLine, std::string* pOutput) {
    ProgramResult r = RunProgram(commandLine, ErrorStream::WithOutput, nullptr, INFINITE);
    if (!r.started) return static_cast<DWORD>(-1);
    if (pOutput) *pOutput = r.out;
    return r.exitCode;
}

DWORD Regsvr32(const std::wstring& dllPath, bool unregister) {
    return RunProcess(std::wstring(L"regsvr32.exe /s ") + (unregister ? L"/u " : L"") + L"\"" + dllPath + L"\"");
}

DllCopy::DllCopy() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    m_dir = std::wstring(temp) + L"Pellarin's test folder " + std::to_wstring(GetCurrentProcessId()) + L"\\";
    CreateDirectoryW(m_dir.c_str(), nullptr);
    for (const wchar_t* name : {L"Pellarin.DLL", L"Ostrel.dll"})
        CopyFileW((BinDir() + name).c_str(), (m_dir + name).c_str(), FALSE);
}

DllCopy::~DllCopy() {
    std::wstring from = m_dir.substr(0, m_dir.size() - 1);
    from.push_back(L'\0');  // SHFileOperation takes a double-terminated list
    SHFILEOPSTRUCTW op = {};
    op.wFunc = FO_DELETE;
    op.pFrom = from.c_str();
    op.fFlags = FOF_NO_UI;
    SHFileOperationW(&op);
}

LoadedDll::LoadedDll(const std::wstring& path) {
    m_hModule = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

HRESULT LoadedDll::Register() {
    auto pfn = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
        reinterpret_cast<void*>(GetProcAddress(m_hModule, "DllRegisterServer")));
    return pfn ? pfn() : E_UNEXPECTED;
}

HRESULT LoadedDll::Unregister() {
    auto pfn = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
        reinterpret_cast<void*>(GetProcAddress(m_hModule, "DllUnregisterServer")));
    return pfn ? pfn() : E_UNEXPECTED;
}

HRESULT LoadedDll::GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    auto pfn = reinterpret_cast<HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**)>(
        reinterpret_cast<void*>(GetProcAddress(m_hModule, "DllGetClassObject")));
    return pfn ? pfn(rclsid, riid, ppv) : E_UNEXPECTED;
}

void LoadedDll::Unload() {
    if (m_hModule) FreeLibrary(m_hModule);
    m_hModule = nullptr;
}

std::wstring Sz(const std::wstring& text) {
    return L"REG_SZ(" + std::to_wstring((text.size() + 1) * sizeof(wchar_t)) + L") " + text;
}

namespace {

std::wstring FormatValue(DWORD type, const BYTE* data, DWORD cb) {
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        std::wstring text(reinterpret_cast<const wchar_t*>(data), cb / sizeof(wchar_t));
        // A terminator inside the byte count is part of the value, as Sz shows it.
        if (!text.empty() && text.back() == L'\0') text.pop_back();
        return std::wstring(type == REG_SZ ? L"REG_SZ(" : L"REG_EXPAND_SZ(") + std::to_wstring(cb) + L") " + text;
    }
    if (type == REG_DWORD && cb == 4) return L"REG_DWORD " + std::to_wstring(*reinterpret_cast<const DWORD*>(data));
    std::wstring hex = L"type " + std::to_wstring(type) + L" hex:";
    for (DWORD i = 0; i < cb; ++i) {
        wchar_t b[4];
        swprintf(b, 4, L"%02x", data[i]);
        hex += b;
    }
    return hex;
}

}  // namespace

void AddTree(HKEY hRoot, const std::wstring& rootLabel, const std::wstring& path, Snapshot& out) {
    HKEY hKey = nullptr;
    if (RegOpenKeyExW(hRoot, path.c_str(), 0, KEY_READ, &hKey) != ERROR_SUCCESS) return;
    const std::wstring label = rootLabel + L"\\" + path;
    out[label] = L"(key)";
    for (DWORD i = 0;; ++i) {
        wchar_t name[16384];
        DWORD cchName = 16384, type = 0, cb = 0;
        if (RegEnumValueW(hKey, i, name, &cchName, nullptr, &type, nullptr, &cb) != ERROR_SUCCESS) break;
        std::vector<BYTE> data(cb + 2);
        cchName = 16384;
        RegEnumValueW(hKey, i, name, &cchName, nullptr, &type, data.data(), &cb);
        out[label + L"|" + name] = FormatValue(type, data.data(), cb);
    }
    std::vector<std::wstring> subkeys;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD cchName = 256;
        if (RegEnumKeyExW(hKey, i, name, &cchName, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        subkeys.push_back(name);
    }
    RegCloseKey(hKey);
    for (const std::wstring& sub : subkeys) AddTree(hRoot, rootLabel, path + L"\\" + sub, out);
}

Snapshot ScriptState() {
    Snapshot s;
    for (const std::wstring& path : {std::wstring(L"Pellarin.DFUShellExt.1"), std::wstring(L"Pellarin.DFUShellExt"),
                                     std::wstring(L"CLSID\\") + kClsid, std::wstring(L"dfufile"),
                                     std::wstring(L".dfu")})
        AddTree(HKEY_CLASSES_ROOT, L"HKCR", path, s);
    HKEY hKey = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kApprovedKey, 0, KEY_READ, &hKey) == ERROR_SUCCESS) {
        BYTE data[512];
        DWORD type = 0, cb = sizeof(data);
        if (RegQueryValueExW(hKey, kClsid, nullptr, &type, data, &cb) == ERROR_SUCCESS)
            s[std::wstring(L"Approved|") + kClsid] = FormatValue(type, data, cb);
        RegCloseKey(hKey);
    }
    return s;
}

Snapshot TypeLibState() {
    Snapshot s;
    AddTree(HKEY_CLASSES_ROOT, L"HKCR", std::wstring(L"TypeLib\\") + kLibid, s);
    AddTree(HKEY_CLASSES_ROOT, L"HKCR", std::wstring(L"Interface\\") + kIid, s);
    return s;
}

void Wipe() {
    const std::wstring keys[] = {L"Pellarin.DFUShellExt.1",        L"Pellarin.DFUShellExt",
                                 std::wstring(L"CLSID\\") + kClsid, L"dfufile",
                                 L".dfu",                           std::wstring(L"TypeLib\\") + kLibid,
                                 std::wstring(L"Interface\\") + kIid};
    for (HKEY hRoot : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        HKEY hClasses = nullptr;
        if (RegOpenKeyExW(hRoot, L"Software\\Classes", 0, KEY_ALL_ACCESS, &hClasses) != ERROR_SUCCESS) continue;
        for (const std::wstring& key : keys) RegDeleteTreeW(hClasses, key.c_str());
        RegCloseKey(hClasses);
    }
    HKEY hKey = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kApprovedKey, 0, KEY_SET_VALUE, &hKey) == ERROR_SUCCESS) {
        RegDeleteValueW(hKey, kClsid);
        RegCloseKey(hKey);
    }
}

bool KeyExists(HKEY hRoot, const std::wstring& path) {
    HKEY hKey = nullptr;
    if (RegOpenKeyExW(hRoot, path.c_str(), 0, KEY_READ, &hKey) != ERROR_SUCCESS) return false;
    RegCloseKey(hKey);
    return true;
}

std::wstring ReadString(HKEY hRoot, const std::wstring& path, const wchar_t* name) {
    wchar_t data[1024] = {};
    DWORD cb = sizeof(data) - sizeof(wchar_t);
    if (RegGetValueW(hRoot, path.c_str(), name, RRF_RT_REG_SZ, nullptr, data, &cb) != ERROR_SUCCESS) return {};
    return data;
}

}  // namespace regtest
