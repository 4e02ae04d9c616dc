// For tests that need Pellarin.DLL registered in the test prefix (dfushell
// finds its handlers through the registry), or need it not registered.
// Whatever registration the prefix had (for example the demo's) is taken off
// for the test and put back afterwards. Tests that use these hold ctest's
// "pellarin_hkcr" resource lock.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace scoped_registration {

inline DWORD RunRegsvr32(const std::wstring& args) {
    std::wstring cmd = L"regsvr32.exe /s " + args;
    std::vector<wchar_t> line(cmd.begin(), cmd.end());
    line.push_back(L'\0');
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return static_cast<DWORD>(-1);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return code;
}

// The in-process server registered for DFUShellExt, empty when none.
inline std::wstring RegisteredServer() {
    wchar_t path[MAX_PATH] = {};
    DWORD cb = sizeof(path) - sizeof(wchar_t);
    if (RegGetValueW(HKEY_CLASSES_ROOT, L"CLSID\\{5E21A4CF-3B7D-4F08-A6E2-47C9D03B1E85}\\InprocServer32", nullptr,
                     RRF_RT_REG_SZ, nullptr, path, &cb) != ERROR_SUCCESS)
        return {};
    return path;
}

}  // namespace scoped_registration

// Leaves the class unregistered for its lifetime.
class SavedRegistration {
public:
    SavedRegistration() : m_previous(scoped_registration::RegisteredServer()) {
        if (!m_previous.empty()) scoped_registration::RunRegsvr32(L"/u \"" + m_previous + L"\"");
    }
    ~SavedRegistration() {
        const std::wstring now = scoped_registration::RegisteredServer();
        if (!now.empty()) scoped_registration::RunRegsvr32(L"/u \"" + now + L"\"");
        if (!m_previous.empty() && GetFileAttributesW(m_previous.c_str()) != INVALID_FILE_ATTRIBUTES)
            scoped_registration::RunRegsvr32(L"\"" + m_previous + L"\"");
    }
    SavedRegistration(const SavedRegistration&) = delete;
    SavedRegistration& operator=(const SavedRegistration&) = delete;

private:
    std::wstring m_previous;
};

// Registers the given Pellarin.DLL for its lifetime.
class ScopedRegistration {
public:
    explicit ScopedRegistration(const std::wstring& dllPath)
        : m_registered(scoped_registration::RunRegsvr32(L"\"" + dllPath + L"\"") == 0) {}
    bool Registered() const { return m_registered; }

private:
    SavedRegistration m_saved;  // constructed first: the previous registration is off before ours goes on
    bool m_registered;
};
