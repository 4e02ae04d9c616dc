#include "common/scoped_registration.h"

#include "base/own.h"
#include "common/product.h"
#include "common/registry.h"

DWORD Regsvr32(const std::wstring& dllPath, bool unregister) {
    std::wstring command = std::wstring(L"regsvr32.exe /s ") + (unregister ? L"/u " : L"") + L"\"" + dllPath + L"\"";
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    // Started without our handles: "/s" writes nothing, and nothing it starts
    // can hold a pipe of the test open.
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return static_cast<DWORD>(-1);
    UniqueHandle process(pi.hProcess), thread(pi.hThread);
    WaitForSingleObject(process.get(), INFINITE);
    DWORD code = static_cast<DWORD>(-1);
    GetExitCodeProcess(process.get(), &code);
    return code;
}

std::wstring RegisteredServer() {
    return ReadRegistryString(HKEY_CLASSES_ROOT, std::wstring(L"CLSID\\") + kClsidText + L"\\InprocServer32");
}

SavedRegistration::SavedRegistration() : m_previous(RegisteredServer()) {
    if (!m_previous.empty()) Regsvr32(m_previous, true);
}

SavedRegistration::~SavedRegistration() {
    const std::wstring now = RegisteredServer();
    if (!now.empty()) Regsvr32(now, true);
    if (!m_previous.empty() && GetFileAttributesW(m_previous.c_str()) != INVALID_FILE_ATTRIBUTES)
        Regsvr32(m_previous, false);
}
