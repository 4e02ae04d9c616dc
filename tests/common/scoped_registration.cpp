/*
 * Takes the class's in-process registration off and puts it back with silent regsvr32 runs.
 * SavedRegistration unregisters the previous server first. On destruction it unregisters whatever
 * is registered then, and re-registers the previous server if its file still exists.
 */
#include "common/scoped_registration.h"

#include "base/own.h"
#include "common/product.h"
#include "common/registry.h"
#include "common/run_program.h"

DWORD Regsvr32(const std::wstring& dllPath, bool unregister) {
    // "/s" writes nothing, and nothing it starts holds a handle of the test.
    return RunAndWait(std::wstring(L"regsvr32.exe /s ") + (unregister ? L"/u " : L"") + L"\"" + dllPath + L"\"");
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
    // A previous server whose file is gone is not registered again.
    if (!m_previous.empty() && GetFileAttributesW(m_previous.c_str()) != INVALID_FILE_ATTRIBUTES)
        Regsvr32(m_previous, false);
}
