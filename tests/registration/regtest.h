// Helpers for the tests that register Pellarin.DLL in the test prefix: paths,
// processes, registry snapshots and the DLL's exports.
#pragma once

#include <windows.h>
#include <ole2.h>

#include <map>
#include <string>

namespace regtest {

inline constexpr wchar_t kClsid[] = L"{5E21A4CF-3B7D-4F08-A6E2-47C9D03B1E85}";
inline constexpr wchar_t kLibid[] = L"{5E21A4C1-3B7D-4F08-A6E2-47C9D03B1E85}";
inline constexpr wchar_t kIid[] = L"{5E21A4CE-3B7D-4F08-A6E2-47C9D03B1E85}";
inline constexpr wchar_t kApprovedKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";

// Folder of the running test program (build/bin), with a trailing backslash.
std::wstring BinDir();

// Runs a command line, waits for it and returns its exit code; its standard
// output is collected into *pOutput when given.
DWORD RunProcess(const std::wstring& commandLine, std::string* pOutput = nullptr);
DWORD Regsvr32(const std::wstring& dllPath, bool unregister);

// A fresh folder under %TEMP% whose name holds spaces and an apostrophe, with
// Pellarin.DLL and Ostrel.dll copied into it; removed again on destruction.
class DllCopy {
public:
    DllCopy();
    ~DllCopy();
    DllCopy(const DllCopy&) = delete;
    DllCopy& operator=(const DllCopy&) = delete;
    const std::wstring& Dir() const { return m_dir; }  // with a trailing backslash
    std::wstring Dll() const { return m_dir + L"Pellarin.DLL"; }

private:
    std::wstring m_dir;
};

// The DLL loaded into this process, with its exports.
class LoadedDll {
public:
    explicit LoadedDll(const std::wstring& path);
    ~LoadedDll() { Unload(); }
    LoadedDll(const LoadedDll&) = delete;
    LoadedDll& operator=(const LoadedDll&) = delete;
    bool Loaded() const { return m_hModule != nullptr; }
    HRESULT Register();
    HRESULT Unregister();
    HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
    void Unload();

private:
    HMODULE m_hModule = nullptr;
};

// Registry contents as "HKCR\path" -> "(key)" and "HKCR\path|name" -> typed data.
using Snapshot = std::map<std::wstring, std::wstring>;
std::wstring Sz(const std::wstring& text);  // how a REG_SZ value with its terminator shows in a snapshot
void AddTree(HKEY hRoot, const std::wstring& rootLabel, const std::wstring& path, Snapshot& out);
// The keys that the registry script names, and the approval-list value.
Snapshot ScriptState();
// The type library's registration and the interface that it records.
Snapshot TypeLibState();

// Removes every trace of a registration of the class, including what
// unregistration leaves (.dfu, dfufile), so that a test starts clean.
void Wipe();

bool KeyExists(HKEY hRoot, const std::wstring& path);
// The default (name empty) or named string value of a key; empty when absent.
std::wstring ReadString(HKEY hRoot, const std::wstring& path, const wchar_t* name = nullptr);

}  // namespace regtest
