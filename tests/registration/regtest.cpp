/*
 * Test helpers around registering the DLL. RunProcess wraps RunProgram, DllCopy fills a scratch
 * folder, ScriptState and TypeLibState gather the keys that registration writes into snapshots,
 * and Wipe removes them again. ApprovalListRemoved saves the approval key's values and deletes the
 * key in its constructor, then writes the values back in its destructor. RestoreRegistration
 * records the registered server when the program starts, and at the end wipes the registration and
 * re-registers that server if its file still exists.
 */
#include "regtest.h"

#include "base/own.h"
#include "common/files.h"
#include "common/run_program.h"
#include "common/scoped_registration.h"

namespace regtest {

DWORD RunProcess(const std::wstring& commandLine, std::string* pOutput) {
    ProgramResult r = RunProgram(commandLine, ErrorStream::WithOutput, nullptr, INFINITE);
    // A program that could not start yields static_cast<DWORD>(-1), that is 4294967295, and
    // *pOutput is then left unchanged.
    if (!r.started) return static_cast<DWORD>(-1);
    if (pOutput) *pOutput = r.out;
    return r.exitCode;
}

DllCopy::DllCopy() {
    for (const wchar_t* name : {L"Pellarin.DLL", L"Ostrel.dll"})
        CopyFileW((ProgramFolder() + name).c_str(), m_folder.Path(name).c_str(), FALSE);
}

RegistrySnapshot ScriptState() {
    RegistrySnapshot s;
    for (const std::wstring& path : {std::wstring(kProgId), std::wstring(kVersionIndependentProgId),
                                     L"CLSID\\" + kClsid, std::wstring(L"dfufile"), std::wstring(L".dfu")})
        s.AddTree(HKEY_CLASSES_ROOT, path, L"HKCR\\" + path);
    s.AddValue(HKEY_LOCAL_MACHINE, kApprovedKey, kClsid.c_str(), L"Approved");
    return s;
}

RegistrySnapshot TypeLibState() {
    RegistrySnapshot s;
    for (const std::wstring& path : {L"TypeLib\\" + kLibid, L"Interface\\" + kIid})
        s.AddTree(HKEY_CLASSES_ROOT, path, L"HKCR\\" + path);
    return s;
}

void Wipe() {
    const std::wstring keys[] = {kProgId,     kVersionIndependentProgId, L"CLSID\\" + kClsid,  L"dfufile",
                                 L".dfu",     L"TypeLib\\" + kLibid,     L"Interface\\" + kIid};
    for (HKEY hRoot : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        UniqueHKey hClasses;
        // Both Software\Classes roots are cleared because HKCR shows the two merged. Keys that are
        // already missing are simply passed over.
        if (RegOpenKeyExW(hRoot, L"Software\\Classes", 0, KEY_ALL_ACCESS, hClasses.put()) != ERROR_SUCCESS) continue;
        for (const std::wstring& key : keys) RegDeleteTreeW(hClasses.get(), key.c_str());
    }
    UniqueHKey hKey;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kApprovedKey, 0, KEY_SET_VALUE, hKey.put()) == ERROR_SUCCESS)
        RegDeleteValueW(hKey.get(), kClsid.c_str());
}

ApprovalListRemoved::ApprovalListRemoved() {
    UniqueHKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kApprovedKey, 0, KEY_READ, key.put()) != ERROR_SUCCESS) return;
    m_existed = true;
    std::vector<wchar_t> name(16384);
    for (DWORD i = 0;; ++i) {
        // The first call passes no data buffer, so it only measures cb. cchName is reset before
        // the second call because the first one overwrote it with the name's length.
        DWORD cchName = 16384, type = 0, cb = 0;
        if (RegEnumValueW(key.get(), i, name.data(), &cchName, nullptr, &type, nullptr, &cb) != ERROR_SUCCESS) break;
        std::vector<BYTE> data(cb);
        cchName = 16384;
        RegEnumValueW(key.get(), i, name.data(), &cchName, nullptr, &type, data.data(), &cb);
        m_values.push_back({std::wstring(name.data(), cchName), type, data});
    }
    // The handle is closed before the tree is deleted.
    key.reset();
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kApprovedKey);
}

ApprovalListRemoved::~ApprovalListRemoved() {
    if (!m_existed) return;
    UniqueHKey key;
    // The key is recreated whenever it existed before, even if it held no values, so an empty list
    // also comes back.
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, kApprovedKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr);
    for (const Value& v : m_values)
        RegSetValueExW(key.get(), v.name.c_str(), 0, v.type, v.data.data(), static_cast<DWORD>(v.data.size()));
}

void RestoreRegistration::SetUp() {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    m_previousDll = ReadRegistryString(HKEY_CLASSES_ROOT, L"CLSID\\" + kClsid + L"\\InprocServer32");
}

void RestoreRegistration::TearDown() {
    Wipe();
    // Re-registers only when a server was recorded and its file is still there.
    if (!m_previousDll.empty() && GetFileAttributesW(m_previousDll.c_str()) != INVALID_FILE_ATTRIBUTES)
        Regsvr32(m_previousDll, false);
    CoUninitialize();
}

}  // namespace regtest
