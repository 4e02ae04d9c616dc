// Helpers for the tests that register Pellarin.DLL in the test prefix: what
// registration writes, read back as registry snapshots (common/registry.h),
// and a copy of the DLL in a folder whose name needs quoting.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/product.h"
#include "common/registry.h"
#include "common/scratch.h"

namespace regtest {

inline const std::wstring kClsid = kClsidText;
inline const std::wstring kLibid = GuidText(LIBID_PELLARINLib);
inline const std::wstring kIid = GuidText(IID_IDFUShellExt);
inline constexpr wchar_t kApprovedKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";

// Runs a command line, waits for it and returns its exit code; its standard
// output and error are collected into *pOutput when given.
DWORD RunProcess(const std::wstring& commandLine, std::string* pOutput = nullptr);

// A fresh folder under %TEMP% whose name holds spaces and an apostrophe, with
// Pellarin.DLL and Ostrel.dll copied into it; removed again on destruction.
class DllCopy {
public:
    DllCopy();
    const std::wstring& Dir() const { return m_folder.Path(); }  // with a trailing backslash
    std::wstring Dll() const { return m_folder.Path(L"Pellarin.DLL"); }

private:
    ScratchFolder m_folder{L"Pellarin's test folder"};
};

// The keys that the registry script names, labelled "HKCR\...", and the
// approval-list value, as the line "Approved|{CLSID}=...".
RegistrySnapshot ScriptState();
// The type library's registration and the interface that it records.
RegistrySnapshot TypeLibState();

// The shell's approval list, taken away for the object's lifetime and put
// back afterwards with the values it held.
class ApprovalListRemoved {
public:
    ApprovalListRemoved();
    ~ApprovalListRemoved();
    ApprovalListRemoved(const ApprovalListRemoved&) = delete;
    ApprovalListRemoved& operator=(const ApprovalListRemoved&) = delete;
    bool Existed() const { return m_existed; }

private:
    struct Value {
        std::wstring name;
        DWORD type;
        std::vector<BYTE> data;
    };
    bool m_existed = false;
    std::vector<Value> m_values;
};

// Removes every trace of a registration of the class, including what
// unregistration leaves (.dfu, dfufile), so that a test starts clean.
void Wipe();

// Puts back, at the end of the run, the registration that the prefix had at
// its start (a gtest environment: one per test program).
class RestoreRegistration : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;

private:
    std::wstring m_previousDll;
};

}  // namespace regtest
