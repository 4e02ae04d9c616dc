// DllRegisterServer over an earlier registration that the registry refuses
// half-way leaves that registration whole; DllUnregisterServer without the
// shell's approval list still takes everything else off. These change the
// prefix's registration: they run under the "pellarin_hkcr" lock and put back
// the registration found at the start.
#include <gtest/gtest.h>

#include <windows.h>
#include <ole2.h>

#include <vector>

#include "regtest.h"

using namespace regtest;

namespace {

const std::wstring kClassKey = std::wstring(L"CLSID\\") + kClsid;
const wchar_t kMenuHandlers[] = L"Software\\Classes\\dfufile\\ShellEx\\ContextMenuHandlers";

class RestoreRegistration : public ::testing::Environment {
public:
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        m_previousDll = ReadString(HKEY_CLASSES_ROOT, kClassKey + L"\\InprocServer32");
    }
    void TearDown() override {
        Wipe();
        if (!m_previousDll.empty() && GetFileAttributesW(m_previousDll.c_str()) != INVALID_FILE_ATTRIBUTES)
            Regsvr32(m_previousDll, false);
        CoUninitialize();
    }

private:
    std::wstring m_previousDll;
};
const auto* g_restore = ::testing::AddGlobalTestEnvironment(new RestoreRegistration);

class RegistrationRollback : public ::testing::Test {
protected:
    void SetUp() override { Wipe(); }
    void TearDown() override { Wipe(); }
};

// Everything registration writes or leaves: the script's keys, the approval
// value and the type library's registration.
Snapshot WholeState() {
    Snapshot state = ScriptState();
    const Snapshot typeLib = TypeLibState();
    state.insert(typeLib.begin(), typeLib.end());
    return state;
}

TEST_F(RegistrationRollback, ARefusedReRegistrationLeavesTheEarlierOneWhole) {
    LoadedDll dll(BinDir() + L"Pellarin.DLL");
    ASSERT_TRUE(dll.Loaded());
    ASSERT_EQ(S_OK, dll.Register());

    // The context-menu handlers' key made volatile: the registry then refuses
    // the lasting handler key, after the class key has been made new.
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteTreeW(HKEY_LOCAL_MACHINE, kMenuHandlers));
    HKEY hKey = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kMenuHandlers, 0, nullptr, REG_OPTION_VOLATILE,
                                             KEY_ALL_ACCESS, nullptr, &hKey, nullptr));
    RegCloseKey(hKey);
    // Someone else's value in the class key, which the script makes new.
    ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueW(HKEY_CLASSES_ROOT, kClassKey.c_str(), L"Foreign", REG_BINARY, "\1\2", 2));
    const Snapshot before = WholeState();
    ASSERT_EQ(BinDir() + L"Pellarin.DLL", ReadString(HKEY_CLASSES_ROOT, kClassKey + L"\\InprocServer32"));

    EXPECT_EQ(DISP_E_EXCEPTION, dll.Register());
    EXPECT_EQ(before, WholeState());
    EXPECT_EQ(BinDir() + L"Pellarin.DLL", ReadString(HKEY_CLASSES_ROOT, kClassKey + L"\\InprocServer32"));
}

// The shell's approval list, taken away for one test and put back afterwards.
class ApprovalListRemoved {
public:
    ApprovalListRemoved() {
        HKEY hKey = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kApprovedKey, 0, KEY_READ, &hKey) != ERROR_SUCCESS) return;
        m_existed = true;
        for (DWORD i = 0;; ++i) {
            wchar_t name[16384];
            BYTE data[4096];
            DWORD cchName = 16384, type = 0, cb = sizeof(data);
            if (RegEnumValueW(hKey, i, name, &cchName, nullptr, &type, data, &cb) != ERROR_SUCCESS) break;
            m_values.push_back({name, type, std::vector<BYTE>(data, data + cb)});
        }
        RegCloseKey(hKey);
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kApprovedKey);
    }
    ~ApprovalListRemoved() {
        if (!m_existed) return;
        HKEY hKey = nullptr;
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, kApprovedKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hKey, nullptr);
        for (const Value& v : m_values)
            RegSetValueExW(hKey, v.name.c_str(), 0, v.type, v.data.data(), static_cast<DWORD>(v.data.size()));
        RegCloseKey(hKey);
    }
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

TEST_F(RegistrationRollback, UnregisteringWithoutTheApprovalListSucceedsAndRemovesTheRest) {
    LoadedDll dll(BinDir() + L"Pellarin.DLL");
    ASSERT_TRUE(dll.Loaded());
    ASSERT_EQ(S_OK, dll.Register());
    {
        ApprovalListRemoved removed;
        ASSERT_TRUE(removed.Existed());
        EXPECT_EQ(S_OK, dll.Unregister());
        // The list is the shell's: unregistering does not make it either.
        EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kApprovedKey));
        for (const std::wstring& gone : {kClassKey, std::wstring(L"Pellarin.DFUShellExt.1"),
                                         std::wstring(L"Pellarin.DFUShellExt"),
                                         std::wstring(L"dfufile\\ShellEx\\ContextMenuHandlers\\Pellarin.DFUShellExt"),
                                         std::wstring(L"TypeLib\\") + kLibid})
            EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, gone)) << testing::PrintToString(gone);
        EXPECT_EQ(Snapshot(), TypeLibState());
    }
}

}  // namespace
